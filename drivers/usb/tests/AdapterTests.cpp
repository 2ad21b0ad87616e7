// The adapter device: its PnP answers, its translator, the registration's release at stop and removal in both
// OS families, and power: the adapter's quiet-time rule and the miniport's power callback.
#include <cstring>

#include "DriverTestSupport.h"

namespace drvtest {
namespace {

using namespace drivers::usb;
using drivers::usb::detail::UsbPlayerDevice;

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP any
// further, so Send still owns it afterwards and can read the status and free it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a PnP or power request to a device as the PnP and power managers would, and waits for it.
template <class Setup>
NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, Setup setup, ULONG_PTR* information = nullptr,
              ULONG_PTR initialInformation = 0) {
    // The count covers the stack locations of the target and the devices below it. Send needs none
    // for itself, since it only fills the next location.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // A driver that does not know a request leaves its status alone, so this start value lets a
    // test tell an untouched request from one that was answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = initialInformation;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    setup(next);
    // The event lives on this stack frame, so Send must not return before SignalDone has run. It
    // waits when the call is pending; with any other result the routine has already run.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The result comes from the IRP and not from IoCallDriver, whose return value may be just
    // STATUS_PENDING. The IRP is still valid here because SignalDone held it back.
    NTSTATUS status = irp->IoStatus.Status;
    // For queries answered with a pool block this is its address. Freeing the IRP does not free
    // the block, so the caller must pass it to ExFreePool.
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Only asks whether the device would accept the first sleeping state. No set request follows, so
// the device's power state is not meant to change and the query can be repeated.
NTSTATUS QueryPower(PDEVICE_OBJECT device) {
    return Send(device, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = SystemPowerState;
        s->Parameters.Power.State.SystemState = PowerSystemSleeping1;
    });
}

// A Kvusb machine whose adapter devices are started by the miniport's stand-in. Windows 98 installs that
// pair; on the NT family the test installs it.
std::unique_ptr<Machine> AdapterMachine(OsFlavour os) {
    auto m = std::make_unique<Machine>(os, true);
    // Windows Me is not of the NT family and gets no driver pair here, so a test that runs on it
    // has to install the pair itself before plugging a player.
    if (m->kernel->IsNt()) {
        m->kernel->InstallDriver({"USB\\Vid_066F&Pid_3400", kKvusbService, {}, "player"});
        m->kernel->InstallDriver({kAdapterDeviceId, kMiniportService, {}, "adapter"});
    }
    return m;
}

// Goes from the unit number in the device name to the function device's record, and from there to
// its adapter. The result is null both when the unit has no device and when its adapter has been
// deleted.
UsbPlayerDevice* AdapterOf(Machine& m, int unit = 0) {
    UsbPlayerDevice* f = m.Record("VOLA440u" + std::to_string(unit));
    return f ? f->adapter : nullptr;
}

// ---------------------------------------------------------------- PnP answers

TEST(AdapterTest, PnpAnswersAsTheSystemSeesThem) {
    for (OsFlavour os : {OsFlavour::Win98, OsFlavour::WinXP}) {
        SCOPED_TRACE(win32::OsName(os));
        auto m = AdapterMachine(os);
        // Two players are needed to see that the port ranges differ and that equal instance ids do
        // not clash.
        m->Plug(MakePlayer(Boot::VendorProtocol));
        m->Plug(MakePlayer(Boot::VendorProtocol));
        std::vector<nt::DeviceInfo> adapters = m->Adapters();
        ASSERT_EQ(adapters.size(), 2u);
        std::vector<LONGLONG> ports;
        for (const auto& a : adapters) {
            EXPECT_EQ(a.state, nt::DeviceState::Started);
            EXPECT_EQ(a.service, kMiniportService);
            EXPECT_EQ(a.hardwareIds, std::vector<std::string>{kAdapterDeviceId});
            EXPECT_EQ(a.compatibleIds, std::vector<std::string>{kAdapterDeviceId});
            // Both adapters report the same instance id. Their instance paths still differ, as
            // checked after the loop, because the parent is part of the path.
            EXPECT_EQ(a.instanceId, "0000");
            EXPECT_EQ(a.description, "Vantrel VRZ-OLA 440 SCSI Host Adapter");
            ASSERT_EQ(a.rawResources.size(), 1u);
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& port = a.rawResources[0];
            EXPECT_EQ(port.Type, CmResourceTypePort);
            EXPECT_EQ(port.ShareDisposition, CmResourceShareShared);
            EXPECT_EQ(port.Flags, 0x11);
            EXPECT_EQ(port.u.Port.Length, 4u);
            LONGLONG start;  // the resource records are packed: no reference to the 8-byte field
            std::memcpy(&start, &port.u.Port.Start, sizeof start);
            ports.push_back(start);
            ASSERT_EQ(a.translatedResources.size(), 1u);
            // The whole descriptor must match byte for byte, since the adapter's translator is an
            // identity mapping.
            EXPECT_EQ(std::memcmp(&a.translatedResources[0], &port, sizeof port), 0);
            EXPECT_EQ(a.capabilities.Address, 0xFFFFFFFFu);
            GUID bus{};
            ULONG length = 0;
            ASSERT_EQ(IoGetDeviceProperty(a.pdo, DevicePropertyBusTypeGuid, sizeof bus, &bus, &length),
                      STATUS_SUCCESS);
            EXPECT_EQ(bus.Data1, 0xA441A6E1u);
            ULONG legacy = 0;
            ASSERT_EQ(
                IoGetDeviceProperty(a.pdo, DevicePropertyLegacyBusType, sizeof legacy, &legacy, &length),
                STATUS_SUCCESS);
            EXPECT_EQ(legacy, static_cast<ULONG>(Isa));
        }
        // Sorting keeps the check independent of the order in which the adapters are listed. Each
        // range is 4 ports long, so 0x130 covers 0x130 to 0x133 and the second adapter follows
        // directly at 0x134.
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, (std::vector<LONGLONG>{0x130, 0x134}));
        EXPECT_NE(adapters[0].instancePath, adapters[1].instancePath) << "told apart by their parents";
        EXPECT_EQ(AdapterOf(*m)->interfaceReferences, 0) << "the PnP manager gave its translator back";
        EXPECT_EQ(m->Finish(), "");
    }
}

