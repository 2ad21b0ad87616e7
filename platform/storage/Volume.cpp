// Volume devices. A removable volume is the disk's partition: "\\.\X:" reads and writes its sectors,
// file-system controls lock, unlock and dismount it, and its drive letter serves the file system mounted on
// it. The system volume (C:) answers opens and storage queries only; its files are the host folder's.
#include <algorithm>
#include <new>

#include "StorageInternal.h"

namespace storage::detail {

namespace {

// Numbering for the device names CreateVolume builds. The counter only moves forward under its own
// mutex, so two disks arriving at once get different names and a deleted volume's number is not
// handed out again.
struct VolumeNumbers {
    std::mutex mutex;
    ULONG next = 2;  // HarddiskVolume1 is the system volume
};

// What a mounted file system reads and writes through. Made for one mount: once the medium has changed
// under it, every call fails with STATUS_VERIFY_REQUIRED, so a stale file system never writes to a new
// medium.
class VolumeSectors final : public SectorDevice {
  public:
    VolumeSectors(std::shared_ptr<VolumeState> state, ULONG change)
        : state_(std::move(state)), change_(change) {}
    // Falls back to 512 once the disk is gone, so a caller that divides by the sector size doesn't
    // divide by zero. SectorCount then reports 0, and a transfer fails with STATUS_NO_SUCH_DEVICE.
    ULONG BytesPerSector() const override {
        DiskFdo* disk = Disk();
        return disk ? disk->sectorSize : 512;
    }
    ULONGLONG SectorCount() const override {
        DiskFdo* disk = Disk();
        return disk ? disk->partitionSectors : 0;
    }
    NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) override {
        return Transfer(false, first, count, buffer);
    }
    NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) override {
        return Transfer(true, first, count, const_cast<void*>(buffer));
    }

  private:
    // Asked again on each call instead of being kept in a member, because DeleteVolume clears the
    // pointer while a mounted file system may still hold this object. Takes the state's mutex, so
    // no caller may already hold it.
    DiskFdo* Disk() const {
        std::lock_guard lock(state_->mutex);
        return state_->disk;
    }
    NTSTATUS Transfer(bool write, ULONGLONG first, ULONG count, void* buffer) {
        DiskFdo* disk = Disk();
        if (!disk) return STATUS_NO_SUCH_DEVICE;
        // The disk raises its count when the medium changes. An object made at count 3 is refused
        // from count 4 on, even if the sector numbers would fit the new medium.
        if (disk->changeCount != change_) return STATUS_VERIFY_REQUIRED;
        // Written as a subtraction because first + count could wrap. With 1000 sectors, first 990
        // and count 20, 20 exceeds the 10 left and the request is refused. Checking first
        // beforehand keeps the subtraction from going below zero.
        if (first > disk->partitionSectors || count > disk->partitionSectors - first)
            return STATUS_NONEXISTENT_SECTOR;
        // The file system counts sectors from the start of the partition and the disk from its own
        // start: with a partition starting at 63, sector 10 here is disk sector 73.
        return DiskTransfer(*disk, write, disk->partitionStart + first, count, buffer);
    }

    // Shared, so the state outlives the volume device for as long as a file system still holds
    // these sectors.
    std::shared_ptr<VolumeState> state_;
    // The disk's change count at the time of the mount; never updated, since a new medium gets a
    // new VolumeSectors.
    ULONG change_;
};

// The file system of the drive letter: the volume's, mounted when first needed, and mounted afresh after
// a dismount or a medium change. An operation the medium changed under is tried once more on the new
// mount.
class VolumeFiles final : public win32::DriveFileSystem {
  public:
    explicit VolumeFiles(std::shared_ptr<VolumeState> state) : state_(std::move(state)) {}

