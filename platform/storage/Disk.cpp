// The disk class driver: binds to a port's disk PDO by "GenDisk", keeps the medium's state, turns
// transfers and storage requests into SRBs and their outcome into NTSTATUS, and gives the disk's one
// partition a volume device.
#include <algorithm>
#include <new>

#include "Scheduler.h"
#include "StorageInternal.h"

namespace storage::detail {

namespace {

// Counts the tries after the first: SendSrb loops while attempt <= 3, so a command goes to the
// port four times at most.
constexpr ULONG kRetries = 3;
// Goes to the port with each SRB, so four attempts that each run out of time add up to about 40
// seconds. SendSrb's callers hold the disk lock meanwhile.
constexpr ULONG kTimeoutSeconds = 10;
// How long a look at the medium counts: transfers closer together than this are not preceded by a
// TEST UNIT READY of their own.
constexpr LONGLONG kMediumCheckInterval = 10'000'000;  // 1 s

// Shared by the disks of one kernel. DiskAddDevice counts up and removal hands nothing back, so a
// disk added again gets a new number and new names.
struct DiskNumbers {
    std::mutex mutex;
    ULONG next = 1;  // Harddisk0 is the system's own disk
};

// Guards the medium's state: presence, size, write protection, partition and change count. It is
// held across the SRBs themselves, so one thread's commands cannot fall between another's TEST
// UNIT READY and READ CAPACITY. The wait has no timeout.
struct DiskLock {
    explicit DiskLock(DiskFdo& d) : disk(d) {
        KeWaitForSingleObject(&disk.lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~DiskLock() { KeReleaseMutex(&disk.lock, FALSE); }
    DiskFdo& disk;
};

// A caller inside the disk's routines: the disk's removal waits until none is left.
struct InFlight {
    // Entries nest: an IOCTL that calls DiskCheckMedium counts twice. Build this object before
    // testing disk.removing; in the opposite order a caller could pass the test, be overtaken by a
    // RemoveDisk that finds a count of zero, and go on in a disk being destroyed.
    explicit InFlight(DiskFdo& d) : disk(d) { ++disk.inFlight; }
    ~InFlight() { --disk.inFlight; }
    DiskFdo& disk;
};

LONGLONG Now() {
    // Without a scheduler time stands at 0, so CheckMediumLocked sees no time pass and looks again
    // at a known medium only when forced.
    sim::Scheduler* s = sim::CurrentScheduler();
    return s ? static_cast<LONGLONG>(s->Now()) : 0;
}

// The one translation of an SRB's outcome (status and sense) into NTSTATUS for the disk's callers.
// *retry tells whether trying again may help; *changed that the medium changed.
NTSTATUS InterpretSrb(const SCSI_REQUEST_BLOCK& srb, const SENSE_DATA& sense, bool* retry, bool* changed) {
    *retry = false;
    *changed = false;
    // The mask strips the flag bits that share the byte with the status. The autosense flag is
    // therefore tested on the unmasked byte below.
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    // A data overrun counts as success because a device may answer with fewer bytes than asked, as
    // for MODE SENSE into a 192-byte buffer. A caller that needs the full length must compare the
    // transferred count, as DiskTransfer does.
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) return STATUS_SUCCESS;
    // Sense data means something only when flagged valid. An error without it falls through to the
    // second switch, where SRB_STATUS_ERROR is worth another try.
    if (status == SRB_STATUS_ERROR && srb.ScsiStatus == SCSISTAT_CHECK_CONDITION &&
        (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID)) {
        const UCHAR key = sense.SenseKey & 0x0F;
        const UCHAR asc = sense.AdditionalSenseCode;
        switch (key) {
            case SCSI_SENSE_UNIT_ATTENTION:
                // Not retried, because a blind repeat would reach the new medium: a WRITE meant
                // for the old one would land there. The caller has to see the change first.
                if (asc == SCSI_ADSENSE_MEDIUM_CHANGED) {
                    *changed = true;
                    return STATUS_VERIFY_REQUIRED;
                }
                *retry = true;  // a reset or power-on: the command was not run
                return STATUS_IO_DEVICE_ERROR;
            case SCSI_SENSE_NOT_READY:
                if (asc == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE) return STATUS_NO_MEDIA_IN_DEVICE;
                if (asc == SCSI_ADSENSE_LUN_NOT_READY) return STATUS_DEVICE_NOT_READY;
                return STATUS_DEVICE_NOT_READY;
            case SCSI_SENSE_MEDIUM_ERROR:
                return STATUS_DEVICE_DATA_ERROR;
            case SCSI_SENSE_DATA_PROTECT:
                return STATUS_MEDIA_WRITE_PROTECTED;
            case SCSI_SENSE_ILLEGAL_REQUEST:
                return asc == SCSI_ADSENSE_ILLEGAL_BLOCK ? STATUS_NONEXISTENT_SECTOR
                                                         : STATUS_INVALID_DEVICE_REQUEST;
            case SCSI_SENSE_ABORTED_COMMAND:
                *retry = true;
                return STATUS_IO_DEVICE_ERROR;
            default:
                return STATUS_IO_DEVICE_ERROR;
        }
    }
    // Reached when no usable sense data explains the failure. The listed states may pass, so they
    // ask for another try; the rest leave *retry false.
    switch (status) {
        case SRB_STATUS_BUS_RESET:
        case SRB_STATUS_ERROR:
        case SRB_STATUS_PHASE_SEQUENCE_FAILURE:
        case SRB_STATUS_UNEXPECTED_BUS_FREE:
        case SRB_STATUS_PARITY_ERROR:
        case SRB_STATUS_REQUEST_SENSE_FAILED:
            *retry = true;
            return STATUS_IO_DEVICE_ERROR;
        case SRB_STATUS_BUSY:
            *retry = true;
            return STATUS_DEVICE_BUSY;
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
            *retry = true;
            return STATUS_IO_TIMEOUT;
        default:
            return NtStatusOfSrb(srb);
    }
}

// One SRB to the port, waited for; retried while the port says it may help.
NTSTATUS SendSrb(DiskFdo& disk, const UCHAR* cdb, UCHAR cdbLength, PVOID data, ULONG length, bool in,
                 ULONG* transferred = nullptr, bool* mediumChanged = nullptr) {
    if (mediumChanged) *mediumChanged = false;
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    // SRB, sense buffer, event and IRP are built anew for each attempt: the port writes its
    // results into them, and the I/O manager frees the IRP on completion. A reused
    // DataTransferLength would ask for the last try's count instead of length.
    for (ULONG attempt = 0; attempt <= kRetries; ++attempt) {
        SCSI_REQUEST_BLOCK srb{};
        SENSE_DATA sense{};
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = cdbLength;
        std::memcpy(srb.Cdb, cdb, cdbLength);
        srb.SrbFlags = length ? (in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT) : SRB_FLAGS_NO_DATA_TRANSFER;
        srb.DataBuffer = data;
        srb.DataTransferLength = length;
        srb.SenseInfoBuffer = &sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = kTimeoutSeconds;

        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The control code 0 is a filler. The call serves to get an IRP tied to event and iosb;
        // its next stack location is then rewritten into an IRP_MJ_SCSI request that carries the
        // SRB.
        PIRP irp = IoBuildDeviceIoControlRequest(0, disk.lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        srb.OriginalRequest = irp;
        // SRB, sense data and event live in this loop body, which must not be left before the port
        // has finished with them. Hence the wait without a timeout.
        if (IoCallDriver(disk.lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        if (transferred) *transferred = srb.DataTransferLength;
        bool retry = false, changed = false;
        status = InterpretSrb(srb, sense, &retry, &changed);
        // Clearing mediumKnown makes the next check read capacity and partition table again.
        // mediumPresent stays as it was: this answer alone does not tell whether a medium is there
        // now.
        if (changed) {
            ++disk.changeCount;
            disk.mediumKnown = false;
            if (mediumChanged) *mediumChanged = true;
        }
        if (status == STATUS_NO_MEDIA_IN_DEVICE) {
            // Counts the loss once: with mediumPresent already false, further answers of the same
            // kind leave changeCount alone.
            if (disk.mediumPresent) ++disk.changeCount;
            disk.mediumPresent = false;
            disk.mediumKnown = false;
        }
        if (!retry) break;
    }
    return status;
}

// The one primary partition the player's disks carry, or the whole disk when sector 0 holds no table.
void ReadPartitionTable(DiskFdo& disk) {
    // Whole-disk values are set first, so each early return below leaves a partition to work with.
    // The cap matters for a last block of 0xFFFFFFFF: that makes 4,294,967,296 sectors, one more
    // than a ULONG holds.
    disk.partitionStart = 0;
    disk.partitionSectors = static_cast<ULONG>(std::min<ULONGLONG>(disk.sectorCount, 0xFFFFFFFF));
    disk.partitionType = 0;
    // The buffer and the table's layout are for 512-byte sectors; other sizes keep the whole-disk
    // values. ReadMedium must have set size and count before this.
    if (disk.sectorSize != 512 || disk.sectorCount == 0) return;
    std::vector<UCHAR> sector(512);
    const UCHAR cdb[10] = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    if (!NT_SUCCESS(SendSrb(disk, cdb, 10, sector.data(), 512, true))) return;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return;
    // A boot sector (jump instruction) is a disk without a table.
    if (sector[0] == 0xEB || sector[0] == 0xE9) return;
    for (int i = 0; i < 4; ++i) {
        // Entries are 16 bytes long from offset 446, so i = 1 starts at 462. Start and count are
        // little-endian: 3F 00 00 00 gives sector 63. The cast on the top byte keeps values from
        // 0x80 up out of an int's sign bit.
        const UCHAR* e = &sector[446 + 16 * i];
        const UCHAR type = e[4];
        const ULONG start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<ULONG>(e[11]) << 24;
        const ULONG count = e[12] | e[13] << 8 | e[14] << 16 | static_cast<ULONG>(e[15]) << 24;
        // Besides empty entries this skips one that begins past the medium's end, which also keeps
        // the subtraction below from wrapping.
        if (type == 0 || count == 0 || start >= disk.sectorCount) continue;
        disk.partitionStart = start;
        // A table may claim more than the medium has: start 63 and count 2000 on 1000 sectors are
        // cut to 937.
        disk.partitionSectors = static_cast<ULONG>(std::min<ULONGLONG>(count, disk.sectorCount - start));
        disk.partitionType = type;
        return;
    }
}

// READ CAPACITY, MODE SENSE and the partition table of a medium just found.
NTSTATUS ReadMedium(DiskFdo& disk) {
    UCHAR capacity[8] = {};
    const UCHAR readCapacity[10] = {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    NTSTATUS status = SendSrb(disk, readCapacity, 10, capacity, sizeof capacity, true);
    // mediumKnown is still false here, as CheckMediumLocked calls in no other state, so the next
    // check starts over even within the one-second interval.
    if (!NT_SUCCESS(status)) return status;
    const ULONG last = ScsiReadBe32(capacity);
    const ULONG blockSize = ScsiReadBe32(capacity + 4);
    // A block size of 0 is taken as 512, which also keeps DiskTransfer's division by sectorSize
    // defined.
    disk.sectorSize = blockSize ? blockSize : 512;
    // The device reports the last block's address, not the number of blocks: 999 means 1000
    // sectors. The sum is done in 64 bits so that 0xFFFFFFFF does not wrap to 0.
    disk.sectorCount = ULONGLONG{last} + 1;
    UCHAR mode[192] = {};
    const UCHAR modeSense[6] = {SCSIOP_MODE_SENSE, 0, MODE_SENSE_RETURN_ALL, 0, sizeof mode, 0};
    ULONG got = 0;
    disk.writeProtected = false;
    // When MODE SENSE fails the medium counts as writable, and the start goes on. The flag sits in
    // byte 2 of a four-byte header, so a shorter answer is not used.
    if (NT_SUCCESS(SendSrb(disk, modeSense, 6, mode, sizeof mode, true, &got)) && got >= 4)
        disk.writeProtected = (mode[2] & MODE_DSP_WRITE_PROTECT) != 0;
    ReadPartitionTable(disk);
    disk.mediumPresent = true;
    disk.mediumKnown = true;
    return STATUS_SUCCESS;
}

// The caller must hold DiskLock. A swapped medium still ends in success here once it has been
// read, so callers notice the change by comparing changeCount before and after.
NTSTATUS CheckMediumLocked(DiskFdo& disk, bool force) {
    const LONGLONG now = Now();
    // With lastCheck at 5,000,000 and now at 9,000,000 the gap of 4,000,000 is below the interval
    // and no command is sent. An unknown medium is looked at whatever the time.
    if (!force && disk.mediumKnown && now - disk.lastCheck < kMediumCheckInterval) return STATUS_SUCCESS;
    disk.lastCheck = now;
    const UCHAR tur[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    NTSTATUS status = STATUS_SUCCESS;
    // A unit attention is reported once; the next TEST UNIT READY tells whether a medium is there.
    for (int i = 0; i < 3; ++i) {
        // A swap, traced: the first pass gets the unit attention, and SendSrb raises changeCount
        // from 4 to 5 and clears mediumKnown. The second pass succeeds, ReadMedium runs below, and
        // the caller finds 5 instead of 4.
        status = SendSrb(disk, tur, 6, nullptr, 0, false);
        if (status != STATUS_VERIFY_REQUIRED) break;
    }
    if (!NT_SUCCESS(status)) {
        disk.mediumKnown = false;
        if (status == STATUS_NO_MEDIA_IN_DEVICE || status == STATUS_DEVICE_NOT_READY) {
            // For STATUS_NO_MEDIA_IN_DEVICE SendSrb has already counted and cleared mediumPresent,
            // so this counts just the not-ready case.
            if (disk.mediumPresent) ++disk.changeCount;
            disk.mediumPresent = false;
        }
        return status;
    }
    if (!disk.mediumKnown) {
        if (!disk.mediumPresent) ++disk.changeCount;  // a medium arrived
        return ReadMedium(disk);
    }
    return STATUS_SUCCESS;
}

// Callers sample changeBefore under DiskLock and call this after releasing it, so the volume's
// code does not run under their hold on the disk.
void NotifyVolume(DiskFdo& disk, ULONG changeBefore) {
    if (disk.changeCount == changeBefore || !disk.volume) return;
    if (VolumeDevice* v = ExtensionOf<VolumeDevice>(disk.volume)) VolumeMediumGone(*v->state);
}

// ---------------------------------------------------------------- storage requests

NTSTATUS DeviceDescriptor(DiskFdo& disk, PIRP irp, ULONG outLength) {
    const std::string vendor = InquiryText(disk.inquiry.VendorId, 8);
    const std::string product = InquiryText(disk.inquiry.ProductId, 16);
    const std::string revision = InquiryText(disk.inquiry.ProductRevisionLevel, 4);
    // The vector begins as the fixed part and grows by the strings, so its size at each append is
    // the offset to store. With a fixed part of 36 bytes and a 7-character vendor, the vendor sits
    // at 36 and the product at 44, after the closing zero.
    std::vector<UCHAR> d(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    auto append = [&](const std::string& text) {
        const ULONG at = static_cast<ULONG>(d.size());
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);
        return at;
    };
    STORAGE_DEVICE_DESCRIPTOR fixed{};
    fixed.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    fixed.DeviceType = disk.inquiry.DeviceType & 0x1F;
    fixed.DeviceTypeModifier = disk.inquiry.RemovableMedia & 0x7F;
    fixed.RemovableMedia = (disk.inquiry.RemovableMedia & REMOVABLE_MEDIA) != 0;
    fixed.BusType = static_cast<STORAGE_BUS_TYPE>(disk.busType);
    fixed.VendorIdOffset = append(vendor);
    fixed.ProductIdOffset = append(product);
    fixed.ProductRevisionOffset = append(revision);
    fixed.SerialNumberOffset = 0;
    fixed.Size = static_cast<ULONG>(d.size());
    std::memcpy(d.data(), &fixed, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    // Eight bytes hold Version and Size, enough for a caller to learn the full length and ask
    // again. A buffer between that and the full size gets a cut descriptor with success.
    if (outLength < 8) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
    const ULONG n = std::min<ULONG>(outLength, static_cast<ULONG>(d.size()));
    std::memcpy(irp->AssociatedIrp.SystemBuffer, d.data(), n);
    return CompleteIrp(irp, STATUS_SUCCESS, n);
}

}  // namespace

NTSTATUS DiskCheckMedium(DiskFdo& disk, bool force) {
    InFlight inside(disk);
    if (disk.removing) return STATUS_NO_SUCH_DEVICE;
    ULONG before;
    NTSTATUS status;
    {
        DiskLock lock(disk);
        before = disk.changeCount;
        status = CheckMediumLocked(disk, force);
    }
    NotifyVolume(disk, before);
    return status;
}

// first counts from the start of the disk, not of its partition, and buffer must hold count *
// sectorSize bytes. On failure part of the data may already have moved, and how much is not
// reported.
NTSTATUS DiskTransfer(DiskFdo& disk, bool write, ULONGLONG first, ULONG count, void* buffer) {
    InFlight inside(disk);
    if (disk.removing) return STATUS_NO_SUCH_DEVICE;
    ULONG before;
    NTSTATUS status;
    {
        DiskLock lock(disk);
        before = disk.changeCount;
        status = CheckMediumLocked(disk, false);
        // A change found by the check stops the transfer before data moves, even though the new
        // medium is ready. If nothing changes again, a repeated call finds the count steady and
        // goes through.
        if (NT_SUCCESS(status) && disk.changeCount != before) status = STATUS_VERIFY_REQUIRED;
        if (NT_SUCCESS(status) && write && disk.writeProtected) status = STATUS_MEDIA_WRITE_PROTECTED;
        // Written as a subtraction so that a huge first cannot overflow a sum. On 1000 sectors,
        // first 990 with count 20 fails because 10 remain; first 1000 with count 0 passes and
        // moves nothing.
        if (NT_SUCCESS(status) && (first > disk.sectorCount || count > disk.sectorCount - first))
            status = STATUS_NONEXISTENT_SECTOR;
        // With a limit of 65,536 bytes and 512-byte sectors this is 128, so 300 sectors go as 128,
        // 128 and 44. The minimum of 1 keeps the loop advancing when the limit is below one
        // sector. The 0xFFFF below is the largest count the CDB's 16-bit field holds.
        const ULONG perRequest = std::max<ULONG>(1, disk.maximumTransfer / disk.sectorSize);
        auto* at = static_cast<UCHAR*>(buffer);
        while (NT_SUCCESS(status) && count) {
            const ULONG n = std::min(count, std::min<ULONG>(perRequest, 0xFFFF));
            UCHAR cdb[10] = {static_cast<UCHAR>(write ? SCSIOP_WRITE : SCSIOP_READ), 0};
            // The cast loses nothing: the range check keeps first below sectorCount, which is 2^32
            // at most.
            ScsiWriteBe32(cdb + 2, static_cast<ULONG>(first));
            ScsiWriteBe16(cdb + 7, static_cast<USHORT>(n));
            ULONG moved = 0;
            status = SendSrb(disk, cdb, 10, at, n * disk.sectorSize, !write, &moved);
            // SendSrb lets a data overrun pass as success, so a short transfer has to be caught
            // here.
            if (NT_SUCCESS(status) && moved != n * disk.sectorSize) status = STATUS_IO_DEVICE_ERROR;
            first += n;
            count -= n;
            at += size_t{n} * disk.sectorSize;
        }
        // A transfer that worked shows the medium is there, so a steady stream of them keeps
        // postponing the next TEST UNIT READY.
        if (NT_SUCCESS(status)) disk.lastCheck = Now();
    }
    NotifyVolume(disk, before);
    return status;
}

// Each path completes the IRP or passes it down, so the caller must not touch it afterwards. Input
// and output share one buffer: read the input before writing the answer.
NTSTATUS DiskDeviceControl(DiskFdo& disk, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    InFlight inside(disk);
    if (disk.removing) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            // The length is measured up to the trailing array, so a caller may leave out
            // AdditionalParameters.
            if (inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) || !buffer)
                return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            auto* query = static_cast<STORAGE_PROPERTY_QUERY*>(buffer);
            if (query->PropertyId == StorageAdapterProperty) return PassDown(disk.lower, irp);
            if (query->PropertyId != StorageDeviceProperty) return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
            if (query->QueryType == PropertyExistsQuery) return CompleteIrp(irp, STATUS_SUCCESS);
            if (query->QueryType != PropertyStandardQuery) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
            return DeviceDescriptor(disk, irp, outLength);
        }
        case IOCTL_SCSI_PASS_THROUGH:
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        case IOCTL_SCSI_GET_ADDRESS:
            return PassDown(disk.lower, irp);
        case IOCTL_DISK_IS_WRITABLE: {
            // Forced, because writeProtected describes the medium read last, and a swap within the
            // interval would otherwise get the old one's answer.
            NTSTATUS status = DiskCheckMedium(disk, true);
            if (NT_SUCCESS(status) && disk.writeProtected) status = STATUS_MEDIA_WRITE_PROTECTED;
            return CompleteIrp(irp, status);
        }
        case IOCTL_STORAGE_CHECK_VERIFY:
        case IOCTL_STORAGE_CHECK_VERIFY2:
        case IOCTL_DISK_CHECK_VERIFY: {
            ULONG before = disk.changeCount;
            NTSTATUS status = DiskCheckMedium(disk, true);
            // Reports a change found by this check once; the next check finds the count steady and
            // succeeds. The count is returned whatever the status, so a caller can also spot
            // changes that another request ran into.
            if (NT_SUCCESS(status) && disk.changeCount != before) status = STATUS_VERIFY_REQUIRED;
            ULONG_PTR info = 0;
            if (outLength >= sizeof(ULONG) && buffer) {
                *static_cast<ULONG*>(buffer) = disk.changeCount;
                info = sizeof(ULONG);
            }
            return CompleteIrp(irp, status, info);
        }
        case IOCTL_STORAGE_MEDIA_REMOVAL:
        case IOCTL_DISK_MEDIA_REMOVAL: {
            if (inLength < sizeof(PREVENT_MEDIA_REMOVAL) || !buffer)
                return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
            const bool prevent = static_cast<PREVENT_MEDIA_REMOVAL*>(buffer)->PreventMediaRemoval != 0;
            const UCHAR cdb[6] = {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, static_cast<UCHAR>(prevent ? 1 : 0), 0};
            DiskLock lock(disk);
            return CompleteIrp(irp, SendSrb(disk, cdb, 6, nullptr, 0, false));
        }
        case IOCTL_STORAGE_EJECT_MEDIA:
        case IOCTL_DISK_EJECT_MEDIA: {
            const UCHAR cdb[6] = {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0};  // LoEj, not Start
            NTSTATUS status;
            ULONG before;
            {
                DiskLock lock(disk);
                status = SendSrb(disk, cdb, 6, nullptr, 0, false);
                before = disk.changeCount;
                // An accepted eject outdates the cached state at once, so it is dropped without
                // waiting for a check. The raised count makes NotifyVolume act.
                if (NT_SUCCESS(status)) {
                    disk.mediumPresent = false;
                    disk.mediumKnown = false;
                    ++disk.changeCount;
                }
            }
            NotifyVolume(disk, before);
            return CompleteIrp(irp, status);
        }
        case IOCTL_STORAGE_MCN_CONTROL: {
            if (inLength < sizeof(PREVENT_MEDIA_REMOVAL) || !buffer)
                return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
            // PreventMediaRemoval set: the disk stops reporting media changes.
            disk.mediaChangeNotification =
                static_cast<PREVENT_MEDIA_REMOVAL*>(buffer)->PreventMediaRemoval == 0;
            return CompleteIrp(irp, STATUS_SUCCESS);
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (outLength < sizeof(STORAGE_DEVICE_NUMBER)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            // Answers from the partition last read, without a look at the medium: 1 when a table
            // gave a nonzero start sector, otherwise 0.
            STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, disk.number, disk.partitionStart ? 1u : 0u};
            std::memcpy(buffer, &n, sizeof n);
            return CompleteIrp(irp, STATUS_SUCCESS, sizeof n);
        }
        case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
            if (outLength < sizeof(DISK_GEOMETRY)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            NTSTATUS status = DiskCheckMedium(disk, false);
            if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
            DISK_GEOMETRY g{};
            g.MediaType = RemovableMedia;
            // With one track per cylinder and one sector per track, the product of the fields is
            // exactly the disk's size: 1000 sectors give 1000 * 1 * 1 * 512 = 512,000 bytes, with
            // nothing lost to rounding.
            g.TracksPerCylinder = 1;
            g.SectorsPerTrack = 1;
            g.BytesPerSector = disk.sectorSize;
            g.Cylinders.QuadPart = static_cast<LONGLONG>(disk.sectorCount);
            std::memcpy(buffer, &g, sizeof g);
            return CompleteIrp(irp, STATUS_SUCCESS, sizeof g);
        }
        case IOCTL_DISK_GET_PARTITION_INFO: {
            if (outLength < sizeof(PARTITION_INFORMATION)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
            NTSTATUS status = DiskCheckMedium(disk, false);
            if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
            PARTITION_INFORMATION p{};
            // The casts come first so that the products are formed in 64 bits: 16,777,216 sectors
            // of 512 bytes are 8 GiB, beyond a ULONG.
            p.StartingOffset.QuadPart = static_cast<LONGLONG>(disk.partitionStart) * disk.sectorSize;
            p.PartitionLength.QuadPart = static_cast<LONGLONG>(disk.partitionSectors) * disk.sectorSize;
            p.HiddenSectors = disk.partitionStart;
            p.PartitionNumber = 1;
            p.PartitionType = disk.partitionType;
            p.RecognizedPartition = TRUE;
            std::memcpy(buffer, &p, sizeof p);
            return CompleteIrp(irp, STATUS_SUCCESS, sizeof p);
        }
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

namespace {

// Needs a started port, since it sends commands down. When the adapter query fails,
// maximumTransfer and busType keep their earlier values and the start goes on; a failed INQUIRY
// ends it.
NTSTATUS StartDisk(DiskFdo& disk) {
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    if (NT_SUCCESS(SyncDeviceControl(disk.lower, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter,
                                     sizeof adapter, FALSE))) {
        if (adapter.MaximumTransferLength) disk.maximumTransfer = adapter.MaximumTransferLength;
        disk.busType = adapter.BusType;
    }
    const UCHAR inquiry[6] = {SCSIOP_INQUIRY, 0, 0, 0, sizeof(INQUIRYDATA), 0};
    NTSTATUS status;
    {
        DiskLock lock(disk);
        status = SendSrb(disk, inquiry, 6, &disk.inquiry, sizeof(INQUIRYDATA), true);
        if (!NT_SUCCESS(status)) return status;
        CheckMediumLocked(disk, true);  // no medium is no reason not to start
    }
    // A repeated start finds the volume already there and keeps it.
    if (!disk.volume) return CreateVolume(disk.self->DriverObject, &disk, &disk.volume);
    return STATUS_SUCCESS;
}

// May run twice, for surprise removal and then for removal; the second pass finds volume null.
// removing is set before the wait, or new callers could keep the count above zero.
void RemoveDisk(DiskFdo& disk) {
    disk.removing = true;
    if (disk.volume) DeleteVolume(disk.volume);
    disk.volume = nullptr;
    // Requests already inside end soon: the port fails what it can no longer send.
    LARGE_INTEGER tick;
    tick.QuadPart = -10 * 10'000;  // 10 ms
    // The wait is bounded: 6000 rounds of 10 ms are about one minute.
    for (int i = 0; disk.inFlight > 0 && i < 6000; ++i) KeDelayExecutionThread(KernelMode, FALSE, &tick);
}

NTSTATUS DiskPnp(DiskFdo& disk, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below must start first, because StartDisk talks to the port.
            NTSTATUS status = ForwardAndWait(disk.lower, irp);
            if (NT_SUCCESS(status)) status = StartDisk(disk);
            return CompleteIrp(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            RemoveDisk(disk);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(disk.lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            RemoveDisk(disk);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Both pointers live in the extension that goes away below, so they are copied out
            // while it is still valid. The link name needs disk.number and is built before the
            // destructor for the same reason.
            PDEVICE_OBJECT lower = disk.lower;
            PDEVICE_OBJECT self = disk.self;
            IoDetachDevice(lower);
            NTSTATUS status = PassDown(lower, irp);
            const std::u16string link =
                u"\\DosDevices\\PhysicalDrive" + nt::Widen(std::to_string(disk.number));
            UNICODE_STRING l;
            RtlInitUnicodeString(&l, reinterpret_cast<PCWSTR>(link.c_str()));
            IoDeleteSymbolicLink(&l);
            // The object was made by placement new in the device extension, so its destructor is
            // called by hand; the memory goes with the device.
            disk.~DiskFdo();
            IoDeleteDevice(self);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // A driver that agrees to these requests sets success before passing them on. The
            // default case leaves the status as it came, as a driver must for requests it does not
            // handle.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(disk.lower, irp);
        default:
            return PassDown(disk.lower, irp);
    }
}

DRIVER_DISPATCH DiskDispatch;
NTSTATUS DiskDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // CreateVolume gets this driver's object, so requests for volume devices arrive at the same
    // routine and are sorted out by their extension.
    if (VolumeDevice* volume = ExtensionOf<VolumeDevice>(device)) return VolumeDispatch(*volume, irp);
    DiskFdo* disk = ExtensionOf<DiskFdo>(device);
    if (!disk) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return DiskPnp(*disk, irp);
        case IRP_MJ_POWER:
            return PassDownPower(disk->lower, irp);
        case IRP_MJ_DEVICE_CONTROL:
            return DiskDeviceControl(*disk, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return CompleteIrp(irp, STATUS_SUCCESS);
        // SRBs from above go straight to the port, past this disk's lock and cached state.
        case IRP_MJ_SCSI:
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(disk->lower, irp);
        default:
            return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

DRIVER_ADD_DEVICE DiskAddDevice;
NTSTATUS DiskAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT object = nullptr;
    ULONG number = 1;
    if (nt::Kernel* kernel = nt::CurrentKernel()) {
        auto& numbers = kernel->ExecutiveData<DiskNumbers>();
        std::lock_guard lock(numbers.mutex);
        // Taken under the mutex so that two disks arriving together get different names.
        number = numbers.next++;
    }
    const std::u16string directory = u"\\Device\\Harddisk" + nt::Widen(std::to_string(number));
    // The directory must exist before IoCreateDevice can put the device into it: disk 1 becomes
    // \Device\Harddisk1\DR1.
    if (nt::Kernel* kernel = nt::CurrentKernel()) kernel->AddObjectDirectory(directory);
    const std::u16string name = directory + u"\\DR" + nt::Widen(std::to_string(number));
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(name.c_str()));
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DiskFdo), &u, FILE_DEVICE_DISK, FILE_REMOVABLE_MEDIA, FALSE, &object);
    if (!NT_SUCCESS(status)) return status;
    // The extension is raw memory until this point. From here on a failure has to destroy the
    // object before deleting the device, as the attach failure below does.
    auto* disk = new (object->DeviceExtension) DiskFdo();
    disk->kind = DiskFdo::kKind;
    disk->self = object;
    disk->pdo = physical;
    disk->number = number;
    KeInitializeMutex(&disk->lock, 0);
    disk->lower = IoAttachDeviceToDeviceStack(object, physical);
    if (!disk->lower) {
        disk->~DiskFdo();
        IoDeleteDevice(object);
        return STATUS_NO_SUCH_DEVICE;
    }
    // PhysicalDrive<n> names the disk itself.
    const std::u16string link = u"\\DosDevices\\PhysicalDrive" + nt::Widen(std::to_string(number));
    UNICODE_STRING l;
    RtlInitUnicodeString(&l, reinterpret_cast<PCWSTR>(link.c_str()));
    IoCreateSymbolicLink(&l, &u);
    object->Flags |= DO_POWER_PAGABLE;
    // Cleared last: until then the I/O manager refuses opens of the device, so none reaches a
    // half-built disk.
    object->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD DiskUnload;
VOID DiskUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS DiskDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table, so that functions without a case of their own reach DiskDispatch's
    // default and are completed with an error.
    for (auto& f : driver->MajorFunction) f = DiskDispatch;
    driver->DriverExtension->AddDevice = DiskAddDevice;
    driver->DriverUnload = DiskUnload;
    return STATUS_SUCCESS;
}

}  // namespace storage::detail