// Sends the requests straight to the adapter's physical device object, so that the raw answers,
// their sizes and their ownership can be checked, and not just what the PnP manager made of them.
TEST(AdapterTest, AnswersItsOwnRequests) {
    auto m = AdapterMachine(OsFlavour::Win98);
    m->Plug(MakePlayer(Boot::VendorProtocol));
    UsbPlayerDevice* adapter = AdapterOf(*m);
    ASSERT_NE(adapter, nullptr);
    PDEVICE_OBJECT pdo = adapter->DeviceObject();
    // Each Send given this variable overwrites it, so a returned block has to be checked and freed
    // before the next request.
    ULONG_PTR info = 0;

    // The hardware ids: one string and the list's terminator, 62 bytes.
    ASSERT_EQ(Send(
                  pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID,
                  [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryHardwareIDs; }, &info),
              STATUS_SUCCESS);
    auto* ids = reinterpret_cast<PWSTR>(info);
    EXPECT_EQ(nt::Narrow(ids), kAdapterDeviceId);
    // The string has 29 characters, its terminator is at index 29 and the list's terminator at
    // index 30. That makes 31 wide characters of 2 bytes, or 62 bytes.
    EXPECT_EQ(wcslen(ids), 29u);
    EXPECT_EQ(ids[30], 0);
    ExFreePool(ids);
    // An answer already there is kept.
    EXPECT_EQ(Send(
                  pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT,
                  [](PIO_STACK_LOCATION s) {
                      s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
                  },
                  &info, 0x1234),
              STATUS_SUCCESS);
    // The value 0x1234 went in as the initial information and is only a marker, so it must not be
    // followed or freed.
    EXPECT_EQ(info, 0x1234u);

    ASSERT_EQ(Send(
                  pdo, IRP_MJ_PNP, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, [](PIO_STACK_LOCATION) {}, &info),
              STATUS_SUCCESS);
    auto* req = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(info);
    // The size is 32 bytes of list header, 8 bytes of the one alternative's version, revision and
    // count, and 32 bytes for its single descriptor: 72 in all.
    EXPECT_EQ(req->ListSize, 72u);
    EXPECT_EQ(req->InterfaceType, Isa);
    EXPECT_EQ(req->AlternativeLists, 1u);
    EXPECT_EQ(req->List[0].Version, 1);
    EXPECT_EQ(req->List[0].Count, 1u);
    const IO_RESOURCE_DESCRIPTOR& d = req->List[0].Descriptors[0];
    EXPECT_EQ(d.Type, CmResourceTypePort);
    EXPECT_EQ(d.Flags, 0x11);
    EXPECT_EQ(d.u.Port.Length, 4u);
    // A length and an alignment of 4 fit the ranges handed out in the test above, which start at
    // 0x130 and 0x134.
    EXPECT_EQ(d.u.Port.Alignment, 4u);
    EXPECT_EQ(d.u.Port.MaximumAddress.QuadPart, 0xFFFF);
    ExFreePool(req);

    // The capabilities keep only LockSupported, DockDevice, RawDeviceOK, HardwareDisabled and NonDynamic of
    // the low flags.
    DEVICE_CAPABILITIES caps;
    // Starting from all ones shows what the driver does to each field: a zero bit was cleared by
    // it, and a field that is still all ones was left alone.
    std::memset(&caps, 0xFF, sizeof caps);
    ASSERT_EQ(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                   [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    ULONG flags;
    // The flags are bit-fields and have no address of their own. They begin at offset 4, after the
    // 2-byte Size and the 2-byte Version, so the whole word is copied from there.
    std::memcpy(&flags, reinterpret_cast<PUCHAR>(&caps) + 4, sizeof flags);
    // The five kept bits are 0x4, 0x20, 0x100, 0x4000 and 0x8000, which add up to 0xC124. The
    // upper 16 bits stay set as they were filled in.
    EXPECT_EQ(flags, 0xFFFFC124u);
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu) << "kept";
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
    // The field held 0xFFFFFFFF before the request, so a zero proves that the driver wrote it.
    EXPECT_EQ(caps.D3Latency, 0u);

    // The translator: identity, with its references counted.
    TRANSLATOR_INTERFACE translator{};
    ASSERT_EQ(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
                   [&](PIO_STACK_LOCATION s) {
                       s->Parameters.QueryInterface.InterfaceType = &GUID_TRANSLATOR_INTERFACE_STANDARD;
                       s->Parameters.QueryInterface.Size = sizeof translator;
                       s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&translator);
                   }),
              STATUS_SUCCESS);
    // The interface is handed out with one reference already taken for the asker, who must give it
    // back through InterfaceDereference.
    EXPECT_EQ(adapter->interfaceReferences, 1);
    // The source is the port range the adapter was really given, while the target starts zeroed,
    // so an equal result can only come from the translator's copy.
    CM_PARTIAL_RESOURCE_DESCRIPTOR source = m->Adapters()[0].rawResources[0], target{};
    IO_RESOURCE_DESCRIPTOR alternative{};
    EXPECT_EQ(translator.TranslateResources(translator.Context, &source, TranslateChildToParent, 1,
                                            &alternative, pdo, &target),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&source, &target, sizeof source), 0);
    // The alternative went in zeroed, so these values were written by the translation call. The
    // next call uses this descriptor as its input, which fixes the order of the two.
    EXPECT_EQ(alternative.Flags, 0x11);
    EXPECT_EQ(alternative.u.Port.MaximumAddress.QuadPart, 0xFFFF);
    ULONG count = 0;
    PIO_RESOURCE_DESCRIPTOR copy = nullptr;
    // The answer is a count and a new pool block of that many descriptors. The caller owns the
    // block and frees it.
    EXPECT_EQ(translator.TranslateResourceRequirements(translator.Context, &alternative, pdo, &count, &copy),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(copy, &alternative, sizeof alternative), 0);
    ExFreePool(copy);
    translator.InterfaceDereference(translator.Context);
    EXPECT_EQ(adapter->interfaceReferences, 0);

    GUID other{};
    EXPECT_EQ(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
                   [&](PIO_STACK_LOCATION s) { s->Parameters.QueryInterface.InterfaceType = &other; }),
              STATUS_NOT_SUPPORTED)
        << "another interface keeps the request's status";
    // Unlike the unknown interface above, these two requests have their status overwritten with a
    // failure.
    EXPECT_EQ(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE, [](PIO_STACK_LOCATION) {}),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(pdo, IRP_MJ_SYSTEM_CONTROL, 0, [](PIO_STACK_LOCATION) {}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m->Finish(), "");
}

