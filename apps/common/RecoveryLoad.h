// The recovery-mode firmware load: the recovery file of the chip's firmware set, converted from S-records
// into the boot ROM's download image and written to the player in 4096-byte pieces.
//
// The boot ROM's image is the system's firmware download image with two differences: the work buffer starts
// out filled with 0x30, so byte 5 of every record header (never written) reads 0x30; and a record whose
// memory-space digit is not 1 to 4, or an S1 record before any S0 record, takes the low byte of its own
// address as its memory code.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "KvMp3.h"
#include "windows.h"

// ---- the process-wide words the loader, the dialog's worker and its timer share

struct RecoveryLoadFlags {
    std::atomic<LONG> loadPercent{0};       // 0 to 100, written by the loader
    std::atomic<bool> downloadDone{false};  // the image was sent
    std::atomic<bool> normalDriverUp{false};
    std::atomic<bool> isWindows9x{false};  // remembered when the dialog opens
};

// The calling program's words: every process has its own, as every program has its own globals.
RecoveryLoadFlags& RecoveryLoadGlobals();
inline std::atomic<LONG>& LoadPercent() { return RecoveryLoadGlobals().loadPercent; }
inline std::atomic<bool>& DownloadDone() { return RecoveryLoadGlobals().downloadDone; }
inline std::atomic<bool>& NormalDriverUp() { return RecoveryLoadGlobals().normalDriverUp; }

// ---- the wait cursor, which only a program's user interface can show

class WaitCursorSink {
  public:
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;

  protected:
    ~WaitCursorSink() = default;
};

// ---- the image

inline constexpr BYTE kBootImageFill = 0x30;
inline constexpr size_t kBootImagePieceBytes = 4096;
inline constexpr DWORD kBootImageFirstPauseMs = 250;  // after every piece but the last
inline constexpr DWORD kBootImageLastPauseMs = 500;   // before the last piece

enum class SRecordStatus {
    Ok,
    BadRecord,  // a wrong checksum, a count below 3, or a record cut off by the end of the text
    NoRoom,     // the records do not fit the buffer
};

// Converts the S0, S1 and S9 records of the text into the caller's work buffer from its start (every other
// character is skipped). Each S1 record becomes a 6-byte header (address little-endian, memory code << 4,
// word count little-endian, byte 5 left as it was) and its data bytes. *length: the bytes written.
SRecordStatus ConvertSRecords(std::span<const BYTE> text, std::span<BYTE> buffer, size_t* length);

// Frames the unframed image (end record included) into n + 9 bytes. False when out of memory.
bool PackBootImage(std::span<const BYTE> image, std::vector<BYTE>* framed);

// The chip's recovery file as a framed image ready to send; LoadPercent 5, 10 and 15 along the way. False
// when the file set gives no path, the file cannot be read, memory runs out or a record is bad.
bool LoadRecoveryFile(DWORD chipId, std::vector<BYTE>* image);

// Writes the image in pieces over the open channel, pausing between them, and adds an equal share of what
// LoadPercent still lacks after every piece. True when every piece was accepted; false for an empty image.
bool SendBootImage(std::span<const BYTE> image);

// Whether the player answers as a normal device; the driver is closed again at once.
bool NormalDriverAnswers();

// Construction does the whole load: opens the recovery driver, loads and sends the image, closes the
// driver. Succeeded() tells whether the image was sent (LoadPercent is 100 then).
class RecoveryFirmwareLoader {
  public:
    explicit RecoveryFirmwareLoader(WaitCursorSink* cursor = nullptr);
    ~RecoveryFirmwareLoader() = default;
    RecoveryFirmwareLoader(const RecoveryFirmwareLoader&) = delete;
    RecoveryFirmwareLoader& operator=(const RecoveryFirmwareLoader&) = delete;

    bool Succeeded() const { return success_; }
    DWORD ChipId() const { return chipId_; }

  private:
    bool success_ = false;
    std::vector<BYTE> image_;
    DWORD chipId_ = 0;
};
