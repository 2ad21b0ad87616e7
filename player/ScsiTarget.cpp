/*
 * Runs SCSI commands for a simulated USB disk on top of a SmartMediaDisk. Begin decodes a command
 * and plans its data, ReadData or WriteData then moves that data in pieces of whatever size the
 * transport uses, and Finish gives the result. The command in progress lives in the members, so
 * only one runs at a time and Begin drops what was left of the last. Sense from a failed command
 * is kept until it is asked for, replaced by a later failure, or cleared by a command that
 * succeeds.
 */
#include "ScsiTarget.h"

#include <algorithm>
#include <cstring>

namespace player {

namespace {

// The caller must make sure that four bytes exist from at onwards. Each byte is widened before
// shifting, since a plain byte would become a signed int and shifting by 24 could reach its sign
// bit.
uint32_t BigEndian32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
uint32_t BigEndian16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 8 | b[at + 1];
}
void PutBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// CDB lengths by group code (bits 7..5 of the operation code).
size_t CdbLength(uint8_t opcode) {
    // For example 0x28 >> 5 is 1, a 10-byte command, and 0x12 >> 5 is 0, a 6-byte one.
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        // Groups 3, 6 and 7 get the shortest length so that Begin passes them on and answers with
        // an invalid opcode.
        default:
            return 6;
    }
}

}  // namespace

// Holds the disk by reference, so the disk must outlive this object.
ScsiTarget::ScsiTarget(SmartMediaDisk& disk) : disk_(disk) {}

// Also drops a pending remount and does not mount the disk itself.
void ScsiTarget::Reset() {
    Abort();
    sense_ = {};
    unitAttention_ = false;
    held_ = false;
    remountDue_ = false;
    ejected_ = false;
    prevented_ = false;
    powerLost_ = false;
}

// Only marks the disk for mounting; Begin does the work, so several changes between two commands
// cost one mount. A command in progress is dropped, as its sectors may no longer mean the same.
void ScsiTarget::MediumChanged() {
    Abort();
    remountDue_ = true;
    unitAttention_ = true;
}

// Marks the command as failed without Begin having run, so that a following Finish returns false
// and REQUEST SENSE can tell why.
void ScsiTarget::Fail(const Sense& sense) {
    Abort();
    sense_ = sense;
    failed_ = true;
}

// The empty plan means no data phase. Nothing needs clearing here because Begin has already called
// Abort.
DataPlan ScsiTarget::Refuse(const Sense& sense) {
    sense_ = sense;
    failed_ = true;
    op_ = Op::None;
    return {};
}

// Cuts the answer to the length the host allows: 56 bytes with an allocation of 36 sends 36. An
// allocation of 0 gives no data phase and is not an error.
DataPlan ScsiTarget::Fixed(std::vector<uint8_t> bytes, uint32_t allocation) {
    bytes.resize(std::min<size_t>(bytes.size(), allocation));
    op_ = Op::Fixed;
    fixed_ = std::move(bytes);
    fixedOffset_ = 0;
    return {fixed_.empty() ? DataDirection::None : DataDirection::In, static_cast<uint32_t>(fixed_.size())};
}

// Sets sense_ whenever it returns false. The hold is tested first and leaves the unit attention
// waiting, so the host still hears of the change once the hold ends. The attention is cleared as
// it is reported, so it fails just one command.
bool ScsiTarget::ReadyForMedia() {
    if (held_) {
        sense_ = kSenseMediumNotPresent;
        return false;
    }
    if (unitAttention_) {
        unitAttention_ = false;
        sense_ = kSenseMediumChanged;
        return false;
    }
    if (ejected_ || !disk_.Mounted() || disk_.SectorCount() == 0) {
        sense_ = kSenseMediumNotPresent;
        return false;
    }
    return true;
}

std::vector<uint8_t> ScsiTarget::InquiryData() const {
    std::vector<uint8_t> d(kInquiryLength, 0);
    d[0] = 0x00;  // direct-access device
    d[1] = 0x80;  // removable medium
    d[2] = 0x02;
    d[3] = 0x02;  // response data format
    // Counts the bytes that follow this one: 56 - 5 = 51.
    d[4] = static_cast<uint8_t>(kInquiryLength - 5);
    // The identity fields have fixed widths padded with spaces, and the copies leave out the
    // strings' closing zero.
    std::memcpy(&d[8], kInquiryVendor, 8);
    std::memcpy(&d[16], kInquiryProduct, 16);
    std::memcpy(&d[32], kInquiryRevision, 4);
    const uint32_t megabytes = disk_.Geometry().sizeMegabytes;
    d[39] = kInquiryFlag;
    d[40] = kInquiryMediaTypeFlash;
    d[41] = static_cast<uint8_t>(megabytes >> 8);
    d[42] = static_cast<uint8_t>(megabytes);
    return d;
}

