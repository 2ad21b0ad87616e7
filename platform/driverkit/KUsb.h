// USB in the kit: the lower device of a USB function driver, and its interface and pipe objects.
//
// Interface and pipe objects register with their lower device when initialised; activating a configuration
// binds them to what the bus driver selected (by interface number and by endpoint address).
#pragma once

#include <vector>

#include "KPnpDevice.h"
#include "usb.h"

// The outcome of activating a configuration.
enum class ActivateStatus {
    Success,
    ConfigurationNotFound,  // no configuration has that value, or its descriptor could not be read
    InterfaceNotFound,      // an interface (of the descriptor, or of an interface object) is missing
    NoMemory,
    ConfigurationRequestFailed,  // the bus driver refused the selection
    PipeObjectMissing,           // selected, but some pipe of an interface has no pipe object
    EndpointNotFound,            // a pipe object's endpoint is not in the configuration
};
const char* ActivateStatusName(ActivateStatus status);

class KUsbInterface;
class KUsbPipe;

class KUsbLowerDevice : public KPnpLowerDevice {
  public:
    KUsbLowerDevice() = default;
    ~KUsbLowerDevice() override;

    // Everything below runs below DISPATCH_LEVEL unless stated.
    NTSTATUS GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor);
    // Configuration descriptor `index`, at most maxBytes of it, in non-paged pool that the caller frees with
    // ExFreePool. Null on failure, with *status saying why.
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor(UCHAR index, ULONG maxBytes,
                                                             NTSTATUS* status = nullptr);
    // Selects the configuration with this bConfigurationValue, reading at most maxBytes of its descriptor,
    // and binds the interface and pipe objects to the selection.
    ActivateStatus ActivateConfiguration(UCHAR configurationValue, ULONG maxBytes = 4096);
    // Back to the unconfigured state; the pipe objects are no longer open.
    VOID DeActivateConfiguration();
    // At removal: deactivates (the device may be gone already) and unbinds everything.
    VOID ReleaseResources();
    BOOLEAN IsConfigured() const { return configuration_ != nullptr; }
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configuration_; }

    // Submits a URB and waits for it; timeoutMs 0 waits as long as it takes. A request that times out is
    // cancelled and gives STATUS_IO_TIMEOUT.
    NTSTATUS SubmitUrb(PURB urb, ULONG timeoutMs = 0);
    // Submits a URB in the caller's request (its next stack location) with a completion routine; up to
    // DISPATCH_LEVEL. Returns what the bus driver returned, normally STATUS_PENDING.
    NTSTATUS SubmitUrb(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context);

    // Aborts every open pipe.
    VOID AbortRequests() override;

  private:
    friend class KUsbInterface;
    friend class KUsbPipe;
    VOID Unbind();

    std::vector<KUsbInterface*> interfaces_;
    std::vector<KUsbPipe*> pipes_;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
};

class KUsbInterface {
  public:
    KUsbInterface() = default;
    ~KUsbInterface();
    KUsbInterface(const KUsbInterface&) = delete;
    KUsbInterface& operator=(const KUsbInterface&) = delete;

    // Bound by number: class, subclass and protocol come with activation.
    NTSTATUS Initialize(KUsbLowerDevice& device, UCHAR interfaceNumber, UCHAR configurationValue = 1,
                        UCHAR alternateSetting = 0);
    // Bound from the interface descriptor: class, subclass and protocol are known at once.
    NTSTATUS Initialize(KUsbLowerDevice& device, const USB_INTERFACE_DESCRIPTOR& descriptor,
                        UCHAR configurationValue = 1);
    BOOLEAN IsInitialized() const { return device_ != nullptr; }

    UCHAR InterfaceNumber() const { return number_; }
    UCHAR AlternateSetting() const { return alternate_; }
    UCHAR ConfigurationValue() const { return configurationValue_; }
    UCHAR InterfaceClass() const { return class_; }
    UCHAR InterfaceSubClass() const { return subClass_; }
    UCHAR InterfaceProtocol() const { return protocol_; }
    ULONG NumberOfPipes() const { return pipes_; }
    USBD_INTERFACE_HANDLE Handle() const { return handle_; }

  private:
    friend class KUsbLowerDevice;
    VOID Register(KUsbLowerDevice& device);
    VOID Bind(const USBD_INTERFACE_INFORMATION& info);

    KUsbLowerDevice* device_ = nullptr;
    UCHAR number_ = 0;
    UCHAR alternate_ = 0;
    UCHAR configurationValue_ = 1;
    UCHAR class_ = 0;
    UCHAR subClass_ = 0;
    UCHAR protocol_ = 0;
    ULONG pipes_ = 0;
    USBD_INTERFACE_HANDLE handle_ = nullptr;
};

class KUsbPipe {
  public:
    KUsbPipe() = default;
    ~KUsbPipe();
    KUsbPipe(const KUsbPipe&) = delete;
    KUsbPipe& operator=(const KUsbPipe&) = delete;

    // Bound to a fixed endpoint address.
    NTSTATUS Initialize(KUsbLowerDevice& device, UCHAR endpointAddress,
                        ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // Bound from the endpoint descriptor.
    NTSTATUS Initialize(KUsbLowerDevice& device, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                        ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    BOOLEAN IsInitialized() const { return device_ != nullptr; }
    // Bound to a selected configuration.
    BOOLEAN IsOpen() const { return handle_ != nullptr; }

    UCHAR EndpointAddress() const { return address_; }
    USHORT MaximumPacketSize() const { return maxPacket_; }
    ULONG MaximumTransferSize() const { return maxTransfer_; }
    // Takes effect at the next activation.
    VOID SetMaximumTransferSize(ULONG size) { maxTransfer_ = size; }
    USBD_PIPE_TYPE Type() const { return type_; }
    USBD_PIPE_HANDLE Handle() const { return handle_; }

    // A bulk or interrupt transfer URB for this pipe, built in `urb` or, when it is null, in non-paged pool
    // that the caller frees with ExFreePool (null when the pool is exhausted). Up to DISPATCH_LEVEL.
    PURB BuildBulkTransfer(ULONG length, PVOID buffer, BOOLEAN in, PURB urb = nullptr,
                           BOOLEAN shortOk = TRUE);
    PURB BuildBulkTransfer(PMDL mdl, ULONG length, BOOLEAN in, PURB urb = nullptr, BOOLEAN shortOk = TRUE);
    // Synchronous pipe requests.
    NTSTATUS Abort();
    NTSTATUS Reset();

  private:
    friend class KUsbLowerDevice;
    VOID Register(KUsbLowerDevice& device);
    PURB Build(ULONG length, PVOID buffer, PMDL mdl, BOOLEAN in, PURB urb, BOOLEAN shortOk);
    NTSTATUS PipeRequest(USHORT function);

    KUsbLowerDevice* device_ = nullptr;
    UCHAR address_ = 0;
    USHORT maxPacket_ = 0;
    ULONG maxTransfer_ = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    USBD_PIPE_TYPE type_ = UsbdPipeTypeBulk;
    USBD_PIPE_HANDLE handle_ = nullptr;
};
