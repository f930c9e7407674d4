// The registry-script interpreter: expansion, parsing, and what a script
// writes and removes.
#include "server/registrar.h"

#include "support/registry_helpers.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumisect::registrar {
namespace {

// Reads in binary mode, so line ends arrive as they are on disk. A file that cannot be opened
// gives an empty string and no error, so a wrong path shows up in the assertions of the calling
// test.
std::string ReadSource(const char* relative) {
    std::ifstream in(std::string(LUMISECT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RegistrarExpand, ReplacementsAndPercents) {
    // The path is already in script form, with its quote doubled. Expand copies it as it stands:
    // the doubled quote stays doubled and the percent sign inside it does not open another name.
    const std::vector<Replacement> module = {{"Module", "C:\\it''s\\100%\\x.dll"}};
    struct Case {
        const char* script;
        HRESULT hr;
        const char* expanded;
    };
    const Case cases[] = {
        {"a '%MODULE%' b", S_OK, "a 'C:\\it''s\\100%\\x.dll' b"},
        {"'%module%'", S_OK, "'C:\\it''s\\100%\\x.dll'"}, // names match without case
        {"100%% sure", S_OK, "100% sure"},
        {"%OTHER%", REGISTRAR_E_SYNTAX, ""},
        {"50% open", REGISTRAR_E_SYNTAX, ""},
    };
    // The output is compared on success alone; after REGISTRAR_E_SYNTAX the test asks nothing of
    // the string. Both an unknown name and a lone percent sign with no partner are syntax errors.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Expand(c.script, module, &out), c.hr) << c.script;
        if (c.hr == S_OK) {
            EXPECT_EQ(out, c.expanded) << c.script;
        }
    }
}

TEST(RegistrarParse, TheModuleScriptGivesTheClassTree) {
    const std::string script = ReadSource("src/resources/Lumisect.rgs");
    std::string expanded;
    // The quote goes in doubled and comes out single in the InprocServer32 value below: Expand
    // leaves it alone and Parse undoubles it while reading the quoted text.
    ASSERT_EQ(Expand(script, {{"Module", "C:\\it''s\\Lumisect.dll"}}, &expanded), S_OK);
    std::vector<HiveNode> tree;
    ASSERT_EQ(Parse(expanded, &tree), S_OK);
    // Sizes are asserted before elements are indexed, here and at the deeper levels, because a
    // vector index past the end is undefined behaviour and would hide the real failure.
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].hive, HKEY_CLASSES_ROOT);
    ASSERT_EQ(tree[0].keys.size(), 1u);
    const KeyNode& clsid = tree[0].keys[0];
    EXPECT_EQ(clsid.name, "CLSID");
    // CLSID is shared by the classes of the whole system, so it must be marked NoRemove; the class
    // key inside it belongs to the module and may be replaced as a whole.
    EXPECT_EQ(clsid.removal, KeyNode::Removal::NoRemove);
    ASSERT_EQ(clsid.subkeys.size(), 1u);
    const KeyNode& cls = clsid.subkeys[0];
    EXPECT_EQ(cls.name, "{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}");
    EXPECT_EQ(cls.removal, KeyNode::Removal::ForceRemove);
    EXPECT_EQ(cls.defaultValue.text, "Lumisect Class");
    ASSERT_EQ(cls.subkeys.size(), 3u);
    EXPECT_EQ(cls.subkeys[0].name, "InprocServer32");
    EXPECT_EQ(cls.subkeys[0].defaultValue.text, "C:\\it's\\Lumisect.dll");
    ASSERT_EQ(cls.subkeys[0].values.size(), 1u);
    EXPECT_EQ(cls.subkeys[0].values[0].name, "ThreadingModel");
    EXPECT_EQ(cls.subkeys[0].values[0].text, "Apartment");
    EXPECT_EQ(cls.subkeys[1].name, "TypeLib");
    EXPECT_EQ(cls.subkeys[1].defaultValue.text, "{6211078C-CBB9-4de8-A20E-7633EA68E547}");
    EXPECT_EQ(cls.subkeys[2].name, "Version");
    EXPECT_EQ(cls.subkeys[2].defaultValue.text, "1.0");
}

