// The volume export: logical sectors read through the block map, written to a sparse plain disk image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "FlashImage.h"
#include "VolumeRead.h"

namespace imagetools {

namespace fs = std::filesystem;
using player::kPageDataSize;

namespace {

// A null error pointer is allowed; the caller then learns of a failure only from the false return
// value.
void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The output file: created or truncated, and removed again unless the export finishes.
class OutputFile {
  public:
    OutputFile(fs::path path) : path_(std::move(path)) {}
    // Each early return after Open ends here with kept_ still false, so a partly written output is
    // closed and removed. opened_ guards the unlink: when the open itself failed, this object
    // leaves the path alone.
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
        if (opened_ && !kept_) ::unlink(path_.c_str());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(std::string* error) {
        // The truncation matters for the holes: ranges the export skips must read as zeros, not as
        // the content of the file being replaced.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return Fail("cannot create", error);
        opened_ = true;
        return true;
    }

    // Loops because pwrite may take fewer bytes than asked: if 4096 of 16384 bytes go out, the
    // next round writes the remaining 12288 at offset + 4096. An interrupted call is repeated
    // unchanged. Offsets may lie beyond the current end of the file, which is how a hole comes
    // about.
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes, std::string* error) {
        while (!bytes.empty()) {
            const ssize_t done = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (done < 0) {
                if (errno == EINTR) continue;
                return Fail("cannot write", error);
            }
            bytes = bytes.subspan(static_cast<size_t>(done));
            offset += static_cast<uint64_t>(done);
        }
        return true;
    }

    // Sets the size (the unwritten tail becomes a hole) and closes; the file stays.
    bool Finish(uint64_t size, std::string* error) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail("cannot size", error);
        const int fd = fd_;
        // Cleared before the close so that the destructor does not close the descriptor again,
        // also when the close reports an error.
        fd_ = -1;
        // A close can still report a delayed write error. kept_ is false at this point, so the
        // destructor then removes the file.
        if (::close(fd) != 0) return Fail("cannot write", error);
        kept_ = true;
        return true;
    }

  private:
    bool Fail(const char* what, std::string* error) {
        SetError(error, std::string(what) + " " + Quoted(path_) + ": " + std::strerror(errno));
        return false;
    }

    fs::path path_;
    int fd_ = -1;
    bool opened_ = false;
    bool kept_ = false;
};

// The compare length is fixed, so page must hold at least kPageDataSize bytes.
bool IsZeroPage(std::span<const uint8_t> page) {
    static constexpr std::array<uint8_t, kPageDataSize> kZeros{};
    return std::memcmp(page.data(), kZeros.data(), kPageDataSize) == 0;
}

// Nothing is returned for pages that need no report. Unmapped is among them because Export deals
// with unmapped blocks before it reads any page.
std::optional<PageFault> FaultOf(PageRead read) {
    switch (read) {
        case PageRead::CorrectedData:
            return PageFault::CorrectedData;
        case PageRead::CorrectedEcc:
            return PageFault::CorrectedEcc;
        case PageRead::Uncorrectable:
            return PageFault::Uncorrectable;
        case PageRead::BadStatus:
            return PageFault::BadStatus;
        case PageRead::Clean:
        case PageRead::Unmapped:
            break;
    }
    return std::nullopt;
}

// An existing output that is not a regular file (a device keeps what the holes skip over) or that is the
// image itself is refused before anything is opened.
bool CheckOutput(const fs::path& out, const fs::path& image, std::string* error) {
    std::error_code ec;
    const fs::file_status status = fs::status(out, ec);
    // A path that does not exist yet passes; Open reports whatever keeps it from being created.
    if (!fs::exists(status)) return true;
    if (!fs::is_regular_file(status)) {
        SetError(error, Quoted(out) + " exists and is not a regular file");
        return false;
    }
    // Compares the files, not the spelling of the paths, so a link to the image is caught as well.
    // Opening it for output would empty the image.
    if (!image.empty() && fs::equivalent(out, image, ec)) {
        SetError(error, Quoted(out) + " is the flash image itself");
        return false;
    }
    return true;
}

}  // namespace

const char* PageFaultName(PageFault fault) {
    switch (fault) {
        case PageFault::CorrectedData:
            return "correctedData";
        case PageFault::CorrectedEcc:
            return "correctedEcc";
        case PageFault::Uncorrectable:
            return "uncorrectable";
        case PageFault::BadStatus:
            return "badStatus";
    }
    return "?";
}

