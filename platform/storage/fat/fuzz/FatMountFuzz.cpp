/*
 * Mounts a byte image as a FAT volume held in memory, walks its directories, reads the files it
 * finds and returns a text log of what it saw. MountAndWalk sizes the volume from the image's own
 * boot sector, puts an ImageDevice under the file system and hands the mounted result to Walk,
 * whose Directory and File share one log and one entry count. Errors the file system reports are
 * acceptable results and go into the log. A broken rule, such as a write or a read past the end,
 * goes through Require and aborts the process.
 */
#include "FatMountFuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FatFileSystem.h"
#include "FatNames.h"
#include "SectorDevice.h"

namespace fatfuzz {

namespace {

constexpr NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);
constexpr size_t kMaxEntries = 512;  // of the walk, not of the file system
constexpr int kMaxDepth = 8;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fat mount fuzz: %s\n", what);
    std::abort();
}

// The image read only: a write would mean the walk changed the volume.
class ImageDevice : public storage::SectorDevice {
  public:
    explicit ImageDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ULONG BytesPerSector() const override { return 512; }
    ULONGLONG SectorCount() const override { return bytes_.size() / 512; }
    NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) override {
        Require(count > 0, "a read of no sectors");
        // Comparing count with the sectors left avoids the overflow first + count could have. With
        // 2880 sectors, first 2879 and count 2, one sector is left and the read fails.
        if (first >= SectorCount() || count > SectorCount() - first) return kStatusIoDeviceError;
        std::memcpy(buffer, bytes_.data() + first * 512, size_t{count} * 512);
        return 0;
    }
    NTSTATUS WriteSectors(ULONGLONG, ULONG, const void*) override {
        Require(false, "a listing or a read wrote to the volume");
        return kStatusIoDeviceError;
    }

  private:
    std::vector<uint8_t> bytes_;
};

// The sector count from the boot sector, read bytewise from the little-endian fields at offsets 19
// and 32; the 32-bit field counts only when the 16-bit one is 0. Bytes 0x40 0x0B at 19 give
// 0x0B40, 2880 sectors.
uint32_t ClaimedSectors(std::span<const uint8_t> image) {
    if (image.size() < 512) return 1;
    const uint32_t total16 = image[19] | image[20] << 8;
    // The top byte is widened first, because shifting it by 24 as an int could reach the sign bit.
    const uint32_t total32 = image[32] | image[33] << 8 | image[34] << 16 | uint32_t{image[35]} << 24;
    return total16 ? total16 : total32;
}

struct Walk {
    storage::FatFileSystem& fs;
    uint64_t volumeBytes;
    size_t entries = 0;
    std::string log;

