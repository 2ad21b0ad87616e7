// The disk formatter against a disk model behind the drive access object: the size rules, the layouts it
// plans, the sectors it reads and writes on each platform family, and the volumes it leaves, checked with
// dosfstools and mtools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CardVolume.h"
#include "DiskFormatter.h"
#include "FakeDisks.h"
#include "FatLayout.h"
#include "HostTools.h"
#include "KvMp3.h"
#include "ScsiDriveAccess.h"
#include "TestSystem.h"

namespace {

namespace fs = std::filesystem;
using Sector = std::array<BYTE, 512>;

// ---------------------------------------------------------------- size index and media class

TEST(SizeIndexTests, ExactAndRoundedMegabytes) {
    struct Case {
        ULONGLONG megabytes;
        WORD exact, rounded;
    };
    // The exact lookup takes 8 MB as index 0 and then multiples of 16 MB as megabytes / 16, so 48
    // is index 3. The rounded one goes up to the next power of two instead: 48 becomes 64 (index
    // 4), 70 becomes 128 (index 8) and 257 becomes 512 (index 32). Below 8 and above 512 both
    // report the unknown index.
    const Case cases[] = {
        {0, kUnknownSizeIndex, kUnknownSizeIndex},
        {7, kUnknownSizeIndex, kUnknownSizeIndex},
        {8, 0, 0},
        {9, kUnknownSizeIndex, 1},
        {16, 1, 1},
        {17, kUnknownSizeIndex, 2},
        {24, kUnknownSizeIndex, 2},
        {32, 2, 2},
        {48, 3, 4},
        {64, 4, 4},
        {70, kUnknownSizeIndex, 8},
        {129, kUnknownSizeIndex, 16},
        {257, kUnknownSizeIndex, 32},
        {512, 32, 32},
        {513, kUnknownSizeIndex, kUnknownSizeIndex},
        {528, kUnknownSizeIndex, kUnknownSizeIndex},
        {4608, kUnknownSizeIndex, kUnknownSizeIndex},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeIndexFromExactMegabytes(static_cast<DWORD>(c.megabytes)), c.exact) << c.megabytes;
        EXPECT_EQ(SizeIndexFromCapacity(c.megabytes), c.rounded) << c.megabytes;
    }
}

TEST(SizeIndexTests, CapacityIsNotCutTo32Bits) {
    // 4.5 GB: in 32 bits the byte count would wrap to 512 MB.
    EXPECT_EQ(CapacityMegabytes(9437184, 512), 4608u);
    // 4608 MB lies above the 512 MB limit and must come out unknown; a wrapped value would have
    // matched index 32 and passed as a real size.
    EXPECT_EQ(SizeIndexFromCapacity(CapacityMegabytes(9437184, 512)), kUnknownSizeIndex);
    EXPECT_EQ(CapacityMegabytes(143360, 512), 70u);
}

TEST(SizeIndexTests, MediaClassAndDisplay) {
    // Types 16 to 19 and 32 to 33 are cards, and type 1 is internal. The neighbours 15, 20, 31 and
    // 34 pin the edges of both ranges, and 0x80 checks a value with the top bit set.
    const std::map<BYTE, BYTE> classes = {{0, 0},   {1, 1},   {2, 0},   {15, 0},  {16, 16},
                                          {17, 16}, {18, 16}, {19, 16}, {20, 0},  {31, 0},
                                          {32, 16}, {33, 16}, {34, 0},  {0x80, 0}};
    for (const auto& [type, expected] : classes)
        EXPECT_EQ(MediaClassFromInquiry(type), expected) << int{type};

    // The display turns from FAT12 to FAT16 between index 4 (64 MB) and index 5 (80 MB). The
    // unknown index still gets a file system text, so callers have to look at noMedia to tell that
    // there is no usable size.
    EXPECT_STREQ(DescribeSizeIndex(0).fileSystem, "FAT12");
    EXPECT_STREQ(DescribeSizeIndex(4).fileSystem, "FAT12");
    EXPECT_STREQ(DescribeSizeIndex(5).fileSystem, "FAT16");
    EXPECT_FALSE(DescribeSizeIndex(32).noMedia);
    EXPECT_TRUE(DescribeSizeIndex(33).noMedia);
    EXPECT_TRUE(DescribeSizeIndex(kUnknownSizeIndex).noMedia);
    EXPECT_STREQ(DescribeSizeIndex(kUnknownSizeIndex).fileSystem, "FAT16");
    EXPECT_EQ(SizeIndexMegabytes(0), 8u);
    EXPECT_EQ(SizeIndexMegabytes(8), 128u);
    EXPECT_EQ(SizeIndexMegabytes(kUnknownSizeIndex), 0u);
}

// ---------------------------------------------------------------- plans

DriveParameters Drive(WORD sizeIndex, BYTE mediaClass, DWORD blocks, DWORD blockSize = 512) {
    // Builds the parameters by hand, so the planning tests need neither a disk nor an open volume.
    // Clearing comes first because the assignments after it replace only the fields the planner
    // tests vary.
    DriveParameters p{};
    ClearDriveParameters(p);
    p.driveLetter = 'E';
    p.SizeIndex = sizeIndex;
    p.MediaClass = mediaClass;
    p.blockCount = blocks;
    p.blockSize = blockSize;
    return p;
}

