#include "DiskFormatter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "CardVolume.h"
#include "FatLayout.h"
#include "KvMp3.h"
#include "PlatformTests.h"
#include "ScsiDriveAccess.h"
#include "VolumeLock.h"

namespace {

constexpr DWORD kTableSizeCodeOffset = 3;  // size index i is the layout row of size code i + 3
constexpr WORD k128MegabyteIndex = 8;
constexpr DWORD k128MegabyteWrittenEnd = 160;  // that row's last head sector (127) would leave its root short
constexpr DWORD kCreatingFatPhase = 7;
constexpr int kInquiryLength = 96;
constexpr int kInquiryMediaTypeByte = 40;
constexpr int kInquirySizeByte = 41;  // 16 bits, turned to host order by the access object

constexpr bool IsTableClass(BYTE mediaClass) { return mediaClass != kMediaClassCard; }

FormatPlanResult PlanTableVolume(const DriveParameters& p, bool ntFamily, FormatPlan& plan) {
    const kvmp3::SizeCode code = p.SizeIndex + kTableSizeCodeOffset;
    const std::optional<kvmp3::FatLayout> layout = kvmp3::GetFatLayout(code);
    if (!layout) return FormatPlanResult::UnknownSize;
    const DWORD end = p.SizeIndex == k128MegabyteIndex ? k128MegabyteWrittenEnd : layout->lastHeadSector;
    // The partition runs from the row's start to the disk's end; it must be a sound volume of the row's FAT.
    if (p.blockCount <= std::max(layout->partitionStart, end)) return FormatPlanResult::DoesNotFit;
    const DWORD partitionSectors = p.blockCount - layout->partitionStart;
    if (!kvmp3::FitsFatLayout(code, partitionSectors)) return FormatPlanResult::DoesNotFit;

    plan.computed = false;
    plan.fatBits = layout->fatBits;
    plan.partitionStart = layout->partitionStart;
    plan.partitionSectors = partitionSectors;
    plan.sectorsPerCluster = layout->sectorsPerCluster;
    plan.sectorsPerFat = layout->fatSectors;
    plan.firstFat = layout->fat1;
    plan.secondFat = layout->fat2;
    plan.rootDirectory = layout->rootDirectory;
    plan.firstDataSector = layout->firstDataSector;
    plan.clusters =
        (partitionSectors - (layout->firstDataSector - layout->partitionStart)) / layout->sectorsPerCluster;
    plan.writesPartitionSector = ntFamily;
    plan.firstWritten = ntFamily ? 0 : layout->partitionStart;
    plan.endWritten = end;
    return FormatPlanResult::Ok;
}

FormatPlanResult PlanComputedVolume(const DriveParameters& p, bool ntFamily, FormatPlan& plan) {
    // The card's own layout, so a card formatted here and one formatted by the library are the same volume.
    const std::optional<kvmp3::CardVolumeLayout> layout = kvmp3::PlanCardVolume(p.blockCount);
    if (!layout) return FormatPlanResult::DoesNotFit;
    plan.computed = true;
    plan.fatBits = layout->fatBits;
    plan.partitionStart = kvmp3::kCardPartitionStart;
    plan.partitionSectors = layout->partitionSectors;
    plan.sectorsPerCluster = kvmp3::kCardSectorsPerCluster;
    plan.sectorsPerFat = layout->fatSectors;
    plan.firstFat = kvmp3::kCardFirstFatSector;
    plan.secondFat = layout->SecondFatSector();
    plan.rootDirectory = layout->RootDirectorySector();
    plan.firstDataSector = layout->HeadSectors();
    plan.clusters = layout->clusters;
    plan.writesPartitionSector = ntFamily;
    plan.firstWritten = ntFamily ? 0 : kvmp3::kCardPartitionStart;
    plan.endWritten = layout->HeadSectors();
    return FormatPlanResult::Ok;
}

}  // namespace

WORD SizeIndexFromExactMegabytes(DWORD megabytes) {
    if (megabytes == 8) return 0;
    if (megabytes == 0 || megabytes % 16 != 0 || megabytes / 16 > kLastSizeIndex) return kUnknownSizeIndex;
    return static_cast<WORD>(megabytes / 16);
}

WORD SizeIndexFromCapacity(ULONGLONG megabytes) {
    if (megabytes < 8 || megabytes > 512) return kUnknownSizeIndex;
    if (megabytes == 8) return 0;
    ULONGLONG rounded = 16;
    while (rounded < megabytes) rounded *= 2;
    return static_cast<WORD>(rounded / 16);
}

ULONGLONG CapacityMegabytes(DWORD blockCount, DWORD blockSize) {
    return ULONGLONG{blockCount} * blockSize / (1024 * 1024);
}

BYTE MediaClassFromInquiry(BYTE mediaType) {
    switch (mediaType) {
        case 1:
            return kMediaClassInternal;
        case 16:
        case 17:
        case 18:
        case 19:
        case 32:
        case 33:
            return kMediaClassCard;
        default:
            return kMediaClassOther;
    }
}

DWORD SizeIndexMegabytes(WORD sizeIndex) {
    if (sizeIndex > kLastSizeIndex) return 0;
    return sizeIndex == 0 ? 8 : DWORD{sizeIndex} * 16;
}

SizeIndexDisplay DescribeSizeIndex(WORD sizeIndex) {
    if (sizeIndex > kLastSizeIndex) return {true, "FAT16"};
    return {false, sizeIndex <= 4 ? "FAT12" : "FAT16"};
}

FormatPlanResult PlanFatVolume(const DriveParameters& parameters, bool ntFamily, FormatPlan& plan) {
    plan = FormatPlan{};
    if (parameters.SizeIndex > kLastSizeIndex) return FormatPlanResult::UnknownSize;
    if (parameters.blockSize != kFormatSectorSize) return FormatPlanResult::BadSectorSize;
    return IsTableClass(parameters.MediaClass) ? PlanTableVolume(parameters, ntFamily, plan)
                                               : PlanComputedVolume(parameters, ntFamily, plan);
}

FormatPlanResult PlanFatVolume(const DriveParameters& parameters, FormatPlan& plan) {
    return PlanFatVolume(parameters, IsWindowsNT(), plan);
}

const char* FormatPlanResultText(FormatPlanResult result) {
    return result == FormatPlanResult::Ok ? "" : "no layout";
}

void ClearDriveParameters(DriveParameters& parameters) {
    parameters.hostAdapter = kUnknownHostAdapter;
    parameters.SizeIndex = kUnknownSizeIndex;
    std::memset(parameters.volumeLabel, 0, sizeof parameters.volumeLabel);
    parameters.bootSector = 0;
    parameters.firstFat = 0;
    parameters.secondFat = 0;
    parameters.end = 0;
}

bool InitDriveParameters(DriveParameters& parameters, const char* drive, ScsiDriveAccess* access) {
    (void)parameters;
    (void)drive;
    (void)access;
    return false;
}

BOOL WriteFatVolume(DriveParameters& parameters, HANDLE tickEvent) {
    (void)parameters;
    (void)tickEvent;
    return FALSE;
}
