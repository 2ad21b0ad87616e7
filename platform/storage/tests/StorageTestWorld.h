// A machine with the USB stack and the storage stack for the storage tests, a scriptable disk behind a test
// port driver (it keeps the disk PDO contract the real ports keep), and a small file system for the mount
// hook that records what the volume does to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Player.h"
#include "PlayerTestSupport.h"
#include "Scheduler.h"
#include "StorageInternal.h"
#include "StorageStack.h"
#include "UsbBus.h"
#include "UsbHub.h"
#include "Win32System.h"
#include "windows.h"

namespace storagetest {

using win32::OsFlavour;

// ---------------------------------------------------------------- the scriptable disk

struct FakeDisk {
    // 2048 sectors of 512 bytes, or 1 MiB, all zero: no partition table and no file system until a
    // test puts one there.
    std::vector<uint8_t> data = std::vector<uint8_t>(2048 * 512, 0);
    bool present = true;
    bool writeProtected = false;
    bool unitAttention = false;  // reported once by the next media command
    // Only reported in the adapter descriptor; the disk itself does not refuse longer transfers.
    ULONG maximumTransfer = 0x10000;
    // One line per command in order of arrival. A command stopped by a unit attention or a missing
    // medium is logged as "UA" or "NO MEDIUM" instead of by its own name.
    std::vector<std::string> log;  // "TUR", "READ 0 8", ...
    // Set by the eject command; media commands then fail as if there were no medium. Change leaves
    // it alone, so a test that inserts a new medium after an eject has to clear it as well.
    bool ejected = false;
    // Records the last prevent or allow command for tests to look at; an eject does not consult
    // it.
    bool prevented = false;

