// The power-cut sweep of the miniport's writes: a cut at every program and erase of a 1 MB copy onto a
// vendor-protocol player that already holds data, each followed by a new plug-in and a check of that data.
#include <iostream>

#include "ScsiTestSupport.h"

namespace {

TEST(ScsiPowerCutSweep, NoDataWrittenBeforeTheCopyIsLostAtAnyCut) {
    const scsitest::PowerCutReport report = scsitest::PowerCutSweep(1);
    std::cout << "power cuts tried: " << report.cuts
              << ", sectors lost from data written before the copy: " << report.lostSectors
              << ", rewritten sector in none of its versions: " << report.badFatSectors << "\n";
    RecordProperty("cuts", report.cuts);
    RecordProperty("lostSectors", report.lostSectors);
    EXPECT_GT(report.cuts, 1000);
    EXPECT_EQ(report.lostSectors, 0);
    EXPECT_EQ(report.badFatSectors, 0);
}

}  // namespace
