// Values of the command line that name a picture or a time.
#pragma once

#include "lumisect/video_io.h"

#include <cstdint>
#include <string>

namespace lumisect::host {

// Plain decimal digits only (no sign, point, exponent or 0x); a value too
// large for 64 bits reads as INT64_MAX. False for anything else.
bool ReadDigits(const std::string& text, std::int64_t& value);

// "WxH" or "WxH@fps" (fps as 25, 29.97 or 30000/1001). Throws ToolError (usage).
RawVideo ParseRawVideo(const std::string& text);
// Seconds as "12.5" or "[HH:]MM:SS[.m]", at least 0. Throws ToolError (usage).
double ParseStartTime(const std::string& text);

} // namespace lumisect::host
