// A booted kernel for tests, with a test bus driver ("testbus", root-enumerated) whose children are served by a
// test function driver ("testfn"). The drivers are written against wdm.h as real drivers would be; what they see and
// do is recorded in the World for the tests to check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Registry.h"
#include "Scheduler.h"
#include "Win32System.h"
#include "windows.h"

namespace nttest {

// Carries a simulated device through its whole life, from plugging in to removal, with a driver at
// each end of the stack. MachineTest installs both drivers; StartBus brings up the bus device, and
// Plug adds a child and has the PnP manager ask for the bus relations again, which loads the
// function driver on top of it. Requests then travel from the Fn routines down to the Child
// routines, which hold them until a timer, a cancellation or an unplug ends them. The drivers
// reach the running test through gWorld, so there can be one machine at a time. StartBus has to
// come before Plug.
constexpr ULONG kTagTest = 0x74736554;  // "Test"
constexpr ULONG kIoctlHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);  // never completes
constexpr ULONG kIoctlFill = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);  // fills output
constexpr UCHAR kFillByte = 0x5A;

// What a child reports about itself when the PnP manager asks. The defaults match the
// "TESTBUS\CHILD" entry for which MachineTest installs the function driver.
struct ChildConfig {
    std::string deviceId = "TESTBUS\\CHILD";
    std::string instanceId = "1";
    // Ordered from the most specific to the most general, as PnP expects.
    std::vector<std::string> hardwareIds = {"TESTBUS\\CHILD&REV_0100", "TESTBUS\\CHILD"};
    std::vector<std::string> compatibleIds = {"TESTBUS\\CLASS_FF"};
    // Handed on as the UniqueID capability. False says that the instance ID is unique on this bus
    // but not across the machine.
    bool uniqueId = false;
    // Whether the child answers the query for a translator interface.
    bool translator = true;
    // Reads complete after this long on the kernel thread; negative: they stay pending until cancelled or unplugged.
    sim::VTime readLatency = sim::Milliseconds(1);
};

// The device behind one child PDO.
struct ChildModel {
    ChildConfig config;
    PDEVICE_OBJECT pdo = nullptr;
    int index = 0;
    // Whether the hardware is there. Unplug clears it, and from then on ChildIo refuses new
    // requests.
    bool present = true;
    // Set when an answer to a bus relations query has left the child out; until then a remove
    // request does not delete its PDO.
    bool reportedMissing = false;
    // Guards against a second IoDeleteDevice, as the child's own removal and the removal of the
    // bus can both reach the PDO.
    bool deleted = false;
    // Requests that Hold has marked pending. Whoever takes one off this list is the one to
    // complete it.
    std::vector<PIRP> pending;
    // Goes up for each translator interface handed out and for each further reference, and down
    // with each dereference.
    int interfaceReferences = 0;
};

// The extension of a child PDO. magic has to stay the first field here and in BusExtension,
// because ChildOf reads it before it knows which of the two it was given.
struct PdoExtension {
    ULONG magic;  // kPdoMagic
    ChildModel* child;
};
constexpr ULONG kPdoMagic = 0x4F445050;

// The extension of the bus device itself. Its magic is zero, which tells it from a child.
struct BusExtension {
    ULONG magic;
    PDEVICE_OBJECT lower;
};

// lower is the device that requests are passed to, while pdo is the bottom of the stack, which
// power requests are addressed to. caps is filled in by FnStart and read by FnPower, so it holds
// nothing useful before the start.
struct FnExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    int unit;
    WCHAR name[32];
    WCHAR link[40];
    DEVICE_CAPABILITIES caps;
};

// Shared between the test and the two drivers: the test sets the behaviour switches before it
// plugs a device in and reads the logs and results afterwards.
struct World {
    win32::OsFlavour os = win32::OsFlavour::WinXP;
    std::vector<std::string> fnLog;  // what the function driver received, in order
    // Held by pointer so that a child stays at its address when the vector grows; PDO extensions,
    // timers and tests keep raw pointers to it.
    std::vector<std::unique_ptr<ChildModel>> children;
    PDEVICE_OBJECT busPdo = nullptr;
    PDEVICE_OBJECT busFdo = nullptr;
    // Goes up with each AddDevice call and ends up in the device name, so the first child becomes
    // TestFn0.
    int nextUnit = 0;
    // function driver behaviour
    bool startWaitsForDevice = false;
    bool startNeverReturns = false;  // waits on an event nobody sets
    // The status of the read that FnStart sends to the device when startWaitsForDevice is set.
    NTSTATUS startWaitStatus = STATUS_SUCCESS;
    bool vetoQueryPower = false;
    // Makes FnAddDevice leave a pool block behind, for the leak report to find.
    bool leakInAddDevice = false;
    // what the function driver's read completion routine saw
    struct ReadSeen {
        bool onKernelThread = false;
        KIRQL irql = 0;
        bool pendingReturned = false;
        NTSTATUS status = 0;
        int calls = 0;
    } readSeen;
};

