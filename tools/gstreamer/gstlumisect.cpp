// The GStreamer element "lumisect": a video filter on 8-bit Y'CbCr that runs
// the luma of each buffer in place through the effect module, which it loads
// itself and drives only through the module's exports and interfaces. YUY2
// and YVYU go to the effect as they are; the other formats pass their luma
// alone through the host's luma path, chroma and alpha left where they lie.
#ifndef PACKAGE
#define PACKAGE "lumisect"
#endif

#include "gstreamer/controls.h"
#include "gstreamer/frame_plan.h"
#include "host/effect_session.h"
#include "host/errors.h"
#include "host/luma_path.h"
#include "host/module.h"
#include "host/plugin_support.h"

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef LUMISECT_VERSION
// Fallback for a build that passes no version; the value ends up in the plug-in description at the
// bottom.
#define LUMISECT_VERSION "0"
#endif
// Where the module lies relative to the plug-in's directory when installed.
#ifndef LUMISECT_PLUGIN_TO_LIBDIR
#define LUMISECT_PLUGIN_TO_LIBDIR ".."
#endif

namespace lumisect::gst {
namespace {

// What lives from start() to stop(), touched only by the thread that
// changes the state and, while streaming, the streaming thread.
struct Stream {
    // Declared in the order they are built from one another. Members are destroyed in reverse, so
    // deleting the Element without a prior ReleaseEffect still drops the luma path, then the
    // session, then the module.
    std::unique_ptr<host::EffectModule> module;
    std::unique_ptr<host::EffectSession> session;
    std::unique_ptr<host::LumaPath> luma;
    // What the effect is set up for: the negotiated format's route (none
    // before caps) and its picture.
    const lumisect::gst::TakenFormat* format = nullptr;
    // Width and height are zero while no picture is set up, which includes the time after the
    // effect has refused one.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The line distance the session was last set up for. The luma route leaves it at 0 and reads
    // the stride from each frame instead.
    std::int32_t stride = 0;
    // Written by SetInfo before either Configure function runs, and used again when a buffer's
    // stride forces a new setup in the middle of the stream.
    std::int64_t frameDuration = 0;
    std::vector<BYTE> lastLine; // for a buffer that ends inside its last line
    // Stays set until the next Start. While it is set, TransformFrameIp refuses frames and Stop
    // does not keep the run's values.
    bool failed = false;
};

// Controls carries its own lock, so property calls may reach it while frames flow. Stream has none
// and depends on the thread rule above, so property code must not touch it.
struct Element {
    Controls controls;
    Stream stream;
};

} // namespace
} // namespace lumisect::gst

G_BEGIN_DECLS

#define GST_TYPE_LUMISECT (gst_lumisect_get_type())
G_DECLARE_FINAL_TYPE(GstLumisect, gst_lumisect, GST, LUMISECT, GstVideoFilter)

struct _GstLumisect {
    // Must stay the first member: GObject casts treat a pointer to the instance as a pointer to
    // its parent type.
    GstVideoFilter parent;
    // GObject runs no C++ constructors: the members live behind a pointer.
    lumisect::gst::Element* impl;
};

G_END_DECLS

G_DEFINE_TYPE(GstLumisect, gst_lumisect, GST_TYPE_VIDEO_FILTER)

GST_DEBUG_CATEGORY_STATIC(gst_lumisect_debug);
// The GST_INFO_OBJECT and GST_ELEMENT_ERROR calls below log to this category, so the define has to
// come before them.
#define GST_CAT_DEFAULT gst_lumisect_debug