    UINT DriveType() const override { return DRIVE_REMOVABLE; }
    std::shared_ptr<win32::FileObject> Open(const std::string& path, DWORD access, DWORD share,
                                            DWORD disposition, DWORD flags, DWORD* error) override {
        std::shared_ptr<win32::FileObject> file;
        // The lambda may run twice, so it assigns the result afresh each time. Success is judged
        // by the returned file, as Open has no bool of its own.
        Run(error, [&](win32::DriveFileSystem& fs) {
            file = fs.Open(path, access, share, disposition, flags, error);
            return file != nullptr;
        });
        return file;
    }
    DWORD GetAttributes(const std::string& path, DWORD* error) override {
        DWORD attributes = INVALID_FILE_ATTRIBUTES;
        // INVALID_FILE_ATTRIBUTES is the failure value here, and only with it does Run look at the
        // error to decide on another attempt.
        Run(error, [&](win32::DriveFileSystem& fs) {
            attributes = fs.GetAttributes(path, error);
            return attributes != INVALID_FILE_ATTRIBUTES;
        });
        return attributes;
    }
    bool SetAttributes(const std::string& path, DWORD attributes, DWORD* error) override {
        return Run(error,
                   [&](win32::DriveFileSystem& fs) { return fs.SetAttributes(path, attributes, error); });
    }
    bool Delete(const std::string& path, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.Delete(path, error); });
    }
    bool CreateDir(const std::string& path, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.CreateDir(path, error); });
    }
    bool RemoveDir(const std::string& path, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.RemoveDir(path, error); });
    }
    bool Rename(const std::string& from, const std::string& to, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.Rename(from, to, error); });
    }
    bool List(const std::string& path, std::vector<win32::FileEntry>* entries, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.List(path, entries, error); });
    }
    bool GetVolume(win32::VolumeInformation* info, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.GetVolume(info, error); });
    }
    bool GetSpace(win32::DiskSpace* space, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.GetSpace(space, error); });
    }
    bool SetLabel(const std::string& label, DWORD* error) override {
        return Run(error, [&](win32::DriveFileSystem& fs) { return fs.SetLabel(label, error); });
    }

  private:
    // Shared path of the file operations: get the current mount, run the operation on it and
    // return true on success. The operation must set the error when it fails, because
    // ERROR_MEDIA_CHANGED is what triggers the second attempt; any other error goes back at once.
    // If the medium changes again during the second attempt, the caller receives
    // ERROR_MEDIA_CHANGED. The error pointer must not be null.
    template <class F>
    bool Run(DWORD* error, F&& operation) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Holding this pointer keeps the file system alive through the operation even if
            // another thread dismounts the volume meanwhile.
            std::shared_ptr<MountedFileSystem> mounted = Mount(error);
            if (!mounted) return false;
            std::shared_ptr<win32::DriveFileSystem> files = mounted->Files();
            if (!files) {
                *error = ERROR_UNRECOGNIZED_VOLUME;
                return false;
            }
            if (operation(*files)) return true;
            if (*error != ERROR_MEDIA_CHANGED) return false;
        }
        return false;
    }

    // Returns the mount that matches the medium now in the drive, making one if needed, or null
    // with the error set. Must be called without the state's mutex. The work is done in steps that
    // take the mutex briefly, because the disk check and the recognizer run outside it.
    std::shared_ptr<MountedFileSystem> Mount(DWORD* error) {
        DiskFdo* disk;
        {
            std::lock_guard lock(state_->mutex);
            disk = state_->disk;
            if (state_->lockOwner) {
                *error = ERROR_ACCESS_DENIED;  // a locked volume serves its locker's raw I/O only
                return nullptr;
            }
        }
        if (!disk) {
            *error = ERROR_NOT_READY;
            return nullptr;
        }
        // Comes before the change count is compared, so that a missing medium is reported as an
        // error instead of being served from an old mount.
        NTSTATUS status = DiskCheckMedium(*disk, false);
        if (!NT_SUCCESS(status)) {
            *error = win32::Win32ErrorFromStatus(status);
            return nullptr;
        }
        ULONG change;
        {
            std::lock_guard lock(state_->mutex);
            // A mount is reused only for the medium it was made on. Mounted at count 3 with the
            // disk now at 4, the old one is passed over and replaced below.
            if (state_->fileSystem && state_->mountedChange == disk->changeCount) return state_->fileSystem;
            change = disk->changeCount;
        }
        FileSystemRecognizer recognizer = state_->kernel ? Recognizer(*state_->kernel) : nullptr;
        // Runs without the mutex: the recognizer is given a VolumeSectors, whose methods lock that
        // same non-recursive mutex, so holding it here would deadlock on the first sector read.
        std::shared_ptr<MountedFileSystem> mounted =
            recognizer ? std::shared_ptr<MountedFileSystem>(
                             recognizer(std::make_shared<VolumeSectors>(state_, change)))
                       : nullptr;
        if (!mounted) {
            *error = ERROR_UNRECOGNIZED_VOLUME;
            return nullptr;
        }
        // Collects whichever file system loses, either the previous mount or the one just made, so
        // that it can be invalidated after the mutex is released.
        std::shared_ptr<MountedFileSystem> stale;
        {
            std::lock_guard lock(state_->mutex);
            // The mutex was free while the recognizer ran, so the state has to be looked at again.
            // Two live mounts of one medium would each keep their own idea of its contents, so the
            // first one stored wins.
            if (state_->fileSystem && state_->mountedChange == change) {
                stale = mounted;  // another thread mounted it meanwhile
                mounted = state_->fileSystem;
            } else {
                stale = std::move(state_->fileSystem);
                state_->fileSystem = mounted;
                state_->mountedChange = change;
            }
        }
        // Nothing is flushed here: a previous mount belongs to an earlier medium, and a mount that
        // lost the race has served no operation.
        if (stale && stale != mounted) stale->Invalidate();
        return mounted;
    }

    std::shared_ptr<VolumeState> state_;
};