// Driver entry points have fixed signatures with no room for a fixture, so they find the current
// World here. MachineTest sets it in its constructor and clears it in its destructor.
inline World* gWorld = nullptr;

inline void Log(const std::string& s) { gWorld->fnLog.push_back(s); }

// Copies the text with its terminator into paged pool, so "1" takes two WCHARs. Null when the
// allocation fails. The block belongs to whoever receives it: as the answer to an ID or text
// query, that is the PnP manager.
inline PWSTR PoolText(const std::u16string& text) {
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), kTagTest));
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

// Joins the strings with a terminator after each, and PoolText's own ends the list: "A" and "B"
// become A, 0, B, 0, 0.
inline PWSTR PoolMultiSz(const std::vector<std::string>& strings) {
    std::u16string all;
    for (const auto& s : strings) all += nt::Widen(s) + u'\0';
    all.push_back(0);  // PoolText adds the second terminator
    all.pop_back();
    return PoolText(all);
}

// SYSTEM_POWER_STATE starts with an unspecified value, so S0 is index 1 and S3 is index 4. The
// eighth entry covers PowerSystemMaximum.
inline const char* SystemStateName(SYSTEM_POWER_STATE s) {
    static const char* kNames[] = {"S?", "S0", "S1", "S2", "S3", "S4", "S5", "S?"};
    return kNames[s];
}

// ---------------------------------------------------------------- the bus driver

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // From here on the IRP may be freed, so the fields are filled in before, and the status
    // returned is the caller's own copy.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Tells the two kinds of device of the bus driver apart: the child for a PDO, null for the bus
// device. The dispatch routines choose their path by it.
inline ChildModel* ChildOf(PDEVICE_OBJECT device) {
    auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
    return ext && ext->magic == kPdoMagic ? ext->child : nullptr;
}

// The cancel routine of held requests. It takes the IRP off the list and completes it, which is
// why Unhold must leave an IRP alone once this routine has been picked up.
inline void ChildCancel(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the system-wide cancel lock held. It is released first,
    // since an IRP must not be completed under it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto& pending = ChildOf(device)->pending;
    pending.erase(std::remove(pending.begin(), pending.end(), irp), pending.end());
    CompleteIrp(irp, STATUS_CANCELLED);
}

// Takes a held request back from the cancel machinery; false when its cancellation is already under way.
inline bool Unhold(ChildModel* child, PIRP irp) {
    auto it = std::find(child->pending.begin(), child->pending.end(), irp);
    // Taking the cancel routine out returns the old one. Null means that IoCancelIrp has already
    // claimed it and ChildCancel will complete the request, so completing it here as well would be
    // a double completion.
    if (it == child->pending.end() || !IoSetCancelRoutine(irp, nullptr)) return false;
    child->pending.erase(it);
    return true;
}

// Walks a copy, because Unhold erases from the list itself. Requests whose cancellation is under
// way are left to ChildCancel.
inline void FailPending(ChildModel* child, NTSTATUS status) {
    for (PIRP irp : std::vector<PIRP>(child->pending)) {
        if (Unhold(child, irp)) CompleteIrp(irp, status);
    }
}

// Parks a request until a timer, a cancellation, an unplug or a removal ends it. Marking it
// pending and returning STATUS_PENDING belong together, so callers pass the result on unchanged.
inline NTSTATUS Hold(ChildModel* child, PIRP irp) {
    IoMarkIrpPending(irp);
    // Listed before the cancel routine is set, so a request that can be cancelled can also be
    // found on the list.
    child->pending.push_back(irp);
    IoSetCancelRoutine(irp, ChildCancel);
    return STATUS_PENDING;
}

inline NTSTATUS TranslateResources(PVOID, PCM_PARTIAL_RESOURCE_DESCRIPTOR source, RESOURCE_TRANSLATION_DIRECTION,
                                   ULONG, IO_RESOURCE_DESCRIPTOR[], PDEVICE_OBJECT, PCM_PARTIAL_RESOURCE_DESCRIPTOR target) {
    *target = *source;
    // The first child's port 0x130 becomes 0x1130, so a test can see whether the translator was
    // used.
    if (target->Type == CmResourceTypePort) target->u.Port.Start.QuadPart += 0x1000;  // a visible translation
    return STATUS_SUCCESS;
}

