/*
 * Formats and redraws a one-line progress display. Update draws at most every 200 ms, with the
 * time counted from the construction of the object; Done forces a last line that always counts as
 * final and then ends it with a newline.
 */
#include "lumisect/progress.h"

#include <cmath>

namespace lumisect::host {

std::string FormatProgress(std::int64_t done, std::int64_t total, double seconds, bool final) {
    char text[128];
    // Over the first moments a rate says nothing (one frame in microseconds).
    if (!final && seconds < kRateAfterSeconds)
        seconds = 0;
    const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    int n = total >= 0 ? std::snprintf(text, sizeof text, "frame %lld/%lld", (long long)done,
                                       (long long)total)
                       : std::snprintf(text, sizeof text, "frame %lld", (long long)done);
    std::string line(text, static_cast<std::size_t>(n));
    if (seconds <= 0)
        return line;
    std::snprintf(text, sizeof text, "  %.1f fps", fps);
    line += text;
    // Example: 300 of 1000 frames at 100 fps leave 700 / 100 = 7 seconds, shown as "0:07 left".
    if (total >= 0 && fps > 0 && done <= total) {
        const long long left = std::llround(static_cast<double>(total - done) / fps);
        std::snprintf(text, sizeof text, "  %lld:%02lld left", left / 60, left % 60);
        line += text;
    }
    return line;
}

Progress::Progress(std::FILE* out, bool enabled, std::int64_t total)
    : m_out(out), m_enabled(enabled), m_total(total) {}

void Progress::Update(std::int64_t done) {
    if (!m_enabled)
        return;
    const auto now = Clock::now();
    // A few redraws a second are plenty and cost nothing per frame.
    if (m_shown && now - m_last < std::chrono::milliseconds(200))
        return;
    m_last = now;
    m_shown = true;
    const double seconds = std::chrono::duration<double>(now - m_begin).count();
    // The carriage return goes back to the start of the line, and the escape sequence clears what
    // a longer text left behind.
    std::fprintf(m_out, "\r%s\x1b[K", FormatProgress(done, m_total, seconds, m_final).c_str());
    std::fflush(m_out);
}

void Progress::Done(std::int64_t done) {
    if (!m_enabled)
        return;
    // With m_shown cleared, the 200 ms limit in Update does not hold back the last line.
    m_shown = false;
    m_final = true;
    Update(done);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

} // namespace lumisect::host
