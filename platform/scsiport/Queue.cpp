// The request queue and the miniport's side of the port: one request at a time, each call into the
// miniport at DISPATCH_LEVEL under the adapter's lock, completions finished after the lock is dropped.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "ScsiPortInternal.h"

namespace scsiport::detail {

namespace {

KDEFERRED_ROUTINE HwTimerDpc;
KDEFERRED_ROUTINE TickDpc;
KDEFERRED_ROUTINE RetryDpc;

// Takes what the miniport completed while the lock was held. Caller holds the lock.
VOID TakeCompleted(AdapterExtension* a, LIST_ENTRY* into) {
    // `into` is initialised here, so callers may pass an uninitialised list head. Completion order
    // is kept.
    InitializeListHead(into);
    while (!IsListEmpty(&a->completed)) InsertTailList(into, RemoveHeadList(&a->completed));
}

// Ends a request according to its kind. The caller must not use `r` afterwards: it may be freed,
// or its stack frame may be gone.
VOID Deliver(PortRequest* r) {
    switch (r->kind) {
        case RequestKind::Irp: {
            PIRP irp = r->irp;
            PSCSI_REQUEST_BLOCK srb = r->srb;
            irp->IoStatus.Status = SrbStatusToNtStatus(srb);
            // Both IoStatus fields are filled while the SRB can still be read. A failed request
            // reports 0 bytes, whatever the SRB's length says.
            irp->IoStatus.Information = NT_SUCCESS(irp->IoStatus.Status) ? srb->DataTransferLength : 0;
            // `irp` was copied to a local because `r` goes first. After IoCompleteRequest neither
            // the IRP nor its SRB may be touched.
            ExFreePool(r);
            IoCompleteRequest(irp, IO_DISK_INCREMENT);
            return;
        }
        case RequestKind::PassThrough:
            FinishPassThrough(r);  // frees r
            return;
        case RequestKind::Internal:
            // The request lives on the waiting thread's stack in RunInternalSrb, so setting the
            // event must be the last use of `r`.
            if (r->event) KeSetEvent(r->event, IO_NO_INCREMENT, FALSE);
            return;
        // Finish frees sense requests itself and delivers the original instead, so none arrives
        // here.
        case RequestKind::Sense:
            break;
    }
}

// True when the target reported a check condition but nobody has fetched the sense data yet.
// Excluding Sense requests keeps a failed REQUEST SENSE from triggering another one.
BOOLEAN NeedsSense(const PortRequest* r) {
    const SCSI_REQUEST_BLOCK* srb = r->srb;
    return r->kind != RequestKind::Sense && SRB_STATUS(srb->SrbStatus) == SRB_STATUS_ERROR &&
           srb->ScsiStatus == SCSISTAT_CHECK_CONDITION && !(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) &&
           srb->SenseInfoBuffer && srb->SenseInfoBufferLength &&
           !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE);
}

// A completed request: sense, a retry, or its delivery. No lock held.
VOID Finish(AdapterExtension* a, PortRequest* r) {
    PSCSI_REQUEST_BLOCK srb = r->srb;
    if (r->kind == RequestKind::Sense) {
        PortRequest* original = r->senseFor;
        // An overrun counts as success because a target may return fewer sense bytes than the
        // buffer holds. If the sense request failed, the original is still delivered, with its
        // error but without the autosense flag.
        if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS ||
            SRB_STATUS(srb->SrbStatus) == SRB_STATUS_DATA_OVERRUN) {
            original->srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
            original->srb->SenseInfoBufferLength = static_cast<UCHAR>(srb->DataTransferLength);
        }
        ExFreePool(r);
        Deliver(original);
        return;
    }
    // Up to 100 retries at 100 ms spacing give a busy device roughly 10 seconds. There is a single
    // retry slot; if another request holds it, this one is delivered with its busy status.
    if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_BUSY && r->busyRetries < kMaxBusyRetries && !a->stopping) {
        ++r->busyRetries;
        KIRQL irql;
        KeAcquireSpinLock(&a->lock, &irql);
        const bool slotFree = a->retry == nullptr;
        if (slotFree) a->retry = r;
        KeReleaseSpinLock(&a->lock, irql);
        if (slotFree) {
            LARGE_INTEGER due;
            // A negative due time is relative, in 100 ns units: -10000 * 100 = -1,000,000, which
            // is 100 ms.
            due.QuadPart = -10000LL * kBusyRetryMilliseconds;
            KeSetTimer(&a->retryTimer, due, &a->retryDpc);
            return;
        }
    }
    if (NeedsSense(r) && !a->stopping) {
        auto* s =
            static_cast<PortRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortRequest), kPoolTag));
        // Without memory for the sense request, the original is delivered with its error and no
        // sense data.
        if (s) {
            // Pool memory is raw; constructing in place applies the member initialisers.
            new (s) PortRequest();
            s->kind = RequestKind::Sense;
            s->senseFor = r;
            s->owned = TRUE;
            SCSI_REQUEST_BLOCK& q = s->ownSrb;
            q.Length = sizeof q;
            q.Function = SRB_FUNCTION_EXECUTE_SCSI;
            q.PathId = srb->PathId;
            q.TargetId = srb->TargetId;
            q.Lun = srb->Lun;
            q.CdbLength = CDB6GENERIC_LENGTH;
            q.Cdb[0] = SCSIOP_REQUEST_SENSE;
            q.Cdb[4] = srb->SenseInfoBufferLength;
            q.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE;
            // The sense bytes go straight into the original's buffer, so nothing needs copying
            // when this request completes. The original stays alive through `senseFor` until then.
            q.DataBuffer = srb->SenseInfoBuffer;
            q.DataTransferLength = srb->SenseInfoBufferLength;
            q.TimeOutValue = srb->TimeOutValue;
            q.OriginalRequest = srb->OriginalRequest;
            s->srb = &q;
            // Queued at the head because a later command to the same unit could replace the
            // pending sense data. The call may run the request to its end, so neither `s` nor `r`
            // may be used after it.
            QueueRequest(a, s, TRUE);
            return;
        }
    }
    Deliver(r);
}

