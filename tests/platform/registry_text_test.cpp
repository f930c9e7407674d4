// The native store's file: an editor export read into a model and written
// back without loss.
#if !defined(_WIN32)
#include "platform/posix/registry_text.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect::registry {
namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> list) {
    std::vector<BYTE> v;
    for (int b : list)
        v.push_back(static_cast<BYTE>(b));
    return v;
}

void Set(Key& key, const char* name, DWORD type, const std::vector<BYTE>& data) {
    key.SetValue(name, type, data.data(), data.size());
}

TEST(RegistryText, EveryKindOfValueSurvivesARoundTrip) {
    Model model;
    Key& key =
        model.Create(Hive::CurrentUser, {"Software", "Quorvane", "Tovrin5", "Lumisect"}, nullptr);
    Set(key, "Scale", REG_DWORD, Bytes({0x1e, 0, 0, 0}));
    Set(key, "", REG_SZ, Bytes({'d', 'e', 'f', 0}));
    Set(key, "Quote \"and\" \\slash", REG_SZ, Bytes({'a', '"', '\\', 'b', 0}));
    Set(key, "Line", REG_SZ, Bytes({'a', '\n', 'b', 0})); // not writable as text
    Set(key, "NoTerminator", REG_SZ, Bytes({'a', 'b'}));
    Set(key, "Short", REG_DWORD, Bytes({1, 2}));
    Set(key, "Empty", REG_BINARY, {});
    Set(key, "Quad", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    Set(key, "Odd", 0x12345, Bytes({9}));
    Set(key, "Long", REG_BINARY, std::vector<BYTE>(300, 0xA5));
    Set(key, "Ansi\xE9", REG_SZ, Bytes({0xE9, 0}));
    model.Create(Hive::LocalMachine, {"Empty", "Nested"}, nullptr);
    Set(model.Root(Hive::ClassesRoot), "", REG_SZ, Bytes({'r', 0}));
    model.Create(Hive::ClassesRoot, {"CLSID", "{CD5E2918-D0B6-4B12-9C35-CF8B64FCD137}"}, nullptr);

    const std::string text = FormatRegistryText(model);
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Quorvane\\Tovrin5\\Lumisect]\n"
                        "\"Scale\"=dword:0000001e\n@=\"def\"\n"
                        "\"Quote \\\"and\\\" \\\\slash\"=\"a\\\"\\\\b\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Line\"=hex(1):61,0a,62,00\n"), std::string::npos);
    EXPECT_NE(text.find("\"Empty\"=hex:\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Empty\\Nested]\n"), std::string::npos);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);

    Model back;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(text, back, &error)) << error;
    EXPECT_EQ(FormatRegistryText(back), text);
    const Key* lumisect =
        back.Find(Hive::CurrentUser, {"SOFTWARE", "quorvane", "Tovrin5", "lumisect"});
    ASSERT_NE(lumisect, nullptr);
    EXPECT_EQ(lumisect->FindValue("NoTerminator")->data, Bytes({'a', 'b'}));
    EXPECT_EQ(lumisect->FindValue("Long")->data, std::vector<BYTE>(300, 0xA5));
    EXPECT_EQ(lumisect->FindValue("Odd")->type, 0x12345u);
}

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
    EXPECT_EQ(a->FindValue("Bin")->data, Bytes({1, 2, 3, 4}));
    EXPECT_EQ(a->FindValue("Gone"), nullptr);
    EXPECT_EQ(a->FindValue("Word")->data, Bytes({0xff, 0, 0, 0}));
    EXPECT_EQ(a->FindValue("Second")->data, Bytes({'m', 'e', 'r', 'g', 'e', 'd', 0}));
    EXPECT_TRUE(a->Subkeys().empty());

    Model empty;
    EXPECT_TRUE(ParseRegistryText("", empty));
    EXPECT_TRUE(ParseRegistryText("REGEDIT4\n", empty));
}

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
