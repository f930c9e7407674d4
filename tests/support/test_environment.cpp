#include "support/test_environment.h"

#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <filesystem>
#include <unistd.h>
#endif

namespace lumisect::testing {
namespace {

// Set by the process that owns the test root; processes it starts find it and
// share the root instead of making one of their own.
constexpr const char* kOwnerVariable = "LUMISECT_TEST_ROOT_OWNER";

unsigned long CurrentProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

unsigned long UniqueSuffix() {
#if defined(_WIN32)
    // Process ids come back quickly under Wine; the tick count keeps a root
    // left behind by a crashed process from meeting a later one.
    return GetTickCount() & 0xFFFFFu;
#else
    return 0;
#endif
}

class TestEnvironment {
public:
    TestEnvironment() {
        if (GetEnv(kOwnerVariable)) {
            m_root = GetEnv(RootOverrideVariable(4).c_str()).value_or("");
            return;
        }
        m_ownerPid = CurrentProcessId();
        char root[64];
        std::snprintf(root, sizeof root, "Software\\LumisectTest\\%lu-%lu", m_ownerPid,
                      UniqueSuffix());
        m_root = root;
        SetEnv(RootOverrideVariable(4).c_str(), m_root.c_str());
#if !defined(_WIN32)
        std::string pattern = std::filesystem::temp_directory_path().string();
        pattern += "/lumisect-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("lumisect tests: mkdtemp");
            std::abort();
        }
        m_storeDir = pattern;
        SetEnv("LUMISECT_REGISTRY", (m_storeDir + "/registry.reg").c_str());
#endif
        SetEnv(kOwnerVariable, std::to_string(m_ownerPid).c_str());
    }

    ~TestEnvironment() {
        // A forked child that ends normally must not take its parent's root.
        if (m_ownerPid == 0 || m_ownerPid != CurrentProcessId())
            return;
#if defined(_WIN32)
        for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT})
            RegDeleteTreeA(hive, m_root.c_str());
#else
        std::error_code ignored;
        std::filesystem::remove_all(m_storeDir, ignored);
#endif
    }

    const std::string& Root() const {
        return m_root;
    }

private:
    unsigned long m_ownerPid = 0;
    std::string m_root;
#if !defined(_WIN32)
    std::string m_storeDir;
#endif
};

// Built before main, so before any test or effect object reads a setting.
TestEnvironment g_environment;

} // namespace

const std::string& TestProductRoot() {
    return g_environment.Root();
}

std::string RootOverrideVariable(int index) {
    return "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_" + std::to_string(index);
}

std::optional<std::string> GetEnv(const char* name) {
#if defined(_WIN32)
    char small[512];
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    if (n < sizeof small)
        return std::string(small, n);
    std::string big(n, '\0');
    n = GetEnvironmentVariableA(name, big.data(), n);
    big.resize(n);
    return big;
#else
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name), m_previous(GetEnv(name)) {
    SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
    SetEnv(m_name.c_str(), m_previous ? m_previous->c_str() : nullptr);
}

} // namespace lumisect::testing
