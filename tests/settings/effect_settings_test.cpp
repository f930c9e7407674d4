// The effect's stored settings: the key path, Merit at construction, Scale
// and Intensity at creation, both stored at release, and what another
// process and another system make of them.
#include "settings/product_root.h"
#include "support/child_process.h"
#include "support/registry_helpers.h"
#include "support/test_effect.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect {
namespace {

using testing::DeleteKeyTree;
using testing::EffectKeyPath;
using testing::GetDword;
using testing::KeyExists;
using testing::MakeEffect;
using testing::PutDword;
using testing::PutValue;
using testing::ScopedEnv;

// Wipes the effect's key in both hives before and after each test, so that a test sees just the
// values it stores itself.
class EffectSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A product root cached by an earlier test must not decide the key path of this one.
        ResetProductRootCacheForTesting();
        DeleteKeyTree(HKEY_CURRENT_USER, EffectKeyPath());
        // The machine-wide key has to go as well: values left there would seed the next object of
        // a user who has none.
        DeleteKeyTree(HKEY_LOCAL_MACHINE, EffectKeyPath());
    }
    // Later tests in the same process start from no stored values.
    void TearDown() override {
        DeleteKeyTree(HKEY_CURRENT_USER, EffectKeyPath());
        DeleteKeyTree(HKEY_LOCAL_MACHINE, EffectKeyPath());
        ResetProductRootCacheForTesting();
    }
};

TEST_F(EffectSettingsTest, KeyPathFollowsTheRoot) {
    // The temporary effect lives until the end of the full expression, so the path is copied into
    // a string before its owner goes away.
    EXPECT_EQ(std::string(MakeEffect(false)->m_keyPath), EffectKeyPath());

    // A root too long for the usual 64 characters: the path grows to fit.
    const std::string longRoot = testing::TestProductRoot() + "\\" + std::string(80, 'L');
    {
        ScopedEnv moved(testing::RootOverrideVariable(4).c_str(), longRoot.c_str());
        PutDword(HKEY_CURRENT_USER, longRoot + "\\Lumisect", "Scale", 12);
        auto e = MakeEffect(false);
        EXPECT_EQ(std::string(e->m_keyPath), longRoot + "\\Lumisect");
        // The added 10 is a backslash, the eight letters of Lumisect and the terminating zero.
        EXPECT_GE(e->m_keyPathSize, longRoot.size() + 10);
        EXPECT_EQ(e->m_scale, 12);
    }
    // SetUp and TearDown delete only EffectKeyPath(), so the key stored under the long root is
    // removed here.
    DeleteKeyTree(HKEY_CURRENT_USER, longRoot);
}

TEST_F(EffectSettingsTest, RootBeyondTheKeyBufferKeepsDefaultsAndStoresNothing) {
    // A single key name may have up to 255 characters, so 240 letters are still a legal name. The
    // absent key at the end therefore shows that nothing was stored, not that Windows rejected the
    // name.
    const std::string root = testing::TestProductRoot() + "\\" + std::string(240, 'L');
    ScopedEnv moved(testing::RootOverrideVariable(4).c_str(), root.c_str());
    auto e = MakeEffect(false);
    EXPECT_EQ(std::string(e->m_keyPath), root + "\\Lumisect") << "never cut in the middle";
    EXPECT_EQ(e->m_scale, 100);
    // A value other than the default gives SaveSettings something to store. The check then looks
    // at the root itself, so not even a parent key may appear.
    e->m_scale = 20;
    e->SaveSettings();
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, root));
}

TEST_F(EffectSettingsTest, DefaultRootWithoutOverride) {
    ScopedEnv none(testing::RootOverrideVariable(4).c_str(), nullptr);
    const std::string path = "Software\\Quorvane\\Tovrin5\\Lumisect";
    // This is the real default path, which may hold a user's own settings. Its state is noted
    // before an effect is made, and the tree is deleted only if it was absent then.
    const bool existed = KeyExists(HKEY_CURRENT_USER, path);
    EXPECT_EQ(std::string(MakeEffect(false)->m_keyPath), path);
    if (!existed)
        DeleteKeyTree(HKEY_CURRENT_USER, path);
}

