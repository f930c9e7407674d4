/*
 * Runs OBS inside the test process and carries single pictures through a real filter chain.
 * StartObs must succeed before a FilteredSource is made, and StopObs comes after the last one is
 * gone. Push gives OBS a frame with a timestamp of its own and sleeps until the capturing filter,
 * called on an OBS thread, has stored a frame with that timestamp. The two sides meet in Capture,
 * under its lock; the log has a separate lock because OBS writes it from several threads.
 */
#include "obs/obs_host.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <util/base.h>
#include <util/platform.h>

#include <X11/Xlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace lumisect::testing::obs {

namespace {

constexpr const char* kSourceId = "lumisect_test_source";
constexpr const char* kCaptureId = "lumisect_test_capture";
// An upper limit for a frame that never arrives; Push returns as soon as the capture has it.
constexpr auto kWait = std::chrono::seconds(10);

std::mutex g_logLock;
std::vector<std::string> g_log;
Display* g_display = nullptr;

// OBS calls this from whichever thread logs, hence the lock around g_log. Text beyond 4095
// characters is cut off. Lower levels are more severe, so the comparison sends errors and warnings
// to stderr as well.
void LogHandler(int level, const char* format, va_list args, void*) {
    char line[4096];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard guard(g_logLock);
    g_log.emplace_back(line);
    if (level <= LOG_WARNING)
        std::fprintf(stderr, "obs: %s\n", line);
}

// What the capturing filter saw last.
struct Capture {
    // Guards timestamp and picture, which are written on an OBS thread and read by Push.
    std::mutex lock;
    std::condition_variable seen;
    // Zero means no frame yet. Push waits for times taken from the clock, so it does not mistake
    // this for its frame.
    std::uint64_t timestamp = 0;
    Picture picture;
};

const char* CaptureName(void*) {
    return "capture";
}
void* CaptureCreate(obs_data_t*, obs_source_t*) {
    // Belongs to the filter until CaptureDestroy deletes it, so Push may use it as long as
    // m_capture is held.
    return new Capture;
}
void CaptureDestroy(void* data) {
    delete static_cast<Capture*>(data);
}
// Copies the frame before taking the lock, then publishes copy and timestamp together. A waiter
// that sees its timestamp therefore also sees the picture that goes with it. The frame is returned
// untouched so that OBS carries on with it.
obs_source_frame* CaptureVideo(void* data, obs_source_frame* frame) {
    auto* capture = static_cast<Capture*>(data);
    Picture got{frame->format, frame->width, frame->height, {}};
    got.planes = PlaneShapes(frame->format, frame->width, frame->height);
    for (std::size_t p = 0; p < got.planes.size(); ++p) {
        Plane& plane = got.planes[p];
        plane.stride = frame->linesize[p];
        // A missing plane or a line too short for its picture bytes empties the result, so the
        // comparison fails with a message and nothing is read out of bounds.
        if (!frame->data[p] || plane.stride < plane.bytes) {
            got.planes.clear();
            break;
        }
        plane.data.assign(frame->data[p], frame->data[p] + std::size_t{plane.stride} * plane.lines);
    }
    {
        std::lock_guard guard(capture->lock);
        capture->picture = std::move(got);
        capture->timestamp = frame->timestamp;
    }
    capture->seen.notify_all();
    return frame;
}

const char* SourceName(void*) {
    return "camera";
}
void* SourceCreate(obs_data_t*, obs_source_t* source) {
    // The test source has no state, so its own handle serves as its data and SourceDestroy has
    // nothing to free.
    return source;
}
void SourceDestroy(void*) {}

// Must run after obs_startup and before the first FilteredSource, which creates both types by
// their ids.
void RegisterTestTypes() {
    obs_source_info source{};
    source.id = kSourceId;
    source.type = OBS_SOURCE_TYPE_INPUT;
    source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    source.get_name = SourceName;
    source.create = SourceCreate;
    source.destroy = SourceDestroy;
    obs_register_source(&source);

    obs_source_info capture{};
    capture.id = kCaptureId;
    capture.type = OBS_SOURCE_TYPE_FILTER;
    capture.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    capture.get_name = CaptureName;
    capture.create = CaptureCreate;
    capture.destroy = CaptureDestroy;
    capture.filter_video = CaptureVideo;
    obs_register_source(&capture);
}

} // namespace

