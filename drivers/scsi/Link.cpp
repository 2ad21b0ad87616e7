// The link to the USB function device: synchronous calls limited to 2 seconds, and the asynchronous
// transactions the chains are made of (a packet, then its data phase), each request guarded by the
// time-out timer and resumed through the one continuation DPC.
#include "KvScsiInternal.h"

namespace drivers::scsi::detail {

namespace {

// Negative values are relative times in 100-nanosecond units, so 20,000,000 units make 2 seconds.
// The synchronous wait and the time-out timer both use this value.
constexpr LONGLONG kLimit = -20000000LL;  // 2 seconds, relative

KDEFERRED_ROUTINE ContinuationDpc;
KDEFERRED_ROUTINE TimeoutDpc;
IO_COMPLETION_ROUTINE LinkComplete;

// Waits for a synchronous request; a request past the limit is cancelled and waited for, so that nothing
// it refers to goes away under it.
NTSTATUS WaitLimited(KV_LINK* link, PIRP irp, NTSTATUS sent, IO_STATUS_BLOCK* iosb) {
    // Only a pending request is waited for. The caller's status block and link->event are in use
    // until the request completes, so the second wait, after the cancel, has no limit: returning
    // earlier would let the driver below write into a dead stack frame.
    if (sent == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = kLimit;
        if (KeWaitForSingleObject(&link->event, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&link->event, Executive, KernelMode, FALSE, nullptr);
            link->status = STATUS_CANCELLED;
            return STATUS_CANCELLED;
        }
    }
    link->status = iosb->Status;
    return iosb->Status;
}

// Takes over the IRP and its MDL: on success LinkComplete frees them, and on failure they are
// freed here. A failed allocation is not returned to the caller but queued as a continuation with
// a failure status, so a chain learns of every outcome in the same place.
VOID Send(KV_LINK* link, PIRP irp) {
    auto* request =
        static_cast<KV_REQUEST*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KV_REQUEST), kPoolTag));
    if (!request) {
        if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
        IoFreeIrp(irp);
        KeInsertQueueDpc(&link->continuationDpc,
                         reinterpret_cast<PVOID>(static_cast<LONG_PTR>(STATUS_NO_MEMORY)), nullptr);
        return;
    }
    request->irp = irp;
    request->mdl = irp->MdlAddress;
    request->link = link;
    request->timedOut = FALSE;
    // The three TRUE values ask for the routine on success, error and cancel alike; without that,
    // some endings would leave the request on the list and the chain stopped.
    IoSetCompletionRoutine(irp, LinkComplete, request, TRUE, TRUE, TRUE);
    // The request must be on the list and counted before IoCallDriver, because LinkComplete may
    // run inside that call, and it unlinks the entry, lowers the count and frees the request.
    ExInterlockedInsertTailList(&link->outstanding, &request->entry, &link->lock);
    InterlockedIncrement(&link->count);
    // Armed before the request goes: a request that the bus never completes is still cancelled.
    LARGE_INTEGER due;
    due.QuadPart = kLimit;
    // There is one timer for the whole link; setting it again while it is armed restarts the 2
    // seconds for whatever is outstanding.
    KeSetTimer(&link->timeoutTimer, due, &link->timeoutDpc);
    // The completion routine frees both the IRP and the request, so neither may be touched after
    // this call.
    IoCallDriver(link->functionDevice, irp);
}

// One asynchronous read or write of a non-paged buffer, with its own MDL.
VOID StartTransfer(KV_LINK* link, BOOLEAN in, PUCHAR buffer, ULONG length) {
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(link->functionDevice->StackSize), FALSE);
    // With no IRP the MDL is not tried, so a null mdl covers both failures and only the IRP may
    // need freeing.
    PMDL mdl = irp ? IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr) : nullptr;
    if (!mdl) {
        if (irp) IoFreeIrp(irp);
        KeInsertQueueDpc(&link->continuationDpc,
                         reinterpret_cast<PVOID>(static_cast<LONG_PTR>(STATUS_INSUFFICIENT_RESOURCES)),
                         nullptr);
        return;
    }
    // This call fills in the page list without locking pages, which is valid only for nonpaged
    // memory. The buffer must also stay allocated until the continuation runs.
    MmBuildMdlForNonPagedPool(mdl);
    irp->MdlAddress = mdl;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = in ? IRP_MJ_READ : IRP_MJ_WRITE;
    // Read and write parameters have the same layout for the length and offset, so the Read member
    // serves both directions.
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = 0;
    Send(link, irp);
}

