/*
 * Carries out a parsed command: a run, the demo, or work on the settings and the registration. A
 * run takes one of two paths: RunMedia hands a whole job to the remuxer, which calls the effect
 * back, while RunPipeline pulls YUY2 frames through the effect in its own loop. Both apply the
 * chosen values without storing them, put their outputs in place, and only then go through
 * FinishRun, which stores the values if asked and closes the session. Failures travel as
 * ToolError; the normal ways out return kExitOk.
 */
#include "lumisect/pipeline.h"

#include "host/errors.h"
#include "lumisect/effect_list.h"
#include "lumisect/luma_effect.h"
#include "lumisect/preview.h"
#include "lumisect/progress.h"
#include "lumisect/remux.h"
#include "lumisect/store_check.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace lumisect::host {

namespace {

constexpr std::int32_t kDemoWidth = 640;
constexpr std::int32_t kDemoHeight = 360;

std::unique_ptr<VideoSink> OpenSink(const Command& c, const std::string& output,
                                    const VideoFormat& format) {
    // Without an output there is no sink, and the caller takes the null pointer to mean that only
    // a preview is wanted.
    if (output.empty())
        return nullptr;
    if (c.rawOutput)
        return CreateRawSink(output, Yuy2FrameBytes(format));
    return CreateMediaSink(output, c.codec, c.container, format, c.encoder);
}

// The run's values, none of them kept yet: they are kept only once the run
// has succeeded.
void ApplyForRun(EffectSession& session, const Command& c) {
    EffectChoices choices = c.effect;
    choices.save = false;
    session.Apply(choices);
}

// The run's close, once its output is in place: its values kept if asked,
// and the effect released.
RunReport FinishRun(const EffectModule& module, EffectSession& session, const Command& c,
                    RunReport report, std::chrono::steady_clock::time_point begin) {
    // The values and the store's mark are both taken while the session is still open; the check
    // after Close() works from them.
    const ParameterValues kept = session.Current();
    if (c.effect.save)
        session.KeepValues();
    const StoreMark mark = MarkStore();
    session.Close();
    // The outputs are already in place here, so the message says so first: a failure to store the
    // values does not undo the run.
    if (c.effect.save)
        CheckSettingsStored(module, kept, mark, "the output is complete, but ");
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return report;
}

} // namespace

// Runs frames from `source` through the effect, to a sink, a preview or both. `output` and
// `previewPath` are used in place of the names in `c`, which lets the demo choose its own.
RunReport RunPipeline(const EffectModule& module, VideoSource& source, const Command& c,
                      const std::string& output, const std::string& previewPath,
                      bool showProgress) {
    const VideoFormat& format = source.Format();
    EffectSession session(module);
    ApplyForRun(session, c);
    // The picture's format goes to the session before the buffers are made, as their sizes are
    // asked of the stream.
    session.SetPicture(format.width, format.height,
                       static_cast<std::int32_t>(Yuy2LineBytes(format.width)),
                       FrameDuration(format));
    DmoStream& stream = session.Buffered();

    // Every buffer is made once, here; the loop allocates nothing.
    // Two outputs take turns: the sink may still be writing the last one.
    HostBuffer in(stream.FrameBytes());
    HostBuffer outputs[2] = {HostBuffer(stream.OutputCapacity()),
                             HostBuffer(stream.OutputCapacity())};
    std::unique_ptr<VideoSink> sink = OpenSink(c, output, format);
    std::unique_ptr<Preview> preview;
    if (!previewPath.empty())
        preview = std::make_unique<Preview>(previewPath, format.width, format.height);

    // Only a preview asked for: one frame is enough.
    std::int64_t limit = c.frames;
    // With no sink, a limit of -1 (all) or 500 becomes 1, while 0 stays 0 and ends in the error
    // for a run without frames.
    if (!sink && (limit < 0 || limit > 1))
        limit = 1;
    // The total is for the progress display only. With 300 frames expected and a limit of 100 it
    // is 100; with an unknown length it is the limit, or stays negative if there is none.
    std::int64_t total = format.expectedFrames;
    if (limit >= 0 && (total < 0 || total > limit))
        total = limit;
    Progress progress(stderr, showProgress, total);

    const auto begin = std::chrono::steady_clock::now();
    RunReport report;
    FrameTime time;
    bool inPlace = true;
    // An interrupt is noticed between frames, so the frame in hand is finished first.
    while ((limit < 0 || report.frames < limit) && !g_interrupted.load()) {
        // A lent frame is used without a copy. A null with `inPlace` still true is the end of the
        // input; a null with it turned false means the source cannot lend, so this same round
        // falls back to Read(), and later rounds go straight there.
        std::uint8_t* lent = inPlace ? source.ReadInPlace(time, inPlace) : nullptr;
        if (lent) {
            in.Lend(lent, stream.FrameBytes());
        } else if (inPlace || !source.Read(in.Data(), time)) {
            break;
        }
        in.SetLengthDirect(stream.FrameBytes());
        // Frames 0, 2, 4 use the first buffer and 1, 3, 5 the second, so the next Transform() does
        // not overwrite the frame last handed to the sink.
        HostBuffer& out = outputs[report.frames % 2];
        FrameTime made = stream.Transform(in, time, out);
        if (!made.valid)
            made = time; // the effect gave no time: keep the input's
        if (sink)
            sink->Write(out.Data(), made);
        // Frames are offered until the preview says it has captured one; it gets both the input
        // and the output picture.
        if (preview && !preview->Captured())
            preview->Capture(in.Data(), out.Data());
        ++report.frames;
        progress.Update(report.frames);
    }
    progress.Done(report.frames);
    if (const std::int64_t n = source.Concealed(); n > 0)
        std::fprintf(stderr, "lumisect: %lld damaged picture%s concealed\n",
                     static_cast<long long>(n), n == 1 ? "" : "s");
    // Tested before anything is finished or committed, so an interrupted run does not go on to put
    // its outputs in place or store its values.
    if (g_interrupted.load())
        throw ToolError("interrupted", kExitInterrupted);
    if (report.frames == 0)
        throw ToolError(c.start > 0 ? "no frames at or after the start time"
                                    : "the input holds no frames");
    stream.Finish();
    // The picture is made before the video is committed: a failure leaves neither.
    std::unique_ptr<PendingFile> picture = preview ? preview->WritePending() : nullptr;
    // If this throws, `picture` is destroyed uncommitted and its destructor removes any temporary
    // file.
    if (sink)
        sink->Finish();
    if (picture)
        picture->Commit();
    return FinishRun(module, session, c, report, begin);
}