TEST(RegistrarParse, BrokenScriptsAreRefused) {
    const char* broken[] = {
        "HKCR { a = s 'unclosed }",
        "HKCR { a { }",           // brace never closed
        "HKXX { a }",             // no such hive
        "HKCR { a = q 'x' }",     // unknown value type
        "HKCR { val v = s 'x' }", // a value needs a key
        "HKCR { NoRemove }",      // a key needs a name
        "HKCR { a = d 12x }",     // not a number
        "HKCR a",
    };
    // Some of these scripts have well-formed parts before the mistake. The tree must still be
    // empty afterwards, so a caller cannot apply half a script.
    for (const char* script : broken) {
        std::vector<HiveNode> tree;
        EXPECT_EQ(Parse(script, &tree), REGISTRAR_E_SYNTAX) << script;
        EXPECT_TRUE(tree.empty()) << script;
    }
}

class RegistrarApply : public ::testing::Test {
protected:
    // A key of the test's own under the current user's hive.
    std::string Base() const { return testing::TestProductRoot() + "\\Registrar"; }
    // Wraps the body in the test's own key: Script("K") gives HKCU { NoRemove '<Base>' { K } }.
    // NoRemove leaves Base standing after an unregister run, and TearDown deletes it.
    std::string Script(const std::string& body) const {
        return "HKCU { NoRemove '" + Base() + "' { " + body + " } }";
    }
    void TearDown() override { testing::DeleteKeyTree(HKEY_CURRENT_USER, Base()); }

    std::optional<std::string> Text(const std::string& path, const char* name = nullptr) const {
        auto v = testing::GetValue(HKEY_CURRENT_USER, Base() + path, name);
        if (!v || v->type != REG_SZ)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(v->data.data()));
    }
};

TEST_F(RegistrarApply, ForceRemoveReplacesTheWholeKey) {
    const std::string script =
        Script("ForceRemove K = s 'top' { val N = s 'it''s' Sub = s 'inner' D = d 0x1e }");
    ASSERT_EQ(RunScript(script, {}, true), S_OK);
    // Planted between two register runs: the second run can drop this key only by deleting K
    // before writing it again.
    testing::PutDword(HKEY_CURRENT_USER, Base() + "\\K\\Stale", "x", 1);
    ASSERT_EQ(RunScript(script, {}, true), S_OK);
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, Base() + "\\K\\Stale"));
    EXPECT_EQ(Text("\\K"), "top");
    EXPECT_EQ(Text("\\K", "N"), "it's");
    EXPECT_EQ(Text("\\K\\Sub"), "inner");
    // In the script D has no val in front, so it is a subkey of K whose default value is the
    // number: 0x1e reads back as 30 under a null name.
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, Base() + "\\K\\D", nullptr), 30u);
}

TEST_F(RegistrarApply, UnregisterKeepsNoRemoveKeysOnly) {
    testing::PutDword(HKEY_CURRENT_USER, Base() + "\\Keep\\Other", "x", 1);
    const std::string script = Script("NoRemove Keep { Mine = s 'm' } Gone { Deep { Deeper } }");
    ASSERT_EQ(RunScript(script, {}, true), S_OK);
    // Shows that the nested keys were really created, so their absence after the unregister run
    // below means removal.
    ASSERT_TRUE(testing::KeyExists(HKEY_CURRENT_USER, Base() + "\\Gone\\Deep\\Deeper"));
    ASSERT_EQ(RunScript(script, {}, false), S_OK);
    EXPECT_TRUE(testing::KeyExists(HKEY_CURRENT_USER, Base() + "\\Keep\\Other"));
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, Base() + "\\Keep\\Mine"));
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, Base() + "\\Gone"));
    // Removing what is already gone is no error.
    EXPECT_EQ(RunScript(script, {}, false), S_OK);
}

TEST_F(RegistrarApply, ScriptThatDoesNotParseWritesNothing) {
    // Valid up to the last key, which is broken.
    const std::string script = Script("First = s 'one' Second = s 'two");
    EXPECT_EQ(RunScript(script, {}, true), REGISTRAR_E_SYNTAX);
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, Base()));
}

} // namespace
} // namespace lumisect::registrar
