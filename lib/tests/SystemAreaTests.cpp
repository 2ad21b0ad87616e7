// The full format with firmware files, the quick update and the version queries, against the player's
// command engine and NAND model: what ends up in the boot copy and the reserved area, what the player boots,
// what stays of the volume, the phases and the progress, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BlockStatus.h"
#include "DownloadImage.h"
#include "FirmwareImage.h"
#include "FirmwareSet.h"
#include "FlashBackedPlayer.h"
#include "InstallParams.h"
#include "SystemArea.h"

namespace kvmp3::testing {
namespace {

// On a flash with 8 KB blocks this makes 128 reserved blocks, so one of 1024 blocks has its
// reserved area from block 896. Several tests below use 896 and 1024 as literals and depend on
// this value.
constexpr DWORD kReserveKiloBytes = 1024;
// First byte of a command packet. The tests match on it to count the packets of one kind or to let
// a chosen one fail.
constexpr std::uint8_t kCmdWritePage = 0x00;
constexpr std::uint8_t kCmdWritePages = 0x01;
constexpr std::uint8_t kCmdReadPages = 0x03;
constexpr std::uint8_t kCmdErase = 0x04;

// Word order is the one ExpectVersions and StoredVersion use: the first two words are the record's
// Second pair, the last two its First pair. The two versions differ in each word, so a word left
// from an earlier update or put in the wrong place shows.
const VersionWords kFirstVersion = {1, 20, 3, 1};
const VersionWords kSecondVersion = {2, 5, 0, 17};

// Reads four bytes, lowest first. The top byte is cast before its shift because a byte promotes to
// a signed int, where a value of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t Le32At(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Asks the library for the phase alone. The packet hooks call this while a packet is being
// handled, which lets a test tie a fault to one stage of an operation instead of to a packet
// count.
DWORD CurrentPhase() {
    DWORD phase = 0;
    KvMp3GetProgress(nullptr, &phase);
    return phase;
}

// A firmware file set as the updaters hand it to the library: the record and the files' contents.
struct FirmwareFiles {
    // An empty set, to be filled file by file with Add.
    FirmwareFiles() = default;
    // The chip's built-in set with the files of a generated set.
    explicit FirmwareFiles(const firmware::FirmwareSet& set) {
        // The chip's defaults fix the order, tags and format types; the generated files are then
        // matched to them by name. A default name that the generated set lacks keeps empty
        // contents, and a ".ppd" file becomes the companion of the file it is named after.
        SetDefaultBinaryFiles(static_cast<DWORD>(set.chip), &info);
        for (std::size_t k = 0; k < info.NumberOfBinaryFiles; ++k) {
            const std::string name = info.FileName[k];
            for (const firmware::FirmwareFile& f : set.files) {
                if (f.name == name) contents[k] = f.contents;
                if (f.name == name + ".ppd") companions[k] = f.contents;
            }
        }
    }
    // The pointer tables below refer to this object's own buffers, so a copied object would hold
    // pointers into its source until they were rebuilt.
    FirmwareFiles(const FirmwareFiles&) = delete;
    FirmwareFiles& operator=(const FirmwareFiles&) = delete;

    // Appends one file without a companion. The first one added becomes the boot manager, whose
    // number in the record counts from 1. The count is not checked against kMaxBinaryFiles, so the
    // caller must stay within it.
    void Add(std::uint8_t tag, INT formatType, Bytes file) {
        const DWORD k = info.NumberOfBinaryFiles++;
        info.FileTag[k] = tag;
        info.FileFormatType[k] = formatType;
        contents[k] = std::move(file);
        if (k == 0) info.BootManagerFileNumber = 1;
    }

    // The table is rebuilt at each call, so a test may replace or resize contents between two
    // library calls. Pointers handed out earlier are stale once a vector has been reallocated;
    // call this again for each operation. Sizes and the companion tables work the same way.
    BYTE** Files() {
        for (std::size_t k = 0; k < kMaxBinaryFiles; ++k) files_[k] = contents[k].data();
        return files_.data();
    }
    DWORD* Sizes() {
        for (std::size_t k = 0; k < kMaxBinaryFiles; ++k) sizes_[k] = static_cast<DWORD>(contents[k].size());
        return sizes_.data();
    }
    BYTE** Companions() {
        for (std::size_t k = 0; k < kMaxBinaryFiles; ++k) companionFiles_[k] = companions[k].data();
        return companionFiles_.data();
    }
    DWORD* CompanionSizes() {
        for (std::size_t k = 0; k < kMaxBinaryFiles; ++k)
            companionSizes_[k] = static_cast<DWORD>(companions[k].size());
        return companionSizes_.data();
    }
    std::size_t Count() const { return info.NumberOfBinaryFiles; }

    // The flash image of file k, as the library builds it.
    FirmwareImage Image(std::size_t k) const {
        // Uses the library's own builders, so the layout checks compare the flash with what the
        // library means to write. That the images are right for the player is shown separately, by
        // the player model's boot and download checks.
        FirmwareImage image;
        const ImageStatus built = info.FileFormatType[k] == kFileFormatSRecord
                                      ? BuildSRecordImage(contents[k], companions[k], image)
                                      : BuildBinaryImage(contents[k], image);
        // A failed build is only recorded here and the image is still returned, so the checks that
        // follow in the caller may fail as a consequence.
        EXPECT_EQ(built, ImageStatus::Ok);
        return image;
    }

    _BinaryFilesInformation info{};
    std::array<Bytes, kMaxBinaryFiles> contents;
    std::array<Bytes, kMaxBinaryFiles> companions;

  private:
    std::array<BYTE*, kMaxBinaryFiles> files_{};
    std::array<DWORD, kMaxBinaryFiles> sizes_{};
    std::array<BYTE*, kMaxBinaryFiles> companionFiles_{};
    std::array<DWORD, kMaxBinaryFiles> companionSizes_{};
};

// Generates a set in which the given version is used for the files. A generator error is reported
// with its text, and the set is returned even then.
firmware::FirmwareSet MakeSet(const VersionWords& version, int chip = 3400, std::uint32_t kiloBytes = 512) {
    firmware::FirmwareSet set;
    std::string error;
    EXPECT_TRUE(firmware::BuildFirmwareSet(chip, {version}, kiloBytes, &set, &error)) << error;
    return set;
}

class SystemArea : public FlashMediaTest {
  public:
    // The reserve is set after the player is plugged in and is also remembered, because PowerCycle
    // has to give the new machine the same value: the library works out the start of the reserved
    // area from it.
    void Start(SizeCode code, const player::NandFaultPlan& faults = {}, DWORD reserve = kReserveKiloBytes) {
        Plug(code, faults);
        reserve_ = reserve;
        SetReserve(reserve);
    }

