#include "lumisect/options.h"

#include "lumisect/errors.h"

#include <CLI/CLI.hpp>
#include <filesystem>

namespace lumisect::host {

namespace {

constexpr const char* kSettingsNote =
    "Stored settings: the effect keeps Scale and Intensity in its settings store. A run uses\n"
    "the stored values unless --scale or --intensity is given; those apply to the run only and\n"
    "the stored values are put back before the effect is released, unless --save is given.\n"
    "'lumisect settings' shows the stored values; 'lumisect settings --scale S --intensity I'\n"
    "stores new ones.\n";

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The same file under two names (./x, a link, a hard link) counts as one.
bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty() || a == "-" || b == "-")
        return false;
    if (a == b)
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

void AddEffectOptions(CLI::App& app, Command& c, bool withBypass) {
    app.add_option("--scale", c.effect.scale,
                   "Per cent of each line, from its right end, that is posterized (0-100)")
        ->check(CLI::Range(0, 100));
    app.add_option("--intensity", c.effect.intensity,
                   "How many low luma bits are cleared: intensity / 13 of them (0-100)")
        ->check(CLI::Range(0, 100));
    if (withBypass) {
        app.add_flag("--bypass", c.effect.bypass,
                     "Switch the effect off: frames pass through unchanged");
        app.add_flag("--save", c.effect.save,
                     "Keep the given --scale and --intensity as the stored settings");
    }
}

} // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
    Command c;
    CLI::App app{"Posterizes the luma of video through the Lumisect effect.\n", "lumisect"};
    app.footer(std::string("\nInput is any video the FFmpeg libraries read, or raw YUY2 with "
                           "--raw WxH[@fps] ('-' reads standard input).\n"
                           "Output is FFV1 in Matroska unless --codec or the file name says "
                           "otherwise; raw YUY2 with\n"
                           "--codec raw, a .yuy2 name or '-' (standard output). Time stamps "
                           "carry from input to output.\n\n") +
               kSettingsNote);
    app.set_version_flag("--version", std::string("lumisect ") + LUMISECT_VERSION);
    app.add_option("input", c.input, "Input video file, or '-'");
    app.add_option("output", c.output, "Output video file, or '-'");
    std::string raw, start;
    app.add_option("--raw", raw, "Read raw YUY2 of this size (and rate, default 25)")
        ->type_name("WxH[@FPS]");
    app.add_option("--codec", c.codec, "Encoder for the output, or 'raw' (default ffv1)");
    app.add_option("--format", c.container, "Container for the output (default: by file name)");
    app.add_option("--frames", c.frames, "Process at most N frames")->check(CLI::PositiveNumber);
    app.add_option("--start", start, "Skip to this time (seconds or HH:MM:SS.m)");
    app.add_option("--preview", c.preview, "Write one frame, before and after, to FILE.png");
    AddEffectOptions(app, c, true);
    bool listEffects = false;
    app.add_flag("--list-effects", listEffects, "List the video effects registered in the store");
    app.add_option("--module", c.module, "The effect module (default: beside the program)")
        ->envname("LUMISECT_MODULE");
    app.add_flag("-q,--quiet", c.quiet, "No progress line");

    CLI::App* demo = app.add_subcommand("demo", "Run a built-in clip through the effect into "
                                                "out/demo.mkv and out/demo.png");
    demo->add_option("--out-dir", c.outDir, "Where to write (default out)");
    demo->add_option("--frames", c.frames, "Length of the clip (default 100)")
        ->check(CLI::PositiveNumber);
    AddEffectOptions(*demo, c, false);

    CLI::App* settings =
        app.add_subcommand("settings", "Show the stored Scale and Intensity; store new ones");
    AddEffectOptions(*settings, c, false);
    CLI::App* reg = app.add_subcommand("register", "Register the module in the store");
    CLI::App* unreg = app.add_subcommand("unregister", "Remove the module from the store");
    app.require_subcommand(0, 1);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        c.action = Action::Message;
        c.message = app.help();
        return c;
    } catch (const CLI::CallForAllHelp&) {
        c.action = Action::Message;
        c.message = app.help("", CLI::AppFormatMode::All);
        return c;
    } catch (const CLI::CallForVersion&) {
        c.action = Action::Message;
        c.message = std::string("lumisect ") + LUMISECT_VERSION + "\n";
        return c;
    } catch (const CLI::ParseError& e) {
        throw ToolError(std::string(e.what()) + " (see lumisect --help)", kExitUsage);
    }

    if (demo->parsed()) {
        c.action = Action::Demo;
        if (c.frames < 0)
            c.frames = 100;
        return c;
    }
    if (settings->parsed()) {
        c.action = Action::Settings;
        c.effect.save = true;
        return c;
    }
    if (reg->parsed() || unreg->parsed()) {
        c.action = reg->parsed() ? Action::Register : Action::Unregister;
        return c;
    }
    if (listEffects) {
        c.action = Action::ListEffects;
        return c;
    }

    if (c.input.empty())
        throw ToolError("no input given (see lumisect --help)", kExitUsage);
    if (c.output.empty() && c.preview.empty())
        throw ToolError("nothing to write: give an output file or --preview FILE.png", kExitUsage);
    if (!raw.empty())
        c.raw = ParseRawVideo(raw);
    if (!start.empty())
        c.start = ParseStartTime(start);
    c.rawOutput = c.codec == "raw" || c.output == "-" || EndsWith(c.output, ".yuy2");
    if (c.output == "-" && c.codec != "ffv1" && c.codec != "raw")
        throw ToolError("standard output takes raw YUY2 only, not --codec " + c.codec, kExitUsage);
    if (SameFile(c.output, c.input))
        throw ToolError("the output and the input are the same file " + c.input, kExitUsage);
    if (SameFile(c.preview, c.input))
        throw ToolError("the preview and the input are the same file " + c.input, kExitUsage);
    if (SameFile(c.preview, c.output))
        throw ToolError("the preview and the output are the same file " + c.output, kExitUsage);
    return c;
}

} // namespace lumisect::host
