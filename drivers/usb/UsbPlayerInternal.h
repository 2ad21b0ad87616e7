// The USB player drivers' own classes. Which file owns what:
//   Driver.cpp     DriverEntry, AddDevice, the unit table, what sets the three drivers apart, the images and
//                  the installed driver list
//   Fdo.cpp        the function device: construction, start, stop, removal, capabilities, bus relations; the
//                  dispatch of both roles (create, close, cleanup, system control)
//   Pdo.cpp        the adapter device: construction, every PnP answer, the translator interface, removal
//   Power.cpp      the power notifications to the miniport; the adapter device's power answers
//   Ioctl.cpp      the I/O-control table of both paths; reset and reconfigure
//   ReadWrite.cpp  read and write, the short-write ordering rule, the held write and its cancel routine,
//                  transfer completion
//
// Run levels: DriverEntry, AddDevice, create, close, cleanup, device control, PnP and power run at
// PASSIVE_LEVEL. Read, write and internal device control may also come at DISPATCH_LEVEL (the miniport's
// completion-driven work); the I/O controls that wait (reset, descriptor read) refuse to run there. Transfer
// completion and the held write's cancel routine run at DISPATCH_LEVEL. The translator routines run at
// PASSIVE_LEVEL.
#pragma once

#include <array>

#include "KDriver.h"
#include "KPnpDevice.h"
#include "KUsb.h"
#include "KvUsbDrivers.h"

namespace drivers::usb::detail {

constexpr ULONG kPoolTag = 0x42535556;  // "VUSB"
constexpr ULONG kMaximumTransfer = 0x4200;
constexpr ULONG kCommandLength = 64;  // a write of at most this many bytes is a command packet
constexpr ULONG kMaxInterfaces = 10;
constexpr UCHAR kFixedOutEndpoint = 0x01;
constexpr UCHAR kFixedInEndpoint = 0x82;

// ---------------------------------------------------------------- the three drivers

enum class DriverVariant { Kvusb, KvMp3Rec, KvMscDrv };

enum class RegistrationAnswer {
    Store,   // kept in the adapter device
    Refuse,  // an unknown code
    Ignore,  // accepted, no effect
};

struct VariantTraits {
    PCWSTR nameStem;
    BOOLEAN fixedPipes;   // interface 0 with endpoints 0x01 and 0x82 instead of the descriptors' pipes
    BOOLEAN keepsChipId;  // I/O control 0x222020 answers the chip id
    BOOLEAN handOverRefusesKernelIo;  // lockOut and mediaChanged refuse kernel-mode transfers
    BOOLEAN hasAdapter;               // adapter device, bus relations, the miniport's power callback
    RegistrationAnswer registration;
    BOOLEAN hidesUiNumber;  // the cached capabilities report UINumber 0xFFFFFFFF
};
const VariantTraits& TraitsOf(DriverVariant variant);

// A driver's globals, one set per driver object in the kernel's data area.
struct DriverGlobals {
    DriverVariant variant = DriverVariant::Kvusb;
    std::array<UCHAR, kUnitCount> unitInUse{};
    BOOLEAN windows98OrMe = FALSE;
    ULONG breakOnEntry = 0;
};
DriverGlobals& GlobalsOf(PDRIVER_OBJECT driver);

class UsbPlayerDriver : public KDriver {
  public:
    explicit UsbPlayerDriver(DriverVariant variant) : variant_(variant) {}
    NTSTATUS DriverEntry(PUNICODE_STRING registryPath) override;
    NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice) override;

  private:
    DriverVariant variant_;
};

// ---------------------------------------------------------------- the device

enum class DeviceRole : ULONG { Function = 1, Adapter = 2 };

class UsbPlayerDevice;

// The lower device also ends the held write whenever the kit aborts what the device has outstanding
// (surprise removal and removal): the held write never reached the stack below.
class PlayerLowerDevice : public KUsbLowerDevice {
  public:
    explicit PlayerLowerDevice(UsbPlayerDevice& owner) : owner_(owner) {}
    VOID AbortRequests() override;

  private:
    UsbPlayerDevice& owner_;
};

struct TransferContext {
    PURB urb;
    UsbPlayerDevice* device;
};

struct HeldWrite {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    TransferContext* context = nullptr;
};

class UsbPlayerDevice : public KPnpDevice {
  public:
    // A function device on the physical device AddDevice received.
    UsbPlayerDevice(PDEVICE_OBJECT physicalDevice, ULONG unit, ULONG chipId);
    // The adapter device of a function device.
    explicit UsbPlayerDevice(UsbPlayerDevice* parent);
    ~UsbPlayerDevice() override;

