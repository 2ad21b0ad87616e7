// The mass-storage finder of Windows 9x/ME: the player's INQUIRY through ASPI, its letters from the
// "ENUM\SCSI" keys the system keeps for each SCSI disk, its sectors through VWIN32.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ScsiDriveAccess.h"
#include "VolumeLock.h"
#include "setupapi.h"
#include "vwin32.h"
#include "wnaspi32.h"

namespace {

// A name the DLL does not export comes back as a null pointer of type F, so the caller has to test
// the result before calling through it.
template <class F>
F LookUp(HMODULE module, const char* name) {
    // The hop through a plain function pointer is the cast between unrelated function types.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Instance ids ("SCSI\<device key>\<instance>") of the SCSI devices plugged in now, upper case.
std::vector<std::string> PresentScsiInstances() {
    std::vector<std::string> ids;
    // The enumerator "SCSI" limits the set to that bus; DIGCF_ALLCLASSES is what permits the null
    // class GUID, and DIGCF_PRESENT drops devices that are merely remembered.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "SCSI", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ids;
    SP_DEVINFO_DATA data{};
    // SetupDiEnumDeviceInfo fails unless cbSize is set beforehand.
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        char id[400];
        // A device whose id cannot be read, or does not fit in the buffer, is skipped without
        // ending the enumeration.
        if (!SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr)) continue;
        std::string s = id;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ids.push_back(s);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ids;
}

}  // namespace

// Tolerates a system without ASPI: the object is still built, and callers find out through
// HasAspi. SendASPI32Command is looked up only after GetASPI32SupportInfo was found.
AspiScsiDriveAccess::AspiScsiDriveAccess() {
    type_ = 0;
    aspi_ = LoadLibraryA("WNASPI32.DLL");
    if (!aspi_) return;
    getSupportInfo_ = LookUp<DWORD (*)()>(aspi_, "GetASPI32SupportInfo");
    if (getSupportInfo_) sendCommand_ = LookUp<DWORD (*)(void*)>(aspi_, "SendASPI32Command");
}

AspiScsiDriveAccess::~AspiScsiDriveAccess() {
    // Both function pointers lead into this DLL, so no command may be running or issued once it is
    // freed.
    if (aspi_) FreeLibrary(aspi_);
}

// Sends one data-in command to target 0, LUN 0 of the adapter, both left zero by the initialiser
// of the request block, and waits for it to finish. Returns 0 on completion, 1 on any other final
// status and kScsiNotSupported without ASPI. The command bytes are copied with no length check, so
// cdbLength must not exceed CDBByte.
DWORD AspiScsiDriveAccess::ExecuteIn(BYTE hostAdapter, const BYTE* cdb, BYTE cdbLength, BYTE* data,
                                     DWORD dataLength) {
    if (!HasAspi()) return kScsiNotSupported;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SRB_ExecSCSICmd srb{};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = hostAdapter;
    // SRB_EVENT_NOTIFY makes ASPI treat SRB_PostProc as an event handle to signal, not as a
    // callback address.
    srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
    srb.SRB_BufLen = dataLength;
    srb.SRB_BufPointer = data;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = cdbLength;
    srb.SRB_PostProc = done;
    std::memcpy(srb.CDBByte, cdb, cdbLength);
    DWORD status = sendCommand_(&srb);
    // The request block lives on this stack frame and ASPI still writes to it while it is pending,
    // so returning before the event would leave ASPI writing into a dead frame. The event is
    // manual-reset: a completion before the wait starts is not lost.
    if (status == SS_PENDING) WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    return srb.SRB_Status == SS_COMP ? 0 : 1;
}

DWORD AspiScsiDriveAccess::Inquiry(HANDLE, BYTE hostAdapter, BYTE* buffer) {
    // Command 0x12 is INQUIRY and byte 4 is the allocation length, so the caller's buffer must
    // hold 96 bytes.
    const BYTE cdb[6] = {0x12, 0, 0, 0, 96, 0};
    DWORD status = ExecuteIn(hostAdapter, cdb, 6, buffer, 96);
    if (status != 0) return status;
    FixInquiryNumber(buffer);
    // The top three bits of byte 0 are the peripheral qualifier. A disk that is there answers 0x00
    // and passes; 0x7F, the answer for no device, is 127 and gives 1.
    return buffer[0] >= 32 ? 1 : 0;
}

DWORD AspiScsiDriveAccess::ReadCapacity(HANDLE, BYTE hostAdapter, DWORD* blockCount, DWORD* blockLength) {
    const BYTE cdb[10] = {0x25};
    BYTE answer[8] = {};
    DWORD status = ExecuteIn(hostAdapter, cdb, 10, answer, sizeof answer);
    if (status != 0) return status;
    // SCSI sends numbers high byte first. The answer holds the last block address, hence the added
    // one: 00 00 F9 FF is 63999 and gives 64000 blocks, and 00 00 02 00 gives a length of 512.
    // Neither output is written when the command fails.
    auto be32 = [](const BYTE* p) {
        return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
               (static_cast<DWORD>(p[2]) << 8) | p[3];
    };
    *blockCount = be32(answer) + 1;
    *blockLength = be32(answer + 4);
    return 0;
}

