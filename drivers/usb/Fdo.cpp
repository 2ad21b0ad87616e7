// The function device: construction from the descriptors, start, stop and removal, the capabilities rule, bus
// relations with the adapter device; and the dispatch both roles share.
#include <algorithm>

#include "UsbPlayerInternal.h"

namespace drivers::usb::detail {

namespace {

// The one translation of the kit's activation outcome: an interface pipe without a pipe object is fine (only
// the first two endpoints of each interface get one).
NTSTATUS StatusOfActivation(ActivateStatus outcome) {
    switch (outcome) {
        case ActivateStatus::Success:
        case ActivateStatus::PipeObjectMissing:
            return STATUS_SUCCESS;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// IsMassStorage needs all three values to match. Together they describe the same interface as the
// USB\Class_08&SubClass_06&Prot_50 id that InstallProductDrivers gives to the storage service.
constexpr UCHAR kMassStorageClass = 0x08;
constexpr UCHAR kBulkOnlySubClass = 0x06;  // SCSI transparent command set
constexpr UCHAR kBulkOnlyProtocol = 0x50;

}  // namespace

// ---------------------------------------------------------------- construction (PASSIVE_LEVEL)

UsbPlayerDevice::UsbPlayerDevice(PDEVICE_OBJECT physicalDeviceObject, ULONG unitNumber, ULONG chip)
    : KPnpDevice(physicalDeviceObject),
      role(DeviceRole::Function),
      unit(unitNumber),
      lower(*this),
      chipId(chip) {
    // The chip passed in is only a starting value. ConstructFunction replaces it on a variant that
    // keeps a chip id, once the device descriptor can be read.
    ConstructFunction(physicalDeviceObject);
}

// A constructor has no return value, so a failure goes out through SetConstructorStatus. AddDevice
// reads that status and destroys the object, and the destructor then gives the unit number back.
VOID UsbPlayerDevice::ConstructFunction(PDEVICE_OBJECT physicalDeviceObject) {
    physicalDevice = physicalDeviceObject;
    // The words are lockOut, mediaChanged, removalAllowed and a fourth that GetUserData works out
    // afresh for each caller. A new device therefore starts unlocked, unchanged and removable.
    userData = {0, 0, 1, 0};
    lastNotifiedPowerState = PowerDeviceD0;
    adapter = nullptr;
    adapterDevice = nullptr;
    adapterClaimed = 0;
    InterlockedExchange(&commandInFlight, 0);
    heldWrite = {};
    KeInitializeSpinLock(&heldWriteLock);
    DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;

    NTSTATUS status = lower.Initialize(this, physicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        SetConstructorStatus(status);
        return;
    }
    USB_DEVICE_DESCRIPTOR descriptor{};
    // A failed read is not fatal: construction goes on, and chipId keeps the value that AddDevice
    // took from the hardware id.
    if (NT_SUCCESS(lower.GetDeviceDescriptor(&descriptor))) {
        vendorId = descriptor.idVendor;
        productId = descriptor.idProduct;
        // The product id is hexadecimal and the chip id decimal: 0x3400 gives 3400, and any other
        // product gives 3410. The fallback in ChipIdFromHardwareId goes the other way, to 3400.
        if (Traits().keepsChipId) chipId = productId == 0x3400 ? 3400 : 3410;
    }
    if (Traits().fixedPipes) {
        BindFixedPipes();
    } else {
        BindPipesFromDescriptors();
    }
    // Open handles do not hold off a stop or a removal; a request does not power the device up.
    Policies().failQueriesIfOpenHandles = FALSE;
    Policies().powerUpForIncomingRequest = FALSE;
}

// Walks the configuration descriptor once and binds interface i to interfaces[i], with its first
// two endpoints in pipesA[i] and pipesB[i]. Without a descriptor nothing is bound, yet
// construction still succeeds. The descriptor buffer belongs to this method, which must free it.
VOID UsbPlayerDevice::BindPipesFromDescriptors() {
    PUSB_CONFIGURATION_DESCRIPTOR config = lower.GetConfigurationDescriptor(0, 4096);
    if (!config) return;
    // The cap keeps i inside the per-interface arrays, whatever number the device reports.
    const ULONG count = std::min<ULONG>(kMaxInterfaces, config->bNumInterfaces);
    PUCHAR end = reinterpret_cast<PUCHAR>(config) + config->wTotalLength;
    PUCHAR search = reinterpret_cast<PUCHAR>(config);
    for (ULONG i = 0; i < count; ++i) {
        // Only alternate setting 0 is taken, so further settings of an interface do not use up a
        // slot in the arrays.
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, search, -1, 0, -1, -1, -1);
        if (!d) break;
        interfaces[i].Initialize(lower, *d);
        PUCHAR at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        KUsbPipe* pipes[] = {&pipesA[i], &pipesB[i]};
        for (ULONG e = 0; e < std::min<ULONG>(2, d->bNumEndpoints); ++e) {
            auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
                USBD_ParseDescriptors(config, config->wTotalLength, at, USB_ENDPOINT_DESCRIPTOR_TYPE));
            // The endpoints belong to this interface only up to the next interface descriptor.
            PUSB_INTERFACE_DESCRIPTOR next =
                USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
            // Example: an interface announces two endpoints but only one comes before the next
            // interface descriptor. The second search then lands in that next interface, and the
            // loop stops instead of binding a foreign endpoint.
            if (!endpoint || (next && reinterpret_cast<PUCHAR>(next) < reinterpret_cast<PUCHAR>(endpoint)))
                break;
            // Pipes are filled in descriptor order, not by direction: the first endpoint goes to
            // pipesA whether it is IN or OUT.
            pipes[e]->Initialize(lower, *endpoint, kMaximumTransfer);
            // Stepping over the endpoint just used is what makes the next search find a new one.
            at = reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
        }
        // The next interface is looked for behind the last endpoint bound here, so this interface
        // is not found again. The clamp keeps the start position from passing the end of the
        // descriptor.
        search = at < end ? at : end;
    }
    ExFreePool(config);
}

VOID UsbPlayerDevice::BindFixedPipes() {
    // The kit binds interface objects by number; a composite player's vendor interface is not number 0, so
    // "interface 0" is the first interface the device shows.
    UCHAR number = 0;
    // If the descriptor cannot be read or shows no interface, number stays 0 and the binding below
    // goes ahead with that.
    if (PUSB_CONFIGURATION_DESCRIPTOR config = lower.GetConfigurationDescriptor(0, 4096)) {
        if (PUSB_INTERFACE_DESCRIPTOR d =
                USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, -1, -1, -1))
            number = d->bInterfaceNumber;
        ExFreePool(config);
    }
    interfaces[0].Initialize(lower, number, 1, 0);
    pipesA[0].Initialize(lower, kFixedOutEndpoint, kMaximumTransfer);
    pipesB[0].Initialize(lower, kFixedInEndpoint, kMaximumTransfer);
}

