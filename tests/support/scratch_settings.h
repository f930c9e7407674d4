// For programs outside the test runner (fuzz targets, the stress test): points
// the product root and, natively, the settings store at a scratch directory of
// this process's own, removed at exit, so that a run never reads or writes a
// user's settings.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace lumisect::testing {

inline const std::string& UseScratchSettings() {
    static const std::string dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumisect-scratch-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        setenv("LUMISECT_REGISTRY", (pattern + "/registry.reg").c_str(), 1);
        setenv("__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4", "Software\\LumisectScratch", 1);
        static const pid_t owner = getpid();
        static const std::string removeAtExit = pattern;
        std::atexit([] {
            if (getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(removeAtExit, ignored);
            }
        });
        return pattern;
    }();
    return dir;
}

} // namespace lumisect::testing
