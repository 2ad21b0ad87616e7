// The bus driver: the host controller's FDO enumerates one PDO per device on the bus; each PDO answers the
// PnP manager with the ids Windows forms and carries its URBs to the bus model.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <new>

#include "UsbHubInternal.h"

namespace usb {

// ---------------------------------------------------------------- ids and status

namespace {
// Builds on a fixed buffer, so a result longer than 95 characters would be cut by snprintf.
// Arguments that the format does not use are ignored, which lets one helper serve formats with
// one, two or three fields.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

// Returns the ids from most to least specific, the order in which Windows prefers a driver match.
// Class 8, subclass 6, protocol 0x50 with the prefix "Class" gives Class_08&SubClass_06&Prot_50,
// then Class_08&SubClass_06, then Class_08, each behind USB\.
std::vector<std::string> ClassIds(const char* prefix, unsigned cls, unsigned sub, unsigned proto) {
    std::string p = std::string("USB\\") + prefix;
    return {p + Format("_%02X&SubClass_%02X&Prot_%02X", cls, sub, proto),
            p + Format("_%02X&SubClass_%02X", cls, sub), p + Format("_%02X", cls)};
}
}  // namespace

// A device counts as composite when its device class is 0 and its configuration has at least two
// interface numbers. A missing configuration gives false, so IdsOfDevice can call this before it
// has checked the pointer.
bool IsComposite(const USB_DEVICE_DESCRIPTOR& device, const ConfigurationLayout* configuration) {
    return device.bDeviceClass == 0 && configuration && configuration->InterfaceNumbers().size() > 1;
}

// Forms the ids for a whole device. The class ids come from the device descriptor if it names a
// class, from the device descriptor plus the composite id if there are several interfaces, and
// otherwise from the first interface. With device class 0 and no usable configuration,
// compatibleIds stays empty.
DeviceIds IdsOfDevice(const USB_DEVICE_DESCRIPTOR& device, const ConfigurationLayout* configuration,
                      int port) {
    DeviceIds ids;
    std::string base = Format("USB\\Vid_%04X&Pid_%04X", device.idVendor, device.idProduct);
    ids.deviceId = base;
    // The id with the revision comes first because it is the narrower match. A bcdDevice of 0x0100
    // adds &Rev_0100.
    ids.hardwareIds = {base + Format("&Rev_%04X", device.bcdDevice), base};
    if (device.bDeviceClass != 0) {
        ids.compatibleIds =
            ClassIds("Class", device.bDeviceClass, device.bDeviceSubClass, device.bDeviceProtocol);
    } else if (IsComposite(device, configuration)) {
        ids.compatibleIds =
            ClassIds("DevClass", device.bDeviceClass, device.bDeviceSubClass, device.bDeviceProtocol);
        // Appended last, so a driver that matches one of the DevClass ids ranks ahead of the
        // composite parent driver.
        ids.compatibleIds.push_back(kCompositeId);
    } else if (configuration && !configuration->interfaces.empty()) {
        const InterfaceLayout& i = configuration->interfaces.front();
        ids.compatibleIds = ClassIds("Class", i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol);
    }
    // The port makes the instance distinct among devices with equal ids: port 2 ends in &0&2.
    // CreatePdo replaces this value when the device has a serial number.
    ids.instanceId = Format("5&2c6e4d5a&0&%u", static_cast<unsigned>(port));
    return ids;
}

// Forms the ids for one function of a composite device. They follow the pattern of IdsOfDevice,
// but carry an MI_ part with the interface number, and the class ids always come from the
// interface and not from the device.
DeviceIds IdsOfInterface(const USB_DEVICE_DESCRIPTOR& device, const InterfaceLayout& interface, int port) {
    DeviceIds ids;
    std::string base = Format("USB\\Vid_%04X&Pid_%04X", device.idVendor, device.idProduct);
    std::string mi = Format("&MI_%02X", interface.number);
    ids.deviceId = base + mi;
    ids.hardwareIds = {base + Format("&Rev_%04X", device.bcdDevice) + mi, base + mi};
    ids.compatibleIds =
        ClassIds("Class", interface.interfaceClass, interface.interfaceSubClass, interface.interfaceProtocol);
    // Port and interface number both enter the id, so equal devices on two ports do not collide.
    // Port 3, interface 1 gives 6&1f3a6b23&0&0001.
    ids.instanceId = Format("6&%x&0&%04X", 0x1f3a6b20u + static_cast<unsigned>(port), interface.number);
    return ids;
}

USBD_STATUS UsbdStatusOf(TransferStatus status) {
    switch (status) {
        case TransferStatus::Success:
            return USBD_STATUS_SUCCESS;
        case TransferStatus::Stall:
            return USBD_STATUS_STALL_PID;
        case TransferStatus::Overrun:
            return USBD_STATUS_DATA_OVERRUN;
        case TransferStatus::Cancelled:
            return USBD_STATUS_CANCELED;
        case TransferStatus::DeviceGone:
            return USBD_STATUS_DEVICE_GONE;
        case TransferStatus::NoEndpoint:
            return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    // Reached for a value outside the cases above, so an unknown bus status is reported as a host
    // controller error and not as success.
    return USBD_STATUS_INTERNAL_HC_ERROR;
}

// Translates the URB status into the status of the IRP that carried it. Several USBD codes share
// one NTSTATUS, so a caller that needs the exact cause has to read the status in the URB header.
NTSTATUS NtStatusOfUsbd(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case USBD_STATUS_PENDING:
            return STATUS_PENDING;
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_BUFFER_TOO_SMALL:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
            return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        case USBD_STATUS_DATA_OVERRUN:
        case USBD_STATUS_BABBLE_DETECTED:
        case USBD_STATUS_BUFFER_OVERRUN:
            return STATUS_DATA_OVERRUN;
        case USBD_STATUS_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        default:
            // Codes without a case of their own are split by the USBD_SUCCESS test alone. A stall,
            // for instance, ends here as STATUS_UNSUCCESSFUL.
            return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

namespace detail {

// ---------------------------------------------------------------- shared helpers

NTSTATUS CompletePdoPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // The power manager is told about device states only. A system power IRP is completed
            // without changing the recorded device state.
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    // Must run before the IRP is completed, since the IRP may no longer exist afterwards.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status, irp->IoStatus.Information);
}

// Copies the text into paged pool as a terminated wide string: two characters take (2 + 1) * 2 = 6
// bytes. Returns null if the allocation fails. Otherwise the block belongs to whoever receives it
// through the IRP.
PWSTR PoolText(const std::string& text) {
    std::u16string wide = nt::Widen(text);
    SIZE_T bytes = (wide.size() + 1) * sizeof(WCHAR);
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kUsbTag));
    if (!p) return nullptr;
    std::copy(wide.begin(), wide.end(), p);
    p[wide.size()] = 0;
    return p;
}

// Builds the double-terminated list that PnP expects for hardware and compatible ids. The strings
// "A" and "BC" become A, 0, B, C, 0, 0, which is six characters or 12 bytes. An empty vector
// yields a single terminator, so the result is still a valid allocation and null means only that
// memory ran out.
PWSTR PoolMultiText(const std::vector<std::string>& strings) {
    std::u16string all;
    for (const auto& s : strings) {
        all += nt::Widen(s);
        all.push_back(0);
    }
    all.push_back(0);
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, all.size() * sizeof(WCHAR), kUsbTag));
    if (!p) return nullptr;
    std::copy(all.begin(), all.end(), p);
    return p;
}

