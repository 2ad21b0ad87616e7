/*
 * Checks how the set of firmware files for a chip, the install folder and the chip id are read
 * from a simulated registry. WriteSet turns a RegistrySet into numbered registry values under a
 * chip's subkey; the reader then fills a record that UsedRecord has soaked in a marker byte, so
 * bytes it fails to write, or should have left alone, both show. A read that fails must still
 * leave the chip's complete built-in set in the record, which HoldsDefaults checks by comparing
 * bytes. The parameterised suites start from a set that reads well and break one thing at a time.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InstallParams.h"
#include "Registry.h"
#include "TestSystem.h"

namespace {

using win32::RegistryRoot;
using win32::RegistryStore;

// Splits the record in two: the bytes before CurrentVersionFirst belong to the file set, and those
// from it onward must survive a read. A field moved across this member changes which of the two
// checks covers it.
constexpr size_t kFileSetBytes = offsetof(_BinaryFilesInformation, CurrentVersionFirst);
// Non-zero, so that clearing a byte shows up as well as writing to it.
constexpr uint8_t kUntouched = 0xA5;

struct Entry {
    std::string name;
    std::string description;
    BYTE tag;
    DWORD formatType;
};

struct RegistrySet {
    std::vector<Entry> files;
    // These are file numbers counted from 1, not vector indexes: recovery = 3 means files[2].
    // Aggregate initialisers follow this order, boot, recovery, player.
    DWORD boot = 1, recovery = 3, player = 2;
};

// The closing 1, 3, 2 makes a.s the boot manager, c.bin the recovery file and b.s the player file.
RegistrySet ThreeFiles() {
    return {
        {{"a.s", "Boot Manager", 0x50, 1}, {"b.s", "Player", 0, 1}, {"c.bin", "Resource", 2, 0}}, 1, 3, 2};
}

// The format must take exactly one int, because variadic arguments are not converted to fit it;
// hence the cast. For k = 2 the description format gives "File2_Description". A name of 64
// characters or more would be cut short.
std::string Numbered(const char* format, size_t k) {
    char name[64];
    std::snprintf(name, sizeof name, format, static_cast<int>(k));
    return name;
}

// A count of ~0u stands for "as many as there are files"; another number is stored as it is, even
// when it disagrees with the entries. Nothing is deleted, so values of higher-numbered files from
// an earlier, longer set stay behind.
void WriteSet(RegistryStore& registry, const std::string& path, const RegistrySet& set, DWORD count = ~0u) {
    registry.SetDword(RegistryRoot::LocalMachine, path, kNumberOfBinaryFilesValue,
                      count == ~0u ? static_cast<DWORD>(set.files.size()) : count);
    // Value names count from 1 and the vector from 0, hence files[k - 1].
    for (size_t k = 1; k <= set.files.size(); ++k) {
        const Entry& e = set.files[k - 1];
        registry.SetString(RegistryRoot::LocalMachine, path, Numbered(kFileNameValueFormat, k), e.name);
        registry.SetString(RegistryRoot::LocalMachine, path, Numbered(kFileDescriptionValueFormat, k),
                           e.description);
        // The tag is stored as one byte of binary data, not as a DWORD; the TagWrittenAsANumber
        // case depends on that difference.
        registry.SetBinary(RegistryRoot::LocalMachine, path, Numbered(kFileTagValueFormat, k),
                           std::span<const uint8_t>(&e.tag, 1));
        registry.SetDword(RegistryRoot::LocalMachine, path, Numbered(kFileFormatTypeValueFormat, k),
                          e.formatType);
    }
    // The three numbers are written without a range check, so a test can pair them with an empty
    // set.
    registry.SetDword(RegistryRoot::LocalMachine, path, kBootManagerFileNumberValue, set.boot);
    registry.SetDword(RegistryRoot::LocalMachine, path, kRecoveryFileNumberValue, set.recovery);
    registry.SetDword(RegistryRoot::LocalMachine, path, kPlayerFileNumberValue, set.player);
}

// A record as a caller hands it over: whatever it held before.
std::unique_ptr<_BinaryFilesInformation> UsedRecord() {
    auto r = std::make_unique<_BinaryFilesInformation>();
    // make_unique has zeroed the record; without this fill, a reader that forgot to clear a field
    // would go unnoticed.
    std::memset(r.get(), kUntouched, sizeof *r);
    return r;
}

// Walks raw bytes rather than fields, so padding and fields added after CurrentVersionFirst are
// covered too. It only means something for a record that came from UsedRecord.
bool VersionTablesUntouched(const _BinaryFilesInformation& r) {
    auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = kFileSetBytes; i < sizeof r; ++i) {
        if (bytes[i] != kUntouched) return false;
    }
    return true;
}

// The expected record starts zeroed while the one under test starts as 0xA5, so equality requires
// every byte of the file-set part to have been written, including text behind terminators. The
// expectation comes from SetDefaultBinaryFiles itself; BuiltInSetsAreTheInstallationsDefaults pins
// down its actual contents.
bool HoldsDefaults(const _BinaryFilesInformation& r, DWORD chipId) {
    auto expected = std::make_unique<_BinaryFilesInformation>();
    SetDefaultBinaryFiles(chipId, expected.get());
    return std::memcmp(&r, expected.get(), kFileSetBytes) == 0;
}

// GoogleTest builds a new fixture object for each test, so values written by one test go to that
// test's own TestSystem.
class InstallParams : public ::testing::Test {
  protected:
    RegistryStore& Registry() { return ts.system.Registry(); }
    win32::testing::TestSystem ts;
};

// ---- chip selection and the built-in sets

struct ChipCase {
    DWORD chipId;
    const char* subKey;
    DWORD defaultCount;
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside InstallParams.
class ChipSelection : public InstallParams, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipSelection, OnlyChip3410SelectsThe3410SubkeyAndDefaults) {
    const ChipCase& c = GetParam();
    auto record = UsedRecord();
    // No chip subkey has been written yet, so this read has to fall back to the built-in set and
    // report false.
    EXPECT_FALSE(ReadBinaryFilesInformation(c.chipId, record.get()));
    EXPECT_EQ(record->NumberOfBinaryFiles, c.defaultCount);
    // Ids other than 3410 are expected to behave as 3400, unknown ones included.
    EXPECT_TRUE(HoldsDefaults(*record, c.chipId == 3410 ? 3410 : 3400));
    EXPECT_TRUE(VersionTablesUntouched(*record));

    for (const char* subKey : {kChip3400SubKey, kChip3410SubKey}) {
        RegistrySet set = ThreeFiles();
        // The first file name records which subkey it was stored under, so the read below shows
        // which one was picked.
        set.files[0].name = std::string("from ") + subKey;
        WriteSet(Registry(), std::string(kParamsKeyPath) + "\\" + subKey, set);
    }
    ASSERT_TRUE(ReadBinaryFilesInformation(c.chipId, record.get()));
    EXPECT_STREQ(record->FileName[0], (std::string("from ") + c.subKey).c_str());
    EXPECT_EQ(ChipSubKeyPath(c.chipId), std::string(kParamsKeyPath) + "\\" + c.subKey);
}

// 0x3410 is 13328 in decimal, and 0x066F3410 merely ends in the same hex digits; both must select
// 3400, which shows that the whole id is compared with decimal 3410.
INSTANTIATE_TEST_SUITE_P(Ids, ChipSelection,
                         ::testing::Values(ChipCase{3400, "3400", 4}, ChipCase{3410, "3410", 5},
                                           ChipCase{0, "3400", 4}, ChipCase{0x3410, "3400", 4},
                                           ChipCase{0x066F3410, "3400", 4}, ChipCase{0xFFFFFFFF, "3400", 4}));

// The names, tags and numbers are spelled out here instead of being taken from the function,
// because HoldsDefaults compares that function only with itself.
TEST_F(InstallParams, BuiltInSetsAreTheInstallationsDefaults) {
    struct Row {
        DWORD chip;
        DWORD k;
        const char* name;
        const char* description;
        BYTE tag;
        INT formatType;
    };
    const Row rows[] = {
        {3400, 1, "Booty.s", "Boot Manager", 0x50, 1},
        {3400, 2, "Golxsys.s", "Player", 0, 1},
        {3400, 3, "dcc.s", "Recovery", 1, 1},
        {3400, 4, "resource.bin", "Resource", 2, 0},
        {3410, 1, "Booty_3410.s", "Boot Manager", 0x50, 1},
        {3410, 2, "Golxsys_3410.s", "Player", 0, 1},
        {3410, 3, "usbmsc.s", "USB MSC", 1, 1},
        {3410, 4, "resource_3410.bin", "Resource", 2, 0},
        {3410, 5, "dcc_3410.s", "Recovery", 3, 1},
    };
    for (DWORD chip : {3400u, 3410u}) {
        auto r = UsedRecord();
        ASSERT_TRUE(SetDefaultBinaryFiles(chip, r.get()));
        EXPECT_EQ(r->NumberOfBinaryFiles, chip == 3400 ? 4u : 5u);
        EXPECT_EQ(r->BootManagerFileNumber, 1);
        EXPECT_EQ(r->PlayerFileNumber, 2);
        EXPECT_EQ(r->RecoveryFileNumber, chip == 3400 ? 3 : 5);
        for (const Row& row : rows) {
            // The table holds both chips' rows; k is a file number from 1, so its fields sit at
            // index k - 1.
            if (row.chip != chip) continue;
            SCOPED_TRACE(row.name);
            EXPECT_STREQ(r->FileName[row.k - 1], row.name);
            EXPECT_STREQ(r->FileDescription[row.k - 1], row.description);
            EXPECT_EQ(r->FileTag[row.k - 1], row.tag);
            EXPECT_EQ(r->FileFormatType[row.k - 1], row.formatType);
        }
        // Entries past the set hold nothing a caller could take for a file.
        for (DWORD k = r->NumberOfBinaryFiles; k < kMaxBinaryFiles; ++k) EXPECT_EQ(r->FileName[k][0], '\0');
        EXPECT_TRUE(VersionTablesUntouched(*r));
    }
}

TEST_F(InstallParams, RecoveryFilePathsOfTheDefaultSets) {
    Registry().SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, "C:\\Vola");
    char folder[kInstallFolderLength] = {};
    ASSERT_TRUE(ReadInstallFolder(folder, sizeof folder));
    auto r = UsedRecord();
    char path[MAX_PATH];

    // False means only that the built-in set was used; the record is complete, and the next line
    // relies on it.
    EXPECT_FALSE(ReadBinaryFilesInformation(3400, r.get()));
    ASSERT_TRUE(BinaryFilePath(folder, *r, r->RecoveryFileNumber, path, sizeof path));
    EXPECT_STREQ(path, "C:\\Vola\\dcc.s");

    EXPECT_FALSE(ReadBinaryFilesInformation(3410, r.get()));
    EXPECT_EQ(r->RecoveryFileNumber, 5);
    ASSERT_TRUE(BinaryFilePath(folder, *r, r->RecoveryFileNumber, path, sizeof path));
    EXPECT_STREQ(path, "C:\\Vola\\dcc_3410.s");

    // File numbers run from 1 to 5 in this set, so 0 and 6 are the nearest ones outside it.
    EXPECT_FALSE(BinaryFilePath(folder, *r, 0, path, sizeof path));
    EXPECT_FALSE(BinaryFilePath(folder, *r, 6, path, sizeof path));
    // The folder takes 7 characters, the separator 1, the file name 10 and the terminator 1: 19 in
    // all, so 18 must fail and 19 must succeed.
    EXPECT_FALSE(BinaryFilePath(folder, *r, 5, path, 18));  // "C:\Vola\dcc_3410.s" needs 19
    EXPECT_TRUE(BinaryFilePath(folder, *r, 5, path, 19));
}

// ---- reading a set from the registry

TEST_F(InstallParams, ReadsAWholeSetWithQueryAccessOnly) {
    ts.system.userIsAdmin = false;  // a standard user may read HKEY_LOCAL_MACHINE, not write it
    // 'P' gives block code 3 and 0x4C gives 0x50: distinct although 0x4C + 4 is 'P'.
    RegistrySet set = {
        {{"boot.s", "Boot", 0x50, 1}, {"tables.s", "Tables", 0x4C, 1}, {"r.bin", "Res", 0xFA, 0}}, 3, 2, 1};
    // Boot 3, recovery 2 and player 1 all differ from the built-in 1, 5 and 2, so a number left
    // over from the defaults would show. Tag 0xFA sits just below 0xFB, which is refused further
    // down.
    WriteSet(Registry(), ChipSubKeyPath(3410), set);
    auto r = UsedRecord();
    ASSERT_TRUE(ReadBinaryFilesInformation(3410, r.get()));
    ASSERT_EQ(r->NumberOfBinaryFiles, 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r->FileName[k], set.files[k].name);
        EXPECT_EQ(r->FileDescription[k], set.files[k].description);
        EXPECT_EQ(r->FileTag[k], set.files[k].tag);
        EXPECT_EQ(r->FileFormatType[k], static_cast<INT>(set.files[k].formatType));
    }
    EXPECT_EQ(r->BootManagerFileNumber, 3);
    EXPECT_EQ(r->RecoveryFileNumber, 2);
    EXPECT_EQ(r->PlayerFileNumber, 1);
    // The record began as 0xA5 throughout, so zeros here mean the reader cleared the entries past
    // the count.
    for (size_t k = 3; k < kMaxBinaryFiles; ++k) {
        EXPECT_EQ(r->FileName[k][0], '\0');
        EXPECT_EQ(r->FileTag[k], 0);
    }
    EXPECT_TRUE(VersionTablesUntouched(*r));
}

// File numbers 1, 3 and 2 are accepted although the count is 0: they are not held against the
// number of files present. The refused cases below show that 0 and 13 are still rejected.
TEST_F(InstallParams, AnEmptySetWithItsFileNumbersReadsSuccessfully) {
    WriteSet(Registry(), ChipSubKeyPath(3400), {{}, 1, 3, 2});
    auto r = UsedRecord();
    ASSERT_TRUE(ReadBinaryFilesInformation(3400, r.get()));
    EXPECT_EQ(r->NumberOfBinaryFiles, 0u);
    EXPECT_EQ(r->FileName[0][0], '\0');
    EXPECT_EQ(r->RecoveryFileNumber, 3);
    EXPECT_TRUE(VersionTablesUntouched(*r));
}

struct RefusedCase {
    // Also becomes the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* what;
    // Runs after a good set has been written at path, and changes it in place.
    std::function<void(RegistryStore&, const std::string& path)> spoil;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedSet : public InstallParams, public ::testing::WithParamInterface<RefusedCase> {};

// Whatever was read before the fault, the record holds the chip's complete built-in set.
TEST_P(RefusedSet, GivesFalseAndTheWholeDefaultSet) {
    const std::string path = ChipSubKeyPath(3410);
    // The same set, with just another first name, reads successfully in ChipSelection, so a false
    // result here comes from the spoil step.
    WriteSet(Registry(), path, ThreeFiles());
    GetParam().spoil(Registry(), path);
    auto r = UsedRecord();
    EXPECT_FALSE(ReadBinaryFilesInformation(3410, r.get()));
    EXPECT_TRUE(HoldsDefaults(*r, 3410));
    EXPECT_TRUE(VersionTablesUntouched(*r));
}

// Replaces the tags from file 1 upward; files beyond the end of the list keep theirs.
void SetTags(RegistryStore& registry, const std::string& path, std::vector<BYTE> tags) {
    for (size_t k = 0; k < tags.size(); ++k)
        registry.SetBinary(RegistryRoot::LocalMachine, path, Numbered(kFileTagValueFormat, k + 1),
                           std::span<const uint8_t>(&tags[k], 1));
}

void Delete(RegistryStore& registry, const std::string& path, const std::string& value) {
    // Insists that the value existed, since a misspelt name would leave the good set intact. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(registry.DeleteValue(registry.Open(RegistryRoot::LocalMachine, path), value), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedSet,
    ::testing::Values(
        RefusedCase{"NoCount", [](auto& r, auto& p) { Delete(r, p, kNumberOfBinaryFilesValue); }},
        RefusedCase{"NoDescriptionOfFile2", [](auto& r, auto& p) { Delete(r, p, "File2_Description"); }},
        RefusedCase{"NoPlayerFileNumber", [](auto& r, auto& p) { Delete(r, p, kPlayerFileNumberValue); }},
        RefusedCase{"TagWrittenAsANumber",
                    [](auto& r, auto& p) { r.SetDword(RegistryRoot::LocalMachine, p, "File3_Tag", 2); }},
        RefusedCase{"NameWithNoRoomForItsTerminator",
                    [](auto& r, auto& p) {
                        // With its terminator this name takes 261 bytes, one more than MAX_PATH.
                        r.SetString(RegistryRoot::LocalMachine, p, "File1_Name", std::string(260, 'n'));
                    }},
        RefusedCase{"CountPastTheRecord",
                    [](auto& r, auto& p) {
                        RegistrySet set = ThreeFiles();
                        while (set.files.size() < 13) set.files.push_back({"x.s", "X", 0x10, 1});
                        // Gives the ten added files the tags 0x13 to 0x1C, distinct from each
                        // other and from 0x50, 0 and 2, so the refusal cannot come from a repeated
                        // tag.
                        for (size_t k = 3; k < 13; ++k) set.files[k].tag = static_cast<BYTE>(0x10 + k);
                        WriteSet(r, p, set);
                    }},
        RefusedCase{
            "RecoveryFileNumber0",
            [](auto& r, auto& p) { r.SetDword(RegistryRoot::LocalMachine, p, kRecoveryFileNumberValue, 0); }},
        RefusedCase{
            "PlayerFileNumber13",
            [](auto& r, auto& p) { r.SetDword(RegistryRoot::LocalMachine, p, kPlayerFileNumberValue, 13); }},
        RefusedCase{"TagFBGivesTheFreeCode",
                    [](auto& r, auto& p) {
                        // The block code is the tag plus 4 in one byte, apart from 'P' (0x50),
                        // which gives 3. Here 0xFB + 4 = 0xFF.
                        SetTags(r, p, {0x50, 0xFB, 2});
                    }},
        RefusedCase{"TagFCGivesTheBadCode",
                    [](auto& r, auto& p) {
                        // 0xFC + 4 = 0x100, which wraps to code 0x00.
                        SetTags(r, p, {0x50, 0, 0xFC});
                    }},
        RefusedCase{"TagFDGivesTheTakenCode",
                    [](auto& r, auto& p) {
                        // 0xFD + 4 = 0x101, which wraps to code 0x01.
                        SetTags(r, p, {0xFD, 0, 2});
                    }},
        RefusedCase{"TagFEGivesTheCisCode",
                    [](auto& r, auto& p) {
                        // 0xFE + 4 = 0x102, which wraps to code 0x02.
                        SetTags(r, p, {0x50, 0xFE, 2});
                    }},
        RefusedCase{"TagFFSharesCode3WithP",
                    [](auto& r, auto& p) {
                        // 0xFF + 4 = 0x103 wraps to 3, the code that file 1 already has through
                        // 'P'; the tags differ but their codes collide.
                        SetTags(r, p, {0x50, 0, 0xFF});
                    }},
        RefusedCase{"TwoFilesWithOneTag", [](auto& r, auto& p) { SetTags(r, p, {0x50, 2, 2}); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.what); });

// ---- install folder and chip ids

TEST_F(InstallParams, InstallFolderIsReadOnlyWhenItFits) {
    struct Case {
        const char* what;
        std::function<void(RegistryStore&)> setUp;
        // The size passed to the reader, which may be smaller than the real buffer.
        DWORD size;
        bool read;
        const char* expected;  // the buffer afterwards
    };
    auto text = [](const char* s) {
        // strlen leaves the terminator out of the span, which is what the unterminated cases need.
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
    };
    const Case cases[] = {
        {"present",
         [](auto& r) {
             r.SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, "C:\\Vola");
         },
         kInstallFolderLength, true, "C:\\Vola"},
        {"no key", [](auto&) {}, kInstallFolderLength, false, "untouched"},
        {"no value",
         [](auto& r) { r.SetDword(RegistryRoot::LocalMachine, kParamsKeyPath, "DefaultQuickUpdate", 1); },
         kInstallFolderLength, false, "untouched"},
        {"longer than the buffer",
         [](auto& r) {
             // 16 characters and a terminator need 17 bytes, one more than the 16 offered.
             r.SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue,
                         "C:\\Program Files");
         },
         16, false, "untouched"},
        {"exactly the buffer",
         [](auto& r) {
             // 15 characters and a terminator fill the 16 bytes exactly.
             r.SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, "C:\\Program File");
         },
         16, true, "C:\\Program File"},
        {"stored without its terminator",
         [&](auto& r) {
             r.SetBinary(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, text("C:\\Vola"),
                         REG_SZ);
         },
         kInstallFolderLength, true, "C:\\Vola"},
        {"filling the buffer without a terminator",
         [&](auto& r) {
             // The 7 stored bytes would fit a size of 7, but no room is left for the terminator
             // the reader has to add, so it must refuse.
             r.SetBinary(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, text("C:\\Vola"),
                         REG_SZ);
         },
         7, false, "untouched"},
        {"of another type",
         [&](auto& r) {
             // Stored without REG_SZ and without a terminator, yet still read as text: the value's
             // type does not decide the result.
             r.SetBinary(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, text("D:\\X"));
         },
         kInstallFolderLength, true, "D:\\X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one registry; without this, "no key" would find the folder stored by
        // "present".
        Registry().DeleteTree(RegistryRoot::LocalMachine, "SOFTWARE\\Vantrel");
        c.setUp(Registry());
        char buffer[kInstallFolderLength];
        // Leaves no stray zero behind the text. If "C:\Vola" were copied over "untouched" without
        // a terminator, the buffer would read "C:\Volaed" and the comparison would fail.
        std::memset(buffer, 'Z', sizeof buffer);
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(ReadInstallFolder(buffer, c.size), c.read);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST_F(InstallParams, ChipIdForUsbIds) {
    const std::string name = UsbIdsValueName(kPlayerVendorId, kPlayerProductId3400);
    EXPECT_EQ(name, "VID_066f&PID_3400");
    // 7 is no chip id used here, so it tells a value that was written from one left alone.
    DWORD chip = 7;
    EXPECT_FALSE(ReadChipIdForUsbIds(name.c_str(), &chip));
    // A missing key gives false but still stores 3410, whereas a key without the value, below,
    // gives false and leaves the variable as it was.
    EXPECT_EQ(chip, 3410u);  // no key at all

    // Written only to make the key exist; the id value itself is still absent.
    Registry().SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue, "C:\\Vola");
    chip = 7;
    EXPECT_FALSE(ReadChipIdForUsbIds(name.c_str(), &chip));
    EXPECT_EQ(chip, 7u);  // the key without the value

    Registry().SetDword(RegistryRoot::LocalMachine, kParamsKeyPath, name, 3400);
    EXPECT_TRUE(ReadChipIdForUsbIds(name.c_str(), &chip));
    EXPECT_EQ(chip, 3400u);
}

}  // namespace
