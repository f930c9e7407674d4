// The OBS filter's work, apart from its registration: the effect module as
// the plug-in loaded it, and one filter on one source. libobs calls
// Video() on its video thread and Update() on the UI thread; the two meet
// only in the pending values, under a lock.
#pragma once

#include "host/effect_session.h"
#include "host/luma_path.h"
#include "host/module.h"

#include <obs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumisect::obs {

inline constexpr const char* kFilterId = "lumisect_filter";
inline constexpr const char* kScale = "scale";
inline constexpr const char* kIntensity = "intensity";
inline constexpr const char* kEnabled = "enabled";

// The effect module for every filter of the plug-in, loaded once. Without
// it the filters pass frames unchanged.
struct Plugin {
    std::unique_ptr<host::EffectModule> module;
    std::string problem; // why there is no module

    // Finds and opens the module for a plug-in whose code holds `address`
    // (candidates in order: explicit, LUMISECT_MODULE, the installed library
    // folder, beside the plug-in, the system's library folder).
    static std::unique_ptr<Plugin> Load(const std::string& explicitPath, const void* address);
};

struct Values {
    int scale = 100;
    int intensity = 100;
    bool enabled = true;
    bool operator==(const Values&) const = default;
};

// The values the settings hold (0..100; defaults where unset).
Values ValuesFrom(obs_data_t* settings);

// Defaults for a new filter: the effect's stored Scale and Intensity (100
// and 100 without a module or store), switched on.
void SetDefaults(const Plugin& plugin, obs_data_t* settings);

// How a frame format reaches the effect.
enum class Route { InPlace, Luma, Pass };
struct FormatRoute {
    Route route = Route::Pass;
    int offset = 0; // of the first luma byte in plane 0
    int step = 1;   // bytes from one luma sample to the next
};
FormatRoute RouteOf(video_format format);

class Filter {
public:
    // `name` names the filter in log lines. Never throws: a filter without
    // an effect passes frames unchanged.
    Filter(const Plugin& plugin, std::string name, const Values& values) noexcept;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    // Releases the effect, which keeps the stored settings as they are.
    ~Filter();

    // From the UI thread: the values for the next frame.
    void Update(const Values& values);

    // From the video thread: posterizes the frame's luma where it lies and
    // returns it. A frame the effect cannot take goes on unchanged.
    obs_source_frame* Video(obs_source_frame* frame) noexcept;

    bool HasEffect() const { return m_session != nullptr; }

private:
    struct Picture {
        video_format format = VIDEO_FORMAT_NONE;
        std::uint32_t width = 0, height = 0, linesize = 0;
        bool operator==(const Picture&) const = default;
    };
    void ApplyValues();
    HRESULT Process(obs_source_frame* frame, const FormatRoute& route);
    void Configure(const Picture& picture, const FormatRoute& route);
    void ReportOnce(const std::string& key, int level, const std::string& message);

    std::string m_name;
    const Plugin& m_plugin;

    std::mutex m_pendingLock;
    Values m_pending;

    // The video thread's own (and the destructor's).
    std::mutex m_lock;
    std::unique_ptr<host::EffectSession> m_session;
    std::unique_ptr<host::LumaPath> m_luma;
    std::optional<Values> m_inForce;
    std::optional<Picture> m_picture;
    bool m_lineByLine = false;
    std::vector<BYTE> m_line; // one line as whole pixel pairs
    std::set<std::string> m_reported;
};

} // namespace lumisect::obs
