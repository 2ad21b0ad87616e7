// The disk devices the bus scan creates: their ids, their PnP answers, the SRBs the class driver sends, and
// the storage and pass-through controls.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "Kernel.h"
#include "ScsiPortInternal.h"

namespace scsiport::detail {

namespace {

// A field of the INQUIRY data as the ids show it: up to its first NUL, trailing blanks dropped, blanks and
// unprintable characters as '_'.
std::string IdField(const UCHAR* bytes, size_t width) {
    std::string s;
    // INQUIRY fields have a fixed width and need not end in a NUL, so the width bounds the loop as
    // well.
    for (size_t i = 0; i < width && bytes[i]; ++i) s += static_cast<char>(bytes[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Trailing blanks are already gone here, so the '_' characters this loop writes stand for
    // blanks inside the field. Bytes from 0x80 up are replaced whether char is signed (negative,
    // so below ' ') or unsigned (above '~').
    for (char& c : s) {
        if (c <= ' ' || c > '~' || c == ',') c = '_';
    }
    return s;
}

// The same field padded with '_' to its full width, as the short hardware ids carry it.
std::string PaddedField(const UCHAR* bytes, size_t width) {
    std::string s = IdField(bytes, width);
    // IdField returns at most width characters, so this pads and does not cut: "ABC" at width 8
    // becomes "ABC_____", and an unwritten field becomes all underscores.
    s.resize(width, '_');
    return s;
}

// The device id. Rule: "SCSI\Disk&Ven_" + vendor + "&Prod_" + product + "&Rev_" + revision, each field
// as IdField forms it, and the vendor field padded with '_' to nine characters (its eight bytes and the
// separator). INQUIRY vendor "VRZ-OLA_", product "VRZ-OLA_440U0_D0" and an unwritten revision give
// "SCSI\Disk&Ven_VRZ-OLA__&Prod_VRZ-OLA_440U0_D0&Rev_".
std::string NtDeviceId(const INQUIRYDATA& q) {
    std::string vendor = IdField(q.VendorId, 8);
    vendor.resize(9, '_');
    return "SCSI\\Disk&Ven_" + vendor + "&Prod_" + IdField(q.ProductId, 16) + "&Rev_" +
           IdField(q.ProductRevisionLevel, 4);
}

// Windows 9x: the enumerator's hardware id is vendor, product and revision run together.
std::string NineXHardwareId(const INQUIRYDATA& q) {
    // Product and revision keep their trimmed length here, so the total length varies with the
    // unit. QueryId uses the string bare as a hardware id and behind "SCSI\" as the device id.
    return PaddedField(q.VendorId, 8) + IdField(q.ProductId, 16) + IdField(q.ProductRevisionLevel, 4);
}

// The text shown for the device: the two fields are cleaned as in the ids, so the one real blank
// is the separator between them.
std::string Description(const INQUIRYDATA& q) {
    return IdField(q.VendorId, 8) + " " + IdField(q.ProductId, 16);
}

// Builds the UTF-16 pool block a PnP query hands back; the receiver of the IRP frees it. With
// multi set, the strings follow one another with a NUL after each and one more at the end;
// otherwise just the first is written. Returns null when the pool is exhausted.
PWSTR PoolText(const std::vector<std::string>& strings, bool multi) {
    // One for the closing NUL, then each string with its own: {"AB", "C"} needs 1 + 3 + 2 = 6
    // characters, laid out as A B 0 C 0 0.
    size_t chars = 1;
    for (const auto& s : strings) chars += s.size() + 1;
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kPoolTag));
    if (!p) return nullptr;
    size_t at = 0;
    for (const auto& s : strings) {
        // The cast through unsigned char keeps a byte from 0x80 up from being sign-extended into a
        // 0xFFxx character.
        for (char c : s) p[at++] = static_cast<unsigned char>(c);
        p[at++] = 0;
        if (!multi) break;
    }
    p[at] = 0;
    return p;
}

// Forms the ids from the INQUIRY data that ScanBus stored for this target, so they stay the same
// as long as that data does. Setup matches drivers against these strings, so a change in form
// changes which driver is found.
NTSTATUS QueryId(DiskExtension* d, PIRP irp) {
    const INQUIRYDATA& q = d->adapter->units[d->targetId].inquiry;
    const bool nt = nt::CurrentKernel()->IsNt();
    std::vector<std::string> ids;
    bool multi = true;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            ids.push_back(nt ? NtDeviceId(q) : "SCSI\\" + NineXHardwareId(q));
            multi = false;
            break;
        case BusQueryHardwareIDs: {
            // The fixed widths of 8, 16 and 4 make the joined ids line up by column, whatever the
            // unit wrote in the fields.
            const std::string v = PaddedField(q.VendorId, 8), p = PaddedField(q.ProductId, 16),
                              r = PaddedField(q.ProductRevisionLevel, 4);
            if (!nt) ids.push_back(NineXHardwareId(q));
            // The list runs from the most specific id to the most general, the order in which PnP
            // ranks matches; keep it when adding an id.
            ids.push_back("SCSI\\Disk" + v + p + r);
            ids.push_back("SCSI\\Disk" + v + p);
            ids.push_back("SCSI\\Disk" + v);
            // Just the first character of the revision is used, so "1.05" gives "1", and an
            // unwritten revision gives "_" from the padding.
            ids.push_back("SCSI\\" + v + p + r.substr(0, 1));
            if (nt) ids.push_back(v + p + r.substr(0, 1));
            ids.push_back("GenDisk");
            break;
        }
        case BusQueryCompatibleIDs:
            // These are tried after the hardware ids, so they match the unit by its kind, without
            // vendor or product.
            ids = {"SCSI\\Disk", "SCSI\\RAW", "GenDisk"};
            break;
        case BusQueryInstanceID: {
            char text[16];
            // Path, target and LUN in hex without separators: target 3 with path and LUN 0 gives
            // "030", target 10 gives "0a0". Three byte values take at most six digits, well inside
            // the buffer.
            std::snprintf(text, sizeof text, "%x%x%x", d->pathId, d->targetId, d->lun);
            ids.push_back(text);
            multi = false;
            break;
        }
        default:
            // An id type not handled here must go back with the status it came with; PnP reads a
            // changed status as an answer.
            return nt::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWSTR text = PoolText(ids, multi);
    if (!text) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    // The pool block travels in Information and belongs to the sender of the query from here on.
    return nt::CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

// The disk object is the bottom of its stack, so every branch completes the IRP here and none
// passes it on. Requests it does not handle keep their incoming status and information.
NTSTATUS DiskPnp(DiskExtension* d, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
            return QueryId(d, irp);
        case IRP_MN_QUERY_DEVICE_TEXT: {
            if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
                return nt::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            PWSTR text = PoolText({Description(d->adapter->units[d->targetId].inquiry)}, false);
            if (!text) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            return nt::CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps) {
                caps->Removable = 0;
                // Tells the system that the device may vanish without a prior eject request, which
                // suppresses the unsafe removal warning.
                caps->SurpriseRemovalOK = 1;
                caps->Address = d->targetId;
                // The instance id holds path, target and LUN but nothing about the adapter, so two
                // adapters can both have a "030". Zero makes PnP combine it with the parent's
                // identity.
                caps->UniqueID = 0;
                caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                // Full power is kept for the working state; each sleep state, hibernation and
                // shutdown maps to D3.
                for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
                    caps->DeviceState[s] = PowerDeviceD3;
            }
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
                return nt::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            // DEVICE_RELATIONS already has room for one object pointer, and this relation has
            // exactly one entry, the disk itself.
            auto* r = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
            if (!r) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            r->Count = 1;
            r->Objects[0] = d->self;
            // The receiver of the list drops one reference per entry, so the object must gain one
            // here or its count would fall too low.
            ObReferenceObject(d->self);
            return nt::CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
        }
        case IRP_MN_START_DEVICE:
            // The object can outlive a remove request, so a later start has to clear the mark that
            // makes DiskDispatch turn requests away.
            d->removed = FALSE;
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            // The object stays while the adapter reports it; the adapter deletes it at its own removal.
            d->removed = TRUE;
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        // Nothing has to be prepared or undone for these, so they are agreed to and the removed
        // flag stays as it was.
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        default:
            return nt::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Takes a request from nonpaged pool and constructs it in place, since pool memory comes
// uninitialised. Returns null on failure, which both callers turn into
// STATUS_INSUFFICIENT_RESOURCES.
PortRequest* NewRequest(RequestKind kind) {
    auto* r = static_cast<PortRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortRequest), kPoolTag));
    if (r) new (r) PortRequest();
    if (r) {
        r->kind = kind;
        r->owned = TRUE;
    }
    return r;
}

