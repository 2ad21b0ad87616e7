#include "ScsiDriveAccess.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PlatformTests.h"
#include "winioctl.h"

namespace {

constexpr BYTE kInquiryLength = 96;
constexpr ULONG kPassThroughTimeoutSeconds = 20;
constexpr BYTE kPassThroughSenseLength = 18;

// The pass-through block: the request, its sense and then its data, in one buffer that is input and output.
struct PassThroughBlock {
    // Must stay first: PassThrough treats the start of its buffer as this structure.
    SCSI_PASS_THROUGH request;
    ULONG filler;
    UCHAR sense[kPassThroughSenseLength];
};
constexpr size_t kSenseOffset = offsetof(PassThroughBlock, sense);
// Counted from the sense offset and not from sizeof, which may include padding at the end. With a
// 44-byte request, as in a 32-bit build, the sense starts at 48 and the data at 66.
constexpr size_t kDataOffset = kSenseOffset + kPassThroughSenseLength;

bool EqualNoCase(const BYTE* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(a[i]) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

void PutBigEndian32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v >> 24);
    p[1] = static_cast<BYTE>(v >> 16);
    p[2] = static_cast<BYTE>(v >> 8);
    p[3] = static_cast<BYTE>(v);
}

DWORD BigEndian32(const BYTE* p) {
    return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
           (static_cast<DWORD>(p[2]) << 8) | p[3];
}

// Fills the 10-byte READ or WRITE layout: the sector in bytes 2 to 5 and the count in bytes 7 and
// 8, both big-endian. Sector 0x12345 with count 0x180 gives 00 01 23 45 and 01 80. The cdb buffer
// must have room for 10 bytes.
void BuildTransferCdb(BYTE* cdb, BYTE opcode, DWORD firstSector, WORD count) {
    std::memset(cdb, 0, 10);
    cdb[0] = opcode;
    PutBigEndian32(cdb + 2, firstSector);
    cdb[7] = static_cast<BYTE>(count >> 8);
    cdb[8] = static_cast<BYTE>(count);
}

}  // namespace

// ---------------------------------------------------------------- common part

ScsiDriveAccess::ScsiDriveAccess() { std::memset(entries_, 0, sizeof entries_); }

// Looks at the first character alone, so "e" and "E:" ask about the same drive. A null or empty
// string is no player drive.
BOOL ScsiDriveAccess::IsPlayerDrive(const char* letter) {
    if (!letter || !*letter) return FALSE;
    for (int i = 0; i < count_ && i < kPlayerDriveEntryCount; ++i) {
        if (std::toupper(entries_[i].letter) == std::toupper(static_cast<unsigned char>(letter[0])))
            return TRUE;
    }
    return FALSE;
}

// Letter 0 marks an unused slot, which is why the constructor clears the table. entry22 needs room
// for 22 bytes and is left untouched when the result is FALSE.
BOOL ScsiDriveAccess::GetDriveEntry(char letter, BYTE* entry22) const {
    for (int i = 0; i < kPlayerDriveEntryCount; ++i) {
        if (entries_[i].letter != 0 &&
            std::toupper(entries_[i].letter) == std::toupper(static_cast<unsigned char>(letter))) {
            std::memcpy(entry22, &entries_[i], sizeof entries_[i]);
            return TRUE;
        }
    }
    return FALSE;
}

bool ScsiDriveAccess::Record(BYTE letter, BYTE hostAdapter, const BYTE* inquiry) {
    // Players beyond the table's ten entries are not recorded.
    if (count_ >= kPlayerDriveEntryCount) return false;
    PlayerDriveEntry& e = entries_[count_++];
    std::memset(&e, 0, sizeof e);
    e.letter = letter;
    e.hostAdapter = hostAdapter;
    // INQUIRY bytes 41 and 42 land in vendorData[5] and [6], so FixInquiryNumber must already have
    // run on this buffer.
    std::memcpy(e.vendorData, inquiry + 36, 7);
    return true;
}

// Compares the full fixed-width fields, vendor in bytes 8 to 15 and product in 16 to 31, so the
// trailing spaces in the constants count.
bool ScsiDriveAccess::IsPlayerInquiry(const BYTE* inquiry) {
    return EqualNoCase(inquiry + 16, kPlayerInquiryProduct, 16) &&
           EqualNoCase(inquiry + 8, kPlayerInquiryVendor, 8);
}

// Must run once per answer: a second swap would restore the wire order.
void ScsiDriveAccess::FixInquiryNumber(BYTE* inquiry) { std::swap(inquiry[41], inquiry[42]); }

