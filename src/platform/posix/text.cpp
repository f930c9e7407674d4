/*
 * Converts between UTF-8 and UTF-16 behind the Win32 text calls, whatever code page the caller
 * names, as that argument is ignored. Malformed input does not fail a conversion but becomes
 * U+FFFD, while a result of 0 stands for bad arguments, a buffer too small or an empty input.
 * DecodeUtf8 sets the rules for a valid sequence, both for decoding and for stepping through text
 * in CharNextA.
 */
#include "platform/text.h"

#include <cstring>

namespace {

// Decodes one UTF-8 sequence; a malformed one gives U+FFFD and one byte.
char32_t DecodeUtf8(const unsigned char* p, const unsigned char* end, int* used) {
    const unsigned char c = *p;
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Using up just one byte lets decoding resume at the next: a text cut off after E2 82 gives
    // two U+FFFD.
    if (n == 0 || end - p < n) {
        *used = 1;
        return 0xFFFD;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            *used = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *used = 1;
        return 0xFFFD;
    }
    *used = n;
    return cp;
}

} // namespace

extern "C" {

int MultiByteToWideChar(UINT, DWORD, LPCSTR src, int srcLength, LPWSTR dst, int dstLength) {
    if (!src || dstLength < 0 || (dstLength > 0 && !dst))
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    // A negative length means NUL-terminated text, and the + 1 converts the NUL too, so the
    // returned count includes it. With an explicit length no terminator is added.
    const auto* end = p + (srcLength < 0 ? std::strlen(src) + 1 : std::size_t(srcLength));
    int written = 0;
    while (p < end) {
        int used = 0;
        const char32_t cp = DecodeUtf8(p, end, &used);
        p += used;
        const int units = cp >= 0x10000 ? 2 : 1;
        // With dstLength 0 nothing is stored and the loop only counts, so a caller can ask for the
        // size first.
        if (dstLength > 0) {
            if (written + units > dstLength)
                return 0; // does not fit
            if (units == 2) {
                dst[written] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
                dst[written + 1] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                dst[written] = static_cast<WCHAR>(cp);
            }
        }
        written += units;
    }
    return written;
}

int WideCharToMultiByte(UINT, DWORD, LPCWSTR src, int srcLength, LPSTR dst, int dstLength, LPCSTR,
                        BOOL* usedDefaultChar) {
    if (usedDefaultChar)
        *usedDefaultChar = FALSE;
    if (!src || dstLength < 0 || (dstLength > 0 && !dst))
        return 0;
    std::size_t count = 0;
    if (srcLength < 0) {
        while (src[count])
            ++count;
        ++count;
    } else {
        count = std::size_t(srcLength);
    }
    int written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t cp = src[i];
        // A high half joins the next unit only if that is a low half within count; any other
        // surrogate falls to the branch below and is replaced.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 &&
            src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        unsigned char bytes[4];
        int n;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (dstLength > 0) {
            // Checked for the whole character, so a sequence is not split at the end of the
            // buffer, though earlier ones are already written.
            if (written + n > dstLength)
                return 0;
            std::memcpy(dst + written, bytes, std::size_t(n));
        }
        written += n;
    }
    return written;
}

LPSTR CharNextA(LPCSTR p) {
    // Stays on the terminator, so a loop over the text cannot step past its end.
    if (!*p)
        return const_cast<LPSTR>(p);
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    int used = 0;
    DecodeUtf8(u, u + std::strlen(p), &used);
    return const_cast<LPSTR>(p + used);
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int max) {
    // 39 is the 38 characters of a GUID in braces plus the NUL, and the count returned includes
    // the NUL.
    if (!buffer || max < 39)
        return 0;
    char text[39];
    lumisect::GuidToString(guid, text);
    for (int i = 0; i < 39; ++i)
        buffer[i] = static_cast<WCHAR>(text[i]);
    return 39;
}
}
