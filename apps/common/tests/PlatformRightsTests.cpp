/*
 * Checks the Windows family tests and the raw disk access probe against simulated systems. The
 * functions under test take no system as an argument, so each test first builds a TestSystem of
 * the wanted flavour and then calls them. For disk access, VolumeDevice plays the C: volume: it
 * counts opens and closes and keeps the last open's arguments, which the test compares with the
 * probe's answer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "PlatformTests.h"
#include "TestSystem.h"

namespace {

using win32::OsFlavour;

struct VersionCase {
    OsFlavour os;
    // Exactly one flag is true in each row; ME counts as its own family and not as 9x.
    bool nt, nine, me;
};

class VersionTests : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTests, TellTheFamiliesApart) {
    win32::testing::TestSystem ts(GetParam().os);
    EXPECT_EQ(IsWindowsNT(), GetParam().nt);
    EXPECT_EQ(IsWindows9x(), GetParam().nine);
    EXPECT_EQ(IsWindowsMe(), GetParam().me);
}

INSTANTIATE_TEST_SUITE_P(Systems, VersionTests,
                         ::testing::Values(VersionCase{OsFlavour::Win95, false, true, false},
                                           VersionCase{OsFlavour::Win98, false, true, false},
                                           VersionCase{OsFlavour::WinMe, false, false, true},
                                           VersionCase{OsFlavour::Win2000, true, false, false},
                                           VersionCase{OsFlavour::WinXP, true, false, false}));

// The C: volume as a device file: on the NT family only an administrator may open it for writing.
struct VolumeDevice {
    // Counts a close when the last handle goes. It keeps a plain pointer to its VolumeDevice,
    // which must outlive any open handle.
    struct Volume : win32::FileObject {
        explicit Volume(VolumeDevice* d) : device(d) {}
        void OnLastHandleClosed() override { ++device->closes; }
        VolumeDevice* device;
    };

    // The callback captures this and system without owning them, so both must exist whenever a
    // device name is opened.
    void Install(win32::System& system) {
        system.AddDeviceNamespace([this, &system](const std::string& name, DWORD access, DWORD share,
                                                  DWORD disposition, DWORD,
                                                  DWORD* error) -> std::shared_ptr<win32::FileObject> {
            // Other names get null with *error left alone, unlike the refusal below, which sets
            // it.
            if (win32::ToLower(name) != "c:") return nullptr;
            // Counted before the rights check, so a refused open gives opens 1 and closes 0.
            ++opens;
            lastAccess = access;
            lastShare = share;
            lastDisposition = disposition;
            if (system.IsNt() && !system.userIsAdmin) {
                *error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            return std::make_shared<Volume>(this);
        });
    }

    int opens = 0, closes = 0;
    DWORD lastAccess = 0, lastShare = 0, lastDisposition = 0;
};

struct RightsCase {
    OsFlavour os;
    bool admin;
    bool volumeDevice;
    bool access;
};

class RawDiskAccess : public ::testing::TestWithParam<RightsCase> {};

TEST_P(RawDiskAccess, OpensTheVolumeForReadingAndWritingAndClosesItAtOnce) {
    const RightsCase& c = GetParam();
    win32::testing::TestSystem ts(c.os);
    ts.system.userIsAdmin = c.admin;
    VolumeDevice volume;
    if (c.volumeDevice) volume.Install(ts.system);
    // Taken just before the call, so a handle the probe left open would raise the count.
    size_t handles = ts.process->Handles().Count();

    EXPECT_EQ(HasRawDiskAccess(), c.access);
    EXPECT_EQ(ts.process->Handles().Count(), handles);
    if (!c.volumeDevice) return;
    EXPECT_EQ(volume.opens, 1);
    EXPECT_EQ(volume.closes, c.access ? 1 : 0);
    EXPECT_EQ(volume.lastAccess, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(volume.lastShare, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(volume.lastDisposition, static_cast<DWORD>(OPEN_EXISTING));
}

// The last row has an administrator but no volume device: rights alone do not give access.
INSTANTIATE_TEST_SUITE_P(Users, RawDiskAccess,
                         ::testing::Values(RightsCase{OsFlavour::WinXP, true, true, true},
                                           RightsCase{OsFlavour::WinXP, false, true, false},
                                           RightsCase{OsFlavour::Win2000, true, true, true},
                                           RightsCase{OsFlavour::Win2000, false, true, false},
                                           RightsCase{OsFlavour::WinXP, true, false, false}));

}  // namespace
