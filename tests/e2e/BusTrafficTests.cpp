// The flash work a 4 MB copy onto a vendor-protocol player's drive letter costs, read from the copy's USB
// capture with tshark and held against the block map's rules: a block the file fills is programmed whole
// once and never read; a block written in part is read whole first; every program moves one whole block in
// one transfer; a block is erased before its program unless this run erased it already, and the block the
// data came from is erased after it; no erase ever hits the block that holds a block's current data. Reading
// the file back reads each block the file fills once, all its pages, and changes nothing on the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "HostTools.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPagesPerBlock = 32;  // every size code from 16 MB up
constexpr uint32_t kStoredPage = 528;
constexpr uint32_t kZonePhysical = 1024;
constexpr uint32_t kZoneLogical = 1000;
constexpr uint32_t kFlagsPerRead = 256;
constexpr uint32_t kFileBytes = 4 * 1024 * 1024;

// One record of the capture that carries data: which way it went and its bytes.
struct Record {
    bool in = false;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The bulk records of the player's vendor channel, in capture order, as tshark dissects them.
std::vector<Record> VendorRecords(const std::string& pcap) {
    const std::string tshark = hosttools::Require("tshark", "tshark");
    std::vector<Record> records;
    if (tshark.empty()) return records;
    const e2e::CommandRun run = e2e::RunShell(
        tshark + " -r " + e2e::ShellWord(pcap) +
        " -Y 'usb.transfer_type == 3 && usb.capdata' -T fields -e usb.endpoint_address -e usb.capdata");
    EXPECT_EQ(run.exitCode, 0) << run.out.substr(0, 2000);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const unsigned long endpoint = std::stoul(line.substr(0, tab), nullptr, 0);
        records.push_back({(endpoint & 0x80) != 0, FromHex(line.substr(tab + 1))});
    }
    return records;
}

uint32_t Le(const std::vector<uint8_t>& p, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{p[at + i]} << (8 * i);
    return v;
}

// The logical block a stored page belongs to: zone of its physical block and the in-zone number of its
// first address field (bits 1 to 10 over bytes 6 and 7 of the spare area).
uint32_t LogicalOf(uint32_t physical, const uint8_t* page) {
    const uint8_t* spare = page + 512;
    const uint32_t number = (spare[6] & 7u) << 7 | spare[7] >> 1;
    return physical / kZonePhysical * kZoneLogical + number;
}

enum class OpKind { Scan, Read, Program, Erase };
struct FlashOp {
    OpKind kind;
    uint32_t physical = 0;  // first physical block addressed
    uint32_t pages = 0;
    uint32_t logical = UINT32_MAX;  // for reads and programs, from the pages' spare areas
    uint32_t dataBytes = 0;         // the data transfer that went with the command
};

// The flash commands of the capture with the data phase each one had.
std::vector<FlashOp> FlashOps(const std::vector<Record>& records) {
    std::vector<FlashOp> ops;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.in || r.data.size() > 24 || r.data.size() < 7 || r.data[1] != 0x01) continue;
        const uint8_t command = r.data[0];
        const uint32_t address = Le(r.data, 3, 4);
        const uint32_t physical = address / 512 / kPagesPerBlock;
        const Record* data = i + 1 < records.size() ? &records[i + 1] : nullptr;
        switch (command) {
            case 0x0C:
                ops.push_back({OpKind::Scan, physical, 0, UINT32_MAX, 0});
                break;
            case 0x04:
                ops.push_back({OpKind::Erase, physical, kPagesPerBlock, UINT32_MAX, 0});
                break;
            case 0x01:
            case 0x03: {
                FlashOp op{command == 0x01 ? OpKind::Program : OpKind::Read, physical, Le(r.data, 12, 3)};
                if (data && data->in == (command == 0x03)) {
                    op.dataBytes = static_cast<uint32_t>(data->data.size());
                    if (op.dataBytes >= kStoredPage) op.logical = LogicalOf(physical, data->data.data());
                }
                ops.push_back(op);
                break;
            }
            default:
                break;
        }
    }
    return ops;
}

std::vector<char> Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto& c : v) c = static_cast<char>(rng());
    return v;
}

struct Volume {
    long start = 0;  // the partition's first sector on the disk
    uint32_t sectorsPerCluster = 0;
    uint32_t firstDataSector = 0;  // within the partition
};

