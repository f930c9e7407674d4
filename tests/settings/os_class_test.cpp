// The system class: the classification itself, the rules that branch on it,
// and the class the running system reports, for real under Wine (per-program
// versions) and through the version stand-in natively.
#include "settings/os_class.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

namespace lumisect {
namespace {

// The published class numbers, written out so that a wrong enumerator in
// production fails here.
TEST(OsClass, ClassifiesVersionNumbers) {
    struct Case {
        bool queried;
        DWORD platform, major, minor;
        int expected;
    };
    const Case cases[] = {
        {false, 2, 10, 0, 0},        {true, 0, 3, 11, 1},         {true, 1, 4, 0, 2},
        {true, 1, 4, 1, 3},          {true, 1, 4, 10, 3},         {true, 1, 4, 11, 9},
        {true, 1, 4, 90, 9},         {true, 1, 4, 0xFFFFFFFF, 9}, {true, 2, 0, 0, 0},
        {true, 2, 2, 0, 0},          {true, 2, 3, 51, 4},         {true, 2, 4, 0, 5},
        {true, 2, 5, 0, 6},          {true, 2, 5, 1, 10},         {true, 2, 5, 2, 10},
        {true, 2, 6, 0, 10},         {true, 2, 10, 0, 10},        {true, 3, 10, 0, 0},
        {true, 0xFFFFFFFF, 6, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(ClassifyOs(c.queried, c.platform, c.major, c.minor)), c.expected)
            << c.queried << " " << c.platform << "." << c.major << "." << c.minor;
}

// Every class number, also the two never produced: the settings key's hive,
// the product-wide reader's hive order (which leaves NT 4 machine-wide) and
// the processor probe's system check.
TEST(OsClass, RulesPerClass) {
    struct Case {
        int os;
        bool machineWide, perUser, productPerUserFirst, checksProcessorSupport;
    };
    const Case cases[] = {
        {0, false, false, false, false},  {1, false, false, false, false},
        {2, true, false, false, false},   {3, true, false, false, false},
        {4, false, false, false, false},  {5, false, true, false, false},
        {6, false, true, true, false},    {7, false, false, false, false},
        {8, false, false, false, false},  {9, true, false, false, false},
        {10, false, true, true, true},    {11, false, false, false, false},
        {-1, false, false, false, false},
    };
    for (const Case& c : cases) {
        const OsClass os{c.os};
        EXPECT_EQ(KeepsSettingsMachineWide(os), c.machineWide) << c.os;
        EXPECT_EQ(KeepsSettingsPerUser(os), c.perUser) << c.os;
        EXPECT_EQ(ReadsProductValuesPerUserFirst(os), c.productPerUserFirst) << c.os;
        EXPECT_EQ(ChecksOsProcessorSupport(os), c.checksProcessorSupport) << c.os;
    }
}

int ReportOsClass(const std::string&) {
    return static_cast<int>(GetOsClass());
}
const testing::ChildActionRegistrar g_osClass("os-class", ReportOsClass);

TEST(OsClass, RunningSystemIsAskedEachTime) {
    struct Case {
        const char* system;
        int expected;
    };
    const Case cases[] = {{"win95", 2}, {"win98", 3}, {"winme", 9},  {"nt351", 4},
                          {"nt40", 5},  {"win2k", 6}, {"winxp", 10}, {"win7", 10}};
    for (const Case& c : cases)
        EXPECT_EQ(testing::RunUnderSystem(c.system, "os-class"), c.expected) << c.system;
}

} // namespace
} // namespace lumisect