// Ends one asynchronous request: takes it off the list, frees all it owned and hands the result to
// the continuation DPC. The chain does not go on from here, so a driver that completes requests
// inside IoCallDriver cannot make the steps nest.
NTSTATUS LinkComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<KV_REQUEST*>(context);
    KV_LINK* link = request->link;
    // Status and byte count are copied out first, because the IRP is gone before they are used.
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    KIRQL irql;
    KeAcquireSpinLock(&link->lock, &irql);
    // Unlinking under the lock keeps TimeoutDpc from walking over an entry that is being removed.
    // Whoever brings the count to zero stops the shared timer.
    RemoveEntryList(&request->entry);
    const bool last = InterlockedDecrement(&link->count) == 0;
    KeReleaseSpinLock(&link->lock, irql);
    if (last) KeCancelTimer(&link->timeoutTimer);
    if (request->mdl) IoFreeMdl(request->mdl);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    ExFreePool(request);
    link->status = status;
    KeInsertQueueDpc(&link->continuationDpc, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(status)),
                     reinterpret_cast<PVOID>(information));
    // The IRP has already been freed, so the I/O manager must stop processing it; this status
    // tells it to.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The 2-second limit passed: every outstanding request is cancelled. The USB driver completes each with
// STATUS_CANCELLED, and its completion resumes the chain.
VOID TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* link = static_cast<KV_LINK*>(context);
    PIRP cancel[8];
    ULONG n = 0;
    KeAcquireSpinLockAtDpcLevel(&link->lock);
    for (PLIST_ENTRY e = link->outstanding.Flink; e != &link->outstanding && n < 8; e = e->Flink) {
        auto* request = CONTAINING_RECORD(e, KV_REQUEST, entry);
        // The mark keeps a request that is still on the list from being cancelled a second time if
        // the timer fires again.
        if (request->timedOut) continue;
        request->timedOut = TRUE;
        cancel[n++] = request->irp;
    }
    KeReleaseSpinLockFromDpcLevel(&link->lock);
    // The cancels wait until the lock is released: a cancel can complete the request at once, and
    // LinkComplete takes the same lock, which would deadlock.
    for (ULONG i = 0; i < n; ++i) IoCancelIrp(cancel[i]);
}

// The one place a chain resumes: after the packet its data phase goes, after that the owner's chain.
VOID ContinuationDpc(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
    auto* link = static_cast<KV_LINK*>(context);
    // The status travels as a pointer-sized DPC argument. It was sign-extended on the way in, and
    // cutting it back to 32 bits gives the same NTSTATUS.
    const auto status = static_cast<NTSTATUS>(reinterpret_cast<LONG_PTR>(argument1));
    const auto transferred = reinterpret_cast<ULONG_PTR>(argument2);
    // The data phase goes only after a packet that succeeded and only if there is data. A failed
    // packet falls through and resumes the owner with its status and 0 bytes transferred.
    if (link->phase == 0 && NT_SUCCESS(status) && link->dataLength) {
        link->phase = 1;
        StartTransfer(link, link->dataIn, link->data, link->dataLength);
        return;
    }
    link->transferred = link->phase == 1 ? transferred : 0;
    const ChainOwner owner = link->owner;
    // The owner is cleared before the call because the resumed chain usually starts its next
    // transaction inside it, which sets the owner anew; clearing it afterwards would lose that
    // next resume.
    link->owner = ChainOwner::None;
    if (owner == ChainOwner::Media) MediaResume(link->media, status, link->transferred);
    if (owner == ChainOwner::Card) CardResume(link->card, status, link->transferred);
}

}  // namespace

