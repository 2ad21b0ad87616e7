/*
 * Checks how a volume is locked, dismounted, ejected and released, on the NT path through
 * EjectVolumeNt and LockAndDismountVolumeNt and on the 9x path through EjectVolume9x and
 * LockLogicalVolume. Fake volumes and a fake Vwin32 attached to a TestSystem record each request
 * as a string. The tests compare that log in full, so a missing, extra or reordered step fails
 * just as a wrong return value does. Table rows set the faults to inject and the log expected from
 * them, while the standalone tests cover timing, drive types, handle lifetime and register values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeDisks.h"
#include "StandardOutput.h"
#include "TestSystem.h"
#include "VolumeLock.h"

namespace {

using fakedisk::Volume;
using fakedisk::Volumes;
using fakedisk::Vwin32;
using Log = std::vector<std::string>;

// ---------------------------------------------------------------- NT

struct NtEjectCase {
    // Becomes the test name suffix, so it must be unique within the table and hold only characters
    // that googletest accepts.
    const char* name;
    // Rows fill these by position, and swapping two flags still compiles. In the DismountFails
    // row, true, false, true, false asks for an eject, grants the lock and fails the dismount.
    bool eject, lockRefused, dismountFails, ejectFails;
    bool result;
    Log log;
};

class EjectVolumeNtTests : public ::testing::TestWithParam<NtEjectCase> {};

TEST_P(EjectVolumeNtTests, LocksDismountsAndOnlyThenUnlocks) {
    const NtEjectCase& c = GetParam();
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume v;
    v.lockRefused = c.lockRefused;
    v.dismountFails = c.dismountFails;
    v.ejectFails = c.ejectFails;
    // Results are read through the reference that Add returns, not through the local v used to set
    // up the faults.
    Volume& e = volumes.Add('E', v);
    EXPECT_EQ(EjectVolumeNt('E', c.eject), c.result ? TRUE : FALSE);
    EXPECT_EQ(e.log, c.log);
    // Holds for the failing rows too: every path out of EjectVolumeNt has to close the handle it
    // opened.
    EXPECT_EQ(e.openHandles, 0);
    EXPECT_EQ(e.lastAccess, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(ts.system.Drive('E') != nullptr, true);  // the drive letter stays; only the medium goes
}

// A refused lock is retried until ten attempts are logged. Nothing follows them, because without
// the lock there must be no dismount and nothing to unlock.
const Log kLockTries(10, "lock");

// Once the lock is held, "unlock" ends the log whatever fails in between. A failed dismount also
// stops the sequence before "removal 0" and "eject", so a medium is not ejected from a volume that
// is still mounted.
INSTANTIATE_TEST_SUITE_P(
    Cases, EjectVolumeNtTests,
    ::testing::Values(
        NtEjectCase{"ReleaseOnly", false, false, false, false, true, {"lock", "dismount", "unlock"}},
        NtEjectCase{
            "Eject", true, false, false, false, true, {"lock", "dismount", "removal 0", "eject", "unlock"}},
        // The release succeeded; a failed eject request is not reported.
        NtEjectCase{"EjectRefused",
                    true,
                    false,
                    false,
                    true,
                    true,
                    {"lock", "dismount", "removal 0", "eject", "unlock"}},
        NtEjectCase{"DismountFails", true, false, true, false, false, {"lock", "dismount", "unlock"}},
        NtEjectCase{"InUse", true, true, false, false, false, kLockTries}),
    [](const auto& info) { return info.param.name; });

TEST(EjectVolumeNtEdgeTests, AVolumeInUseFailsAfterTenTriesAboutASecondApart) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume v;
    v.lockRefused = true;
    volumes.Add('E', v);
    // Time is read from the simulated scheduler, so the wait can be checked exactly: all the tries
    // together take 1000 ms.
    sim::VTime start = ts.scheduler.Now();
    EXPECT_FALSE(EjectVolumeNt('E', TRUE));
    EXPECT_EQ(ts.scheduler.Now() - start, sim::Milliseconds(1000));
}

TEST(EjectVolumeNtEdgeTests, OnlyRemovableAndCdRomDrivesAreOpened) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume fixed;
    fixed.driveType = DRIVE_FIXED;
    volumes.Add('D', fixed);
    Volume cd;
    cd.driveType = DRIVE_CDROM;
    Volume& cdrom = volumes.Add('R', cd);

    EXPECT_FALSE(EjectVolumeNt('D', TRUE));
    // The drive type has to be checked before the open; a fixed disk must not even get a handle.
    EXPECT_TRUE(volumes.opened.empty());
    EXPECT_EQ(TakeStandardOutput(), "Cannot eject.  Drive type is incorrect.\n");

    EXPECT_TRUE(EjectVolumeNt('R', TRUE));
    // A CD-ROM is opened for reading only, unlike the removable volume in the table test, which is
    // opened for reading and writing.
    EXPECT_EQ(cdrom.lastAccess, static_cast<DWORD>(GENERIC_READ));
    EXPECT_TRUE(cdrom.ejected);

    EXPECT_FALSE(EjectVolumeNt('Q', TRUE));  // no such drive
    EXPECT_EQ(TakeStandardOutput(), "Cannot eject.  Drive type is incorrect.\n");
}

TEST(EjectVolumeNtEdgeTests, ARawWriterKeepsTheLockUntilItCloses) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume& e = volumes.Add('E');
    HANDLE h = LockAndDismountVolumeNt('E');
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(e.locked);
    // No "unlock" is logged at this point. The caller owns both the handle and the lock, and
    // closing the handle is what gives the lock up.
    EXPECT_EQ(e.log, (Log{"lock", "dismount"}));
    CloseHandle(h);
    EXPECT_FALSE(e.locked);
}

// ---------------------------------------------------------------- 9x

struct NineXCase {
    const char* name;
    bool oldLockOnly, lockRefused;
    WORD statusError;
    // The first is the real media lock count, and each one costs an "op=1" call: 2 locks give two
    // such entries. The second is a count left behind when the status query fails; with 7 there
    // and status error 1, no "op=1" may appear.
    BYTE locks, garbage;
    bool ejectFails, eject;
    bool result;
    Log log;
    // Text that must occur somewhere in the debug output; rows that leave it empty skip the check.
    const char* trace;
};

class EjectVolume9xTests : public ::testing::TestWithParam<NineXCase> {};

TEST_P(EjectVolume9xTests, LocksTheVolumeReleasesTheMediaAndUnlocks) {
    const NineXCase& c = GetParam();
    win32::testing::TestSystem ts(win32::OsFlavour::Win98);
    Vwin32 v;
    v.oldLockOnly = c.oldLockOnly;
    v.lockRefused = c.lockRefused;
    v.statusError = c.statusError;
    v.mediaLocks = c.locks;
    v.garbageLocks = c.garbage;
    v.ejectFails = c.ejectFails;
    v.Install(ts.system);
    // The lower-case letter must work as well: 'e' is the fifth drive counting from A = 1, hence
    // bl=5 in the expected logs.
    EXPECT_EQ(EjectVolume9x('e', c.eject), c.result ? TRUE : FALSE);
    EXPECT_EQ(v.log, c.log);
    EXPECT_EQ(v.lastAccess, 0u);
    EXPECT_EQ(v.lastShare, 0u);
    EXPECT_EQ(v.lastFlags, static_cast<DWORD>(FILE_FLAG_DELETE_ON_CLOSE));
    if (*c.trace) {
        EXPECT_NE(ts.system.DebugText().find(c.trace), std::string::npos) << ts.system.DebugText();
    }
}

// The number after "->" is the error in decimal, so status 0xB0 shows as 176. That error still
// lets the release go on, whereas 0x1F (31) ends it before the eject, though the volume is still
// unlocked. When 484A fails, 084A is tried, and the unlock falls back from 486A to 086A in the
// same way. If both lock forms fail, no other call follows. Unlike on NT, a failed eject makes the
// result false.
INSTANTIATE_TEST_SUITE_P(
    Cases, EjectVolume9xTests,
    ::testing::Values(
        NineXCase{"NoMediaLocks",
                  false,
                  false,
                  0xB0,
                  0,
                  0,
                  false,
                  true,
                  true,
                  {"440D 484A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2 -> 176", "440D 0849 bl=5 bh=0",
                   "440D 486A bl=5 bh=0"},
                  ""},
        NineXCase{"TwoMediaLocks",
                  false,
                  false,
                  0,
                  2,
                  0,
                  false,
                  false,
                  true,
                  {"440D 484A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2", "440D 0848 bl=5 bh=0 op=1",
                   "440D 0848 bl=5 bh=0 op=1", "440D 486A bl=5 bh=0"},
                  ""},
        // A failed status query leaves no lock count to act on.
        NineXCase{"FailedStatusLeavesNoCount",
                  false,
                  false,
                  0x01,
                  0,
                  7,
                  false,
                  false,
                  true,
                  {"440D 484A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2 -> 1", "440D 486A bl=5 bh=0"},
                  ""},
        NineXCase{"StatusFails",
                  false,
                  false,
                  0x1F,
                  0,
                  0,
                  false,
                  true,
                  false,
                  {"440D 484A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2 -> 31", "440D 486A bl=5 bh=0"},
                  "Could not unlock media from drive \n"},
        NineXCase{"Windows95Forms",
                  true,
                  false,
                  0xB0,
                  0,
                  0,
                  false,
                  false,
                  true,
                  {"440D 484A bl=5 bh=0 -> 1", "440D 084A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2 -> 176",
                   "440D 486A bl=5 bh=0 -> 1", "440D 086A bl=5 bh=0"},
                  ""},
        NineXCase{"InUse",
                  false,
                  true,
                  0,
                  0,
                  0,
                  false,
                  true,
                  false,
                  {"440D 484A bl=5 bh=0 -> 5", "440D 084A bl=5 bh=0 -> 5"},
                  "Volume is in use by another application\n"},
        NineXCase{"EjectFails",
                  false,
                  false,
                  0xB0,
                  0,
                  0,
                  true,
                  true,
                  false,
                  {"440D 484A bl=5 bh=0", "440D 0848 bl=5 bh=0 op=2 -> 176", "440D 0849 bl=5 bh=0 -> 181",
                   "440D 486A bl=5 bh=0"},
                  "Could not eject media from drive\n"}),
    [](const auto& info) { return info.param.name; });

TEST(AbsoluteDiskIoTests, LockLevelAndPermissionsReachTheRegisters) {
    win32::testing::TestSystem ts(win32::OsFlavour::WinMe);
    Vwin32 v;
    v.Install(ts.system);
    HANDLE h = OpenVwin32();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(LockLogicalVolume(h, 7, 1, 4));
    // The 7 and the 1 arrive in separate registers, bl and bh. The eject tests log bh=0
    // throughout, so only a nonzero level here shows that the argument is passed on.
    EXPECT_EQ(v.log.back(), "440D 484A bl=7 bh=1");
    CloseHandle(h);
}

}  // namespace
