// The port driver's adapter device: ScsiPortInitialize, AddDevice, the dispatch, the adapter's PnP with the
// miniport's find-adapter and initialise calls, and the bus scan.
#include <algorithm>
#include <new>

#include "Kernel.h"
#include "ScsiPortInternal.h"

namespace scsiport::detail {

namespace {

// One block per driver object, shared by its adapters: PortAddDevice keeps a pointer to it, so it
// has to outlive them.
PortDriverData& DataOf(PDRIVER_OBJECT driver) {
    return nt::CurrentKernel()->DriverData<PortDriverData>(driver);
}

// PASSIVE_LEVEL: the IRP goes down and comes back here.
NTSTATUS ForwardAndWait(AdapterExtension* a, PIRP irp) { return nt::ForwardAndWait(a->lower, irp); }

// After this call the IRP belongs to the lower driver, so set its status beforehand and do not
// touch it afterwards.
NTSTATUS PassDown(AdapterExtension* a, PIRP irp) { return nt::PassDown(a->lower, irp); }

// The service key's "Parameters\Device" value "DriverParameter": the miniport's argument string. Bounded and
// type-checked; null when absent.
PCHAR ReadArgumentString(AdapterExtension* a) {
    // ScsiPortInitialize stores at most 259 characters of the path; with the 18 of the suffix and
    // a NUL that makes 278, so the buffer has room to spare.
    WCHAR path[400];
    if (!NT_SUCCESS(
            RtlStringCbPrintfW(path, sizeof path, u"%ws\\Parameters\\Device", a->driver->registryPath)))
        return nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return nullptr;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"DriverParameter");
    // Room for about 256 characters. A longer value makes the query return a warning status, which
    // NT_SUCCESS rejects, so the miniport gets no argument rather than a cut one.
    constexpr ULONG kBytes = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 256 * sizeof(WCHAR);
    alignas(8) UCHAR buffer[kBytes];
    ULONG got = 0;
    PCHAR result = nullptr;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, kBytes, &got)) &&
        info->Type == REG_SZ) {
        const ULONG chars = info->DataLength / sizeof(WCHAR);
        // One byte more than the characters, because registry strings need not carry their own
        // NUL.
        result = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, kPoolTag));
        if (result) {
            const auto* text = reinterpret_cast<const WCHAR*>(info->Data);
            ULONG n = 0;
            for (; n < chars && text[n]; ++n) result[n] = text[n] < 0x80 ? static_cast<CHAR>(text[n]) : '?';
            result[n] = 0;
        }
    }
    ZwClose(key);
    return result;
}

// Frees what StartAdapter allocated for the miniport. Clearing the pointers makes a second call
// harmless and tells StopAdapter that nothing is left to stop.
VOID FreeMiniportExtensions(AdapterExtension* a) {
    for (LogicalUnit& u : a->units) {
        if (u.hwExtension) ExFreePool(u.hwExtension);
        u.hwExtension = nullptr;
    }
    // The miniport's pointer lies kHwHeaderSize bytes inside the allocation, so the pool must get
    // back the start of the block.
    if (a->hw) ExFreePool(static_cast<PUCHAR>(a->hw) - kHwHeaderSize);
    a->hw = nullptr;
}