// Defaults for an implementation that lacks the operation; the status is nonzero, so a caller
// testing for 0 sees a failure.
DWORD ScsiDriveAccess::TestUnitReady(HANDLE) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::StartStopUnit(HANDLE, BYTE) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::PreventAllowRemoval(HANDLE, BOOL) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::RezeroUnit(HANDLE) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::IsWritable(HANDLE, BYTE*) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::SetMediaChangeNotification(HANDLE, BYTE) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::LockVolume(HANDLE, BYTE, BYTE, WORD) { return kScsiNotSupported; }
DWORD ScsiDriveAccess::UnlockVolume(HANDLE, BYTE) { return kScsiNotSupported; }

// ---------------------------------------------------------------- NT: SCSI pass-through

NtScsiDriveAccess::NtScsiDriveAccess() { type_ = 1; }

// Runs one command synchronously. On a read, the data is copied back even when the device reports
// a bad status, so callers must check the result before they use it.
DWORD NtScsiDriveAccess::PassThrough(HANDLE volume, const BYTE* cdb, BYTE cdbLength, Direction direction,
                                     void* data, DWORD dataLength) {
    // The request, sense and data share one zeroed buffer, and the request refers to the other two
    // by offset, not by pointer.
    std::vector<BYTE> block(kDataOffset + dataLength, 0);
    auto* request = reinterpret_cast<SCSI_PASS_THROUGH*>(block.data());
    request->Length = sizeof(SCSI_PASS_THROUGH);
    request->CdbLength = cdbLength;
    request->SenseInfoLength = kPassThroughSenseLength;
    request->DataIn = direction == Direction::In    ? SCSI_IOCTL_DATA_IN
                      : direction == Direction::Out ? SCSI_IOCTL_DATA_OUT
                                                    : SCSI_IOCTL_DATA_UNSPECIFIED;
    request->DataTransferLength = dataLength;
    request->TimeOutValue = kPassThroughTimeoutSeconds;
    request->DataBufferOffset = kDataOffset;
    request->SenseInfoOffset = static_cast<ULONG>(kSenseOffset);
    std::memcpy(request->Cdb, cdb, cdbLength);
    // Done for reads too, so bytes the device does not fill come back as the caller left them.
    if (dataLength && data) std::memcpy(block.data() + kDataOffset, data, dataLength);
    DWORD returned = 0;
    if (!DeviceIoControl(volume, IOCTL_SCSI_PASS_THROUGH, block.data(), static_cast<DWORD>(block.size()),
                         block.data(), static_cast<DWORD>(block.size()), &returned, nullptr)) {
        return GetLastError();
    }
    if (direction == Direction::In && data) std::memcpy(data, block.data() + kDataOffset, dataLength);
    // A successful DeviceIoControl means only that the command was delivered; the device's own
    // verdict is in ScsiStatus.
    return request->ScsiStatus != 0 ? 1 : 0;
}

// Restarts the count and tries D to Z. A letter that cannot be opened is logged and skipped, so
// one failure does not end the search.
void NtScsiDriveAccess::EnumeratePlayerDrives() {
    count_ = 0;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        char name[8];
        std::snprintf(name, sizeof name, "\\\\.\\%c:", letter);
        HANDLE volume = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            char line[64];
            std::snprintf(line, sizeof line, "CreateFile failed with error: %d\n",
                          static_cast<int>(GetLastError()));
            OutputDebugStringA(line);
            continue;
        }
        BYTE inquiry[kInquiryLength] = {};
        // The answer is compared only after Inquiry returned 0; otherwise the buffer may hold no
        // valid identification.
        if (Inquiry(volume, 0, inquiry) == 0 && IsPlayerInquiry(inquiry))
            Record(static_cast<BYTE>(letter), 0, inquiry);
        CloseHandle(volume);
    }
}

DWORD NtScsiDriveAccess::Inquiry(HANDLE volume, BYTE, BYTE* buffer) {
    const BYTE cdb[6] = {0x12, 0, 0, 0, kInquiryLength, 0};
    DWORD status = PassThrough(volume, cdb, 6, Direction::In, buffer, kInquiryLength);
    if (status != 0) return status;
    // Comes before the device type test, so the bytes are swapped even when the result is 1.
    FixInquiryNumber(buffer);
    // The top three bits of byte 0 are the peripheral qualifier and the low five the device type.
    // A value of 32 or more means a nonzero qualifier: 0x7F gives 1, while 0x00 and 0x05 pass.
    return buffer[0] >= 32 ? 1 : 0;
}

