// The updaters' window rules: version texts, the file set's entries, the versions-equal test, the
// monitor's counter and overall bar, and the error tables of both programs.
#include <gtest/gtest.h>

#include <cstring>

#include "UpdateDialog.h"

namespace {

using namespace updater;

TEST(UpdateRules, VersionPairTexts) {
    struct Case {
        WORD a, b;
        const char* text;
    } cases[] = {
        {0, 0, "none"},        {1, 5, "  1.005"}, {1000, 0, "bad"},     {0, 1000, "bad"},
        {999, 999, "999.999"}, {0, 1, "  0.001"}, {12, 345, " 12.345"},
    };
    for (const auto& c : cases) {
        const WORD pair[2] = {c.a, c.b};
        EXPECT_EQ(VersionPairText(pair, "none", "bad"), c.text) << c.a << "," << c.b;
    }
}

// A file number names an entry only when it lies inside the set, whatever the record can hold.
TEST(UpdateRules, FileEntriesStayInsideTheSet) {
    _BinaryFilesInformation f{};
    f.NumberOfBinaryFiles = 4;
    struct Case {
        INT number;
        bool named;
    } cases[] = {{1, true}, {4, true}, {5, false}, {12, false}, {0, false}, {-1, false}, {13, false}};
    for (const auto& c : cases) {
        auto entry = FileEntry(f, c.number);
        EXPECT_EQ(entry.has_value(), c.named) << c.number;
        if (entry) {
            EXPECT_EQ(*entry, static_cast<DWORD>(c.number - 1));
        }
    }
    f.NumberOfBinaryFiles = 200;  // a count beyond the record still stops at its 12 entries
    EXPECT_TRUE(FileEntry(f, 12).has_value());
    EXPECT_FALSE(FileEntry(f, 13).has_value());
}

TEST(UpdateRules, VersionsEqualOverAllPairs) {
    _BinaryFilesInformation f{};
    EXPECT_TRUE(AllVersionsEqual(f));
    f.CurrentVersionFirst[11][1] = 3;
    EXPECT_FALSE(AllVersionsEqual(f));
    f.UpgradeVersionFirst[11][1] = 3;
    EXPECT_TRUE(AllVersionsEqual(f));
    f.UpgradeVersionSecond[0][0] = 1;
    EXPECT_FALSE(AllVersionsEqual(f));
}

// The counter as the monitor keeps it through a quick download (phases 1, 2, 5, 6, 9, 10) and the bar it
// gives: the two programs count the first phases differently.
TEST(UpdateRules, PhaseCounterAndOverallBar) {
    struct Step {
        DWORD phase;
        int massStorage, vendor;
    } steps[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {5, 3, 2}, {6, 4, 3}, {9, 5, 4}, {10, 6, 5}, {11, 6, 5}};
    int ms = 7, vendor = 7;
    for (const auto& s : steps) {
        ms = PhaseCounterAfter(UpdaterKind::MassStorage, s.phase, ms);
        vendor = PhaseCounterAfter(UpdaterKind::Vendor, s.phase, vendor);
        EXPECT_EQ(ms, s.massStorage) << s.phase;
        EXPECT_EQ(vendor, s.vendor) << s.phase;
    }
    EXPECT_EQ(OverallProgress(0, 50.0, 3, 6), 0);
    EXPECT_EQ(OverallProgress(10, 0.0, 6, 6), 100);
    EXPECT_EQ(OverallProgress(2, 50.0, 2, 6), 8 + 33);
    EXPECT_EQ(OverallProgress(7, 99.9, 5, 9), 11 + 55);
}

TEST(UpdateRules, ErrorTablesOfBothPrograms) {
    struct Case {
        int code;
        bool quick;
        UINT massStorage, vendor;
    } cases[] = {
        {-1, true, 128, 130},  {-2, true, 127, 129},   {-3, true, 112, 112},  {-4, true, 134, 137},
        {-5, true, 144, 147},  {-6, true, 131, 134},   {-6, false, 136, 134}, {-7, true, 119, 119},
        {-8, true, 136, 139},  {-9, true, 135, 138},   {-10, true, 140, 143}, {-11, true, 139, 142},
        {-12, true, 120, 120}, {-13, false, 141, 144}, {-14, true, 160, 162}, {-15, true, 166, 0},
        {0, true, 0, 0},       {-16, true, 0, 0},      {1, true, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateErrorString(kMassStorageUpdater, c.code, c.quick), c.massStorage) << c.code;
        EXPECT_EQ(UpdateErrorString(kVendorUpdater, c.code, c.quick), c.vendor) << c.code;
    }
}

}  // namespace
