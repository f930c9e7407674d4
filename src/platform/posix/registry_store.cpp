// The Reg* functions of the native build over the registry file.
#include "platform/posix/registry_store.h"

#include "platform/posix/registry_model.h"
#include "platform/posix/registry_text.h"
#include "platform/registry.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The store's lock on "<file>.lock", held from construction until destruction
// (closing the descriptor releases it): exclusive for a commit, shared for
// reading the count of commits the lock file keeps.
class StoreLock {
public:
    enum Kind { kExclusive, kShared };
    explicit StoreLock(const std::string& lockName, Kind kind = kExclusive)
        : m_fd(kind == kShared ? open(lockName.c_str(), O_RDONLY | O_CLOEXEC)
                               : open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!m_fd)
            return;
        int locked;
        while ((locked = flock(m_fd.Get(), kind == kShared ? LOCK_SH : LOCK_EX)) != 0 &&
               errno == EINTR) {
        }
        m_held = locked == 0;
    }
    bool Held() const { return m_held; }

    // The file holds the number of commits made under it, in decimal, so that
    // a reader can tell whether anyone has committed since it last looked.
    std::uint64_t Commits() const {
        char text[24];
        const ssize_t n = pread(m_fd.Get(), text, sizeof text, 0);
        std::uint64_t count = 0;
        if (n > 0)
            std::from_chars(text, text + n, count);
        return count;
    }
    // Best effort: a count that could not be written only makes a reader
    // think nothing changed.
    void CountCommit() {
        const std::string text = std::to_string(Commits() + 1) + "\n";
        (void)!pwrite(m_fd.Get(), text.data(), text.size(), 0);
    }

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
    std::uintptr_t id = 0; // 0 for the predefined roots
};

// A change as it is replayed on a model: `changed` tells whether it changed
// anything. It only reads what it captured, so it can run again on a fresh
// read of the file.
using Edit = std::function<LSTATUS(Model& model, bool* changed)>;

struct PendingEdit {
    std::uintptr_t owner; // the handle it was made through
    Edit edit;
};

struct Store;
LSTATUS CommitFirst(Store& store, std::size_t count);

// The open handles and the changes made through them that no close or flush
// has committed yet, in the order they were made. One lock serializes the
// store's calls in this process; the file's lock serializes processes.
struct Store {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Handle> open;
    std::uintptr_t next = 0x1000;
    std::vector<PendingEdit> pending;
    // The file as each open key first read it: what the key reads until this
    // process commits, so that the values read through one key come from one
    // version of the file (the effect's pair is read whole, as it is
    // written whole).
    std::unordered_map<std::uintptr_t, std::string> seen;
    pid_t writer = 0; // the process that made them

    // A forked child starts without the changes its parent has not
    // committed: they are the parent's to commit.
    void ForgetInherited() {
        if (writer != 0 && writer != getpid()) {
            pending.clear();
            writer = 0;
        }
    }

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // A process that ends, or unloads the module, without closing its keys
    // still writes what it wrote.
    ~Store() {
        try {
            const std::lock_guard<std::mutex> lock(mutex);
            if (writer == getpid())
                CommitFirst(*this, pending.size());
        } catch (...) {
        }
    }
};

// Destroyed with the module, so that loading and unloading the library many
// times in one process leaks nothing. No registry call runs after the module's
// own teardown.
Store& TheStore() {
    static Store store;
    return store;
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

// The calls below run with the store's lock held.
bool Resolve(const Store& store, HKEY key, Handle* out) {
    Hive hive;
    if (Predefined(key, &hive)) {
        *out = Handle{hive, {}, KEY_ALL_ACCESS, 0};
        return true;
    }
    auto it = store.open.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == store.open.end())
        return false;
    *out = it->second;
    return true;
}

