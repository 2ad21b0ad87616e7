/*
 * Helpers the storage drivers share, for completing IRPs, building pool strings for PnP answers,
 * sending device controls and translating SRB results. The largest path takes a SCSI pass-through
 * request from the caller's system buffer, turns it into an SRB, hands that to an executor the
 * port supplies and writes the outcome back into the same buffer. The SRB translation serves that
 * path and a port's ordinary SRB completions, so both report a failure alike. The file-system
 * recognizer is kept per kernel under a mutex and handed out as a copy.
 */
#include <algorithm>

#include "StorageInternal.h"

namespace storage {

namespace detail {

namespace {

struct RecognizerSlot {
    std::mutex mutex;
    FileSystemRecognizer recognizer;
};

}  // namespace

NTSTATUS CompletePdoPower(PIRP irp) {
    // Has to come before the completion, because the IRP may not be touched once it is completed.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

PWSTR PoolString(const std::u16string& text) { return PoolMultiString({text}); }

// Writes a null after each text and one more after the last: {"ab", "c"} takes 1 + 3 + 2 = 6
// characters. An empty text would end the list early for its reader. The caller owns the block;
// null means the pool had no room.
PWSTR PoolMultiString(const std::vector<std::u16string>& texts) {
    size_t chars = 1;
    for (const auto& t : texts) chars += t.size() + 1;
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kStorageTag));
    if (!p) return nullptr;
    PWSTR at = p;
    for (const auto& t : texts) {
        std::copy(t.begin(), t.end(), at);
        at += t.size();
        *at++ = 0;
    }
    *at = 0;
    return p;
}

// The event and status block live on this stack frame, so the wait has no limit: the IRP must be
// finished before they go. The I/O manager frees an IRP built this way, hence no free here.
// `*returned` stays untouched when no IRP could be built.
NTSTATUS SyncDeviceControl(PDEVICE_OBJECT target, ULONG code, PVOID in, ULONG inLength, PVOID out,
                           ULONG outLength, BOOLEAN internal, ULONG_PTR* returned) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, target, in, inLength, out, outLength, internal, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (returned) *returned = iosb.Information;
    return status;
}