// INQUIRY to every target of bus 0, LUN 0; a disk device for each direct-access unit that answers.
VOID ScanBus(AdapterExtension* a) {
    const UCHAR targets = a->config.MaximumNumberOfTargets ? a->config.MaximumNumberOfTargets : kMaxTargets;
    for (UCHAR t = 0; t < targets && t < kMaxTargets; ++t) {
        // This is the adapter's own id on the bus: 7 by default, or what the miniport put there in
        // its find-adapter call.
        if (t == a->config.InitiatorBusId[0]) continue;
        LogicalUnit& u = a->units[t];
        INQUIRYDATA data{};
        // SRB and data buffer live on this stack frame, so RunInternalSrb has to be finished with
        // both when it returns.
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.TargetId = t;
        srb.CdbLength = CDB6GENERIC_LENGTH;
        srb.Cdb[0] = SCSIOP_INQUIRY;
        srb.Cdb[4] = INQUIRYDATABUFFERSIZE;
        // No sense buffer is supplied, so automatic sense is switched off for this command.
        srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE;
        srb.DataBuffer = &data;
        srb.DataTransferLength = sizeof data;
        // Two seconds keep an address that does not answer from holding up the start for long.
        srb.TimeOutValue = 2;
        const UCHAR status = SRB_STATUS(RunInternalSrb(a, &srb));
        // A short answer arrives as an overrun and still counts. The upper three bits must be
        // zero: 0x00 is a connected disk, 0x7F means no unit there, and 0x05, a CD-ROM, fails the
        // type test.
        const bool present = (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) &&
                             (data.DeviceType & 0xE0) == 0 &&
                             (data.DeviceType & 0x1F) == DIRECT_ACCESS_DEVICE;
        if (!present) continue;
        // Stored before the disk is created, since its ids and descriptors are formed from this
        // copy.
        u.inquiry = data;
        u.present = TRUE;
        // If creation fails, the unit keeps a null pdo and AnswerBusRelations leaves it out; the
        // other targets are still scanned.
        if (!u.pdo) CreateDisk(a, t);
    }
}

// Brings the adapter up in a fixed order: default configuration, resources, miniport memory,
// find-adapter, initialise, bus scan. A failure on the way releases the miniport memory taken so
// far.
NTSTATUS StartAdapter(AdapterExtension* a, PCM_RESOURCE_LIST resources) {
    const HW_INITIALIZATION_DATA& init = a->driver->init;
    PORT_CONFIGURATION_INFORMATION& c = a->config;
    RtlZeroMemory(&c, sizeof c);
    RtlZeroMemory(a->ranges, sizeof a->ranges);
    c.Length = sizeof c;
    c.AdapterInterfaceType = init.AdapterInterfaceType;
    // All ones stand for no limit; the miniport lowers the values in its find-adapter call, and
    // the disks then check transfers against the result.
    c.MaximumTransferLength = 0xFFFFFFFF;
    c.NumberOfPhysicalBreaks = 0xFFFFFFFF;
    c.NumberOfAccessRanges = init.NumberOfAccessRanges;
    c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(&a->ranges);
    c.NumberOfBuses = 1;
    c.InitiatorBusId[0] = 7;
    c.MapBuffers = init.MapBuffers;
    c.NeedPhysicalAddresses = init.NeedPhysicalAddresses;
    c.TaggedQueuing = init.TaggedQueuing;
    c.AutoRequestSense = init.AutoRequestSense;
    c.MultipleRequestPerLu = init.MultipleRequestPerLu;
    c.MaximumNumberOfTargets = kMaxTargets;
    c.MaximumNumberOfLogicalUnits = 1;
    c.DeviceExtensionSize = init.DeviceExtensionSize;
    c.SpecificLuExtensionSize = init.SpecificLuExtensionSize;
    // The access ranges are the adapter's port resources, in order.
    ULONG n = 0;
    if (resources && resources->Count) {
        const CM_FULL_RESOURCE_DESCRIPTOR& full = resources->List[0];
        c.SystemIoBusNumber = full.BusNumber;
        // Ports and memory ranges fill the four slots in the order listed; other kinds, such as
        // interrupts, are passed over without using a slot.
        for (ULONG i = 0; i < full.PartialResourceList.Count && n < 4; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = full.PartialResourceList.PartialDescriptors[i];
            if (d.Type != CmResourceTypePort && d.Type != CmResourceTypeMemory) continue;
            // The port and memory members of the union both begin with start and length, so
            // reading through Port is right for either kind.
            a->ranges[n].RangeStart = d.u.Port.Start;
            a->ranges[n].RangeLength = d.u.Port.Length;
            a->ranges[n].RangeInMemory = d.Type == CmResourceTypeMemory;
            ++n;
        }
    }
    if (c.NumberOfAccessRanges > 4) c.NumberOfAccessRanges = 4;

    // The miniport's extension is preceded by a header holding a pointer back to the adapter, so
    // the adapter can be reached from the address the miniport knows.
    auto* block = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, kHwHeaderSize + init.DeviceExtensionSize, kPoolTag));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, kHwHeaderSize + init.DeviceExtensionSize);
    *reinterpret_cast<AdapterExtension**>(block) = a;
    a->hw = block + kHwHeaderSize;
    for (LogicalUnit& u : a->units) {
        u = LogicalUnit{};
        if (!init.SpecificLuExtensionSize) continue;
        u.hwExtension = ExAllocatePoolWithTag(NonPagedPool, init.SpecificLuExtensionSize, kPoolTag);
        // Units allocated earlier in the loop already own memory, so the shared cleanup runs
        // instead of a plain return.
        if (!u.hwExtension) {
            FreeMiniportExtensions(a);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(u.hwExtension, init.SpecificLuExtensionSize);
    }

    PCHAR argument = ReadArgumentString(a);
    BOOLEAN again = FALSE;
    const ULONG found = init.HwFindAdapter(a->hw, nullptr, nullptr, argument, &c, &again);
    // The argument string lives just for the duration of the call above; a miniport that needs it
    // later has to copy it.
    if (argument) ExFreePool(argument);
    if (found != SP_RETURN_FOUND) {
        FreeMiniportExtensions(a);
        return STATUS_UNSUCCESSFUL;
    }
    a->stopping = FALSE;
    a->started = TRUE;
    if (!InitializeMiniport(a)) {
        // The adapter is marked as started by now, so it is quieted before the memory the miniport
        // works in is freed.
        QuiesceAdapter(a);
        FreeMiniportExtensions(a);
        return STATUS_UNSUCCESSFUL;
    }
    // The scan sends its INQUIRY commands through the miniport, so it has to wait until that is
    // initialised.
    ScanBus(a);
    return STATUS_SUCCESS;
}

