// What the block scan learns about a media and keeps for the format, program and version operations of the
// same connection.
#pragma once

#include <cstdint>
#include <span>

#include "MediaGeometry.h"
#include "windows.h"

namespace kvmp3 {

struct MediaState {
    SizeCode sizeCode = kSizeCodeNoMedia;  // the code of the last scan
    // One status byte per physical block (BLOCK_* and file codes); a page allocation of the scan.
    BYTE* blockStatus = nullptr;
    DWORD blockCount = 0;
    // Staging for page reads and writes, pages per block x 528 bytes; a page allocation of the scan.
    BYTE* transferBuffer = nullptr;
    DWORD transferBufferSize = 0;
    DWORD cisBlock = 0;
    DWORD systemBlockCount = 0;    // system blocks counted from the top down to the first good block
    DWORD firstReservedBlock = 0;  // lowest block of the reserved area at the top
    // Set only by a scan that ran to its end: a table a failed scan left half-built must not pass for one.
    bool scanned = false;

    std::span<std::uint8_t> Blocks() const { return {blockStatus, blockStatus ? blockCount : 0}; }
    std::span<std::uint8_t> Transfer() const {
        return {transferBuffer, transferBuffer ? transferBufferSize : 0};
    }
    bool HasTable() const { return scanned && blockStatus && transferBuffer; }
    // Whether a block table built for this size code is there to work on.
    bool HasTableFor(SizeCode code) const { return HasTable() && sizeCode == code; }
};

}  // namespace kvmp3
