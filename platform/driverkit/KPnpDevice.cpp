// Dispatch routes run at PASSIVE_LEVEL, except read, write and internal device control, which may come at
// DISPATCH_LEVEL; the kit takes its device mutex only on the PASSIVE_LEVEL paths (create, close, PnP).
#include "KPnpDevice.h"

// The device object under construction on this thread. KDevice's constructor copies it into
// device_, so constructors of derived classes can already call DeviceObject(). Being thread-local,
// it keeps two threads that construct devices at once from mixing up their objects.
thread_local PDEVICE_OBJECT KDevice::constructing_ = nullptr;

// ---------------------------------------------------------------- KDevice

KDevice::KDevice() : device_(constructing_) {}

KDevice::~KDevice() = default;

// Either everything is made or nothing is left: when the symbolic link fails, the device object
// just created is deleted again. *link is filled only once the link exists, so an empty string
// later tells Destroy that there is no link to delete.
NTSTATUS KDevice::MakeDeviceObject(PDRIVER_OBJECT driver, const KUnitizedName* name, size_t extensionSize,
                                   ULONG deviceType, ULONG characteristics, BOOLEAN exclusive, ULONG flags,
                                   PDEVICE_OBJECT* object, std::u16string* link) {
    std::u16string deviceName = name ? name->DeviceName() : std::u16string();
    UNICODE_STRING nameString;
    // nameString only points into deviceName, which therefore has to live until both the device
    // and its link have been created.
    RtlInitUnicodeString(&nameString, deviceName.c_str());
    NTSTATUS status = IoCreateDevice(driver, static_cast<ULONG>(extensionSize), name ? &nameString : nullptr,
                                     deviceType, characteristics, exclusive, object);
    if (!NT_SUCCESS(status)) return status;
    if (name) {
        std::u16string linkName = name->LinkName();
        UNICODE_STRING linkString;
        RtlInitUnicodeString(&linkString, linkName.c_str());
        status = IoCreateSymbolicLink(&linkString, &nameString);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(*object);
            *object = nullptr;
            return status;
        }
        *link = linkName;
    }
    (*object)->Flags |= flags;
    return STATUS_SUCCESS;
}

// Runs after the constructor. Until then the slot holds null, because IoCreateDevice zeroes the
// extension, and a request arriving early ends with STATUS_INVALID_DEVICE_REQUEST. The address
// stored is that of the KDevice base, which is what FromDeviceObject reads back.
VOID KDevice::Bind(PDEVICE_OBJECT object, KDevice* device, std::u16string link) {
    *static_cast<KDevice**>(object->DeviceExtension) = device;
    device->link_ = std::move(link);
}

// Takes the first pointer of the extension at face value, so the object must have been made by
// Construct. The result is null before Bind and after Destroy has cleared the slot.
KDevice* KDevice::FromDeviceObject(PDEVICE_OBJECT object) {
    if (!object || !object->DeviceExtension) return nullptr;
    return *static_cast<KDevice**>(object->DeviceExtension);
}

VOID KDevice::Destroy(KDevice* device) {
    PDEVICE_OBJECT object = device->device_;
    // The link name and the object pointer are taken out first, since both members die with the
    // destructor. The memory itself belongs to the extension and goes with IoDeleteDevice, which
    // is why the destructor is called directly and not through delete.
    std::u16string link = std::move(device->link_);
    device->~KDevice();
    *static_cast<KDevice**>(object->DeviceExtension) = nullptr;
    if (!link.empty()) {
        UNICODE_STRING linkString;
        RtlInitUnicodeString(&linkString, link.c_str());
        IoDeleteSymbolicLink(&linkString);
    }
    IoDeleteDevice(object);
}

NTSTATUS KDevice::CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the argument and not irp->IoStatus.Status, because the request may be freed as soon
    // as it is completed.
    return status;
}