// The path from media file to media file. RunMediaJob drives the reading and writing and calls the
// effect through SessionLumaEffect, which works on the session made here, so the session is
// declared first and outlives it.
RunReport RunMedia(const EffectModule& module, const Command& c, bool showProgress) {
    MediaJob job;
    job.input = c.input;
    job.output = c.output;
    job.codec = c.codec;
    job.encoder = c.encoder;
    job.conceal = c.conceal;
    job.container = c.container;
    job.start = c.start;
    job.zeroStart = c.zeroStart;
    job.frames = c.frames;
    job.threads = c.threads;
    job.videoStream = c.videoStream;
    job.noAudio = c.noAudio;
    job.copyAudio = c.copyAudio;
    job.noSubtitles = c.noSubtitles;
    job.noData = c.noData;
    EffectSession session(module);
    ApplyForRun(session, c);
    SessionLumaEffect effect(session, c.preview, showProgress);
    const auto begin = std::chrono::steady_clock::now();
    RunReport report;
    report.frames = RunMediaJob(job, effect);
    effect.Done(report.frames);
    // The picture was written before the video was committed; a failure leaves neither.
    if (std::unique_ptr<PendingFile> picture = effect.TakePicture())
        picture->Commit();
    return FinishRun(module, session, c, report, begin);
}

