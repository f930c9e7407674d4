// The progress line shown on a terminal while frames go through.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumisect::host {

// The rate shows from this long after the start, and on the last line.
inline constexpr double kRateAfterSeconds = 0.5;

// "frame 120/3000  245.1 fps  0:11 left"; the total and the time left only
// when the total is known (>= 0), the rate and the time left only from
// kRateAfterSeconds on or on the `final` line.
std::string FormatProgress(std::int64_t done, std::int64_t total, double seconds,
                           bool final = false);

class Progress {
public:
    // `enabled` false makes every call a no-op.
    Progress(std::FILE* out, bool enabled, std::int64_t total);
    void Update(std::int64_t done);
    // Ends the line.
    void Done(std::int64_t done);

private:
    using Clock = std::chrono::steady_clock;
    std::FILE* m_out;
    bool m_enabled;
    std::int64_t m_total;
    Clock::time_point m_begin = Clock::now();
    Clock::time_point m_last{};
    bool m_shown = false;
    bool m_final = false;
};

} // namespace lumisect::host