// The subclass is not set directly but follows from what the player runs. The first two cases
// differ only in whether the DCC is running, and that alone turns SurpriseRemovalOK from 1 to 0.
TEST(AdapterTest, FunctionDeviceAnswersCapabilitiesItselfWhileTheSubclassIsZero) {
    struct Case {
        const char* name;
        OsFlavour os;
        Boot boot;
        bool dcc;
        const char* hardwareId;
        ULONG surpriseRemovalOk;
        // Whether the reported UINumber is 0xFFFFFFFF, the value that stands for no number. Of
        // these cases only the KvMp3Rec one expects it.
        bool hidesUiNumber;
    };
    const Case cases[] = {
        {"Kvusb, DCC loader", OsFlavour::Win98, Boot::VendorProtocol, false, "USB\\Vid_066F&Pid_3400", 1,
         false},
        {"Kvusb, DCC running: the stack below answers", OsFlavour::Win98, Boot::VendorProtocol, true,
         "USB\\Vid_066F&Pid_3400", 0, false},
        {"KvMp3Rec", OsFlavour::WinXP, Boot::BootRom, false, "USB\\Vid_066F&Pid_3400&Rev_0000", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.os);
        // PlugDccPlayer supplies its own player, so the case's boot value is not used on this
        // path.
        if (c.dcc) {
            PlugDccPlayer(m);
        } else {
            m.Plug(MakePlayer(c.boot));
        }
        auto info = m.kernel->Device(m.kernel->FindDevice(c.hardwareId));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->capabilities.SurpriseRemovalOK, c.surpriseRemovalOk);
        EXPECT_EQ(info->capabilities.UINumber == 0xFFFFFFFF, c.hidesUiNumber);
        EXPECT_EQ(m.Finish(), "");
    }
}

