// USBSTOR: the system's driver for the bulk-only mass-storage interface. The FDO owns the transport; each
// LUN gets a disk PDO that answers SRBs by running them over the transport, one at a time.
#include <algorithm>
#include <new>

#include "StorageInternal.h"
#include "usb.h"

namespace storage::detail {

namespace {

constexpr ULONG kCbwSignature = 0x43425355;  // "USBC"
constexpr ULONG kCswSignature = 0x53425355;  // "USBS"
constexpr UCHAR kBulkOnlyReset = 0xFF;
constexpr UCHAR kGetMaxLun = 0xFE;
// Serves both as the pipes' transfer limit and as the length reported to the disk class, which
// splits its transfers by it. The two uses have to agree.
constexpr ULONG kMaximumTransfer = 0x10000;
constexpr ULONG kDefaultTimeoutSeconds = 10;

#pragma pack(push, 1)
// Goes over the wire byte for byte, hence the packing. `cb` is always 16 bytes long, and
// `cbLength` says how many of them count.
struct Cbw {
    ULONG signature;
    ULONG tag;
    ULONG dataTransferLength;
    UCHAR flags;
    UCHAR lun;
    UCHAR cbLength;
    UCHAR cb[16];
};
// The device's answer to a Cbw. It echoes the tag, and the residue is the part of the requested
// length it did not process. Status 0 is passed, 1 failed and 2 a phase error.
struct Csw {
    ULONG signature;
    ULONG tag;
    ULONG dataResidue;
    UCHAR status;
};
#pragma pack(pop)
static_assert(sizeof(Cbw) == 31 && sizeof(Csw) == 13);

// Built in the device extension by placement new in UsbStorAddDevice and destroyed by hand on
// removal, because the I/O manager knows nothing of its vector.
struct UsbStorFdo : ExtensionHeader {
    static constexpr Kind kKind = Kind::UsbStorFdo;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    UCHAR interfaceNumber = 0;
    USBD_PIPE_HANDLE bulkIn = nullptr;
    USBD_PIPE_HANDLE bulkOut = nullptr;
    // The URB that selected the configuration, owned by the FDO until removal. Being non-null also
    // marks the device as configured, so a later start does not configure it again.
    PURB selection = nullptr;
    ULONG tag = 0;
    KMUTEX transport;  // one command at a time on the pipes
    // The disk PDOs reported as bus relations. DestroyPdo takes its device out of this list.
    std::vector<PDEVICE_OBJECT> luns;
    // Set once Configure has found both bulk pipes; ExecuteSrb turns SCSI commands away until
    // then.
    bool started = false;
    bool removing = false;
};

// One logical unit. It has no transport of its own and borrows the FDO's pipes and mutex, so
// commands to different LUNs wait for each other.
struct UsbStorPdo : ExtensionHeader {
    static constexpr Kind kKind = Kind::UsbStorPdo;
    PDEVICE_OBJECT self = nullptr;
    UsbStorFdo* fdo = nullptr;
    UCHAR lun = 0;
    INQUIRYDATA inquiry{};
    // Cleared by the FDO's surprise removal. From then on requests fail with
    // STATUS_NO_SUCH_DEVICE, and the PDO's own remove request deletes it.
    bool present = true;
};

// ---------------------------------------------------------------- URBs

IO_COMPLETION_ROUTINE UrbDone;
// Stops the completion here, so the IRP still belongs to SubmitUrb, which reads its status and
// frees it.
NTSTATUS UrbDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Submits a URB and waits at most `timeoutSeconds` (0: as long as it takes); a late one is cancelled.
NTSTATUS SubmitUrb(UsbStorFdo& fdo, PURB urb, ULONG timeoutSeconds = 0) {
    // Only the lower devices need stack locations, as this driver takes none for itself in an IRP
    // it allocates.
    PIRP irp = IoAllocateIrp(fdo.lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, UrbDone, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(fdo.lower, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        // A negative value is relative time in units of 100 ns: 10 seconds become -100,000,000.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutSeconds) * 10'000'000;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                  timeoutSeconds ? &timeout : nullptr) == STATUS_TIMEOUT) {
            // Cancelling only asks for an early end. The second wait has no limit, because the
            // lower driver may use the event, the URB and the buffer until the completion routine
            // has run. The result stays a timeout even if the transfer finished meanwhile.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            IoFreeIrp(irp);
            return STATUS_IO_TIMEOUT;
        }
    }
    // Taken from the IRP, since after a wait the local value is still STATUS_PENDING.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The URB's length field carries the requested size down and the size actually transferred back.
// Short reads are allowed, so a caller that needs an exact size must check `moved`. The USB status
// is handed out separately because Stalled needs it to tell a stall from other failures.
NTSTATUS BulkTransfer(UsbStorFdo& fdo, bool in, PVOID buffer, ULONG length, ULONG* moved,
                      ULONG timeoutSeconds, USBD_STATUS* usbStatus) {
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), in ? fdo.bulkIn : fdo.bulkOut, buffer, nullptr, length,
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, nullptr);
    NTSTATUS status = SubmitUrb(fdo, &urb, timeoutSeconds);
    if (moved) *moved = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (usbStatus) *usbStatus = urb.UrbHeader.Status;
    return status;
}

// A timeout never counts as a stall, whatever the URB says, so it leads to the full reset and not
// just to a cleared halt.
bool Stalled(NTSTATUS status, USBD_STATUS usbStatus) {
    return !NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT && usbStatus == USBD_STATUS_STALL_PID;
}

// Addressed to the interface through its number in the index field, with value 0. Runs over the
// control pipe, so it works while the bulk pipes are halted.
NTSTATUS ClassRequest(UsbStorFdo& fdo, bool in, UCHAR request, PVOID buffer, ULONG length) {
    URB urb{};
    UsbBuildVendorRequest(
        &urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0, request, 0,
        fdo.interfaceNumber, buffer, nullptr, length, nullptr);
    return SubmitUrb(fdo, &urb, 5);
}

// Clears the halt at the device and resets the pipe at the host in one request, so that both ends
// agree on the data toggle again.
NTSTATUS ClearHalt(UsbStorFdo& fdo, USBD_PIPE_HANDLE pipe) {
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return SubmitUrb(fdo, &urb, 5);
}

// Reset recovery: the bulk-only reset, then both halts cleared.
void ResetRecovery(UsbStorFdo& fdo) {
    // The reset has to come first, as the halts are cleared on a transport that is ready for a new
    // command. Failures are ignored here; the next command will show them. Each request is
    // cancelled after 5 seconds.
    ClassRequest(fdo, false, kBulkOnlyReset, nullptr, 0);
    ClearHalt(fdo, fdo.bulkIn);
    ClearHalt(fdo, fdo.bulkOut);
}

// ---------------------------------------------------------------- the transport

enum class TransportResult { Passed, Failed, Error, Timeout };

// COMMAND, DATA and STATUS stages of one command; recovery (halt clearing, reset) happens here.
TransportResult RunCommand(UsbStorFdo& fdo, UCHAR lun, const UCHAR* cdb, UCHAR cdbLength, bool in, PVOID data,
                           ULONG length, ULONG timeoutSeconds, ULONG* moved) {
    *moved = 0;
    // SubmitUrb takes 0 as an endless wait, so a command without a limit gets the default. The
    // limit holds for each stage on its own, and a slow command can therefore take several times
    // as long.
    if (!timeoutSeconds) timeoutSeconds = kDefaultTimeoutSeconds;
    Cbw cbw{};
    cbw.signature = kCbwSignature;
    // The status wrapper must echo this tag, which exposes a leftover answer to an earlier
    // command. The caller holds `transport`, and that also guards the counter.
    cbw.tag = ++fdo.tag;
    cbw.dataTransferLength = length;
    cbw.flags = in && length ? 0x80 : 0x00;
    cbw.lun = lun;
    cbw.cbLength = cdbLength;
    // Bytes beyond the CDB stay zero from the initialisation of the wrapper.
    std::memcpy(cbw.cb, cdb, std::min<size_t>(cdbLength, sizeof cbw.cb));
    USBD_STATUS usb = 0;
    // COMMAND
    NTSTATUS status = BulkTransfer(fdo, false, &cbw, sizeof cbw, nullptr, timeoutSeconds, &usb);
    // Even a stall leads to the full reset at this stage: the device did not take the wrapper, so
    // there is no status to read.
    if (!NT_SUCCESS(status)) {
        ResetRecovery(fdo);
        return status == STATUS_IO_TIMEOUT ? TransportResult::Timeout : TransportResult::Error;
    }
    // DATA
    if (length) {
        // A stall here is the device's way of ending the data early. Once the halt is cleared, the
        // status wrapper is still due and has to be read, or the next command would find it in the
        // pipe.
        status = BulkTransfer(fdo, in, data, length, moved, timeoutSeconds, &usb);
        if (Stalled(status, usb)) {
            ClearHalt(fdo, in ? fdo.bulkIn : fdo.bulkOut);
        } else if (!NT_SUCCESS(status)) {
            ResetRecovery(fdo);
            return status == STATUS_IO_TIMEOUT ? TransportResult::Timeout : TransportResult::Error;
        }
    }
    // STATUS: a stall here is cleared and the wrapper read once more.
    Csw csw{};
    ULONG got = 0;
    status = BulkTransfer(fdo, true, &csw, sizeof csw, &got, timeoutSeconds, &usb);
    if (Stalled(status, usb)) {
        ClearHalt(fdo, fdo.bulkIn);
        status = BulkTransfer(fdo, true, &csw, sizeof csw, &got, timeoutSeconds, &usb);
    }
    // A transfer that succeeded can still bring a useless wrapper: too short, with a wrong
    // signature, for another tag or with an undefined status. The two ends are then out of step,
    // and this counts as Error, not as Failed.
    if (!NT_SUCCESS(status) || got != sizeof csw || csw.signature != kCswSignature || csw.tag != cbw.tag ||
        csw.status > 2) {
        ResetRecovery(fdo);
        return status == STATUS_IO_TIMEOUT ? TransportResult::Timeout : TransportResult::Error;
    }
    if (csw.status == 2) {  // phase error: only a reset brings the device back
        ResetRecovery(fdo);
        return TransportResult::Error;
    }
    // The device's residue bounds what counts as moved.
    *moved = std::min(*moved, length - std::min(length, csw.dataResidue));
    // Failed leaves the transport intact, so the caller can ask for sense data at once. As for the
    // count above: 4096 bytes asked and transferred with a residue of 3584 leave 512 moved, and a
    // residue larger than the length leaves 0.
    return csw.status == 0 ? TransportResult::Passed : TransportResult::Failed;
}

// Runs the SRB to its end on the caller's thread and reports through SrbStatus, ScsiStatus and
// DataTransferLength. It does not touch the IRP; completing that is left to the dispatch code or
// to HandlePassThrough.
void ExecuteSrb(UsbStorFdo& fdo, UCHAR lun, PSCSI_REQUEST_BLOCK srb) {
    srb->ScsiStatus = SCSISTAT_GOOD;
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        srb->SrbStatus = srb->Function == SRB_FUNCTION_RESET_BUS || srb->Function == SRB_FUNCTION_RESET_DEVICE
                             ? SRB_STATUS_SUCCESS
                             : SRB_STATUS_INVALID_REQUEST;
        if (srb->SrbStatus == SRB_STATUS_SUCCESS) {
            // A reset waits for the running command like any other user of the pipes. It acts on
            // the whole device, so it affects the other LUNs too.
            KeWaitForSingleObject(&fdo.transport, Executive, KernelMode, FALSE, nullptr);
            ResetRecovery(fdo);
            KeReleaseMutex(&fdo.transport, FALSE);
        }
        return;
    }
    if (fdo.removing || !fdo.started) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        srb->DataTransferLength = 0;
        return;
    }
    // An SRB of unspecified direction has both direction bits set and is run as a read. With
    // neither bit set the length is 0, whatever DataTransferLength says.
    const bool in = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
    const ULONG length =
        (srb->SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) ? srb->DataTransferLength : 0;
    // Held until the sense data is fetched as well, so no other command can come between a failure
    // and its REQUEST SENSE.
    KeWaitForSingleObject(&fdo.transport, Executive, KernelMode, FALSE, nullptr);
    ULONG moved = 0;
    TransportResult r = RunCommand(fdo, lun, srb->Cdb, srb->CdbLength, in, srb->DataBuffer, length,
                                   srb->TimeOutValue, &moved);
    srb->DataTransferLength = moved;
    switch (r) {
        case TransportResult::Passed:
            // Fewer bytes than asked is reported as an overrun, which NtStatusOfSrb takes as
            // success: 36 bytes moved out of 512 complete the IRP well, with DataTransferLength
            // 36.
            srb->SrbStatus = moved < length ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
            break;
        case TransportResult::Timeout:
            srb->SrbStatus = SRB_STATUS_TIMEOUT;
            break;
        case TransportResult::Error:
            // The transport was reset: as a bus reset, which the class driver retries.
            srb->SrbStatus = SRB_STATUS_BUS_RESET;
            break;
        case TransportResult::Failed: {
            // The status wrapper says only that the command failed. The reason has to be fetched
            // by a REQUEST SENSE of its own, unless the SRB has no sense buffer or turns autosense
            // off.
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            srb->SrbStatus = SRB_STATUS_ERROR;
            if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength &&
                !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE)) {
                SENSE_DATA sense{};
                const UCHAR cdb[6] = {SCSIOP_REQUEST_SENSE, 0, 0, 0, static_cast<UCHAR>(sizeof sense), 0};
                // A separate count, so that the DataTransferLength already set for the failed
                // command stays as it is.
                ULONG got = 0;
                if (RunCommand(fdo, lun, cdb, 6, true, &sense, sizeof sense, 5, &got) ==
                        TransportResult::Passed &&
                    got >= 8) {
                    std::memcpy(srb->SenseInfoBuffer, &sense,
                                std::min<ULONG>(srb->SenseInfoBufferLength, got));
                    // Added to SRB_STATUS_ERROR, not put in its place. If the sense command fails
                    // or brings fewer than 8 bytes, the flag stays off and the SRB reports the
                    // bare error.
                    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
                }
            }
            break;
        }
    }
    KeReleaseMutex(&fdo.transport, FALSE);
}

