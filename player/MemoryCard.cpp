/*
 * Models a removable MMC card and answers the card-class commands sent to it. The constructor
 * builds the CID and CSD registers from the configuration, and sector contents live in a sparse
 * map that holds only sectors with a nonzero byte. Reads, writes and erases pass through Access(),
 * which checks presence, range and write protection in that order. AnswerCardCommand() decodes a
 * packet, calls the card and builds the reply; for a write it only reports the sectors, and the
 * caller has to store the data that follows.
 */
#include "MemoryCard.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace player {

using namespace dcc;

namespace {

// The card's identity apart from its serial number.
constexpr uint8_t kManufacturerId = 0x11;
constexpr char kOemId[2] = {'V', 'Z'};
constexpr char kProductName[6] = {'O', 'L', 'A', ' ', 'M', 'C'};
constexpr uint8_t kProductRevision = 0x10;    // 1.0
constexpr uint8_t kManufacturingDate = 0x67;  // June 2004: month in the high nibble, years since 1997
constexpr uint8_t kSpecVersion = 3;           // CSD SPEC_VERS: an MMC 3.1 card
constexpr uint32_t kCommandClasses = 0x075;   // basic, block read, block write, erase, write protection
constexpr uint32_t kEraseCommandClass = 1u << 5;
constexpr uint32_t kWriteBlockLength = 9;  // 512-byte write blocks: the erase group counts in sectors
constexpr uint32_t kMaxGroupFactor = 32;   // ERASE_GRP_SIZE and ERASE_GRP_MULT are 5-bit fields

// Bit fields of a register, numbered as the MMC does: bit 127 is the top bit of byte 0.
void SetBits(std::array<uint8_t, kCardRegisterSize>& reg, unsigned high, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = high - i;
        // Bit numbers run against byte order: bit 127 is mask 0x80 of byte 0, and bit 25 is mask
        // 0x02 of byte 12. A field may therefore cross a byte boundary, which is why it is handled
        // bit by bit.
        const size_t byte = kCardRegisterSize - 1 - bit / 8;
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> (width - 1 - i)) & 1) {
            reg[byte] |= mask;
        } else {
            reg[byte] &= static_cast<uint8_t>(~mask);
        }
    }
}

// Collects the field from its top bit down, with the same numbering as SetBits(), so a value
// written there reads back unchanged.
uint32_t GetBits(std::span<const uint8_t, kCardRegisterSize> reg, unsigned high, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = high - i;
        value = value << 1 | ((reg[kCardRegisterSize - 1 - bit / 8] >> (bit % 8)) & 1);
    }
    return value;
}

// Byte 15 holds the CRC7 of the first 15 bytes in its upper seven bits and a fixed 1 in bit 0. It
// must be computed last, because a field changed afterwards would leave the CRC stale.
void SealRegister(std::array<uint8_t, kCardRegisterSize>& reg) {
    reg[15] = static_cast<uint8_t>(RegisterCrc7(std::span(reg).first(15)) << 1 | 1);
}

// Two factors of 1 to 32 whose product is the erase group.
std::optional<std::pair<uint32_t, uint32_t>> EraseGroupFactors(uint32_t sectors) {
    if (sectors == 0) return std::nullopt;
    // The largest first factor is tried first: 64 gives 32 and 2, 33 gives 11 and 3. A prime above
    // 32, such as 37, has no such pair and ends in nullopt.
    for (uint32_t size = kMaxGroupFactor; size >= 1; --size) {
        if (sectors % size == 0 && sectors / size <= kMaxGroupFactor) return std::pair{size, sectors / size};
    }
    return std::nullopt;
}

