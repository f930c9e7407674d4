// For programs outside the test runner (fuzz targets, the stress test): points
// the product root and, natively, the settings store at a scratch directory of
// this process's own, removed at exit, so that a run never reads or writes a
// user's settings. Native builds only.
#pragma once

#include "support/test_platform.h"

#include <cstdlib>
#include <string>

namespace lumisect::testing {

inline const std::string& UseScratchSettings() {
    static const std::string dir = [] {
        const std::string folder = sys::MakeScratchFolder("lumisect-scratch");
        sys::SetEnv("LUMISECT_REGISTRY", (folder + "/registry.reg").c_str());
        sys::SetEnv("__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4", "Software\\LumisectScratch");
        static const unsigned long owner = sys::CurrentProcessId();
        static const std::string removeAtExit = folder;
        std::atexit([] {
            if (sys::CurrentProcessId() == owner)
                sys::RemoveFolder(removeAtExit);
        });
        return folder;
    }();
    return dir;
}

} // namespace lumisect::testing
