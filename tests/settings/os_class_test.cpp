// The system class: the classification itself, and the class the running
// system reports, for real under Wine (per-program versions) and through the
// version stand-in natively.
#include "settings/os_class.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

namespace lumisect {
namespace {

TEST(OsClass, ClassifiesVersionNumbers) {
    struct Case {
        bool queried;
        DWORD platform, major, minor;
        OsClass expected;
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
        EXPECT_EQ(ClassifyOs(c.queried, c.platform, c.major, c.minor), c.expected)
            << c.queried << " " << c.platform << "." << c.major << "." << c.minor;
}

int ReportOsClass(const std::string&) {
    return GetOsClass();
}
const testing::ChildActionRegistrar g_osClass("os-class", ReportOsClass);

TEST(OsClass, RunningSystemIsAskedEachTime) {
    struct Case {
        const char* system;
        OsClass expected;
    };
    const Case cases[] = {{"win95", 2}, {"win98", 3}, {"winme", 9},  {"nt351", 4},
                          {"nt40", 5},  {"win2k", 6}, {"winxp", 10}, {"win7", 10}};
    for (const Case& c : cases)
        EXPECT_EQ(testing::RunUnderSystem(c.system, "os-class"), c.expected) << c.system;
}

} // namespace
} // namespace lumisect
