/*
 * Configures a USB device from a driver and keeps the driver's interface and pipe objects in step
 * with what was selected. Objects enter the lists of a lower device when initialised and leave
 * them when destroyed; the lists and back pointers are raw and own nothing. Activation reads the
 * descriptors, builds and submits the selection request, then copies the resulting handles into
 * the objects. A pipe counts as open while it holds such a handle, so transfers have to be built
 * after activation and not kept past deactivation. Descriptor, selection and pipe requests go
 * through the waiting form of SubmitUrb.
 */
#include "KUsb.h"

#include <algorithm>

namespace {
constexpr ULONG kKitTag = 0x4B55534B;  // "KSUK"

// Removes each occurrence of item and keeps the order of the rest; an item that is not in the list
// changes nothing.
template <class T>
void Drop(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}
}  // namespace

const char* ActivateStatusName(ActivateStatus status) {
    switch (status) {
        case ActivateStatus::Success:
            return "success";
        case ActivateStatus::ConfigurationNotFound:
            return "configuration not found";
        case ActivateStatus::InterfaceNotFound:
            return "interface not found";
        case ActivateStatus::NoMemory:
            return "no memory";
        case ActivateStatus::ConfigurationRequestFailed:
            return "configuration request failed";
        case ActivateStatus::PipeObjectMissing:
            return "pipe object missing";
        case ActivateStatus::EndpointNotFound:
            return "endpoint not found";
    }
    // Reached by a value outside the enumeration, since the switch has no default.
    return "?";
}

// ---------------------------------------------------------------- lower device

KUsbLowerDevice::~KUsbLowerDevice() {
    // Clearing the back pointers keeps objects that outlive this device from reaching into its
    // destroyed lists in their own destructors.
    for (KUsbInterface* i : interfaces_) i->device_ = nullptr;
    for (KUsbPipe* p : pipes_) p->device_ = nullptr;
}

NTSTATUS KUsbLowerDevice::SubmitUrb(PURB urb, ULONG timeoutMs) {
    if (!TopOfStack()) return STATUS_NO_SUCH_DEVICE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, TopOfStack(), nullptr, 0, nullptr,
                                             0, TRUE, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(TopOfStack(), irp);
    // Anything but STATUS_PENDING means the request is already finished, so there is nothing to
    // wait for.
    if (status != STATUS_PENDING) return status;
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 5 ms becomes -50000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeoutMs ? &timeout : nullptr) ==
        STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        // The second wait has no limit because the request still refers to event and iosb on this
        // stack and to the caller's URB; returning earlier would leave it writing into dead
        // memory.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // The request may have finished just before the cancel took hold. Only a cancelled status
        // is reported as a timeout; otherwise the real result stands.
        return iosb.Status == STATUS_CANCELLED ? STATUS_IO_TIMEOUT : iosb.Status;
    }
    return iosb.Status;
}

NTSTATUS KUsbLowerDevice::SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    if (completion) {
        // The three TRUE values have the routine called on success, on error and on cancellation,
        // so it can be the one place that frees the URB.
        IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
    } else {
        // The next stack location may hold leftovers, so the routine and its control flags are
        // cleared to keep a stale one from being called.
        next->CompletionRoutine = nullptr;
        next->Control = 0;
    }
    return IoCallDriver(TopOfStack(), irp);
}

