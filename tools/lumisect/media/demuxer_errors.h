// Errors the demuxer reports only to FFmpeg's log.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace lumisect::host {

// What the demuxer reports as an error while reading (a file that ends
// early, a damaged element) it also reports only to the log, and then reads
// on or ends as if at the end: the reader asks here.
class DemuxerErrors {
public:
    explicit DemuxerErrors(const AVFormatContext* input);
    ~DemuxerErrors();
    DemuxerErrors(const DemuxerErrors&) = delete;
    DemuxerErrors& operator=(const DemuxerErrors&) = delete;

    // The first error reported, or empty.
    std::string First() const;

private:
    static void Log(void* avcl, int level, const char* format, va_list args);

    static inline std::mutex s_mutex;
    static inline DemuxerErrors* s_current = nullptr;
    static inline bool s_installed = false;
    DemuxerErrors* m_previous = nullptr;
    const AVFormatContext* m_input = nullptr;
    std::string m_first;
};

} // namespace lumisect::host
