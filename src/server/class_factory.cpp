#include "server/class_factory.h"

#include "platform/abi_edge.h"
#include "platform/published_ids.h"

#include <new>

namespace lumisect {

ClassFactory::ClassFactory(InstanceCreator creator) : m_refCount(0), m_createInstance(creator) {
    InitializeCriticalSection(&m_lock);
}

ClassFactory::~ClassFactory() {
    DeleteCriticalSection(&m_lock);
}

void ClassFactory::Destroy() {
    m_refCount = 1;
    delete this;
}

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!GuidEquals(riid, ids::IID_IUnknown) && !GuidEquals(riid, ids::IID_IClassFactory))
        return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

// The object map's own reference keeps the count at 1; the step to 2 and the
// step back to 1 are the moments outside holders start and stop counting
// towards the module lock, so each is made one step with the count change.
ULONG STDMETHODCALLTYPE ClassFactory::AddRef() {
    LockGuard guard(m_lock);
    const LONG count = InterlockedIncrement(&m_refCount);
    if (count == 2)
        LockModule();
    return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
    LONG count;
    {
        LockGuard guard(m_lock);
        count = InterlockedDecrement(&m_refCount);
        if (count == 1)
            UnlockModule();
    }
    if (count == 0)
        Destroy();
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer && !GuidEquals(riid, ids::IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    // The object's constructor allocates: what it throws stops here.
    return ResultFromException([&] { return m_createInstance(outer, riid, ppv); });
}

// Nothing pairs the calls: a surplus unlock lowers the count like any other.
HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock) {
    if (lock)
        LockModule();
    else
        UnlockModule();
    return S_OK;
}

HRESULT CreateClassObject(InstanceCreator creator, REFIID riid, void** ppv) {
    auto* factory = new (std::nothrow) ClassFactory(creator);
    if (!factory)
        return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    if (hr == S_OK)
        return S_OK; // count 1: the object map entry's reference
    factory->Destroy();
    return hr;
}

} // namespace lumisect
