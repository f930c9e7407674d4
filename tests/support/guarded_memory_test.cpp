// The guarded memory that the overrun tests and fuzz targets rely on: were a
// byte next to the block readable, their buffers would hide the very overruns
// they are there to show.
#include "support/guarded_memory.h"

#include "platform/guard.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace lumisect {
namespace {

using testing::GuardedBytes;

void ReadByte(void* at) {
    (void)*static_cast<volatile std::uint8_t*>(at);
}

void WriteByte(void* at) {
    *static_cast<volatile std::uint8_t*>(at) = 0x5A;
}

bool Readable(FaultGuard& guard, std::uint8_t* at) {
    return guard.Run(ReadByte, at);
}

TEST(GuardedMemory, OnlyTheBlockIsReachable) {
    const std::size_t page = GuardedBytes::PageSize();
    FaultGuard guard;
    for (std::size_t size : {std::size_t{1}, std::size_t{88}, page - 1, page, page + 1}) {
        SCOPED_TRACE(size);
        GuardedBytes block(size);
        std::uint8_t* data = block.data();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(block.size(), size);
        EXPECT_TRUE(guard.Run(WriteByte, data));
        EXPECT_TRUE(guard.Run(WriteByte, data + size - 1));
        EXPECT_TRUE(Readable(guard, data));
        EXPECT_TRUE(Readable(guard, data + size - 1));
        EXPECT_FALSE(Readable(guard, data + size)) << "the byte after the block";
        EXPECT_FALSE(guard.Run(WriteByte, data + size)) << "the byte after the block";
        // The block ends at a page's end; the page before its first page is
        // the leading guard.
        std::uint8_t* firstPage = data + size - (size + page - 1) / page * page;
        EXPECT_FALSE(Readable(guard, firstPage - 1)) << "the byte before the block's pages";
    }
}

TEST(GuardedMemory, EmptyAndSealedBlocksFaultOnAnyAccess) {
    FaultGuard guard;
    GuardedBytes empty(0);
    ASSERT_NE(empty.data(), nullptr) << "an address, though nothing is there";
    EXPECT_FALSE(Readable(guard, empty.data()));
    EXPECT_FALSE(Readable(guard, empty.data() - 1));

    GuardedBytes block(100);
    ASSERT_NE(block.data(), nullptr);
    block.Seal();
    EXPECT_FALSE(Readable(guard, block.data()));
    EXPECT_FALSE(Readable(guard, block.data() + 99));

    // A new allocation gives a usable block again.
    block.Allocate(16);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_TRUE(guard.Run(WriteByte, block.data() + 15));
    EXPECT_FALSE(Readable(guard, block.data() + 16));
}

} // namespace
} // namespace lumisect
