// Heap objects of the native platform layer that answer IUnknown and at most
// one other interface, and delete themselves at their last release.
#pragma once

#include "platform/com.h"
#include "platform/published_ids.h"

#include <atomic>

namespace lumisect::platform {

template <class Interface> class LocalObject : public Interface {
public:
    // `iid` is the one interface answered besides IUnknown, or null for none.
    LocalObject(const IID* iid, ULONG references) : m_iid(iid), m_refs(references) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == ids::IID_IUnknown) && !(m_iid && riid == *m_iid))
            return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    virtual ~LocalObject() = default;

private:
    const IID* m_iid;
    std::atomic<ULONG> m_refs;
};

} // namespace lumisect::platform
