// Device objects of the kit: the request-routing base, the PnP device with its standard PnP and power
// policies, and the lower device a PnP device is attached to.
//
// Request contract of KPnpDevice: every request other than PnP and power counts as outstanding from the
// moment the kit routes it to a handler. The handler ends it with PnpComplete (complete and uncount) or
// PassDown; a request it sends down with a completion routine is uncounted there with
// DecrementOutstandingRequestCount.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "KDriver.h"
#include "wdm.h"

class KPnpLowerDevice;

class KDevice {
  public:
    virtual ~KDevice();
    KDevice(const KDevice&) = delete;
    KDevice& operator=(const KDevice&) = delete;

    // Makes a device object of `driver` (named and linked when `name` is given; unnamed otherwise), sets
    // `flags` on it and constructs T in its extension. Null when the device object cannot be made, with
    // *status saying why. A constructor's own failure shows in ConstructorStatus(); the caller then calls
    // Destroy.
    template <class T, class... Args>
    static T* Construct(PDRIVER_OBJECT driver, const KUnitizedName* name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, ULONG flags, NTSTATUS* status,
                        Args&&... args) {
        PDEVICE_OBJECT object = nullptr;
        std::u16string link;
        NTSTATUS s = MakeDeviceObject(driver, name, kSlot + sizeof(T), deviceType, characteristics, exclusive,
                                      flags, &object, &link);
        if (status) *status = s;
        if (!NT_SUCCESS(s)) return nullptr;
        constructing_ = object;
        T* device = new (static_cast<char*>(object->DeviceExtension) + kSlot) T(std::forward<Args>(args)...);
        constructing_ = nullptr;
        Bind(object, device, std::move(link));
        return device;
    }
    // Runs the destructor, then deletes the link and the device object.
    static VOID Destroy(KDevice* device);
    // The kit device living in a device object's extension, or null.
    static KDevice* FromDeviceObject(PDEVICE_OBJECT object);

    PDEVICE_OBJECT DeviceObject() const { return device_; }
    NTSTATUS ConstructorStatus() const { return constructorStatus_; }

    // Completes a request that the kit does not count.
    static NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

  protected:
    KDevice();
    VOID SetConstructorStatus(NTSTATUS status) { constructorStatus_ = status; }

    // Routes by major function to the handlers below.
    virtual NTSTATUS Dispatch(PIRP irp);
    // Handlers. The defaults complete with STATUS_NOT_IMPLEMENTED.
    virtual NTSTATUS Create(PIRP irp);
    virtual NTSTATUS Close(PIRP irp);
    virtual NTSTATUS CleanUp(PIRP irp);
    virtual NTSTATUS Read(PIRP irp);
    virtual NTSTATUS Write(PIRP irp);
    virtual NTSTATUS DeviceControl(PIRP irp);
    virtual NTSTATUS InternalDeviceControl(PIRP irp);
    virtual NTSTATUS SystemControl(PIRP irp);
    virtual NTSTATUS Pnp(PIRP irp);
    virtual NTSTATUS Power(PIRP irp);
    // Every other major function.
    virtual NTSTATUS DefaultDispatch(PIRP irp);
    // How the default handlers end a request.
    virtual NTSTATUS NotImplemented(PIRP irp) { return CompleteRequest(irp, STATUS_NOT_IMPLEMENTED); }

  private:
    friend class KDriver;
    static constexpr size_t kSlot = 16;  // the extension starts with the device's own address
    static NTSTATUS MakeDeviceObject(PDRIVER_OBJECT driver, const KUnitizedName* name, size_t extensionSize,
                                     ULONG deviceType, ULONG characteristics, BOOLEAN exclusive, ULONG flags,
                                     PDEVICE_OBJECT* object, std::u16string* link);
    static VOID Bind(PDEVICE_OBJECT object, KDevice* device, std::u16string link);
    static thread_local PDEVICE_OBJECT constructing_;

    PDEVICE_OBJECT device_ = nullptr;
    std::u16string link_;
    NTSTATUS constructorStatus_ = STATUS_SUCCESS;
};

// The PnP and power policies of a device. The defaults are the kit's standard policies.
struct KPnpPolicies {
    // Query-stop and query-remove are refused with STATUS_DEVICE_BUSY while handles are open...
    BOOLEAN failQueriesIfOpenHandles = TRUE;
    // ...and while another request is in progress.
    BOOLEAN failQueriesIfBusy = TRUE;
    // At start the stack below starts first, then the device's capabilities are read from it.
    BOOLEAN readCapabilitiesAtStart = TRUE;
    // At removal the device is detached from the stack below and its object deleted.
    BOOLEAN deleteOnRemove = TRUE;
    // A request that arrives while the device is not in D0 powers it up.
    BOOLEAN powerUpForIncomingRequest = TRUE;
    // System power requests become device power requests through the capabilities' DeviceState table.
    BOOLEAN requestDevicePowerForSystemPower = TRUE;
};

enum class KPnpState { NotStarted, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed };

class KPnpDevice : public KDevice {
  public:
    PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
    KPnpLowerDevice* LowerDevice() const { return lower_; }

    KPnpPolicies& Policies() { return policies_; }
    VOID SetStandardPolicies() { policies_ = KPnpPolicies(); }
    KPnpState State() const { return state_; }
    BOOLEAN IsStarted() const { return state_ == KPnpState::Started; }
    // Removal (or surprise removal) is in progress: new requests other than close and cleanup fail with
    // STATUS_DELETE_PENDING.
    BOOLEAN IsRemoving() const {
        return state_ == KPnpState::SurpriseRemoved || state_ == KPnpState::Removed;
    }

