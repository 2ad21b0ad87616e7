// Drive lock and eject: the NT family through file-system and storage control requests on a volume handle,
// Windows 9x/ME through the VWIN32 device's MS-DOS I/O-control services.
#pragma once

#include "windows.h"

// "\\.\X:" of a removable drive (read and write) or a CD-ROM (read only); any other type of drive, or a
// failed open, gives INVALID_HANDLE_VALUE with a line on the standard output.
HANDLE OpenVolume(char letter);
// The lock (or, with lock clear, unlock) request, tried 10 times 100 ms apart.
BOOL LockVolumeNt(HANDLE volume, BOOL lock);
BOOL DismountVolume(HANDLE volume);
BOOL AllowMediaRemoval(HANDLE volume);
BOOL EjectMedia(HANDLE volume);

// "\\.\vwin32", no access rights, no sharing, delete on close.
HANDLE OpenVwin32();
// Category 48h first, then 08h (Windows 95 knows only the older form).
BOOL LockLogicalVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, WORD permissions);
BOOL UnlockLogicalVolume(HANDLE vwin32, BYTE driveNumber);
// One media-lock request (operation 0 lock, 1 unlock, 2 get status). *locks gets the lock count the call
// returned (0 when it failed); *dosError the error in AX when it failed.
BOOL UnlockRemovableMedia(HANDLE vwin32, BYTE driveNumber, BYTE operation, BYTE* locks, WORD* dosError);
BOOL EjectRemovableMedia(HANDLE vwin32, BYTE driveNumber);

// True when the volume was released (and, with eject, ejected). The NT variant locks, dismounts and only
// then gives the lock back; a failed lock or dismount is a failure.
BOOL EjectVolumeNt(char letter, BOOL eject);
BOOL EjectVolume9x(char letter, BOOL eject);

// For a caller that writes raw sectors after the release: the volume locked and dismounted, still open; the
// lock holds until the handle is closed. INVALID_HANDLE_VALUE when the volume is in use.
HANDLE LockAndDismountVolumeNt(char letter);
