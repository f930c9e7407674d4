// The queue of frames between two of the remuxer's stages.
#pragma once

#include "lumisect/media/av_support.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace lumisect::host {

// A queue of frames between two stages. Bounded, so that memory stays at a
// few frames however long the input; closing it wakes both sides.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity) : m_capacity(capacity) {}

    // False when the queue was aborted.
    bool Push(FramePtr frame) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_aborted || m_items.size() < m_capacity; });
        if (m_aborted)
            return false;
        m_items.push_back(std::move(frame));
        m_changed.notify_all();
        return true;
    }
    // The end of the stream: Pop() then gives null.
    void Finish() {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    }
    void Abort() {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_changed.notify_all();
    }
    // Null at the end or when aborted.
    FramePtr Pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_aborted || m_finished || !m_items.empty(); });
        if (m_aborted || m_items.empty())
            return nullptr;
        FramePtr f = std::move(m_items.front());
        m_items.pop_front();
        m_changed.notify_all();
        return f;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FramePtr> m_items;
    std::size_t m_capacity;
    bool m_finished = false;
    bool m_aborted = false;
};

} // namespace lumisect::host