// The largest capacity the CSD can state that does not exceed the card: the fewest bytes per C_SIZE step
// wins a tie, so cards up to 1 GB keep 512-byte read blocks.
struct CapacityFields {
    uint32_t readBlockLength;
    uint32_t sizeMultiplier;
    // The value as stored in the register, one less than the number of steps.
    uint32_t size;
};
// Tries the block lengths 512, 1024 and 2048 with each multiplier and keeps the combination that
// covers the most bytes. For a 64 MB card, length 9 with multiplier 3 makes units of 16384 bytes,
// and 4096 of them match the card exactly, so the fields are 9, 3 and 4095.
CapacityFields EncodeCapacity(uint64_t bytes) {
    CapacityFields best{9, 0, 0};
    uint64_t bestBytes = 0;
    for (uint32_t length = 9; length <= 11; ++length) {
        for (uint32_t mult = 0; mult <= 7; ++mult) {
            const uint64_t unit = uint64_t{1} << (mult + 2 + length);
            // The size field has 12 bits and stores steps - 1, so 4096 steps is the most it can
            // state.
            const uint64_t steps = std::min<uint64_t>(bytes / unit, 4096);
            // Only a strictly larger capacity replaces the best one, so on a tie the earlier and
            // shorter block length stays.
            if (steps == 0 || steps * unit <= bestBytes) continue;
            best = {length, mult, static_cast<uint32_t>(steps - 1)};
            bestBytes = steps * unit;
        }
    }
    return best;
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Write protection and a refused operation have no status word of their own, so both are reported
// as Failed.
ReplyStatus StatusOf(CardResult result) {
    switch (result) {
        case CardResult::Ok:
            return ReplyStatus::Ok;
        case CardResult::NoCard:
            return ReplyStatus::NoCard;
        case CardResult::BadAddress:
            return ReplyStatus::BadAddress;
        case CardResult::WriteProtected:
        case CardResult::Refused:
            break;
    }
    return ReplyStatus::Failed;
}

}  // namespace

// The error pointer may be null when only the verdict matters. An erase group of 0 is accepted and
// means a card without erase support.
bool ValidateCardConfig(const MemoryCardConfig& c, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (c.sectors == 0 || c.sectors > kMaxCardSectors)
        return fail("card.sectors must be 1 to " + std::to_string(kMaxCardSectors) + " (4 GB)");
    if (c.eraseGroup > 255) return fail("card.eraseGroup must fit the card-detect reply's byte (0 to 255)");
    if (c.eraseGroup != 0 && !EraseGroupFactors(c.eraseGroup))
        return fail("card.eraseGroup " + std::to_string(c.eraseGroup) +
                    " cannot be stated in the CSD (a product of two numbers from 1 to 32)");
    return true;
}

uint8_t RegisterCrc7(std::span<const uint8_t> bytes) {
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            // Bits enter from the top of each byte and are compared with bit 6, the top of the
            // 7-bit remainder. 0x09 stands for the low terms of the polynomial x^7 + x^3 + 1.
            const bool feedback = (((b >> i) ^ (crc >> 6)) & 1) != 0;
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (feedback) crc ^= 0x09;
        }
    }
    return crc;
}

uint64_t CsdCapacityBytes(std::span<const uint8_t, kCardRegisterSize> csd) {
    // Kept in 64 bits because the shift below can reach 4 GB: 4096 steps shifted by 20 is 2^32,
    // which 32 bits would lose.
    const uint64_t size = GetBits(csd, 73, 12);
    const uint32_t mult = GetBits(csd, 49, 3);
    const uint32_t length = GetBits(csd, 83, 4);
    return (size + 1) << (mult + 2 + length);
}

uint32_t CsdEraseGroupSectors(std::span<const uint8_t, kCardRegisterSize> csd) {
    // Without the erase command class the group fields mean nothing, so 0 is returned, matching a
    // configured erase group of 0.
    if ((GetBits(csd, 95, 12) & kEraseCommandClass) == 0) return 0;
    const uint32_t blocks = (GetBits(csd, 46, 5) + 1) * (GetBits(csd, 41, 5) + 1);
    // The group is counted in write blocks, and the shift converts it to 512-byte sectors. The
    // constructor stores length 9, which makes the shift zero.
    return blocks << (GetBits(csd, 25, 4) - 9);
}

uint8_t CsdSpecVersion(std::span<const uint8_t, kCardRegisterSize> csd) {
    return static_cast<uint8_t>(GetBits(csd, 125, 4));
}