    ULONG Sectors() const { return static_cast<ULONG>(data.size() / 512); }
    // A new medium: content and a unit attention.
    void Change(std::vector<uint8_t> content) {
        data = std::move(content);
        present = true;
        unitAttention = true;
    }
    // Counts log lines that begin with the prefix. "READ 1" also matches "READ 10 4", so end a
    // number with a blank to match it exactly.
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// The disk the test port's dispatch routines work on. World::AddFakeDisk sets it and World's
// destructor clears it, so only one world at a time can use the port.
inline FakeDisk* gFakeDisk = nullptr;

// Ends the request as a check condition with no data moved, and fills in the sense data when the
// caller's buffer has room for it. Without that room the caller gets the bare error status.
inline void FailWith(PSCSI_REQUEST_BLOCK srb, UCHAR key, UCHAR asc) {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->DataTransferLength = 0;
    // The additional sense code lies at byte 12 of the sense data, so a shorter buffer could not
    // carry it.
    if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength >= 14) {
        auto* s = static_cast<SENSE_DATA*>(srb->SenseInfoBuffer);
        std::memset(s, 0, srb->SenseInfoBufferLength);
        s->ErrorCode = 0x70;
        s->SenseKey = key;
        // Counts the bytes after the first eight, which makes 18 bytes of sense data in all.
        s->AdditionalSenseLength = 10;
        s->AdditionalSenseCode = asc;
        // A flag added to the error status: it tells the driver above that the sense data is
        // already there and need not be requested.
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
}

// Carries out one command at once on the calling thread and leaves the outcome in the request
// block. A pending unit attention is checked first, then the medium, then the command itself. Both
// SCSI requests and pass-through requests come here, so they share one log.
inline void RunFakeSrb(FakeDisk& d, PSCSI_REQUEST_BLOCK srb) {
    const UCHAR* cdb = srb->Cdb;
    auto* data = static_cast<UCHAR*>(srb->DataBuffer);
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // The four commands named here are answered without a medium, and they don't use up a pending
    // unit attention.
    const bool media = cdb[0] != SCSIOP_INQUIRY && cdb[0] != SCSIOP_REQUEST_SENSE &&
                       cdb[0] != SCSIOP_MEDIUM_REMOVAL && cdb[0] != SCSIOP_START_STOP_UNIT;
    auto logLine = [&](std::string line) { d.log.push_back(std::move(line)); };
    if (media && d.unitAttention) {
        // Cleared before failing, so the first media command after a change reports it and a retry
        // gets through.
        d.unitAttention = false;
        logLine("UA");
        return FailWith(srb, SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED);
    }
    if (media && (!d.present || d.ejected)) {
        logLine("NO MEDIUM");
        return FailWith(srb, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
    }
    switch (cdb[0]) {
        case SCSIOP_TEST_UNIT_READY:
            logLine("TUR");
            srb->DataTransferLength = 0;
            return;
        case SCSIOP_INQUIRY: {
            logLine("INQUIRY");
            UCHAR q[36] = {0, 0x80, 2, 2, 31};
            // The text fields have fixed widths, padded with blanks and without terminators: 8
            // bytes for the vendor, 16 for the product and 4 for the revision.
            std::memcpy(q + 8, "TESTVEND", 8);
            std::memcpy(q + 16, "Fake Disk       ", 16);
            std::memcpy(q + 32, "0.01", 4);
            // Never copies more than the caller asked for: a 5-byte inquiry gets the first 5 of
            // the 36 bytes.
            srb->DataTransferLength = std::min<ULONG>(srb->DataTransferLength, sizeof q);
            std::memcpy(data, q, srb->DataTransferLength);
            return;
        }
        case SCSIOP_READ_CAPACITY: {
            logLine("CAPACITY");
            // The command returns the address of the last sector rather than the number of
            // sectors: 2048 sectors give 2047, in big-endian order.
            ScsiWriteBe32(data, d.Sectors() - 1);
            ScsiWriteBe32(data + 4, 512);
            srb->DataTransferLength = 8;
            return;
        }
        case SCSIOP_MODE_SENSE: {
            logLine("MODE SENSE");
            // Just the four-byte header; write protection is the top bit of its third byte.
            UCHAR h[4] = {3, 0, static_cast<UCHAR>(d.writeProtected ? 0x80 : 0), 0};
            srb->DataTransferLength = std::min<ULONG>(srb->DataTransferLength, 4);
            std::memcpy(data, h, srb->DataTransferLength);
            return;
        }
        case SCSIOP_READ:
        case SCSIOP_WRITE: {
            // The ten-byte command holds the first sector big-endian in bytes 2 to 5 and the
            // sector count in bytes 7 and 8.
            const ULONG first = ScsiReadBe32(cdb + 2), count = ScsiReadBe16(cdb + 7);
            // Logged before the checks below, so refused transfers appear in the log too.
            logLine(std::string(cdb[0] == SCSIOP_READ ? "READ " : "WRITE ") + std::to_string(first) + " " +
                    std::to_string(count));
            // A transfer may end exactly at the end of the disk: with 2048 sectors, 8 from 2040
            // pass and 8 from 2041 are refused.
            if (first + count > d.Sectors())
                return FailWith(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
            if (cdb[0] == SCSIOP_WRITE && d.writeProtected)
                return FailWith(srb, SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT);
            if (cdb[0] == SCSIOP_READ)
                std::memcpy(data, d.data.data() + size_t{first} * 512, size_t{count} * 512);
            else
                std::memcpy(d.data.data() + size_t{first} * 512, data, size_t{count} * 512);
            srb->DataTransferLength = count * 512;
            return;
        }
        case SCSIOP_START_STOP_UNIT:
            logLine("START STOP " + std::to_string(cdb[4]));
            // Bit 1 asks to load or eject and bit 0 to start, so the value 2 is an eject. Start,
            // stop and load are only logged.
            if ((cdb[4] & 3) == 2) d.ejected = true;
            return;
        case SCSIOP_MEDIUM_REMOVAL:
            logLine(std::string("PREVENT ") + std::to_string(cdb[4] & 1));
            d.prevented = cdb[4] & 1;
            return;
        default:
            logLine("OTHER");
            // Every other command is refused as illegal, so a driver above has to cope with a disk
            // that lacks it.
            return FailWith(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND);
    }
}

// The test port: an FDO on a root device with one disk PDO.
struct FakePortExtension {
    // Both kinds of device belong to one driver and arrive at the same dispatch routine, which
    // tells them apart by this value.
    ULONG magic;  // 'FDO ' or 'PDO '
    // For the FDO the device it is attached to; for the disk PDO its parent FDO, or null once the
    // parent is being removed.
    PDEVICE_OBJECT lower = nullptr;
    // Used by the FDO only: its disk PDO, created at the first start.
    PDEVICE_OBJECT child = nullptr;
};
// Read as little-endian bytes, the values spell the four letters named above.
constexpr ULONG kFakeFdo = 0x204F4446, kFakePdo = 0x204F4450;

// The disk PDO is the bottom of its stack, so requests are completed here and not passed down. The
// first switch finishes everything but PnP, which falls through to the second.
inline NTSTATUS FakePdoDispatch(PDEVICE_OBJECT device, PIRP irp) {
    using storage::detail::CompleteIrp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_SCSI: {
            PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
            RunFakeSrb(*gFakeDisk, srb);
            // The request block's status becomes the IRP's status, and the bytes moved become its
            // information field.
            return CompleteIrp(irp, storage::detail::NtStatusOfSrb(*srb), srb->DataTransferLength);
        }
        case IRP_MJ_DEVICE_CONTROL: {
            const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
                return storage::detail::HandlePassThrough(
                    irp, [](PSCSI_REQUEST_BLOCK srb) { RunFakeSrb(*gFakeDisk, srb); });
            if (code != IOCTL_STORAGE_QUERY_PROPERTY) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
            STORAGE_ADAPTER_DESCRIPTOR a{};
            a.Version = a.Size = sizeof a;
            // Read at the time of the query, so a test must set the limit before the drivers above
            // ask for it.
            a.MaximumTransferLength = gFakeDisk->maximumTransfer;
            a.BusType = BusTypeScsi;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &a, sizeof a);
            return CompleteIrp(irp, STATUS_SUCCESS, sizeof a);
        }
        case IRP_MJ_POWER:
            return storage::detail::CompletePdoPower(irp);
        case IRP_MJ_PNP:
            break;
        default:
            // Opens, closes and other kinds of request need no work and simply succeed.
            return CompleteIrp(irp, STATUS_SUCCESS);
    }
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            // The strings come from pool because their ownership passes to the PnP manager, which
            // frees them.
            PWSTR text = nullptr;
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    text = storage::detail::PoolString(u"FAKEPORT\\Disk&Ven_TESTVEND");
                    break;
                case BusQueryInstanceID:
                    text = storage::detail::PoolString(u"0");
                    break;
                case BusQueryHardwareIDs:
                    text = storage::detail::PoolMultiString({u"FAKEPORT\\DiskTESTVEND"});
                    break;
                case BusQueryCompatibleIDs:
                    // The generic ID by which the class disk driver finds any disk, whatever its
                    // vendor.
                    text = storage::detail::PoolMultiString({u"GenDisk"});
                    break;
                default:
                    // An ID type that isn't supported leaves the IRP's status as it came, as a bus
                    // driver must.
                    return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
        }
        case IRP_MN_REMOVE_DEVICE: {
            auto* ext = static_cast<FakePortExtension*>(device->DeviceExtension);
            // The PDO outlives an ordinary remove, since the FDO still has it as its child and may
            // report it again. Only when the FDO has cleared the link does the PDO delete itself.
            const bool gone = ext->lower == nullptr;  // the parent is removing it
            CompleteIrp(irp, STATUS_SUCCESS);
            if (gone) IoDeleteDevice(device);
            // A constant, because the IRP must not be touched after its completion.
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_CAPABILITIES:
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
            return CompleteIrp(irp, STATUS_SUCCESS);
        default:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Handles the FDO and hands requests for the disk PDO to FakePdoDispatch. The FDO takes part in
// PnP and power only; disk commands go to the PDO.
inline NTSTATUS FakePortDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FakePortExtension*>(device->DeviceExtension);
    if (ext->magic == kFakePdo) return FakePdoDispatch(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        // Under the power rules of this driver model, each driver must release the next power IRP
        // before passing the current one down with PoCallDriver.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    if (stack->MajorFunction != IRP_MJ_PNP)
        return storage::detail::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The device below has to start first; the IRP then comes back here and is completed
            // at the end of this case.
            NTSTATUS status = storage::detail::ForwardAndWait(ext->lower, irp);
            // A second start, after a stop for example, keeps the existing disk and doesn't create
            // another.
            if (NT_SUCCESS(status) && !ext->child) {
                PDEVICE_OBJECT child = nullptr;
                IoCreateDevice(device->DriverObject, sizeof(FakePortExtension), nullptr,
                               FILE_DEVICE_MASS_STORAGE, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
                // The extension is raw memory from IoCreateDevice, so placement new is needed to
                // run the field initializers.
                auto* c = new (child->DeviceExtension) FakePortExtension();
                c->magic = kFakePdo;
                c->lower = device;
                // The I/O manager does not clear this flag for a device created here, and nothing
                // can attach to the device while it is set.
                child->Flags &= ~DO_DEVICE_INITIALIZING;
                ext->child = child;
            }
            return storage::detail::CompleteIrp(irp, status);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Until the first start has created the disk there is nothing to report, and other
            // kinds of relation are none of the port's business.
            if (stack->Parameters.QueryDeviceRelations.Type != BusRelations || !ext->child)
                return storage::detail::PassDown(ext->lower, irp);
            // The structure already has room for one object pointer, so its plain size is enough
            // for one child. The PnP manager frees the block.
            auto* r =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0));
            r->Count = 1;
            r->Objects[0] = ext->child;
            // Each reported device carries a reference, which the PnP manager drops when it is
            // done with the list.
            ObReferenceObject(ext->child);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
            return storage::detail::PassDown(ext->lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            if (ext->child) {
                // Breaks the link before the disk is deleted, so a remove that still reaches the
                // PDO sees that its parent is gone.
                static_cast<FakePortExtension*>(ext->child->DeviceExtension)->lower = nullptr;
                IoDeleteDevice(ext->child);
            }
            PDEVICE_OBJECT lower = ext->lower;
            IoDetachDevice(lower);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The IRP may be finished once it has been passed down, so its status is kept from the
            // return value. The device goes last, and its extension with it.
            NTSTATUS status = storage::detail::PassDown(lower, irp);
            IoDeleteDevice(device);
            return status;
        }
        default:
            // PnP requests arrive marked as not supported; a function driver sets success before
            // passing on those it accepts.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return storage::detail::PassDown(ext->lower, irp);
    }
}

// Creates the FDO and attaches it above the root device. The disk PDO doesn't exist yet; it
// follows when the FDO is started.
inline NTSTATUS FakePortAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FakePortExtension), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = new (fdo->DeviceExtension) FakePortExtension();
    ext->magic = kFakeFdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Cleared only after the extension and the attachment are ready, because requests may arrive
    // from then on.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to release, since the devices are deleted on removal, but a driver without an unload