namespace {

// Applies the values given, if there are any, and prints those the session then holds. They are
// read before Close(), and the store is checked only when a scale or an intensity was given.
int ShowSettings(const EffectModule& module, const Command& c, std::FILE* out, std::FILE* err) {
    EffectSession session(module);
    session.Apply(c.effect);
    const ParameterValues v = session.Current();
    const StoreMark mark = MarkStore();
    session.Close();
    if (c.effect.scale || c.effect.intensity)
        CheckSettingsStored(module, v, mark);
    std::fprintf(out, "Scale %d\nIntensity %d\n", static_cast<int>(v.scale),
                 static_cast<int>(v.intensity));
    // A store the effect could not read gives it its defaults: say so,
    // rather than let them pass for stored values.
    if (const std::string trouble = StoreTrouble(); !trouble.empty())
        std::fprintf(err, "lumisect: %s; these are the values the effect starts with\n",
                     trouble.substr(2).c_str());
    return kExitOk;
}

int ListEffects(std::FILE* out, std::FILE* err) {
    const auto effects = ListVideoEffects();
    for (const RegisteredEffect& e : effects)
        std::fprintf(out, "%s  %s\n", e.clsid.c_str(),
                     e.name.empty() ? "(no name)" : e.name.c_str());
    // The note goes to `err`, so a script reading `out` sees an empty list; having no effects is
    // not an error.
    if (effects.empty())
        std::fprintf(err, "lumisect: no video effects are registered\n");
    return kExitOk;
}

int Register(const EffectModule& module, bool registering, std::FILE* err) {
    const HRESULT hr = registering ? module.Register() : module.Unregister();
    if (FAILED(hr))
        throw ToolError(std::string(registering ? "DllRegisterServer" : "DllUnregisterServer") +
                        " failed (" + HresultText(hr) + ")" + StoreWriteTrouble());
    // A success code alone is not enough for registering: the result is checked too. Unregistering
    // relies on its code.
    if (registering)
        CheckRegistered(module);
    std::fprintf(err, "lumisect: %s %s\n", registering ? "registered" : "unregistered",
                 module.Path().c_str());
    return kExitOk;
}

int RunDemo(const EffectModule& module, const Command& c, bool terminal, std::FILE* err) {
    // A copy, so that the defaults below fill only what the user left open. With `save` set,
    // FinishRun stores these values too, defaults included.
    Command demo = c;
    // A clip that shows the effect: the right half, luma in 8 levels.
    if (!demo.effect.scale)
        demo.effect.scale = 50;
    if (!demo.effect.intensity)
        demo.effect.intensity = 65;
    std::error_code ec;
    std::filesystem::create_directories(c.outDir, ec);
    // The error code is tested, not the returned bool, which is also false when the folder already
    // exists.
    if (ec)
        throw ToolError("cannot create " + c.outDir + ": " + ec.message());
    const std::string video = c.outDir + "/demo.mkv";
    const std::string picture = c.outDir + "/demo.png";
    const std::unique_ptr<VideoSource> source =
        MakeDemoSource(kDemoWidth, kDemoHeight, demo.frames);
    const RunReport r = RunPipeline(module, *source, demo, video, picture, terminal);
    std::fprintf(err, "lumisect: wrote %s (%lld frames) and %s\n", video.c_str(),
                 static_cast<long long>(r.frames), picture.c_str());
    return kExitOk;
}

// Replacing stays silent for scripts; a person at a terminal is told.
void SayWhatIsReplaced(const Command& c, std::FILE* err) {
    if (!::isatty(::fileno(err)))
        return;
    for (const std::string& name : {c.output, c.preview}) {
        std::error_code ec;
        // With `ec` a missing or unreachable name gives false instead of throwing. Pipes and
        // devices are not announced, as they are written to and not replaced.
        if (!name.empty() && name != "-" && std::filesystem::is_regular_file(name, ec))
            std::fprintf(err, "lumisect: %s exists and is replaced when the run is complete\n",
                         name.c_str());
    }
}

int Run(const Command& c, bool terminal) {
    // The input first: a missing file is the likelier mistake to report.
    // A media file to a media file keeps every stream and the picture's own
    // format; the rest goes through packed YUY2 frames.
    const bool remux = !c.raw && !c.rawOutput && !c.output.empty();
    // Stays null when remuxing, where RunMedia passes the input's name on in its job; only the
    // YUY2 path below may dereference it.
    std::unique_ptr<VideoSource> source;
    if (!remux)
        source = c.raw ? OpenRawSource(c.input, *c.raw, c.start)
                       : OpenMediaSource(c.input, c.start, c.conceal);
    EffectModule module(FindModule(c.module));
    if (remux)
        RunMedia(module, c, terminal);
    else
        RunPipeline(module, *source, c, c.output, c.preview, terminal);
    return kExitOk;
}

} // namespace

int Execute(const Command& c, std::FILE* out, std::FILE* err) {
    if (c.action == Action::Message) {
        std::fputs(c.message.c_str(), out);
        return kExitOk;
    }
    // Progress is shown only when `err` is a terminal and the user did not ask for quiet.
    const bool terminal = !c.quiet && ::isatty(::fileno(err));
    if (c.action == Action::Run) {
        SayWhatIsReplaced(c, err);
        return Run(c, terminal);
    }
    // Found and loaded for the remaining actions alike. Messages returned earlier and need no
    // module; a run finds its own, after opening any YUY2 source.
    EffectModule module(FindModule(c.module));
    switch (c.action) {
    case Action::Settings:
        return ShowSettings(module, c, out, err);
    case Action::ListEffects:
        return ListEffects(out, err);
    case Action::Register:
    case Action::Unregister:
        return Register(module, c.action == Action::Register, err);
    case Action::Demo:
        return RunDemo(module, c, terminal, err);
    // Both were dealt with above; they are listed so that the switch names every action.
    case Action::Run:
    case Action::Message:
        break;
    }
    return kExitOk;
}

} // namespace lumisect::host