std::optional<Volume> ReadVolume(const fs::path& disk, long start) {
    std::ifstream in(disk, std::ios::binary);
    in.seekg(start * 512);
    std::vector<uint8_t> boot(512);
    if (!in.read(reinterpret_cast<char*>(boot.data()), 512)) return std::nullopt;
    const uint32_t bytesPerSector = Le(boot, 11, 2);
    if (bytesPerSector != 512) return std::nullopt;
    Volume v;
    v.start = start;
    v.sectorsPerCluster = boot[13];
    const uint32_t reserved = Le(boot, 14, 2), fats = boot[16], rootEntries = Le(boot, 17, 2);
    const uint32_t fatSectors = Le(boot, 22, 2);
    v.firstDataSector = reserved + fats * fatSectors + (rootEntries * 32 + 511) / 512;
    return v;
}

// The clusters mshowfat lists for a file: "<2-257>" or "<2-10><12-20>".
std::vector<uint32_t> Clusters(const std::string& out) {
    std::vector<uint32_t> clusters;
    for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
        const auto close = out.find('>', at);
        if (close == std::string::npos) break;
        const std::string range = out.substr(at + 1, close - at - 1);
        const auto dash = range.find('-');
        const uint32_t first = std::stoul(range.substr(0, dash));
        const uint32_t last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
        for (uint32_t c = first; c <= last; ++c) clusters.push_back(c);
    }
    return clusters;
}

class VendorCopyTraffic : public testing::TestWithParam<const char*> {};