    // ---- both roles
    DeviceRole role;
    ULONG unit;
    ULONG vendorId = 0;
    ULONG productId = 0;

    // ---- function device
    PDEVICE_OBJECT physicalDevice = nullptr;
    PlayerLowerDevice lower;
    std::array<KUsbInterface, kMaxInterfaces> interfaces;
    std::array<KUsbPipe, kMaxInterfaces> pipesA;
    std::array<KUsbPipe, kMaxInterfaces> pipesB;
    _USER_DATA userData{};
    LONGLONG lastIoTime = 0;
    LONG volatile commandInFlight = 0;
    HeldWrite heldWrite;
    KSPIN_LOCK heldWriteLock = 0;
    UsbPlayerDevice* adapter = nullptr;
    PDEVICE_OBJECT adapterDevice = nullptr;
    UCHAR adapterClaimed = 0;
    ULONG lastNotifiedPowerState = PowerDeviceD0;
    ULONG chipId = 0;  // KvMp3Rec

    // ---- adapter device
    UsbPlayerDevice* parent = nullptr;
    std::array<ULONG_PTR, 6> registration{};
    UCHAR surpriseRemoved = 0;
    LONG volatile interfaceReferences = 0;

    const VariantTraits& Traits() const;
    BOOLEAN Windows98OrMe() const;
    // The function device this request is about: itself, or the adapter device's parent.
    UsbPlayerDevice* FunctionDevice() { return role == DeviceRole::Function ? this : parent; }

    // ReadWrite.cpp. Ends the held write (the one from this file object only, when one is given) with
    // STATUS_CANCELLED.
    VOID CancelHeldWrite(PFILE_OBJECT onlyFrom = nullptr);

    // Pdo.cpp
    // Releases the miniport's context blocks still held and clears the registration.
    VOID ReleaseRegistration();
    VOID StoreRegistration(const KV_REGISTRATION& block);
    VOID DetachFromParent();

    // Ioctl.cpp
    NTSTATUS ResetAndReconfigure();

  protected:
    // Fdo.cpp
    NTSTATUS Create(PIRP irp) override;
    NTSTATUS Close(PIRP irp) override;
    NTSTATUS CleanUp(PIRP irp) override;
    NTSTATUS SystemControl(PIRP irp) override;
    NTSTATUS OnStartDevice(PIRP irp) override;
    NTSTATUS OnStopDevice(PIRP irp) override;
    NTSTATUS OnSurpriseRemoval(PIRP irp) override;
    NTSTATUS OnRemoveDevice(PIRP irp) override;
    NTSTATUS OnQueryCapabilities(PIRP irp) override;
    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
    NTSTATUS DefaultPnp(PIRP irp) override;

    // ReadWrite.cpp
    NTSTATUS Read(PIRP irp) override;
    NTSTATUS Write(PIRP irp) override;

    // Ioctl.cpp
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override;

    // Power.cpp
    NTSTATUS Power(PIRP irp) override;
    NTSTATUS OnQueryPower(PIRP irp) override;
    NTSTATUS OnSetPower(PIRP irp) override;

  private:
    // Fdo.cpp
    VOID ConstructFunction(PDEVICE_OBJECT physicalDevice);
    VOID BindPipesFromDescriptors();
    VOID BindFixedPipes();
    NTSTATUS AnswerBusRelations(PIRP irp);
    BOOLEAN IsMassStorage() const;

    // Pdo.cpp
    NTSTATUS AdapterPnp(PIRP irp);
    NTSTATUS AdapterCapabilities(PIRP irp);
    NTSTATUS AdapterRelations(PIRP irp);
    NTSTATUS AdapterQueryInterface(PIRP irp);
    NTSTATUS AdapterStart();
    NTSTATUS AdapterStop();
    NTSTATUS AdapterRemove();

    // Power.cpp
    NTSTATUS AdapterPower(PIRP irp);
    VOID NotifyMiniport(DEVICE_POWER_STATE state);

    // ReadWrite.cpp
    NTSTATUS Transfer(PIRP irp, BOOLEAN in);
    NTSTATUS CompleteTransfer(PIRP irp, NTSTATUS status);
    NTSTATUS ShortWrite(PIRP irp, PURB urb, TransferContext* context);
    NTSTATUS Submit(PIRP irp, PURB urb, TransferContext* context);
    VOID ReleaseCommand();

    // Ioctl.cpp
    NTSTATUS Control(PIRP irp, BOOLEAN kernelPath);
};

// Completion of every bulk transfer (ReadWrite.cpp).
IO_COMPLETION_ROUTINE TransferComplete;
// Ends a held write that is cancelled (ReadWrite.cpp).
DRIVER_CANCEL HeldWriteCancel;

}  // namespace drivers::usb::detail
