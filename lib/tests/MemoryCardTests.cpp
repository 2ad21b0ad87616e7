// The memory-card exports and the card-kind media paths against the player's DCC engine with a card in
// its slot: what goes over the channel, what ends up on the card, and whether dosfstools and mtools take
// the volume the format leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CardVolume.h"
#include "CommandPackets.h"
#include "FlashBackedPlayer.h"
#include "HostTools.h"
#include "MemoryCard.h"

namespace kvmp3::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kClassCardPackets = 0x02;
constexpr BYTE kStatusNoCard = 6;

// A card packet's 32-bit field as a sector number.
std::uint32_t SectorAt(const Bytes& packet, std::size_t offset) {
    return (packet[offset] | packet[offset + 1] << 8 | packet[offset + 2] << 16 |
            static_cast<std::uint32_t>(packet[offset + 3]) << 24) /
           512;
}

Bytes Pattern(std::uint32_t sectors, std::uint8_t seed) {
    Bytes bytes(std::size_t{sectors} * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 5 + (i >> 9));
    return bytes;
}

class CardTest : public FlashMediaTest {
  public:
    void SetUp() override { Insert({.present = true, .sectors = 32768, .eraseGroup = 32}); }

    // A player with this card in its slot, opened as the formatter's worker opens it.
    void Insert(const player::MemoryCardConfig& config) {
        Reboot();
        card = std::make_unique<player::MemoryCard>(config);
        Plug(4);
        device->Engine().AttachCard(card.get());
        Open();
        device->packets.clear();
    }
    // The library's media table with the card as media 0, as a player with a card slot would have it.
    void UseCardAsMedia() { bench->State().mediaTable[0] = {MEDIA_KIND_CARD, 0}; }

    std::vector<Bytes> CardPackets(std::uint8_t command) const {
        std::vector<Bytes> found;
        for (const Bytes& p : device->packets)
            if (p.size() >= 3 && p[1] == kClassCardPackets && p[0] == command) found.push_back(p);
        return found;
    }
    std::size_t CardPacketCount() const {
        std::size_t n = 0;
        for (const Bytes& p : device->packets) n += p.size() >= 3 && p[1] == kClassCardPackets;
        return n;
    }
    // Erases as (first, last) sectors, and the sectors written one by one.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Erases() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
        for (const Bytes& p : CardPackets(CMD_CARD_ERASE))
            erases.emplace_back(SectorAt(p, 6), SectorAt(p, 12));
        return erases;
    }
    std::vector<std::uint32_t> SingleWrites() const {
        std::vector<std::uint32_t> sectors;
        for (const Bytes& p : CardPackets(CMD_CARD_WRITE_BLOCK)) sectors.push_back(SectorAt(p, 6));
        return sectors;
    }
    Bytes CardSectors(std::uint32_t first, std::uint32_t count) {
        Bytes bytes(std::size_t{count} * 512);
        for (std::uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(card->Read(first + i, std::span<std::uint8_t, 512>(bytes.data() + i * 512, 512)),
                      player::CardResult::Ok);
        }
        return bytes;
    }
    void Fill(std::uint32_t first, const Bytes& data) {
        for (std::size_t i = 0; i < data.size() / 512; ++i)
            ASSERT_EQ(card->Write(first + static_cast<std::uint32_t>(i),
                                  std::span<const std::uint8_t, 512>(data.data() + i * 512, 512)),
                      player::CardResult::Ok);
    }
    void FailCardPackets() {
        device->failPacket = [](const Bytes& p) { return p.size() >= 3 && p[1] == kClassCardPackets; };
    }

    std::unique_ptr<player::MemoryCard> card;
};