// routine could not be unloaded.
inline VOID FakePortUnload(PDRIVER_OBJECT) {}

inline NTSTATUS FakePortEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every kind of request goes to one routine, which sorts them by device and function.
    for (auto& f : driver->MajorFunction) f = FakePortDispatch;
    driver->DriverExtension->AddDevice = FakePortAddDevice;
    driver->DriverUnload = FakePortUnload;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- a file system for the mount hook

// Recognises a volume whose first sector starts with "FAKEFS"; its label is the next 11 bytes. Every open
// reads the first sector again, so a stale mount shows up as a failed read.
struct FakeFsLog {
    // Counts volumes recognised, not attempts: a sector without the signature adds nothing.
    int mounts = 0;
    int flushes = 0;
    int invalidations = 0;
    // The files open now, kept by FakeFile's constructor and destructor. One log serves all mounts
    // of a world, so this is the total over all volumes.
    int openFiles = 0;
};

class FakeFile : public win32::FileObject {
  public:
    // The log is held by reference and must outlive the file, whose destructor still counts down
    // in it.
    explicit FakeFile(FakeFsLog& log) : log_(log) { ++log_.openFiles; }
    ~FakeFile() override { --log_.openFiles; }

  private:
    FakeFsLog& log_;
};

class FakeFiles : public win32::DriveFileSystem {
  public:
    FakeFiles(std::shared_ptr<storage::SectorDevice> device, FakeFsLog& log, std::string label)
        : device_(std::move(device)), log_(log), label_(std::move(label)) {}
    UINT DriveType() const override { return DRIVE_REMOVABLE; }
    // Ignores the path and the access flags: an open succeeds for any name as long as the first
    // sector can be read, and otherwise reports the device's status as a Win32 error.
    std::shared_ptr<win32::FileObject> Open(const std::string&, DWORD, DWORD, DWORD, DWORD,
                                            DWORD* error) override {
        std::vector<uint8_t> sector(512);
        NTSTATUS status = device_->ReadSectors(0, 1, sector.data());
        if (!NT_SUCCESS(status)) {
            *error = win32::Win32ErrorFromStatus(status);
            return nullptr;
        }
        *error = ERROR_SUCCESS;
        return std::make_shared<FakeFile>(log_);
    }
    DWORD GetAttributes(const std::string&, DWORD* error) override {
        // The comma operator sets the error first and then returns the failure value; the
        // unsupported calls below do the same.
        return *error = ERROR_NOT_SUPPORTED, INVALID_FILE_ATTRIBUTES;
    }
    bool SetAttributes(const std::string&, DWORD, DWORD* error) override {
        return *error = ERROR_NOT_SUPPORTED, false;
    }
    bool Delete(const std::string&, DWORD* error) override { return *error = ERROR_NOT_SUPPORTED, false; }
    bool CreateDir(const std::string&, DWORD* error) override { return *error = ERROR_NOT_SUPPORTED, false; }
    bool RemoveDir(const std::string&, DWORD* error) override { return *error = ERROR_NOT_SUPPORTED, false; }
    bool Rename(const std::string&, const std::string&, DWORD* error) override {
        return *error = ERROR_NOT_SUPPORTED, false;
    }
    bool List(const std::string&, std::vector<win32::FileEntry>*, DWORD* error) override {
        return *error = ERROR_NOT_SUPPORTED, false;
    }
    bool GetVolume(win32::VolumeInformation* info, DWORD*) override {
        // The label as read when the volume was recognised; a later change on the disk does not
        // show until it is mounted again.
        info->label = label_;
        info->fileSystem = "FAKEFS";
        return true;
    }
    bool GetSpace(win32::DiskSpace*, DWORD* error) override { return *error = ERROR_NOT_SUPPORTED, false; }

