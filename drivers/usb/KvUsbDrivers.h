// The player's USB drivers: Kvusb (vendor-protocol player, with the adapter device the SCSI miniport runs
// on), KvMp3Rec (recovery mode) and KvMscDrv (vendor interface of the mass-storage player). One code base,
// three driver images.
//
// This header is what the rest of the system sees: the services and their installation, the I/O controls,
// the records that cross to user mode and to the miniport.
#pragma once

#include <cstddef>

#include "Kernel.h"
#include "wdm.h"

namespace drivers::usb {

// ---------------------------------------------------------------- services and installation

inline constexpr const char* kKvusbService = "Kvusb";
inline constexpr const char* kRecoveryService = "KvMp3Rec";
inline constexpr const char* kVendorInterfaceService = "KvMscDrv";
// Installed here, served by other modules.
inline constexpr const char* kMiniportService = "kvscsi";
inline constexpr const char* kStorageService = "USBSTOR";

// The device names: the stem and the unit number, in \Device, with a link of the same name.
inline constexpr const char16_t* kKvusbNameStem = u"VOLA440u";
inline constexpr const char16_t* kRecoveryNameStem = u"KvMp3RecDevice";
inline constexpr const char16_t* kVendorInterfaceNameStem = u"VOLA440r";
inline constexpr ULONG kUnitCount = 10;

// The adapter device's device id, hardware id and compatible id.
inline constexpr const char* kAdapterDeviceId = "VRZ-OLA_440\\VEN_066F&DEV_80CD";

// The DriverEntry of each image.
DRIVER_INITIALIZE KvusbDriverEntry;
DRIVER_INITIALIZE KvMp3RecDriverEntry;
DRIVER_INITIALIZE KvMscDrvDriverEntry;

// Registers the three images with the kernel under their service names.
void RegisterDriverImages(nt::Kernel& kernel);

// Registers the images and installs the machine's driver list as the product's INF files leave it on that
// OS flavour. False (and nothing installed) when the flavour is not of the kernel's OS family.
bool InstallProductDrivers(nt::Kernel& kernel, win32::OsFlavour os);

// ---------------------------------------------------------------- I/O controls (device type 0x22, buffered)

inline constexpr ULONG IOCTL_KV_GET_USER_DATA =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_SET_USER_DATA =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_RECONFIGURE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Kernel path only.
inline constexpr ULONG IOCTL_KV_GET_FUNCTION_DEVICE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_REGISTER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_CLAIM_ADAPTER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Both paths.
inline constexpr ULONG IOCTL_KV_GET_DEVICE_VERSION =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_GET_DEVICE_MODE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KV_GET_CHIP_ID =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_KV_GET_USER_DATA == 0x222000 && IOCTL_KV_SET_USER_DATA == 0x222004 &&
              IOCTL_KV_RECONFIGURE == 0x222008 && IOCTL_KV_GET_FUNCTION_DEVICE == 0x22200C &&
              IOCTL_KV_REGISTER == 0x222010 && IOCTL_KV_CLAIM_ADAPTER == 0x222014 &&
              IOCTL_KV_GET_DEVICE_VERSION == 0x222018 && IOCTL_KV_GET_DEVICE_MODE == 0x22201C &&
              IOCTL_KV_GET_CHIP_ID == 0x222020);

// The hand-over record, one per function device (IOCTL_KV_GET_USER_DATA and IOCTL_KV_SET_USER_DATA).
struct _USER_DATA {
    ULONG lockOut;         // a user program owns the device: kernel-mode transfers are refused
    ULONG mediaChanged;    // the next kernel-mode transfer fails once with STATUS_GENERIC_NOT_MAPPED
    ULONG removalAllowed;  // written by the miniport
    ULONG spare;           // as read: 1 while the device is started with its configuration active
};
static_assert(sizeof(_USER_DATA) == 16);

// The answer slots of IOCTL_KV_GET_FUNCTION_DEVICE and IOCTL_KV_CLAIM_ADAPTER: where the driver stores the
// device object and the unit number.
struct KV_DEVICE_AND_UNIT {
    PDEVICE_OBJECT* deviceObject;
    PULONG unit;
};
static_assert(sizeof(KV_DEVICE_AND_UNIT) == 2 * sizeof(PVOID));

// The miniport's power callback, called at PASSIVE_LEVEL with the new device power state.
typedef VOID KV_POWER_CALLBACK(PVOID context, DEVICE_POWER_STATE state);
typedef KV_POWER_CALLBACK* PKV_POWER_CALLBACK;

// The registration block of IOCTL_KV_REGISTER, stored in the adapter device.
struct KV_REGISTRATION {
    PVOID cleanupRoutine;  // never called; nonzero marks the adapter device as registered
    PKV_POWER_CALLBACK powerCallback;
    PVOID powerContext;
    PVOID linkContext;
    PVOID mediaContext;
    PVOID cardContext;
};
static_assert(sizeof(KV_REGISTRATION) == 6 * sizeof(PVOID));

// ---------------------------------------------------------------- the miniport's context blocks

// Every context block the miniport registers (link, media, card) begins with the list of the pool buffers it
// owns, so that the miniport's cleanup routine and this driver release a block the same way: its buffers in
// list order, then the block.
inline constexpr ULONG KV_MAX_OWNED_BUFFERS = 16;
struct KV_CONTEXT_HEADER {
    ULONG ownedCount;
    PVOID owned[KV_MAX_OWNED_BUFFERS];
};

// Below DISPATCH_LEVEL when any of the buffers is paged. Null is ignored.
inline VOID KvReleaseContext(PVOID context) {
    if (!context) return;
    auto* header = static_cast<KV_CONTEXT_HEADER*>(context);
    for (ULONG i = 0; i < header->ownedCount && i < KV_MAX_OWNED_BUFFERS; ++i) {
        if (header->owned[i]) ExFreePool(header->owned[i]);
    }
    ExFreePool(context);
}

// The release order of the three contexts: media, card, then the link.
inline VOID KvReleaseMiniportContexts(PVOID link, PVOID media, PVOID card) {
    KvReleaseContext(media);
    KvReleaseContext(card);
    KvReleaseContext(link);
}

}  // namespace drivers::usb