// The register and status commands pass the card's bytes through; a missing card leaves the records as
// they were and says why through the status pointer.
TEST_F(CardTest, MMCRegistersAndStatusReachTheCaller) {
    DWORD sectors = 0;
    BYTE status = 0xAA, cardByte = 0, eraseGroup = 0;
    EXPECT_TRUE(KvMp3MMCDetectMedia(0, &sectors, &status, &cardByte, &eraseGroup));
    EXPECT_EQ(sectors, 32768u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cardByte, player::CsdSpecVersion(card->Csd()));
    EXPECT_EQ(eraseGroup, 32);
    EXPECT_TRUE(KvMp3MMCDetectMedia(0, nullptr, nullptr, nullptr, nullptr));

    _MMC_CID cid{};
    _MMC_CSD csd{};
    DWORD ocr = 0;
    WORD cardStatus = 0;
    EXPECT_TRUE(KvMp3MMCReadCID(0, &cid, &status));
    EXPECT_EQ(std::memcmp(&cid, card->Cid().data(), 16), 0);
    EXPECT_EQ(cid.Tail, 0);
    EXPECT_TRUE(KvMp3MMCReadCSD(0, &csd, &status));
    EXPECT_EQ(std::memcmp(&csd, card->Csd().data(), 16), 0);
    EXPECT_TRUE(KvMp3MMCReadOCR(0, &ocr, &status));
    EXPECT_EQ(ocr, card->Ocr());
    EXPECT_TRUE(KvMp3MMCReadStatus(0, &cardStatus));
    EXPECT_EQ(cardStatus, card->Status());

    card->Remove();
    status = 0xAA;
    EXPECT_FALSE(KvMp3MMCDetectMedia(0, &sectors, &status, &cardByte, &eraseGroup));
    EXPECT_EQ(status, kStatusNoCard);
    EXPECT_EQ(sectors, 0u);
    EXPECT_EQ(cardByte, 0);
    EXPECT_EQ(eraseGroup, 32);
    const _MMC_CID before = cid;
    EXPECT_FALSE(KvMp3MMCReadCID(0, &cid, &status));
    EXPECT_EQ(status, kStatusNoCard);
    EXPECT_EQ(std::memcmp(&cid, &before, sizeof cid), 0);
    EXPECT_FALSE(KvMp3MMCReadOCR(0, &ocr, nullptr));
}

