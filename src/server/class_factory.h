// The class object: IClassFactory over one instance creator. While anyone
// besides the object map holds it, it counts as one reason not to unload.
#pragma once

#include "server/module.h"

namespace lumisect {

class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(InstanceCreator creator);
    ClassFactory(const ClassFactory&) = delete;
    ClassFactory& operator=(const ClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    LONG volatile m_refCount;
    InstanceCreator m_createInstance;
    CRITICAL_SECTION m_lock;

    // Count 1 for the teardown, then free.
    void Destroy();

private:
    ~ClassFactory();
};

// The object map's class object maker.
HRESULT CreateClassObject(InstanceCreator creator, REFIID riid, void** ppv);

} // namespace lumisect
