// The MultiMediaCard in the player's card slot: its registers (CID, CSD, OCR, card status), its sectors
// and its erase groups, and what the DCC makes of a card-class packet.
//
// Sectors are kept sparse: a sector that holds only zeros holds no memory, so a fresh or erased 2 GB card
// costs nothing. Erased sectors read as zeros. An erase works on whole erase groups, as an MMC's group
// erase does: every group the sector range touches is cleared, not just the range.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "DccProtocol.h"

namespace player {

inline constexpr uint32_t kCardSectorSize = 512;
// Byte addresses of 32 bits reach this many sectors.
inline constexpr uint32_t kMaxCardSectors = 0x800000;  // 4 GB
inline constexpr size_t kCardRegisterSize = 16;

struct MemoryCardConfig {
    bool present = false;      // a card in the slot at power-on
    uint32_t sectors = 32768;  // 16 MB
    // Sectors per erase group, as the card-detect reply reports it (one byte); 0: the card cannot erase.
    uint32_t eraseGroup = 32;
    uint32_t serialNumber = 1;  // the product serial number in the CID
    friend bool operator==(const MemoryCardConfig&, const MemoryCardConfig&) = default;
};

// Checks the values a card can be made of; the reason in *error.
bool ValidateCardConfig(const MemoryCardConfig& config, std::string* error);

// CRC7 (x^7 + x^3 + 1) over the first 15 register bytes, as the card stores it in bits 7 to 1 of byte 15.
uint8_t RegisterCrc7(std::span<const uint8_t> bytes);

// ---- CSD fields the host reads (MMC CSD version 1.2, bytes most significant first)
// Capacity in bytes: (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN.
uint64_t CsdCapacityBytes(std::span<const uint8_t, kCardRegisterSize> csd);
// (ERASE_GRP_SIZE + 1) x (ERASE_GRP_MULT + 1) write blocks; 0 when the card has no erase command class.
uint32_t CsdEraseGroupSectors(std::span<const uint8_t, kCardRegisterSize> csd);
uint8_t CsdSpecVersion(std::span<const uint8_t, kCardRegisterSize> csd);
// TMP_WRITE_PROTECT or PERM_WRITE_PROTECT set.
bool CsdWriteProtected(std::span<const uint8_t, kCardRegisterSize> csd);

// Card status bits (the low half of the MMC's R1 status) while the card is idle in the transfer state.
inline constexpr uint16_t kCardStatusReadyForData = 0x0100;
inline constexpr uint16_t kCardStatusTransferState = 4 << 9;
// OCR: power-up done, 2.7 to 3.6 V.
inline constexpr uint32_t kCardOcr = 0x80FF8000;
// CSD byte 14: the only byte a program-CSD may change; its top three bits can be set once, never cleared.
inline constexpr size_t kCsdWritableByte = 14;
inline constexpr uint8_t kCsdOneTimeBits = 0xE0;
inline constexpr uint8_t kCsdPermanentWriteProtect = 0x20;
inline constexpr uint8_t kCsdTemporaryWriteProtect = 0x10;

enum class CardResult {
    Ok,
    NoCard,
    BadAddress,      // outside the card, or not on a sector boundary
    WriteProtected,  // the CSD's write protection is set
    Refused,         // not possible on this card (no erase class, a read-only CSD field changed)
};

class MemoryCard {
  public:
    explicit MemoryCard(const MemoryCardConfig& config);

    bool Present() const { return present_; }
    // Insertions count up, so the firmware can tell a new card from the one it has already identified.
    void Insert();
    void Remove() { present_ = false; }
    uint32_t Insertions() const { return insertions_; }

    uint32_t Sectors() const { return config_.sectors; }
    uint32_t EraseGroup() const { return config_.eraseGroup; }
    // The 16 CID bytes, most significant first.
    const std::array<uint8_t, kCardRegisterSize>& Cid() const { return cid_; }
    const std::array<uint8_t, kCardRegisterSize>& Csd() const { return csd_; }
    uint32_t Ocr() const { return kCardOcr; }
    uint16_t Status() const { return kCardStatusReadyForData | kCardStatusTransferState; }
    // The serial the DCC reports: the CID's product serial number as eight hex digits.
    std::string Serial() const;

    // Whether count sectors from first could be read (or written) now.
    CardResult Access(uint32_t first, uint64_t count, bool write) const;
    CardResult ProgramCsd(std::span<const uint8_t, kCardRegisterSize> csd);
    CardResult Read(uint32_t sector, std::span<uint8_t, kCardSectorSize> out) const;
    CardResult Write(uint32_t sector, std::span<const uint8_t, kCardSectorSize> data);
    // Clears every erase group that sectors first to last touch.
    CardResult Erase(uint32_t first, uint32_t last);

    // ---- observation
    size_t StoredSectors() const { return sectors_.size(); }
    uint32_t EraseCount() const { return erases_; }
    uint32_t WriteCount() const { return writes_; }

  private:
    MemoryCardConfig config_;
    bool present_;
    uint32_t insertions_;
    std::array<uint8_t, kCardRegisterSize> cid_{};
    std::array<uint8_t, kCardRegisterSize> csd_{};
    std::map<uint32_t, std::array<uint8_t, kCardSectorSize>> sectors_;  // only sectors with a nonzero byte
    uint32_t erases_ = 0;
    uint32_t writes_ = 0;
};

// What the DCC makes of one card-class packet whose length, direction flag and unused bytes are already
// checked, for a card that is in the slot.
struct CardAnswer {
    dcc::ReplyStatus status = dcc::ReplyStatus::Ok;
    std::vector<uint8_t> reply;  // the fixed reply, or the sectors read
    // A write: the data phase takes writeCount sectors from writeSector on.
    bool write = false;
    uint32_t writeSector = 0;
    uint32_t writeCount = 0;
    bool serialReported = false;  // a serial was sent: the card counts as identified from now on
};

// cardIdentified: the firmware has reported this card's serial since it was inserted (card-detect byte 15).
CardAnswer AnswerCardCommand(MemoryCard& card, std::span<const uint8_t> packet, uint32_t cardVersion,
                             bool cardIdentified);

// The card-serial command exists from this card protocol version on.
inline constexpr uint32_t kFirstSerialCardVersion = 0x101;

}  // namespace player
