// The stage threads: failures handed to the reading thread, and stops.
#include "lumisect/media/remuxer.h"

namespace lumisect::host {

void Remuxer::StartStages() {
    m_effectStage = std::thread([this] { Guard([this] { EffectLoop(); }); });
    m_encodeStage = std::thread([this] { Guard([this] { EncodeLoop(); }); });
}

bool Remuxer::Failed() {
    std::lock_guard lock(m_failMutex);
    return m_failure != nullptr;
}

void Remuxer::Rethrow() {
    std::lock_guard lock(m_failMutex);
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void Remuxer::Abort() {
    m_decoded.Abort();
    m_processed.Abort();
}

void Remuxer::JoinStages() {
    if (m_effectStage.joinable())
        m_effectStage.join();
    if (m_encodeStage.joinable())
        m_encodeStage.join();
}

// Hands one decoded frame on; false when no more are wanted.
bool Remuxer::Deliver(FramePtr f) {
    if (!m_decoded.Push(std::move(f)))
        return false;
    ++m_delivered;
    return (m_job.frames < 0 || m_delivered < m_job.frames) && !g_interrupted.load();
}

} // namespace lumisect::host
