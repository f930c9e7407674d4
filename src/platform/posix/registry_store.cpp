// The Reg* functions of the native build over the registry file.
#include "platform/posix/registry_store.h"

#include "platform/posix/registry_model.h"
#include "platform/posix/registry_text.h"
#include "platform/registry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace lumisect::registry {
namespace {

// A file descriptor with one owner. Every path out of a store call, an
// exception included, closes what the call opened.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // For a close whose result matters (a written file): true when it closed
    // cleanly.
    bool Close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// The store's exclusive lock on "<file>.lock", held from construction until
// destruction (closing the descriptor releases it).
class StoreLock {
public:
    explicit StoreLock(const std::string& lockName)
        : m_fd(open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!m_fd)
            return;
        int locked;
        while ((locked = flock(m_fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        m_held = locked == 0;
    }
    bool Held() const { return m_held; }

private:
    Descriptor m_fd;
    bool m_held = false;
};

// A temporary file that is removed unless it was renamed into place.
class PendingName {
public:
    explicit PendingName(std::string name) : m_name(std::move(name)) {}
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;
    ~PendingName() {
        if (!m_name.empty())
            unlink(m_name.c_str());
    }
    bool RenameTo(const std::string& file) {
        if (rename(m_name.c_str(), file.c_str()) != 0)
            return false;
        m_name.clear();
        return true;
    }

private:
    std::string m_name;
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

struct Handle {
    Hive hive = Hive::LocalMachine;
    Path path;
    REGSAM access = 0;
};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Handle> open;
    std::uintptr_t next = 0x1000;
};

// Destroyed with the module, so that loading and unloading the library many
// times in one process leaks nothing. No registry call runs after the module's
// own teardown.
HandleTable& Handles() {
    static HandleTable table;
    return table;
}

bool Predefined(HKEY key, Hive* hive) {
    if (key == HKEY_LOCAL_MACHINE)
        *hive = Hive::LocalMachine;
    else if (key == HKEY_CURRENT_USER)
        *hive = Hive::CurrentUser;
    else if (key == HKEY_CLASSES_ROOT)
        *hive = Hive::ClassesRoot;
    else
        return false;
    return true;
}

bool Resolve(HKEY key, Handle* out) {
    Hive hive;
    if (Predefined(key, &hive)) {
        *out = Handle{hive, {}, KEY_ALL_ACCESS};
        return true;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.open.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == table.open.end())
        return false;
    *out = it->second;
    return true;
}

// The key behind a handle when the handle grants `needed`; otherwise the
// status to answer.
LSTATUS Authorize(HKEY hKey, REGSAM needed, Handle* key) {
    if (!Resolve(hKey, key))
        return ERROR_INVALID_HANDLE;
    if (!(key->access & needed))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY AddHandle(Handle handle) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    const std::uintptr_t id = table.next;
    table.next += 4;
    table.open.emplace(id, std::move(handle));
    return reinterpret_cast<HKEY>(id);
}

REGSAM NormalizeAccess(REGSAM sam) {
    REGSAM out = sam & (KEY_ALL_ACCESS | KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED))
        out |= KEY_ALL_ACCESS;
    if (sam & GENERIC_READ)
        out |= KEY_READ;
    if (sam & GENERIC_WRITE)
        out |= KEY_WRITE;
    return out;
}

// Appends the names of `subKey` to `path`. One trailing separator is allowed.
LSTATUS AppendPath(const char* subKey, Path* path) {
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    std::string_view rest(subKey);
    if (rest.back() == '\\')
        rest.remove_suffix(1);
    while (true) {
        const std::size_t cut = rest.find('\\');
        const std::string_view name = rest.substr(0, cut);
        if (name.empty())
            return ERROR_BAD_PATHNAME;
        if (!IsValidKeyName(name) || path->size() == kMaxDepth)
            return ERROR_INVALID_PARAMETER;
        path->emplace_back(name);
        if (cut == std::string_view::npos)
            return ERROR_SUCCESS;
        rest.remove_prefix(cut + 1);
    }
}

bool ReadWholeFile(const std::string& file, std::string* text, bool* missing) {
    *missing = false;
    const Descriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        return *missing;
    }
    text->clear();
    char buf[8192];
    while (true) {
        const ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n > 0)
            text->append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

// A missing file is an empty registry, to be written in the 8-bit form.
LSTATUS LoadModel(const std::string& file, Model* model, FileEncoding* encoding = nullptr,
                  std::string* error = nullptr) {
    std::string text;
    bool missing = false;
    if (encoding)
        *encoding = FileEncoding::EightBit;
    if (file.empty())
        return ERROR_SUCCESS; // nowhere to keep anything: an empty registry
    if (!ReadWholeFile(file, &text, &missing)) {
        if (error)
            *error = std::strerror(errno);
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (missing)
        return ERROR_SUCCESS;
    return ParseRegistryText(text, *model, error, encoding) ? ERROR_SUCCESS : ERROR_BADDB;
}

bool MakeFolders(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = file.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            const std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// Replaces `file` by `text` so that a crash at any moment leaves the old or
// the new content whole.
bool ReplaceFile(const std::string& file, const std::string& text) {
    std::string temp = file + ".XXXXXX";
    Descriptor fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    PendingName pending(std::move(temp));
    struct stat old;
    bool ok = WriteAll(fd.Get(), text);
    if (ok && stat(file.c_str(), &old) == 0)
        ok = fchmod(fd.Get(), old.st_mode & 07777) == 0;
    ok = ok && fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    if (!ok || !pending.RenameTo(file))
        return false;
    const std::string dir = FolderOf(file);
    if (const Descriptor dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
        fsync(dirFd.Get());
    return true;
}

// Temporary files are made only under the store's lock, so one found while
// holding the lock was left by a writer that died: remove it.
void RemoveStaleTemporaries(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const std::string prefix = file.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    const std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d)
        return;
    while (const dirent* entry = readdir(d.get())) {
        const std::string_view name = entry->d_name;
        // mkostemp's pattern: six characters after the file name and a dot
        // (the lock file, "<file>.lock", has four).
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            unlinkat(dirfd(d.get()), entry->d_name, 0);
    }
}

// The file a change goes to: a link is followed, so that the file it names is
// the one replaced.
std::string ChangeTarget() {
    std::string file = StoreFilePath();
    struct stat st;
    if (!file.empty() && lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(file.c_str(), resolved))
            file = resolved;
    }
    return file;
}

template <typename F> LSTATUS Inspect(F&& inspect) {
    Model model;
    const LSTATUS status = LoadModel(StoreFilePath(), &model);
    return status != ERROR_SUCCESS ? status : inspect(model);
}

// Runs `change(model, &changed)` on a fresh read under the store's lock and
// writes the result when it succeeded and changed something.
template <typename F> LSTATUS Change(F&& change) {
    const std::string file = ChangeTarget();
    if (file.empty() || !MakeFolders(file))
        return ERROR_REGISTRY_IO_FAILED;
    const StoreLock lock(file + ".lock");
    if (!lock.Held())
        return ERROR_REGISTRY_IO_FAILED;
    Model model;
    FileEncoding encoding = FileEncoding::EightBit;
    LSTATUS status = LoadModel(file, &model, &encoding);
    bool changed = false;
    if (status == ERROR_SUCCESS)
        status = change(model, &changed);
    std::string text;
    // A name that the file's form cannot spell is refused, not rewritten.
    if (status == ERROR_SUCCESS && changed && !FormatRegistryText(model, encoding, &text))
        status = ERROR_NO_UNICODE_TRANSLATION;
    if (status == ERROR_SUCCESS && changed)
        RemoveStaleTemporaries(file);
    if (status == ERROR_SUCCESS && changed && !ReplaceFile(file, text))
        status = ERROR_REGISTRY_IO_FAILED;
    return status;
}

Path Joined(const Handle& base, const Path& rel) {
    Path full = base.path;
    full.insert(full.end(), rel.begin(), rel.end());
    return full;
}

std::size_t CopyName(const std::string& name, LPSTR out) {
    std::memcpy(out, name.c_str(), name.size() + 1);
    return name.size();
}

// Runs the body of a registry call: no exception leaves the store, and one
// that passes through a call has already released what the call held.
template <typename F> LSTATUS Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

} // namespace

std::string StoreFilePath() {
    if (const char* named = std::getenv("LUMISECT_REGISTRY"); named && *named)
        return named;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/lumisect/registry.reg";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/lumisect/registry.reg";
    return {};
}

std::string StoreProblem() {
    const std::string file = ChangeTarget();
    if (file.empty())
        return "no store file is named (neither LUMISECT_REGISTRY nor HOME is set)";
    Model model;
    std::string error;
    switch (LoadModel(file, &model, nullptr, &error)) {
    case ERROR_SUCCESS:
        break;
    case ERROR_BADDB:
        return file + " cannot be parsed (" + error + ") and was left unchanged";
    default:
        return file + " cannot be read (" + error + ") and was left unchanged";
    }
    const std::string dir = FolderOf(file);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
        return "the folder " + dir + " cannot be written (" + std::strerror(errno) + "); " + file +
               " was left unchanged";
    return {};
}

} // namespace lumisect::registry

using namespace lumisect::registry;

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return Guarded([&]() -> LSTATUS {
        if (!phkResult)
            return ERROR_INVALID_PARAMETER;
        *phkResult = nullptr;
        Handle base;
        if (!Resolve(hKey, &base))
            return ERROR_INVALID_HANDLE;
        Path rel;
        if (const LSTATUS s = AppendPath(lpSubKey, &rel); s != ERROR_SUCCESS)
            return s;
        Handle opened{base.hive, Joined(base, rel), NormalizeAccess(samDesired)};
        const LSTATUS status = Inspect([&](Model& model) -> LSTATUS {
            if (!model.Find(base.hive, base.path))
                return ERROR_KEY_DELETED;
            return model.Find(opened.hive, opened.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
        if (status == ERROR_SUCCESS)
            *phkResult = AddHandle(std::move(opened));
        return status;
    });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    return Guarded([&]() -> LSTATUS {
        if (!phkResult || !lpSubKey)
            return ERROR_INVALID_PARAMETER;
        *phkResult = nullptr;
        if (dwOptions != REG_OPTION_NON_VOLATILE)
            return ERROR_INVALID_PARAMETER;
        Handle base;
        if (!Resolve(hKey, &base))
            return ERROR_INVALID_HANDLE;
        Path rel;
        if (const LSTATUS s = AppendPath(lpSubKey, &rel); s != ERROR_SUCCESS)
            return s;
        Handle created{base.hive, Joined(base, rel), NormalizeAccess(samDesired)};
        bool isNew = false;
        const LSTATUS status = Change([&](Model& model, bool* changed) -> LSTATUS {
            if (!model.Find(base.hive, base.path))
                return ERROR_KEY_DELETED;
            if (model.Find(created.hive, created.path))
                return ERROR_SUCCESS;
            if (!(base.access & KEY_CREATE_SUB_KEY))
                return ERROR_ACCESS_DENIED;
            model.Create(created.hive, created.path, &isNew);
            *changed = true;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS)
            return status;
        if (lpdwDisposition)
            *lpdwDisposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *phkResult = AddHandle(std::move(created));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        Handle key;
        if (const LSTATUS status = Authorize(hKey, KEY_QUERY_VALUE, &key); status != ERROR_SUCCESS)
            return status;
        if (lpData && !lpcbData)
            return ERROR_INVALID_PARAMETER;
        return Inspect([&](Model& model) -> LSTATUS {
            const Key* k = model.Find(key.hive, key.path);
            if (!k)
                return ERROR_KEY_DELETED;
            const Value* v = k->FindValue(lpValueName ? lpValueName : "");
            if (!v)
                return ERROR_FILE_NOT_FOUND;
            if (lpType)
                *lpType = v->type;
            const DWORD size = static_cast<DWORD>(v->data.size());
            if (lpData && *lpcbData < size) {
                *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            if (lpData && size)
                std::memcpy(lpData, v->data.data(), size);
            if (lpcbData)
                *lpcbData = size;
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    return Guarded([&]() -> LSTATUS {
        Handle key;
        if (const LSTATUS status = Authorize(hKey, KEY_SET_VALUE, &key); status != ERROR_SUCCESS)
            return status;
        const std::string_view name = lpValueName ? lpValueName : "";
        if ((!lpData && cbData) || !IsValidValueName(name))
            return ERROR_INVALID_PARAMETER;
        return Change([&](Model& model, bool* changed) -> LSTATUS {
            Key* k = model.Find(key.hive, key.path);
            if (!k)
                return ERROR_KEY_DELETED;
            const Value* old = k->FindValue(name);
            if (old && old->type == dwType && old->data.size() == cbData &&
                (cbData == 0 || std::memcmp(old->data.data(), lpData, cbData) == 0))
                return ERROR_SUCCESS; // nothing to write
            k->SetValue(name, dwType, lpData, cbData);
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&]() -> LSTATUS {
        Handle key;
        if (const LSTATUS status = Authorize(hKey, KEY_QUERY_VALUE, &key); status != ERROR_SUCCESS)
            return status;
        if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
            return ERROR_INVALID_PARAMETER;
        return Inspect([&](Model& model) -> LSTATUS {
            const Key* k = model.Find(key.hive, key.path);
            if (!k)
                return ERROR_KEY_DELETED;
            if (dwIndex >= k->Values().size())
                return ERROR_NO_MORE_ITEMS;
            const Value& v = k->Values()[dwIndex];
            const DWORD size = static_cast<DWORD>(v.data.size());
            if (v.name.size() + 1 > *lpcchValueName || (lpData && *lpcbData < size)) {
                if (lpcbData)
                    *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            *lpcchValueName = static_cast<DWORD>(CopyName(v.name, lpValueName));
            if (lpType)
                *lpType = v.type;
            if (lpData && size)
                std::memcpy(lpData, v.data.data(), size);
            if (lpcbData)
                *lpcbData = size;
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        Handle key;
        if (const LSTATUS status = Authorize(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
            status != ERROR_SUCCESS)
            return status;
        if (!lpName || !lpcchName)
            return ERROR_INVALID_PARAMETER;
        return Inspect([&](Model& model) -> LSTATUS {
            const Key* k = model.Find(key.hive, key.path);
            if (!k)
                return ERROR_KEY_DELETED;
            if (dwIndex >= k->Subkeys().size())
                return ERROR_NO_MORE_ITEMS;
            const std::string& name = k->Subkeys()[dwIndex]->Name();
            if (name.size() + 1 > *lpcchName)
                return ERROR_MORE_DATA;
            *lpcchName = static_cast<DWORD>(CopyName(name, lpName));
            if (lpClass && lpcchClass && *lpcchClass > 0)
                lpClass[0] = '\0';
            if (lpcchClass)
                *lpcchClass = 0;
            if (lpftLastWriteTime)
                *lpftLastWriteTime = FILETIME{0, 0};
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegCloseKey(HKEY hKey) {
    return Guarded([&]() -> LSTATUS {
        Hive hive;
        if (Predefined(hKey, &hive))
            return ERROR_SUCCESS;
        HandleTable& table = Handles();
        std::lock_guard<std::mutex> lock(table.mutex);
        return table.open.erase(reinterpret_cast<std::uintptr_t>(hKey)) ? ERROR_SUCCESS
                                                                        : ERROR_INVALID_HANDLE;
    });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&]() -> LSTATUS {
        Handle base;
        if (!Resolve(hKey, &base))
            return ERROR_INVALID_HANDLE;
        if (!lpSubKey)
            return ERROR_INVALID_PARAMETER;
        Path rel;
        if (const LSTATUS s = AppendPath(lpSubKey, &rel); s != ERROR_SUCCESS)
            return s;
        Path target = Joined(base, rel);
        if (target.empty())
            return ERROR_ACCESS_DENIED; // a hive stays
        return Change([&](Model& model, bool* changed) -> LSTATUS {
            const Key* k = model.Find(base.hive, target);
            if (!k)
                return ERROR_FILE_NOT_FOUND;
            if (!k->Subkeys().empty())
                return ERROR_ACCESS_DENIED;
            const std::string last = target.back();
            target.pop_back();
            model.Find(base.hive, target)->DeleteSubkey(last);
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return Guarded([&]() -> LSTATUS {
        Handle key;
        if (const LSTATUS status = Authorize(hKey, KEY_SET_VALUE, &key); status != ERROR_SUCCESS)
            return status;
        return Change([&](Model& model, bool* changed) -> LSTATUS {
            Key* k = model.Find(key.hive, key.path);
            if (!k)
                return ERROR_KEY_DELETED;
            if (!k->DeleteValue(lpValueName ? lpValueName : ""))
                return ERROR_FILE_NOT_FOUND;
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&]() -> LSTATUS {
        Handle base;
        if (!Resolve(hKey, &base))
            return ERROR_INVALID_HANDLE;
        Path rel;
        if (const LSTATUS s = AppendPath(lpSubKey, &rel); s != ERROR_SUCCESS)
            return s;
        const bool itself = rel.empty();
        constexpr REGSAM kNeeded =
            DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
        if (itself && (base.access & kNeeded) != kNeeded)
            return ERROR_ACCESS_DENIED;
        Path target = Joined(base, rel);
        return Change([&](Model& model, bool* changed) -> LSTATUS {
            Key* k = model.Find(base.hive, target);
            if (!k)
                return itself ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
            if (itself) {
                k->Clear();
            } else {
                const std::string last = target.back();
                target.pop_back();
                model.Find(base.hive, target)->DeleteSubkey(last);
            }
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

} // extern "C"