TEST_F(EffectSettingsTest, StoredValuesAtCreation) {
    struct Case {
        const char* what;
        bool storeScale;
        // Used only when storeScale is set; the 0 in the other rows is a filler, while in the
        // "both" row it is a real stored value.
        DWORD scale;
        bool storeIntensity;
        DWORD intensity;
        LONG expectedScale;
        LONG expectedIntensity;
        BYTE maskByte;
    };
    // The limits matter here: 0 is accepted, 101 is the first value refused and falls back to 100.
    // The 13 in that row shows that a refused Scale leaves Intensity alone. 0xFFFFFFFF is -1 as a
    // LONG.
    const Case cases[] = {
        {"nothing stored", false, 0, false, 0, 100, 100, 0x80},
        {"Scale only", true, 40, false, 0, 40, 100, 0x80},
        {"both", true, 0, true, 50, 0, 50, 0xF8},
        {"Intensity 0", true, 100, true, 0, 100, 0, 0xFF},
        {"Scale above 100 is refused", true, 101, true, 13, 100, 13, 0xFE},
        {"negative Scale is refused", true, 0xFFFFFFFF, false, 0, 100, 100, 0x80},
    };
    for (const Case& c : cases) {
        // Values of the previous row would otherwise count as stored in a row that leaves them
        // out.
        DeleteKeyTree(HKEY_CURRENT_USER, EffectKeyPath());
        if (c.storeScale)
            PutDword(HKEY_CURRENT_USER, EffectKeyPath(), "Scale", c.scale);
        if (c.storeIntensity)
            PutDword(HKEY_CURRENT_USER, EffectKeyPath(), "Intensity", c.intensity);
        auto e = MakeEffect(false);
        EXPECT_EQ(e->m_scale, c.expectedScale) << c.what;
        EXPECT_EQ(e->m_intensity, c.expectedIntensity) << c.what;
        // The first mask byte follows the intensity: the lower it is, the more high bits are set,
        // from 0x80 at 100 through 0xF8 at 50 to 0xFF at 0. The second byte stays 0xFF in each
        // row.
        EXPECT_EQ(e->m_lumaMask[0], c.maskByte) << c.what;
        EXPECT_EQ(e->m_lumaMask[1], 0xFF) << c.what;
    }
}

TEST_F(EffectSettingsTest, ValuesOfTheWrongKindCountAsMissing) {
    // Each value would look plausible if its type or size were ignored: the text "40", the bytes
    // of a little-endian 20, and a REG_DWORD of two bytes instead of four.
    PutValue(HKEY_CURRENT_USER, EffectKeyPath(), "Scale", REG_SZ, {'4', '0', 0});
    PutValue(HKEY_CURRENT_USER, EffectKeyPath(), "Intensity", REG_BINARY, {20, 0, 0, 0});
    PutValue(HKEY_CURRENT_USER, EffectKeyPath(), "Merit", REG_DWORD, {7, 0});
    auto e = MakeEffect(false);
    EXPECT_EQ(e->m_scale, 100);
    EXPECT_EQ(e->m_intensity, 100);
    EXPECT_EQ(e->m_merit, 0u);
}

TEST_F(EffectSettingsTest, MeritIsReadAtConstructionAndNeverWritten) {
    PutDword(HKEY_CURRENT_USER, EffectKeyPath(), "Merit", 0x600000);
    auto e = MakeEffect(false);
    EXPECT_EQ(e->m_merit, 0x600000u);
    // The object still holds 0x600000, so a save that wrote Merit would replace this 3.
    PutDword(HKEY_CURRENT_USER, EffectKeyPath(), "Merit", 3);
    e->SaveSettings();
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, EffectKeyPath(), "Merit"), 3u);
}

