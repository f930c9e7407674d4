/*
 * Checks zz_probe_add on fixed operands and with zero added to 0 through 19, and that
 * LUMISECT_SOURCE_DIR contains "main".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
int zz_probe_add(int a, int b);
TEST(Probe, Adds) { EXPECT_EQ(zz_probe_add(2, 3), 5); }
TEST(Probe, Path) { EXPECT_THAT(LUMISECT_SOURCE_DIR, ::testing::HasSubstr("main")); }
class ProbeP : public ::testing::TestWithParam<int> {};
TEST_P(ProbeP, Square) { EXPECT_EQ(zz_probe_add(GetParam(), 0), GetParam()); }
INSTANTIATE_TEST_SUITE_P(All, ProbeP, ::testing::Range(0, 20));