namespace {

// image: where the flash came from, for messages and the check against out; may be empty.
bool Export(const player::NandFlash& flash, const fs::path& image, const fs::path& out, ExportReport& r,
            std::string* error, const ExportOptions& options) {
    // Starting afresh keeps counts and page lists of an earlier run out of a report that is used
    // again.
    r = ExportReport{};
    r.image = image;
    r.output = out;
    r.options = options;

    const BlockMap map = BuildBlockMap(flash, nullptr);
    const player::FlashGeometry& g = map.geometry;
    r.geometry = g;
    r.duplicates = map.duplicates;
    r.partition = map.partition;
    const std::string what = image.empty() ? std::string("the flash") : "flash image " + Quoted(image);
    if (!map.cisBlock) {
        SetError(error, what + " holds no volume: no block qualifies as the CIS block");
        return false;
    }
    const uint32_t ppb = g.pagesPerBlock;
    const uint64_t totalSectors = uint64_t{g.logicalBlocks} * ppb;
    r.sectors = totalSectors;
    if (options.scope == ExportScope::Partition) {
        if (!map.partition) {
            SetError(error, what + " has no readable partition table in logical sector 0");
            return false;
        }
        const PartitionInfo& p = *map.partition;
        // The sum is taken in 64 bits: start 0xFFFFFFFF with 2 sectors would wrap to 1 in 32 bits
        // and pass. This check also keeps the index into logicalToPhysical below in range.
        if (p.sectors == 0 || uint64_t{p.startSector} + p.sectors > totalSectors) {
            SetError(error, "the partition of " + what + " (start sector " + std::to_string(p.startSector) +
                                ", " + std::to_string(p.sectors) + " sectors) lies outside the volume's " +
                                std::to_string(totalSectors) + " sectors");
            return false;
        }
        r.firstSector = p.startSector;
        r.sectors = p.sectors;
    }
    r.bytes = r.sectors * kPageDataSize;
    // For the overload that starts from an image this is a second look, right before the file is
    // opened; for the one that is given a flash it is the only one.
    if (!CheckOutput(out, image, error)) return false;

    OutputFile file(out);
    if (!file.Open(error)) return false;

    const uint64_t endSector = r.firstSector + r.sectors;
    std::vector<uint8_t> blockData(size_t{ppb} * kPageDataSize);
    // Visits each logical block that the range touches and clips it at both ends. With 32 pages
    // per block, first sector 63 and 100 sectors, endSector is 163 and blocks 1 to 5 are visited:
    // block 1 gives only sector 63, block 5 gives sectors 160 to 162.
    for (uint64_t logical = r.firstSector / ppb; logical * ppb < endSector; ++logical) {
        const uint32_t physical = map.logicalToPhysical[logical];
        const uint64_t first = std::max(r.firstSector, logical * ppb);
        const uint64_t end = std::min(endSector, (logical + 1) * ppb);
        if (physical == kNoBlock) {
            ++r.unmappedBlocks;
            if (options.unmapped == UnmappedBlockFill::Zeros) continue;
            std::fill(blockData.begin(), blockData.end(), uint8_t{0xFF});
            const std::span<const uint8_t> run(blockData.data(), (end - first) * kPageDataSize);
            // Offsets in the output count from firstSector, so a partition export begins at offset
            // 0 whatever its start sector is.
            if (!file.WriteAt((first - r.firstSector) * kPageDataSize, run, error)) return false;
            r.bytesWritten += run.size();
            continue;
        }
        ++r.mappedBlocks;
        for (uint64_t sector = first; sector < end; ++sector) {
            const uint32_t page = static_cast<uint32_t>(sector - logical * ppb);
            // Each page goes to its own place within the block buffer, so neighbouring pages lie
            // side by side and a run of them can go out in one write.
            const std::span<uint8_t, kPageDataSize> data(blockData.data() + size_t{page} * kPageDataSize,
                                                         kPageDataSize);
            const PageRead read = ReadVolumePage(flash, map, static_cast<uint32_t>(logical), page, data);
            ++r.pagesRead;
            if (const std::optional<PageFault> fault = FaultOf(read)) {
                // The sector stays relative to the whole volume even for a partition export: with
                // firstSector 63, a reported sector 70 is page 7 of the output.
                const PageReport entry{static_cast<uint32_t>(logical), physical, page, sector, *fault};
                if (IsUnreadable(read)) {
                    r.unreadable.push_back(entry);
                    // Done before the search for runs below, so a page zeroed here becomes a hole
                    // too.
                    if (options.unreadable == UnreadablePageFill::Zeros)
                        std::fill(data.begin(), data.end(), 0);
                } else {
                    r.corrected.push_back(entry);
                }
            }
        }
        // Runs of pages with data are written; all-zero pages stay holes.
        for (uint64_t sector = first; sector < end;) {
            const auto pageBytes = [&](uint64_t s) {
                return std::span<const uint8_t>(blockData.data() + (s - logical * ppb) * kPageDataSize,
                                                kPageDataSize);
            };
            if (IsZeroPage(pageBytes(sector))) {
                ++sector;
                continue;
            }
            // The run ends at the next all-zero page or at the clipped end of the block. If pages
            // 3 to 6 of logical block 0 hold data between zero pages, one write covers all four
            // and the search goes on at sector 7.
            uint64_t runEnd = sector + 1;
            while (runEnd < end && !IsZeroPage(pageBytes(runEnd))) ++runEnd;
            const std::span<const uint8_t> run(pageBytes(sector).data(), (runEnd - sector) * kPageDataSize);
            if (!file.WriteAt((sector - r.firstSector) * kPageDataSize, run, error)) return false;
            r.bytesWritten += run.size();
            sector = runEnd;
        }
    }
    // Reached only when all writes succeeded. The size is set explicitly because zero pages at the
    // end were never written.
    return file.Finish(r.bytes, error);
}

}  // namespace

bool ExportVolume(const player::NandFlash& flash, const fs::path& out, ExportReport* report,
                  std::string* error, const ExportOptions& options) {
    ExportReport local;
    // The empty image path makes messages speak of "the flash" and skips the comparison of the
    // output with the image.
    return Export(flash, {}, out, report != nullptr ? *report : local, error, options);
}

bool ExportVolume(const fs::path& image, const fs::path& out, ExportReport* report, std::string* error,
                  const ExportOptions& options) {
    ExportReport local;
    ExportReport& r = report != nullptr ? *report : local;
    // Filled in here already, so that a failure before Export runs still leaves the paths and
    // options in the report.
    r = ExportReport{};
    r.image = image;
    r.output = out;
    r.options = options;
    // Refused before the image is loaded: a large image takes a while.
    if (!CheckOutput(out, image, error)) return false;
    const std::unique_ptr<player::NandFlash> flash = LoadFlashImage(image, error);
    if (!flash) return false;
    return Export(*flash, image, out, r, error, options);
}

}  // namespace imagetools
