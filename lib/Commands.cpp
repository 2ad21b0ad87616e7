/*
 * Turns each player operation into a command packet plus one data phase or reply, both moved by
 * the one device channel that the passed state owns. Packet and data phase must follow each other
 * directly, so each function sends the packet first and touches the channel again only if that
 * succeeded. Flash-media packets are also built from state.dccVersion, which closing a connection
 * resets to 0, so it has to suit the connected device before they are used. Page and block numbers
 * become byte addresses here.
 */
#include "Commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "DeviceChannel.h"

namespace kvmp3 {

namespace {

constexpr std::uint32_t kFirstChipCheckProtocol = 0x101;
constexpr DWORD kChip3410 = 3410;
constexpr DWORD kChip3400 = 3400;

// Addresses count data bytes only, without the spare bytes: page 3 starts at 1536. The 32-bit
// product wraps from page 8388608 on.
std::uint32_t ByteAddress(std::uint32_t page) { return page * kPageDataSize; }

}  // namespace

// True means that the whole packet was transferred, not that the device carried the command out.
bool Send(LibraryState& state, const CommandPacket& packet) {
    return WriteChannel(state, packet.bytes.data(), static_cast<DWORD>(packet.length)) != FALSE;
}

// Built without dccVersion, so it can be asked before the packet flavour is known.
std::optional<std::array<std::uint8_t, kDeviceInfoReplyLength>> ReadDeviceInformation(LibraryState& state) {
    return Ask<kDeviceInfoReplyLength>(state, DevicePacket(CMD_DEVICE_INFO));
}

std::optional<std::uint32_t> ReadPowerStatus(LibraryState& state) {
    auto reply = Ask<kPowerStatusReplyLength>(state, DevicePacket(CMD_POWER_STATUS));
    if (!reply) return std::nullopt;
    // Zero is a valid answer, so callers must test the optional for presence, not its value.
    return Word24(*reply, 0);
}

DWORD ReadChipIdByCommand(LibraryState& state) {
    // Devices before protocol 0x101 know no revision command; they are all 3410s.
    auto info = ReadDeviceInformation(state);
    if (!info) return kChip3410;
    // A reply without a version value counts as 0, so such a device is never sent the revision
    // command.
    if (DeviceInfoValue(*info, kDeviceInfoDeviceVersion).value_or(0) < kFirstChipCheckProtocol)
        return kChip3410;
    auto revision = Ask<kChipRevisionReplyLength>(state, DevicePacket(CMD_CHIP_REVISION));
    return revision && IsChip3410Revision(*revision) ? kChip3410 : kChip3400;
}

bool WriteStoredPage(LibraryState& state, SizeCode sizeCode, std::uint8_t media, std::uint32_t page,
                     std::span<const std::uint8_t, kStoredPageSize> storedPage) {
    if (!IsSmallPageMedia(sizeCode)) {
        return Send(state, WritePagePacket(state.dccVersion, ByteAddress(page), kStoredPageSize, media)) &&
               WriteChannel(state, storedPage.data(), kStoredPageSize);
    }
    // One sector spans two device pages of 256 data and 8 spare bytes each.
    constexpr std::uint32_t kHalfSpare = kSmallDevicePageStoredSize - kSmallDevicePageDataSize;
    // For page 3, half 0 takes data bytes 0-255 and spare bytes 512-519 to address 1536; half 1
    // takes 256-511 and 520-527 to address 1792.
    for (std::uint32_t half = 0; half < 2; ++half) {
        std::array<std::uint8_t, kSmallDevicePageStoredSize> devicePage;
        std::memcpy(devicePage.data(), storedPage.data() + half * kSmallDevicePageDataSize,
                    kSmallDevicePageDataSize);
        std::memcpy(devicePage.data() + kSmallDevicePageDataSize,
                    storedPage.data() + kPageDataSize + half * kHalfSpare, kHalfSpare);
        const std::uint32_t address = ByteAddress(page) + half * kSmallDevicePageDataSize;
        if (!Send(state, WritePagePacket(state.dccVersion, address, kSmallDevicePageStoredSize, media)) ||
            !WriteChannel(state, devicePage.data(), kSmallDevicePageStoredSize)) {
            // A failure in the second half leaves the first half already sent.
            return false;
        }
    }
    return true;
}

bool WriteSpareOnly(LibraryState& state, SizeCode sizeCode, std::uint8_t media, std::uint32_t page,
                    std::uint16_t value) {
    // Success here means nothing was sent.
    if (IsSmallPageMedia(sizeCode)) return true;
    std::array<std::uint8_t, kStoredPageSize> stored;
    // Programming flash only clears bits, so 0xFF leaves the data and the unset spare bytes as
    // they are.
    stored.fill(0xFF);
    std::uint8_t* spare = stored.data() + kPageDataSize;
    spare[4] = 0x00;  // data status
    spare[5] = 0x00;  // block status
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    spare[6] = static_cast<std::uint8_t>(value);
    spare[7] = static_cast<std::uint8_t>(value >> 8);
    return Send(state, WritePagePacket(state.dccVersion, ByteAddress(page), kStoredPageSize, media)) &&
           WriteChannel(state, stored.data(), kStoredPageSize);
}

bool WritePages(LibraryState& state, std::uint8_t media, std::uint32_t firstPage, std::uint32_t count,
                std::span<const std::uint8_t> storedPages) {
    const std::uint32_t length = count * kStoredPageSize;
    // A longer span is accepted, but only the first count pages are sent.
    if (storedPages.size() < length) return false;
    return Send(state,
                WritePagesPacket(state.dccVersion, ByteAddress(firstPage), kStoredPageSize, count, media)) &&
           WriteChannel(state, storedPages.data(), length);
}

bool ReadPages(LibraryState& state, std::uint8_t media, std::uint32_t firstPage, std::uint32_t count,
               std::span<std::uint8_t> destination) {
    // Whole 64-byte units, so the data phase goes straight into the destination, whatever its size.
    const std::uint32_t length = PagesReadLength(count);
    // One page is 528 bytes but needs room for 576, nine units; the last 48 bytes are not page
    // data.
    if (destination.size() < length) return false;
    return Send(state,
                ReadPagesPacket(state.dccVersion, ByteAddress(firstPage), kStoredPageSize, count, media)) &&
           ReadChannel(state, destination.data(), length);
}

// The block is addressed by its first page: block 2 with 32 pages per block is page 64, address
// 32768. A returned value proves only that both transfers succeeded.
std::optional<EraseReply> EraseBlock(LibraryState& state, std::uint8_t media, std::uint32_t block,
                                     std::uint32_t pagesPerBlock) {
    auto reply =
        Ask<kEraseReplyLength>(state, EraseBlockPacket(state.dccVersion, ByteAddress(block * pagesPerBlock),
                                                       static_cast<std::uint16_t>(pagesPerBlock), media));
    if (!reply) return std::nullopt;
    return DecodeEraseReply(*reply);
}

std::optional<FlashInformation> ReadFlashInformation(LibraryState& state, std::uint8_t media) {
    auto reply = Ask<kFlashInfoReplyLength>(state, FlashInfoPacket(state.dccVersion, media));
    if (!reply) return std::nullopt;
    return DecodeFlashInfoReply(*reply);
}

bool ReadBlockFlags(LibraryState& state, std::uint8_t media, std::uint32_t firstBlock,
                    std::uint32_t pagesPerBlock, std::span<std::uint8_t, kBlockFlagsReplyLength> flags) {
    // The reply is 256 x 6 = 1536 bytes, whole 64-byte packets, so it is read straight into flags
    // without the bounce buffer.
    return Send(state, ReadBlockFlagsPacket(state.dccVersion, ByteAddress(firstBlock * pagesPerBlock),
                                            kStoredPageSize, pagesPerBlock, media)) &&
           ReadChannel(state, flags.data(), kBlockFlagsReplyLength);
}

}  // namespace kvmp3