inline NTSTATUS TranslateRequirements(PVOID, PIO_RESOURCE_DESCRIPTOR source, PDEVICE_OBJECT, PULONG count,
                                      PIO_RESOURCE_DESCRIPTOR* target) {
    *target = static_cast<PIO_RESOURCE_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof **target, kTagTest));
    // On success the caller owns the block, which holds one descriptor copied unchanged.
    if (!*target) return STATUS_INSUFFICIENT_RESOURCES;
    **target = *source;
    *count = 1;
    return STATUS_SUCCESS;
}

// The context is the child whose translator interface was handed out.
inline void InterfaceReference(PVOID context) { static_cast<ChildModel*>(context)->interfaceReferences++; }
inline void InterfaceDereference(PVOID context) { static_cast<ChildModel*>(context)->interfaceReferences--; }

// Answers PnP requests for a child. The PDO is the bottom of its stack, so each request is
// completed here and none is passed down.
inline NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    ChildModel* child = ChildOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starting from the values already in the IRP means that a request not handled below is
    // completed with its status unchanged, as PnP asks of a bus driver.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    const ChildConfig& c = child->config;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: info = reinterpret_cast<ULONG_PTR>(PoolText(nt::Widen(c.deviceId))); break;
                case BusQueryInstanceID: info = reinterpret_cast<ULONG_PTR>(PoolText(nt::Widen(c.instanceId))); break;
                case BusQueryHardwareIDs: info = reinterpret_cast<ULONG_PTR>(PoolMultiSz(c.hardwareIds)); break;
                case BusQueryCompatibleIDs: info = reinterpret_cast<ULONG_PTR>(PoolMultiSz(c.compatibleIds)); break;
                default: break;
            }
            // The device, hardware, compatible and instance IDs have the values 0 to 3, so this
            // accepts the four answered above and leaves later ID types alone.
            if (stack->Parameters.QueryId.IdType <= BusQueryInstanceID) status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->UniqueID = c.uniqueId;
            // Together with Removable, tells the system that the device may vanish without being
            // stopped first.
            caps->SurpriseRemovalOK = 1;
            caps->Removable = 1;
            caps->Address = static_cast<ULONG>(child->index);
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            // Has to follow the loop, which sets S1 to D3 like the others. The result is D0 for
            // S0, D2 for S1 and D3 for S2 to S5; FnPower picks its device states from this table.
            caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                info = reinterpret_cast<ULONG_PTR>(PoolText(u"Test child " + nt::Widen(std::to_string(child->index))));
                status = STATUS_SUCCESS;
            }
            break;
        // The resources the device has at present: four ports from 0x130 for child 0, from 0x134
        // for child 1, and so on, so children do not overlap.
        case IRP_MN_QUERY_RESOURCES: {
            auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, sizeof(CM_RESOURCE_LIST), kTagTest));
            std::memset(list, 0, sizeof *list);
            list->Count = 1;
            list->List[0].InterfaceType = Isa;
            list->List[0].PartialResourceList.Count = 1;
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->List[0].PartialResourceList.PartialDescriptors[0];
            d.Type = CmResourceTypePort;
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
            d.u.Port.Start.QuadPart = 0x130 + 4 * child->index;
            d.u.Port.Length = 4;
            info = reinterpret_cast<ULONG_PTR>(list);
            status = STATUS_SUCCESS;
            break;
        }
        // What the device could use: any four ports aligned to four, up to 0xFFFF. The lower limit
        // is the zero left by the memset.
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
            auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
                ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_REQUIREMENTS_LIST), kTagTest));
            std::memset(list, 0, sizeof *list);
            list->ListSize = sizeof *list;
            list->InterfaceType = Isa;
            list->AlternativeLists = 1;
            list->List[0].Version = 1;
            list->List[0].Revision = 1;
            list->List[0].Count = 1;
            IO_RESOURCE_DESCRIPTOR& d = list->List[0].Descriptors[0];
            d.Type = CmResourceTypePort;
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
            d.u.Port.Length = 4;
            d.u.Port.Alignment = 4;
            d.u.Port.MaximumAddress.QuadPart = 0xFFFF;
            info = reinterpret_cast<ULONG_PTR>(list);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_BUS_INFORMATION:
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: {
            auto* bus = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTagTest));
            bus->BusTypeGuid = GUID_BUS_TYPE_INTERNAL;
            bus->LegacyBusType = Isa;
            bus->BusNumber = 0;
            info = reinterpret_cast<ULONG_PTR>(bus);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_INTERFACE:
            if (c.translator && IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, GUID_TRANSLATOR_INTERFACE_STANDARD)) {
                auto* t = reinterpret_cast<PTRANSLATOR_INTERFACE>(stack->Parameters.QueryInterface.Interface);
                t->Size = sizeof *t;
                t->Version = 1;
                // Comes back as the first argument of the interface's routines, which is how the
                // reference counters find the child.
                t->Context = child;
                t->InterfaceReference = InterfaceReference;
                t->InterfaceDereference = InterfaceDereference;
                t->TranslateResources = TranslateResources;
                t->TranslateResourceRequirements = TranslateRequirements;
                // An interface is handed out already referenced, and the receiver drops that
                // reference when it is done.
                InterfaceReference(child);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTagTest));
                r->Count = 1;
                r->Objects[0] = device;
                // The receiver of a relations list releases each device in it, so each needs a
                // reference of its own.
                ObReferenceObject(device);
                info = reinterpret_cast<ULONG_PTR>(r);
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_REMOVE_DEVICE:
            // Held requests are ended first, as the device they refer to may be deleted a few
            // lines further on.
            FailPending(child, STATUS_NO_SUCH_DEVICE);
            // Deleted only once the PnP manager has been told it is gone.
            if (child->reportedMissing && !child->deleted) {
                // Noted before the delete, so that BusPnp skips this child from now on. A child
                // that is removed while still on the bus keeps its PDO and can be started again.
                child->deleted = true;
                IoDeleteDevice(device);
            }
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
        default: break;
    }
    return CompleteIrp(irp, status, info);
}

