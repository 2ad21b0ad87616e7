/*
 * Drives the VWIN32 device through DeviceIoControl against an in-memory volume served as E:. The
 * fixture boots a chosen Windows 9x flavour, puts the fake volume and the device into it and opens
 * the device; the helpers Ioctl and DiskIo fill a register record, send it and hand it back. Tests
 * then read the carry flag and AX from that record and look at the fake disk for what reached it.
 * One test needs no fixture and checks that the device is absent on Windows XP.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "FakeStorage.h"
#include "TestSystem.h"
#include "Win9xDiskServices.h"
#include "vwin32.h"

namespace {

using win32::OsFlavour;
using win9xtest::Disk;

// ok is what DeviceIoControl returned; an MS-DOS failure leaves it TRUE and shows in Carry, with
// the code in Ax. Without Carry, Ax is still the function number that was sent.
struct Call {
    BOOL ok;
    DIOC_REGISTERS regs;
    bool Carry() const { return (regs.reg_Flags & CARRY_FLAG) != 0; }
    WORD Ax() const { return static_cast<WORD>(regs.reg_EAX); }
};

// bh is the lock level for the lock calls, 0 by default; edx carries the address of a PARAMBLOCK
// for the media lock.
Call Ioctl(HANDLE h, WORD cx, BYTE drive, BYTE bh = 0, DWORD_PTR edx = 0) {
    Call c{};
    c.regs.reg_EAX = 0x440D;
    c.regs.reg_EBX = (static_cast<DWORD_PTR>(bh) << 8) | drive;
    c.regs.reg_ECX = cx;
    c.regs.reg_EDX = edx;
    DWORD returned = 0;
    c.ok = DeviceIoControl(h, VWIN32_DIOC_DOS_IOCTL, &c.regs, sizeof c.regs, &c.regs, sizeof c.regs,
                           &returned, nullptr);
    return c;
}

Call DiskIo(HANDLE h, BYTE drive, DWORD sector, WORD count, BYTE* buffer, bool write) {
    // A local is enough, since the device is done with the block when the call returns.
    DISKIO io{sector, count, reinterpret_cast<DWORD_PTR>(buffer)};
    Call c{};
    c.regs.reg_EAX = 0x7305;
    c.regs.reg_EBX = reinterpret_cast<DWORD_PTR>(&io);
    c.regs.reg_ECX = 0xFFFF;
    c.regs.reg_EDX = drive;
    c.regs.reg_ESI = write ? DISKIO_WRITE_NORMAL_FILE_DATA : DISKIO_READ;
    DWORD returned = 0;
    c.ok = DeviceIoControl(h, VWIN32_DIOC_DOS_DRIVEINFO, &c.regs, sizeof c.regs, &c.regs, sizeof c.regs,
                           &returned, nullptr);
    return c;
}

class Vwin32Tests : public ::testing::Test {
  protected:
    void Boot(OsFlavour os) {
        ts.emplace(os);
        win9xtest::Serve(ts->system, &disk, nullptr);
        win9x::InstallVwin32Device(ts->system);
        vwin32 = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(vwin32, INVALID_HANDLE_VALUE);
    }
    // Runs while ts still exists, so the handle is closed within the system that opened it.
    void TearDown() override {
        if (ts && vwin32 != INVALID_HANDLE_VALUE) CloseHandle(vwin32);
    }
    std::optional<win32::testing::TestSystem> ts;
    Disk disk;
    HANDLE vwin32 = INVALID_HANDLE_VALUE;
    static constexpr BYTE kE = 5;
};

TEST_F(Vwin32Tests, WritesNeedTheLevelZeroLockAndCountFromTheVolumesStart) {
    Boot(OsFlavour::Win98);
    std::vector<BYTE> out(1024, 0x5A), in(1024, 0);
    // Two sectors from sector 3 are 1024 bytes at offset 1536, which is why sectors 3 and 4 are
    // expected in the map below.
    Call refused = DiskIo(vwin32, kE, 3, 2, out.data(), true);
    EXPECT_TRUE(refused.ok);
    EXPECT_TRUE(refused.Carry());
    EXPECT_EQ(refused.Ax(), DOS_ERROR_ACCESS_DENIED);

    ASSERT_FALSE(Ioctl(vwin32, DOS_IOCTL_LOCK_LOGICAL_VOLUME, kE).Carry());
    EXPECT_TRUE(disk.locked);
    EXPECT_FALSE(DiskIo(vwin32, kE, 3, 2, out.data(), true).Carry());
    EXPECT_FALSE(DiskIo(vwin32, kE, 3, 2, in.data(), false).Carry());
    EXPECT_EQ(in, out);
    EXPECT_EQ(disk.sectors.count(3), 1u);
    EXPECT_EQ(disk.sectors.count(4), 1u);
    EXPECT_FALSE(Ioctl(vwin32, DOS_IOCTL_UNLOCK_LOGICAL_VOLUME, kE).Carry());
    EXPECT_FALSE(disk.locked);
    EXPECT_EQ(Ioctl(vwin32, DOS_IOCTL_UNLOCK_LOGICAL_VOLUME, kE).Ax(), DOS_ERROR_VOLUME_NOT_LOCKED);
}

TEST_F(Vwin32Tests, AVolumeInUseRefusesTheLock) {
    Boot(OsFlavour::WinMe);
    // Makes the fake refuse FSCTL_LOCK_VOLUME, which the device reports as access denied.
    disk.inUse = true;
    Call c = Ioctl(vwin32, DOS_IOCTL_LOCK_LOGICAL_VOLUME, kE);
    EXPECT_TRUE(c.Carry());
    EXPECT_EQ(c.Ax(), DOS_ERROR_ACCESS_DENIED);
}

TEST_F(Vwin32Tests, Windows95KnowsOnlyTheOlderCategory) {
    Boot(OsFlavour::Win95);
    EXPECT_EQ(Ioctl(vwin32, DOS_IOCTL_LOCK_LOGICAL_VOLUME, kE).Ax(), DOS_ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(Ioctl(vwin32, DOS_IOCTL_LOCK_LOGICAL_VOLUME_OLD, kE).Carry());
    EXPECT_EQ(Ioctl(vwin32, DOS_IOCTL_UNLOCK_LOGICAL_VOLUME, kE).Ax(), DOS_ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(Ioctl(vwin32, DOS_IOCTL_UNLOCK_LOGICAL_VOLUME_OLD, kE).Carry());
}

TEST_F(Vwin32Tests, MediaLocksAreCountedAndHoldTheMediaIn) {
    Boot(OsFlavour::Win98);
    // Operation 2 only asks for the count, and with no lock held it answers with an error instead
    // of 0.
    PARAMBLOCK block{2, 0};
    Call status = Ioctl(vwin32, DOS_IOCTL_LOCK_MEDIA, kE, 0, reinterpret_cast<DWORD_PTR>(&block));
    EXPECT_EQ(status.Ax(), DOS_ERROR_VOLUME_NOT_LOCKED);
    for (int i = 0; i < 2; ++i) {
        block = {0, 0};
        ASSERT_FALSE(Ioctl(vwin32, DOS_IOCTL_LOCK_MEDIA, kE, 0, reinterpret_cast<DWORD_PTR>(&block)).Carry());
    }
    block = {2, 0};
    ASSERT_FALSE(Ioctl(vwin32, DOS_IOCTL_LOCK_MEDIA, kE, 0, reinterpret_cast<DWORD_PTR>(&block)).Carry());
    EXPECT_EQ(block.bNumLocks, 2);
    EXPECT_EQ(Ioctl(vwin32, DOS_IOCTL_EJECT_MEDIA, kE).Ax(), DOS_ERROR_VOLUME_LOCKED);
    for (int i = 0; i < 2; ++i) {
        block = {1, 0};
        ASSERT_FALSE(Ioctl(vwin32, DOS_IOCTL_LOCK_MEDIA, kE, 0, reinterpret_cast<DWORD_PTR>(&block)).Carry());
    }
    EXPECT_FALSE(Ioctl(vwin32, DOS_IOCTL_EJECT_MEDIA, kE).Carry());
    EXPECT_TRUE(disk.ejected);
    // No eject appears for the refused attempt, and one allow stands for the two unlocks.
    EXPECT_EQ(disk.log,
              (std::vector<std::string>{"removal prevent", "removal prevent", "removal allow", "eject"}));
}

TEST_F(Vwin32Tests, TheRegisterRecordMustBeThisHostsSize) {
    Boot(OsFlavour::Win98);
    // ECX and EAX of a lock request in 32-bit slots: 28 bytes, against 56 for the record where
    // DWORD_PTR has 8 bytes.
    DWORD narrow[7] = {0, 0, DOS_IOCTL_LOCK_LOGICAL_VOLUME, 0x440D, 0, 0, 0};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, narrow, sizeof narrow, narrow, sizeof narrow,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Vwin32DeviceTests, TheNtFamilyHasNoVwin32) {
    win32::testing::TestSystem ts(OsFlavour::WinXP);
    win9x::InstallVwin32Device(ts.system);
    EXPECT_EQ(CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
              INVALID_HANDLE_VALUE);
}

}  // namespace
