// One effect object for one run, and the hosts' policy on its stored
// settings: the effect loads Scale and Intensity when it is created and
// stores them when it is released. Unless the user asks to keep the run's
// values, the session reads the store again just before the release and
// hands the effect those values, so that neither the run's values nor the
// ones it began with replace a change made meanwhile (by another process).
//
// Use: EffectSession s(module); s.Apply(choices) or SetScale/SetIntensity/
// SetBypass; s.SetPicture(w, h, stride, frameDuration); then per frame either
// s.ProcessInPlace(data, stride * h, start) or s.Buffered().Transform(...);
// s.KeepValues() to store the values in force; s.Close() (or the destructor).
// Not thread-safe: a host calling from several threads serialises the calls.
#pragma once

#include "host/dmo_stream.h"
#include "host/module.h"
#include "lumisect/lumisect.hpp"
#include "platform/com_ptr.h"
#include "platform/dmo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// What the store holds now, through a new effect object (whose release
// stores them again). Throws ToolError.
ParameterValues ReadStoredValues(const EffectModule& module);

// After a session that kept `kept` has been closed: empty when the store
// gives them back, else a message saying what it gives instead or why it
// cannot be read. The effect reports nothing when it stores its values, so
// this is how a host learns that they did not land.
std::string KeptValuesProblem(const EffectModule& module, const ParameterValues& kept);

class EffectSession {
public:
    // Creates the effect and reads the values it loaded. Throws ToolError.
    explicit EffectSession(const EffectModule& module);
    EffectSession(const EffectSession&) = delete;
    EffectSession& operator=(const EffectSession&) = delete;
    // Hands the effect the stored values (unless saving) and releases it.
    ~EffectSession();

    // The values the effect loaded from its settings at creation.
    const ParameterValues& Loaded() const { return m_loaded; }
    // The values in force now, read back through the effect.
    ParameterValues Current() const;

    void Apply(const EffectChoices& choices);
    // One value at a time, for the run only unless KeepValues() is called.
    void SetScale(int scale);
    void SetIntensity(int intensity);
    // true: frames pass unchanged. Throws when the effect cannot be switched.
    void SetBypass(bool bypass);
    // Keeps the values in force as the stored ones when the effect is released.
    void KeepValues() { m_save = true; }

    // Sets both stream types to YUY2 width x height, lines `stride` bytes
    // apart (0: 2 x width; else even and at least 2 x width). May be called
    // again for a new picture. Throws ToolError.
    void SetPicture(std::int32_t width, std::int32_t height, std::int32_t stride,
                    REFERENCE_TIME frameDuration);
    // Posterizes the picture in `data` where it lies (`size` bytes, whole
    // lines as set by SetPicture). The effect's own result: S_OK, E_POINTER,
    // DMO_E_TYPE_NOT_SET before SetPicture, E_NOINTERFACE if it has no
    // in-place processing.
    HRESULT ProcessInPlace(BYTE* data, DWORD size, REFERENCE_TIME start) noexcept;
    // The buffered path (ProcessInput / ProcessOutput) on the types of
    // SetPicture; throws ToolError before SetPicture.
    DmoStream& Buffered();

    IMediaObject* MediaObject() const { return m_mediaObject.Get(); }

    // Hands the effect the stored values (unless saving) and releases it
    // now, reporting a failure to read or restore them. The effect is
    // released either way.
    void Close();

private:
    void Restore();

    const EffectModule& m_module;
    ComPtr<IUnknown> m_effect;
    ComPtr<IMediaObject> m_mediaObject;
    ComPtr<IMediaObjectInPlace> m_inPlace;
    std::unique_ptr<DmoStream> m_stream;
    ComPtr<IMediaParams> m_params;
    ComPtr<ILumisect> m_lumisect;
    ComPtr<IEffectEnable> m_enable;
    ParameterValues m_loaded;
    bool m_changed = false;
    bool m_save = false;
};

} // namespace lumisect::host
