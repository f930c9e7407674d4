// The tool's read-back of stored settings against the real module: values
// that landed pass, a later writer's values pass, values that never reached
// the file are reported with the file and what it holds.
#include "host/effect_session.h"
#include "host/errors.h"
#include "lumisect/store_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace lumisect::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StoreCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(LUMISECT_MODULE_FILE)) << LUMISECT_MODULE_FILE;
        char pattern[] = "/tmp/lumisect-check-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        m_store = m_dir / "store.reg";
        ::setenv("LUMISECT_REGISTRY", m_store.c_str(), 1);
        m_module = std::make_unique<EffectModule>(LUMISECT_MODULE_FILE);
    }
    void TearDown() override {
        m_module.reset();
        fs::remove_all(m_dir);
    }

    // Stores a pair as a run that keeps its values does; `mark` receives the
    // store as it was just before the release.
    void Store(int scale, int intensity, StoreMark* mark = nullptr) {
        EffectSession session(*m_module);
        session.SetScale(scale);
        session.SetIntensity(intensity);
        session.KeepValues();
        if (mark)
            *mark = MarkStore();
        session.Close();
    }

    fs::path m_dir, m_store;
    std::unique_ptr<EffectModule> m_module;
};

TEST_F(StoreCheck, ValuesThatLandedOrALaterWritersPass) {
    StoreMark mark;
    Store(30, 40, &mark);
    EXPECT_NO_THROW(CheckSettingsStored(*m_module, {30, 40}, mark));
    EXPECT_NE(MarkStore(), mark) << "the release replaced the file";

    // Another writer's pair after ours: ours was stored and then replaced.
    Store(30, 40, &mark);
    Store(60, 70);
    EXPECT_NO_THROW(CheckSettingsStored(*m_module, {30, 40}, mark));
}

TEST_F(StoreCheck, ValuesThatNeverReachedTheFileAreReported) {
    Store(60, 70);
    // Nothing was written after the mark, so 30 and 40 were never stored.
    const StoreMark mark = MarkStore();
    try {
        CheckSettingsStored(*m_module, {30, 40}, mark, "the output is complete, but ");
        ADD_FAILURE() << "no error";
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "the output is complete, but Scale 30 and Intensity 40 "
                                         "could not be stored: " +
                                             m_store.string() +
                                             " still gives Scale 60 and Intensity 70");
    }
    // No file at all, and none made since: the same.
    fs::remove(m_store);
    EXPECT_THROW(CheckSettingsStored(*m_module, {30, 40}, MarkStore()), ToolError);
}

} // namespace
} // namespace lumisect::host