VOID StopAdapter(AdapterExtension* a) {
    // A remove may follow a stop, or come without a successful start; then there is no extension
    // and nothing to do.
    if (!a->hw) return;
    QuiesceAdapter(a);
    FreeMiniportExtensions(a);
}

// Adds the disks found by the scan to the list that drivers above may have begun, then passes the
// IRP down with the merged list.
NTSTATUS AnswerBusRelations(AdapterExtension* a, PIRP irp) {
    ULONG count = 0;
    for (const LogicalUnit& u : a->units) count += u.pdo && u.present ? 1 : 0;
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG oldCount = old ? old->Count : 0;
    // DEVICE_RELATIONS itself has one slot, so one old entry and two disks get room for four
    // pointers; the spare one is unused.
    const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + (oldCount + count) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
    if (!relations) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = 0;
    // The references on the old entries move along with the pointers, so they are not taken again;
    // the disks added below need new ones.
    for (ULONG i = 0; i < oldCount; ++i) relations->Objects[relations->Count++] = old->Objects[i];
    if (old) ExFreePool(old);
    for (const LogicalUnit& u : a->units) {
        if (!u.pdo || !u.present) continue;
        ObReferenceObject(u.pdo);
        relations->Objects[relations->Count++] = u.pdo;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(a, irp);
}

VOID DeleteDisks(AdapterExtension* a) {
    for (LogicalUnit& u : a->units) {
        if (!u.pdo) continue;
        IoDeleteDevice(u.pdo);
        u.pdo = nullptr;
        u.present = FALSE;
    }
}

}  // namespace