TEST(FormatPlanTests, SixteenMegabyteInternalMedia) {
    FormatPlan plan;
    ASSERT_EQ(PlanFatVolume(Drive(1, kMediaClassInternal, 32000), true, plan), FormatPlanResult::Ok);
    EXPECT_FALSE(plan.computed);
    EXPECT_EQ(plan.fatBits, 12);
    // The partition takes the rest of the disk: 32000 - 41 = 31959 sectors. Its boot sector is 41,
    // the two FATs of 3 sectors start at 42 and 45, and the 16 root directory sectors from 48 put
    // the data at 64.
    EXPECT_EQ(plan.partitionStart, 41u);
    EXPECT_EQ(plan.partitionSectors, 31959u);
    EXPECT_EQ(plan.firstFat, 42u);
    EXPECT_EQ(plan.secondFat, 45u);
    EXPECT_EQ(plan.rootDirectory, 48u);
    EXPECT_EQ(plan.firstDataSector, 64u);
    // The 23 sectors taken off are the boot sector, two FATs of 3 and the root directory of 16.
    // That leaves 31936 sectors, or 998 clusters of 32.
    EXPECT_EQ(plan.clusters, (31959u - 23) / 32);
    EXPECT_TRUE(plan.writesPartitionSector);
    EXPECT_EQ(plan.firstWritten, 0u);
    // The end is exclusive: sector 94 is the last one written, which takes the run past the root
    // directory into the data area.
    EXPECT_EQ(plan.endWritten, 95u);

    // Windows 9x/ME: the same volume, written from its boot sector on.
    ASSERT_EQ(PlanFatVolume(Drive(1, kMediaClassInternal, 32000), false, plan), FormatPlanResult::Ok);
    EXPECT_FALSE(plan.writesPartitionSector);
    EXPECT_EQ(plan.firstWritten, 41u);
    EXPECT_EQ(plan.endWritten, 95u);
}

TEST(FormatPlanTests, TheTableRowsEndTheWrittenAreaPastTheRootDirectory) {
    // Every row on a disk of exactly the row's size; the 128 MB row ends at 160, past its root directory.
    for (WORD index = 0; index <= kLastSizeIndex; ++index) {
        // Layout codes start at 3 where size indexes start at 0, hence the offset: index 8, the
        // 128 MB row, is code 11.
        const kvmp3::FatLayout row = *kvmp3::GetFatLayout(index + 3);
        FormatPlan plan;
        ASSERT_EQ(PlanFatVolume(Drive(index, kMediaClassOther, row.partitionStart + row.partitionSectors),
                                true, plan),
                  FormatPlanResult::Ok)
            << index;
        EXPECT_EQ(plan.endWritten, index == 8 ? 160u : row.lastHeadSector) << index;
        // The 16 root directory sectors must lie inside the written area, or entries of the
        // previous volume would survive the format.
        EXPECT_GE(plan.endWritten, plan.rootDirectory + 16) << index;
        EXPECT_EQ(plan.fatBits, row.fatBits) << index;
    }
}

TEST(FormatPlanTests, RefusesWhatWouldNotBeASoundVolume) {
    struct Case {
        const char* name;
        DriveParameters drive;
        FormatPlanResult result;
    };
    // Each row breaks one condition and expects the matching result. The larger disk fails because
    // 70000 - 41 = 69959 sectors do not fit a 16-bit total, whose limit is 65535.
    const Case cases[] = {
        {"UnknownSize", Drive(kUnknownSizeIndex, kMediaClassInternal, 32000), FormatPlanResult::UnknownSize},
        {"IndexBeyondTheTable", Drive(33, kMediaClassInternal, 32000), FormatPlanResult::UnknownSize},
        {"LargeSectors", Drive(1, kMediaClassInternal, 8000, 2048), FormatPlanResult::BadSectorSize},
        {"CardLargeSectors", Drive(1, kMediaClassCard, 8192, 2048), FormatPlanResult::BadSectorSize},
        {"SmallSectors", Drive(1, kMediaClassInternal, 64000, 256), FormatPlanResult::BadSectorSize},
        // The 16 MB row on disks it does not fit: too small for its FAT12, or beyond its 16-bit total.
        {"DiskSmallerThanTheRow", Drive(1, kMediaClassInternal, 90), FormatPlanResult::DoesNotFit},
        {"DiskLargerThanTheRow", Drive(1, kMediaClassInternal, 70000), FormatPlanResult::DoesNotFit},
        // The 80 MB row's FAT16 needs 4085 clusters.
        {"Fat16RowOnATinyDisk", Drive(5, kMediaClassInternal, 20000), FormatPlanResult::DoesNotFit},
        {"CardTooSmall", Drive(0, kMediaClassCard, 40), FormatPlanResult::DoesNotFit},
    };
    for (const Case& c : cases) {
        FormatPlan plan;
        EXPECT_EQ(PlanFatVolume(c.drive, true, plan), c.result) << c.name;
        EXPECT_STREQ(FormatPlanResultText(c.result), c.result == FormatPlanResult::Ok ? "" : "no layout");
    }
}

