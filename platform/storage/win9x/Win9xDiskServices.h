// The Windows 95/98/ME disk services of a machine: the VWIN32 device ("\\.\vwin32", its MS-DOS block-device
// controls and absolute disk transfers over the machine's volumes) and the ASPI layer ("WNASPI32.DLL", one
// host adapter per SCSI disk). Both work on the machine's device files: a volume as "X:" (volume controls,
// transfers from the volume's first sector), a disk as "PhysicalDriveN" (SCSI pass-through, which the disk
// hands to its adapter's target).
#pragma once

#include "Win32System.h"

namespace win9x {

// Adds "\\.\vwin32" on the Windows 9x flavours (the NT family has no such device).
void InstallVwin32Device(win32::System& system);
// Adds "WNASPI32.DLL" with its two exports to the machine's modules.
void RegisterAspiModule(win32::System& system);

}  // namespace win9x