// The child's end of the power path. Being the bottom of the stack it completes the request, and
// other minor functions keep the status they came with.
inline NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        // Only a device state is announced to the power manager; a system state has no meaning for
        // this one device.
        if (stack->Parameters.Power.Type == DevicePowerState) PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    // Must come before the completion, because it still needs the IRP.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status, irp->IoStatus.Information);
}

// Runs from the kernel timer set in ChildIo. The request may have been cancelled or failed since
// then, in which case Unhold does not find it and nothing more is done with it.
inline void FinishRead(ChildModel* child, PIRP irp) {
    if (!Unhold(child, irp)) return;
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    // Byte i holds the low eight bits of i, so the pattern starts over after 256 bytes and a
    // reader can check it.
    for (ULONG i = 0; i < length; ++i) data[i] = static_cast<UCHAR>(i);
    CompleteIrp(irp, STATUS_SUCCESS, length);
}

// Handles file, read and control requests at the child. Reads and kIoctlHold are parked by Hold;
// the others are completed at once.
inline NTSTATUS ChildIo(PDEVICE_OBJECT device, PIRP irp) {
    ChildModel* child = ChildOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!child->present) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    switch (stack->MajorFunction) {
        case IRP_MJ_READ: {
            // Held before the timer is set, so the timer finds the request on the list even with a
            // latency of zero. A negative latency sets no timer.
            NTSTATUS s = Hold(child, irp);
            if (child->config.readLatency >= 0) {
                sim::Scheduler& sched = nt::CurrentKernel()->Scheduler();
                sched.SetKernelTimer(sched.Now() + child->config.readLatency, [child, irp] { FinishRead(child, irp); });
            }
            return s;
        }
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            // Ends through cancellation, unplugging or removal, since no timer is set for it.
            if (stack->Parameters.DeviceIoControl.IoControlCode == kIoctlHold) return Hold(child, irp);
            if (stack->Parameters.DeviceIoControl.IoControlCode == kIoctlFill) {
                ULONG n = stack->Parameters.DeviceIoControl.OutputBufferLength;
                std::memset(irp->AssociatedIrp.SystemBuffer, kFillByte, n);
                // With buffered I/O the information field tells how many bytes go back to the
                // caller, so it has to equal the number filled.
                return CompleteIrp(irp, STATUS_SUCCESS, n);
            }
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        // Create, cleanup and close arrive here and need no work.
        default: return CompleteIrp(irp, STATUS_SUCCESS);
    }
}

// Gives the lower driver this driver's own stack location. No completion routine can be set this
// way, and the IRP must not be touched after the call.
inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Stops the completion on its way up, so the IRP stays with the thread that waits for the event.
// That thread then has to complete or free it.
inline NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down, waits for the lower drivers and keeps it (the caller completes it).
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE flags ask for the call on success, error and cancellation; if one were
    // missing, that outcome would leave the wait below without an end.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // When the answer is not pending, the completion routine has already run and there is nothing
    // to wait for.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Answers PnP requests for the bus device itself. Unlike a child it has a device below, so
