// The MLT filter "lumisect": takes MLT's 8-bit Y'CbCr images (packed 4:2:2,
// which is YUY2, and planar 4:2:0) and runs their luma in place through the
// effect module, which it loads itself and drives only through the module's
// exports and interfaces. One effect session per filter; MLT's threads take
// turns on it (see Stream).
#include "host/effect_session.h"
#include "host/errors.h"
#include "host/luma_path.h"
#include "host/module.h"
#include "host/plugin_support.h"
#include "mlt/filter_plan.h"

#include <framework/mlt.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Where the effect module lies relative to this file's folder when installed.
#ifndef LUMISECT_MLT_TO_LIBDIR
#define LUMISECT_MLT_TO_LIBDIR ".."
#endif

namespace {

namespace host = lumisect::host;
namespace fs = std::filesystem;
using lumisect::mlt::ImagePlan;

constexpr const char* kImpl = "_lumisect";

// One session for the filter's life. MLT calls get_image from several
// threads at once, each frame with its own values, while the effect holds
// one Scale and one Intensity: setting them and processing a frame happen
// under one lock. Measured against one session per thread, the lock costs
// nothing that shows in a render (the effect takes a small share of a
// frame's time), and it keeps one effect, so the stored settings have one
// owner.
struct Stream {
    std::mutex lock;
    std::unique_ptr<host::EffectModule> module;
    std::unique_ptr<host::EffectSession> session;
    std::unique_ptr<host::LumaPath> luma; // planar images' luma, over `session`
    host::ParameterValues loaded;
    std::optional<host::ParameterValues> inForce; // what the effect holds now
    // The picture the effect is set up for: its format and size.
    mlt_image_format format = mlt_image_none;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t frameDuration = 0;
    std::vector<BYTE> line; // an odd width's line as whole pixel pairs
    bool failed = false;
    bool reported = false;
};

std::string ResolveModule() {
    return host::FindPluginModule("", host::DirectoryOf(reinterpret_cast<void*>(&ResolveModule)),
                                  LUMISECT_MLT_TO_LIBDIR, "beside the MLT module",
                                  "LUMISECT_MODULE");
}

// The policy of the other hosts: the run's values are undone when the
// filter closes unless `save` is set, and then only after a run without
// failure.
void CloseStream(mlt_filter filter, Stream& s) {
    if (s.session) {
        std::optional<host::ParameterValues> kept;
        try {
            if (mlt_properties_get_int(MLT_FILTER_PROPERTIES(filter), "save") && !s.failed) {
                s.session->KeepValues();
                kept = s.session->Current();
            }
            s.session->Close();
        } catch (const std::exception& e) {
            mlt_log_warning(MLT_FILTER_SERVICE(filter),
                            "could not restore the effect's stored settings: %s\n", e.what());
        }
        if (kept) {
            const std::string problem = host::KeptValuesProblem(*s.module, *kept);
            if (!problem.empty())
                mlt_log_warning(MLT_FILTER_SERVICE(filter),
                                "the effect's settings were not saved: %s\n", problem.c_str());
        }
    }
    s.luma.reset();
    s.session.reset();
    s.module.reset();
}

void DestroyStream(void* data) {
    delete static_cast<Stream*>(data);
}

// MLT closes the filter's properties, and so this, when the filter closes.
void CloseFilter(mlt_filter filter) {
    auto* s = static_cast<Stream*>(
        mlt_properties_get_data(MLT_FILTER_PROPERTIES(filter), kImpl, nullptr));
    if (s) {
        std::lock_guard guard(s->lock);
        CloseStream(filter, *s);
    }
    filter->close = nullptr;
    filter->parent.close = nullptr;
    mlt_service_close(&filter->parent);
}

std::optional<int> Animated(mlt_properties props, const char* name, mlt_position position,
                            mlt_position length) {
    if (!mlt_properties_get(props, name))
        return std::nullopt;
    return mlt_properties_anim_get_int(props, name, position, length);
}

bool Takes(mlt_image_format format) {
    return format == mlt_image_yuv422 || format == mlt_image_yuv420p;
}

// What to ask of the frames before this filter: what the next service asked
// for when it is a format the filter takes, so that the filter changes none
// of MLT's own choices of format and scaling (a 4:2:0 render of a 4:2:0
// clip stays 4:2:0 throughout); else packed 4:2:2.
mlt_image_format Asked(mlt_image_format requested) {
    return Takes(requested) ? requested : mlt_image_yuv422;
}

// Sets the effect up for this image when it is not already. Throws ToolError.
void SetUp(Stream& s, const ImagePlan& plan, mlt_image_format format, std::int32_t width,
           std::int32_t height) {
    if (format == s.format && width == s.width && height == s.height)
        return;
    s.format = mlt_image_none;
    s.width = s.height = 0;
    if (format == mlt_image_yuv420p) {
        s.luma->SetPicture(width, height, s.frameDuration);
        s.line.clear();
    } else {
        s.session->SetPicture(width, plan.lineByLine ? 1 : height, plan.effectStride,
                              s.frameDuration);
        s.line.assign(plan.lineByLine ? static_cast<std::size_t>(plan.effectStride) : 0, 0);
    }
    s.format = format;
    s.width = width;
    s.height = height;
}

// Hands one frame's values and picture to the effect and processes the
// image. Called under the stream's lock. Throws ToolError.
HRESULT ProcessImage(Stream& s, const host::ParameterValues& values, mlt_image_format format,
                     BYTE* image, std::int32_t width, std::int32_t height, REFERENCE_TIME start) {
    const ImagePlan plan = lumisect::mlt::PlanImage(width, height);
    if (!plan.valid)
        return E_INVALIDARG;
    SetUp(s, plan, format, width, height);
    if (!s.inForce || s.inForce->scale != values.scale)
        s.session->SetScale(values.scale);
    if (!s.inForce || s.inForce->intensity != values.intensity)
        s.session->SetIntensity(values.intensity);
    s.inForce = values;

    // Planar 4:2:0: the luma plane comes first, lines `width` bytes apart;
    // the chroma planes after it are not touched.
    if (format == mlt_image_yuv420p)
        return s.luma->Process({image, width, image, width, 1}, start);
    if (!plan.lineByLine)
        return s.session->ProcessInPlace(image, static_cast<DWORD>(plan.stride) * height, start);
    const auto bytes = static_cast<std::size_t>(plan.stride);
    for (std::int32_t y = 0; y < height; ++y) {
        BYTE* at = image + bytes * static_cast<std::size_t>(y);
        std::memcpy(s.line.data(), at, bytes);
        const HRESULT hr =
            s.session->ProcessInPlace(s.line.data(), static_cast<DWORD>(plan.effectStride), start);
        if (FAILED(hr))
            return hr;
        std::memcpy(at, s.line.data(), bytes);
    }
    return S_OK;
}

int GetImage(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height,
             int) {
    auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
    mlt_properties props = MLT_FILTER_PROPERTIES(filter);
    *format = Asked(*format);
    const int error = mlt_frame_get_image(frame, image, format, width, height, 1);
    auto* s = static_cast<Stream*>(mlt_properties_get_data(props, kImpl, nullptr));
    if (error || !s || !*image)
        return error;

    std::lock_guard guard(s->lock);
    if (s->failed || !s->session)
        return 0;
    // MLT converts to what a filter asks for; a frame it could not convert
    // goes on as it is, with one message.
    if (!Takes(*format)) {
        if (!s->reported)
            mlt_log_error(MLT_FILTER_SERVICE(filter),
                          "got image format %s, not yuv422 or yuv420p\n",
                          mlt_image_format_name(*format));
        s->reported = true;
        return 0;
    }
    const mlt_position position = mlt_filter_get_position(filter, frame);
    const mlt_position length = mlt_filter_get_length2(filter, frame);
    const host::ParameterValues values{
        lumisect::mlt::ValueOnFrame(Animated(props, "scale", position, length),
                                    static_cast<int>(s->loaded.scale)),
        lumisect::mlt::ValueOnFrame(Animated(props, "intensity", position, length),
                                    static_cast<int>(s->loaded.intensity))};
    HRESULT hr = E_FAIL;
    std::string why;
    try {
        hr = ProcessImage(*s, values, *format, *image, *width, *height,
                          static_cast<REFERENCE_TIME>(position) * s->frameDuration);
        if (FAILED(hr))
            why = "IMediaObjectInPlace::Process failed (" + host::HresultText(hr) + ")";
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (why.empty())
        return 0;
    // The frame goes on unprocessed; one message, and nothing is saved.
    s->failed = true;
    if (!s->reported)
        mlt_log_error(MLT_FILTER_SERVICE(filter), "the effect failed on a %dx%d image: %s\n",
                      *width, *height, why.c_str());
    s->reported = true;
    return 0;
}

mlt_frame Process(mlt_filter filter, mlt_frame frame) {
    mlt_frame_push_service(frame, filter);
    mlt_frame_push_get_image(frame, GetImage);
    return frame;
}

mlt_properties Metadata(mlt_service_type, const char*, void* data) {
    char file[PATH_MAX];
    std::snprintf(file, sizeof file, "%s/lumisect/%s", mlt_environment("MLT_DATA"),
                  static_cast<const char*>(data));
    return mlt_properties_parse_yaml(file);
}

} // namespace

extern "C" {

mlt_filter filter_lumisect_init(mlt_profile profile, mlt_service_type, const char*, char*) {
    mlt_filter filter = mlt_filter_new();
    if (!filter)
        return nullptr;
    auto stream = std::make_unique<Stream>();
    std::string path;
    try {
        path = ResolveModule();
        stream->module = std::make_unique<host::EffectModule>(path);
        stream->session = std::make_unique<host::EffectSession>(*stream->module);
        stream->luma = std::make_unique<host::LumaPath>(*stream->session);
        stream->loaded = stream->session->Loaded();
    } catch (const std::exception& e) {
        mlt_log_error(nullptr, "[filter lumisect] cannot use the effect module%s%s: %s\n",
                      path.empty() ? "" : " ", path.c_str(), e.what());
        stream.reset();
        mlt_filter_close(filter);
        return nullptr;
    }
    if (profile)
        stream->frameDuration =
            host::FrameDuration(profile->frame_rate_num, profile->frame_rate_den);
    filter->process = Process;
    filter->close = CloseFilter;
    mlt_properties_set_data(MLT_FILTER_PROPERTIES(filter), kImpl, stream.release(), 0,
                            DestroyStream, nullptr);
    return filter;
}

__attribute__((visibility("default"))) MLT_REPOSITORY {
    MLT_REGISTER(mlt_service_filter_type, "lumisect", filter_lumisect_init);
    MLT_REGISTER_METADATA(mlt_service_filter_type, "lumisect", Metadata,
                          const_cast<char*>("filter_lumisect.yml"));
}

} // extern "C"