// Programming the CSD: the card takes a changed write-protect byte and refuses a changed size, and the
// refusal's status reaches the caller.
TEST_F(CardTest, MMCProgramCSDPassesTheCardsVerdict) {
    BYTE status = 0xAA;
    EXPECT_FALSE(KvMp3MMCProgramCSD(0, nullptr, &status));
    EXPECT_EQ(CardPacketCount(), 0u);

    _MMC_CSD csd{};
    ASSERT_TRUE(KvMp3MMCReadCSD(0, &csd, nullptr));
    auto* bytes = reinterpret_cast<std::uint8_t*>(&csd);
    bytes[player::kCsdWritableByte] |= player::kCsdTemporaryWriteProtect;
    EXPECT_TRUE(KvMp3MMCProgramCSD(0, &csd, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(player::CsdWriteProtected(card->Csd()));

    bytes[7] ^= 0x01;  // part of C_SIZE
    EXPECT_FALSE(KvMp3MMCProgramCSD(0, &csd, &status));
    EXPECT_NE(status, 0);
}

TEST_F(CardTest, MMCSectorsGoBothWays) {
    Bytes data = Pattern(40, 3);
    EXPECT_TRUE(KvMp3MMCWriteMultipleBlock(0, 1000, 40, data.data()));
    EXPECT_EQ(CardSectors(1000, 40), data);
    Bytes one = Pattern(1, 9);
    EXPECT_TRUE(KvMp3MMCWriteBlock(0, 32767, one.data()));
    Bytes back(40 * 512);
    EXPECT_TRUE(KvMp3MMCReadMultipleBlock(0, 1000, 40, back.data()));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(KvMp3MMCReadBlock(0, 32767, back.data()));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), back.begin()));
    // Past the end the card refuses, and the short reply fails the read.
    EXPECT_FALSE(KvMp3MMCReadMultipleBlock(0, 32767, 2, back.data()));

    // A one-sector erase names the same sector as start and end.
    BYTE status = 0xAA;
    EXPECT_TRUE(KvMp3MMCErase(0, 1005, 1, &status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(Erases().size(), 1u);
    EXPECT_EQ(Erases()[0], std::make_pair(1005u, 1005u));
    EXPECT_EQ(CardSectors(992, 32), Bytes(32 * 512, 0));  // the card cleared the whole group
    EXPECT_FALSE(KvMp3MMCErase(0, 32760, 16, &status));
    EXPECT_NE(status, 0);
}

// Count 0 sends nothing and succeeds; a missing buffer fails before anything is sent.
TEST_F(CardTest, MMCEmptyAndNullRequestsSendNothing) {
    Bytes buffer(512);
    BYTE status = 0xAA;
    EXPECT_TRUE(KvMp3MMCReadMultipleBlock(0, 5, 0, buffer.data()));
    EXPECT_TRUE(KvMp3MMCWriteMultipleBlock(0, 5, 0, buffer.data()));
    EXPECT_TRUE(KvMp3MMCErase(0, 5, 0, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(KvMp3MMCReadBlock(0, 5, nullptr));
    EXPECT_FALSE(KvMp3MMCReadMultipleBlock(0, 5, 0, nullptr));
    EXPECT_FALSE(KvMp3MMCWriteBlock(0, 5, nullptr));
    EXPECT_FALSE(KvMp3MMCWriteMultipleBlock(0, 5, 3, nullptr));
    EXPECT_TRUE(device->packets.empty());
}

// Every transfer fails: every function says so, no status is made up, and the clearing operations still
// end their progress at 100.
TEST_F(CardTest, MMCCardThatDoesNotAnswer) {
    FailCardPackets();
    DWORD sectors = 7;
    BYTE status = 0xAA, cardByte = 7, eraseGroup = 7;
    EXPECT_FALSE(KvMp3MMCDetectMedia(0, &sectors, &status, &cardByte, &eraseGroup));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sectors, 0u);
    EXPECT_EQ(eraseGroup, 32);
    WORD value = 0;
    EXPECT_FALSE(KvMp3MMCReadStatus(0, &value));
    _MMC_CSD csd{};
    status = 0xAA;
    EXPECT_FALSE(KvMp3MMCReadCSD(0, &csd, &status));
    EXPECT_EQ(status, 0);
    Bytes buffer(4 * 512);
    EXPECT_FALSE(KvMp3MMCReadMultipleBlock(0, 0, 4, buffer.data()));
    EXPECT_FALSE(KvMp3MMCWriteBlock(0, 0, buffer.data()));
    EXPECT_FALSE(KvMp3MMCErase(0, 0, 32, &status));

    device->packets.clear();
    for (auto* operation : {KvMp3MMCEraseFileSystemSectors, KvMp3MMCEraseAllBlocks, KvMp3MMCFormat}) {
        double progress = 3.0;
        EXPECT_FALSE(operation(0, 32768, &progress));
        EXPECT_EQ(progress, 100.0);
    }
    // The detect failed, so the clear went on with groups of 32 and stopped at the first erase.
    EXPECT_EQ(Erases().size(), 2u);
}

struct ClearCase {
    const char* name;
    std::uint32_t sectors;
    std::uint32_t eraseGroup;
    bool wholeCard;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;  // the first ones, (first, last)
    std::size_t eraseCount;
    std::uint32_t firstWrite;  // the zero writes run from here to the cleared size
    std::uint32_t cleared;
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class MMCClear : public CardTest, public ::testing::WithParamInterface<ClearCase> {};

// The clearing operations erase whole groups from sector 0 and write the rest with zeros, so nothing
// beyond the cleared sectors is lost to a group the card would clear whole.
TEST_P(MMCClear, ErasesGroupsAndWritesTheRest) {
    const ClearCase& c = GetParam();
    Insert({.present = true, .sectors = c.sectors, .eraseGroup = c.eraseGroup});
    const Bytes old = Pattern(std::min<std::uint32_t>(c.sectors, 400), 7);
    Fill(0, old);
    double progress = 0.0;
    const auto operation = c.wholeCard ? KvMp3MMCEraseAllBlocks : KvMp3MMCEraseFileSystemSectors;
    EXPECT_TRUE(operation(0, c.sectors, &progress));
    EXPECT_EQ(progress, 100.0);

    const auto erases = Erases();
    EXPECT_EQ(erases.size(), c.eraseCount);
    for (std::size_t i = 0; i < c.erases.size() && i < erases.size(); ++i) EXPECT_EQ(erases[i], c.erases[i]);
    std::vector<std::uint32_t> writes;
    for (std::uint32_t s = c.firstWrite; s < c.cleared; ++s) writes.push_back(s);
    EXPECT_EQ(SingleWrites(), writes);
    EXPECT_EQ(CardSectors(0, c.cleared), Bytes(std::size_t{c.cleared} * 512, 0));
    const std::uint32_t kept = static_cast<std::uint32_t>(old.size() / 512);
    if (c.cleared < kept) {
        EXPECT_EQ(CardSectors(c.cleared, kept - c.cleared), Bytes(old.begin() + c.cleared * 512, old.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, MMCClear,
    ::testing::Values(ClearCase{"Card32MBGroup32", 65536, 32, false, {{0, 31}, {32, 63}}, 2, 64, 64},
                      ClearCase{"Card16MBGroup48", 32768, 48, false, {{0, 47}}, 1, 48, 64},
                      ClearCase{
                          "Card64MBGroup32", 131072, 32, false, {{0, 31}, {32, 63}, {64, 95}}, 3, 96, 96},
                      ClearCase{"Card1MB", 2048, 32, false, {{0, 31}}, 1, 32, 32},
                      ClearCase{"Card128MBNoEraseClass", 262144, 0, false, {}, 0, 0, 128},
                      ClearCase{"WholeCard1MBGroup48", 2048, 48, true, {{0, 47}, {48, 95}}, 42, 2016, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// Progress rises by 1 every (groups / 100)-th group, so a long clear shows about 100 steps, and never
// more than 100 although the steps counted from the last group add up to 102.
TEST_F(CardTest, MMCEraseAllBlocksReportsProgress) {
    // The 16 MB card in groups of 32: 1024 groups, one step every 10.
    double progress = 0.0;
    std::vector<double> seen;
    device->onPacket = [&](const Bytes& p) {
        if (p[1] == kClassCardPackets && p[0] == CMD_CARD_ERASE) seen.push_back(progress);
    };
    EXPECT_TRUE(KvMp3MMCEraseAllBlocks(0, 32768, &progress));
    ASSERT_EQ(seen.size(), 1024u);
    EXPECT_EQ(seen[0], 0.0);
    EXPECT_EQ(seen.back(), 100.0);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i] - seen[i - 1], 1.0);
        EXPECT_LE(seen[i], 100.0) << "erase " << i;
    }
    EXPECT_EQ(progress, 100.0);
}

// ---- the card's FAT volume

struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string text;
};

ToolRun RunTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        run.text.append(chunk.data(), got);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream text(run.text);
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
    return run;
}

struct VolumeCase {
    std::uint32_t sectors;
    std::uint8_t fatBits;
    std::uint32_t fatSectors;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.sectors << " sectors"; }

class MMCFormatVolume : public CardTest, public ::testing::WithParamInterface<VolumeCase> {
  protected:
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }
    fs::path Dir() {
        if (dir_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "kvmp3-card-XXXXXX").string();
            EXPECT_NE(mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
        }
        return dir_;
    }
    // The head as the library reads it back from the card, placed from sector `first` on, in a sparse file
    // of `sectors` sectors.
    void WriteImage(const fs::path& file, const Bytes& head, std::uint32_t first, std::uint64_t sectors) {
        {
            std::ofstream image(file, std::ios::binary | std::ios::trunc);
            image.write(reinterpret_cast<const char*>(head.data() + first * 512),
                        static_cast<std::streamsize>(head.size() - first * 512));
            ASSERT_TRUE(image.good());
        }
        fs::resize_file(file, sectors * 512);
    }

  private:
    fs::path dir_;
};

// The type and F follow the cluster count: the FAT has room for every cluster, FAT12 stays below 4085
// clusters and FAT16 starts there. Both tools take the volume as it comes back from the card.
TEST_P(MMCFormatVolume, FatFitsItsClustersAndToolsAgree) {
    const VolumeCase& c = GetParam();
    Insert({.present = true, .sectors = c.sectors, .eraseGroup = 32});
    Fill(0, Pattern(std::min<std::uint32_t>(c.sectors, 200), 0x33));  // an old volume the format must cover
    double progress = 0.0;
    ASSERT_TRUE(KvMp3MMCFormat(0, c.sectors, &progress));
    EXPECT_EQ(progress, 100.0);

    const std::uint32_t n = c.sectors - 1;
    const std::uint32_t root = 2 + 2 * c.fatSectors;
    const std::uint32_t headSectors = root + 16;
    const std::uint32_t clusters = (n - 1 - 2 * c.fatSectors - 16) / 32;
    EXPECT_EQ(SingleWrites().size(), headSectors + 2);  // the FATs' first sectors go twice
    Bytes head(std::size_t{headSectors} * 512);
    ASSERT_TRUE(KvMp3MMCReadMultipleBlock(0, 0, static_cast<WORD>(headSectors), head.data()));

    const auto at = [&](std::uint32_t sector, std::size_t offset) { return head[sector * 512 + offset]; };
    const auto u16 = [&](std::uint32_t sector, std::size_t offset) {
        return static_cast<std::uint32_t>(at(sector, offset) | at(sector, offset + 1) << 8);
    };
    EXPECT_EQ(at(0, 450), c.fatBits == 16 ? 6 : 1);
    EXPECT_EQ(u16(0, 454), 1u);
    EXPECT_EQ(u16(1, 22), c.fatSectors);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&head[512 + 54]), 8),
              c.fatBits == 16 ? "FAT16   " : "FAT12   ");
    for (std::uint32_t fat : {2u, 2 + c.fatSectors}) {
        EXPECT_EQ(at(fat, 0), 0xF8) << "FAT at " << fat;
        EXPECT_EQ(at(fat, 3), c.fatBits == 16 ? 0xFF : 0x00) << "FAT at " << fat;
    }
    EXPECT_EQ(clusters < 4085, c.fatBits == 12);
    EXPECT_GE(std::uint64_t{c.fatSectors} * 512 * 8 / c.fatBits, clusters + 2u);
    EXPECT_EQ(Bytes(head.begin() + root * 512, head.end()), Bytes(16 * 512, 0));

    const std::string fsckTool = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdirTool = hosttools::Require("mdir", "mtools");
    ASSERT_FALSE(fsckTool.empty() || mdirTool.empty());
    const fs::path partition = Dir() / "partition.img";
    WriteImage(partition, head, 1, n);
    const ToolRun fsck = RunTool(fsckTool + " -n '" + partition.string() + "'");
    const std::string summary = partition.string() + ": 0 files, 0/" + std::to_string(clusters) + " clusters";
    bool summarySeen = false;
    std::vector<std::string> complaints;
    for (const std::string& line : fsck.lines) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.")
            continue;
        // The boot sector's label is blank by design.
        if (line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector.") {
            continue;
        }
        if (line == summary) {
            summarySeen = true;
            continue;
        }
        complaints.push_back(line);
    }
    EXPECT_TRUE(complaints.empty()) << fsck.text;
    EXPECT_TRUE(summarySeen) << "expected \"" << summary << "\" in\n" << fsck.text;
    EXPECT_LE(fsck.exitCode, 1) << fsck.text;

    const fs::path disk = Dir() / "disk.img";
    WriteImage(disk, head, 0, c.sectors);
    const ToolRun mdir = RunTool("MTOOLSRC=/dev/null " + mdirTool + " -i '" + disk.string() + "@@512' ::");
    ASSERT_EQ(mdir.exitCode, 0) << mdir.text;
    EXPECT_NE(mdir.text.find("No files"), std::string::npos) << mdir.text;
}

