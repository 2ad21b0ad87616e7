/*
 * Locks, dismounts and ejects removable volumes, on NT through control codes on a volume handle
 * and on Windows 9x through DOS calls sent to VWIN32. EjectVolumeNt and EjectVolume9x run the
 * whole sequence, and the smaller functions are its steps. Each sequence takes the volume lock
 * first and gives it back last, before the handle is closed.
 */
#include "VolumeLock.h"

#include <cctype>
#include <cstdio>

#include "StandardOutput.h"
#include "vwin32.h"
#include "winioctl.h"

namespace {

// Ten tries with 100 ms after each: a volume that stays in use costs about a second before the
// lock fails.
constexpr int kLockTries = 10;
constexpr DWORD kLockRetryMs = 100;
constexpr DWORD kDosIoctl = 0x440D;

BOOL Control(HANDLE volume, DWORD code, void* in = nullptr, DWORD inLength = 0) {
    DWORD returned = 0;
    return DeviceIoControl(volume, code, in, inLength, nullptr, 0, &returned, nullptr);
}

// Int 21h 440Dh through VWIN32; false when the call or the carry bit says so, with AX in *dosError.
BOOL DosIoctl(HANDLE vwin32, DIOC_REGISTERS* regs, WORD* dosError = nullptr) {
    regs->reg_EAX = kDosIoctl;
    regs->reg_Flags = CARRY_FLAG;  // a call that never runs must not look like a success
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, regs, sizeof *regs, regs, sizeof *regs,
                              &returned, nullptr);
    if (ok && !(regs->reg_Flags & CARRY_FLAG)) return TRUE;
    // Error 0 means that the DeviceIoControl call itself failed and DOS gave no code. On success
    // *dosError is not written.
    if (dosError) *dosError = ok ? static_cast<WORD>(regs->reg_EAX & 0xFFFF) : 0;
    return FALSE;
}

}  // namespace

// Accepts removable and CD-ROM drives only; CD-ROMs are opened for reading alone. The type query
// takes the root form "E:\", the open takes the device form "\\.\E:". The caller closes the
// handle.
HANDLE OpenVolume(char letter) {
    char root[] = {letter, ':', '\\', 0};
    UINT type = GetDriveTypeA(root);
    DWORD access = 0;
    if (type == DRIVE_REMOVABLE) {
        access = GENERIC_READ | GENERIC_WRITE;
    } else if (type == DRIVE_CDROM) {
        access = GENERIC_READ;
    } else {
        StandardPrintf("Cannot eject.  Drive type is incorrect.\n");
        return INVALID_HANDLE_VALUE;
    }
    char name[8];
    std::snprintf(name, sizeof name, "\\\\.\\%c:", letter);
    HANDLE volume =
        CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        StandardPrintf("Error %d: %s\n", static_cast<int>(GetLastError()), "CreateFile");
    return volume;
}

BOOL LockVolumeNt(HANDLE volume, BOOL lock) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (Control(volume, lock ? FSCTL_LOCK_VOLUME : FSCTL_UNLOCK_VOLUME)) return TRUE;
        Sleep(kLockRetryMs);
    }
    return FALSE;
}

BOOL DismountVolume(HANDLE volume) { return Control(volume, FSCTL_DISMOUNT_VOLUME); }

BOOL AllowMediaRemoval(HANDLE volume) {
    PREVENT_MEDIA_REMOVAL pmr{};
    pmr.PreventMediaRemoval = FALSE;
    return Control(volume, IOCTL_STORAGE_MEDIA_REMOVAL, &pmr, sizeof pmr);
}

BOOL EjectMedia(HANDLE volume) { return Control(volume, IOCTL_STORAGE_EJECT_MEDIA); }

HANDLE OpenVwin32() {
    return CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

BOOL LockLogicalVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions) {
    // The newer form is tried first, then the old one for systems that do not know it. The
    // registers are rebuilt each time because a failed call may have overwritten them.
    for (WORD form : {DOS_IOCTL_LOCK_LOGICAL_VOLUME, DOS_IOCTL_LOCK_LOGICAL_VOLUME_OLD}) {
        DIOC_REGISTERS regs{};
        // The level goes in BH and the drive in BL: level 1 on drive 5 (E) gives 0x0105.
        regs.reg_EBX = (static_cast<DWORD>(lockLevel) << 8) | driveNumber;
        regs.reg_ECX = form;
        regs.reg_EDX = permissions;
        if (DosIoctl(vwin32, &regs)) return TRUE;
    }
    return FALSE;
}

