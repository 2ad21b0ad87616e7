// The device side's own SmartMedia format pieces: ECC and block-address fields.
//
// Written for clarity, a bit at a time: this is the reference the system's fast versions are held to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "FlashLayout.h"

namespace player::smartmedia {

inline constexpr size_t kEccChunk = 256;  // data bytes covered by one 3-byte ECC
using Ecc = std::array<uint8_t, 3>;

// Line parities in bytes 0 and 1, column parities in bits 7..2 of byte 2, all inverted.
Ecc ComputeEcc(std::span<const uint8_t, kEccChunk> data);
// The same code from each byte's parity and the XOR of all bytes, for the firmware's page reads and writes
// (the bit-at-a-time version above costs more than the rest of a page's work); held to ComputeEcc by tests.
Ecc ComputeEccFast(std::span<const uint8_t, kEccChunk> data);

enum class EccOutcome {
    Clean,
    CorrectedData,  // one data bit was wrong and has been flipped back
    CorrectedEcc,   // one bit of the stored ECC was wrong; the data is good
    Uncorrectable,
};

struct EccCheck {
    EccOutcome outcome = EccOutcome::Clean;
    uint32_t byte = 0;  // CorrectedData: data byte 0..255; CorrectedEcc: ECC byte 0..2
    uint32_t bit = 0;   // bit 0..7 within that byte
};

// Checks the chunk against its stored ECC and repairs a single flipped data bit in place.
EccCheck CheckAndCorrect(std::span<uint8_t, kEccChunk> data, const Ecc& stored);

// Fills the two ECC fields of a stored page's spare area from its data.
void WritePageEcc(StoredPage& page);
// Checks both halves of a stored page (low: data 0..255, high: 256..511), correcting in place.
struct PageEccCheck {
    EccCheck low;
    EccCheck high;
};
PageEccCheck CheckAndCorrectPage(StoredPage& page);

// ---- Block-address field: a 10-bit logical block number with even parity over the 16 bits.

inline constexpr uint32_t kLogicalBlockLimit = 1024;

// Bytes 6 and 7 (or 11 and 12) of the spare area; nullopt for a block number of 1024 or more.
std::optional<std::array<uint8_t, 2>> EncodeBlockAddress(uint32_t logicalBlock);

enum class BlockAddressStatus {
    Valid,
    Unassigned,     // FF FF: the block carries no address (erased)
    NoBlock,        // 00 00: written without a logical block (the CIS page)
    InvalidParity,  // odd number of 1 bits
    InvalidFormat,  // even parity but not of the 0001 0xxx xxxx xxxP form
};

struct BlockAddress {
    BlockAddressStatus status = BlockAddressStatus::Unassigned;
    uint32_t logicalBlock = 0;  // meaningful when Valid
};

BlockAddress DecodeBlockAddress(uint8_t first, uint8_t second);
// The first field, or the second when the first is not valid.
BlockAddress DecodeBlockAddress(const SpareArea& spare);

}  // namespace player::smartmedia