TEST_F(EffectSettingsTest, ReleaseStoresBothValuesForTheNextObject) {
    {
        auto e = MakeEffect(false);
        e->m_scale = 30;
        e->m_intensity = 55;
        e->SaveSettings();
    }
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, EffectKeyPath(), "Scale"), 30u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, EffectKeyPath(), "Intensity"), 55u);
    auto next = MakeEffect(true);
    EXPECT_EQ(next->m_scale, 30);
    EXPECT_EQ(next->m_intensity, 55);

    // Unchanged values are written too: an edit made meanwhile is replaced.
    PutDword(HKEY_CURRENT_USER, EffectKeyPath(), "Scale", 90);
    next->SaveSettings();
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, EffectKeyPath(), "Scale"), 30u);
}

TEST_F(EffectSettingsTest, FirstObjectOfAUserStartsFromTheMachineWideKey) {
    PutDword(HKEY_LOCAL_MACHINE, EffectKeyPath(), "Scale", 30);
    PutDword(HKEY_LOCAL_MACHINE, EffectKeyPath(), "Merit", 4);
    auto e = MakeEffect(false);
    EXPECT_EQ(e->m_scale, 30);
    EXPECT_EQ(e->m_merit, 4u);
    // No SaveSettings has run yet: creation alone copies the machine-wide Scale into the user's
    // key.
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, EffectKeyPath(), "Scale"), 30u);
}

// Runs in a child process, where the argument arrives as text; the returned 0 is what the tests
// assert as success.
int SaveScale(const std::string& argument) {
    auto e = MakeEffect(false);
    e->m_scale = std::stoi(argument);
    e->SaveSettings();
    return 0;
}
// The scale itself is the result, so the parent reads it straight from what RunChild returns.
int LoadScale(const std::string&) {
    return MakeEffect(false)->m_scale;
}
// Objects at namespace scope are constructed at start-up, so both names are registered before a
// test body runs. They must match the strings passed to RunChild and RunUnderSystem.
const testing::ChildActionRegistrar g_saveScale("save-scale", SaveScale);
const testing::ChildActionRegistrar g_loadScale("load-scale", LoadScale);

TEST_F(EffectSettingsTest, ScaleSetByOneProcessStartsTheNext) {
    ASSERT_EQ(testing::RunChild("save-scale", "33"), 0);
    EXPECT_EQ(testing::RunChild("load-scale"), 33);
    EXPECT_EQ(MakeEffect(false)->m_scale, 33);
    // A second round with another number shows that a stored value is replaced, not just written
    // once.
    ASSERT_EQ(testing::RunChild("save-scale", "7"), 0);
    EXPECT_EQ(testing::RunChild("load-scale"), 7);
}

// The steps build on each other and their order matters: 37 goes into the machine-wide key, is
// copied to the user, and only the user's copy then becomes 41.
TEST_F(EffectSettingsTest, HiveFollowsTheSystem) {
    const std::string path = EffectKeyPath();
    // Windows 95 family: machine-wide only.
    ASSERT_EQ(testing::RunUnderSystem("win95", "save-scale", "37"), 0);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, path, "Scale"), 37u);
    // Has to be checked before the win2k steps, which create the user's key.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
    EXPECT_EQ(testing::RunUnderSystem("winme", "load-scale"), 37);

    // Windows 2000: per user, starting from the machine-wide values.
    EXPECT_EQ(testing::RunUnderSystem("win2k", "load-scale"), 37);
    ASSERT_EQ(testing::RunUnderSystem("win2k", "save-scale", "41"), 0);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, "Scale"), 41u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, path, "Scale"), 37u);
    // The user's key now holds 41, so reading 37 proves that this system still looks only at the
    // machine-wide one.
    EXPECT_EQ(testing::RunUnderSystem("win98", "load-scale"), 37);

    // NT 3: no settings at all.
    EXPECT_EQ(testing::RunUnderSystem("nt351", "load-scale"), 100);
    // The action returns 0 although nothing is stored; the two checks after it find 41 and 37
    // unchanged.
    ASSERT_EQ(testing::RunUnderSystem("nt351", "save-scale", "5"), 0);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, path, "Scale"), 41u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, path, "Scale"), 37u);
}

} // namespace
} // namespace lumisect
