/*
 * Turns registry editor export text into a Model and a Model back into such text. For reading,
 * UTF-16LE input is first decoded to UTF-8, then Parser goes through it line by line, a section
 * line choosing the key that the value lines after it change. For writing, Format recurses over
 * the keys and emits 8-bit text with LF ends, which is re-encoded when a UTF-16 file is wanted.
 * The two directions mirror each other, so a change to quoting, byte order or hex layout on one
 * side needs its counterpart on the other.
 */
#include "platform/posix/registry_text.h"

#include "platform/registry.h"

#include <cstdio>

namespace lumisect::registry {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hexadecimal digits, the whole of `s`.
bool ParseHexNumber(std::string_view s, std::size_t maxDigits, DWORD* out) {
    // The length limit also guards the shift below: 8 digits fill a 32-bit DWORD exactly, and 2
    // digits fit a BYTE, so callers can narrow the result without loss.
    if (s.empty() || s.size() > maxDigits)
        return false;
    DWORD v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<DWORD>(d);
    }
    *out = v;
    return true;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Mark = "\xFF\xFE";

// One UTF-8 sequence at s[*pos], strictly: no overlong forms, no surrogates.
bool NextUtf8(std::string_view s, std::size_t* pos, char32_t* cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(*pos);
    // The high bits of the lead byte give the length: 0xC3 has the form 110xxxxx, so n is 2. A
    // stray continuation byte such as 0x80 matches no form and gives 0.
    const int n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
    if (n == 0 || s.size() - *pos < static_cast<std::size_t>(n))
        return false;
    // The mask drops the length bits of the lead byte, and each continuation byte adds six bits:
    // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        if ((byte(*pos + i) & 0xC0) != 0x80)
            return false;
        v = (v << 6) | (byte(*pos + i) & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by length and holds the smallest value that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong. *pos and *cp change only on success.
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return false;
    *pos += static_cast<std::size_t>(n);
    *cp = v;
    return true;
}

bool IsUtf8(std::string_view s) {
    char32_t cp;
    for (std::size_t pos = 0; pos < s.size();)
        if (!NextUtf8(s, &pos, &cp))
            return false;
    return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    const int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(kLead[n] | (cp >> (6 * (n - 1))));
    for (int i = n - 2; i >= 0; --i)
        out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
}

void AppendUtf16Unit(std::string& out, char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// The UTF-16LE bytes after the mark, as UTF-8. `line` counts the lines read,
// for the message when a unit cannot be turned into a character.
bool Utf16ToUtf8(std::string_view bytes, std::string* out, std::size_t* line) {
    *line = 1;
    if (bytes.size() % 2 != 0)
        return false;
    const auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
    };
    out->clear();
    out->reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF)
                return false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of 2 skips
            // the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        }
        if (cp == '\n')
            ++*line;
        AppendUtf8(*out, cp);
    }
    return true;
}

// The 8-bit text as the editor's UTF-16LE file, with CR LF line ends.
bool Utf8ToUtf16File(std::string_view text, std::string* out) {
    out->assign(kUtf16Mark);
    out->reserve(2 * text.size() + 64);
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!NextUtf8(text, &pos, &cp))
            return false;
        if (cp == '\n')
            AppendUtf16Unit(*out, '\r');
        if (cp >= 0x10000) {
            AppendUtf16Unit(*out, 0xD800 + ((cp - 0x10000) >> 10));
            AppendUtf16Unit(*out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            AppendUtf16Unit(*out, cp);
        }
    }
    return true;
}

// Reads the text in one pass. It keeps a view of the text and a reference to the model, so both
// must outlive it. Changes reach the model as the lines are read, so a failure leaves the earlier
// ones in place.
class Parser {
public:
    Parser(std::string_view text, Model& model) : m_text(text), m_model(model) {}

    bool Run() {
        if (Trim(Rest()).find_first_not_of("\r\n") == std::string_view::npos)
            return true; // an empty file is an empty registry
        if (m_text.substr(0, kUtf8Mark.size()) == kUtf8Mark)
            m_pos = kUtf8Mark.size();
        std::string_view header = NextLine();
        if (Trim(header) != kRegistryHeader && Trim(header) != "REGEDIT4")
            return Fail("not a registry file");
        while (m_pos < m_text.size()) {
            const std::string_view line = Trim(NextLine());
            if (line.empty() || line.front() == ';')
                continue;
            bool ok = false;
            if (line.front() == '[')
                ok = Section(line);
            else if (line.front() == '"' || line.front() == '@')
                ok = ValueLine(line);
            else
                return Fail("unexpected text");
            if (!ok)
                return false;
        }
        return true;
    }

    const std::string& Error() const { return m_error; }

private:
    std::string_view Rest() const { return m_text.substr(m_pos); }