    // Passes the set's own record unless another is given. A null info means the default here, so
    // a test that wants the library to see a null record must call the library directly.
    PROGRAM_MEDIA_STATUS FullFormat(FirmwareFiles& f, _BinaryFilesInformation* info = nullptr) {
        return KvMp3FatFormatEx(sizeCodes, 0, 1, f.Files(), f.Sizes(), f.Companions(), f.CompanionSizes(),
                                info ? info : &f.info, nullptr);
    }
    PROGRAM_MEDIA_STATUS QuickUpdate(FirmwareFiles& f, _BinaryFilesInformation* info = nullptr) {
        return KvMp3ProgramGolxMedia(sizeCodes, 0, f.Files(), f.Sizes(), f.Companions(), f.CompanionSizes(),
                                     info ? info : &f.info, nullptr);
    }
    // The updaters' full update: the block table, the full format with the files, then the volume.
    void FullUpdate(FirmwareFiles& f) {
        // The order matters: the full format refuses to work without a block table from this
        // connection, and the volume is made last, on top of what the format left. An ASSERT
        // returns from this helper only; the calling test goes on.
        ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
        ASSERT_EQ(FullFormat(f), PROGRAM_MEDIA_OK);
        ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, &f.info, nullptr), PROGRAM_MEDIA_OK);
    }
    // Closes the connection as the updaters do after an operation; the next one opens and scans again.
    void Close() {
        KvMp3FreeMemoryDevice(0);
        ASSERT_TRUE(KvMp3CloseDriver());
    }
    // Opens the connection and reads the flash sizes without building a block table. The version
    // query is run in this state, which shows that it needs no scan.
    void OpenAndSize() {
        Open();
        DWORD failed = 1;
        ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    }
    // Power off and on: a new machine whose player has the same flash content.
    void PowerCycle() {
        // The content and the size code are taken before Reboot, since the machine that holds them
        // is replaced there.
        const std::vector<std::uint8_t> image = device->Flash().ExportImage();
        const SizeCode code = sizeCodes[0];
        Reboot();
        Plug(code);
        SetReserve(reserve_);
        // Copies the image one stored page at a time, data and spare together, a row being the
        // page's index in the image. Pages of only 0xFF are skipped: the new flash is erased
        // already, and leaving them alone keeps them unprogrammed in the model too.
        for (std::size_t row = 0; row * kStoredPageSize < image.size(); ++row) {
            const std::span<const std::uint8_t> page(image.data() + row * kStoredPageSize, kStoredPageSize);
            if (std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
            ASSERT_TRUE(device->Flash().ProgramPage(static_cast<std::uint32_t>(row), 0, page).Ok());
        }
    }

    std::uint32_t Blocks() { return device->Flash().Geometry().physicalBlocks; }
    // Rounds up twice, bytes to pages and pages to blocks. With 16 pages a block, 24576 bytes are
    // 48 pages and 3 blocks; one byte more makes 49 pages and 4 blocks.
    std::uint32_t ImageBlocks(const FirmwareImage& image) {
        const std::uint32_t pages = static_cast<std::uint32_t>((image.bytes.size() + 511) / 512);
        return (pages + PagesPerBlock() - 1) / PagesPerBlock();
    }
    // Joins the data parts of the block's pages and leaves out the spare areas. A block that is
    // 0xFF here can still have marks in its spare bytes, as the empty system blocks do.
    Bytes BlockData(std::uint32_t block) {
        Bytes data;
        for (std::uint32_t page = 0; page < PagesPerBlock(); ++page) {
            const Bytes stored = Stored(block, page);
            data.insert(data.end(), stored.begin(), stored.begin() + kPageDataSize);
        }
        return data;
    }
    Bytes Spare(std::uint32_t block, std::uint32_t page) {
        const Bytes stored = Stored(block, page);
        return {stored.begin() + kPageDataSize, stored.end()};
    }
    // Bytes 6 and 7 of the spare area as one word, low byte first. An erased page gives 0xFFFF.
    std::uint16_t SpareWord(std::uint32_t block, std::uint32_t page) {
        const Bytes spare = Spare(block, page);
        return static_cast<std::uint16_t>(spare[6] | spare[7] << 8);
    }
    // Spare area of a written system page (bytes 6 and 7 aside): status flags 0, everything else 0xFF.
    void ExpectSystemSpare(std::uint32_t block, std::uint32_t page, std::uint8_t tag) {
        // Page 0 must carry K and V, page 1 M and the file's tag. From page 2 on the two bytes are
        // masked, because pages 2 to 5 of a file's first block hold the version words there;
        // StoredVersion checks those.
        Bytes spare = Spare(block, page);
        Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (page == 0) {
            expected[6] = 'K';
            expected[7] = 'V';
        } else if (page == 1) {
            expected[6] = 'M';
            expected[7] = tag;
        } else {
            spare[6] = spare[7] = 0xFF;
        }
        EXPECT_EQ(spare, expected) << "block " << block << " page " << page;
    }
    // A file's image in the blocks given, 512 bytes a page, the last page zero-padded and the pages after it
    // erased; every written page with the file's marks.
    void ExpectFileAt(const FirmwareImage& image, const std::vector<std::uint32_t>& blocks,
                      std::uint8_t tag) {
        // The blocks are passed as a list and need not be adjacent, so a file that skipped a bad
        // block can be checked too. The list must have exactly as many blocks as the image needs,
        // which also makes this a check of the image's size.
        const std::uint32_t p = PagesPerBlock();
        const std::uint32_t pages = static_cast<std::uint32_t>((image.bytes.size() + 511) / 512);
        ASSERT_EQ(blocks.size(), (pages + p - 1) / p);
        // Zero padding lets the last page be compared whole like the others: a page that the image
        // fills only in part must be zero behind it, not 0xFF.
        Bytes padded = image.bytes;
        padded.resize(std::size_t{pages} * 512, 0);
        for (std::uint32_t n = 0; n < pages; ++n) {
            const std::uint32_t block = blocks[n / p];
            const Bytes stored = Stored(block, n % p);
            ASSERT_TRUE(std::equal(padded.begin() + n * 512, padded.begin() + (n + 1) * 512, stored.begin()))
                << "image page " << n << " in block " << block;
            ExpectSystemSpare(block, n % p, tag);
        }
        // A last block of one image page gets a second, zero one: page 1 carries the file's mark.
        const std::uint32_t inLast = pages % p ? pages % p : p;
        if (inLast == 1) {
            const Bytes second = Stored(blocks.back(), 1);
            EXPECT_TRUE(
                std::all_of(second.begin(), second.begin() + 512, [](std::uint8_t b) { return b == 0; }));
            ExpectSystemSpare(blocks.back(), 1, tag);
        }
        // Starts at page 2 at the earliest, since page 1 is written even when the image has only
        // one page in this block. A full last block leaves nothing to check.
        for (std::uint32_t page = std::max(inLast, 2u); page < p; ++page)
            EXPECT_TRUE(AllBytes(Stored(blocks.back(), page), 0xFF)) << "page " << page << " after the image";
    }
    // The four words lie in pages 2 to 5, one in each spare area. A block without version words
    // reads as four times 0xFFFF.
    VersionWords StoredVersion(std::uint32_t block) {
        return {SpareWord(block, 2), SpareWord(block, 3), SpareWord(block, 4), SpareWord(block, 5)};
    }
    // Checks the first count files against one version, in the Current fields that the player
    // query fills or the Upgrade fields that the file query fills. The Second pair comes first:
    // for 1, 20, 3, 1 it holds 1 and 20, and the First pair 3 and 1.
    void ExpectVersions(const _BinaryFilesInformation& info, std::size_t count, const VersionWords& v,
                        bool current) {
        for (std::size_t k = 0; k < count; ++k) {
            const auto& first = current ? info.CurrentVersionFirst[k] : info.UpgradeVersionFirst[k];
            const auto& second = current ? info.CurrentVersionSecond[k] : info.UpgradeVersionSecond[k];
            EXPECT_EQ((VersionWords{second[0], second[1], first[0], first[1]}), v) << "file " << k;
        }
    }
    // The boot copy's framed image as the boot code reads it from the three blocks after the CIS block.
    player::DownloadImageCheck BootCopy(const std::vector<std::uint32_t>& blocks) {
        // Whole blocks are joined, erased tail included, so the check has to find the end of the
        // image from its own framing.
        Bytes data;
        for (std::uint32_t b : blocks) {
            const Bytes block = BlockData(b);
            data.insert(data.end(), block.begin(), block.end());
        }
        return player::CheckDownloadImage(data);
    }
    // Builds the payload straight from the file and its companion, without the framing, for
    // comparison with what the boot copy's check takes out of the flash.
    Bytes Payload(const FirmwareFiles& f, std::size_t k) {
        Bytes payload;
        VersionWords version{};
        EXPECT_EQ(BuildSRecordPayload(f.contents[k], f.companions[k], payload, version), ImageStatus::Ok);
        return payload;
    }
    // Counts erase commands and both kinds of write. The caller drops the packets recorded
    // earlier, otherwise those of its preparation would count as well.
    bool WroteOrErased() const {
        return device->CountPackets(kCmdWritePage) + device->CountPackets(kCmdWritePages) +
                   device->CountPackets(kCmdErase) !=
               0;
    }

    DWORD reserve_ = kReserveKiloBytes;
};

// ---- what a full update leaves on the flash

class FullUpdateOnMedia : public SystemArea, public ::testing::WithParamInterface<std::uint32_t> {};

// Checks the same update from both sides: block by block against the images built here, and
// through the player model's boot check and version report. It runs once for each size code listed
// below, so the expected blocks are computed from the flash's geometry.
TEST_P(FullUpdateOnMedia, ThePlayerBootsItsBootCopyAndReportsTheVersionsWritten) {
    Start(GetParam());
    FirmwareFiles f(MakeSet(kFirstVersion));
    FullUpdate(f);
    const std::uint32_t blocks = Blocks();
    const std::uint32_t first = Media().firstReservedBlock;
    ASSERT_EQ(first, blocks - ReservedBlocks(kReserveKiloBytes, PagesPerBlock()));

    // The boot copy: the boot manager right after the CIS block, as the player's boot code checks it.
    const player::BootAreaCheck boot = player::CheckBootArea(device->Flash());
    ASSERT_TRUE(boot.bootable) << static_cast<int>(boot.refusal);
    EXPECT_EQ(boot.bootBlocks, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(BootCopy(boot.bootBlocks).payload, Payload(f, 0));
    // The single block in the list also states that this boot manager fits one block. The two
    // other blocks of the boot copy are therefore erased in their data.
    ExpectFileAt(f.Image(0), {1}, 'P');
    for (std::uint32_t b : {2u, 3u}) EXPECT_TRUE(AllBytes(BlockData(b), 0xFF));
    EXPECT_EQ(StoredVersion(1), (VersionWords{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}))
        << "no words in the boot copy";

    // The reserved area: every file in set order from its first block, the version words in each file's
    // first block, the rest empty system blocks.
    std::uint32_t block = first;
    for (std::size_t k = 0; k < f.Count(); ++k) {
        SCOPED_TRACE(f.info.FileName[k]);
        const FirmwareImage image = f.Image(k);
        std::vector<std::uint32_t> fileBlocks(ImageBlocks(image));
        for (std::uint32_t& b : fileBlocks) b = block++;
        ExpectFileAt(image, fileBlocks, f.info.FileTag[k]);
        EXPECT_EQ(StoredVersion(fileBlocks[0]), kFirstVersion);
        // An S-record file ends up as a framed download image, which the player's own check must
        // accept; binary files are compared only by their bytes.
        if (f.info.FileFormatType[k] == kFileFormatSRecord) {
            Bytes data;
            for (std::uint32_t b : fileBlocks) {
                const Bytes d = BlockData(b);
                data.insert(data.end(), d.begin(), d.end());
            }
            EXPECT_TRUE(player::CheckDownloadImage(data).valid);
        }
    }
    // At least one block must be left over. The library refuses images that fill the reserve
    // exactly, and without a leftover block the loop below would check nothing.
    ASSERT_LT(block, blocks);
    for (; block < blocks; ++block) {
        EXPECT_TRUE(AllBytes(BlockData(block), 0xFF)) << "block " << block;
        // After a full format the unused blocks keep the mark P that was written when the reserve
        // was laid out. The quick update leaves another mark there, that of the last file.
        for (std::uint32_t page = 0; page < PagesPerBlock(); ++page) ExpectSystemSpare(block, page, 'P');
    }

    // Powered off and on, the player reports the versions written.
    PowerCycle();
    OpenAndSize();
    _BinaryFilesInformation& info = f.info;
    // Fills the Current fields from the flash. The file query further down fills the Upgrade
    // fields from the files in memory, and both must name the same version.
    ASSERT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &info), PROGRAM_MEDIA_OK);
    ExpectVersions(info, f.Count(), kFirstVersion, true);
    ASSERT_EQ(KvMp3GetFileVersion(f.Files(), f.Sizes(), &info), PROGRAM_MEDIA_OK);
    ExpectVersions(info, f.Count(), kFirstVersion, false);
}