TEST(FormatPlanTests, ComputedLayoutIsTheCardVolume) {
    // Around the FAT sizes the size rule got wrong: 1023 clusters in 1024 entries, and FAT12 with 4085 to
    // 4094 clusters from 130762 to 131073 blocks.
    for (DWORD blocks :
         {32768u, 32800u, 65536u, 130761u, 130762u, 131072u, 131073u, 131074u, 143360u, 1000000u}) {
        FormatPlan plan;
        // Size index 4 is passed for every block count, from 32768 to 1000000. The expected
        // layouts still differ, because a card's plan follows from its blocks and not from the
        // table row of its index.
        ASSERT_EQ(PlanFatVolume(Drive(4, kMediaClassCard, blocks), true, plan), FormatPlanResult::Ok)
            << blocks;
        const kvmp3::CardVolumeLayout card = *kvmp3::PlanCardVolume(blocks);
        EXPECT_TRUE(plan.computed);
        EXPECT_EQ(plan.fatBits, card.fatBits) << blocks;
        EXPECT_EQ(plan.sectorsPerFat, card.fatSectors) << blocks;
        EXPECT_EQ(plan.clusters, card.clusters) << blocks;
        EXPECT_EQ(plan.partitionStart, 1u);
        EXPECT_EQ(plan.partitionSectors, blocks - 1);
        // A card has its boot sector at 1 and its first FAT at 2. With 143360 blocks a FAT takes
        // 18 sectors, so the second starts at 20 and the written area ends at 2 + 36 + 16 = 54.
        EXPECT_EQ(plan.secondFat, 2 + plan.sectorsPerFat);
        EXPECT_EQ(plan.endWritten, 2 + 2 * plan.sectorsPerFat + 16);
        // The FAT holds every cluster and the two reserved entries; the type is the one readers infer.
        EXPECT_GE(plan.sectorsPerFat * 512 * 8 / plan.fatBits, plan.clusters + 2) << blocks;
        // Readers take a volume with fewer than 4085 clusters as FAT12 and one with more as FAT16,
        // whatever its label says, so a plan on the wrong side of that number would have its FAT
        // entries misread.
        EXPECT_EQ(plan.fatBits == 16, plan.clusters >= 4085) << blocks;
    }
    FormatPlan plan;
    // These two counts sit just outside the delicate range: from 131074 blocks the card must be
    // FAT16, and up to 130761 it must still be FAT12.
    ASSERT_EQ(PlanFatVolume(Drive(4, kMediaClassCard, 131074), true, plan), FormatPlanResult::Ok);
    EXPECT_EQ(plan.fatBits, 16);
    ASSERT_EQ(PlanFatVolume(Drive(4, kMediaClassCard, 130761), true, plan), FormatPlanResult::Ok);
    EXPECT_EQ(plan.fatBits, 12);
}

// ---------------------------------------------------------------- the disk behind the access object

// A player disk: INQUIRY and READ CAPACITY as set, sectors kept by disk sector number. On Windows 9x/ME the
// sector numbers it is given count from the volume's start.
class FakeDisk : public ScsiDriveAccess {
  public:
    DWORD blocks = 32000;
    DWORD blockSize = 512;
    WORD megabytes = 16;
    BYTE mediaType = 1;
    // Lets one sector map serve both platform families. With 41 here, a request for sector 0
    // reaches disk sector 41, and the map, the failure sets and the log all use the disk number.
    DWORD volumeStart = 0;  // added to every sector number
    bool capacityFails = false;
    bool lockFails = false;
    // Membership makes a single sector fail, so a test can stop a run at an exact point.
    std::set<DWORD> unreadable;  // disk sectors
    std::set<DWORD> unwritable;
    std::map<DWORD, Sector> sectors;
    std::vector<std::string> log;  // "read 41", "write 41", "lock 5", "unlock 5"

