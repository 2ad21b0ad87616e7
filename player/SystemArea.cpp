/*
 * Classifies blocks by their spare bytes and checks whether the flash holds a bootable firmware
 * copy. CheckBootArea finds the CIS block, collects the next three usable blocks, joins their data
 * into one image and passes it to CheckDownloadImage. The first failed step ends the check with
 * its own refusal.
 */
#include "SystemArea.h"

#include <bit>

namespace player {

uint32_t ZeroBits(uint8_t value) { return static_cast<uint32_t>(8 - std::popcount(value)); }

bool IsCisCandidate(std::span<const uint8_t, kPageSpareSize> spare) {
    return spare[kSpareBlockStatus] == 0xFF && ZeroBits(spare[kSpareDataStatus]) <= 3;
}

bool IsSystemSpare(std::span<const uint8_t, kPageSpareSize> spare) {
    if (spare[kSpareBlockStatus] != 0x00) return false;
    const uint8_t a0 = spare[kSpareBlockAddress1];
    const uint8_t a1 = spare[kSpareBlockAddress1 + 1];
    // The system marker needs both bytes, while the file marker leaves the second one free.
    return (a0 == kSystemMarker[0] && a1 == kSystemMarker[1]) || a0 == kSystemFileMarker;
}

BootAreaCheck CheckBootArea(NandFlash& flash) {
    BootAreaCheck check;
    const FlashGeometry& g = flash.Geometry();
    std::array<uint8_t, kPageSpareSize> spare;
    const auto readSpare = [&](uint32_t block) {
        const NandResult r = flash.ReadPage(flash.RowOf(block, 0), kPageDataSize, spare);
        check.cost += r.cost;
        return r.status != NandStatus::PowerLost;
    };
    // The copy returned keeps what was gathered so far, such as the CIS block and the flash time.
    const auto fail = [&](BootRefusal refusal) {
        check.refusal = refusal;
        return check;
    };

    uint32_t block = 0;
    for (; block < g.physicalBlocks; ++block) {
        if (!readSpare(block)) return fail(BootRefusal::PowerLost);
        if (IsCisCandidate(spare)) break;
    }
    if (block == g.physicalBlocks) return fail(BootRefusal::NoCis);
    check.cisBlock = block;

    // Usable blocks are good ones and system blocks; anything else is skipped as bad.
    bool allSystem = true;
    for (++block; block < g.physicalBlocks && check.bootBlocks.size() < kBootCopyBlocks; ++block) {
        if (!readSpare(block)) return fail(BootRefusal::PowerLost);
        // Narrower than IsSystemSpare: a file block does not count as a boot block.
        const bool system = IsSystemSpare(spare) && spare[kSpareBlockAddress1] == kSystemMarker[0];
        if (spare[kSpareBlockStatus] != 0xFF && !system) continue;
        // A good block without the marker still takes one of the three places, and so leads to
        // NotSystemBlocks.
        allSystem &= system;
        check.bootBlocks.push_back(block);
    }
    if (check.bootBlocks.size() < kBootCopyBlocks) return fail(BootRefusal::NoBootBlocks);
    if (!allSystem) return fail(BootRefusal::NotSystemBlocks);

    // Holds page data without spare areas, in block order; three blocks of 32 pages of 512 bytes
    // make 49152. No ECC is applied to it.
    std::vector<uint8_t> image(size_t{kBootCopyBlocks} * g.pagesPerBlock * kPageDataSize);
    size_t offset = 0;
    for (uint32_t bootBlock : check.bootBlocks) {
        for (uint32_t page = 0; page < g.pagesPerBlock; ++page, offset += kPageDataSize) {
            const NandResult r = flash.ReadPage(flash.RowOf(bootBlock, page), 0,
                                                std::span(image).subspan(offset, kPageDataSize));
            check.cost += r.cost;
            if (r.status == NandStatus::PowerLost) return fail(BootRefusal::PowerLost);
        }
    }
    const DownloadImageCheck imageCheck = CheckDownloadImage(image);
    if (!imageCheck.valid) {
        check.imageError = imageCheck.error;
        return fail(BootRefusal::BadImage);
    }
    check.bootable = true;
    return check;
}

}  // namespace player
