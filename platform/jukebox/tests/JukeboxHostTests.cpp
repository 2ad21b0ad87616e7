/*
 * Tests the host against a fake plug-in registered as a module in a simulated system, so loading,
 * export lookup and release run through the host's usual path. Global counters record objects made
 * and destroyed, since the object is gone by the time its release is checked. The fake scripts its
 * transfer by poll number and returns a circular device list.
 */
#include <gtest/gtest.h>

#include "JukeboxHost.h"
#include "Module.h"
#include "TestSystem.h"

namespace {

int gMade = 0, gDestroyed = 0;

// A plug-in that overrides only what these tests drive; the rest stays with the host's base.
class FakeDevice : public CPortDevIF2 {
  public:
    FakeDevice() { ++gMade; }
    ~FakeDevice() override { ++gDestroyed; }
    Result BeginCopyToDevice(FileInfo*, const char*, const char*) override {
        // Starting over lets a second copy on the same object run through 25, 50, 75 again.
        polls = 0;
        return PDR_OK;
    }
    Result PollTransfer(int* percent) override {
        ++polls;
        *percent = polls >= 4 ? 100 : polls * 25;
        // Polls count from 1, so the initial failAt of -1 never matches.
        return failAt == polls ? PDR_FILEERROR : PDR_OK;
    }
    Result EnumerateDevices(int* count, DeviceInfo2** list) override {
        a.next = &b;
        b.next = &a;  // a broken list: the host must stop at the count
        *count = 2;
        *list = &a;
        return PDR_OK;
    }
    int polls = 0;
    int failAt = -1;
    DeviceInfo2 a, b;
};

CPortDevIF2* CreateFake() { return new FakeDevice; }
void DestroyFake(CPortDevIF2* d) { delete d; }

// Leaving out DestroyIF gives a module that loads but that the host must refuse.
void RegisterFake(win32::System& system, const char* name, bool withDestroy) {
    win32::ModuleImage image;
    image.fileName = name;
    image.exports["CreateIF"] = win32::ExportOf(&CreateFake);
    if (withDestroy) image.exports["DestroyIF"] = win32::ExportOf(&DestroyFake);
    win32::RegisterModule(system, std::move(image));
}

TEST(JukeboxHost, LoadsByNameMakesAndDestroysTheObjectAndRefusesIncompleteModules) {
    win32::testing::TestSystem t;
    RegisterFake(t.system, "fake.dll", true);
    RegisterFake(t.system, "nodestroy.dll", false);
    gMade = gDestroyed = 0;
    {
        jukebox::JukeboxHost host;
        EXPECT_FALSE(host.Load("missing.dll"));
        EXPECT_FALSE(host.Load("nodestroy.dll"));
        // Still zero after nodestroy.dll, which proves that its CreateIF was not called.
        EXPECT_EQ(gMade, 0);
        ASSERT_TRUE(host.Load("fake.dll"));
        EXPECT_EQ(gMade, 1);
        // Slots the plug-in leaves alone answer with the host's base implementation.
        CPortDevIF2* d = host.Device();
        EXPECT_EQ(d->UploadFile(nullptr, "x"), CPortDevIF::PDR_NOTSUPPORTED);
        EXPECT_TRUE(d->ShowInInterface());
        EXPECT_FALSE(d->DoesUpload());
        EXPECT_EQ(d->CustomButton(nullptr, 0), CPortDevIF::PDR_NOTSUPPORTED);
    }
    // The host left its scope without an explicit Unload, so its destructor released the object.
    EXPECT_EQ(gDestroyed, 1);
}

TEST(JukeboxHost, CopiesPollUntilDoneOrFailureAndTheListStopsAtTheCount) {
    win32::testing::TestSystem t;
    RegisterFake(t.system, "fake.dll", true);
    jukebox::JukeboxHost host;
    ASSERT_TRUE(host.Load("fake.dll"));
    std::vector<int> seen;
    EXPECT_EQ(host.CopyToDevice(nullptr, "C:\\a.mp3", "a.mp3", [&](int p) { seen.push_back(p); }),
              CPortDevIF::PDR_OK);
    EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));
    // The second poll reports 50 together with an error, so the loop has to stop on the result,
    // not on the percentage.
    static_cast<FakeDevice*>(host.Device())->failAt = 2;
    EXPECT_EQ(host.CopyToDevice(nullptr, "C:\\a.mp3", "a.mp3"), CPortDevIF::PDR_FILEERROR);
    EXPECT_EQ(static_cast<FakeDevice*>(host.Device())->polls, 2);

    std::vector<CPortDevIF2::DeviceInfo2*> devices;
    EXPECT_EQ(host.Enumerate(&devices), CPortDevIF::PDR_OK);
    // The list runs a, b, a and so on; the count of 2 ends the walk after b.
    EXPECT_EQ(devices.size(), 2u);
}

}  // namespace