// Builds the answer to a device relations query. Ownership of the block and of one reference per
// object passes to the receiver.
PDEVICE_RELATIONS PoolRelations(const std::vector<PDEVICE_OBJECT>& objects) {
    // DEVICE_RELATIONS already contains one slot, so three objects add room for two more pointers.
    // The empty case is handled apart because size() - 1 would wrap around to a huge value.
    SIZE_T bytes =
        sizeof(DEVICE_RELATIONS) + (objects.empty() ? 0 : objects.size() - 1) * sizeof(PDEVICE_OBJECT);
    auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kUsbTag));
    if (!r) return nullptr;
    r->Count = static_cast<ULONG>(objects.size());
    PDEVICE_OBJECT* slots = r->Objects;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The PnP manager drops one reference for each object it is handed, so each needs its own
        // reference here. Without it the count would fall too low and the device object could
        // disappear while in use.
        ObReferenceObject(objects[i]);
        slots[i] = objects[i];
    }
    return r;
}

// Answers with a pool string whose address travels in IoStatus.Information. The receiver frees it,
// so the answer must be a fresh allocation on each query and never a pointer into ids.
NTSTATUS AnswerQueryId(PIRP irp, const DeviceIds& ids) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PWSTR answer = nullptr;
    switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            answer = PoolText(ids.deviceId);
            break;
        case BusQueryHardwareIDs:
            answer = PoolMultiText(ids.hardwareIds);
            break;
        case BusQueryCompatibleIDs:
            answer = PoolMultiText(ids.compatibleIds);
            break;
        case BusQueryInstanceID:
            answer = PoolText(ids.instanceId);
            break;
        default:
            // An id type that is not handled keeps the status and information already in the IRP,
            // which is how a bus driver signals that it has no answer.
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    if (!answer) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

// Fills in the fields a USB child reports and leaves the others as the caller set them. The port
// serves as both the address and the UI number.
void FillUsbCapabilities(DEVICE_CAPABILITIES& caps, bool remoteWake, int port, bool uniqueId) {
    caps.DeviceD1 = 0;
    caps.DeviceD2 = 1;
    caps.Removable = 1;
    caps.SurpriseRemovalOK = 0;
    // Tells PnP whether the instance id is unique across the whole system. If it is 0, PnP
    // combines the id with the parent's to make it unique.
    caps.UniqueID = uniqueId ? 1 : 0;
    caps.Address = static_cast<ULONG>(port);
    caps.UINumber = static_cast<ULONG>(port);
    // A device that can wake the system keeps enough power in light sleep to do so.
    DEVICE_POWER_STATE light = remoteWake ? PowerDeviceD2 : PowerDeviceD3;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps.DeviceState[PowerSystemSleeping1] = light;
    caps.DeviceState[PowerSystemSleeping2] = light;
    caps.DeviceState[PowerSystemSleeping3] = light;
    caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    // These two fields go together with the light sleep state above: a wake-capable device can
    // wake the system from S3 while it is in D2. Without remote wake both are unspecified.
    caps.SystemWake = remoteWake ? PowerSystemSleeping3 : PowerSystemUnspecified;
    caps.DeviceWake = remoteWake ? PowerDeviceD2 : PowerDeviceUnspecified;
}

