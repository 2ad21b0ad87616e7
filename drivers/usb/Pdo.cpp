// The adapter device: the child of the function device on which the system loads the SCSI miniport. It is
// the bottom of its stack, so it answers every PnP request itself.
#include <type_traits>

#include "UsbPlayerInternal.h"

namespace drivers::usb::detail {

namespace {

// {A441A6E1-EC62-46FB-9989-2CD78F1AAA34}
DEFINE_GUID(GUID_BUS_TYPE_VOLA440, 0xA441A6E1L, 0xEC62, 0x46FB, 0x99, 0x89, 0x2C, 0xD7, 0x8F, 0x1A, 0xAA,
            0x34);

// Also serves as the hardware id and the compatible id. AdapterPnp only changes how the string is
// terminated for those.
constexpr const char16_t* kAdapterId = u"VRZ-OLA_440\\VEN_066F&DEV_80CD";
constexpr const char16_t* kBrand = u"Vantrel ";
constexpr const char16_t* kAdapterText = u"VRZ-OLA 440 SCSI Host Adapter";
// The I/O range reported for a unit starts at this base plus four ports per unit, so unit 0 gets
// 0x130 and unit 9 gets 0x154. The stride equals kPortLength, which keeps the ranges of different
// units from overlapping.
constexpr ULONG kPortBase = 0x130;
constexpr ULONG kPortLength = 4;
constexpr USHORT kPortFlags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
// Kept by the capabilities answer: LockSupported, DockDevice, RawDeviceOK, HardwareDisabled, NonDynamic.
constexpr ULONG kKeptCapabilityBits = 0xC124;

using TRANSLATE_RESOURCE_HANDLER = std::remove_pointer_t<PTRANSLATE_RESOURCE_HANDLER>;
using TRANSLATE_RESOURCE_REQUIREMENTS_HANDLER =
    std::remove_pointer_t<PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER>;
using INTERFACE_REFERENCE = std::remove_pointer_t<PINTERFACE_REFERENCE>;
using INTERFACE_DEREFERENCE = std::remove_pointer_t<PINTERFACE_DEREFERENCE>;

// The four translator routines are declared here because AdapterQueryInterface stores their
// addresses, while their bodies stand at the end of the file.
INTERFACE_REFERENCE TranslatorReference;
INTERFACE_DEREFERENCE TranslatorDereference;
TRANSLATE_RESOURCE_HANDLER TranslateResources;
TRANSLATE_RESOURCE_REQUIREMENTS_HANDLER TranslateResourceRequirements;

// Returns null when the pool is exhausted, and callers must check for that. The memory is paged,
// so it must not be requested or touched at DISPATCH_LEVEL. Callers rely on the zero fill for
// string terminators and for fields they do not set.
template <class T>
T* PagedZeroed(SIZE_T bytes) {
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
    if (p) RtlZeroMemory(p, bytes);
    return p;
}

// A string (and, with `multi`, a one-entry multi-string) in paged pool, as the PnP manager frees it.
PWSTR PoolString(PCWSTR text, bool multi) {
    // One terminator for a plain string, two for a multi-string. The 29-character adapter id
    // therefore takes 30 characters (60 bytes) as a device id and 31 (62 bytes) as a hardware id
    // list.
    const size_t chars = wcslen(text) + 1 + (multi ? 1 : 0);
    auto* p = PagedZeroed<WCHAR>(chars * sizeof(WCHAR));
    // Writes only the first terminator; the second one of a multi-string is already there from the
    // zero fill.
    if (p) wcscpy(p, text);
    return p;
}

// Asks for any four-port range, aligned to 4, in the 16-bit I/O space. The fixed ranges reported
// for IRP_MN_QUERY_RESOURCES satisfy it, since 0x130 and the stride are both multiples of 4. The
// resource requirements answer and TranslateResources share this routine, so both describe the
// same port.
VOID FillPortRequirement(IO_RESOURCE_DESCRIPTOR& d) {
    RtlZeroMemory(&d, sizeof d);
    d.Option = 0;
    d.Type = CmResourceTypePort;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = kPortFlags;
    d.u.Port.Length = kPortLength;
    d.u.Port.Alignment = 4;
    d.u.Port.MinimumAddress.QuadPart = 0;
    d.u.Port.MaximumAddress.QuadPart = 0xFFFF;
}

// Completes the request with a new answer. A pool block passed as information belongs to the PnP
// manager from here on, which frees it. The request must not be touched after completion, so the
// status is returned from the parameter.
NTSTATUS Answer(PIRP irp, NTSTATUS status, PVOID information) {
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(information);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes the request but leaves IoStatus.Information as it came, so an answer already stored
// there survives.
NTSTATUS Unchanged(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// ---------------------------------------------------------------- construction (PASSIVE_LEVEL)

UsbPlayerDevice::UsbPlayerDevice(UsbPlayerDevice* creator)
    : KPnpDevice(nullptr),
      role(DeviceRole::Adapter),
      unit(creator->unit),
      vendorId(creator->vendorId),
      productId(creator->productId),
      lower(*this),
      parent(creator) {
    registration.fill(0);
    surpriseRemoved = 0;
    InterlockedExchange(&interfaceReferences, 0);
    SetStandardPolicies();
}

// Cuts the link on both sides, so neither device keeps a pointer to the other. Does nothing on a
// function device or when already detached. After this parent is null, which is why other adapter
// code tests it before use.
VOID UsbPlayerDevice::DetachFromParent() {
    if (role != DeviceRole::Adapter || !parent) return;
    // The parent's fields are cleared only while they still name this device; otherwise the entry
    // of another adapter device would be wiped.
    if (parent->adapter == this) {
        parent->adapter = nullptr;
        parent->adapterDevice = nullptr;
        parent->adapterClaimed = 0;
    }
    parent = nullptr;
}

// The slots follow the field order of KV_REGISTRATION: 0 cleanup routine, 1 power callback, 2
// power context, 3 link, 4 media, 5 card. Clearing all six afterwards makes a second call
// harmless, because null contexts are ignored.
VOID UsbPlayerDevice::ReleaseRegistration() {
    // The blocks go whenever they are still held: after a stop on the NT family the registration is dropped
    // but the blocks stay, and a removal that only looked at the registration would lose them.
    KvReleaseMiniportContexts(reinterpret_cast<PVOID>(registration[3]),
                              reinterpret_cast<PVOID>(registration[4]),
                              reinterpret_cast<PVOID>(registration[5]));
    registration.fill(0);
}

VOID UsbPlayerDevice::StoreRegistration(const KV_REGISTRATION& block) {
    // Blocks of an earlier registration that the new one does not name again are no longer anyone's.
    const ULONG_PTR named[] = {reinterpret_cast<ULONG_PTR>(block.linkContext),
                               reinterpret_cast<ULONG_PTR>(block.mediaContext),
                               reinterpret_cast<ULONG_PTR>(block.cardContext)};
    // Filled in the order link, media, card, which is the parameter order of
    // KvReleaseMiniportContexts.
    PVOID stale[3] = {};
    for (int i = 0; i < 3; ++i) {
        const ULONG_PTR old = registration[3 + i];
        // Each old block is compared with all three new ones, not just the one in its own slot. A
        // block that was the media context and now comes back as the card context is still in use
        // and must not be freed.
        if (old && old != named[0] && old != named[1] && old != named[2])
            stale[i] = reinterpret_cast<PVOID>(old);
    }
    KvReleaseMiniportContexts(stale[0], stale[1], stale[2]);
    // Done last, because the loop above reads the old slots. The block is six pointers long,
    // exactly the size of the array.
    RtlCopyMemory(registration.data(), &block, sizeof block);
}

// ---------------------------------------------------------------- PnP answers (PASSIVE_LEVEL)

NTSTATUS UsbPlayerDevice::AdapterStart() {
    // A restarted device counts its removals afresh: on the NT family the next remove request
    // again only disables it, unless a surprise removal comes first.
    surpriseRemoved = 0;
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::AdapterStop() {
    if (Windows98OrMe()) {
        ReleaseRegistration();
    } else {
        // Only the registered mark and the power callback go. With slot 1 null, NotifyMiniport no
        // longer calls into the miniport, while the contexts in slots 3 to 5 wait for
        // ReleaseRegistration.
        registration[0] = registration[1] = 0;
    }
    // Gives up the claim so that the adapter can be claimed again after a restart.
    if (parent) parent->adapterClaimed = 0;
    return STATUS_SUCCESS;
}

// On Windows 98 and Me every removal is final. On the NT family the first remove request sets
// surpriseRemoved and keeps the device object, still linked to its parent; a further one without a
// start in between finds the flag set, detaches and lets the object be deleted.
NTSTATUS UsbPlayerDevice::AdapterRemove() {
    bool remove = true;
    if (Windows98OrMe()) {
        if (parent) parent->adapterClaimed = 0;
    } else if (!surpriseRemoved) {
        // A removal the device did not see coming disables it; the one after a surprise removal deletes it.
        surpriseRemoved = 1;
        remove = false;
    }
    // Runs for a disable as well as for a deletion, so the miniport's blocks never outlive a
    // removal.
    ReleaseRegistration();
    if (remove) DetachFromParent();
    Policies().deleteOnRemove = remove ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// Nothing lies below this device to pass a request to, so each path must complete it exactly once,
// through Answer, Unchanged or AdapterQueryInterface.
NTSTATUS UsbPlayerDevice::AdapterPnp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            PCWSTR text = nullptr;
            bool multi = false;
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    text = kAdapterId;
                    break;
                case BusQueryHardwareIDs:
                case BusQueryCompatibleIDs:
                    text = kAdapterId;
                    // Both id lists hold a single entry, but the PnP manager reads them as
                    // multi-strings and needs the empty string that ends the list.
                    multi = true;
                    break;
                case BusQueryInstanceID:
                    // The same for every unit. AdapterCapabilities clears the UniqueID bit, so the
                    // PnP manager adds its own prefix for the parent and the ids of two adapters
                    // do not collide.
                    text = u"0000";
                    break;
                default:
                    return Unchanged(irp, STATUS_SUCCESS);
            }
            PWSTR answer = PoolString(text, multi);
            if (!answer) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
            return Answer(irp, STATUS_SUCCESS, answer);
        }
        case IRP_MN_QUERY_DEVICE_TEXT: {
            // Only the description is supplied, and only if nobody has stored a text yet;
            // replacing the pointer would leak the earlier buffer.
            if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription ||
                irp->IoStatus.Information) {
                return Unchanged(irp, STATUS_SUCCESS);
            }
            // 8 characters of brand, 29 of text and one terminator make 38 characters, or 76
            // bytes.
            const size_t bytes = (wcslen(kBrand) + wcslen(kAdapterText) + 1) * sizeof(WCHAR);
            auto* text = PagedZeroed<WCHAR>(bytes);
            if (!text) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
            RtlStringCbPrintfW(text, bytes, u"%ws%ws", kBrand, kAdapterText);
            return Answer(irp, STATUS_SUCCESS, text);
        }
        case IRP_MN_QUERY_RESOURCES: {
            auto* list = PagedZeroed<CM_RESOURCE_LIST>(sizeof(CM_RESOURCE_LIST));
            if (!list) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
            // The structure has room for one full descriptor with one partial descriptor inside,
            // so both counts must stay 1 unless the allocation grows.
            list->Count = 1;
            CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
            full.InterfaceType = Isa;
            full.BusNumber = 0;
            full.PartialResourceList.Version = 0;
            full.PartialResourceList.Revision = 0;
            full.PartialResourceList.Count = 1;
            CM_PARTIAL_RESOURCE_DESCRIPTOR& port = full.PartialResourceList.PartialDescriptors[0];
            port.Type = CmResourceTypePort;
            port.ShareDisposition = CmResourceShareShared;
            port.Flags = kPortFlags;
            // Unit 3, for example, reports 0x13C to 0x13F.
            port.u.Port.Start.QuadPart = kPortBase + 4 * unit;
            port.u.Port.Length = kPortLength;
            return Answer(irp, STATUS_SUCCESS, list);
        }
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
            auto* list = PagedZeroed<IO_RESOURCE_REQUIREMENTS_LIST>(sizeof(IO_RESOURCE_REQUIREMENTS_LIST));
            if (!list) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
            list->ListSize = sizeof(IO_RESOURCE_REQUIREMENTS_LIST);
            list->InterfaceType = Isa;
            list->BusNumber = 0;
            list->SlotNumber = 0;
            list->AlternativeLists = 1;
            list->List[0].Version = 1;
            list->List[0].Revision = 1;
            list->List[0].Count = 1;
            FillPortRequirement(list->List[0].Descriptors[0]);
            return Answer(irp, STATUS_SUCCESS, list);
        }
        case IRP_MN_QUERY_BUS_INFORMATION:
        case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: {
            auto* info = PagedZeroed<PNP_BUS_INFORMATION>(sizeof(PNP_BUS_INFORMATION));
            if (!info) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
            info->BusTypeGuid = GUID_BUS_TYPE_VOLA440;
            // Matches the interface type in the resource list and in the requirements list.
            info->LegacyBusType = Isa;
            info->BusNumber = 0;
            return Answer(irp, STATUS_SUCCESS, info);
        }
        case IRP_MN_QUERY_INTERFACE:
            return AdapterQueryInterface(irp);
        default:
            return Unchanged(irp, STATUS_UNSUCCESSFUL);
    }
}