namespace {

using lumisect::gst::Element;
using lumisect::gst::FramePlan;
using lumisect::gst::LumaRoute;
using lumisect::gst::Stream;
using lumisect::gst::TakenFormat;
namespace host = lumisect::host;
namespace fs = std::filesystem;

// GObject reserves property id 0, so PROP_0 holds that place and the real ids start at 1.
enum Property {
    PROP_0,
    PROP_SCALE,
    PROP_INTENSITY,
    PROP_BYPASS,
    PROP_SAVE,
    PROP_MODULE,
};

// Builds the template caps from kTakenFormats, the same table SetInfo searches, so an entry added
// there is both offered and accepted. The list begins "YUY2, YVYU, UYVY", in table order.
std::string CapsString() {
    std::string formats;
    for (const TakenFormat& f : lumisect::gst::kTakenFormats)
        formats += std::string(formats.empty() ? "" : ", ") + f.name;
    return "video/x-raw, format = (string) { " + formats +
           " }, width = (int) [ 1, max ], height = (int) [ 1, max ], "
           "framerate = (fraction) [ 0, max ]";
}

// For error texts, which may be needed while no format is set.
const char* FormatName(const Stream& s) {
    return s.format ? s.format->name : "(none)";
}

// Usable from gst_lumisect_init until Finalize, which deletes the Element and clears the pointer.
Element& Impl(gpointer object) {
    return *GST_LUMISECT(object)->impl;
}

// The module property, then LUMISECT_MODULE, then the places relative to
// the plug-in. Throws ToolError naming where it looked.
std::string ResolveModule(const std::string& property) {
    // The address of a function compiled into this plug-in tells DirectoryOf which binary is
    // meant, rather than the application that loaded it.
    return host::FindPluginModule(
        property, host::DirectoryOf(reinterpret_cast<void*>(&gst_lumisect_get_type)),
        LUMISECT_PLUGIN_TO_LIBDIR, "beside the plug-in", "the module property or LUMISECT_MODULE");
}

// Hands the recorded property changes to the effect. False after posting an
// error.
bool ApplyChanges(GstLumisect* self) {
    // Called at the end of Start and before each buffer. Without a session it returns before
    // TakeChanges, so recorded changes stay pending.
    Stream& s = self->impl->stream;
    if (!s.session)
        return true;
    // This empties the pending record. If a setter below throws, the remaining changes are not
    // tried again; the next Start rebuilds the record from the property values.
    const lumisect::gst::ControlChanges changes = self->impl->controls.TakeChanges();
    if (!changes.Any())
        return true;
    try {
        if (changes.scale)
            s.session->SetScale(*changes.scale);
        if (changes.intensity)
            s.session->SetIntensity(*changes.intensity);
        // The effect gets the bypass before the element's passthrough follows below, so a refused
        // bypass leaves the passthrough as it was.
        if (changes.bypass)
            s.session->SetBypass(*changes.bypass);
    } catch (const host::ToolError& e) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("The effect refused a setting."),
                          ("%s", e.what()));
        // BeforeTransform drops the return value, so this flag is what makes TransformFrameIp turn
        // away a frame that reaches it after a refused setting.
        s.failed = true;
        return false;
    }
    // Passthrough: no copy and no call for a bypassed buffer. Takes the
    // object lock itself, so no lock of ours is held here.
    if (changes.bypass)
        gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), *changes.bypass);
    return true;
}

// The effect goes before the module it came from.
void ReleaseEffect(Stream& s) {
    // Resetting an empty pointer does nothing, so this can run on a fresh element, after a load
    // that stopped halfway and twice in a row.
    s.luma.reset();
    s.session.reset();
    s.module.reset();
    s.lastLine.clear();
    // clear() keeps the capacity; this asks for the memory back while the element is stopped.
    s.lastLine.shrink_to_fit();
}

// Sets the session up for the packed route. SetInfo calls it with the stride from the caps,
// TransformFrameIp with a buffer's own stride when that differs. s.frameDuration must already be
// current.
bool ConfigurePicture(GstLumisect* self, std::int32_t width, std::int32_t height,
                      std::int32_t stride) {
    Stream& s = self->impl->stream;
    try {
        s.session->SetPicture(width, height, stride, s.frameDuration);
    } catch (const host::ToolError& e) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("The effect refused %s %dx%d with lines %d bytes apart.", FormatName(s),
                           width, height, stride),
                          ("%s", e.what()));
        // Zeroed so that the fields do not go on describing the previous picture after a refusal.
        s.width = s.height = s.stride = 0;
        return false;
    }
    s.width = width;
    s.height = height;
    s.stride = stride;
    // One full stride, because TransformFrameIp passes s.stride bytes of it to the effect. The
    // zero fill gives the padding behind the picture bytes a defined value.
    s.lastLine.assign(static_cast<std::size_t>(stride), 0);
    return true;
}