BOOL UnlockLogicalVolume(HANDLE vwin32, BYTE driveNumber) {
    for (WORD form : {DOS_IOCTL_UNLOCK_LOGICAL_VOLUME, DOS_IOCTL_UNLOCK_LOGICAL_VOLUME_OLD}) {
        DIOC_REGISTERS regs{};
        regs.reg_EBX = driveNumber;
        regs.reg_ECX = form;
        if (DosIoctl(vwin32, &regs)) return TRUE;
    }
    return FALSE;
}

BOOL UnlockRemovableMedia(HANDLE vwin32, BYTE driveNumber, BYTE operation, BYTE* locks, WORD* dosError) {
    // Cleared first: a failed call leaves no lock count behind to be acted on.
    PARAMBLOCK block{};
    block.bOperation = operation;
    DIOC_REGISTERS regs{};
    regs.reg_EBX = driveNumber;
    regs.reg_ECX = DOS_IOCTL_LOCK_MEDIA;
    regs.reg_EDX = reinterpret_cast<DWORD_PTR>(&block);
    WORD error = 0;
    BOOL ok = DosIoctl(vwin32, &regs, &error);
    if (locks) *locks = ok ? block.bNumLocks : 0;
    if (dosError) *dosError = ok ? 0 : error;
    return ok;
}

BOOL EjectRemovableMedia(HANDLE vwin32, BYTE driveNumber) {
    DIOC_REGISTERS regs{};
    regs.reg_EBX = driveNumber;
    regs.reg_ECX = DOS_IOCTL_EJECT_MEDIA;
    return DosIoctl(vwin32, &regs);
}

// On success the lock is still held and lasts no longer than the handle, so the caller keeps it
// open while it needs the volume and then closes it.
HANDLE LockAndDismountVolumeNt(char letter) {
    HANDLE volume = OpenVolume(letter);
    if (volume == INVALID_HANDLE_VALUE) return volume;
    if (!LockVolumeNt(volume, TRUE) || !DismountVolume(volume)) {
        CloseHandle(volume);
        return INVALID_HANDLE_VALUE;
    }
    return volume;
}

// The result covers the lock, the dismount and the close. A failed eject does not change it, and
// with eject FALSE the volume is only dismounted.
BOOL EjectVolumeNt(char letter, BOOL eject) {
    HANDLE volume = OpenVolume(letter);
    if (volume == INVALID_HANDLE_VALUE) return FALSE;
    // The lock is the test that no other program holds the volume; it is held across the dismount so that
    // nobody opens the volume between the two.
    BOOL released = LockVolumeNt(volume, TRUE);
    if (released) {
        released = DismountVolume(volume);
        if (!released) StandardPrintf("Error %d: %s\n", static_cast<int>(GetLastError()), "DismountVolume");
        if (released && eject && AllowMediaRemoval(volume)) EjectMedia(volume);
        LockVolumeNt(volume, FALSE);
    }
    BOOL closed = CloseHandle(volume);
    return released && closed;
}

BOOL EjectVolume9x(char letter, BOOL eject) {
    HANDLE vwin32 = OpenVwin32();
    // DOS drive numbers start at 1 for A: 'e' becomes 'E', 69, and 69 - 64 = 5.
    BYTE drive = static_cast<BYTE>(std::toupper(static_cast<unsigned char>(letter)) - 64);
    if (!LockLogicalVolume(vwin32, drive, 0, 0)) {
        OutputDebugStringA("Volume is in use by another application\n");
        CloseHandle(vwin32);
        return FALSE;
    }
    BOOL result = TRUE;
    BYTE locks = 0;
    WORD error = 0;
    // Operation 2 asks for the number of media locks. The two tolerated errors mean that nothing
    // is locked or that the call is not supported; locks is then 0 and the loop below does
    // nothing.
    if (!UnlockRemovableMedia(vwin32, drive, 2, &locks, &error) && error != DOS_ERROR_VOLUME_NOT_LOCKED &&
        error != DOS_ERROR_INVALID_FUNCTION) {
        result = FALSE;
    }
    // Media can be locked more than once and operation 1 removes one lock per call, so a count of
    // 2 takes two calls. The first failure stops the loop and prevents the eject.
    for (BYTE i = 0; result && i < locks; ++i) {
        if (!UnlockRemovableMedia(vwin32, drive, 1, nullptr, nullptr)) result = FALSE;
    }
    if (!result) OutputDebugStringA("Could not unlock media from drive \n");
    if (result && eject && !EjectRemovableMedia(vwin32, drive)) {
        OutputDebugStringA("Could not eject media from drive\n");
        result = FALSE;
    }
    // Reached on failure as well, so a volume lock taken above is given back on every path.
    UnlockLogicalVolume(vwin32, drive);
    CloseHandle(vwin32);
    return result;
}
