// The few system services that test support needs, with one set of names on
// both builds: pages of memory and their protection, the process, the
// environment, scratch folders and removing what a test process leaves. The
// tests, the fuzz targets and the stress programs reach the system through
// these, so the differences between the builds stay in this one file.
#pragma once

#include "platform/com.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cstdlib>
#include <filesystem>
#endif

namespace lumisect::testing::sys {

// What RunProgram gives for a program it had to end.
inline constexpr int kTimedOut = -2;

#if defined(_WIN32)

inline std::size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// `bytes` (a whole number of pages) of no-access memory, or null.
inline void* ReservePages(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}

inline bool ProtectPages(void* at, std::size_t bytes, bool accessible) {
    DWORD old = 0;
    return VirtualProtect(at, bytes, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) != FALSE;
}

inline void ReleasePages(void* base, std::size_t) {
    VirtualFree(base, 0, MEM_RELEASE);
}

inline unsigned long CurrentProcessId() {
    return GetCurrentProcessId();
}

// Process ids come back quickly under Wine; the tick count keeps a root left
// behind by a crashed process from meeting a later one.
inline unsigned long UniqueSuffix() {
    return GetTickCount() & 0xFFFFFu;
}

inline std::optional<std::string> GetEnv(const char* name) {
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
}

inline void SetEnv(const char* name, const char* value) {
    SetEnvironmentVariableA(name, value);
}

// Whether the module at `path` is mapped into this process.
inline bool ModuleIsLoaded(const char* path) {
    return GetModuleHandleA(path) != nullptr;
}

// Ends the process at once: no exit handlers, no static destructors.
[[noreturn]] inline void ExitNow(int code) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
}

// The handles the process holds open (registry keys among them).
inline long OpenHandleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? long(count) : -1;
}

inline std::string OwnProgram() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
}

// Runs `program` with one argument and this process's environment; its exit
// code, or -1 when it could not be started. A program still running after
// `seconds` (0: no limit) is ended and gives kTimedOut.
inline int RunProgram(const std::string& program, const char* argument, unsigned seconds = 0) {
    std::string commandLine = "\"" + program + "\" " + argument;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return -1;
    if (WaitForSingleObject(process.hProcess, seconds ? seconds * 1000 : INFINITE) ==
        WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return kTimedOut;
    }
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Under Windows the settings live in the system's registry, under the test
// root: there is no store file and so no folder for one.
inline std::string MakeStoreFolder() {
    return {};
}

// The root's keys in every hive the tests write.
inline void RemoveSettings(const std::string& root, const std::string&) {
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT})
        RegDeleteTreeA(hive, root.c_str());
}

#else

inline std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

inline void* ReservePages(std::size_t bytes) {
    void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

inline bool ProtectPages(void* at, std::size_t bytes, bool accessible) {
    return mprotect(at, bytes, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

inline void ReleasePages(void* base, std::size_t bytes) {
    munmap(base, bytes);
}

inline unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(getpid());
}

inline bool ModuleIsLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

[[noreturn]] inline void ExitNow(int code) {
    std::fflush(nullptr);
    _exit(code);
}

inline std::string OwnProgram() {
    return "/proc/self/exe";
}

// The descriptors the process holds open.
inline long OpenHandleCount() {
    std::error_code failed;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed))
        ++count;
    return failed ? -1 : count;
}

// Its exit code, or -1 when it could not be started or did not exit; as
// above, kTimedOut when it was ended after `seconds`.
inline int RunProgram(const std::string& program, const char* argument, unsigned seconds = 0) {
    std::string path = program, arg = argument;
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (seconds) {
        // Polled: a sleep between looks is all the precision a limit needs.
        for (unsigned long waited = 0;; waited += 10) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (done < 0 && errno != EINTR)
                return -1;
            if (waited >= seconds * 1000ul) {
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return kTimedOut;
            }
            usleep(10000);
        }
    }
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Process ids are not reused soon enough to matter here.
inline unsigned long UniqueSuffix() {
    return 0;
}

inline std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

inline void SetEnv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// A new folder of this process's own in the temporary folder; the process
// stops when none can be made, since a test would then touch a user's store.
inline std::string MakeScratchFolder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("lumisect tests: mkdtemp");
        std::abort();
    }
    return pattern;
}

inline std::string MakeStoreFolder() {
    return MakeScratchFolder("lumisect-test");
}

inline void RemoveFolder(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The store folder holds all of the process's settings.
inline void RemoveSettings(const std::string&, const std::string& storeFolder) {
    RemoveFolder(storeFolder);
}

#endif

} // namespace lumisect::testing::sys
