// The I/O controls. IRP_MJ_DEVICE_CONTROL is the user path, IRP_MJ_INTERNAL_DEVICE_CONTROL the kernel path;
// both read one table. Device control runs at PASSIVE_LEVEL, internal device control up to DISPATCH_LEVEL.
#include "UsbPlayerInternal.h"

namespace drivers::usb::detail {

namespace {

// Lives on the stack of Control for one call, so a handler must not keep a pointer to it after
// returning. device and function differ only when the request was sent to the adapter device.
struct IoctlRequest {
    UsbPlayerDevice& device;    // the device the request was sent to
    UsbPlayerDevice& function;  // the function device it is about
    PIRP irp;
    PIO_STACK_LOCATION stack;
    BOOLEAN kernelPath;
    ULONG_PTR information = 0;

    // Input and output share this one buffer, so a handler has to copy its input out before it
    // writes an answer.
    PVOID Buffer() const { return irp->AssociatedIrp.SystemBuffer; }
};

using IoctlHandler = NTSTATUS (*)(IoctlRequest& r);

// Control checks the path flags and both minimum lengths before it calls the handler, so handlers
// copy these sizes without testing again. A new entry must therefore state the full size its
// handler touches.
struct IoctlEntry {
    ULONG code;
    BOOLEAN user;
    BOOLEAN kernel;
    ULONG minimumInput;
    ULONG minimumOutput;
    IoctlHandler handler;
};

// Writes four bytes even for a narrower value, so each entry whose handler ends here needs a
// minimum output of sizeof(ULONG).
NTSTATUS StoreWord(IoctlRequest& r, ULONG value) {
    RtlCopyMemory(r.Buffer(), &value, sizeof value);
    r.information = sizeof value;
    return STATUS_SUCCESS;
}

NTSTATUS GetUserData(IoctlRequest& r) {
    const UsbPlayerDevice& f = r.function;
    const _USER_DATA& u = f.userData;
    // The fourth word says whether the device is ready; returning what the buffer held would hand kernel
    // memory to user mode.
    _USER_DATA answer{u.lockOut, u.mediaChanged, u.removalAllowed,
                      f.IsStarted() && f.lower.IsConfigured() ? 1u : 0u};
    RtlCopyMemory(r.Buffer(), &answer, sizeof answer);
    r.information = sizeof answer;
    return STATUS_SUCCESS;
}

// The fourth word of the input is ignored, since readiness is computed and not stored. Each word
// is exchanged atomically by itself, but the three are not replaced as one unit.
NTSTATUS SetUserData(IoctlRequest& r) {
    _USER_DATA in;
    RtlCopyMemory(&in, r.Buffer(), sizeof in);
    _USER_DATA& u = r.function.userData;
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&u.lockOut), static_cast<LONG>(in.lockOut));
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&u.mediaChanged),
                        static_cast<LONG>(in.mediaChanged));
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&u.removalAllowed),
                        static_cast<LONG>(in.removalAllowed));
    return STATUS_SUCCESS;
}

NTSTATUS Reconfigure(IoctlRequest& r) {
    // lockOut holds off kernel callers only; a request on the user path still goes through.
    if (r.kernelPath && r.function.userData.lockOut) return STATUS_UNSUCCESSFUL;
    // Synchronous requests to the stack below: not from DISPATCH_LEVEL.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
    return r.function.ResetAndReconfigure();
}

// The buffer carries two pointers from the caller, and the results are written through them, not
// into the buffer. That is why both codes that end here are open to the kernel path only. No
// reference is taken on the device object handed out.
NTSTATUS StoreDeviceAndUnit(IoctlRequest& r, PDEVICE_OBJECT device) {
    KV_DEVICE_AND_UNIT slots;
    RtlCopyMemory(&slots, r.Buffer(), sizeof slots);
    if (!slots.deviceObject || !slots.unit) return STATUS_INVALID_PARAMETER;
    *slots.deviceObject = device;
    *slots.unit = r.function.unit;
    r.information = sizeof slots;
    return STATUS_SUCCESS;
}

NTSTATUS GetFunctionDevice(IoctlRequest& r) { return StoreDeviceAndUnit(r, r.function.DeviceObject()); }

NTSTATUS Register(IoctlRequest& r) {
    // The variant decides before the buffer is looked at: one refuses every registration, one
    // accepts and drops it, and only Store goes on to the checks below.
    switch (r.function.Traits().registration) {
        case RegistrationAnswer::Refuse:
            return STATUS_INVALID_PARAMETER;
        case RegistrationAnswer::Ignore:
            return STATUS_SUCCESS;
        case RegistrationAnswer::Store:
            break;
    }
    if (r.stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KV_REGISTRATION))
        return STATUS_INVALID_PARAMETER;
    // The miniport's registration may arrive at the adapter device itself or at the function
    // device. In the second case there may be no adapter yet, because AnswerBusRelations creates
    // it on the first bus relations query.
    UsbPlayerDevice* adapter = r.device.role == DeviceRole::Adapter ? &r.device : r.function.adapter;
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    KV_REGISTRATION block;
    RtlCopyMemory(&block, r.Buffer(), sizeof block);
    adapter->StoreRegistration(block);
    return STATUS_SUCCESS;
}