    std::string_view NextLine() {
        // A last line without LF runs to the end and puts m_pos at the size of the text, which
        // ends the loop in Run. Dropping a final CR lets CR LF files read the same as LF ones.
        const std::size_t end = m_text.find('\n', m_pos);
        std::string_view line = m_text.substr(
            m_pos, end == std::string_view::npos ? std::string_view::npos : end - m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
        ++m_line;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }

    // Returns false so that callers can return its result directly. m_line is the last line taken,
    // so an error in continued hex data names the last joined line, not the one with the value
    // name.
    bool Fail(const char* what) {
        m_error = "line " + std::to_string(m_line) + ": " + what;
        return false;
    }

    // Splits [HIVE\A\B] at the backslashes: the part before the first is the hive, the rest become
    // the path A, B. A '-' after the bracket asks for removal. Without a backslash, cut is npos,
    // the whole text is the hive and the path stays empty.
    bool Section(std::string_view line) {
        if (line.size() < 2 || line.back() != ']')
            return Fail("section without closing bracket");
        std::string_view inner = line.substr(1, line.size() - 2);
        const bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        std::size_t cut = inner.find('\\');
        Hive hive;
        if (!HiveFromName(inner.substr(0, cut), &hive))
            return Fail("unknown hive");
        Path path;
        while (cut != std::string_view::npos) {
            inner.remove_prefix(cut + 1);
            cut = inner.find('\\');
            const std::string_view name = inner.substr(0, cut);
            if (!IsValidKeyName(name))
                return Fail("bad key name");
            if (path.size() == kMaxDepth)
                return Fail("keys nested too deeply");
            path.emplace_back(name);
        }
        return Apply(hive, std::move(path), remove);
    }

    bool Apply(Hive hive, Path path, bool remove) {
        if (!remove) {
            m_current = &m_model.Create(hive, path, nullptr);
            return true;
        }
        // The removed key may be the current one or lie above it, so the pointer is dropped; a
        // value line right after a removal then fails as outside a section.
        m_current = nullptr;
        if (path.empty())
            return Fail("a hive cannot be removed");
        // Copied because pop_back destroys the element. A missing parent means there is nothing to
        // remove and counts as success.
        const std::string last = path.back();
        path.pop_back();
        if (Key* parent = m_model.Find(hive, path))
            parent->DeleteSubkey(last);
        return true;
    }

    // A quoted text starting at s[0]; `end` is set past the closing quote.
    bool Quoted(std::string_view s, std::string* out, std::size_t* end) {
        out->clear();
        for (std::size_t i = 1; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                *end = i + 1;
                return true;
            }
            if (c == '\\') {
                // Only a backslash and a quote can be escaped, the two that AppendQuoted escapes.
                // The size test comes first so that a backslash at the end of the line does not
                // cause a read past it.
                if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                    return Fail("bad escape in quoted text");
                out->push_back(s[++i]);
            } else {
                out->push_back(c);
            }
        }
        return Fail("quoted text without closing quote");
    }

    bool ValueLine(std::string_view line) {
        if (!m_current)
            return Fail("value outside a section");
        std::string name;
        // Starts after the '@', which leaves name empty for the default value; for a quoted name,
        // Quoted moves pos past the closing quote.
        std::size_t pos = 1;
        if (line.front() == '"' && !Quoted(line, &name, &pos))
            return false;
        if (!IsValidValueName(name))
            return Fail("bad value name");
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=')
            return Fail("value without '='");
        rest = Trim(rest.substr(1));

        if (rest == "-") {
            m_current->DeleteValue(name);
            return true;
        }
        if (!rest.empty() && rest.front() == '"') {
            std::string text;
            std::size_t end = 0;
            if (!Quoted(rest, &text, &end))
                return false;
            if (end != rest.size())
                return Fail("text after quoted data");
            // The stored size includes the terminating NUL, which IsPlainText demands before the
            // value is written in quoted form again.
            m_current->SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                text.size() + 1);
            return true;
        }
        if (rest.substr(0, 6) == "dword:") {
            DWORD v;
            if (!ParseHexNumber(rest.substr(6), 8, &v))
                return Fail("bad dword");
            // Lowest byte first: dword:00000102 is stored as 02 01 00 00, and AppendValue puts it
            // together in the same order.
            const BYTE bytes[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
                                   static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
            m_current->SetValue(name, REG_DWORD, bytes, 4);
            return true;
        }
        DWORD type = REG_BINARY;
        if (rest.substr(0, 4) == "hex:") {
            rest.remove_prefix(4);
        } else if (rest.substr(0, 4) == "hex(") {
            // For hex(7):01,00 close is 5, the type is the one character at index 4, and the data
            // starts at index 7. The type is hexadecimal too, as AppendValue writes it with %x.
            const std::size_t close = rest.find("):");
            if (close == std::string_view::npos ||
                !ParseHexNumber(rest.substr(4, close - 4), 8, &type))
                return Fail("bad value type");
            rest.remove_prefix(close + 2);
        } else {
            return Fail("unknown kind of value");
        }
        std::vector<BYTE> bytes;
        if (!HexBytes(rest, &bytes))
            return false;
        m_current->SetValue(name, type, bytes.data(), bytes.size());
        return true;
    }

