/*
 * Presents the flash as a run of logical sectors by way of an in-memory map from logical to
 * physical blocks. Mount builds the map and the use table from the spare area of each block's
 * first page, and Read and Write refuse to work until it has succeeded. Write splits its data by
 * block; WriteBlock merges it with the old contents, programs a free block of the same zone, and
 * switches the map once the read-back matches. Every flash operation passes through Account, which
 * sums its time and turns a power loss into an early return.
 */
#include "SmartMediaDisk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "SmartMedia.h"
#include "SystemArea.h"

namespace player {

namespace {

// The host reads the first address field as ((byte 6 & 7) << 7) | (byte 7 >> 1), parity ignored.
std::optional<uint32_t> ZoneAddress(const uint8_t* spare) {
    const uint8_t a0 = spare[kSpareBlockAddress1];
    const uint8_t a1 = spare[kSpareBlockAddress1 + 1];
    if (a0 == 0xFF && a1 == 0xFF) return std::nullopt;
    // The 10-bit result can reach 1023 while a zone has 1000 logical blocks, so callers must check
    // it: 0x17 0xD1 gives 896 + 104 = 1000, which names none.
    return (static_cast<uint32_t>(a0 & 0x07) << 7) | (static_cast<uint32_t>(a1) >> 1);
}

// A data status with up to three 0 bits still passes: 0xF8 is accepted, 0xF0 is not. The block
// status has no such tolerance.
bool StatusBytesGood(const SpareArea& spare) {
    return spare.blockStatus == 0xFF && ZeroBits(spare.dataStatus) < 4;
}

// Corrected outcomes count as success, since CheckAndCorrectPage has by then repaired the data in
// the caller's copy.
bool EccFails(const smartmedia::PageEccCheck& check) {
    return check.low.outcome == smartmedia::EccOutcome::Uncorrectable ||
           check.high.outcome == smartmedia::EccOutcome::Uncorrectable;
}

StoredPage ErasedPage() {
    StoredPage page;
    std::memset(&page, 0xFF, sizeof page);
    return page;
}

}  // namespace

SmartMediaDisk::SmartMediaDisk(NandFlash& flash) : flash_(flash) {}

uint32_t SmartMediaDisk::SectorCount() const {
    return report_.mounted ? exposedBlocks_ * flash_.Geometry().pagesPerBlock : 0;
}

std::optional<uint32_t> SmartMediaDisk::PhysicalBlock(uint32_t logicalBlock) const {
    // The bound is the whole map, which also covers logical blocks that the reserved area keeps
    // out of SectorCount.
    if (!report_.mounted || logicalBlock >= map_.size() || map_[logicalBlock] == kUnmapped)
        return std::nullopt;
    return map_[logicalBlock];
}

// Resets the sum as it hands it over, so each tick is reported once.
Ticks SmartMediaDisk::TakeBusyTime() { return std::exchange(busy_, 0); }

// False means power loss only. A failed erase still returns true, so callers that care must test
// Ok() as well.
bool SmartMediaDisk::Account(NandResult result) {
    busy_ += result.cost;
    return result.status != NandStatus::PowerLost;
}

void SmartMediaDisk::Unmount() {
    report_ = {};
    use_.clear();
    map_.clear();
    exposedBlocks_ = 0;
}

MountReport SmartMediaDisk::Mount() {
    // Clearing the report first means that every early return below leaves the disk unmounted.
    Unmount();
    const FlashGeometry& g = flash_.Geometry();
    // Blocks start as Unusable and are promoted only by the scan, so those before the CIS block,
    // bad blocks and system blocks need no handling of their own.
    use_.assign(g.physicalBlocks, Use::Unusable);
    map_.assign(g.logicalBlocks, kUnmapped);
    std::vector<bool> good(g.physicalBlocks, false), system(g.physicalBlocks, false);
    std::vector<std::pair<uint32_t, uint32_t>> secondClaims;  // (logical block, physical block)
    std::optional<uint32_t> cis;

    std::array<uint8_t, kPageSpareSize> spare;
    for (uint32_t block = 0; block < g.physicalBlocks; ++block) {
        if (!Account(flash_.ReadPage(flash_.RowOf(block, 0), kPageDataSize, spare))) return report_;
        // Recorded even before the CIS block is found, because the count of system blocks further
        // down looks at these flags for the whole flash.
        good[block] = spare[kSpareBlockStatus] == 0xFF;
        system[block] = IsSystemSpare(spare);
        if (!cis) {
            if (IsCisCandidate(spare)) {
                cis = block;
                use_[block] = Use::Cis;
            }
            continue;
        }
        if (!good[block]) continue;
        const std::optional<uint32_t> address = ZoneAddress(spare.data());
        if (!address) {
            use_[block] = Use::Free;
            continue;
        }
        if (*address >= kZoneLogicalBlocks) continue;  // names no logical block: unusable
        // The spare area holds a number within the zone, so the zone comes from the block's
        // position: block 1500 with address 5 is logical block 1005.
        const uint32_t logical = block / kZonePhysicalBlocks * kZoneLogicalBlocks + *address;
        use_[block] = Use::Used;
        if (map_[logical] == kUnmapped) {
            map_[logical] = block;
        } else {
            secondClaims.emplace_back(logical, block);
        }
    }
    // The scan has only read so far. Without a CIS block the mount ends before anything is erased.
    if (!cis) return report_;

    // Two blocks with one logical block: a write was cut between writing the new block and erasing the old
    // one. Keep the one with more whole pages of that block (on a tie the later one, as the host would) and
    // erase the other, so that host and player agree from here on.
    for (const auto& [logical, second] : secondClaims) {
        // Taken from the map afresh each time, so with three claims the winner of the first
        // comparison meets the third block.
        const uint32_t first = map_[logical];
        const std::optional<uint32_t> firstScore = Score(first, logical);
        const std::optional<uint32_t> secondScore = Score(second, logical);
        if (!firstScore || !secondScore) return report_;
        // A copy cut short with 10 whole pages loses to an old block with 32.
        const bool keepSecond = *secondScore >= *firstScore;
        const uint32_t loser = keepSecond ? first : second;
        map_[logical] = keepSecond ? second : first;
        const NandResult erase = flash_.EraseBlock(loser);
        if (!Account(erase)) return report_;
        if (erase.Ok()) {
            use_[loser] = Use::Free;
        } else if (!MarkBad(loser)) {
            return report_;
        }
        ++report_.claimsSettled;
    }

    // The reserved area counts as the host's scan counts it: system blocks from the top down to the first
    // good block.
    uint32_t systemBlocks = 0;
    // Bad blocks that are not system blocks are passed over without ending the scan. It stops
    // above block 0, which is looked at separately whatever ended the loop.
    for (uint32_t block = g.physicalBlocks - 1; block >= 1 && !good[block]; --block) {
        if (system[block]) ++systemBlocks;
    }
    if (system[0]) ++systemBlocks;

    report_.mounted = true;
    report_.cisBlock = *cis;
    report_.systemBlocks = systemBlocks;
    report_.mappedBlocks = static_cast<uint32_t>(
        std::count_if(map_.begin(), map_.end(), [](uint32_t b) { return b != kUnmapped; }));
    report_.freeBlocks = static_cast<uint32_t>(std::count(use_.begin(), use_.end(), Use::Free));
    // The system blocks come off the end of the logical range: 1000 logical blocks with 12 system
    // blocks expose 988. The comparison keeps the unsigned subtraction from wrapping.
    exposedBlocks_ = g.logicalBlocks > systemBlocks ? g.logicalBlocks - systemBlocks : 0;
    return report_;
}

// Counts the pages that carry this address, have good status bytes and pass ECC. This works page
// by page because WriteBlock puts the address into every page, blank ones included. Corrections
// touch only the local copy.
std::optional<uint32_t> SmartMediaDisk::Score(uint32_t block, uint32_t logicalBlock) {
    uint32_t whole = 0;
    StoredPage page;
    const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(&page), sizeof page);
    for (uint32_t p = 0; p < flash_.Geometry().pagesPerBlock; ++p) {
        if (!Account(flash_.ReadPage(flash_.RowOf(block, p), 0, bytes))) return std::nullopt;
        const std::optional<uint32_t> address = ZoneAddress(bytes.data() + kPageDataSize);
        if (!address || *address != logicalBlock % kZoneLogicalBlocks || !StatusBytesGood(page.spare))
            continue;
        if (!EccFails(smartmedia::CheckAndCorrectPage(page))) ++whole;
    }
    return whole;
}

