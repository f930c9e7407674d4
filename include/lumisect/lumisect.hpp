// Lumisect for C++ hosts: the effect's own interfaces as C++ classes with
// the layout of the type library's, and the class and interface identifiers.
// The same interfaces as lumisect.h's C tables; a translation unit includes
// one of the two.
//
// The COM basics (GUID, HRESULT, IUnknown) come from <unknwn.h> on Windows
// and from the platform layer's platform/com.h on Linux, with the types of
// 32-bit Windows. That layer (platform/com.h, platform/com_ptr.h,
// platform/dmo.h, platform/published_ids.h) is installed with this header:
// pkg-config --cflags lumisect puts it on the include path.
#ifndef LUMISECT_LUMISECT_HPP
#define LUMISECT_LUMISECT_HPP

#ifdef LUMISECT_LUMISECT_H
#error "lumisect.h and lumisect.hpp declare the same interfaces: include one of them"
#endif

#if defined(_WIN32)
#include <unknwn.h>
#else
#include "platform/com.h"
#endif

#include "lumisect_ids.h"

namespace lumisect {

// The module's file name.
#if defined(_WIN32)
inline constexpr const char kModuleName[] = "Lumisect.dll";
#else
inline constexpr const char kModuleName[] = "liblumisect.so";
#endif

namespace ids {

// The effect class.
inline constexpr CLSID CLSID_Lumisect = LUMISECT_CLSID_LUMISECT;
// The property page class the effect names; not served by the module.
inline constexpr CLSID CLSID_LumisectPropPage = LUMISECT_CLSID_LUMISECTPROPPAGE;
// The type library ILumisectLib, version 1.0.
inline constexpr GUID LIBID_ILumisectLib = LUMISECT_LIBID_ILUMISECTLIB;
// The component category the effect implements.
inline constexpr GUID CATID_LumisectEffect = LUMISECT_CATID_LUMISECTEFFECT;

inline constexpr IID IID_ILumisect = LUMISECT_IID_ILUMISECT;
inline constexpr IID IID_IEffectEnable = LUMISECT_IID_IEFFECTENABLE;
inline constexpr IID IID_IEffectMerit = LUMISECT_IID_IEFFECTMERIT;
inline constexpr IID IID_IEffectChallenge = LUMISECT_IID_IEFFECTCHALLENGE;

} // namespace ids
} // namespace lumisect

// Scale and Intensity as whole per-cent values, 0 to 100.
struct ILumisect : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_scale(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_scale(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Intensity(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Intensity(LONG newVal) = 0;

protected:
    ~ILumisect() = default;
};

// 0 passes frames through unchanged, anything else applies the effect.
struct IEffectEnable : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetEnable(DWORD enable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnable(DWORD* enable) = 0;

protected:
    ~IEffectEnable() = default;
};

// The merit stored beside the effect's settings.
struct IEffectMerit : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMerit(DWORD* merit) = 0;

protected:
    ~IEffectMerit() = default;
};

// Two challenge words in, two answer words out.
struct IEffectChallenge : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Respond(DWORD challenge1, DWORD* answer1, DWORD challenge2,
                                              DWORD* answer2) = 0;

protected:
    ~IEffectChallenge() = default;
};

#endif // LUMISECT_LUMISECT_HPP
