// Which Windows the program runs on, and whether it may open the disks raw. Asked afresh at every use.
#pragma once

// The NT platform (Windows 2000 and XP).
bool IsWindowsNT();
// Version 4.0 to 4.10: Windows 95 and 98, not ME.
bool IsWindows9x();
// Version 4.90 and later 4.x: Windows ME.
bool IsWindowsMe();
// "\\.\c:" opens for reading and writing; on the NT family only an administrator may do that.
bool HasRawDiskAccess();
