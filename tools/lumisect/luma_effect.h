// The effect session as the remuxer's luma effect: each picture's luma goes
// through the host library's luma path, split where the effect splits a
// picture of its own width; chroma never passes through.
#pragma once

#include "host/effect_session.h"
#include "host/luma_path.h"
#include "lumisect/preview.h"
#include "lumisect/progress.h"
#include "lumisect/remux.h"

#include <memory>
#include <string>

namespace lumisect::host {

class SessionLumaEffect final : public LumaEffect {
public:
    // `previewPath` empty: no preview.
    SessionLumaEffect(EffectSession& session, std::string previewPath, bool showProgress);

    void Prepare(std::int32_t width, std::int32_t height, REFERENCE_TIME frameDuration) override;
    void Orient(const Orientation& orientation) override { m_orientation = orientation; }
    void Process(const LumaLines& lines, REFERENCE_TIME start) override;
    bool WantsPicture() const override { return m_preview && !m_preview->Captured(); }
    void Picture(const std::uint8_t* before, const std::uint8_t* after) override;
    void Progress(std::int64_t frames, std::int64_t total) override;
    void BeforeCommit() override;

    // The preview written by BeforeCommit(), to be committed after the video.
    std::unique_ptr<PendingFile> TakePicture() { return std::move(m_picture); }
    // Ends the progress line.
    void Done(std::int64_t frames);

private:
    LumaPath m_path;
    std::string m_previewPath;
    bool m_showProgress;

    Orientation m_orientation;
    std::unique_ptr<Preview> m_preview;
    std::unique_ptr<PendingFile> m_picture;
    std::unique_ptr<lumisect::host::Progress> m_progress;
};

} // namespace lumisect::host