// Starts the next request when the miniport is free, then finishes what completed. No lock held.
VOID RunQueue(AdapterExtension* a) {
    // Each pass starts at most one request and finishes what has completed; the loop ends after a
    // pass that did neither. With two queued requests and a miniport that completes each inside
    // HwStartIo and asks for the next, pass one handles the first, pass two the second, and pass
    // three returns.
    for (;;) {
        LIST_ENTRY done;
        KIRQL irql;
        KeAcquireSpinLock(&a->lock, &irql);
        bool started = false;
        // Two separate conditions: the previous request has completed, and the miniport has asked
        // for another. They may come true in either order.
        if (!a->active && a->readyForNext && a->started && !a->stopping && !IsListEmpty(&a->queue)) {
            auto* r = CONTAINING_RECORD(RemoveHeadList(&a->queue), PortRequest, entry);
            // Must be set before HwStartIo, since the miniport may complete the request inside
            // that call and CompleteLocked recognises it only through `active`.
            a->active = r;
            a->readyForNext = FALSE;
            const ULONG seconds = r->srb->TimeOutValue ? r->srb->TimeOutValue : kDefaultTimeOutSeconds;
            r->timeLeft = static_cast<LONG>(seconds);
            r->srb->SrbStatus = SRB_STATUS_PENDING;
            a->inMiniport = TRUE;
            a->driver->init.HwStartIo(a->hw, r->srb);
            a->inMiniport = FALSE;
            started = true;
        }
        TakeCompleted(a, &done);
        KeReleaseSpinLock(&a->lock, irql);
        bool finished = false;
        while (!IsListEmpty(&done)) {
            // Finish runs without the lock because it can take it again, directly for a busy retry
            // or through QueueRequest for sense.
            Finish(a, CONTAINING_RECORD(RemoveHeadList(&done), PortRequest, entry));
            finished = true;
        }
        if (!started && !finished) return;
    }
}

