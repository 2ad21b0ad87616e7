// Volume images as a player or a card brings them: mounted, every directory listed, every file opened and
// read to its end. Nothing may read outside the image, give more than the volume holds, or loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fatfuzz {

// The image is the input, padded with zeros to the sectors its boot sector counts (at most kMaxSectors).
inline constexpr uint32_t kMaxSectors = 4096;

// What the walk found, one line: the mount's status, or the FAT width followed by each entry as
// "path:size:outcome" (outcome: bytes read, or "eN" for the Win32 error that ended the read or listing).
// Aborts on a fault.
std::string MountAndWalk(std::span<const uint8_t> image);

}  // namespace fatfuzz
