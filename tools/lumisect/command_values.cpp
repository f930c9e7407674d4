/*
 * Turns command line text into a frame size, a frame rate or a start time, and rejects malformed
 * text with a usage error. Sizes go through a strict digit reader, while rates and times are left
 * to libavutil.
 */
#include "lumisect/command_values.h"

#include "host/errors.h"

#include <charconv>
#include <cstdint>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace lumisect::host {

bool ReadDigits(const std::string& text, std::int64_t& value) {
    // from_chars would accept a minus sign and stop quietly at the first stray character, so the
    // text is screened first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars leaves the value alone but still consumes the digits, so the call
    // succeeds with the largest value and the caller's range check refuses it.
    if (error == std::errc::result_out_of_range)
        value = INT64_MAX;
    return end == text.data() + text.size();
}

RawVideo ParseRawVideo(const std::string& text) {
    RawVideo video;
    const std::size_t at = text.find('@');
    // With no '@' the position is npos and the whole text is the size.
    const std::string size = text.substr(0, at);
    const std::size_t x = size.find('x');
    std::int64_t w = 0, h = 0;
    if (x == std::string::npos || !ReadDigits(size.substr(0, x), w) ||
        !ReadDigits(size.substr(x + 1), h) || w <= 0 || h <= 0)
        throw ToolError("--raw: '" + text + "' is not WIDTHxHEIGHT[@FPS]", kExitUsage);
    // Checked before the product, which could overflow.
    // An odd width's lines end in a whole word, as GStreamer lays them out.
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF || (w + 1) / 2 * 4 * h > 0x7FFFFFFF)
        throw ToolError("--raw: " + size + " is too large a frame", kExitUsage);
    video.width = static_cast<std::int32_t>(w);
    video.height = static_cast<std::int32_t>(h);
    if (at != std::string::npos) {
        AVRational rate{0, 1};
        const std::string fps = text.substr(at + 1);
        // A trailing '@' with nothing after it is an error, not a request for the default.
        if (fps.empty() || av_parse_video_rate(&rate, fps.c_str()) < 0 || rate.num <= 0 ||
            rate.den <= 0)
            throw ToolError("--raw: '" + fps + "' is not a frame rate", kExitUsage);
        video.frameRate = rate;
    }
    return video;
}

double ParseStartTime(const std::string& text) {
    std::int64_t us = 0;
    // The final 1 selects durations instead of dates: "01:30.5" gives 90500000 microseconds,
    // returned as 90.5.
    if (text.empty() || av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw ToolError("--start: '" + text +
                            "' is not a time of 0 or more (seconds or "
                            "HH:MM:SS.m)",
                        kExitUsage);
    return static_cast<double>(us) / 1e6;
}

} // namespace lumisect::host