DiskStatus SmartMediaDisk::Read(uint32_t sector, std::span<uint8_t, kPageDataSize> out) {
    if (!report_.mounted) return DiskStatus::NotReady;
    if (sector >= SectorCount()) return DiskStatus::OutOfRange;
    const uint32_t ppb = flash_.Geometry().pagesPerBlock;
    // With 32 pages per block, sector 70 is page 6 of logical block 2. The range check above keeps
    // the index inside the map.
    const uint32_t block = map_[sector / ppb];
    if (block == kUnmapped) {
        std::fill(out.begin(), out.end(), 0xFF);  // never written: reads as erased
        return DiskStatus::Ok;
    }
    // Data and spare area are read together into a local page, so the caller's buffer stays
    // untouched on an error and receives only corrected data.
    StoredPage page;
    if (!Account(flash_.ReadPage(flash_.RowOf(block, sector % ppb), 0,
                                 std::span(reinterpret_cast<uint8_t*>(&page), sizeof page)))) {
        return DiskStatus::PowerLost;
    }
    if (!StatusBytesGood(page.spare) || EccFails(smartmedia::CheckAndCorrectPage(page)))
        return DiskStatus::ReadError;
    std::copy(page.data.begin(), page.data.end(), out.begin());
    return DiskStatus::Ok;
}