bool ConfigureLuma(GstLumisect* self, std::int32_t width, std::int32_t height) {
    Stream& s = self->impl->stream;
    // Cleared before the attempt, so a throw leaves no picture behind. On success the stride stays
    // 0, as TransformLuma takes it from the frame.
    s.width = s.height = s.stride = 0;
    try {
        s.luma->SetPicture(width, height, s.frameDuration);
    } catch (const host::ToolError& e) {
        GST_ELEMENT_ERROR(
            self, CORE, NEGOTIATION,
            ("The effect refused the luma of %s %dx%d.", FormatName(s), width, height),
            ("%s", e.what()));
        return false;
    }
    s.width = width;
    s.height = height;
    s.lastLine.clear();
    return true;
}

// Loads the module and builds the session and luma path from it, then merges the effect's loaded
// values with the properties and sends the result to the effect. A failure on the way releases
// what was built and returns FALSE.
gboolean Start(GstBaseTransform* trans) {
    GstLumisect* self = GST_LUMISECT(trans);
    Element& e = *self->impl;
    Stream& s = e.stream;
    ReleaseEffect(s);
    // Declared outside the try so the handler can tell two failures apart: still empty means no
    // module was found, filled means the module at that path could not be used.
    std::string path;
    try {
        path = ResolveModule(e.controls.Module());
        s.module = std::make_unique<host::EffectModule>(path);
        s.session = std::make_unique<host::EffectSession>(*s.module);
        s.luma = std::make_unique<host::LumaPath>(*s.session);
    } catch (const host::ToolError& err) {
        // Any of the three constructions may have thrown, so some of the pointers can already be
        // filled.
        ReleaseEffect(s);
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Cannot use the effect module: %s", err.what()),
                          ("module: %s", path.empty() ? "(not found)" : path.c_str()));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "effect module %s", path.c_str());
    s.failed = false;
    s.format = nullptr;
    s.width = s.height = s.stride = 0;
    const host::ParameterValues loaded = s.session->Loaded();
    // Must come before ApplyChanges, which sends the pending set built here. With scale set to 30
    // and 80 loaded for an unset intensity, the effect is sent scale 30 and the intensity property
    // now reads 80.
    e.controls.Start(loaded.scale, loaded.intensity);
    // Set directly because Controls::Start makes a bypass pending only when it is on. Without this
    // line an element restarted with bypass off would keep the passthrough of its earlier run.
    gst_base_transform_set_passthrough(trans, e.controls.Bypass());
    if (!ApplyChanges(self)) {
        ReleaseEffect(s);
        return FALSE;
    }
    return TRUE;
}

// Settles the stored settings in a fixed order: mark the values as kept, read them, close the
// session, check the store, and release the module last. Problems are posted as warnings and the
// stop still succeeds.
gboolean Stop(GstBaseTransform* trans) {
    GstLumisect* self = GST_LUMISECT(trans);
    Element& e = *self->impl;
    Stream& s = e.stream;
    if (s.session) {
        // The tool's policy: the run's values are undone at release unless
        // asked to keep them, and then only after a run without failure.
        std::optional<host::ParameterValues> kept;
        try {
            if (e.controls.Save() && !s.failed) {
                s.session->KeepValues();
                // Read while the session is still open; the copy is what the store is compared
                // with after Close.
                kept = s.session->Current();
            }
            // Closed here rather than left to ReleaseEffect, so that a ToolError can be caught and
            // posted as a warning.
            s.session->Close();
        } catch (const host::ToolError& err) {
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS,
                                ("Could not restore the effect's stored settings."),
                                ("%s", err.what()));
        }
        // The effect says nothing when its store refuses the values: look.
        if (kept) {
            // Needs the module still loaded, so it has to stay ahead of ReleaseEffect.
            const std::string problem = host::KeptValuesProblem(*s.module, *kept);
            if (!problem.empty())
                GST_ELEMENT_WARNING(self, RESOURCE, WRITE,
                                    ("The effect's settings were not saved."),
                                    ("%s", problem.c_str()));
        }
    }
    ReleaseEffect(s);
    return TRUE;
}

