/*
 * Matches each command wrapper from the host against the data the SCSI target plans to move, and
 * settles mismatches as residues, stalls or phase errors. OUT transfers are steered by phase_: a
 * wrapper starts a command, and later transfers feed its data to the target. What the host reads
 * goes through the one queue in_, so data, stall and status leave in the order they were queued.
 * Read data is pulled from the target in chunks as the queue drains, and the status is queued when
 * the data phase ends. A new wrapper is accepted only when that queue is empty.
 */
#include "BulkOnlyTransport.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace player {

namespace {
constexpr size_t kPacket = 64;
constexpr size_t kProduceChunk = 16384;
}  // namespace

BulkOnlyTransport::BulkOnlyTransport(ScsiTarget& target) : target_(target) {}

void BulkOnlyTransport::Reset() {
    target_.Abort();
    phase_ = BulkOnlyPhase::Command;
    in_.clear();
    haltRequests_ = 0;
    phaseError_ = false;
    hostLength_ = deviceLength_ = moved_ = 0;
}

uint32_t BulkOnlyTransport::TakeHaltRequests() { return std::exchange(haltRequests_, 0); }

void BulkOnlyTransport::HaltCleared(uint32_t which) {
    if (phase_ == BulkOnlyPhase::NeedReset) haltRequests_ |= which;
}

// Only Reset() leads out of this phase. Until then Out() stalls each transfer, and HaltCleared()
// requests again whichever halt the host clears.
void BulkOnlyTransport::RequireReset() {
    target_.Abort();
    phase_ = BulkOnlyPhase::NeedReset;
    in_.clear();
    haltRequests_ = kHaltBulkIn | kHaltBulkOut;
}

OutAnswer BulkOnlyTransport::Out(std::span<const uint8_t> transfer) {
    switch (phase_) {
        case BulkOnlyPhase::NeedReset:
            return OutAnswer::Stall;
        case BulkOnlyPhase::DataIn:
            // The host talks while it should be reading: nothing sensible can follow but a reset.
            RequireReset();
            return OutAnswer::Stall;
        case BulkOnlyPhase::DataOut:
            DataOut(transfer);
            return OutAnswer::Accept;
        case BulkOnlyPhase::Command:
            if (!in_.empty()) {
                RequireReset();  // a new command before the last status was read
                return OutAnswer::Stall;
            }
            Command(transfer);
            // Command() returns nothing, so a rejected wrapper shows only in the phase it leaves
            // behind.
            return phase_ == BulkOnlyPhase::NeedReset ? OutAnswer::Stall : OutAnswer::Accept;
    }
    return OutAnswer::Stall;
}

void BulkOnlyTransport::Command(std::span<const uint8_t> transfer) {
    CommandBlockWrapper cbw{};
    if (transfer.size() != kCbwLength) return RequireReset();
    std::memcpy(&cbw, transfer.data(), kCbwLength);
    if (cbw.signature != kCbwSignature) return RequireReset();

    tag_ = cbw.tag;
    hostLength_ = cbw.dataTransferLength;
    moved_ = 0;
    phaseError_ = false;
    const bool hostIn = (cbw.flags & 0x80) != 0;

    // A valid but not meaningful CBW fails the command without looking at it.
    DataPlan plan;
    // The low five bits hold the length, 1 to 16, and the upper three must be zero: 0x0A gives ten
    // command bytes, while 0x2A fails although its low bits also say ten.
    const uint8_t cbLength = cbw.cbLength & 0x1F;
    if ((cbw.flags & 0x7F) != 0 || (cbw.lun & 0xF0) != 0 || (cbw.cbLength & 0xE0) != 0 || cbLength == 0 ||
        cbLength > 16) {
        target_.Fail(kSenseInvalidField);
    } else if ((cbw.lun & 0x0F) != 0) {
        target_.Fail(kSenseLunNotSupported);
    } else {
        plan = target_.Begin(std::span(cbw.cb, cbLength));
    }
    deviceLength_ = plan.direction == DataDirection::None ? 0 : plan.length;
    const bool deviceIn = plan.direction == DataDirection::In && deviceLength_ != 0;
    const bool deviceOut = plan.direction == DataDirection::Out && deviceLength_ != 0;

    if (hostLength_ == 0) {
        if (deviceIn || deviceOut) {  // the host expects no data, the device has some
            target_.Abort();
            return Status(CswStatus::PhaseError, 0);
        }
        return Status(target_.Finish() ? CswStatus::Passed : CswStatus::Failed, 0);
    }
    if (hostIn) {
        if (deviceOut) {  // opposite directions
            target_.Abort();
            // The stall has to be queued before the status, so that the halt ends the host's read
            // and the wrapper follows once it is cleared.
            Stall();
            return Status(CswStatus::PhaseError, hostLength_);
        }
        if (!deviceIn) {  // nothing to send: end the host's transfer with a stall
            Stall();
            return Status(target_.Finish() ? CswStatus::Passed : CswStatus::Failed, hostLength_);
        }
        // More than the host asked for is a phase error after the part that fits.
        phaseError_ = deviceLength_ > hostLength_;
        phase_ = BulkOnlyPhase::DataIn;
        // The phase must already be DataIn, because Produce() loops only in that phase. A small
        // reply completes within this call: with 36 bytes on both sides, the second pass finds
        // nothing left and queues the status behind the data.
        Produce(kProduceChunk);
        return;
    }
    if (deviceIn) {  // opposite directions: refuse the host's data
        target_.Abort();
        haltRequests_ |= kHaltBulkOut;
        return Status(CswStatus::PhaseError, hostLength_);
    }
    // The host sends; the device takes what it means to write, and drops the rest. When the host sends less
    // than the command needs, nothing is written at all.
    phaseError_ = deviceLength_ > hostLength_;
    if (phaseError_) target_.Abort();
    phase_ = BulkOnlyPhase::DataOut;
}

