// The mass-storage player's drive finder and disk access: recognises the player by its INQUIRY answer and
// carries the SCSI commands, raw sector transfers and volume locks the mass-storage formatter needs. The NT
// family goes through SCSI pass-through on volume handles, Windows 9x/ME through ASPI and VWIN32.
#pragma once

#include <cstddef>
#include <memory>

#include "windows.h"

// Status of the operations an implementation does not offer.
inline constexpr DWORD kScsiNotSupported = 0xC0000002;
inline constexpr int kPlayerDriveEntryCount = 10;
inline constexpr char kPlayerInquiryVendor[] = "ZOLTA   ";
inline constexpr char kPlayerInquiryProduct[] = "OLA 440 Player  ";

#pragma pack(push, 1)
struct PlayerDriveEntry {
    BYTE letter;
    BYTE hostAdapter;     // ASPI host adapter; 0 on NT
    BYTE vendorData[20];  // INQUIRY bytes 36 to 42, the rest zero; bytes 7 and 8 in host order
};
#pragma pack(pop)
static_assert(sizeof(PlayerDriveEntry) == 22);

class ScsiDriveAccess {
  public:
    ScsiDriveAccess();
    virtual ~ScsiDriveAccess() = default;
    ScsiDriveAccess(const ScsiDriveAccess&) = delete;
    ScsiDriveAccess& operator=(const ScsiDriveAccess&) = delete;

    // A one-letter string, compared without case.
    virtual BOOL IsPlayerDrive(const char* letter);
    virtual void EnumeratePlayerDrives() = 0;
    // 96 bytes into buffer. 0 success, 1 when the SCSI status or the device type byte says no, else a
    // system error code.
    virtual DWORD Inquiry(HANDLE volume, BYTE hostAdapter, BYTE* buffer) = 0;
    virtual DWORD TestUnitReady(HANDLE volume);
    // 0 Start, 2 Start and LoEj, 3 LoEj, anything else neither.
    virtual DWORD StartStopUnit(HANDLE volume, BYTE mode);
    virtual DWORD PreventAllowRemoval(HANDLE volume, BOOL prevent);
    virtual DWORD RezeroUnit(HANDLE volume);
    virtual DWORD ReadCapacity(HANDLE volume, BYTE hostAdapter, DWORD* blockCount, DWORD* blockLength) = 0;
    virtual DWORD ReadSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                              BYTE* buffer) = 0;
    virtual DWORD WriteSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                               const BYTE* buffer) = 0;
    virtual DWORD IsWritable(HANDLE volume, BYTE* writable);
    virtual DWORD SetMediaChangeNotification(HANDLE volume, BYTE enable);
    virtual DWORD LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions);
    virtual DWORD UnlockVolume(HANDLE vwin32, BYTE driveNumber);

    // Copies the first entry with this letter.
    BOOL GetDriveEntry(char letter, BYTE* entry22) const;

    BYTE Type() const { return type_; }
    BYTE Count() const { return count_; }
    const PlayerDriveEntry& Entry(int i) const { return entries_[i]; }

  protected:
    // Records one player from its INQUIRY answer; false when the table is full.
    bool Record(BYTE letter, BYTE hostAdapter, const BYTE* inquiry);
    // The vendor and product fields match the player's, without regard to case.
    static bool IsPlayerInquiry(const BYTE* inquiry);
    // Bytes 41 and 42 (big-endian on the wire) to host order, right after every INQUIRY.
    static void FixInquiryNumber(BYTE* inquiry);

    BYTE type_ = 0;
    BYTE count_ = 0;
    PlayerDriveEntry entries_[kPlayerDriveEntryCount];
};

class NtScsiDriveAccess : public ScsiDriveAccess {
  public:
    NtScsiDriveAccess();
    void EnumeratePlayerDrives() override;
    DWORD Inquiry(HANDLE volume, BYTE hostAdapter, BYTE* buffer) override;
    DWORD TestUnitReady(HANDLE volume) override;
    DWORD StartStopUnit(HANDLE volume, BYTE mode) override;
    DWORD PreventAllowRemoval(HANDLE volume, BOOL prevent) override;
    DWORD RezeroUnit(HANDLE volume) override;
    DWORD ReadCapacity(HANDLE volume, BYTE hostAdapter, DWORD* blockCount, DWORD* blockLength) override;
    DWORD ReadSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                      BYTE* buffer) override;
    DWORD WriteSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                       const BYTE* buffer) override;
    DWORD IsWritable(HANDLE volume, BYTE* writable) override;
    DWORD SetMediaChangeNotification(HANDLE volume, BYTE enable) override;
    DWORD LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) override;
    DWORD UnlockVolume(HANDLE vwin32, BYTE driveNumber) override;

    enum class Direction { In, Out, None };
    // One CDB through IOCTL_SCSI_PASS_THROUGH with the data in the same buffer.
    DWORD PassThrough(HANDLE volume, const BYTE* cdb, BYTE cdbLength, Direction direction, void* data,
                      DWORD dataLength);
};

// Windows 9x/ME: ASPI for the SCSI commands, VWIN32 for the sectors and locks. Without "WNASPI32.DLL" or
// its entry points the object finds nothing.
class AspiScsiDriveAccess : public ScsiDriveAccess {
  public:
    AspiScsiDriveAccess();
    ~AspiScsiDriveAccess() override;
    void EnumeratePlayerDrives() override;
    DWORD Inquiry(HANDLE volume, BYTE hostAdapter, BYTE* buffer) override;
    DWORD ReadCapacity(HANDLE volume, BYTE hostAdapter, DWORD* blockCount, DWORD* blockLength) override;
    DWORD ReadSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                      BYTE* buffer) override;
    DWORD WriteSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD sectorSize,
                       const BYTE* buffer) override;
    DWORD LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) override;
    DWORD UnlockVolume(HANDLE vwin32, BYTE driveNumber) override;

    bool HasAspi() const { return getSupportInfo_ && sendCommand_; }

  private:
    // One 6- or 10-byte CDB reading dataLength bytes from target 0, LUN 0 of the host adapter.
    DWORD ExecuteIn(BYTE hostAdapter, const BYTE* cdb, BYTE cdbLength, BYTE* data, DWORD dataLength);

    HMODULE aspi_ = nullptr;
    DWORD (*getSupportInfo_)() = nullptr;
    DWORD (*sendCommand_)(void*) = nullptr;
};

// The drive access object of the running system: pass-through on the NT family, ASPI and VWIN32 on 9x/ME.
std::unique_ptr<ScsiDriveAccess> MakeScsiDriveAccess();

// The absolute disk transfer of Windows 9x (int 21h 7305h through VWIN32): 0, or -1 on failure.
DWORD AbsoluteDiskIo(HANDLE vwin32, char letter, DWORD firstSector, WORD count, void* buffer, bool write);