// Sets the effect up for newly negotiated caps. Only the input side is read, since the buffer is
// changed in place and keeps its format and size.
gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo*) {
    GstLumisect* self = GST_LUMISECT(filter);
    Stream& s = self->impl->stream;
    if (!s.session)
        return FALSE;
    // Stored first because both Configure functions read it from the stream state.
    s.frameDuration = host::FrameDuration(GST_VIDEO_INFO_FPS_N(in), GST_VIDEO_INFO_FPS_D(in));
    // The pad templates admit only these; anything else is a refusal too.
    s.format = lumisect::gst::FindTakenFormat(GST_VIDEO_INFO_NAME(in));
    // Luma must lie in plane 0 because AvailableFrom measures just that mapping. The distance
    // between samples varies with the format: 1 byte in I420, 2 in UYVY, 3 in v308 and 4 in AYUV.
    if (!s.format || GST_VIDEO_INFO_COMP_PLANE(in, 0) != 0 ||
        GST_VIDEO_INFO_COMP_DEPTH(in, 0) != 8 || GST_VIDEO_INFO_COMP_PSTRIDE(in, 0) < 1 ||
        GST_VIDEO_INFO_COMP_PSTRIDE(in, 0) > 4) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("The element cannot take %s.", GST_VIDEO_INFO_NAME(in)), (nullptr));
        // With no format set, TransformFrameIp refuses any frame that still arrives.
        s.format = nullptr;
        return FALSE;
    }
    const std::int32_t width = GST_VIDEO_INFO_WIDTH(in), height = GST_VIDEO_INFO_HEIGHT(in);
    // The packed route needs the stride now, as the session is set up with it; the luma route
    // leaves it to each frame.
    const bool ok = s.format->route == LumaRoute::Packed
                        ? ConfigurePicture(self, width, height, GST_VIDEO_INFO_PLANE_STRIDE(in, 0))
                        : ConfigureLuma(self, width, height);
    return ok ? TRUE : FALSE;
}

// The base class calls this ahead of its passthrough decision, so switching bypass on or off takes
// effect with this very buffer, even while earlier ones are passing through.
void BeforeTransform(GstBaseTransform* trans, GstBuffer* buffer) {
    GstLumisect* self = GST_LUMISECT(trans);
    // Controlled properties take their values for this buffer's time.
    const GstClockTime streamTime =
        gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    // A buffer without a timestamp, or outside the segment, has no stream time; controlled
    // properties then keep their last values.
    if (GST_CLOCK_TIME_IS_VALID(streamTime))
        gst_object_sync_values(GST_OBJECT(self), streamTime);
    // Has to follow the sync, which goes through SetProperty and merely records the new values in
    // Controls.
    ApplyChanges(self);
}

// Shared by the size checks of both routes and of TransformIp. It posts the error, marks the run
// as failed and returns the flow value, so a caller can return its result directly.
GstFlowReturn TooSmall(GstLumisect* self, const char* format, std::size_t available,
                       std::size_t needed, std::int32_t width, std::int32_t height,
                       std::int32_t stride) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("A buffer is too small for its picture."),
                      ("%zu bytes for %s %dx%d with lines %d bytes apart, which needs %zu",
                       available, format, width, height, stride, needed));
    self->impl->stream.failed = true;
    return GST_FLOW_ERROR;
}

