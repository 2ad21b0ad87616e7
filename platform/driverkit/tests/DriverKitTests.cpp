/*
 * Runs a small function driver built on the kit inside a simulated machine with a simulated USB
 * device. AddDevice constructs a KitFunction, whose constructor registers its interface and pipes,
 * and starting the device activates the configuration. Reads and writes then travel from the
 * fixture's requests through Transfer to the bus and back through TransferDone and RequestDone.
 * Tests steer the driver through the global gOptions and watch it through the driver's list of
 * live instances. The usual order is Boot, set the options, PlugAndStart, Open, run requests,
 * Close, Finish.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KDriver.h"
#include "KPnpDevice.h"
#include "KUsb.h"
#include "Registry.h"
#include "TestDevice.h"
#include "TestMachine.h"

namespace {

using sim::Milliseconds;
using usbtest::Pattern;
using usbtest::TestDevice;
using usbtest::TestMachine;
using win32::OsFlavour;

// How the test driver binds its pipes; set by each test before the device is plugged.
struct KitOptions {
    bool standardPolicies = false;  // else the two changes a product driver makes
    bool vetoSleep = false;
    // When set, the pipes are bound to the two addresses below instead of to the first two
    // endpoint descriptors.
    bool fixedEndpoints = false;
    UCHAR fixedOut = 0x01;
    UCHAR fixedIn = 0x82;
    // Passed to ActivateConfiguration as its maxBytes; a small value cuts the descriptor short.
    ULONG activateBytes = 1024;
};
// SetUp resets this once per test, not per loop pass, so a looping test must set what it varies on
// each pass.
KitOptions gOptions;
// Tells two instances apart even if the second is allocated at the address of the first.
int gSerial = 0;
// Kept outside KitFunction so that a test can read the outcome of a failed start without needing a
// live instance.
ActivateStatus gLastActivation = ActivateStatus::ConfigurationNotFound;

class KitFunction;

class KitDriver : public KDriver {
  public:
    NTSTATUS DriverEntry(PUNICODE_STRING) override {
        // Boot stores 7 under this name; the 0 applies when the value is absent.
        breakOnEntry = ReadParameter(u"BreakOnEntry", 0);
        return STATUS_SUCCESS;
    }
    NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice) override;

    ULONG breakOnEntry = 0;
    // A slot is taken by the constructor of KitFunction and given back by its destructor;
    // AddDevice looks for a free one.
    bool units[10] = {};
    // Non-owning: instances add and remove themselves.
    std::vector<KitFunction*> live;
};

// Carries what TransferDone needs beyond the IRP. Transfer allocates it, and TransferDone frees it
// together with the URB.
struct TransferContext {
    PURB urb;
    KitFunction* device;
};

// A function driver the way a product driver uses the kit: pipes A and B of interface 0, a byte channel over
// them.
class KitFunction : public KPnpDevice {
  public:
    KitFunction(KitDriver* driver, PDEVICE_OBJECT physicalDevice, ULONG unit)
        : KPnpDevice(physicalDevice), unit(unit), serial(++gSerial), driver_(driver) {
        // Taken before anything can fail, so the destructor can release the slot and the list
        // entry without asking how far construction got.
        driver_->units[unit] = true;
        driver_->live.push_back(this);
        // For a device created in AddDevice the driver clears this flag itself; while it is set
        // the device cannot be opened.
        DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
        // Has to come before the descriptor reads, which are sent through lower.
        NTSTATUS status = lower.Initialize(this, physicalDevice);
        if (!NT_SUCCESS(status)) {
            // A constructor cannot return a status, so the failure is stored for AddDevice to
            // check.
            SetConstructorStatus(status);
            return;
        }
        // Works before any configuration is selected, as descriptors are read over the default
        // control pipe.
        lower.GetDeviceDescriptor(&descriptor);
        if (gOptions.fixedEndpoints) {
            iface.Initialize(lower, 0);
            pipeA.Initialize(lower, gOptions.fixedOut, 16896);
            pipeB.Initialize(lower, gOptions.fixedIn, 16896);
        } else if (PUSB_CONFIGURATION_DESCRIPTOR config = lower.GetConfigurationDescriptor(0, 4096)) {
            // Takes the first interface that has alternate setting 0, whatever its number.
            PUSB_INTERFACE_DESCRIPTOR i =
                USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, -1, -1, -1);
            if (i) {
                iface.Initialize(lower, *i);
                PUCHAR at = reinterpret_cast<PUCHAR>(i);
                // Binding goes by position: the first endpoint descriptor becomes pipeA, used for
                // writes, and the second pipeB, used for reads. The device must therefore list its
                // OUT endpoint first.
                KUsbPipe* pipes[] = {&pipeA, &pipeB};
                // At most two endpoints get an object. On a device with a third, activation
                // reports PipeObjectMissing.
                for (ULONG e = 0; e < std::min<ULONG>(2, i->bNumEndpoints); ++e) {
                    auto* d = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
                        config, config->wTotalLength, at, USB_ENDPOINT_DESCRIPTOR_TYPE));
                    if (!d) break;
                    pipes[e]->Initialize(lower, *d, 16896);
                    // Steps past the endpoint just used; otherwise the next search would find it
                    // again.
                    at = reinterpret_cast<PUCHAR>(d) + d->bLength;
                }
            }
            // The objects copied the fields they need, so nothing points into the descriptor any
            // more.
            ExFreePool(config);
        }
        if (!gOptions.standardPolicies) {
            Policies().failQueriesIfOpenHandles = FALSE;
            Policies().powerUpForIncomingRequest = FALSE;
        }
    }
    ~KitFunction() override {
        driver_->units[unit] = false;
        std::erase(driver_->live, this);
    }

    // Declared before the interface and pipes, so it is destroyed after them and they can still
    // take themselves out of its lists.
    KUsbLowerDevice lower;
    KUsbInterface iface;
    KUsbPipe pipeA, pipeB;
    USB_DEVICE_DESCRIPTOR descriptor{};
    ActivateStatus activation = ActivateStatus::ConfigurationNotFound;
    ULONG unit;
    int serial;

  private:
    KitDriver* driver_;

  protected:
    NTSTATUS Create(PIRP irp) override { return PnpComplete(irp, STATUS_SUCCESS); }
    NTSTATUS Close(PIRP irp) override { return PnpComplete(irp, STATUS_SUCCESS); }
    NTSTATUS CleanUp(PIRP irp) override { return PnpComplete(irp, STATUS_SUCCESS); }
    NTSTATUS Read(PIRP irp) override { return Transfer(irp, pipeB, TRUE); }
    NTSTATUS Write(PIRP irp) override { return Transfer(irp, pipeA, FALSE); }
    NTSTATUS OnStartDevice(PIRP) override {
        activation = gLastActivation = lower.ActivateConfiguration(1, gOptions.activateBytes);
        // PipeObjectMissing is good enough to start: the configuration is selected and both pipe
        // objects are open. EndpointNotFound is not, since one of them has no handle.
        bool ok = activation == ActivateStatus::Success || activation == ActivateStatus::PipeObjectMissing;
        return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS OnQueryPower(PIRP irp) override {
        auto& power = IoGetCurrentIrpStackLocation(irp)->Parameters.Power;
        // Only a system power query for a state other than working counts as sleep; device power
        // queries and the return to working pass even with the veto on.
        bool sleep = power.Type == SystemPowerState && power.State.SystemState != PowerSystemWorking;
        return gOptions.vetoSleep && sleep ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    NTSTATUS OnStopDevice(PIRP) override {
        // The pipe objects stay registered, so a later start binds them again.
        lower.DeActivateConfiguration();
        return STATUS_SUCCESS;
    }
    NTSTATUS OnRemoveDevice(PIRP) override {
        lower.ReleaseResources();
        return STATUS_SUCCESS;
    }

  private:
    static IO_COMPLETION_ROUTINE TransferDone;

    NTSTATUS Transfer(PIRP irp, KUsbPipe& pipe, BOOLEAN in) {
        // Serves writes as well, because the Read and Write parameters both begin with Length.
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        // An empty request succeeds at once without going to the device.
        if (length == 0) return PnpComplete(irp, STATUS_SUCCESS);
        // A longer request is shortened, not split: 20000 bytes go out as 16896 and the caller
        // learns the count from Information.
        length = std::min(length, pipe.MaximumTransferSize());
        auto* context = static_cast<TransferContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), 0x74736554));
        // The device is created with DO_DIRECT_IO, so the caller's buffer arrives as an MDL and is
        // handed to the URB without copying.
        PURB urb = context ? pipe.BuildBulkTransfer(irp->MdlAddress, length, in) : nullptr;
        if (!urb) {
            if (context) ExFreePool(context);
            irp->IoStatus.Information = 0;
            return PnpComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        *context = {urb, this};
        // From this call on, urb and context belong to TransferDone, which may already have freed
        // them when the call returns.
        return lower.SubmitUrb(irp, urb, TransferDone, context);
    }
};

NTSTATUS KitFunction::TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID contextPointer) {
    // A completion routine that lets completion continue has to pass the pending mark up itself.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    auto* context = static_cast<TransferContext*>(contextPointer);
    // The bus driver leaves the number of bytes actually moved in the URB: a 512-byte read
    // answered with 100 bytes reports 100. Failures report 0.
    irp->IoStatus.Information =
        NT_SUCCESS(irp->IoStatus.Status) ? context->urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    // Saved first, because context is freed before the device is used.
    KitFunction* device = context->device;
    ExFreePool(context->urb);
    ExFreePool(context);
    // Comes last because removal waits for outstanding requests; once the count drops, the device
    // may go away, so nothing below may touch it.
    device->DecrementOutstandingRequestCount();
    return STATUS_SUCCESS;
}

NTSTATUS KitDriver::AddDevice(PDEVICE_OBJECT physicalDevice) {
    // The lowest free slot wins, so a device that comes back after its predecessor is gone gets
    // unit 0 again.
    ULONG unit = 0;
    while (unit < 10 && units[unit]) ++unit;
    if (unit == 10) return STATUS_INSUFFICIENT_RESOURCES;
    KUnitizedName name(u"KITTEST", unit);
    NTSTATUS status;
    auto* device =
        KDevice::Construct<KitFunction>(DriverObject(), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                        DO_DIRECT_IO | DO_POWER_PAGABLE, &status, this, physicalDevice, unit);
    if (!device) return STATUS_INSUFFICIENT_RESOURCES;
    // Construct can hand back an object whose constructor failed part way, so its stored status is
    // checked separately and the object destroyed.
    if (!NT_SUCCESS(device->ConstructorStatus())) {
        status = device->ConstructorStatus();
        KDevice::Destroy(device);
        return status;
    }
    device->SetPowerState(PowerDeviceD0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- fixture

struct Request {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> buffer;
};

IO_COMPLETION_ROUTINE RequestDone;
NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->done = true;
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    // The IRP has just been freed, so the I/O manager must be told to stop working on it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class KitTest : public testing::Test {
  protected:
    std::unique_ptr<TestMachine> machine;
    // Shared with the simulated bus. Looping tests replace it before each Boot, so that no pass
    // inherits queued data or settings.
    std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;

    void SetUp() override { gOptions = {}; }
    void TearDown() override {
        // Drops a file left open by a failed assertion while the machine still exists.
        if (machine && machine->scope) Close();
    }

    void Boot(OsFlavour os) {
        machine.reset();  // the previous machine lets go of this thread first
        machine = std::make_unique<TestMachine>(os);
        // Has to be there before the driver is loaded, because DriverEntry reads it.
        machine->system->Registry().SetDword(win32::RegistryRoot::LocalMachine,
                                             "System\\CurrentControlSet\\Services\\kittest\\Parameters",
                                             "BreakOnEntry", 7);
        machine->kernel->RegisterDriverImage("kittest", &KDriver::Start<KitDriver>);
        machine->kernel->InstallDriver({"USB\\Vid_066F&Pid_3400", "kittest", {}, "Kit test device"});
        // An echo: each OUT transfer comes back reversed, 1 ms later.
        device->onOut = [d = device.get()](std::span<const uint8_t> data) {
            std::vector<uint8_t> echo(data.rbegin(), data.rend());
            d->port.QueueIn(0x82, echo, Milliseconds(1));
            return usb::OutResult::Accept;
        };
    }
    void PlugAndStart() {
        machine->bus->Plug(device);
        machine->Settle();
    }
    KitDriver* Driver() const {
        return static_cast<KitDriver*>(KDriver::DriverInstance(machine->kernel->Driver("kittest")));
    }
    // Null unless there is exactly one live instance, so tests check the result before using it. A
    // pointer kept across a removal dangles.
    KitFunction* Function() const {
        KitDriver* d = Driver();
        return d && d->live.size() == 1 ? d->live.front() : nullptr;
    }
    void Open() {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\KITTEST0");
        // A failed ASSERT leaves only this helper; the test itself goes on.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
    }
    void Close() {
        // Drops the reference taken in Open, which closes the handle. A removal held up by the
        // open handle can then finish.
        if (file) ObDereferenceObject(file);
        file = nullptr;
    }
    // Sends a request without waiting for it. When data is given, it must hold at least length
    // bytes.
    void Start(UCHAR major, Request& r, ULONG length, const std::vector<uint8_t>& data = {}) {
        r.buffer = data.empty() ? std::vector<uint8_t>(length) : data;
        LARGE_INTEGER offset{};
        // May go out of scope while the request is pending, because RequestDone ends completion
        // before the I/O manager would write to it.
        IO_STATUS_BLOCK ignored;
        PIRP irp = IoBuildAsynchronousFsdRequest(major, top, r.buffer.data(), length, &offset, &ignored);
        ASSERT_NE(irp, nullptr);
        IoSetCompletionRoutine(irp, RequestDone, &r, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
    }
    // Sleeps in 1 ms steps until the request completes, so it suits requests that are sure to
    // finish; for one that stays pending, use Start.
    Request Run(UCHAR major, ULONG length, const std::vector<uint8_t>& data = {}) {
        Request r;
        Start(major, r, length, data);
        while (!r.done) machine->scheduler.Sleep(Milliseconds(1));
        return r;
    }
};

// ---------------------------------------------------------------- tests

TEST_F(KitTest, DriverBindsActivatesAndMovesBulkDataBothWays) {
    for (OsFlavour os : {OsFlavour::WinXP, OsFlavour::Win98}) {
        SCOPED_TRACE(win32::OsName(os));
        // Each pass gets its own device, so received and the queued echoes start out empty.
        device = std::make_shared<TestDevice>();
        Boot(os);
        PlugAndStart();
        KitFunction* f = Function();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Driver()->breakOnEntry, 7u);
        EXPECT_EQ(f->State(), KPnpState::Started);
        EXPECT_EQ(f->activation, ActivateStatus::Success);
        EXPECT_EQ(f->descriptor.idProduct, 0x3400);
        EXPECT_EQ(f->iface.InterfaceClass(), 0xFF);
        EXPECT_TRUE(f->pipeA.IsOpen() && f->pipeB.IsOpen());
        EXPECT_EQ(f->pipeB.EndpointAddress(), 0x82);
        EXPECT_EQ(f->pipeB.MaximumTransferSize(), 16896u);
        EXPECT_EQ(f->pipeB.MaximumPacketSize(), 64);
        // The capabilities came from the stack below at start; the power state was told at AddDevice.
        EXPECT_EQ(f->Capabilities().DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(f->DetermineNewDevicePowerState(PowerSystemHibernate), PowerDeviceD3);
        EXPECT_EQ(machine->kernel->DevicePowerState(f->DeviceObject()), PowerDeviceD0);
        // The unit-numbered name and its link in the directory of the OS family.
        EXPECT_EQ(machine->kernel->LookupDevice("\\Device\\KITTEST0"), f->DeviceObject());
        const char* link = os == OsFlavour::Win98 ? "\\DosDevices\\KITTEST0" : "\\??\\KITTEST0";
        EXPECT_EQ(machine->kernel->LookupDevice(link), f->DeviceObject());
        EXPECT_EQ(KDriver::IsWindows98OrMe(), os == OsFlavour::Win98);

        Open();
        auto data = Pattern(100, 3);
        Request w = Run(IRP_MJ_WRITE, 100, data);
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.information, 100u);
        EXPECT_EQ(device->received.back(), data);
        Request r = Run(IRP_MJ_READ, 512);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.information, 100u);
        // The echo comes back reversed, which shows that the data went through the device and is
        // not a leftover of the write buffer.
        EXPECT_TRUE(std::equal(data.rbegin(), data.rend(), r.buffer.begin()));
        // A request longer than the pipe's maximum transfer goes out cut to it.
        Request big = Run(IRP_MJ_WRITE, 20000, Pattern(20000));
        EXPECT_EQ(big.information, 16896u);
        // Fetches the echo of the large write, so that it does not stay queued at the device.
        Run(IRP_MJ_READ, 16896);
        EXPECT_EQ(f->OutstandingRequestCount(), 0);
        Close();
        EXPECT_EQ(machine->Finish(), "");
    }
}

// Holds a read open while the device or its controller disappears. The read has to end with an
// error and no data, and the instance has to go once the handle is closed.
TEST_F(KitTest, RemovedCleanlyWithARequestOutstanding) {
    enum class How { Unplug, ControllerRemoved };
    struct Case {
        OsFlavour os;
        How how;
        NTSTATUS readStatus;
    };
    // The way of removal decides the status of the pending read: unplugging fails it in the bus,
    // while removing the controller cancels it. Both OS families agree on this.
    const Case cases[] = {
        {OsFlavour::WinXP, How::Unplug, STATUS_NO_SUCH_DEVICE},
        {OsFlavour::Win98, How::Unplug, STATUS_NO_SUCH_DEVICE},
        {OsFlavour::WinXP, How::ControllerRemoved, STATUS_CANCELLED},
        {OsFlavour::Win98, How::ControllerRemoved, STATUS_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << win32::OsName(c.os) << " " << static_cast<int>(c.how));
        device = std::make_shared<TestDevice>();
        Boot(c.os);
        PlugAndStart();
        ASSERT_NE(Function(), nullptr);
        Open();
        Request pending;
        // Nothing was written, so there is no echo to satisfy the read.
        Start(IRP_MJ_READ, pending, 64);  // the device never answers
        machine->Settle();
        EXPECT_FALSE(pending.done);
        EXPECT_EQ(Function()->OutstandingRequestCount(), 1);
        PDEVICE_OBJECT pdo = machine->kernel->FindDevice("USB\\Vid_066F&Pid_3400");
        // Open handles are allowed under these options, so it is the pending read that makes the
        // driver refuse.
        EXPECT_EQ(machine->kernel->RequestRemoval(pdo), STATUS_DEVICE_BUSY);

        if (c.how == How::Unplug) {
            machine->bus->Unplug(1);
        } else {
            machine->kernel->RemoveRootDevice(machine->controller);
        }
        machine->Settle();
        ASSERT_TRUE(pending.done);
        EXPECT_EQ(pending.status, c.readStatus);
        EXPECT_EQ(pending.information, 0u);
        if (c.os == OsFlavour::WinXP) {
            // Surprise-removed, waiting for its handle to close: new requests are refused.
            ASSERT_NE(Function(), nullptr);
            EXPECT_TRUE(Function()->IsRemoving());
            EXPECT_EQ(Run(IRP_MJ_READ, 64).status, STATUS_DELETE_PENDING);
        }
        Close();
        machine->Settle();
        // The driver itself may have been unloaded with its last device, in which case there is no
        // instance list to look at.
        EXPECT_TRUE(Driver() == nullptr || Driver()->live.empty());
        EXPECT_EQ(machine->kernel->LookupDevice("\\Device\\KITTEST0"), nullptr);
        EXPECT_EQ(machine->Finish(), "");
    }
}

// Separates the two reasons for refusing a stop or removal query: a request in progress, which
// counts under both policies, and an open handle, which counts only under the standard one.
TEST_F(KitTest, QueriesAreRefusedWhileAnotherRequestIsInProgress) {
    for (bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard policies" : "open handles allowed");
        device = std::make_shared<TestDevice>();
        Boot(OsFlavour::WinXP);
        // Set before plugging, because the constructor of KitFunction reads it once.
        gOptions.standardPolicies = standard;
        PlugAndStart();
        Open();
        PDEVICE_OBJECT pdo = machine->kernel->FindDevice("USB\\Vid_066F&Pid_3400");
        Request pending;
        Start(IRP_MJ_READ, pending, 64);
        machine->Settle();
        EXPECT_EQ(machine->kernel->RequestRestart(pdo), STATUS_DEVICE_BUSY);
        EXPECT_EQ(machine->kernel->RequestRemoval(pdo), STATUS_DEVICE_BUSY);
        // Completes the pending read with 10 of its 64 bytes; BuildBulkTransfer accepts short
        // transfers by default.
        device->port.QueueIn(0x82, Pattern(10));
        machine->Settle();
        EXPECT_EQ(pending.information, 10u);
        // Nothing in progress: only the standard policy still minds the open handle.
        NTSTATUS expected = standard ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
        EXPECT_EQ(machine->kernel->RequestRestart(pdo), expected);
        if (!standard) {
            ASSERT_NE(Function(), nullptr);
            EXPECT_TRUE(Function()->IsStarted());
            // The restart deactivated and reactivated the configuration, so a successful write
            // through the old handle shows that the pipes were bound again.
            EXPECT_EQ(Run(IRP_MJ_WRITE, 6, Pattern(6)).status, STATUS_SUCCESS);
        }
        Close();
        EXPECT_EQ(machine->Finish(), "");
    }
}

TEST_F(KitTest, SystemSleepBecomesDevicePowerThroughTheCapabilities) {
    Boot(OsFlavour::WinXP);
    PlugAndStart();
    KitFunction* f = Function();
    ASSERT_NE(f, nullptr);
    PDEVICE_OBJECT fdo = f->DeviceObject();
    // Takes effect although the device is already running, since OnQueryPower reads the option on
    // each query.
    gOptions.vetoSleep = true;
    EXPECT_EQ(machine->kernel->SetSystemPower(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    // A refused query must leave the device at full power.
    EXPECT_EQ(machine->kernel->DevicePowerState(fdo), PowerDeviceD0);
    gOptions.vetoSleep = false;
    EXPECT_EQ(machine->kernel->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    machine->Settle();
    EXPECT_EQ(machine->kernel->DevicePowerState(fdo), f->Capabilities().DeviceState[PowerSystemSleeping3]);
    EXPECT_EQ(f->CurrentDevicePowerState(), PowerDeviceD3);
    EXPECT_EQ(machine->kernel->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    machine->Settle();
    // Waking the system must bring the device back to full power without a restart.
    EXPECT_EQ(f->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_EQ(machine->Finish(), "");
}

TEST_F(KitTest, ActivationOutcomes) {
    struct Case {
        const char* name;
        bool thirdEndpoint;
        bool fixed;
        UCHAR fixedIn;
        ULONG bytes;
        ActivateStatus expected;
        bool started;
    };
    // In the 0x85 case the device's 0x82 pipe has no object and the object for 0x85 has no pipe;
    // the second finding is the one reported. In the last case 9 bytes cover just the
    // configuration header, so no interface is found.
    const Case cases[] = {
        {"pipes from the descriptors", false, false, 0x82, 1024, ActivateStatus::Success, true},
        {"fixed endpoint addresses", false, true, 0x82, 1024, ActivateStatus::Success, true},
        {"a pipe without a pipe object", true, false, 0x82, 1024, ActivateStatus::PipeObjectMissing, true},
        {"a fixed endpoint the device lacks", false, true, 0x85, 1024, ActivateStatus::EndpointNotFound,
         false},
        {"descriptor cut before the interface", false, false, 0x82, 9, ActivateStatus::InterfaceNotFound,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = std::make_shared<TestDevice>();
        // Differs from the 0 a KUsbInterface starts with, so the check below proves that the value
        // came from the device.
        device->subClass = 1;
        device->thirdEndpoint = c.thirdEndpoint;
        Boot(OsFlavour::WinXP);
        gOptions.fixedEndpoints = c.fixed;
        gOptions.fixedIn = c.fixedIn;
        gOptions.activateBytes = c.bytes;
        PlugAndStart();
        // Read from the global, because two of the cases fail to start and may leave no instance
        // to ask.
        EXPECT_EQ(gLastActivation, c.expected) << ActivateStatusName(gLastActivation);
        auto info = machine->kernel->Device(machine->kernel->FindDevice("USB\\Vid_066F&Pid_3400"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->state == nt::DeviceState::Started, c.started) << nt::DeviceStateName(info->state);
        // Bound either way, the interface knows its class, subclass and protocol once activated.
        if (c.started) {
            KitFunction* f = Function();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->iface.InterfaceClass(), 0xFF);
            EXPECT_EQ(f->iface.InterfaceSubClass(), 1);
        }
        EXPECT_EQ(machine->Finish(), "");
    }
}

TEST_F(KitTest, ReenumeratedDeviceGetsANewInstanceThatSeesTheNewDescriptors) {
    Boot(OsFlavour::WinXP);
    PlugAndStart();
    KitFunction* first = Function();
    ASSERT_NE(first, nullptr);
    // Copied now, as first is destroyed when the device drops off the bus.
    int firstSerial = first->serial;
    EXPECT_EQ(first->iface.InterfaceSubClass(), 0);
    EXPECT_EQ(first->descriptor.bcdDevice, 0x0100);

    // As a device booting other firmware.
    device->subClass = 1;
    device->bcdDevice = 0x0001;
    device->port.Reenumerate(Milliseconds(100));
    // Longer than the 100 ms the device stays away, so the new instance has been started by the
    // next line.
    machine->Settle(Milliseconds(200));
    KitFunction* second = Function();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->serial, firstSerial);
    // Unit 0 again shows that the old instance gave up its slot before the new one was added.
    EXPECT_EQ(second->unit, 0u);
    EXPECT_EQ(second->iface.InterfaceSubClass(), 1);
    EXPECT_EQ(second->descriptor.bcdDevice, 0x0001);
    EXPECT_TRUE(second->IsStarted());
    auto info = machine->kernel->Device(machine->kernel->FindDevice("USB\\Vid_066F&Pid_3400"));
    // The revision in the hardware ID is bcdDevice as four digits: 0x0001 gives Rev_0001.
    EXPECT_EQ(info->hardwareIds.front(), "USB\\Vid_066F&Pid_3400&Rev_0001");
    EXPECT_EQ(machine->Finish(), "");
}

}  // namespace
