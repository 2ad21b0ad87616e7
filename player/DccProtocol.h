// Command packets of the player's flash driver (the DCC), as the device sees them.
//
// A packet is one bulk OUT transfer of at most 64 bytes; bytes 0 to 2 are the command, the class and the
// direction flag. Multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace player::dcc {

inline constexpr size_t kPacketSize = 64;  // the bulk endpoints' packet size; every reply is whole packets

inline constexpr uint8_t kClassDevice = 0x00;
inline constexpr uint8_t kClassFlash = 0x01;
inline constexpr uint8_t kClassCard = 0x02;

inline constexpr uint8_t kDirectionNone = 0x00;
inline constexpr uint8_t kDirectionFromHost = 0x40;
inline constexpr uint8_t kDirectionToHost = 0x80;

// Device class.
inline constexpr uint8_t CMD_DEVICE_INFO = 0x03;
inline constexpr uint8_t CMD_POWER_STATUS = 0x0A;
inline constexpr uint8_t CMD_CHIP_REVISION = 0x0C;

// Flash-media class.
inline constexpr uint8_t CMD_WRITE_PAGE = 0x00;
inline constexpr uint8_t CMD_WRITE_PAGES = 0x01;
inline constexpr uint8_t CMD_READ_PAGES = 0x03;
inline constexpr uint8_t CMD_ERASE_BLOCK = 0x04;
inline constexpr uint8_t CMD_FLASH_INFO = 0x06;
inline constexpr uint8_t CMD_READ_BLOCK_FLAGS = 0x0C;
inline constexpr uint8_t CMD_MEDIA_SERIAL = 0x0D;

// Memory-card class.
inline constexpr uint8_t CMD_CARD_DETECT = 0;
inline constexpr uint8_t CMD_CARD_STATUS = 1;
inline constexpr uint8_t CMD_CARD_CID = 2;
inline constexpr uint8_t CMD_CARD_OCR = 3;
inline constexpr uint8_t CMD_CARD_CSD = 4;
inline constexpr uint8_t CMD_CARD_PROGRAM_CSD = 5;
inline constexpr uint8_t CMD_CARD_READ_BLOCK = 6;
inline constexpr uint8_t CMD_CARD_READ_BLOCKS = 7;
inline constexpr uint8_t CMD_CARD_WRITE_BLOCK = 8;
inline constexpr uint8_t CMD_CARD_WRITE_BLOCKS = 9;
inline constexpr uint8_t CMD_CARD_ERASE = 10;
inline constexpr uint8_t CMD_CARD_SERIAL = 11;

// Device-information record types.
inline constexpr uint32_t kInfoDeviceVersion = 0;
inline constexpr uint32_t kInfoFlashVersion = 1;
inline constexpr uint32_t kInfoCardVersion = 2;

// Flash protocol versions above this one carry direction flags in flash packets.
inline constexpr uint32_t kFirstFlaggedFlashVersion = 0x101;
// The media-serial command exists from this flash protocol version on.
inline constexpr uint32_t kFirstSerialFlashVersion = 0x102;

// Status words of the replies. Each nonzero code has a nonzero low byte, so replies whose status is a
// single byte (the card class) read as failures too.
enum class ReplyStatus : uint32_t {
    Ok = 0,
    BadPacket = 1,       // wrong length, direction flag, field or a nonzero unused byte
    UnknownCommand = 2,  // a command this firmware does not have
    NoMedia = 3,         // a media number other than 0, or a card slot other than 0
    BadAddress = 4,      // a page or block outside the flash, or not aligned
    EraseFailed = 5,
    NoCard = 6,  // the card slot is empty
    Failed = 7,  // the operation could not be carried out
};

inline uint32_t Word(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16;
}
inline uint32_t U16(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8;
}
inline uint32_t U32(std::span<const uint8_t> bytes, size_t offset) {
    return U16(bytes, offset) | U16(bytes, offset + 2) << 16;
}
inline void PutWord(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 2] = static_cast<uint8_t>(value >> 16);
}

inline constexpr size_t UnitsFor(uint64_t bytes) {
    return static_cast<size_t>((bytes + kPacketSize - 1) / kPacketSize);
}

}  // namespace player::dcc
