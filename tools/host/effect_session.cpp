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

ParameterValues ReadStoredValues(const EffectModule& module) {
    // A new effect object loads the store when it is created; its release
    // stores the same values again.
    ComPtr<ILumisect> probe;
    if (!probe.QueryFrom(module.CreateEffect().Get(), ids::IID_ILumisect))
        throw ToolError("the effect object offers no ILumisect");
    ParameterValues v;
    CheckHr(probe->get_scale(&v.scale), "reading the stored Scale");
    CheckHr(probe->get_Intensity(&v.intensity), "reading the stored Intensity");
    return v;
}

std::string KeptValuesProblem(const EffectModule& module, const ParameterValues& kept) {
    const std::string wanted =
        "Scale " + std::to_string(kept.scale) + " and Intensity " + std::to_string(kept.intensity);
    try {
        const ParameterValues stored = ReadStoredValues(module);
        if (stored.scale == kept.scale && stored.intensity == kept.intensity)
            return {};
        return wanted + " were not stored: the store gives Scale " + std::to_string(stored.scale) +
               " and Intensity " + std::to_string(stored.intensity);
    } catch (const ToolError& e) {
        return wanted + " may not have been stored: " + e.what();
    }
}

void EffectSession::Restore() {
    if (!m_effect)
        return;
    // Everything but the release itself first, so that nothing of it falls
    // inside the window below.
    if (m_stream) {
        m_stream->Finish();
        m_stream.reset();
    }
    m_inPlace.Reset();
    m_enable.Reset();
    m_lumisect.Reset();
    m_mediaObject.Reset();
    ComPtr<IMediaParams> params = std::move(m_params);
    ComPtr<IUnknown> effect = std::move(m_effect);
    if (!m_save) {
        // The release stores the values in force. Not saving, they must be
        // what the store holds now, not what it held when the run began:
        // another process may have changed it meanwhile. A change made
        // between this read and the stores that follow it (the new object's
        // release inside the read, then this one's, both of the values read)
        // is still lost: the window is two releases and two parameter calls
        // wide, and nothing else runs inside it.
        ParameterValues stored = m_loaded;
        std::string failure;
        try {
            stored = ReadStoredValues(m_module);
        } catch (const ToolError& e) {
            failure = e.what();
        }
        if (failure.empty() || m_changed) {
            const HRESULT scale = params->SetParam(0, static_cast<MP_DATA>(stored.scale));
            const HRESULT intensity = params->SetParam(1, static_cast<MP_DATA>(stored.intensity));
            params.Reset();
            effect.Reset();
            CheckHr(scale, "restoring Scale");
            CheckHr(intensity, "restoring Intensity");
        }
        if (!failure.empty())
            throw ToolError("reading the stored settings before releasing the effect: " + failure);
    }
    // The last release stores the values now in force.
}

void EffectSession::Close() {
    Restore();
}

} // namespace lumisect::host
