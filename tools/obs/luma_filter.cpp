/*
 * Runs the effect over the luma of OBS frames, writing the result back into the frame's own
 * memory. For each frame, Filter::Video picks a route from the pixel format, brings the pending
 * values into force, sets the picture up again if it changed, and processes it. Packed YUY2-like
 * frames go straight to the effect session; other layouts go through LumaPath, which is built on
 * that same session. Update shares only m_pending with this path, and m_pendingLock is held just
 * for a copy, so a settings change does not wait for a frame to finish.
 */
#include "obs/luma_filter.h"

#include "host/errors.h"
#include "host/plugin_support.h"

#include <media-io/video-io.h>
#include <util/base.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

// Where the effect module lies relative to the plug-in's folder when
// installed, and the system's library folder (for a plug-in in the per-user
// folder beside a packaged module).
#ifndef LUMISECT_OBS_TO_LIBDIR
#define LUMISECT_OBS_TO_LIBDIR ".."
#endif
#ifndef LUMISECT_OBS_SYSTEM_LIBDIR
#define LUMISECT_OBS_SYSTEM_LIBDIR ""
#endif

namespace lumisect::obs {

namespace {

constexpr const char* kTag = "[obs-lumisect]";

// Clamps before narrowing, as settings are 64-bit: 4294967297 becomes 100 here, where a bare cast
// would wrap it to 1.
int Clamped(long long value) {
    return static_cast<int>(std::clamp<long long>(value, 0, 100));
}

} // namespace

// A failed search or open leaves `module` null and its reason in `problem`, so callers test
// `module` rather than the returned pointer. Exceptions from the steps before the try still reach
// the caller.
std::unique_ptr<Plugin> Plugin::Load(const std::string& explicitPath, const void* address) {
    auto plugin = std::make_unique<Plugin>();
    const std::filesystem::path dir = host::DirectoryOf(address);
    std::vector<std::filesystem::path> candidates =
        host::ModuleCandidates(dir, LUMISECT_OBS_TO_LIBDIR);
    if (*LUMISECT_OBS_SYSTEM_LIBDIR)
        candidates.emplace_back(std::filesystem::path(LUMISECT_OBS_SYSTEM_LIBDIR) /
                                "liblumisect.so");
    std::string path;
    try {
        path = host::FindModule(explicitPath, candidates,
                                "relative to the OBS plug-in's folder " + dir.string(),
                                "LUMISECT_MODULE");
        plugin->module = std::make_unique<host::EffectModule>(path);
    } catch (const std::exception& e) {
        plugin->problem = e.what();
    }
    return plugin;
}

Values ValuesFrom(obs_data_t* settings) {
    Values v;
    v.scale = Clamped(obs_data_get_int(settings, kScale));
    v.intensity = Clamped(obs_data_get_int(settings, kIntensity));
    v.enabled = obs_data_get_bool(settings, kEnabled);
    return v;
}

// If the read throws, the assignment to `stored` never happens and the initial 100 and 100 stand.
// These are libobs defaults, so they do not replace a value the user has set.
void SetDefaults(const Plugin& plugin, obs_data_t* settings) {
    host::ParameterValues stored{100, 100};
    if (plugin.module) {
        try {
            stored = host::ReadStoredValues(*plugin.module);
        } catch (const std::exception& e) {
            blog(LOG_WARNING, "%s cannot read the stored settings, defaults 100 and 100: %s", kTag,
                 e.what());
        }
    }
    obs_data_set_default_int(settings, kScale, Clamped(stored.scale));
    obs_data_set_default_int(settings, kIntensity, Clamped(stored.intensity));
    obs_data_set_default_bool(settings, kEnabled, true);
}

// Offset and step locate luma in plane 0: UYVY has it at bytes 1, 3, 5, AYUV at 2, 6, 10. The
// in-place route hands over whole lines and does not use them.
FormatRoute RouteOf(video_format format) {
    switch (format) {
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_YVYU: // luma where YUY2 has it
        return {Route::InPlace, 0, 2};
    case VIDEO_FORMAT_UYVY:
        return {Route::Luma, 1, 2};
    case VIDEO_FORMAT_AYUV: // V U Y A in memory
        return {Route::Luma, 2, 4};
    // These keep luma in a plane of its own, one byte a sample, so the chroma and alpha planes are
    // left alone.
    case VIDEO_FORMAT_NV12:
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I422:
    case VIDEO_FORMAT_I444:
    case VIDEO_FORMAT_Y800:
    case VIDEO_FORMAT_I40A:
    case VIDEO_FORMAT_I42A:
    case VIDEO_FORMAT_YUVA:
        return {Route::Luma, 0, 1};
    // Everything else, RGB and deeper samples included, gets the default route, Pass.
    default:
        return {};
    }
}

Filter::Filter(const Plugin& plugin, std::string name, const Values& values) noexcept
    : m_plugin(plugin), m_pending(values) {
    try {
        m_name = std::move(name);
        if (!plugin.module) {
            blog(LOG_WARNING, "%s '%s' passes frames unchanged: no effect module (%s)", kTag,
                 m_name.c_str(), plugin.problem.c_str());
            return;
        }
        m_session = std::make_unique<host::EffectSession>(*plugin.module);
        m_luma = std::make_unique<host::LumaPath>(*m_session);
    } catch (const std::exception& e) {
        // LumaPath was built on *m_session, so it goes first. The null session is what makes Video
        // return frames untouched and HasEffect report false.
        m_luma.reset();
        m_session.reset();
        blog(LOG_ERROR, "%s '%s' passes frames unchanged: the effect cannot be created: %s", kTag,
             m_name.c_str(), e.what());
    }
}

Filter::~Filter() {
    // Waits for a frame still being processed before the effect is taken down.
    std::lock_guard guard(m_lock);
    m_luma.reset();
    if (!m_session)
        return;
    // Close can throw, and an exception leaving a destructor would end the process. The session is
    // released below whether or not closing worked.
    try {
        m_session->Close();
    } catch (const std::exception& e) {
        blog(LOG_WARNING, "%s '%s': could not restore the effect's stored settings: %s", kTag,
             m_name.c_str(), e.what());
    }
    m_session.reset();
}

// Only stores the values; the next frame's ApplyValues passes them on. Of several updates between
// two frames, the last one counts.
void Filter::Update(const Values& values) {
    std::lock_guard guard(m_pendingLock);
    m_pending = values;
}

// Logs a key the first time it is inserted and stays silent for the filter's lifetime after that,
// or a lasting fault would write a line per frame. m_reported has no lock of its own: Video calls
// this holding m_lock.
void Filter::ReportOnce(const std::string& key, int level, const std::string& message) {
    if (m_reported.insert(key).second)
        blog(level, "%s '%s': %s", kTag, m_name.c_str(), message.c_str());
}

obs_source_frame* Filter::Video(obs_source_frame* frame) noexcept {
    if (!frame)
        return frame;
    std::lock_guard guard(m_lock);
    if (!m_session)
        return frame;
    const FormatRoute route = RouteOf(frame->format);
    const char* format = get_video_format_name(frame->format);
    if (route.route == Route::Pass) {
        ReportOnce(std::string("format ") + format, LOG_INFO,
                   std::string(format) +
                       " frames pass unchanged: the effect takes 8-bit Y'CbCr frames only");
        return frame;
    }
    std::string why;
    // Configure reports an unusable picture by throwing, and Video is noexcept, so an escaping
    // exception would end the process. Exceptions and failed HRESULTs both end up as text in
    // `why`.
    try {
        ApplyValues();
        const HRESULT hr = Process(frame, route);
        if (FAILED(hr))
            why = "processing failed (" + host::HresultText(hr) + ")";
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown failure";
    }
    if (!why.empty()) {
        const std::string picture = std::string(format) + " " + std::to_string(frame->width) + "x" +
                                    std::to_string(frame->height);
        // The key holds format, size and reason, so a new size or a different failure still gets
        // its own line.
        ReportOnce(picture + ": " + why, LOG_ERROR, picture + " frames pass unchanged: " + why);
    }
    return frame;
}

void Filter::ApplyValues() {
    Values values;
    {
        std::lock_guard guard(m_pendingLock);
        values = m_pending;
    }
    if (m_inForce && *m_inForce == values)
        return;
    // m_inForce stays empty while the setters run. If one throws, the next frame sees no known
    // state and sends all three values again; otherwise only changed ones are sent, so scale 40 to
    // 60 calls SetScale alone.
    const std::optional<Values> was = std::exchange(m_inForce, std::nullopt);
    if (!was || was->scale != values.scale)
        m_session->SetScale(values.scale);
    if (!was || was->intensity != values.intensity)
        m_session->SetIntensity(values.intensity);
    if (!was || was->enabled != values.enabled)
        m_session->SetBypass(!values.enabled);
    m_inForce = values;
}

void Filter::Configure(const Picture& picture, const FormatRoute& route) {
    // Cleared first and set again only at the end, so a setup that throws is tried afresh on the
    // next frame instead of passing for a finished one.
    m_picture.reset();
    // The width limit keeps even 4 bytes a pixel, the widest step in RouteOf, within a signed
    // 32-bit line length, and both limits make the casts below exact.
    if (picture.width == 0 || picture.height == 0 || picture.width > INT32_MAX / 4 ||
        picture.height > INT32_MAX)
        throw host::ToolError("no picture the effect can take");
    const auto width = static_cast<std::int32_t>(picture.width);
    const auto height = static_cast<std::int32_t>(picture.height);
    if (route.route == Route::InPlace) {
        const std::size_t lineBytes = host::Yuy2LineBytes(width);
        if (picture.linesize < 2 * std::size_t{picture.width})
            throw host::ToolError("lines " + std::to_string(picture.linesize) +
                                  " bytes apart are too short for the width");
        // The effect takes lines an even number of bytes apart, each holding
        // whole pixel pairs, and a size it can count: anything else goes
        // line by line through a scratch line.
        m_lineByLine = picture.linesize % 2 != 0 || picture.linesize < lineBytes ||
                       std::uint64_t{picture.linesize} * picture.height > UINT32_MAX;
        if (m_lineByLine) {
            // The effect is told of a picture one line high, because Process then calls it once
            // per line.
            m_session->SetPicture(width, 1, static_cast<std::int32_t>(lineBytes), 0);
            // Bytes that a short line cannot fill start at 0x80, the neutral value of 8-bit
            // chroma.
            m_line.assign(lineBytes, 0x80);
        } else {
            m_session->SetPicture(width, height, static_cast<std::int32_t>(picture.linesize), 0);
        }
    } else {
        // Bytes from the line's start through its last luma sample: UYVY at width 4 gives 1 + 3 *
        // 2 + 1 = 8.
        const std::uint64_t reach =
            std::uint64_t{static_cast<std::uint32_t>(route.offset)} +
            std::uint64_t{picture.width - 1} * static_cast<std::uint32_t>(route.step) + 1;
        if (picture.linesize < reach)
            throw host::ToolError("lines " + std::to_string(picture.linesize) +
                                  " bytes apart are too short for the width");
        m_luma->SetPicture(width, height, 0);
    }
    m_picture = picture;
}

HRESULT Filter::Process(obs_source_frame* frame, const FormatRoute& route) {
    if (!frame->data[0])
        return E_POINTER;
    // The line distance is part of the comparison, since a source may change it while format and
    // size stay the same.
    const Picture picture{frame->format, frame->width, frame->height, frame->linesize[0]};
    if (!m_picture || *m_picture != picture)
        Configure(picture, route);
    // OBS counts time in nanoseconds, the effect in 100 ns units.
    const auto start = static_cast<REFERENCE_TIME>(frame->timestamp / 100);
    const std::size_t stride = frame->linesize[0];
    if (route.route == Route::Luma) {
        // Address and stride are given twice below because the luma is rewritten where it lies.
        BYTE* luma = frame->data[0] + route.offset;
        const auto s = static_cast<std::ptrdiff_t>(stride);
        return m_luma->Process({luma, s, luma, s, route.step}, start);
    }
    // The byte count fits a DWORD here, as Configure sends larger pictures line by line.
    if (!m_lineByLine)
        return m_session->ProcessInPlace(frame->data[0], static_cast<DWORD>(stride * frame->height),
                                         start);
    // Only the picture's own bytes go back: a padded pixel's luma stays out.
    const std::size_t bytes = std::min(stride, m_line.size());
    const std::size_t back = std::min(stride, 2 * std::size_t{frame->width});
    for (std::uint32_t y = 0; y < frame->height; ++y) {
        BYTE* at = frame->data[0] + stride * y;
        std::memcpy(m_line.data(), at, bytes);
        const HRESULT hr =
            m_session->ProcessInPlace(m_line.data(), static_cast<DWORD>(m_line.size()), start);
        if (FAILED(hr))
            return hr;
        std::memcpy(at, m_line.data(), back);
    }
    return S_OK;
}

} // namespace lumisect::obs