// ---------------------------------------------------------------- registration, stop and removal

struct Registered {
    PVOID link, media, card;
};

// As the miniport registers: its link context is also the power callback's context.
Registered ClaimAndRegister(KernelClient& miniport, PKV_POWER_CALLBACK callback = nullptr) {
    PDEVICE_OBJECT adapter = nullptr;
    ULONG unit = 0;
    // The buffer holds the addresses of two locals for the driver to fill, so both must outlive
    // the request.
    KV_DEVICE_AND_UNIT slots{&adapter, &unit};
    EXPECT_EQ(miniport.Ioctl(IOCTL_KV_CLAIM_ADAPTER, &slots, sizeof slots, &slots, sizeof slots),
              STATUS_SUCCESS);
    Registered r{MakeContext(1), MakeContext(6), MakeContext(2)};
    KV_REGISTRATION block{reinterpret_cast<PVOID>(1), callback, r.link, r.link, r.media, r.card};
    EXPECT_EQ(miniport.Ioctl(IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0), STATUS_SUCCESS);
    return r;
}

constexpr ULONG kContextTag = 0x74736554;
// Each of the three blocks counts as one allocation plus as many as its MakeContext argument: 3 +
// 1 + 6 + 2 = 12. Changing an argument in ClaimAndRegister means changing this sum too.
constexpr size_t kContextAllocations = 3 + 1 + 6 + 2;

