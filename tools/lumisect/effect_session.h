// One effect object for one run, and the tool's policy on its stored
// settings: the effect loads Scale and Intensity when it is created and
// stores them when it is released, so values given for a run are undone
// before the release unless the user asks to keep them.
#pragma once

#include "lumisect/module.h"
#include "params/plugin_interfaces.h"
#include "platform/com_ptr.h"
#include "platform/dmo.h"

#include <optional>

namespace lumisect::host {

struct EffectChoices {
    std::optional<int> scale;     // 0..100
    std::optional<int> intensity; // 0..100
    bool bypass = false;
    bool save = false; // keep the given Scale and Intensity as the stored ones
};

struct ParameterValues {
    LONG scale = 0;
    LONG intensity = 0;
};

class EffectSession {
public:
    // Creates the effect and reads the values it loaded. Throws ToolError.
    explicit EffectSession(const EffectModule& module);
    EffectSession(const EffectSession&) = delete;
    EffectSession& operator=(const EffectSession&) = delete;
    // Puts the loaded values back (unless saving) and releases the effect.
    ~EffectSession();

    // The values the effect loaded from its settings at creation.
    const ParameterValues& Loaded() const { return m_loaded; }
    // The values in force now, read back through the effect.
    ParameterValues Current() const;

    void Apply(const EffectChoices& choices);
    // Keeps the values in force as the stored ones when the effect is released.
    void KeepValues() { m_save = true; }

    IMediaObject* MediaObject() const { return m_mediaObject.Get(); }

    // Restores (unless saving) and releases now, reporting a failure to restore.
    void Close();

private:
    void Restore();

    ComPtr<IUnknown> m_effect;
    ComPtr<IMediaObject> m_mediaObject;
    ComPtr<IMediaParams> m_params;
    ComPtr<ILumisect> m_lumisect;
    ComPtr<IEffectEnable> m_enable;
    ParameterValues m_loaded;
    bool m_changed = false;
    bool m_save = false;
};

} // namespace lumisect::host