// Records a completion. Caller holds the lock.
VOID CompleteLocked(AdapterExtension* a, PSCSI_REQUEST_BLOCK srb) {
    // The abort SRB is never `active` and has no PortRequest, so only its flag is cleared. The
    // aborted request still needs its own completion.
    if (srb == &a->abortSrb) {
        a->abortOutstanding = FALSE;
        return;
    }
    // Only frees the active slot. The next request also waits for `readyForNext`, which a
    // NextRequest notification sets separately.
    if (a->active && a->active->srb == srb) {
        InsertTailList(&a->completed, &a->active->entry);
        a->active = nullptr;
    }
    // A completion of a request the port does not know (already completed) is dropped.
}

VOID HwTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<AdapterExtension*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    PHW_TIMER timer = a->hwTimer;
    // Cleared before the call, so that a routine which arms the timer again from inside keeps its
    // new setting.
    a->hwTimer = nullptr;
    if (timer && a->hw && a->started) {
        a->inMiniport = TRUE;
        timer(a->hw);
        a->inMiniport = FALSE;
    }
    KeReleaseSpinLockFromDpcLevel(&a->lock);
    RunQueue(a);
}

VOID RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<AdapterExtension*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    PortRequest* r = a->retry;
    // Emptying the slot under the lock decides ownership: either this DPC or FailQueued gets the
    // request, and the other finds null.
    a->retry = nullptr;
    KeReleaseSpinLockFromDpcLevel(&a->lock);
    if (r) QueueRequest(a, r, TRUE);
}

// Once a second: a request past its time-out gets an abort, and if that does not end it, a bus reset.
VOID TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<AdapterExtension*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    PortRequest* r = a->active;
    // Counts whole ticks. A 10 second request starts at 10, reaches 0 on the tenth tick and is
    // aborted; `timeLeft` is then 1, so the following tick resets the bus if the request is still
    // active.
    if (r && a->started && --r->timeLeft <= 0) {
        if (!r->aborted) {
            r->aborted = TRUE;
            r->timeLeft = 1;
            RtlZeroMemory(&a->abortSrb, sizeof a->abortSrb);
            a->abortSrb.Length = sizeof a->abortSrb;
            a->abortSrb.Function = SRB_FUNCTION_ABORT_COMMAND;
            a->abortSrb.PathId = r->srb->PathId;
            a->abortSrb.TargetId = r->srb->TargetId;
            a->abortSrb.Lun = r->srb->Lun;
            a->abortSrb.NextSrb = r->srb;
            a->abortOutstanding = TRUE;
            a->inMiniport = TRUE;
            // The abort bypasses the queue and is issued while the timed-out request is still
            // active; waiting for `readyForNext` could mean waiting for the very request that
            // hangs.
            a->driver->init.HwStartIo(a->hw, &a->abortSrb);
            a->inMiniport = FALSE;
        } else {
            a->inMiniport = TRUE;
            a->driver->init.HwResetBus(a->hw, r->srb->PathId);
            a->inMiniport = FALSE;
            // The miniport may already have completed the request during the reset. Only if it is
            // still active does the port end it with a time-out status.
            if (a->active == r) {
                r->srb->SrbStatus = SRB_STATUS_TIMEOUT;
                CompleteLocked(a, r->srb);
            }
            a->abortOutstanding = FALSE;
            // After a reset the port goes on; a miniport still busy says so per request.
            a->readyForNext = TRUE;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&a->lock);
    RunQueue(a);
}

}  // namespace