// Checks an SRB from the class driver and queues it on the adapter. The SRB stays the caller's;
// the PortRequest made here just ties it to its IRP.
NTSTATUS ExecuteSrb(DiskExtension* d, PIRP irp) {
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (!srb || srb->Length != sizeof(SCSI_REQUEST_BLOCK)) return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // The address is overwritten with this device's own, so whatever the caller put there, the
    // command goes to this unit.
    srb->PathId = d->pathId;
    srb->TargetId = d->targetId;
    srb->Lun = d->lun;
    switch (srb->Function) {
        // These functions are answered on the spot and do not enter the adapter's queue.
        case SRB_FUNCTION_CLAIM_DEVICE:
        case SRB_FUNCTION_RELEASE_DEVICE:
        case SRB_FUNCTION_RELEASE_QUEUE:
        case SRB_FUNCTION_FLUSH_QUEUE:
        case SRB_FUNCTION_FLUSH:
        case SRB_FUNCTION_SHUTDOWN:
        case SRB_FUNCTION_LOCK_QUEUE:
        case SRB_FUNCTION_UNLOCK_QUEUE:
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        default:
            break;
    }
    const ULONG maximum = d->adapter->config.MaximumTransferLength;
    // The CDB must fit its array, a transfer needs a buffer, and the length must stay within the
    // limit the miniport left in the configuration.
    if (srb->CdbLength > sizeof srb->Cdb || (srb->DataTransferLength && !srb->DataBuffer) ||
        srb->DataTransferLength > maximum) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        // SRB_STATUS_INVALID_REQUEST comes back from the mapping as STATUS_INVALID_DEVICE_REQUEST,
        // so SRB and IRP tell the same story.
        return nt::CompleteIrp(irp, SrbStatusToNtStatus(srb));
    }
    PortRequest* r = NewRequest(RequestKind::Irp);
    if (!r) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    r->srb = srb;
    r->irp = irp;
    srb->OriginalRequest = irp;
    srb->SrbStatus = SRB_STATUS_PENDING;
    // The IRP is marked before it is queued because the request may finish before QueueRequest
    // returns. From then on neither irp, srb nor r may be touched, which is why the return value
    // is a constant.
    IoMarkIrpPending(irp);
    QueueRequest(d->adapter, r, FALSE);
    return STATUS_PENDING;
}

