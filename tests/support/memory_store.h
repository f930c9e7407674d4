// A settings store in memory, for tests that write the native store a great
// many times: each write is flushed to disk, which makes a sweep crawl. Where
// the system has no folder in memory, and under Windows, the test's own store
// serves. Processes started meanwhile inherit it.
#pragma once

#include "support/test_environment.h"
#include "support/test_platform.h"

#include <optional>
#include <string>

#if !defined(_WIN32)
#include <filesystem>
#include <stdlib.h>
#endif

namespace lumisect::testing {

class StoreInMemory {
public:
    StoreInMemory() {
#if !defined(_WIN32)
        std::string pattern = "/dev/shm/lumisect-sweep-XXXXXX";
        if (std::filesystem::is_directory("/dev/shm") && mkdtemp(pattern.data())) {
            m_folder = pattern;
            m_store.emplace("LUMISECT_REGISTRY", (m_folder + "/registry.reg").c_str());
        }
#endif
    }
    ~StoreInMemory() {
        m_store.reset();
#if !defined(_WIN32)
        if (!m_folder.empty())
            sys::RemoveFolder(m_folder);
#endif
    }
    StoreInMemory(const StoreInMemory&) = delete;
    StoreInMemory& operator=(const StoreInMemory&) = delete;

private:
    std::string m_folder;
    std::optional<ScopedEnv> m_store;
};

} // namespace lumisect::testing
