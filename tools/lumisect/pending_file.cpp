#include "lumisect/pending_file.h"

#include "host/errors.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lumisect::host {

namespace {

std::string ErrnoText() {
    return std::strerror(errno);
}

} // namespace

namespace {

constexpr std::size_t kPartialTail = sizeof(".partial-XXXXXX") - 1;

// Picks the random tail of a temporary name; the caller creates it exclusively.
// The output's own part is cut so that the name fits the folder (`nameMax`)
// and the path fits the system: any name the output may have, its temporary
// name may too. The cut falls between UTF-8 characters, for listings.
std::string RandomName(const std::string& dir, const std::string& base, std::size_t nameMax) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const std::size_t extra = 1 + kPartialTail;
    std::size_t keep = base.size();
    if (keep + extra > nameMax)
        keep = nameMax > extra ? nameMax - extra : 0;
    if (dir.size() + keep + extra >= PATH_MAX)
        keep = PATH_MAX > dir.size() + extra ? PATH_MAX - 1 - dir.size() - extra : 0;
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        --keep;
    std::string name = dir + "." + base.substr(0, keep) + ".partial-";
    for (int i = 0; i < 6; ++i)
        name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

bool IsPartialName(const std::string& name) {
    const std::size_t at = name.rfind(".partial-");
    return !name.empty() && name[0] == '.' && at != std::string::npos &&
           name.size() - at == kPartialTail;
}

} // namespace

bool PendingFile::s_noUnnamedFiles = false;

void RemoveStalePartialFiles(const std::string& dir) {
    const std::string folder = dir.empty() ? "." : dir;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    const int dirFd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!IsPartialName(name))
            continue;
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {
        }, now{};
        // A writer holds a lock on its file until it ends, however it ends:
        // a file nobody locks is what a killed run left.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino)
            ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
}

// Where a link that points at nothing leads, as the shell's redirection
// would create it: each relative target is read from its link's folder.
std::string DanglingLinkTarget(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return at;
        if (!S_ISLNK(st.st_mode))
            return at;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
            return "";
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        at = link[0] == '/' || slash == std::string::npos ? link : at.substr(0, slash + 1) + link;
    }
    return "";
}

namespace {

enum class Kind { New, Replacing, Direct };

struct Place {
    Kind kind = Kind::New;
    std::string target; // the output, or the file a link there names
    std::string dir;    // of target, with its slash; empty for the current one
    std::string base;
    std::size_t nameMax = NAME_MAX;
};

// Finds the file that `path` replaces or creates; `old` its status. Refuses
// what cannot be written there, before anything is.
Place Locate(const std::string& path, struct stat& old) {
    Place place;
    place.target = path;
    if (::stat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode))
            throw ToolError("cannot write " + path + ": it is a directory");
        // A pipe or a device takes the data as it comes; a rename would replace it.
        if (!S_ISREG(old.st_mode)) {
            place.kind = Kind::Direct;
            return place;
        }
        // A link to a file: the file is replaced, the link stays.
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(path, ec);
        if (!ec)
            place.target = real.string();
        place.kind = Kind::Replacing;
    } else if (errno == ENOENT) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            place.target = DanglingLinkTarget(path);
            if (place.target.empty())
                throw ToolError("cannot write " + path + ": its links do not end in a file");
        }
    }
    // Same directory, so the rename cannot cross file systems.
    const std::size_t slash = place.target.rfind('/');
    place.dir = slash == std::string::npos ? "" : place.target.substr(0, slash + 1);
    place.base = slash == std::string::npos ? place.target : place.target.substr(slash + 1);
    // Known now, not only when the finished file is named.
    errno = 0;
    const long max = ::pathconf(place.dir.empty() ? "." : place.dir.c_str(), _PC_NAME_MAX);
    if (max > 0) {
        place.nameMax = static_cast<std::size_t>(max);
        if (place.base.size() > place.nameMax)
            throw ToolError(
                "cannot write " + path + ": its name is " + std::to_string(place.base.size()) +
                " bytes long, and its folder takes " + std::to_string(place.nameMax) + " at most");
    }
    if (place.target.size() >= PATH_MAX)
        throw ToolError("cannot write " + path + ": its path is " +
                        std::to_string(place.target.size()) + " bytes long, and the system takes " +
                        std::to_string(PATH_MAX - 1) + " at most");
    return place;
}

