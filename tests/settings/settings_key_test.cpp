// The settings key on a per-user system (the class this process runs as):
// opening, the one-time migration from the machine-wide key, the read
// fallback and its rules, writes, and what a read-only opening may not do.
#include "settings/os_class.h"
#include "settings/settings_key.h"
#include "support/registry_helpers.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect {
namespace {

using testing::DeleteKeyTree;
using testing::GetDword;
using testing::GetValue;
using testing::KeyExists;
using testing::PutDword;
using testing::PutValue;

class SettingsKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the cases are not tried on
        // a system that picks its hive by other rules.
        ASSERT_EQ(static_cast<int>(GetOsClass()), 10) << "these cases need a per-user system";
        // The test's own name is part of the path, so no test finds keys left by another.
        path = testing::TestProductRoot() + "\\Key\\" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        DeleteKeyTree(HKEY_CURRENT_USER, path);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, path);
    }
    void TearDown() override {
        DeleteKeyTree(HKEY_CURRENT_USER, path);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, path);
    }

    std::string path;
};

// Covers a named value, the unnamed one, and subkeys two levels down, with types and data kept.
// The copy depends on the user's key being absent, so it happens at the first writable opening and
// not again.
TEST_F(SettingsKeyTest, FirstOpeningCopiesTheMachineWideTreeOnce) {
    PutDword(HKEY_LOCAL_MACHINE, path, "Scale", 30);
    PutValue(HKEY_LOCAL_MACHINE, path, "", REG_SZ, {'d', 0});
    PutValue(HKEY_LOCAL_MACHINE, path + "\\Sub", "Name", REG_SZ, {'x', 'y', 0});
    PutDword(HKEY_LOCAL_MACHINE, path + "\\Sub\\Deeper", "Depth", 2);
    {
        SettingsKey key(path.c_str(), KEY_ALL_ACCESS);
        EXPECT_TRUE(key.IsOpen());
        EXPECT_EQ(key.m_hive, HKEY_CURRENT_USER);
        EXPECT_NE(key.m_key.Get(), nullptr);
        // The machine-wide key stays open beside the user's even after the copy, for reads of
        // values the user's key lacks.
        EXPECT_NE(key.m_fallback.Get(), nullptr);
    }
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, "Scale"), 30u);
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, path, "")->data, (std::vector<BYTE>{'d', 0}));
    const auto sub = GetValue(HKEY_CURRENT_USER, path + "\\Sub", "Name");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(sub->data, (std::vector<BYTE>{'x', 'y', 0}));
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path + "\\Sub\\Deeper", "Depth"), 2u);

    // The user's key exists now: later machine-wide changes are not copied.
    PutDword(HKEY_LOCAL_MACHINE, path, "Scale", 31);
    PutDword(HKEY_LOCAL_MACHINE, path, "Later", 1);
    { SettingsKey again(path.c_str(), KEY_ALL_ACCESS); }
    // Still 30, not 31: the second opening found the user's key and copied nothing.
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, "Scale"), 30u);
    EXPECT_FALSE(GetValue(HKEY_CURRENT_USER, path, "Later"));
}

// A name of 300 characters and data of 1000 bytes must arrive whole. "After" and the subkey show
// that such values don't end the copy early either.
TEST_F(SettingsKeyTest, MigrationKeepsValuesTooLargeForTheUsualBuffers) {
    const std::string longName(300, 'n');
    PutValue(HKEY_LOCAL_MACHINE, path, longName.c_str(), REG_DWORD, {1, 0, 0, 0});
    PutValue(HKEY_LOCAL_MACHINE, path, "Big", REG_BINARY, std::vector<BYTE>(1000, 0xAB));
    PutDword(HKEY_LOCAL_MACHINE, path, "After", 5);
    PutDword(HKEY_LOCAL_MACHINE, path + "\\Sub", "Inner", 6);
    { SettingsKey key(path.c_str(), KEY_ALL_ACCESS); }
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, longName.c_str()), 1u);
    EXPECT_EQ(GetValue(HKEY_CURRENT_USER, path, "Big")->data, std::vector<BYTE>(1000, 0xAB));
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, "After"), 5u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path + "\\Sub", "Inner"), 6u);
}