// Without a video meta GstVideoFilter maps only a buffer that holds the caps'
// whole frame, and passes a smaller one on unprocessed with a mere warning:
// here it ends the stream, as a short buffer with a meta does.
GstFlowReturn TransformIp(GstBaseTransform* trans, GstBuffer* buffer) {
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    // Before negotiation in_info describes nothing to compare with. Buffers with a video meta
    // carry their own layout and are measured after mapping, in TransformFrameIp or TransformLuma.
    if (filter->negotiated && !gst_buffer_get_video_meta(buffer)) {
        const GstVideoInfo* info = &filter->in_info;
        const std::size_t size = gst_buffer_get_size(buffer);
        // The size covers all planes, not luma alone: I420 at 640x480 needs 460800 bytes.
        if (size < GST_VIDEO_INFO_SIZE(info))
            return TooSmall(GST_LUMISECT(trans), GST_VIDEO_INFO_NAME(info), size,
                            GST_VIDEO_INFO_SIZE(info), GST_VIDEO_INFO_WIDTH(info),
                            GST_VIDEO_INFO_HEIGHT(info), GST_VIDEO_INFO_PLANE_STRIDE(info, 0));
    }
    // The parent maps the buffer and calls TransformFrameIp. It is reached through the parent
    // class because this function took its place in our own.
    return GST_BASE_TRANSFORM_CLASS(gst_lumisect_parent_class)->transform_ip(trans, buffer);
}

// Bytes mapped for plane 0 from `data` on; 0 if `data` lies outside them.
std::size_t AvailableFrom(const GstVideoFrame* frame, const BYTE* data) {
    const auto* mapped = static_cast<const BYTE*>(frame->map[0].data);
    const std::size_t mappedSize = frame->map[0].size;
    // A pointer right at the end is accepted and gives 0. With 16 bytes mapped and data one byte
    // in, 15 remain.
    return data >= mapped && data <= mapped + mappedSize
               ? mappedSize - static_cast<std::size_t>(data - mapped)
               : 0;
}

// Marks the run as failed too, so later frames are turned away without calling the effect again.
GstFlowReturn EffectFailed(GstLumisect* self, HRESULT hr) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The effect failed on a buffer."),
                      ("IMediaObjectInPlace::Process failed (%s)", host::HresultText(hr).c_str()));
    self->impl->stream.failed = true;
    return GST_FLOW_ERROR;
}

REFERENCE_TIME StartOf(const GstVideoFrame* frame) {
    const GstClockTime pts = GST_BUFFER_PTS(frame->buffer);
    return lumisect::gst::ToReferenceTime(pts, GST_CLOCK_TIME_IS_VALID(pts));
}

// The luma samples alone, where they lie in this buffer's layout.
GstFlowReturn TransformLuma(GstLumisect* self, GstVideoFrame* frame) {
    Stream& s = self->impl->stream;
    // This pointer already includes the component's offset: in UYVY it is the second byte of the
    // plane, and the available bytes are counted from there.
    auto* luma = static_cast<BYTE*>(GST_VIDEO_FRAME_COMP_DATA(frame, 0));
    const std::int32_t stride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 0);
    const std::int32_t step = GST_VIDEO_FRAME_COMP_PSTRIDE(frame, 0);
    const std::size_t available = AvailableFrom(frame, luma);
    // UYVY at 4x2 with stride 8 and step 2 needs 8 + (3 * 2 + 1) = 15 bytes, exactly what is left
    // of 16 mapped bytes after the one-byte offset.
    const std::uint64_t needed = lumisect::gst::LumaBytesNeeded(s.width, s.height, stride, step);
    // Tested before the size, because a need of 0 would pass the comparison below with any buffer.
    if (needed == 0) {
        // Only a video meta can describe such lines.
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("A buffer's lines overlap."),
                          ("%s %dx%d with lines %d bytes apart and samples %d bytes apart",
                           FormatName(s), s.width, s.height, stride, step));
        s.failed = true;
        return GST_FLOW_ERROR;
    }
    if (needed > available)
        return TooSmall(self, FormatName(s), available, static_cast<std::size_t>(needed), s.width,
                        s.height, stride);
    // The same pointer and stride are given twice, as the samples are rewritten where they lie.
    const host::LumaLines lines{luma, stride, luma, stride, step};
    const HRESULT hr = s.luma->Process(lines, StartOf(frame));
    return FAILED(hr) ? EffectFailed(self, hr) : GST_FLOW_OK;
}