// Clears the failure of the previous command but leaves its sense, which a REQUEST SENSE arriving
// now has to report.
DataPlan ScsiTarget::Begin(std::span<const uint8_t> cdb) {
    Abort();
    failed_ = false;
    if (remountDue_) {
        disk_.Mount();  // before anything: an INQUIRY may already ask about the medium
        // High byte first, so 256 MB is stored as 1, 0.
        remountDue_ = false;
    }
    // Must come before any other byte is read; the fixed offsets used below rely on it.
    if (cdb.empty() || cdb.size() < CdbLength(cdb[0])) return Refuse(kSenseInvalidField);
    const uint8_t opcode = cdb[0];

    // Only these two answer while a unit attention waits or the medium is out.
    if (opcode == SCSIOP_INQUIRY) {
        if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) return Refuse(kSenseInvalidField);  // no vital product data
        return Fixed(InquiryData(), BigEndian16(cdb, 3));
    }
    if (opcode == SCSIOP_REQUEST_SENSE) {
        Sense reported = sense_;
        // A waiting attention is reported only when no older sense exists, and then counts as
        // delivered. Otherwise it stays for a later command.
        if (reported == Sense{} && unitAttention_) {
            reported = kSenseMediumChanged;
            unitAttention_ = false;
        }
        sense_ = {};
        std::vector<uint8_t> d(18, 0);
        d[0] = 0x70;  // current error, fixed format
        d[2] = reported.key;
        // Number of bytes after this one: 18 - 8.
        d[7] = 10;
        d[12] = reported.asc;
        d[13] = reported.ascq;
        return Fixed(std::move(d), cdb[4]);
    }

    switch (opcode) {
        case SCSIOP_TEST_UNIT_READY:
            // ReadyForMedia has just stored the reason in sense_, and Refuse passes it on.
            if (!ReadyForMedia()) return Refuse(sense_);
            op_ = Op::None;
            return {};
        case SCSIOP_START_STOP_UNIT: {
            // Bit 0 is start and bit 1 is load or eject: 2 ejects, 3 loads, and 0 or 1 changes
            // nothing. Only ejecting is subject to the removal lock.
            const bool start = (cdb[4] & 0x01) != 0;
            const bool loadEject = (cdb[4] & 0x02) != 0;
            if (loadEject && !start) {
                if (prevented_) return Refuse(kSenseRemovalPrevented);
                ejected_ = true;
            } else if (loadEject && start) {
                ejected_ = false;
            }
            op_ = Op::None;
            return {};
        }
        case SCSIOP_MEDIUM_REMOVAL:
            prevented_ = (cdb[4] & 0x01) != 0;
            op_ = Op::None;
            return {};
        case SCSIOP_MODE_SENSE: {
            const uint8_t page = cdb[2] & 0x3F;
            // Accepts page 0 and 0x3F, the request for all pages. Testing this before the medium
            // means that a bad page does not use up the unit attention.
            if (page != 0x3F && page != 0x00) return Refuse(kSenseInvalidField);
            if (!ReadyForMedia()) return Refuse(sense_);
            // Header only: no block descriptors, no pages, not write-protected.
            return Fixed({3, 0, 0, 0}, cdb[4]);
        }
        case SCSIOP_READ_CAPACITY: {
            if (!ReadyForMedia()) return Refuse(sense_);
            std::vector<uint8_t> d(8, 0);
            // The host expects the last sector's address, not the count. ReadyForMedia has ruled
            // out a count of 0, so this cannot wrap.
            PutBigEndian32(&d[0], disk_.SectorCount() - 1);
            PutBigEndian32(&d[4], kPageDataSize);
            return Fixed(std::move(d), 8);
        }
        case SCSIOP_READ:
        case SCSIOP_WRITE: {
            if (!ReadyForMedia()) return Refuse(sense_);
            const uint32_t first = BigEndian32(cdb, 2);
            const uint32_t count = BigEndian16(cdb, 7);
            // Added in 64 bits, since 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and pass.
            if (uint64_t{first} + count > disk_.SectorCount()) return Refuse(kSenseLbaOutOfRange);
            nextSector_ = first;
            sectorsLeft_ = count;
            buffer_.clear();
            bufferOffset_ = 0;
            op_ = opcode == SCSIOP_READ ? Op::Read : Op::Write;
            // A transfer of no sectors is valid: no data moves, and Finish finds nothing left
            // over.
            if (count == 0) return {};
            return {opcode == SCSIOP_READ ? DataDirection::In : DataDirection::Out, count * kPageDataSize};
        }
        default:
            return Refuse(kSenseInvalidOpcode);
    }
}

