// Reading one page of the volume through a block map, as the host's media layer reads it. Shared by the
// block map (the partition table) and the export.
#pragma once

#include <cstdint>
#include <span>

#include "FlashImage.h"

namespace imagetools {

enum class PageRead : uint8_t { Clean, CorrectedData, CorrectedEcc, Uncorrectable, BadStatus, Unmapped };

constexpr bool IsUnreadable(PageRead read) {
    return read == PageRead::Uncorrectable || read == PageRead::BadStatus;
}

// Page `page` of logical block `logicalBlock` into out. An unmapped logical block reads as 0xFF; an
// unreadable page gives its data as read, with the ECC repair of a correctable half.
PageRead ReadVolumePage(const player::NandFlash& flash, const BlockMap& map, uint32_t logicalBlock,
                        uint32_t page, std::span<uint8_t, player::kPageDataSize> out);

// The first partition entry of a partition table sector; none without the 0x55 0xAA signature or with an
// empty entry.
std::optional<PartitionInfo> ParsePartitionTable(std::span<const uint8_t, player::kPageDataSize> sector);

}  // namespace imagetools