NTSTATUS ClaimAdapter(IoctlRequest& r) {
    UsbPlayerDevice& f = r.function;
    if (f.adapterClaimed) return STATUS_DEVICE_ALREADY_ATTACHED;
    NTSTATUS status = StoreDeviceAndUnit(r, f.adapterDevice);
    // The claim is recorded only after the results were stored, so a caller that passed a null
    // slot can try again.
    if (NT_SUCCESS(status)) f.adapterClaimed = 1;
    return status;
}

NTSTATUS GetDeviceVersion(IoctlRequest& r) {
    // The descriptor is fetched from the device for each call, and that wait is not possible at
    // raised IRQL.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
    USB_DEVICE_DESCRIPTOR descriptor{};
    NTSTATUS status = r.function.lower.GetDeviceDescriptor(&descriptor);
    if (!NT_SUCCESS(status)) return status;
    return StoreWord(r, descriptor.bcdDevice);
}

NTSTATUS GetDeviceMode(IoctlRequest& r) { return StoreWord(r, r.function.interfaces[0].InterfaceSubClass()); }

NTSTATUS GetChipId(IoctlRequest& r) {
    const UsbPlayerDevice& f = r.function;
    // Without a kept chip id the answer packs both ids into one word: vendor 0x066F and product
    // 0x3410 give 0x066F3410. Otherwise it is the decimal 3400 or 3410.
    return StoreWord(r, f.Traits().keepsChipId ? f.chipId : (f.vendorId << 16) + f.productId);
}

// The registration block's length is checked by its handler: a driver that ignores it takes any buffer.
constexpr IoctlEntry kIoctls[] = {
    {IOCTL_KV_GET_USER_DATA, TRUE, TRUE, 0, sizeof(_USER_DATA), GetUserData},
    {IOCTL_KV_SET_USER_DATA, TRUE, TRUE, sizeof(_USER_DATA), 0, SetUserData},
    {IOCTL_KV_RECONFIGURE, TRUE, TRUE, 0, 0, Reconfigure},
    {IOCTL_KV_GET_FUNCTION_DEVICE, FALSE, TRUE, 0, sizeof(KV_DEVICE_AND_UNIT), GetFunctionDevice},
    {IOCTL_KV_REGISTER, FALSE, TRUE, 0, 0, Register},
    {IOCTL_KV_CLAIM_ADAPTER, FALSE, TRUE, 0, sizeof(KV_DEVICE_AND_UNIT), ClaimAdapter},
    {IOCTL_KV_GET_DEVICE_VERSION, TRUE, TRUE, 0, sizeof(ULONG), GetDeviceVersion},
    {IOCTL_KV_GET_DEVICE_MODE, TRUE, TRUE, 0, sizeof(ULONG), GetDeviceMode},
    {IOCTL_KV_GET_CHIP_ID, TRUE, TRUE, 0, sizeof(ULONG), GetChipId},
};

}  // namespace

NTSTATUS UsbPlayerDevice::DeviceControl(PIRP irp) { return Control(irp, FALSE); }

NTSTATUS UsbPlayerDevice::InternalDeviceControl(PIRP irp) { return Control(irp, TRUE); }

NTSTATUS UsbPlayerDevice::Control(PIRP irp, BOOLEAN kernelPath) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    UsbPlayerDevice* function = FunctionDevice();
    const IoctlEntry* entry = nullptr;
    for (const IoctlEntry& e : kIoctls) {
        // A code that exists only for the other path counts as unknown, so a user request for
        // IOCTL_KV_REGISTER ends in STATUS_INVALID_PARAMETER.
        if (e.code == code && (kernelPath ? e.kernel : e.user)) entry = &e;
    }
    // Cleared before the first early completion, so that a rejected request reports no output
    // bytes.
    irp->IoStatus.Information = 0;
    if (!entry || !function) return PnpComplete(irp, STATUS_INVALID_PARAMETER);
    // An entry with both minimums at 0 may come without any system buffer; its handler must then
    // not rely on one.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < entry->minimumInput ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < entry->minimumOutput ||
        ((entry->minimumInput || entry->minimumOutput) && !irp->AssociatedIrp.SystemBuffer)) {
        return PnpComplete(irp, STATUS_INVALID_PARAMETER);
    }
    IoctlRequest request{*this, *function, irp, stack, kernelPath};
    NTSTATUS status = entry->handler(request);
    // A pending request is completed elsewhere and may already be gone, so it must not be touched
    // from here on.
    if (status == STATUS_PENDING) return status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? request.information : 0;
    return PnpComplete(irp, status);
}

// ---------------------------------------------------------------- reset and reconfigure (PASSIVE_LEVEL)

NTSTATUS UsbPlayerDevice::ResetAndReconfigure() {
    PDEVICE_OBJECT below = lower.TopOfStack();
    if (!below) return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(below->StackSize + 1), FALSE);
    if (!irp) return STATUS_NO_MEMORY;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
    // A fresh IRP holds status 0, which reads as success. With this value, a reset that no driver
    // below handles comes back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = lower.CallWaitComplete(irp, FALSE);
    // The IRP was allocated here and is freed here, after the wait has ended and its status has
    // been saved.
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) return status;
    // Reached only after a successful reset; a failed one leaves the activation as it was. The old
    // activation is taken down before configuration 1 is selected again with the arguments
    // OnStartDevice uses.
    lower.DeActivateConfiguration();
    lower.ActivateConfiguration(1, 1024);
    return STATUS_SUCCESS;
}

}  // namespace drivers::usb::detail