// ---------------------------------------------------------------- ids

std::u16string Underscored(const UCHAR* field, size_t length, bool trim) {
    // Works on the fixed-width INQUIRY field. "Flash" in an 8-byte field gives "Flash___"
    // untrimmed and "Flash" trimmed.
    std::string s(reinterpret_cast<const char*>(field), length);
    std::replace(s.begin(), s.end(), '\0', ' ');
    if (trim) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    for (char& c : s) {
        // A backslash separates the parts of a device id and a comma is not allowed in one. The
        // cast matters where char is signed: without it, bytes from 0x80 up would be negative and
        // pass for control characters.
        if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == ',' || c == '\\') c = '_';
    }
    return nt::Widen(s);
}

// Everything a disk PDO has to name, built anew from the INQUIRY data for each query.
struct PdoIds {
    std::u16string deviceId, instanceId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description;
};

// The NT form trims each field and labels it, while the other form keeps the fixed widths of 8, 16
// and 4 characters, so fields can be told apart by position. Changing any of these strings makes
// the system take a known disk for a new one.
PdoIds IdsOf(const UsbStorPdo& pdo, bool isNt) {
    const INQUIRYDATA& q = pdo.inquiry;
    const std::u16string ven = Underscored(q.VendorId, 8, false), prod = Underscored(q.ProductId, 16, false),
                         rev = Underscored(q.ProductRevisionLevel, 4, false);
    const std::u16string rev1 = rev.substr(0, 1);
    PdoIds ids;
    if (isNt) {
        ids.deviceId = u"USBSTOR\\Disk&Ven_" + Underscored(q.VendorId, 8, true) + u"&Prod_" +
                       Underscored(q.ProductId, 16, true) + u"&Rev_" +
                       Underscored(q.ProductRevisionLevel, 4, true);
    } else {
        // Windows 9x files a USB disk with the SCSI disks.
        ids.deviceId = u"SCSI\\" + ven + prod + rev1;
    }
    // Unique only among the LUNs of one device; the capabilities say so with UniqueID 0.
    ids.instanceId = nt::Widen(std::to_string(pdo.lun));
    // Runs from the most specific id to the most general, since driver matching prefers the
    // earlier ones. `rev1` is the first character of the revision: "1.00" gives "1".
    ids.hardwareIds = {u"USBSTOR\\Disk" + ven + prod + rev,
                       u"USBSTOR\\Disk" + ven + prod,
                       u"USBSTOR\\Disk" + ven,
                       u"USBSTOR\\" + ven + prod + rev1,
                       ven + prod + rev1,
                       u"USBSTOR\\GenDisk",
                       u"GenDisk"};
    ids.compatibleIds = {u"USBSTOR\\Disk", u"USBSTOR\\RAW", u"GenDisk"};
    ids.description =
        nt::Widen(InquiryText(q.VendorId, 8) + " " + InquiryText(q.ProductId, 16) + " USB Device");
    return ids;
}