// Sets up only the lock, lists, timers and DPCs, and starts no timer. `active`, `retry`, `hwTimer`
// and the flags are left alone, so the extension must already be zeroed.
VOID InitializeQueue(AdapterExtension* a) {
    KeInitializeSpinLock(&a->lock);
    InitializeListHead(&a->queue);
    InitializeListHead(&a->completed);
    KeInitializeTimer(&a->hwTimerObject);
    KeInitializeDpc(&a->hwTimerDpc, HwTimerDpc, a);
    KeInitializeTimer(&a->tickTimer);
    KeInitializeDpc(&a->tickDpc, TickDpc, a);
    KeInitializeTimer(&a->retryTimer);
    KeInitializeDpc(&a->retryDpc, RetryDpc, a);
}

VOID QueueRequest(AdapterExtension* a, PortRequest* r, BOOLEAN atHead) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    // Checked under the lock that guards the queue, so once QuiesceAdapter has set `stopping`,
    // nothing can be queued behind its FailQueued call.
    if (a->stopping || !a->started) {
        KeReleaseSpinLock(&a->lock, irql);
        r->srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        // A refused request is finished in the caller's context, so `r` may be gone on return,
        // just as after a normal run.
        Finish(a, r);
        return;
    }
    if (atHead) {
        InsertHeadList(&a->queue, &r->entry);
    } else {
        InsertTailList(&a->queue, &r->entry);
    }
    KeReleaseSpinLock(&a->lock, irql);
    RunQueue(a);
}

UCHAR RunInternalSrb(AdapterExtension* a, PSCSI_REQUEST_BLOCK srb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PortRequest r;
    r.kind = RequestKind::Internal;
    r.srb = srb;
    r.event = &event;
    QueueRequest(a, &r, FALSE);
    // The wait has no time-out, so every path must end in Deliver. KernelMode keeps this stack,
    // which holds the event and the request, resident while waiting.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The raw status byte is returned, flag bits included; apply SRB_STATUS before comparing it.
    return srb->SrbStatus;
}

BOOLEAN InitializeMiniport(AdapterExtension* a) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    a->inMiniport = TRUE;
    BOOLEAN ok = a->driver->init.HwInitialize(a->hw);
    a->inMiniport = FALSE;
    // Lets the first request start without a NextRequest notification. `started` is not set here,
    // and until it is, QueueRequest refuses work.
    a->readyForNext = TRUE;
    KeReleaseSpinLock(&a->lock, irql);
    if (ok) {
        LARGE_INTEGER due;
        // -10,000,000 units of 100 ns is one second to the first tick; the period of 1000 is in
        // milliseconds.
        due.QuadPart = -10000000LL;
        KeSetTimerEx(&a->tickTimer, due, 1000, &a->tickDpc);
    }
    return ok;
}

// Fails waiting requests and the one parked for a busy retry, but leaves the active one alone.
// They move to a local list first because Finish must run without the lock. Unless the adapter is
// stopping, a busy status here would send requests back into the retry path.
VOID FailQueued(AdapterExtension* a, UCHAR srbStatus) {
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    while (!IsListEmpty(&a->queue)) InsertTailList(&failed, RemoveHeadList(&a->queue));
    PortRequest* retry = a->retry;
    a->retry = nullptr;
    KeReleaseSpinLock(&a->lock, irql);
    if (retry) {
        KeCancelTimer(&a->retryTimer);
        InsertTailList(&failed, &retry->entry);
    }
    while (!IsListEmpty(&failed)) {
        auto* r = CONTAINING_RECORD(RemoveHeadList(&failed), PortRequest, entry);
        r->srb->SrbStatus = srbStatus;
        Finish(a, r);
    }
}