NTSTATUS UsbPlayerDevice::AdapterCapabilities(PIRP irp) {
    PDEVICE_CAPABILITIES caller =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caller) return Unchanged(irp, STATUS_INVALID_PARAMETER);
    DEVICE_CAPABILITIES caps;
    // The answer is built in a local copy and written back whole, so fields not set below keep
    // what the caller put there.
    RtlCopyMemory(&caps, caller, sizeof caps);
    ULONG flags;
    RtlCopyMemory(&flags, reinterpret_cast<PUCHAR>(&caps) + 4, sizeof flags);
    // The flag bits start at offset 4, after the 16-bit Size and Version. The upper half passes
    // through; in the lower half only the kept bits survive, so Removable, UniqueID, the D1 and D2
    // bits and the wake bits read as zero.
    flags &= 0xFFFF0000 | kKeptCapabilityBits;
    RtlCopyMemory(reinterpret_cast<PUCHAR>(&caps) + 4, &flags, sizeof flags);
    caps.Address = 0xFFFFFFFF;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // The adapter is fully on while the system works and off in every sleeping state, hibernation
    // and shutdown.
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps.DeviceState[s] = PowerDeviceD3;
    caps.SystemWake = PowerSystemUnspecified;
    caps.DeviceWake = PowerDeviceUnspecified;
    caps.D1Latency = caps.D2Latency = caps.D3Latency = 0;
    RtlCopyMemory(caller, &caps, sizeof caps);
    return Unchanged(irp, STATUS_SUCCESS);
}

