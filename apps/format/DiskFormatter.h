// The Media Format page's writer: finds each player drive's size and media kind through SCSI requests and
// writes the FAT volume head (partition sector, boot sector, two FATs, root directory) with raw sector
// writes through the drive access object. Internal flash gets the fixed layout of its nominal size; other
// media (memory cards) a layout computed from the capacity, the same volume the library gives a card.
#pragma once

#include "windows.h"

class ScsiDriveAccess;

inline constexpr WORD kUnknownSizeIndex = 0xFFFF;
inline constexpr WORD kLastSizeIndex = 32;  // 512 MB
inline constexpr BYTE kUnknownHostAdapter = 255;
inline constexpr int kDriveParametersCount = 10;  // drives the page holds
inline constexpr DWORD kFormatSectorSize = 512;   // the only sector size the layouts are made for

// Class 0 and 1 get the table layouts, class 16 the computed one.
inline constexpr BYTE kMediaClassOther = 0;
inline constexpr BYTE kMediaClassInternal = 1;
inline constexpr BYTE kMediaClassCard = 16;

struct DriveParameters {
    BYTE hostAdapter;  // ASPI host adapter (Windows 9x/ME), 255 when unknown
    WORD SizeIndex;    // 0 (8 MB) or i (16 x i MB) up to 32, 0xFFFF when unknown
    char volumeLabel[12];
    DWORD bootSector;  // disk sector of the boot sector: the hidden sectors and the partition start
    DWORD firstFat;    // boot sector + 1
    DWORD secondFat;   // first FAT + sectors per FAT
    DWORD end;         // first disk sector after the written area
    char driveLetter;  // upper case
    BYTE MediaClass;   // 1, 16 or 0
    DWORD blockCount;  // from READ CAPACITY
    DWORD blockSize;
    ScsiDriveAccess* access;
};

// drive: "E:". True when the drive's parameters were determined; the record is cleared first.
bool InitDriveParameters(DriveParameters& parameters, const char* drive, ScsiDriveAccess* access);
// Host adapter 255, size index 0xFFFF, empty label, the four sector numbers 0.
void ClearDriveParameters(DriveParameters& parameters);
// Writes the volume head (phase 7, progress per sector). Non-zero on success; 0 on any failure, including
// a drive with no layout (unknown size, a sector size other than 512, a disk the layout does not fit, on
// Windows 9x/ME a partition that does not start where the layout puts it).
BOOL WriteFatVolume(DriveParameters& parameters, HANDLE tickEvent);

// 8 -> 0, 16 x i -> i (i = 1 to 32), anything else 0xFFFF.
WORD SizeIndexFromExactMegabytes(DWORD megabytes);
// Rounded up to a power of two: 8 -> 0, 9..16 -> 1, 17..32 -> 2, 33..64 -> 4, ... 257..512 -> 32;
// below 8 or above 512, 0xFFFF.
WORD SizeIndexFromCapacity(ULONGLONG megabytes);
// Whole megabytes of block count x block size, without 32-bit overflow.
ULONGLONG CapacityMegabytes(DWORD blockCount, DWORD blockSize);
// INQUIRY byte 40 (entry byte 6): 1 -> 1; 16 to 19, 32 and 33 -> 16; anything else 0.
BYTE MediaClassFromInquiry(BYTE mediaType);
// The nominal size of an index (8, 16, 32, ... 512), 0 for an unknown index.
DWORD SizeIndexMegabytes(WORD sizeIndex);

// What the page shows for a size index: "No media" with "FAT16" when unknown, Start then disabled.
struct SizeIndexDisplay {
    bool noMedia;
    const char* fileSystem;  // "FAT12" for indexes 0 to 4, "FAT16" otherwise
};
SizeIndexDisplay DescribeSizeIndex(WORD sizeIndex);

// The volume WriteFatVolume would write, without writing. Sector numbers count from the disk's start.
struct FormatPlan {
    bool computed;           // class 16: the layout from the capacity
    BYTE fatBits;            // 12 or 16
    DWORD partitionStart;    // the boot sector
    DWORD partitionSectors;  // partition entry and boot sector total
    DWORD sectorsPerCluster;
    DWORD sectorsPerFat;
    DWORD firstFat;
    DWORD secondFat;
    DWORD rootDirectory;
    DWORD firstDataSector;
    DWORD clusters;
    bool writesPartitionSector;  // NT family only
    DWORD firstWritten;          // the sectors written are firstWritten .. endWritten - 1
    DWORD endWritten;
};

enum class FormatPlanResult {
    Ok,
    UnknownSize,    // no size index, or no layout for it
    BadSectorSize,  // a block size other than 512
    DoesNotFit,     // the disk's block count does not hold a sound volume of the layout
};

// ntFamily: whether the writes go through the NT volume (partition sector included) or VWIN32.
FormatPlanResult PlanFatVolume(const DriveParameters& parameters, bool ntFamily, FormatPlan& plan);
// The same for the running platform.
FormatPlanResult PlanFatVolume(const DriveParameters& parameters, FormatPlan& plan);
// "no layout" for every refusal, "" for Ok.
const char* FormatPlanResultText(FormatPlanResult result);
