// The I/O-control table: what user mode may not send, the buffer-length checks, and the kernel-path codes the
// miniport uses to find, claim and register with the function device.
#include <cstring>

#include "DriverTestSupport.h"
#include "TestDevice.h"

namespace drvtest {
namespace {

using namespace drivers::usb;

struct DriverSetup {
    const char* name;
    OsFlavour os;
    Boot boot;
    const char* device;
    const char16_t* kernelName;
    ULONG bcdDevice;
    NTSTATUS registration;  // what the kernel-path registration answers
};
// No firmware is downloaded here: each driver is tested with the player just as it was plugged in.
// KvMp3Rec is the one that answers a registration with STATUS_INVALID_PARAMETER.
const DriverSetup kSetups[] = {
    {"Kvusb", OsFlavour::Win98, Boot::VendorProtocol, "VOLA440u0", u"\\Device\\VOLA440u0", 0x0100,
     STATUS_SUCCESS},
    {"KvMp3Rec", OsFlavour::WinXP, Boot::BootRom, "KvMp3RecDevice0", u"\\Device\\KvMp3RecDevice0", 0x0000,
     STATUS_INVALID_PARAMETER},
    {"KvMscDrv", OsFlavour::WinXP, Boot::MassStorage, "VOLA440r0", u"\\Device\\VOLA440r0", 0x0100,
     STATUS_SUCCESS},
};

// Sends each bad request from user mode to each driver and checks the error, the returned count,
// the output buffer and the targets of the pointers. Valid requests on the same handle then show
// that the device still answers.
TEST(ControlTest, UserModeRefusalsWriteNothing) {
    struct Case {
        const char* name;
        ULONG code;
        DWORD inLength;
        DWORD outLength;
    };
    // The three kernel-path codes come with buffers of full size, so their length cannot be the
    // reason for the refusal. The short ones fall just below the limit: the status block is four
    // ULONGs, 16 bytes, and the single-word answers need 4.
    const Case cases[] = {
        {"kernel-path function device", IOCTL_KV_GET_FUNCTION_DEVICE, sizeof(KV_DEVICE_AND_UNIT),
         sizeof(KV_DEVICE_AND_UNIT)},
        {"kernel-path registration", IOCTL_KV_REGISTER, sizeof(KV_REGISTRATION), 0},
        {"kernel-path claim", IOCTL_KV_CLAIM_ADAPTER, sizeof(KV_DEVICE_AND_UNIT), sizeof(KV_DEVICE_AND_UNIT)},
        {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, 16},
        {"status into 12 bytes", IOCTL_KV_GET_USER_DATA, 0, 12},
        {"status from 12 bytes", IOCTL_KV_SET_USER_DATA, 12, 0},
        {"release number into 3 bytes", IOCTL_KV_GET_DEVICE_VERSION, 0, 3},
        {"subclass into 3 bytes", IOCTL_KV_GET_DEVICE_MODE, 0, 3},
        {"chip id into 3 bytes", IOCTL_KV_GET_CHIP_ID, 0, 3},
    };
    for (const DriverSetup& s : kSetups) {
        SCOPED_TRACE(s.name);
        Machine m(s.os);
        m.Plug(MakePlayer(s.boot));
        {
            UserChannel channel(s.device);
            ASSERT_TRUE(channel.IsOpen());
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                // The pointer-carrying codes get two real pointers: nothing may be written through them.
                PDEVICE_OBJECT found = nullptr;
                ULONG unit = 99;
                KV_DEVICE_AND_UNIT slots{&found, &unit};
                // If the 12-byte set-status were accepted, these bytes would turn lockOut into
                // 0x01010101. The output buffer is 64 bytes whatever length is claimed, so a write
                // past the claimed end would show as well.
                std::vector<uint8_t> in(c.inLength, 0x01), out(64, 0xAB);
                // Only the rows that carry a KV_DEVICE_AND_UNIT have this length. They get the
                // addresses of found and unit in place of the filler.
                if (c.inLength == sizeof slots) std::memcpy(in.data(), &slots, sizeof slots);
                DWORD returned = 99;
                EXPECT_EQ(channel.Ioctl(c.code, in.data(), c.inLength, out.data(), c.outLength, &returned),
                          static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                EXPECT_EQ(returned, 0u);
                EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
                EXPECT_EQ(found, nullptr);
                EXPECT_EQ(unit, 99u);
            }
            EXPECT_EQ(channel.GetUserData().lockOut, 0u) << "the short set-status changed nothing";
            // The same code that failed with 3 bytes succeeds with the 4 that Word passes, so it
            // was the length that was refused.
            EXPECT_EQ(channel.Word(IOCTL_KV_GET_DEVICE_VERSION), s.bcdDevice);
            DWORD returned = 0;
            _USER_DATA u{};
            EXPECT_EQ(channel.Ioctl(IOCTL_KV_GET_USER_DATA, nullptr, 0, &u, sizeof u, &returned), 0u);
            EXPECT_EQ(returned, 16u);
        }
        EXPECT_EQ(m.Finish(), "");
    }
}

TEST(ControlTest, KernelPathRegistrationPerDriver) {
    for (const DriverSetup& s : kSetups) {
        SCOPED_TRACE(s.name);
        Machine m(s.os);
        m.Plug(MakePlayer(s.boot));
        {
            KernelClient miniport(s.kernelName);
            KV_REGISTRATION block{reinterpret_cast<PVOID>(1), nullptr, nullptr, nullptr, nullptr, nullptr};
            EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0), s.registration);
            // Set and read back the hand-over words on the kernel path.
            _USER_DATA in{0, 1, 0, 7}, out{};
            // The block sent has mediaChanged 1 and 7 in its last word. Reading it back gives the
            // 1 but not the 7, because the driver reports its own ready state in that place.
            EXPECT_EQ(miniport.Ioctl(IOCTL_KV_SET_USER_DATA, &in, sizeof in, nullptr, 0), STATUS_SUCCESS);
            ULONG_PTR information = 0;
            EXPECT_EQ(miniport.Ioctl(IOCTL_KV_GET_USER_DATA, nullptr, 0, &out, sizeof out, &information),
                      STATUS_SUCCESS);
            EXPECT_EQ(information, 16u);
            EXPECT_EQ(out.mediaChanged, 1u);
            EXPECT_EQ(out.removalAllowed, 0u);
            EXPECT_EQ(out.spare, 1u) << "the ready word, not what was written";
        }
        EXPECT_EQ(m.Finish(), "");
    }
}

