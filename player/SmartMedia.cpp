#include "SmartMedia.h"

#include <bit>

namespace player::smartmedia {

namespace {

uint32_t Bit(uint32_t value, uint32_t n) { return (value >> n) & 1u; }

int CountOnes(uint32_t value) {
    int ones = 0;
    for (uint32_t n = 0; n < 32; ++n) ones += static_cast<int>(Bit(value, n));
    return ones;
}

}  // namespace

// Each 1 bit toggles one parity of every pair: eight line pairs chosen by its byte index, three
// column pairs by its bit number. A chunk of all 0xFF has even parity everywhere, so its inverted
// ECC is FF FF FF and an erased page checks as Clean.
Ecc ComputeEcc(std::span<const uint8_t, kEccChunk> data) {
    std::array<uint32_t, 16> lp{};  // lp[2k]: bytes whose index has bit k clear; lp[2k+1]: set
    std::array<uint32_t, 6> cp{};
    for (uint32_t index = 0; index < kEccChunk; ++index) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (Bit(data[index], bit) == 0) continue;
            for (uint32_t k = 0; k < 8; ++k) lp[2 * k + Bit(index, k)] ^= 1;
            cp[0 + Bit(bit, 0)] ^= 1;  // CP0: bits 0,2,4,6   CP1: bits 1,3,5,7
            cp[2 + Bit(bit, 1)] ^= 1;  // CP2: bits 0,1,4,5   CP3: bits 2,3,6,7
            cp[4 + Bit(bit, 2)] ^= 1;  // CP4: bits 0-3       CP5: bits 4-7
        }
    }
    uint32_t byte0 = 0, byte1 = 0, byte2 = 0;
    for (uint32_t n = 0; n < 8; ++n) {
        byte0 |= lp[n] << n;
        byte1 |= lp[8 + n] << n;
    }
    for (uint32_t n = 0; n < 6; ++n) byte2 |= cp[n] << (n + 2);
    return {static_cast<uint8_t>(~byte0), static_cast<uint8_t>(~byte1), static_cast<uint8_t>(~byte2 | 0x03)};
}

Ecc ComputeEccFast(std::span<const uint8_t, kEccChunk> data) {
    // A byte with an odd number of 1 bits toggles, for every k, the line parity of the half its index falls
    // in by bit k; one with an even number leaves them all as they were. The column parities only depend on
    // the XOR of all bytes.
    uint32_t columns = 0, oddIndices = 0, oddBytes = 0;
    for (uint32_t index = 0; index < kEccChunk; ++index) {
        const uint32_t byte = data[index];
        columns ^= byte;
        const uint32_t odd = static_cast<uint32_t>(std::popcount(byte)) & 1u;
        oddIndices ^= index & (0u - odd);
        oddBytes ^= odd;
    }
    uint32_t lines = 0;  // LP0..LP15: LP(2k+1) is bit k of the odd bytes' indices, LP(2k) the rest of them
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t set = Bit(oddIndices, k);
        lines |= (oddBytes ^ set) << (2 * k) | set << (2 * k + 1);
    }
    auto parity = [&](uint32_t mask) { return static_cast<uint32_t>(std::popcount(columns & mask)) & 1u; };
    const uint32_t byte2 = parity(0x55) << 2 | parity(0xAA) << 3 | parity(0x33) << 4 | parity(0xCC) << 5 |
                           parity(0x0F) << 6 | parity(0xF0) << 7;
    return {static_cast<uint8_t>(~lines), static_cast<uint8_t>(~(lines >> 8)),
            static_cast<uint8_t>(~byte2 | 0x03)};
}

