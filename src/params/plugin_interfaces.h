// The module's own interfaces: ILumisect and the host product's plug-in
// interfaces. Plain IUnknown-derived tables, the same in both builds.
#pragma once

#include "platform/com.h"

struct ILumisect : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_scale(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_scale(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Intensity(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Intensity(LONG newVal) = 0;

protected:
    ~ILumisect() = default;
};

struct IEffectEnable : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetEnable(DWORD enable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnable(DWORD* enable) = 0;

protected:
    ~IEffectEnable() = default;
};

struct IEffectMerit : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMerit(DWORD* merit) = 0;

protected:
    ~IEffectMerit() = default;
};

struct IEffectChallenge : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Respond(DWORD challenge1, DWORD* answer1, DWORD challenge2,
                                              DWORD* answer2) = 0;

protected:
    ~IEffectChallenge() = default;
};
