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

class Parser {
public:
    Parser(std::string_view text, Model& model) : m_text(text), m_model(model) {}

    bool Run() {
        if (Trim(Rest()).find_first_not_of("\r\n") == std::string_view::npos)
            return true; // an empty file is an empty registry
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF")
            m_pos = 3;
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
        const std::size_t end = m_text.find('\n', m_pos);
        std::string_view line = m_text.substr(
            m_pos, end == std::string_view::npos ? std::string_view::npos : end - m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
        ++m_line;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }

    bool Fail(const char* what) {
        m_error = "line " + std::to_string(m_line) + ": " + what;
        return false;
    }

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
        m_current = nullptr;
        if (path.empty())
            return Fail("a hive cannot be removed");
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
            m_current->SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                text.size() + 1);
            return true;
        }
        if (rest.substr(0, 6) == "dword:") {
            DWORD v;
            if (!ParseHexNumber(rest.substr(6), 8, &v))
                return Fail("bad dword");
            const BYTE bytes[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
                                   static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
            m_current->SetValue(name, REG_DWORD, bytes, 4);
            return true;
        }
        DWORD type = REG_BINARY;
        if (rest.substr(0, 4) == "hex:") {
            rest.remove_prefix(4);
        } else if (rest.substr(0, 4) == "hex(") {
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

// A REG_SZ that reads back the same from its quoted form.
bool IsPlainText(const Value& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0)
        return false;
    for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
        if (v.data[i] < 0x20 || v.data[i] == 0x7F)
            return false;
    return true;
}

void AppendValue(std::string& out, const Value& v) {
    const std::size_t lineStart = out.size();
    if (v.name.empty())
        out += '@';
    else
        AppendQuoted(out, v.name);
    out += '=';
    char buf[32];
    if (IsPlainText(v)) {
        AppendQuoted(
            out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        const DWORD d = DWORD{v.data[0]} | DWORD{v.data[1]} << 8 | DWORD{v.data[2]} << 16 |
                        DWORD{v.data[3]} << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out += buf;
    } else {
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

void AppendKey(std::string& out, const Key& key, const std::string& path, bool section) {
    if (section) {
        out += '[';
        out += path;
        out += "]\n";
        for (const Value& v : key.Values())
            AppendValue(out, v);
        out += '\n';
    }
    for (const auto& sub : key.Subkeys())
        AppendKey(out, *sub, path + '\\' + sub->Name(), true);
}

} // namespace

bool ParseRegistryText(std::string_view text, Model& model, std::string* error) {
    Parser parser(text, model);
    const bool ok = parser.Run();
    if (!ok && error)
        *error = parser.Error();
    return ok;
}

std::string FormatRegistryText(const Model& model) {
    std::string out(kRegistryHeader);
    out += "\n\n";
    for (Hive hive : kHives) {
        const Key& root = model.Root(hive);
        AppendKey(out, root, HiveName(hive), !root.Values().empty());
    }
    return out;
}

} // namespace lumisect::registry
