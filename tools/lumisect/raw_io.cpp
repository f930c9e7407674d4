#include "host/errors.h"
#include "lumisect/video_io.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
}

namespace lumisect::host {

namespace {

constexpr AVRational kHundredNs{1, 10000000};

std::string ErrnoText() {
    return std::strerror(errno);
}

// Reads up to `size` bytes; fewer only at the end of the input.
std::size_t ReadFully(int fd, std::uint8_t* dst, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, dst + got, size - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR) {
                if (g_interrupted.load())
                    throw ToolError("interrupted", kExitInterrupted);
                continue;
            }
            throw ToolError("cannot read the input: " + ErrnoText());
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void WriteFully(int fd, const std::uint8_t* src, std::size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t n = ::write(fd, src, size);
        if (n < 0) {
            if (errno == EINTR) {
                if (g_interrupted.load())
                    throw ToolError("interrupted", kExitInterrupted);
                continue;
            }
            throw ToolError("cannot write " + name + ": " + ErrnoText());
        }
        src += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A pipe of the default 64 KiB takes dozens of system calls and wake-ups for
// each frame; ask for 1 MiB, as much as an unprivileged process may have by
// default. A refusal leaves the pipe as it was.
void WidenPipe(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

class RawSource final : public VideoSource {
public:
    RawSource(const std::string& path, const RawVideo& video, double startSeconds)
        : m_name(path == "-" ? "standard input" : path) {
        m_format.width = video.width;
        m_format.height = video.height;
        m_format.frameRate = video.frameRate;
        m_format.timeBase = av_inv_q(video.frameRate);
        m_fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            throw ToolError("cannot open " + path + ": " + ErrnoText());
        m_owned = path != "-";
        const std::uint64_t frameBytes = Yuy2FrameBytes(m_format);
        // Frames that start before the start time are skipped.
        m_skip =
            static_cast<std::int64_t>(std::ceil(startSeconds * av_q2d(video.frameRate) - 1e-9));
        if (m_skip < 0)
            m_skip = 0;
        struct stat st {};
        if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const std::int64_t total = static_cast<std::int64_t>(st.st_size / frameBytes);
            m_format.expectedFrames = total > m_skip ? total - m_skip : 0;
            if (m_skip > 0 &&
                ::lseek(m_fd, static_cast<off_t>(m_skip * frameBytes), SEEK_SET) >= 0) {
                m_index = m_skip;
                m_skip = 0;
            }
            ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            // Mapped, the effect reads the file's pages where they lie: no copy.
            m_size = static_cast<std::uint64_t>(st.st_size);
            if (m_size > 0) {
                void* map = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, m_fd, 0);
                if (map != MAP_FAILED) {
                    m_map = static_cast<std::uint8_t*>(map);
                    ::madvise(m_map, m_size, MADV_SEQUENTIAL);
                }
            }
        } else if (S_ISDIR(st.st_mode)) {
            throw ToolError(path + " is a directory");
        } else {
            WidenPipe(m_fd);
        }
    }
    ~RawSource() override {
        if (m_map)
            ::munmap(m_map, m_size);
        if (m_owned)
            ::close(m_fd);
    }

    std::uint8_t* ReadInPlace(FrameTime& time, bool& supported) override {
        supported = m_map != nullptr;
        if (!m_map)
            return nullptr;
        const std::uint64_t frameBytes = Yuy2FrameBytes(m_format);
        if (m_index < m_skip)
            m_index = m_skip;
        const std::uint64_t at = static_cast<std::uint64_t>(m_index) * frameBytes;
        // Pages already used go back, so that memory stays at a few frames.
        const std::uint64_t done = at & ~std::uint64_t{0xFFFFF};
        if (done > m_released) {
            ::madvise(m_map + m_released, done - m_released, MADV_DONTNEED);
            m_released = done;
        }
        if (at >= m_size)
            return nullptr;
        if (m_size - at < frameBytes)
            throw Truncated(m_size - at);
        Stamp(m_index++, time);
        return m_map + at;
    }

    const VideoFormat& Format() const override { return m_format; }

    bool Read(std::uint8_t* yuy2, FrameTime& time) override {
        const std::size_t frameBytes = Yuy2FrameBytes(m_format);
        for (;;) {
            const std::size_t got = ReadFully(m_fd, yuy2, frameBytes);
            if (got == 0)
                return false;
            if (got < frameBytes)
                throw Truncated(got);
            const std::int64_t index = m_index++;
            if (index < m_skip)
                continue; // before the start time, on an input that cannot seek
            Stamp(index, time);
            return true;
        }
    }

private:
    ToolError Truncated(std::uint64_t got) const {
        return ToolError(m_name + " ends inside frame " + std::to_string(m_index + 1) + " (" +
                         std::to_string(got) + " of " + std::to_string(Yuy2FrameBytes(m_format)) +
                         " bytes); is the size given to --raw right?");
    }

    void Stamp(std::int64_t index, FrameTime& time) const {
        time.valid = true;
        time.start = av_rescale_q(index, m_format.timeBase, kHundredNs);
        time.duration = av_rescale_q(index + 1, m_format.timeBase, kHundredNs) - time.start;
    }

    std::string m_name;
    VideoFormat m_format;
    int m_fd = -1;
    bool m_owned = false;
    std::uint8_t* m_map = nullptr;
    std::uint64_t m_size = 0;
    std::uint64_t m_released = 0;
    std::int64_t m_index = 0;
    std::int64_t m_skip = 0;
};

// Writes on a thread of its own, so that the effect works on the next frame
// while the last one goes out.
class RawSink final : public VideoSink {
public:
    RawSink(const std::string& path, std::size_t frameBytes) : m_frameBytes(frameBytes) {
        if (path == "-") {
            m_fd = 1;
            m_name = "standard output";
        } else {
            m_pending = std::make_unique<PendingFile>(path);
            m_name = path;
            m_fd = m_pending->Fd();
        }
        WidenPipe(m_fd);
        m_thread = std::thread([this] { WriterLoop(); });
    }
    ~RawSink() override { Stop(); }

