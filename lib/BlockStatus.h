// The block status table the scan builds (one byte per physical block) and the pure decisions behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kvmp3 {

// Block status values.
constexpr std::uint8_t BLOCK_BAD = 0;     // bad or unusable, including zero-marked blocks
constexpr std::uint8_t BLOCK_TAKEN = 1;   // taken by the quick format in this run
constexpr std::uint8_t BLOCK_CIS = 2;     // the card information block
constexpr std::uint8_t BLOCK_SYSTEM = 3;  // system block; after tagging, a block of the file tagged 'P'
constexpr std::uint8_t BLOCK_FREE = 255;  // good block, whatever its content

// Spare-area marks of the player's system area.
constexpr std::uint8_t kSystemMarker0 = 'K';  // page 0, spare bytes 6 and 7: "KV"
constexpr std::uint8_t kSystemMarker1 = 'V';
constexpr std::uint8_t kFileNameMark = 'M';  // page 1, spare byte 6; byte 7 is the file's tag
constexpr std::uint8_t kPrimaryFileTag = 'P';

#pragma pack(push, 1)
// Flags of one block as the block-flags read returns them: taken from the spare area of its first page.
struct BlockFlagsRecord {
    std::uint8_t dataStatus;
    std::uint8_t blockStatus;
    std::uint8_t address[2];  // the two bytes of the first block-address field (spare bytes 6 and 7)
    std::uint8_t unused[2];
};
#pragma pack(pop)
static_assert(sizeof(BlockFlagsRecord) == 6);

// Block code of a system file's blocks: tag 'P' gives BLOCK_SYSTEM, any other tag t gives t + 4.
constexpr std::uint8_t FileCodeFromTag(std::uint8_t tag) {
    return tag == kPrimaryFileTag ? BLOCK_SYSTEM : static_cast<std::uint8_t>(tag + 4);
}

// The first block that passes this is the card information block: good, and a data status with at most
// three 0 bits (a single damaged bit must not lose the CIS).
bool IsCisCandidate(const BlockFlagsRecord& flags);

// Status of a block found after the CIS block: BLOCK_FREE when good, BLOCK_SYSTEM when zero-marked with the
// system marker or a file name naming one of the tags, else BLOCK_BAD.
std::uint8_t ClassifyBlock(const BlockFlagsRecord& flags, std::span<const std::uint8_t> fileTags);

// Tagging pass for one system block, from the spare areas of its pages 0 and 1: the block code of the file
// it belongs to, or empty when the pages do not carry the marks.
std::optional<std::uint8_t> TagSystemBlock(std::span<const std::uint8_t, 16> page0Spare,
                                           std::span<const std::uint8_t, 16> page1Spare,
                                           std::span<const std::uint8_t> fileTags);

// System blocks counted from the top of the media down to the first good block (block 0 is counted
// separately).
std::uint32_t CountSystemBlocks(std::span<const std::uint8_t> blockStatus);

// Lowest block of the reserved area: counting good and system blocks from the top, the block where the
// count reaches reservedBlocks; the last block when reservedBlocks is 0 or never reached.
std::uint32_t FindFirstReservedBlock(std::span<const std::uint8_t> blockStatus, std::uint32_t reservedBlocks);

}  // namespace kvmp3
