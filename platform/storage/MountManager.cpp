// Drive letters. On the NT family the mount manager gives a new removable volume the letter it had before
// (SYSTEM\MountedDevices remembers it by the volume's unique id) or the first free one from D:, and the
// disk's Enum key gets the ParentIdPrefix the unique id carries. Windows 9x keeps the letter in the disk's
// ENUM key (CurrentDriveLetterAssignment, with the Int13 entries beside it).
#include <algorithm>
#include <cstdio>

#include "Registry.h"
#include "StorageInternal.h"

namespace storage::detail {

namespace {

constexpr const char* kMountedDevices = "SYSTEM\\MountedDevices";
// Part of the unique id that stored letters are matched against, so a different text would make
// remembered volumes look new.
constexpr const char* kVolumeClassGuid = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

// Weak pointers let a volume die with its owners. Dead entries stay until AssignDriveLetter sweeps
// them, so readers must lock() each one and test the result.
struct VolumeTable {
    std::mutex mutex;
    std::vector<std::weak_ptr<VolumeState>> volumes;
};

// FNV-1a over the lowercased text, so paths that differ in case alone give the same number. The
// result must stay stable, since ids built from it are stored in the registry and compared later.
uint32_t Fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return h;
}

// The prefix Windows gives the children of a device whose ids are unique only below it.
std::string ParentIdPrefix(const std::string& diskInstancePath) {
    // A path with three backslashes gives depth 8 and a text like 8&1a2b3c4d&0. The same path
    // gives the same prefix again, which is how a returning disk finds its old letter.
    const int depth =
        static_cast<int>(std::count(diskInstancePath.begin(), diskInstancePath.end(), '\\')) + 5;
    char text[32];
    std::snprintf(text, sizeof text, "%d&%x&0", depth, Fnv1a(diskInstancePath));
    return text;
}

// Adds a zero byte after each character, which is UTF-16LE for ASCII text alone: "D" becomes 44
// 00. There is no terminator, and the comparison with stored data relies on that.
std::vector<uint8_t> Utf16Bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

bool LetterFree(nt::Kernel& kernel, char letter) {
    // letter must be 'A' to 'Z': 'D' tests bit 3, mask 8. The link is tested as well, since a
    // letter can be linked without being mounted here, as happens for the system volume.
    if (kernel.System().LogicalDrives() & (1u << (letter - 'A'))) return false;
    const std::u16string link = u"\\DosDevices\\" + nt::Widen(std::string(1, letter) + ":");
    return !kernel.SymbolicLinkTarget(link);
}

}  // namespace

// Picks a letter, links it to deviceName, records and mounts it, and enters the volume in the
// table. Returns 0 when no letter is free, before the link, the mount or the table entry is made.
char AssignDriveLetter(nt::Kernel& kernel, const std::shared_ptr<VolumeState>& shared,
                       const std::u16string& deviceName) {
    VolumeState& state = *shared;
    win32::RegistryStore& reg = kernel.System().Registry();
    const auto hklm = win32::RegistryRoot::LocalMachine;
    char letter = 0;
    std::string uniqueId;
    // The system volume gets C: without a search, a registry record or a mount, and state.disk is
    // not touched on its path.
    if (state.systemVolume) {
        letter = 'C';
    } else {
        const std::string diskKey = kernel.EnumKeyPath(state.disk->pdo);
        const std::string prefix = ParentIdPrefix(diskKey);
        uniqueId = std::string("\\??\\STORAGE#RemovableMedia#") + prefix + "&RM#" + kVolumeClassGuid;
        if (kernel.IsNt()) {
            reg.SetString(hklm, diskKey, "ParentIdPrefix", prefix);
            // The letter this volume had before, when it is free.
            if (auto key = reg.Open(hklm, kMountedDevices)) {
                const std::vector<uint8_t> id = Utf16Bytes(uniqueId);
                for (const auto& value : reg.Values(key)) {
                    if (value.name.size() == 14 && value.name.rfind("\\DosDevices\\", 0) == 0 &&
                        value.data == id) {
                        const char remembered =
                            static_cast<char>(std::toupper(static_cast<unsigned char>(value.name[12])));
                        // The loop goes on after a hit, so of several free letters with this id
                        // the last one wins.
                        if (remembered >= 'D' && remembered <= 'Z' && LetterFree(kernel, remembered))
                            letter = remembered;
                    }
                }
            }
        }
        for (char c = 'D'; !letter && c <= 'Z'; ++c) {
            if (LetterFree(kernel, c)) letter = c;
        }
        if (!letter) return 0;
    }
    const std::u16string link = u"\\DosDevices\\" + nt::Widen(std::string(1, letter) + ":");
    UNICODE_STRING linkName, target;
    RtlInitUnicodeString(&linkName, reinterpret_cast<PCWSTR>(link.c_str()));
    RtlInitUnicodeString(&target, reinterpret_cast<PCWSTR>(deviceName.c_str()));
    IoCreateSymbolicLink(&linkName, &target);
    {
        // ListVolumes and ReleaseDriveLetter use the letter under the same mutex.
        std::lock_guard lock(state.mutex);
        state.letter = letter;
    }
    if (!state.systemVolume) {
        if (kernel.IsNt()) {
            const std::vector<uint8_t> id = Utf16Bytes(uniqueId);
            // Replaces what the letter was recorded for. If an absent volume had D: before, its
            // claim ends here.
            reg.SetBinary(hklm, kMountedDevices, std::string("\\DosDevices\\") + letter + ":", id);
            char volumeName[80];
            std::snprintf(volumeName, sizeof volumeName, "\\??\\Volume{%08x-0000-11d0-94f2-00a0c91efb8b}",
                          Fnv1a(uniqueId));
            reg.SetBinary(hklm, kMountedDevices, volumeName, id);
        } else {
            const std::string diskKey = kernel.EnumKeyPath(state.disk->pdo);
            reg.SetString(hklm, diskKey, "CurrentDriveLetterAssignment", std::string(1, letter));
            const uint8_t zero[1] = {0};
            reg.SetBinary(hklm, diskKey, "Int13", zero);
            reg.SetBinary(hklm, diskKey, "PModeInt13", zero);
        }
        kernel.System().MountDrive(letter, MakeVolumeFiles(shared));
    }
    auto& table = kernel.ExecutiveData<VolumeTable>();
    std::lock_guard lock(table.mutex);
    table.volumes.erase(
        std::remove_if(table.volumes.begin(), table.volumes.end(), [](const auto& w) { return w.expired(); }),
        table.volumes.end());
    table.volumes.push_back(shared);
    return letter;
}