std::vector<Plane> PlaneShapes(video_format format, std::uint32_t width, std::uint32_t height) {
    // Rounds up, so an odd last column or line still has chroma: 75x21 gives 38 and 11.
    const std::uint32_t halfW = (width + 1) / 2, halfH = (height + 1) / 2;
    auto plane = [](std::uint32_t bytes, std::uint32_t lines) {
        Plane p;
        p.bytes = bytes;
        p.lines = lines;
        // The tightest stride, as a starting value: RandomPicture adds the padding and
        // CaptureVideo puts in the frame's own line size.
        p.stride = bytes;
        return p;
    };
    switch (format) {
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_UYVY:
        return {plane(2 * width, height)};
    case VIDEO_FORMAT_AYUV:
        return {plane(4 * width, height)};
    case VIDEO_FORMAT_Y800:
        return {plane(width, height)};
    case VIDEO_FORMAT_NV12:
        // U and V alternate in one plane, hence two bytes per pair: 76 bytes a line for a width of
        // 75.
        return {plane(width, height), plane(2 * halfW, halfH)};
    case VIDEO_FORMAT_I420:
        return {plane(width, height), plane(halfW, halfH), plane(halfW, halfH)};
    case VIDEO_FORMAT_I40A:
        return {plane(width, height), plane(halfW, halfH), plane(halfW, halfH),
                plane(width, height)};
    case VIDEO_FORMAT_I422:
        return {plane(width, height), plane(halfW, height), plane(halfW, height)};
    case VIDEO_FORMAT_I42A:
        return {plane(width, height), plane(halfW, height), plane(halfW, height),
                plane(width, height)};
    case VIDEO_FORMAT_I444:
        return {plane(width, height), plane(width, height), plane(width, height)};
    case VIDEO_FORMAT_YUVA:
        return {plane(width, height), plane(width, height), plane(width, height),
                plane(width, height)};
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_RGBA:
        return {plane(4 * width, height)};
    case VIDEO_FORMAT_I010:
        return {plane(2 * width, height), plane(2 * halfW, halfH), plane(2 * halfW, halfH)};
    case VIDEO_FORMAT_P010:
        // Samples take two bytes here, so a chroma pair takes four: 128 bytes a line for a width
        // of 64.
        return {plane(2 * width, height), plane(4 * halfW, halfH)};
    default:
        // A format not listed has no planes, and its picture would look like a time-out to the
        // caller. A new format under test needs a case above.
        return {};
    }
}

Picture RandomPicture(video_format format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pad, std::uint32_t seed) {
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same picture in
    // each run and a reported difference can be reproduced.
    std::mt19937 random(seed);
    Picture picture{format, width, height, PlaneShapes(format, width, height)};
    for (Plane& plane : picture.planes) {
        plane.stride = plane.bytes + pad;
        plane.data.resize(std::size_t{plane.stride} * plane.lines);
        for (auto& b : plane.data)
            b = static_cast<std::uint8_t>(random());
    }
    return picture;
}

