#include "DiskFormatter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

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

namespace {

// "\\.\E:"
void VolumeName(char letter, char (&name)[8]) { std::snprintf(name, sizeof name, "\\\\.\\%c:", letter); }

void TraceCreateFileFailure() {
    char line[64];
    std::snprintf(line, sizeof line, "CreateFile failed with error: %d\n", static_cast<int>(GetLastError()));
    OutputDebugStringA(line);
}

HANDLE OpenVolumeForSectors(char letter) {
    char name[8];
    VolumeName(letter, name);
    HANDLE volume = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) TraceCreateFileFailure();
    return volume;
}

void ReadVolumeLabel(char letter, char (&label)[12]) {
    const char root[4] = {letter, ':', '\\', 0};
    char text[MAX_PATH + 1] = {};
    std::memset(label, 0, sizeof label);
    if (GetVolumeInformationA(root, text, sizeof text, nullptr, nullptr, nullptr, nullptr, 0)) {
        std::memcpy(label, text, std::min(std::strlen(text), sizeof label - 1));
    }
}

using Sector = std::array<BYTE, kFormatSectorSize>;

// Disk sector s of the planned volume head.
void BuildPlannedSector(const DriveParameters& p, const FormatPlan& plan, DWORD s, Sector& out) {
    out.fill(0);
    const std::span<std::uint8_t, kvmp3::kSectorSize> sector(out);
    if (!plan.computed) {
        // Past the row's last head sector (the 128 MB row) everything is zero.
        kvmp3::BuildHeadSector(p.SizeIndex + kTableSizeCodeOffset, plan.partitionSectors, s, sector);
        return;
    }
    kvmp3::CardVolumeLayout layout{plan.fatBits, plan.sectorsPerFat, plan.partitionSectors, plan.clusters};
    if (s == 0) {
        kvmp3::BuildCardPartitionSector(layout, sector);
    } else if (s == plan.partitionStart) {
        kvmp3::BuildCardBootSector(layout, sector);
    } else if (s == plan.firstFat || s == plan.secondFat) {
        kvmp3::BuildCardFirstFatSector(layout, sector);
    }
}

// Windows 9x/ME counts absolute sectors from the volume's start: the volume there must be the partition the
// layout puts its boot sector at, or every sector would land off by the difference.
bool VolumeStartsAtPlannedBoot(const Sector& volumeFirstSector, const FormatPlan& plan) {
    kvmp3::BootSector boot;
    std::memcpy(&boot, volumeFirstSector.data(), sizeof boot);
    return boot.signature == kvmp3::kSectorSignature && boot.bytesPerSector == kFormatSectorSize &&
           boot.hiddenSectors == plan.partitionStart;
}

// The handle the sectors go through, locked for the whole run.
class SectorWriter {
  public:
    SectorWriter(const DriveParameters& p, bool ntFamily) : p_(p), nt_(ntFamily) {}
    ~SectorWriter() { Close(); }
    SectorWriter(const SectorWriter&) = delete;
    SectorWriter& operator=(const SectorWriter&) = delete;

