/*
 * Carries encoder choices between text and values: one function rebuilds the options for a
 * message, the other reads a rate into bits per second or refuses it as a usage error. Neither
 * keeps state between calls.
 */
#include "lumisect/encoder_settings.h"

#include "host/errors.h"

#include <cmath>
#include <cstdlib>

namespace lumisect::host {

std::string EncoderSettings::Text() const {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (!crf.empty())
        add("--crf " + crf);
    // The rate as typed comes first, so 4M reads 4M in a message and not 4000000; the number
    // stands in when no text was kept.
    if (bitRate > 0)
        add("--bitrate " + (bitRateText.empty() ? std::to_string(bitRate) : bitRateText));
    if (!preset.empty())
        add("--preset " + preset);
    for (const auto& [key, value] : options)
        add("--encoder-option " + key + "=" + value);
    return text;
}

std::int64_t ParseBitRate(const std::string& text) {
    const auto refuse = [&text]() {
        return ToolError("--bitrate: '" + text +
                             "' is not a rate (bits per second, such as 4M, 800k or 1500000)",
                         kExitUsage);
    };
    std::size_t digits = 0, points = 0;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        const char ch = text[end];
        if (ch >= '0' && ch <= '9')
            ++digits;
        else if (ch == '.')
            ++points;
        else
            break;
    }
    // Refuses text such as "", ".", "M" and "1.2.3"; "4." and ".5M" pass.
    if (digits == 0 || points > 1)
        throw refuse();
    double scale = 1;
    // One suffix letter at most: "2.5M" stops at 3 of 4 characters and gives 2500000, while "4Mb"
    // stops at 1 of 3 and is refused.
    if (end + 1 == text.size()) {
        switch (text[end]) {
        case 'k':
        case 'K':
            scale = 1e3;
            break;
        case 'm':
        case 'M':
            scale = 1e6;
            break;
        case 'g':
        case 'G':
            scale = 1e9;
            break;
        default:
            throw refuse();
        }
    } else if (end != text.size()) {
        throw refuse();
    }
    const double rate = std::strtod(text.substr(0, end).c_str(), nullptr) * scale;
    // An encoder keeps the rate in kilobits in an int at most.
    if (!(rate >= 1000) || rate > 1e12)
        throw ToolError("--bitrate: " + text + " is out of range (1k to 1000G)", kExitUsage);
    return std::llround(rate);
}

} // namespace lumisect::host