    void Directory(const std::string& path, int depth) {
        std::vector<win32::FileEntry> list;
        DWORD error = 0;
        if (!fs.List(path, &list, &error)) {
            Require(error != 0, "a failed listing without an error");
            log += " " + (path.empty() ? std::string("\\") : path) + ":e" + std::to_string(error);
            return;
        }
        // Each listed entry needs at least one 32-byte directory record, so a 1474560-byte volume
        // can list 46080 at most.
        Require(list.size() * 32 <= volumeBytes, "a directory with more entries than the volume holds");
        for (const auto& e : list) {
            // The count runs over the whole walk, so once it passes the limit every directory
            // level still open returns at its next entry.
            if (++entries > kMaxEntries) return;
            Require(!e.name.empty() && e.name != "." && e.name != ".." &&
                        e.name.find_first_of("\\/") == std::string::npos,
                    "a listing gave a name no path reaches");
            const std::string child = path.empty() ? e.name : path + "\\" + e.name;
            if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
                log += " " + child + ":d";
                // The depth limit ends the descent when a damaged directory leads back to one of
                // its parents.
                if (depth < kMaxDepth) Directory(child, depth + 1);
            } else {
                File(child, e.size, OpenedEntry(list, e.name));
            }
        }
    }

    // A damaged directory can hold one name twice; a path opens the first entry with that name (long or
    // short), so that entry bounds what the open file holds.
    static const win32::FileEntry& OpenedEntry(const std::vector<win32::FileEntry>& list, const std::string& name) {
        for (const auto& e : list) {
            if (storage::fat::SameName(e.name, name) || storage::fat::SameName(e.shortName, name)) return e;
        }
        Require(false, "a listed name that matches no entry");
        return list.front();
    }

    void File(const std::string& path, uint64_t listedSize, const win32::FileEntry& opened) {
        log += " " + path + ":" + std::to_string(listedSize) + ":";
        DWORD error = 0;
        auto file = fs.Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &error);
        if (!file) {
            Require(error != 0, "a failed open without an error");
            log += "e" + std::to_string(error);
            return;
        }
        uint64_t size = 0;
        // An entry longer than its chain opens with what the chain holds, never more than listed.
        Require(file->GetSize(&size), "the open file has no size");
        // When the first entry of a doubled name is a directory, its size says nothing about the
        // file, so the bound is skipped.
        Require(opened.attributes & FILE_ATTRIBUTE_DIRECTORY || size <= opened.size,
                "the open file is longer than listed");
        std::vector<uint8_t> buffer(4096 + 16);
        uint64_t total = 0;
        for (;;) {
            // The 16 guard bytes behind the 4096 asked for are set again before each read.
            std::fill(buffer.begin() + 4096, buffer.end(), 0xA5);
            // A read that succeeds without setting the count fails the check below.
            DWORD got = 0xFFFFFFFF;
            if (!file->Read(buffer.data(), 4096, &got, nullptr)) {
                log += "e" + std::to_string(GetLastError());
                return;
            }
            Require(got <= 4096, "a read gave more than was asked");
            Require(std::all_of(buffer.begin() + 4096, buffer.end(), [](uint8_t b) { return b == 0xA5; }),
                    "a read wrote past its buffer");
            if (got == 0) break;
            total += got;
            // Also ends a looping cluster chain, as total grows with every pass. A 5000-byte file
            // gives 4096, 904, then 0.
            Require(total <= size && total <= volumeBytes,
                    "a read gave more than the file or the volume holds");
        }
        Require(total == size, "a read ended before the file's end without an error");
        log += std::to_string(total);
    }
};

}  // namespace

std::string MountAndWalk(std::span<const uint8_t> image) {
    // A claim of 0 becomes one sector, and the upper limit bounds the allocation. A shorter image
    // is padded with zeros, a longer one cut.
    const uint32_t sectors = std::clamp<uint32_t>(ClaimedSectors(image), 1, kMaxSectors);
    std::vector<uint8_t> bytes(size_t{sectors} * 512, 0);
    std::copy_n(image.begin(), std::min(image.size(), bytes.size()), bytes.begin());
    auto device = std::make_shared<ImageDevice>(std::move(bytes));
    NTSTATUS status = 0;
    auto fs = storage::MountFat(device, {}, &status);
    if (!fs) {
        Require(status < 0, "a refused mount without a failure status");
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
        return text;
    }
    Walk walk{*fs, uint64_t{sectors} * 512};
    walk.log = "fat" + std::to_string(fs->FatBits());
    win32::DiskSpace space;
    DWORD error = 0;
    if (fs->GetSpace(&space, &error)) {
        Require(space.freeClusters <= space.totalClusters, "more free clusters than clusters");
        // The first factor is widened so that the product is computed in 64 bits.
        Require(uint64_t{space.bytesPerSector} * space.sectorsPerCluster * space.totalClusters <=
                    walk.volumeBytes,
                "more clusters than the volume holds");
    }
    walk.Directory("", 0);
    // File holds the only reference the walk takes, so each file is closed by now.
    Require(fs->OpenFileCount() == 0, "a file stayed open after its last reference went");
    Require(fs->DirtySectorCount() == 0, "reading left sectors to write");
    return walk.log;
}

}  // namespace fatfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fatfuzz::MountAndWalk({data, size});
    return 0;
}
#endif