    bool Open() {
        if (nt_) {
            handle_ = OpenVolumeForSectors(p_.driveLetter);
            if (handle_ == INVALID_HANDLE_VALUE) return false;
            // Held until the handle closes, so the file system neither writes over the new head from what
            // it cached nor mounts the half-written volume.
            return LockVolumeNt(handle_, TRUE) && DismountVolume(handle_);
        }
        handle_ = OpenVwin32();
        if (handle_ == INVALID_HANDLE_VALUE) {
            TraceCreateFileFailure();
            return false;
        }
        locked_ = p_.access->LockVolume(handle_, DriveNumber(), 0, 0) == 0;
        return locked_;
    }
    // Disk sector numbers; Windows 9x/ME takes them from the volume's start.
    bool Read(DWORD diskSector, Sector& data, const FormatPlan& plan) {
        return p_.access->ReadSectors(handle_, p_.driveLetter, Address(diskSector, plan), 1,
                                      kFormatSectorSize, data.data()) == 0;
    }
    bool Write(DWORD diskSector, const Sector& data, const FormatPlan& plan) {
        return p_.access->WriteSectors(handle_, p_.driveLetter, Address(diskSector, plan), 1,
                                       kFormatSectorSize, data.data()) == 0;
    }
    void Close() {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        if (locked_) p_.access->UnlockVolume(handle_, DriveNumber());
        locked_ = false;
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

  private:
    BYTE DriveNumber() const { return static_cast<BYTE>(p_.driveLetter - 'A' + 1); }
    DWORD Address(DWORD diskSector, const FormatPlan& plan) const {
        return nt_ ? diskSector : diskSector - plan.partitionStart;
    }

    const DriveParameters& p_;
    bool nt_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool locked_ = false;
};

BOOL WriteFatVolume(DriveParameters& p, HANDLE tickEvent, bool ntFamily) {
    KvMp3SetPhase(kCreatingFatPhase, 0, tickEvent);
    FormatPlan plan;
    if (!p.access || PlanFatVolume(p, ntFamily, plan) != FormatPlanResult::Ok) return FALSE;
    SectorWriter writer(p, ntFamily);
    if (!writer.Open()) return FALSE;
    const double step = 100.0 / (plan.endWritten - plan.firstWritten);
    Sector existing;
    Sector sector;
    for (DWORD s = plan.firstWritten; s < plan.endWritten; ++s) {
        if (!writer.Read(s, existing, plan)) return FALSE;
        if (!ntFamily && s == plan.firstWritten && !VolumeStartsAtPlannedBoot(existing, plan)) {
            OutputDebugStringA("The volume does not start where the layout puts its boot sector\n");
            return FALSE;
        }
        BuildPlannedSector(p, plan, s, sector);
        if (!writer.Write(s, sector, plan)) return FALSE;
        KvMp3SetProgress(step);
    }
    writer.Close();
    KvMp3SetPhase(kCreatingFatPhase, 100, tickEvent);
    return TRUE;
}

}  // namespace

bool InitDriveParameters(DriveParameters& p, const char* drive, ScsiDriveAccess* access) {
    ClearDriveParameters(p);
    p.driveLetter = 0;
    p.MediaClass = kMediaClassOther;
    p.blockCount = 0;
    p.blockSize = 0;
    p.access = access;
    if (!access || !drive || !std::isalpha(static_cast<unsigned char>(drive[0]))) return false;
    p.driveLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));

    PlayerDriveEntry entry{};
    const bool hasEntry = access->GetDriveEntry(p.driveLetter, reinterpret_cast<BYTE*>(&entry));
    const bool nt = IsWindowsNT();
    HANDLE volume = INVALID_HANDLE_VALUE;
    if (nt) {
        volume = OpenVolumeForSectors(p.driveLetter);
        if (volume == INVALID_HANDLE_VALUE) return false;
    } else {
        p.hostAdapter = hasEntry ? entry.hostAdapter : kUnknownHostAdapter;
    }
    p.MediaClass = MediaClassFromInquiry(hasEntry ? entry.vendorData[kInquiryMediaTypeByte - 36] : 0);
    p.SizeIndex = kUnknownSizeIndex;

    DWORD blocks = 0;
    DWORD blockSize = 0;
    if (access->ReadCapacity(volume, p.hostAdapter, &blocks, &blockSize) == 0) {
        p.blockCount = blocks;
        p.blockSize = blockSize;
        if (IsTableClass(p.MediaClass)) {
            BYTE inquiry[kInquiryLength] = {};
            if (access->Inquiry(volume, p.hostAdapter, inquiry) == 0) {
                const DWORD megabytes = inquiry[kInquirySizeByte] | (inquiry[kInquirySizeByte + 1] << 8);
                p.SizeIndex = SizeIndexFromExactMegabytes(megabytes);
            }
        } else {
            p.SizeIndex = SizeIndexFromCapacity(CapacityMegabytes(blocks, blockSize));
        }
    }
    ReadVolumeLabel(p.driveLetter, p.volumeLabel);

    FormatPlan plan;
    if (PlanFatVolume(p, nt, plan) == FormatPlanResult::Ok) {
        p.bootSector = plan.partitionStart;
        p.firstFat = plan.firstFat;
        p.secondFat = plan.secondFat;
        p.end = plan.endWritten;
    }
    if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    return true;
}

BOOL WriteFatVolume(DriveParameters& parameters, HANDLE tickEvent) {
    return WriteFatVolume(parameters, tickEvent, IsWindowsNT());
}