// Nulls count as blanks, so a field padded either way reads the same; leading and inner blanks
// stay.
std::string InquiryText(const UCHAR* field, size_t length) {
    std::string s(reinterpret_cast<const char*>(field), length);
    std::replace(s.begin(), s.end(), '\0', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The SRB_STATUS mask drops flag bits such as autosense-valid, so 0x84 is judged as 0x04,
// SRB_STATUS_ERROR. That one and a bus reset fall to the default.
NTSTATUS NtStatusOfSrb(const SCSI_REQUEST_BLOCK& srb) {
    switch (SRB_STATUS(srb.SrbStatus)) {
        case SRB_STATUS_SUCCESS:
        case SRB_STATUS_DATA_OVERRUN:  // an underrun: DataTransferLength says how much came
            return STATUS_SUCCESS;
        case SRB_STATUS_BUSY:
            return STATUS_DEVICE_BUSY;
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case SRB_STATUS_INVALID_REQUEST:
        case SRB_STATUS_BAD_FUNCTION:
            return STATUS_INVALID_DEVICE_REQUEST;
        case SRB_STATUS_NO_DEVICE:
        case SRB_STATUS_SELECTION_TIMEOUT:
        case SRB_STATUS_INVALID_LUN:
        case SRB_STATUS_INVALID_TARGET_ID:
        case SRB_STATUS_NO_HBA:
            return STATUS_NO_SUCH_DEVICE;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

// The fields up to the data slot lie alike in all three records.
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == offsetof(SCSI_PASS_THROUGH32, TimeOutValue));
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) ==
              offsetof(SCSI_PASS_THROUGH32, TimeOutValue));
// The first 20 bytes can be copied as one block. Behind them a pointer-sized data slot shifts the
// sense offset and CDB on a 64-bit host, so those are copied field by field.
static_assert(offsetof(SCSI_PASS_THROUGH32, DataBufferOffset) == 20 &&
              offsetof(SCSI_PASS_THROUGH32, Cdb) == 28);

// Completes the IRP on each path, so the caller must not touch it afterwards. `execute` has to
// finish the SRB before it returns, since the SRB and sense buffer are locals here.
NTSTATUS HandlePassThrough(PIRP irp, const SrbExecutor& execute) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const bool direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* base = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (!base || inLength < sizeof(USHORT)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);

    // The record in this host's layout, or in the 32-bit programs' layout (data by offset only), told
    // apart by its length; either must lie whole in the input.
    const USHORT length = *reinterpret_cast<USHORT*>(base);
    const size_t hostSize = direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
    // On a 64-bit host the lengths are 44 bytes for the narrow record and 56 for the host's. A
    // direct request carries a pointer and is taken in the host layout only.
    const bool narrow = !direct && length == sizeof(SCSI_PASS_THROUGH32);
    if (length != hostSize && !narrow) return CompleteIrp(irp, STATUS_REVISION_MISMATCH);
    const size_t recordSize = narrow ? sizeof(SCSI_PASS_THROUGH32) : hostSize;
    if (inLength < recordSize) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    SCSI_PASS_THROUGH32 r{};  // the common fields
    ULONG_PTR dataOffset = 0;
    PVOID directBuffer = nullptr;
    if (narrow) {
        std::memcpy(&r, base, sizeof r);
        dataOffset = r.DataBufferOffset;
    } else if (direct) {
        auto* p = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(base);
        std::memcpy(&r, p, offsetof(SCSI_PASS_THROUGH32, DataBufferOffset));
        r.SenseInfoOffset = p->SenseInfoOffset;
        std::memcpy(r.Cdb, p->Cdb, sizeof r.Cdb);
        directBuffer = p->DataBuffer;
    } else {
        auto* p = reinterpret_cast<SCSI_PASS_THROUGH*>(base);
        std::memcpy(&r, p, offsetof(SCSI_PASS_THROUGH32, DataBufferOffset));
        r.SenseInfoOffset = p->SenseInfoOffset;
        std::memcpy(r.Cdb, p->Cdb, sizeof r.Cdb);
        dataOffset = p->DataBufferOffset;
    }
    // The upper bound also keeps the copy into the SRB's 16-byte CDB within its array.
    if (r.CdbLength == 0 || r.CdbLength > 16 || r.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    const ULONG dataLength = r.DataTransferLength;
    UCHAR* data = nullptr;
    if (dataLength) {
        if (direct) {
            data = static_cast<UCHAR*>(directBuffer);
            if (!data) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        } else {
            // Data in must fit the output, data out the input; neither may overlap the record.
            const ULONG limit = r.DataIn == SCSI_IOCTL_DATA_IN ? outLength : inLength;
            // The offset is compared with the limit first, so the subtraction can't wrap. With a
            // limit of 600 and an offset of 56, 544 bytes fit: a length of 512 passes and 560
            // fails.
            if (dataOffset < recordSize || dataOffset > limit || limit - dataOffset < dataLength)
                return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            data = base + dataOffset;
        }
    }
    const ULONG senseOffset = r.SenseInfoOffset;
    const UCHAR senseLength = r.SenseInfoLength;
    if (senseLength &&
        (senseOffset < recordSize || senseOffset > outLength || outLength - senseOffset < senseLength))
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);

    SCSI_REQUEST_BLOCK srb{};
    SENSE_DATA sense{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = r.PathId;
    srb.TargetId = r.TargetId;
    srb.Lun = r.Lun;
    srb.CdbLength = r.CdbLength;
    srb.SenseInfoBuffer = &sense;
    srb.SenseInfoBufferLength = static_cast<UCHAR>(std::min<size_t>(senseLength, sizeof sense));
    srb.SrbFlags = !dataLength                       ? SRB_FLAGS_NO_DATA_TRANSFER
                   : r.DataIn == SCSI_IOCTL_DATA_IN  ? SRB_FLAGS_DATA_IN
                   : r.DataIn == SCSI_IOCTL_DATA_OUT ? SRB_FLAGS_DATA_OUT
                                                     : SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (!senseLength) srb.SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    srb.DataTransferLength = dataLength;
    srb.DataBuffer = data;
    srb.TimeOutValue = r.TimeOutValue;
    srb.OriginalRequest = irp;
    std::memcpy(srb.Cdb, r.Cdb, r.CdbLength);
    execute(&srb);

    const ULONG status = SRB_STATUS(srb.SrbStatus);
    // SRB_STATUS_ERROR goes on as a success: the command reached the device, and the caller learns
    // the outcome from ScsiStatus and the sense data. Other failures leave the record as it was.
    if (status != SRB_STATUS_SUCCESS && status != SRB_STATUS_DATA_OVERRUN && status != SRB_STATUS_ERROR)
        return CompleteIrp(irp, NtStatusOfSrb(srb));
    // Status, data length and sense length go back into the caller's record, in its layout.
    base[offsetof(SCSI_PASS_THROUGH32, ScsiStatus)] = srb.ScsiStatus;
    std::memcpy(base + offsetof(SCSI_PASS_THROUGH32, DataTransferLength), &srb.DataTransferLength,
                sizeof(ULONG));
    UCHAR returnedSense = 0;
    if (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) {
        returnedSense = std::min<UCHAR>(senseLength, static_cast<UCHAR>(sizeof sense));
        std::memcpy(base + senseOffset, &sense, returnedSense);
    }
    base[offsetof(SCSI_PASS_THROUGH32, SenseInfoLength)] = returnedSense;
    // Information tells how much of the buffer goes back. With a 56-byte record, 18 sense bytes at
    // 56 and 36 data bytes at 80, it is max(116, 74) = 116, capped by the output length.
    ULONG_PTR information = recordSize;
    if (!direct && dataLength && r.DataIn == SCSI_IOCTL_DATA_IN)
        information = dataOffset + srb.DataTransferLength;
    if (returnedSense) information = std::max<ULONG_PTR>(information, senseOffset + returnedSense);
    information = std::min<ULONG_PTR>(information, outLength);
    return CompleteIrp(irp, STATUS_SUCCESS, information);
}

// Returns a copy so that the caller can run a lengthy mount without holding the lock.
FileSystemRecognizer Recognizer(nt::Kernel& kernel) {
    auto& slot = kernel.ExecutiveData<RecognizerSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.recognizer;
}

}  // namespace detail

// Copies already handed out keep calling the previous recognizer.
void SetFileSystemRecognizer(nt::Kernel& kernel, FileSystemRecognizer recognizer) {
    auto& slot = kernel.ExecutiveData<detail::RecognizerSlot>();
    std::lock_guard lock(slot.mutex);
    slot.recognizer = std::move(recognizer);
}

}  // namespace storage