EccCheck CheckAndCorrect(std::span<uint8_t, kEccChunk> data, const Ecc& stored) {
    const Ecc computed = ComputeEccFast(data);
    // The syndrome: lines in bits 0..15 (LP0..LP15), columns in bits 18..23 (CP0..CP5).
    const uint32_t syndrome = static_cast<uint32_t>(stored[0] ^ computed[0]) |
                              static_cast<uint32_t>(stored[1] ^ computed[1]) << 8 |
                              static_cast<uint32_t>(stored[2] ^ computed[2]) << 16;
    if (syndrome == 0) return {EccOutcome::Clean};

    // One flipped data bit flips exactly one parity of every pair (LP2k/LP2k+1, CP2k/CP2k+1); the odd
    // members of the pairs then spell out its byte index and bit number.
    bool onePerPair = Bit(syndrome, 16) == 0 && Bit(syndrome, 17) == 0;
    for (uint32_t pair = 0; pair < 8; ++pair)
        onePerPair &= Bit(syndrome, 2 * pair) != Bit(syndrome, 2 * pair + 1);
    for (uint32_t pair = 0; pair < 3; ++pair) {
        onePerPair &= Bit(syndrome, 18 + 2 * pair) != Bit(syndrome, 19 + 2 * pair);
    }
    if (onePerPair) {
        uint32_t index = 0;
        for (uint32_t k = 0; k < 8; ++k) index |= Bit(syndrome, 2 * k + 1) << k;
        uint32_t bit = 0;
        for (uint32_t k = 0; k < 3; ++k) bit |= Bit(syndrome, 19 + 2 * k) << k;
        data[index] ^= static_cast<uint8_t>(1u << bit);
        return {EccOutcome::CorrectedData, index, bit};
    }
    if (CountOnes(syndrome) == 1) {
        for (uint32_t n = 0; n < 24; ++n) {
            if (Bit(syndrome, n)) return {EccOutcome::CorrectedEcc, n / 8, n % 8};
        }
    }
    return {EccOutcome::Uncorrectable};
}

void WritePageEcc(StoredPage& page) {
    const std::span<const uint8_t, kPageDataSize> data(page.data);
    page.spare.eccLow = ComputeEccFast(data.first<kEccChunk>());
    page.spare.eccHigh = ComputeEccFast(data.last<kEccChunk>());
}

PageEccCheck CheckAndCorrectPage(StoredPage& page) {
    const std::span<uint8_t, kPageDataSize> data(page.data);
    return {CheckAndCorrect(data.first<kEccChunk>(), page.spare.eccLow),
            CheckAndCorrect(data.last<kEccChunk>(), page.spare.eccHigh)};
}

std::optional<std::array<uint8_t, 2>> EncodeBlockAddress(uint32_t logicalBlock) {
    if (logicalBlock >= kLogicalBlockLimit) return std::nullopt;
    const uint8_t first = static_cast<uint8_t>(0x10 | ((logicalBlock >> 7) & 0x07));
    // Block 5 gives 0x10 and 0x0A, three 1 bits together, so the parity bit makes the second byte
    // 0x0B.
    uint8_t second = static_cast<uint8_t>((logicalBlock << 1) & 0xFE);
    const int ones = CountOnes(first) + CountOnes(second);
    if (ones % 2 != 0) second |= 0x01;
    return std::array<uint8_t, 2>{first, second};
}

BlockAddress DecodeBlockAddress(uint8_t first, uint8_t second) {
    // Both special patterns have even parity, so they must be caught before the general checks or
    // they would come out as InvalidFormat.
    if (first == 0xFF && second == 0xFF) return {BlockAddressStatus::Unassigned};
    if (first == 0x00 && second == 0x00) return {BlockAddressStatus::NoBlock};
    if ((CountOnes(first) + CountOnes(second)) % 2 != 0) return {BlockAddressStatus::InvalidParity};
    if ((first & 0xF8) != 0x10) return {BlockAddressStatus::InvalidFormat};
    return {BlockAddressStatus::Valid,
            (static_cast<uint32_t>(first & 0x07) << 7) | (static_cast<uint32_t>(second) >> 1)};
}

BlockAddress DecodeBlockAddress(const SpareArea& spare) {
    const BlockAddress first = DecodeBlockAddress(spare.blockAddress1[0], spare.blockAddress1[1]);
    if (first.status == BlockAddressStatus::Valid) return first;
    const BlockAddress second = DecodeBlockAddress(spare.blockAddress2[0], spare.blockAddress2[1]);
    // When neither field is valid, the caller gets the status of the first.
    return second.status == BlockAddressStatus::Valid ? second : first;
}

}  // namespace player::smartmedia