// Either side may go first, so each cuts the link between function device and adapter. The
// function side only detaches the child here; deleting it is the work of OnRemoveDevice.
UsbPlayerDevice::~UsbPlayerDevice() {
    if (role == DeviceRole::Function) {
        if (adapter) {
            UsbPlayerDevice* child = adapter;
            child->DetachFromParent();
        }
        // Frees the number for AddDevice, which takes the lowest free one: with units 0 and 1 in
        // use, removing unit 0 makes the next device unit 0 again.
        if (unit < kUnitCount) GlobalsOf(DeviceObject()->DriverObject).unitInUse[unit] = 0;
    } else {
        DetachFromParent();
    }
}

// The variant is kept per driver object, not per device, so an adapter device created under the
// same driver gets the same traits as its parent.
const VariantTraits& UsbPlayerDevice::Traits() const {
    return TraitsOf(GlobalsOf(DeviceObject()->DriverObject).variant);
}

BOOLEAN UsbPlayerDevice::Windows98OrMe() const {
    return GlobalsOf(DeviceObject()->DriverObject).windows98OrMe;
}

// ---------------------------------------------------------------- dispatch (PASSIVE_LEVEL)

NTSTATUS UsbPlayerDevice::Create(PIRP irp) { return PnpComplete(irp, STATUS_SUCCESS); }

NTSTATUS UsbPlayerDevice::Close(PIRP irp) { return PnpComplete(irp, STATUS_SUCCESS); }

NTSTATUS UsbPlayerDevice::CleanUp(PIRP irp) {
    // The handle's last write must not wait for a read that can no longer come.
    if (role == DeviceRole::Function) {
        // This belongs in cleanup and not in Close: a pending write keeps its file object
        // referenced, and the close request comes only after the last reference is gone.
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (file) CancelHeldWrite(file);
    }
    return PnpComplete(irp, STATUS_SUCCESS);
}