// The key behind a handle when the handle grants `needed`; otherwise the
// status to answer.
LSTATUS Authorize(const Store& store, HKEY hKey, REGSAM needed, Handle* key) {
    if (!Resolve(store, hKey, key))
        return ERROR_INVALID_HANDLE;
    if (!(key->access & needed))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY AddHandle(Store& store, Handle handle) {
    const std::uintptr_t id = store.next;
    handle.id = id;
    store.open.emplace(id, std::move(handle));
    store.next += 4;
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

// The bytes of the store's file; a missing file (or none named) reads as
// empty.
LSTATUS ReadStoreText(const std::string& file, std::string* text, std::string* error = nullptr) {
    text->clear();
    bool missing = false;
    if (file.empty())
        return ERROR_SUCCESS; // nowhere to keep anything: an empty registry
    if (!ReadWholeFile(file, text, &missing)) {
        if (error)
            *error = std::strerror(errno);
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (missing)
        text->clear();
    return ERROR_SUCCESS;
}

// An empty text is an empty registry, to be written in the 8-bit form.
LSTATUS ParseStoreText(const std::string& text, Model* model, FileEncoding* encoding,
                       std::string* error = nullptr) {
    if (encoding)
        *encoding = FileEncoding::EightBit;
    if (text.empty())
        return ERROR_SUCCESS;
    return ParseRegistryText(text, *model, error, encoding) ? ERROR_SUCCESS : ERROR_BADDB;
}

LSTATUS LoadModel(const std::string& file, Model* model, FileEncoding* encoding = nullptr,
                  std::string* error = nullptr) {
    std::string text;
    const LSTATUS status = ReadStoreText(file, &text, error);
    return status != ERROR_SUCCESS ? status : ParseStoreText(text, model, encoding, error);
}

bool MakeFolders(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = file.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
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

// Writes `text` to a new file beside `file`, flushed to disk, and renames it
// over `file`, so that a crash at any moment leaves the old or the new content
// whole. With `trial` the new file goes again instead: whether the folder
// takes the file. 0, or the errno value that stopped it.
int ReplaceFile(const std::string& file, const std::string& text, bool trial = false) {
    std::string temp = file + ".XXXXXX";
    Descriptor fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    PendingName pending(std::move(temp));
    struct stat old;
    if (!WriteAll(fd.Get(), text) ||
        (stat(file.c_str(), &old) == 0 && fchmod(fd.Get(), old.st_mode & 07777) != 0) ||
        fsync(fd.Get()) != 0 || !fd.Close())
        return errno;
    if (trial)
        return 0;
    if (!pending.RenameTo(file))
        return errno;
    const std::string dir = FolderOf(file);
    if (const Descriptor dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
        fsync(dirFd.Get());
    return 0;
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

// The registry as this process sees it through `through`: the file (as the
// key first read it), with the changes not yet committed made over it.
LSTATUS View(Store& store, std::uintptr_t through, Model* model, FileEncoding* encoding = nullptr) {
    std::string fresh;
    const std::string* text = &fresh;
    if (auto it = store.seen.find(through); it != store.seen.end()) {
        text = &it->second;
    } else {
        if (const LSTATUS status = ReadStoreText(StoreFilePath(), &fresh); status != ERROR_SUCCESS)
            return status;
        if (through != 0)
            text = &store.seen.emplace(through, std::move(fresh)).first->second;
    }
    if (const LSTATUS status = ParseStoreText(*text, model, encoding); status != ERROR_SUCCESS)
        return status;
    for (const PendingEdit& p : store.pending) {
        bool changed = false;
        p.edit(*model, &changed); // one that no longer applies is passed over
    }
    return ERROR_SUCCESS;
}

template <typename F> LSTATUS Inspect(Store& store, const Handle& through, F&& inspect) {
    Model model;
    const LSTATUS status = View(store, through.id, &model);
    return status != ERROR_SUCCESS ? status : inspect(model);
}

// Writes the first `count` pending changes, replayed in order on a fresh read
// under the file's lock, as one replacement of the file.
LSTATUS WriteEdits(const std::vector<PendingEdit>& pending, std::size_t count) {
    const std::string file = ChangeTarget();
    if (file.empty() || !MakeFolders(file))
        return ERROR_REGISTRY_IO_FAILED;
    StoreLock lock(file + ".lock");
    if (!lock.Held())
        return ERROR_REGISTRY_IO_FAILED;
    Model model;
    FileEncoding encoding = FileEncoding::EightBit;
    if (const LSTATUS status = LoadModel(file, &model, &encoding); status != ERROR_SUCCESS)
        return status;
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
        bool one = false;
        pending[i].edit(model, &one); // one that no longer applies is passed over
        changed |= one;
    }
    if (!changed)
        return ERROR_SUCCESS;
    std::string text;
    // A name that the file's form cannot spell is refused, not rewritten.
    if (!FormatRegistryText(model, encoding, &text))
        return ERROR_NO_UNICODE_TRANSLATION;
    RemoveStaleTemporaries(file);
    if (ReplaceFile(file, text) != 0)
        return ERROR_REGISTRY_IO_FAILED;
    lock.CountCommit();
    return ERROR_SUCCESS;
}

// Commits the first `count` pending changes. Once tried they are no longer
// pending, written or not: a change the file could not take is not kept in
// this process's view either. (An exception leaves them pending, for the next
// commit.)
LSTATUS CommitFirst(Store& store, std::size_t count) {
    if (count == 0)
        return ERROR_SUCCESS;
    const LSTATUS status = WriteEdits(store.pending, count);
    store.seen.clear(); // every key reads the file as it is now
    store.pending.erase(store.pending.begin(),
                        store.pending.begin() + static_cast<std::ptrdiff_t>(count));
    return status;
}

// How many pending changes a commit through `id` writes: its own and every
// change made before its last one, so that the file always holds the changes
// in the order they were made.
std::size_t PendingThrough(const Store& store, std::uintptr_t id) {
    for (std::size_t n = store.pending.size(); n > 0; --n)
        if (store.pending[n - 1].owner == id)
            return n;
    return 0;
}

// Makes a change through `through`: checked on the current view, then kept
// pending until that key is closed or flushed. A change through a predefined
// root, which is never closed, is committed at once. `changed` tells whether
// the change changed the view.
LSTATUS Record(Store& store, const Handle& through, Edit edit, bool* changed = nullptr) {
    Model model;
    FileEncoding encoding = FileEncoding::EightBit;
    if (const LSTATUS status = View(store, through.id, &model, &encoding); status != ERROR_SUCCESS)
        return status;
    bool did = false;
    if (const LSTATUS status = edit(model, &did); status != ERROR_SUCCESS)
        return status;
    if (changed)
        *changed = did;
    std::string text;
    if (did && !FormatRegistryText(model, encoding, &text))
        return ERROR_NO_UNICODE_TRANSLATION;
    // Kept even when it changes nothing now: another process may change the
    // file before the commit, and then this write is the later one.
    store.pending.push_back({through.id, std::move(edit)});
    store.writer = getpid();
    return through.id == 0 ? CommitFirst(store, store.pending.size()) : ERROR_SUCCESS;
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

// Runs the body of a registry call under the store's lock: no exception
// leaves the store, and one that passes through a call has already released
// what the call held.
template <typename F> LSTATUS Guarded(F&& body) noexcept {
    try {
        Store& store = TheStore();
        const std::lock_guard<std::mutex> lock(store.mutex);
        store.ForgetInherited();
        return body(store);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// The key `subKey` names below `hKey`, with the access `sam` asks for, and
// the key it is named from.
LSTATUS Beneath(const Store& store, HKEY hKey, const char* subKey, REGSAM sam, Handle* base,
                Handle* key) {
    if (!Resolve(store, hKey, base))
        return ERROR_INVALID_HANDLE;
    Path rel;
    if (const LSTATUS s = AppendPath(subKey, &rel); s != ERROR_SUCCESS)
        return s;
    *key = Handle{base->hive, Joined(*base, rel), NormalizeAccess(sam), 0};
    return ERROR_SUCCESS;
}

// Deletes the key at `key.path` (not a hive) from its parent.
LSTATUS DeleteLast(Model& model, const Handle& key, bool* changed) {
    Path parent = key.path;
    const std::string last = parent.back();
    parent.pop_back();
    model.Find(key.hive, parent)->DeleteSubkey(last);
    *changed = true;
    return ERROR_SUCCESS;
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

std::uint64_t StoreCommits() {
    const std::string file = ChangeTarget();
    if (file.empty())
        return 0;
    const StoreLock lock(file + ".lock", StoreLock::kShared);
    return lock.Held() ? lock.Commits() : 0;
}

std::string StoreWriteProblem() {
    if (std::string problem = StoreProblem(); !problem.empty())
        return problem;
    const std::string file = ChangeTarget();
    std::string text;
    bool missing = false;
    ReadWholeFile(file, &text, &missing);
    if (missing)
        text = FormatRegistryText(Model());
    // A file of the size a change writes, made and removed as a change makes
    // its file: under the lock, beside the store.
    int error = MakeFolders(file) ? 0 : errno;
    if (error == 0) {
        const StoreLock lock(file + ".lock");
        error = lock.Held() ? ReplaceFile(file, text, true) : errno;
    }
    if (error == 0)
        return {};
    return file + " cannot be written (" + std::strerror(error) + ") and was left unchanged";
}

} // namespace lumisect::registry

using namespace lumisect::registry;

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return Guarded([&](Store& store) -> LSTATUS {
        Handle base, opened;
        if (const LSTATUS s = Beneath(store, hKey, lpSubKey, samDesired, &base, &opened);
            s != ERROR_SUCCESS)
            return s;
        const LSTATUS status = Inspect(store, base, [&](Model& model) -> LSTATUS {
            if (!model.Find(base.hive, base.path))
                return ERROR_KEY_DELETED;
            return model.Find(opened.hive, opened.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
        if (status == ERROR_SUCCESS)
            *phkResult = AddHandle(store, std::move(opened));
        return status;
    });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (dwOptions != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&](Store& store) -> LSTATUS {
        Handle base, created;
        if (const LSTATUS s = Beneath(store, hKey, lpSubKey, samDesired, &base, &created);
            s != ERROR_SUCCESS)
            return s;
        bool isNew = false;
        const LSTATUS status = Record(
            store, base,
            [base, path = created.path](Model& model, bool* changed) -> LSTATUS {
                if (!model.Find(base.hive, base.path))
                    return ERROR_KEY_DELETED;
                if (model.Find(base.hive, path))
                    return ERROR_SUCCESS;
                if (!(base.access & KEY_CREATE_SUB_KEY))
                    return ERROR_ACCESS_DENIED;
                model.Create(base.hive, path, changed);
                return ERROR_SUCCESS;
            },
            &isNew);
        if (status != ERROR_SUCCESS)
            return status;
        if (lpdwDisposition)
            *lpdwDisposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *phkResult = AddHandle(store, std::move(created));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (const LSTATUS s = Authorize(store, hKey, KEY_QUERY_VALUE, &key); s != ERROR_SUCCESS)
            return s;
        if (lpData && !lpcbData)
            return ERROR_INVALID_PARAMETER;
        return Inspect(store, key, [&](Model& model) -> LSTATUS {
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
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (const LSTATUS s = Authorize(store, hKey, KEY_SET_VALUE, &key); s != ERROR_SUCCESS)
            return s;
        const std::string_view name = lpValueName ? lpValueName : "";
        if ((!lpData && cbData) || !IsValidValueName(name))
            return ERROR_INVALID_PARAMETER;
        std::vector<BYTE> data(lpData, lpData + cbData);
        return Record(store, key,
                      [key, name = std::string(name), dwType,
                       data = std::move(data)](Model& model, bool* changed) -> LSTATUS {
                          Key* k = model.Find(key.hive, key.path);
                          if (!k)
                              return ERROR_KEY_DELETED;
                          const Value* old = k->FindValue(name);
                          if (old && old->type == dwType && old->data == data)
                              return ERROR_SUCCESS; // nothing to write
                          k->SetValue(name, dwType, data.data(), data.size());
                          *changed = true;
                          return ERROR_SUCCESS;
                      });
    });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (const LSTATUS s = Authorize(store, hKey, KEY_QUERY_VALUE, &key); s != ERROR_SUCCESS)
            return s;
        if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
            return ERROR_INVALID_PARAMETER;
        return Inspect(store, key, [&](Model& model) -> LSTATUS {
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
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (const LSTATUS s = Authorize(store, hKey, KEY_ENUMERATE_SUB_KEYS, &key);
            s != ERROR_SUCCESS)
            return s;
        if (!lpName || !lpcchName)
            return ERROR_INVALID_PARAMETER;
        return Inspect(store, key, [&](Model& model) -> LSTATUS {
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

// Commits what was written through the key; the handle is gone whatever the
// commit's result.
LSTATUS RegCloseKey(HKEY hKey) {
    Hive hive;
    if (Predefined(hKey, &hive))
        return ERROR_SUCCESS;
    return Guarded([&](Store& store) -> LSTATUS {
        const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(hKey);
        if (!store.open.erase(id))
            return ERROR_INVALID_HANDLE;
        store.seen.erase(id);
        return CommitFirst(store, PendingThrough(store, id));
    });
}

LSTATUS RegFlushKey(HKEY hKey) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (!Resolve(store, hKey, &key))
            return ERROR_INVALID_HANDLE;
        // Through a root: everything this process has written.
        return CommitFirst(store,
                           key.id == 0 ? store.pending.size() : PendingThrough(store, key.id));
    });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle base, target;
        if (!Resolve(store, hKey, &base))
            return ERROR_INVALID_HANDLE;
        if (!lpSubKey)
            return ERROR_INVALID_PARAMETER;
        if (const LSTATUS s = Beneath(store, hKey, lpSubKey, 0, &base, &target); s != ERROR_SUCCESS)
            return s;
        if (target.path.empty())
            return ERROR_ACCESS_DENIED; // a hive stays
        return Record(store, base, [target](Model& model, bool* changed) -> LSTATUS {
            const Key* k = model.Find(target.hive, target.path);
            if (!k)
                return ERROR_FILE_NOT_FOUND;
            if (!k->Subkeys().empty())
                return ERROR_ACCESS_DENIED;
            return DeleteLast(model, target, changed);
        });
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle key;
        if (const LSTATUS s = Authorize(store, hKey, KEY_SET_VALUE, &key); s != ERROR_SUCCESS)
            return s;
        return Record(store, key,
                      [key, name = std::string(lpValueName ? lpValueName : "")](
                          Model& model, bool* changed) -> LSTATUS {
                          Key* k = model.Find(key.hive, key.path);
                          if (!k)
                              return ERROR_KEY_DELETED;
                          if (!k->DeleteValue(name))
                              return ERROR_FILE_NOT_FOUND;
                          *changed = true;
                          return ERROR_SUCCESS;
                      });
    });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return Guarded([&](Store& store) -> LSTATUS {
        Handle base, target;
        if (const LSTATUS s = Beneath(store, hKey, lpSubKey, 0, &base, &target); s != ERROR_SUCCESS)
            return s;
        const bool itself = target.path.size() == base.path.size();
        constexpr REGSAM kNeeded =
            DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
        if (itself && (base.access & kNeeded) != kNeeded)
            return ERROR_ACCESS_DENIED;
        return Record(store, base, [target, itself](Model& model, bool* changed) -> LSTATUS {
            Key* k = model.Find(target.hive, target.path);
            if (!k)
                return itself ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
            if (!itself)
                return DeleteLast(model, target, changed);
            k->Clear();
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

} // extern "C"
