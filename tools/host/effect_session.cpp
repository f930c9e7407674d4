#include "host/effect_session.h"

#include "host/errors.h"
#include "lumisect/lumisect.hpp"
#include "platform/published_ids.h"

namespace lumisect::host {

EffectSession::EffectSession(const EffectModule& module)
    : m_module(module), m_effect(module.CreateEffect()) {
    if (!m_mediaObject.QueryFrom(m_effect.Get(), ids::IID_IMediaObject))
        throw ToolError("the effect object offers no IMediaObject");
    if (!m_params.QueryFrom(m_effect.Get(), ids::IID_IMediaParams))
        throw ToolError("the effect object offers no IMediaParams");
    if (!m_lumisect.QueryFrom(m_effect.Get(), ids::IID_ILumisect))
        throw ToolError("the effect object offers no ILumisect");
    m_enable.QueryFrom(m_effect.Get(), ids::IID_IEffectEnable);
    m_inPlace.QueryFrom(m_effect.Get(), ids::IID_IMediaObjectInPlace);
    CheckHr(m_lumisect->get_scale(&m_loaded.scale), "reading Scale");
    CheckHr(m_lumisect->get_Intensity(&m_loaded.intensity), "reading Intensity");
}

EffectSession::~EffectSession() {
    try {
        Restore();
    } catch (const ToolError&) {
        // Nothing better to do while unwinding; Close() reports it.
    }
}

ParameterValues EffectSession::Current() const {
    ParameterValues v;
    CheckHr(m_lumisect->get_scale(&v.scale), "reading Scale");
    CheckHr(m_lumisect->get_Intensity(&v.intensity), "reading Intensity");
    return v;
}

void EffectSession::Apply(const EffectChoices& choices) {
    m_save = choices.save;
    if (choices.scale)
        SetScale(*choices.scale);
    if (choices.intensity)
        SetIntensity(*choices.intensity);
    if (choices.bypass)
        SetBypass(true);
}

void EffectSession::SetScale(int scale) {
    m_changed = true;
    CheckHr(m_params->SetParam(0, static_cast<MP_DATA>(scale)), "setting Scale");
}

void EffectSession::SetIntensity(int intensity) {
    m_changed = true;
    CheckHr(m_params->SetParam(1, static_cast<MP_DATA>(intensity)), "setting Intensity");
}

void EffectSession::SetBypass(bool bypass) {
    if (!m_enable)
        throw ToolError("the effect object offers no IEffectEnable, so it cannot be bypassed");
    CheckHr(m_enable->SetEnable(bypass ? 0 : 1),
            bypass ? "switching the effect off" : "switching the effect on");
}

void EffectSession::SetPicture(std::int32_t width, std::int32_t height, std::int32_t stride,
                               REFERENCE_TIME frameDuration) {
    // A refused picture leaves no stream behind to process with.
    m_stream.reset();
    auto stream = std::make_unique<DmoStream>(
        m_mediaObject.Get(), [module = &m_module](void* p) { module->FreeTaskMemory(p); });
    stream->Configure(width, height, frameDuration, stride);
    m_stream = std::move(stream);
}

HRESULT EffectSession::ProcessInPlace(BYTE* data, DWORD size, REFERENCE_TIME start) noexcept {
    if (!m_inPlace)
        return E_NOINTERFACE;
    return m_inPlace->Process(size, data, start, 0);
}

DmoStream& EffectSession::Buffered() {
    if (!m_stream)
        throw ToolError("the effect's picture is not set");
    return *m_stream;
}

void EffectSession::Restore() {
    if (!m_effect)
        return;
    if (m_changed && !m_save) {
        m_changed = false;
        CheckHr(m_params->SetParam(0, static_cast<MP_DATA>(m_loaded.scale)), "restoring Scale");
        CheckHr(m_params->SetParam(1, static_cast<MP_DATA>(m_loaded.intensity)),
                "restoring Intensity");
    }
    if (m_stream) {
        m_stream->Finish();
        m_stream.reset();
    }
    // The last release stores the values now in force.
    m_inPlace.Reset();
    m_enable.Reset();
    m_lumisect.Reset();
    m_params.Reset();
    m_mediaObject.Reset();
    m_effect.Reset();
}

void EffectSession::Close() {
    Restore();
}

} // namespace lumisect::host
