// Inside the storage stack. Which file owns what:
//   UsbStor.cpp      USBSTOR: the FDO on the bulk-only interface, bulk-only transport, a disk PDO per LUN
//   Disk.cpp         the disk class FDO: media state, SRBs and their status, transfers, storage requests
//   Volume.cpp       volume devices: raw sector I/O, file-system controls, the sector device and the
//                    drive's file system a letter serves
//   MountManager.cpp drive letters, symbolic links and the registry entries the drive finders read
//   Stack.cpp        driver images, installation, the recognizer hook, helpers shared by the files
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriverSupport.h"
#include "FileSystem.h"
#include "Kernel.h"
#include "StorageStack.h"
#include "srb.h"
#include "wdm.h"
#include "winioctl.h"

namespace storage::detail {

constexpr ULONG kStorageTag = 0x726F7453;  // "Stor"

// Every device extension of the stack begins with its kind.
enum class Kind : ULONG {
    UsbStorFdo = 0x46535355,
    UsbStorPdo = 0x50535355,
    DiskFdo = 0x4B534944,
    Volume = 0x4C4F56
};
struct ExtensionHeader {
    Kind kind;
};
template <class T>
T* ExtensionOf(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    auto* h = static_cast<ExtensionHeader*>(device->DeviceExtension);
    return h->kind == T::kKind ? static_cast<T*>(device->DeviceExtension) : nullptr;
}

// ---- helpers (Stack.cpp)
using nt::CompleteIrp;
using nt::ForwardAndWait;
using nt::PassDown;
using nt::PassDownPower;
// A power request to a PDO at the bottom of its stack.
NTSTATUS CompletePdoPower(PIRP irp);
// Strings the PnP manager frees: one string, or a multi-string.
PWSTR PoolString(const std::u16string& text);
PWSTR PoolMultiString(const std::vector<std::u16string>& texts);
// A synchronous device control to another device; *returned gets IoStatus.Information.
NTSTATUS SyncDeviceControl(PDEVICE_OBJECT target, ULONG code, PVOID in, ULONG inLength, PVOID out,
                           ULONG outLength, BOOLEAN internal, ULONG_PTR* returned = nullptr);
// INQUIRY text fields: trimmed of trailing blanks.
std::string InquiryText(const UCHAR* field, size_t length);
// The pass-through requests on a port's PDO: checks the record against the buffer (pointer-sized
// slots on this host), runs the CDB through `execute` and fills in status, sense and data length.
using SrbExecutor = std::function<void(PSCSI_REQUEST_BLOCK srb)>;
NTSTATUS HandlePassThrough(PIRP irp, const SrbExecutor& execute);
// The NTSTATUS a port completes an SRB's IRP with.
NTSTATUS NtStatusOfSrb(const SCSI_REQUEST_BLOCK& srb);

// The file-system recognizer of the kernel (null when none is registered).
FileSystemRecognizer Recognizer(nt::Kernel& kernel);

// ---- driver entries
DRIVER_INITIALIZE UsbStorDriverEntry;
DRIVER_INITIALIZE DiskDriverEntry;
DRIVER_INITIALIZE VolumeManagerDriverEntry;

// ---- the disk class (Disk.cpp)
struct VolumeState;

struct DiskFdo : ExtensionHeader {
    static constexpr Kind kKind = Kind::DiskFdo;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ULONG number = 0;  // \Device\Harddisk<number>
    INQUIRYDATA inquiry{};
    ULONG maximumTransfer = 0x10000;
    UCHAR busType = 0;
    // Media state, kept under `lock`.
    KMUTEX lock;
    bool mediumKnown = false;
    bool mediumPresent = false;
    bool writeProtected = false;
    ULONG sectorSize = 512;
    ULONGLONG sectorCount = 0;
    ULONG partitionStart = 0;  // the volume's first sector on the disk
    ULONG partitionSectors = 0;
    UCHAR partitionType = 0;
    ULONG changeCount = 0;   // media changes seen
    LONGLONG lastCheck = 0;  // virtual time of the last look at the medium
    bool mediaChangeNotification = true;
    bool removing = false;
    LONG inFlight = 0;  // callers inside the disk's routines; the removal waits for them to leave
    PDEVICE_OBJECT volume = nullptr;
};

// Looks at the medium: TEST UNIT READY (a unit attention counts as a change), then READ CAPACITY,
// MODE SENSE and the partition table when the medium is new. `force` looks even when it looked a
// moment ago. Returns STATUS_SUCCESS, STATUS_NO_MEDIA_IN_DEVICE or the failure.
NTSTATUS DiskCheckMedium(DiskFdo& disk, bool force);
// Sector transfer on the disk (absolute sectors), split to the port's largest transfer. A medium change
// seen on the way gives STATUS_VERIFY_REQUIRED and nothing is transferred after it.
NTSTATUS DiskTransfer(DiskFdo& disk, bool write, ULONGLONG first, ULONG count, void* buffer);
// The disk's storage and disk requests (a volume handle's device controls end here).
NTSTATUS DiskDeviceControl(DiskFdo& disk, PIRP irp);

// ---- volumes (Volume.cpp)
struct VolumeState {
    std::mutex mutex;         // guards the fields below; never held across a wait
    DiskFdo* disk = nullptr;  // null once the disk is gone, or for the system volume
    bool systemVolume = false;
    ULONG number = 0;  // \Device\HarddiskVolume<number>
    std::u16string deviceName;
    char letter = 0;
    std::shared_ptr<MountedFileSystem> fileSystem;
    ULONG mountedChange = 0;  // the disk's change count the file system was mounted at
    int openHandles = 0;      // handles on the volume device itself
    PFILE_OBJECT lockOwner = nullptr;
    nt::Kernel* kernel = nullptr;
};

struct VolumeDevice : ExtensionHeader {
    static constexpr Kind kKind = Kind::Volume;
    PDEVICE_OBJECT self = nullptr;
    std::shared_ptr<VolumeState> state;
};

// Makes the volume device of a disk (or, with a null disk, the system volume) and gives it a letter.
NTSTATUS CreateVolume(PDRIVER_OBJECT driver, DiskFdo* disk, PDEVICE_OBJECT* volume);
// The disk is going: the letter goes, the file system is dropped, the volume device is deleted.
void DeleteVolume(PDEVICE_OBJECT volume);
NTSTATUS VolumeDispatch(VolumeDevice& volume, PIRP irp);
// The medium changed or went: the mounted file system is dropped without writing anything back.
void VolumeMediumGone(VolumeState& state);

// ---- the mount manager (MountManager.cpp)
// Picks a letter (the one remembered for this volume, else the first free from D:), makes the link and
// registry entries; 0 when no letter is free. The system volume gets C:.
char AssignDriveLetter(nt::Kernel& kernel, const std::shared_ptr<VolumeState>& state,
                       const std::u16string& deviceName);
void ReleaseDriveLetter(nt::Kernel& kernel, VolumeState& state);
// The drive file system a letter serves: the volume's mounted file system, mounted when first used.
std::shared_ptr<win32::DriveFileSystem> MakeVolumeFiles(std::shared_ptr<VolumeState> state);

}  // namespace storage::detail
