// Flash content as a dump from a player may hold it, through what `image info`, `image export` and
// `image map` read: the block map, its texts, the drawing and the exported volume must hold together.
//
// Input: byte 0 picks the options (bit 0: a machine reserve of byte 1 × 64 KB, else the system blocks';
// bit 1: export only the partition; bit 2: unreadable pages as zeros). Then the records (FlashRecords.h) of
// an 8 MB flash (1024 blocks of 16 pages).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "FlashImage.h"
#include "FlashRecords.h"
#include "ImageMap.h"

namespace imagefuzz {

namespace {

namespace fs = std::filesystem;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "flash image fuzz: %s\n", what);
    std::abort();
}

fs::path ExportPath() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path shm("/dev/shm");
        const fs::path dir = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        return dir / ("vola-image-fuzz-" + std::to_string(::getpid()) + ".img");
    }();
    return path;
}

}  // namespace

// "cis none" or "cis block N", the drawn kinds' counts, then "export" with the sectors, unreadable pages and
// bytes written, or "export refused".
std::string ReadFlashContent(std::span<const uint8_t> input) {
    if (input.size() < 2) return "short";
    const uint8_t options = input[0];
    const imagetools::ReserveInfo reserve{true, uint32_t{input[1]} * 64};
    input = input.subspan(2);

    player::NandConfig config;
    config.sizeCode = 3;
    auto flash = player::NandFlash::Create(config);
    Require(flash != nullptr, "flash");
    const player::FlashGeometry& g = flash->Geometry();
    Require(fuzzsupport::ProgramFlashRecords(*flash, input), "program");

    const imagetools::BlockMap map = imagetools::BuildBlockMap(*flash, (options & 1) ? &reserve : nullptr);
    Require(map.blocks.size() == g.physicalBlocks && map.blockStatus.size() == g.physicalBlocks, "map size");
    for (uint32_t logical = 0; logical < map.logicalToPhysical.size(); ++logical) {
        const uint32_t b = map.logicalToPhysical[logical];
        Require(b == imagetools::kNoBlock ||
                    (b < g.physicalBlocks && map.blocks[b] == imagetools::BlockUse::Data),
                "a logical block held by a block that is no data block");
    }
    uint32_t zoneBlocks = 0;
    for (const imagetools::ZoneSummary& z : map.zones) zoneBlocks += z.blocks;
    Require(zoneBlocks == g.physicalBlocks, "zones do not cover the flash");
    Require(map.reserved.firstReservedBlock < g.physicalBlocks || g.physicalBlocks == 0, "reserve start");
    (void)imagetools::BlockMapText(map);
    (void)imagetools::BlockMapJson(map);

    const imagetools::FlashMapView view = imagetools::BuildFlashMapView(*flash, map);
    uint32_t drawn = 0;
    for (uint32_t c : view.counts) drawn += c;
    Require(drawn == g.physicalBlocks, "the drawing does not count every block once");
    Require(view.Count(imagetools::MapKind::Cis) == (map.cisBlock ? 1u : 0u), "CIS drawn");
    Require(view.Count(imagetools::MapKind::Free) == map.freeBlocks.size(), "free blocks drawn");
    Require(view.Count(imagetools::MapKind::System) == map.systemBlocks.size(), "system blocks drawn");
    const std::string svg = imagetools::FlashMapSvg(map, view);
    Require(svg.size() > 6 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0, "svg end");

    std::string out = map.cisBlock ? "cis block " + std::to_string(*map.cisBlock) : "cis none";
    for (size_t k = 0; k < imagetools::kMapKinds; ++k) {
        if (view.counts[k] != 0)
            out += std::string(" ") + imagetools::MapKindName(static_cast<imagetools::MapKind>(k)) + " " +
                   std::to_string(view.counts[k]);
    }

    imagetools::ExportOptions exportOptions;
    exportOptions.unmapped = imagetools::UnmappedBlockFill::Zeros;  // 8 MB of 0xFF per input would be slow
    exportOptions.scope = (options & 2) ? imagetools::ExportScope::Partition : imagetools::ExportScope::Disk;
    exportOptions.unreadable =
        (options & 4) ? imagetools::UnreadablePageFill::Zeros : imagetools::UnreadablePageFill::AsRead;
    imagetools::ExportReport report;
    std::string error;
    const fs::path file = ExportPath();
    if (imagetools::ExportVolume(*flash, file, &report, &error, exportOptions)) {
        std::error_code ec;
        Require(
            fs::file_size(file, ec) == report.bytes && report.bytes == report.sectors * player::kPageDataSize,
            "export size");
        Require(report.bytesWritten <= report.bytes, "more written than exported");
        Require(report.mappedBlocks + report.unmappedBlocks >= report.sectors / g.pagesPerBlock,
                "blocks counted");
        (void)imagetools::ExportReportText(report);
        (void)imagetools::ExportReportJson(report);
        out += " export " + std::to_string(report.sectors) + " sectors " +
               std::to_string(report.unreadable.size()) + " unreadable";
    } else {
        Require(!error.empty(), "an export refused without a reason");
        out += " export refused";
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    return out;
}

}  // namespace imagefuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)imagefuzz::ReadFlashContent({data, size});
    return 0;
}
#endif