// May be called with any size; sectors are read from the disk one at a time as the host takes
// bytes, and the unread rest waits in buffer_ for the next call.
size_t ScsiTarget::ReadData(std::span<uint8_t> out) {
    size_t done = 0;
    if (op_ == Op::Fixed) {
        done = std::min(out.size(), fixed_.size() - fixedOffset_);
        std::copy_n(fixed_.begin() + static_cast<ptrdiff_t>(fixedOffset_), done, out.begin());
        fixedOffset_ += done;
        return done;
    }
    if (op_ != Op::Read || failed_) return 0;
    while (done < out.size()) {
        // Also true at the start, when both are 0, so the first call loads a sector.
        if (bufferOffset_ == buffer_.size()) {
            if (sectorsLeft_ == 0) break;
            buffer_.assign(kPageDataSize, 0);
            bufferOffset_ = 0;
            const DiskStatus status = disk_.Read(nextSector_, std::span<uint8_t, kPageDataSize>(buffer_));
            if (status != DiskStatus::Ok) {
                Note(status, kSenseUnrecoveredRead);
                // Drops the zero filling so that it is not handed out as data. Bytes from earlier
                // sectors are still returned.
                buffer_.clear();
                break;
            }
            ++nextSector_;
            --sectorsLeft_;
        }
        const size_t n = std::min(out.size() - done, buffer_.size() - bufferOffset_);
        std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(bufferOffset_), n,
                    out.begin() + static_cast<ptrdiff_t>(done));
        bufferOffset_ += n;
        done += n;
    }
    return done;
}

void ScsiTarget::WriteData(std::span<const uint8_t> data) {
    if (op_ != Op::Write || failed_) return;
    // sectorsLeft_ still counts the sectors waiting in buffer_, so their bytes are subtracted.
    // With two sectors left and one buffered there is room for one more; data beyond that is
    // ignored.
    const size_t room = size_t{sectorsLeft_} * kPageDataSize - buffer_.size();
    buffer_.insert(buffer_.end(), data.begin(),
                   data.begin() + static_cast<ptrdiff_t>(std::min(room, data.size())));
    Commit();
}

void ScsiTarget::Commit() {
    const uint32_t perBlock = disk_.SectorsPerBlock();
    while (!failed_ && sectorsLeft_ != 0) {
        // A chunk ends at a block boundary or at the end of the command. With 32 sectors per
        // block, 40 sectors from sector 30 are written as 2, 32 and 6.
        const uint32_t chunk = std::min(sectorsLeft_, perBlock - nextSector_ % perBlock);
        const size_t bytes = size_t{chunk} * kPageDataSize;
        // The chunk is incomplete, so its bytes stay buffered until the next WriteData.
        if (buffer_.size() < bytes) return;
        const DiskStatus status = disk_.Write(nextSector_, std::span(buffer_).first(bytes));
        if (status != DiskStatus::Ok) {
            Note(status, kSenseWriteFault);
            return;
        }
        // Buffer, position and count move on together, and only after a successful write, so the
        // start of buffer_ belongs to nextSector_.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(bytes));
        nextSector_ += chunk;
        sectorsLeft_ -= chunk;
    }
}

// A disk that is not ready is reported as a missing medium; other failures take the caller's
// sense. The power-loss mark outlasts the command and is cleared only by Reset.
void ScsiTarget::Note(DiskStatus status, const Sense& onError) {
    failed_ = true;
    if (status == DiskStatus::PowerLost) powerLost_ = true;
    sense_ = status == DiskStatus::NotReady ? kSenseMediumNotPresent : onError;
}

bool ScsiTarget::Finish() {
    bool good = !failed_;
    // Only sector transfers are checked for completeness; a host may take less of a fixed answer
    // without an error.
    if (good && (op_ == Op::Read || op_ == Op::Write) && sectorsLeft_ != 0) {
        // The transport ended the data phase early; what was not moved did not happen.
        good = false;
        sense_ = op_ == Op::Read ? kSenseUnrecoveredRead : kSenseWriteFault;
    }
    if (good) sense_ = {};
    op_ = Op::None;
    fixed_.clear();
    buffer_.clear();
    bufferOffset_ = 0;
    sectorsLeft_ = 0;
    return good;
}

// Leaves the sense, the failure mark and the medium's state alone. Blocks that were already
// written stay written.
void ScsiTarget::Abort() {
    op_ = Op::None;
    fixed_.clear();
    buffer_.clear();
    bufferOffset_ = 0;
    sectorsLeft_ = 0;
}

}  // namespace player