// ---------------------------------------------------------------- requests

NTSTATUS VolumeCreate(VolumeDevice& volume, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    VolumeState& state = *volume.state;
    nt::Kernel* kernel = state.kernel;
    // On the NT family only administrators open a volume for its data.
    if (kernel && kernel->IsNt() && irp->RequestorMode == UserMode && !kernel->System().userIsAdmin && file &&
        (file->ReadAccess || file->WriteAccess))
        return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    std::lock_guard lock(state.mutex);
    // While locked, the volume refuses new handles, even ones opened by the process that holds the
    // lock.
    if (state.lockOwner) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    // Counted only for opens that succeed, and taken back in VolumeCleanup. FSCTL_LOCK_VOLUME
    // relies on this count.
    ++state.openHandles;
    return CompleteIrp(irp, STATUS_SUCCESS, FILE_OPENED);
}

// Runs when the last handle to a file object is closed. Dropping the lock here means a program
// that ends without unlocking does not leave the volume shut to everyone else.
NTSTATUS VolumeCleanup(VolumeDevice& volume, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard lock(volume.state->mutex);
    if (volume.state->openHandles > 0) --volume.state->openHandles;
    if (volume.state->lockOwner == file) volume.state->lockOwner = nullptr;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

// Raw sector access for both directions. Offset and length are in bytes relative to the partition
// and must be whole sectors; they are turned into a sector range, clipped at the partition's end
// and handed to the disk.
NTSTATUS VolumeReadWrite(VolumeDevice& volume, PIRP irp, bool write) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    VolumeState& state = *volume.state;
    DiskFdo* disk;
    bool mounted;
    {
        std::lock_guard lock(state.mutex);
        disk = state.disk;
        mounted = state.fileSystem != nullptr;
        // Writing sectors beneath a mounted file system would contradict what it holds in memory,
        // so that takes the lock. Reads are let through, and so are writes when nothing is
        // mounted.
        if (write && mounted && state.lockOwner != stack->FileObject)
            return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    }
    if (state.systemVolume) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!disk) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    // Parameters.Read serves writes too, as Read and Write lay out Length and ByteOffset alike in
    // the stack location.
    const ULONG length = stack->Parameters.Read.Length;
    const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    NTSTATUS status = DiskCheckMedium(*disk, false);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    const ULONG sectorSize = disk->sectorSize;
    // With 512-byte sectors, offset 1024 and length 1536 pass and give first 2 and count 3; offset
    // 1000 is refused.
    if (offset < 0 || offset % sectorSize || length % sectorSize)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    const ULONGLONG first = static_cast<ULONGLONG>(offset) / sectorSize;
    // Tested before the end-of-partition check, so an empty request succeeds even at or past the
    // end.
    if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS);
    if (first >= disk->partitionSectors) return CompleteIrp(irp, STATUS_END_OF_FILE);
    // A request that runs over the end is shortened, not refused. With 100 sectors, first 98 and 4
    // asked for, 2 are transferred and the caller is told 1024 bytes. The check above makes sure
    // at least one sector remains.
    const ULONG count =
        static_cast<ULONG>(std::min<ULONGLONG>(length / sectorSize, disk->partitionSectors - first));
    // With an MDL the buffer is reached through a system mapping, which can fail and give null;
    // without one the request's own pointer is used.
    void* buffer =
        irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : irp->UserBuffer;
    if (!buffer) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // A medium change found on the way has been taken in; the request runs on the medium now there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = DiskTransfer(*disk, write, disk->partitionStart + first, count, buffer);
        // Success and all other failures end the loop. A second STATUS_VERIFY_REQUIRED is passed
        // on to the caller.
        if (status != STATUS_VERIFY_REQUIRED) break;
    }
    return CompleteIrp(irp, status, NT_SUCCESS(status) ? ULONG_PTR{count} * sectorSize : 0);
}

