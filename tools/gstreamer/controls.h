// The element's property values as the application sees them, and what the
// streaming thread still has to hand to the effect. Setters run on the
// application's threads and only record; the streaming thread takes the
// changes before its next frame. Every member is safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace lumisect::gst {

inline constexpr int kDefaultScale = 100;
inline constexpr int kDefaultIntensity = 100;

struct ControlChanges {
    std::optional<int> scale;
    std::optional<int> intensity;
    std::optional<bool> bypass;
    bool Any() const { return scale || intensity || bypass; }
};

class Controls {
public:
    void SetScale(int value);
    void SetIntensity(int value);
    void SetBypass(bool value);
    void SetSave(bool value);
    void SetModule(std::string path);

    int Scale() const;
    int Intensity() const;
    bool Bypass() const;
    bool Save() const;
    std::string Module() const;

    // At start: values the application did not set become the ones the
    // effect loaded; the ones it set are pending for the effect, and so is
    // a bypass, so that the effect's switch matches it.
    void Start(int loadedScale, int loadedIntensity);
    // What changed since the last call (or since Start).
    ControlChanges TakeChanges();

private:
    mutable std::mutex m_lock;
    int m_scale = kDefaultScale;
    int m_intensity = kDefaultIntensity;
    bool m_scaleSet = false;
    bool m_intensitySet = false;
    bool m_bypass = false;
    bool m_save = false;
    std::string m_module;
    ControlChanges m_pending;
};

} // namespace lumisect::gst