INSTANTIATE_TEST_SUITE_P(SizeCodes, FullUpdateOnMedia, ::testing::Values(3u, 4u, 7u));

// A scan that failed part-way leaves a table no later operation may act on: each refuses with no device
// and the flash is not touched (a full format once erased everything and overwrote the CIS block).
TEST_F(SystemArea, NothingWorksOnTheTableOfAFailedScan) {
    Start(4);
    FirmwareFiles f;
    f.Add('P', kFileFormatBinary, Bytes(1000, 0x11));
    int flagReads = 0;
    Open();
    DWORD failed = 1;
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    // Only the second such packet fails; later ones would be answered. The refusals checked below
    // therefore come from the library's knowledge of the failed scan, not from a device that still
    // fails.
    device->failPacket = [&](const Bytes& p) { return p[0] == 0x0C && ++flagReads == 2; };
    ASSERT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, &f.info, nullptr), PROGRAM_MEDIA_NO_DEVICE);
    // The scan stops at the failed read and neither repeats it nor goes on to the next block.
    EXPECT_EQ(flagReads, 2);
    // Totals of the flash itself, which catch any erase or program whichever command caused it.
    const player::BlockCounters before = device->Flash().TotalCounters();

    const struct {
        const char* name;
        std::function<PROGRAM_MEDIA_STATUS()> run;
    } operations[] = {
        {"full format", [&] { return FullFormat(f); }},
        {"quick update", [&] { return QuickUpdate(f); }},
        {"quick format", [&] { return KvMp3QuickFormatGolx(sizeCodes, 0, 1, &f.info, nullptr); }},
        {"data-area erase", [&] { return KvMp3FatEraseDataArea(sizeCodes, 0, nullptr); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.run(), PROGRAM_MEDIA_NO_DEVICE);
        EXPECT_EQ(device->Flash().TotalCounters().erases, before.erases);
        EXPECT_EQ(device->Flash().TotalCounters().programs, before.programs);
    }
}

