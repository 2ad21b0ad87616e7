// The DCC command processor: the player's flash driver as a byte-in, byte-out state machine over its NAND.
//
// Each bulk OUT transfer goes to Out(); what the player sends back waits in an IN stream that the transport
// drains with TakeIn(). The command endpoints never stall: a refused packet that has a reply gets one
// 64-byte packet with a nonzero status word, and a refused write still takes its data phase, writing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DccProtocol.h"
#include "MemoryCard.h"
#include "NandFlash.h"

namespace player {

struct DccConfig {
    uint32_t deviceVersion = 0x101;
    uint32_t flashVersion = 0x102;
    uint32_t cardVersion = 0x101;
    uint32_t chipId = 3400;       // 3400 or 3410
    uint32_t batteryLevel = 100;  // percent
    std::string mediaSerial;      // at most kMaxMediaSerial bytes; empty: the serial cannot be read
};

inline constexpr size_t kMaxMediaSerial = dcc::kPacketSize - 3;
// Below this battery level the power check tells the host not to format or update.
inline constexpr uint32_t kMinimumBatteryLevel = 20;

enum class DccOutcome {
    Command,  // a packet carried out; its reply (if it has one) is in the IN stream
    Refused,  // a packet refused: an error reply is queued, or its data phase will be dropped
    Data,     // part of a data phase
    DataEnd,  // the last part of a data phase
    Dropped,  // neither a packet nor expected data (longer than a packet while no data phase runs)
    PowerLost,
};

class DccEngine {
  public:
    DccEngine(NandFlash& flash, const DccConfig& config);

    // Back to waiting for a packet; an unfinished data phase and unread replies are dropped.
    void Reset();
    void SetConfig(const DccConfig& config) { config_ = config; }
    const DccConfig& Config() const { return config_; }
    // The card slot's card (it outlives the engine's resets); null: the slot has no card.
    void AttachCard(MemoryCard* card) { card_ = card; }

    DccOutcome Out(std::span<const uint8_t> transfer);

    // Bytes still to be sent, the unread part of a page read included. Always whole packets once a reply is
    // complete.
    size_t PendingIn() const;
    // Up to `max` bytes of the IN stream (a multiple of 64, or the end of the stream).
    std::vector<uint8_t> TakeIn(size_t max);

    // Flash busy time since the last call: the transport delays what follows by it.
    Ticks TakeBusyTime();
    // True once after a program or erase (so a disk over the same flash knows its map is stale).
    bool TakeFlashModified();
    bool InDataPhase() const { return phase_ != Phase::Idle; }
    // Status word of the last packet (Ok when it was carried out).
    dcc::ReplyStatus LastStatus() const { return lastStatus_; }

  private:
    enum class Phase { Idle, WriteData, DiscardData, CardWriteData };

    DccOutcome Command(std::span<const uint8_t> packet);
    DccOutcome Device(std::span<const uint8_t> packet);
    DccOutcome Flash(std::span<const uint8_t> packet);
    DccOutcome Card(std::span<const uint8_t> packet);
    // A card command for the card in the slot; writePhase: the data phase a refused write still takes.
    DccOutcome CardCommand(std::span<const uint8_t> packet, uint64_t writePhase);
    DccOutcome Data(std::span<const uint8_t> transfer);

    DccOutcome Reply(std::span<const uint8_t> reply);  // one 64-byte packet, zero padded
    DccOutcome Refuse(dcc::ReplyStatus status);        // error reply
    DccOutcome RefuseWrite(dcc::ReplyStatus status, uint64_t phaseBytes);
    DccOutcome StartWrite(uint32_t firstRow, uint32_t pages, uint64_t phaseBytes);
    void Produce(size_t until);  // fills the IN stream from a running page read
    bool Account(NandResult result);
    uint8_t FlashDirection(uint8_t command) const;

    NandFlash& flash_;
    DccConfig config_;

    Phase phase_ = Phase::Idle;
    dcc::ReplyStatus lastStatus_ = dcc::ReplyStatus::Ok;
    // Data phase: bytes still accepted, stored bytes still meaningful, next page, the page being filled.
    uint64_t phaseLeft_ = 0;
    uint64_t meaningfulLeft_ = 0;
    uint32_t writeRow_ = 0;
    std::vector<uint8_t> pageBuffer_;
    // Page read: next page, pages left, padding bytes after them.
    uint32_t readRow_ = 0;
    uint32_t readPagesLeft_ = 0;
    uint64_t readPadLeft_ = 0;
    std::vector<uint8_t> in_;
    size_t inOffset_ = 0;
    Ticks busy_ = 0;
    bool flashModified_ = false;
    bool powerLost_ = false;
    MemoryCard* card_ = nullptr;
    uint32_t cardWriteSector_ = 0;
    // The insertion of the card whose serial this firmware run has reported (card-detect byte 15).
    std::optional<uint32_t> cardIdentified_;
};

}  // namespace player