    void EnumeratePlayerDrives() override {
        BYTE inquiry[96];
        Answer(inquiry);
        // Records the drive under host adapter 2, the number the Windows 9x cases expect back from
        // InitDriveParameters. The inquiry is answered at this moment, so the media type and size
        // have to be set before enumeration.
        Record('E', 2, inquiry);
    }
    DWORD Inquiry(HANDLE, BYTE, BYTE* buffer) override {
        Answer(buffer);
        return 0;
    }
    DWORD ReadCapacity(HANDLE, BYTE, DWORD* count, DWORD* length) override {
        if (capacityFails) return 1;
        *count = blocks;
        *length = blockSize;
        return 0;
    }
    DWORD ReadSectors(HANDLE, char, DWORD first, WORD count, DWORD size, BYTE* buffer) override {
        const DWORD s = first + volumeStart;
        // Logged before the failure check, so a refused request shows in the log as well.
        log.push_back("read " + std::to_string(s));
        // Accepts one 512-byte sector per call and fails on anything else, which holds the
        // formatter to writing sector by sector.
        if (count != 1 || size != 512 || unreadable.count(s)) return 1;
        auto it = sectors.find(s);
        // A sector nobody wrote reads as zeros, and the lookup adds no entry, so the map keeps
        // holding just the sectors a test or the formatter put there.
        if (it == sectors.end())
            std::memset(buffer, 0, 512);
        else
            std::memcpy(buffer, it->second.data(), 512);
        return 0;
    }
    DWORD WriteSectors(HANDLE, char, DWORD first, WORD count, DWORD size, const BYTE* buffer) override {
        const DWORD s = first + volumeStart;
        // Written() is built from these lines, so its result includes the attempt that failed. A
        // test expecting a stop at sector 3 therefore counts four writes, 0 to 3.
        log.push_back("write " + std::to_string(s));
        if (count != 1 || size != 512 || unwritable.count(s)) return 1;
        std::memcpy(sectors[s].data(), buffer, 512);
        return 0;
    }
    DWORD LockVolume(HANDLE, BYTE drive, BYTE level, WORD permissions) override {
        log.push_back("lock " + std::to_string(drive) + " " + std::to_string(level) + " " +
                      std::to_string(permissions));
        return lockFails ? 1 : 0;
    }
    DWORD UnlockVolume(HANDLE, BYTE drive) override {
        log.push_back("unlock " + std::to_string(drive));
        return 0;
    }

    // Sectors written, in order.
    std::vector<DWORD> Written() const {
        std::vector<DWORD> w;
        for (const auto& line : log)
            if (line.rfind("write ", 0) == 0) w.push_back(std::stoul(line.substr(6)));
        return w;
    }
    // Reads and writes alternate, each sector read right before it is written.
    bool EachWriteFollowsItsRead() const {
        std::string last;
        for (const auto& line : log) {
            // Compares sector numbers by text: "write 41" is accepted only directly after "read
            // 41". Reads without a write, such as a look at the old boot sector, do not break the
            // rule.
            if (line.rfind("write ", 0) == 0 && last != "read " + line.substr(6)) return false;
            last = line;
        }
        return true;
    }

  private:
    void Answer(BYTE* inquiry) const {
        // Zeroing all 96 bytes first gives every field not set below a fixed value. The vendor and
        // product strings go to offsets 8 and 16, their places in standard INQUIRY data.
        std::memset(inquiry, 0, 96);
        std::memcpy(inquiry + 8, kPlayerInquiryVendor, 8);
        std::memcpy(inquiry + 16, kPlayerInquiryProduct, 16);
        inquiry[39] = 1;
        inquiry[40] = mediaType;
        // Low byte first: 16 MB gives 0x10, 0x00 and 512 MB gives 0x00, 0x02.
        inquiry[41] = static_cast<BYTE>(megabytes);  // host order, as the access objects leave it
        inquiry[42] = static_cast<BYTE>(megabytes >> 8);
    }
};

// A volume at disk sector start, as a previous format left it: its boot sector names its own position. The
// disk then counts 9x's sector numbers from there.
void PlaceVolumeAt(FakeDisk& disk, DWORD start) {
    Sector& boot = disk.sectors[start];
    boot = Sector{};
    // The field is little-endian at offsets 11 and 12, so a 2 in the high byte makes 0x0200.
    boot[12] = 2;  // 512 bytes per sector
    // Offset 28 is the hidden-sector count, the number of disk sectors before the volume. The
    // Windows 9x path compares against it to learn where its sector 0 really lies.
    std::memcpy(&boot[28], &start, 4);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    // Has to follow the disk's other set-up only in the sense that later requests shift: the boot
    // sector itself is stored under its absolute number.
    disk.volumeStart = start;
}

// A booted user-mode layer with the player's volume E: (NT) or the VWIN32 device (9x) and the disk model.
struct World {
    explicit World(win32::OsFlavour os) : ts(os), volumes(ts.system) {
        volume = &volumes.Add('E');
        vwin32.Install(ts.system);
    }
    bool Nt() const {
        return ts.system.Os() == win32::OsFlavour::WinXP || ts.system.Os() == win32::OsFlavour::Win2000;
    }
    // Init as the page does it, for a disk set up beforehand.
    DriveParameters Init() {
        // Enumeration has to come before the parameters are read, because on Windows 9x the host
        // adapter and the media class come from the entry it records.
        disk.EnumeratePlayerDrives();
        DriveParameters p{};
        // A failure here is reported but does not end the test, so the caller still gets the
        // parameters to look at.
        EXPECT_TRUE(InitDriveParameters(p, "E:", &disk));
        return p;
    }
    // Declared first because volumes is constructed from ts.system, and members are built in
    // declaration order and destroyed in reverse.
    win32::testing::TestSystem ts;
    fakedisk::Volumes volumes;
    fakedisk::Volume* volume;
    fakedisk::Vwin32 vwin32;
    FakeDisk disk;
};

