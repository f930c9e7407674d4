/*
 * Supplies the fixed description records of the parameters and the checks and conversion that
 * incoming values pass through. It keeps no state: the functions work on their arguments and on a
 * constant table indexed by parameter number.
 */
#include "params/param_table.h"

#include "effect/geometry.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace lumisect {
namespace {

struct ParamDescription {
    const WCHAR* label;
    const WCHAR* unit;
};

constexpr ParamDescription kDescriptions[kParamCount] = {
    {LSX_WIDE("Scale"), LSX_WIDE("Per Cent")},
    {LSX_WIDE("Intensity"), LSX_WIDE("Per Cent")},
};

// Copies at most N - 1 characters and always terminates: a field of 4 given "Scale" would hold
// "Sca".
template <std::size_t N> void CopyText(WCHAR (&field)[N], const WCHAR* text) {
    std::size_t i = 0;
    for (; i + 1 < N && text[i] != 0; ++i)
        field[i] = text[i];
    field[i] = 0;
}

} // namespace

void FillParamRecords(MP_PARAMINFO* records) {
    for (DWORD i = 0; i < kParamCount; ++i) {
        MP_PARAMINFO& r = records[i];
        // Clears what the assignments below leave untouched, such as the characters after each
        // text's terminator.
        std::memset(&r, 0, sizeof(r));
        r.mpType = MPT_INT;
        r.mopCaps = 0;
        r.mpdMinValue = 0.0f;
        r.mpdMaxValue = 100.0f;
        r.mpdNeutralValue = 50.0f;
        CopyText(r.szLabel, kDescriptions[i].label);
        CopyText(r.szUnitText, kDescriptions[i].unit);
    }
}

bool IsValidScale(LONG scale) {
    return scale >= kScaleMin && scale <= kScaleMax;
}

std::optional<LONG> ParamValueFromFloat(MP_DATA value) {
    // NaN compares false with both bounds, so the range test below would let it through to the
    // cast.
    if (std::isnan(value))
        return std::nullopt;
    // Every float is exact as a double, and so are both ends of the range.
    const double truncated = std::trunc(static_cast<double>(value));
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    // As a float this bound would round up to 2147483648, and a value of that size would pass and
    // overflow the cast. Infinities fail the test too; 99.9 gives 99 and -0.9 gives 0.
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    if (truncated < lowest || truncated > highest)
        return std::nullopt;
    return static_cast<LONG>(truncated);
}

} // namespace lumisect
