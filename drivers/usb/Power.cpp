// Power: the function device tells the miniport about system power changes through its registered callback;
// the adapter device answers its own power requests. All at PASSIVE_LEVEL (the devices are power-pageable).
#include "UsbPlayerInternal.h"

namespace drivers::usb::detail {

namespace {

// Just over one second: the adapter refuses to sleep while the player was busy this recently.
constexpr LONGLONG kQuietTime = 10'000'001;

}  // namespace

NTSTATUS UsbPlayerDevice::Power(PIRP irp) {
    if (role == DeviceRole::Adapter) return AdapterPower(irp);
    return KPnpDevice::Power(irp);
}

VOID UsbPlayerDevice::NotifyMiniport(DEVICE_POWER_STATE state) {
    PKV_POWER_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    if (adapter) {
        callback = reinterpret_cast<PKV_POWER_CALLBACK>(adapter->registration[1]);
        context = reinterpret_cast<PVOID>(adapter->registration[2]);
    }
    if (callback) callback(context, state);
    lastNotifiedPowerState = state;
}

NTSTATUS UsbPlayerDevice::OnQueryPower(PIRP irp) {
    auto& power = IoGetCurrentIrpStackLocation(irp)->Parameters.Power;
    if (!Traits().hasAdapter || power.Type != SystemPowerState) return STATUS_SUCCESS;
    DEVICE_POWER_STATE state = DetermineNewDevicePowerState(power.State.SystemState);
    // Less power than the miniport was last told of: it hears it before the system goes down.
    if (static_cast<ULONG>(state) > lastNotifiedPowerState) NotifyMiniport(state);
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::OnSetPower(PIRP irp) {
    auto& power = IoGetCurrentIrpStackLocation(irp)->Parameters.Power;
    if (!Traits().hasAdapter || power.Type != SystemPowerState) return STATUS_SUCCESS;
    DEVICE_POWER_STATE state = DetermineNewDevicePowerState(power.State.SystemState);
    if (static_cast<ULONG>(state) < lastNotifiedPowerState) NotifyMiniport(state);
    return STATUS_SUCCESS;
}

NTSTATUS UsbPlayerDevice::AdapterPower(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_POWER: {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            const LONGLONG last = parent ? parent->lastIoTime : 0;
            if (now.QuadPart < last || now.QuadPart - last < kQuietTime) status = STATUS_UNSUCCESSFUL;
            break;
        }
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState)
                SetPowerState(stack->Parameters.Power.State.DeviceState);
            break;
        default:
            break;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace drivers::usb::detail
