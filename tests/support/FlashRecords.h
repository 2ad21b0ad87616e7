// Flash content for the fuzz targets that read a player's flash: records that program pages of a fresh
// flash, each: block (16 bits, little-endian), page, column (16 bits) and a length byte L: L < 0x80 gives L
// bytes that follow, L >= 0x80 repeats the next byte (L - 0x7F) x 8 times. Block, page and column wrap
// around the flash's geometry; a record that runs past the page is cut at its end.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "NandFlash.h"

namespace fuzzsupport {

// Programs the records into the flash; false when a program failed. Records on one page are ANDed together
// first, as programming them in turn would leave the page: one program a page keeps the model's per-bit
// bookkeeping cheap.
inline bool ProgramFlashRecords(player::NandFlash& flash, std::span<const std::uint8_t> input) {
    const player::FlashGeometry& g = flash.Geometry();
    std::map<std::uint32_t, std::array<std::uint8_t, player::kStoredPageSize>> pages;
    std::vector<std::uint8_t> bytes;
    while (input.size() >= 6) {
        const std::uint32_t block =
            (std::uint32_t{input[0]} | std::uint32_t{input[1]} << 8) % g.physicalBlocks;
        const std::uint32_t page = input[2] % g.pagesPerBlock;
        const std::uint32_t column =
            (std::uint32_t{input[3]} | std::uint32_t{input[4]} << 8) % player::kStoredPageSize;
        const std::uint8_t length = input[5];
        input = input.subspan(6);
        if (length < 0x80) {
            const std::size_t n = std::min<std::size_t>(length, input.size());
            bytes.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
            input = input.subspan(n);
        } else {
            if (input.empty()) break;
            bytes.assign(std::size_t{length - 0x7Fu} * 8, input[0]);
            input = input.subspan(1);
        }
        bytes.resize(std::min<std::size_t>(bytes.size(), player::kStoredPageSize - column));
        auto [at, added] = pages.try_emplace(flash.RowOf(block, page));
        if (added) at->second.fill(0xFF);
        for (std::size_t i = 0; i < bytes.size(); ++i) at->second[column + i] &= bytes[i];
    }
    for (const auto& [row, stored] : pages)
        if (!flash.ProgramPage(row, 0, stored).Ok()) return false;
    return true;
}

}  // namespace fuzzsupport