void BulkOnlyTransport::DataOut(std::span<const uint8_t> transfer) {
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(transfer.size(), hostLength_ - moved_));
    if (!phaseError_ && moved_ < deviceLength_) {
        // Bytes past the device's length are counted but not written. With 1024 from the host and
        // 512 for the device, the second 512 only advance moved_.
        const uint32_t useful = std::min(take, deviceLength_ - moved_);
        target_.WriteData(transfer.first(useful));
    }
    moved_ += take;
    const bool shortEnd = transfer.empty() || transfer.size() % kPacket != 0;
    if (moved_ < hostLength_ && !shortEnd) return;

    phase_ = BulkOnlyPhase::Command;
    // A short packet may end the phase early. That is a phase error only if the device is still
    // owed data.
    if (phaseError_ || moved_ < std::min(deviceLength_, hostLength_)) {
        target_.Abort();
        return Status(CswStatus::PhaseError, hostLength_ - moved_);
    }
    const bool good = target_.Finish();
    // The residue counts what the device did not use, not what failed to arrive: 1024 received for
    // a 512-byte write leaves 512.
    Status(good ? CswStatus::Passed : CswStatus::Failed, hostLength_ - std::min(deviceLength_, hostLength_));
}

void BulkOnlyTransport::Produce(size_t until) {
    const size_t limit = std::min(hostLength_, deviceLength_);
    std::vector<uint8_t> chunk;
    while (phase_ == BulkOnlyPhase::DataIn && QueuedBytes() < until) {
        const size_t want = std::min(kProduceChunk, limit - moved_);
        if (want == 0) return EndDataIn();
        chunk.assign(want, 0);
        const size_t got = target_.ReadData(chunk);
        chunk.resize(got);
        moved_ += static_cast<uint32_t>(got);
        if (got != 0) in_.push_back({std::move(chunk), false});
        // A read shorter than requested means the target has no more, so the data phase ends here
        // and the gap becomes residue.
        if (got < want) return EndDataIn();
    }
}

void BulkOnlyTransport::EndDataIn() {
    phase_ = BulkOnlyPhase::Command;
    if (phaseError_) {
        target_.Abort();
        return Status(CswStatus::PhaseError, hostLength_ - moved_);
    }
    // If the host asked for 255 bytes and got 36, a stall ends its read and the status reports a
    // residue of 219.
    if (moved_ < hostLength_) Stall();
    const bool good = target_.Finish();
    Status(good ? CswStatus::Passed : CswStatus::Failed, hostLength_ - moved_);
}

void BulkOnlyTransport::Stall() { in_.push_back({{}, true}); }

void BulkOnlyTransport::Status(CswStatus status, uint32_t residue) {
    const CommandStatusWrapper csw{kCswSignature, tag_, residue, static_cast<uint8_t>(status)};
    std::vector<uint8_t> bytes(kCswLength);
    std::memcpy(bytes.data(), &csw, kCswLength);
    in_.push_back({std::move(bytes), false});
    lastStatus_ = csw;
}

size_t BulkOnlyTransport::QueuedBytes() const {
    size_t bytes = 0;
    for (const InSegment& s : in_) bytes += s.bytes.size();
    return bytes;
}

// An empty queue still counts as pending during DataIn, because the next TakeIn() produces either
// data or the closing status.
bool BulkOnlyTransport::HasIn() const { return !in_.empty() || phase_ == BulkOnlyPhase::DataIn; }

std::optional<InSegment> BulkOnlyTransport::TakeIn(size_t max) {
    Produce(max);
    if (in_.empty()) return std::nullopt;
    InSegment& front = in_.front();
    if (front.stall || front.bytes.size() <= max) {
        InSegment segment = std::move(front);
        in_.pop_front();
        return segment;
    }
    // Only a segment's last piece may be shorter than a packet. An uneven `max` would put a short
    // packet in the middle and end the host's transfer early.
    InSegment part{{front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(max)}, false};
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(max));
    return part;
}

}  // namespace player
