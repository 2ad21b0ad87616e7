// Command packets of the player's firmware and the decoding of its replies, as pure functions.
//
// The player is a 24-bit machine: most fields are 24-bit little-endian words, some are 32-bit values that
// straddle words. Bytes 0 to 2 of every packet are the opcode word: command, class, direction flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "KvMp3.h"
#include "MediaGeometry.h"

namespace kvmp3 {

// Command classes (opcode byte 1).
constexpr std::uint8_t kClassDevice = 0x00;
constexpr std::uint8_t kClassFlash = 0x01;
constexpr std::uint8_t kClassCard = 0x02;

// Direction flags (opcode byte 2).
constexpr std::uint8_t kDirectionNone = 0x00;
constexpr std::uint8_t kDirectionFromHost = 0x40;
constexpr std::uint8_t kDirectionToHost = 0x80;

// Flash protocol versions above this one carry the direction flag on flash commands.
constexpr std::uint32_t kDirectionFlagMinimumExclusive = 0x100;

// Device class.
constexpr std::uint8_t CMD_DEVICE_INFO = 0x03;
constexpr std::uint8_t CMD_POWER_STATUS = 0x0A;
constexpr std::uint8_t CMD_CHIP_REVISION = 0x0C;

// Flash-media class.
constexpr std::uint8_t CMD_WRITE_PAGE = 0x00;
constexpr std::uint8_t CMD_WRITE_PAGES = 0x01;
constexpr std::uint8_t CMD_READ_PAGES = 0x03;
constexpr std::uint8_t CMD_ERASE_BLOCK = 0x04;
constexpr std::uint8_t CMD_FLASH_INFO = 0x06;
constexpr std::uint8_t CMD_READ_BLOCK_FLAGS = 0x0C;
constexpr std::uint8_t CMD_MEDIA_SERIAL = 0x0D;

// Memory-card class.
constexpr std::uint8_t CMD_CARD_DETECT = 0;
constexpr std::uint8_t CMD_CARD_STATUS = 1;
constexpr std::uint8_t CMD_CARD_CID = 2;
constexpr std::uint8_t CMD_CARD_OCR = 3;
constexpr std::uint8_t CMD_CARD_CSD = 4;
constexpr std::uint8_t CMD_CARD_PROGRAM_CSD = 5;
constexpr std::uint8_t CMD_CARD_READ_BLOCK = 6;
constexpr std::uint8_t CMD_CARD_READ_BLOCKS = 7;
constexpr std::uint8_t CMD_CARD_WRITE_BLOCK = 8;
constexpr std::uint8_t CMD_CARD_WRITE_BLOCKS = 9;
constexpr std::uint8_t CMD_CARD_ERASE = 10;
constexpr std::uint8_t CMD_CARD_SERIAL = 11;

// Reply lengths the library reads (the channel rounds each read up to 64 bytes).
constexpr std::size_t kDeviceInfoReplyLength = 64;
constexpr std::size_t kPowerStatusReplyLength = 3;
constexpr std::size_t kChipRevisionReplyLength = 3;
constexpr std::size_t kEraseReplyLength = 6;
constexpr std::size_t kFlashInfoReplyLength = 6;
constexpr std::size_t kSerialReplyLength = 64;
constexpr std::size_t kCardDetectReplyLength = 15;
constexpr std::size_t kCardStatusReplyLength = 3;
constexpr std::size_t kCardCidReplyLength = 21;
constexpr std::size_t kCardOcrReplyLength = 9;
constexpr std::size_t kCardCsdReplyLength = 21;
constexpr std::size_t kCardShortReplyLength = 3;  // program CSD, erase

// A device-information reply holds at most this many 6-byte records (offsets 3 to 62), whatever count it
// claims.
constexpr std::size_t kMaxDeviceInfoRecords = 10;
constexpr std::uint32_t kDeviceInfoDeviceVersion = 0;
constexpr std::uint32_t kDeviceInfoFlashVersion = 1;
constexpr std::uint32_t kDeviceInfoCardVersion = 2;

// The block-flags read always covers this many blocks, 6 bytes each.
constexpr std::uint32_t kBlockFlagsPerRead = 256;
constexpr std::uint32_t kBlockFlagsRecordSize = 6;
constexpr std::uint32_t kBlockFlagsReplyLength = kBlockFlagsPerRead * kBlockFlagsRecordSize;  // 1536

constexpr std::size_t kMaxPacketLength = 24;

struct CommandPacket {
    std::array<std::uint8_t, kMaxPacketLength> bytes{};
    std::size_t length = 0;

