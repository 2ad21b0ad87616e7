// USB mass-storage bulk-only transport on the device side: command block wrappers in, data, status
// wrappers out, with the thirteen host/device cases resolved into residues, stalls and phase errors.
//
// Transport-free: OUT transfers go to Out(); what goes IN, including the stalls between data and status,
// waits as segments for TakeIn(). A halt the transport asks for is collected by TakeHaltRequests().
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "ScsiTarget.h"

namespace player {

inline constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr size_t kCbwLength = 31;
inline constexpr size_t kCswLength = 13;

// Class requests of the bulk-only interface.
inline constexpr uint8_t kBulkOnlyReset = 0xFF;
inline constexpr uint8_t kGetMaxLun = 0xFE;

enum class CswStatus : uint8_t { Passed = 0, Failed = 1, PhaseError = 2 };

#pragma pack(push, 1)
struct CommandBlockWrapper {
    uint32_t signature;
    uint32_t tag;
    uint32_t dataTransferLength;
    uint8_t flags;  // bit 7: data in
    uint8_t lun;
    uint8_t cbLength;
    uint8_t cb[16];
};
struct CommandStatusWrapper {
    uint32_t signature;
    uint32_t tag;
    uint32_t dataResidue;
    uint8_t status;
};
#pragma pack(pop)
static_assert(sizeof(CommandBlockWrapper) == kCbwLength);
static_assert(sizeof(CommandStatusWrapper) == kCswLength);

enum class BulkOnlyPhase {
    Command,    // waiting for a CBW
    DataIn,     // sending data
    DataOut,    // taking data
    NeedReset,  // an invalid CBW or a broken sequence: both endpoints halted until a reset
};

enum class OutAnswer { Accept, Stall };

inline constexpr uint32_t kHaltBulkIn = 1;
inline constexpr uint32_t kHaltBulkOut = 2;

struct InSegment {
    std::vector<uint8_t> bytes;
    bool stall = false;  // halt the IN endpoint here; what follows waits until the host clears it
};

class BulkOnlyTransport {
  public:
    explicit BulkOnlyTransport(ScsiTarget& target);

    // Bulk-only mass storage reset (and bus reset): back to waiting for a CBW. Halts stay until cleared.
    void Reset();
    OutAnswer Out(std::span<const uint8_t> transfer);
    // The host cleared a halt. While a reset is due the endpoint is halted again.
    void HaltCleared(uint32_t which);
    uint32_t TakeHaltRequests();

    bool HasIn() const;
    // The next segment, at most `max` bytes (a multiple of 64) of it.
    std::optional<InSegment> TakeIn(size_t max);

    BulkOnlyPhase Phase() const { return phase_; }
    // The last status wrapper queued.
    std::optional<CommandStatusWrapper> LastStatus() const { return lastStatus_; }
    uint8_t MaxLun() const { return 0; }

  private:
    void Command(std::span<const uint8_t> transfer);
    void DataOut(std::span<const uint8_t> transfer);
    void Produce(size_t until);
    void EndDataIn();
    void Status(CswStatus status, uint32_t residue);
    void Stall();
    void RequireReset();
    size_t QueuedBytes() const;

    ScsiTarget& target_;
    BulkOnlyPhase phase_ = BulkOnlyPhase::Command;
    std::deque<InSegment> in_;
    uint32_t haltRequests_ = 0;
    std::optional<CommandStatusWrapper> lastStatus_;

    // The running command.
    uint32_t tag_ = 0;
    uint32_t hostLength_ = 0;    // dCBWDataTransferLength
    uint32_t deviceLength_ = 0;  // what the device moves of it
    uint32_t moved_ = 0;         // bytes of the data phase so far
    bool phaseError_ = false;    // the cases the host and device disagree on
};

}  // namespace player
