// The native store when an allocation throws at any point of a write: the call
// answers a code (no exception leaves it), closes every descriptor it opened
// and leaves the store's lock free, so the next write in the same process
// goes through instead of waiting for itself for ever.
//
// The program holds nothing but the store, this test and the test support's
// replacement of operator new.
#include "platform/posix/registry_model.h"
#include "platform/posix/registry_text.h"
#include "platform/registry.h"
#include "support/alloc_failure.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

namespace lumisect {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "Software\\LumisectAlloc\\Lumisect";

int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

LSTATUS WritePair(DWORD scale, DWORD intensity) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return key == nullptr ? status : ERROR_INVALID_HANDLE;
    status = RegSetValueExA(key, "Scale", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&scale), 4);
    if (status == ERROR_SUCCESS)
        status = RegSetValueExA(key, "Intensity", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&intensity), 4);
    const LSTATUS closed = RegCloseKey(key);
    return status != ERROR_SUCCESS ? status : closed;
}

DWORD ReadDword(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, size = sizeof value;
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}

// What one child reports.
enum Outcome {
    kFailedAsIntended = 0,
    kEscaped = 2,     // an exception left a store call
    kWrongStatus = 3, // a code other than success or out of memory
    kLeakedFd = 4,    // a descriptor stayed open
    kNextWriteFails = 5,
    kNextWriteLost = 6,
    kNeverReached = 100, // the write made fewer allocations than the count
};

// Arms the n-th allocation of one write of a pair, then writes again.
int ThrowAt(int n) {
    alarm(20); // a write that waits for a lock nobody will free ends here
    const int before = OpenDescriptors();
    LSTATUS status;
    try {
        lumisect::testing::FailAllocation(lumisect::testing::Allocation::Throwing, n);
        status = WritePair(70, 80);
    } catch (...) {
        return kEscaped;
    }
    const bool reached = !lumisect::testing::AllocationFailurePending();
    lumisect::testing::FailAllocation(lumisect::testing::Allocation::Throwing, 0);
    if (status != ERROR_SUCCESS && status != ERROR_NOT_ENOUGH_MEMORY)
        return kWrongStatus;
    if (OpenDescriptors() != before)
        return kLeakedFd;
    if (WritePair(n, n + 1) != ERROR_SUCCESS)
        return kNextWriteFails;
    if (ReadDword("Scale") != DWORD(n) || ReadDword("Intensity") != DWORD(n + 1))
        return kNextWriteLost;
    return reached ? kFailedAsIntended : kNeverReached;
}

int InChild(int n) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(ThrowAt(n));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class StoreAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumisect-alloc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        setenv("LUMISECT_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path m_dir;
};

TEST_F(StoreAllocation, AThrowAtAnyPointOfAWriteLeavesNoLockAndNoDescriptor) {
    const fs::path file = m_dir / "registry.reg";
    // A store with content, so that reading it allocates with the file open.
    ASSERT_EQ(WritePair(40, 26), ERROR_SUCCESS);

    int n = 1;
    for (; n < 2000; ++n) {
        const int outcome = InChild(n);
        if (outcome == kNeverReached)
            break;
        ASSERT_EQ(outcome, kFailedAsIntended)
            << "allocation " << n << (outcome == 128 + SIGALRM ? ": the next write hung" : "");
        registry::Model model;
        std::ifstream in(file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        ASSERT_TRUE(registry::ParseRegistryText(text, model)) << "allocation " << n;
    }
    std::printf("%d allocations of a write failed in turn\n", n - 1);
    EXPECT_GT(n, 10) << "a write that allocates this little tests nothing";
    EXPECT_LT(n, 2000) << "the write never ran out of allocations to fail";
}

} // namespace
} // namespace lumisect
