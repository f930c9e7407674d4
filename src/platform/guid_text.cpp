/*
 * Converts GUIDs to and from their hexadecimal text. The braced parser only checks the length and
 * the braces, then leaves the digits to the bare parser.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lumisect {

void GuidToString(const GUID& g, char out[39]) {
    // 38 characters and the terminator fill the 39 bytes exactly.
    std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

bool GuidFromBareString(std::string_view text, GUID* g) {
    constexpr std::size_t kLength = 36;
    // An embedded null would end the scan early, so it is refused here.
    if (text.size() != kLength || text.find('\0') != std::string_view::npos)
        return false;
    // A string_view need not be terminated, but sscanf needs a terminated string.
    char s[kLength + 1];
    std::memcpy(s, text.data(), kLength);
    s[kLength] = '\0';
    unsigned d1, d2, d3, b[8];
    // Eleven fields: three numbers and eight bytes. *g is written only after all are read, so a
    // failure leaves it unchanged.
    if (std::sscanf(s, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g->Data1 = d1;
    g->Data2 = static_cast<std::uint16_t>(d2);
    g->Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i)
        g->Data4[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

bool GuidFromString(std::string_view text, GUID* g) {
    // The size test comes first because front() and back() are undefined on an empty view.
    return text.size() == 38 && text.front() == '{' && text.back() == '}' &&
           GuidFromBareString(text.substr(1, 36), g);
}

} // namespace lumisect