    // Comma-separated bytes; a line ending in a backslash goes on in the next.
    bool HexBytes(std::string_view first, std::vector<BYTE>* out) {
        std::string joined(first);
        while (!joined.empty() && joined.back() == '\\') {
            joined.pop_back();
            if (m_pos >= m_text.size())
                return Fail("continued line at the end of the file");
            joined += Trim(NextLine());
        }
        std::string_view list = Trim(joined);
        if (list.empty())
            return true;
        while (true) {
            const std::size_t comma = list.find(',');
            // An empty token, as between the commas of 01,,02, fails in ParseHexNumber; only a
            // comma at the very end is tolerated, below.
            const std::string_view token = Trim(list.substr(0, comma));
            DWORD b;
            if (!ParseHexNumber(token, 2, &b))
                return Fail("bad byte in hex data");
            out->push_back(static_cast<BYTE>(b));
            if (comma == std::string_view::npos)
                return true;
            list.remove_prefix(comma + 1);
            if (Trim(list).empty())
                return true; // a trailing comma
        }
    }

    std::string_view m_text;
    Model& m_model;
    std::size_t m_pos = 0;
    std::size_t m_line = 0;
    Key* m_current = nullptr;
    std::string m_error;
};

void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

// A REG_SZ that reads back the same from its quoted form; in a UTF-16 file
// only one that is valid UTF-8 does.
bool IsPlainText(const Value& v, bool utf8Only) {
    // Data without a closing NUL would gain one when read back from quotes, so it goes out as
    // hex(1) instead.
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0)
        return false;
    // A line break inside the quotes would end the line for the parser, so a text with control
    // characters, an inner NUL included, takes the hex form.
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
        if (v.data[i] < 0x20 || v.data[i] == 0x7F)
            return false;
    return !utf8Only || IsUtf8(std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                                v.data.size() - 1));
}

void AppendValue(std::string& out, const Value& v, bool utf8Only) {
    const std::size_t lineStart = out.size();
    if (v.name.empty())
        out += '@';
    else
        AppendQuoted(out, v.name);
    out += '=';
    char buf[32];
    if (IsPlainText(v, utf8Only)) {
        AppendQuoted(
            out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        const DWORD d = DWORD{v.data[0]} | DWORD{v.data[1]} << 8 | DWORD{v.data[2]} << 16 |
                        DWORD{v.data[3]} << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out += buf;
    } else {
        // Also reached by a REG_DWORD whose size is not 4, written as hex(4) so that its length
        // survives.
        if (v.type == REG_BINARY)
            out += "hex:";
        else {
            std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
            out += buf;
        }
        std::size_t column = out.size() - lineStart;
        for (std::size_t i = 0; i < v.data.size(); ++i) {
            const bool last = i + 1 == v.data.size();
            std::snprintf(buf, sizeof buf, last ? "%02x" : "%02x,", v.data[i]);
            // Lines stay within 80 columns, like an editor's export.
            if (i > 0 && column + 3 + 1 > 80) {
                out += "\\\n  ";
                column = 2;
            }
            out += buf;
            column += last ? 2 : 3;
        }
    }
    out += '\n';
}

// Subkeys get a section even without values, since an empty key would otherwise vanish on reading
// back. Only a hive root can come with section false, when it has no values of its own.
void AppendKey(std::string& out, const Key& key, const std::string& path, bool section,
               bool utf8Only) {
    if (section) {
        out += '[';
        out += path;
        out += "]\n";
        for (const Value& v : key.Values())
            AppendValue(out, v, utf8Only);
        out += '\n';
    }
    for (const auto& sub : key.Subkeys())
        AppendKey(out, *sub, path + '\\' + sub->Name(), true, utf8Only);
}

std::string Format(const Model& model, bool utf8Only) {
    std::string out(kRegistryHeader);
    out += "\n\n";
    for (Hive hive : kHives) {
        const Key& root = model.Root(hive);
        AppendKey(out, root, HiveName(hive), !root.Values().empty(), utf8Only);
    }
    return out;
}

} // namespace

bool ParseRegistryText(std::string_view text, Model& model, std::string* error,
                       FileEncoding* encoding) {
    std::string decoded;
    const bool wide = text.substr(0, kUtf16Mark.size()) == kUtf16Mark;
    // Set before any check can fail, so a caller learns the form even of a text that is refused.
    if (encoding)
        *encoding = wide ? FileEncoding::Utf16Le : FileEncoding::EightBit;
    if (wide) {
        std::size_t line = 0;
        if (!Utf16ToUtf8(text.substr(kUtf16Mark.size()), &decoded, &line)) {
            if (error)
                *error = "line " + std::to_string(line) + ": not UTF-16 text";
            return false;
        }
        text = decoded;
    }
    Parser parser(text, model);
    const bool ok = parser.Run();
    if (!ok && error)
        *error = parser.Error();
    return ok;
}

std::string FormatRegistryText(const Model& model) {
    return Format(model, false);
}

bool FormatRegistryText(const Model& model, FileEncoding encoding, std::string* out) {
    if (encoding == FileEncoding::EightBit) {
        *out = Format(model, false);
        return true;
    }
    // With utf8Only set, texts that are not UTF-8 go out as hex, so they do not make the
    // conversion fail; a name that is not UTF-8 does.
    return Utf8ToUtf16File(Format(model, true), out);
}

} // namespace lumisect::registry
