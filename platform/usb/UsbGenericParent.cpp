// The generic parent driver: on a composite device it selects the whole configuration once and gives each
// interface a PDO of its own ("...&MI_00"). An interface's function driver sees a configuration that holds
// only its interface; its transfers go down to the device's PDO unchanged.
#include <algorithm>
#include <map>
#include <new>

#include "UsbHubInternal.h"

namespace usb::detail {

namespace {

// Asked for on each pipe when the parent selects the configuration. It also bounds what a child
// gets, since ChildUrb answers with the smaller of the child's own request and the value held in
// the parent's URB.
constexpr ULONG kParentMaximumTransfer = 0x10000;

struct ParentFdo;

// Device extension of one interface's PDO. The object is constructed in place in memory that
// belongs to the device object, so its destructor has to be called by hand before IoDeleteDevice;
// DestroyChild does both.
struct InterfacePdo : ExtensionHeader {
    static constexpr ExtensionKind kKind = ExtensionKind::InterfacePdo;
    // Not owned. Child requests reach the device through this pointer, using the parent's lower
    // device, saved configuration and selection.
    ParentFdo* parent = nullptr;
    PDEVICE_OBJECT self = nullptr;
    uint8_t number = 0;
    DeviceIds ids;
    // While this is false, internal control requests are refused with STATUS_NO_SUCH_DEVICE and a
    // remove request deletes the PDO instead of leaving it for another start.
    bool present = true;
};

// Device extension of the composite device's FDO, and the state its children share. Configure
// fills in the descriptors, the selection and the capabilities, CreateChildren derives the PDOs
// from them, and the children then answer their own configuration requests from this copy without
// going to the device.
struct ParentFdo : ExtensionHeader {
    static constexpr ExtensionKind kKind = ExtensionKind::ParentFdo;
    PDEVICE_OBJECT self = nullptr;
    // The device this FDO was attached on top of, and the target of the requests sent or passed
    // down. It need not be the same object as pdo, because a filter may sit between the two.
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    USB_DEVICE_DESCRIPTOR device{};
    // Kept after Configure because each child's configuration descriptor is cut from it on
    // request.
    std::vector<uint8_t> configuration;  // the whole configuration set
    ConfigurationLayout layout;
    // Pool memory owned by the FDO and freed on removal. It is null until a selection has
    // succeeded, which is also how a start request tells whether the device still has to be
    // configured.
    PURB selection = nullptr;  // the select-configuration URB, with the bus driver's answers
    DEVICE_CAPABILITIES capabilities{};
    // PDOs by interface number. The map's ordering means they are reported in ascending number,
    // whatever order the descriptors had.
    std::map<uint8_t, PDEVICE_OBJECT> children;
    // Set when the FDO's removal begins and not reset afterwards; a child's remove handler reads
    // it to decide whether the PDO is to be deleted.
    bool removing = false;

