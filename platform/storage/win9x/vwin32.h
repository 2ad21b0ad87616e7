// The Windows 95/98/ME VWIN32 device ("\\.\vwin32"): MS-DOS services reached through DeviceIoControl.
// Control 1 runs int 21h function 440Dh (generic block-device I/O control), control 6 int 21h function 7305h
// (absolute disk read and write). The register record and the transfer block hold addresses, so on this
// host their slots are pointer-sized.
#pragma once

#include "windef.h"

#define VWIN32_DIOC_DOS_IOCTL 1
#define VWIN32_DIOC_DOS_INT25 2
#define VWIN32_DIOC_DOS_INT26 3
#define VWIN32_DIOC_DOS_INT13 4
#define VWIN32_DIOC_DOS_DRIVEINFO 6

#define CARRY_FLAG 0x0001

typedef struct _DIOC_REGISTERS {
    DWORD_PTR reg_EBX;
    DWORD_PTR reg_EDX;
    DWORD_PTR reg_ECX;
    DWORD_PTR reg_EAX;
    DWORD_PTR reg_EDI;
    DWORD_PTR reg_ESI;
    DWORD_PTR reg_Flags;
} DIOC_REGISTERS, *PDIOC_REGISTERS;
static_assert(sizeof(DIOC_REGISTERS) == 7 * sizeof(DWORD_PTR));

// Function 7305h's transfer block (DS:EBX).
#pragma pack(push, 1)
typedef struct _DISKIO {
    DWORD dwStartSector;
    WORD wSectors;
    DWORD_PTR dwBuffer;
} DISKIO, *PDISKIO;
#pragma pack(pop)
static_assert(sizeof(DISKIO) == 6 + sizeof(DWORD_PTR));

// Function 440Dh minor 48h: lock, unlock or query removable media (DS:EDX).
typedef struct _PARAMBLOCK {
    BYTE bOperation;  // 0 lock, 1 unlock, 2 get status
    BYTE bNumLocks;
} PARAMBLOCK, *PPARAMBLOCK;

// 440Dh categories and minor codes in CX: category 48h is the FAT32-aware form, 08h the older one.
#define DOS_IOCTL_LOCK_LOGICAL_VOLUME 0x484A
#define DOS_IOCTL_LOCK_LOGICAL_VOLUME_OLD 0x084A
#define DOS_IOCTL_UNLOCK_LOGICAL_VOLUME 0x486A
#define DOS_IOCTL_UNLOCK_LOGICAL_VOLUME_OLD 0x086A
#define DOS_IOCTL_LOCK_MEDIA 0x0848
#define DOS_IOCTL_EJECT_MEDIA 0x0849

// Function 7305h's SI: write with the kind of data written.
#define DISKIO_READ 0x0000
#define DISKIO_WRITE_NORMAL_FILE_DATA 0x6001

// MS-DOS error codes returned in AX with the carry set.
#define DOS_ERROR_INVALID_FUNCTION 0x0001
#define DOS_ERROR_ACCESS_DENIED 0x0005
#define DOS_ERROR_INVALID_DRIVE 0x000F
#define DOS_ERROR_WRITE_PROTECT 0x0013
#define DOS_ERROR_NOT_READY 0x0015
#define DOS_ERROR_SECTOR_NOT_FOUND 0x001B
#define DOS_ERROR_WRITE_FAULT 0x001D
#define DOS_ERROR_READ_FAULT 0x001E
#define DOS_ERROR_GEN_FAILURE 0x001F
#define DOS_ERROR_VOLUME_NOT_LOCKED 0x00B0
#define DOS_ERROR_VOLUME_LOCKED 0x00B1
#define DOS_ERROR_NOT_REMOVABLE 0x00B2
#define DOS_ERROR_LOCK_COUNT_EXCEEDED 0x00B4
#define DOS_ERROR_EJECT_FAILED 0x00B5
