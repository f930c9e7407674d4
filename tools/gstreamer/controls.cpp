/*
 * Keeps two records under one mutex: the current property values, which the getters return, and
 * the changes TakeChanges has not yet handed over. Setting scale, intensity or bypass writes to
 * both; save and module never become pending. Start rebuilds the pending record, so it must run
 * before a run's first TakeChanges.
 */
#include "gstreamer/controls.h"

#include <utility>

namespace lumisect::gst {

void Controls::SetScale(int value) {
    std::lock_guard lock(m_lock);
    m_scale = value;
    m_scaleSet = true;
    m_pending.scale = value;
}

void Controls::SetIntensity(int value) {
    std::lock_guard lock(m_lock);
    m_intensity = value;
    m_intensitySet = true;
    m_pending.intensity = value;
}

void Controls::SetBypass(bool value) {
    std::lock_guard lock(m_lock);
    m_bypass = value;
    m_pending.bypass = value;
}

void Controls::SetSave(bool value) {
    std::lock_guard lock(m_lock);
    m_save = value;
}

void Controls::SetModule(std::string path) {
    std::lock_guard lock(m_lock);
    m_module = std::move(path);
}

int Controls::Scale() const {
    std::lock_guard lock(m_lock);
    return m_scale;
}

int Controls::Intensity() const {
    std::lock_guard lock(m_lock);
    return m_intensity;
}

bool Controls::Bypass() const {
    std::lock_guard lock(m_lock);
    return m_bypass;
}

bool Controls::Save() const {
    std::lock_guard lock(m_lock);
    return m_save;
}

std::string Controls::Module() const {
    std::lock_guard lock(m_lock);
    return m_module;
}

void Controls::Start(int loadedScale, int loadedIntensity) {
    std::lock_guard lock(m_lock);
    m_pending = {};
    // With 40 set and 100 loaded, 40 becomes pending; unset, the getter reports 100 and the flag
    // stays false, so the next Start adopts again.
    if (m_scaleSet)
        m_pending.scale = m_scale;
    else
        m_scale = loadedScale;
    if (m_intensitySet)
        m_pending.intensity = m_intensity;
    else
        m_intensity = loadedIntensity;
    // A new effect is switched on; only a bypass needs telling.
    if (m_bypass)
        m_pending.bypass = true;
}

ControlChanges Controls::TakeChanges() {
    std::lock_guard lock(m_lock);
    // Reading and clearing under one lock leaves no gap in which a setter's change could be lost.
    return std::exchange(m_pending, ControlChanges{});
}

} // namespace lumisect::gst