// ---------------------------------------------------------------- start and the LUNs

NTSTATUS ReadDescriptor(UsbStorFdo& fdo, UCHAR type, PVOID buffer, ULONG length, ULONG* got) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    NTSTATUS status = SubmitUrb(fdo, &urb, 5);
    *got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    return status;
}

// Reads the configuration, selects it and picks one bulk pipe for each direction. Needs a started
// lower device, because it already sends requests to it.
NTSTATUS Configure(UsbStorFdo& fdo) {
    USB_CONFIGURATION_DESCRIPTOR header{};
    ULONG got = 0;
    // The total length of the descriptor set stands in its fixed header, so the header is read
    // alone first. A read that succeeds but comes up short is turned into an error of its own.
    NTSTATUS status = ReadDescriptor(fdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof header, &got);
    if (!NT_SUCCESS(status) || got < sizeof header)
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    std::vector<UCHAR> set(header.wTotalLength);
    status = ReadDescriptor(fdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, set.data(), header.wTotalLength, &got);
    if (!NT_SUCCESS(status)) return status;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
    // The bulk-only interface of this function (the parent gives it alone in the set).
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, 0x08, 0x06, 0x50);
    if (!interface) return STATUS_DEVICE_CONFIGURATION_ERROR;
    fdo.interfaceNumber = interface->bInterfaceNumber;
    // The null entry ends the list. Creating the request fills in the first entry's Interface with
    // a pointer into the new URB, so that pointer is good only as long as the URB.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    // Has to be set before the URB is sent, as the host takes the limits from the request.
    for (ULONG p = 0; p < list[0].Interface->NumberOfPipes; ++p)
        list[0].Interface->Pipes[p].MaximumTransferSize = kMaximumTransfer;
    status = SubmitUrb(fdo, urb, 5);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    // From here the FDO owns the URB, even if the pipe search below fails; its removal frees it.
    fdo.selection = urb;
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
        // Bit 7 of the endpoint address gives the direction: 0x81 is a pipe in, 0x02 a pipe out.
        // If there are several bulk pipes in one direction, the last one is used.
        if (pipe.PipeType != UsbdPipeTypeBulk) continue;
        ((pipe.EndpointAddress & 0x80) ? fdo.bulkIn : fdo.bulkOut) = pipe.PipeHandle;
    }
    return fdo.bulkIn && fdo.bulkOut ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

