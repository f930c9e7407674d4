/*
 * Holds one effect object with the interfaces used to drive it, and keeps its settings from
 * leaking out of the session. The values found at the start are remembered, choices are applied
 * over them, and closing puts them back unless saving was asked for. Closing explicitly reports a
 * failed restore; the destructor swallows it.
 */
#include "lumisect/effect_session.h"

#include "effect/guids.h"
#include "lumisect/errors.h"

namespace lumisect::host {

EffectSession::EffectSession(const EffectModule& module) : m_effect(module.CreateEffect()) {
    if (!m_mediaObject.QueryFrom(m_effect.Get(), ids::IID_IMediaObject))
        throw ToolError("the effect object offers no IMediaObject");
    if (!m_params.QueryFrom(m_effect.Get(), ids::IID_IMediaParams))
        throw ToolError("the effect object offers no IMediaParams");
    if (!m_lumisect.QueryFrom(m_effect.Get(), ids::IID_ILumisect))
        throw ToolError("the effect object offers no ILumisect");
    // Left unchecked because this interface is optional; its absence matters only when a bypass is
    // requested.
    m_enable.QueryFrom(m_effect.Get(), ids::IID_IEffectEnable);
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

// Asks the effect itself, so the result reflects what it holds after Apply.
ParameterValues EffectSession::Current() const {
    ParameterValues v;
    CheckHr(m_lumisect->get_scale(&v.scale), "reading Scale");
    CheckHr(m_lumisect->get_Intensity(&v.intensity), "reading Intensity");
    return v;
}

void EffectSession::Apply(const EffectChoices& choices) {
    m_save = choices.save;
    if (choices.scale) {
        // Set before the call, so that a set that fails is still followed by a restore.
        m_changed = true;
        CheckHr(m_params->SetParam(0, static_cast<MP_DATA>(*choices.scale)), "setting Scale");
    }
    if (choices.intensity) {
        m_changed = true;
        CheckHr(m_params->SetParam(1, static_cast<MP_DATA>(*choices.intensity)),
                "setting Intensity");
    }
    if (choices.bypass) {
        if (!m_enable)
            throw ToolError("the effect object offers no IEffectEnable, so it cannot be bypassed");
        CheckHr(m_enable->SetEnable(0), "switching the effect off");
    }
}

void EffectSession::Restore() {
    // Makes a second call harmless, as when the destructor runs after Close.
    if (!m_effect)
        return;
    if (m_changed && !m_save) {
        // Cleared first, so if restoring throws, the next call skips it and goes on to the
        // releases.
        m_changed = false;
        CheckHr(m_params->SetParam(0, static_cast<MP_DATA>(m_loaded.scale)), "restoring Scale");
        CheckHr(m_params->SetParam(1, static_cast<MP_DATA>(m_loaded.intensity)),
                "restoring Intensity");
    }
    // The last release stores the values now in force.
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
