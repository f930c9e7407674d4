// What the tool does for each command.
#pragma once

#include "lumisect/options.h"

#include <cstdio>

namespace lumisect::host {

struct RunReport {
    std::int64_t frames = 0;
    double seconds = 0;
};

// Source to effect to sink, with the preview and the progress line.
RunReport RunPipeline(const EffectModule& module, VideoSource& source, const Command& command,
                      const std::string& output, const std::string& preview, bool showProgress);

// A media file to a media file: every stream kept, only the luma processed.
RunReport RunMedia(const EffectModule& module, const Command& command, bool showProgress);

// Runs one parsed command; messages go to `out` and `err`. Returns the exit status.
int Execute(const Command& command, std::FILE* out, std::FILE* err);

} // namespace lumisect::host
