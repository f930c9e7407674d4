// The product root: its environment override, the default, the buffer rules,
// the process-wide cache, and ReadProductDword's choice of hives.
#include "settings/product_root.h"
#include "support/child_process.h"
#include "support/registry_helpers.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lumisect {
namespace {

using testing::PutDword;
using testing::PutValue;
using testing::RootOverrideVariable;
using testing::ScopedEnv;
using testing::TestProductRoot;

// 25 characters long, which is where the results of 25 and the capacities of 24 and 25 in the
// cases below come from.
constexpr const char* kDefaultRoot = "Software\\Quorvane\\Tovrin5";

// Starts and ends with the cache as at load.
class ProductRootTest : public ::testing::Test {
protected:
    // A root settled by an earlier test in the same process would answer for every index and hide
    // the overrides a test sets, so the cache has to be empty before the body runs.
    void SetUp() override { ResetProductRootCacheForTesting(); }
    // Runs after the body's ScopedEnv objects are gone, so a root cached from a temporary override
    // can't reach the next test.
    void TearDown() override { ResetProductRootCacheForTesting(); }
};

// The capacity leaves out the terminating null: the 25-character default fits capacity 25 and
// needs 26 bytes, while capacity 24 gives 25, the length that was needed. -1 means that no root
// was found. The order of cases matters too: index 1 still gives -1 after index 2 has been
// answered, so a plain lookup settles nothing for the other indexes.
TEST_F(ProductRootTest, OverrideDefaultAndBufferRules) {
    ScopedEnv noOverride(RootOverrideVariable(4).c_str(), nullptr);
    ScopedEnv other(RootOverrideVariable(2).c_str(), "Software\\Elsewhere");
    ScopedEnv empty(RootOverrideVariable(1).c_str(), "");
    struct Case {
        int index;
        int capacity;
        bool allowDefault;
        int result;
        const char* text; // what the buffer holds afterwards
    };
    const Case cases[] = {
        {4, 259, true, 0, kDefaultRoot}, {4, 25, true, 0, kDefaultRoot},
        {4, 24, true, 25, ""},           {4, 259, false, -1, ""},
        {3, 259, false, -1, ""},         {2, 259, false, 0, "Software\\Elsewhere"},
        {2, 10, true, 18, ""},           {1, 259, false, -1, ""}, // set but empty counts as absent
        {1, 259, true, 0, kDefaultRoot}, {0, 0, true, 25, ""},
    };
    for (const Case& c : cases) {
        char buffer[300];
        // Filled with a non-zero byte, so that a cleared byte can be told from one never written.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(GetProductRootPath(c.index, buffer, c.capacity, c.allowDefault), c.result)
            << c.index << " " << c.capacity;
        if (c.result == 0) {
            EXPECT_STREQ(buffer, c.text);
        } else {
            for (int i = 0; i < c.capacity; ++i)
                ASSERT_EQ(buffer[i], '\0') << "the buffer is cleared, index " << c.index;
            // With capacity 0 this is buffer[0]: not even a terminator may be written then.
            EXPECT_EQ(buffer[c.capacity], 'x') << "nothing beyond the capacity is touched";
        }
    }
}

// The indexes run from 0 to 4. One outside gives -1 even with the default allowed, and unlike a
// failed lookup inside the range it doesn't clear the buffer.
TEST_F(ProductRootTest, IndexOutsideRangeLeavesTheBufferAlone) {
    for (int index : {-1, 5, 100}) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(GetProductRootPath(index, buffer, 15, true), -1);
        for (char c : buffer)
            ASSERT_EQ(c, 'x');
    }
}

TEST_F(ProductRootTest, ASettledOverrideAnswersForEveryIndexAfterwards) {
    // It is this read that settles the root; its value is of no interest. The override set below
    // comes too late to be seen.
    ReadProductDword("CPUCHECK", 0, false);
    {
        ScopedEnv moved(RootOverrideVariable(4).c_str(), "Software\\Moved");
        char buffer[260];
        ASSERT_EQ(GetProductRootPath(4, buffer, 259, true), 0);
        EXPECT_EQ(std::string(buffer), TestProductRoot());
        // Index 0 with no default allowed would give -1 on an empty cache; here it gets the
        // settled root.
        ASSERT_EQ(GetProductRootPath(0, buffer, 259, false), 0);
        EXPECT_EQ(std::string(buffer), TestProductRoot());
        // The capacity rule holds for a cached root as well: the result is the full length needed.
        EXPECT_EQ(GetProductRootPath(4, buffer, 5, true),
                  static_cast<int>(TestProductRoot().size()));
    }
}

TEST_F(ProductRootTest, WithoutAnOverrideNothingIsCached) {
    {
        ScopedEnv none(RootOverrideVariable(4).c_str(), nullptr);
        // With no override the read gives its default, 3, and must leave the cache empty, or the
        // override set next would go unseen.
        EXPECT_EQ(ReadProductDword("CPUCHECK", 3, false), 3u);
    }
    ScopedEnv later(RootOverrideVariable(4).c_str(), "Software\\Later");
    char buffer[260];
    ASSERT_EQ(GetProductRootPath(4, buffer, 259, false), 0);
    EXPECT_STREQ(buffer, "Software\\Later");
}

