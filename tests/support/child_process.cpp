/*
 * Runs named test actions in a second process of the same program, or under another reported
 * system. Actions are entered in a map during static initialisation, in parent and child alike, so
 * only a name and an argument have to cross, as environment variables. The child's listener finds
 * the name at program start, runs the action and exits with its result before any test. On
 * Windows, RunUnderSystem starts a copy of the program with its own Wine version setting;
 * elsewhere it calls the action in this process.
 */
#include "support/child_process.h"

#include "platform/registry.h"
#include "support/test_environment.h"
#include "support/test_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace lumisect::testing {
namespace {

// RunProgram's result is handed on unchanged, so callers can compare it with kChildTimedOut only
// while both constants are equal.
static_assert(kChildTimedOut == sys::kTimedOut);

constexpr const char* kActionVariable = "LUMISECT_CHILD_ACTION";
constexpr const char* kArgumentVariable = "LUMISECT_CHILD_ARGUMENT";

// A local static, built on first use: registrars in other source files may run before this file's
// own globals are initialised.
std::map<std::string, ChildAction>& Actions() {
    static std::map<std::string, ChildAction> actions;
    return actions;
}

ChildAction FindAction(const char* name) {
    auto it = Actions().find(name);
    return it == Actions().end() ? nullptr : it->second;
}

// A child runs its action when the test program starts, before any test.
class ChildRunner : public ::testing::EmptyTestEventListener {
    // An ordinary run lacks the variable and goes on to its tests. A name nobody registered exits
    // with 255.
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        const auto name = GetEnv(kActionVariable);
        if (!name)
            return;
        const ChildAction action = FindAction(name->c_str());
        sys::ExitNow(action ? action(GetEnv(kArgumentVariable).value_or("")) : 255);
    }
};

// Initialised before main, so the listener is in place when the tests start. The listener list
// takes ownership of the object.
const bool g_runnerInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ChildRunner);
    return true;
}();

// The action in another run of `program`, which runs no test of its own.
int Spawn(const std::string& program, const char* action, const std::string& argument,
          unsigned seconds = 0) {
    // Both variables must stay set until RunProgram returns, since the child takes them from this
    // environment.
    ScopedEnv a(kActionVariable, action);
    ScopedEnv b(kArgumentVariable, argument.c_str());
    return sys::RunProgram(program, "--gtest_filter=-*", seconds);
}

#if defined(_WIN32)
// One copy of this program per test process, under a name of its own, so that
// the version Wine reports for it is set without touching any other program.
class SystemCopy {
public:
    SystemCopy() {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        // Process id and tick count keep test processes running side by side from sharing a file
        // or a registry key.
        m_name = "lsx" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount() & 0xFFFF) + ".exe";
        // GetTempPathA ends its result with a backslash, so the name can follow directly.
        m_path = std::string(temp) + m_name;
        m_ready = CopyFileA(sys::OwnProgram().c_str(), m_path.c_str(), FALSE) != FALSE;
    }
    // The only instance is a static, so this runs at normal program exit, after the last child.
    ~SystemCopy() {
        RegDeleteTreeA(HKEY_CURRENT_USER, AppKey().c_str());
        DeleteFileA(m_path.c_str());
    }

    // The version is written anew for each call, before the child starts, because one copy serves
    // all systems in turn. -1 means the copy or its key could not be made.
    int Run(const char* system, const char* action, const std::string& argument) {
        if (!m_ready)
            return -1;
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, AppKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return -1;
        const std::string value(system);
        // The size of a REG_SZ includes the null: 6 bytes for "winxp".
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
        return Spawn(m_path, action, argument);
    }

private:
    // Wine looks these settings up by the program's file name, so the key must end in the name of
    // the copy.
    std::string AppKey() const { return "Software\\Wine\\AppDefaults\\" + m_name; }

    std::string m_name;
    std::string m_path;
    bool m_ready = false;
};
#endif

} // namespace

ChildActionRegistrar::ChildActionRegistrar(const char* name, ChildAction action) {
    Actions()[name] = action;
}

int RunChild(const char* action, const std::string& argument) {
    return Spawn(sys::OwnProgram(), action, argument);
}

int RunChildWithin(unsigned seconds, const char* action, const std::string& argument) {
    return Spawn(sys::OwnProgram(), action, argument, seconds);
}

int RunUnderSystem(const char* system, const char* action, const std::string& argument) {
#if defined(_WIN32)
    static SystemCopy copy;
    return copy.Run(system, action, argument);
#else
    // Platform, major and minor number: "1.4.10" is platform 1, version 4.10.
    static const std::map<std::string, const char*> versions = {
        {"win95", "1.4.0"}, {"win98", "1.4.10"}, {"winme", "1.4.90"}, {"nt351", "2.3.51"},
        {"nt40", "2.4.0"},  {"win2k", "2.5.0"},  {"winxp", "2.5.1"},  {"win7", "2.6.1"}};
    const auto it = versions.find(system);
    const ChildAction run = FindAction(action);
    // An unknown action gives -1 here, but 255 where a child process looks it up.
    if (it == versions.end() || !run)
        return -1;
    // Holds for this call only. The action shares this process, though, so any state it leaves,
    // such as a cached product root, stays with the caller.
    ScopedEnv version("LUMISECT_WINDOWS_VERSION", it->second);
    return run(argument);
#endif
}

} // namespace lumisect::testing
