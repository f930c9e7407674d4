// The module's own identifiers: its class, the property page class it names,
// its interfaces, type library and component category. Their values come from
// the public header's list, shared with other hosts; they must agree with
// resources/Lumisect.idl and the registry scripts.
#pragma once

#include "lumisect/lumisect_ids.h"
#include "platform/com.h"
// Nearly every user of these also needs the published ones.
#include "platform/published_ids.h"

namespace lumisect::ids {

inline constexpr CLSID CLSID_Lumisect = LUMISECT_CLSID_LUMISECT;
inline constexpr CLSID CLSID_LumisectPropPage = LUMISECT_CLSID_LUMISECTPROPPAGE;
inline constexpr IID IID_ILumisect = LUMISECT_IID_ILUMISECT;
inline constexpr IID IID_IEffectEnable = LUMISECT_IID_IEFFECTENABLE;
inline constexpr IID IID_IEffectMerit = LUMISECT_IID_IEFFECTMERIT;
inline constexpr IID IID_IEffectChallenge = LUMISECT_IID_IEFFECTCHALLENGE;
inline constexpr GUID LIBID_ILumisectLib = LUMISECT_LIBID_ILUMISECTLIB;
inline constexpr GUID CATID_LumisectEffect = LUMISECT_CATID_LUMISECTEFFECT;

} // namespace lumisect::ids