VOID QuiesceAdapter(AdapterExtension* a) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    a->stopping = TRUE;
    KeReleaseSpinLock(&a->lock, irql);
    FailQueued(a, SRB_STATUS_NO_DEVICE);
    // The miniport's request ends by itself (every step of it is time-limited); its contexts may only go
    // once it has.
    for (int i = 0; i < 3000; ++i) {
        // Polls every 10 ms, 3000 times at most, so about 30 seconds. `started` stays TRUE and the
        // tick timer keeps running meanwhile, so a hanging request can still be aborted or reset.
        // A pending miniport timer counts as busy too, as its routine may be what advances the
        // request.
        KeAcquireSpinLock(&a->lock, &irql);
        const bool busy = a->active != nullptr || a->hwTimer != nullptr;
        KeReleaseSpinLock(&a->lock, irql);
        if (!busy) break;
        LARGE_INTEGER wait;
        wait.QuadPart = -100000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    KeCancelTimer(&a->tickTimer);
    KeCancelTimer(&a->hwTimerObject);
    KeCancelTimer(&a->retryTimer);
    // Cancelling a timer does not withdraw a DPC it has already queued, so those are removed
    // separately.
    KeRemoveQueueDpc(&a->tickDpc);
    KeRemoveQueueDpc(&a->hwTimerDpc);
    KeRemoveQueueDpc(&a->retryDpc);
    KeAcquireSpinLock(&a->lock, &irql);
    a->hwTimer = nullptr;
    PortRequest* stuck = a->active;
    // With `active` cleared, a late completion from the miniport no longer matches anything and is
    // dropped.
    a->active = nullptr;
    a->started = FALSE;
    KeReleaseSpinLock(&a->lock, irql);
    if (stuck) {
        stuck->srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        Finish(a, stuck);
    }
    // Catches a request that Finish parked in the retry slot after the first call; its timer is
    // cancelled, so nothing else would end it.
    FailQueued(a, SRB_STATUS_NO_DEVICE);
}

}  // namespace scsiport::detail

using namespace scsiport::detail;

// ---------------------------------------------------------------- services called by the miniport

VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
    AdapterExtension* a = AdapterOf(HwDeviceExtension);
    // The calling routine already runs under the adapter's lock, so no lock is taken here;
    // acquiring it again would deadlock.
    ASSERT(a->inMiniport);
    va_list args;
    va_start(args, HwDeviceExtension);
    switch (NotificationType) {
        case RequestComplete:
            // Only records the completion; RunQueue finishes it after the miniport returns. The
            // miniport must have set SrbStatus beforehand.
            CompleteLocked(a, va_arg(args, PSCSI_REQUEST_BLOCK));
            break;
        // Both mean the same here, as the port runs one request per adapter; the address passed
        // with NextLuRequest is not read.
        case NextRequest:
        case NextLuRequest:
            a->readyForNext = TRUE;
            break;
        case RequestTimerCall: {
            auto timer = va_arg(args, PHW_TIMER);
            const ULONG microseconds = va_arg(args, ULONG);
            if (!timer || microseconds == 0) {
                // Clearing the routine also disarms a DPC that is already queued, since HwTimerDpc
                // does nothing with a null routine.
                a->hwTimer = nullptr;
                KeCancelTimer(&a->hwTimerObject);
                break;
            }
            a->hwTimer = timer;
            LARGE_INTEGER due;
            // Microseconds become 100 ns units: 500 gives -5000. There is one timer per adapter,
            // so a new call replaces a pending one.
            due.QuadPart = -10LL * microseconds;
            KeSetTimer(&a->hwTimerObject, due, &a->hwTimerDpc);
            break;
        }
        case ResetDetected:
        case BusChangeDetected:
        case CallDisableInterrupts:
        case CallEnableInterrupts:
            break;
    }
    va_end(args);
}

