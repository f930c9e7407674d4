// The two forms of an effect object: standalone, and aggregated inside an
// outer object that controls its identity and lifetime.
#pragma once

#include "effect/lumisect.h"

namespace lumisect {

// Walks the effect's interface table; IUnknown gives the ILumisect pointer,
// the object's identity.
HRESULT InternalQueryInterface(Lumisect* effect, REFIID riid, void** ppv);

class StandaloneObject final : public Lumisect {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    void Destroy();
};

// Every interface of the contained effect forwards IUnknown to the outer
// unknown kept in ObjectRoot, on which it holds no reference.
class ContainedObject final : public Lumisect {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
};

// The inner, non-delegating unknown that the outer object keeps.
class AggregatedObject final : public IUnknown {
public:
    explicit AggregatedObject(IUnknown* outer);
    AggregatedObject(const AggregatedObject&) = delete;
    AggregatedObject& operator=(const AggregatedObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    void Destroy();

    LONG volatile m_refCount;
    ContainedObject m_contained;
};

// The object map's instance creator: standalone without an outer unknown,
// aggregated with one (the class object has checked that riid is IUnknown).
HRESULT CreateEffectInstance(IUnknown* outer, REFIID riid, void** ppv);

} // namespace lumisect
