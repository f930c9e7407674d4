// The effect's two parameters: their description records and the rules that
// turn a value from a host or from the store into one the effect accepts.
#pragma once

#include "platform/dmo.h"

#include <optional>

namespace lumisect {

inline constexpr DWORD kParamScale = 0;
inline constexpr DWORD kParamIntensity = 1;
inline constexpr DWORD kParamCount = 2;

// Writes the records of both parameters, in index order, into `records`
// (kParamCount entries). Every byte of each record is defined, so a record
// compares equal byte for byte with another fill.
void FillParamRecords(MP_PARAMINFO* records);

// A Scale the geometry can use: kScaleMin to kScaleMax. Anything else would
// place the processed stretch outside the line, so it is refused wherever it
// comes from.
bool IsValidScale(LONG scale);

// A host's float value as the integer the effect stores: truncated toward
// zero. Not a number, or a truncation outside the signed 32-bit range, gives
// nothing.
std::optional<LONG> ParamValueFromFloat(MP_DATA value);

// The stored integer as a host's float value.
inline MP_DATA ParamValueToFloat(LONG value) {
    return static_cast<MP_DATA>(value);
}

} // namespace lumisect