GstFlowReturn TransformFrameIp(GstVideoFilter* filter, GstVideoFrame* frame) {
    GstLumisect* self = GST_LUMISECT(filter);
    Stream& s = self->impl->stream;
    // After one failure this ends the following frames quietly; the error message was posted when
    // the flag was set.
    if (s.failed || !s.session || !s.format)
        return GST_FLOW_ERROR;
    if (s.format->route == LumaRoute::LumaLines)
        return TransformLuma(self, frame);

    // Upstream's video meta may lay this buffer's lines out differently.
    const std::int32_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    // On success s.stride takes the new value, so later buffers with the same layout skip the
    // setup. The scratch line is resized along with it.
    if (stride != s.stride && !ConfigurePicture(self, s.width, s.height, stride)) {
        s.failed = true;
        return GST_FLOW_NOT_NEGOTIATED;
    }

    // Plane 0 runs from its first byte to the end of the memory mapped for it.
    auto* data = static_cast<BYTE*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    const std::size_t available = AvailableFrom(frame, data);
    // s.stride equals this frame's stride by now, so the plan and the session agree on where lines
    // start.
    const FramePlan plan = lumisect::gst::PlanFrame(available, s.width, s.height, s.stride);
    if (plan.kind == FramePlan::Kind::TooSmall) {
        // The last line needs only its picture bytes.
        const std::size_t needed =
            static_cast<std::size_t>(s.stride) * (s.height - 1) + host::Yuy2LineBytes(s.width);
        return TooSmall(self, FormatName(s), available, needed, s.width, s.height, s.stride);
    }

    const REFERENCE_TIME start = StartOf(frame);
    HRESULT hr = s.session->ProcessInPlace(data, plan.bodyBytes, start);
    // Skipped when the body has failed. Both calls carry the same start time, as they are parts of
    // one frame.
    if (SUCCEEDED(hr) && plan.kind == FramePlan::Kind::ShortLastLine) {
        // The last line lacks its padding: give the effect a whole line.
        const std::size_t line = host::Yuy2LineBytes(s.width);
        BYTE* last = data + plan.lastLineOffset;
        // Copies the picture bytes alone; reading a whole stride would run past the end of the
        // mapped memory.
        std::memcpy(s.lastLine.data(), last, line);
        hr = s.session->ProcessInPlace(s.lastLine.data(), static_cast<DWORD>(s.stride), start);
        // The result returns to the buffer only after success, again without the padding, for
        // which the buffer has no room.
        if (SUCCEEDED(hr))
            std::memcpy(last, s.lastLine.data(), line);
    }
    return FAILED(hr) ? EffectFailed(self, hr) : GST_FLOW_OK;
}

