/*
 * Catches the first error FFmpeg logs against a given input, so that a reader can ask for it
 * afterwards. Each object puts itself at the head of a linked list guarded by one mutex; the log
 * callback, installed once and left in place, searches that list and hands what no object took to
 * LibraryLog().
 */
#include "lumisect/media/demuxer_errors.h"

#include "lumisect/library_log.h"

#include <cstdio>

namespace lumisect::host {

DemuxerErrors::DemuxerErrors(const AVFormatContext* input) {
    std::lock_guard lock(s_mutex);
    m_previous = s_current;
    s_current = this;
    m_input = input;
    if (!s_installed) {
        av_log_set_callback(&DemuxerErrors::Log);
        s_installed = true;
    }
}

DemuxerErrors::~DemuxerErrors() {
    std::lock_guard lock(s_mutex);
    // Objects must go in the reverse order of their making: the head simply steps back to the
    // predecessor.
    s_current = m_previous;
}

std::string DemuxerErrors::First() const {
    std::lock_guard lock(s_mutex);
    return m_first;
}

void DemuxerErrors::Log(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_ERROR && avcl) {
        // Formatting uses up a va_list, and LibraryLog() may still need args.
        va_list copy;
        va_copy(copy, args);
        std::lock_guard lock(s_mutex);
        bool ours = false;
        for (DemuxerErrors* e = s_current; e; e = e->m_previous)
            if (avcl == e->m_input && e->m_first.empty()) {
                ours = true;
                char text[256];
                std::vsnprintf(text, sizeof text, format, copy);
                e->m_first = text;
                while (!e->m_first.empty() &&
                       (e->m_first.back() == '\n' || e->m_first.back() == '.'))
                    e->m_first.pop_back();
                // First() reads empty as no error, so a message of nothing but dots still leaves a
                // word.
                if (e->m_first.empty())
                    e->m_first = "damaged";
            }
        va_end(copy);
        if (ours)
            return; // the tool's own message says it
    }
    LibraryLog(avcl, level, format, args);
}

} // namespace lumisect::host