// Asks each possible LUN for its INQUIRY data and makes a disk PDO for those that answer. A LUN
// that fails is skipped and does not fail the start, so a device may end up with gaps or with no
// disk at all.
void CreateLuns(UsbStorFdo& fdo, bool isNt) {
    // The device returns its highest LUN, not a count: 1 means LUNs 0 and 1. An answer above 15 is
    // not believed, and only LUN 0 is tried.
    UCHAR maxLun = 0;
    // A device with one LUN may stall the request.
    if (!NT_SUCCESS(ClassRequest(fdo, true, kGetMaxLun, &maxLun, 1)) || maxLun > 15) maxLun = 0;
    for (UCHAR lun = 0; lun <= maxLun; ++lun) {
        INQUIRYDATA inquiry{};
        const UCHAR cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, static_cast<UCHAR>(sizeof inquiry), 0};
        ULONG got = 0;
        // RunCommand relies on its caller for the mutex. It is taken per LUN and released before
        // the device object is made.
        KeWaitForSingleObject(&fdo.transport, Executive, KernelMode, FALSE, nullptr);
        TransportResult r = RunCommand(fdo, lun, cdb, 6, true, &inquiry, sizeof inquiry, 5, &got);
        KeReleaseMutex(&fdo.transport, FALSE);
        if (r != TransportResult::Passed || got < 5 || (inquiry.DeviceType & 0xE0) != 0) continue;
        PDEVICE_OBJECT object = nullptr;
        if (!NT_SUCCESS(
                IoCreateDevice(fdo.self->DriverObject, sizeof(UsbStorPdo), nullptr, FILE_DEVICE_MASS_STORAGE,
                               FILE_AUTOGENERATED_DEVICE_NAME | FILE_REMOVABLE_MEDIA, FALSE, &object)))
            continue;
        // The extension is raw memory, so placement new has to run the member initialisers. `kind`
        // has none and is set by hand; without it ExtensionOf would not recognise the device.
        auto* pdo = new (object->DeviceExtension) UsbStorPdo();
        pdo->kind = UsbStorPdo::kKind;
        pdo->self = object;
        pdo->fdo = &fdo;
        pdo->lun = lun;
        pdo->inquiry = inquiry;
        object->Flags |= DO_POWER_PAGABLE;
        // The I/O manager clears this flag only for devices made in DriverEntry. Left set, it
        // would keep others from opening or attaching to the PDO.
        object->Flags &= ~DO_DEVICE_INITIALIZING;
        fdo.luns.push_back(object);
    }
    (void)isNt;
}