DWORD NtScsiDriveAccess::TestUnitReady(HANDLE volume) {
    const BYTE cdb[6] = {0x00, 0, 0, 0, 0, 0};
    return PassThrough(volume, cdb, 6, Direction::None, nullptr, 0);
}

DWORD NtScsiDriveAccess::StartStopUnit(HANDLE volume, BYTE mode) {
    // Bit 0 is Start and bit 1 is LoEj. Mode 3 gives 0x02, an eject; mode 1 gives 0x00, a plain
    // stop.
    BYTE bits = mode == 0 ? 0x01 : mode == 2 ? 0x03 : mode == 3 ? 0x02 : 0x00;
    const BYTE cdb[6] = {0x1B, 0, 0, 0, bits, 0};
    return PassThrough(volume, cdb, 6, Direction::None, nullptr, 0);
}

DWORD NtScsiDriveAccess::PreventAllowRemoval(HANDLE volume, BOOL prevent) {
    const BYTE cdb[6] = {0x1E, 0, 0, 0, static_cast<BYTE>(prevent ? 1 : 0), 0};
    return PassThrough(volume, cdb, 6, Direction::None, nullptr, 0);
}

DWORD NtScsiDriveAccess::RezeroUnit(HANDLE volume) {
    const BYTE cdb[6] = {0x01, 0, 0, 0, 0, 0};
    return PassThrough(volume, cdb, 6, Direction::None, nullptr, 0);
}

// The device reports the address of its last block, so one is added to get the count: 0x0003FFFF
// becomes 262144 blocks. Both outputs stay untouched on failure.
DWORD NtScsiDriveAccess::ReadCapacity(HANDLE volume, BYTE, DWORD* blockCount, DWORD* blockLength) {
    const BYTE cdb[10] = {0x25};
    BYTE answer[8] = {};
    DWORD status = PassThrough(volume, cdb, 10, Direction::In, answer, sizeof answer);
    if (status != 0) return status;
    *blockCount = BigEndian32(answer) + 1;
    *blockLength = BigEndian32(answer + 4);
    return 0;
}

// The CDB counts in device blocks while the buffer is sized in bytes, so sectorSize must equal the
// device's block length. 128 sectors of 512 bytes need a 65536-byte buffer.
DWORD NtScsiDriveAccess::ReadSectors(HANDLE handle, char, DWORD firstSector, WORD count, DWORD sectorSize,
                                     BYTE* buffer) {
    BYTE cdb[10];
    BuildTransferCdb(cdb, 0x28, firstSector, count);
    return PassThrough(handle, cdb, 10, Direction::In, buffer, count * sectorSize);
}

DWORD NtScsiDriveAccess::WriteSectors(HANDLE handle, char, DWORD firstSector, WORD count, DWORD sectorSize,
                                      const BYTE* buffer) {
    BYTE cdb[10];
    BuildTransferCdb(cdb, 0x2A, firstSector, count);
    // The cast is harmless because PassThrough only reads from data when the direction is Out.
    return PassThrough(handle, cdb, 10, Direction::Out, const_cast<BYTE*>(buffer), count * sectorSize);
}

// A write-protected disk shows up as a failed call, so *writable = 0 comes with a nonzero status
// that tells the reason.
DWORD NtScsiDriveAccess::IsWritable(HANDLE volume, BYTE* writable) {
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(volume, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr);
    *writable = ok ? 1 : 0;
    return ok ? 0 : GetLastError();
}

DWORD NtScsiDriveAccess::SetMediaChangeNotification(HANDLE volume, BYTE enable) {
    PREVENT_MEDIA_REMOVAL flag{};
    flag.PreventMediaRemoval = enable;
    DWORD returned = 0;
    return DeviceIoControl(volume, IOCTL_STORAGE_MCN_CONTROL, &flag, sizeof flag, nullptr, 0, &returned,
                           nullptr)
               ? 0
               : GetLastError();
}

// Report success without doing anything, unlike the base class, so a 0 from here does not mean
// that the volume is locked.
DWORD NtScsiDriveAccess::LockVolume(HANDLE, BYTE, BYTE, WORD) { return 0; }
DWORD NtScsiDriveAccess::UnlockVolume(HANDLE, BYTE) { return 0; }

std::unique_ptr<ScsiDriveAccess> MakeScsiDriveAccess() {
    if (IsWindowsNT()) return std::make_unique<NtScsiDriveAccess>();
    return std::make_unique<AspiScsiDriveAccess>();
}