// Checks the caller's record against the buffers (64-bit arithmetic) and runs its CDB.
NTSTATUS PassThrough(DiskExtension* d, PIRP irp, BOOLEAN direct) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The two record types differ in size, and this value serves as the least input length, the
    // required Length field and the lowest permitted sense offset.
    const ULONG recordSize = direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
    if (!buffer || in < recordSize) return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // Both records share the layout up to the data field; the data field is pointer-sized in both.
    SCSI_PASS_THROUGH spt;
    // Just the record that direct selects is filled by the copy below; the other stays
    // uninitialised, so each later read has to choose by direct as well.
    SCSI_PASS_THROUGH_DIRECT sptd;
    RtlCopyMemory(direct ? static_cast<PVOID>(&sptd) : static_cast<PVOID>(&spt), buffer, recordSize);
    const USHORT length = direct ? sptd.Length : spt.Length;
    const UCHAR cdbLength = direct ? sptd.CdbLength : spt.CdbLength;
    const UCHAR senseLength = direct ? sptd.SenseInfoLength : spt.SenseInfoLength;
    const UCHAR dataIn = direct ? sptd.DataIn : spt.DataIn;
    const ULONG dataLength = direct ? sptd.DataTransferLength : spt.DataTransferLength;
    const ULONG senseOffset = direct ? sptd.SenseInfoOffset : spt.SenseInfoOffset;
    const ULONG timeOut = direct ? sptd.TimeOutValue : spt.TimeOutValue;
    const UCHAR* cdb = direct ? sptd.Cdb : spt.Cdb;
    // The Length field must match the record exactly, the CDB has 1 to 16 bytes, and the direction
    // is one of out (0), in (1) or unspecified (2).
    if (length != recordSize || cdbLength == 0 || cdbLength > 16 || dataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // Sense data must start behind the record and end inside the output buffer. In 64 bits an
    // offset of 0xFFFFFFF0 with 32 bytes gives 0x100000010 and is refused; in 32 bits it would
    // wrap to 0x10 and pass.
    if (senseLength && (senseOffset < recordSize || uint64_t(senseOffset) + senseLength > out))
        return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (dataLength > d->adapter->config.MaximumTransferLength) return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    PVOID data = nullptr;
    ULONG_PTR dataOffset = 0;
    if (dataLength) {
        if (direct) {
            data = sptd.DataBuffer;
            if (!data) return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        } else {
            dataOffset = spt.DataBufferOffset;
            // Data in comes back through the output buffer, data out is taken from the input buffer.
            const uint64_t room = dataIn == SCSI_IOCTL_DATA_OUT ? in : out;
            if (dataOffset < recordSize || uint64_t(dataOffset) + dataLength > room)
                return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            data = buffer + dataOffset;
        }
    }
    PortRequest* r = NewRequest(RequestKind::PassThrough);
    if (!r) return nt::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    // The record's values are kept in the request because FinishPassThrough works from them, long
    // after this stack frame is gone.
    r->irp = irp;
    r->direct = direct;
    r->recordSize = recordSize;
    r->callerSenseLength = senseLength;
    r->senseOffset = senseOffset;
    r->dataOffset = dataOffset;
    // The SRB lives inside the request, so the two share one allocation and one lifetime.
    SCSI_REQUEST_BLOCK& srb = r->ownSrb;
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = d->pathId;
    srb.TargetId = d->targetId;
    srb.Lun = d->lun;
    srb.CdbLength = cdbLength;
    RtlCopyMemory(srb.Cdb, cdb, cdbLength);
    // A length of zero wins over the stated direction. The unspecified flag is the in and out bits
    // together, so FinishPassThrough's test for data in holds for it too.
    srb.SrbFlags = !dataLength                     ? SRB_FLAGS_NO_DATA_TRANSFER
                   : dataIn == SCSI_IOCTL_DATA_IN  ? SRB_FLAGS_DATA_IN
                   : dataIn == SCSI_IOCTL_DATA_OUT ? SRB_FLAGS_DATA_OUT
                                                   : SRB_FLAGS_UNSPECIFIED_DIRECTION;
    srb.DataBuffer = data;
    srb.DataTransferLength = dataLength;
    // A caller's zero is taken as no preference and gets the default, so the command does not run
    // with a time limit of zero.
    srb.TimeOutValue = timeOut ? timeOut : kDefaultTimeOutSeconds;
    // Sense data is collected in the request's own array and copied to the caller's buffer on
    // completion. The length is cut to that array, however much the caller asked for.
    srb.SenseInfoBuffer = senseLength ? r->sense : nullptr;
    srb.SenseInfoBufferLength = static_cast<UCHAR>(std::min<ULONG>(senseLength, sizeof r->sense));
    srb.OriginalRequest = irp;
    r->srb = &srb;
    // Marked before queueing for the same reason as in ExecuteSrb: completion can overtake the
    // return.
    IoMarkIrpPending(irp);
    QueueRequest(d->adapter, r, FALSE);
    return STATUS_PENDING;
}

