// The remuxer's run: the first frame decides the output, then the stages
// run until the input ends.
#include "lumisect/media/remuxer.h"

#include <algorithm>
#include <cstdio>

namespace lumisect::host {

// The calls build on each other: the decoder comes after the stream is chosen, and the seek needs
// the open input, the chosen stream and the open decoder. Without a start time, m_start and
// m_origin both stay 0.
Remuxer::Remuxer(const MediaJob& job, LumaEffect& effect) : m_job(job), m_effect(effect) {
    // hardware_concurrency may return 0 when the count is unknown; the max turns that into one
    // thread.
    m_threads = job.threads > 0
                    ? job.threads
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    m_in = OpenInput(job.input);
    m_demuxerErrors = std::make_unique<DemuxerErrors>(m_in.get());
    ChooseVideo();
    OpenDecoder();
    ChooseContainer();
    CheckEncoderSettings();
    m_packet.reset(Checked(av_packet_alloc(), "packet"));
    if (job.start > 0) {
        m_start = SeekToStart(m_in.get(), m_video, job.start);
        m_origin = m_start - av_rescale_q(static_cast<std::int64_t>(job.start * 1e6),
                                          AV_TIME_BASE_Q, kHundredNs);
        // After the jump the decoder must forget the pictures it holds from before it, or later
        // frames would be built on the wrong references.
        avcodec_flush_buffers(m_dec.get());
    }
}

// The queues are aborted before the join, so that a stage waiting on one can end; a std::thread
// still joinable at its destruction would terminate the program. avformat_free_context does not
// close pb, so that happens here while m_out still exists.
Remuxer::~Remuxer() {
    Abort();
    JoinStages();
    if (m_out)
        CloseFdOutput(&m_out->pb);
    av_buffer_pool_uninit(&m_pool);
}

std::int64_t Remuxer::Run() {
    // The first frame decides the picture; the streams, the encoder and
    // the header follow from it, before anything is written.
    FramePtr first = FirstFrame();
    if (!first)
        throw ToolError(m_start > 0 ? "no frames at or after the start time"
                                    : "the input holds no frames");
    SetUpOutput(*first);
    WriteHeld(false);

    StartStages();
    bool more = Deliver(std::move(first));
    // Deliver turns false at the frame limit, on an interrupt or when the queue takes no more.
    // Failed is asked as well, so a stage's exception ends the reading.
    while (more && !Failed()) {
        FramePtr f = NextFrame();
        if (!f)
            break;
        more = Deliver(std::move(f));
    }
    m_decoded.Finish();
    // Joining comes before the failure is looked at and before m_encoded is read, as no stage can
    // change either afterwards. A stage's failure is thrown ahead of an interrupt, and both leave
    // before Finish.
    JoinStages();
    Rethrow();
    if (g_interrupted.load())
        throw ToolError("interrupted", kExitInterrupted);
    Finish();
    if (m_concealed > 0)
        Notice(std::to_string(m_concealed) +
               (m_concealed == 1 ? " damaged picture" : " damaged pictures") + " concealed");
    if (const std::string why = m_demuxerErrors->First(); !why.empty())
        Notice("read on past damage in " + m_job.input + " (" + why + ")");
    return m_encoded;
}

void Remuxer::Notice(const std::string& text) {
    if (m_job.notices && !m_muted)
        std::fprintf(m_job.notices, "lumisect: %s\n", text.c_str());
}

std::int64_t RunMediaJob(const MediaJob& job, LumaEffect& effect) {
    Remuxer remuxer(job, effect);
    return remuxer.Run();
}

} // namespace lumisect::host