bool CsdWriteProtected(std::span<const uint8_t, kCardRegisterSize> csd) {
    return (csd[kCsdWritableByte] & (kCsdPermanentWriteProtect | kCsdTemporaryWriteProtect)) != 0;
}

MemoryCard::MemoryCard(const MemoryCardConfig& config)
    : config_(config), present_(config.present), insertions_(config.present ? 1 : 0) {
    cid_[0] = kManufacturerId;
    std::copy(std::begin(kOemId), std::end(kOemId), cid_.begin() + 1);
    std::copy(std::begin(kProductName), std::end(kProductName), cid_.begin() + 3);
    cid_[9] = kProductRevision;
    // The serial number is stored high byte first, the order in which Serial() puts it together
    // again.
    for (size_t i = 0; i < 4; ++i) cid_[10 + i] = static_cast<uint8_t>(config.serialNumber >> (24 - 8 * i));
    cid_[14] = kManufacturingDate;
    SealRegister(cid_);

    const CapacityFields capacity = EncodeCapacity(uint64_t{config.sectors} * kCardSectorSize);
    const auto group = EraseGroupFactors(config.eraseGroup);
    SetBits(csd_, 127, 2, 2);  // CSD version 1.2
    SetBits(csd_, 125, 4, kSpecVersion);
    SetBits(csd_, 119, 8, 0x26);  // TAAC: 1.5 ms
    SetBits(csd_, 103, 8, 0x2A);  // TRAN_SPEED: 20 MHz
    // Without a usable erase group the erase class bit is cleared, so that the CSD does not offer
    // a command Erase() refuses.
    SetBits(csd_, 95, 12, group ? kCommandClasses : kCommandClasses & ~kEraseCommandClass);
    SetBits(csd_, 83, 4, capacity.readBlockLength);
    SetBits(csd_, 79, 1, 1);  // partial reads down to 512 bytes
    SetBits(csd_, 73, 12, capacity.size);
    SetBits(csd_, 61, 3, 5);  // VDD currents: 35 mA
    SetBits(csd_, 58, 3, 5);
    SetBits(csd_, 55, 3, 5);
    SetBits(csd_, 52, 3, 5);
    SetBits(csd_, 49, 3, capacity.sizeMultiplier);
    // Both factors are stored less one, and CsdEraseGroupSectors() adds it back: a group of 64
    // sectors is stored as 31 and 1.
    SetBits(csd_, 46, 5, group ? group->first - 1 : 0);
    SetBits(csd_, 41, 5, group ? group->second - 1 : 0);
    SetBits(csd_, 28, 3, 2);  // R2W_FACTOR: writes take 4 times a read
    SetBits(csd_, 25, 4, kWriteBlockLength);
    SealRegister(csd_);
}

// Inserting a card that is already present does not count again, so the counter changes only when
// a new insertion begins.
void MemoryCard::Insert() {
    if (present_) return;
    present_ = true;
    ++insertions_;
}

std::string MemoryCard::Serial() const {
    // Eight hexadecimal digits and the terminating zero; short numbers are padded, so 0x1A2B
    // becomes 00001A2B.
    char text[9];
    const uint32_t psn = static_cast<uint32_t>(cid_[10]) << 24 | static_cast<uint32_t>(cid_[11]) << 16 |
                         static_cast<uint32_t>(cid_[12]) << 8 | cid_[13];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(psn));
    return text;
}

CardResult MemoryCard::Access(uint32_t first, uint64_t count, bool write) const {
    if (!present_) return CardResult::NoCard;
    // The sum is made in 64 bits, so a start near the top of the 32-bit range cannot wrap round
    // and pass as valid.
    if (count == 0 || uint64_t{first} + count > config_.sectors) return CardResult::BadAddress;
    if (write && CsdWriteProtected(csd_)) return CardResult::WriteProtected;
    return CardResult::Ok;
}

