#include "FileSystems.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Kernel.h"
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

// The FAT volumes mounted on this machine, for the flush at shutdown.
struct MountedFats {
    std::mutex mutex;
    std::vector<std::weak_ptr<storage::FatFileSystem>> volumes;
};

}  // namespace
#endif

void InstallFileSystems(nt::Kernel& kernel) {
#if VOLA_HAVE_FAT
    storage::SetFileSystemRecognizer(
        kernel,
        [&kernel](
            std::shared_ptr<storage::SectorDevice> volume) -> std::unique_ptr<storage::MountedFileSystem> {
            auto fat = storage::MountFat(std::move(volume), {}, nullptr);
            if (!fat) return nullptr;
            auto& mounted = kernel.ExecutiveData<MountedFats>();
            std::lock_guard lock(mounted.mutex);
            std::erase_if(mounted.volumes, [](const auto& v) { return v.expired(); });
            mounted.volumes.push_back(fat);
            return std::make_unique<MountedFat>(std::move(fat));
        });
#else
    (void)kernel;
#endif
}

bool FlushFileSystems(nt::Kernel& kernel) {
#if VOLA_HAVE_FAT
    std::vector<std::shared_ptr<storage::FatFileSystem>> live;
    {
        auto& mounted = kernel.ExecutiveData<MountedFats>();
        std::lock_guard lock(mounted.mutex);
        for (auto& v : mounted.volumes) {
            if (auto fat = v.lock()) live.push_back(std::move(fat));
        }
    }
    bool ok = true;
    for (auto& fat : live) {
        if (fat->Flush() < 0) ok = false;
    }
    return ok;
#else
    (void)kernel;
    return true;
#endif
}

}  // namespace machine
