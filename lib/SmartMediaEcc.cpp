#include "SmartMediaEcc.h"

#include <bit>
#include <cstring>
#include <utility>

namespace kvmp3 {

namespace {

constexpr std::size_t kWords = kEccDataSize / 8;

// Byte i of the buffer must land in bits 8i..8i+7 of the word: the masks below select bytes by index.
inline std::uint64_t LoadLittleEndian64(const std::uint8_t* bytes) noexcept {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    return value;
}

// Small tables for the final reduction of the sums to parity bits.
struct EccTables {
    std::array<std::uint8_t, 256> parity{};        // parity of a byte
    std::array<std::uint8_t, 256> columnParity{};  // CP5..CP0 of a column-parity byte
    std::array<std::uint16_t, 256> evenBits{};     // bit k moved to bit 2k
};

constexpr EccTables BuildEccTables() {
    EccTables tables;
    constexpr std::uint32_t kColumnSets[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};  // CP0..CP5
    for (std::uint32_t value = 0; value < 256; ++value) {
        tables.parity[value] = static_cast<std::uint8_t>(std::popcount(value) & 1);
        std::uint32_t columns = 0;
        std::uint32_t spread = 0;
        for (std::uint32_t k = 0; k < 8; ++k) {
            if (k < 6) {
                columns |= (std::popcount(value & kColumnSets[k]) & 1u) << k;
            }
            spread |= ((value >> k) & 1u) << (2 * k);
        }
        tables.columnParity[value] = static_cast<std::uint8_t>(columns);
        tables.evenBits[value] = static_cast<std::uint16_t>(spread);
    }
    return tables;
}

constexpr EccTables kTables = BuildEccTables();

// XOR of the eight bytes of a word: bit j is the parity of bit j over those bytes.
inline std::uint32_t FoldToByte(std::uint64_t value) noexcept {
    value ^= value >> 32;
    value ^= value >> 16;
    value ^= value >> 8;
    return static_cast<std::uint32_t>(value & 0xFF);
}

// Bit m of the result is the parity of byte m of the word.
inline std::uint32_t ByteParities(std::uint64_t value) noexcept {
    value ^= value >> 4;
    value ^= value >> 2;
    value ^= value >> 1;
    value &= 0x0101010101010101ull;
    return static_cast<std::uint32_t>((value * 0x0102040810204080ull) >> 56);
}

// The buffer is taken in groups of four words. all is the sum of every word; odd[k] the sum of the words
// whose index has bit k set, which carries the line parities of byte-index bit k + 3.
template <std::size_t Group>
inline void AccumulateGroup(const std::uint8_t* data, std::uint64_t& all,
                            std::array<std::uint64_t, 5>& odd) noexcept {
    const std::uint8_t* words = data + 32 * Group;
    const std::uint64_t w0 = LoadLittleEndian64(words);
    const std::uint64_t w1 = LoadLittleEndian64(words + 8);
    const std::uint64_t w2 = LoadLittleEndian64(words + 16);
    const std::uint64_t w3 = LoadLittleEndian64(words + 24);
    const std::uint64_t odd0 = w1 ^ w3;
    const std::uint64_t odd1 = w2 ^ w3;
    const std::uint64_t sum = w0 ^ w2 ^ odd0;
    odd[0] ^= odd0;
    odd[1] ^= odd1;
    all ^= sum;
    if constexpr ((Group & 1) != 0) odd[2] ^= sum;
    if constexpr ((Group & 2) != 0) odd[3] ^= sum;
    if constexpr ((Group & 4) != 0) odd[4] ^= sum;
}

template <std::size_t... Group>
inline void AccumulateGroups(const std::uint8_t* data, std::uint64_t& all, std::array<std::uint64_t, 5>& odd,
                             std::index_sequence<Group...>) noexcept {
    (AccumulateGroup<Group>(data, all, odd), ...);
}

}  // namespace

SmartMediaEcc ComputeSmartMediaEcc(std::span<const std::uint8_t, kEccDataSize> data) noexcept {
    std::uint64_t all = 0;
    std::array<std::uint64_t, 5> odd{};
    AccumulateGroups(data.data(), all, odd, std::make_index_sequence<kWords / 4>{});

    // Odd line parities: bit k is LP(2k+1), the parity of the bytes whose index has bit k set. Index bits
    // 0 to 2 select the byte within a word, bits 3 to 7 the word.
    const std::uint32_t bytes = ByteParities(all);
    std::uint32_t lineOdd =
        kTables.parity[bytes & 0xAA] | kTables.parity[bytes & 0xCC] << 1 | kTables.parity[bytes & 0xF0] << 2;
    for (std::size_t k = 0; k < odd.size(); ++k) {
        lineOdd |= static_cast<std::uint32_t>(kTables.parity[FoldToByte(odd[k])]) << (k + 3);
    }
    // Each even line parity is the total parity minus its odd partner.
    const std::uint32_t lineEven = (kTables.parity[bytes] != 0 ? ~lineOdd : lineOdd) & 0xFF;
    const std::uint32_t line = kTables.evenBits[lineEven] | kTables.evenBits[lineOdd] << 1;
    const std::uint32_t columnParity = kTables.columnParity[FoldToByte(all)];

    return {static_cast<std::uint8_t>(~line), static_cast<std::uint8_t>(~line >> 8),
            static_cast<std::uint8_t>(~(columnParity << 2) | 0x03)};
}

EccResult CorrectSmartMediaEcc(std::span<std::uint8_t, kEccDataSize> data, const SmartMediaEcc& stored,
                               const SmartMediaEcc& computed) noexcept {
    const std::uint32_t syndrome = static_cast<std::uint32_t>(stored[0] ^ computed[0]) |
                                   static_cast<std::uint32_t>(stored[1] ^ computed[1]) << 8 |
                                   static_cast<std::uint32_t>(stored[2] ^ computed[2]) << 16;
    if (syndrome == 0) {
        return EccResult::Clean;
    }
    if (std::popcount(syndrome) == 1) {
        return EccResult::CorrectedEcc;
    }
    // A single data bit flips exactly one parity of every pair (eight line pairs, three column pairs) and
    // never the two constant bits; eleven set bits in any other pattern come from several errors.
    constexpr std::uint32_t kPairLowBits = 0x545555;
    const bool singleDataBit =
        ((syndrome ^ (syndrome >> 1)) & kPairLowBits) == kPairLowBits && (syndrome & 0x030000) == 0;
    if (!singleDataBit) {
        return EccResult::Uncorrectable;
    }
    std::uint32_t byteIndex = 0;
    for (std::uint32_t k = 0; k < 8; ++k) {
        byteIndex |= ((syndrome >> (2 * k + 1)) & 1) << k;
    }
    const std::uint32_t bitIndex =
        ((syndrome >> 19) & 1) | ((syndrome >> 21) & 1) << 1 | ((syndrome >> 23) & 1) << 2;
    data[byteIndex] ^= static_cast<std::uint8_t>(1u << bitIndex);
    return EccResult::CorrectedData;
}

}  // namespace kvmp3
