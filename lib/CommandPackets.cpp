/*
 * Builds the byte packets for the device, flash and card command classes and picks values out of
 * the replies. Each builder starts from a zeroed packet with its length and opcode word set, then
 * writes its arguments at fixed offsets, low byte first. Flash direction flags depend on the
 * protocol version, card ones on the command alone. Sending is left to the caller. The decoders
 * read fixed offsets from replies whose length is part of the parameter type, except for the two
 * word readers, which take any span.
 */
#include "CommandPackets.h"

#include <algorithm>
#include <cstring>

namespace kvmp3 {

namespace {

// Fields go in layout order, so where two touch, the later one overwrites the earlier one's high byte.
void Put(CommandPacket& p, std::size_t offset, std::uint32_t value, std::size_t width) {
    // Value bits above the width are dropped without notice: 0x1234 in 3 bytes becomes 34 12 00,
    // but 0x01000000 becomes three zeros.
    for (std::size_t i = 0; i < width; ++i) p.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

CommandPacket Opcode(std::size_t length, std::uint8_t command, std::uint8_t cls, std::uint8_t direction) {
    // The byte array starts out zeroed, so gaps between fields and the unused top bytes of a word
    // are sent as 0.
    CommandPacket p;
    p.length = length;
    p.bytes[0] = command;
    p.bytes[1] = cls;
    p.bytes[2] = direction;
    return p;
}

CommandPacket Flash(std::size_t length, std::uint8_t command, std::uint32_t dccVersion) {
    return Opcode(length, command, kClassFlash, FlashDirection(command, dccVersion));
}

CommandPacket Card(std::size_t length, std::uint8_t command, std::uint8_t slot) {
    CommandPacket p = Opcode(length, command, kClassCard, CardDirection(command));
    p.bytes[3] = slot;
    return p;
}

// Read and write runs share one layout.
CommandPacket PageRun(std::uint8_t command, std::uint32_t dccVersion, std::uint32_t byteAddress,
                      std::uint32_t storedPageSize, std::uint32_t pageCount, std::uint8_t media) {
    // Bytes 7 and 8 stay 0: the address fills 3 to 6 and the next word starts at 9.
    CommandPacket p = Flash(21, command, dccVersion);
    Put(p, 3, byteAddress, 4);
    Put(p, 9, storedPageSize, 3);
    Put(p, 12, pageCount, 3);
    // The data length is sent in 64-byte units, rounded up: one page of 528 bytes gives 9 units,
    // 32 such pages give exactly 264. The product is 32 bits wide and must not overflow.
    Put(p, 15, UnitsOf64(pageCount * storedPageSize), 3);
    p.bytes[18] = media;
    return p;
}

CommandPacket CardTransfer(std::uint8_t command, std::uint8_t slot, std::uint32_t sector,
                           std::optional<std::uint16_t> count) {
    // Single-block commands pass no count and get the 12-byte packet. A count of 0 is still a
    // count and gives the 15-byte one.
    CommandPacket p = Card(count ? 15 : 12, command, slot);
    // Sector 2 is sent as 1024, bytes 00 04 00 00. The sector must be below 0x800000, where the
    // byte address reaches 2^32 and no longer fits.
    Put(p, 6, sector * kSectorSize, 4);
    if (count) Put(p, 12, *count, 2);
    return p;
}

}  // namespace

std::uint8_t FlashDirection(std::uint8_t command, std::uint32_t dccVersion) {
    // Version 0x100 itself still sends no flag; 0x101 is the first that does.
    if (dccVersion <= kDirectionFlagMinimumExclusive) return kDirectionNone;
    switch (command) {
        case CMD_WRITE_PAGE:
        case CMD_WRITE_PAGES:
        case CMD_ERASE_BLOCK:
            return kDirectionFromHost;
        case CMD_READ_PAGES:
        case CMD_FLASH_INFO:
        case CMD_READ_BLOCK_FLAGS:
            return kDirectionToHost;
        default:
            return kDirectionNone;  // the media serial never carries one
    }
}

std::uint8_t CardDirection(std::uint8_t command) {
    switch (command) {
        case CMD_CARD_CID:
        case CMD_CARD_OCR:
        case CMD_CARD_CSD:
        case CMD_CARD_READ_BLOCK:
        case CMD_CARD_READ_BLOCKS:
            return kDirectionToHost;
        case CMD_CARD_PROGRAM_CSD:
        case CMD_CARD_WRITE_BLOCK:
        case CMD_CARD_WRITE_BLOCKS:
        case CMD_CARD_ERASE:
            return kDirectionFromHost;
        // Detect, status and serial end up here and carry no flag, even though detect and status
        // have replies that are decoded below.
        default:
            return kDirectionNone;
    }
}

CommandPacket DevicePacket(std::uint8_t command) { return Opcode(3, command, kClassDevice, kDirectionNone); }

CommandPacket WritePagePacket(std::uint32_t dccVersion, std::uint32_t byteAddress, std::uint16_t byteCount,
                              std::uint8_t media) {
    CommandPacket p = Flash(15, CMD_WRITE_PAGE, dccVersion);
    Put(p, 3, byteAddress, 4);
    // The 16-bit count leaves byte 11 at 0, and the media number opens the next word. Its offset
    // differs between packets, so it cannot be set in one shared place.
    Put(p, 9, byteCount, 2);
    p.bytes[12] = media;
    return p;
}

CommandPacket WritePagesPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                               std::uint32_t storedPageSize, std::uint32_t pageCount, std::uint8_t media) {
    return PageRun(CMD_WRITE_PAGES, dccVersion, byteAddress, storedPageSize, pageCount, media);
}

CommandPacket ReadPagesPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                              std::uint32_t storedPageSize, std::uint32_t pageCount, std::uint8_t media) {
    return PageRun(CMD_READ_PAGES, dccVersion, byteAddress, storedPageSize, pageCount, media);
}