// Follows the miniport's order: find the function device, claim its adapter device, then register.
// The driver's own record is read alongside to check what each request changed.
TEST(ControlTest, TheMiniportFindsClaimsAndRegisters) {
    Machine m(OsFlavour::Win98);
    m.Plug(MakePlayer(Boot::VendorProtocol));
    {
        KernelClient miniport(u"\\Device\\VOLA440u0");
        auto* function = m.Record("VOLA440u0");
        ASSERT_NE(function, nullptr);
        // A fatal check, because the lines below read through the adapter pointer.
        ASSERT_NE(function->adapter, nullptr);

        // Two pointer-sized slots: what a 32-bit caller's 8 bytes would be is refused.
        PDEVICE_OBJECT found = nullptr;
        ULONG unit = 99;
        // The slots hold the addresses of two locals, and the driver answers by writing through
        // them. The same block serves as input and output.
        KV_DEVICE_AND_UNIT slots{&found, &unit};
        ULONG_PTR information = 0;
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_GET_FUNCTION_DEVICE, &slots, sizeof slots, &slots, 8),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_GET_FUNCTION_DEVICE, &slots, sizeof slots, &slots, sizeof slots,
                                 &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof slots);
        EXPECT_EQ(found, function->DeviceObject());
        EXPECT_EQ(unit, 0u);

        // Without a place for the device pointer the claim is refused. It also takes nothing,
        // since the valid claim that follows still succeeds.
        KV_DEVICE_AND_UNIT noSlot{nullptr, &unit};
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_CLAIM_ADAPTER, &noSlot, sizeof noSlot, &noSlot, sizeof noSlot),
                  STATUS_INVALID_PARAMETER);
        // Both values are reset so that the checks below see what the claim wrote and not what the
        // earlier request left.
        found = nullptr;
        unit = 99;
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_CLAIM_ADAPTER, &slots, sizeof slots, &slots, sizeof slots),
                  STATUS_SUCCESS);
        EXPECT_EQ(found, function->adapterDevice);
        EXPECT_EQ(unit, 0u);
        // A claim lasts, so an identical second one is refused.
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_CLAIM_ADAPTER, &slots, sizeof slots, &slots, sizeof slots),
                  STATUS_DEVICE_ALREADY_ATTACHED);

        // The registration is six pointer-sized slots, stored in the adapter device whichever device gets it.
        KV_REGISTRATION block{
            reinterpret_cast<PVOID>(1), nullptr, reinterpret_cast<PVOID>(2), nullptr, nullptr, nullptr};
        // 24 bytes are six slots of 4 bytes, half of what six 64-bit pointers take. The
        // registration must stay untouched, which the zero in its first slot shows.
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, 24, nullptr, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(function->adapter->registration[0], 0u);
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(function->adapter->registration[2], 2u);
        // powerContext is the third slot, so the new value has to turn up at index 2 of the stored
        // registration.
        block.powerContext = reinterpret_cast<PVOID>(3);
        // This time the request goes to the adapter device itself. It replaces the 2 stored
        // through the function device, so both routes end in the same record.
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0, nullptr, TRUE,
                                 function->adapterDevice),
                  STATUS_SUCCESS);
        EXPECT_EQ(function->adapter->registration[2], 3u);
    }
    EXPECT_EQ(m.Finish(), "");
}

// A mass-storage device that ignores the switch: Kvusb on Windows 98 asks it to switch and makes no adapter.
TEST(ControlTest, RegistrationWithoutAnAdapterDeviceIsRefused) {
    Machine m(OsFlavour::Win98);
    // The test keeps its own reference to the device so that it can read the recorded control
    // requests after the plug-in.
    auto device = std::make_shared<usbtest::TestDevice>();
    device->composite = true;
    m.Plug(device);
    EXPECT_EQ(m.ServiceOf("USB\\Vid_066F&Pid_3400"), kKvusbService);
    EXPECT_TRUE(m.Adapters().empty());
    // Without this check the loop below would pass even if no switch request had been sent.
    ASSERT_FALSE(device->controls.empty());
    for (const auto& setup : device->controls) {
        EXPECT_EQ(setup.bmRequestType, 0x60);  // vendor with the reserved bit, host to device
        EXPECT_EQ(setup.bRequest, 0);
        EXPECT_EQ(setup.wValue, 0);
        EXPECT_EQ(setup.wIndex, 0);
        EXPECT_EQ(setup.wLength, 0);
    }
    {
        KernelClient miniport(u"\\Device\\VOLA440u0");
        KV_REGISTRATION block{reinterpret_cast<PVOID>(1), nullptr, nullptr, nullptr, nullptr, nullptr};
        // The same block is accepted from Kvusb when an adapter exists. Here there is no adapter
        // to store it in, hence STATUS_INVALID_DEVICE_STATE.
        EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0),
                  STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(m.Finish(), "");
}

}  // namespace
}  // namespace drvtest