NTSTATUS UsbPlayerDevice::AdapterRelations(PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return Unchanged(irp, STATUS_SUCCESS);
    auto* relations = PagedZeroed<DEVICE_RELATIONS>(sizeof(DEVICE_RELATIONS));
    if (!relations) return Unchanged(irp, STATUS_INSUFFICIENT_RESOURCES);
    relations->Count = 1;
    // The device is the bottom of its stack, so it names itself as the target.
    relations->Objects[0] = DeviceObject();
    // The PnP manager drops one reference on each object it receives. Without this one the
    // device's count would fall too low.
    ObReferenceObject(DeviceObject());
    return Answer(irp, STATUS_SUCCESS, relations);
}

NTSTATUS UsbPlayerDevice::AdapterQueryInterface(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    // A request for any other interface completes with the status it arrived with, which tells the
    // caller that nobody supplied it.
    if (!type || !IsEqualGUID(*type, GUID_TRANSLATOR_INTERFACE_STANDARD))
        return Unchanged(irp, irp->IoStatus.Status);
    auto* translator = reinterpret_cast<PTRANSLATOR_INTERFACE>(stack->Parameters.QueryInterface.Interface);
    // The caller owns the buffer, so its size is checked before anything is written.
    if (!translator || stack->Parameters.QueryInterface.Size < sizeof(TRANSLATOR_INTERFACE))
        return Unchanged(irp, STATUS_INVALID_PARAMETER);
    translator->Size = sizeof(TRANSLATOR_INTERFACE);
    translator->Version = 1;
    // The translator's reference routines cast this back to the device, so it must stay a
    // UsbPlayerDevice pointer.
    translator->Context = this;
    translator->InterfaceReference = TranslatorReference;
    translator->InterfaceDereference = TranslatorDereference;
    translator->TranslateResources = TranslateResources;
    translator->TranslateResourceRequirements = TranslateResourceRequirements;
    // The interface is handed out already referenced; the caller balances this with
    // InterfaceDereference.
    TranslatorReference(this);
    return Unchanged(irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------- the translator (PASSIVE_LEVEL)

namespace {

// Interlocked, so callers need no lock to share the count.
VOID TranslatorReference(PVOID context) {
    InterlockedIncrement(&static_cast<UsbPlayerDevice*>(context)->interfaceReferences);
}

VOID TranslatorDereference(PVOID context) {
    InterlockedDecrement(&static_cast<UsbPlayerDevice*>(context)->interfaceReferences);
}

// Identity translation: the port is the same on both sides.
NTSTATUS TranslateResources(PVOID, PCM_PARTIAL_RESOURCE_DESCRIPTOR source, RESOURCE_TRANSLATION_DIRECTION,
                            ULONG alternativesCount, IO_RESOURCE_DESCRIPTOR alternatives[], PDEVICE_OBJECT,
                            PCM_PARTIAL_RESOURCE_DESCRIPTOR target) {
    if (!source || !target) return STATUS_INVALID_PARAMETER;
    // Only the first alternative is rewritten, with the same requirement the adapter reports; the
    // direction plays no part.
    if (alternativesCount && alternatives) FillPortRequirement(alternatives[0]);
    RtlCopyMemory(target, source, sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return STATUS_SUCCESS;
}

// One requirement in, one identical requirement out. The copy comes from paged pool and passes to
// the caller, who frees it.
NTSTATUS TranslateResourceRequirements(PVOID, PIO_RESOURCE_DESCRIPTOR source, PDEVICE_OBJECT,
                                       PULONG targetCount, PIO_RESOURCE_DESCRIPTOR* target) {
    if (!source || !targetCount || !target) return STATUS_INVALID_PARAMETER;
    auto* copy = static_cast<PIO_RESOURCE_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_DESCRIPTOR), kPoolTag));
    // The output parameters are still untouched here, so a failed call leaves the caller nothing
    // to free.
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, source, sizeof(IO_RESOURCE_DESCRIPTOR));
    *targetCount = 1;
    *target = copy;
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace drivers::usb::detail
