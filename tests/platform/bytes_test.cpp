// The byte-order helpers against bytes laid out by hand.
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The values from 0xF5 up have their top bit set, so a reader that sign-extended a plain char
// would fail here. The last two checks use the same four bytes, F5 E6 D7 C8, and le32 must give
// them reversed.
TEST(Bytes, ReadsEachWidthInItsOrder) {
    const std::string b("\x01\x02\x03\x04\xF5\xE6\xD7\xC8", 8);
    EXPECT_EQ(vk::bytes::read8(b, 4), 0xF5u);
    EXPECT_EQ(vk::bytes::read16(b, 3), 0x04F5u);
    EXPECT_EQ(vk::bytes::read24(b, 1), 0x020304u);
    EXPECT_EQ(vk::bytes::read32(b, 4), 0xF5E6D7C8u);
    EXPECT_EQ(vk::bytes::le32(b.data() + 4), 0xC8D7E6F5u);
}

TEST(Bytes, WritersGiveWhatTheReadersRead) {
    std::string s;
    vk::bytes::put8(s, 0x1FF); // only the low byte
    vk::bytes::put16(s, 0xABCD);
    vk::bytes::put24(s, 0x123456);
    vk::bytes::put32(s, 0x89ABCDEF);
    EXPECT_EQ(s, std::string("\xFF\xAB\xCD\x12\x34\x56\x89\xAB\xCD\xEF", 10));
    // Writing in place replaces bytes and adds none: AB CD at offset 1 become 01 02.
    vk::bytes::write16(s, 1, 0x0102);
    vk::bytes::write32(s, 6, 0xFEDCBA98);
    EXPECT_EQ(s, std::string("\xFF\x01\x02\x12\x34\x56\xFE\xDC\xBA\x98", 10));

    std::vector<std::uint8_t> v; // the picture writer's container
    vk::bytes::put32(v, 0x00480000);
    EXPECT_EQ(v, (std::vector<std::uint8_t>{0x00, 0x48, 0x00, 0x00}));
}

} // namespace