VOID ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                             UCHAR SrbStatus) {
    AdapterExtension* a = AdapterOf(HwDeviceExtension);
    ASSERT(a->inMiniport);
    auto matches = [&](const SCSI_REQUEST_BLOCK* srb) {
        return (PathId == SP_UNTAGGED_ALL || srb->PathId == PathId) &&
               (TargetId == SP_UNTAGGED_ALL || srb->TargetId == TargetId) &&
               (Lun == SP_UNTAGGED_ALL || srb->Lun == Lun);
    };
    // An outstanding abort and the active request are tested separately, so one call can end both.
    // Queued requests are not affected.
    if (a->abortOutstanding && matches(&a->abortSrb)) {
        a->abortSrb.SrbStatus = SrbStatus;
        a->abortOutstanding = FALSE;
    }
    if (a->active && matches(a->active->srb)) {
        a->active->srb->SrbStatus = SrbStatus;
        CompleteLocked(a, a->active->srb);
    }
}

VOID ScsiPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId,
                      UCHAR Lun, ULONG ErrorCode, ULONG UniqueId) {
    AdapterExtension* a = AdapterOf(HwDeviceExtension);
    // The packet already contains one dump word; three more make the four that DumpDataSize
    // states.
    constexpr UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + 3 * sizeof(ULONG);
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(a->self, size));
    if (!entry) return;
    // The port's own event code; the miniport's code and the address go into the dump.
    entry->ErrorCode = static_cast<NTSTATUS>(0xC0040004L);  // IO_ERR_CONTROLLER_ERROR
    entry->UniqueErrorValue = UniqueId;
    entry->FinalStatus = Srb ? SrbStatusToNtStatus(Srb) : STATUS_SUCCESS;
    entry->DumpDataSize = 4 * sizeof(ULONG);
    entry->DumpData[0] = ErrorCode;
    // Packs the address as path, target and unit bytes: path 0, target 3, unit 0 gives 0x00000300.
    ULONG address = (ULONG(PathId) << 16) | (ULONG(TargetId) << 8) | Lun;
    RtlCopyMemory(reinterpret_cast<PUCHAR>(entry->DumpData) + sizeof(ULONG), &address, sizeof address);
    IoWriteErrorLogEntry(entry);
}

PVOID ScsiPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
    AdapterExtension* a = AdapterOf(HwDeviceExtension);
    // Only path 0 and unit 0 exist, with targets 0 to 7. The result can also be null for a valid
    // address whose extension has not been set.
    if (PathId != 0 || Lun != 0 || TargetId >= kMaxTargets) return nullptr;
    return a->units[TargetId].hwExtension;
}

VOID ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) {
    RtlMoveMemory(WriteBuffer, ReadBuffer, Length);
}

VOID ScsiPortStallExecution(ULONG Delay) { KeStallExecutionProcessor(Delay); }

ULONG ScsiPortConvertPhysicalAddressToUlong(SCSI_PHYSICAL_ADDRESS Address) {
    // Keeps the low 32 bits only: 0x100001000 becomes 0x1000.
    return static_cast<ULONG>(Address.QuadPart);
}

SCSI_PHYSICAL_ADDRESS ScsiPortConvertUlongToPhysicalAddress(ULONG_PTR UlongAddress) {
    SCSI_PHYSICAL_ADDRESS a;
    a.QuadPart = static_cast<LONGLONG>(UlongAddress);
    return a;
}

PVOID ScsiPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, SCSI_PHYSICAL_ADDRESS IoAddress, ULONG, BOOLEAN) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(IoAddress.QuadPart));
}

// Nothing to release, because ScsiPortGetDeviceBase maps nothing and returns the address itself.
VOID ScsiPortFreeDeviceBase(PVOID, PVOID) {}

VOID ScsiDebugPrint(ULONG, PCCHAR DebugMessage, ...) {
    char text[512];
    va_list args;
    va_start(args, DebugMessage);
    // Longer messages are cut to 511 characters plus the terminator.
    std::vsnprintf(text, sizeof text, DebugMessage, args);
    va_end(args);
    // Printed through "%s" so that percent signs in the finished text are not taken as format
    // directives.
    DbgPrint("%s", text);
}
