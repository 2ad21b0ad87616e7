/*
 * Checks the USB bus driver from the side of the drivers above it: the ids it reports, and what
 * becomes of requests sent to its device objects. On a TestMachine a plugged TestDevice turns into
 * a device object found by hardware id; URBs sent to that object cross the simulated bus to the
 * device, whose records are then compared. Bulk URBs need a pipe handle, so a test first selects
 * the configuration and looks the handle up in the select URB. The machine tests end with Finish()
 * and expect an empty leak report.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TestDevice.h"
#include "TestMachine.h"
#include "UsbHub.h"

namespace {

using sim::Milliseconds;
using usbtest::Pattern;
using usbtest::SendUrb;
using usbtest::TestDevice;
using usbtest::TestMachine;

// --- ids

TEST(UsbIds, FormedAsWindowsFormsThem) {
    USB_DEVICE_DESCRIPTOR d{};
    d.idVendor = 0x066F;
    d.idProduct = 0x3410;
    d.bcdDevice = 0x0100;
    auto single = usb::ParseConfiguration(usb::ConfigurationBuilder().Interface(0, 0x08, 0x06, 0x50).Build());
    auto composite = usb::ParseConfiguration(
        usb::ConfigurationBuilder().Interface(0, 0x08, 0x06, 0x50).Interface(1, 0xFF, 0x01, 0x00).Build());
    // Both are dereferenced below, so a failed parse has to stop the test here.
    ASSERT_TRUE(single && composite);

    usb::DeviceIds s = usb::IdsOfDevice(d, &*single, 1);
    EXPECT_EQ(s.deviceId, "USB\\Vid_066F&Pid_3410");
    // Most specific first: the id with the revision comes before the one without.
    EXPECT_EQ(s.hardwareIds,
              (std::vector<std::string>{"USB\\Vid_066F&Pid_3410&Rev_0100", "USB\\Vid_066F&Pid_3410"}));
    EXPECT_EQ(s.compatibleIds, (std::vector<std::string>{"USB\\Class_08&SubClass_06&Prot_50",
                                                         "USB\\Class_08&SubClass_06", "USB\\Class_08"}));
    EXPECT_FALSE(usb::IsComposite(d, &*single));

    usb::DeviceIds c = usb::IdsOfDevice(d, &*composite, 2);
    EXPECT_TRUE(usb::IsComposite(d, &*composite));
    // The device class is 0 and there are two interfaces, so the ids describe the device as a
    // whole and end with the composite one, which the generic parent driver matches.
    EXPECT_EQ(c.compatibleIds, (std::vector<std::string>{"USB\\DevClass_00&SubClass_00&Prot_00",
                                                         "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                                                         "USB\\COMPOSITE"}));
    EXPECT_NE(c.instanceId, s.instanceId);  // ports 1 and 2

    usb::DeviceIds mi = usb::IdsOfInterface(d, composite->interfaces[1], 2);
    EXPECT_EQ(mi.deviceId, "USB\\Vid_066F&Pid_3410&MI_01");
    EXPECT_EQ(mi.hardwareIds, (std::vector<std::string>{"USB\\Vid_066F&Pid_3410&Rev_0100&MI_01",
                                                        "USB\\Vid_066F&Pid_3410&MI_01"}));
    EXPECT_EQ(mi.compatibleIds.front(), "USB\\Class_FF&SubClass_01&Prot_00");

    // A class given by the device descriptor wins over the interfaces', and such a device is not composite.
    d.bDeviceClass = 0xFF;
    EXPECT_FALSE(usb::IsComposite(d, &*composite));
    EXPECT_EQ(usb::IdsOfDevice(d, &*composite, 1).compatibleIds.front(), "USB\\Class_FF&SubClass_00&Prot_00");
}

// --- the bus driver on a machine

class HubTest : public testing::Test {
  protected:
    TestMachine machine;
    // Tests change its fields before PlugAndFind(), because the descriptors are read when it is
    // plugged.
    std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();

    // Settle() comes before the lookup, since the device object is there only once the PnP manager
    // has worked through the arrival. Callers check for null, the result when no device has the
    // id.
    PDEVICE_OBJECT PlugAndFind(const char* hardwareId = "USB\\Vid_066F&Pid_3400") {
        machine.bus->Plug(device);
        machine.Settle();
        return machine.kernel->FindDevice(hardwareId);
    }
    std::vector<uint8_t> ConfigurationSet(PDEVICE_OBJECT pdo) {
        std::vector<uint8_t> set(255);
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, set.data(), nullptr,
                                     static_cast<ULONG>(set.size()), nullptr);
        EXPECT_EQ(SendUrb(pdo, urb), STATUS_SUCCESS);
        // The length goes in as the buffer size and comes back as the bytes received, such as 32
        // of 255 for the default device.
        set.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
        return set;
    }
    // Selects configuration 1 with every interface; the URB (pool) holds the pipe handles.
    PURB Select(PDEVICE_OBJECT pdo, std::vector<uint8_t>& set, ULONG maxTransfer = 16896) {
        // The select URB keeps a pointer to the configuration descriptor in this buffer, so the
        // caller holds both.
        set = ConfigurationSet(pdo);
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (PUCHAR at = set.data();;) {
            // -1 matches anything; asking for alternate setting 0 lists each interface once. The
            // next search starts past the descriptor just found, or the same one would come back
            // for ever.
            auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, 0, -1, -1, -1);
            if (!d) break;
            list.push_back({d, nullptr});
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
        // A null interface descriptor marks the end of the list.
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
        // The request builder has pointed each entry at its interface block inside the URB. The
        // limit is written before the URB is sent, because the driver takes it from there when it
        // opens the pipes.
        for (auto& e : list) {
            if (!e.Interface) break;
            PUSBD_PIPE_INFORMATION pipes = e.Interface->Pipes;
            for (ULONG p = 0; p < e.Interface->NumberOfPipes; ++p) pipes[p].MaximumTransferSize = maxTransfer;
        }
        EXPECT_EQ(SendUrb(pdo, *urb), STATUS_SUCCESS);
        return urb;
    }
    // Walks the interface blocks packed one after another in the select URB. Their size varies
    // with the number of pipes, so each step uses the block's own Length, and the header's Length
    // marks the end. Returns null when no pipe has the address.
    static USBD_PIPE_HANDLE Pipe(PURB selection, UCHAR address) {
        auto* at = reinterpret_cast<PUCHAR>(&selection->UrbSelectConfiguration.Interface);
        auto* end = reinterpret_cast<PUCHAR>(selection) + selection->UrbHeader.Length;
        while (at < end) {
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
            PUSBD_PIPE_INFORMATION pipes = info->Pipes;
            for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
                if (pipes[p].EndpointAddress == address) return pipes[p].PipeHandle;
            }
            at += info->Length;
        }
        return nullptr;
    }
    // A length of 0 stands for the whole buffer. The URB keeps a pointer to the buffer, which must
    // not be resized or destroyed before the transfer completes.
    static URB Bulk(USBD_PIPE_HANDLE pipe, std::vector<uint8_t>& buffer, bool in, ULONG length = 0) {
        URB urb{};
        UsbBuildInterruptOrBulkTransferRequest(
            &urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(), nullptr,
            length ? length : static_cast<ULONG>(buffer.size()),
            in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
        return urb;
    }
};

TEST_F(HubTest, DevicePdoAnswersThePnpManager) {
    PDEVICE_OBJECT pdo = PlugAndFind();
    ASSERT_NE(pdo, nullptr);
    auto info = machine.kernel->Device(pdo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hardwareIds,
              (std::vector<std::string>{"USB\\Vid_066F&Pid_3400&Rev_0100", "USB\\Vid_066F&Pid_3400"}));
    EXPECT_EQ(info->compatibleIds.front(), "USB\\Class_FF&SubClass_00&Prot_00");
    // Taken from the product string, which the device descriptor names by index 2.
    EXPECT_EQ(info->description, "Test Player");
    const DEVICE_CAPABILITIES& caps = info->capabilities;
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Either low-power state will do for sleep; hibernate and shutdown below have to give D3.
    for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3}) {
        EXPECT_TRUE(caps.DeviceState[s] == PowerDeviceD2 || caps.DeviceState[s] == PowerDeviceD3);
    }
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
    EXPECT_TRUE(caps.Removable);
    EXPECT_EQ(machine.Finish(), "");
}

TEST_F(HubTest, UrbsReachTheDevice) {
    PDEVICE_OBJECT pdo = PlugAndFind();
    ASSERT_NE(pdo, nullptr);
    std::vector<uint8_t> set;
    PURB selection = Select(pdo, set);
    EXPECT_NE(selection->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(selection->UrbSelectConfiguration.Interface.Class, 0xFF);
    USBD_PIPE_HANDLE out = Pipe(selection, 0x01);
    USBD_PIPE_HANDLE in = Pipe(selection, 0x82);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(device->configurations, std::vector<uint8_t>{1});

    // Bulk both ways.
    device->onOut = [&](std::span<const uint8_t> data) {
        // Reversed, so the reply cannot be mistaken for the data that was written.
        std::vector<uint8_t> echo(data.rbegin(), data.rend());
        device->port.QueueIn(0x82, echo, Milliseconds(1));
        return usb::OutResult::Accept;
    };
    auto data = Pattern(100, 1);
    URB write = Bulk(out, data, false);
    EXPECT_EQ(SendUrb(pdo, write), STATUS_SUCCESS);
    // Larger than the reply: 100 bytes come as packets of 64 and 36, and the short one ends the
    // read.
    std::vector<uint8_t> reply(512);
    URB read = Bulk(in, reply, true);
    EXPECT_EQ(SendUrb(pdo, read), STATUS_SUCCESS);
    EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
    EXPECT_TRUE(std::equal(data.rbegin(), data.rend(), reply.begin()));

    // The reserved request-type bits go on the wire ORed into bmRequestType.
    URB vendor{};
    UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0x20, 0, 0, 0, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(SendUrb(pdo, vendor), STATUS_SUCCESS);
    ASSERT_FALSE(device->controls.empty());
    // 0x40, a vendor request to the device, ORed with 0x20 gives 0x60.
    EXPECT_EQ(device->controls.back().bmRequestType, 0x60);

    // More than the pipe's maximum transfer size is refused before it reaches the bus.
    std::vector<uint8_t> big(16897);
    // One byte over the 16896 that Select() sets by default.
    URB tooBig = Bulk(in, big, true);
    EXPECT_EQ(SendUrb(pdo, tooBig), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(URB_STATUS(&tooBig), USBD_STATUS_INVALID_PARAMETER);

    // A STALL stays until the pipe is reset.
    device->port.QueueStall(0x82);
    URB stalled = Bulk(in, reply, true);
    // The IRP carries a general failure; the stall itself shows in the URB status.
    EXPECT_EQ(SendUrb(pdo, stalled), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(URB_STATUS(&stalled), USBD_STATUS_STALL_PID);
    URB again = Bulk(in, reply, true);
    // No second stall was queued, so this one comes from the halted endpoint.
    SendUrb(pdo, again);
    EXPECT_EQ(URB_STATUS(&again), USBD_STATUS_STALL_PID);
    URB reset{};
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = in;
    EXPECT_EQ(SendUrb(pdo, reset), STATUS_SUCCESS);
    // Shows that the pipe reset went as far as the device and did not just change the driver's own
    // state.
    EXPECT_EQ(device->haltsCleared, std::vector<uint8_t>{0x82});

    // A port reset keeps the device, its descriptors and its configuration: the pipes still work.
    usb::DeviceId before = machine.bus->DeviceOnPort(1);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    // iosb is valid only once the IRP has completed, so a pending call waits for the event first.
    if (IoCallDriver(pdo, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(device->resetCount, 1);
    EXPECT_EQ(machine.bus->DeviceOnPort(1), before);
    // Uses the handle from before the reset, without selecting the configuration again.
    URB afterReset = Bulk(out, data, false);
    EXPECT_EQ(SendUrb(pdo, afterReset), STATUS_SUCCESS);

    // The select URB came from pool and belongs to the test, so it is freed before the leak report
    // is taken.
    ExFreePool(selection);
    EXPECT_EQ(machine.Finish(), "");
}

TEST_F(HubTest, UnplugCompletesPendingUrbsWithDeviceGone) {
    PDEVICE_OBJECT pdo = PlugAndFind();
    ASSERT_NE(pdo, nullptr);
    std::vector<uint8_t> set;
    PURB selection = Select(pdo, set);
    std::vector<uint8_t> buffer(64);
    // Sent by hand below, because SendUrb() would wait for an answer that does not come. The URB,
    // the event and iosb are locals, so the test has to wait for completion before it leaves.
    URB read = Bulk(Pipe(selection, 0x82), buffer, true);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &read;
    ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    machine.Settle();
    EXPECT_EQ(KeReadStateEvent(&event), 0);  // the device never answers

    machine.bus->Unplug(1);
    // The unplug makes the driver complete the IRP, which ends this wait; the statuses are read
    // only after it.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(URB_STATUS(&read), USBD_STATUS_DEVICE_GONE);
    ExFreePool(selection);
    // Removal of the device object goes through the PnP manager, so the lookup waits until that is
    // idle.
    machine.Settle();
    EXPECT_EQ(machine.kernel->FindDevice("USB\\Vid_066F&Pid_3400"), nullptr);
    EXPECT_EQ(machine.Finish(), "");
}

TEST_F(HubTest, CompositeDeviceIsSplitPerInterface) {
    device->composite = true;
    device->subClass = 1;
    PDEVICE_OBJECT parent = PlugAndFind();
    ASSERT_NE(parent, nullptr);
    auto parentInfo = machine.kernel->Device(parent);
    ASSERT_TRUE(parentInfo);
    EXPECT_EQ(parentInfo->compatibleIds.back(), "USB\\COMPOSITE");
    EXPECT_EQ(parentInfo->service, usb::kGenericParentService);
    EXPECT_EQ(parentInfo->state, nt::DeviceState::Started);

    PDEVICE_OBJECT storage = machine.kernel->FindDevice("USB\\Vid_066F&Pid_3400&MI_00");
    PDEVICE_OBJECT vendor = machine.kernel->FindDevice("USB\\Vid_066F&Pid_3400&MI_01");
    ASSERT_TRUE(storage && vendor);
    auto storageInfo = machine.kernel->Device(storage);
    EXPECT_EQ(storageInfo->parentPdo, parent);
    EXPECT_EQ(storageInfo->hardwareIds.front(), "USB\\Vid_066F&Pid_3400&Rev_0100&MI_00");
    EXPECT_EQ(storageInfo->compatibleIds.front(), "USB\\Class_08&SubClass_06&Prot_50");

    // The interface sees a configuration of its own interface only, and selects it without a second
    // SET_CONFIGURATION on the wire.
    std::vector<uint8_t> set;
    PURB selection = Select(vendor, set);
    auto layout = usb::ParseConfiguration(set);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->declaredInterfaces, 1);
    ASSERT_EQ(layout->interfaces.size(), 1u);
    // The interface is alone in its configuration but keeps its number from the device; it is not
    // renumbered to 0.
    EXPECT_EQ(layout->interfaces[0].number, 1);
    EXPECT_EQ(selection->UrbSelectConfiguration.Interface.SubClass, 1);
    // The single entry comes from the parent's selection; the child's added no other.
    EXPECT_EQ(device->configurations, std::vector<uint8_t>{1});

    auto data = Pattern(64, 4);
    // Endpoint 0x03 belongs to interface 1, so the handle the child was given leads to the
    // endpoint of the real device.
    URB write = Bulk(Pipe(selection, 0x03), data, false);
    EXPECT_EQ(SendUrb(vendor, write), STATUS_SUCCESS);
    ASSERT_FALSE(device->received.empty());
    EXPECT_EQ(device->received.back(), data);
    ExFreePool(selection);

    // Unplugging the device has to remove its interface objects as well, not just the parent.
    machine.bus->Unplug(1);
    machine.Settle();
    EXPECT_EQ(machine.kernel->FindDevice("USB\\Vid_066F&Pid_3400&MI_01"), nullptr);
    EXPECT_EQ(machine.Finish(), "");
}

}  // namespace
