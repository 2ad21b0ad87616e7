// The PnP and power managers with the test bus and the test function driver.

#include "TestWorld.h"

namespace nttest {
namespace {

using sim::Milliseconds;
using sim::Seconds;

// Keeps the log lines of one device and strips its path from them; lines of other devices are
// dropped. The space added to the path makes the match exact: a path ending in "&1" does not pick
// up lines of one ending in "&10".
std::vector<std::string> WithoutPath(const std::vector<std::string>& lines, const std::string& path) {
    std::vector<std::string> r;
    for (const auto& l : lines) {
        if (l.rfind(path + " ", 0) == 0) r.push_back(l.substr(path.size() + 1));
    }
    return r;
}

// Position of the first line at or after from that contains part, or lines.size() if there is
// none. A result below size() therefore means found, and a missing line ranks behind those
// present.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& part, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) return i;
    }
    return lines.size();
}

// Adds nothing to the machine and plugs no device, so each test can set its switches and child
// configuration before the bus starts.
class PnpTest : public MachineTest {};

// Checks the ranking twice: by asking MatchDriver directly, then through the enumeration of a real
// child.
TEST_F(PnpTest, DriversMatchByHardwareIdBeforeCompatibleIdAndEarlierIdFirst) {
    kernel.InstallDriver({"X\\COMPAT", "compatsvc"});
    kernel.InstallDriver({"X\\HW2", "hw2svc"});
    kernel.InstallDriver({"X\\HW3", "hw3svc"});
    // One question to MatchDriver; an empty service stands for no matching driver.
    struct Case {
        std::vector<std::string> hardware, compatible;
        std::string service;
    };
    // In the first case X\HW1 has no driver and X\HW2 has, so hw2svc is chosen before the
    // compatible ids are looked at. In the third, hw3svc wins although hw2svc was installed
    // earlier: the order of the device's ids counts, not that of installation.
    const Case cases[] = {
        {{"X\\HW1", "X\\HW2"}, {"X\\COMPAT"}, "hw2svc"},   // a later hardware id beats any compatible id
        {{"X\\HW1"}, {"X\\COMPAT"}, "compatsvc"},
        {{"X\\HW3", "X\\HW2"}, {}, "hw3svc"},              // earlier in the list first
        {{"x\\hw2"}, {}, "hw2svc"},                        // without case
        {{"X\\HW1"}, {"X\\HW1"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kernel.MatchDriver(c.hardware, c.compatible), c.service) << c.hardware[0];

    // The same ranking when a device is enumerated: its compatible id has a driver, its second hardware id too.
    kernel.InstallDriver({"TESTBUS\\CLASS_FF", "othersvc"});
    StartBus();
    ChildConfig config;
    // The first id has no driver and the second belongs to testfn, which must still beat othersvc
    // on the compatible id.
    config.hardwareIds = {"TESTBUS\\UNKNOWN", "TESTBUS\\CHILD"};
    ChildModel* child = Plug(config);
    auto info = kernel.Device(child->pdo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->service, "testfn");
    EXPECT_EQ(info->state, nt::DeviceState::Started);
}

// A start routine that never returns must not hang the caller: waiting for the PnP manager ends
// and a deadlock naming the worker is recorded.
TEST_F(PnpTest, AStuckStartIsReportedAndWaitingForThePnpManagerEnds) {
    world.startNeverReturns = true;
    StartBus();
    // Does not wait here, so that the explicit WaitForPnpIdle below is the wait that meets the
    // stuck worker.
    Plug({}, /*wait=*/false);
    kernel.WaitForPnpIdle();
    ASSERT_FALSE(deadlocks.empty());
    EXPECT_NE(deadlocks.front().find("pnp worker"), std::string::npos) << deadlocks.front();
    // Shutting down (in TearDown) asks the stuck worker again; that gives up too instead of hanging.
    expectDeadlocks = true;
    // A start that never returns cannot release what it holds, so leaks are not counted here.
    checkLeaks = false;
}

// Runs its tests once for each OS flavour listed in the instantiation below; GetParam() tells
// which, and the expectations branch on its family.
class EnumerationTest : public OsTest {};

// Follows one child from arrival to departure: identity, resources, the order of PnP requests, the
// hardware id property and the registry entries, then what remains after unplugging.
TEST_P(EnumerationTest, ChildIsEnumeratedWithItsIdsAndStartedWithItsResources) {
    StartBus();
    ChildModel* child = Plug();
    auto info = kernel.Device(child->pdo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->deviceId, "TESTBUS\\CHILD");
    EXPECT_EQ(info->instanceId, "1");
    EXPECT_EQ(info->hardwareIds, child->config.hardwareIds);
    EXPECT_EQ(info->compatibleIds, child->config.compatibleIds);
    EXPECT_EQ(info->description, "Test child 0");
    EXPECT_EQ(info->service, "testfn");
    EXPECT_EQ(info->state, nt::DeviceState::Started);
    EXPECT_EQ(info->parentPdo, world.busPdo);
    // An instance id unique only on its bus gets the parent's prefix.
    EXPECT_EQ(info->instancePath.rfind("TESTBUS\\CHILD\\", 0), 0u) << info->instancePath;
    // The bare bus-local id must not be used as it stands; the path has to end in a prefix, an
    // ampersand and the id, hence the check of the last two characters.
    EXPECT_NE(info->instancePath, "TESTBUS\\CHILD\\1");
    EXPECT_EQ(info->instancePath.substr(info->instancePath.size() - 2), "&1");

    // Started with what it asked for (its boot configuration fits), raw and through its translator.
    ASSERT_EQ(info->rawResources.size(), 1u);
    EXPECT_EQ(info->rawResources[0].Type, CmResourceTypePort);
    EXPECT_EQ(info->rawResources[0].Flags, CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE);
    // The braces make a temporary copy, so the assertion's reference binds to that and not to the
    // field inside the descriptor.
    EXPECT_EQ(LONGLONG{info->rawResources[0].u.Port.Start.QuadPart}, 0x130);
    EXPECT_EQ(info->rawResources[0].u.Port.Length, 4u);
    ASSERT_EQ(info->translatedResources.size(), 1u);
    // The translator adds 0x1000 to the raw port: 0x130 becomes 0x1130. The raw list keeps the
    // bus's own address.
    EXPECT_EQ(LONGLONG{info->translatedResources[0].u.Port.Start.QuadPart}, 0x1130);
    EXPECT_EQ(child->interfaceReferences, 0) << "the translator interface is given back";

    // The identity queries precede AddDevice because their answers choose the driver; the
    // translator is fetched afterwards, in time for the start, which needs translated resources.
    // 0xC00000BB is STATUS_NOT_SUPPORTED: the bus leaves two optional queries unanswered and
    // enumeration carries on.
    std::vector<std::string> expected = {
        "IRP_MN_QUERY_ID BusQueryDeviceID -> 0x00000000",
        "IRP_MN_QUERY_ID BusQueryInstanceID -> 0x00000000",
        "IRP_MN_QUERY_ID BusQueryHardwareIDs -> 0x00000000",
        "IRP_MN_QUERY_ID BusQueryCompatibleIDs -> 0x00000000",
        "IRP_MN_QUERY_ID BusQueryDeviceSerialNumber -> 0xC00000BB",
        "IRP_MN_QUERY_CAPABILITIES -> 0x00000000",
        "IRP_MN_QUERY_DEVICE_TEXT DeviceTextDescription -> 0x00000000",
        "IRP_MN_QUERY_DEVICE_TEXT DeviceTextLocationInformation -> 0xC00000BB",
        "IRP_MN_QUERY_BUS_INFORMATION -> 0x00000000",
        "IRP_MN_QUERY_LEGACY_BUS_INFORMATION -> 0x00000000",
        "IRP_MN_QUERY_RESOURCES -> 0x00000000",
        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS -> 0x00000000",
        "AddDevice testfn -> 0x00000000",
        "IRP_MN_QUERY_INTERFACE GUID_TRANSLATOR_INTERFACE_STANDARD -> 0x00000000",
        "IRP_MN_START_DEVICE -> 0x00000000",
    };
    std::vector<std::string> seen = WithoutPath(kernel.PnpLog(), info->instancePath);
    // Has to be fatal, since the next check takes expected.size() elements from seen.
    ASSERT_GE(seen.size(), expected.size());
    // Only the beginning is compared in order. The target relation query is merely required to
    // appear somewhere.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_LT(IndexOf(seen, "TargetDeviceRelation"), seen.size());

    // The hardware id property, and only on the physical device object.
    WCHAR ids[64];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(child->pdo, DevicePropertyHardwareID, sizeof ids, ids, &length), STATUS_SUCCESS);
    // The list is 22 characters and a null, 13 characters and a null, then a closing null: 23 + 14
    // + 1 = 38. The literal's own terminator supplies the last one, and the explicit length keeps
    // the embedded null from cutting the string short.
    EXPECT_EQ(std::u16string(ids, length / sizeof(WCHAR)), std::u16string(u"TESTBUS\\CHILD&REV_0100\0TESTBUS\\CHILD\0", 38));
    EXPECT_EQ(IoGetDeviceProperty(child->pdo, DevicePropertyHardwareID, 8, ids, &length), STATUS_BUFFER_TOO_SMALL);
    // A buffer that is too small still yields the size needed, in bytes: 38 x 2 = 76.
    EXPECT_EQ(length, 38 * sizeof(WCHAR));
    EXPECT_EQ(IoGetDeviceProperty(Fdo(), DevicePropertyHardwareID, sizeof ids, ids, &length), STATUS_INVALID_DEVICE_REQUEST);

    // The Enum entries, in the layout of the OS family.
    bool isNt = win32::IsNtFamily(GetParam());
    win32::RegistryStore& reg = system.Registry();
    const auto hklm = win32::RegistryRoot::LocalMachine;
    std::string key = kernel.EnumKeyPath(child->pdo);
    // The NT family keeps Enum below the current control set, Windows 98 directly below the local
    // machine root.
    EXPECT_EQ(key, (isNt ? "SYSTEM\\CurrentControlSet\\Enum\\" : "Enum\\") + info->instancePath);
    auto hardware = reg.GetValue(hklm, key, "HardwareID");
    ASSERT_TRUE(hardware);
    if (isNt) {
        EXPECT_EQ(hardware->type, static_cast<DWORD>(REG_MULTI_SZ));
        // The same 38 characters, here with both closing nulls written out and compared as single
        // bytes, not as wide characters.
        std::string multi("TESTBUS\\CHILD&REV_0100\0TESTBUS\\CHILD\0\0", 38);
        EXPECT_EQ(std::string(hardware->data.begin(), hardware->data.end()), multi);
        EXPECT_EQ(reg.GetString(hklm, key, "Driver"), "{11111111-2222-3333-4444-555555555555}\\0000");
    } else {
        // Windows 98 stores the ids as one comma-separated string, and its driver key is named
        // after the class rather than the class GUID.
        EXPECT_EQ(reg.GetString(hklm, key, "HardwareID"), "TESTBUS\\CHILD&REV_0100,TESTBUS\\CHILD");
        EXPECT_EQ(reg.GetString(hklm, key, "Driver"), "TestClass\\0000");
    }
    EXPECT_EQ(reg.GetString(hklm, key, "Service"), "testfn");
    EXPECT_EQ(reg.GetString(hklm, key, "ClassGUID"), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_TRUE(reg.Open(hklm, key + "\\Control")) << "present";

    Unplug(child);
    kernel.WaitForPnpIdle();
    EXPECT_FALSE(kernel.Device(child->pdo));
    // The device's key outlives the device; only its Control subkey marks presence.
    EXPECT_TRUE(reg.Open(hklm, key));
    EXPECT_FALSE(reg.Open(hklm, key + "\\Control")) << "gone";
}

// The device vanishes while its own start routine is waiting for it. The wait must fail at once,
// and the PnP manager must finish the start before it deals with the departure.
TEST_P(EnumerationTest, StartRoutineWaitingForItsDeviceSeesItLeaveAndTheDepartureFollows) {
    world.startWaitsForDevice = true;
    StartBus();
    ChildConfig config;
    config.readLatency = -1;  // the device never answers
    sim::VTime start = scheduler.Now();
    // Returns without waiting for the start, so the timer below can be set while the start is
    // still to be waited for.
    ChildModel* child = Plug(config, false);
    // Half a second into the start routine's two-second wait, the device leaves the bus.
    scheduler.SetKernelTimer(start + Milliseconds(500), [child] { Unplug(child); });
    kernel.WaitForPnpIdle();

    // Half a second, not two: the departure ended the wait, and the removal that followed took no
    // simulated time.
    EXPECT_EQ(scheduler.Now() - start, Milliseconds(500));
    EXPECT_EQ(world.startWaitStatus, STATUS_NO_SUCH_DEVICE);
    bool isNt = win32::IsNtFamily(GetParam());
    // NT follows a failed start with remove; Windows 98 and ME with stop, and remove once it is gone.
    std::vector<std::string> expected = {"AddDevice", "START", "START waited: failed"};
    std::vector<std::string> tail = isNt ? std::vector<std::string>{"REMOVE"} : std::vector<std::string>{"STOP", "REMOVE"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(world.fnLog, expected);
    // The departure was handled after the start returned, not inside its wait.
    auto log = kernel.PnpLog();
    // 0xC000000E is STATUS_NO_SUCH_DEVICE. The line carries the result, so its position marks the
    // point where the start had returned.
    size_t started = IndexOf(log, "IRP_MN_START_DEVICE -> 0xC000000E");
    ASSERT_LT(started, log.size());
    const std::string busQuery = "Root\\TESTBUS\\0000 IRP_MN_QUERY_DEVICE_RELATIONS BusRelations";
    // Counts the bus relation queries in log lines from up to, but not including, to.
    auto queries = [&](size_t from, size_t to) {
        return std::count_if(log.begin() + static_cast<std::ptrdiff_t>(from), log.begin() + static_cast<std::ptrdiff_t>(to),
                             [&](const std::string& l) { return l.find(busQuery) != std::string::npos; });
    };
    // Had the departure been handled inside the wait, its query would stand before the start's
    // result, giving 3 and 0 instead of 2 and 1.
    EXPECT_EQ(queries(0, started), 2) << "the bus's start and the arrival";
    EXPECT_EQ(queries(started, log.size()), 1) << "the departure";
    EXPECT_FALSE(kernel.Device(child->pdo));
    // The child model can still be read after its physical device object is gone.
    EXPECT_TRUE(child->deleted);
}

// Buffer and result of a read left outstanding. It lives on the test's stack, so the read has to
// end before the test does; the status stays STATUS_PENDING until ReadEnded runs.
struct PendingRead {
    UCHAR buffer[16];
    NTSTATUS status = STATUS_PENDING;
};

// Records the status and frees the IRP, as its creator must after an asynchronous build. The MDL
// is optional because IoBuildAsynchronousFsdRequest makes one only for devices using direct I/O.
NTSTATUS ReadEnded(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<PendingRead*>(context)->status = irp->IoStatus.Status;
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Unplugs a child with both a read and a handle open. On either family the read fails, but the NT
// family holds REMOVE back until the handle is closed, while Windows 98 sends it at once.
TEST_P(EnumerationTest, UnplugWithARequestOutstandingFollowsTheOsFamily) {
    StartBus();
    ChildConfig config;
    config.readLatency = -1;
    ChildModel* child = Plug(config);
    PDEVICE_OBJECT fdo = Fdo();
    DWORD error;
    auto file = system.OpenDevice("TestFn0", GENERIC_READ, 0, OPEN_EXISTING, 0, &error);
    ASSERT_TRUE(file) << error;
    HANDLE handle = process->Handles().Insert(file);
    // Drops the local reference so that the handle alone keeps the file open, and closing it later
    // really produces CLEANUP and CLOSE.
    file.reset();

    PendingRead read;
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, fdo, read.buffer, sizeof read.buffer, nullptr, nullptr);
    IoSetCompletionRoutine(irp, ReadEnded, &read, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(fdo, irp), STATUS_PENDING);
    // Forgets the start and the open, leaving only what the unplugging causes.
    world.fnLog.clear();

    Unplug(child);
    kernel.WaitForPnpIdle();
    // The departure completed the read, so nothing refers to the buffer any more.
    EXPECT_EQ(read.status, STATUS_NO_SUCH_DEVICE);
    bool isNt = win32::IsNtFamily(GetParam());
    if (isNt) {
        // Surprise removal now; the remove waits for the open handle.
        EXPECT_EQ(world.fnLog, (std::vector<std::string>{"SURPRISE_REMOVAL"}));
        // Fatal, because the next line dereferences the result; the device stays known while the
        // handle is open.
        ASSERT_TRUE(kernel.Device(child->pdo));
        EXPECT_EQ(kernel.Device(child->pdo)->state, nt::DeviceState::SurpriseRemoved);
    } else {
        EXPECT_EQ(world.fnLog, (std::vector<std::string>{"REMOVE"}));
        EXPECT_TRUE(LinesWith(kernel.PnpLog(), "SURPRISE").empty());
    }
    // Releases the last user of the file. On the NT family this lets the postponed REMOVE go
    // ahead, so another wait for the PnP manager follows; on Windows 98 the driver gets CLEANUP
    // and CLOSE after its REMOVE.
    EXPECT_TRUE(process->Handles().Close(handle));
    kernel.WaitForPnpIdle();
    EXPECT_EQ(world.fnLog, isNt ? (std::vector<std::string>{"SURPRISE_REMOVAL", "CLEANUP", "CLOSE", "REMOVE"})
                                : (std::vector<std::string>{"REMOVE", "CLEANUP", "CLOSE"}));
    EXPECT_FALSE(kernel.Device(child->pdo));
    EXPECT_TRUE(child->deleted);
}

// One flavour from each family, which covers both branches of the tests above.
INSTANTIATE_TEST_SUITE_P(Os, EnumerationTest, ::testing::Values(win32::OsFlavour::WinXP, win32::OsFlavour::Win98),
                         OsParamName);

// Unlike an unplugging, a requested restart or removal sends a query first. The restart goes
// through STOP and START without a new AddDevice, so the driver keeps its device object.
TEST_F(PnpTest, RestartAndOrderlyRemovalAskFirst) {
    StartBus();
    ChildModel* child = Plug();
    world.fnLog.clear();
    EXPECT_EQ(kernel.RequestRestart(child->pdo), STATUS_SUCCESS);
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"QUERY_STOP", "STOP", "START"}));
    // After the restart the child has its original port again.
    EXPECT_EQ(LONGLONG{kernel.Device(child->pdo)->rawResources[0].u.Port.Start.QuadPart}, 0x130);

    world.fnLog.clear();
    EXPECT_EQ(kernel.RequestRemoval(child->pdo), STATUS_SUCCESS);
    kernel.WaitForPnpIdle();
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"QUERY_REMOVE", "REMOVE"}));
    // Still on its bus: the physical device object stays, its driver is unloaded with its last device.
    EXPECT_FALSE(child->deleted);
    // Removed but still known, whereas an unplugged device is no longer found at all.
    EXPECT_EQ(kernel.Device(child->pdo)->state, nt::DeviceState::Removed);
    EXPECT_EQ(kernel.Driver("testfn"), nullptr);
    EXPECT_NE(kernel.Driver("testbus"), nullptr);
}