NTSTATUS KUsbLowerDevice::GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, descriptor, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
    NTSTATUS status = SubmitUrb(&urb);
    // A successful but short reply is turned into an error, so on success the caller has a
    // completely filled descriptor.
    if (NT_SUCCESS(status) &&
        urb.UrbControlDescriptorRequest.TransferBufferLength != sizeof(USB_DEVICE_DESCRIPTOR)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

// Reads twice: first the fixed 9-byte header to learn wTotalLength, then that many bytes within
// the limit. The index counts from 0 and is not the bConfigurationValue that ActivateConfiguration
// looks for.
PUSB_CONFIGURATION_DESCRIPTOR KUsbLowerDevice::GetConfigurationDescriptor(UCHAR index, ULONG maxBytes,
                                                                          NTSTATUS* status) {
    NTSTATUS s = STATUS_SUCCESS;
    auto fail = [&](NTSTATUS why) -> PUSB_CONFIGURATION_DESCRIPTOR {
        if (status) *status = why;
        return nullptr;
    };
    USB_CONFIGURATION_DESCRIPTOR header{};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, &header, nullptr, sizeof header,
                                 nullptr);
    s = SubmitUrb(&urb);
    if (!NT_SUCCESS(s)) return fail(s);
    if (urb.UrbControlDescriptorRequest.TransferBufferLength < sizeof header)
        return fail(STATUS_DEVICE_DATA_ERROR);
    // The inner max guards against a device reporting less than a header, and the next line
    // against a maxBytes below one. With wTotalLength 32, a maxBytes of 4096 gives 32, 9 gives 9,
    // and 4 also gives 9.
    ULONG length = std::min<ULONG>(std::max<ULONG>(header.wTotalLength, sizeof header), maxBytes);
    length = std::max<ULONG>(length, sizeof header);
    auto* d =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, length, kKitTag));
    if (!d) return fail(STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(d, length);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, d, nullptr, length, nullptr);
    s = SubmitUrb(&urb);
    if (!NT_SUCCESS(s)) {
        ExFreePool(d);
        return fail(s);
    }
    // What was read is what the walkers may look at.
    ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    if (got < sizeof header) {
        ExFreePool(d);
        return fail(STATUS_DEVICE_DATA_ERROR);
    }
    // If the device has 2000 bytes and 1024 were read, wTotalLength becomes 1024, which keeps
    // later parsing inside the allocation.
    d->wTotalLength = static_cast<USHORT>(std::min<ULONG>(d->wTotalLength, got));
    if (status) *status = STATUS_SUCCESS;
    return d;
}

// Works in three stages: find the configuration, build a request from its interfaces, then bind
// the objects after the bus driver accepts. A failure in the first two stages, or a refused
// request, returns before Unbind and leaves earlier bindings as they were.
ActivateStatus KUsbLowerDevice::ActivateConfiguration(UCHAR configurationValue, ULONG maxBytes) {
    USB_DEVICE_DESCRIPTOR device{};
    if (!NT_SUCCESS(GetDeviceDescriptor(&device))) return ActivateStatus::ConfigurationNotFound;
    PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
    // Descriptors are fetched by index but matched by value. Those that do not match are freed at
    // once, and the loop ends at the first match.
    for (UCHAR index = 0; index < device.bNumConfigurations && !config; ++index) {
        PUSB_CONFIGURATION_DESCRIPTOR d = GetConfigurationDescriptor(index, maxBytes);
        if (d && d->bConfigurationValue == configurationValue) {
            config = d;
        } else if (d) {
            ExFreePool(d);
        }
    }
    if (!config) return ActivateStatus::ConfigurationNotFound;
    // Every return from here on goes through done, which frees the configuration descriptor.
    auto done = [&](ActivateStatus s) {
        ExFreePool(config);
        return s;
    };

    // One list entry per interface of the configuration, in descriptor order.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    std::vector<UCHAR> numbers;
    for (PUCHAR at = reinterpret_cast<PUCHAR>(config);;) {
        // The -1 arguments match anything, so this finds the next interface descriptor of whatever
        // number or alternate setting.
        auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
        if (!d) break;
        at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        // Alternate settings repeat the interface number, and the selection may name each
        // interface just once.
        if (std::find(numbers.begin(), numbers.end(), d->bInterfaceNumber) != numbers.end()) continue;
        numbers.push_back(d->bInterfaceNumber);
        // An interface object picks the alternate setting for its number; an interface without an
        // object gets setting 0.
        UCHAR alternate = 0;
        for (KUsbInterface* i : interfaces_) {
            if (i->number_ == d->bInterfaceNumber) alternate = i->alternate_;
        }
        // Searches again from the start, because the wanted alternate setting need not be the
        // descriptor the walk has just met.
        auto* chosen =
            USBD_ParseConfigurationDescriptorEx(config, config, d->bInterfaceNumber, alternate, -1, -1, -1);
        if (!chosen) return done(ActivateStatus::InterfaceNotFound);
        list.push_back({chosen, nullptr});
    }
    // Catches a descriptor cut short by maxBytes: with only the 9-byte header read, numbers is
    // empty while bNumInterfaces still gives the full count.
    if (numbers.size() < config->bNumInterfaces) return done(ActivateStatus::InterfaceNotFound);
    for (KUsbInterface* i : interfaces_) {
        if (std::find(numbers.begin(), numbers.end(), i->number_) == numbers.end()) {
            return done(ActivateStatus::InterfaceNotFound);
        }
    }
    // The null entry ends the list for USBD_CreateConfigurationRequestEx, and the loops below stop
    // at it too.
    list.push_back({nullptr, nullptr});

    // The call also points each entry's Interface into the new URB, so the URB has to live until
    // binding is done.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    if (!urb) return done(ActivateStatus::NoMemory);
    // Each pipe gets the transfer size of its pipe object; the endpoints follow their interface in order.
    for (auto& entry : list) {
        if (!entry.InterfaceDescriptor) break;
        PUCHAR at = reinterpret_cast<PUCHAR>(entry.InterfaceDescriptor) + entry.InterfaceDescriptor->bLength;
        PUSBD_PIPE_INFORMATION pipes = entry.Interface->Pipes;
        for (ULONG p = 0; p < entry.Interface->NumberOfPipes; ++p) {
            auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
                USBD_ParseDescriptors(config, config->wTotalLength, at, USB_ENDPOINT_DESCRIPTOR_TYPE));
            // With no further endpoint descriptor, the remaining pipes keep the transfer size the
            // request was created with.
            if (!e) break;
            at = reinterpret_cast<PUCHAR>(e) + e->bLength;
            for (KUsbPipe* pipe : pipes_) {
                if (pipe->address_ == e->bEndpointAddress) pipes[p].MaximumTransferSize = pipe->maxTransfer_;
            }
        }
    }
    NTSTATUS status = SubmitUrb(urb);
    // Both results count: the request status and the status the bus driver left in the URB.
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(URB_STATUS(urb))) {
        ExFreePool(urb);
        return done(ActivateStatus::ConfigurationRequestFailed);
    }
    // Old handles go before new ones are stored, so a pipe whose endpoint is absent from this
    // selection ends up closed and is noticed below.
    Unbind();
    configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    bool missing = false;
    for (auto& entry : list) {
        if (!entry.Interface) break;
        const USBD_INTERFACE_INFORMATION& info = *entry.Interface;
        for (KUsbInterface* i : interfaces_) {
            if (i->number_ == info.InterfaceNumber) i->Bind(info);
        }
        const USBD_PIPE_INFORMATION* pipes = info.Pipes;
        for (ULONG p = 0; p < info.NumberOfPipes; ++p) {
            KUsbPipe* object = nullptr;
            for (KUsbPipe* pipe : pipes_) {
                if (pipe->address_ == pipes[p].EndpointAddress) object = pipe;
            }
            if (!object) {
                // Only noted, so that the remaining pipes still get bound.
                missing = true;
                continue;
            }
            // Storing the handle is what makes IsOpen true.
            object->handle_ = pipes[p].PipeHandle;
            object->maxPacket_ = pipes[p].MaximumPacketSize;
            object->type_ = pipes[p].PipeType;
            object->maxTransfer_ = pipes[p].MaximumTransferSize;
        }
    }
    ExFreePool(urb);
    // A pipe object left closed outranks a pipe without an object. With objects for 0x01 and 0x85
    // on a device that has 0x01 and 0x82, both conditions hold and EndpointNotFound is returned.
    // The configuration stays selected and configuration_ stays set in that case.
    bool unbound = std::any_of(pipes_.begin(), pipes_.end(), [](KUsbPipe* p) { return !p->IsOpen(); });
    if (unbound) return done(ActivateStatus::EndpointNotFound);
    return done(missing ? ActivateStatus::PipeObjectMissing : ActivateStatus::Success);
}