TEST_F(SystemArea, The3410SetBootsToo) {
    Start(5);
    // This chip's set has five files and is made for a larger size, so the layout and the version
    // query are not tied to the four files of the default chip.
    FirmwareFiles f(MakeSet(kSecondVersion, 3410, 700));
    ASSERT_EQ(f.Count(), 5u);
    FullUpdate(f);
    const player::BootAreaCheck boot = player::CheckBootArea(device->Flash());
    ASSERT_TRUE(boot.bootable);
    EXPECT_EQ(BootCopy(boot.bootBlocks).payload, Payload(f, 0));
    // Here only the connection is renewed, without a power cycle, so the query has to read the
    // versions again from the same flash.
    Close();
    OpenAndSize();
    ASSERT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &f.info), PROGRAM_MEDIA_OK);
    ExpectVersions(f.info, 5, kSecondVersion, true);
}

TEST_F(SystemArea, QuickUpdateKeepsTheVolumeAndReplacesTheVersions) {
    Start(3);
    FirmwareFiles first(MakeSet(kFirstVersion));
    FullUpdate(first);
    // Files on the volume, written by the player's disk into data blocks.
    for (std::uint32_t b : {200u, 201u, 650u, 895u}) {
        Bytes data(kPageDataSize);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(b + i);
        for (std::uint32_t page = 0; page < 4; ++page)
            ASSERT_TRUE(device->Flash().ProgramPage(device->Flash().RowOf(b, page), 0, data).Ok());
    }
    Close();
    // Taken after the volume's data was written and before the scan, so the comparison also covers
    // what the scan itself might do to the volume.
    const std::vector<std::uint8_t> before = device->Flash().ExportImage();

    FirmwareFiles second(MakeSet(kSecondVersion));
    ASSERT_EQ(OpenAndScan(&second.info), PROGRAM_MEDIA_OK);
    ASSERT_EQ(Media().firstReservedBlock, 896u);
    ASSERT_EQ(QuickUpdate(second), PROGRAM_MEDIA_OK);

    // Every block of the volume, its head and its data, byte for byte as it was.
    const std::vector<std::uint8_t> after = device->Flash().ExportImage();
    const std::size_t blockBytes = std::size_t{PagesPerBlock()} * kStoredPageSize;
    const std::set<std::uint32_t> bootCopy = {1, 2, 3};
    // Compares stored pages, spare areas included. Blocks 1 to 3 are left out because the new boot
    // manager goes there.
    for (std::uint32_t b = 0; b < 896; ++b) {
        if (bootCopy.count(b)) continue;
        EXPECT_TRUE(std::equal(before.begin() + b * blockBytes, before.begin() + (b + 1) * blockBytes,
                               after.begin() + b * blockBytes))
            << "block " << b;
    }
    // The image comparison would not notice a block that was erased and then written back with the
    // same bytes. The list of erased blocks does.
    for (std::uint32_t b : device->ErasedBlocks()) EXPECT_TRUE(bootCopy.count(b) || b >= 896) << b;

    // The new boot manager boots; the rest of the reserved area carries the last file's marks.
    const player::BootAreaCheck boot = player::CheckBootArea(device->Flash());
    ASSERT_TRUE(boot.bootable);
    EXPECT_EQ(BootCopy(boot.bootBlocks).payload, Payload(second, 0));
    // The first block behind the files: the reserve starts at 896 and each image takes whole
    // blocks from there.
    std::uint32_t end = 896;
    for (std::size_t k = 0; k < second.Count(); ++k) end += ImageBlocks(second.Image(k));
    for (std::uint32_t b = end; b < 1024; ++b) {
        // Index 3 is the last of the four files. Its tag, not P, marks the unused blocks after a
        // quick update, because they are filled after the files have been written.
        EXPECT_EQ(Spare(b, 1)[7], second.info.FileTag[3]) << "block " << b;
        EXPECT_TRUE(AllBytes(BlockData(b), 0xFF));
    }
    Close();
    OpenAndSize();
    ASSERT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &second.info), PROGRAM_MEDIA_OK);
    ExpectVersions(second.info, second.Count(), kSecondVersion, true);
}

TEST_F(SystemArea, QuickUpdateWithoutImagesFillsNoLowerThanTheReservedArea) {
    Start(3);
    FirmwareFiles f(MakeSet(kFirstVersion));
    FullUpdate(f);
    Close();
    const std::vector<std::uint8_t> before = device->Flash().ExportImage();
    ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
    // The record still names four files, but none has contents, so the whole reserved area is left
    // to the fill. Emptied after the scan, since only the update is meant to see it.
    for (Bytes& file : f.contents) file.clear();
    ASSERT_EQ(QuickUpdate(f), PROGRAM_MEDIA_OK);
    const std::size_t volumeBytes = std::size_t{896} * PagesPerBlock() * kStoredPageSize;
    // The range starts at block 0 and so takes in the boot copy as well: with no boot manager to
    // write, blocks 1 to 3 must stay as they were.
    EXPECT_TRUE(
        std::equal(before.begin(), before.begin() + volumeBytes, device->Flash().ExportImage().begin()));
    for (std::uint32_t b : device->ErasedBlocks()) EXPECT_GE(b, 896u);
}

TEST_F(SystemArea, SecondRoundStartsAtBlock100WhenTheReserveReachesLower) {
    // 7600 KB on 8 KB blocks: 950 reserved blocks, from block 74.
    Start(3, {}, 7600);
    FirmwareFiles f(MakeSet(kFirstVersion));
    ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
    ASSERT_EQ(Media().firstReservedBlock, 74u);
    ASSERT_EQ(FullFormat(f), PROGRAM_MEDIA_OK);

    const auto table = StatusTable();
    // The blocks between the start of the reserve and block 100 belong to the system area but hold
    // no file. Only their data is compared with 0xFF, because block 74 carries version words in
    // its spare areas.
    for (std::uint32_t b = 74; b < 100; ++b) {
        EXPECT_EQ(table[b], BLOCK_SYSTEM) << b;
        EXPECT_TRUE(AllBytes(BlockData(b), 0xFF)) << b;
    }
    ExpectFileAt(f.Image(0), {100}, 'P');
    // The boot manager takes block 100 alone, as the check above requires, so the player file
    // follows from 101.
    std::vector<std::uint32_t> player(ImageBlocks(f.Image(1)));
    for (std::size_t i = 0; i < player.size(); ++i) player[i] = 101 + static_cast<std::uint32_t>(i);
    ExpectFileAt(f.Image(1), player, f.info.FileTag[1]);
    EXPECT_EQ(StoredVersion(player[0]), kFirstVersion);
    // The boot manager's words go where the version query looks: its first code block in the reserve.
    EXPECT_EQ(StoredVersion(74), kFirstVersion);
    EXPECT_TRUE(player::CheckBootArea(device->Flash()).bootable);
}