    // Finds an interface's answer by walking the variable-length entries packed at the end of the
    // select-configuration URB. Each entry's Length leads to the next: on a 64-bit build an entry
    // with two pipes takes 24 + 2 * 24 = 72 bytes. The result points into the URB, so it lasts
    // only as long as selection does. Null means no configuration is selected or the number is not
    // part of it.
    PUSBD_INTERFACE_INFORMATION Selected(uint8_t number) const {
        if (!selection) return nullptr;
        auto* end = reinterpret_cast<PUCHAR>(selection) + selection->UrbHeader.Length;
        auto* at = reinterpret_cast<PUCHAR>(&selection->UrbSelectConfiguration.Interface);
        while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
            // A zero Length would leave the walk on the same entry forever.
            if (info->Length == 0) break;
            if (info->InterfaceNumber == number) return info;
            at += info->Length;
        }
        return nullptr;
    }
};

// Sends a URB down and blocks until it is finished, so it must run at PASSIVE_LEVEL. The I/O
// manager frees this IRP when it completes; the code therefore takes the final status from iosb
// and does not touch irp after the call. The wait has no timeout, which keeps the event, the
// status block and a caller's stack URB valid for as long as the driver below uses them.
NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT lower, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// Reads the descriptor of this type at index 0, language 0. The lower driver writes the
// transferred length back into the URB, and got receives it even when the status is a failure, so
// callers check the status first and then compare the length.
NTSTATUS ReadDescriptor(PDEVICE_OBJECT lower, UCHAR type, PVOID buffer, ULONG length, ULONG* got) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    NTSTATUS status = SubmitUrbAndWait(lower, &urb);
    *got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

// Asks the stack below for the device's capabilities with an IRP that this function allocates and
// frees itself. Must be called where waiting is allowed.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT lower, DEVICE_CAPABILITIES& caps) {
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(&caps, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    // All ones is the PnP convention for "not known"; a driver that has the real values overwrites
    // them.
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    // A PnP request has to start out with this status, so that one which no driver handles comes
    // back as unsupported rather than as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            // Stops completion here, so that the IRP still exists when its status is read below.
            // Without it the I/O manager would go on to finish an IRP that is then freed a second
            // time by IoFreeIrp.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Reads the device's descriptors and selects its first configuration with every interface.
NTSTATUS Configure(ParentFdo& parent) {
    // The configuration set is read in two steps, because its size is known only from its header.
    // With one interface and two endpoints, the 9-byte header announces 9 + 9 + 7 + 7 = 32 bytes,
    // and the second read asks for all 32.
    ULONG got = 0;
    NTSTATUS status =
        ReadDescriptor(parent.lower, USB_DEVICE_DESCRIPTOR_TYPE, &parent.device, sizeof parent.device, &got);
    if (!NT_SUCCESS(status)) return status;
    USB_CONFIGURATION_DESCRIPTOR header{};
    status = ReadDescriptor(parent.lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof header, &got);
    // A read that succeeds but brings less than the header is turned into a data error; a failed
    // read keeps its own status.
    if (!NT_SUCCESS(status) || got < sizeof header)
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    parent.configuration.assign(header.wTotalLength, 0);
    status = ReadDescriptor(parent.lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, parent.configuration.data(),
                            header.wTotalLength, &got);
    if (!NT_SUCCESS(status)) return status;
    // Cuts off the zero padding after a short read, so that parsing sees only bytes the device
    // sent.
    parent.configuration.resize(got);
    auto layout = ParseConfiguration(parent.configuration);
    if (!layout) return STATUS_DEVICE_DATA_ERROR;
    parent.layout = std::move(*layout);

    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(parent.configuration.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // The numbers are distinct, so an interface with several alternate settings is listed once,
    // with setting 0. The three trailing -1 arguments below match any class, subclass and
    // protocol.
    for (uint8_t number : parent.layout.InterfaceNumbers()) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        if (d) list.push_back({d, nullptr});
    }
    // The null descriptor ends the list for USBD_CreateConfigurationRequestEx.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    // Creating the request has pointed each list entry at its interface information inside the
    // URB. The transfer sizes have to be written there before the URB is submitted, since the bus
    // driver reads them while it opens the pipes.
    for (auto& entry : list) {
        if (!entry.Interface) continue;
        PUSBD_PIPE_INFORMATION pipes = entry.Interface->Pipes;
        for (ULONG p = 0; p < entry.Interface->NumberOfPipes; ++p)
            pipes[p].MaximumTransferSize = kParentMaximumTransfer;
    }
    status = SubmitUrbAndWait(parent.lower, urb);
    if (!NT_SUCCESS(status)) {
        // selection stays null on this path, so a later start request tries the whole
        // configuration again.
        ExFreePool(urb);
        return status;
    }
    // The URB is kept because the bus driver has written the configuration, interface and pipe
    // handles into it, and ChildUrb hands these out.
    parent.selection = urb;
    return QueryCapabilities(parent.lower, parent.capabilities);
}

// Takes the PDO out of the parent's map and deletes it. The child lives inside the device object,
// so self is copied first and the destructor runs before the memory goes. Erasing changes
// parent->children, so a caller must not be iterating over that map.
void DestroyChild(InterfacePdo* child) {
    PDEVICE_OBJECT self = child->self;
    if (ParentFdo* parent = child->parent) {
        auto it = parent->children.find(child->number);
        if (it != parent->children.end() && it->second == self) parent->children.erase(it);
    }
    child->~InterfacePdo();
    IoDeleteDevice(self);
}

// Creates a PDO for each interface number that has an alternate setting 0 and no PDO yet. A device
// object that can't be created costs only its own interface; the others still appear. Configure
// must have succeeded before, because the ids are made from the device descriptor, the layout and
// the address in the capabilities.
void CreateChildren(ParentFdo& parent) {
    for (uint8_t number : parent.layout.InterfaceNumbers()) {
        if (parent.children.count(number)) continue;
        const InterfaceLayout* i = parent.layout.Find(number, 0);
        if (!i) continue;
        PDEVICE_OBJECT object = nullptr;
        if (!NT_SUCCESS(IoCreateDevice(parent.self->DriverObject, sizeof(InterfacePdo), nullptr,
                                       FILE_DEVICE_USB, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &object))) {
            continue;
        }
        // The extension is raw memory, so the members with constructors need placement new before
        // anything is assigned to them.
        auto* child = new (object->DeviceExtension) InterfacePdo();
        child->kind = InterfacePdo::kKind;
        child->parent = &parent;
        child->self = object;
        child->number = number;
        child->ids = IdsOfInterface(parent.device, *i, static_cast<int>(parent.capabilities.Address));
        // Requests are passed down to the device's stack in the same IRP.
        object->StackSize = parent.lower->StackSize;
        object->Flags |= DO_POWER_PAGABLE | DO_BUS_ENUMERATED_DEVICE;
        // The I/O manager clears this flag only for devices created in DriverEntry; while it is
        // set, nothing can attach to the PDO or open it.
        object->Flags &= ~DO_DEVICE_INITIALIZING;
        parent.children[number] = object;
    }
}

// ---------------------------------------------------------------- interface PDOs

NTSTATUS ChildUrb(InterfacePdo& child, PIRP irp, PURB urb) {
    ParentFdo& parent = *child.parent;
    auto answer = [&](USBD_STATUS status) {
        urb->UrbHeader.Status = status;
        return CompleteIrp(irp, NtStatusOfUsbd(status));
    };
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            auto& sc = urb->UrbSelectConfiguration;
            // A null descriptor asks to unconfigure the device. It is only acknowledged here,
            // since the sibling interfaces depend on the same configuration.
            if (!sc.ConfigurationDescriptor) return answer(USBD_STATUS_SUCCESS);
            auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
            auto* at = reinterpret_cast<PUCHAR>(&sc.Interface);
            bool any = false;
            // The bound is the offset of Pipes, not the size of the structure, because the entry
            // of an interface without endpoints ends right there.
            while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
                auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
                if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || at + info->Length > end)
                    break;
                PUSBD_INTERFACE_INFORMATION selected =
                    info->InterfaceNumber == child.number ? parent.Selected(info->InterfaceNumber) : nullptr;
                // Naming a sibling's interface fails here as well, so a child can't obtain handles
                // other than its own interface's.
                if (!selected) return answer(USBD_STATUS_INTERFACE_NOT_FOUND);
                // Compares the entry with the room that the selected pipes need, before the loop
                // below writes them. An entry with room for one pipe is refused if the interface
                // has two.
                if (info->Length < GET_USBD_INTERFACE_SIZE(selected->NumberOfPipes)) {
                    return answer(USBD_STATUS_BUFFER_TOO_SMALL);
                }
                info->Class = selected->Class;
                info->SubClass = selected->SubClass;
                info->Protocol = selected->Protocol;
                info->InterfaceHandle = selected->InterfaceHandle;
                info->NumberOfPipes = selected->NumberOfPipes;
                PUSBD_PIPE_INFORMATION to = info->Pipes;
                PUSBD_PIPE_INFORMATION from = selected->Pipes;
                for (ULONG p = 0; p < selected->NumberOfPipes; ++p) {
                    // Saved first, because the structure copy overwrites the caller's value. If
                    // the parent's pipe holds 0x10000, a request for 0x1000 stays 0x1000 and one
                    // for 0x20000 becomes 0x10000.
                    ULONG asked = to[p].MaximumTransferSize;
                    to[p] = from[p];
                    to[p].MaximumTransferSize = std::min(asked, from[p].MaximumTransferSize);
                }
                any = true;
                at += info->Length;
            }
            // Reached without a match when the URB holds no complete interface entry.
            if (!any) return answer(USBD_STATUS_INVALID_PARAMETER);
            sc.ConfigurationHandle = parent.selection->UrbSelectConfiguration.ConfigurationHandle;
            return answer(USBD_STATUS_SUCCESS);
        }
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            // Other descriptor types, such as device and string, are the same for all interfaces
            // and are read from the device below.
            if (r.DescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) break;
            std::vector<uint8_t> set = InterfaceConfigurationSet(parent.configuration, child.number);
            PVOID target = r.TransferBufferMDL
                               ? MmGetSystemAddressForMdlSafe(r.TransferBufferMDL, NormalPagePriority)
                               : r.TransferBuffer;
            // A short buffer gets the start of the set, as in the usual header-first read: 9 bytes
            // asked of a 32-byte set copies 9 and reports 9.
            ULONG length = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(set.size()));
            if (length && !target) return answer(USBD_STATUS_INVALID_PARAMETER);
            if (length) std::memcpy(target, set.data(), length);
            r.TransferBufferLength = length;
            return answer(USBD_STATUS_SUCCESS);
        }
        default:
            break;
    }
    return PassDown(parent.lower, irp);
}

