// The byte channel: reads from pipe B and writes to pipe A of interface 0, over the caller's MDL.
//
// The ordering rule: a command packet (a write of at most 64 bytes) is never followed on the wire directly by
// another command packet. commandInFlight says a command went out and nothing has followed it yet; a second
// command waits in heldWrite until a read or a long write has been submitted.
//
// Read and write dispatch run at PASSIVE_LEVEL or DISPATCH_LEVEL; completion and cancel at DISPATCH_LEVEL.
#include <algorithm>

#include "UsbPlayerInternal.h"

namespace drivers::usb::detail {

VOID PlayerLowerDevice::AbortRequests() {
    owner_.CancelHeldWrite();
    KUsbLowerDevice::AbortRequests();
}

NTSTATUS UsbPlayerDevice::Read(PIRP irp) {
    if (role != DeviceRole::Function) return CompleteTransfer(irp, STATUS_INVALID_DEVICE_REQUEST);
    return Transfer(irp, TRUE);
}

NTSTATUS UsbPlayerDevice::Write(PIRP irp) {
    if (role != DeviceRole::Function) return CompleteTransfer(irp, STATUS_INVALID_DEVICE_REQUEST);
    return Transfer(irp, FALSE);
}

NTSTATUS UsbPlayerDevice::CompleteTransfer(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Information = 0;
    return PnpComplete(irp, status);
}

NTSTATUS UsbPlayerDevice::Transfer(PIRP irp, BOOLEAN in) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    lastIoTime = now.QuadPart;

    if (Traits().handOverRefusesKernelIo && irp->RequestorMode == KernelMode) {
        // A refused transfer still ends the command it follows, or the next command would wait for a read
        // that never comes.
        if (userData.lockOut) {
            ReleaseCommand();
            return CompleteTransfer(irp, STATUS_DEVICE_BUSY);
        }
        if (InterlockedExchange(reinterpret_cast<LONG volatile*>(&userData.mediaChanged), 0)) {
            ReleaseCommand();
            return CompleteTransfer(irp, STATUS_GENERIC_NOT_MAPPED);
        }
    }

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = in ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    if (length == 0) return CompleteTransfer(irp, STATUS_SUCCESS);
    if (!irp->MdlAddress) return CompleteTransfer(irp, STATUS_INVALID_PARAMETER);

    KUsbPipe& pipe = in ? pipesB[0] : pipesA[0];
    length = std::min(length, pipe.MaximumTransferSize());
    auto* context =
        static_cast<TransferContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferContext), kPoolTag));
    PURB urb = context ? pipe.BuildBulkTransfer(irp->MdlAddress, length, in) : nullptr;
    if (!urb) {
        if (context) ExFreePool(context);
        return CompleteTransfer(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    *context = {urb, this};

    if (!in && length <= kCommandLength) return ShortWrite(irp, urb, context);
    NTSTATUS status = Submit(irp, urb, context);
    ReleaseCommand();
    return status;
}

NTSTATUS UsbPlayerDevice::Submit(PIRP irp, PURB urb, TransferContext* context) {
    return lower.SubmitUrb(irp, urb, TransferComplete, context);
}

NTSTATUS UsbPlayerDevice::ShortWrite(PIRP irp, PURB urb, TransferContext* context) {
    KIRQL irql;
    KeAcquireSpinLock(&heldWriteLock, &irql);
    if (!commandInFlight) {
        InterlockedExchange(&commandInFlight, 1);
        KeReleaseSpinLock(&heldWriteLock, irql);
        return Submit(irp, urb, context);
    }
    // One slot: a held command is never overwritten.
    if (heldWrite.irp) {
        KeReleaseSpinLock(&heldWriteLock, irql);
        ExFreePool(urb);
        ExFreePool(context);
        return CompleteTransfer(irp, STATUS_DEVICE_BUSY);
    }
    heldWrite = {irp, urb, context};
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, HeldWriteCancel);
    const bool cancelledAlready = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (cancelledAlready) heldWrite = {};
    KeReleaseSpinLock(&heldWriteLock, irql);
    if (cancelledAlready) {
        ExFreePool(urb);
        ExFreePool(context);
        CompleteTransfer(irp, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

VOID UsbPlayerDevice::ReleaseCommand() {
    KIRQL irql;
    KeAcquireSpinLock(&heldWriteLock, &irql);
    HeldWrite write;
    if (commandInFlight) {
        // A held write whose cancel routine is already running belongs to that routine.
        if (heldWrite.irp && IoSetCancelRoutine(heldWrite.irp, nullptr)) {
            write = heldWrite;
            heldWrite = {};
        } else {
            InterlockedExchange(&commandInFlight, 0);
        }
    }
    KeReleaseSpinLock(&heldWriteLock, irql);
    // The released write is a command itself, so commandInFlight stays set. The bus driver completes the
    // request whatever it returns.
    if (write.irp) Submit(write.irp, write.urb, write.context);
}

VOID UsbPlayerDevice::CancelHeldWrite(PFILE_OBJECT onlyFrom) {
    KIRQL irql;
    KeAcquireSpinLock(&heldWriteLock, &irql);
    HeldWrite held;
    if (heldWrite.irp && (!onlyFrom || IoGetCurrentIrpStackLocation(heldWrite.irp)->FileObject == onlyFrom) &&
        IoSetCancelRoutine(heldWrite.irp, nullptr)) {
        held = heldWrite;
        heldWrite = {};
    }
    KeReleaseSpinLock(&heldWriteLock, irql);
    if (!held.irp) return;
    ExFreePool(held.urb);
    ExFreePool(held.context);
    CompleteTransfer(held.irp, STATUS_CANCELLED);
}

VOID HeldWriteCancel(PDEVICE_OBJECT deviceObject, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* device = static_cast<UsbPlayerDevice*>(KDevice::FromDeviceObject(deviceObject));
    KIRQL irql;
    KeAcquireSpinLock(&device->heldWriteLock, &irql);
    HeldWrite held;
    if (device->heldWrite.irp == irp) {
        held = device->heldWrite;
        device->heldWrite = {};
    }
    KeReleaseSpinLock(&device->heldWriteLock, irql);
    if (held.irp != irp) return;
    ExFreePool(held.urb);
    ExFreePool(held.context);
    irp->IoStatus.Information = 0;
    device->PnpComplete(irp, STATUS_CANCELLED);
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID contextPointer) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    auto* context = static_cast<TransferContext*>(contextPointer);
    irp->IoStatus.Information =
        NT_SUCCESS(irp->IoStatus.Status) ? context->urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    UsbPlayerDevice* device = context->device;
    ExFreePool(context->urb);
    ExFreePool(context);
    device->DecrementOutstandingRequestCount();
    return STATUS_SUCCESS;
}

}  // namespace drivers::usb::detail