// Records the value and returns without calling the effect, so it can run on an application thread
// during streaming. ApplyChanges passes scale, intensity and bypass on before the next buffer.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    Element& e = Impl(object);
    switch (id) {
    case PROP_SCALE:
        e.controls.SetScale(g_value_get_int(value));
        break;
    case PROP_INTENSITY:
        e.controls.SetIntensity(g_value_get_int(value));
        break;
    case PROP_BYPASS:
        e.controls.SetBypass(g_value_get_boolean(value) != FALSE);
        break;
    case PROP_SAVE:
        e.controls.SetSave(g_value_get_boolean(value) != FALSE);
        break;
    case PROP_MODULE: {
        const char* path = g_value_get_string(value);
        // A null string is how GObject passes an unset path, and std::string must not be built
        // from null; the empty string takes its place.
        e.controls.SetModule(path ? path : "");
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const Element& e = Impl(object);
    switch (id) {
    case PROP_SCALE:
        g_value_set_int(value, e.controls.Scale());
        break;
    case PROP_INTENSITY:
        g_value_set_int(value, e.controls.Intensity());
        break;
    case PROP_BYPASS:
        g_value_set_boolean(value, e.controls.Bypass());
        break;
    case PROP_SAVE:
        g_value_set_boolean(value, e.controls.Save());
        break;
    case PROP_MODULE: {
        const std::string path = e.controls.Module();
        // Turns the empty path back into null, matching the property's default. The value takes
        // its own copy, so the local string may go.
        g_value_set_string(value, path.empty() ? nullptr : path.c_str());
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

void Finalize(GObject* object) {
    GstLumisect* self = GST_LUMISECT(object);
    // Also destroys a Stream that still holds an effect, in the member order described there.
    delete self->impl;
    self->impl = nullptr;
    // Chained up last, since the parent's finalize tears down the instance that self points to.
    G_OBJECT_CLASS(gst_lumisect_parent_class)->finalize(object);
}

} // namespace

static void gst_lumisect_class_init(GstLumisectClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter = GST_VIDEO_FILTER_CLASS(klass);

    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;

    // Controllable lets control bindings drive these three properties, which is what the sync in
    // BeforeTransform relies on.
    const auto live = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                               GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object, PROP_SCALE,
        g_param_spec_int("scale", "Scale",
                         "Share of each line, in per cent counted from its right end, that is "
                         "posterized. Unless set, the element takes the stored value when it "
                         "starts and reports it from then on",
                         0, 100, lumisect::gst::kDefaultScale, live));
    g_object_class_install_property(
        object, PROP_INTENSITY,
        g_param_spec_int("intensity", "Intensity",
                         "How strongly luma is posterized, in per cent (intensity / 13 low bits "
                         "cleared). Unless set, the element takes the stored value when it "
                         "starts and reports it from then on",
                         0, 100, lumisect::gst::kDefaultIntensity, live));
    g_object_class_install_property(
        object, PROP_BYPASS,
        g_param_spec_boolean("bypass", "Bypass",
                             "Pass buffers through untouched, without copying them and without "
                             "calling the effect",
                             FALSE, live));
    // Not controllable: Stop reads it once, so the value in force at that moment decides.
    g_object_class_install_property(
        object, PROP_SAVE,
        g_param_spec_boolean(
            "save", "Save settings",
            "The effect stores scale and intensity when the element stops. Off: the stored "
            "values are put back, so a run's values apply to that run only. On: the values "
            "in force are kept as the stored ones, unless the run failed",
            FALSE,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                     GST_PARAM_MUTABLE_PLAYING)));
    // Start reads the path once, so a change made later waits for the next start.
    g_object_class_install_property(
        object, PROP_MODULE,
        g_param_spec_string("module", "Effect module",
                            "Path of liblumisect.so; unset: LUMISECT_MODULE, else the module "
                            "installed with the plug-in. Loaded when the element starts",
                            nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));

    gst_element_class_set_static_metadata(
        element, "Lumisect luma posterizer", "Filter/Effect/Video",
        "Posterizes the luma of 8-bit Y'CbCr video in place through the Lumisect effect module, "
        "chroma and alpha untouched; scale and intensity not set take the effect's stored "
        "settings",
        "Lumisect developers");
    // Both pads share one caps set, because in-place work cannot change format or size.
    GstCaps* caps = gst_caps_from_string(CapsString().c_str());
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    // Each template holds its own reference, so the local one is dropped once both exist.
    gst_caps_unref(caps);

    trans->start = Start;
    trans->stop = Stop;
    trans->before_transform = BeforeTransform;
    // Replaces GstVideoFilter's own function, which TransformIp still calls once its size check
    // has passed.
    trans->transform_ip = TransformIp;
    // Bypassed buffers are not handed to the effect at all.
    trans->transform_ip_on_passthrough = FALSE;
    filter->set_info = SetInfo;
    filter->transform_frame_ip = TransformFrameIp;
}

static void gst_lumisect_init(GstLumisect* self) {
    // Runs for each new instance, so the properties have their defaults before the first
    // SetProperty; Finalize deletes the object.
    self->impl = new lumisect::gst::Element();
}

static gboolean PluginInit(GstPlugin* plugin) {
    // The category must exist before anything logs to it. The rank of none below keeps
    // autoplugging from choosing the element, so pipelines have to name it.
    GST_DEBUG_CATEGORY_INIT(gst_lumisect_debug, "lumisect", 0, "Lumisect luma posterizer");
    // Registration only: the module is loaded when an element starts.
    return gst_element_register(plugin, "lumisect", GST_RANK_NONE, GST_TYPE_LUMISECT);
}

// The macro also uses PACKAGE, which is why the top of the file supplies one when the build does
// not.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lumisect,
                  "Luma posterizing video effect over the Lumisect module", PluginInit,
                  LUMISECT_VERSION, "Proprietary", "lumisect", "Lumisect")
