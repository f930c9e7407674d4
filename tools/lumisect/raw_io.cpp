/*
 * Reads and writes frames as bare YUY2 bytes, from or to a file, a pipe or the standard streams.
 * The source maps a regular file and hands out frames in place; other inputs, or a file that
 * cannot be mapped, go through Read, which copies. Time stamps come from the frame's index and the
 * given rate, since the data holds none. The sink passes one frame at a time to a writer thread,
 * and the output file gets its final name only in Finish.
 */
#include "host/errors.h"
#include "lumisect/pending_file.h"
#include "lumisect/video_io.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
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
                // A signal can end the call before any byte has moved. Only a set interrupt flag
                // ends the run; after other signals the read is tried again.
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
        // The call may take only part of the buffer, as pipes often do, so src and size move on by
        // the accepted count until nothing is left.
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
        // A negative start time means nothing to skip. At 25 fps a start of 0.5 s gives ceil(12.5)
        // = 13, as frame 12 already starts at 0.48 s; the 1e-9 keeps a rounding error just above a
        // whole number from costing one frame more.
        if (m_skip < 0)
            m_skip = 0;
        struct stat st {};
        if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // The division counts whole frames only; a rest at the end of the file makes the
            // reading methods throw Truncated when they get there.
            const std::int64_t total = static_cast<std::int64_t>(st.st_size / frameBytes);
            m_format.expectedFrames = total > m_skip ? total - m_skip : 0;
            if (m_skip > 0 &&
                ::lseek(m_fd, static_cast<off_t>(m_skip * frameBytes), SEEK_SET) >= 0) {
                // After the seek nothing is left to skip and the index starts at the first wanted
                // frame. If the seek fails, m_skip stays set, and Read drops the frames one by one
                // while ReadInPlace jumps over them.
                m_index = m_skip;
                m_skip = 0;
            }
            ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            // Mapped, the effect reads the file's pages where they lie: no copy.
            m_size = static_cast<std::uint64_t>(st.st_size);
            if (m_size > 0) {
                // Private and writable: the caller may change pixels in place, and the changes go
                // to copies of the pages, not to the file.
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

    // A null result means the end of the input when `supported` is true, and that Read must be
    // used when it is false. A frame must be finished with before the next call, which may release
    // its pages and with them the changes made there.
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
        // Rounding down to 1 MiB keeps the address on a page boundary, as madvise requires, and
        // the calls rare. With the frame at byte 3,500,000, everything below 3,145,728 is
        // released, never a byte of the frame itself.
        if (done > m_released) {
            ::madvise(m_map + m_released, done - m_released, MADV_DONTNEED);
            m_released = done;
        }
        if (at >= m_size)
            return nullptr;
        // Thrown before m_index moves on, so the message names the frame that is cut short,
        // counted from 1.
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
            // Skipped frames are counted too, so that the stamps tell the position in the whole
            // input, not in the part handed out.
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
        // The difference of two rounded starts rather than a rounded length, so that frames meet
        // without gaps. At 30000/1001 fps frame 0 lasts 333667 units and frame 1 lasts 333666,
        // ending at 667333.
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
        // Started last, since the loop uses the descriptor and the name at once.
        m_thread = std::thread([this] { WriterLoop(); });
    }
    ~RawSink() override { Stop(); }

    // Keeps the pointer, not a copy: the pixels must stay unchanged until the next Write or Finish
    // has waited for them. A failure to write this frame is thrown by that next call.
    void Write(const std::uint8_t* yuy2, const FrameTime&) override {
        std::unique_lock lock(m_mutex);
        WaitIdle(lock);
        m_next = yuy2;
        m_wake.notify_all();
    }

    // Waits for the last frame and throws its error before the commit, so a failed output never
    // takes the final name. A sink destroyed without Finish only stops its thread and commits
    // nothing.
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
        // A null m_next means the slot is free. The writer clears it after a failure too, so this
        // wait ends and the error can be thrown here.
        m_wake.wait(lock, [this] { return m_next == nullptr; });
        if (m_failed)
            throw ToolError(m_error, m_errorCode);
    }

    void WriterLoop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_next != nullptr || m_stop; });
            // The frame is looked at before the stop flag, so one handed over just before Stop is
            // still written.
            if (!m_next)
                return;
            const std::uint8_t* frame = m_next;
            // The slow write runs without the lock; m_next stays set meanwhile and keeps the slot
            // taken.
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

    // Runs from Finish and again from the destructor; the second time the thread is no longer
    // joinable.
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

std::unique_ptr<VideoSource> OpenRawSource(const std::string& path, const RawVideo& video,
                                           double startSeconds) {
    return std::make_unique<RawSource>(path, video, startSeconds);
}

std::unique_ptr<VideoSink> CreateRawSink(const std::string& path, std::size_t frameBytes) {
    return std::make_unique<RawSink>(path, frameBytes);
}

} // namespace lumisect::host