TEST_F(SystemArea, ReadBackMismatchInAFilesSecondBlockMovesThatBlockOn) {
    // Code 3, reserve from 896: the boot manager in 896, the player file from 897; its second block does not
    // take the program of its page 3.
    Start(3, {.programFaults = {{.block = 898, .page = 3, .bitsKept = player::kAllBits}}});
    FirmwareFiles f(MakeSet(kFirstVersion));
    FullUpdate(f);

    const auto table = StatusTable();
    ASSERT_EQ(table[897], FileCodeFromTag(f.info.FileTag[1]));
    EXPECT_EQ(table[898], BLOCK_BAD);
    const FirmwareImage image = f.Image(1);
    // Builds the expected list without 898. Only the failing block is replaced: what was written
    // to 897 stays, and the rest of the file continues from 899.
    std::vector<std::uint32_t> blocks = {897};
    for (std::uint32_t b = 899; blocks.size() < ImageBlocks(image); ++b) blocks.push_back(b);
    ExpectFileAt(image, blocks, f.info.FileTag[1]);
    // The next file starts one block later than it would have.
    EXPECT_EQ(table[blocks.back() + 1], FileCodeFromTag(f.info.FileTag[2]));
    ExpectFileAt(f.Image(2), {blocks.back() + 1, blocks.back() + 2, blocks.back() + 3, blocks.back() + 4},
                 f.info.FileTag[2]);
    // Retired: erased again, its first two pages zeroed, so that the next scan finds it bad.
    EXPECT_EQ(device->Flash().Counters(898).erases, 3u);
    EXPECT_TRUE(AllBytes(Stored(898, 0), 0x00));
    EXPECT_TRUE(AllBytes(Stored(898, 1), 0x00));
    EXPECT_TRUE(player::CheckBootArea(device->Flash()).bootable);
    Close();
    // The second scan has no memory of the first table, so it can know the block as bad only from
    // the zeroed pages on the flash.
    ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
    EXPECT_EQ(StatusTable()[898], BLOCK_BAD);
}

// ---- refusals

TEST_F(SystemArea, RefusalsComeBeforeAnythingIsWritten) {
    // Each case changes one thing in a setup that is otherwise accepted, then runs both
    // operations. An expected OK means that the operation does not refuse the case, and the loop
    // skips it.
    struct Case {
        const char* name;
        std::function<void(SystemArea&, FirmwareFiles&)> setUp;
        PROGRAM_MEDIA_STATUS full;
        PROGRAM_MEDIA_STATUS quick;
        bool noFileSet = false;
    };
    // The room in blocks that the library counts for the images, at 16 pages a block. Multiplied
    // by 8 it is a reserve in kilobytes with exactly that many blocks and none to spare, which is
    // refused.
    const auto budget = [](FirmwareFiles& f) {
        std::uint64_t blocks = 0;
        for (std::size_t k = 0; k < f.Count(); ++k) blocks += BudgetBlocks(f.Image(k).bytes.size(), 16);
        return static_cast<DWORD>(blocks);
    };
    const Case cases[] = {
        {"size code above 35", [](SystemArea& t, FirmwareFiles&) { t.sizeCodes[0] = 36; },
         PROGRAM_MEDIA_UNSUPPORTED, PROGRAM_MEDIA_UNSUPPORTED},
        {"a card-kind media",
         [](SystemArea& t, FirmwareFiles&) { t.bench->State().mediaTable[0].kind = MEDIA_KIND_CARD; },
         PROGRAM_MEDIA_UNSUPPORTED, PROGRAM_MEDIA_UNSUPPORTED},
        {"no file set", {}, PROGRAM_MEDIA_BAD_FILE, PROGRAM_MEDIA_BAD_FILE, true},
        {"a wrong checksum digit in the player file",
         [](SystemArea&, FirmwareFiles& f) {
             Bytes& text = f.contents[1];
             // Looks for a line end after the first 300 bytes and changes the hex digit before it,
             // the last one of that line's checksum. Choosing 1 for a 0 and 0 for anything else
             // makes sure that the digit really changes.
             const std::size_t lineEnd = std::string(text.begin(), text.end()).find("\r\n", 300);
             text[lineEnd - 1] = text[lineEnd - 1] == '0' ? '1' : '0';
         },
         PROGRAM_MEDIA_BAD_FILE, PROGRAM_MEDIA_BAD_FILE},
        {"a companion of 7 bytes", [](SystemArea&, FirmwareFiles& f) { f.companions[1].resize(7); },
         PROGRAM_MEDIA_BAD_FILE, PROGRAM_MEDIA_BAD_FILE},
        {"images filling exactly the reserved blocks",
         [budget](SystemArea& t, FirmwareFiles& f) { t.SetReserve(budget(f) * 8); }, PROGRAM_MEDIA_NO_ROOM,
         PROGRAM_MEDIA_NO_ROOM},
        {"no reserve at all", [](SystemArea& t, FirmwareFiles&) { t.SetReserve(0); }, PROGRAM_MEDIA_NO_ROOM,
         PROGRAM_MEDIA_NO_ROOM},
        {"a boot manager longer than the boot copy",
         [](SystemArea&, FirmwareFiles& f) {
             // The type is switched to binary so that the bytes need no valid S-records. At 510
             // file bytes a page this takes 49 pages, one more than the 48 in the three blocks of
             // the boot copy.
             f.info.FileFormatType[0] = kFileFormatBinary;
             f.contents[0] = Bytes(48 * 510 + 1, 0x42);
         },
         PROGRAM_MEDIA_NO_ROOM, PROGRAM_MEDIA_NO_ROOM},
        {"the device-version request fails",
         [](SystemArea& t, FirmwareFiles&) { t.device->failingControls.insert(0x222018); },
         PROGRAM_MEDIA_NO_DEVICE, PROGRAM_MEDIA_NO_DEVICE},
        {"no block table from this connection", [](SystemArea&, FirmwareFiles&) { KvMp3FreeMemoryDevice(0); },
         PROGRAM_MEDIA_NO_DEVICE, PROGRAM_MEDIA_NO_DEVICE},
        {"no system area matching the reserve", {}, PROGRAM_MEDIA_OK, PROGRAM_MEDIA_NOT_SYSTEM_MEDIA},
    };
    for (const Case& c : cases) {
        for (const bool quick : {false, true}) {
            const PROGRAM_MEDIA_STATUS expected = quick ? c.quick : c.full;
            // The last case applies to the quick update only: a flash that never had a full format
            // has no system area to update, while the full format creates one.
            if (expected == PROGRAM_MEDIA_OK) continue;
            SCOPED_TRACE(std::string(c.name) + (quick ? ", quick update" : ", full format"));
            // Each run gets a new machine and a new file set, because the cases alter the
            // machine's state, the size code, the reserve or the files.
            Reboot();
            Start(3);
            FirmwareFiles f(MakeSet(kFirstVersion));
            ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
            // Runs after the scan has succeeded, so the refusal comes from the operation and not
            // from a failed preparation. Cases without a change leave this function empty.
            if (c.setUp) c.setUp(*this, f);
            const std::vector<std::uint8_t> before = device->Flash().ExportImage();
            // From here on the record holds only the packets of the call under test.
            device->packets.clear();
            // Direct library calls are needed below, because the helpers would replace a null
            // record with the set's own.
            _BinaryFilesInformation* info = c.noFileSet ? nullptr : &f.info;
            EXPECT_EQ(quick ? KvMp3ProgramGolxMedia(sizeCodes, 0, f.Files(), f.Sizes(), f.Companions(),
                                                    f.CompanionSizes(), info, nullptr)
                            : KvMp3FatFormatEx(sizeCodes, 0, 1, f.Files(), f.Sizes(), f.Companions(),
                                               f.CompanionSizes(), info, nullptr),
                      expected);
            // Both checks are needed: erasing a block that is already empty leaves the image the
            // same, and only the packets show it.
            EXPECT_FALSE(WroteOrErased());
            EXPECT_TRUE(device->Flash().ExportImage() == before);
        }
    }
}