CommandPacket EraseBlockPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                               std::uint16_t pagesPerBlock, std::uint8_t media) {
    CommandPacket p = Flash(15, CMD_ERASE_BLOCK, dccVersion);
    Put(p, 3, byteAddress, 4);
    // Same layout as the single-page write, but this field holds a number of pages where that one
    // holds bytes.
    Put(p, 9, pagesPerBlock, 2);
    p.bytes[12] = media;
    return p;
}

CommandPacket FlashInfoPacket(std::uint32_t dccVersion, std::uint8_t media) {
    CommandPacket p = Flash(6, CMD_FLASH_INFO, dccVersion);
    p.bytes[3] = media;
    return p;
}

CommandPacket ReadBlockFlagsPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                                   std::uint32_t storedPageSize, std::uint32_t pagesPerBlock,
                                   std::uint8_t media) {
    CommandPacket p = Flash(24, CMD_READ_BLOCK_FLAGS, dccVersion);
    Put(p, 3, byteAddress, 4);
    Put(p, 9, storedPageSize, 3);
    // The block count is fixed, so the reply is 1536 bytes, or 24 units, and the caller needs room
    // for it even when fewer blocks are of interest.
    Put(p, 12, kBlockFlagsPerRead, 3);
    // The length of one block in the 512-byte-per-page data space, whatever the stored page size:
    // 32 pages give 16384.
    Put(p, 15, pagesPerBlock * kSectorSize, 3);
    Put(p, 18, UnitsOf64(kBlockFlagsReplyLength), 3);
    p.bytes[21] = media;
    return p;
}

CommandPacket MediaSerialPacket(std::uint8_t media) {
    // Skips the flash helper because this command has no direction flag at any protocol version,
    // so the caller need not supply one.
    CommandPacket p = Opcode(6, CMD_MEDIA_SERIAL, kClassFlash, kDirectionNone);
    p.bytes[3] = media;
    return p;
}

CommandPacket CardPacket(std::uint8_t command, std::uint8_t slot) { return Card(6, command, slot); }

CommandPacket CardProgramCsdPacket(std::uint8_t slot, const _MMC_CSD& csd) {
    CommandPacket p = Card(24, CMD_CARD_PROGRAM_CSD, slot);
    // The structure is copied as it lies in memory and must fit in the 18 bytes left from offset
    // 6.
    std::memcpy(&p.bytes[6], &csd, sizeof csd);
    return p;
}

CommandPacket CardReadBlockPacket(std::uint8_t slot, std::uint32_t sector) {
    return CardTransfer(CMD_CARD_READ_BLOCK, slot, sector, std::nullopt);
}

CommandPacket CardReadBlocksPacket(std::uint8_t slot, std::uint32_t sector, std::uint16_t count) {
    return CardTransfer(CMD_CARD_READ_BLOCKS, slot, sector, count);
}