TEST(AdapterLifecycleTest, StopReleasesTheContextsOnWindows98AndDropsTheClaimEverywhere) {
    struct Case {
        OsFlavour os;
        bool registerAgain;  // the restarted miniport registers new blocks
    };
    const Case cases[] = {{OsFlavour::Win98, true},
                          {OsFlavour::WinMe, true},
                          {OsFlavour::WinXP, true},
                          {OsFlavour::WinXP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << win32::OsName(c.os) << (c.registerAgain ? " registered again" : ""));
        auto m = AdapterMachine(c.os);
        // AdapterMachine installs the pair on the NT family only, so it is added here for Windows
        // Me, before the player is plugged.
        if (c.os == OsFlavour::WinMe) {
            m->kernel->InstallDriver({"USB\\Vid_066F&Pid_3400", kKvusbService, {}, "player"});
            m->kernel->InstallDriver({kAdapterDeviceId, kMiniportService, {}, "adapter"});
        }
        m->Plug(MakePlayer(Boot::VendorProtocol));
        {
            KernelClient miniport(u"\\Device\\VOLA440u0");
            ClaimAndRegister(miniport);
            EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), kContextAllocations);
            UsbPlayerDevice* adapter = AdapterOf(*m);
            // A restart stops the device and starts it again without deleting it, so the adapter
            // pointer stays usable for the checks below.
            ASSERT_EQ(m->kernel->RequestRestart(adapter->DeviceObject()), STATUS_SUCCESS);
            // Windows 98 and Me release the blocks at the stop. On Windows XP all 12 allocations
            // are still there afterwards.
            const bool released = c.os != OsFlavour::WinXP;
            EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), released ? 0u : kContextAllocations);
            // The first two entries are cleared on every system, even where the blocks are kept.
            // Entry 3 is the one that shows whether blocks are still held.
            EXPECT_EQ(adapter->registration[0], 0u);
            EXPECT_EQ(adapter->registration[1], 0u);
            EXPECT_EQ(adapter->registration[3] != 0, !released)
                << "the NT family keeps the blocks until removal";
            if (c.registerAgain) {
                // The stop dropped the claim: the restarted miniport claims the device again.
                ClaimAndRegister(miniport);
                // On Windows XP the 12 old allocations are still live when the new 12 arrive, so a
                // count of 12 and not 24 shows that the old ones were released. On Windows 98 and
                // Me the count rises from 0.
                EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), kContextAllocations)
                    << "a new registration lets go of the blocks it replaces";
            } else {
                // Without a new registration the kept blocks belong to no active registration, and
                // the removal is what has to find and release them.
                ASSERT_EQ(m->kernel->RequestRemoval(adapter->DeviceObject()), STATUS_SUCCESS);
                EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), 0u)
                    << "the removal releases the blocks a stop left, registered or not";
            }
        }
        EXPECT_EQ(m->Finish(), "");
    }
}