NTSTATUS VolumeFsControl(VolumeDevice& volume, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    VolumeState& state = *volume.state;
    switch (stack->Parameters.FileSystemControl.FsControlCode) {
        case FSCTL_LOCK_VOLUME: {
            std::shared_ptr<MountedFileSystem> fs;
            {
                // The caller's own handle accounts for one, so more than one means somebody else
                // has the volume open.
                std::lock_guard lock(state.mutex);
                // Another handle on the volume, or a lock already held, refuses the lock.
                if (state.lockOwner || state.openHandles > 1) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
                fs = state.fileSystem;
            }
            // Files open through the drive letter are not in openHandles, so the file system is
            // asked separately. This and the flush run outside the mutex, which the file system
            // needs for its sector access.
            if (fs && fs->OpenFileCount() > 0) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
            if (fs) fs->Flush();
            std::lock_guard lock(state.mutex);
            // The mutex was released for the flush, so the owner is checked again before it is
            // set.
            if (state.lockOwner) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
            // The lock belongs to the file object, not to a process or thread. From here Mount
            // refuses drive-letter operations until it is released.
            state.lockOwner = file;
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case FSCTL_UNLOCK_VOLUME: {
            std::lock_guard lock(state.mutex);
            // The null test matters when the request carries no file object: null would otherwise
            // match an unlocked volume's null owner.
            if (!state.lockOwner || state.lockOwner != file) return CompleteIrp(irp, STATUS_NOT_LOCKED);
            // The mount is left alone. Files are served from it again unless it was dismounted or
            // the medium changed in between.
            state.lockOwner = nullptr;
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case FSCTL_DISMOUNT_VOLUME: {
            std::shared_ptr<MountedFileSystem> fs;
            {
                std::lock_guard lock(state.mutex);
                // Dismounting does not require the lock; it is refused only when another handle
                // holds it. A lock held by the caller stays in force afterwards, which leaves the
                // sectors writable with no file system mounted.
                if (state.lockOwner && state.lockOwner != file) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
                fs = std::move(state.fileSystem);
            }
            // What the file system holds reaches the medium first; then its state goes and the next
            // access mounts afresh.
            if (fs) {
                fs->Flush();
                fs->Invalidate();
            }
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case FSCTL_IS_VOLUME_MOUNTED:
            return CompleteIrp(irp, STATUS_SUCCESS);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The system volume's storage answers: a fixed disk of its own, never the player.
NTSTATUS SystemVolumeControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    if (code == IOCTL_DISK_IS_WRITABLE) return CompleteIrp(irp, STATUS_SUCCESS);
    if (code != IOCTL_STORAGE_QUERY_PROPERTY) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Only the fixed part of the query is needed, so a caller may leave out the trailing
    // AdditionalParameters.
    if (inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) || !buffer)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (static_cast<STORAGE_PROPERTY_QUERY*>(buffer)->PropertyId != StorageDeviceProperty)
        return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    // Three null-terminated strings in a row, found by offset: the vendor at 0, the product at 5
    // (four letters and a null), the revision at 17 (5 + 11 + 1). The offsets set below must
    // change along with the text.
    static const char kStrings[] =
        "VOLA\0SYSTEM DISK\0"
        "1.0";
    // The strings begin where RawDeviceProperties does, ahead of the structure's padded end. That
    // is byte 36, so the vendor is at 36, the product at 41, the revision at 53, and the whole
    // answer is 57 bytes.
    std::vector<UCHAR> d(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    const ULONG base = static_cast<ULONG>(d.size());
    d.insert(d.end(), kStrings, kStrings + sizeof kStrings);
    // Zeroed first, so the fields not set below read as not removable and without a serial number.
    STORAGE_DEVICE_DESCRIPTOR fixed{};
    fixed.Version = sizeof fixed;
    fixed.Size = static_cast<ULONG>(d.size());
    fixed.BusType = BusTypeAta;
    fixed.VendorIdOffset = base;
    fixed.ProductIdOffset = base + 5;
    fixed.ProductRevisionOffset = base + 17;
    // Copies only up to RawDeviceProperties; copying the whole structure would overwrite the start
    // of the vendor string.
    std::memcpy(d.data(), &fixed, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    // Eight bytes hold Version and Size. A caller can ask with just those, read the full size and
    // ask again with a large enough buffer.
    if (outLength < 8) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
    const ULONG n = std::min<ULONG>(outLength, static_cast<ULONG>(d.size()));
    // Input and output share the system buffer, so the query is overwritten here and must have
    // been read before.
    std::memcpy(buffer, d.data(), n);
    return CompleteIrp(irp, STATUS_SUCCESS, n);
}

}  // namespace

// Single entry for a volume's requests; each branch completes the request itself or hands it to
// the disk.
NTSTATUS VolumeDispatch(VolumeDevice& volume, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            return VolumeCreate(volume, irp);
        case IRP_MJ_CLEANUP:
            return VolumeCleanup(volume, irp);
        case IRP_MJ_CLOSE:
            // Nothing is left to undo, since the handle count and the lock were already dealt with
            // at cleanup.
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_READ:
            return VolumeReadWrite(volume, irp, false);
        case IRP_MJ_WRITE:
            return VolumeReadWrite(volume, irp, true);
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            return VolumeFsControl(volume, irp);
        case IRP_MJ_FLUSH_BUFFERS: {
            std::shared_ptr<MountedFileSystem> fs;
            {
                std::lock_guard lock(volume.state->mutex);
                // A copy is taken so that the flush runs without the mutex and the file system
                // stays alive until it ends, even if it is dismounted meanwhile.
                fs = volume.state->fileSystem;
            }
            return CompleteIrp(irp, fs ? fs->Flush() : STATUS_SUCCESS);
        }
        case IRP_MJ_DEVICE_CONTROL: {
            // Must come first: the system volume has no disk, and would otherwise answer
            // STATUS_NO_SUCH_DEVICE.
            if (volume.state->systemVolume) return SystemVolumeControl(irp);
            DiskFdo* disk;
            {
                std::lock_guard lock(volume.state->mutex);
                disk = volume.state->disk;
            }
            if (!disk) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
            return DiskDeviceControl(*disk, irp);
        }
        case IRP_MJ_POWER:
            return CompletePdoPower(irp);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Drops the mount without flushing, unlike a dismount, since the medium the data belonged to is
// gone. The disk pointer and any lock stay, and the next file operation mounts what is then in the
// drive. Call it without the state's mutex.
void VolumeMediumGone(VolumeState& state) {
    std::shared_ptr<MountedFileSystem> fs;
    {
        std::lock_guard lock(state.mutex);
        fs = std::move(state.fileSystem);
    }
    // Nothing cached for the old medium may be written to whatever is there now.
    if (fs) fs->Invalidate();
}

// Makes the device, its state and its drive letter. A null disk means the system volume, which
// takes the fixed number 1; the first disk volume becomes HarddiskVolume2. The output is written
// only on success.
NTSTATUS CreateVolume(PDRIVER_OBJECT driver, DiskFdo* disk, PDEVICE_OBJECT* volume) {
    nt::Kernel* kernel = nt::CurrentKernel();
    if (!kernel) return STATUS_UNSUCCESSFUL;
    ULONG number = 1;
    if (disk) {
        auto& numbers = kernel->ExecutiveData<VolumeNumbers>();
        std::lock_guard lock(numbers.mutex);
        number = numbers.next++;
    }
    const std::u16string name = u"\\Device\\HarddiskVolume" + nt::Widen(std::to_string(number));
    UNICODE_STRING u;
    // The UNICODE_STRING merely points into name, which therefore has to live until IoCreateDevice
    // is done.
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(name.c_str()));
    PDEVICE_OBJECT object = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(VolumeDevice), &u, FILE_DEVICE_DISK,
                                     disk ? FILE_REMOVABLE_MEDIA : 0, FALSE, &object);
    if (!NT_SUCCESS(status)) return status;
    // The device extension is raw memory from IoCreateDevice, so the object is constructed in
    // place and DeleteVolume has to destroy it by hand.
    auto* v = new (object->DeviceExtension) VolumeDevice();
    v->kind = VolumeDevice::kKind;
    v->self = object;
    v->state = std::make_shared<VolumeState>();
    v->state->disk = disk;
    v->state->systemVolume = disk == nullptr;
    v->state->number = number;
    v->state->kernel = kernel;
    // The state is complete before the drive letter is assigned, because file operations can
    // arrive through the letter from then on.
    v->state->deviceName = name;
    // Device controls pass on to the disk's stack in the same request.
    if (disk) object->StackSize = static_cast<CCHAR>(disk->self->StackSize + 1);
    // The I/O manager clears this flag itself only for devices made during DriverEntry. On a
    // volume created later it would stay set and block opens.
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    AssignDriveLetter(*kernel, v->state, name);
    *volume = object;
    return STATUS_SUCCESS;
}

// Takes the volume apart from the outside in: first the letter, so that no new file operations
// come by it, then the disk and mount, and last the device. Holders of the shared state then find
// no disk and fail with an error.
void DeleteVolume(PDEVICE_OBJECT volume) {
    VolumeDevice* v = ExtensionOf<VolumeDevice>(volume);
    if (!v) return;
    // Keeps the state alive past the destructor below, which releases the device's own reference.
    std::shared_ptr<VolumeState> state = v->state;
    if (state->kernel) ReleaseDriveLetter(*state->kernel, *state);
    std::shared_ptr<MountedFileSystem> fs;
    {
        std::lock_guard lock(state->mutex);
        // Cleared under the same lock that takes the mount out, so no thread sees the mount gone
        // with the disk still there.
        state->disk = nullptr;
        fs = std::move(state->fileSystem);
    }
    if (fs) fs->Invalidate();
    // IoDeleteDevice frees the extension without running C++ destructors; without this call the
    // reference to the state would leak.
    v->~VolumeDevice();
    IoDeleteDevice(volume);
}

std::shared_ptr<win32::DriveFileSystem> MakeVolumeFiles(std::shared_ptr<VolumeState> state) {
    return std::make_shared<VolumeFiles>(std::move(state));
}

namespace {

DRIVER_DISPATCH VolumeManagerDispatch;
NTSTATUS VolumeManagerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (VolumeDevice* volume = ExtensionOf<VolumeDevice>(device)) return VolumeDispatch(*volume, irp);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

DRIVER_UNLOAD VolumeManagerUnload;
VOID VolumeManagerUnload(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject) DeleteVolume(driver->DeviceObject);
}

}  // namespace

NTSTATUS VolumeManagerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every request type goes to the one dispatcher, which refuses the kinds it does not handle.
    for (auto& f : driver->MajorFunction) f = VolumeManagerDispatch;
    driver->DriverUnload = VolumeManagerUnload;
    PDEVICE_OBJECT system = nullptr;
    // Only the system volume is made at load. The returned pointer is not kept, since the driver
    // object's device list leads the unload routine to it.
    return CreateVolume(driver, nullptr, &system);
}

}  // namespace storage::detail
