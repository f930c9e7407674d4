/*
 * Turns the argument list into a checked Command, or throws a ToolError for a usage mistake. CLI11
 * binds flags and plain texts straight to the Command, while numbers, the raw size and the start
 * time are held as text and read after parsing. Help and version come back as a message for the
 * caller to show. Commands such as demo and settings return early, once options that belong to a
 * run have been refused. A run then goes through checks whose order matters, as the last of them
 * reads the raw-input and raw-output choices made by earlier ones.
 */
#include "lumisect/options.h"

#include "host/errors.h"
#include "lumisect/command_values.h"
#include "lumisect/output_checks.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdint>
#include <filesystem>

namespace lumisect::host {

namespace {

constexpr const char* kSettingsNote =
    "Stored settings: the effect keeps Scale and Intensity in its settings store. A run uses\n"
    "the stored values unless --scale or --intensity is given; those apply to the run only and\n"
    "the stored values are put back before the effect is released, unless --save is given.\n"
    "'lumisect settings' shows the stored values; 'lumisect settings --scale S --intensity I'\n"
    "stores new ones.\n";

// The length is compared first because the unsigned subtraction would wrap for a shorter s. Case
// counts: "OUT.YUY2" does not end with ".yuy2".
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Names whose extension says a container, which raw YUY2 is not.
bool HasContainerName(const std::string& name) {
    static const char* const kExtensions[] = {".mkv", ".mka", ".mks", ".webm", ".mp4",  ".m4v",
                                              ".mov", ".avi", ".nut", ".ts",   ".m2ts", ".mxf",
                                              ".ogv", ".ogg", ".flv", ".3gp",  ".mpg",  ".mpeg"};
    // Only the last extension counts, with A to Z lowered whatever the locale: "Clip.MKV" gives
    // ".mkv" and matches. A name without an extension gives an empty text, which matches nothing.
    std::string lower = std::filesystem::path(name).extension().string();
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    for (const char* e : kExtensions)
        if (lower == e)
            return true;
    return false;
}

// Standard output and .yuy2 names mean raw YUY2, and so does --codec raw; an
// explicit choice that says otherwise is refused rather than quietly dropped.
void CheckRawOutput(Command& c, bool codecGiven, bool formatGiven) {
    // An empty output, as in a run with only a preview, is not a raw name.
    const bool rawName = c.output == "-" || EndsWith(c.output, ".yuy2");
    const std::string where = c.output == "-" ? "standard output" : c.output;
    if (c.codec == "raw") {
        if (formatGiven)
            throw ToolError("--codec raw writes raw YUY2, which has no container: --format " +
                                c.container + " does not apply",
                            kExitUsage);
        // Only known container extensions are refused: with --codec raw, "out.bin" is accepted and
        // "out.mkv" is not.
        if (!c.output.empty() && !rawName && HasContainerName(c.output))
            throw ToolError("--codec raw writes raw YUY2, not the container " + c.output +
                                " names; give a .yuy2 name or leave --codec raw out",
                            kExitUsage);
        c.rawOutput = true;
        return;
    }
    // From here the codec is not "raw", so any codec given contradicts a raw name.
    if (rawName && codecGiven)
        throw ToolError(where + " takes raw YUY2 only, not --codec " + c.codec +
                            " (give a file name such as out.mkv)",
                        kExitUsage);
    if (rawName && formatGiven)
        throw ToolError(where + " takes raw YUY2 only, not --format " + c.container +
                            " (give a file name such as out.mkv)",
                        kExitUsage);
    // Without --codec raw the name alone decides: "out.yuy2" and "-" are raw, "out.mkv" is not.
    c.rawOutput = rawName;
}

// Numbers are read as text and checked here, so that a bad one gets a plain
// reason rather than the option library's.
struct NumberTexts {
    // An empty text stands for an option that was not given. The run and the commands bind their
    // options to the same fields, so each number is read in one place.
    std::string scale, intensity, frames, threads, videoStream, crf, bitRate;
    std::vector<std::string> encoderOptions;
};

// Returns the number within min and max, or throws with the option's name and the reason. A max of
// INT64_MAX means no upper bound, and the message then says "1 or more" instead of a range.
std::int64_t WholeNumber(const std::string& text, const char* option, std::int64_t min,
                         std::int64_t max) {
    std::int64_t value = 0;
    // The sign is taken off before the digits are read, so "-5" is reported as out of range and
    // not as no number. A lone "-" keeps its sign and goes to ReadDigits as it is.
    const bool negative = text.size() > 1 && text[0] == '-';
    if (!ReadDigits(negative ? text.substr(1) : text, value))
        throw ToolError(std::string(option) + ": '" + text + "' is not a whole number", kExitUsage);
    // INT64_MAX is kept as the mark of a number too large, so the highest value accepted is one
    // less.
    if (value == INT64_MAX)
        throw ToolError(std::string(option) + ": " + text + " is too large", kExitUsage);
    // Here value holds the digits without their sign, so negative has to be tested by itself; "-0"
    // is refused too. For --scale 101 the message ends in "101 is out of range (0 to 100)".
    if (negative || value < min || value > max) {
        const std::string range = max == INT64_MAX
                                      ? std::to_string(min) + " or more"
                                      : std::to_string(min) + " to " + std::to_string(max);
        throw ToolError(std::string(option) + ": " + text + " is out of range (" + range + ")",
                        kExitUsage);
    }
    return value;
}

// A quality as encoders take it: a plain number, a point allowed. Its range
// is the encoder's, which says so when it refuses one.
void ReadEncoderSettings(const NumberTexts& t, EncoderSettings& e) {
    if (!t.crf.empty()) {
        // One point is taken out and the rest must be digits: "23.5" is tested as "235", while
        // "1.2.3" still has a point left and fails. A point at either end would vanish in the same
        // way, so ".5" and "5." are refused by the tests on the first and last characters.
        std::string digits = t.crf;
        if (const std::size_t point = digits.find('.'); point != std::string::npos)
            digits.erase(point, 1);
        std::int64_t ignored = 0;
        if (!ReadDigits(digits, ignored) || t.crf.front() == '.' || t.crf.back() == '.')
            throw ToolError("--crf: '" + t.crf + "' is not a number", kExitUsage);
        // The text is passed on as typed, so no rounding comes between the user and the encoder.
        e.crf = t.crf;
    }
    if (!t.bitRate.empty()) {
        e.bitRate = ParseBitRate(t.bitRate);
        e.bitRateText = t.bitRate;
    }
    for (const std::string& option : t.encoderOptions) {
        // The split is at the first '=', so a value may hold more of them: "x264-params=keyint=50"
        // gives the key "x264-params" and the value "keyint=50". An empty key is refused, an empty
        // value is not.
        const std::size_t equals = option.find('=');
        if (equals == 0 || equals == std::string::npos)
            throw ToolError("--encoder-option: '" + option +
                                "' is not KEY=VALUE (such as --encoder-option g=50)",
                            kExitUsage);
        e.options.emplace_back(option.substr(0, equals), option.substr(equals + 1));
    }
}

// Options that were not given leave the Command's defaults alone. The narrowing casts lose
// nothing, as each upper limit fits in an int; the frame count has no such limit and stays 64-bit.
void ReadNumbers(const NumberTexts& t, Command& c) {
    if (!t.scale.empty())
        c.effect.scale = static_cast<int>(WholeNumber(t.scale, "--scale", 0, 100));
    if (!t.intensity.empty())
        c.effect.intensity = static_cast<int>(WholeNumber(t.intensity, "--intensity", 0, 100));
    if (!t.frames.empty())
        c.frames = WholeNumber(t.frames, "--frames", 1, INT64_MAX);
    if (!t.threads.empty())
        c.threads = static_cast<int>(WholeNumber(t.threads, "--threads", 1, 1024));
    if (!t.videoStream.empty())
        c.videoStream = static_cast<int>(WholeNumber(t.videoStream, "--video-stream", 0, 1023));
    ReadEncoderSettings(t, c.encoder);
}

// CLI11 keeps references to these fields and fills them during the parse, so numbers and c must
// outlive it. The commands leave out --bypass and --save; the settings command turns saving on by
// itself.
void AddEffectOptions(CLI::App& app, NumberTexts& numbers, Command& c, bool withBypass) {
    app.add_option("--scale", numbers.scale,
                   "Per cent of each line, from its right end, that is posterized (0-100)")
        ->type_name("0-100");
    app.add_option("--intensity", numbers.intensity,
                   "How many low luma bits are cleared: intensity / 13 of them (0-100)")
        ->type_name("0-100");
    if (withBypass) {
        app.add_flag("--bypass", c.effect.bypass,
                     "Switch the effect off: frames pass through unchanged");
        app.add_flag("--save", c.effect.save,
                     "Keep the given --scale and --intensity as the stored settings");
    }
}

// A command does not read the options of a run: given with one, they would
// be dropped without a word.
void RefuseRunOptions(const CLI::App& app, const std::string& command) {
    // A run's option can reach a command's line from before the command's name, or from after it
    // through the fallthrough. --frames is left out because demo takes it. A new option that only
    // a run reads belongs in this list, or a command would ignore it.
    static const char* const kRunOnly[] = {
        "input",      "output",       "--raw",          "--codec",          "--format",
        "--start",    "--zero-start", "--preview",      "--threads",        "--video-stream",
        "--no-audio", "--copy-audio", "--no-subtitles", "--no-data",        "--list-effects",
        "--crf",      "--bitrate",    "--preset",       "--encoder-option", "--conceal"};
    for (const char* name : kRunOnly) {
        // This lookup gives null for an unknown name where get_option would throw.
        const CLI::Option* o = app.get_option_no_throw(name);
        // The two file names are positional, so the message quotes the name typed, as in "a file
        // name (clip.mkv)"; for the others it gives the option itself.
        if (o && o->count() > 0)
            throw ToolError(
                std::string(o->get_positional() ? "a file name (" + o->as<std::string>() + ")"
                                                : name) +
                    " does not apply to 'lumisect " + command + "' (see lumisect --help)",
                kExitUsage);
    }
}

// PNG is what the preview writes; another extension would name it falsely.
void CheckPreviewName(const std::string& name) {
    // The extension is lowered first, so "SHOT.PNG" passes.
    std::string ext = std::filesystem::path(name).extension().string();
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    // An empty name means that no preview was asked for, and passes.
    if (!name.empty() && ext != ".png")
        throw ToolError("--preview writes a PNG picture: give a name ending in .png, not " + name,
                        kExitUsage);
}

// Settings with nothing to act on are refused, not dropped.
void CheckEncoderSettingsApply(const Command& c) {
    // Only the text up to the first space goes into the message, so one setting is named even when
    // several were given. Without a space, find gives npos and substr takes it all.
    const std::string given = c.encoder.Text();
    // rawOutput must already be settled by CheckRawOutput. An empty output is tested separately,
    // because a run with only a preview has no encoder either.
    if (!given.empty() && (c.rawOutput || c.output.empty()))
        throw ToolError(given.substr(0, given.find(' ')) + " sets the video encoder, and " +
                            (c.output.empty() ? "a run with only a preview"
                                              : (c.output == "-" ? "standard output" : c.output)) +
                            (c.output.empty() ? " encodes nothing" : " takes raw YUY2"),
                        kExitUsage);
    if (c.conceal && c.raw)
        throw ToolError("--conceal conceals damaged coded pictures, and raw YUY2 input has none",
                        kExitUsage);
}

} // namespace

// The variables bound to options must be declared before the parse and live until it ends, since
// CLI11 writes to them through references. The returned Command says in its action what to do; a
// run keeps the action it starts with.
Command ParseCommandLine(const std::vector<std::string>& args) {
    Command c;
    CLI::App app{"Posterizes the luma of video through the Lumisect effect.\n", "lumisect"};
    app.footer(std::string("\nInput is any video the FFmpeg libraries read, or raw YUY2 with "
                           "--raw WxH[@fps] ('-' reads standard input).\n"
                           "Output is Matroska unless --format or the file name says "
                           "otherwise, coded by the container's\n"
                           "default unless --codec names an encoder: FFV1 (lossless) in "
                           "Matroska, NUT and AVI, H.264 in\n"
                           "MP4 and MOV, VP9 in WebM, both 4:2:0 8-bit for playing. Raw YUY2 "
                           "with\n"
                           "--codec raw, a .yuy2 name or '-' (standard output). Time stamps "
                           "carry from input to output.\n\n") +
               kSettingsNote);
    app.set_version_flag("--version", std::string("lumisect ") + LUMISECT_VERSION);
    app.add_option("input", c.input, "Input video file, or '-'");
    app.add_option("output", c.output, "Output video file, or '-'");
    std::string raw, start;
    app.add_option("--raw", raw, "Read raw YUY2 of this size (and rate, default 25)")
        ->type_name("WxH[@FPS]");
    // The option objects are kept for their counts, which tell later whether the user gave --codec
    // or --format, whatever the bound texts hold.
    CLI::Option* codecOption = app.add_option(
        "--codec", c.codec, "Encoder for the output, or 'raw' (default: by container)");
    CLI::Option* formatOption =
        app.add_option("--format", c.container, "Container for the output (default: by file name)");
    NumberTexts numbers;
    app.add_option("--crf", numbers.crf,
                   "Constant quality of the encoder, in its own scale (libx264 0-51, VP9 0-63)")
        ->type_name("N");
    app.add_option("--bitrate", numbers.bitRate,
                   "Target bit rate of the video, such as 4M or 800k (bits per second)")
        ->type_name("RATE");
    app.add_option("--preset", c.encoder.preset,
                   "The encoder's preset, such as libx264's veryfast or slow")
        ->type_name("NAME");
    // An option bound to a vector would otherwise go on taking the words after it. With one value
    // each time, "--encoder-option g=50 in.mkv out.mkv" leaves both file names to the positionals,
    // and TakeAll gathers the values of repeated uses.
    app.add_option("--encoder-option", numbers.encoderOptions,
                   "An option of the video encoder (as ffmpeg's -KEY VALUE); repeatable")
        ->type_name("KEY=VALUE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--conceal", c.conceal,
                 "Conceal damaged pictures and go on, counting them (default: they end the run)");
    app.add_option("--frames", numbers.frames, "Process at most N frames")->type_name("N");
    app.add_option("--start", start, "Skip to this time (seconds or HH:MM:SS.m)");
    app.add_flag("--zero-start", c.zeroStart,
                 "Move every stream alike for the output to start at time 0 (its own times "
                 "otherwise)");
    app.add_option("--preview", c.preview, "Write one frame, before and after, to FILE.png");
    app.add_option("--threads", numbers.threads,
                   "Threads for decoding and encoding (default: one per core)")
        ->type_name("N");
    app.add_option("--video-stream", numbers.videoStream,
                   "Process the input's Nth video stream, 0 the first (as ffmpeg's -map 0:v:N); "
                   "the others are copied")
        ->type_name("N");
    app.add_flag("--no-audio", c.noAudio, "Leave the audio streams out (ffmpeg's -an)");
    app.add_flag("--copy-audio", c.copyAudio,
                 "Copy audio only: audio the container cannot hold is left out, not converted");
    app.add_flag("--no-subtitles", c.noSubtitles, "Leave the subtitle streams out (ffmpeg's -sn)");
    app.add_flag("--no-data", c.noData, "Leave the data streams out (ffmpeg's -dn)");
    AddEffectOptions(app, numbers, c, true);
    bool listEffects = false;
    app.add_flag("--list-effects", listEffects, "List the video effects registered in the store");
    // The environment variable is used only when --module is not on the command line.
    app.add_option("--module", c.module,
                   "The effect module (default: the build tree's, or the installed one)")
        ->envname("LUMISECT_MODULE");
    app.add_flag("-q,--quiet", c.quiet, "No progress line");
    app.add_flag("-v,--verbose", c.verbosity,
                 "Show the FFmpeg libraries' log lines: warnings, then more for each -v");

    CLI::App* demo = app.add_subcommand("demo", "Run a built-in clip through the effect into "
                                                "out/demo.mkv and out/demo.png");
    demo->add_option("--out-dir", c.outDir, "Where to write (default out)");
    // Declared again for demo with its own help text, but bound to the same field as the run's
    // --frames, so the limits in ReadNumbers hold for both.
    demo->add_option("--frames", numbers.frames, "Length of the clip (default 100)")
        ->type_name("N");
    AddEffectOptions(*demo, numbers, c, false);

    CLI::App* settings =
        app.add_subcommand("settings", "Show the stored Scale and Intensity; store new ones");
    AddEffectOptions(*settings, numbers, c, false);
    CLI::App* reg = app.add_subcommand("register", "Register the module in the store");
    CLI::App* unreg = app.add_subcommand("unregister", "Remove the module from the store");
    // No command at all means a run; more than one is refused.
    app.require_subcommand(0, 1);
    // Options of the whole tool (-q, --module) also come after a command.
    for (CLI::App* sub : {demo, settings, reg, unreg})
        sub->fallthrough();

    // CLI11 takes the arguments last first. ffmpeg's -an, -sn and -dn are
    // understood as they are.
    std::vector<std::string> reversed;
    // Left as they are, these words would be split into single-letter flags, "-an" into -a and -n.
    // Only an argument that matches as a whole is replaced.
    for (auto a = args.rbegin(); a != args.rend(); ++a)
        reversed.push_back(*a == "-an"   ? "--no-audio"
                           : *a == "-sn" ? "--no-subtitles"
                           : *a == "-dn" ? "--no-data"
                                         : *a);
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one, which would report them as usage errors.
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
    // Done before any command returns, because demo needs the frame count and settings the Scale
    // and Intensity.
    ReadNumbers(numbers, c);
    for (const CLI::App* sub : {demo, settings, reg, unreg})
        if (sub->parsed())
            RefuseRunOptions(app, sub->get_name());

    // --frames accepts nothing below 1, so a negative count here can only be the default, and the
    // clip gets its 100 frames.
    if (demo->parsed()) {
        c.action = Action::Demo;
        if (c.frames < 0)
            c.frames = 100;
        return c;
    }
    if (settings->parsed()) {
        c.action = Action::Settings;
        // The command has no --save of its own: storing is what it is for.
        c.effect.save = true;
        return c;
    }
    if (reg->parsed() || unreg->parsed()) {
        c.action = reg->parsed() ? Action::Register : Action::Unregister;
        return c;
    }
    // Comes before the file checks, so listing needs neither an input nor an output.
    if (listEffects) {
        c.action = Action::ListEffects;
        return c;
    }

    if (c.input.empty())
        throw ToolError("no input given (see lumisect --help)", kExitUsage);
    // Either one is enough: a preview alone is a complete run, and the later checks allow for an
    // empty output.
    if (c.output.empty() && c.preview.empty())
        throw ToolError("nothing to write: give an output file or --preview FILE.png", kExitUsage);
    if (!raw.empty())
        c.raw = ParseRawVideo(raw);
    if (!start.empty())
        c.start = ParseStartTime(start);
    // Passes whether the options were given, not their texts, and sets rawOutput for the encoder
    // check below.
    CheckRawOutput(c, codecOption->count() > 0, formatOption->count() > 0);
    CheckRunFiles(c);
    CheckPreviewName(c.preview);
    // Must follow both the reading of --raw and CheckRawOutput, since it compares the encoder
    // settings and --conceal with what those two set.
    CheckEncoderSettingsApply(c);
    return c;
}

} // namespace lumisect::host
