// The mass-storage firmware's SCSI disk: the commands a USB storage stack sends, over the player's own
// SmartMedia translation. Transport-free: a command is decoded, its data moved, then finished.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SmartMediaDisk.h"

namespace player {

// Sense keys and additional sense codes this disk reports.
inline constexpr uint8_t kSenseNoSense = 0x00;
inline constexpr uint8_t kSenseNotReady = 0x02;
inline constexpr uint8_t kSenseMediumError = 0x03;
inline constexpr uint8_t kSenseIllegalRequest = 0x05;
inline constexpr uint8_t kSenseUnitAttention = 0x06;

struct Sense {
    uint8_t key = kSenseNoSense;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    friend bool operator==(const Sense&, const Sense&) = default;
};

inline constexpr Sense kSenseMediumNotPresent{kSenseNotReady, 0x3A, 0x00};
inline constexpr Sense kSenseInvalidOpcode{kSenseIllegalRequest, 0x20, 0x00};
inline constexpr Sense kSenseLbaOutOfRange{kSenseIllegalRequest, 0x21, 0x00};
inline constexpr Sense kSenseInvalidField{kSenseIllegalRequest, 0x24, 0x00};
inline constexpr Sense kSenseLunNotSupported{kSenseIllegalRequest, 0x25, 0x00};
inline constexpr Sense kSenseRemovalPrevented{kSenseIllegalRequest, 0x53, 0x02};
inline constexpr Sense kSenseMediumChanged{kSenseUnitAttention, 0x28, 0x00};
inline constexpr Sense kSenseUnrecoveredRead{kSenseMediumError, 0x11, 0x00};
inline constexpr Sense kSenseWriteFault{kSenseMediumError, 0x0C, 0x00};

// INQUIRY identity: the host's drive finders match these bytes.
inline constexpr char kInquiryVendor[] = "ZOLTA   ";
inline constexpr char kInquiryProduct[] = "OLA 440 Player  ";
inline constexpr char kInquiryRevision[] = "1.00";
inline constexpr size_t kInquiryLength = 56;             // standard data and 20 vendor-specific bytes
inline constexpr uint8_t kInquiryFlag = 0x01;            // byte 39: the internal flash
inline constexpr uint8_t kInquiryMediaTypeFlash = 0x01;  // byte 40

inline constexpr uint8_t SCSIOP_TEST_UNIT_READY = 0x00;
inline constexpr uint8_t SCSIOP_REQUEST_SENSE = 0x03;
inline constexpr uint8_t SCSIOP_INQUIRY = 0x12;
inline constexpr uint8_t SCSIOP_MODE_SENSE = 0x1A;
inline constexpr uint8_t SCSIOP_START_STOP_UNIT = 0x1B;
inline constexpr uint8_t SCSIOP_MEDIUM_REMOVAL = 0x1E;
inline constexpr uint8_t SCSIOP_READ_CAPACITY = 0x25;
inline constexpr uint8_t SCSIOP_READ = 0x28;
inline constexpr uint8_t SCSIOP_WRITE = 0x2A;

enum class DataDirection { None, In, Out };

// What the device means to move for a command.
struct DataPlan {
    DataDirection direction = DataDirection::None;
    uint32_t length = 0;
};

class ScsiTarget {
  public:
    explicit ScsiTarget(SmartMediaDisk& disk);

    // Power-on state: medium loaded, removal allowed, no sense.
    void Reset();
    // The flash changed under the disk (the vendor interface wrote it): map it again before the next command
    // and tell the host once.
    void MediumChanged();
    // While the vendor interface works on the flash, the medium is reported as not present, so the host
    // neither reads a half-written volume nor writes into one.
    void SetMediumHeld(bool held) { held_ = held; }
    bool MediumHeld() const { return held_; }

    // Decodes a command. One that fails before moving data sets its sense and plans no data.
    DataPlan Begin(std::span<const uint8_t> cdb);
    // Data-in: the next bytes; fewer than asked once the command fails part way.
    size_t ReadData(std::span<uint8_t> out);
    // Data-out: the next bytes, in order. Written a block at a time as they complete.
    void WriteData(std::span<const uint8_t> data);
    // Ends the command: true for GOOD, false for CHECK CONDITION (the sense tells why).
    bool Finish();
    // The transport gave up on the command: data not yet written is dropped.
    void Abort();
    // A command refused by the transport before it reached the disk.
    void Fail(const Sense& sense);

    const Sense& CurrentSense() const { return sense_; }
    bool PowerLost() const { return powerLost_; }
    bool Ejected() const { return ejected_; }
    bool RemovalPrevented() const { return prevented_; }
    Ticks TakeBusyTime() { return disk_.TakeBusyTime(); }

  private:
    enum class Op { None, Fixed, Read, Write };

    DataPlan Refuse(const Sense& sense);
    DataPlan Fixed(std::vector<uint8_t> bytes, uint32_t allocation);
    bool ReadyForMedia();
    std::vector<uint8_t> InquiryData() const;
    void Commit();  // writes the buffered sectors that complete a block, or the command's last ones
    void Note(DiskStatus status, const Sense& onError);

    SmartMediaDisk& disk_;
    Sense sense_;
    bool unitAttention_ = false;
    bool held_ = false;
    bool remountDue_ = false;
    bool ejected_ = false;
    bool prevented_ = false;
    bool powerLost_ = false;

    Op op_ = Op::None;
    bool failed_ = false;
    std::vector<uint8_t> fixed_;
    size_t fixedOffset_ = 0;
    uint32_t nextSector_ = 0;
    uint32_t sectorsLeft_ = 0;
    std::vector<uint8_t> buffer_;  // a read's current sector, or a write's sectors not yet written
    size_t bufferOffset_ = 0;
};

}  // namespace player