    void Write(const std::uint8_t* yuy2, const FrameTime&) override {
        std::unique_lock lock(m_mutex);
        WaitIdle(lock);
        m_next = yuy2;
        m_wake.notify_all();
    }

    void Finish() override {
        {
            std::unique_lock lock(m_mutex);
            WaitIdle(lock);
        }
        Stop();
        if (m_pending)
            m_pending->Commit();
    }

private:
    // With the lock held: waits for the frame in flight, reports its failure.
    void WaitIdle(std::unique_lock<std::mutex>& lock) {
        m_wake.wait(lock, [this] { return m_next == nullptr; });
        if (m_failed)
            throw ToolError(m_error, m_errorCode);
    }

    void WriterLoop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_next != nullptr || m_stop; });
            if (!m_next)
                return;
            const std::uint8_t* frame = m_next;
            lock.unlock();
            try {
                WriteFully(m_fd, frame, m_frameBytes, m_name);
            } catch (const ToolError& e) {
                lock.lock();
                m_failed = true;
                m_error = e.what();
                m_errorCode = e.ExitCode();
                m_next = nullptr;
                m_wake.notify_all();
                return;
            }
            lock.lock();
            m_next = nullptr;
            m_wake.notify_all();
        }
    }

    void Stop() {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_wake.notify_all();
        }
        m_thread.join();
    }

    std::string m_name;
    std::unique_ptr<PendingFile> m_pending;
    int m_fd = -1;
    std::size_t m_frameBytes = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const std::uint8_t* m_next = nullptr;
    bool m_stop = false;
    bool m_failed = false;
    std::string m_error;
    int m_errorCode = kExitFailure;
    std::thread m_thread;
};

} // namespace

REFERENCE_TIME FrameDuration(const VideoFormat& f) {
    if (f.frameRate.num <= 0 || f.frameRate.den <= 0)
        return 0;
    return av_rescale_q(1, av_inv_q(f.frameRate), kHundredNs);
}

bool ReadDigits(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        value = INT64_MAX;
    return end == text.data() + text.size();
}

RawVideo ParseRawVideo(const std::string& text) {
    RawVideo video;
    const std::size_t at = text.find('@');
    const std::string size = text.substr(0, at);
    const std::size_t x = size.find('x');
    std::int64_t w = 0, h = 0;
    if (x == std::string::npos || !ReadDigits(size.substr(0, x), w) ||
        !ReadDigits(size.substr(x + 1), h) || w <= 0 || h <= 0)
        throw ToolError("--raw: '" + text + "' is not WIDTHxHEIGHT[@FPS]", kExitUsage);
    // Checked before the product, which could overflow.
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF || w * 2 * h > 0x7FFFFFFF)
        throw ToolError("--raw: " + size + " is too large a frame", kExitUsage);
    if (w % 2 != 0)
        throw ToolError("--raw: YUY2 needs an even width, not " + std::to_string(w), kExitUsage);
    video.width = static_cast<std::int32_t>(w);
    video.height = static_cast<std::int32_t>(h);
    if (at != std::string::npos) {
        AVRational rate{0, 1};
        const std::string fps = text.substr(at + 1);
        if (fps.empty() || av_parse_video_rate(&rate, fps.c_str()) < 0 || rate.num <= 0 ||
            rate.den <= 0)
            throw ToolError("--raw: '" + fps + "' is not a frame rate", kExitUsage);
        video.frameRate = rate;
    }
    return video;
}