double Progress(DWORD* phase) {
    double progress = 0;
    KvMp3GetProgress(&progress, phase);
    return progress;
}

// ---------------------------------------------------------------- InitDriveParameters

struct InitCase {
    const char* name;
    win32::OsFlavour os;
    BYTE mediaType;
    WORD megabytes;
    DWORD blocks;
    WORD sizeIndex;
    BYTE mediaClass;
    // Expected sector numbers on the disk, with end exclusive. They stay 0 where no layout exists
    // for the size.
    DWORD boot, fat1, fat2, end;
    BYTE hostAdapter;
};

class InitDriveParametersTests : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitDriveParametersTests, SizeClassAndSectors) {
    const InitCase& c = GetParam();
    World w(c.os);
    // The disk is changed before Init, since the size, class and layout are all worked out from
    // its answers there.
    w.disk.mediaType = c.mediaType;
    w.disk.megabytes = c.megabytes;
    w.disk.blocks = c.blocks;
    DriveParameters p = w.Init();
    EXPECT_EQ(p.driveLetter, 'E');
    EXPECT_EQ(p.SizeIndex, c.sizeIndex);
    EXPECT_EQ(p.MediaClass, c.mediaClass);
    EXPECT_EQ(p.blockCount, c.blocks);
    EXPECT_EQ(p.blockSize, 512u);
    EXPECT_EQ(p.bootSector, c.boot);
    EXPECT_EQ(p.firstFat, c.fat1);
    EXPECT_EQ(p.secondFat, c.fat2);
    EXPECT_EQ(p.end, c.end);
    EXPECT_EQ(p.hostAdapter, c.hostAdapter);
    EXPECT_STREQ(p.volumeLabel, "");
    // The parameters keep a pointer to the disk object and do not own it, so the disk must outlive
    // them; WriteFatVolume gets its sectors through it.
    EXPECT_EQ(p.access, &w.disk);
    // Reading the parameters must give back its volume handle, as one left open could stand in the
    // way of the lock that WriteFatVolume needs.
    EXPECT_EQ(w.volume->openHandles, 0);
    EXPECT_TRUE(w.disk.Written().empty());
}

// The name of each case becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitDriveParametersTests,
    ::testing::Values(
        InitCase{"Internal16MbXp", win32::OsFlavour::WinXP, 1, 16, 32000, 1, 1, 41, 42, 45, 95, 255},
        InitCase{"Internal16Mb98", win32::OsFlavour::Win98, 1, 16, 32000, 1, 1, 41, 42, 45, 95, 2},
        InitCase{"OtherMedia128MbXp", win32::OsFlavour::WinXP, 0, 128, 256000, 8, 0, 47, 48, 80, 160, 255},
        // A size outside the nominal ones: no layout, the sector numbers stay 0.
        InitCase{"Internal24MbXp", win32::OsFlavour::WinXP, 1, 24, 48000, kUnknownSizeIndex, 1, 0, 0, 0, 0,
                 255},
        // A 70 MB card shows as 128 MB, laid out from its own blocks.
        InitCase{"Card70MbXp", win32::OsFlavour::WinXP, 16, 0, 143360, 8, 16, 1, 2, 20, 54, 255},
        // The 16 MB card's FAT grows to 4 sectors: 3 would hold 1024 entries for 1023 clusters.
        InitCase{"Card16MbMe", win32::OsFlavour::WinMe, 33, 0, 32768, 1, 16, 1, 2, 6, 26, 2}),
    [](const auto& info) { return info.param.name; });

TEST(InitDriveParametersEdgeTests, FailuresAndUnknownSizes) {
    {
        // The volume does not open: false, and the reason on the debugger channel.
        World w(win32::OsFlavour::WinXP);
        w.disk.EnumeratePlayerDrives();
        DriveParameters p{};
        EXPECT_FALSE(InitDriveParameters(p, "F:", &w.disk));
        // Zeroed parameters would read as index 0, a valid 8 MB size, so even a failed call has to
        // leave the unknown index behind. The planner then refuses them.
        EXPECT_EQ(p.SizeIndex, kUnknownSizeIndex);
    }
    {
        World w(win32::OsFlavour::WinXP);
        // A failed capacity request does not fail the call, as Init expects true. It shows up only
        // as an unknown size with the sector numbers left at 0.
        w.disk.capacityFails = true;
        DriveParameters p = w.Init();
        EXPECT_EQ(p.SizeIndex, kUnknownSizeIndex);
        EXPECT_EQ(p.bootSector, 0u);
    }
    {
        // 4.5 GB: no size, not a wrapped 512 MB.
        World w(win32::OsFlavour::WinXP);
        w.disk.mediaType = 16;
        w.disk.blocks = 9437184;
        DriveParameters p = w.Init();
        EXPECT_EQ(p.SizeIndex, kUnknownSizeIndex);
    }
    {
        // Windows 9x without an entry for the drive: host adapter unknown, class 0.
        World w(win32::OsFlavour::Win98);
        // Init is bypassed here so that no drive gets recorded. The size still comes out as index
        // 1 from the disk's 16 MB, although its media type 1 would otherwise have given the
        // internal class.
        DriveParameters p{};
        EXPECT_TRUE(InitDriveParameters(p, "E:", &w.disk));
        EXPECT_EQ(p.hostAdapter, kUnknownHostAdapter);
        EXPECT_EQ(p.MediaClass, kMediaClassOther);
        EXPECT_EQ(p.SizeIndex, 1);
    }
}