  private:
    std::shared_ptr<storage::SectorDevice> device_;
    FakeFsLog& log_;
    std::string label_;
};

class FakeMount : public storage::MountedFileSystem {
  public:
    FakeMount(std::shared_ptr<storage::SectorDevice> device, FakeFsLog& log, std::string label)
        : log_(log), files_(std::make_shared<FakeFiles>(std::move(device), log, std::move(label))) {}
    std::shared_ptr<win32::DriveFileSystem> Files() override { return files_; }
    NTSTATUS Flush() override {
        // Only counted: the fake file system holds no data that would have to be written.
        ++log_.flushes;
        return STATUS_SUCCESS;
    }
    // Nothing is cached, as each open reads the device anyway, so it is enough to count the call
    // for the tests.
    void Invalidate() override { ++log_.invalidations; }
    ULONG OpenFileCount() const override { return static_cast<ULONG>(log_.openFiles); }

  private:
    FakeFsLog& log_;
    std::shared_ptr<FakeFiles> files_;
};

// Builds the function that the mount hook calls with a volume. A null result means that the volume
// isn't recognised, and an unreadable first sector is treated the same way. The log is captured by
// reference and must outlive the recognizer and its mounts.
inline storage::FileSystemRecognizer FakeRecognizer(FakeFsLog& log) {
    return [&log](
               std::shared_ptr<storage::SectorDevice> device) -> std::unique_ptr<storage::MountedFileSystem> {
        std::vector<uint8_t> sector(device->BytesPerSector());
        if (!NT_SUCCESS(device->ReadSectors(0, 1, sector.data()))) return nullptr;
        if (std::memcmp(sector.data(), "FAKEFS", 6) != 0) return nullptr;
        ++log.mounts;
        // The label field has no terminator, so its length is given; padding blanks stay in the
        // label.
        return std::make_unique<FakeMount>(device, log, std::string(reinterpret_cast<char*>(&sector[6]), 11));
    };
}