CommandPacket CardWriteBlockPacket(std::uint8_t slot, std::uint32_t sector) {
    return CardTransfer(CMD_CARD_WRITE_BLOCK, slot, sector, std::nullopt);
}

CommandPacket CardWriteBlocksPacket(std::uint8_t slot, std::uint32_t sector, std::uint16_t count) {
    return CardTransfer(CMD_CARD_WRITE_BLOCKS, slot, sector, count);
}

CommandPacket CardErasePacket(std::uint8_t slot, std::uint32_t firstSector, std::uint32_t count) {
    CommandPacket p = Card(18, CMD_CARD_ERASE, slot);
    Put(p, 6, firstSector * kSectorSize, 4);
    // The end address is that of the last sector erased, not the one after it: first 100 and count
    // 8 send 51200 and 107 x 512 = 54784. A count of 0 would put the end before the start.
    Put(p, 12, (firstSector + count - 1) * kSectorSize, 4);
    return p;
}

std::uint32_t Word24(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Span indexing is not checked, so the caller must make sure offset + 2 lies within the reply.
    return bytes[offset] | (std::uint32_t{bytes[offset + 1]} << 8) | (std::uint32_t{bytes[offset + 2]} << 16);
}

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The fourth byte comes from the next device word, so offset + 3 must be in range too.
    return Word24(bytes, offset) | (std::uint32_t{bytes[offset + 3]} << 24);
}

std::optional<std::uint32_t> DeviceInfoValue(std::span<const std::uint8_t, kDeviceInfoReplyLength> reply,
                                             std::uint32_t type) {
    // The count is the device's word; the reply never holds more than ten records.
    const std::size_t count = std::min<std::size_t>(Word24(reply, 0), kMaxDeviceInfoRecords);
    for (std::size_t i = 0; i < count; ++i) {
        // Records follow the 3-byte count, each a type word and a value word. The tenth starts at
        // 57 and ends at 62; an eleventh would run past the 64-byte reply.
        const std::size_t offset = 3 + 6 * i;
        if (Word24(reply, offset) == type) return Word24(reply, offset + 3);
    }
    return std::nullopt;
}

bool IsChip3410Revision(std::span<const std::uint8_t, kChipRevisionReplyLength> reply) {
    // The low byte is ignored: bytes 05 10 34 form 0x341005 and match.
    return ((Word24(reply, 0) >> 8) & 0xFFFF) == 0x3410;
}

EraseReply DecodeEraseReply(std::span<const std::uint8_t, kEraseReplyLength> reply) {
    // The values are matched to the struct's fields by position, here and in the next two
    // decoders, so reordering fields means reordering these lists.
    return {Word24(reply, 0), reply[3]};
}

FlashInformation DecodeFlashInfoReply(std::span<const std::uint8_t, kFlashInfoReplyLength> reply) {
    return {Word24(reply, 0), reply[3], reply[4]};
}

CardDetectReply DecodeCardDetectReply(std::span<const std::uint8_t, kCardDetectReplyLength> reply) {
    // The 32-bit sector count spans bytes 3 to 6. The two single bytes each open a later word, and
    // the bytes between are ignored.
    return {reply[0], Le32(reply, 3), reply[9], reply[12]};
}

std::uint16_t DecodeCardStatusReply(std::span<const std::uint8_t, kCardStatusReplyLength> reply) {
    // Takes the low 16 bits of the word; its third byte is dropped.
    return static_cast<std::uint16_t>(reply[0] | (reply[1] << 8));
}

_MMC_CID DecodeCardCid(std::span<const std::uint8_t, kCardCidReplyLength> reply) {
    _MMC_CID cid;
    // The register follows the reply's first 3-byte word, which is not passed on. Copying bytes
    // avoids reading a structure at an unaligned address.
    std::memcpy(&cid, &reply[3], sizeof cid);
    return cid;
}

std::uint32_t DecodeCardOcr(std::span<const std::uint8_t, kCardOcrReplyLength> reply) {
    return Le32(reply, 3);
}

_MMC_CSD DecodeCardCsd(std::span<const std::uint8_t, kCardCsdReplyLength> reply) {
    _MMC_CSD csd;
    std::memcpy(&csd, &reply[3], sizeof csd);
    return csd;
}

}  // namespace kvmp3