NTSTATUS AdapterPnp(AdapterExtension* a, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The bus driver below has to start the hardware before the miniport may touch its
            // ports, so the IRP goes down first.
            NTSTATUS status = ForwardAndWait(a, irp);
            if (NT_SUCCESS(status))
                status = StartAdapter(a, stack->Parameters.StartDevice.AllocatedResources);
            return nt::CompleteIrp(irp, status, 0);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
                return AnswerBusRelations(a, irp);
            return PassDown(a, irp);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // The miniport is stopped on the way down, while the lower driver still keeps the
            // hardware's resources assigned.
            StopAdapter(a);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(a, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(a, irp);
        case IRP_MN_REMOVE_DEVICE: {
            StopAdapter(a);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Kept in a local because the calls below need it up to the teardown. The extension,
            // and a with it, dies with the device object, so IoDeleteDevice on it comes last.
            PDEVICE_OBJECT lower = a->lower;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            DeleteDisks(a);
            IoDetachDevice(lower);
            IoDeleteDevice(a->self);
            return status;
        }
        default:
            return PassDown(a, irp);
    }
}

NTSTATUS PortAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PortDriverData& data = DataOf(driver);
    // The driver has not registered a miniport through ScsiPortInitialize, so there are no entry
    // points to run an adapter with.
    if (!data.initialized) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(AdapterExtension), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* a = new (fdo->DeviceExtension) AdapterExtension{};
    a->kind = DeviceKind::Adapter;
    a->self = fdo;
    a->pdo = pdo;
    a->driver = &data;
    a->portNumber = data.adapterCount++;
    // The queue is set up before the device joins the stack, from where requests can reach it.
    InitializeQueue(a);
    a->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Without a lower device no IRP could be passed on, so the new object is deleted again.
    if (!a->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PortDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // Both extension types begin with their DeviceKind, so it can be read before the real type is
    // known; keep it the first member.
    auto kind = *static_cast<DeviceKind*>(device->DeviceExtension);
    if (kind == DeviceKind::Disk)
        return DiskDispatch(static_cast<DiskExtension*>(device->DeviceExtension), irp);
    auto* a = static_cast<AdapterExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return AdapterPnp(a, irp);
        case IRP_MJ_POWER:
            // The next power IRP is released before this one is passed on, the order older Windows
            // versions require.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(a->lower, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(a, irp);
        default:
            return nt::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace scsiport::detail

using namespace scsiport::detail;

ULONG ScsiPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                         PVOID) {
    auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
    auto* registryPath = static_cast<PUNICODE_STRING>(Argument2);
    if (!driver || !HwInitializationData) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    const HW_INITIALIZATION_DATA* in = HwInitializationData;
    // The size may be that of the older, shorter structure but not more than the one known here,
    // which also keeps the copy below inside data.init.
    if (in->HwInitializationDataSize < HW_INITIALIZATION_DATA_SIZE_NO_ADAPTER_CONTROL ||
        in->HwInitializationDataSize > sizeof(HW_INITIALIZATION_DATA) || !in->HwInitialize ||
        !in->HwStartIo || !in->HwFindAdapter || !in->HwResetBus) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    PortDriverData& data = DataOf(driver);
    // After a shorter copy, the members at the end stay zero and so read as not supplied.
    RtlZeroMemory(&data.init, sizeof data.init);
    RtlCopyMemory(&data.init, in, in->HwInitializationDataSize);
    data.initialized = TRUE;
    if (registryPath && registryPath->Buffer) {
        // Length counts bytes, so 120 gives 60 characters. The path is cut at 259, which leaves
        // the last index used for the NUL.
        const size_t chars = std::min<size_t>(registryPath->Length / sizeof(WCHAR), 259);
        RtlCopyMemory(data.registryPath, registryPath->Buffer, chars * sizeof(WCHAR));
        data.registryPath[chars] = 0;
    }
    // Every major function goes to PortDispatch, which sorts by device kind first and by function
    // after that.
    for (auto& f : driver->MajorFunction) f = PortDispatch;
    driver->DriverExtension->AddDevice = PortAddDevice;
    return STATUS_SUCCESS;
}