void StartObs(const std::string& plugin, const std::string& data) {
    // Installed first, so that what OBS and the plug-in say while starting is kept; tests search
    // for those lines.
    base_set_log_handler(LogHandler, nullptr);
    g_display = XOpenDisplay(nullptr);
    if (!g_display)
        throw std::runtime_error("no X display (DISPLAY is not set or Xvfb is not running)");
    // Platform and display have to be set before obs_startup, which builds on them.
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(g_display);
    if (!obs_startup("en-US", nullptr, nullptr))
        throw std::runtime_error("obs_startup failed");
    obs_video_info ovi{};
    ovi.graphics_module = "libobs-opengl";
    ovi.fps_num = 60;
    ovi.fps_den = 1;
    ovi.base_width = ovi.output_width = 320;
    ovi.base_height = ovi.output_height = 240;
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BILINEAR;
    if (const int rc = obs_reset_video(&ovi); rc != OBS_VIDEO_SUCCESS)
        throw std::runtime_error("obs_reset_video failed (" + std::to_string(rc) + ")");
    RegisterTestTypes();
    obs_module_t* module = nullptr;
    if (const int rc = obs_open_module(&module, plugin.c_str(), data.c_str()); rc != MODULE_SUCCESS)
        throw std::runtime_error("obs_open_module " + plugin + " failed (" + std::to_string(rc) +
                                 ")");
    // Opening only loads the library; this call runs the plug-in's own load function, where it
    // registers its filter.
    if (!obs_init_module(module))
        throw std::runtime_error("obs_init_module " + plugin + " failed");
}

void StopObs() {
    // Gives up the main view's reference to a source before OBS shuts down. The display is closed
    // last because OBS draws through it until then.
    obs_set_output_source(0, nullptr);
    obs_shutdown();
    if (g_display)
        XCloseDisplay(g_display);
    g_display = nullptr;
}

std::vector<std::string> LogLines() {
    std::lock_guard guard(g_logLock);
    return g_log;
}

FilteredSource::FilteredSource(obs_data_t* filterSettings, bool withFilter) {
    m_source = obs_source_create_private(kSourceId, "camera", nullptr);
    // Unbuffered, OBS shows the newest frame at once and does not hold it back to match its
    // timestamp.
    obs_source_set_async_unbuffered(m_source, true);
    // Filters run from the first added to the last: ours, then the capture.
    if (withFilter) {
        m_filter = obs_source_create_private("lumisect_filter", "lumisect", filterSettings);
        obs_source_filter_add(m_source, m_filter);
    }
    m_capture = obs_source_create_private(kCaptureId, "capture", nullptr);
    obs_source_filter_add(m_source, m_capture);
    // Channel 0 is the main view and holds one source, so a newer FilteredSource takes the place
    // of an older one.
    obs_set_output_source(0, m_source);
}

FilteredSource::~FilteredSource() {
    obs_set_output_source(0, nullptr);
    // Takes the view away first, then the filters, then the source. Removing a filter drops the
    // source's reference and the release drops the one from creation. m_filter is null when the
    // source was made without our filter.
    for (obs_source_t* filter : {m_capture, m_filter}) {
        if (filter) {
            obs_source_filter_remove(m_source, filter);
            obs_source_release(filter);
        }
    }
    obs_source_release(m_source);
}

Picture FilteredSource::Push(const Picture& picture) {
    obs_source_frame frame{};
    for (std::size_t p = 0; p < picture.planes.size() && p < MAX_AV_PLANES; ++p) {
        // The frame structure has no const pointers, but OBS copies the picture during
        // obs_source_output_video, so the caller's bytes are read and not written.
        frame.data[p] = const_cast<std::uint8_t*>(picture.planes[p].data.data());
        frame.linesize[p] = picture.planes[p].stride;
    }
    frame.width = picture.width;
    frame.height = picture.height;
    frame.format = picture.format;
    video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
                                frame.color_range_min, frame.color_range_max);
    // Times a frame apart at 60 fps, counted from now.
    m_time = m_time ? m_time + 16666667 : os_gettime_ns();
    frame.timestamp = m_time;

    auto* capture = static_cast<Capture*>(obs_obj_get_data(m_capture));
    obs_source_output_video(m_source, &frame);
    std::unique_lock lock(capture->lock);
    // The condition is tested before sleeping, so a frame that arrived before the lock was taken
    // is not missed.
    if (!capture->seen.wait_for(lock, kWait, [&] { return capture->timestamp == m_time; }))
        return {};
    return capture->picture;
}

} // namespace lumisect::testing::obs