DiskStatus SmartMediaDisk::Write(uint32_t sector, std::span<const uint8_t> data) {
    if (!report_.mounted) return DiskStatus::NotReady;
    if (data.size() % kPageDataSize != 0) return DiskStatus::OutOfRange;
    const uint64_t count = data.size() / kPageDataSize;
    // The sum is made in 64 bits, since sector 0xFFFFFFFF plus one would wrap to 0 in 32.
    if (uint64_t{sector} + count > SectorCount()) return DiskStatus::OutOfRange;
    const uint32_t ppb = flash_.Geometry().pagesPerBlock;
    while (!data.empty()) {
        const uint32_t firstPage = sector % ppb;
        // With 32 pages per block, five sectors from sector 30 become two pages at the end of
        // block 0 and three at the start of block 1. If a later block fails, the earlier ones stay
        // written.
        const size_t pages = std::min<size_t>(ppb - firstPage, data.size() / kPageDataSize);
        const DiskStatus status = WriteBlock(sector / ppb, firstPage, data.first(pages * kPageDataSize));
        if (status != DiskStatus::Ok) return status;
        sector += static_cast<uint32_t>(pages);
        data = data.subspan(pages * kPageDataSize);
    }
    return DiskStatus::Ok;
}

DiskStatus SmartMediaDisk::WriteBlock(uint32_t logicalBlock, uint32_t firstPage,
                                      std::span<const uint8_t> data) {
    const uint32_t ppb = flash_.Geometry().pagesPerBlock;
    const uint32_t zone = logicalBlock / kZoneLogicalBlocks;
    // The remainder is below 1000 and the encoder accepts anything below 1024, so the optional
    // always holds a value.
    const auto address = *smartmedia::EncodeBlockAddress(logicalBlock % kZoneLogicalBlocks);
    const uint32_t old = map_[logicalBlock];
    const uint32_t lastPage = firstPage + static_cast<uint32_t>(data.size() / kPageDataSize);

    // The whole block as it will be: new sectors, the old block's other pages, erased pages elsewhere. A page
    // whose ECC fails is carried over as it is, so that it keeps failing instead of turning into good data.
    std::vector<StoredPage> pages(ppb, ErasedPage());
    // Marks the pages that keep their stored ECC. A fresh ECC over their damaged data would make
    // them pass.
    std::vector<bool> raw(ppb, false);
    for (uint32_t p = 0; p < ppb; ++p) {
        StoredPage& page = pages[p];
        if (p >= firstPage && p < lastPage) {
            std::copy_n(data.begin() + size_t{p - firstPage} * kPageDataSize, kPageDataSize,
                        page.data.begin());
        } else if (old != kUnmapped) {
            StoredPage stored;
            if (!Account(flash_.ReadPage(flash_.RowOf(old, p), 0,
                                         std::span(reinterpret_cast<uint8_t*>(&stored), sizeof stored)))) {
                return DiskStatus::PowerLost;
            }
            // The check repairs in place, so it runs on a copy and the original bytes remain for
            // the failing case.
            StoredPage corrected = stored;
            if (EccFails(smartmedia::CheckAndCorrectPage(corrected))) {
                page = stored;
                raw[p] = true;
            } else {
                page.data = corrected.data;
            }
        }
        page.spare.reserved.fill(0xFF);
        page.spare.dataStatus = 0xFF;
        page.spare.blockStatus = 0xFF;
        page.spare.blockAddress1 = address;
        page.spare.blockAddress2 = address;
        if (!raw[p]) smartmedia::WritePageEcc(page);
    }

    const uint32_t zoneStart = zone * kZonePhysicalBlocks;
    // The search starts just after the old block. For a logical block without one, passing the
    // last block of a full zone makes it start at the zone's first.
    std::optional<uint32_t> target =
        NextFree(zone, old != kUnmapped ? old : zoneStart + kZonePhysicalBlocks - 1);
    // Each failed target is retired and thus no longer free, so the loop ends. The old block is
    // not touched meanwhile.
    while (target) {
        const DiskStatus status = Program(*target, pages, raw);
        if (status == DiskStatus::Ok) break;
        if (status == DiskStatus::PowerLost || !Retire(*target)) return DiskStatus::PowerLost;
        target = NextFree(zone, *target);
    }
    if (!target) {
        // No free block left in the zone: rewrite in place, as the host's media layer always does.
        if (old == kUnmapped) return DiskStatus::WriteError;
        // Program erases the block first, so from here the pages gathered in memory are the only
        // copy of the old contents.
        const DiskStatus status = Program(old, pages, raw);
        if (status == DiskStatus::Ok) return status;
        if (status == DiskStatus::PowerLost || !Retire(old)) return DiskStatus::PowerLost;
        map_[logicalBlock] = kUnmapped;
        return DiskStatus::WriteError;
    }

    // Reached only after the read-back has matched. Until the erase below is done, both blocks
    // name this logical block on the flash, which is the state Mount settles.
    use_[*target] = Use::Used;
    map_[logicalBlock] = *target;
    if (old != kUnmapped) {
        const NandResult erase = flash_.EraseBlock(old);
        if (!Account(erase)) return DiskStatus::PowerLost;
        if (erase.Ok()) {
            use_[old] = Use::Free;
        } else if (!MarkBad(old)) {  // it still names the logical block: it must not be read as a claim
            return DiskStatus::PowerLost;
        }
    }
    return DiskStatus::Ok;
}