// What counts is whether the query into a DWORD-sized buffer succeeds. If it fails, because the
// value is absent or its 8 bytes don't fit, the machine-wide 30 is read. If it succeeds but the
// value is not a REG_DWORD of 4 bytes, the read ends with E_FAIL and the default, without a look
// at the machine-wide key. ReadProductDword is laxer and ignores the type.
TEST_F(SettingsKeyTest, ReadsFallBackOnlyWhenTheUserQueryFails) {
    struct Case {
        const char* what;
        bool userValue;
        DWORD userType;
        std::vector<BYTE> userData;
        HRESULT result;
        DWORD value;
    };
    const Case cases[] = {
        {"no user value: machine-wide", false, 0, {}, S_OK, 30},
        {"user DWORD wins", true, REG_DWORD, {20, 0, 0, 0}, S_OK, 20},
        {"user text of 2 bytes: default", true, REG_SZ, {'5', 0}, E_FAIL, 77},
        {"user binary of 4 bytes: default", true, REG_BINARY, {20, 0, 0, 0}, E_FAIL, 77},
        {"user DWORD of 3 bytes: default", true, REG_DWORD, {20, 0, 0}, E_FAIL, 77},
        {"user value of 8 bytes: machine-wide", true, REG_BINARY, std::vector<BYTE>(8, 1), S_OK,
         30},
    };
    PutDword(HKEY_LOCAL_MACHINE, path, "Scale", 30);
    // Makes the user's key exist. Otherwise RegOpenKeyExA below would fail, and a writable opening
    // would copy Scale over and leave no fallback to observe.
    PutDword(HKEY_CURRENT_USER, path, "Other", 1);
    for (const Case& c : cases) {
        HKEY user = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &user),
                  ERROR_SUCCESS);
        // Removes the value of the previous pass; on the first pass there is none and the failure
        // doesn't matter.
        RegDeleteValueA(user, "Scale");
        if (c.userValue)
            RegSetValueExA(user, "Scale", 0, c.userType, c.userData.data(),
                           static_cast<DWORD>(c.userData.size()));
        RegCloseKey(user);

        SettingsKey key(path.c_str(), KEY_ALL_ACCESS);
        // Without a third argument the variable's current content is the default, so 77 shows that
        // neither key supplied a value.
        DWORD value = 77;
        EXPECT_EQ(key.ReadDword("Scale", &value), c.result) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
}

TEST_F(SettingsKeyTest, WrittenDwordReadsBackAndOverwrites) {
    SettingsKey key(path.c_str(), KEY_ALL_ACCESS);
    ASSERT_TRUE(key.IsOpen());
    for (DWORD v : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
        EXPECT_EQ(key.WriteDword("Value", v), S_OK);
        DWORD back = 0;
        // The default 9 is none of the values written, so a read that fell back to it would show,
        // also for 0.
        EXPECT_EQ(key.ReadDword("Value", &back, 9), S_OK);
        EXPECT_EQ(back, v);
    }
    const auto stored = GetValue(HKEY_CURRENT_USER, path, "Value");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_DWORD));
    // The last value written, 0xFFFFFFFF, replaced the earlier ones under the same name.
    EXPECT_EQ(stored->data, (std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}));

    DWORD missing = 5;
    EXPECT_EQ(key.ReadDword("Missing", &missing), E_FAIL);
    EXPECT_EQ(missing, 5u) << "the one-argument form keeps the current value as default";
}

// The user's key is absent, so the object is open through the machine-wide key alone. Reads work,
// but a write must fail instead of landing in that key, and no migration takes place.
TEST_F(SettingsKeyTest, ReadOnlyOpeningCreatesNothingAndCannotWrite) {
    PutDword(HKEY_LOCAL_MACHINE, path, "Scale", 30);
    for (REGSAM access : {static_cast<REGSAM>(KEY_READ), static_cast<REGSAM>(KEY_QUERY_VALUE)}) {
        SettingsKey key(path.c_str(), access);
        EXPECT_TRUE(key.IsOpen());
        EXPECT_EQ(key.m_key.Get(), nullptr);
        EXPECT_NE(key.m_fallback.Get(), nullptr);
        DWORD value = 0;
        EXPECT_EQ(key.ReadDword("Scale", &value, 1), S_OK);
        EXPECT_EQ(value, 30u);
        EXPECT_TRUE(FAILED(key.WriteDword("Scale", 5)));
        HKEY created = nullptr;
        // Refused because of the access the object was opened with, although this call itself asks
        // for KEY_ALL_ACCESS.
        EXPECT_EQ(key.CreateKey(HKEY_CURRENT_USER, path.c_str(), &created, 0, KEY_ALL_ACCESS),
                  E_FAIL);
    }
    // Checked after both openings, reads and refused writes: none of them may have created the
    // user's key or changed the machine-wide 30.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, path, "Scale"), 30u);
}

// A writable opening creates the key in the user's hive only. The machine-wide key is neither
// created nor held, so a missing value goes straight to the default.
TEST_F(SettingsKeyTest, WithNoKeyAnywhereAWritableOpeningCreatesTheUserKey) {
    SettingsKey key(path.c_str(), KEY_ALL_ACCESS);
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(key.m_fallback.Get(), nullptr);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, path));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
    DWORD value = 0;
    EXPECT_EQ(key.ReadDword("Scale", &value, 42), E_FAIL);
    EXPECT_EQ(value, 42u);

    // Absent in both hives: a read-only opening has nothing to open and creates nothing, and a
    // write on the closed object gives E_FAIL.
    SettingsKey readOnly((path + "\\Absent").c_str(), KEY_READ);
    EXPECT_FALSE(readOnly.IsOpen());
    EXPECT_EQ(readOnly.WriteDword("Scale", 1), E_FAIL);
}

TEST_F(SettingsKeyTest, PathTooLongForItsBufferOpensNothing) {
    // 261 characters whatever the length of path: with 60, for example, 60 + 1 + 200. The
    // subtraction is unsigned, so path must not be longer than 260.
    const std::string tooLong = path + "\\" + std::string(260 - path.size(), 'p');
    SettingsKey key(tooLong.c_str(), KEY_ALL_ACCESS);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.m_path[0], '\0');
    // A path cut to fit would have created this parent key on the way.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
}

} // namespace
} // namespace lumisect
