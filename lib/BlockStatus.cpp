/*
 * Decides what each physical block is from a few spare-area bytes, then answers questions about
 * the finished status table. Blocks are first classified from their block flags. A system block
 * can then be tagged with the code of its file from the marks on its first two pages. The two
 * table functions walk from the last block downwards and keep no state between calls.
 */
#include "BlockStatus.h"

#include <algorithm>
#include <bit>

namespace kvmp3 {

namespace {
bool IsFileTag(std::uint8_t value, std::span<const std::uint8_t> fileTags) {
    return std::find(fileTags.begin(), fileTags.end(), value) != fileTags.end();
}
}  // namespace

bool IsCisCandidate(const BlockFlagsRecord& flags) {
    // 0xF8 has three 0 bits and passes; 0xF0 has four and fails.
    const unsigned zeroBits = 8 - std::popcount(static_cast<unsigned>(flags.dataStatus));
    return flags.blockStatus == 0xFF && zeroBits <= 3;
}

std::uint8_t ClassifyBlock(const BlockFlagsRecord& flags, std::span<const std::uint8_t> fileTags) {
    if (flags.blockStatus == 0xFF) {
        return BLOCK_FREE;
    }
    if (flags.blockStatus == 0x00) {
        const bool marker = flags.address[0] == kSystemMarker0 && flags.address[1] == kSystemMarker1;
        const bool fileName = flags.address[0] == kFileNameMark && IsFileTag(flags.address[1], fileTags);
        if (marker || fileName) {
            return BLOCK_SYSTEM;
        }
    }
    return BLOCK_BAD;
}

std::optional<std::uint8_t> TagSystemBlock(std::span<const std::uint8_t, 16> page0Spare,
                                           std::span<const std::uint8_t, 16> page1Spare,
                                           std::span<const std::uint8_t> fileTags) {
    if (page0Spare[6] != kSystemMarker0 || page0Spare[7] != kSystemMarker1) {
        return std::nullopt;
    }
    if (page1Spare[6] != kFileNameMark || !IsFileTag(page1Spare[7], fileTags)) {
        return std::nullopt;
    }
    return FileCodeFromTag(page1Spare[7]);
}

std::uint32_t CountSystemBlocks(std::span<const std::uint8_t> blockStatus) {
    if (blockStatus.empty()) {
        return 0;
    }
    std::uint32_t count = 0;
    // Stopping at 1 keeps the unsigned index from wrapping below zero. A one-block table skips the
    // loop.
    for (std::size_t block = blockStatus.size() - 1; block >= 1; --block) {
        if (blockStatus[block] == BLOCK_FREE) {
            break;
        }
        if (blockStatus[block] == BLOCK_SYSTEM) {
            ++count;
        }
    }
    // Block 0 counts even when a free block ended the walk: {3, 255, 3, 0, 3} gives 2 from the top
    // plus 1 here. Blocks tagged with another file's code are not counted.
    if (blockStatus[0] == BLOCK_SYSTEM) {
        ++count;
    }
    return count;
}

std::uint32_t FindFirstReservedBlock(std::span<const std::uint8_t> blockStatus,
                                     std::uint32_t reservedBlocks) {
    if (blockStatus.empty()) {
        return 0;
    }
    const auto lastBlock = static_cast<std::uint32_t>(blockStatus.size() - 1);
    if (reservedBlocks == 0) {
        return lastBlock;
    }
    std::uint32_t count = 0;
    for (std::uint32_t block = lastBlock; block >= 1; --block) {
        if (blockStatus[block] == BLOCK_FREE || blockStatus[block] == BLOCK_SYSTEM) {
            // Bad blocks are stepped over without counting: for {2, 255, 0, 3, 255}, a reserve of
            // 2 ends at block 3 and a reserve of 3 at block 1.
            if (++count == reservedBlocks) {
                return block;
            }
        }
    }
    return lastBlock;
}

}  // namespace kvmp3
