// The FAT12/16 file system Windows mounts on a removable volume: the drive file system behind a drive
// letter, over the volume's sectors, with a write-back sector cache.
//
// What is written stays in the cache until Flush (lock, dismount, eject and shutdown call it),
// FlushFileBuffers, or until enough is dirty that a write writes back itself; a failure of the medium fails
// that call and nothing is reported written that did not land. Invalidate drops the cache and every open
// file without writing (a medium change or a dismount); the next call mounts the medium afresh.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "FileSystem.h"
#include "SectorDevice.h"

namespace storage {

struct FatMountOptions {
    // The machine's local time, for the timestamps written; null: the machine's system time (a fixed date
    // plus the virtual time where no kernel runs).
    std::function<FILETIME()> clock;
    UINT driveType = DRIVE_REMOVABLE;
    // Dirty bytes the cache holds before a write writes them back.
    size_t dirtyLimit = 1u << 20;
};

class FatFileSystem : public win32::DriveFileSystem {
  public:
    struct Volume;

    explicit FatFileSystem(std::shared_ptr<Volume> volume);
    ~FatFileSystem() override;

    UINT DriveType() const override;
    std::shared_ptr<win32::FileObject> Open(const std::string& path, DWORD access, DWORD share,
                                            DWORD disposition, DWORD flagsAndAttributes,
                                            DWORD* error) override;
    DWORD GetAttributes(const std::string& path, DWORD* error) override;
    bool SetAttributes(const std::string& path, DWORD attributes, DWORD* error) override;
    bool Delete(const std::string& path, DWORD* error) override;
    bool CreateDir(const std::string& path, DWORD* error) override;
    bool RemoveDir(const std::string& path, DWORD* error) override;
    bool Rename(const std::string& from, const std::string& to, DWORD* error) override;
    bool List(const std::string& path, std::vector<win32::FileEntry>* entries, DWORD* error) override;
    bool GetVolume(win32::VolumeInformation* info, DWORD* error) override;
    bool GetSpace(win32::DiskSpace* space, DWORD* error) override;
    // An empty label removes it.
    bool SetLabel(const std::string& label, DWORD* error) override;

    // Writes back everything cached; the device's failure status when that failed (the data stays cached
    // unless the medium changed).
    NTSTATUS Flush();
    // Drops the cache and all state without writing; open files then fail with ERROR_FILE_INVALID.
    void Invalidate();
    size_t OpenFileCount() const;

    // What the mounted boot sector describes (12 or 16; 0 when not mounted).
    ULONG FatBits() const;
    size_t DirtySectorCount() const;

  private:
    std::shared_ptr<Volume> volume_;
};

// Mounts the FAT12/16 volume on a device. Null with STATUS_UNRECOGNIZED_VOLUME when the boot sector does
// not describe a sane volume (nothing is written then), or with the device's own failure status.
std::shared_ptr<FatFileSystem> MountFat(std::shared_ptr<SectorDevice> device,
                                        const FatMountOptions& options = {}, NTSTATUS* status = nullptr);

}  // namespace storage