DiskStatus SmartMediaDisk::Program(uint32_t block, const std::vector<StoredPage>& pages,
                                   const std::vector<bool>& raw) {
    // Programming NAND can only turn 1 bits into 0, so the block must be erased first.
    const NandResult erase = flash_.EraseBlock(block);
    if (!Account(erase)) return DiskStatus::PowerLost;
    if (!erase.Ok()) return DiskStatus::WriteError;
    // Page 0 goes first and holds the address Mount reads, so a block cut off after it already
    // counts as a claim.
    for (uint32_t p = 0; p < pages.size(); ++p) {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(&pages[p]), sizeof(StoredPage));
        if (!Account(flash_.ProgramPage(flash_.RowOf(block, p), 0, bytes))) return DiskStatus::PowerLost;
    }
    // A failed program reports success; only reading back shows it.
    for (uint32_t p = 0; p < pages.size(); ++p) {
        StoredPage readBack;
        if (!Account(flash_.ReadPage(flash_.RowOf(block, p), 0,
                                     std::span(reinterpret_cast<uint8_t*>(&readBack), sizeof readBack)))) {
            return DiskStatus::PowerLost;
        }
        const StoredPage& wanted = pages[p];
        if (raw[p]) {
            // ECC cannot vouch for a page that is meant to fail it, so every byte has to match.
            if (std::memcmp(&readBack, &wanted, sizeof readBack) != 0) return DiskStatus::WriteError;
            continue;
        }
        // The ECC check must come first: it corrects readBack, so a single flipped bit in a half
        // does not reject the block.
        if (EccFails(smartmedia::CheckAndCorrectPage(readBack)) || readBack.data != wanted.data ||
            readBack.spare.dataStatus != wanted.spare.dataStatus ||
            readBack.spare.blockStatus != wanted.spare.blockStatus ||
            readBack.spare.blockAddress1 != wanted.spare.blockAddress1 ||
            readBack.spare.blockAddress2 != wanted.spare.blockAddress2) {
            return DiskStatus::WriteError;
        }
    }
    return DiskStatus::Ok;
}

bool SmartMediaDisk::Retire(uint32_t block) {
    // A failed erase is accepted, because the block is marked bad either way; only a power loss
    // stops here.
    if (!Account(flash_.EraseBlock(block))) return false;
    return MarkBad(block);
}

bool SmartMediaDisk::MarkBad(uint32_t block) {
    use_[block] = Use::Unusable;
    const uint8_t zero = 0x00;
    // Clearing bits needs no prior erase, so this also works on a block that refused one. Mount
    // then finds a status other than 0xFF and leaves the block out.
    return Account(flash_.ProgramPage(flash_.RowOf(block, 0), kPageDataSize + kSpareBlockStatus, {&zero, 1}));
}

// Goes once round the zone and tries the given block last. That block must lie in the zone, or the
// unsigned offset would wrap. In a full zone starting at 1024, passing 2047 tries 1024 first.
std::optional<uint32_t> SmartMediaDisk::NextFree(uint32_t zone, uint32_t after) const {
    const uint32_t start = zone * kZonePhysicalBlocks;
    const uint32_t end = std::min<uint32_t>(start + kZonePhysicalBlocks, flash_.Geometry().physicalBlocks);
    const uint32_t size = end - start;
    for (uint32_t i = 1; i <= size; ++i) {
        const uint32_t block = start + (after - start + i) % size;
        if (use_[block] == Use::Free) return block;
    }
    return std::nullopt;
}

}  // namespace player