    std::span<const std::uint8_t> View() const { return {bytes.data(), length}; }
};

// Data-phase length in 64-byte units, rounded up.
constexpr std::uint32_t UnitsOf64(std::uint32_t bytes) { return (bytes + 63) / 64; }

// Direction flag of a flash command for the device's flash protocol version.
std::uint8_t FlashDirection(std::uint8_t command, std::uint32_t dccVersion);
// Direction flag of a memory-card command (fixed per command).
std::uint8_t CardDirection(std::uint8_t command);

// ---- device class (3 bytes)
CommandPacket DevicePacket(std::uint8_t command);

// ---- flash-media class; addresses are byte addresses in the data space (page number x 512)
CommandPacket WritePagePacket(std::uint32_t dccVersion, std::uint32_t byteAddress, std::uint16_t byteCount,
                              std::uint8_t media);
CommandPacket WritePagesPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                               std::uint32_t storedPageSize, std::uint32_t pageCount, std::uint8_t media);
CommandPacket ReadPagesPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                              std::uint32_t storedPageSize, std::uint32_t pageCount, std::uint8_t media);
CommandPacket EraseBlockPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                               std::uint16_t pagesPerBlock, std::uint8_t media);
CommandPacket FlashInfoPacket(std::uint32_t dccVersion, std::uint8_t media);
CommandPacket ReadBlockFlagsPacket(std::uint32_t dccVersion, std::uint32_t byteAddress,
                                   std::uint32_t storedPageSize, std::uint32_t pagesPerBlock,
                                   std::uint8_t media);
CommandPacket MediaSerialPacket(std::uint8_t media);

// ---- memory-card class; sectors are sent as byte addresses (sector x 512, 32 bits)
// The 6-byte packets: detect, status, CID, OCR, CSD, serial.
CommandPacket CardPacket(std::uint8_t command, std::uint8_t slot);
CommandPacket CardProgramCsdPacket(std::uint8_t slot, const _MMC_CSD& csd);
CommandPacket CardReadBlockPacket(std::uint8_t slot, std::uint32_t sector);
CommandPacket CardReadBlocksPacket(std::uint8_t slot, std::uint32_t sector, std::uint16_t count);
CommandPacket CardWriteBlockPacket(std::uint8_t slot, std::uint32_t sector);
CommandPacket CardWriteBlocksPacket(std::uint8_t slot, std::uint32_t sector, std::uint16_t count);
// Erases sectors first to first + count - 1 (count at least 1).
CommandPacket CardErasePacket(std::uint8_t slot, std::uint32_t firstSector, std::uint32_t count);

// ---- replies
std::uint32_t Word24(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t offset);

// Value of the first record of the given type among the records the reply really holds.
std::optional<std::uint32_t> DeviceInfoValue(std::span<const std::uint8_t, kDeviceInfoReplyLength> reply,
                                             std::uint32_t type);

// Bits 8 to 23 of the chip-revision word are 0x3410 on a 3410 chip.
bool IsChip3410Revision(std::span<const std::uint8_t, kChipRevisionReplyLength> reply);

struct EraseReply {
    std::uint32_t status;  // 0 = erased
    std::uint8_t extra;    // passed to the caller, not interpreted
};
EraseReply DecodeEraseReply(std::span<const std::uint8_t, kEraseReplyLength> reply);

struct FlashInformation {
    std::uint32_t status;  // 0 = media present and known
    std::uint8_t makerCode;
    std::uint8_t deviceCode;  // with maker 0: the size in 4 MB units
};
FlashInformation DecodeFlashInfoReply(std::span<const std::uint8_t, kFlashInfoReplyLength> reply);

struct CardDetectReply {
    std::uint8_t status;  // 0 = card present
    std::uint32_t sectors;
    std::uint8_t cardByte;
    std::uint8_t eraseGroup;
};
CardDetectReply DecodeCardDetectReply(std::span<const std::uint8_t, kCardDetectReplyLength> reply);
std::uint16_t DecodeCardStatusReply(std::span<const std::uint8_t, kCardStatusReplyLength> reply);
_MMC_CID DecodeCardCid(std::span<const std::uint8_t, kCardCidReplyLength> reply);
std::uint32_t DecodeCardOcr(std::span<const std::uint8_t, kCardOcrReplyLength> reply);
_MMC_CSD DecodeCardCsd(std::span<const std::uint8_t, kCardCsdReplyLength> reply);

}  // namespace kvmp3
