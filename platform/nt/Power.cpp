// The power manager: system power transitions and the Po* routines drivers call.

#include <algorithm>

#include "KernelInternal.h"

using namespace nt;

namespace {

// Working and any other state not listed give PowerActionNone, so the IRPs that SendPower sends on
// resume carry no shutdown action.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE state) {
    switch (state) {
        case PowerSystemSleeping1:
        case PowerSystemSleeping2:
        case PowerSystemSleeping3: return PowerActionSleep;
        case PowerSystemHibernate: return PowerActionHibernate;
        case PowerSystemShutdown: return PowerActionShutdown;
        default: return PowerActionNone;
    }
}

// The enum value is one higher than the S number: PowerSystemSleeping1 is 2 and gives "S1",
// PowerSystemHibernate is 5 and gives "S4". Shutdown and anything above it give "S5".
std::string StateName(SYSTEM_POWER_STATE state) {
    return state == PowerSystemWorking ? "S0" : state >= PowerSystemShutdown ? "S5" : "S" + std::to_string(state - 1);
}

}  // namespace

// Sends one system power IRP to the top of the node's device stack and waits for the answer.
// Allocation failure is logged and returned like a driver's own refusal.
NTSTATUS Kernel::Impl::SendPower(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = NewIrp(top->StackSize, IrpOrigin::Manager);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        // A stack in which no driver sets a status therefore answers "not supported" instead of
        // appearing to succeed.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = minor;
        stack->Parameters.Power.Type = SystemPowerState;
        stack->Parameters.Power.State.SystemState = state;
        stack->Parameters.Power.ShutdownType = ActionFor(state);
        status = SendAndWait(top, irp, nullptr);
    }
    // The reference from IoGetAttachedDeviceReference must last until SendAndWait is done with the
    // device.
    ObDereferenceObject(top);
    Log(node, MinorFunctionName(IRP_MJ_POWER, minor) + " " + StateName(state), status);
    return status;
}

// Going down takes two passes, a query that drivers may refuse and then the set. Returning to
// working is a single set pass without a query.
NTSTATUS Kernel::Impl::SystemPowerTransition(SYSTEM_POWER_STATE state) {
    std::vector<DeviceNode*> order;  // children before parents
    for (DeviceNode* n : Subtree(root, true)) {
        if (!n->isRoot && n->info.state == DeviceState::Started) order.push_back(n);
    }
    if (state == PowerSystemWorking) {
        // Reversed order powers parents first: if order holds disk then bus, the bus gets its IRP
        // before the disk that depends on it.
        for (auto it = order.rbegin(); it != order.rend(); ++it) SendPower(*it, IRP_MN_SET_POWER, state);
        systemPower = state;
        return STATUS_SUCCESS;
    }
    // All queries come before the first set. One refusal ends the transition with no set-power IRP
    // sent and systemPower unchanged.
    for (DeviceNode* n : order) {
        NTSTATUS s = SendPower(n, IRP_MN_QUERY_POWER, state);
        if (!NT_SUCCESS(s)) {
            system.DebugOutput("POWER: " + n->info.instancePath + " refused " + StateName(state) + "\n");
            return s;
        }
    }
    for (DeviceNode* n : order) SendPower(n, IRP_MN_SET_POWER, state);
    systemPower = state;
    return STATUS_SUCCESS;
}

NTSTATUS Kernel::SetSystemPower(SYSTEM_POWER_STATE state) {
    NTSTATUS result = STATUS_SUCCESS;
    // The lambda writes to a local by reference, so the return value is right only because the
    // worker finishes before RunOnPnpWorker returns.
    impl_->RunOnPnpWorker([&] { result = impl_->SystemPowerTransition(state); });
    return result;
}

SYSTEM_POWER_STATE Kernel::SystemPower() const { return impl_->systemPower; }

DEVICE_POWER_STATE Kernel::DevicePowerState(PDEVICE_OBJECT device) const {
    DeviceRecord* r = impl_->LiveRecord(device);
    return r ? r->power : PowerDeviceUnspecified;
}

// Only records the state and hands back the one it replaces; no IRP is sent. The caller must read
// the union member that matches Type, since only that one is filled.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    K().RequireIrql(DISPATCH_LEVEL, "PoSetPowerState");
    DeviceRecord* r = Kernel::Impl::RecordOf(DeviceObject);
    POWER_STATE previous;
    if (Type == DevicePowerState) {
        previous.DeviceState = r->power;
        r->power = State.DeviceState;
    } else {
        previous.SystemState = r->systemPower;
        r->systemPower = State.SystemState;
    }
    return previous;
}

// Once the IRP is sent the result is STATUS_PENDING, even if the stack has already completed it.
// The real outcome reaches the requester through CompletionFunction.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    Kernel::Impl& k = K();
    k.RequireIrql(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = k.NewIrp(top->StackSize, IrpOrigin::Manager);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // Wait-wake has its own parameter layout and carries a system state; the other two minors
    // carry a device state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // Taken now because another driver may be current when the IRP completes; DriverScope then
    // runs the callback as the requester.
    DriverRecord* requester = k.CurrentDriver();
    // The callback gets a pointer into the IRP, so it must run before FreeIrp. The reference on
    // top is dropped last.
    k.RecordOf(irp)->finalize = [&k, DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context,
                                 requester](PIRP done) {
        if (CompletionFunction) {
            DriverScope scope(k, requester);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &done->IoStatus);
        }
        k.FreeIrp(done);
        ObDereferenceObject(top);
    };
    // Stored before the call, because the IRP may complete and be freed inside PoCallDriver.
    if (Irp) *Irp = irp;
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

VOID NTAPI PoStartNextPowerIrp(PIRP) {}

// Completes power IRPs itself. Set and query succeed; other minors keep the status already in the
// IRP.
NTSTATUS nt::RootDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        // Only a device state is recorded here; a system set-power IRP succeeds without changing
        // the record.
        if (stack->Parameters.Power.Type == DevicePowerState) PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    // The status must be in the IRP before completion, and the local copy is returned because the
    // IRP may be gone afterwards.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