TEST_F(SystemArea, RoomCheckBoundaries) {
    struct Case {
        const char* name;
        std::uint32_t firstFileBytes;  // a binary first file
        std::uint32_t reserveBlocks;
        PROGRAM_MEDIA_STATUS result;
    };
    // Two files: the first as given, a second of 150 x 510 bytes. A binary image's budget packs its 512-byte
    // units into 510-byte pieces again: 150 units count 151 pages, 10 blocks; 48 count 49, 4 blocks.
    const Case cases[] = {
        {"the first file fills the boot copy exactly", 48 * 510, 4 + 10 + 1, PROGRAM_MEDIA_OK},
        {"the first file one byte longer", 48 * 510 + 1, 4 + 10 + 1, PROGRAM_MEDIA_NO_ROOM},
        {"images one block below the reserve", 510, 1 + 10 + 1, PROGRAM_MEDIA_OK},
        {"images exactly the reserve", 510, 1 + 10, PROGRAM_MEDIA_NO_ROOM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        // The reserve is given in kilobytes, 8 for each block: 15 blocks are 120 KB.
        Start(3, {}, c.reserveBlocks * 8);
        FirmwareFiles f;
        f.Add('P', kFileFormatBinary, Bytes(c.firstFileBytes, 0x42));
        f.Add(0, kFileFormatBinary, Bytes(150 * 510, 0x43));
        ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
        EXPECT_EQ(FullFormat(f), c.result);
        if (c.result == PROGRAM_MEDIA_OK) {
            std::vector<std::uint32_t> bootCopy = {1, 2, 3};
            // Cut to the blocks the image really takes: all three for 48 pages, only block 1 for a
            // single page. The single page also exercises the zero second page that ExpectFileAt
            // looks for.
            bootCopy.resize(ImageBlocks(f.Image(0)));
            ExpectFileAt(f.Image(0), bootCopy, 'P');
        }
    }
}

// ---- failures while writing

TEST_F(SystemArea, WriteFailures) {
    struct Case {
        const char* name;
        bool quick;
        player::NandFaultPlan faults;
        std::function<bool(const Bytes&)> failPacket;
        PROGRAM_MEDIA_STATUS result;
    };
    // Builds a hook that fails each packet of one command while the library reports the given
    // phase. The same command in an earlier or later phase still works, so the failure hits the
    // intended step.
    const auto inPhase = [](std::uint8_t command, DWORD phase) {
        return [command, phase](const Bytes& p) {
            return p[0] == command && p[1] == 0x01 && CurrentPhase() == phase;
        };
    };
    // The same failing write in phase 4 gives different results: the full format lays out the
    // reserve there, before any file, and reports an erase failure; the quick update fills the
    // rest after its files and reports a write failure. The erase fault lets one erase of block
    // 897 succeed, the format's own, so it strikes when the player file is about to be written.
    const Case cases[] = {
        {"a reserve write fails", false, {}, inPhase(kCmdWritePages, 4), PROGRAM_MEDIA_ERASE_FAILED},
        {"a file block will not erase",
         false,
         {.eraseFaults = {{.block = 897, .afterErases = 1}}},
         {},
         PROGRAM_MEDIA_WRITE_FAILED},
        {"an image write fails", false, {}, inPhase(kCmdWritePages, 5), PROGRAM_MEDIA_WRITE_FAILED},
        {"a read-back fails", true, {}, inPhase(kCmdReadPages, 5), PROGRAM_MEDIA_WRITE_FAILED},
        {"a version word write fails", false, {}, inPhase(kCmdWritePage, 5), PROGRAM_MEDIA_WRITE_FAILED},
        {"a version word write fails in the quick update",
         true,
         {},
         inPhase(kCmdWritePage, 5),
         PROGRAM_MEDIA_WRITE_FAILED},
        {"a write of the fill fails", true, {}, inPhase(kCmdWritePages, 4), PROGRAM_MEDIA_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Start(3, c.faults);
        FirmwareFiles f(MakeSet(kFirstVersion));
        // The quick update needs an existing system area, so a full update comes first, and the
        // connection is renewed for the scan below.
        if (c.quick) {
            FullUpdate(f);
            Close();
        }
        ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
        // Set only now, so that neither the preparation nor the scan can meet the fault.
        device->failPacket = c.failPacket;
        EXPECT_EQ(c.quick ? QuickUpdate(f) : FullFormat(f), c.result);
        device->failPacket = {};
        // An erase that the flash itself reports as failed does mark the block bad, unlike an
        // erase that got no answer, which the next test covers.
        if (!c.faults.eraseFaults.empty()) {
            EXPECT_EQ(StatusTable()[897], BLOCK_BAD);
        }
    }
}

// A player that drops off the bus part way through an erase loop: the erases that find no device are not
// bad blocks, and the call fails there instead of going on to report success.
TEST_F(SystemArea, APlayerGoneMidLoopFailsTheCallAndMarksNoBlockBad) {
    // Each case names one erase loop by the phase in which it runs and the call that contains it.
    // The result expected depends on the loop: file and fill blocks report a write failure, the
    // others an erase failure.
    struct Case {
        const char* name;
        SizeCode code;
        bool quickUpdateFirst;  // the flash holds a full update and the connection is new
        DWORD phase;            // the loop's phase
        std::function<PROGRAM_MEDIA_STATUS(SystemArea&, FirmwareFiles&)> call;
        PROGRAM_MEDIA_STATUS result;
    };
    const Case cases[] = {
        {"the quick format's first-zone erase", 3, false, 8,
         [](SystemArea& t, FirmwareFiles& f) { return KvMp3QuickFormatGolx(t.sizeCodes, 0, 1, &f.info, nullptr); },
         PROGRAM_MEDIA_ERASE_FAILED},
        {"the data-area erase", 5, false, 8,
         [](SystemArea& t, FirmwareFiles&) { return KvMp3FatEraseDataArea(t.sizeCodes, 0, nullptr); },
         PROGRAM_MEDIA_ERASE_FAILED},
        {"the full format's erase above the CIS block", 3, false, 3,
         [](SystemArea& t, FirmwareFiles& f) { return t.FullFormat(f); }, PROGRAM_MEDIA_ERASE_FAILED},
        {"the full format's file blocks", 3, false, 5,
         [](SystemArea& t, FirmwareFiles& f) { return t.FullFormat(f); }, PROGRAM_MEDIA_WRITE_FAILED},
        {"the quick update's file blocks", 3, true, 5,
         [](SystemArea& t, FirmwareFiles& f) { return t.QuickUpdate(f); }, PROGRAM_MEDIA_WRITE_FAILED},
        {"the quick update's fill of the reserved area", 3, true, 4,
         [](SystemArea& t, FirmwareFiles& f) { return t.QuickUpdate(f); }, PROGRAM_MEDIA_WRITE_FAILED},
    };
    // The loop gets two erases answered before the player goes, so the failure comes in the middle
    // of the loop and not at its first block.
    constexpr int kErasesAnswered = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Start(c.code);
        FirmwareFiles f(MakeSet(kFirstVersion));
        if (c.quickUpdateFirst) {
            FullUpdate(f);
            Close();
        }
        ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
        // Blocks that the scan already found bad must not be blamed on the loop, so only changes
        // from this table count.
        const std::vector<std::uint8_t> before = StatusTable();
        int erasesInLoop = 0;
        bool gone = false;
        // The state latches: the third erase of the phase fails, and after it each packet of any
        // kind, as with a player that has been unplugged. Erases in other phases are not counted.
        device->failPacket = [&](const Bytes& p) {
            if (p[0] == kCmdErase && p[1] == 0x01 && CurrentPhase() == c.phase) ++erasesInLoop;
            gone = gone || erasesInLoop > kErasesAnswered;
            return gone;
        };
        EXPECT_EQ(c.call(*this, f), c.result);
        device->failPacket = {};
        // Guards the case itself: if the loop ran in another phase or had too few blocks, no fault
        // would occur and the checks after it would prove nothing.
        EXPECT_TRUE(gone) << "the loop was reached";
        EXPECT_EQ(erasesInLoop, kErasesAnswered + 1) << "nothing is tried after the first erase without reply";
        const std::vector<std::uint8_t> after = StatusTable();
        std::vector<std::size_t> markedBad;
        for (std::size_t b = 0; b < after.size(); ++b)
            if (after[b] == BLOCK_BAD && before[b] != BLOCK_BAD) markedBad.push_back(b);
        // The message is put together only when the check fails, and then the list has at least
        // one entry, so taking its first element is valid.
        EXPECT_TRUE(markedBad.empty()) << markedBad.size() << " blocks marked bad, the first " << markedBad[0];
    }
}

// ---- phases and progress

TEST_F(SystemArea, PhasesAndProgress) {
    Start(3);
    FirmwareFiles f(MakeSet(kFirstVersion));
    struct Seen {
        std::uint8_t command;
        std::uint32_t block;
        DWORD phase;
        double progress;
    };
    std::vector<Seen> seen;
    // Records what a caller polling the progress would see at the moment each packet goes out.
    // That is the value after the previous step, before the packet's own step is counted.
    device->onPacket = [&](const Bytes& p) {
        if (p[1] != 0x01) return;
        // The address at byte 3 counts bytes; dividing by 512 and by 16 pages gives the block, for
        // example 7340032 / 512 / 16 = 896. Packets too short to hold an address get block 0.
        Seen s{p[0], p.size() >= 7 ? Le32At(p, 3) / 512 / 16 : 0, 0, 0};
        KvMp3GetProgress(&s.progress, &s.phase);
        seen.push_back(s);
    };
    // Reduces the packets to the order of phases by dropping repeats, so a return to an earlier
    // phase would appear as an extra entry.
    const auto phases = [&] {
        std::vector<DWORD> order;
        for (const Seen& s : seen)
            if (order.empty() || order.back() != s.phase) order.push_back(s.phase);
        return order;
    };
    // After image block i of a file of code c: (c - 3) x 100 / n + i x q / N + q, q = 50 / n = 12.
    const auto fileProgress = [&](std::size_t k, std::uint32_t i) {
        const std::uint32_t n = ImageBlocks(f.Image(k));
        // The 12 is 50 / 4 in whole numbers, while the share of each block is a fraction. For code
        // 4 and an image of 4 blocks, the first block gives 25 + 0 + 12 = 37 and the last 25 + 9 +
        // 12 = 46.
        return (FileCodeFromTag(f.info.FileTag[k]) - 3) * 100.0 / 4 + i * 12.0 / n + 12;
    };

    ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
    // Drops the scan's packets, which would otherwise add their phase to the list.
    seen.clear();
    ASSERT_EQ(FullFormat(f), PROGRAM_MEDIA_OK);
    EXPECT_EQ(phases(), (std::vector<DWORD>{3, 4, 5}));
    // Reserve: the three boot-copy blocks and the 128 reserved ones, a constant step each.
    std::vector<double> reserveWrites, versionWrites, imageWrites;
    for (const Seen& s : seen) {
        if (s.phase == 4 && s.command == kCmdWritePages) reserveWrites.push_back(s.progress);
        if (s.phase == 5 && s.command == kCmdWritePage) versionWrites.push_back(s.progress);
        if (s.phase == 5 && s.command == kCmdWritePages) imageWrites.push_back(s.progress);
    }
    // Expects one write command for each block: 3 of the boot copy and 128 of the reserve. The
    // first sees progress 0 and the last 130 steps of 131, about 99.2.
    ASSERT_EQ(reserveWrites.size(), 131u);
    for (std::size_t k = 0; k < reserveWrites.size(); ++k)
        EXPECT_NEAR(reserveWrites[k], k * 100.0 / 131, 1e-9) << "reserve write " << k;
    // Writing: the first file into the boot copy, then every file; four version words after each.
    const std::vector<std::size_t> order = {0, 0, 1, 2, 3};
    ASSERT_EQ(versionWrites.size(), 4 * order.size());
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t k = order[j];
        // Looks at the first of the four words of each file, which is sent when the file's last
        // image block has been counted, hence the index one below the block count.
        EXPECT_NEAR(versionWrites[4 * j], fileProgress(k, ImageBlocks(f.Image(k)) - 1), 1e-9) << "file " << j;
    }
    // The second image block of the player file sees the progress after its first.
    const std::size_t playerSecondBlock = 2 * ImageBlocks(f.Image(0)) + 1;
    ASSERT_GT(imageWrites.size(), playerSecondBlock);
    EXPECT_NEAR(imageWrites[playerSecondBlock], fileProgress(1, 0), 1e-9);
    double progress = 0;
    DWORD phase = 0;
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 5u);
    // Compared exactly: the end value has to be 100 itself, not a sum of steps that comes close to
    // it.
    EXPECT_EQ(progress, 100.0);

    ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, &f.info, nullptr), PROGRAM_MEDIA_OK);
    Close();
    ASSERT_EQ(OpenAndScan(&f.info), PROGRAM_MEDIA_OK);
    seen.clear();
    ASSERT_EQ(QuickUpdate(f), PROGRAM_MEDIA_OK);
    // The reverse of the full format: the files are written first and only then is the rest of the
    // reserved area filled, since its start depends on where the files end.
    EXPECT_EQ(phases(), (std::vector<DWORD>{5, 4}));
    // The fill: every block from the end of the files to the last, 100 / blocks each.
    std::vector<Seen> fill;
    for (const Seen& s : seen)
        if (s.phase == 4 && s.command == kCmdErase) fill.push_back(s);
    std::uint32_t end = 896;
    for (std::size_t k = 0; k < f.Count(); ++k) end += ImageBlocks(f.Image(k));
    // One erase for each leftover block, in rising order and with no block passed over; the loop
    // below checks the block numbers.
    ASSERT_EQ(fill.size(), 1024u - end);
    for (std::size_t j = 0; j < fill.size(); ++j) {
        EXPECT_EQ(fill[j].block, end + j);
        EXPECT_NEAR(fill[j].progress, j * 100.0 / fill.size(), 1e-9);
    }
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 4u);
    EXPECT_EQ(progress, 100.0);
}