// Cuts a configuration descriptor set down to its header and the descriptors of one interface, so
// that a function of a composite device sees a configuration of its own. A set shorter than the
// configuration header gives an empty result.
std::vector<uint8_t> InterfaceConfigurationSet(std::span<const uint8_t> set, uint8_t interfaceNumber) {
    if (set.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return {};
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, set.data(), sizeof header);
    // Takes the smaller of the bytes at hand and the length the header claims, so the walk does
    // not run past a set that was cut short.
    size_t end = std::min<size_t>(set.size(), header.wTotalLength);
    std::vector<uint8_t> out(set.begin(), set.begin() + header.bLength);
    bool inside = false;
    for (size_t at = header.bLength; at + 2 <= end;) {
        uint8_t length = set[at];
        // A length below 2 could not cover the length and type bytes, and a length of 0 would keep
        // the loop on the same spot. A descriptor that crosses the end stops the walk, and what
        // was copied so far is kept.
        if (length < 2 || at + length > end) break;
        if (set[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 3)
            inside = set[at + 2] == interfaceNumber;
        if (inside) out.insert(out.end(), set.begin() + at, set.begin() + at + length);
        at += length;
    }
    // The header is written back last because its total is known only now. A 9-byte header, a
    // 9-byte interface and two 7-byte endpoints give a wTotalLength of 32.
    header.wTotalLength = static_cast<uint16_t>(out.size());
    header.bNumInterfaces = 1;
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// ---------------------------------------------------------------- records

struct HubFdo;

// One endpoint of the selected configuration. The address of the record is the pipe handle given
// to the client, so a record must not move while it is in use.
struct PipeRecord {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    // Taken from the MaximumTransferSize the client passed when it selected the configuration.
    // SubmitBulk rejects longer transfers.
    ULONG maxTransfer = 0;
};

// Exists so that its address can serve as the interface handle.
struct InterfaceRecord {
    uint8_t number = 0;
};

// What has to be known about an IRP while it waits at the bus: the transfer to cancel, the
// endpoint that AbortPipe matches on, and the URB that receives the status.
struct PendingUrb {
    TransferId transfer = 0;  // 0: not cancellable (a port reset)
    // 0 for control transfers and for requests without an endpoint, so aborting a pipe does not
    // touch them.
    uint8_t endpoint = 0;
    PURB urb = nullptr;
};

// An empty token whose only purpose is its lifetime. Bus completions hold a weak pointer to it and
// can tell from that whether the PDO still exists, without reading the device extension.
struct PdoLife {};

// State of one device on the bus. It is constructed inside the device extension with placement
// new, so its destructor has to be called by hand before the device object is deleted, as
// DestroyPdo does.
struct DevicePdo : ExtensionHeader {
    static constexpr ExtensionKind kKind = ExtensionKind::DevicePdo;
    HubFdo* hub = nullptr;
    Bus* bus = nullptr;
    PDEVICE_OBJECT self = nullptr;
    DeviceId device = 0;
    int port = 0;
    // Cleared by HubBusRelations once the bus no longer lists the device. From then on new URBs
    // and port resets fail, and the next remove IRP destroys the PDO.
    bool present = true;
    DeviceIds ids;
    std::string description;
    bool remoteWake = false;
    bool uniqueId = false;
    std::shared_ptr<PdoLife> life = std::make_shared<PdoLife>();
    // The address of the integer is the configuration handle. It is empty until a configuration
    // with a nonzero value has been selected.
    std::unique_ptr<int> configurationHandle;
    // Held through pointers so that the records keep their addresses, and with them the client's
    // pipe handles, when the vector grows.
    std::vector<std::unique_ptr<PipeRecord>> pipes;
    std::vector<std::unique_ptr<InterfaceRecord>> interfaces;
    // An IRP has an entry from the time it is handed to the bus until it is completed. Whoever
    // removes the entry also completes the IRP, which is what prevents a second completion.
    std::map<PIRP, PendingUrb> pending;

    // Compares the handle with the addresses of the current records and does not dereference it,
    // so a handle that matches none of them yields null.
    PipeRecord* FindPipe(USBD_PIPE_HANDLE handle) {
        for (auto& p : pipes) {
            if (p.get() == handle) return p.get();
        }
        return nullptr;
    }
};

// State of the host controller's device object. Like DevicePdo it is built in the device extension
// and needs an explicit destructor call.
struct HubFdo : ExtensionHeader {
    static constexpr ExtensionKind kKind = ExtensionKind::HubFdo;
    // Turns bus events into a request that PnP query the relations again. PDOs are not created or
    // retired here but in HubBusRelations, when that query arrives, so several events may be
    // settled by one query.
    struct Listener : BusListener {
        HubFdo* hub = nullptr;
        void DeviceArrived(DeviceId) override { IoInvalidateDeviceRelations(hub->pdo, BusRelations); }
        void DeviceRemoved(DeviceId) override { IoInvalidateDeviceRelations(hub->pdo, BusRelations); }
    } listener;
    Bus* bus = nullptr;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::map<DeviceId, PDEVICE_OBJECT> children;  // reported in the last bus relations
    // PnP may still send IRPs to these objects, so they have to live until their own remove IRP or
    // the removal of the hub.
    std::vector<PDEVICE_OBJECT> departed;         // no longer reported, not yet removed
    int nextPdoNumber = 1;
    // Makes a child's remove IRP destroy its PDO even though the device is still on the bus.
    bool removing = false;
};

struct HubDriverData {
    Bus* bus = nullptr;
};

namespace {

// ---------------------------------------------------------------- URBs

PUCHAR BufferOf(PVOID buffer, PMDL mdl) {
    if (mdl) return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return static_cast<PUCHAR>(buffer);
}

// For URBs that fail or finish before they enter the pending map. FinishUrb is the counterpart for
// those that have an entry.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    return CompleteIrp(irp, NtStatusOfUsbd(status));
}

// Completes a URB that went to the bus. The entry is erased and the cancel routine cleared before
// CompleteIrp, because completion can run code of the client that frees the IRP and URB or submits
// the same IRP again.
void FinishUrb(DevicePdo& pdo, PIRP irp, PURB urb, USBD_STATUS status) {
    pdo.pending.erase(irp);
    IoSetCancelRoutine(irp, nullptr);
    urb->UrbHeader.Status = status;
    CompleteIrp(irp, NtStatusOfUsbd(status));
}

DRIVER_CANCEL CancelUrb;
// Asks the bus to cancel the transfer but does not complete the IRP. That is left to the
// completion from the bus, so there is one path that ends the request. An IRP that is no longer in
// the map is ignored.
VOID CancelUrb(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine must
    // release it using the IRQL saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DevicePdo* pdo = ExtensionOf<DevicePdo>(device);
    if (!pdo) return;
    auto it = pdo->pending.find(irp);
    // A transfer already finished on the wire completes as it would have.
    if (it != pdo->pending.end() && it->second.transfer) pdo->bus->Cancel(it->second.transfer);
}

// Called after the transfer was submitted, since its id is known only then. A completion that ran
// inside the submit call would find no entry and be dropped by OnCompletion, so the bus has to
// deliver completions later.
void TrackPending(DevicePdo& pdo, PIRP irp, PURB urb, TransferId transfer, uint8_t endpoint) {
    pdo.pending[irp] = {transfer, endpoint, urb};
    IoSetCancelRoutine(irp, CancelUrb);
    // Covers an IRP that was cancelled before the routine was installed. The exchange hands the
    // routine back to one side only, so either CancelUrb or this line cancels the transfer, not
    // both.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) && transfer) pdo.bus->Cancel(transfer);
}

// Runs a bus completion for an IRP of this PDO, unless the PDO has gone or the IRP was already completed.
template <class F>
TransferCompletion OnCompletion(DevicePdo& pdo, PIRP irp, F body) {
    // The callback may outlive the PDO, so it captures a weak token and the device object's
    // address instead of relying on the reference passed in. The token is tested first because the
    // object behind self may already be deleted.
    std::weak_ptr<PdoLife> life = pdo.life;
    PDEVICE_OBJECT self = pdo.self;
    return [life, self, irp, body](const TransferResult& r) {
        if (life.expired()) return;
        DevicePdo* p = ExtensionOf<DevicePdo>(self);
        // FailPending may have completed the IRP in the meantime. The pointer then serves only as
        // a map key and is not dereferenced.
        if (!p || !p->pending.count(irp)) return;
        body(*p, r);
    };
}

// Common path for all control requests. The setup packet arrives with the direction and request
// filled in; the length is set here from the URB field. A null lengthField means the request has
// no data stage.
NTSTATUS SubmitControl(DevicePdo& pdo, PIRP irp, PURB urb, SetupPacket setup, PVOID buffer, PMDL mdl,
                       ULONG* lengthField) {
    // wLength has 16 bits, so a longer request is limited to 65535 bytes. A plain cast would turn
    // 0x10000 into 0.
    ULONG length = lengthField ? std::min<ULONG>(*lengthField, 0xFFFF) : 0;
    PUCHAR data = BufferOf(buffer, mdl);
    if (length && !data) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    setup.wLength = static_cast<uint16_t>(length);
    // Bit 7 of bmRequestType is the direction. It decides whether the buffer is copied before the
    // transfer or after it.
    bool in = (setup.bmRequestType & 0x80) != 0;
    // The bus fills a buffer of its own; the caller's memory is touched only while the IRP is still ours.
    auto staging = std::make_shared<std::vector<uint8_t>>(length);
    if (!in && length) std::memcpy(staging->data(), data, length);
    // Must come before the submission, because the IRP belongs to the completion path from then
    // on. It goes with the STATUS_PENDING returned below.
    IoMarkIrpPending(irp);
    TransferId id = pdo.bus->SubmitControl(
        pdo.device, setup, *staging,
        OnCompletion(pdo, irp,
                     [irp, urb, staging, data, in, lengthField](DevicePdo& p, const TransferResult& r) {
                         // The callback holds a reference to staging, which keeps the buffer alive
                         // until the transfer ends. Only the bytes actually received are copied,
                         // also when the status is an error.
                         if (in && r.length) std::memcpy(data, staging->data(), r.length);
                         // lengthField points into the URB, so it is written before FinishUrb,
                         // after which the URB may be gone.
                         if (lengthField) *lengthField = r.length;
                         FinishUrb(p, irp, urb, UsbdStatusOf(r.status));
                     }));
    TrackPending(pdo, irp, urb, id, 0);
    return STATUS_PENDING;
}

// Handles bulk and interrupt pipes alike. The pipe record supplies the endpoint address and the
// limit that the URB is checked against before anything is submitted.
NTSTATUS SubmitBulk(DevicePdo& pdo, PIRP irp, PURB urb) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    PipeRecord* pipe = pdo.FindPipe(t.PipeHandle);
    if (!pipe) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
    bool flagIn = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The direction is stated twice, in the transfer flags and in bit 7 of the endpoint address.
    // An IN flag on endpoint 0x02 is therefore refused.
    if (in != flagIn || t.TransferBufferLength > pipe->maxTransfer) {
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    ULONG length = t.TransferBufferLength;
    PUCHAR data = BufferOf(t.TransferBuffer, t.TransferBufferMDL);
    if (length && !data) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    IoMarkIrpPending(irp);
    // Shared by both directions. It stores the actual length before FinishUrb gives the URB back
    // to the client.
    auto finish = [irp, urb](DevicePdo& p, const TransferResult& r) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = r.length;
        FinishUrb(p, irp, urb, UsbdStatusOf(r.status));
    };
    TransferId id;
    if (in) {
        auto staging = std::make_shared<std::vector<uint8_t>>(length);
        id = pdo.bus->SubmitIn(
            pdo.device, pipe->address, *staging,
            OnCompletion(pdo, irp, [staging, data, finish](DevicePdo& p, const TransferResult& r) {
                if (r.length) std::memcpy(data, staging->data(), r.length);
                finish(p, r);
            }));
    } else {
        id = pdo.bus->SubmitOut(pdo.device, pipe->address, std::span<const uint8_t>(data, length),
                                OnCompletion(pdo, irp, finish));
    }
    TrackPending(pdo, irp, urb, id, pipe->address);
    return STATUS_PENDING;
}

// Runs in two phases. The URB's interface list is checked in full before the request goes to the
// device, and the handles are created in the completion once the device has accepted the
// configuration. A null descriptor selects value 0, which leaves the device unconfigured.
NTSTATUS SelectConfiguration(DevicePdo& pdo, PIRP irp, PURB urb) {
    auto& sc = urb->UrbSelectConfiguration;
    const EnumeratedDevice* device = pdo.bus->Find(pdo.device);
    if (!device) return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    uint8_t value = 0;
    const ConfigurationLayout* layout = nullptr;
    std::vector<PUSBD_INTERFACE_INFORMATION> entries;
    if (sc.ConfigurationDescriptor) {
        value = sc.ConfigurationDescriptor->bConfigurationValue;
        for (const auto& l : device->layouts) {
            if (l.value == value) layout = &l;
        }
        if (!layout) return CompleteUrb(irp, urb, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
        std::vector<uint8_t> numbers = layout->InterfaceNumbers();
        // The interface entries have variable length and lie one after another in the URB, so the
        // walk is bounded by the length in the URB header and not by a type size.
        auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
        auto* at = reinterpret_cast<PUCHAR>(&sc.Interface);
        while (entries.size() < numbers.size() && at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
            // The minimum length also guarantees progress, since at advances by info->Length. Both
            // limits are tested before other fields of the entry are used.
            if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || at + info->Length > end) {
                return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
            }
            const InterfaceLayout* i = layout->Find(info->InterfaceNumber, info->AlternateSetting);
            // Only alternate setting 0 of each interface is offered.
            if (!i || info->AlternateSetting != 0)
                return CompleteUrb(irp, urb, USBD_STATUS_INTERFACE_NOT_FOUND);
            // The completion writes one pipe entry per endpoint, so the entry must have room for
            // all of them. An interface with two endpoints needs space for two pipe records.
            if (info->Length < GET_USBD_INTERFACE_SIZE(i->endpoints.size())) {
                return CompleteUrb(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL);
            }
            entries.push_back(info);
            at += info->Length;
        }
        // Fewer entries than interfaces means that the list ended early. The client has to
        // describe the configuration as a whole.
        if (entries.size() != numbers.size()) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    SetupPacket setup{0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0};
    IoMarkIrpPending(irp);
    TransferId id = pdo.bus->SubmitControl(
        pdo.device, setup, {},
        OnCompletion(pdo, irp, [irp, urb, entries, value](DevicePdo& p, const TransferResult& r) {
            if (r.status != TransferStatus::Success) {
                // The old pipes, interfaces and handles are left in place here, because they are
                // cleared only after the device has accepted the new configuration.
                FinishUrb(p, irp, urb, USBD_STATUS_SET_CONFIG_FAILED);
                return;
            }
            // From here on the handles from the previous configuration match no record. Pending
            // transfers are not affected by this, as their entries hold endpoint addresses and not
            // pointers to the records.
            p.pipes.clear();
            p.interfaces.clear();
            p.configurationHandle.reset();
            // Looked up again instead of captured, because the layout pointer found before the
            // request may no longer be valid when the completion runs.
            const EnumeratedDevice* d = p.bus->Find(p.device);
            const ConfigurationLayout* active = d ? d->ActiveLayout() : nullptr;
            if (value != 0 && active) {
                p.configurationHandle = std::make_unique<int>(value);
                // The entries point into the URB. They are still usable here because OnCompletion
                // has checked that the IRP is pending, so the client has not got the URB back yet.
                for (PUSBD_INTERFACE_INFORMATION info : entries) {
                    const InterfaceLayout* i = active->Find(info->InterfaceNumber, info->AlternateSetting);
                    if (!i) continue;
                    p.interfaces.push_back(std::make_unique<InterfaceRecord>(InterfaceRecord{i->number}));
                    info->Class = i->interfaceClass;
                    info->SubClass = i->interfaceSubClass;
                    info->Protocol = i->interfaceProtocol;
                    info->InterfaceHandle = p.interfaces.back().get();
                    info->NumberOfPipes = static_cast<ULONG>(i->endpoints.size());
                    PUSBD_PIPE_INFORMATION pipeInfo = info->Pipes;
                    for (size_t e = 0; e < i->endpoints.size(); ++e) {
                        const EndpointLayout& ep = i->endpoints[e];
                        auto record = std::make_unique<PipeRecord>();
                        record->address = ep.address;
                        record->attributes = ep.attributes;
                        record->maxPacket = ep.maxPacketSize;
                        record->interval = ep.interval;
                        // This field is input from the client, while the other pipe fields are
                        // output. It is read into the record and left unchanged.
                        record->maxTransfer = pipeInfo[e].MaximumTransferSize;
                        pipeInfo[e].MaximumPacketSize = ep.maxPacketSize;
                        pipeInfo[e].EndpointAddress = ep.address;
                        pipeInfo[e].Interval = ep.interval;
                        // The low two bits of bmAttributes give the transfer type and use the same
                        // numbers as USBD_PIPE_TYPE: 2 is bulk and 3 is interrupt.
                        pipeInfo[e].PipeType =
                            static_cast<USBD_PIPE_TYPE>(ep.attributes & USB_ENDPOINT_TYPE_MASK);
                        pipeInfo[e].PipeHandle = record.get();
                        p.pipes.push_back(std::move(record));
                    }
                }
                urb->UrbSelectConfiguration.ConfigurationHandle = p.configurationHandle.get();
            }
            FinishUrb(p, irp, urb, USBD_STATUS_SUCCESS);
        }));
    TrackPending(pdo, irp, urb, id, 0);
    return STATUS_PENDING;
}

// Cancels the transfers waiting on one endpoint and completes the abort itself through queued
// kernel work.
NTSTATUS AbortPipe(DevicePdo& pdo, PIRP irp, PURB urb) {
    PipeRecord* pipe = pdo.FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The ids are gathered first so that Cancel is not called while the pending map is being
    // iterated.
    std::vector<TransferId> ids;
    for (const auto& [other, p] : pdo.pending) {
        if (p.endpoint == pipe->address && p.transfer) ids.push_back(p.transfer);
    }
    for (TransferId id : ids) pdo.bus->Cancel(id);
    // Cancelled transfers complete on the kernel thread first; the abort completes after them.
    IoMarkIrpPending(irp);
    // The entry lets OnCompletion accept the queued work and lets FailPending complete the abort
    // if the device goes first. Transfer 0 marks that there is nothing to cancel at the bus.
    pdo.pending[irp] = {0, 0, urb};
    auto done = OnCompletion(pdo, irp, [irp, urb](DevicePdo& p, const TransferResult&) {
        FinishUrb(p, irp, urb, USBD_STATUS_SUCCESS);
    });
    pdo.bus->Scheduler().QueueKernelWork([done] { done({}); });
    return STATUS_PENDING;
}

// Builds bmRequestType from direction, type and recipient. A class request to an interface in the
// IN direction gives 0x80 | (1 << 5) | 1 = 0xA1. The length stays 0 because SubmitControl fills it
// in.
SetupPacket VendorOrClassSetup(const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r, uint8_t type,
                               uint8_t recipient) {
    uint8_t direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
    return {static_cast<uint8_t>(direction | (type << 5) | recipient | r.RequestTypeReservedBits), r.Request,
            r.Value, r.Index, 0};
}

// Entry point for URBs. Each branch either completes the IRP at once or marks it pending and
// returns STATUS_PENDING, so the caller must not touch the IRP afterwards.
NTSTATUS SubmitUrb(DevicePdo& pdo, PIRP irp, PURB urb) {
    if (!urb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (!pdo.present) return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    USHORT function = urb->UrbHeader.Function;
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(pdo, irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return SubmitBulk(pdo, irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
            return AbortPipe(pdo, irp, urb);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: {
            auto& r = urb->UrbControlDescriptorRequest;
            // The values are the full bmRequestType: IN and standard, with recipient device (0) or
            // interface (1).
            uint8_t recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? 0x80 : 0x81;
            // The descriptor type goes in the high byte of wValue and the index in the low byte,
            // so string descriptor (type 3) number 2 gives 0x0302. LanguageId fills wIndex for
            // both recipients.
            SetupPacket setup{recipient, USB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId, 0};
            return SubmitControl(pdo, irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                 &r.TransferBufferLength);
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
            auto& r = urb->UrbControlGetStatusRequest;
            // The three function codes are consecutive in the order device, interface, endpoint,
            // so the difference is the recipient: 0, 1 or 2.
            auto recipient = static_cast<uint8_t>(function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
            SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, r.Index, 0};
            return SubmitControl(pdo, irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                 &r.TransferBufferLength);
        }
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: {
            auto& r = urb->UrbControlVendorClassRequest;
            bool vendor = function == URB_FUNCTION_VENDOR_DEVICE ||
                          function == URB_FUNCTION_VENDOR_INTERFACE ||
                          function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
            uint8_t recipient = 0;
            switch (function) {
                case URB_FUNCTION_VENDOR_INTERFACE:
                case URB_FUNCTION_CLASS_INTERFACE:
                    recipient = BMREQUEST_TO_INTERFACE;
                    break;
                case URB_FUNCTION_VENDOR_ENDPOINT:
                case URB_FUNCTION_CLASS_ENDPOINT:
                    recipient = BMREQUEST_TO_ENDPOINT;
                    break;
                case URB_FUNCTION_VENDOR_OTHER:
                case URB_FUNCTION_CLASS_OTHER:
                    recipient = BMREQUEST_TO_OTHER;
                    break;
                // The two device functions come here and keep recipient 0.
                default:
                    break;
            }
            SetupPacket setup = VendorOrClassSetup(r, vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS, recipient);
            return SubmitControl(pdo, irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                 &r.TransferBufferLength);
        }
        // The client supplies the whole setup packet, so the direction comes from its
        // bmRequestType and not from the transfer flags. Its wLength is replaced by the transfer
        // length in the URB.
        case URB_FUNCTION_CONTROL_TRANSFER: {
            auto& r = urb->UrbControlTransfer;
            SetupPacket setup;
            std::memcpy(&setup, r.SetupPacket, sizeof setup);
            return SubmitControl(pdo, irp, urb, setup, r.TransferBuffer, r.TransferBufferMDL,
                                 &r.TransferBufferLength);
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
            auto& r = urb->UrbControlFeatureRequest;
            // The set codes lie directly below the clear codes, so one comparison separates the
            // two groups. Within a group the offset is the recipient; clear feature to endpoint
            // gives 2.
            bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
            auto recipient = static_cast<uint8_t>(
                function - (set ? URB_FUNCTION_SET_FEATURE_TO_DEVICE : URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE));
            SetupPacket setup{recipient,
                              static_cast<uint8_t>(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                              r.FeatureSelector, r.Index, 0};
            return SubmitControl(pdo, irp, urb, setup, nullptr, nullptr, nullptr);
        }
        case URB_FUNCTION_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL: {
            PipeRecord* pipe = pdo.FindPipe(urb->UrbPipeRequest.PipeHandle);
            if (!pipe) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
            // Clears the halt on the device with a standard request. wIndex carries the endpoint
            // address including the direction bit, for example 0x81.
            SetupPacket setup{BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                              pipe->address, 0};
            return SubmitControl(pdo, irp, urb, setup, nullptr, nullptr, nullptr);
        }
        case URB_FUNCTION_SYNC_RESET_PIPE: {
            // Host side only: the bus model keeps no host-side halt apart from the device's.
            if (!pdo.FindPipe(urb->UrbPipeRequest.PipeHandle)) {
                return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
            }
            return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
        }
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            // Derived from the scheduler's clock, so it advances with that clock and needs no
            // transfer to the device.
            urb->UrbGetCurrentFrameNumber.FrameNumber =
                static_cast<ULONG>(pdo.bus->Scheduler().Now() / kFrameTime);
            return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
        default:
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// The pending entry is made before the bus is called and has no transfer id and no URB. No cancel
// routine is set, so a reset ends when the bus reports it or when FailPending completes it.
NTSTATUS ResetPort(DevicePdo& pdo, PIRP irp) {
    if (!pdo.present) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    IoMarkIrpPending(irp);
    pdo.pending[irp] = {0, 0, nullptr};
    pdo.bus->ResetPort(pdo.device, OnCompletion(pdo, irp, [irp](DevicePdo& p, const TransferResult& r) {
                           // Done by hand because FinishUrb writes to a URB and this request has
                           // none.
                           p.pending.erase(irp);
                           CompleteIrp(irp, NtStatusOfUsbd(UsbdStatusOf(r.status)));
                       }));
    return STATUS_PENDING;
}

// Completes every request still at the bus for this PDO; the bus's late completions find nothing to do.
void FailPending(DevicePdo& pdo) {
    // The map is taken out first because CompleteIrp can run client code that submits again or
    // otherwise changes pdo.pending, which would disturb the loop. The clear() then makes sure
    // that the moved-from map is empty.
    auto pending = std::move(pdo.pending);
    pdo.pending.clear();
    for (auto& [irp, p] : pending) {
        if (p.transfer) pdo.bus->Cancel(p.transfer);
        IoSetCancelRoutine(irp, nullptr);
        // A port reset has no URB, so there is only the IRP status to set.
        if (p.urb) p.urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    }
}

// Ends a PDO in a fixed order: pending requests are completed, the hub's lists drop the pointer,
// the destructor runs, and the device object is deleted. The pointer passed in is invalid
// afterwards.
void DestroyPdo(DevicePdo* pdo) {
    FailPending(*pdo);
    HubFdo* hub = pdo->hub;
    // Copied out because pdo lies in the extension of this object and cannot be read once its
    // destructor has run.
    PDEVICE_OBJECT self = pdo->self;
    if (hub) {
        auto it = hub->children.find(pdo->device);
        // The entry is erased only if it still refers to this object, so that a different PDO
        // listed under the same id stays.
        if (it != hub->children.end() && it->second == self) hub->children.erase(it);
        hub->departed.erase(std::remove(hub->departed.begin(), hub->departed.end(), self),
                            hub->departed.end());
    }
    pdo->~DevicePdo();
    IoDeleteDevice(self);
}

// ---------------------------------------------------------------- device PDO dispatch

NTSTATUS PdoPnp(DevicePdo& pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MN_SURPRISE_REMOVAL:
            // Outstanding transfers are failed here so that the drivers above are not left waiting
            // on them. The PDO itself stays until the remove IRP.
            FailPending(pdo);
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE: {
            FailPending(pdo);
            // A remove IRP does not always mean that the device was unplugged; its driver may
            // merely have been unloaded. If the device is still present and the hub stays, the PDO
            // is kept and can be started again.
            bool gone = !pdo.present || (pdo.hub && pdo.hub->removing);
            CompleteIrp(irp, STATUS_SUCCESS);
            if (gone) DestroyPdo(&pdo);
            // Returns a constant, because neither the IRP nor the PDO may be read at this point.
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_ID:
            return AnswerQueryId(irp, pdo.ids);
        case IRP_MN_QUERY_DEVICE_TEXT: {
            std::string text;
            if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                text = pdo.description;
            } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
                char location[40];
                // The port is padded to four digits, so port 3 gives Port_#0003.Hub_#0001.
                std::snprintf(location, sizeof location, "Port_#%04d.Hub_#0001", pdo.port);
                text = location;
            }
            // Covers both an unknown text type and a device without a product string. The IRP then
            // keeps its previous status.
            if (text.empty()) return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            PWSTR answer = PoolText(text);
            if (!answer) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (!caps) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            FillUsbCapabilities(*caps, pdo.remoteWake, pdo.port, pdo.uniqueId);
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_BUS_INFORMATION: {
            auto* info = static_cast<PPNP_BUS_INFORMATION>(
                ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kUsbTag));
            if (!info) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            info->BusTypeGuid = GUID_BUS_TYPE_USB;
            info->LegacyBusType = PNPBus;
            info->BusNumber = 0;
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                // The PDO reports itself for this relation, and PoolRelations takes the reference
                // that the receiver will drop.
                PDEVICE_RELATIONS r = PoolRelations({pdo.self});
                if (!r) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
                return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
            }
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Routes an IRP sent to a child device. The USB requests come as internal device controls, with
// the URB or the output pointer in Argument1.
NTSTATUS PdoDispatch(DevicePdo& pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return PdoPnp(pdo, irp);
        case IRP_MJ_POWER:
            return CompletePdoPower(pdo.self, irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            switch (stack->Parameters.DeviceIoControl.IoControlCode) {
                case IOCTL_INTERNAL_USB_SUBMIT_URB:
                    return SubmitUrb(pdo, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
                case IOCTL_INTERNAL_USB_RESET_PORT:
                    return ResetPort(pdo, irp);
                case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
                    auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
                    if (!status) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
                    *status = pdo.present ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
                    return CompleteIrp(irp, STATUS_SUCCESS);
                }
                default:
                    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        case IRP_MJ_SYSTEM_CONTROL:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---------------------------------------------------------------- host controller FDO

PDEVICE_OBJECT CreatePdo(HubFdo& hub, DeviceId id) {
    const EnumeratedDevice* device = hub.bus->Find(id);
    if (!device) return nullptr;
    char name[48];
    std::snprintf(name, sizeof name, "\\Device\\USBPDO-%d", hub.nextPdoNumber++);
    // RtlInitUnicodeString stores a pointer to the characters and does not copy them, so this
    // string has to stay alive until IoCreateDevice returns.
    std::u16string wide = nt::Widen(name);
    UNICODE_STRING nameString;
    RtlInitUnicodeString(&nameString, wide.c_str());
    PDEVICE_OBJECT object = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(hub.self->DriverObject, sizeof(DevicePdo), &nameString, FILE_DEVICE_USB,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &object))) {
        return nullptr;
    }
    // The extension is raw memory, so the members need a constructor call before they are used.
    // DestroyPdo makes the matching destructor call.
    auto* pdo = new (object->DeviceExtension) DevicePdo();
    pdo->kind = DevicePdo::kKind;
    pdo->hub = &hub;
    pdo->bus = hub.bus;
    pdo->self = object;
    pdo->device = id;
    pdo->port = device->port;
    const ConfigurationLayout* first = device->layouts.empty() ? nullptr : &device->layouts.front();
    pdo->ids = IdsOfDevice(device->descriptor, first, device->port);
    // Read from the first configuration only. Without one, remote wake is off.
    pdo->remoteWake = first && (first->attributes & USB_CONFIG_REMOTE_WAKEUP);
    // Extracts the text from a raw string descriptor. Index 0 means that the device has no such
    // string, and an unknown index or a descriptor shorter than its header also gives an empty
    // string.
    auto text = [&](uint8_t index) {
        auto it = device->tables.strings.find(index);
        if (index == 0 || it == device->tables.strings.end() || it->second.size() < 2)
            return std::u16string();
        std::u16string s;
        // Starts after the length and type bytes and joins little-endian pairs. The bytes 06 03 41
        // 00 42 00 give "AB", and an odd byte at the end is ignored.
        for (size_t i = 2; i + 1 < it->second.size(); i += 2) {
            s.push_back(static_cast<char16_t>(it->second[i] | it->second[i + 1] << 8));
        }
        return s;
    };
    pdo->description = nt::Narrow(text(device->descriptor.iProduct));
    std::u16string serial = text(device->descriptor.iSerialNumber);
    if (!serial.empty()) {
        // A device with a serial number keeps its instance across ports.
        pdo->uniqueId = true;
        pdo->ids.instanceId = nt::Narrow(serial);
    }
    object->Flags |= DO_POWER_PAGABLE | DO_BUS_ENUMERATED_DEVICE;
    // The I/O manager clears this flag itself only for devices created in DriverEntry. While it is
    // set, no other device can attach to this one.
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    return object;
}

// Brings the PDOs into line with the bus and reports them. Devices that vanished are retired
// first, then new ones get a PDO, and existing children keep the object they have, which is how
// PnP recognises them as the same device.
NTSTATUS HubBusRelations(HubFdo& hub, PIRP irp) {
    std::vector<DeviceId> present = hub.bus->Devices();
    for (auto it = hub.children.begin(); it != hub.children.end();) {
        if (std::find(present.begin(), present.end(), it->first) == present.end()) {
            ExtensionOf<DevicePdo>(it->second)->present = false;
            // Moved and not deleted, because PnP learns of the departure only from this answer and
            // will still send remove IRPs to the object.
            hub.departed.push_back(it->second);
            it = hub.children.erase(it);
        } else {
            ++it;
        }
    }
    for (DeviceId id : present) {
        if (hub.children.count(id)) continue;
        // If creation fails the device is left out of the report. As it is not in children, the
        // next query tries again.
        if (PDEVICE_OBJECT pdo = CreatePdo(hub, id)) hub.children[id] = pdo;
    }
    std::vector<PDEVICE_OBJECT> reported;
    for (const auto& [id, pdo] : hub.children) reported.push_back(pdo);
    PDEVICE_RELATIONS relations = PoolRelations(reported);
    if (!relations) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    if (irp->IoStatus.Information) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    // The answer is set before the IRP goes down, since a function driver handles this query on
    // the way down and the lower drivers must see the result.
    return PassDown(hub.lower, irp);
}

NTSTATUS HubPnp(HubFdo& hub, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The device below has to be started before this one, so the IRP is sent down and
            // waited for. The listener is installed only if that succeeded.
            NTSTATUS status = ForwardAndWait(hub.lower, irp);
            if (NT_SUCCESS(status)) hub.bus->SetListener(&hub.listener);
            return CompleteIrp(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) return HubBusRelations(hub, irp);
            return PassDown(hub.lower, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // Stops bus events before the hub goes away, so the listener is not called through a
            // stale pointer.
            hub.bus->SetListener(nullptr);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(hub.lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            hub.bus->SetListener(nullptr);
            hub.removing = true;
            // Works on a copy because DestroyPdo erases entries from both departed and children.
            std::vector<PDEVICE_OBJECT> all = hub.departed;
            for (const auto& [id, pdo] : hub.children) all.push_back(pdo);
            for (PDEVICE_OBJECT pdo : all) DestroyPdo(ExtensionOf<DevicePdo>(pdo));
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = hub.lower;
            PDEVICE_OBJECT self = hub.self;
            // Detached first: the device below may delete itself while it handles the removal.
            IoDetachDevice(lower);
            NTSTATUS status = PassDown(lower, irp);
            // Runs after the IRP was passed down; lower and self were copied to locals so that
            // nothing is read from the extension once it is destroyed.
            hub.~HubFdo();
            IoDeleteDevice(self);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(hub.lower, irp);
        default:
            return PassDown(hub.lower, irp);
    }
}

DRIVER_DISPATCH HubDispatch;
// The driver has one dispatch routine for both kinds of device object, and ExtensionOf tells them
// apart. An object that is neither is refused.
NTSTATUS HubDispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (DevicePdo* pdo = ExtensionOf<DevicePdo>(device)) return PdoDispatch(*pdo, irp);
    HubFdo* hub = ExtensionOf<HubFdo>(device);
    if (!hub) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return HubPnp(*hub, irp);
        case IRP_MJ_POWER:
            return PassDownPower(hub->lower, irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(hub->lower, irp);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

DRIVER_ADD_DEVICE HubAddDevice;
// Creates the hub's device object and attaches it above the physical device. The bus pointer must
// already be in the driver data, which InstallUsbStack arranges before the driver entry runs.
NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    Bus* bus = nt::CurrentKernel()->DriverData<HubDriverData>(driver).bus;
    if (!bus) return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT object = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(HubFdo), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* hub = new (object->DeviceExtension) HubFdo();
    hub->kind = HubFdo::kKind;
    // Set before the listener is handed to the bus at start, because its callbacks use this
    // pointer without a check.
    hub->listener.hub = hub;
    hub->bus = bus;
    hub->self = object;
    hub->pdo = physical;
    hub->lower = IoAttachDeviceToDeviceStack(object, physical);
    if (!hub->lower) {
        // The attach failed, so no detach is needed, but the constructed extension still has to be
        // destroyed before its memory goes with the device object.
        hub->~HubFdo();
        IoDeleteDevice(object);
        return STATUS_NO_SUCH_DEVICE;
    }
    object->Flags |= DO_POWER_PAGABLE;
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD HubUnload;
// Has nothing to free: the device objects are deleted during removal, and the driver data holds a
// plain pointer to a bus it does not own.
VOID HubUnload(PDRIVER_OBJECT) {}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table, so major functions without support also reach HubDispatch and are
    // refused there.
    for (auto& f : driver->MajorFunction) f = HubDispatch;
    driver->DriverExtension->AddDevice = HubAddDevice;
    driver->DriverUnload = HubUnload;
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace detail

// Registers the driver images, installs the drivers and then adds the host controller. The root
// device comes last so that a matching driver exists by the time PnP looks for one. The bus is
// kept by pointer and must outlive the installed stack.
PDEVICE_OBJECT InstallUsbStack(nt::Kernel& kernel, Bus& bus, const StackOptions& options) {
    const nt::DeviceClass usbClass{"USB", "{36FC9E60-C465-11CF-8056-444553540000}"};
    Bus* target = &bus;
    kernel.RegisterDriverImage(kHubService, [target](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        // Stored when the image is loaded and before the driver entry, so HubAddDevice finds the
        // bus when PnP calls it.
        nt::CurrentKernel()->DriverData<detail::HubDriverData>(driver).bus = target;
        return detail::HubDriverEntry(driver, path);
    });
    kernel.InstallDriver({kHostControllerId, kHubService, usbClass, "USB Root Hub"});
    // The parent driver is installed for the composite id that IdsOfDevice adds. Without this
    // option, no driver is installed here for that id.
    if (options.genericParent) {
        kernel.RegisterDriverImage(kGenericParentService, detail::GenericParentDriverEntry);
        kernel.InstallDriver({kCompositeId, kGenericParentService, usbClass, "USB Composite Device"});
    }
    nt::RootDeviceDescription description;
    // The same id was given to InstallDriver above, and this match is what binds the hub driver to
    // the root device.
    description.deviceId = kHostControllerId;
    description.hardwareIds = {kHostControllerId};
    description.description = "USB Host Controller";
    return kernel.AddRootDevice(description);
}

}  // namespace usb
