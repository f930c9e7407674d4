/*
 * Routes each line the FFmpeg libraries log to one of several places: the newest living capture,
 * the short list of held errors, stderr through FFmpeg's own callback, or nowhere. One mutex
 * guards the list, the settings and the lines inside captures, since the libraries log from their
 * own threads. Captures form a stack through their previous pointers, so they must end in the
 * reverse order of their creation.
 */
#include "lumisect/library_log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace lumisect::host {

namespace {

// A damaged file can log an error for every picture: only the last few are
// kept, and they say enough.
constexpr std::size_t kHeldLines = 8;

struct LogState {
    std::mutex mutex;
    bool installed = false;
    int verbosity = 0;
    int prefixState = 1; // av_log_format_line2's: the next line starts with a prefix
    std::deque<std::string> held;
    // Read without the mutex for the quick test below; changed under it.
    std::atomic<LibraryLogCapture*> capture{nullptr};
};

// Built on first use, so a line logged before InstallLibraryLog() finds a ready state.
LogState& State() {
    static LogState state;
    return state;
}

std::string Trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

} // namespace

int LibraryLogLevel(int verbosity) {
    static const int kLevels[] = {AV_LOG_ERROR, AV_LOG_WARNING, AV_LOG_INFO, AV_LOG_VERBOSE,
                                  AV_LOG_DEBUG};
    // Clamps to the table: -1 gives AV_LOG_ERROR and 7 gives AV_LOG_DEBUG.
    return kLevels[verbosity < 0 ? 0 : verbosity > 4 ? 4 : verbosity];
}

void InstallLibraryLog(int verbosity) {
    LogState& s = State();
    {
        std::lock_guard lock(s.mutex);
        s.verbosity = verbosity;
        s.installed = true;
    }
    av_log_set_level(LibraryLogLevel(verbosity));
    av_log_set_callback(&LibraryLog);
}

void LibraryLog(void* avcl, int level, const char* format, va_list args) {
    LogState& s = State();
    // FFmpeg's levels fall as severity rises, so "at most" means "at least as severe".
    const bool allowed = level <= av_log_get_level();
    // A capture takes warnings too, whatever the level shown.
    if (!allowed && !(level <= AV_LOG_WARNING && s.capture.load()))
        return;
    std::unique_lock lock(s.mutex);
    // Read again under the mutex: the capture may have ended since the quick test. Its destructor
    // takes the same mutex, so one found here stays alive until the unlock.
    LibraryLogCapture* const capture = s.capture.load();
    const bool show = (!s.installed || s.verbosity > 0) && allowed;
    // Lines nobody stores leave here. An error at verbosity 1 without a capture is shown at once
    // and not held, so it does not appear twice after a failure.
    if (level > (capture ? AV_LOG_WARNING : AV_LOG_ERROR) || (!capture && show)) {
        lock.unlock();
        if (show)
            av_log_default_callback(avcl, level, format, args);
        return;
    }
    char line[1024];
    // Formatting uses up a va_list, and the default callback below still needs the original.
    va_list copy;
    va_copy(copy, args);
    if (capture) {
        // The message alone: the caller names the library.
        std::vsnprintf(line, sizeof line, format, copy);
        if (std::string text = Trimmed(line); !text.empty()) {
            // Once set, the flag stays until Clear(), whatever milder lines follow.
            capture->m_errors = capture->m_errors || level <= AV_LOG_ERROR ||
                                text.rfind("Error", 0) == 0 || text.rfind("error", 0) == 0;
            capture->m_lines.push_back(std::move(text));
        }
    } else {
        av_log_format_line2(avcl, level, format, copy, line, sizeof line, &s.prefixState);
        if (std::string text = Trimmed(line); !text.empty()) {
            s.held.push_back(std::move(text));
            if (s.held.size() > kHeldLines)
                s.held.pop_front();
        }
    }
    va_end(copy);
    // Unlocked before printing, so a slow stderr does not stall other threads that log.
    lock.unlock();
    if (show)
        av_log_default_callback(avcl, level, format, args);
}

std::vector<std::string> TakeHeldLibraryLines() {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> lines(s.held.begin(), s.held.end());
    s.held.clear();
    return lines;
}

LibraryLogCapture::LibraryLogCapture() {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    m_previous = s.capture;
    s.capture = this;
}

LibraryLogCapture::~LibraryLogCapture() {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    s.capture = m_previous;
}

std::string LibraryLogCapture::Text() const {
    std::lock_guard lock(State().mutex);
    std::string text;
    for (const std::string& line : m_lines) {
        std::string part = line;
        // Drops final full stops, so "Bad header." and "No frame" join as "Bad header; No frame".
        while (!part.empty() && part.back() == '.')
            part.pop_back();
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

bool LibraryLogCapture::HasErrors() const {
    std::lock_guard lock(State().mutex);
    return m_errors;
}

void LibraryLogCapture::Clear() {
    std::lock_guard lock(State().mutex);
    m_lines.clear();
    m_errors = false;
}

} // namespace lumisect::host