// Works in two passes: ASPI finds the players and fills the table, then the registry supplies
// their drive letters. Leaving early in the second pass keeps the recorded players, just without
// letters from here.
void AspiScsiDriveAccess::EnumeratePlayerDrives() {
    count_ = 0;
    if (!HasAspi()) return;
    DWORD support = getSupportInfo_();
    // The low byte of the support word is the number of host adapters: 0x0102 means two, numbered
    // 0 and 1.
    BYTE adapters = LOBYTE(LOWORD(support));
    BYTE revision = 0;
    for (BYTE ha = 0; ha < adapters; ++ha) {
        BYTE inquiry[96] = {};
        if (Inquiry(nullptr, ha, inquiry) == 0 && IsPlayerInquiry(inquiry) && Record(0, ha, inquiry)) {
            // Byte 32 of the inquiry data is the first character of the product revision, which
            // ends the name of the registry key opened below.
            revision = inquiry[32];
        }
    }
    if (count_ == 0) return;

    std::string device =
        std::string(kPlayerInquiryVendor) + kPlayerInquiryProduct + static_cast<char>(revision);
    // The registry key spells blanks as underscores, so a padded field such as "AB  " becomes
    // "AB__".
    for (char& c : device) {
        if (c == ' ') c = '_';
    }
    HKEY key = nullptr;
    std::string path = "ENUM\\SCSI\\" + device;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        OutputDebugStringA("No key\n");
        return;
    }
    // Only instances of players plugged in now, no more than ASPI saw and the table holds.
    std::vector<std::string> present = PresentScsiInstances();
    std::vector<char> letters;
    char instance[260];
    for (DWORD i = 0;
         letters.size() < count_ && RegEnumKeyA(key, i, instance, sizeof instance) == ERROR_SUCCESS; ++i) {
        OutputDebugStringA(instance);
        std::string id = "SCSI\\" + device + "\\" + instance;
        // The ids from PresentScsiInstances are upper case too, so the plain comparison below
        // ignores how the registry spells its keys.
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool isPresent = false;
        for (const auto& p : present) isPresent = isPresent || p == id;
        if (!isPresent) continue;
        HKEY instanceKey = nullptr;
        if (RegOpenKeyExA(key, instance, 0, KEY_READ, &instanceKey) != ERROR_SUCCESS) continue;
        BYTE value[259];
        DWORD length = sizeof value;
        // For Int13 and PModeInt13 it is enough that the value exists; what it holds is not looked
        // at.
        bool int13 =
            RegQueryValueExA(instanceKey, "Int13", nullptr, nullptr, value, &length) == ERROR_SUCCESS;
        // The query before this one stored the size it found in length. Without the reset, a short
        // value there would make a longer one here fail as too big for the buffer.
        length = sizeof value;
        bool pmode =
            RegQueryValueExA(instanceKey, "PModeInt13", nullptr, nullptr, value, &length) == ERROR_SUCCESS;
        length = sizeof value;
        if (int13 && pmode &&
            RegQueryValueExA(instanceKey, "CurrentDriveLetterAssignment", nullptr, nullptr, value, &length) ==
                ERROR_SUCCESS &&
            length > 0 && value[0] != 0) {
            letters.push_back(static_cast<char>(value[0]));
            OutputDebugStringA("Got Golx drive\n");
        }
        RegCloseKey(instanceKey);
    }
    RegCloseKey(key);
    // Letters are matched to entries by position, the first letter found going to entry 0.
    for (size_t i = 0; i < letters.size() && i < count_; ++i)
        entries_[i].letter = static_cast<BYTE>(letters[i]);
}

// Reads or writes sectors with the DOS call Int 21h, function 0x7305, passed through VWIN32.
// Returns 0, or all bits set on failure.
DWORD AbsoluteDiskIo(HANDLE vwin32, char letter, DWORD firstSector, WORD count, void* buffer, bool write) {
    DISKIO io{};
    io.dwStartSector = firstSector;
    io.wSectors = count;
    io.dwBuffer = reinterpret_cast<DWORD_PTR>(buffer);
    DIOC_REGISTERS regs{};
    regs.reg_EAX = 0x7305;
    regs.reg_EBX = reinterpret_cast<DWORD_PTR>(&io);
    // Function 0x7305 requires 0xFFFF in CX; the sector range travels in the DISKIO block that EBX
    // points to.
    regs.reg_ECX = 0xFFFF;
    // DOS counts drives from 1 for A, so 'e' becomes 'E' and then 69 - 65 + 1 = 5.
    regs.reg_EDX = static_cast<DWORD_PTR>(std::toupper(static_cast<unsigned char>(letter)) - 'A' + 1);
    regs.reg_ESI = write ? DISKIO_WRITE_NORMAL_FILE_DATA : DISKIO_READ;
    // Carry is the DOS error flag. Setting it beforehand makes a request that DOS never carried
    // out count as failed, even if DeviceIoControl itself succeeds.
    regs.reg_Flags = CARRY_FLAG;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(vwin32, VWIN32_DIOC_DOS_DRIVEINFO, &regs, sizeof regs, &regs, sizeof regs,
                              &returned, nullptr);
    return ok && !(regs.reg_Flags & CARRY_FLAG) ? 0 : static_cast<DWORD>(-1);
}

DWORD AspiScsiDriveAccess::ReadSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD,
                                       BYTE* buffer) {
    return AbsoluteDiskIo(handle, letter, firstSector, count, buffer, false);
}

DWORD AspiScsiDriveAccess::WriteSectors(HANDLE handle, char letter, DWORD firstSector, WORD count, DWORD,
                                        const BYTE* buffer) {
    // The cast is needed because DISKIO has one pointer field for both directions; a write only
    // reads from the buffer.
    return AbsoluteDiskIo(handle, letter, firstSector, count, const_cast<BYTE*>(buffer), true);
}

// Turns the helper's true into the 0 that means success in this class, as UnlockVolume does.
DWORD AspiScsiDriveAccess::LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) {
    return LockLogicalVolume(vwin32, driveNumber, lockLevel, permissions) ? 0 : 1;
}

DWORD AspiScsiDriveAccess::UnlockVolume(HANDLE vwin32, BYTE driveNumber) {
    return UnlockLogicalVolume(vwin32, driveNumber) ? 0 : 1;
}