// ---------------------------------------------------------------- WriteFatVolume

TEST(WriteFatVolumeTests, NtWritesTheHeadFromSectorZeroOnTheLockedVolume) {
    World w(win32::OsFlavour::WinXP);
    // Sector 50 lies in the root directory, which spans 48 to 63, so leftover bytes there would
    // show up as files.
    w.disk.sectors[50].fill(0x5A);  // old contents in the root directory
    DriveParameters p = w.Init();
    ASSERT_TRUE(WriteFatVolume(p, nullptr));

    std::vector<DWORD> expected;
    // The full written area in ascending order, from the partition sector 0 to 94, one below the
    // planned end of 95.
    for (DWORD s = 0; s < 95; ++s) expected.push_back(s);
    EXPECT_EQ(w.disk.Written(), expected);
    EXPECT_TRUE(w.disk.EachWriteFollowsItsRead());
    // The file system let go for the whole run, through the handle the sectors went through.
    EXPECT_EQ(w.volume->log, (std::vector<std::string>{"lock", "dismount"}));
    EXPECT_EQ(w.volume->openHandles, 0);

    const Sector& mbr = w.disk.sectors[0];
    // The first partition entry starts at 446 with the active flag. Its type is at 450, where 1
    // means FAT12, and its first sector and sector count are at 454 and 458.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 1);
    DWORD start, total;
    std::memcpy(&start, &mbr[454], 4);
    std::memcpy(&total, &mbr[458], 4);
    EXPECT_EQ(start, 41u);
    EXPECT_EQ(total, 31959u);
    const Sector& boot = w.disk.sectors[41];
    // The 16-bit total at offset 19 must agree with the partition entry's count. The text at 54 is
    // the file system label, padded with blanks to 8 characters.
    EXPECT_EQ(boot[19] | boot[20] << 8, 31959);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[54]), 8), "FAT12   ");
    for (DWORD fat : {42u, 45u}) {
        // The first two FAT12 entries are reserved and hold F8 FF FF, with the media byte first.
        // Both copies are checked, at 42 and at 45.
        EXPECT_EQ(w.disk.sectors[fat][0], 0xF8);
        EXPECT_EQ(w.disk.sectors[fat][2], 0xFF);
    }
    EXPECT_EQ(w.disk.sectors[50], Sector{});
    DWORD phase = 0;
    // The run ends with full progress in phase 7, not in phase 10: announcing completion is left
    // to the caller.
    EXPECT_DOUBLE_EQ(Progress(&phase), 100);
    EXPECT_EQ(phase, 7u);
}

TEST(WriteFatVolumeTests, Windows9xWritesFromTheVolumesFirstSectorUnderTheLogicalLock) {
    World w(win32::OsFlavour::Win98);
    DriveParameters p = w.Init();
    // Must come before the write, because on Windows 9x the volume's old boot sector is what
    // proves that its sector 0 is disk sector 41.
    PlaceVolumeAt(w.disk, 41);
    ASSERT_TRUE(WriteFatVolume(p, nullptr));
    w.disk.volumeStart = 0;
    std::vector<DWORD> expected;
    for (DWORD s = 41; s < 95; ++s) expected.push_back(s);
    EXPECT_EQ(w.disk.Written(), expected);  // no partition sector
    EXPECT_TRUE(w.disk.EachWriteFollowsItsRead());
    // Drives count from A = 1, so E is 5, and the lock is asked for with level 0 and permissions
    // 0. It has to be the first request and the unlock the last, with every sector access in
    // between.
    EXPECT_EQ(w.disk.log.front(), "lock 5 0 0");
    EXPECT_EQ(w.disk.log.back(), "unlock 5");
    // Uses count because indexing the map would create the entry that the test wants to be absent.
    EXPECT_EQ(w.disk.sectors.count(0), 0u);
    const Sector& boot = w.disk.sectors[41];
    EXPECT_EQ(boot[510], 0x55);
    DWORD hidden;
    std::memcpy(&hidden, &boot[28], 4);
    // The new boot sector names its own position again, so the volume can be located the same way
    // at the next format.
    EXPECT_EQ(hidden, 41u);
    EXPECT_EQ(w.disk.sectors[42][0], 0xF8);
}

