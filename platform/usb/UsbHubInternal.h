// Records and helpers shared by the USB stack's two drivers. Which file owns what:
//   UsbHub.cpp            InstallUsbStack; the host controller's FDO; device PDOs (PnP, power, URBs); ids;
//   status UsbGenericParent.cpp  the generic parent's FDO on a composite device and its interface PDOs
//   UsbdLib.cpp           the USBD library's configuration routines
// Dispatch routines run at PASSIVE_LEVEL except internal device control, which may come at DISPATCH_LEVEL;
// bus completions run on the kernel thread at DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DriverSupport.h"
#include "UsbHub.h"

namespace usb::detail {

enum class ExtensionKind : uint32_t {
    HubFdo = 0x55534801,
    DevicePdo,
    ParentFdo,
    InterfacePdo,
};

// First (and only) base of every extension record, at the start of the device extension.
struct ExtensionHeader {
    ExtensionKind kind;
};

template <class T>
T* ExtensionOf(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    auto* header = static_cast<ExtensionHeader*>(device->DeviceExtension);
    return header->kind == T::kKind ? static_cast<T*>(header) : nullptr;
}

constexpr ULONG kUsbTag = 0x48425355;  // "USBH"

using nt::CompleteIrp;
using nt::ForwardAndWait;
using nt::PassDown;
using nt::PassDownPower;
// Completes a power IRP for a device at the bottom of its stack.
NTSTATUS CompletePdoPower(PDEVICE_OBJECT device, PIRP irp);

// Paged-pool answers for the PnP manager, which frees them.
PWSTR PoolText(const std::string& text);
PWSTR PoolMultiText(const std::vector<std::string>& strings);
PDEVICE_RELATIONS PoolRelations(const std::vector<PDEVICE_OBJECT>& objects);  // each object referenced
// IRP_MN_QUERY_ID from a PDO's ids.
NTSTATUS AnswerQueryId(PIRP irp, const DeviceIds& ids);
// The capabilities a USB PDO reports.
void FillUsbCapabilities(DEVICE_CAPABILITIES& caps, bool remoteWake, int port, bool uniqueId);

// The configuration set as one interface of a composite device sees it: the header, with its counts and
// length recomputed, and that interface's descriptors (every alternate setting) with their endpoints.
std::vector<uint8_t> InterfaceConfigurationSet(std::span<const uint8_t> set, uint8_t interfaceNumber);

NTSTATUS GenericParentDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace usb::detail
