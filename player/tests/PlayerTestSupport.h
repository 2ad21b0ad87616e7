// Helpers the player tests share: host-side packet builders, download images, and flashes prepared the way
// the host's formatter leaves them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "DccProtocol.h"
#include "DownloadImage.h"
#include "NandFlash.h"
#include "SmartMedia.h"
#include "SystemArea.h"

namespace playertest {

using namespace player;

inline std::unique_ptr<NandFlash> MakeFlash(uint32_t sizeCode, const NandFaultPlan& faults = {}) {
    NandConfig config;
    config.sizeCode = sizeCode;
    config.faults = faults;
    std::string error;
    auto flash = NandFlash::Create(config, &error);
    EXPECT_TRUE(flash) << error;
    return flash;
}

// ---- packets as the host builds them

inline void Put(std::vector<uint8_t>& p, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint8_t FlashFlag(uint8_t command, uint32_t flashVersion) {
    if (command == dcc::CMD_MEDIA_SERIAL || flashVersion <= 0x100) return 0;
    return command == dcc::CMD_WRITE_PAGE || command == dcc::CMD_WRITE_PAGES ||
                   command == dcc::CMD_ERASE_BLOCK
               ? 0x40
               : 0x80;
}

inline std::vector<uint8_t> DevicePacket(uint8_t command) { return {command, dcc::kClassDevice, 0}; }

inline std::vector<uint8_t> FlashPacket(uint8_t command, size_t length, uint32_t flashVersion = 0x102) {
    std::vector<uint8_t> p(length, 0);
    p[0] = command;
    p[1] = dcc::kClassFlash;
    p[2] = FlashFlag(command, flashVersion);
    return p;
}

inline std::vector<uint8_t> WritePagePacket(uint32_t page, uint32_t version = 0x102) {
    auto p = FlashPacket(dcc::CMD_WRITE_PAGE, 15, version);
    Put(p, 3, uint64_t{page} * 512, 4);
    Put(p, 9, kStoredPageSize, 2);
    return p;
}

inline std::vector<uint8_t> PagesPacket(uint8_t command, uint32_t page, uint32_t count,
                                        uint32_t version = 0x102) {
    auto p = FlashPacket(command, 21, version);
    Put(p, 3, uint64_t{page} * 512, 4);
    Put(p, 9, kStoredPageSize, 3);
    Put(p, 12, count, 3);
    Put(p, 15, dcc::UnitsFor(uint64_t{count} * kStoredPageSize), 3);
    return p;
}

inline std::vector<uint8_t> ErasePacket(uint32_t block, uint32_t pagesPerBlock, uint32_t version = 0x102) {
    auto p = FlashPacket(dcc::CMD_ERASE_BLOCK, 15, version);
    Put(p, 3, uint64_t{block} * pagesPerBlock * 512, 4);
    Put(p, 9, pagesPerBlock, 2);
    return p;
}

inline std::vector<uint8_t> BlockFlagsPacket(uint32_t firstBlock, uint32_t pagesPerBlock,
                                             uint32_t version = 0x102) {
    auto p = FlashPacket(dcc::CMD_READ_BLOCK_FLAGS, 24, version);
    Put(p, 3, uint64_t{firstBlock} * pagesPerBlock * 512, 4);
    Put(p, 9, kStoredPageSize, 3);
    Put(p, 12, 256, 3);
    Put(p, 15, pagesPerBlock * 512, 3);
    Put(p, 18, 24, 3);
    return p;
}

inline std::vector<uint8_t> CardPacket(uint8_t command, uint8_t direction, size_t length) {
    std::vector<uint8_t> p(length, 0);
    p[0] = command;
    p[1] = dcc::kClassCard;
    p[2] = direction;
    return p;
}

inline uint32_t Word(std::span<const uint8_t> b, size_t at) { return dcc::Word(b, at); }

// Stored pages with a pattern and a data spare area, as the host writes them.
inline std::vector<uint8_t> StoredPages(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(size_t{count} * kStoredPageSize, 0xFF);
    for (uint32_t p = 0; p < count; ++p) {
        for (uint32_t i = 0; i < kPageDataSize; ++i)
            bytes[p * kStoredPageSize + i] = static_cast<uint8_t>(seed + p * 31 + i);
    }
    return bytes;
}

// ---- download images

// A framed image of exactly `framedLength` bytes (at least 15): an unframed body of pattern bytes ending in
// the terminator, framed.
inline std::vector<uint8_t> FramedImage(size_t framedLength, uint8_t seed = 0x11) {
    std::vector<uint8_t> body(framedLength - kFramingHeaderBytes);
    for (size_t i = 0; i + kImageTerminator.size() < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
        if (body[i] == 0xFF) body[i] = 0x5A;  // no early terminator
    }
    std::copy(kImageTerminator.begin(), kImageTerminator.end(), body.end() - kImageTerminator.size());
    std::vector<uint8_t> framed = FrameDownloadImage(body);
    EXPECT_EQ(framed.size(), framedLength);
    return framed;
}

// ---- flashes as the host's formatter leaves them

inline void ProgramPage(NandFlash& flash, uint32_t block, uint32_t page, std::span<const uint8_t> stored) {
    ASSERT_EQ(flash.ProgramPage(flash.RowOf(block, page), 0, stored).status, NandStatus::Ok);
}

// A system block holding `data` (512 bytes per page, 0xFF beyond it) with the system spare areas.
inline void WriteSystemBlock(NandFlash& flash, uint32_t block, std::span<const uint8_t> data,
                             uint8_t tag = 'P') {
    const uint32_t ppb = flash.Geometry().pagesPerBlock;
    for (uint32_t p = 0; p < ppb; ++p) {
        StoredPage page;
        std::memset(&page, 0xFF, sizeof page);
        const size_t at = size_t{p} * kPageDataSize;
        if (at < data.size())
            std::copy_n(data.begin() + at, std::min<size_t>(kPageDataSize, data.size() - at),
                        page.data.begin());
        page.spare.dataStatus = 0x00;
        page.spare.blockStatus = 0x00;
        if (p == 0) page.spare.blockAddress1 = kSystemMarker;
        if (p == 1) page.spare.blockAddress1 = {kSystemFileMarker, tag};
        ProgramPage(flash, block, p, {reinterpret_cast<const uint8_t*>(&page), sizeof page});
    }
}

// The boot copy: `image` over the three blocks after the CIS block (block `cis`).
inline void WriteBootCopy(NandFlash& flash, uint32_t cis, std::span<const uint8_t> image) {
    const size_t blockBytes = size_t{flash.Geometry().pagesPerBlock} * kPageDataSize;
    for (uint32_t i = 0; i < kBootCopyBlocks; ++i) {
        const size_t at = std::min(image.size(), i * blockBytes);
        WriteSystemBlock(flash, cis + 1 + i, image.subspan(at, std::min(blockBytes, image.size() - at)));
    }
}

// A data page of logical block `zoneLogical` as the host writes it.
inline StoredPage DataPage(uint32_t zoneLogical, std::span<const uint8_t> data) {
    StoredPage page;
    std::memset(&page, 0xFF, sizeof page);
    std::copy_n(data.begin(), kPageDataSize, page.data.begin());
    const auto address = *smartmedia::EncodeBlockAddress(zoneLogical);
    page.spare.blockAddress1 = address;
    page.spare.blockAddress2 = address;
    smartmedia::WritePageEcc(page);
    return page;
}

// A bootable flash: CIS in block 0, the boot copy in blocks 1 to 3, `systemBlocks` system blocks at the top.
inline void MakeBootable(NandFlash& flash, uint32_t systemBlocks = 8) {
    WriteBootCopy(flash, 0, FramedImage(20000));
    const uint32_t last = flash.Geometry().physicalBlocks - 1;
    for (uint32_t i = 0; i < systemBlocks; ++i)
        WriteSystemBlock(flash, last - i, {}, static_cast<uint8_t>(i));
}

}  // namespace playertest