// Does not go through Access(), so a write-protected card still takes this command. A refusal
// leaves the register as it was.
CardResult MemoryCard::ProgramCsd(std::span<const uint8_t, kCardRegisterSize> csd) {
    if (!present_) return CardResult::NoCard;
    // Only byte 14 (and its CRC) can be programmed, and a one-time bit once set stays set.
    if (!std::equal(csd.begin(), csd.begin() + kCsdWritableByte, csd_.begin())) return CardResult::Refused;
    const uint8_t setOnce = csd_[kCsdWritableByte] & kCsdOneTimeBits;
    if ((csd[kCsdWritableByte] & setOnce) != setOnce) return CardResult::Refused;
    csd_[kCsdWritableByte] = csd[kCsdWritableByte];
    // The CRC byte is stored as the host sent it, not computed here.
    csd_[15] = csd[15];
    return CardResult::Ok;
}

CardResult MemoryCard::Read(uint32_t sector, std::span<uint8_t, kCardSectorSize> out) const {
    const CardResult result = Access(sector, 1, false);
    if (result != CardResult::Ok) return result;
    const auto it = sectors_.find(sector);
    // A sector missing from the map reads as zeros, whether it was never written, was erased or
    // was last written with zeros.
    if (it == sectors_.end()) {
        std::fill(out.begin(), out.end(), 0);
    } else {
        std::copy(it->second.begin(), it->second.end(), out.begin());
    }
    return CardResult::Ok;
}

CardResult MemoryCard::Write(uint32_t sector, std::span<const uint8_t, kCardSectorSize> data) {
    const CardResult result = Access(sector, 1, true);
    if (result != CardResult::Ok) return result;
    ++writes_;
    // An all-zero sector is removed rather than stored, which keeps the map small and reads back
    // the same.
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
        sectors_.erase(sector);
    } else {
        std::copy(data.begin(), data.end(), sectors_[sector].begin());
    }
    return CardResult::Ok;
}

// Both ends are inclusive and are widened to whole erase groups. With a group of 32, erasing
// sectors 40 to 70 clears 32 to 95, so neighbouring data in the same groups is lost too.
CardResult MemoryCard::Erase(uint32_t first, uint32_t last) {
    if (!present_) return CardResult::NoCard;
    if (last < first) return CardResult::BadAddress;
    const CardResult result = Access(first, uint64_t{last} - first + 1, true);
    if (result != CardResult::Ok) return result;
    if (config_.eraseGroup == 0) return CardResult::Refused;
    const uint32_t group = config_.eraseGroup;
    const uint32_t from = first / group * group;
    // The first sector after the last group, cut off at the end of the card when its size is not a
    // multiple of the group.
    const uint64_t to = std::min<uint64_t>((uint64_t{last} / group + 1) * group, config_.sectors);
    // The map is ordered by sector, so two lower bounds select the range and only stored sectors
    // are visited.
    sectors_.erase(sectors_.lower_bound(from), sectors_.lower_bound(static_cast<uint32_t>(to)));
    ++erases_;
    return CardResult::Ok;
}

