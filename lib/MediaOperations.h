// The media operations behind the exports: the block scan and what the format, program and version
// operations build on it. The callers hold the operation lock where their export takes it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "KvMp3.h"
#include "LibraryState.h"

namespace kvmp3 {

// The installation's key and the value that sizes the player's system area.
inline constexpr char kInstallParamsKey[] = "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";
inline constexpr char kTotalKiloBytesReservedValue[] = "TotalKiloBytesReserved";

// "TotalKiloBytesReserved" in kilobytes; 0 when the key or the value is missing or not a DWORD.
DWORD ReadTotalKiloBytesReserved();
// Reserved blocks of the system area for a media of this many pages per block.
std::uint32_t RegistryReservedBlocks(std::uint32_t pagesPerBlock);

// The media's row of the table and its state; null for a media number the table does not hold.
const MediaDescriptor* FindMedia(const LibraryState& state, BYTE media);
MediaState* FindMediaState(LibraryState& state, BYTE media);

// The tag bytes of a file set (at most the record's twelve, whatever count it claims).
struct FileTags {
    std::array<std::uint8_t, kMaxBinaryFiles> tags{};
    std::size_t count = 0;
    std::span<const std::uint8_t> View() const { return {tags.data(), count}; }
};
FileTags FileTagsOf(const _BinaryFilesInformation* files);

// Erases one block: true when the command went through and the flash reports the block erased.
bool EraseSucceeded(LibraryState& state, BYTE media, std::uint32_t block, std::uint32_t pagesPerBlock);

// One block erase told apart: only a reply reporting the erase failed makes a block bad; no reply means the
// player is gone, and the operation has to end as failed instead of marking the rest of the flash bad.
enum class EraseResult { Erased, Refused, NoReply };
EraseResult TryErase(LibraryState& state, BYTE media, std::uint32_t block, std::uint32_t pagesPerBlock);

// Frees the block table and the transfer buffer of a media.
void FreeMediaBuffers(MediaState& media);

// Scans the flash: finds the CIS block, zero-marks the blocks before it, builds the status table and works
// out systemBlockCount and firstReservedBlock. Adds 100 / blocks to the progress per block while the phase
// is 2. A media without any CIS candidate is refused before anything is erased. False: the scan failed.
bool ScanBlocks(LibraryState& state, BYTE media, SizeCode sizeCode, std::span<const std::uint8_t> fileTags);

// Gives the system blocks above the CIS block the code of the file they hold, from the marks of their
// first two pages. A block that cannot be read keeps BLOCK_SYSTEM.
void TagSystemBlocks(LibraryState& state, BYTE media, std::span<const std::uint8_t> fileTags);

// The system area found by the scan is the configured one: reserved blocks equal systemBlockCount.
bool SystemAreaMatches(const MediaState& media);

// Erases every free or firmware-file block above the CIS block (the full format's first step): status 255
// when the erase worked, 0 when the flash refused it. False: an erase got no reply.
bool EraseAboveCisBlock(LibraryState& state, BYTE media, std::span<const std::uint8_t> fileTags);

}  // namespace kvmp3