TEST(WriteFatVolumeTests, Windows9xRefusesAVolumeThatStartsElsewhere) {
    // The plan for this 16 MB disk puts the volume at 41, so each of these starts contradicts it.
    // Writing anyway would put the new volume's sectors in the wrong place on the disk.
    for (DWORD volumeStart : {0u, 1u, 63u}) {
        World w(win32::OsFlavour::Win98);
        DriveParameters p = w.Init();
        PlaceVolumeAt(w.disk, volumeStart);
        EXPECT_FALSE(WriteFatVolume(p, nullptr)) << volumeStart;
        EXPECT_TRUE(w.disk.Written().empty()) << volumeStart;
        // The lock was taken before the boot sector could be read, so a refusal has to release it
        // too.
        EXPECT_EQ(w.disk.log.back(), "unlock 5");
    }
    // Nothing at the volume's start tells where it is: no guess either.
    World w(win32::OsFlavour::Win98);
    DriveParameters p = w.Init();
    // Only the offset is set here and no boot sector placed, so the volume's first sector reads as
    // zeros, without a signature or a position.
    w.disk.volumeStart = 41;
    EXPECT_FALSE(WriteFatVolume(p, nullptr));
    EXPECT_TRUE(w.disk.Written().empty());
}

TEST(WriteFatVolumeTests, FailuresWriteNothingMoreAndReportFailure) {
    struct Case {
        const char* name;
        win32::OsFlavour os;
        std::function<void(FakeDisk&, fakedisk::Volume&)> setUp;
        size_t written;  // sectors written before the run stopped
    };
    // The counts follow from reading each sector right before writing it. When sector 45 cannot be
    // read, 0 to 44 are written, which makes 45; when sector 3 cannot be written, 0 to 2 succeed
    // and the refused attempt brings the count to 4.
    const Case cases[] = {
        {"UnknownSize", win32::OsFlavour::WinXP, [](FakeDisk& d, fakedisk::Volume&) { d.megabytes = 24; }, 0},
        {"LargeSectors", win32::OsFlavour::WinXP, [](FakeDisk& d, fakedisk::Volume&) { d.blockSize = 2048; },
         0},
        {"UnreadableSector", win32::OsFlavour::WinXP,
         [](FakeDisk& d, fakedisk::Volume&) { d.unreadable.insert(45); }, 45},
        {"UnwritableSector", win32::OsFlavour::WinXP,
         [](FakeDisk& d, fakedisk::Volume&) { d.unwritable.insert(3); }, 4},
        {"VolumeInUse", win32::OsFlavour::WinXP, [](FakeDisk&, fakedisk::Volume& v) { v.lockRefused = true; },
         0},
        {"VolumeDoesNotDismount", win32::OsFlavour::WinXP,
         [](FakeDisk&, fakedisk::Volume& v) { v.dismountFails = true; }, 0},
        {"LogicalLockRefused", win32::OsFlavour::Win98,
         [](FakeDisk& d, fakedisk::Volume&) { d.lockFails = true; }, 0},
    };
    for (const Case& c : cases) {
        World w(c.os);
        // Applied before Init so that a changed size or sector length reaches the parameters the
        // run is planned from.
        c.setUp(w.disk, *w.volume);
        DriveParameters p = w.Init();
        if (!w.Nt()) PlaceVolumeAt(w.disk, 41);
        EXPECT_FALSE(WriteFatVolume(p, nullptr)) << c.name;
        EXPECT_EQ(w.disk.Written().size(), c.written) << c.name;
        EXPECT_EQ(w.volume->openHandles, 0) << c.name;
        DWORD phase = 0;
        Progress(&phase);
        // A failed run stays in phase 7 as well. Taking the phase back to 0 is the caller's job,
        // which EndWorkerRun does when told of an error.
        EXPECT_EQ(phase, 7u) << c.name;
    }
}

// ---------------------------------------------------------------- the volumes, checked by other tools

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

