// The system's storage stack: the USB mass-storage class driver (USBSTOR), the disk class driver, the
// volumes with their drive letters (the mount manager's part) and the hook a file system mounts through.
//
// The disk PDO contract, between a port driver (the SCSI port, USBSTOR) and the disk class driver:
//   - The PDO reports the compatible id "GenDisk", by which the disk class binds, and hardware ids as
//     Windows forms them ("SCSI\Disk<ven><prod><rev>" ..., "USBSTOR\Disk<ven>_<prod>_<rev>" ...).
//   - IRP_MJ_SCSI (= IRP_MJ_INTERNAL_DEVICE_CONTROL): Parameters.Scsi.Srb points at a SCSI_REQUEST_BLOCK
//     with Function SRB_FUNCTION_EXECUTE_SCSI, DataBuffer a plain address in this address space,
//     SenseInfoBuffer/SenseInfoBufferLength for autosense, OriginalRequest the IRP, TimeOutValue in
//     seconds. The port completes the IRP with the SRB status translated to NTSTATUS and sets SrbStatus,
//     ScsiStatus and DataTransferLength (the bytes moved). Autosense fills the sense buffer and sets
//     SRB_STATUS_AUTOSENSE_VALID. The disk class sends its SRBs at PASSIVE_LEVEL, one at a time.
//   - IRP_MJ_DEVICE_CONTROL: IOCTL_STORAGE_QUERY_PROPERTY with StorageAdapterProperty answers a
//     STORAGE_ADAPTER_DESCRIPTOR (MaximumTransferLength is what the disk class splits transfers by);
//     IOCTL_SCSI_GET_ADDRESS; IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT, which the disk
//     class forwards down unchanged from a volume handle.
//
// Threads: the drivers' dispatch routines run at PASSIVE_LEVEL on the caller's thread; file systems call
// their SectorDevice from a thread at PASSIVE_LEVEL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kernel.h"
#include "SectorDevice.h"

namespace win32 {
class DriveFileSystem;
}

namespace storage {

inline constexpr const char* kDiskService = "disk";
inline constexpr const char* kUsbStorageService = "USBSTOR";
// The volume manager: holds the system's own volume (C:) beside the removable ones the disk class makes.
inline constexpr const char* kVolumeManagerService = "ftdisk";
inline constexpr const char* kGenericDiskId = "GenDisk";
inline constexpr const char* kUsbStorageClassId = "USB\\Class_08&SubClass_06&Prot_50";

// A file system mounted on a volume, as the volume sees it: the files the drive letter serves, write-back,
// dropping its state (after a dismount or a medium change nothing it cached may reach the medium), and how
// many files it has open.
class MountedFileSystem {
  public:
    virtual ~MountedFileSystem() = default;
    virtual std::shared_ptr<win32::DriveFileSystem> Files() = 0;
    virtual NTSTATUS Flush() = 0;
    virtual void Invalidate() = 0;
    virtual ULONG OpenFileCount() const = 0;
};

// Recognises and mounts a volume: null when the volume holds no file system it knows.
using FileSystemRecognizer =
    std::function<std::unique_ptr<MountedFileSystem>(std::shared_ptr<SectorDevice> volume)>;
void SetFileSystemRecognizer(nt::Kernel& kernel, FileSystemRecognizer recognizer);

// Registers the driver images, installs the disk class binding (the system's own INF) and loads the volume
// manager, which gives C: its volume device. Call once at boot.
void InstallStorageStack(nt::Kernel& kernel);

// One drive letter served by a volume device.
struct VolumeSummary {
    char letter = 0;
    UINT driveType = 0;                     // DRIVE_REMOVABLE, DRIVE_FIXED
    std::string deviceName;                 // "\Device\HarddiskVolume1"
    std::string vendor, product, revision;  // INQUIRY, blanks trimmed; empty for the system volume
    ULONGLONG bytes = 0;                    // the partition's size; 0 without a medium
    bool mediumPresent = false;
    PDEVICE_OBJECT diskPdo = nullptr;  // the port's disk PDO; null for the system volume
};
// Every volume with a letter, by letter. Call from a registered thread at PASSIVE_LEVEL.
std::vector<VolumeSummary> ListVolumes(nt::Kernel& kernel);

}  // namespace storage