// ---- versions

TEST_F(SystemArea, FirmwareVersionQueries) {
    Start(3);
    FirmwareFiles f(MakeSet(kFirstVersion));
    // The value 0x7777 stands for an entry not touched. It differs from the zeros of a failed
    // lookup and from the words of the versions used here.
    const auto prefill = [](_BinaryFilesInformation& info) {
        for (auto* table : {info.CurrentVersionFirst, info.CurrentVersionSecond})
            for (std::size_t k = 0; k < kMaxBinaryFiles; ++k) table[k][0] = table[k][1] = 0x7777;
    };
    // A player without a system area of the installation's size: nothing changes.
    OpenAndSize();
    prefill(f.info);
    // A copy of the whole record, so the comparison also catches a change outside the version
    // fields.
    const _BinaryFilesInformation untouched = f.info;
    EXPECT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &f.info), PROGRAM_MEDIA_NOT_SYSTEM_MEDIA);
    EXPECT_EQ(std::memcmp(&f.info, &untouched, sizeof untouched), 0);
    Close();

    FullUpdate(f);
    Close();
    OpenAndSize();
    // A file the player does not hold: its entry zeroed, the ones before it read, the ones after it kept.
    f.info.FileTag[2] = 9;
    prefill(f.info);
    EXPECT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &f.info), PROGRAM_MEDIA_WRITE_FAILED);
    ExpectVersions(f.info, 2, kFirstVersion, true);
    // Together with the sentinel check on the next file this shows where the query stops: it
    // clears the entry it could not find and returns without looking at file 3.
    EXPECT_EQ(f.info.CurrentVersionFirst[2][0], 0);
    EXPECT_EQ(f.info.CurrentVersionSecond[2][1], 0);
    EXPECT_EQ(f.info.CurrentVersionSecond[3][0], 0x7777);

    DWORD noMedia[1] = {36};
    EXPECT_EQ(KvMp3GetFirmwareVersion(noMedia, 0, &f.info), PROGRAM_MEDIA_UNSUPPORTED);
    // Set last, because the failing request would also stop the queries above.
    device->failingControls.insert(0x222018);
    EXPECT_EQ(KvMp3GetFirmwareVersion(sizeCodes, 0, &f.info), PROGRAM_MEDIA_NO_DEVICE);
}