// The letter is taken and zeroed in one locked step, so a second call finds 0 and returns. The
// registry entries stay, which lets the volume get the same letter back.
void ReleaseDriveLetter(nt::Kernel& kernel, VolumeState& state) {
    char letter;
    {
        std::lock_guard lock(state.mutex);
        letter = state.letter;
        state.letter = 0;
    }
    if (!letter) return;
    const std::u16string link = u"\\DosDevices\\" + nt::Widen(std::string(1, letter) + ":");
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, reinterpret_cast<PCWSTR>(link.c_str()));
    IoDeleteSymbolicLink(&linkName);
    if (!state.systemVolume) kernel.System().UnmountDrive(letter);
}

}  // namespace storage::detail

namespace storage {

void InstallStorageStack(nt::Kernel& kernel) {
    // Images are registered by service name first, because the install and load steps below refer
    // to those names.
    kernel.RegisterDriverImage(kUsbStorageService, detail::UsbStorDriverEntry);
    kernel.RegisterDriverImage(kDiskService, detail::DiskDriverEntry);
    kernel.RegisterDriverImage(kVolumeManagerService, detail::VolumeManagerDriverEntry);
    const nt::DeviceClass diskDrives{"DiskDrive", "{4D36E967-E325-11CE-BFC1-08002BE10318}"};
    kernel.InstallDriver({kGenericDiskId, kDiskService, diskDrives, "Disk drive"});
    // The system's own hard disk holds C: and the disk class's first driver key; Windows 9x lists it in ENUM.
    const std::string driverKey = kernel.ReserveDriverKey(diskDrives);
    if (!kernel.IsNt()) {
        win32::RegistryStore& reg = kernel.System().Registry();
        const auto hklm = win32::RegistryRoot::LocalMachine;
        const std::string key =
            "Enum\\ESDI\\GENERIC_IDE__DISK_TYPE47_\\MF&CHILD0000&PCI&VEN_8086&DEV_7111&BUS_00";
        reg.SetString(hklm, key, "HardwareID", "GENERIC_IDE__DISK_TYPE47_,GenDisk");
        reg.SetString(hklm, key, "Class", diskDrives.name);
        reg.SetString(hklm, key, "Driver", driverKey);
        reg.SetString(hklm, key, "DeviceDesc", "GENERIC IDE  DISK TYPE47");
        reg.SetString(hklm, key, "CurrentDriveLetterAssignment", "C");
    }
    kernel.LoadDriver(kVolumeManagerService);
}

std::vector<VolumeSummary> ListVolumes(nt::Kernel& kernel) {
    // Strong pointers are collected under the table's lock and used after its release: the medium
    // check below may send commands and wait, and would otherwise hold up AssignDriveLetter.
    std::vector<std::shared_ptr<detail::VolumeState>> volumes;
    {
        auto& table = kernel.ExecutiveData<detail::VolumeTable>();
        std::lock_guard lock(table.mutex);
        for (const auto& w : table.volumes) {
            if (auto v = w.lock()) volumes.push_back(std::move(v));
        }
    }
    std::vector<VolumeSummary> list;
    for (const auto& v : volumes) {
        VolumeSummary s;
        detail::DiskFdo* disk;
        {
            std::lock_guard lock(v->mutex);
            s.letter = v->letter;
            s.deviceName = nt::Narrow(v->deviceName);
            disk = v->disk;
        }
        // A released volume can linger in the table while something still holds it; letter 0 marks
        // it.
        if (!s.letter) continue;
        s.driveType = v->systemVolume ? DRIVE_FIXED : DRIVE_REMOVABLE;
        if (disk) {
            // Refreshes the fields read below. It is not forced, so a listing soon after the last
            // look sends nothing. The status is dropped because mediumPresent carries the outcome.
            detail::DiskCheckMedium(*disk, false);
            s.vendor = detail::InquiryText(disk->inquiry.VendorId, 8);
            s.product = detail::InquiryText(disk->inquiry.ProductId, 16);
            s.revision = detail::InquiryText(disk->inquiry.ProductRevisionLevel, 4);
            s.mediumPresent = disk->mediumPresent;
            // The size of the partition, not of the disk, multiplied in 64 bits.
            s.bytes = disk->mediumPresent ? ULONGLONG{disk->partitionSectors} * disk->sectorSize : 0;
            s.diskPdo = disk->pdo;
        } else if (v->systemVolume) {
            s.mediumPresent = true;
        }
        list.push_back(std::move(s));
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
    return list;
}

}  // namespace storage
