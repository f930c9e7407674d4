#include "server/object_forms.h"

#include "effect/guids.h"
#include "platform/abi_edge.h"
#include "platform/published_ids.h"
#include "server/module.h"
#include "server/transform_view.h"

#include <new>
#include <type_traits>

namespace lumisect {
namespace {

struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*get)(Lumisect* effect);
};

template <typename I> IUnknown* As(Lumisect* effect) {
    return static_cast<I*>(effect);
}

// The first entry is the object's identity.
constexpr InterfaceEntry kInterfaces[] = {
    {&ids::IID_ILumisect, As<ILumisect>},
    {&ids::IID_IMediaObject, As<IMediaObject>},
    {&ids::IID_IMediaObjectInPlace, As<IMediaObjectInPlace>},
    {&ids::IID_IEffectEnable, As<IEffectEnable>},
    {&ids::IID_ISpecifyPropertyPages, As<ISpecifyPropertyPages>},
    {&ids::IID_IMediaParamInfo, As<IMediaParamInfo>},
    {&ids::IID_IMediaParams, As<IMediaParams>},
    {&ids::IID_IEffectChallenge, As<IEffectChallenge>},
    {&ids::IID_IEffectMerit, As<IEffectMerit>},
};

// Teardown of either form, when its count has reached 0. A reference taken
// and given back during teardown must not start a second one.
template <typename Object> void TearDown(Object* object, Lumisect& effect) {
    object->m_refCount = 1;
    effect.SaveSettings();
#if defined(_WIN32)
    DropTransformView(&effect);
#endif
    UnlockModule();
    delete object;
}

} // namespace

HRESULT InternalQueryInterface(Lumisect* effect, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IUnknown* found = nullptr;
    if (GuidEquals(riid, ids::IID_IUnknown)) {
        found = kInterfaces[0].get(effect);
    } else {
        for (const InterfaceEntry& entry : kInterfaces) {
            if (GuidEquals(riid, *entry.iid)) {
                found = entry.get(effect);
                break;
            }
        }
    }
#if defined(_WIN32)
    // The Media Foundation view lies beside the object, not in its table,
    // whose layout is published; without Media Foundation there is none.
    if (!found && GuidEquals(riid, IID_IMFTransform))
        found = TransformViewOf(effect);
#endif
    if (!found)
        return E_NOINTERFACE;
    found->AddRef();
    *ppv = found;
    return S_OK;
}

// ---- standalone ---------------------------------------------------------------

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID riid, void** ppv) {
    return InternalQueryInterface(this, riid, ppv);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() {
    return static_cast<ULONG>(AtomicIncrementPtr(&m_refCount));
}

ULONG STDMETHODCALLTYPE StandaloneObject::Release() {
    const LONG_PTR count = AtomicDecrementPtr(&m_refCount);
    if (count == 0)
        Destroy();
    return static_cast<ULONG>(count);
}

void StandaloneObject::Destroy() {
    TearDown(this, *this);
}

// ---- aggregated -----------------------------------------------------------------

// The outer object decides first. Hosts that aggregate the effect seldom know
// its interfaces and refuse them, so the effect still answers for itself; the
// reference it adds goes to the outer all the same.
HRESULT STDMETHODCALLTYPE ContainedObject::QueryInterface(REFIID riid, void** ppv) {
    const HRESULT hr = m_outer->QueryInterface(riid, ppv);
    if (SUCCEEDED(hr))
        return hr;
    return InternalQueryInterface(this, riid, ppv);
}

ULONG STDMETHODCALLTYPE ContainedObject::AddRef() {
    return m_outer->AddRef();
}

ULONG STDMETHODCALLTYPE ContainedObject::Release() {
    return m_outer->Release();
}

AggregatedObject::AggregatedObject(IUnknown* outer) : m_refCount(0) {
    m_contained.m_outer = outer;
}

HRESULT STDMETHODCALLTYPE AggregatedObject::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (GuidEquals(riid, ids::IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    return InternalQueryInterface(&m_contained, riid, ppv);
}

ULONG STDMETHODCALLTYPE AggregatedObject::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG STDMETHODCALLTYPE AggregatedObject::Release() {
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0)
        Destroy();
    return static_cast<ULONG>(count);
}

void AggregatedObject::Destroy() {
    TearDown(this, m_contained);
}

// ---- creation ---------------------------------------------------------------------

namespace {

Lumisect& EffectOf(StandaloneObject* object) {
    return *object;
}
Lumisect& EffectOf(AggregatedObject* object) {
    return object->m_contained;
}

// Counts the new object towards the module, loads its settings and hands out
// the interface asked for; on any failure the object is torn down again.
template <typename Object> HRESULT Complete(Object* object, REFIID riid, void** ppv) {
    if (!object)
        return E_OUTOFMEMORY;
    Lumisect& effect = EffectOf(object);
    if (!effect.IsComplete()) {
        // Nothing was counted or loaded yet: just give the memory back.
        delete object;
        return E_OUTOFMEMORY;
    }
    LockModule();
    // Only the standalone form holds a guard reference while the settings load.
    constexpr bool guarded = std::is_same_v<Object, StandaloneObject>;
    if constexpr (guarded)
        AtomicIncrementPtr(&object->m_refCount);
    HRESULT hr = ResultFromException([&] { return effect.LoadSettings(); });
    if constexpr (guarded)
        AtomicDecrementPtr(&object->m_refCount);
    if (hr != S_OK) {
        // A load cut short must not be saved over the stored values, as the
        // teardown would: the object goes without it.
        UnlockModule();
        delete object;
        return hr;
    }
    hr = object->QueryInterface(riid, ppv);
    if (hr == S_OK)
        return S_OK;
    object->Destroy();
    return hr;
}

} // namespace

HRESULT CreateEffectInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Only the inner unknown can be handed to an outer object.
    if (outer && !GuidEquals(riid, ids::IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    if (outer)
        return Complete(new (std::nothrow) AggregatedObject(outer), riid, ppv);
    return Complete(new (std::nothrow) StandaloneObject(), riid, ppv);
}

} // namespace lumisect