// A disk image with one partition from sector `start` whose first sector names the fake file system.
inline std::vector<uint8_t> PartitionedImage(ULONG sectors, ULONG start, const std::string& label) {
    // The image must have more than `start` sectors, because the signature is written there
    // without a check.
    std::vector<uint8_t> d(size_t{sectors} * 512, 0);
    // The first entry of the partition table in the master boot record, which starts at byte 446.
    uint8_t* e = &d[446];
    // The partition type; a zero here would mark the entry as unused.
    e[4] = 0x06;
    // Start and length are stored in little-endian order: sector 63 becomes the bytes 3F 00 00 00.
    for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
    // The partition takes up the rest of the disk: 2048 sectors with a start of 63 leave 1985.
    const ULONG count = sectors - start;
    for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    // Without these two closing bytes the sector does not count as a master boot record.
    d[510] = 0x55;
    d[511] = 0xAA;
    std::memcpy(&d[size_t{start} * 512], "FAKEFS", 6);
    std::string l = label;
    // Pads a short label with blanks and cuts a long one: "DISK" gets seven blanks.
    l.resize(11, ' ');
    std::memcpy(&d[size_t{start} * 512 + 6], l.data(), 11);
    return d;
}

// ---------------------------------------------------------------- the machine

class World {
  public:
    explicit World(OsFlavour os = OsFlavour::WinXP) : os(os) {
        // Together with the process ID it gives each world its own folder, also when several test
        // processes run at once.
        static std::atomic<int> counter{0};
        folder = std::filesystem::temp_directory_path() /
                 ("vola-storage-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A simulated crash or deadlock is turned into a test failure with its message.
        scheduler.SetFaultHandler(
            [](const std::string& m) { ADD_FAILURE() << "simulated system fault: " << m; });
        scheduler.SetDeadlockHandler([](const std::string& m) { ADD_FAILURE() << m; });
        system = std::make_unique<win32::System>(scheduler, os, folder);
        system->MountDrive('C', std::make_shared<win32::HostFolderDrive>(folder / "c"));
        kernel = std::make_unique<nt::Kernel>(scheduler, *system);
        bus = std::make_unique<usb::Bus>(scheduler);
        process = system->CreateHostProcess("test.exe");
        // Makes the test's thread a thread of the simulated process, so that it can call Win32
        // functions in it.
        scope.emplace(scheduler, "test", process.get());
        usb::InstallUsbStack(*kernel, *bus);
        storage::InstallStorageStack(*kernel);
        kernel->InstallDriver({storage::kUsbStorageClassId,
                               storage::kUsbStorageService,
                               {"USB", "{36FC9E60-C465-11CF-8056-444553540000}"},
                               "USB Mass Storage Device"});
        // Mounts keep a reference to this world's log, where the tests read what happened to the
        // volumes.
        storage::SetFileSystemRecognizer(*kernel, FakeRecognizer(fs));
    }
    ~World() {
        // A test may end the machine itself and reset the scope; the shutdown is then not run a
        // second time.
        if (scope) {
            // Runs while the test thread still belongs to the machine and the scheduler still
            // works, since stopping the drivers needs both.
            kernel->Shutdown();
            system->EndHostProcess(*process, 0);
            scope.reset();
            scheduler.Shutdown();
        }
        // Comes after the kernel's shutdown, because the port may still receive commands until
        // then.
        gFakeDisk = nullptr;
        bus.reset();
        // The kernel and the system are destroyed by hand here, since the log and the disk are
        // declared after them and would otherwise go first, while mounts still refer to the log.
        kernel.reset();
        system.reset();
        std::error_code ignored;
        // This form reports errors through its argument, so a leftover file can't make the
        // destructor throw.
        std::filesystem::remove_all(folder, ignored);
    }

    // Lets simulated time pass so that the other threads can run, then waits until the PnP work
    // they caused is done.
    void Settle(sim::VTime time = sim::Milliseconds(50)) {
        scheduler.Sleep(time);
        kernel->WaitForPnpIdle();
    }

    // The scriptable disk behind the test port; its volume gets the first free letter.
    PDEVICE_OBJECT AddFakeDisk() {
        // Has to be set before the device is added, because the drivers send commands to the disk
        // as soon as they start.
        gFakeDisk = &fake;
        kernel->RegisterDriverImage("fakeport", FakePortEntry);
        // The driver is installed before its device appears, so the PnP manager finds a match at
        // once.
        kernel->InstallDriver({"Root\\FAKEPORT", "fakeport", {}, "Test port"});
        nt::RootDeviceDescription d;
        d.deviceId = "Root\\FAKEPORT";
        d.hardwareIds = {"Root\\FAKEPORT"};
        // The root device under the port is what the caller gets back, not the disk PDO.
        PDEVICE_OBJECT pdo = kernel->AddRootDevice(d);
        kernel->WaitForPnpIdle();
        return pdo;
    }

    // A mass-storage player with a bootable flash.
    int PlugPlayer(uint32_t sizeCode = 4) {
        player::PlayerSettings settings;
        settings.personality = player::Personality::MassStorage;
        settings.flash.sizeCode = sizeCode;
        // Must have the same size code as the settings above, so the flash matches what the player
        // expects.
        auto flash = playertest::MakeFlash(sizeCode);
        playertest::MakeBootable(*flash, 4);
        std::string error;
        playerDevice = player::Player::Create(settings, std::move(flash), &error);
        // An EXPECT, because a fatal assertion can't be used in a function that returns a value.
        EXPECT_TRUE(playerDevice) << error;
        int port = bus->Plug(playerDevice);
        Settle(sim::Milliseconds(200));
        return port;
    }

    // Opens the volume itself through a name such as \\.\E:, without a trailing backslash, which
    // would mean the root folder. It shares reading and writing so that other handles to the
    // volume can stay open.
    HANDLE OpenVolume(char letter, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        const std::string name = std::string("\\\\.\\") + letter + ":";
        return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    }

    OsFlavour os;
    sim::Scheduler scheduler;
    std::filesystem::path folder;
    std::unique_ptr<win32::System> system;
    std::unique_ptr<nt::Kernel> kernel;
    std::unique_ptr<usb::Bus> bus;
    std::shared_ptr<win32::Process> process;
    // Optional so that the destructor, or a test, can end the thread's membership before the
    // scheduler stops.
    std::optional<sim::ThreadScope> scope;
    FakeDisk fake;
    FakeFsLog fs;
    std::shared_ptr<player::Player> playerDevice;
};

}  // namespace storagetest
