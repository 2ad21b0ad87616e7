// The Windows side of the USB stack: the bus driver that gives each plugged device a physical device object
// and carries its URBs to the bus model, and the generic parent driver that splits a composite device into
// one device per interface.
#pragma once

#include <string>
#include <vector>

#include "Kernel.h"
#include "UsbBus.h"
#include "usb.h"

namespace usb {

inline constexpr const char* kHubService = "usbhub";
inline constexpr const char* kGenericParentService = "usbccgp";
inline constexpr const char* kHostControllerId = "Root\\SIMUSB";
inline constexpr const char* kCompositeId = "USB\\COMPOSITE";

struct StackOptions {
    // Serve "USB\COMPOSITE" with the generic parent driver.
    bool genericParent = true;
};

// Registers the bus driver (and the generic parent driver) with the kernel, installs them in its driver list,
// and adds the host controller as a root device. From a registered thread below DISPATCH_LEVEL other than the
// PnP worker. Returns the host controller's physical device object.
PDEVICE_OBJECT InstallUsbStack(nt::Kernel& kernel, Bus& bus, const StackOptions& options = {});

// The ids a device enumerates with, as the Windows hub forms them.
struct DeviceIds {
    std::string deviceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instanceId;
};
// `configuration` is the device's first configuration (null when it has none).
DeviceIds IdsOfDevice(const USB_DEVICE_DESCRIPTOR& device, const ConfigurationLayout* configuration,
                      int port);
// One interface of a composite device ("...&MI_01").
DeviceIds IdsOfInterface(const USB_DEVICE_DESCRIPTOR& device, const InterfaceLayout& interface, int port);
bool IsComposite(const USB_DEVICE_DESCRIPTOR& device, const ConfigurationLayout* configuration);

// Status at the bus boundary: the bus model's outcome as USBD status, and USBD status as the IRP's NTSTATUS.
USBD_STATUS UsbdStatusOf(TransferStatus status);
NTSTATUS NtStatusOfUsbd(USBD_STATUS status);

}  // namespace usb