// Leaves the FDO's list first, so that a later relations query no longer reports the device. The
// destructor has to run before IoDeleteDevice, which may free the extension, and `self` is read
// beforehand for the same reason.
void DestroyPdo(UsbStorPdo* pdo) {
    PDEVICE_OBJECT self = pdo->self;
    if (UsbStorFdo* fdo = pdo->fdo)
        fdo->luns.erase(std::remove(fdo->luns.begin(), fdo->luns.end(), self), fdo->luns.end());
    pdo->~UsbStorPdo();
    IoDeleteDevice(self);
}

// ---------------------------------------------------------------- the disk PDOs

NTSTATUS PdoPnp(UsbStorPdo& pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    nt::Kernel* kernel = nt::CurrentKernel();
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            // The PDO is the bottom of its stack, so it completes these itself. It holds no
            // hardware state to start or stop; the FDO does.
            return CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE: {
            // A remove request also comes when the disk is merely disabled while the stick is
            // still plugged in. The PDO must then survive, because the FDO still lists it and it
            // may be started again.
            const bool gone = !pdo.present || !pdo.fdo || pdo.fdo->removing;
            CompleteIrp(irp, STATUS_SUCCESS);
            if (gone) DestroyPdo(&pdo);
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_ID: {
            PdoIds ids = IdsOf(pdo, kernel && kernel->IsNt());
            PWSTR text = nullptr;
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    text = PoolString(ids.deviceId);
                    break;
                case BusQueryInstanceID:
                    text = PoolString(ids.instanceId);
                    break;
                case BusQueryHardwareIDs:
                    text = PoolMultiString(ids.hardwareIds);
                    break;
                case BusQueryCompatibleIDs:
                    text = PoolMultiString(ids.compatibleIds);
                    break;
                default:
                    // An id type that isn't answered keeps the status it came with, as PnP expects
                    // of a query nobody handled.
                    return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
            if (!text) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
        }
        case IRP_MN_QUERY_DEVICE_TEXT: {
            if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
                return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            PWSTR text = PoolString(IdsOf(pdo, kernel && kernel->IsNt()).description);
            if (!text) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (!caps) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            caps->Removable = 0;  // the USB device is; the disk in it is not removed on its own
            // Tells the PnP manager that the instance id is unique only under this parent. The
            // first LUN of each stick has the instance id "0", and two sticks would clash
            // otherwise.
            caps->UniqueID = 0;
            caps->SurpriseRemovalOK = 1;
            caps->Address = pdo.lun;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto* r = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kStorageTag));
                if (!r) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
                r->Count = 1;
                r->Objects[0] = pdo.self;
                // The receiver of a relations list drops one reference per object, so one is taken
                // for it here.
                ObReferenceObject(pdo.self);
                return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
            }
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// The requests use one system buffer for input and output, so an answer is built in a local and
// copied over the query at the end.
NTSTATUS PdoDeviceControl(UsbStorPdo& pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    if (!pdo.present || !pdo.fdo) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            if (inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) || !buffer)
                return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            auto* query = static_cast<STORAGE_PROPERTY_QUERY*>(buffer);
            if (query->PropertyId != StorageAdapterProperty) return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
            if (query->QueryType == PropertyExistsQuery) return CompleteIrp(irp, STATUS_SUCCESS);
            STORAGE_ADAPTER_DESCRIPTOR d{};
            d.Version = d.Size = sizeof d;
            d.MaximumTransferLength = kMaximumTransfer;
            // 0x10000 / 4096 + 1 = 17 pages, as a 64 KB buffer that does not start on a page
            // boundary touches one more page.
            d.MaximumPhysicalPages = kMaximumTransfer / 4096 + 1;
            d.AlignmentMask = 0;
            d.AdapterUsesPio = FALSE;
            d.BusType = BusTypeUsb;
            d.BusMajorVersion = 2;
            const ULONG n = std::min<ULONG>(outLength, sizeof d);
            // Eight bytes hold Version and Size. A caller with just that much room learns the full
            // size and can ask again with a larger buffer.
            if (n < 8) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(buffer, &d, n);
            return CompleteIrp(irp, STATUS_SUCCESS, n);
        }
        case IOCTL_SCSI_GET_ADDRESS: {
            if (outLength < sizeof(SCSI_ADDRESS)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            // Port, path and target are reported as 0, so only the LUN tells the disks of one
            // device apart.
            SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), 0, 0, 0, pdo.lun};
            std::memcpy(buffer, &a, sizeof a);
            return CompleteIrp(irp, STATUS_SUCCESS, sizeof a);
        }
        case IOCTL_SCSI_PASS_THROUGH:
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            // The command goes to this PDO's LUN, whatever path, target and LUN the caller's
            // record names. Capturing by reference works because the executor is run before
            // HandlePassThrough returns.
            return HandlePassThrough(irp,
                                     [&](PSCSI_REQUEST_BLOCK srb) { ExecuteSrb(*pdo.fdo, pdo.lun, srb); });
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PdoDispatch(UsbStorPdo& pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return PdoPnp(pdo, irp);
        case IRP_MJ_POWER:
            return CompletePdoPower(irp);
        case IRP_MJ_SCSI: {
            PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
            if (!srb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            if (!pdo.present || !pdo.fdo) {
                // The class driver may look at the SRB rather than at the IRP, so both must carry
                // the failure.
                srb->SrbStatus = SRB_STATUS_NO_DEVICE;
                return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
            }
            ExecuteSrb(*pdo.fdo, pdo.lun, srb);
            // The SRB is read here for the last time before completion; afterwards its owner may
            // reuse or free it.
            return CompleteIrp(irp, NtStatusOfSrb(*srb), srb->DataTransferLength);
        }
        case IRP_MJ_DEVICE_CONTROL:
            return PdoDeviceControl(pdo, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return CompleteIrp(irp, STATUS_SUCCESS);
        default:
            return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// ---------------------------------------------------------------- the FDO

NTSTATUS FdoPnp(UsbStorFdo& fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below must be running before any URB can be sent. The IRP comes back to
            // this driver afterwards, which is why it is completed here and not passed down.
            NTSTATUS status = ForwardAndWait(fdo.lower, irp);
            // A restart after a stop finds the selection URB in place and skips this block, or the
            // LUNs would get a second set of PDOs.
            if (NT_SUCCESS(status) && !fdo.selection) {
                status = Configure(fdo);
                if (NT_SUCCESS(status)) {
                    fdo.started = true;
                    nt::Kernel* kernel = nt::CurrentKernel();
                    CreateLuns(fdo, kernel && kernel->IsNt());
                }
            }
            return CompleteIrp(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(fdo.lower, irp);
            const ULONG count = static_cast<ULONG>(fdo.luns.size());
            // DEVICE_RELATIONS already has room for one object, so 3 LUNs need two more pointers.
            // The test for 0 keeps `count - 1` from wrapping when there are no LUNs.
            auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
                PagedPool, sizeof(DEVICE_RELATIONS) + sizeof(PDEVICE_OBJECT) * (count ? count - 1 : 0),
                kStorageTag));
            if (!r) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            r->Count = count;
            for (ULONG i = 0; i < count; ++i) {
                r->Objects[i] = fdo.luns[i];
                ObReferenceObject(fdo.luns[i]);
            }
            // Set before the IRP goes down, since lower drivers that don't handle the query leave
            // status and list as they find them.
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
            return PassDown(fdo.lower, irp);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            fdo.removing = true;
            // The PDOs are only marked, not deleted: drivers above still hold them and will send
            // their own remove requests. The FDO's extension has to stay until its own removal as
            // well.
            for (PDEVICE_OBJECT lun : fdo.luns) ExtensionOf<UsbStorPdo>(lun)->present = false;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(fdo.lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            fdo.removing = true;
            // A copy, because DestroyPdo erases from `fdo.luns` and would upset a loop over the
            // list itself.
            std::vector<PDEVICE_OBJECT> luns = fdo.luns;
            for (PDEVICE_OBJECT lun : luns) DestroyPdo(ExtensionOf<UsbStorPdo>(lun));
            if (fdo.selection) ExFreePool(fdo.selection);
            fdo.selection = nullptr;
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Both pointers are saved first, as `fdo` is destroyed before the last of them is
            // used. The extension goes away with the device object, so nothing may touch `fdo`
            // after this block.
            PDEVICE_OBJECT lower = fdo.lower;
            PDEVICE_OBJECT self = fdo.self;
            IoDetachDevice(lower);
            NTSTATUS status = PassDown(lower, irp);
            fdo.~UsbStorFdo();
            IoDeleteDevice(self);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // There is nothing to prepare for these, but a driver that agrees must set success
            // before passing the IRP on.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(fdo.lower, irp);
        default:
            // Requests not handled here go down with their status unchanged, so the lower drivers
            // can still answer.
            return PassDown(fdo.lower, irp);
    }
}

DRIVER_DISPATCH UsbStorDispatch;
// Both kinds of device belong to one driver object and share this entry. The kind at the head of
// the extension decides: a PDO answers its IRPs itself, while the FDO passes most of them down.
NTSTATUS UsbStorDispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (UsbStorPdo* pdo = ExtensionOf<UsbStorPdo>(device)) return PdoDispatch(*pdo, irp);
    UsbStorFdo* fdo = ExtensionOf<UsbStorFdo>(device);
    if (!fdo) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return FdoPnp(*fdo, irp);
        case IRP_MJ_POWER:
            return PassDownPower(fdo->lower, irp);
        default:
            return PassDown(fdo->lower, irp);
    }
}

