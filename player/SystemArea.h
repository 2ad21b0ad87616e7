// How the player's firmware finds its way on the flash at power-on: the CIS block, the system blocks, and
// the boot copy of its firmware right after the CIS block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "DownloadImage.h"
#include "NandFlash.h"

namespace player {

// Spare bytes 6 and 7 of page 0 of a system block.
inline constexpr std::array<uint8_t, 2> kSystemMarker = {0x4B, 0x56};  // "KV"
inline constexpr uint8_t kSystemFileMarker = 0x4D;                     // 'M', page 1: then the file's tag
inline constexpr uint32_t kBootCopyBlocks = 3;

// Spare-area rules, on a 16-byte spare area.
uint32_t ZeroBits(uint8_t value);
// A good block whose data status has at most three 0 bits.
bool IsCisCandidate(std::span<const uint8_t, kPageSpareSize> spare);
// Block status 0x00 with the system marker (or a file marker) in the block-address bytes.
bool IsSystemSpare(std::span<const uint8_t, kPageSpareSize> spare);

enum class BootRefusal {
    None,
    NoCis,            // no block qualifies as the CIS block
    NoBootBlocks,     // fewer than three usable blocks after it
    NotSystemBlocks,  // one of the three is not a system block
    BadImage,         // their contents do not pass the framing check
    PowerLost,
};

struct BootAreaCheck {
    bool bootable = false;
    BootRefusal refusal = BootRefusal::None;
    std::optional<uint32_t> cisBlock;
    std::vector<uint32_t> bootBlocks;  // the three first usable blocks after the CIS block
    DownloadImageError imageError = DownloadImageError::None;
    Ticks cost = 0;  // flash time the check took
};

// Reads the flash as the boot code does (through the chip, so faults apply).
BootAreaCheck CheckBootArea(NandFlash& flash);

}  // namespace player