    LONG IncrementOutstandingRequestCount();
    LONG DecrementOutstandingRequestCount();
    LONG OutstandingRequestCount() const { return outstanding_; }
    ULONG OpenHandleCount() const { return openHandles_; }

    // Completes a request and, unless it is a PnP or power request, uncounts it.
    NTSTATUS PnpComplete(PIRP irp, NTSTATUS status, CCHAR boost = IO_NO_INCREMENT);
    // Passes a request to the stack below as it is (completes it with its current status when there is none),
    // uncounting it.
    NTSTATUS PassDown(PIRP irp);

    // Tells the power manager the device's state and records it.
    VOID SetPowerState(DEVICE_POWER_STATE state);
    DEVICE_POWER_STATE CurrentDevicePowerState() const { return power_; }
    // The device state for a system state through the capabilities' DeviceState table; entries outside D0 to
    // D3 give the current state.
    DEVICE_POWER_STATE DetermineNewDevicePowerState(SYSTEM_POWER_STATE state) const;
    // Read from the stack below at start (under the standard policy).
    DEVICE_CAPABILITIES& Capabilities() { return capabilities_; }
    const DEVICE_CAPABILITIES& Capabilities() const { return capabilities_; }

  protected:
    explicit KPnpDevice(PDEVICE_OBJECT physicalDevice);
    ~KPnpDevice() override;

    // PnP hooks, called by the kit's state machine under the device mutex; a failure status refuses the step.
    virtual NTSTATUS OnStartDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnStopDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryStopDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnQueryRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnCancelStopDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnCancelRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnSurpriseRemoval(PIRP irp) { return STATUS_SUCCESS; }
    // After outstanding requests have ended, before the request goes down and the object is deleted.
    virtual NTSTATUS OnRemoveDevice(PIRP irp) { return STATUS_SUCCESS; }
    // These own the request: they complete it or pass it on. Defaults: DefaultPnp.
    virtual NTSTATUS OnQueryCapabilities(PIRP irp) { return DefaultPnp(irp); }
    virtual NTSTATUS OnQueryDeviceRelations(PIRP irp) { return DefaultPnp(irp); }
    // Every other PnP request: passed down.
    virtual NTSTATUS DefaultPnp(PIRP irp) { return PassDown(irp); }
    // Power hooks: a failed query vetoes the sleep; then the kit's power handling takes over.
    virtual NTSTATUS OnQueryPower(PIRP irp) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnSetPower(PIRP irp) { return STATUS_SUCCESS; }
    // Passes a power request down (or completes it with success when there is nothing below).
    virtual NTSTATUS DefaultPower(PIRP irp);

    NTSTATUS Dispatch(PIRP irp) override;
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;
    NTSTATUS NotImplemented(PIRP irp) override { return PnpComplete(irp, STATUS_NOT_IMPLEMENTED); }

  private:
    friend class KPnpLowerDevice;
    NTSTATUS PnpLocked(PIRP irp, bool* destroy);
    NTSTATUS ForwardPnp(PIRP irp);
    VOID ReadCapabilities();

    PDEVICE_OBJECT physicalDevice_;
    KPnpLowerDevice* lower_ = nullptr;
    KPnpPolicies policies_;
    KPnpState state_ = KPnpState::NotStarted;
    KPnpState stateBeforeQuery_ = KPnpState::NotStarted;
    LONG outstanding_ = 0;
    ULONG openHandles_ = 0;
    KEVENT idle_;   // set while nothing is outstanding
    KMUTEX mutex_;  // serialises create and close against PnP
    DEVICE_POWER_STATE power_ = PowerDeviceUnspecified;
    DEVICE_CAPABILITIES capabilities_{};
};

// The stack below a PnP device.
class KPnpLowerDevice {
  public:
    KPnpLowerDevice() = default;
    virtual ~KPnpLowerDevice() = default;
    KPnpLowerDevice(const KPnpLowerDevice&) = delete;
    KPnpLowerDevice& operator=(const KPnpLowerDevice&) = delete;

    // Attaches the device on top of the physical device's stack and becomes its lower device.
    NTSTATUS Initialize(KPnpDevice* device, PDEVICE_OBJECT physicalDevice);
    BOOLEAN IsAttached() const { return top_ != nullptr; }
    PDEVICE_OBJECT TopOfStack() const { return top_; }
    PDEVICE_OBJECT PhysicalDevice() const { return physical_; }
    KPnpDevice* Device() const { return device_; }
    VOID Detach();

    // Sends the request down and waits for it (below DISPATCH_LEVEL). With copyCurrent the current stack
    // location is copied to the next; otherwise the caller has set the next one up.
    NTSTATUS CallWaitComplete(PIRP irp, BOOLEAN copyCurrent = TRUE, ULONG_PTR* information = nullptr);
    // Sends a request whose next stack location is set up.
    NTSTATUS Call(PIRP irp) { return IoCallDriver(top_, irp); }
    // Ends whatever the device has outstanding below; at surprise removal and removal.
    virtual VOID AbortRequests() {}

  private:
    KPnpDevice* device_ = nullptr;
    PDEVICE_OBJECT top_ = nullptr;
    PDEVICE_OBJECT physical_ = nullptr;
};
