// The SCSI port with kvscsi on a booted machine: the adapter's start, the DCC download, the disk device and
// its ids, the SRB flow and the pass-through controls.
#include "ScsiTestSupport.h"

namespace {

using namespace scsitest;

TEST(PortTest, Smoke) {
    Rig rig;
    auto disks = rig.Disks();
    ASSERT_EQ(disks.size(), 1u);
    for (auto& l : rig.M().DebugLog()) std::cerr << l;
    std::cerr << disks[0].deviceId << " " << rig.K().EnumKeyPath(disks[0].pdo) << "\n";
    PDEVICE_OBJECT d = disks[0].pdo;
    // The disk class bound to the disk at start and took the new medium's unit attention.
    auto t1 = rig.TestUnitReady(d);
    EXPECT_EQ(t1.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_GT(rig.Capacity(d), 0u);
}

}  // namespace
