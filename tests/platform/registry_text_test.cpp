// The native store's file: an editor export read into a model and written
// back without loss.
#if !defined(_WIN32)
#include "platform/posix/registry_text.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lumisect::registry {
namespace {

// Each value is cut to its low eight bits, so character literals and numbers such as 'c' and 0xE9
// can share one list.
std::vector<BYTE> Bytes(std::initializer_list<int> list) {
    std::vector<BYTE> v;
    for (int b : list)
        v.push_back(static_cast<BYTE>(b));
    return v;
}

// The size comes straight from the vector and no terminator is added. A REG_SZ value therefore
// holds a final zero only when the caller put one in its data, which the cases without a
// terminator depend on.
void Set(Key& key, const char* name, DWORD type, const std::vector<BYTE>& data) {
    key.SetValue(name, type, data.data(), data.size());
}

// Adds the zero byte that stored text carries, so the result compares equal to a REG_SZ value's
// whole data: "\xCE\xA9" becomes CE A9 00.
std::vector<BYTE> Text(std::string_view s) {
    std::vector<BYTE> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// Text as UTF-16LE bytes after the byte-order mark; ASCII only.
std::string Wide(std::string_view ascii) {
    // The mark is the bytes FF FE, then each character is followed by a zero high byte, so "A"
    // becomes 41 00. A byte above 0x7F would become a unit of its own instead of part of a UTF-8
    // sequence.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A registry editor's export of a settings key in the form it writes by
// default, made with `wine regedit /e`.
std::string EditorExport() {
    // Binary mode keeps the carriage returns and zero bytes as they are on disk. A file that
    // cannot be opened yields an empty string, which the caller's check of the first four bytes
    // catches.
    std::ifstream in(std::string(LUMISECT_SOURCE_DIR) +
                         "/tests/platform/data/editor-export-utf16.reg",
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The values are picked so that each strains a different written form. The model is written, the
// text checked in places, then read into a second model whose text must match the first. That last
// comparison also covers values with no check of their own, such as "Short" and "Empty".
TEST(RegistryText, EveryKindOfValueSurvivesARoundTrip) {
    Model model;
    Key& key =
        model.Create(Hive::CurrentUser, {"Software", "Quorvane", "Tovrin5", "Lumisect"}, nullptr);
    // The data is little-endian, so 1e 00 00 00 must be written as dword:0000001e.
    Set(key, "Scale", REG_DWORD, Bytes({0x1e, 0, 0, 0}));
    Set(key, "", REG_SZ, Bytes({'d', 'e', 'f', 0}));
    // Quotes and backslashes stand in both the name and the text, because both are written between
    // quotes and need the same escapes.
    Set(key, "Quote \"and\" \\slash", REG_SZ, Bytes({'a', '"', '\\', 'b', 0}));
    Set(key, "Line", REG_SZ, Bytes({'a', '\n', 'b', 0})); // not writable as text
    // Quoted text gains a zero when it is read, so writing these two bytes as "ab" would bring
    // back three.
    Set(key, "NoTerminator", REG_SZ, Bytes({'a', 'b'}));
    // The dword form reads back as four bytes, so a REG_DWORD of two bytes has to keep its length
    // some other way.
    Set(key, "Short", REG_DWORD, Bytes({1, 2}));
    Set(key, "Empty", REG_BINARY, {});
    Set(key, "Quad", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    Set(key, "Odd", 0x12345, Bytes({9}));
    // At two digits and a comma each, 300 bytes take 899 characters, which forces the writer to
    // continue the value over many lines and stay within the width checked below.
    Set(key, "Long", REG_BINARY, std::vector<BYTE>(300, 0xA5));
    // E9 on its own is not UTF-8. The 8-bit form has to carry it unchanged in the name as well as
    // in the data.
    Set(key, "Ansi\xE9", REG_SZ, Bytes({0xE9, 0}));
    // Neither key holds a value, so only a section line of its own can preserve "Nested".
    model.Create(Hive::LocalMachine, {"Empty", "Nested"}, nullptr);
    Set(model.Root(Hive::ClassesRoot), "", REG_SZ, Bytes({'r', 0}));
    model.Create(Hive::ClassesRoot, {"CLSID", "{CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}"}, nullptr);

    const std::string text = FormatRegistryText(model);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    // The three lines must follow one another directly, which also fixes the order: values come
    // out as they were set, with the unnamed one not moved to the front.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Quorvane\\Tovrin5\\Lumisect]\n"
                        "\"Scale\"=dword:0000001e\n@=\"def\"\n"
                        "\"Quote \\\"and\\\" \\\\slash\"=\"a\\\"\\\\b\"\n"),
              std::string::npos)
        << text;
    // The number in brackets is the value's type, here 1 for REG_SZ, and the final zero is written
    // out as a byte like the others.
    EXPECT_NE(text.find("\"Line\"=hex(1):61,0a,62,00\n"), std::string::npos);
    EXPECT_NE(text.find("\"Empty\"=hex:\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Empty\\Nested]\n"), std::string::npos);
    // Measures each line without its line feed.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);

    Model back;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(text, back, &error)) << error;
    EXPECT_EQ(FormatRegistryText(back), text);
    // The path is spelled in another case than when it was created, so finding it shows that key
    // lookup ignores case.
    const Key* lumisect =
        back.Find(Hive::CurrentUser, {"SOFTWARE", "quorvane", "Tovrin5", "lumisect"});
    ASSERT_NE(lumisect, nullptr);
    EXPECT_EQ(lumisect->FindValue("NoTerminator")->data, Bytes({'a', 'b'}));
    EXPECT_EQ(lumisect->FindValue("Long")->data, std::vector<BYTE>(300, 0xA5));
    EXPECT_EQ(lumisect->FindValue("Odd")->type, 0x12345u);
}

// Reads input the writer itself does not produce: a UTF-8 mark, CRLF line ends, comments,
// removals, spaces around the equals sign and a section opened twice.
TEST(RegistryText, ReadsWhatAnEditorWrites) {
    const std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; a comment\r\n"
                             "[HKEY_CURRENT_USER\\Software\\A]\r\n"
                             "\"Bin\"=hex:01,02,\\\r\n"
                             "  03,04\r\n"
                             "\"Gone\"=dword:00000001\r\n"
                             "\"Gone\"=-\r\n"
                             "\"Word\" = dword:ff\r\n"
                             "[HKEY_CURRENT_USER\\Software\\A\\Doomed]\r\n"
                             "\"x\"=\"y\"\r\n"
                             "[-HKEY_CURRENT_USER\\Software\\A\\Doomed]\r\n"
                             "[HKEY_CURRENT_USER\\Software\\a]\r\n"
                             "\"Second\"=\"merged\"\r\n";
    Model model;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(text, model, &error)) << error;
    const Key* a = model.Find(Hive::CurrentUser, {"Software", "A"});
    ASSERT_NE(a, nullptr);
    // The backslash joins the two lines, and the indent before 03 is skipped.
    EXPECT_EQ(a->FindValue("Bin")->data, Bytes({1, 2, 3, 4}));
    EXPECT_EQ(a->FindValue("Gone"), nullptr);
    // Fewer than eight digits are accepted and filled up with zeros: ff is 000000ff, stored as FF
    // 00 00 00.
    EXPECT_EQ(a->FindValue("Word")->data, Bytes({0xff, 0, 0, 0}));
    // The second section is spelled with a small "a" yet adds to the same key, leaving the earlier
    // values in place.
    EXPECT_EQ(a->FindValue("Second")->data, Bytes({'m', 'e', 'r', 'g', 'e', 'd', 0}));
    // "Doomed" was created with a value and then removed by the section with a minus sign.
    EXPECT_TRUE(a->Subkeys().empty());

    Model empty;
    // An empty text needs no header, and the older REGEDIT4 header is accepted with nothing after
    // it.
    EXPECT_TRUE(ParseRegistryText("", empty));
    EXPECT_TRUE(ParseRegistryText("REGEDIT4\n", empty));
}

TEST(RegistryText, ReadsTheEditorsUtf16ExportAndWritesItBackTheSameWay) {
    const std::string file = EditorExport();
    // The length is given because the literal contains a zero byte. FF FE 57 00 is the mark and a
    // "W", so this also shows that the file is still UTF-16.
    ASSERT_EQ(file.substr(0, 4), std::string("\xFF\xFEW\0", 4)) << "fixture missing";
    Model model;
    std::string error;
    // Starts as the other encoding, so the check after parsing proves that the parser set it.
    FileEncoding encoding = FileEncoding::EightBit;
    ASSERT_TRUE(ParseRegistryText(file, model, &error, &encoding)) << error;
    EXPECT_EQ(encoding, FileEncoding::Utf16Le);
    const Path settings = {"Software", "Quorvane", "Tovrin5", "Lumisect"};
    const Key* key = model.Find(Hive::CurrentUser, settings);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->FindValue("Scale")->data, Bytes({0x37, 0, 0, 0}));
    EXPECT_EQ(key->FindValue("Intensity")->data, Bytes({0x2c, 0, 0, 0}));
    Path notesPath = settings;
    notesPath.push_back("Notes");
    const Key* notes = model.Find(Hive::CurrentUser, notesPath);
    ASSERT_NE(notes, nullptr);
    // Texts and names arrive in the native code page, characters beyond the
    // basic plane included; hexadecimal data stays as its bytes.
    EXPECT_EQ(notes->FindValue("")->data,
              Text("R\xC3\xA9glages f\xC3\xBCr \xCE\xA9 \xE2\x80\x93 \xF0\x9D\x84\x9E"));
    ASSERT_NE(notes->FindValue("Z\xC3\xBCrich"), nullptr);
    // The literal is split because "e" is a hexadecimal digit and would otherwise be taken into
    // the \x9F escape.
    EXPECT_EQ(notes->FindValue("Z\xC3\xBCrich")->data, Text("Gr\xC3\xBC\xC3\x9F"
                                                            "e"));
    EXPECT_EQ(notes->FindValue("Bytes")->data, Bytes({0x00, 0xff, 0x10}));
    const Value* path = notes->FindValue("Path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->type, static_cast<DWORD>(REG_EXPAND_SZ));
    // The path has 52 characters. Its bytes stay UTF-16 as exported, two for each character and
    // two for the terminator, 106 in all.
    EXPECT_EQ(path->data.size(),
              2 * std::string("%SystemRoot%\\system32\\quorvane_long_name_to_wrap.dll").size() + 2);

    std::string written;
    ASSERT_TRUE(FormatRegistryText(model, FileEncoding::Utf16Le, &written));
    EXPECT_EQ(written.substr(0, 2), "\xFF\xFE");
    // Must hold before the loop below, which reads two bytes at a time.
    ASSERT_EQ(written.size() % 2, 0u);
    std::size_t bareLineFeeds = 0;
    // Starts after the mark, so looking back one unit stays inside the string. The high byte is
    // tested too, since a unit such as 0A 01 is another character and not a line feed.
    for (std::size_t i = 2; i < written.size(); i += 2)
        bareLineFeeds += written[i] == '\n' && written[i + 1] == 0 &&
                         written.compare(i - 2, 2, std::string("\r\0", 2)) != 0;
    EXPECT_EQ(bareLineFeeds, 0u);
    Model back;
    ASSERT_TRUE(ParseRegistryText(written, back, &error, &encoding)) << error;
    EXPECT_EQ(encoding, FileEncoding::Utf16Le);
    EXPECT_EQ(FormatRegistryText(back), FormatRegistryText(model));
    std::string again;
    ASSERT_TRUE(FormatRegistryText(back, FileEncoding::Utf16Le, &again));
    EXPECT_EQ(again, written);

    // The 8-bit form of the same model reads back as the same model.
    const std::string narrow = FormatRegistryText(model);
    Model fromNarrow;
    ASSERT_TRUE(ParseRegistryText(narrow, fromNarrow, &error, &encoding)) << error;
    EXPECT_EQ(encoding, FileEncoding::EightBit);
    EXPECT_EQ(FormatRegistryText(fromNarrow), narrow);
}

TEST(RegistryText, Utf16WithoutACharacterForEveryUnitIsRefusedWithItsLine) {
    const std::string head =
        Wide("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"");
    // Drops the mark that Wide puts in front, as only the start of the file may have one.
    const std::string tail = Wide("\"=\"x\"\r\n").substr(2);
    // Units are given low byte first and with explicit lengths, because some contain zero bytes:
    // 00 DC is the unit DC00.
    const struct {
        const char* what;
        std::string units;
    } cases[] = {
        {"a low surrogate alone", std::string("\x00\xDC", 2)},
        {"a high surrogate before a plain character", std::string("\x3D\xD8\x41\x00", 4)},
        {"two high surrogates", std::string("\x3D\xD8\x3D\xD8", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        std::string error;
        EXPECT_FALSE(ParseRegistryText(head + c.units + tail, model, &error));
        EXPECT_EQ(error, "line 4: not UTF-16 text");
    }
    Model model;
    std::string error;
    EXPECT_FALSE(ParseRegistryText(head + "\x3D\xD8", model, &error)) << "cut after half a pair";
    EXPECT_FALSE(ParseRegistryText(head + "A", model, &error)) << "odd number of bytes";
    // The pair itself is one character.
    Model paired;
    // The units D834 and DD1E combine to U+1D11E, which is F0 9D 84 9E in UTF-8.
    ASSERT_TRUE(ParseRegistryText(head + std::string("\x34\xD8\x1E\xDD", 4) + tail, paired, &error))
        << error;
    EXPECT_NE(paired.Find(Hive::CurrentUser, {"A"})->FindValue("\xF0\x9D\x84\x9E"), nullptr);
    // A byte-order mark alone is an empty registry in the editor's form.
    FileEncoding encoding = FileEncoding::EightBit;
    Model empty;
    EXPECT_TRUE(ParseRegistryText("\xFF\xFE", empty, &error, &encoding));
    EXPECT_EQ(encoding, FileEncoding::Utf16Le);
}

TEST(RegistryText, Utf16RefusesNamesItCannotSpellAndKeepsOddTextsAsBytes) {
    Model model;
    Key& key = model.Create(Hive::CurrentUser, {"A"}, nullptr);
    // E9 opens a longer UTF-8 sequence that the zero cuts short, so the text has no UTF-16
    // spelling. It must come back with the same bytes and still as REG_SZ.
    Set(key, "Latin1", REG_SZ, Bytes({'c', 0xE9, 0}));
    Set(key, "Plain", REG_SZ, Text("\xCE\xA9"));
    std::string written;
    ASSERT_TRUE(FormatRegistryText(model, FileEncoding::Utf16Le, &written));
    Model back;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(written, back, &error)) << error;
    const Key* a = back.Find(Hive::CurrentUser, {"A"});
    EXPECT_EQ(a->FindValue("Latin1")->data, Bytes({'c', 0xE9, 0}));
    EXPECT_EQ(a->FindValue("Latin1")->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(a->FindValue("Plain")->data, Text("\xCE\xA9"));
    EXPECT_NE(FormatRegistryText(back).find("\"Plain\"=\"\xCE\xA9\"\n"), std::string::npos);

    // Names have no hexadecimal form: one that is not UTF-8 cannot go into a
    // UTF-16 file, in a key's path or as a value's name, though the 8-bit form
    // holds it.
    for (const bool asKey : {false, true}) {
        SCOPED_TRACE(asKey ? "key name" : "value name");
        Model odd;
        // The bad name is either the key's or, under the plain key "A", the value's, so each
        // refusal has a single cause.
        Key& k = odd.Create(Hive::CurrentUser, {asKey ? "Caf\xE9" : "A"}, nullptr);
        if (!asKey)
            Set(k, "Caf\xE9", REG_DWORD, Bytes({1, 0, 0, 0}));
        EXPECT_FALSE(FormatRegistryText(odd, FileEncoding::Utf16Le, &written));
        std::string narrow;
        EXPECT_TRUE(FormatRegistryText(odd, FileEncoding::EightBit, &narrow));
        EXPECT_EQ(narrow, FormatRegistryText(odd));
    }
}

// Each text breaks one rule, and only the refusal is checked, not its message.
TEST(RegistryText, RefusesWhatIsNotARegistryFile) {
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\n"},
        {"other header", "Windows Registry Editor Version 4.00\n"},
        {"value outside a section", header + "\"a\"=dword:00000001\n"},
        {"unknown hive", header + "[HKEY_NOWHERE\\A]\n"},
        {"no closing bracket", header + "[HKEY_CURRENT_USER\\A\n"},
        {"empty key name", header + "[HKEY_CURRENT_USER\\A\\\\B]\n"},
        {"trailing separator", header + "[HKEY_CURRENT_USER\\A\\]\n"},
        {"key name too long", header + "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\n"},
        {"too deep",
         [&] {
             // Every name here is valid by itself, so the 513 levels are the only reason to refuse
             // the section.
             std::string s = header + "[HKEY_CURRENT_USER";
             for (int i = 0; i < 513; ++i)
                 s += "\\k";
             return s + "]\n";
         }()},
        {"removing a hive", header + "[-HKEY_CURRENT_USER]\n"},
        {"dword too long", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:123456789\n"},
        {"dword not hex", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:0000000g\n"},
        {"bad byte", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,xyz\n"},
        {"bad type", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex(q):01\n"},
        {"unterminated name", header + "[HKEY_CURRENT_USER\\A]\n\"a=dword:00000001\n"},
        {"unterminated text", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"b\n"},
        {"bad escape", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"\\n\"\n"},
        {"text after text", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"b\" c\n"},
        {"no equals", header + "[HKEY_CURRENT_USER\\A]\n\"a\" dword:00000001\n"},
        {"unknown kind", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=qword:1\n"},
        {"continuation at the end", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,\\\n"},
        {"stray text", header + "hello\n"},
        {"control character in a name", header + "[HKEY_CURRENT_USER\\A]\n\"a\tb\"=\"c\"\n"},
    };
    for (const auto& c : cases) {
        Model model;
        std::string error;
        EXPECT_FALSE(ParseRegistryText(c.text, model, &error)) << c.what;
    }
}

} // namespace
} // namespace lumisect::registry
#endif
