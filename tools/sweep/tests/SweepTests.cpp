// The sweep's own readings: which operations it takes, which cut points it tries, what fsck.fat's words
// mean for an interrupted copy, and when a table counts as clean.
#include <gtest/gtest.h>

#include "Sweep.h"

namespace {

using sweep::Outcome;

// ParseOperation gives back an optional and reports a refusal through the error string. Rows with
// ok false leave kind value-initialized, since no operation exists to compare it with.
TEST(SweepOperation, TakesTheOperationsAUserRunsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        sweep::OperationKind kind;
    } cases[] = {
        {"update --full", true, sweep::OperationKind::Update},
        {"update   --quick --answer no", true, sweep::OperationKind::QuickUpdate},
        {"format --recovery --full", true, sweep::OperationKind::Format},
        {"format", true, sweep::OperationKind::Format},
        {"copy", true, sweep::OperationKind::Copy},
        {"update", false, {}},                 // neither mode
        {"update --quick --full", false, {}},  // both
        {"copy extra", false, {}},
        {"files rm E:\\X", false, {}},
        {"format -m other", false, {}},  // the sweep names the machine itself
        {"update --full --json", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so each row starts with an empty message; otherwise the text
        // from an earlier refusal could satisfy the check below.
        std::string error;
        auto op = sweep::ParseOperation(c.text, &error);
        EXPECT_EQ(op.has_value(), c.ok) << c.text;
        // EXPECT_EQ does not stop the test, so this guard keeps a wrongly refused row from
        // dereferencing an empty optional, and a wrongly accepted one from being compared with a
        // placeholder kind.
        if (op && c.ok) {
            EXPECT_EQ(op->kind, c.kind) << c.text;
        }
        if (!op) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    std::string error;
    // The stored text is normalized: the run of three spaces comes back as one.
    EXPECT_EQ(sweep::ParseOperation("update   --quick", &error)->text, "update --quick");
}

TEST(SweepCutPoints, StayInsideTheRangeAndTheOperationsCounted) {
    // Points start at from and go up by every while they stay within both to and total. From 2 to
    // 9 in steps of 3 gives 2, 5, 8, because 11 is past the end. In the last row 1 + UINT64_MAX
    // wraps to 0, so a loop that only compared the next point with to would carry on.
    struct Case {
        uint64_t from, to, every, total;
        std::vector<uint64_t> points;
    } cases[] = {
        {1, 0, 1, 3, {}},                                     // to 0 is the caller's "all": it passes total
        {1, 3, 1, 3, {1, 2, 3}},   {1, 10, 1, 3, {1, 2, 3}},  // no cut past the last operation
        {2, 9, 3, 100, {2, 5, 8}}, {5, 5, 7, 100, {5}},
        {0, 2, 1, 5, {1, 2}},                                                     // points are 1-based
        {4, 2, 1, 5, {}},          {1, UINT64_MAX, UINT64_MAX, UINT64_MAX, {1}},  // no wrap at the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sweep::CutPoints(c.from, c.to, c.every, c.total), c.points)
            << c.from << ".." << c.to << " every " << c.every << " of " << c.total;
    }
}

TEST(SweepFsck, AllowsOnlyLostClustersAndTheWrittenFilesLength) {
    // Header and footer wrap every body, the empty one too, so their lines must never be read as
    // damage, not even the footer line that starts with a slash like a file path.
    const std::string header = "fsck.fat 4.2 (2021-01-31)\n";
    const std::string footer = "\nLeaving filesystem unchanged.\n/tmp/p.img: 5 files, 300/2000 clusters\n";
    struct Case {
        const char* name;
        std::string body;
        bool lost, length, damaged;
    } cases[] = {
        {"clean", "", false, false, false},
        {"lost chains", "Reclaimed 12 unused clusters (49152 bytes) in 3 chains.\n", true, false, false},
        {"free count", "Free cluster summary wrong (1000 vs. really 988)\n  Auto-correcting.\n", true, false,
         false},
        {"fat copies", "FATs differ but appear to be intact.\n  Using first FAT.\n", true, false, false},
        {"written file",
         "/NEW.BIN\n  File size is 1048576 bytes, cluster chain length is 524288 bytes.\n"
         "  Truncating file to 524288 bytes.\n",
         false, true, false},
        {"another file", "/TRACK01.MP3\n  File size is 70000 bytes, cluster chain length is 65536 bytes.\n",
         false, false, true},
        {"cross-link", "/NEW.BIN and\n/ALBUM.TXT\n  share clusters.\n", false, false, true},
        {"bad boot sector", "Logical sector size is zero.\n", false, false, true},
    };
    for (const Case& c : cases) {
        // The path given here decides how a length mismatch is read: under /NEW.BIN it sets
        // writtenLength, under /TRACK01.MP3 it is damage. A cross-link is damage even when it
        // names /NEW.BIN.
        const sweep::FsckReading r = sweep::ReadFsckOutput(header + c.body + footer, "/NEW.BIN");
        EXPECT_EQ(r.lostClusters, c.lost) << c.name;
        EXPECT_EQ(r.writtenLength, c.length) << c.name;
        EXPECT_EQ(!r.damage.empty(), c.damaged) << c.name;
    }
}

TEST(SweepLoss, CountsTheSectorsThatDoNotReadBack) {
    // With 512-byte sectors, 1300 bytes are 512 + 512 + 276. Offset 700 falls in the second sector
    // (512 to 1023), and a cut at 1100 leaves 76 bytes of the third, so one sector differs in each
    // case.
    const std::string file(1300, 'a');  // three sectors, the last one partial
    std::string oneByte = file;
    oneByte[700] = 'b';
    struct Case {
        const char* name;
        std::string actual;
        uint64_t sectors;
    } cases[] = {
        {"same", file, 0},        {"one byte in the second sector", oneByte, 1},
        {"gone", "", 3},          {"cut short in the last sector", file.substr(0, 1100), 1},
        {"grown", file + "x", 0},  // a longer file keeps every sector it had; its length is checked apart
    };
    // Argument order matters: the expected content comes first and sets which sectors are counted,
    // so extra bytes in the actual content add nothing.
    for (const Case& c : cases) EXPECT_EQ(sweep::DifferingSectors(file, c.actual), c.sectors) << c.name;
}

TEST(SweepTable, IsCleanOnlyWithoutLossDamageOrLostPlayers) {
    struct Case {
        Outcome outcome;
        uint32_t files;
        bool clean;
    } cases[] = {
        {Outcome::NotReached, 0, true},     {Outcome::Intact, 0, true},   {Outcome::Recovery, 0, true},
        {Outcome::MixedSet, 0, true},       {Outcome::Damaged, 0, false}, {Outcome::DataLost, 1, false},
        {Outcome::Unrecoverable, 0, false}, {Outcome::Hang, 0, false},
    };
    for (const Case& c : cases) {
        sweep::Table t;
        // An intact cut goes in first, so the second one alone decides the verdict and must not be
        // masked by a good neighbour.
        t.Add({.cut = 1, .outcome = Outcome::Intact});
        t.Add({.cut = 2, .outcome = c.outcome, .filesLost = c.files, .sectorsLost = c.files * 3ull});
        EXPECT_EQ(t.Clean(), c.clean) << sweep::OutcomeName(c.outcome);
        // Every added cut counts as tried, including one whose outcome is NotReached.
        EXPECT_EQ(t.tried, 2u);
        const nlohmann::json j = sweep::TableJson(t);
        EXPECT_EQ(j["clean"], c.clean);
        // Only the DataLost row has a lost file, so its total is 3 and the others give 0.
        EXPECT_EQ(j["sectorsLost"], c.files * 3ull);
        // Only the failing cut is listed; the intact first cut never appears, which makes the size
        // 1 rather than 2.
        EXPECT_EQ(j["worstCuts"].size(), c.clean ? 0u : 1u);
    }
}

}  // namespace