TEST(AdapterLifecycleTest, RemovalDeletesOnWindows98AndOnTheNtFamilyOnlyAfterASurpriseRemoval) {
    for (OsFlavour os : {OsFlavour::Win98, OsFlavour::WinXP}) {
        SCOPED_TRACE(win32::OsName(os));
        auto m = AdapterMachine(os);
        m->Plug(MakePlayer(Boot::VendorProtocol));
        UsbPlayerDevice* function = m->Record("VOLA440u0");
        {
            KernelClient miniport(u"\\Device\\VOLA440u0");
            ClaimAndRegister(miniport);
        }
        // Taken before the removal so that it can be compared afterwards. On Windows 98 the device
        // is then deleted, so the pointer must not be followed there; on Windows XP the device
        // lives on and its fields are read.
        UsbPlayerDevice* adapter = function->adapter;
        ASSERT_EQ(m->kernel->RequestRemoval(adapter->DeviceObject()), STATUS_SUCCESS);
        EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), 0u);
        if (os == OsFlavour::Win98) {
            // The function device has to forget the pointer, the device object and the claim
            // together, or the next bus-relations query would not find a clean slot for a new
            // adapter.
            EXPECT_EQ(function->adapter, nullptr);
            EXPECT_EQ(function->adapterDevice, nullptr);
            EXPECT_EQ(function->adapterClaimed, 0);
            // The next bus-relations query makes a new adapter device.
            IoInvalidateDeviceRelations(function->PhysicalDevice(), BusRelations);
            // IoInvalidateDeviceRelations only requests the query and returns, so the new adapter
            // exists only after the machine has settled.
            m->Settle();
            ASSERT_NE(function->adapter, nullptr);
            EXPECT_NE(function->adapter, adapter);
            ASSERT_EQ(m->Adapters().size(), 1u);
            EXPECT_EQ(m->Adapters()[0].state, nt::DeviceState::Started);
        } else {
            EXPECT_EQ(function->adapter, adapter) << "kept, to be deleted by the next removal";
            EXPECT_EQ(adapter->surpriseRemoved, 1);
            // The claim stays with the kept device, although its contexts have already been
            // released.
            EXPECT_EQ(function->adapterClaimed, 1);
        }
        EXPECT_EQ(m->Finish(), "");
    }
}

// When the parent goes away, both families end in the same state, unlike the removal of the
// adapter alone in the test above.
TEST(AdapterLifecycleTest, UnpluggingThePlayerDeletesTheAdapterAndReleasesItsContexts) {
    for (OsFlavour os : {OsFlavour::Win98, OsFlavour::WinXP}) {
        SCOPED_TRACE(win32::OsName(os));
        auto m = AdapterMachine(os);
        int port = m->Plug(MakePlayer(Boot::VendorProtocol));
        {
            KernelClient miniport(u"\\Device\\VOLA440u0");
            ClaimAndRegister(miniport);
        }
        m->bus->Unplug(port);
        // The removal of the stack runs after the unplug, so the counts and names are checked only
        // once it has finished.
        m->Settle();
        EXPECT_EQ(LiveAllocationsTagged(*m->kernel, kContextTag), 0u);
        EXPECT_TRUE(m->Adapters().empty());
        EXPECT_EQ(m->kernel->LookupDevice("\\Device\\VOLA440u0"), nullptr);
        EXPECT_EQ(m->Finish(), "");
    }
}

// ---------------------------------------------------------------- power

