/*
 * Turns a block map and the flash behind it into an SVG picture with one cell for each physical
 * block and a legend. BuildFlashMapView sorts the blocks in passes whose order matters: first by
 * the use the block map gives, then blocks that hold a logical block are refined by position and
 * readability, and last the final kinds are counted. FlashMapSvg does not touch the flash; it
 * draws from the view and the map, which must belong together. WriteFlashMap runs the whole chain
 * from the raw image to the finished file.
 */
#include "ImageMap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "FatLayout.h"
#include "VolumeRead.h"

namespace imagetools {

namespace {

using player::kPageDataSize;

struct KindStyle {
    const char* fill;
    const char* label;
};

// Indexed by MapKind.
constexpr KindStyle kStyles[kMapKinds] = {
    {"#7d3c98", "CIS block"},
    {"#d35400", "system area"},
    {"#1f618d", "FAT head (partition table, boot sector, FATs, root directory)"},
    {"#28b463", "data in use"},
    {"#eaeded", "free"},
    {"#aab7b8", "stale (superseded, or an address beyond its zone)"},
    {"#17202a", "bad (factory, worn, or before the CIS block)"},
    {"#ff00aa", "unreadable (ECC beyond repair or bad status bytes)"},
};

// System blocks take one of these by the order their tags first appear.
constexpr const char* kTagFills[] = {"#d35400", "#e67e22", "#b9770e", "#f5b041", "#a04000", "#dc7633"};

// Works byte by byte. The cast to unsigned char keeps bytes from 0x80 up, negative where char is
// signed, from counting as control characters, so UTF-8 text passes unchanged. Tabs and line
// breaks become '?' too.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

// A printable tag is shown as its character, so 0x4D gives tag 'M'. The space and the single quote
// would be hard to read between quotes and appear as 0x20 and 0x27, like the unprintable values.
std::string TagLabel(std::optional<uint8_t> tag) {
    if (!tag) return "no tag";
    if (*tag >= 0x21 && *tag <= 0x7E && *tag != '\'')
        return std::string("tag '") + static_cast<char>(*tag) + "'";
    char text[16];
    std::snprintf(text, sizeof text, "tag 0x%02X", *tag);
    return text;
}

// Logical blocks from the start of the disk up to the first data sector, from the boot sector the partition
// table points at (or a boot sector in sector 0 when there is no table).
uint32_t FatHeadBlocks(const player::NandFlash& flash, const BlockMap& map) {
    const uint32_t ppb = map.geometry.pagesPerBlock;
    const uint64_t start = map.partition ? map.partition->startSector : 0;
    const uint64_t logicalSectors = uint64_t{map.geometry.logicalBlocks} * ppb;
    // A result of 0 means that no FAT head is known, and the volume's blocks then show as plain
    // data. The test also keeps the division below away from zero and the start sector inside the
    // volume.
    if (ppb == 0 || start >= logicalSectors) return 0;
    std::array<uint8_t, kPageDataSize> sector;
    const PageRead read = ReadVolumePage(flash, map, static_cast<uint32_t>(start / ppb),
                                         static_cast<uint32_t>(start % ppb), sector);
    if (read == PageRead::Unmapped || IsUnreadable(read)) return 0;
    kvmp3::BootSector boot;
    // Copied instead of cast, because a byte buffer need not be aligned for the structure.
    std::memcpy(&boot, sector.data(), sizeof boot);
    if (boot.signature != kvmp3::kSectorSignature || boot.bytesPerSector != kPageDataSize ||
        boot.numberOfFats == 0 || boot.sectorsPerFat == 0) {
        return 0;
    }
    // Root directory entries take 32 bytes each, rounded up to whole sectors. With 512-byte pages,
    // start 63, 1 reserved sector, 2 FATs of 246 sectors and 512 root entries, this is 63 + 1 +
    // 492 + 32 = 588.
    const uint64_t firstData = start + boot.reservedSectors +
                               uint64_t{boot.numberOfFats} * boot.sectorsPerFat +
                               (uint64_t{boot.rootEntries} * 32 + kPageDataSize - 1) / kPageDataSize;
    // Rounded up, so a block that holds both the end of the head and the first data counts as
    // head: sector 588 with 32 pages per block gives 19 blocks, 0 to 18. The cap keeps damaged
    // boot sector values from exceeding the volume.
    return static_cast<uint32_t>((std::min(firstData, logicalSectors) + ppb - 1) / ppb);
}

}  // namespace

const char* MapKindName(MapKind kind) {
    // The order must follow MapKind, whose value is the index.
    static constexpr const char* kNames[kMapKinds] = {"cis",  "system", "fatHead", "data",
                                                      "free", "stale",  "bad",     "unreadable"};
    return kNames[static_cast<size_t>(kind)];
}

FlashMapView BuildFlashMapView(const player::NandFlash& flash, const BlockMap& map) {
    FlashMapView view;
    const uint32_t blocks = static_cast<uint32_t>(map.blocks.size());
    view.blocks.assign(blocks, MapKind::Bad);
    view.tags.assign(blocks, std::nullopt);
    view.fatHeadLogicalBlocks = map.cisBlock ? FatHeadBlocks(flash, map) : 0;
    // Blocks without an entry keep an empty tag, so in the drawing tags split runs of system
    // blocks only.
    for (const SystemBlock& s : map.systemBlocks) {
        if (s.block < blocks) view.tags[s.block] = s.tag;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        MapKind kind = MapKind::Bad;
        switch (map.blocks[b]) {
            case BlockUse::Cis:
                kind = MapKind::Cis;
                break;
            case BlockUse::System:
                kind = MapKind::System;
                break;
            case BlockUse::Free:
                kind = MapKind::Free;
                break;
            // Both are good blocks whose content the host does not reach through the logical map,
            // so they share one kind.
            case BlockUse::Superseded:
            case BlockUse::BadAddress:
                kind = MapKind::Stale;
                break;
            case BlockUse::Unusable:
            case BlockUse::Bad:
                kind = MapKind::Bad;
                break;
            // Provisional: the pass over the logical blocks below replaces it with FatHead or
            // Unreadable where that applies.
            case BlockUse::Data:
                kind = MapKind::Data;
                break;
        }
        view.blocks[b] = kind;
    }
    // Blocks in use: which logical block they hold, and whether the host can read every page of it.
    std::array<uint8_t, kPageDataSize> page;
    for (uint32_t logical = 0; logical < map.logicalToPhysical.size(); ++logical) {
        const uint32_t b = map.logicalToPhysical[logical];
        if (b == kNoBlock || b >= blocks) continue;
        // The logical number decides, not the physical one, since the head is contiguous only in
        // logical order. With 19 head blocks, logical block 18 is FatHead and 19 is Data, wherever
        // they lie on the flash.
        view.blocks[b] = logical < view.fatHeadLogicalBlocks ? MapKind::FatHead : MapKind::Data;
        for (uint32_t p = 0; p < map.geometry.pagesPerBlock; ++p) {
            // One unreadable page marks the whole block, also one of the FAT head, and ends the
            // search. Pages that could be corrected do not count, and the page data itself is not
            // used.
            if (IsUnreadable(ReadVolumePage(flash, map, logical, p, page))) {
                view.blocks[b] = MapKind::Unreadable;
                break;
            }
        }
    }
    // Runs last because it counts the final kinds. Each block is counted once, so the counts add
    // up to the number of blocks.
    for (uint32_t b = 0; b < blocks; ++b) {
        ++view.counts[static_cast<size_t>(view.blocks[b])];
        if (view.blocks[b] != MapKind::System) continue;
        // Tags are listed in the order of the first block that carries them, and system blocks
        // without a tag share an entry of their own. Blocks tagged M, M, none, M give M with 3 and
        // no tag with 1.
        auto it = std::find_if(view.systemTags.begin(), view.systemTags.end(),
                               [&](const auto& e) { return e.first == view.tags[b]; });
        if (it == view.systemTags.end())
            it = view.systemTags.insert(view.systemTags.end(), {view.tags[b], 0});
        ++it->second;
    }
    return view;
}

std::string FlashMapSvg(const BlockMap& map, const FlashMapView& view) {
    const uint32_t blocks = static_cast<uint32_t>(view.blocks.size());
    // Larger media get more and smaller cells: 1024 blocks make 16 rows of 64 cells of 10 units,
    // 8192 blocks make 64 rows of 128 cells of 6 units.
    const uint32_t columns = blocks > 4096 ? 128 : 64;
    const uint32_t cell = blocks > 4096 ? 6 : 10;
    const uint32_t rows = (blocks + columns - 1) / columns;
    const uint32_t left = 60, top = 50;
    const uint32_t gridWidth = columns * cell, gridHeight = rows * cell;
    // One line for each kind and one for each system tag. The 18 units a line in the height below
    // are the step legendLine adds to y; change both together, or the legend runs out of the
    // picture.
    const size_t legendLines = kMapKinds + view.systemTags.size();
    const uint32_t width = std::max<uint32_t>(left + gridWidth + 20, 640);
    const uint32_t height = top + gridHeight + 30 + static_cast<uint32_t>(legendLines) * 18 + 10;

    // The colour follows the tag's place in systemTags, so cells and legend agree. After six tags
    // the colours repeat: the seventh has index 6, and 6 % 6 is 0.
    const auto tagFill = [&](std::optional<uint8_t> tag) {
        const auto it = std::find_if(view.systemTags.begin(), view.systemTags.end(),
                                     [&](const auto& e) { return e.first == tag; });
        const size_t index = static_cast<size_t>(it - view.systemTags.begin());
        return kTagFills[index % std::size(kTagFills)];
    };
    const auto fillOf = [&](uint32_t b) {
        return view.blocks[b] == MapKind::System ? tagFill(view.tags[b])
                                                 : kStyles[static_cast<size_t>(view.blocks[b])].fill;
    };

    std::ostringstream svg;
    const player::FlashGeometry& g = map.geometry;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg << "<title>" << Escape(map.image.empty() ? std::string("flash image") : map.image.filename().string())
        << "</title>\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg << "<text x=\"" << left << "\" y=\"20\" font-size=\"14\" font-weight=\"bold\">"
        << Escape(map.image.empty() ? std::string("Flash image") : "Flash image " + map.image.string())
        << "</text>\n";
    svg << "<text x=\"" << left << "\" y=\"38\">size code " << g.sizeCode << ": " << g.sizeMegabytes
        << " MB, " << blocks << " blocks of " << g.pagesPerBlock << " pages, " << columns
        << " blocks a row</text>\n";

    // Row labels: the first block of the row.
    const uint32_t labelEvery = rows <= 64 ? 4 : 16;
    // With 128 rows of 128 blocks every 16th row is labelled, so the second label reads 2048.
    for (uint32_t r = 0; r < rows; r += labelEvery) {
        svg << "<text x=\"" << left - 6 << "\" y=\"" << top + r * cell + cell - 1
            << "\" text-anchor=\"end\" font-size=\"10\">" << r * columns << "</text>\n";
    }
    // The grid, as runs of one kind (and one tag) within a row.
    svg << "<g stroke=\"#ffffff\" stroke-width=\"0.5\">\n";
    for (uint32_t r = 0; r < rows; ++r) {
        // The loop has no step of its own; c moves on by the length of the run just drawn.
        for (uint32_t c = 0; c < columns && r * columns + c < blocks;) {
            const uint32_t first = r * columns + c;
            uint32_t last = first;
            // A run stops at the end of its row, since a rectangle cannot wrap: with 64 columns, a
            // run from block 60 ends at 63 at the latest. The bounds are tested before the arrays
            // are read, which matters in a last row that is not full.
            while (c + (last - first) + 1 < columns && last + 1 < blocks &&
                   view.blocks[last + 1] == view.blocks[first] && view.tags[last + 1] == view.tags[first]) {
                ++last;
            }
            const uint32_t n = last - first + 1;
            std::string what = MapKindName(view.blocks[first]);
            if (view.blocks[first] == MapKind::System) what += ", " + TagLabel(view.tags[first]);
            svg << "<rect x=\"" << left + c * cell << "\" y=\"" << top + r * cell << "\" width=\"" << n * cell
                << "\" height=\"" << cell << "\" fill=\"" << fillOf(first) << "\"><title>"
                << (n == 1 ? "block " + std::to_string(first)
                           : "blocks " + std::to_string(first) + "-" + std::to_string(last))
                << ": " << Escape(what) << "</title></rect>\n";
            c += n;
        }
    }
    svg << "</g>\n";
    // System blocks carry their tag's letter where the cells are big enough to read it.
    if (cell >= 10) {
        for (uint32_t b = 0; b < blocks; ++b) {
            // Only printable tags are drawn. Escape is still needed below, as a tag may be a
            // character such as & or <.
            if (view.blocks[b] != MapKind::System || !view.tags[b] || *view.tags[b] < 0x21 ||
                *view.tags[b] > 0x7E)
                continue;
            svg << "<text x=\"" << left + (b % columns) * cell + cell / 2 << "\" y=\""
                << top + (b / columns) * cell + cell - 2
                << "\" font-size=\"8\" text-anchor=\"middle\" fill=\"#ffffff\">"
                << Escape(std::string(1, static_cast<char>(*view.tags[b]))) << "</text>\n";
        }
    }

    // The legend: every kind with its count, and the system area by file tag.
    uint32_t y = top + gridHeight + 30;
    // Draws at the current y and then moves it down, so the order of the calls is the order of the
    // legend. The text is passed plain and escaped here.
    const auto legendLine = [&](const char* fill, const std::string& text, uint32_t indent) {
        svg << "<rect x=\"" << left + indent << "\" y=\"" << y - 11 << "\" width=\"12\" height=\"12\" fill=\""
            << fill << "\" stroke=\"#566573\" stroke-width=\"0.5\"/><text x=\"" << left + indent + 18
            << "\" y=\"" << y << "\">" << Escape(text) << "</text>\n";
        y += 18;
    };
    for (size_t k = 0; k < kMapKinds; ++k) {
        legendLine(kStyles[k].fill,
                   std::string(kStyles[k].label) + ": " + std::to_string(view.counts[k]) +
                       (view.counts[k] == 1 ? " block" : " blocks"),
                   0);
        if (static_cast<MapKind>(k) != MapKind::System) continue;
        // These indented lines sit right below the system area's own line and split up its count.
        for (const auto& [tag, count] : view.systemTags) {
            legendLine(tagFill(tag), TagLabel(tag) + ": " + std::to_string(count), 20);
        }
    }
    svg << "</svg>\n";
    return svg.str();
}

// view must not be null, while error may be. The view is already filled when writing the file
// fails.
bool WriteFlashMap(const std::filesystem::path& image, const std::filesystem::path& out,
                   const ReserveInfo* reserve, FlashMapView* view, std::string* error) {
    // Loaded before the output is opened, so an image that cannot be loaded leaves an existing
    // output untouched.
    const std::unique_ptr<player::NandFlash> flash = LoadFlashImage(image, error);
    if (!flash) return false;
    BlockMap map = BuildBlockMap(*flash, reserve);
    // BuildBlockMap is given only the flash, so the path for the title and heading is set here.
    map.image = image;
    *view = BuildFlashMapView(*flash, map);
    const std::string svg = FlashMapSvg(map, *view);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    file.close();
    // One test covers opening, writing and closing, because the stream keeps its failed state. It
    // has to come after the close, which flushes what is still buffered and may fail on a full
    // disk.
    if (!file) {
        if (error) *error = "cannot write " + out.string();
        std::error_code ignored;
        // The error code overload does not throw, so the caller still gets the message about the
        // failed write.
        std::filesystem::remove(out, ignored);
        return false;
    }
    return true;
}

}  // namespace imagetools
