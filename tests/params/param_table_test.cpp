// The value rules shared by the parameter interfaces and the settings load.
#include "params/param_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lumisect {
namespace {

// Checks the two rules a parameter value has to pass: conversion from the interface's float to a
// 32-bit integer, and the range of Scale. The conversion gives an empty optional for a value it
// refuses, which keeps a refusal apart from a valid 0.
struct FloatCase {
    MP_DATA value;
    std::optional<LONG> expected;
};

// The fraction is dropped, not rounded, so 99.99 gives 99 and -0.5 gives 0. Near 2^31 floats are
// far apart: -2147483904 is the next one below -2^31 and is already refused.
TEST(ParamValueFromFloat, TruncatesTowardZeroWithinThe32BitRange) {
    constexpr MP_DATA inf = std::numeric_limits<MP_DATA>::infinity();
    const FloatCase cases[] = {
        {37.9f, 37},
        {99.99f, 99},
        {100.9f, 100},
        {-0.5f, 0},
        {-0.99f, 0},
        {-13.5f, -13},
        {0.0f, 0},
        {-0.0f, 0},
        // The float nearest below 2^31 is still a 32-bit value; 2^31 is not.
        {2147483520.0f, 2147483520},
        {2147483648.0f, std::nullopt},
        {-2147483648.0f, std::numeric_limits<std::int32_t>::min()},
        {-2147483904.0f, std::nullopt},
        {3.0e9f, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::numeric_limits<MP_DATA>::quiet_NaN(), std::nullopt},
        {-std::numeric_limits<MP_DATA>::quiet_NaN(), std::nullopt},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value);
        EXPECT_EQ(ParamValueFromFloat(c.value), c.expected);
    }
}

// Both ends belong to the range, and the extreme 32-bit values show that the comparison does not
// wrap.
TEST(IsValidScale, AcceptsExactlyZeroToHundred) {
    const struct {
        LONG scale;
        bool valid;
    } cases[] = {
        {0, true},
        {1, true},
        {100, true},
        {-1, false},
        {101, false},
        {std::numeric_limits<std::int32_t>::min(), false},
        {std::numeric_limits<std::int32_t>::max(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidScale(c.scale), c.valid) << "scale " << c.scale;
}

} // namespace
} // namespace lumisect