// A file written over another keeps its owner (where we may set it) and its
// permissions, which a new file would otherwise loosen to the umask's.
void TakeOverOwnerAndMode(int fd, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        return;
    bool owned = true;
    if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)
        owned = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    // Without the old owner, a set-id bit would hand our rights to others.
    ::fchmod(fd, old.st_mode & (owned ? 07777 : 0777));
}

} // namespace

void CheckOutputPath(const std::string& path) {
    if (path.empty() || path == "-")
        return;
    struct stat old {};
    Locate(path, old);
}

PendingFile::PendingFile(std::string path) : m_final(std::move(path)) {
    struct stat old {};
    const Place place = Locate(m_final, old);
    if (place.kind == Kind::Direct) {
        OpenDirect();
        return;
    }
    m_target = place.target;
    m_dir = place.dir;
    m_base = place.base;
    m_nameMax = place.nameMax;
    // What earlier runs left: a named file is unlocked once its writer has
    // ended, however it ended.
    RemoveStalePartialFiles(m_dir);
    if (s_noUnnamedFiles || !OpenUnnamed())
        OpenNamed();
    if (place.kind == Kind::Replacing)
        TakeOverOwnerAndMode(m_fd, old);
}

void PendingFile::OpenDirect() {
    // Opening a pipe waits for its reader; an interrupt ends the wait.
    m_fd = ::open(m_final.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0 && errno == EINTR && g_interrupted.load())
        throw ToolError("interrupted", kExitInterrupted);
    if (m_fd < 0)
        throw ToolError("cannot open " + m_final + ": " + ErrnoText());
    m_direct = true;
}

// A file without a name: a run killed outright leaves nothing behind. It
// gets the permissions any new file gets, or those of the file it replaces.
// Locked before Commit() names it, so that a run killed between naming and
// renaming leaves a file the next run's sweep removes. False where the file
// system has no unnamed files.
bool PendingFile::OpenUnnamed() {
    const int fd =
        ::open(m_dir.empty() ? "." : m_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            throw ToolError("cannot create " + m_final + ": " + ErrnoText());
        return false;
    }
    if (::flock(fd, LOCK_EX) != 0) {
        const std::string why = ErrnoText();
        ::close(fd);
        throw ToolError("cannot lock the output " + m_final + ": " + why);
    }
    m_fd = fd;
    return true;
}

// A named file, created exclusively under an unpredictable name and locked
// while it is written.
void PendingFile::OpenNamed() {
    for (int attempt = 0; m_fd < 0; ++attempt) {
        const std::string name = RandomName(m_dir, m_base, m_nameMax);
        // Exclusively: nothing planted under the name is followed.
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            throw ToolError("cannot create " + m_final + ": " + ErrnoText());
        }
        struct stat mine {
        }, there{};
        // Locked at once; a cleaner that got in first removed it: another name.
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &mine) != 0 ||
            ::lstat(name.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
            mine.st_dev != there.st_dev) {
            ::close(fd);
            if (attempt < 100)
                continue;
            throw ToolError("cannot create " + m_final + ": its temporary file keeps vanishing");
        }
        m_fd = fd;
        m_temp = name;
    }
}

PendingFile::~PendingFile() {
    if (!m_done && !m_direct && !m_temp.empty())
        ::unlink(m_temp.c_str());
    if (m_fd >= 0)
        ::close(m_fd);
}

void PendingFile::Commit() {
    if (!m_direct && m_temp.empty()) {
        // The unnamed file gets a name of its own, through the descriptor's
        // entry in /proc (AT_EMPTY_PATH would need a privilege users lack).
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        for (int attempt = 0; m_temp.empty(); ++attempt) {
            const std::string name = RandomName(m_dir, m_base, m_nameMax);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                m_temp = name;
            else if (errno != EEXIST || attempt >= 100)
                throw ToolError("cannot name the finished output " + m_final + ": " + ErrnoText());
        }
    }
    // Closing reports a write that failed late; a copy of the descriptor
    // keeps the lock until the file has its final name, so that no sweep
    // takes it away before.
    const int held = m_direct ? -1 : ::dup(m_fd);
    if (!m_direct && held < 0)
        throw ToolError("cannot write " + m_final + ": " + ErrnoText());
    const int fd = std::exchange(m_fd, held);
    if (::close(fd) != 0)
        throw ToolError("cannot write " + m_final + ": " + ErrnoText());
    if (!m_direct && std::rename(m_temp.c_str(), m_target.c_str()) != 0)
        throw ToolError("cannot move the finished output to " + m_final + ": " + ErrnoText());
    m_done = true;
    if (held >= 0)
        ::close(std::exchange(m_fd, -1));
}

} // namespace lumisect::host
