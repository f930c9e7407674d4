// Whether the effect runs its lifting kernel on this processor: one probe
// through the module, as a host drives it (for tests of plug-in hosts, whose
// expected pictures depend on it).
#pragma once

#include "host/effect_session.h"
#include "host/module.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect::testing {

inline bool KernelLifts(const std::string& moduleFile) {
    lumisect::host::EffectModule module(moduleFile);
    lumisect::host::EffectSession session(module);
    session.SetScale(100);
    session.SetIntensity(100);
    session.SetPicture(2, 1, 4, 0);
    BYTE probe[] = {0x10, 0x80, 0x10, 0x80};
    EXPECT_EQ(session.ProcessInPlace(probe, sizeof probe, 0), S_OK);
    EXPECT_TRUE(probe[0] == 0 || probe[0] == 63) << "luma 0x10 became " << int(probe[0]);
    return probe[0] == 63;
}

} // namespace lumisect::testing
