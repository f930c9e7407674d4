// How many whole lines of a buffer the line loops may touch.
#pragma once

#include <cstdint>

namespace lumisect {

// The number of lines that lie wholly inside `length` bytes of both the source
// and the destination, lines being `srcStride` and `dstStride` bytes apart and
// `lineBytes` long. A stride of 0 or below gives 0 lines.
inline std::uint32_t CountWholeLines(std::uint32_t length, std::int32_t srcStride,
                                     std::int32_t dstStride, std::uint64_t lineBytes) {
    if (srcStride <= 0 || dstStride <= 0)
        return 0;
    const std::uint64_t widest = srcStride > dstStride ? srcStride : dstStride;
    std::uint64_t n = length / widest;
    // A line longer than its stride must still end inside the buffer.
    if (lineBytes > static_cast<std::uint64_t>(srcStride < dstStride ? srcStride : dstStride)) {
        if (lineBytes > length)
            return 0;
        const std::uint64_t fit = (length - lineBytes) / widest + 1;
        if (fit < n)
            n = fit;
    }
    return static_cast<std::uint32_t>(n);
}

} // namespace lumisect