DRIVER_ADD_DEVICE UsbStorAddDevice;
// Only builds the FDO and puts it on the stack. No request goes to the device yet, because it has
// not been started; that waits for IRP_MN_START_DEVICE.
NTSTATUS UsbStorAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT object = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(UsbStorFdo), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* fdo = new (object->DeviceExtension) UsbStorFdo();
    fdo->kind = UsbStorFdo::kKind;
    fdo->self = object;
    fdo->pdo = physical;
    KeInitializeMutex(&fdo->transport, 0);
    // Returns the device directly below, which may be a filter and not `physical` itself. URBs and
    // passed-down IRPs must go there, or they would bypass that filter.
    fdo->lower = IoAttachDeviceToDeviceStack(object, physical);
    if (!fdo->lower) {
        // The vector and the other members were constructed above, so the destructor runs before
        // the memory goes.
        fdo->~UsbStorFdo();
        IoDeleteDevice(object);
        return STATUS_NO_SUCH_DEVICE;
    }
    object->Flags |= DO_POWER_PAGABLE;
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD UsbStorUnload;
// Has nothing to free, since what belongs to a device is released by its remove request.
VOID UsbStorUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS UsbStorDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table, so a major function this driver does not know still reaches the
    // dispatch routine and is passed down for an FDO.
    for (auto& f : driver->MajorFunction) f = UsbStorDispatch;
    driver->DriverExtension->AddDevice = UsbStorAddDevice;
    driver->DriverUnload = UsbStorUnload;
    return STATUS_SUCCESS;
}

}  // namespace storage::detail