NTSTATUS KDevice::Dispatch(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
            return Create(irp);
        case IRP_MJ_CLOSE:
            return Close(irp);
        case IRP_MJ_CLEANUP:
            return CleanUp(irp);
        case IRP_MJ_READ:
            return Read(irp);
        case IRP_MJ_WRITE:
            return Write(irp);
        case IRP_MJ_DEVICE_CONTROL:
            return DeviceControl(irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return InternalDeviceControl(irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return SystemControl(irp);
        case IRP_MJ_PNP:
            return Pnp(irp);
        case IRP_MJ_POWER:
            return Power(irp);
        default:
            return DefaultDispatch(irp);
    }
}

NTSTATUS KDevice::Create(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::Close(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::CleanUp(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::Read(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::Write(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::DeviceControl(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::InternalDeviceControl(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::SystemControl(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::Pnp(PIRP irp) { return NotImplemented(irp); }
NTSTATUS KDevice::Power(PIRP irp) {
    // The power manager holds back the next power request until this call, so it is made even for
    // a request that is refused.
    PoStartNextPowerIrp(irp);
    return NotImplemented(irp);
}
NTSTATUS KDevice::DefaultDispatch(PIRP irp) { return NotImplemented(irp); }

// ---------------------------------------------------------------- KPnpDevice

KPnpDevice::KPnpDevice(PDEVICE_OBJECT physicalDevice) : physicalDevice_(physicalDevice) {
    // Starts signalled because nothing is outstanding yet; a removal that meets no requests then
    // passes its wait at once.
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    KeInitializeMutex(&mutex_, 0);
    // Until ReadCapabilities succeeds the DeviceState table is all zero, that is
    // PowerDeviceUnspecified, so DetermineNewDevicePowerState answers with the current state.
    capabilities_.Size = sizeof capabilities_;
    capabilities_.Version = 1;
    capabilities_.Address = capabilities_.UINumber = 0xFFFFFFFF;
}

KPnpDevice::~KPnpDevice() = default;

// Only the step from 0 to 1 clears idle_, and only the step from 1 to 0 sets it. With two requests
// out the count goes 1, 2, 1, 0 and the event changes twice.
LONG KPnpDevice::IncrementOutstandingRequestCount() {
    LONG n = InterlockedIncrement(&outstanding_);
    if (n == 1) KeClearEvent(&idle_);
    return n;
}

// Removal waits for idle_ without a timeout, so a counted request has to be uncounted exactly
// once. One left out would hold the removal up for good.
LONG KPnpDevice::DecrementOutstandingRequestCount() {
    LONG n = InterlockedDecrement(&outstanding_);
    if (n == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    return n;
}

namespace {
// Tells whether Dispatch counted the request. It must match the two major functions Dispatch hands
// over before counting; otherwise the count would drift.
bool Counted(PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    return major != IRP_MJ_PNP && major != IRP_MJ_POWER;
}
}  // namespace

NTSTATUS KPnpDevice::PnpComplete(PIRP irp, NTSTATUS status, CCHAR boost) {
    // Read before the request is completed, because its stack location may be gone afterwards.
    bool counted = Counted(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, boost);
    if (counted) DecrementOutstandingRequestCount();
    return status;
}

NTSTATUS KPnpDevice::PassDown(PIRP irp) {
    // Asked before the stack location is skipped and the request leaves this driver. The request
    // is uncounted as soon as the call below returns, even if it is still pending there.
    bool counted = Counted(irp);
    NTSTATUS status;
    if (lower_ && lower_->IsAttached()) {
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower_->TopOfStack(), irp);
    } else {
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    if (counted) DecrementOutstandingRequestCount();
    return status;
}

VOID KPnpDevice::SetPowerState(DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    PoSetPowerState(DeviceObject(), DevicePowerState, s);
    power_ = state;
}

DEVICE_POWER_STATE KPnpDevice::DetermineNewDevicePowerState(SYSTEM_POWER_STATE state) const {
    // Keeps the index inside the DeviceState table. If the entry for PowerSystemSleeping3 is
    // PowerDeviceD3, the answer is D3; if it is PowerDeviceUnspecified, the answer is power_.
    if (state < PowerSystemUnspecified || state >= PowerSystemMaximum) return power_;
    DEVICE_POWER_STATE d = capabilities_.DeviceState[state];
    return (d >= PowerDeviceD0 && d <= PowerDeviceD3) ? d : power_;
}

// PnP and power requests go first and uncounted, so they still get through during removal and a
// query does not find the device busy on its own account. Other requests are counted before their
// handler runs, and the handler then has to end the count.
NTSTATUS KPnpDevice::Dispatch(PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_PNP) return Pnp(irp);
    if (major == IRP_MJ_POWER) return Power(irp);
    // A handle can always be closed; anything else waits for no device that is going away.
    if (IsRemoving() && major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP) {
        // CompleteRequest and not PnpComplete, because the request has not been counted yet.
        return CompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    IncrementOutstandingRequestCount();
    // power_ stays PowerDeviceUnspecified until the first SetPowerState, and no power-up is
    // requested during that time.
    if (policies_.powerUpForIncomingRequest && power_ != PowerDeviceD0 && power_ != PowerDeviceUnspecified &&
        physicalDevice_) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoRequestPowerIrp(physicalDevice_, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr);
    }
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) {
        KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = major == IRP_MJ_CREATE ? Create(irp) : Close(irp);
        // Only a create that succeeded adds a handle. The test for zero on close keeps the
        // unsigned count from wrapping around.
        if (major == IRP_MJ_CREATE && NT_SUCCESS(status)) ++openHandles_;
        if (major == IRP_MJ_CLOSE && openHandles_ > 0) --openHandles_;
        KeReleaseMutex(&mutex_, FALSE);
        return status;
    }
    return KDevice::Dispatch(irp);
}

NTSTATUS KPnpDevice::ForwardPnp(PIRP irp) {
    if (lower_ && lower_->IsAttached()) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower_->TopOfStack(), irp);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID KPnpDevice::ReadCapabilities() {
    PDEVICE_OBJECT top = lower_->TopOfStack();
    // The request is the kit's own and has no stack location for this device, only those for the
    // stack below. Hence the next location is filled in directly and CallWaitComplete is told not
    // to copy the current one.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return;
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    // A PnP request starts out as not supported; drivers that do not handle it leave that status
    // alone, so NT_SUCCESS proves that somebody answered. On failure capabilities_ keeps its
    // earlier contents.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (NT_SUCCESS(lower_->CallWaitComplete(irp, FALSE))) capabilities_ = caps;
    IoFreeIrp(irp);
}

NTSTATUS KPnpDevice::Pnp(PIRP irp) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    // PnpLocked only asks for the destruction. The mutex lives inside this object, so it has to be
    // released before Destroy ends the object; after that only the local status may be used.
    bool destroy = false;
    NTSTATUS status = PnpLocked(irp, &destroy);
    KeReleaseMutex(&mutex_, FALSE);
    if (destroy) Destroy(this);
    return status;
}

NTSTATUS KPnpDevice::PnpLocked(PIRP irp, bool* destroy) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool below = lower_ && lower_->IsAttached();
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The stack below has to start first, so that OnStartDevice finds a working device.
            // The wait keeps the request in this driver's hands, and it is completed here with the
            // Information left from below. If any step fails, state_ stays as it was.
            NTSTATUS status = below ? lower_->CallWaitComplete(irp) : STATUS_SUCCESS;
            if (NT_SUCCESS(status) && below && policies_.readCapabilitiesAtStart) ReadCapabilities();
            if (NT_SUCCESS(status)) status = OnStartDevice(irp);
            if (NT_SUCCESS(status)) state_ = KPnpState::Started;
            return CompleteRequest(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            bool stop = stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE;
            // The policies are checked before the hook, so a busy device refuses without the
            // derived class being asked.
            if ((policies_.failQueriesIfBusy && outstanding_ > 0) ||
                (policies_.failQueriesIfOpenHandles && openHandles_ > 0)) {
                return CompleteRequest(irp, STATUS_DEVICE_BUSY);
            }
            NTSTATUS status = stop ? OnQueryStopDevice(irp) : OnQueryRemoveDevice(irp);
            if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
            // Remembered for a cancel: a started device goes to StopPending here and returns to
            // Started when the query is cancelled.
            stateBeforeQuery_ = state_;
            state_ = stop ? KPnpState::StopPending : KPnpState::RemovePending;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardPnp(irp);
        }
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE: {
            bool stop = stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = below ? lower_->CallWaitComplete(irp) : STATUS_SUCCESS;
            KPnpState pending = stop ? KPnpState::StopPending : KPnpState::RemovePending;
            // A cancel may arrive without a query that this device accepted; state_ is then not
            // the pending one and is left alone.
            if (state_ == pending) state_ = stateBeforeQuery_;
            if (NT_SUCCESS(status)) status = stop ? OnCancelStopDevice(irp) : OnCancelRemoveDevice(irp);
            return CompleteRequest(irp, status);
        }
        case IRP_MN_STOP_DEVICE: {
            // The hook runs only if the device was started or about to stop, and its result is not
            // used, since a stop cannot be refused.
            if (state_ == KPnpState::Started || state_ == KPnpState::StopPending) OnStopDevice(irp);
            state_ = KPnpState::Stopped;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardPnp(irp);
        }
        case IRP_MN_SURPRISE_REMOVAL: {
            // Set before the abort, so that Dispatch already turns new requests away while the old
            // ones are being ended.
            state_ = KPnpState::SurpriseRemoved;
            if (lower_) lower_->AbortRequests();
            OnSurpriseRemoval(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardPnp(irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            state_ = KPnpState::Removed;
            if (lower_) lower_->AbortRequests();
            // Requests still out below end now that their pipes are aborted or the device is gone.
            KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
            OnRemoveDevice(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Without deleteOnRemove the device stays attached and keeps its object. With it but
            // with nothing below, ForwardPnp completes the request and Pnp then destroys the
            // device.
            if (!policies_.deleteOnRemove || !below) {
                *destroy = policies_.deleteOnRemove;
                return ForwardPnp(irp);
            }
            // Detached first: the device below may delete itself while it handles the removal.
            PDEVICE_OBJECT top = lower_->TopOfStack();
            // Clears the stored top of the stack, which is why it was saved first; the request
            // still has to be sent there.
            lower_->Detach();
            *destroy = true;
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(top, irp);
        }
        case IRP_MN_QUERY_CAPABILITIES:
            return OnQueryCapabilities(irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return OnQueryDeviceRelations(irp);
        default:
            return DefaultPnp(irp);
    }
}

NTSTATUS KPnpDevice::Power(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        // A refused query is completed here and goes no further down. PoStartNextPowerIrp is
        // called once on either path, here or in DefaultPower.
        case IRP_MN_QUERY_POWER: {
            NTSTATUS status = OnQueryPower(irp);
            if (!NT_SUCCESS(status)) {
                PoStartNextPowerIrp(irp);
                return CompleteRequest(irp, status);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return DefaultPower(irp);
        }
        case IRP_MN_SET_POWER: {
            OnSetPower(irp);
            if (stack->Parameters.Power.Type == SystemPowerState) {
                if (policies_.requestDevicePowerForSystemPower && physicalDevice_) {
                    DEVICE_POWER_STATE d =
                        DetermineNewDevicePowerState(stack->Parameters.Power.State.SystemState);
                    // Nothing is requested if the device is already in the target state. Otherwise
                    // the new request comes back through this same case as a device power request,
                    // and only then does SetPowerState record the state. A device in D0 whose
                    // table gives D3 thus sees two set-power requests.
                    if (d != power_) {
                        POWER_STATE s;
                        s.DeviceState = d;
                        PoRequestPowerIrp(physicalDevice_, IRP_MN_SET_POWER, s, nullptr, nullptr, nullptr);
                    }
                }
            } else {
                SetPowerState(stack->Parameters.Power.State.DeviceState);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            return DefaultPower(irp);
        }
        default:
            return DefaultPower(irp);
    }
}

// Every power request that gets here is released to the power manager's queue first and must go
// down through PoCallDriver, not IoCallDriver as the other requests do.
NTSTATUS KPnpDevice::DefaultPower(PIRP irp) {
    PoStartNextPowerIrp(irp);
    if (lower_ && lower_->IsAttached()) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower_->TopOfStack(), irp);
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------- KPnpLowerDevice

NTSTATUS KPnpLowerDevice::Initialize(KPnpDevice* device, PDEVICE_OBJECT physicalDevice) {
    device_ = device;
    physical_ = physicalDevice;
    // Returns the device that was on top until now, which is a filter and not physicalDevice if
    // one was attached earlier. Requests go to that device, so no layer is left out.
    top_ = IoAttachDeviceToDeviceStack(device->DeviceObject(), physicalDevice);
    if (!top_) return STATUS_NO_SUCH_DEVICE;
    // Set only after a successful attach. The pointer is not owned: the kit never deletes the
    // lower device, so it must live as long as the device uses it.
    device->lower_ = this;
    return STATUS_SUCCESS;
}

// May be called again, as the second call finds top_ null. From then on IsAttached is false, and
// the device completes requests itself instead of sending them down.
VOID KPnpLowerDevice::Detach() {
    if (top_) IoDetachDevice(top_);
    top_ = nullptr;
}

namespace {
IO_COMPLETION_ROUTINE SignalEvent;
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the request still belongs to whoever called CallWaitComplete,
    // who must complete or free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS KPnpLowerDevice::CallWaitComplete(PIRP irp, BOOLEAN copyCurrent, ULONG_PTR* information) {
    if (!top_) return STATUS_NO_SUCH_DEVICE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    if (copyCurrent) IoCopyCurrentIrpStackLocationToNext(irp);
    // Has to follow the copy: the routine and its flags are kept in the next stack location, and
    // copying resets those flags. All three conditions are TRUE so that the event is also set on
    // error and on cancel.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // Any status other than pending means that the completion routine has already run. In both
    // cases the event on this stack frame is no longer in use when the method returns.
    if (IoCallDriver(top_, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = irp->IoStatus.Information;
    // The final status is read from the request, since IoCallDriver may have returned only
    // STATUS_PENDING.
    return irp->IoStatus.Status;
}
