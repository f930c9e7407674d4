/*
 * Gives the test programs their shared tools: a check counter, child processes, registry reads and
 * a lock on registration. A program makes a RegistrationTurn first, which puts the settings root
 * into the environment and waits for the mutex; Register and Unregister then start regsvr32 as a
 * child that inherits that environment. Check adds to one counter for the process, which Failures
 * returns.
 */
#include "host_support.h"

#include "support/effect_enumeration.h"

#include <cstdio>

namespace lumisect::e2e {
namespace {

int g_failures = 0;

} // namespace

bool Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
    // Flushed at once so that the line is not lost if a later step crashes the program.
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
    return ok;
}

int Failures() {
    return g_failures;
}

DWORD RunCommand(const std::string& commandLine) {
    // CreateProcess takes a writable command line, hence the copy.
    std::string command = commandLine;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return ~0u;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = ~0u;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

DWORD RunRegsvr32(const std::string& arguments) {
    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    return RunCommand(std::string("\"") + system + "\\regsvr32.exe\" " + arguments);
}

bool Register(const std::string& dll) {
    return RunRegsvr32("/s \"" + dll + "\"") == 0;
}

bool Unregister(const std::string& dll) {
    return RunRegsvr32("/s /u \"" + dll + "\"") == 0;
}

bool FoundByCategory() {
    return testing::EffectEnumerated();
}

std::string ReadText(HKEY root, const std::string& path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<missing>";
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // stored value is not. A value over 511 bytes fails the query and gives "<missing>".
    char data[512] = {};
    DWORD size = sizeof data - 1, type = 0;
    const LSTATUS status =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? data : "<missing>";
}

bool KeyExists(HKEY root, const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? full : path;
}

RegistrationTurn::RegistrationTurn(const std::string& settingsRoot) : m_root(settingsRoot) {
    SetEnvironmentVariableA(kSettingsRootVariable, m_root.c_str());
    // The unit tests' registration cases take the same turn.
    m_turn = CreateMutexA(nullptr, FALSE, "LumisectRegistrationTests");
    // A mutex abandoned by a program that died also ends the wait and belongs to this thread.
    WaitForSingleObject(m_turn, INFINITE);
}

RegistrationTurn::~RegistrationTurn() {
    ReleaseMutex(m_turn);
    CloseHandle(m_turn);
    RegDeleteTreeA(HKEY_CURRENT_USER, m_root.c_str());
}

} // namespace lumisect::e2e