// Clears handles without any request to the device. Objects stay registered, so a later activation
// can bind them again.
VOID KUsbLowerDevice::Unbind() {
    configuration_ = nullptr;
    for (KUsbPipe* p : pipes_) p->handle_ = nullptr;
    for (KUsbInterface* i : interfaces_) i->handle_ = nullptr;
}

VOID KUsbLowerDevice::DeActivateConfiguration() {
    URB urb{};
    // A null configuration descriptor asks for the unconfigured state.
    UsbBuildSelectConfigurationRequest(&urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    // The result is ignored because the handles are given up whether or not the device answered.
    if (TopOfStack()) SubmitUrb(&urb);
    Unbind();
}

VOID KUsbLowerDevice::ReleaseResources() {
    if (IsConfigured()) DeActivateConfiguration();
    Unbind();
}

VOID KUsbLowerDevice::AbortRequests() {
    for (KUsbPipe* p : pipes_) {
        // PipeRequest would refuse a closed pipe, so those are passed over.
        if (p->IsOpen()) p->Abort();
    }
}

// ---------------------------------------------------------------- interfaces

KUsbInterface::~KUsbInterface() {
    if (device_) Drop(device_->interfaces_, this);
}

// Leaving the old list first keeps the object listed once, even when it is initialised again on
// the same device. It stays unbound until the next activation.
VOID KUsbInterface::Register(KUsbLowerDevice& device) {
    if (device_) Drop(device_->interfaces_, this);
    device_ = &device;
    device.interfaces_.push_back(this);
    handle_ = nullptr;
}

// The configuration value is only stored here; ActivateConfiguration goes by its own argument. The
// alternate setting does steer the selection.
NTSTATUS KUsbInterface::Initialize(KUsbLowerDevice& device, UCHAR interfaceNumber, UCHAR configurationValue,
                                   UCHAR alternateSetting) {
    Register(device);
    number_ = interfaceNumber;
    alternate_ = alternateSetting;
    configurationValue_ = configurationValue;
    return STATUS_SUCCESS;
}

NTSTATUS KUsbInterface::Initialize(KUsbLowerDevice& device, const USB_INTERFACE_DESCRIPTOR& descriptor,
                                   UCHAR configurationValue) {
    Initialize(device, descriptor.bInterfaceNumber, configurationValue, descriptor.bAlternateSetting);
    class_ = descriptor.bInterfaceClass;
    subClass_ = descriptor.bInterfaceSubClass;
    protocol_ = descriptor.bInterfaceProtocol;
    pipes_ = descriptor.bNumEndpoints;
    return STATUS_SUCCESS;
}

// Overwrites whatever Initialize took from a descriptor with what was actually selected.
VOID KUsbInterface::Bind(const USBD_INTERFACE_INFORMATION& info) {
    class_ = info.Class;
    subClass_ = info.SubClass;
    protocol_ = info.Protocol;
    pipes_ = info.NumberOfPipes;
    handle_ = info.InterfaceHandle;
}

// ---------------------------------------------------------------- pipes

KUsbPipe::~KUsbPipe() {
    if (device_) Drop(device_->pipes_, this);
}

VOID KUsbPipe::Register(KUsbLowerDevice& device) {
    if (device_) Drop(device_->pipes_, this);
    device_ = &device;
    device.pipes_.push_back(this);
    handle_ = nullptr;
}

// The address includes the direction in its top bit, so 0x82 is IN endpoint 2 and does not match
// an OUT endpoint 0x02.
NTSTATUS KUsbPipe::Initialize(KUsbLowerDevice& device, UCHAR endpointAddress, ULONG maximumTransferSize) {
    Register(device);
    address_ = endpointAddress;
    maxTransfer_ = maximumTransferSize;
    return STATUS_SUCCESS;
}

NTSTATUS KUsbPipe::Initialize(KUsbLowerDevice& device, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                              ULONG maximumTransferSize) {
    Initialize(device, descriptor.bEndpointAddress, maximumTransferSize);
    maxPacket_ = descriptor.wMaxPacketSize;
    // The low two bits give the transfer type and USBD_PIPE_TYPE numbers the types alike:
    // attributes 0x03 mean interrupt.
    type_ = static_cast<USBD_PIPE_TYPE>(descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK);
    return STATUS_SUCCESS;
}

// Common to both public forms, which pass either a buffer or an MDL and null for the other. A URB
// supplied by the caller is wiped, so it must be a full sizeof(URB) and not in use. The pipe
// handle is captured now, so a URB built before activation carries a null one.
PURB KUsbPipe::Build(ULONG length, PVOID buffer, PMDL mdl, BOOLEAN in, PURB urb, BOOLEAN shortOk) {
    if (!urb) urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kKitTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, sizeof(URB));
    ULONG flags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) |
                  (shortOk ? USBD_SHORT_TRANSFER_OK : 0);
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), handle_, buffer, mdl,
                                           length, flags, nullptr);
    return urb;
}

PURB KUsbPipe::BuildBulkTransfer(ULONG length, PVOID buffer, BOOLEAN in, PURB urb, BOOLEAN shortOk) {
    return Build(length, buffer, nullptr, in, urb, shortOk);
}

PURB KUsbPipe::BuildBulkTransfer(PMDL mdl, ULONG length, BOOLEAN in, PURB urb, BOOLEAN shortOk) {
    return Build(length, nullptr, mdl, in, urb, shortOk);
}

// The URB can live on the stack because SubmitUrb is called without a timeout and returns after
// the request has finished.
NTSTATUS KUsbPipe::PipeRequest(USHORT function) {
    if (!device_ || !handle_) return STATUS_INVALID_DEVICE_STATE;
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = function;
    urb.UrbPipeRequest.PipeHandle = handle_;
    return device_->SubmitUrb(&urb);
}

NTSTATUS KUsbPipe::Abort() { return PipeRequest(URB_FUNCTION_ABORT_PIPE); }
NTSTATUS KUsbPipe::Reset() { return PipeRequest(URB_FUNCTION_RESET_PIPE); }