INSTANTIATE_TEST_SUITE_P(Cards, MMCFormatVolume,
                         ::testing::Values(VolumeCase{32768, 12, 4}, VolumeCase{65536, 12, 7},
                                           VolumeCase{130765, 12, 14}, VolumeCase{131072, 16, 16},
                                           VolumeCase{131073, 16, 16}, VolumeCase{131074, 16, 17},
                                           VolumeCase{262144, 16, 32}, VolumeCase{64, 12, 1},
                                           VolumeCase{2097331, 16, 257}),
                         [](const auto& info) { return std::to_string(info.param.sectors); });

// A card too small for a cluster, or one that would need more clusters than FAT16 has, gets nothing.
TEST_F(CardTest, MMCFormatRefusesCardsWithoutASoundVolume) {
    for (std::uint32_t sectors : {63u, 2097332u, 4194304u}) {
        Insert({.present = true, .sectors = sectors, .eraseGroup = 32});
        double progress = 0.0;
        EXPECT_FALSE(KvMp3MMCFormat(0, sectors, &progress)) << sectors;
        EXPECT_EQ(progress, 100.0);
        EXPECT_EQ(CardPacketCount(), 0u) << sectors;
    }
}

// ---- the card as a media of the library's table

TEST_F(CardTest, CardMediaSizeQuery) {
    UseCardAsMedia();
    const struct {
        std::uint32_t sectors;
        DWORD sizeCode;
    } cases[] = {{32768, 4}, {131072, 7}, {4194304, kSizeCodeNoMedia}};
    for (const auto& c : cases) {
        Insert({.present = true, .sectors = c.sectors, .eraseGroup = 32});
        UseCardAsMedia();
        DWORD failed = 1;
        EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(sizeCodes[0], c.sizeCode) << c.sectors;
        EXPECT_EQ(bench->State().cardSectors[0], c.sectors);
        ASSERT_EQ(CardPackets(CMD_CARD_DETECT).size(), 1u);
    }
    card->Remove();
    DWORD failed = 1;
    EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    EXPECT_EQ(sizeCodes[0], kSizeCodeNoMedia);
    FailCardPackets();
    sizeCodes[0] = 5;
    EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(sizeCodes[0], 5u);
}

