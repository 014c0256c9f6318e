#include "state/page_allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Blocks on both sides of the size that turns on the threads, with odd lengths and offsets:
// every byte outside the block keeps its value, wherever the shares and pages fall.
TEST(Prefault, WritesOnlyInsideTheBlock) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{4097}, 31 * mib + 7, 32 * mib,
                                    33 * mib + 4095, 70 * mib + 1}) {
        for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
            std::vector<unsigned char> memory(bytes + offset + 8192, 0xAB);
            fs_detail::prefault(memory.data() + offset, bytes);
            for (std::size_t x = 0; x < offset; ++x) ASSERT_EQ(memory[x], 0xAB) << bytes;
            for (std::size_t x = offset + bytes; x < memory.size(); ++x) {
                ASSERT_EQ(memory[x], 0xAB) << bytes << " " << offset;
            }
        }
    }
}

TEST(Prefault, LeavesALargeTableUsable) {
    fs_detail::page_vector<unsigned char> table(40 << 20);
    for (std::size_t x = 0; x < table.size(); x += 4096) table[x] = static_cast<unsigned char>(x);
    for (std::size_t x = 0; x < table.size(); x += 4096) {
        ASSERT_EQ(table[x], static_cast<unsigned char>(x));
    }
}

}  // namespace