// The packet must already be long enough for the fields of its command, since no length is checked
// here.
CardAnswer AnswerCardCommand(MemoryCard& card, std::span<const uint8_t> packet, uint32_t cardVersion,
                             bool cardIdentified) {
    CardAnswer answer;
    // Clears whatever the case had prepared, so a failure carries only its status and never a
    // partial reply or a write request.
    const auto fail = [&](ReplyStatus status) {
        answer.status = status;
        answer.reply.clear();
        answer.write = false;
        return answer;
    };
    const auto withStatus = [&](CardResult result) {
        return result == CardResult::Ok ? answer : fail(StatusOf(result));
    };

    switch (packet[0]) {
        case CMD_CARD_DETECT:
            answer.reply.assign(16, 0);
            PutLe32(answer.reply, 3, card.Sectors());
            answer.reply[9] = CsdSpecVersion(card.Csd());
            answer.reply[12] = static_cast<uint8_t>(card.EraseGroup());
            answer.reply[15] = cardIdentified ? 1 : 0;
            return answer;
        case CMD_CARD_STATUS:
            // The low 16 bits of the card status, low byte first.
            answer.reply = {static_cast<uint8_t>(card.Status()), static_cast<uint8_t>(card.Status() >> 8), 0};
            return answer;
        case CMD_CARD_CID:
            // The 16 register bytes, then two zero bytes.
            answer.reply.assign(21, 0);
            // The register starts at byte 3, after the bytes left zero for the status.
            std::copy(card.Cid().begin(), card.Cid().end(), answer.reply.begin() + 3);
            return answer;
        case CMD_CARD_OCR:
            answer.reply.assign(9, 0);
            PutLe32(answer.reply, 3, card.Ocr());
            return answer;
        case CMD_CARD_CSD:
            answer.reply.assign(21, 0);
            std::copy(card.Csd().begin(), card.Csd().end(), answer.reply.begin() + 3);
            return answer;
        case CMD_CARD_PROGRAM_CSD:
            answer.reply.assign(3, 0);
            // The host sends the whole 16-byte register in packet bytes 6 to 21, although only its
            // last two bytes can change.
            return withStatus(card.ProgramCsd(packet.subspan<6, kCardRegisterSize>()));
        case CMD_CARD_READ_BLOCK:
        case CMD_CARD_READ_BLOCKS:
        case CMD_CARD_WRITE_BLOCK:
        case CMD_CARD_WRITE_BLOCKS: {
            const bool write = packet[0] == CMD_CARD_WRITE_BLOCK || packet[0] == CMD_CARD_WRITE_BLOCKS;
            const bool several = packet[0] == CMD_CARD_READ_BLOCKS || packet[0] == CMD_CARD_WRITE_BLOCKS;
            const uint32_t address = U32(packet, 6);
            const uint32_t count = several ? U16(packet, 12) : 1;
            if (count == 0) return fail(ReplyStatus::BadPacket);
            // The host addresses the card in bytes, so 0x400 is sector 2, and an address inside a
            // sector is refused.
            if (address % kCardSectorSize != 0) return fail(ReplyStatus::BadAddress);
            const uint32_t sector = address / kCardSectorSize;
            // The whole range is checked before anything is read or accepted, so the reads below
            // cannot fail halfway and their results can be ignored.
            const CardResult access = card.Access(sector, count, write);
            if (access != CardResult::Ok) return fail(StatusOf(access));
            if (write) {
                answer.write = true;
                answer.writeSector = sector;
                answer.writeCount = count;
                return answer;
            }
            answer.reply.resize(size_t{count} * kCardSectorSize);
            for (uint32_t i = 0; i < count; ++i) {
                (void)card.Read(sector + i, std::span<uint8_t, kCardSectorSize>(
                                                answer.reply.data() + i * kCardSectorSize, kCardSectorSize));
            }
            return answer;
        }
        case CMD_CARD_ERASE: {
            const uint32_t first = U32(packet, 6);
            // This is the address of the last sector itself, not the end of the range: 0x5000 and
            // 0x8C00 erase from sector 40 up to and including sector 70.
            const uint32_t last = U32(packet, 12);
            if (first % kCardSectorSize != 0 || last % kCardSectorSize != 0)
                return fail(ReplyStatus::BadAddress);
            answer.reply.assign(3, 0);
            return withStatus(card.Erase(first / kCardSectorSize, last / kCardSectorSize));
        }
        case CMD_CARD_SERIAL: {
            if (cardVersion < kFirstSerialCardVersion) return fail(ReplyStatus::UnknownCommand);
            const std::string serial = card.Serial();
            answer.reply.assign(3 + serial.size(), 0);
            // Byte 0 carries the text length here, 8 for this card, and the text follows from byte
            // 3.
            answer.reply[0] = static_cast<uint8_t>(serial.size());
            std::copy(serial.begin(), serial.end(), answer.reply.begin() + 3);
            // Tells the caller that the serial went out, which it needs for the cardIdentified
            // flag that card detect returns in byte 15.
            answer.serialReported = true;
            return answer;
        }
        default:
            return fail(ReplyStatus::UnknownCommand);
    }
}

}  // namespace player
