// The command line, parsed into what to do. Parsing checks every value, so
// that a bad one stops the tool before it touches any file.
#pragma once

#include "host/effect_session.h"
#include "lumisect/encoder_settings.h"
#include "lumisect/video_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumisect::host {

enum class Action {
    Run,         // INPUT [OUTPUT]
    Demo,        // built-in clip to out/demo.mkv and out/demo.png
    Settings,    // show (or, given values, store) Scale and Intensity
    ListEffects, // the registered video effects
    Register,
    Unregister,
    Message, // --help or --version: print `message`, exit 0
};

struct Command {
    Action action = Action::Run;
    std::string message;

    std::string input;
    std::string output;
    std::optional<RawVideo> raw;
    std::string codec; // empty: the output container's default
    EncoderSettings encoder;
    std::string container;
    bool rawOutput = false;
    std::int64_t frames = -1; // -1: all
    double start = 0;
    bool zeroStart = false;
    std::string preview;
    std::string outDir = "out";
    std::string module;
    bool quiet = false;
    int verbosity = 0;    // -v: the libraries' own log lines, more for each -v
    bool conceal = false; // damaged pictures concealed and counted, not the end of the run
    int threads = 0;      // 0: one per core
    int videoStream = -1; // -1: the best one
    bool noAudio = false;
    bool copyAudio = false;
    bool noSubtitles = false;
    bool noData = false;
    EffectChoices effect;
};

// `args` without the program name. Throws ToolError with kExitUsage.
Command ParseCommandLine(const std::vector<std::string>& args);

} // namespace lumisect::host