// Takes the machine to S3 and back, checking the function driver's own log for its sequence and
// the PnP log for the order between devices.
TEST_F(PnpTest, SystemSleepQueriesThenSetsPowerAndWakeRestoresIt) {
    StartBus();
    ChildModel* child = Plug();
    PDEVICE_OBJECT fdo = Fdo();
    EXPECT_EQ(kernel.DevicePowerState(fdo), PowerDeviceD0);
    // Both logs are emptied so that the requests of the start do not mix with those of the sleep.
    kernel.ClearPnpLog();
    world.fnLog.clear();

    ASSERT_EQ(kernel.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(kernel.SystemPower(), PowerSystemSleeping3);
    // The policy owner mapped S3 to D3 through the capabilities and asked for the device IRP.
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"QUERY_POWER S3", "SET_POWER S3", "SET_POWER D3"}));
    // The device request passes down the stack, so both the function and the physical device
    // object report D3.
    EXPECT_EQ(kernel.DevicePowerState(fdo), PowerDeviceD3);
    EXPECT_EQ(kernel.DevicePowerState(child->pdo), PowerDeviceD3);
    // Every query before any set, children before parents.
    auto log = kernel.PnpLog();
    std::string path = kernel.Device(child->pdo)->instancePath;
    size_t childQuery = IndexOf(log, path + " IRP_MN_QUERY_POWER S3");
    size_t busQuery = IndexOf(log, "Root\\TESTBUS\\0000 IRP_MN_QUERY_POWER S3");
    // Searched without a path, so this is the first set sent to any device; it must follow the
    // bus's query and, as checked below, belong to the child.
    size_t firstSet = IndexOf(log, "IRP_MN_SET_POWER");
    EXPECT_LT(childQuery, busQuery);
    EXPECT_LT(busQuery, firstSet);
    EXPECT_EQ(log[firstSet], path + " IRP_MN_SET_POWER S3 -> 0x00000000");

    kernel.ClearPnpLog();
    world.fnLog.clear();
    ASSERT_EQ(kernel.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    // Waking has no query step: the system request comes first, and the device request for D0
    // results from it.
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"SET_POWER S0", "SET_POWER D0"}));
    EXPECT_EQ(kernel.DevicePowerState(fdo), PowerDeviceD0);
    log = kernel.PnpLog();
    // The order is reversed on waking: the bus gets its power before the child that depends on it.
    EXPECT_LT(IndexOf(log, "Root\\TESTBUS\\0000 IRP_MN_SET_POWER S0"), IndexOf(log, path + " IRP_MN_SET_POWER S0"));
}

