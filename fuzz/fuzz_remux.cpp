// The tool's reading and remuxing path on arbitrary files: probing, demuxing,
// decoding every stream it keeps, converting subtitles, muxing. Whatever the
// bytes, the run ends with a result or a ToolError, and a failed run leaves
// no output file.
#include "host/errors.h"
#include "lumisect/remux.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace lumisect::host;

// The effect's work without the module: the right half of every line loses
// its low luma bits.
class MaskEffect final : public LumaEffect {
public:
    void Prepare(std::int32_t width, std::int32_t height, REFERENCE_TIME) override {
        m_width = width;
        m_height = height;
    }
    void Process(const LumaLines& l, REFERENCE_TIME) override {
        for (std::int32_t y = 0; y < m_height; ++y)
            for (std::int32_t x = 0; x < m_width; ++x) {
                const std::uint8_t v = l.src[y * l.srcStride + x * l.step];
                l.dst[y * l.dstStride + x * l.step] =
                    x >= m_width / 2 ? static_cast<std::uint8_t>(v & 0xE0) : v;
            }
    }
    bool WantsPicture() const override { return !m_taken; }
    void Picture(const std::uint8_t* before, const std::uint8_t* after) override {
        m_taken = before && after;
    }

private:
    std::int32_t m_width = 0, m_height = 0;
    bool m_taken = false;
};

// The outputs' folder: one a process, under $TMPDIR (which the fuzz script
// points into a folder of its own that it removes), gone again at exit.
class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/lumisect-fuzz-remux-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

const std::string& Scratch() {
    static const ScratchDir dir;
    return dir.Path();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as a file of its own, read by name as the tool reads one.
    const int fd = ::memfd_create("input", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    MediaJob job;
    job.input = "/proc/self/fd/" + std::to_string(fd);
    // The last byte picks the output: Matroska with FFV1 or MP4 with MPEG-4.
    const bool mp4 = size > 0 && (data[size - 1] & 1);
    job.output = Scratch() + (mp4 ? "/out.mp4" : "/out.mkv");
    job.codec = mp4 ? "mpeg4" : "ffv1";
    job.frames = 12;
    job.threads = 1;
    job.maxPixels = 1 << 20;
    job.notices = nullptr;
    MaskEffect effect;
    bool done = false;
    try {
        done = RunMediaJob(job, effect) > 0;
    } catch (const ToolError&) {
    }
    // A failed run leaves no output; a successful one leaves the file.
    const bool exists = ::access(job.output.c_str(), F_OK) == 0;
    if (exists != done)
        std::abort();
    ::unlink(job.output.c_str());
    ::close(fd);
    return 0;
}