// requests other than start are passed down after its own work.
inline NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // A function driver starts after the devices below it, so the request goes down first
            // and is completed here on its way back.
            NTSTATUS s = ForwardAndWait(ext->lower, irp);
            return CompleteIrp(irp, s, 0);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
                std::vector<PDEVICE_OBJECT> present;
                for (auto& c : gWorld->children) {
                    // A deleted child's PDO is gone and must not be reported again. Of the others,
                    // those present are listed and the absent ones are marked as reported missing,
                    // which allows their deletion.
                    if (c->deleted) continue;
                    if (c->present) present.push_back(c->pdo);
                    else c->reportedMissing = true;
                }
                // DEVICE_RELATIONS has room for one pointer, so three children need two more and
                // an empty list needs none.
                size_t bytes = sizeof(DEVICE_RELATIONS) + (present.empty() ? 0 : present.size() - 1) * sizeof(PDEVICE_OBJECT);
                auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kTagTest));
                r->Count = static_cast<ULONG>(present.size());
                for (size_t i = 0; i < present.size(); ++i) {
                    r->Objects[i] = present[i];
                    ObReferenceObject(present[i]);
                }
                // Stored before the request goes down, since the list has to travel with the IRP.
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
                irp->IoStatus.Status = STATUS_SUCCESS;
            }
            return PassDown(ext->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // PDOs still left go away with the bus. The flag is set first, so that a removal of
            // the child does not delete it again.
            for (auto& c : gWorld->children) {
                if (!c->deleted) {
                    c->deleted = true;
                    IoDeleteDevice(c->pdo);
                }
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS s = PassDown(ext->lower, irp);
            // The request has been through the lower device by now, so the bus can leave the stack
            // and delete itself. ext lies inside the device and is not used after the delete.
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            gWorld->busFdo = nullptr;
            return s;
        }
        default:
            // Minor functions 0 to 6 are start, stop, remove and their query and cancel forms;
            // these and surprise removal are reported as successful. Others go down with their
            // status unchanged.
            if (stack->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE || stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
                irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext->lower, irp);
    }
}

// The bus device and the child PDOs belong to one driver object and so share its dispatch table;
// this and the two routines below sort them out.
inline NTSTATUS BusDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return ChildOf(device) ? ChildPnp(device, irp) : BusPnp(device, irp);
}

inline NTSTATUS BusDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    if (ChildOf(device)) return ChildPower(device, irp);
    // Has to be called while this driver's stack location is still the current one, so before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<BusExtension*>(device->DeviceExtension)->lower, irp);
}

inline NTSTATUS BusDispatchIo(PDEVICE_OBJECT device, PIRP irp) {
    if (ChildOf(device)) return ChildIo(device, irp);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

inline NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    NTSTATUS s = IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(s)) return s;
    auto* ext = static_cast<BusExtension*>(fdo->DeviceExtension);
    // Anything but kPdoMagic will do; it makes ChildOf answer null for this device.
    ext->magic = 0;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // A device made in AddDevice stays closed to others until this flag is cleared.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Kept because IoInvalidateDeviceRelations wants the PDO of the bus, not the device created
    // here.
    gWorld->busPdo = pdo;
    gWorld->busFdo = fdo;
    return STATUS_SUCCESS;
}

inline NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
    // All file, read and control requests go through one routine, which serves child devices and
    // refuses the bus device.
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL,
                    IRP_MJ_INTERNAL_DEVICE_CONTROL})
        driver->MajorFunction[m] = BusDispatchIo;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the function driver

inline NTSTATUS FnReadDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    // Recorded in the World because the test looks at it after the request is gone.
    auto& seen = gWorld->readSeen;
    seen.onKernelThread = sim::CurrentThread() == nt::CurrentKernel()->Scheduler().KernelThread();
    seen.irql = KeGetCurrentIrql();
    seen.pendingReturned = irp->PendingReturned;
    seen.status = irp->IoStatus.Status;
    seen.calls++;
    // FnRead returns whatever the lower driver returned, so a pending lower driver must be passed
    // on by marking the IRP at this level too.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// Wakes FnPower, which waits with the system request in hand until the device request has gone
