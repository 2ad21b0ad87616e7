// Commands of the player's firmware over the device channel: one packet, then its data phase or its reply.
// A failed transfer ends the command; nothing is retried here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "CommandPackets.h"
#include "DeviceChannel.h"
#include "LibraryState.h"
#include "MediaGeometry.h"

namespace kvmp3 {

// ---- one command over the channel
// Sends a command packet.
bool Send(LibraryState& state, const CommandPacket& packet);
// Sends a command packet and reads its fixed N-byte reply; empty when either transfer failed.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Ask(LibraryState& state, const CommandPacket& packet) {
    std::array<std::uint8_t, N> reply{};
    if (!Send(state, packet) || !ReadChannel(state, reply.data(), static_cast<DWORD>(N))) return std::nullopt;
    return reply;
}

// ---- device class
// The 64-byte device-information reply, or empty when the command failed.
std::optional<std::array<std::uint8_t, kDeviceInfoReplyLength>> ReadDeviceInformation(LibraryState& state);
// The power check value (0: the player may be formatted or updated).
std::optional<std::uint32_t> ReadPowerStatus(LibraryState& state);
// Chip revision by command: 3410 for a device protocol below 0x101 or when the device cannot tell, else
// 3410 or 3400 by the revision word.
DWORD ReadChipIdByCommand(LibraryState& state);

// ---- flash-media class; pages are 512-byte sectors of the media's data space
// Writes one stored page (512 data + 16 spare bytes); on small-page media as two 264-byte device pages.
bool WriteStoredPage(LibraryState& state, SizeCode sizeCode, std::uint8_t media, std::uint32_t page,
                     std::span<const std::uint8_t, kStoredPageSize> storedPage);
// Writes only the spare bytes of a page: the data stays erased, the spare carries the system-area marks
// and the 16-bit value at bytes 6 and 7. Does nothing on small-page media.
bool WriteSpareOnly(LibraryState& state, SizeCode sizeCode, std::uint8_t media, std::uint32_t page,
                    std::uint16_t value);
// Writes count stored pages (count x 528 bytes) in one data phase.
bool WritePages(LibraryState& state, std::uint8_t media, std::uint32_t firstPage, std::uint32_t count,
                std::span<const std::uint8_t> storedPages);
// Reads count stored pages in one data phase of whole 64-byte units; destination must hold
// PagesReadLength(count) bytes.
constexpr std::uint32_t PagesReadLength(std::uint32_t count) {
    return UnitsOf64(count * kStoredPageSize) * 64;
}
bool ReadPages(LibraryState& state, std::uint8_t media, std::uint32_t firstPage, std::uint32_t count,
               std::span<std::uint8_t> destination);
std::optional<EraseReply> EraseBlock(LibraryState& state, std::uint8_t media, std::uint32_t block,
                                     std::uint32_t pagesPerBlock);
std::optional<FlashInformation> ReadFlashInformation(LibraryState& state, std::uint8_t media);
// The flags of blocks firstBlock to firstBlock + 255, 6 bytes each (also past the media's last block).
bool ReadBlockFlags(LibraryState& state, std::uint8_t media, std::uint32_t firstBlock,
                    std::uint32_t pagesPerBlock, std::span<std::uint8_t, kBlockFlagsReplyLength> flags);

}  // namespace kvmp3
