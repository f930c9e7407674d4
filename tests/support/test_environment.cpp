#include "support/test_environment.h"

#include "support/test_platform.h"

#include <cstdio>
#include <string>

namespace lumisect::testing {
namespace {

// Set by the process that owns the test root; processes it starts find it and
// share the root instead of making one of their own.
constexpr const char* kOwnerVariable = "LUMISECT_TEST_ROOT_OWNER";

class TestEnvironment {
public:
    TestEnvironment() {
        if (GetEnv(kOwnerVariable)) {
            m_root = GetEnv(RootOverrideVariable(4).c_str()).value_or("");
            return;
        }
        m_ownerPid = sys::CurrentProcessId();
        char root[64];
        std::snprintf(root, sizeof root, "Software\\LumisectTest\\%lu-%lu", m_ownerPid,
                      sys::UniqueSuffix());
        m_root = root;
        SetEnv(RootOverrideVariable(4).c_str(), m_root.c_str());
        m_storeFolder = sys::MakeStoreFolder();
        if (!m_storeFolder.empty())
            SetEnv("LUMISECT_REGISTRY", (m_storeFolder + "/registry.reg").c_str());
        SetEnv(kOwnerVariable, std::to_string(m_ownerPid).c_str());
    }

    ~TestEnvironment() {
        // A forked child that ends normally must not take its parent's root.
        if (m_ownerPid == 0 || m_ownerPid != sys::CurrentProcessId())
            return;
        sys::RemoveSettings(m_root, m_storeFolder);
    }

    const std::string& Root() const { return m_root; }

private:
    unsigned long m_ownerPid = 0;
    std::string m_root;
    std::string m_storeFolder; // natively; the registry needs none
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
    return sys::GetEnv(name);
}

void SetEnv(const char* name, const char* value) {
    sys::SetEnv(name, value);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name), m_previous(GetEnv(name)) {
    SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
    SetEnv(m_name.c_str(), m_previous ? m_previous->c_str() : nullptr);
}

} // namespace lumisect::testing