NTSTATUS UsbPlayerDevice::SystemControl(PIRP irp) {
    if (role == DeviceRole::Function) return PassDown(irp);
    return PnpComplete(irp, STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------- PnP (PASSIVE_LEVEL)

NTSTATUS UsbPlayerDevice::OnStartDevice(PIRP) {
    if (role == DeviceRole::Adapter) return AdapterStart();
    // A pipe without a pipe object counts as success here, so an interface with three endpoints
    // does not make the start fail.
    return StatusOfActivation(lower.ActivateConfiguration(1, 1024));
}

NTSTATUS UsbPlayerDevice::OnStopDevice(PIRP) {
    if (role == DeviceRole::Adapter) return AdapterStop();
    // Only the activation is undone. The bound interfaces and pipes stay for a later start;
    // lower.ReleaseResources waits for removal.
    lower.DeActivateConfiguration();
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::OnSurpriseRemoval(PIRP) {
    if (role == DeviceRole::Adapter) surpriseRemoved = 1;
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::OnRemoveDevice(PIRP) {
    if (role == DeviceRole::Adapter) return AdapterRemove();
    // A bus driver deletes the children it still has when it goes.
    if (adapter) {
        // The registration and the parent link are dropped while the child still exists; Destroy
        // must come last.
        UsbPlayerDevice* child = adapter;
        child->ReleaseRegistration();
        child->DetachFromParent();
        KDevice::Destroy(child);
    }
    lower.ReleaseResources();
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::OnQueryCapabilities(PIRP irp) {
    if (role == DeviceRole::Adapter) return AdapterCapabilities(irp);
    // Only a first interface of subclass 0 is answered here, without asking the stack below. With
    // subclass 1, for example, the request goes down unchanged.
    if (interfaces[0].InterfaceSubClass() != 0) return PassDown(irp);
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps) return PnpComplete(irp, STATUS_UNSUCCESSFUL);
    Capabilities().SurpriseRemovalOK = 1;
    // All ones is the value that means no UI number is known.
    if (Traits().hidesUiNumber) Capabilities().UINumber = 0xFFFFFFFF;
    RtlCopyMemory(caps, &Capabilities(), sizeof(DEVICE_CAPABILITIES));
    return PnpComplete(irp, STATUS_SUCCESS);
}

NTSTATUS UsbPlayerDevice::OnQueryDeviceRelations(PIRP irp) {
    if (role == DeviceRole::Adapter) return AdapterRelations(irp);
    if (!Traits().hasAdapter) return PassDown(irp);
    return AnswerBusRelations(irp);
}

NTSTATUS UsbPlayerDevice::DefaultPnp(PIRP irp) {
    if (role == DeviceRole::Adapter) return AdapterPnp(irp);
    return PassDown(irp);
}

BOOLEAN UsbPlayerDevice::IsMassStorage() const {
    const KUsbInterface& first = interfaces[0];
    // The IsInitialized test comes first because the interface may never have been bound, for
    // instance when no configuration descriptor could be read.
    return first.IsInitialized() && first.InterfaceClass() == kMassStorageClass &&
           first.InterfaceSubClass() == kBulkOnlySubClass && first.InterfaceProtocol() == kBulkOnlyProtocol;
}

NTSTATUS UsbPlayerDevice::AnswerBusRelations(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // This test stands before the check of the relation type, so a query of any type sends the
    // order to a mass-storage player.
    if (IsMassStorage()) {
        // The player's mass-storage firmware takes this request as the order to come back in the vendor
        // protocol; what it answers does not matter.
        URB urb{};
        // 0x20 is passed as the reserved request-type bits, not as the request code, which is 0
        // like value and index. No data is transferred.
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0x20, 0, 0, 0, nullptr, nullptr, 0, nullptr);
        lower.SubmitUrb(&urb);
        return PassDown(irp);
    }
    if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(irp);

    // A list an upper driver already gave keeps its entries.
    auto* earlier = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG earlierCount = earlier ? earlier->Count : 0;
    // DEVICE_RELATIONS already has room for one object, which the adapter takes. With two earlier
    // entries, two more pointers are added and the list holds three.
    const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + earlierCount * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
    if (!relations) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The adapter device is made once and reported again on each later query. The PnP manager
    // takes a child that is absent from a later list as gone.
    if (!adapter) {
        NTSTATUS status = STATUS_SUCCESS;
        auto* created =
            KDevice::Construct<UsbPlayerDevice>(DeviceObject()->DriverObject, nullptr, FILE_DEVICE_UNKNOWN, 0,
                                                FALSE, DO_DIRECT_IO | DO_POWER_PAGABLE, &status, this);
        if (!created) {
            ExFreePool(relations);
            return PnpComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        created->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
        adapter = created;
        adapterDevice = created->DeviceObject();
    }
    for (ULONG i = 0; i < earlierCount; ++i) relations->Objects[i] = earlier->Objects[i];
    relations->Objects[earlierCount] = adapterDevice;
    relations->Count = earlierCount + 1;
    // The PnP manager drops one reference for each object in the list, so every report must take
    // its own, also when the adapter already existed.
    ObReferenceObject(adapterDevice);
    // Freed only after its entries were copied. Their references move to the new list along with
    // the pointers.
    if (earlier) ExFreePool(earlier);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(irp);
}

}  // namespace drivers::usb::detail