// through the stack.
inline VOID FnPowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Logs power requests and, for a system state, first moves the device to the matching device
// state. That sends a second IRP through this same routine, into the last branch.
inline NTSTATUS FnPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FnExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && system) {
        Log(std::string("QUERY_POWER ") + SystemStateName(stack->Parameters.Power.State.SystemState));
        if (gWorld->vetoQueryPower) {
            // Even a refused request has to let the next power IRP go, or later ones would stay
            // queued.
            PoStartNextPowerIrp(irp);
            return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
        }
    } else if (stack->MinorFunction == IRP_MN_SET_POWER && system) {
        SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
        Log(std::string("SET_POWER ") + SystemStateName(s));
        // The power policy owner turns the system state into a device state through the capabilities.
        POWER_STATE d;
        // With the child's capabilities S3 gives D3, S1 gives D2 and S0 gives D0.
        d.DeviceState = ext->caps.DeviceState[s];
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Addressed to the PDO, but delivered to the top of the stack, so this driver sees the
        // device request as well. Waiting for it keeps the order: the device changes state before
        // the system request goes on.
        PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, d, FnPowerRequestDone, &done, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
        // PowerDeviceD0 has the value 1, hence the subtraction: 4 is logged as D3.
        Log("SET_POWER D" + std::to_string(stack->Parameters.Power.State.DeviceState - 1));
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

// Starts the lower devices, reads the capabilities with an IRP of its own, and then does what the
// World's switches ask for. Each path that returns completes the start request.
inline NTSTATUS FnStart(FnExtension* ext, PIRP irp) {
    NTSTATUS s = ForwardAndWait(ext->lower, irp);
    if (!NT_SUCCESS(s)) return CompleteIrp(irp, s);
    // The capabilities, asked of the stack below.
    PIRP caps = IoAllocateIrp(ext->lower->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    std::memset(&ext->caps, 0, sizeof ext->caps);
    ext->caps.Size = sizeof ext->caps;
    ext->caps.Version = 1;
    // PnP requests are sent with this status, so that an answer can be told from a request nobody
    // handled.
    caps->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // A fresh IRP has no stack location of the sender's own; the request is written into the one
    // the next driver will read.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(caps);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &ext->caps;
    IoSetCompletionRoutine(caps, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->lower, caps) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // SignalDone kept the IRP from being completed any further, so it is still this routine's to
    // free.
    IoFreeIrp(caps);
    if (gWorld->startNeverReturns) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        // The start request stays uncompleted and its thread does not come back from here.
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    }
    if (gWorld->startWaitsForDevice) {
        // As the miniport does: ask the device and give it two seconds.
        UCHAR buffer[16];
        IO_STATUS_BLOCK iosb{};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // An IRP built this way is freed by the I/O manager when it completes, which also fills
        // iosb and sets the event; it must not be freed here.
        PIRP read = IoBuildSynchronousFsdRequest(IRP_MJ_READ, ext->lower, buffer, sizeof buffer, nullptr, &event, &iosb);
        if (IoCallDriver(ext->lower, read) == STATUS_PENDING) {
            LARGE_INTEGER timeout;
            // Relative and in units of 100 nanoseconds: two seconds.
            timeout.QuadPart = -20'000'000;
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
                IoCancelIrp(read);
                // Cancelling does not end the request at once. buffer, iosb and event are on this
                // stack, so the routine has to stay until the completion has used them.
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
        }
        gWorld->startWaitStatus = iosb.Status;
        Log(std::string("START waited: ") + (NT_SUCCESS(iosb.Status) ? "ok" : "failed"));
        // A device that does not answer makes the start itself fail.
        if (!NT_SUCCESS(iosb.Status)) return CompleteIrp(irp, iosb.Status);
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

// Logs the PnP requests that tests look at and passes them down as successful. Requests that are
// not listed go down untouched.
inline NTSTATUS FnPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FnExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: Log("START"); return FnStart(ext, irp);
        case IRP_MN_REMOVE_DEVICE: {
            Log("REMOVE");
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Goes down first, while this device is still attached. The link name is in the
            // extension, so the link is deleted before IoDeleteDevice takes the extension away.
            NTSTATUS s = PassDown(ext->lower, irp);
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, ext->link);
            IoDeleteSymbolicLink(&link);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return s;
        }
        case IRP_MN_SURPRISE_REMOVAL: Log("SURPRISE_REMOVAL"); break;
        case IRP_MN_STOP_DEVICE: Log("STOP"); break;
        case IRP_MN_QUERY_STOP_DEVICE: Log("QUERY_STOP"); break;
        case IRP_MN_QUERY_REMOVE_DEVICE: Log("QUERY_REMOVE"); break;
        case IRP_MN_CANCEL_REMOVE_DEVICE: Log("CANCEL_REMOVE"); break;
        default: return PassDown(ext->lower, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(ext->lower, irp);
}

inline NTSTATUS FnFile(PDEVICE_OBJECT, PIRP irp) {
    static const char* kNames[] = {"CREATE", "", "CLOSE"};
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Create is 0, close is 2, and the gap between them is a code this routine is not registered
    // for. Cleanup lies far beyond the array, so it is picked out first.
    Log(major == IRP_MJ_CLEANUP ? "CLEANUP" : kNames[major]);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

inline NTSTATUS FnRead(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FnExtension*>(device->DeviceExtension);
    // Copied rather than skipped, because the completion routine needs a stack location of its own
    // below this driver's.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FnReadDone, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

inline NTSTATUS FnControl(PDEVICE_OBJECT device, PIRP irp) {
    return PassDown(static_cast<FnExtension*>(device->DeviceExtension)->lower, irp);
}

// Creates the named device and its link, and attaches it above the child's PDO. The attachment
// comes after the steps that can fail, so undoing a failure takes no detaching.
inline NTSTATUS FnAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    int unit = gWorld->nextUnit++;
    std::u16string name = u"\\Device\\TestFn" + nt::Widen(std::to_string(unit));
    UNICODE_STRING nameString;
    RtlInitUnicodeString(&nameString, name.c_str());
    PDEVICE_OBJECT fdo;
    NTSTATUS s = IoCreateDevice(driver, sizeof(FnExtension), &nameString, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(s)) return s;
    auto* ext = static_cast<FnExtension*>(fdo->DeviceExtension);
    ext->self = fdo;
    ext->pdo = pdo;
    ext->unit = unit;
    // The fixed part is 14 characters, so any unit number fits the 32 with its terminator.
    std::memcpy(ext->name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    // The NT family names links in \??, Windows 98 and ME in \DosDevices.
    RtlStringCbPrintfW(ext->link, sizeof ext->link, IoIsWdmVersionAvailable(1, 0x10) ? u"\\??\\TestFn%d" : u"\\DosDevices\\TestFn%d", unit);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, ext->link);
    s = IoCreateSymbolicLink(&link, &nameString);
    if (!NT_SUCCESS(s)) {
        // The device is the one thing made so far that needs undoing.
        IoDeleteDevice(fdo);
        return s;
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Direct I/O has read buffers described by an MDL, which FinishRead maps. DO_POWER_PAGABLE has
    // power requests delivered at PASSIVE_LEVEL, where FnPower may wait.
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, d0);
    if (gWorld->leakInAddDevice) ExAllocatePoolWithTag(NonPagedPool, 100, 0x6B61654C);  // "Leak", never freed
    Log("AddDevice");
    return STATUS_SUCCESS;
}

// Control requests of both kinds share one routine, and so do create, cleanup and close.
inline NTSTATUS FnEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = FnAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = FnPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FnPower;
    driver->MajorFunction[IRP_MJ_CREATE] = FnFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FnFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = FnFile;
    driver->MajorFunction[IRP_MJ_READ] = FnRead;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FnControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FnControl;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the machine

inline std::filesystem::path NewTempFolder() {
    std::random_device rd;
    // A random suffix keeps test processes that run side by side in folders of their own.
    auto dir = std::filesystem::temp_directory_path() / ("vola-nt-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Owns the machine for one test. The constructor sets up the drivers without any device, TearDown
// shuts the kernel down and judges the run, and the destructor takes the remaining parts apart.
class MachineTest : public ::testing::Test {
protected:
    explicit MachineTest(win32::OsFlavour os = win32::OsFlavour::WinXP)
        : folder_(NewTempFolder()), system(scheduler, os, folder_), kernel(scheduler, system) {
        world.os = os;
        // Set before any driver routine can run, as they all go through it.
        gWorld = &world;
        scheduler.SetFaultHandler([this](const std::string& m) { faults.push_back(m); });
        scheduler.SetDeadlockHandler([this](const std::string& m) { deadlocks.push_back(m); });
        process = system.CreateHostProcess("test.exe");
        // Makes the test's own thread a thread of the scheduler inside the host process, which it
        // must be to wait and sleep in virtual time.
        scope.emplace(scheduler, "test", process.get());
        // Installs by hardware ID first and then supplies the entry points under the same driver
        // names; neither creates a device yet.
        kernel.InstallDriver({"Root\\TESTBUS", "testbus", {}, "Test bus"});
        kernel.InstallDriver({"TESTBUS\\CHILD", "testfn", {"TestClass", "{11111111-2222-3333-4444-555555555555}"}, ""});
        kernel.RegisterDriverImage("testbus", BusEntry);
        kernel.RegisterDriverImage("testfn", FnEntry);
    }

    ~MachineTest() override {
        system.EndHostProcess(*process, 0);
        // The test thread leaves the scheduler before the scheduler is shut down.
        scope.reset();
        scheduler.Shutdown();
        gWorld = nullptr;
        std::error_code ec;
        // The error code overload keeps a folder that cannot be deleted from throwing out of the
        // destructor.
        std::filesystem::remove_all(folder_, ec);
    }

    void TearDown() override {
        // Comes first, so that what the drivers free while being removed is not counted as a leak.
        kernel.Shutdown();
        if (checkLeaks) {
            EXPECT_EQ(kernel.LeakReport(), "");
        }
        if (checkFaults) {
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(faults.empty()) << faults.front();
        }
        if (!expectDeadlocks) {
            EXPECT_TRUE(deadlocks.empty()) << deadlocks.front();
        }
    }

    void StartBus() {
        kernel.AddRootDevice({"Root\\TESTBUS", "0000", {"Root\\TESTBUS"}, {}, "Test bus"});
        // A failure here leaves StartBus but not the test that called it.
        ASSERT_NE(world.busFdo, nullptr);
    }

    // A device appears on the test bus; returns once the PnP manager is done with it.
    ChildModel* Plug(ChildConfig config = {}, bool wait = true) {
        auto child = std::make_unique<ChildModel>();
        child->config = std::move(config);
        // The child's position in the list. Children stay in the list after removal, so an index
        // is not used twice.
        child->index = static_cast<int>(world.children.size());
        PDEVICE_OBJECT pdo;
        EXPECT_EQ(IoCreateDevice(kernel.Driver("testbus"), sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo),
                  STATUS_SUCCESS);
        auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
        // Marks the device as a child for ChildOf. It has to be in place before the PnP manager
        // sends the first request.
        ext->magic = kPdoMagic;
        ext->child = child.get();
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        child->pdo = pdo;
        ChildModel* raw = child.get();
        world.children.push_back(std::move(child));
        // Comes after the child is in the list, because BusPnp answers the resulting query from
        // that list.
        IoInvalidateDeviceRelations(world.busPdo, BusRelations);
        // Without the wait the child may still be starting on return, which suits tests that act
        // during the start.
        if (wait) kernel.WaitForPnpIdle();
        return raw;
    }

    // The device leaves the bus, as its hardware would: requests it holds fail, and the bus tells the PnP manager.
    // Callable from any thread, the kernel thread included.
    static void Unplug(ChildModel* child) {
        // Cleared before the held requests are failed, so that a request sent in answer to a
        // failure is refused and not held again.
        child->present = false;
        FailPending(child, STATUS_NO_SUCH_DEVICE);
        // The next bus relations answer leaves the child out, and the removal that follows deletes
        // its PDO. The child's record itself stays valid until the World goes.
        IoInvalidateDeviceRelations(gWorld->busPdo, BusRelations);
    }

    // Units count AddDevice calls across the whole test, so a device that is plugged in again gets
    // a new number.
    PDEVICE_OBJECT Fdo(int unit = 0) {
        return kernel.LookupDevice("\\Device\\TestFn" + std::to_string(unit));
    }

    // Declared ahead of the scheduler, system and kernel because members are built in this order
    // and the later ones take the earlier ones as arguments.
    std::filesystem::path folder_;

public:
    sim::Scheduler scheduler;
    win32::System system;
    nt::Kernel kernel;
    std::shared_ptr<win32::Process> process;
    std::optional<sim::ThreadScope> scope;
    World world;
    std::vector<std::string> faults;
    std::vector<std::string> deadlocks;
    // These three switches are read in TearDown; a test that provokes a leak, a deadlock or a
    // fault changes the matching one.
    bool checkLeaks = true;
    bool expectDeadlocks = false;
    bool checkFaults = true;
};

// The same fixture on each OS family.
class OsTest : public MachineTest, public ::testing::WithParamInterface<win32::OsFlavour> {
protected:
    // GetParam is static, so it can be used before the parameter base class has been constructed.
    OsTest() : MachineTest(GetParam()) {}
};

// Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
inline std::string OsParamName(const ::testing::TestParamInfo<win32::OsFlavour>& info) {
    return std::string("Win") + win32::OsName(info.param);
}

// Keeps the order of the log, so a test can compare one kind of entry as a sequence. An empty part
// matches each line.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> r;
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) r.push_back(l);
    }
    return r;
}

}  // namespace nttest
