// What the Windows host programs share: reporting, regsvr32 of the
// program's own bitness, finding the effect as a host does, and a settings
// root of the run's own.
#pragma once

#include "platform/com.h"

#include <string>

namespace lumisect::e2e {

// Prints one check; the failures are counted for the exit code.
bool Check(bool ok, const std::string& what);
int Failures();

// Runs a command line and gives its exit code (~0u when it cannot start).
DWORD RunCommand(const std::string& commandLine);

// regsvr32 from the system folder that this program's bitness sees (System32
// for 64-bit, SysWOW64 for 32-bit programs on a 64-bit system).
DWORD RunRegsvr32(const std::string& arguments);
bool Register(const std::string& dll);
bool Unregister(const std::string& dll);

// Whether DMOEnum lists the effect in the video-effect category.
bool FoundByCategory();

// The registry value as text, "<missing>" when absent or not REG_SZ.
std::string ReadText(HKEY root, const std::string& path, const char* name = nullptr);
bool KeyExists(HKEY root, const std::string& path);

// The full path as the system writes it into the registry.
std::string FullPath(const std::string& path);

// The environment variable that moves the effect's settings root.
constexpr const char* kSettingsRootVariable = "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4";

// Registration takes turns with every other test of the Wine prefix that
// registers, and leaves a settings root of the run's own behind it in the
// environment (inherited by child processes); the destructor deletes it.
class RegistrationTurn {
public:
    explicit RegistrationTurn(const std::string& settingsRoot);
    ~RegistrationTurn();
    RegistrationTurn(const RegistrationTurn&) = delete;
    RegistrationTurn& operator=(const RegistrationTurn&) = delete;

private:
    HANDLE m_turn;
    std::string m_root;
};

} // namespace lumisect::e2e
