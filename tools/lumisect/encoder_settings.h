// What the user asks of the video encoder: a quality, a size, a speed, and
// any option of the encoder's own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumisect::host {

struct EncoderSettings {
    std::string crf;          // --crf, as given; empty: the encoder's (or the default's)
    std::int64_t bitRate = 0; // --bitrate in bits per second; 0: not given
    std::string bitRateText;  // --bitrate as given
    std::string preset;       // --preset
    // --encoder-option key=value, in the order given.
    std::vector<std::pair<std::string, std::string>> options;

    bool Empty() const { return crf.empty() && bitRate == 0 && preset.empty() && options.empty(); }
    // The options as typed, for messages: "--crf 20 --encoder-option g=5".
    std::string Text() const;
};

// "4M", "800k", "2.5M" or "1500000" (bits per second, powers of 1000), or
// throws ToolError (a usage error).
std::int64_t ParseBitRate(const std::string& text);

} // namespace lumisect::host