// The PDO is the bottom of its own stack, so PnP requests are completed here and not passed to the
// device below.
NTSTATUS ChildPnp(InterfacePdo& child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE: {
            // Worked out before the request is completed. When it is false, the PDO outlives the
            // removal of its function driver and can be started again.
            bool gone = !child.present || !child.parent || child.parent->removing;
            CompleteIrp(irp, STATUS_SUCCESS);
            if (gone) DestroyChild(&child);
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_ID:
            return AnswerQueryId(irp, child.ids);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (!caps || !child.parent) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            // The structure copy replaces the whole block, so the caller's Size and Version are
            // saved and put back. The rest describes the physical device, except Address, which
            // for a child is its interface number.
            USHORT size = caps->Size;
            USHORT version = caps->Version;
            *caps = child.parent->capabilities;
            caps->Size = size;
            caps->Version = version;
            caps->Address = child.number;
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_BUS_INFORMATION: {
            auto* info = static_cast<PPNP_BUS_INFORMATION>(
                ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kUsbTag));
            if (!info) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            info->BusTypeGuid = GUID_BUS_TYPE_USB;
            info->LegacyBusType = PNPBus;
            info->BusNumber = 0;
            // The block now belongs to whoever sent the request, who frees it.
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                PDEVICE_RELATIONS r = PoolRelations({child.self});
                if (!r) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
                return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
            }
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            // A PnP request that a PDO does not handle must be completed with its status as it
            // was, because drivers above may already have set an answer.
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Dispatch for the interface PDOs. Power and system control end here, whereas internal control
// requests continue to the device and therefore need a parent that is still present.
NTSTATUS ChildDispatch(InterfacePdo& child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return ChildPnp(child, irp);
        case IRP_MJ_POWER:
            return CompletePdoPower(child.self, irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (!child.parent || !child.present) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
                auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
                if (!urb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
                return ChildUrb(child, irp, urb);
            }
            return PassDown(child.parent->lower, irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---------------------------------------------------------------- the parent FDO

NTSTATUS ParentPnp(ParentFdo& parent, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The drivers below have to start first; the device can't answer descriptor reads
            // before that.
            NTSTATUS status = ForwardAndWait(parent.lower, irp);
            // A restart after a stop finds selection already set and keeps the existing
            // configuration and PDOs. On the first start the PDOs are created before the request
            // completes, so they are there when the PnP manager asks for bus relations.
            if (NT_SUCCESS(status) && !parent.selection) {
                status = Configure(parent);
                if (NT_SUCCESS(status)) CreateChildren(parent);
            }
            return CompleteIrp(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Only bus relations are this driver's to answer; other kinds belong to the drivers
            // below.
            if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
                return PassDown(parent.lower, irp);
            std::vector<PDEVICE_OBJECT> reported;
            for (const auto& [number, pdo] : parent.children) reported.push_back(pdo);
            PDEVICE_RELATIONS relations = PoolRelations(reported);
            if (!relations) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            return PassDown(parent.lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            parent.removing = true;
            // DestroyChild erases from parent.children, so the loop runs over a copy.
            std::vector<PDEVICE_OBJECT> children;
            for (const auto& [number, pdo] : parent.children) children.push_back(pdo);
            for (PDEVICE_OBJECT pdo : children) DestroyChild(ExtensionOf<InterfacePdo>(pdo));
            if (parent.selection) ExFreePool(parent.selection);
            parent.selection = nullptr;
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Both pointers are needed after the FDO's members have been destroyed.
            PDEVICE_OBJECT lower = parent.lower;
            PDEVICE_OBJECT self = parent.self;
            // Detached first: the device below may delete itself while it handles the removal.
            IoDetachDevice(lower);
            NTSTATUS status = PassDown(lower, irp);
            // Releases the vectors and the map. IoDeleteDevice frees only the extension's raw
            // memory and runs no destructors.
            parent.~ParentFdo();
            IoDeleteDevice(self);
            return status;
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // A function driver marks these requests as successful before it passes them down.
            // Requests it doesn't know, in the default case, go down with their status unchanged.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(parent.lower, irp);
        default:
            return PassDown(parent.lower, irp);
    }
}

DRIVER_DISPATCH ParentDispatch;
// Both kinds of device object belong to this driver and arrive at the same entry point; the kind
// stored at the start of the extension tells them apart.
NTSTATUS ParentDispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (InterfacePdo* child = ExtensionOf<InterfacePdo>(device)) return ChildDispatch(*child, irp);
    ParentFdo* parent = ExtensionOf<ParentFdo>(device);
    if (!parent) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return ParentPnp(*parent, irp);
        case IRP_MJ_POWER:
            return PassDownPower(parent->lower, irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(parent->lower, irp);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

DRIVER_ADD_DEVICE ParentAddDevice;
// Only builds the FDO and attaches it. The device is not contacted until the start request, when
// the stack below is ready.
NTSTATUS ParentAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT object = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(ParentFdo), nullptr, FILE_DEVICE_USB, 0, FALSE, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* parent = new (object->DeviceExtension) ParentFdo();
    parent->kind = ParentFdo::kKind;
    parent->self = object;
    parent->pdo = physical;
    parent->lower = IoAttachDeviceToDeviceStack(object, physical);
    // Nothing is attached at this point, so destroying the extension and deleting the object
    // undoes everything.
    if (!parent->lower) {
        parent->~ParentFdo();
        IoDeleteDevice(object);
        return STATUS_NO_SUCH_DEVICE;
    }
    object->Flags |= DO_POWER_PAGABLE;
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD ParentUnload;
VOID ParentUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS GenericParentDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function goes to ParentDispatch, which itself rejects the ones it doesn't
    // support.
    for (auto& f : driver->MajorFunction) f = ParentDispatch;
    driver->DriverExtension->AddDevice = ParentAddDevice;
    driver->DriverUnload = ParentUnload;
    return STATUS_SUCCESS;
}

}  // namespace usb::detail