double ParseStartTime(const std::string& text) {
    std::int64_t us = 0;
    if (text.empty() || av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw ToolError("--start: '" + text +
                            "' is not a time of 0 or more (seconds or "
                            "HH:MM:SS.m)",
                        kExitUsage);
    return static_cast<double>(us) / 1e6;
}

std::unique_ptr<VideoSource> OpenRawSource(const std::string& path, const RawVideo& video,
                                           double startSeconds) {
    return std::make_unique<RawSource>(path, video, startSeconds);
}

std::unique_ptr<VideoSink> CreateRawSink(const std::string& path, std::size_t frameBytes) {
    return std::make_unique<RawSink>(path, frameBytes);
}

namespace {

// Picks the random tail of a temporary name; the caller creates it exclusively.
std::string RandomName(const std::string& dir, const std::string& base) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string name = dir + "." + base + ".partial-";
    for (int i = 0; i < 6; ++i)
        name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

bool IsPartialName(const std::string& name) {
    const std::size_t at = name.rfind(".partial-");
    return !name.empty() && name[0] == '.' && at != std::string::npos &&
           name.size() - at == std::string(".partial-").size() + 6;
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

// A file written over another keeps its owner (where we may set it) and its
// permissions, which a new file would otherwise loosen to the umask's.
// Where a link that points at nothing leads, as the shell's redirection
// would create it: each relative target is read from its link's folder.
static std::string DanglingLinkTarget(const std::string& path) {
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

static void TakeOverOwnerAndMode(int fd, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        return;
    bool owned = true;
    if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)
        owned = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    // Without the old owner, a set-id bit would hand our rights to others.
    ::fchmod(fd, old.st_mode & (owned ? 07777 : 0777));
}

PendingFile::PendingFile(std::string path) : m_final(std::move(path)) {
    std::string target = m_final;
    struct stat st {};
    bool replacing = false;
    if (::stat(m_final.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw ToolError("cannot write " + m_final + ": it is a directory");
        if (!S_ISREG(st.st_mode)) {
            // A pipe or a device takes the data as it comes; a rename would replace it.
            // Opening a pipe waits for its reader; an interrupt ends the wait.
            m_fd = ::open(m_final.c_str(), O_WRONLY | O_CLOEXEC);
            if (m_fd < 0 && errno == EINTR && g_interrupted.load())
                throw ToolError("interrupted", kExitInterrupted);
            if (m_fd < 0)
                throw ToolError("cannot open " + m_final + ": " + ErrnoText());
            m_direct = true;
            return;
        }
        // A link to a file: the file is replaced, the link stays.
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(m_final, ec);
        if (!ec)
            target = real.string();
        replacing = true;
    } else if (errno == ENOENT) {
        struct stat link {};
        if (::lstat(m_final.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            target = DanglingLinkTarget(m_final);
            if (target.empty())
                throw ToolError("cannot write " + m_final + ": its links do not end in a file");
        }
    }
    m_target = target;
    // Same directory, so the rename cannot cross file systems.
    const std::size_t slash = target.rfind('/');
    m_dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    m_base = slash == std::string::npos ? target : target.substr(slash + 1);
    // What earlier runs left: a named file is unlocked once its writer has
    // ended, however it ended.
    RemoveStalePartialFiles(m_dir);
    // A file without a name: a run killed outright leaves nothing behind. It
    // gets the permissions any new file gets, or those of the file it replaces.
    // Locked before Commit() names it, so that a run killed between naming
    // and renaming leaves a file the next run's sweep removes.
    if (!s_noUnnamedFiles) {
        m_fd = ::open(m_dir.empty() ? "." : m_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            if (::flock(m_fd, LOCK_EX) != 0)
                throw ToolError("cannot lock the output " + m_final + ": " + ErrnoText());
            if (replacing)
                TakeOverOwnerAndMode(m_fd, st);
            return;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            throw ToolError("cannot create " + m_final + ": " + ErrnoText());
    }
    // Where the file system has no unnamed files: a named one, locked while
    // it is written.
    for (int attempt = 0; m_fd < 0; ++attempt) {
        const std::string name = RandomName(m_dir, m_base);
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
    if (replacing)
        TakeOverOwnerAndMode(m_fd, st);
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
            const std::string name = RandomName(m_dir, m_base);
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

std::string AvErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

} // namespace lumisect::host