// Answers from stored configuration and INQUIRY data without sending a command to the unit. Input
// and output share one system buffer.
NTSTATUS QueryProperty(DiskExtension* d, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The trailing AdditionalParameters are not used, so a query that stops just before them is
    // long enough.
    if (!buffer || in < FIELD_OFFSET(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY query;
    // The query is copied out first because the descriptor is later written over the same buffer.
    RtlCopyMemory(&query, buffer, FIELD_OFFSET(STORAGE_PROPERTY_QUERY, AdditionalParameters));
    // An existence query gets its answer in the status alone. The device property is 0 and the
    // adapter property 1, so the comparison covers both.
    if (query.QueryType == PropertyExistsQuery)
        return nt::CompleteIrp(irp,
                        query.PropertyId <= StorageAdapterProperty ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    if (query.QueryType != PropertyStandardQuery) return nt::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (query.PropertyId == StorageAdapterProperty) {
        STORAGE_ADAPTER_DESCRIPTOR a{};
        a.Version = sizeof a;
        a.Size = sizeof a;
        a.MaximumTransferLength = d->adapter->config.MaximumTransferLength;
        // The extra page covers a buffer that does not start on a page boundary: 64 KB with 4 KB
        // pages touches up to 16 + 1 = 17 pages.
        a.MaximumPhysicalPages = a.MaximumTransferLength / PAGE_SIZE + 1;
        a.AlignmentMask = d->adapter->config.AlignmentMask;
        a.AdapterUsesPio = TRUE;
        a.BusType = BusTypeScsi;
        // A short output buffer gets the beginning of the descriptor and still succeeds; the Size
        // field inside tells the caller how much to ask for next time.
        const ULONG n = std::min<ULONG>(out, sizeof a);
        RtlCopyMemory(buffer, &a, n);
        return nt::CompleteIrp(irp, STATUS_SUCCESS, n);
    }
    if (query.PropertyId == StorageDeviceProperty) {
        const INQUIRYDATA& q = d->adapter->units[d->targetId].inquiry;
        const ULONG fixed = FIELD_OFFSET(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
        // Behind the fixed part come vendor, product and revision with a NUL each: 9 + 17 + 5 = 31
        // bytes. The strings therefore start at offsets 0, 9 and 26, and the zeroed array supplies
        // the terminators.
        UCHAR descriptor[fixed + 8 + 1 + 16 + 1 + 4 + 1]{};
        auto* s = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(descriptor);
        s->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        s->Size = sizeof descriptor;
        // The low five bits are the device type; the upper three are the qualifier and do not
        // belong in the descriptor.
        s->DeviceType = q.DeviceType & 0x1F;
        s->RemovableMedia = (q.RemovableMedia & REMOVABLE_MEDIA) ? TRUE : FALSE;
        s->BusType = BusTypeScsi;
        s->VendorIdOffset = fixed;
        s->ProductIdOffset = fixed + 9;
        s->ProductRevisionOffset = fixed + 26;
        // The raw INQUIRY bytes go out here, with their blanks, unlike the cleaned text of the
        // ids.
        RtlCopyMemory(descriptor + fixed, q.VendorId, 8);
        RtlCopyMemory(descriptor + fixed + 9, q.ProductId, 16);
        RtlCopyMemory(descriptor + fixed + 26, q.ProductRevisionLevel, 4);
        const ULONG n = std::min<ULONG>(out, sizeof descriptor);
        RtlCopyMemory(buffer, descriptor, n);
        return nt::CompleteIrp(irp, STATUS_SUCCESS, n);
    }
    return nt::CompleteIrp(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS DeviceControl(DiskExtension* d, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(d, irp);
        case IOCTL_SCSI_GET_ADDRESS: {
            // The address is returned whole or not at all, unlike the descriptors, which may be
            // cut short.
            if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS) ||
                !irp->AssociatedIrp.SystemBuffer)
                return nt::CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), static_cast<UCHAR>(d->adapter->portNumber), d->pathId,
                           d->targetId, d->lun};
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &a, sizeof a);
            return nt::CompleteIrp(irp, STATUS_SUCCESS, sizeof a);
        }
        case IOCTL_SCSI_PASS_THROUGH:
            return PassThrough(d, irp, FALSE);
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return PassThrough(d, irp, TRUE);
        default:
            return nt::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

// Maps the outcome of an SRB to the status of its IRP. SRB_STATUS strips the flag bits first, so a
// status with the autosense flag set still finds its case.
NTSTATUS SrbStatusToNtStatus(const SCSI_REQUEST_BLOCK* srb) {
    switch (SRB_STATUS(srb->SrbStatus)) {
        case SRB_STATUS_SUCCESS:
        // An overrun counts as success because it also reports a transfer shorter than asked for;
        // DataTransferLength tells how much really moved.
        case SRB_STATUS_DATA_OVERRUN:
            return STATUS_SUCCESS;
        case SRB_STATUS_PENDING:
            return STATUS_PENDING;
        case SRB_STATUS_ERROR:
            // Sense bytes mean something just when the check condition delivered them, and byte 12
            // is read below, hence the least length of 13.
            if (srb->ScsiStatus == SCSISTAT_CHECK_CONDITION &&
                (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer &&
                srb->SenseInfoBufferLength >= 13) {
                const auto* sense = static_cast<const UCHAR*>(srb->SenseInfoBuffer);
                // The low four bits of byte 2 are the sense key and byte 12 is the additional
                // code. Key 2 with code 0x3A gives STATUS_NO_MEDIA_IN_DEVICE; key 2 with another
                // code gives STATUS_DEVICE_NOT_READY.
                switch (sense[2] & 0x0F) {
                    case SCSI_SENSE_NOT_READY:
                        return sense[12] == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE ? STATUS_NO_MEDIA_IN_DEVICE
                                                                            : STATUS_DEVICE_NOT_READY;
                    case SCSI_SENSE_UNIT_ATTENTION:
                        return STATUS_MEDIA_CHANGED;
                    case SCSI_SENSE_MEDIUM_ERROR:
                        return STATUS_DEVICE_DATA_ERROR;
                    case SCSI_SENSE_ILLEGAL_REQUEST:
                        return STATUS_INVALID_DEVICE_REQUEST;
                    case SCSI_SENSE_DATA_PROTECT:
                        return STATUS_MEDIA_WRITE_PROTECTED;
                    default:
                        break;
                }
            }
            return STATUS_IO_DEVICE_ERROR;
        // A bus reset ends the command through no fault of its own, so it is reported like a busy
        // device, which a caller can try again.
        case SRB_STATUS_BUSY:
        case SRB_STATUS_BUS_RESET:
            return STATUS_DEVICE_BUSY;
        case SRB_STATUS_INVALID_REQUEST:
        case SRB_STATUS_BAD_FUNCTION:
        case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
            return STATUS_INVALID_DEVICE_REQUEST;
        // A selection timeout means that nothing answered at the address, so it is treated like an
        // absent device.
        case SRB_STATUS_NO_DEVICE:
        case SRB_STATUS_NO_HBA:
        case SRB_STATUS_INVALID_PATH_ID:
        case SRB_STATUS_INVALID_TARGET_ID:
        case SRB_STATUS_INVALID_LUN:
        case SRB_STATUS_SELECTION_TIMEOUT:
            return STATUS_DEVICE_DOES_NOT_EXIST;
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case SRB_STATUS_ABORTED:
        case SRB_STATUS_REQUEST_FLUSHED:
            return STATUS_CANCELLED;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

// The second half of PassThrough: turns the finished SRB into the caller's record, frees the
// request and completes the IRP. The request is gone when this returns.
VOID FinishPassThrough(PortRequest* r) {
    PIRP irp = r->irp;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    const SCSI_REQUEST_BLOCK& srb = r->ownSrb;
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    NTSTATUS result = STATUS_SUCCESS;
    ULONG_PTR information = r->recordSize;
    // With these statuses the control itself succeeds, even for SRB_STATUS_ERROR: the caller
    // learns of the device's complaint from ScsiStatus and the sense bytes.
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN || status == SRB_STATUS_ERROR) {
        // Without the autosense flag the sense array holds nothing from the device, so its length
        // is reported as zero.
        const ULONG senseGot = (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID)
                                   ? std::min<ULONG>(srb.SenseInfoBufferLength, r->callerSenseLength)
                                   : 0;
        if (senseGot) RtlCopyMemory(buffer + r->senseOffset, r->sense, senseGot);
        // ScsiStatus, SenseInfoLength and DataTransferLength sit at the same offsets in both records.
        auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
        spt->ScsiStatus = srb.ScsiStatus;
        spt->SenseInfoLength = static_cast<UCHAR>(senseGot);
        spt->DataTransferLength = srb.DataTransferLength;
        // Information is the end of the furthest piece, since the I/O manager copies back from the
        // start of the buffer. A 56-byte record, 18 sense bytes at 56 and 36 data bytes at 96 give
        // 96 + 36 = 132. Direct transfers bypass this buffer and do not count.
        if (!r->direct && srb.DataTransferLength && (srb.SrbFlags & SRB_FLAGS_DATA_IN))
            information = std::max<ULONG_PTR>(information, r->dataOffset + srb.DataTransferLength);
        if (senseGot) information = std::max<ULONG_PTR>(information, r->senseOffset + senseGot);
        const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        // PassThrough does not require the output buffer to hold the record, so the count is cut
        // to what the caller can receive.
        information = std::min<ULONG_PTR>(information, out);
    } else {
        result = SrbStatusToNtStatus(&srb);
        information = 0;
    }
    // srb refers into r, so this has to follow its last use; result and information are locals for
    // that reason.
    ExFreePool(r);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Creates the device object for one target and enters it in the adapter's unit table, where the
// bus relations answer finds it. On failure the table is left as it was.
NTSTATUS CreateDisk(AdapterExtension* a, UCHAR targetId) {
    PDEVICE_OBJECT pdo = nullptr;
    // A physical device object needs a name, and the flag lets the system make one up, so none is
    // passed.
    NTSTATUS status = IoCreateDevice(a->self->DriverObject, sizeof(DiskExtension), nullptr, FILE_DEVICE_DISK,
                                     FILE_REMOVABLE_MEDIA | FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return status;
    auto* d = new (pdo->DeviceExtension) DiskExtension{};
    // PortDispatch reads this value from the start of the extension to tell a disk from an
    // adapter.
    d->kind = DeviceKind::Disk;
    d->self = pdo;
    d->adapter = a;
    d->targetId = targetId;
    pdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    pdo->StackSize = static_cast<CCHAR>(a->self->StackSize + 1);
    // The system clears this flag by itself just for devices made in DriverEntry; while it is set,
    // nothing can attach to the disk or open it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    a->units[targetId].pdo = pdo;
    return STATUS_SUCCESS;
}

NTSTATUS DiskDispatch(DiskExtension* d, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return DiskPnp(d, irp);
        case IRP_MJ_POWER:
            // Older Windows versions hold back the next power IRP until this call, which has to
            // come before the current one is completed.
            PoStartNextPowerIrp(irp);
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_SCSI:
            // The removed flag blocks SRBs and controls but not PnP, so a later start request can
            // still get through and clear it.
            if (d->removed) return nt::CompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST);
            return ExecuteSrb(d, irp);
        case IRP_MJ_DEVICE_CONTROL:
            if (d->removed) return nt::CompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST);
            return DeviceControl(d, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return nt::CompleteIrp(irp, STATUS_SUCCESS);
        case IRP_MJ_SYSTEM_CONTROL:
            return nt::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        default:
            return nt::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace scsiport::detail