ToolRun RunTool(const std::string& command) {
    ToolRun run;
    // The tool's error output is merged into the text, so its complaints appear in the test's
    // messages and are covered by the line check.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    // The pipe is read to its end before pclose, so the tool can write all its output however long
    // it is.
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.out.append(chunk, got);
    const int status = pclose(pipe);
    // A tool ended by a signal has no exit code and reports -1, the same as one that could not be
    // started.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A sparse image of disk sectors [first, first + count) from the disk model.
void WriteImage(const fs::path& file, const FakeDisk& disk, DWORD first, DWORD count) {
    {
        // The inner block closes the stream before the file is resized, so that no buffered sector
        // is still waiting to be written at that point.
        std::ofstream image(file, std::ios::binary | std::ios::trunc);
        for (const auto& [s, data] : disk.sectors) {
            if (s < first || s >= first + count) continue;
            // Image offsets count from the first sector wanted: with first 41, disk sector 42
            // lands at byte 512. Gaps left by seeking read as zeros, as absent sectors do in the
            // disk model.
            image.seekp(static_cast<std::streamoff>(s - first) * 512);
            image.write(reinterpret_cast<const char*>(data.data()), 512);
        }
    }
    // The formatter writes only the head of the volume, so the file would otherwise end there, and
    // the checker expects the size named in the boot sector. The 64-bit product keeps large sector
    // counts from wrapping.
    fs::resize_file(file, std::uint64_t{count} * 512);
}

struct VolumeCase {
    const char* name;
    win32::OsFlavour os;
    BYTE mediaType;
    WORD megabytes;
    DWORD blocks;
};

class WrittenVolumeTests : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(WrittenVolumeTests, FsckAndMtoolsFindAnEmptySoundVolume) {
    const VolumeCase& c = GetParam();
    const std::string fsck = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdir = hosttools::Require("mdir", "mtools");
    ASSERT_FALSE(fsck.empty() || mdir.empty());
    World w(c.os);
    w.disk.mediaType = c.mediaType;
    w.disk.megabytes = c.megabytes;
    w.disk.blocks = c.blocks;
    DriveParameters p = w.Init();
    FormatPlan plan;
    // The plan is made from the same parameters as the write, and gives the volume's start, length
    // and cluster count to check the image against.
    ASSERT_EQ(PlanFatVolume(p, plan), FormatPlanResult::Ok);
    if (!w.Nt()) PlaceVolumeAt(w.disk, plan.partitionStart);
    ASSERT_TRUE(WriteFatVolume(p, nullptr));
    w.disk.volumeStart = 0;

    // A writable array is needed because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/vola-diskformat-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path dir = folder;
    const fs::path volume = dir / "volume.img";
    WriteImage(volume, w.disk, plan.partitionStart, plan.partitionSectors);
    // With -n the checker changes nothing and only reports, so the image stays as the formatter
    // left it.
    const ToolRun check = RunTool(fsck + " -n '" + volume.string() + "'");
    // 1: the blank label was remarked on, nothing else (below).
    EXPECT_LE(check.exitCode, 1) << check.out;
    // The checker counts the clusters itself from the boot sector, so a match with the plan, 998
    // for the 16 MB internal volume, shows that both read the layout alike.
    EXPECT_NE(check.out.find(": 0 files, 0/" + std::to_string(plan.clusters) + " clusters"),
              std::string::npos)
        << check.out;
    // Only the table layout's missing label may be remarked on.
    std::istringstream lines(check.out);
    for (std::string line; std::getline(lines, line);) {
        // Works as an allow list: any line outside these known ones fails the test, which catches
        // remarks that leave the exit code at 1 or below.
        const bool known = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                           line.find(" files, ") != std::string::npos ||
                           line == "Leaving filesystem unchanged." ||
                           line == "Label '' stored in boot sector is not valid." ||
                           line == "  Auto-removing label from boot sector.";
        EXPECT_TRUE(known) << line << "\n" << check.out;
    }
    // Only the NT path writes sector 0, so a whole-disk image has a partition sector to check just
    // there.
    if (w.Nt()) {
        // The whole disk, its partition found through the partition sector.
        const fs::path disk = dir / "disk.img";
        WriteImage(disk, w.disk, 0, c.blocks);
        // The number after @@ is the volume's offset in bytes, 41 * 512 = 20992 for the 16 MB
        // internal disk. An empty MTOOLSRC keeps a configuration on the host from changing the
        // result.
        const ToolRun list = RunTool("MTOOLSRC=/dev/null " + mdir + " -i '" + disk.string() + "@@" +
                                     std::to_string(std::uint64_t{plan.partitionStart} * 512) + "' ::");
        EXPECT_EQ(list.exitCode, 0) << list.out;
        EXPECT_NE(list.out.find("No files"), std::string::npos) << list.out;
        DWORD start;
        std::memcpy(&start, &w.disk.sectors[0][454], 4);
        // The offset given to mdir came from the plan, so the partition entry has to be compared
        // separately.
        EXPECT_EQ(start, plan.partitionStart);
    }
    // Passing an error code keeps a failed clean-up from throwing out of a test that has otherwise
    // finished.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The card cases lie on both sides of the FAT type limit: 131072 blocks is a full 64 MB card, just
// under the 131074 from which FAT16 is required, and 143360 is well above it.
INSTANTIATE_TEST_SUITE_P(
    Volumes, WrittenVolumeTests,
    ::testing::Values(VolumeCase{"Internal16MbXp", win32::OsFlavour::WinXP, 1, 16, 32000},
                      VolumeCase{"Internal64Mb98", win32::OsFlavour::Win98, 1, 64, 128000},
                      VolumeCase{"Internal128Mb2000", win32::OsFlavour::Win2000, 1, 128, 256000},
                      VolumeCase{"Internal512MbXp", win32::OsFlavour::WinXP, 1, 512, 1024000},
                      VolumeCase{"Card16MbXp", win32::OsFlavour::WinXP, 16, 0, 32768},
                      VolumeCase{"Card64MbXp", win32::OsFlavour::WinXP, 16, 0, 131072},
                      VolumeCase{"Card64MbMe", win32::OsFlavour::WinMe, 16, 0, 131072},
                      VolumeCase{"Card70MbXp", win32::OsFlavour::WinXP, 16, 0, 143360},
                      VolumeCase{"CardAtTheFat16LineXp", win32::OsFlavour::WinXP, 16, 0, 131074}),
    [](const auto& info) { return info.param.name; });

}  // namespace