// The card quick format adds to the library's own progress word, which the monitor reads: with one-sector
// erase groups the file-system clear takes 128 steps of 1, still shown as at most 100.
TEST_F(CardTest, CardQuickFormatProgressStaysWithinAHundred) {
    Insert({.present = true, .sectors = 262144, .eraseGroup = 1});
    UseCardAsMedia();
    DWORD failed = 0;
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    double highest = 0;
    device->onPacket = [&](const Bytes&) {
        double progress = 0;
        KvMp3GetProgress(&progress, nullptr);
        highest = std::max(highest, progress);
    };
    EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(Erases().size(), 128u);
    EXPECT_EQ(highest, 100.0);
}

// The quick format of a card media: the file-system clear in phase 8, the volume in phase 7, the format
// reported to the driver; the flash-only steps do nothing.
TEST_F(CardTest, CardMediaQuickFormat) {
    Insert({.present = true, .sectors = 131072, .eraseGroup = 32});
    UseCardAsMedia();
    DWORD failed = 0;
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    device->packets.clear();
    EXPECT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(KvMp3FatPrepareSupported(0), 0);
    EXPECT_TRUE(device->packets.empty());

    std::vector<std::pair<DWORD, std::uint8_t>> phases;  // the phase at each card packet
    device->onPacket = [&](const Bytes& p) {
        if (p[1] == kClassCardPackets) phases.emplace_back(bench->State().phase, p[0]);
    };
    EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
    ASSERT_EQ(Erases().size(), 3u);  // 64 MB: 96 sectors in groups of 32
    for (const auto& [phase, command] : phases) {
        EXPECT_EQ(phase, command == CMD_CARD_WRITE_BLOCK ? 7u : 8u) << int(command);
    }
    EXPECT_EQ(device->userData.lockOut, 1u);
    EXPECT_EQ(device->userData.mediaChanged, 1u);
    double progress = 0;
    DWORD phase = 0;
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 7u);
    EXPECT_EQ(progress, 100.0);
    const Bytes boot = CardSectors(1, 1);
    EXPECT_EQ(boot[22], 16);  // FAT16 with 16-sector FATs
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 8), "FAT16   ");

    device->packets.clear();
    EXPECT_EQ(KvMp3FatEraseDataArea(sizeCodes, 0, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_TRUE(device->packets.empty());
}

// A card without a sound volume loses nothing to the quick format: a 2 GB card has no size code, and a
// card the volume cannot be laid out for is refused before the clear.
TEST_F(CardTest, CardMediaQuickFormatRefusals) {
    Insert({.present = true, .sectors = 4194304, .eraseGroup = 32});
    UseCardAsMedia();
    DWORD failed = 0;
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    device->packets.clear();
    EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_UNSUPPORTED);
    EXPECT_EQ(CardPacketCount(), 0u);

    Insert({.present = true, .sectors = 63, .eraseGroup = 32});
    UseCardAsMedia();
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    ASSERT_EQ(sizeCodes[0], 0u);
    device->packets.clear();
    EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_ERASE_FAILED);
    EXPECT_EQ(CardPacketCount(), 0u);
    EXPECT_EQ(device->userData.mediaChanged, 0u);
}

}  // namespace
}  // namespace kvmp3::testing