TEST(AdapterPowerTest, RefusesToSleepWithinOneSecondOfATransfer) {
    struct Case {
        const char* name;
        sim::VTime wait;
        bool lastIoAhead;  // the clock reads earlier than lastIoTime
        NTSTATUS expected;
    };
    // The limit is inclusive: a difference of exactly one second still refuses and one tick more
    // is accepted. In the last case 2 seconds pass but lastIoTime is moved 5 seconds on, so it
    // lies 3 seconds ahead of the clock, and that counts as too recent.
    const Case cases[] = {
        {"exactly one second", Seconds(1), false, STATUS_UNSUCCESSFUL},
        {"one tick more", Seconds(1) + 1, false, STATUS_SUCCESS},
        {"two seconds", Seconds(2), false, STATUS_SUCCESS},
        {"the clock reads earlier", Seconds(2), true, STATUS_UNSUCCESSFUL},
    };
    auto m = AdapterMachine(OsFlavour::Win98);
    m->Plug(MakePlayer(Boot::VendorProtocol));
    UsbPlayerDevice* function = m->Record("VOLA440u0");
    PDEVICE_OBJECT top = IoGetAttachedDevice(function->adapterDevice);
    {
        KernelClient miniport(u"\\Device\\VOLA440u0");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Longer than a command, so that none waits for a read the DCC loader would never answer.
            KernelOp write;
            miniport.Start(IRP_MJ_WRITE, write, 100, std::vector<uint8_t>(100, 0x30));
            const sim::VTime issued = m->scheduler.Now();
            // The wait is measured from the moment the write was issued and runs on virtual time,
            // which is what makes a difference of a single tick testable.
            m->scheduler.Sleep(issued + c.wait - m->scheduler.Now());
            // The operation is local to this pass of the loop and must be finished before it goes
            // out of scope.
            ASSERT_TRUE(write.done);
            if (c.lastIoAhead) function->lastIoTime += Seconds(5);
            EXPECT_EQ(QueryPower(top), c.expected);
        }
        // The power manager asks every device: the adapter vetoes a sleep right after a transfer.
        miniport.Run(IRP_MJ_WRITE, 100, std::vector<uint8_t>(100, 0x30));
        EXPECT_EQ(m->kernel->SetSystemPower(PowerSystemSleeping1), STATUS_UNSUCCESSFUL);
    }
    EXPECT_EQ(m->Finish(), "");
}

struct PowerCall {
    PVOID context;
    DEVICE_POWER_STATE state;
};
// The callback is a plain function pointer and its context is the registered link block, so the
// calls are recorded in a global. The test clears it before each pass.
std::vector<PowerCall> gPowerCalls;
VOID RecordPowerCall(PVOID context, DEVICE_POWER_STATE state) { gPowerCalls.push_back({context, state}); }

TEST(AdapterPowerTest, TheMiniportHearsOfLessPowerAtTheQueryAndOfMorePowerAtTheSet) {
    for (bool withCallback : {true, false}) {
        SCOPED_TRACE(withCallback ? "callback" : "no callback");
        gPowerCalls.clear();
        auto m = AdapterMachine(OsFlavour::Win98);
        m->Plug(MakePlayer(Boot::VendorProtocol));
        UsbPlayerDevice* function = m->Record("VOLA440u0");
        PVOID context = nullptr;
        {
            KernelClient miniport(u"\\Device\\VOLA440u0");
            context = ClaimAndRegister(miniport, withCallback ? RecordPowerCall : nullptr).link;
        }
        // Two seconds exceed the one-second quiet time, so the adapter does not refuse the sleep
        // that follows.
        m->Settle(Seconds(2));
        ASSERT_EQ(m->kernel->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        m->Settle();
        // The expected state is read from the function device's own capabilities, so the test does
        // not depend on which state the stack below maps this sleep to.
        const DEVICE_POWER_STATE asleep = function->Capabilities().DeviceState[PowerSystemSleeping3];
        // Checked in both passes: the state is recorded even when no callback is registered.
        EXPECT_EQ(function->lastNotifiedPowerState, static_cast<ULONG>(asleep));
        ASSERT_EQ(m->kernel->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        m->Settle();
        EXPECT_EQ(function->lastNotifiedPowerState, static_cast<ULONG>(PowerDeviceD0));
        if (withCallback) {
            // Going to sleep and waking each bring a query and a set, yet only two calls arrive:
            // one for the lower state and one for the return to D0. A second call for the same
            // state would fail here.
            ASSERT_EQ(gPowerCalls.size(), 2u);
            EXPECT_EQ(gPowerCalls[0].state, asleep);
            EXPECT_EQ(gPowerCalls[1].state, PowerDeviceD0);
            EXPECT_EQ(gPowerCalls[0].context, context);
        } else {
            EXPECT_TRUE(gPowerCalls.empty());
        }
        EXPECT_EQ(m->Finish(), "");
    }
}

}  // namespace
}  // namespace drvtest