// One refusal during the query round must leave the whole machine as it was.
TEST_F(PnpTest, QueryPowerRefusedByAChildVetoesTheSleep) {
    StartBus();
    Plug();
    // Set once the child is running, so only the power query is affected.
    world.vetoQueryPower = true;
    kernel.ClearPnpLog();
    world.fnLog.clear();
    EXPECT_EQ(kernel.SetSystemPower(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"QUERY_POWER S3"}));
    // Looks through the log of all devices: the bus gets no set request either, not just the child
    // that refused.
    EXPECT_TRUE(LinesWith(kernel.PnpLog(), "IRP_MN_SET_POWER").empty());
    EXPECT_EQ(kernel.SystemPower(), PowerSystemWorking);
    EXPECT_EQ(kernel.DevicePowerState(Fdo()), PowerDeviceD0);
}

// Makes the function driver leak one block in AddDevice and expects the report to name its size,
// tag, pool and owner. The fixture's leak check is off because this leak is intended.
TEST_F(PnpTest, PoolLeaksAreReportedAtShutdown) {
    checkLeaks = false;
    // Must be set before Plug, which is when AddDevice runs.
    world.leakInAddDevice = true;
    StartBus();
    Plug();
    // Shut down here rather than left to TearDown, so that the report can be examined.
    kernel.Shutdown();
    std::string report = kernel.LeakReport();
    EXPECT_NE(report.find("pool of 100 bytes, tag 'Leak', non-paged pool, allocated by testfn"), std::string::npos)
        << report;
    // One newline means one entry: apart from the deliberate block, nothing was left behind.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(system.DebugText().find("pool leaks at shutdown"), std::string::npos);
}

}  // namespace
}  // namespace nttest