TEST_F(ProductRootTest, OverrideLongerThanTheEnvironmentBuffer) {
    // 9 + 300 = 309 characters.
    const std::string root = "Software\\" + std::string(300, 'r');
    ScopedEnv longRoot(RootOverrideVariable(4).c_str(), root.c_str());
    std::vector<char> big(400, 'x');
    EXPECT_EQ(GetProductRootPath(4, big.data(), 399, false), 0);
    EXPECT_EQ(std::string(big.data()), root);
    char small[64];
    // An override that doesn't fit is reported by its length, 309, and is not replaced by the
    // default root, although that is allowed here and would fit.
    EXPECT_EQ(GetProductRootPath(4, small, 63, true), static_cast<int>(root.size()));
    // Too long for the cache: not honoured, and no other root is read instead.
    EXPECT_EQ(ReadProductDword("CPUCHECK", 11, false), 11u);
}

// The odd threads settle the cache while all eight look the root up, so a lookup may meet the
// cache empty, being filled or full. Each must give the complete root.
TEST_F(ProductRootTest, ConcurrentReadersSeeTheWholeRoot) {
    const std::string root = TestProductRoot();
    std::vector<std::thread> threads;
    // One int per thread: each thread writes only its own element, so the counters need no lock,
    // and they are read after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2)
                    ReadProductDword("CPUCHECK", 0, false);
                char buffer[260];
                if (GetProductRootPath(4, buffer, 259, false) != 0 || root != buffer)
                    ++bad[t];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// 99 is the default and so stands for "no value found"; the stored values used below are 7 and 5.
int ReadCpuCheck(const std::string& machineOnly) {
    return static_cast<int>(ReadProductDword("CPUCHECK", 99, machineOnly == "machine"));
}
const testing::ChildActionRegistrar g_readCpuCheck("read-cpucheck", ReadCpuCheck);

// The values are added step by step: first none, then 7 machine-wide, which winxp reads for want
// of a user value, then 5 for the user. From then on only the systems that ask the user's hive
// first give 5, and "machine" passes over that hive even on winxp.
TEST_F(ProductRootTest, ValueUnderTheRootByHive) {
    const std::string root = TestProductRoot();
    testing::DeleteKeyTree(HKEY_CURRENT_USER, root);
    testing::DeleteKeyTree(HKEY_LOCAL_MACHINE, root);
    EXPECT_EQ(testing::RunUnderSystem("winxp", "read-cpucheck"), 99) << "nothing stored";
    PutDword(HKEY_LOCAL_MACHINE, root, "CPUCHECK", 7);
    EXPECT_EQ(testing::RunUnderSystem("winxp", "read-cpucheck"), 7);
    PutDword(HKEY_CURRENT_USER, root, "CPUCHECK", 5);
    struct Case {
        const char* system;
        const char* argument;
        int expected;
    };
    const Case cases[] = {{"winxp", "", 5}, {"win2k", "", 5}, {"winxp", "machine", 7},
                          {"nt40", "", 7},  {"win98", "", 7}, {"win95", "", 7}};
    for (const Case& c : cases)
        EXPECT_EQ(testing::RunUnderSystem(c.system, "read-cpucheck", c.argument), c.expected)
            << c.system << " " << c.argument;
}

TEST_F(ProductRootTest, ValueOfAnySizeUpToFourBytes) {
    const std::string root = TestProductRoot() + "\\Sizes";
    // Has to be in place before the first read, which settles the root for the rest of the test.
    ScopedEnv moved(RootOverrideVariable(4).c_str(), root.c_str());
    testing::DeleteKeyTree(HKEY_CURRENT_USER, root);
    // With nothing machine-wide, the 42 for the 8-byte value can only be the default.
    testing::DeleteKeyTree(HKEY_LOCAL_MACHINE, root);
    struct Case {
        DWORD type;
        std::vector<BYTE> data;
        DWORD expected;
    };
    // Bytes are stored lowest first: 34 12 reads as 0x1234, and the text "7" with its null, 37 00,
    // as 0x37.
    const Case cases[] = {
        {REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {REG_BINARY, {0x34, 0x12}, 0x1234}, // missing high bytes are 0
        {REG_BINARY, {0xFF}, 0xFF},
        {REG_SZ, {'7', 0}, 0x37},                  // the type is not looked at
        {REG_BINARY, std::vector<BYTE>(8, 1), 42}, // too large: the default
    };
    for (const Case& c : cases) {
        PutValue(HKEY_CURRENT_USER, root, "CPUCHECK", c.type, c.data);
        EXPECT_EQ(ReadProductDword("CPUCHECK", 42, false), c.expected) << c.data.size();
    }
    testing::DeleteKeyTree(HKEY_CURRENT_USER, root);
}

} // namespace
} // namespace lumisect
