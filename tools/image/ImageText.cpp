// Block maps and export reports as a person reads them, and as JSON for scripts.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BlockStatus.h"
#include "FlashImage.h"

namespace imagetools {

namespace {

using nlohmann::json;

// The mask keeps the number to two digits, so "0x41" and its terminating zero fit text with room
// to spare. 0x141 would print as 0x41.
std::string Hex2(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// A missing tag and a tag of zero read differently: "no tag" against "tag 0x00".
std::string TagText(std::optional<uint8_t> tag) {
    if (!tag) return "no tag";
    // 0x21 to 0x7E are the ASCII characters with a visible glyph. Space and DEL fall outside and
    // print in hex, so the quotes are not left around something that cannot be seen.
    if (*tag >= 0x21 && *tag <= 0x7E) return std::string("tag '") + static_cast<char>(*tag) + "'";
    return "tag " + Hex2(*tag);
}

// Both ends of a range are inclusive, and a range of one block prints as a single number: 0, 1,
// 500, 4000 and 4050 give "0-1, 500, 4000, 4050".
std::string RangesText(const std::vector<uint32_t>& blocks) {
    std::string text;
    for (const BlockRange& range : ToRanges(blocks)) {
        if (!text.empty()) text += ", ";
        text += std::to_string(range.first);
        if (range.last != range.first) text += "-" + std::to_string(range.last);
    }
    return text;
}

// The empty list is answered first, otherwise it would print as "0 ()".
std::string CountAndRanges(const std::vector<uint32_t>& blocks) {
    if (blocks.empty()) return "none";
    return std::to_string(blocks.size()) + " (" + RangesText(blocks) + ")";
}

// A single block still becomes a pair, [500, 500], so a script can read each entry the same way.
// An empty list stays [] and does not turn into null.
json RangesJson(const std::vector<uint32_t>& blocks) {
    json ranges = json::array();
    for (const BlockRange& range : ToRanges(blocks)) ranges.push_back({range.first, range.last});
    return ranges;
}

// Names the partition type for display. PartitionText prints the number beside it, so a type that
// falls to the default can still be identified.
const char* PartitionTypeName(uint8_t type) {
    switch (type) {
        case 0x01:
            return "FAT12";
        case 0x04:
        case 0x06:
            return "FAT16";
        default:
            return "unknown type";
    }
}

// Gives, for instance, "start sector 55, 127945 sectors, type 0x01 (FAT12), active". The boot
// indicator shows up when it is exactly 0x80; other values add nothing here but do appear in the
// JSON.
std::string PartitionText(const PartitionInfo& p) {
    return "start sector " + std::to_string(p.startSector) + ", " + std::to_string(p.sectors) +
           " sectors, type " + Hex2(p.type) + " (" + PartitionTypeName(p.type) + ")" +
           (p.bootIndicator == 0x80 ? ", active" : "");
}

// Without a partition the value is null, so the "partition" key stays in the document for scripts
// that look it up.
json PartitionJson(const std::optional<PartitionInfo>& p) {
    if (!p) return nullptr;
    return {{"bootIndicator", p->bootIndicator},
            {"type", p->type},
            {"startSector", p->startSector},
            {"sectors", p->sectors},
            {"offsetBytes", p->OffsetBytes()}};
}

// One sentence per block that lost its claim. Three blocks claiming logical block 2 give two
// records that share the same kept block.
std::string DuplicateText(const DuplicateClaim& d) {
    return "logical block " + std::to_string(d.logicalBlock) + " read from block " + std::to_string(d.kept) +
           ", block " + std::to_string(d.superseded) + " superseded";
}

json DuplicatesJson(const std::vector<DuplicateClaim>& duplicates) {
    json list = json::array();
    for (const DuplicateClaim& d : duplicates) {
        list.push_back({{"logicalBlock", d.logicalBlock}, {"kept", d.kept}, {"superseded", d.superseded}});
    }
    return list;
}

json GeometryJson(const player::FlashGeometry& g) {
    return {{"sizeCode", g.sizeCode},
            {"sizeMegabytes", g.sizeMegabytes},
            {"pagesPerBlock", g.pagesPerBlock},
            {"physicalBlocks", g.physicalBlocks},
            {"logicalBlocks", g.logicalBlocks}};
}

// The zone count is a separate argument because BlockMapText takes it from the map's zone list and
// not from the geometry.
std::string GeometryText(const player::FlashGeometry& g, size_t zones) {
    return "size code " + std::to_string(g.sizeCode) + ": " + std::to_string(g.sizeMegabytes) + " MB, " +
           std::to_string(g.physicalBlocks) + " blocks of " + std::to_string(g.pagesPerBlock) + " pages, " +
           std::to_string(g.logicalBlocks) + " logical blocks in " + std::to_string(zones) +
           (zones == 1 ? " zone" : " zones");
}

// kWhat is indexed by the numeric value of the fault, so its strings must follow the order of
// PageFault. A fault added to the enum needs a string at the same position, or the index runs past
// the array.
std::string PageText(const PageReport& p) {
    static constexpr const char* kWhat[] = {"one data bit repaired", "stored ECC damaged, data good",
                                            "uncorrectable ECC", "bad status bytes"};
    return "block " + std::to_string(p.physicalBlock) + " page " + std::to_string(p.page) +
           " (logical block " + std::to_string(p.logicalBlock) + ", sector " + std::to_string(p.sector) +
           "): " + kWhat[static_cast<size_t>(p.fault)];
}

// The fault goes out through PageFaultName, a fixed name such as "badStatus" that scripts can
// compare, not the sentence PageText prints.
json PagesJson(const std::vector<PageReport>& pages) {
    json list = json::array();
    for (const PageReport& p : pages) {
        list.push_back({{"block", p.physicalBlock},
                        {"page", p.page},
                        {"logicalBlock", p.logicalBlock},
                        {"sector", p.sector},
                        {"fault", PageFaultName(p.fault)}});
    }
    return list;
}

}  // namespace

// Builds the report from top to bottom. Sections that would be empty, such as blocks with an
// address beyond their zone, are left out, while BlockMapJson keeps their keys.
std::string BlockMapText(const BlockMap& map) {
    std::ostringstream out;
    const player::FlashGeometry& g = map.geometry;
    out << "Flash image " << (map.image.empty() ? std::string("(in memory)") : map.image.string()) << "\n";
    out << "  " << GeometryText(g, map.zones.size()) << "\n";
    // Without a CIS block the text ends here, because the lines below describe a volume.
    // BlockMapJson still writes its remaining fields in that case.
    if (!map.cisBlock) {
        out << "  CIS block: none (no good block with a valid data status): the media holds no volume\n";
        return out.str();
    }
    out << "  CIS block: " << *map.cisBlock << "\n";
    out << "  Bad blocks: " << CountAndRanges(map.badBlocks) << "\n";
    out << "  System blocks: " << map.systemBlocks.size() << "\n";
    // One line per file tag, in the order the tags first appear.
    std::vector<std::pair<std::optional<uint8_t>, std::vector<uint32_t>>> byTag;
    // Groups by linear search, which keeps the order of first appearance that a sorted map would
    // lose. Two missing tags compare equal, so untagged blocks share one line.
    for (const SystemBlock& s : map.systemBlocks) {
        auto it = std::find_if(byTag.begin(), byTag.end(), [&](const auto& e) { return e.first == s.tag; });
        // The insertion may move the vector's storage, so the iterator has to be taken again from
        // the result of insert before the block is added.
        if (it == byTag.end()) it = byTag.insert(byTag.end(), {s.tag, {}});
        it->second.push_back(s.block);
    }
    for (const auto& [tag, blocks] : byTag) {
        out << "    " << TagText(tag) << ": " << CountAndRanges(blocks) << "\n";
    }
    out << "  Free blocks: " << map.freeBlocks.size() << "\n";
    if (!map.badAddressBlocks.empty()) {
        out << "  Blocks with an address beyond their zone: " << CountAndRanges(map.badAddressBlocks) << "\n";
    }
    out << "  Logical blocks in use: " << map.logicalBlocksInUse << " of " << g.logicalBlocks << "\n";
    // The last block is inclusive: a zone that starts at 1024 with 1024 blocks prints as
    // 1024-2047.
    for (const ZoneSummary& z : map.zones) {
        out << "    zone " << z.zone << " (blocks " << z.firstBlock << "-" << z.firstBlock + z.blocks - 1
            << "): " << z.logicalBlocksInUse << " in use, " << z.freeBlocks << " free, " << z.systemBlocks
            << " system, " << z.unusableBlocks << " unusable";
        if (z.unbackedLogicalBlocks != 0) {
            out << "; " << z.unbackedLogicalBlocks << " logical blocks without a free block";
        }
        out << "\n";
    }
    for (const DuplicateClaim& d : map.duplicates) out << "  Claimed twice: " << DuplicateText(d) << "\n";

    // The reserve has two possible sources. From the registry, the text shows the stored value or
    // "not set"; otherwise the size comes from the system blocks at the top.
    const ReservedArea& r = map.reserved;
    out << "  Reserved area: " << r.reservedBlocks << " blocks";
    if (r.source == ReserveSource::Registry) {
        out << " (TotalKiloBytesReserved "
            << (r.registry.valuePresent ? std::to_string(r.registry.totalKiloBytesReserved) : "not set")
            << " in the machine's registry)";
    } else {
        out << " (the system blocks at the top)";
    }
    // With nothing reserved, firstReservedBlock does not name a reserved block, so it is left out.
    if (r.reservedBlocks != 0) out << " from block " << r.firstReservedBlock;
    out << "\n";
    out << "    System blocks at the top: " << r.systemBlockCount;
    // The comparison is printed for a registry reserve alone. A reserve taken from the system
    // blocks would be compared with its own source.
    if (r.source == ReserveSource::Registry) {
        out << (r.systemAreaMatches ? " (match the reserve)" : " (do not match the reserve)");
    }
    out << "\n";
    out << "    Partition of a format with this reserve: ";
    // Zero sectors means that the reserve uses up the volume. This is the size a format would
    // give; the partition table printed below is the one found on the media.
    if (r.partitionSectors != 0) {
        out << r.partitionSectors << " sectors\n";
    } else {
        out << "none (the reserve leaves no volume)\n";
    }
    out << "  Partition table: "
        << (map.partition ? PartitionText(*map.partition) : std::string("none readable")) << "\n";
    return out.str();
}

// The same map for scripts. Keys do not depend on what was found: a missing CIS block, tag or
// partition becomes null, and empty lists stay lists.
std::string BlockMapJson(const BlockMap& map) {
    json j;
    j["image"] = map.image.string();
    j["geometry"] = GeometryJson(map.geometry);
    j["zoneCount"] = map.zones.size();
    // Both branches are wrapped in json because a conditional expression needs one common type for
    // the number and the null.
    j["cisBlock"] = map.cisBlock ? json(*map.cisBlock) : json(nullptr);
    j["badBlocks"] = map.badBlocks;
    json system = json::array();
    for (const SystemBlock& s : map.systemBlocks) {
        system.push_back({{"block", s.block},
                          {"tag", s.tag ? json(*s.tag) : json(nullptr)},
                          {"fileCode", s.tag ? json(kvmp3::FileCodeFromTag(*s.tag)) : json(nullptr)}});
    }
    j["systemBlocks"] = system;
    // Free blocks can run into the thousands, so they go out as a count with inclusive ranges,
    // while bad blocks are listed one by one.
    j["freeBlocks"] = {{"count", map.freeBlocks.size()}, {"ranges", RangesJson(map.freeBlocks)}};
    j["badAddressBlocks"] = map.badAddressBlocks;
    j["duplicates"] = DuplicatesJson(map.duplicates);
    j["logicalBlocksInUse"] = map.logicalBlocksInUse;
    json zones = json::array();
    for (const ZoneSummary& z : map.zones) {
        zones.push_back({{"zone", z.zone},
                         {"firstBlock", z.firstBlock},
                         {"blocks", z.blocks},
                         {"logicalBlocksInUse", z.logicalBlocksInUse},
                         {"freeBlocks", z.freeBlocks},
                         {"systemBlocks", z.systemBlocks},
                         {"unusableBlocks", z.unusableBlocks},
                         {"unbackedLogicalBlocks", z.unbackedLogicalBlocks}});
    }
    j["zones"] = zones;
    // totalKiloBytesReserved is null both when the system blocks are the source and when the
    // registry lacks the value; "source" tells the two apart.
    const ReservedArea& r = map.reserved;
    j["reservedArea"] = {
        {"source", r.source == ReserveSource::Registry ? "registry" : "systemBlocks"},
        {"totalKiloBytesReserved", r.source == ReserveSource::Registry && r.registry.valuePresent
                                       ? json(r.registry.totalKiloBytesReserved)
                                       : json(nullptr)},
        {"reservedBlocks", r.reservedBlocks},
        {"firstReservedBlock", r.firstReservedBlock},
        {"systemBlockCount", r.systemBlockCount},
        {"partitionSectors", r.partitionSectors},
        {"systemAreaMatches", r.systemAreaMatches}};
    j["partition"] = PartitionJson(map.partition);
    return j.dump(2) + "\n";
}

std::string ExportReportText(const ExportReport& r) {
    std::ostringstream out;
    // A page holds one sector, so pages per block is also the number of sectors in a logical
    // block.
    const uint32_t ppb = r.geometry.pagesPerBlock;
    out << "Exported " << (r.image.empty() ? std::string("the flash") : r.image.string()) << " to "
        << r.output.string() << "\n";
    // The sector range is inclusive: a disk of 16000 sectors prints as 0-15999. The sector count
    // must not be zero, since one is subtracted from the end.
    out << "  " << (r.options.scope == ExportScope::Partition ? "Partition" : "Disk") << ": logical sectors "
        << r.firstSector << "-" << r.firstSector + r.sectors - 1 << ", " << r.bytes << " bytes ("
        << r.bytesWritten << " written, the rest left as holes)\n";
    // The note on the fill appears only if some block was unmapped, as the chosen fill had no
    // effect otherwise.
    out << "  Logical blocks of " << ppb << " sectors: " << r.mappedBlocks << " held by blocks, "
        << r.unmappedBlocks << " unmapped"
        << (r.unmappedBlocks == 0                             ? ""
            : r.options.unmapped == UnmappedBlockFill::Erased ? " (written as 0xFF, as the host reads them)"
                                                              : " (written as zeros)")
        << "\n";
    // The same rule for unreadable pages: the fill is named only when at least one page needed it.
    out << "  Pages read: " << r.pagesRead << ", " << r.corrected.size() << " corrected, "
        << r.unreadable.size() << " unreadable"
        << (r.unreadable.empty()                                 ? ""
            : r.options.unreadable == UnreadablePageFill::AsRead ? " (written as read)"
                                                                 : " (written as zeros)")
        << "\n";
    for (const PageReport& p : r.corrected) out << "    corrected: " << PageText(p) << "\n";
    for (const PageReport& p : r.unreadable) out << "    unreadable: " << PageText(p) << "\n";
    for (const DuplicateClaim& d : r.duplicates) out << "  Claimed twice: " << DuplicateText(d) << "\n";
    if (r.partition) {
        out << "  Partition table: " << PartitionText(*r.partition);
        // The byte offset helps tools find the partition inside a disk image. A partition export
        // already begins at that sector, so the offset would mislead there.
        if (r.options.scope == ExportScope::Disk) out << "; at byte offset " << r.partition->OffsetBytes();
        out << "\n";
    } else {
        out << "  Partition table: none readable\n";
    }
    return out.str();
}

// Unlike the text, this records both fill options even if no block or page needed them, so the
// settings of a run can be read back.
std::string ExportReportJson(const ExportReport& r) {
    json j;
    j["image"] = r.image.string();
    j["output"] = r.output.string();
    j["geometry"] = GeometryJson(r.geometry);
    j["scope"] = r.options.scope == ExportScope::Partition ? "partition" : "disk";
    j["unmappedFill"] = r.options.unmapped == UnmappedBlockFill::Erased ? "erased" : "zeros";
    j["unreadableFill"] = r.options.unreadable == UnreadablePageFill::AsRead ? "asRead" : "zeros";
    j["firstSector"] = r.firstSector;
    j["sectors"] = r.sectors;
    j["bytes"] = r.bytes;
    j["bytesWritten"] = r.bytesWritten;
    j["mappedBlocks"] = r.mappedBlocks;
    j["unmappedBlocks"] = r.unmappedBlocks;
    j["pagesRead"] = r.pagesRead;
    j["corrected"] = PagesJson(r.corrected);
    j["unreadable"] = PagesJson(r.unreadable);
    j["duplicates"] = DuplicatesJson(r.duplicates);
    j["partition"] = PartitionJson(r.partition);
    return j.dump(2) + "\n";
}

}  // namespace imagetools