VOID InitializeLink(KV_LINK* link) {
    // A notification event stays signalled until it is cleared, which is why each synchronous call
    // clears it first. The link has just this one event, so synchronous calls must not overlap.
    KeInitializeEvent(&link->event, NotificationEvent, FALSE);
    KeInitializeDpc(&link->continuationDpc, ContinuationDpc, link);
    KeInitializeTimer(&link->timeoutTimer);
    KeInitializeDpc(&link->timeoutDpc, TimeoutDpc, link);
    InitializeListHead(&link->outstanding);
    KeInitializeSpinLock(&link->lock);
    link->count = 0;
}

NTSTATUS LinkIoctl(KV_LINK* link, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                   ULONG_PTR* information) {
    if (!link->functionDevice) return STATUS_NO_SUCH_DEVICE;
    IO_STATUS_BLOCK iosb{};
    KeClearEvent(&link->event);
    // TRUE makes this an internal device control request. The I/O manager signals the event and
    // fills iosb on completion, and the caller must be at PASSIVE_LEVEL.
    PIRP irp = IoBuildDeviceIoControlRequest(code, link->functionDevice, in, inLength, out, outLength, TRUE,
                                             &link->event, &iosb);
    if (!irp) return STATUS_NO_MEMORY;
    // The I/O manager frees the request and copies its buffered output back.
    const NTSTATUS status = WaitLimited(link, irp, IoCallDriver(link->functionDevice, irp), &iosb);
    if (information) *information = NT_SUCCESS(status) ? iosb.Information : 0;
    return status;
}

NTSTATUS LinkTransfer(KV_LINK* link, BOOLEAN in, PVOID buffer, ULONG length, ULONG_PTR* transferred) {
    if (!link->functionDevice) return STATUS_NO_SUCH_DEVICE;
    IO_STATUS_BLOCK iosb{};
    KeClearEvent(&link->event);
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(in ? IRP_MJ_READ : IRP_MJ_WRITE, link->functionDevice, buffer,
                                            length, &offset, &link->event, &iosb);
    if (!irp) return STATUS_NO_MEMORY;
    const NTSTATUS status = WaitLimited(link, irp, IoCallDriver(link->functionDevice, irp), &iosb);
    if (transferred) *transferred = NT_SUCCESS(status) ? iosb.Information : 0;
    return status;
}

VOID LinkTransact(KV_LINK* link, ChainOwner owner, PUCHAR packet, ULONG packetLength, PUCHAR data,
                  ULONG dataLength, BOOLEAN dataIn) {
    // All of this is read later by ContinuationDpc, so it is stored before anything is sent. The
    // link holds one transaction at a time, and the packet and data buffers must live until the
    // owner is resumed.
    link->owner = owner;
    link->data = data;
    link->dataLength = dataLength;
    link->dataIn = dataIn;
    link->transferred = 0;
    if (packetLength) {
        link->phase = 0;
        StartTransfer(link, FALSE, packet, packetLength);
    } else {
        // Without a packet the transaction starts in phase 1, so the continuation takes the first
        // completion as the data phase and reports its byte count.
        link->phase = 1;
        StartTransfer(link, dataIn, data, dataLength);
    }
}

VOID LinkIoctlAsync(KV_LINK* link, ChainOwner owner, ULONG code, PUCHAR buffer, ULONG inLength,
                    ULONG outLength) {
    link->owner = owner;
    link->data = nullptr;
    link->dataLength = 0;
    // Phase 1 with no data makes the continuation resume the owner directly and pass on the byte
    // count of the control request.
    link->phase = 1;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(link->functionDevice->StackSize), FALSE);
    if (!irp) {
        KeInsertQueueDpc(&link->continuationDpc,
                         reinterpret_cast<PVOID>(static_cast<LONG_PTR>(STATUS_INSUFFICIENT_RESOURCES)),
                         nullptr);
        return;
    }
    irp->RequestorMode = KernelMode;
    // The caller's buffer itself is the system buffer, for input and output alike. Nothing is
    // copied and LinkComplete does not free it, so it must be nonpaged and stay valid until the
    // owner resumes.
    irp->AssociatedIrp.SystemBuffer = buffer;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    Send(link, irp);
}

}  // namespace drivers::scsi::detail
