/*
 * Gives the storage stack a recogniser that tries a volume as FAT. A successful mount is wrapped
 * in an adapter through which the stack flushes, invalidates and counts open files, while file
 * access goes straight to the same shared FAT object.
 */
#include "FileSystems.h"

#include "StorageStack.h"

#if VOLA_HAVE_FAT
#include "FatFileSystem.h"
#endif

namespace machine {

#if VOLA_HAVE_FAT
namespace {

// The FAT file system as the volume holds it.
class MountedFat final : public storage::MountedFileSystem {
  public:
    explicit MountedFat(std::shared_ptr<storage::FatFileSystem> fat) : fat_(std::move(fat)) {}
    std::shared_ptr<win32::DriveFileSystem> Files() override { return fat_; }
    NTSTATUS Flush() override { return fat_->Flush(); }
    void Invalidate() override { fat_->Invalidate(); }
    ULONG OpenFileCount() const override { return static_cast<ULONG>(fat_->OpenFileCount()); }

  private:
    std::shared_ptr<storage::FatFileSystem> fat_;
};

}  // namespace
#endif

void InstallFileSystems(nt::Kernel& kernel) {
#if VOLA_HAVE_FAT
    storage::SetFileSystemRecognizer(
        kernel,
        [](std::shared_ptr<storage::SectorDevice> volume) -> std::unique_ptr<storage::MountedFileSystem> {
            auto fat = storage::MountFat(std::move(volume), {}, nullptr);
            // A null answer leaves the volume unrecognised, as in a build without FAT.
            if (!fat) return nullptr;
            return std::make_unique<MountedFat>(std::move(fat));
        });
#else
    (void)kernel;
#endif
}

}  // namespace machine
