/*
 * Loads the ASPI module the way a program would and drives its two exports against in-memory SCSI
 * adapters. Each test boots a Windows 9x system, serves fake adapters where it needs them, and
 * registers the module before the load that is meant to succeed. Results are checked both in the
 * request block the caller gets back and in the requests the fake adapter recorded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeStorage.h"
#include "TestSystem.h"
#include "Win9xDiskServices.h"
#include "windows.h"
#include "wnaspi32.h"

namespace {

struct Aspi {
    HMODULE module = nullptr;
    DWORD (*support)() = nullptr;
    DWORD (*send)(void*) = nullptr;
    explicit Aspi() {
        module = LoadLibraryA("WNASPI32.DLL");
        if (!module) return;
        support = reinterpret_cast<DWORD (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "GetASPI32SupportInfo")));
        send = reinterpret_cast<DWORD (*)(void*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "SendASPI32Command")));
    }
    ~Aspi() {
        if (module) FreeLibrary(module);
    }
};

TEST(AspiTests, OneHostAdapterPerScsiAdapterWithPostedInquiries) {
    win32::testing::TestSystem ts(win32::OsFlavour::Win98);
    std::vector<win9xtest::Adapter> adapters(2);
    adapters[1].vendorProduct = "IOMEGA  ZIP 100         ";
    win9xtest::Serve(ts.system, nullptr, &adapters);
    win9x::RegisterAspiModule(ts.system);
    Aspi aspi;
    ASSERT_TRUE(aspi.support && aspi.send);
    // The low byte is the adapter count and the next one the status: 0x0102 here.
    EXPECT_EQ(aspi.support(), static_cast<DWORD>((SS_COMP << 8) | 2));

    SRB_HAInquiry ha{};
    ha.SRB_Cmd = SC_HA_INQUIRY;
    EXPECT_EQ(aspi.send(&ha), static_cast<DWORD>(SS_COMP));
    EXPECT_EQ(ha.HA_Count, 2);

    BYTE inquiry[96] = {};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SRB_ExecSCSICmd srb{};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = 1;
    srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
    srb.SRB_BufLen = sizeof inquiry;
    srb.SRB_BufPointer = inquiry;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    srb.SRB_PostProc = done;
    srb.CDBByte[0] = 0x12;
    srb.CDBByte[4] = 96;
    EXPECT_EQ(aspi.send(&srb), static_cast<DWORD>(SS_PENDING));
    // A zero timeout only polls, so the event must already be set when the command call returns.
    EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(srb.SRB_Status, SS_COMP);
    EXPECT_EQ(std::memcmp(inquiry + 8, "IOMEGA  ", 8), 0);
    EXPECT_EQ(adapters[1].requests.size(), 1u);
    EXPECT_EQ(adapters[1].requests[0].TargetId, 0);
    EXPECT_EQ(adapters[1].requests[0].DataIn, SCSI_IOCTL_DATA_IN);

    // A command the target refuses comes back with its sense; other targets and adapters do not exist.
    srb.CDBByte[0] = 0x25;
    srb.SRB_Flags = SRB_DIR_IN;
    EXPECT_EQ(aspi.send(&srb), static_cast<DWORD>(SS_ERR));
    EXPECT_EQ(srb.SRB_TargStat, 2);
    EXPECT_EQ(srb.SenseArea[0], 0x70);
    srb.SRB_Target = 1;
    EXPECT_EQ(aspi.send(&srb), static_cast<DWORD>(SS_NO_DEVICE));
    srb.SRB_Target = 0;
    srb.SRB_HaId = 2;
    EXPECT_EQ(aspi.send(&srb), static_cast<DWORD>(SS_INVALID_HA));
    CloseHandle(done);
}

TEST(AspiTests, NoAdaptersAndNoModule) {
    win32::testing::TestSystem ts(win32::OsFlavour::WinMe);
    {
        // Loaded before registration, so the module must be missing; the inner scope ends this
        // object before the real one loads.
        Aspi missing;
        EXPECT_EQ(missing.module, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    win9x::RegisterAspiModule(ts.system);
    Aspi aspi;
    ASSERT_TRUE(aspi.support);
    // Status 0xE8 in the second byte over a count of zero: 0xE800.
    EXPECT_EQ(aspi.support(), static_cast<DWORD>(SS_NO_ADAPTERS << 8));
}

}  // namespace