TEST_F(SystemArea, FileVersionsByFormatType) {
    // The S9 record holds a count of 0B, the address 0000, the words 0001 0203 0000 0004 and the
    // checksum EA. The words are written high byte first, so the second one is 0x0203, or 515.
    const std::string s9 = "S0030001FB\r\nS90B00000001020300000004EA\r\n";
    std::string badS9 = s9;
    // The third character from the end is the checksum's last digit, ahead of the line end: EA
    // becomes EB, and the sum no longer fits.
    badS9[badS9.size() - 3] = 'B';
    // Three body bytes, the "Version" mark and the four words.
    Bytes binary = {1, 2, 3, 'V', 'e', 'r', 's', 'i', 'o', 'n', 1, 0, 2, 0, 3, 0, 4, 0};

    FirmwareFiles f;
    f.Add('P', kFileFormatSRecord, Bytes(s9.begin(), s9.end()));
    f.Add(0, kFileFormatBinary, binary);
    f.Add(1, kFileFormatSRecord, Bytes{'S', '0', '0', '3', '0', '0', '0', '0', 'F', 'C'});  // no S9
    // One byte short of the 15-byte trailer, so the file cannot hold a version. Its entry is set
    // to zero, while the S-record file without an S9 keeps what was there.
    f.Add(2, kFileFormatBinary, Bytes(14, 'V'));
    // The value 0x5555 marks entries the query leaves alone, so that unchanged and zeroed can be
    // told apart below.
    for (std::size_t k = 0; k < kMaxBinaryFiles; ++k) {
        f.info.UpgradeVersionFirst[k][0] = f.info.UpgradeVersionFirst[k][1] = 0x5555;
        f.info.UpgradeVersionSecond[k][0] = f.info.UpgradeVersionSecond[k][1] = 0x5555;
    }
    ASSERT_EQ(KvMp3GetFileVersion(f.Files(), f.Sizes(), &f.info), PROGRAM_MEDIA_OK);
    // Puts the words in the order of VersionWords, the Second pair before the First pair. It reads
    // the record at each call, so the same helper serves both queries.
    const auto words = [&](std::size_t k) {
        return VersionWords{f.info.UpgradeVersionSecond[k][0], f.info.UpgradeVersionSecond[k][1],
                            f.info.UpgradeVersionFirst[k][0], f.info.UpgradeVersionFirst[k][1]};
    };
    EXPECT_EQ(words(0), (VersionWords{1, 515, 0, 4}));
    EXPECT_EQ(words(1), (VersionWords{1, 2, 3, 4}));
    EXPECT_EQ(words(2), (VersionWords{0x5555, 0x5555, 0x5555, 0x5555})) << "no S9: unchanged";
    EXPECT_EQ(words(3), (VersionWords{})) << "shorter than the trailer";

    // A bad S9 checksum stops at that file; the entries after it are not touched.
    f.contents[1] = Bytes(badS9.begin(), badS9.end());
    f.info.FileFormatType[1] = kFileFormatSRecord;
    f.contents[0] = binary;
    f.info.FileFormatType[0] = kFileFormatBinary;
    // Changes the low byte of the fourth word from 4 to 9, after file 0 took its copy. If file 3
    // were read it would now give 1, 2, 3, 9, so the zeros left from the first query prove that it
    // was not.
    binary[binary.size() - 2] = 9;
    f.contents[3] = binary;
    f.info.FileFormatType[3] = kFileFormatBinary;
    EXPECT_EQ(KvMp3GetFileVersion(f.Files(), f.Sizes(), &f.info), PROGRAM_MEDIA_BAD_FILE);
    // File 0 comes before the bad one and has been updated: its words now come from the binary
    // trailer instead of the S9 record. An error does not undo the entries already filled.
    EXPECT_EQ(words(0), (VersionWords{1, 2, 3, 4}));
    EXPECT_EQ(words(3), (VersionWords{})) << "not read";
    EXPECT_EQ(KvMp3GetFileVersion(f.Files(), f.Sizes(), nullptr), PROGRAM_MEDIA_BAD_FILE);
}

}  // namespace
}  // namespace kvmp3::testing