TEST_P(VendorCopyTraffic, FourMegabytesCostTheBlockWorkTheMapRulesGive) {
    e2e::ScratchFolder folder;
    const fs::path root = folder.Path();
    const std::string pc = (root / "pc").string();
    // The vendor-protocol formatter cannot reach its player on XP (the library opens "VOLA440r"): there
    // the player comes prepared from the factory.
    const bool shipped = std::string(GetParam()) == "xp";
    std::vector<std::string> create = {"machine", "create", pc, "--os", GetParam(), "--player", "vendor",
                                       "--size-mb", "64"};
    if (shipped) create.push_back("--shipped");
    ASSERT_EQ(e2e::Ola440(create).exitCode, 0);
    if (!shipped) {
        auto format = e2e::Ola440({"-m", pc, "format"});
        ASSERT_EQ(format.exitCode, 0) << format.out;
        auto update = e2e::RunShell("echo y | " + e2e::ShellWord(OLA440_PATH) + " -m " + e2e::ShellWord(pc) +
                                    " update --full 2>&1");
        ASSERT_EQ(update.exitCode, 0) << update.out;
    }

    const auto song = Pattern(kFileBytes, 7);
    const fs::path host = root / "song.mp3";
    std::ofstream(host, std::ios::binary).write(song.data(), static_cast<std::streamsize>(song.size()));
    const std::string pcap = (root / "copy.pcap").string();
    auto put = e2e::Ola440({"-m", pc, "--capture", pcap, "files", "put", host.string(), "D:\\"});
    ASSERT_EQ(put.exitCode, 0) << put.out;

    // Where the file lies on the disk, from the exported volume and mtools.
    const std::string disk = (root / "disk.img").string();
    auto exported = e2e::Ola440({"image", "export", pc + "/player0.nand", disk});
    ASSERT_EQ(exported.exitCode, 0) << exported.out;
    const auto at = exported.out.find("start sector ");
    ASSERT_NE(at, std::string::npos) << exported.out;
    const auto volume = ReadVolume(disk, std::stol(exported.out.substr(at + 13)));
    ASSERT_TRUE(volume) << exported.out;
    const std::string partition = (root / "part.img").string();
    ASSERT_EQ(e2e::RunShell("dd if=" + e2e::ShellWord(disk) + " of=" + e2e::ShellWord(partition) +
                            " bs=512 skip=" + std::to_string(volume->start) + " status=none")
                  .exitCode,
              0);
    const std::string mshowfat = hosttools::Require("mshowfat", "mtools");
    ASSERT_FALSE(mshowfat.empty());
    auto chain = e2e::RunShell(mshowfat + " -i " + e2e::ShellWord(partition) + " ::song.mp3 2>&1");
    ASSERT_EQ(chain.exitCode, 0) << chain.out;
    const auto clusters = Clusters(chain.out);
    const uint32_t clusterBytes = volume->sectorsPerCluster * 512;
    ASSERT_EQ(clusters.size(), (kFileBytes + clusterBytes - 1) / clusterBytes) << chain.out;

    // The logical blocks the file fills whole: their every sector is a sector of the file.
    std::map<uint32_t, uint32_t> fileSectorsInBlock;
    for (uint32_t c : clusters) {
        const uint64_t first =
            volume->start + volume->firstDataSector + uint64_t{c - 2} * volume->sectorsPerCluster;
        for (uint32_t s = 0; s < volume->sectorsPerCluster; ++s)
            ++fileSectorsInBlock[(first + s) / kPagesPerBlock];
    }
    std::set<uint32_t> fileBlocks;
    for (const auto& [block, sectors] : fileSectorsInBlock)
        if (sectors == kPagesPerBlock) fileBlocks.insert(block);
    // A volume whose clusters line up with the blocks puts a 4 MB file in exactly 256 whole blocks.
    const bool aligned = (volume->start + volume->firstDataSector) % kPagesPerBlock == 0 &&
                         clusterBytes % (kPagesPerBlock * 512) == 0;
    if (aligned) {
        EXPECT_EQ(fileBlocks.size(), kFileBytes / (kPagesPerBlock * 512));
    }
    EXPECT_GE(fileBlocks.size() * kPagesPerBlock * 512 + 2 * kPagesPerBlock * 512, kFileBytes);

    const auto ops = FlashOps(VendorRecords(pcap));
    ASSERT_FALSE(ops.empty());

    // The boot's scans: 256 block records a request, over every physical block of the 64 MB flash.
    const size_t flagReads =
        std::count_if(ops.begin(), ops.end(), [](const FlashOp& o) { return o.kind == OpKind::Scan; });
    EXPECT_GT(flagReads, 0u);
    EXPECT_EQ(flagReads % (4 * kZonePhysical / kFlagsPerRead), 0u);

    // The next program or read after op i, erases left out.
    auto nextTransfer = [&](size_t i) {
        return std::find_if(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, ops.end(),
                            [](const FlashOp& n) { return n.kind != OpKind::Erase; });
    };
    std::map<uint32_t, uint32_t> programsOf, readsOf;
    std::map<uint32_t, uint32_t> home;  // logical block -> the physical block its data is in now
    std::set<uint32_t> erasedThisRun, zonesWritten;
    size_t programs = 0, mergeReads = 0, erases = 0, targetErases = 0, otherPrograms = 0;
    bool merged = false;  // the last read was the whole block the next program merges into
    for (size_t i = 0; i < ops.size(); ++i) {
        const FlashOp& o = ops[i];
        switch (o.kind) {
            case OpKind::Scan:
                home.clear();
                erasedThisRun.clear();
                merged = false;
                break;
            case OpKind::Read: {
                ++readsOf[o.logical];
                home.emplace(o.logical, o.physical);
                // A read for a write: the whole block, then its program. Any other read is the file
                // system's own.
                const auto next = nextTransfer(i);
                merged = o.pages == kPagesPerBlock && o.dataBytes == kPagesPerBlock * kStoredPage &&
                         next != ops.end() && next->kind == OpKind::Program && next->logical == o.logical;
                if (merged) ++mergeReads;
                break;
            }
            case OpKind::Program: {
                ++programs;
                ++programsOf[o.logical];
                zonesWritten.insert(o.logical / kZoneLogical);
                const bool ofTheFile = fileBlocks.count(o.logical) != 0;
                if (!ofTheFile) ++otherPrograms;
                EXPECT_EQ(o.pages, kPagesPerBlock) << "every program writes a whole block";
                EXPECT_EQ(o.dataBytes, kPagesPerBlock * kStoredPage) << "in one transfer";
                // A block the file fills is written straight; any other block merges into what it held.
                EXPECT_EQ(merged, !ofTheFile) << "program " << i << " of logical " << o.logical;
                merged = false;
                EXPECT_TRUE(erasedThisRun.count(o.physical))
                    << "program into " << o.physical << " not erased";
                // An erase of the target itself comes between the last step and the program; an erase right
                // after a program is that program's old block (which this one may reuse at once).
                if (i > 1 && ops[i - 1].kind == OpKind::Erase && ops[i - 1].physical == o.physical &&
                    ops[i - 2].kind != OpKind::Program)
                    ++targetErases;
                erasedThisRun.erase(o.physical);
                const auto old = home.find(o.logical);
                const bool known = old != home.end();
                const uint32_t oldPhysical = known ? old->second : UINT32_MAX;
                home[o.logical] = o.physical;
                // The block the data came from is erased right after, once the new copy is whole.
                ASSERT_LT(i + 1, ops.size());
                EXPECT_EQ(ops[i + 1].kind, OpKind::Erase) << "after program " << i;
                EXPECT_NE(ops[i + 1].physical, o.physical);
                if (known) {
                    EXPECT_EQ(ops[i + 1].physical, oldPhysical) << "the old block of logical " << o.logical;
                }
                break;
            }
            case OpKind::Erase:
                ++erases;
                for (const auto& [logical, physical] : home)
                    EXPECT_NE(physical, o.physical)
                        << "erase " << i << " hits the data of logical " << logical;
                erasedThisRun.insert(o.physical);
                break;
        }
    }

    for (uint32_t b : fileBlocks) {
        EXPECT_EQ(programsOf[b], 1u) << "logical block " << b << " of the file";
        EXPECT_EQ(readsOf[b], 0u) << "logical block " << b << " of the file is never read";
    }
    EXPECT_EQ(programs, fileBlocks.size() + otherPrograms);
    EXPECT_EQ(mergeReads, otherPrograms);
    // The scan cannot tell an erased free block from one that is not: the first write of each zone erases
    // its target, and every later one takes a block an earlier write of the zone left erased.
    EXPECT_EQ(targetErases, zonesWritten.size());
    EXPECT_EQ(erases, programs + zonesWritten.size());
    std::cout << GetParam() << ": " << programs << " block programs (" << fileBlocks.size()
              << " of the file), " << mergeReads << " merge reads, " << erases << " erases (" << targetErases
              << " of targets)\n";

    // Reading the file back reads all pages of each block the file fills once (in one command and one
    // transfer where the clusters lie on block boundaries), and neither programs nor erases a block.
    const fs::path back = root / "back.mp3";
    const std::string readPcap = (root / "read.pcap").string();
    auto get = e2e::Ola440({"-m", pc, "--capture", readPcap, "files", "get", "D:\\song.mp3", back.string()});
    ASSERT_EQ(get.exitCode, 0) << get.out;
    std::ifstream backIn(back, std::ios::binary);
    const std::vector<char> readBack{std::istreambuf_iterator<char>(backIn),
                                     std::istreambuf_iterator<char>()};
    EXPECT_TRUE(readBack == song) << "the file read back differs";
    std::map<uint32_t, uint32_t> pagesRead, readsOfBlock;
    size_t changes = 0;
    for (const FlashOp& o : FlashOps(VendorRecords(readPcap))) {
        if (o.kind == OpKind::Program || o.kind == OpKind::Erase) ++changes;
        if (o.kind != OpKind::Read) continue;
        // The pages' stored bytes in one transfer, rounded up to whole packets.
        EXPECT_EQ(o.dataBytes, (o.pages * kStoredPage + 63) / 64 * 64)
            << "a read of " << o.pages << " pages at " << o.physical;
        pagesRead[o.logical] += o.pages;
        ++readsOfBlock[o.logical];
    }
    EXPECT_EQ(changes, 0u) << "programs and erases while reading";
    size_t fileReads = 0;
    for (uint32_t b : fileBlocks) {
        EXPECT_EQ(pagesRead[b], kPagesPerBlock) << "logical block " << b << " of the file";
        if (aligned) {
            EXPECT_EQ(readsOfBlock[b], 1u) << "logical block " << b << " of the file";
        }
        fileReads += readsOfBlock[b];
    }
    std::cout << GetParam() << ": reading it back, " << fileReads << " reads of its " << fileBlocks.size()
              << " blocks" << (aligned ? " (clusters on block boundaries)" : "") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Flavours, VendorCopyTraffic, testing::Values("98", "xp"));

}  // namespace
