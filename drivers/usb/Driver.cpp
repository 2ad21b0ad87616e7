// The driver objects of the three drivers: start-up, AddDevice and the unit table, what sets the drivers
// apart, their images and the driver list the product's INF files leave.
#include <memory>

#include "UsbPlayerInternal.h"

namespace drivers::usb {

namespace detail {

namespace {

constexpr ULONG kNoChipId = 0;

// Hardware ids of the recovery player carry the chip in the product id; the first id is enough.
ULONG ChipIdFromHardwareId(PDEVICE_OBJECT physicalDevice) {
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, 0, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL || length < sizeof(WCHAR)) return 3400;
    auto* ids = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), kPoolTag));
    if (!ids) return 3400;
    ULONG chip = 3400;
    if (NT_SUCCESS(IoGetDeviceProperty(physicalDevice, DevicePropertyHardwareID, length, ids, &length))) {
        ids[length / sizeof(WCHAR)] = 0;  // the first string ends at its own terminator
        if (wcsstr(ids, u"3410")) chip = 3410;
    }
    ExFreePool(ids);
    return chip;
}

}  // namespace

const VariantTraits& TraitsOf(DriverVariant variant) {
    static const VariantTraits kvusb{kKvusbNameStem, FALSE, FALSE, TRUE, TRUE, RegistrationAnswer::Store,
                                     FALSE};
    static const VariantTraits recovery{kRecoveryNameStem,          TRUE, TRUE, FALSE, FALSE,
                                        RegistrationAnswer::Refuse, TRUE};
    static const VariantTraits vendorInterface{kVendorInterfaceNameStem,   TRUE, FALSE, FALSE, FALSE,
                                               RegistrationAnswer::Ignore, TRUE};
    switch (variant) {
        case DriverVariant::KvMp3Rec:
            return recovery;
        case DriverVariant::KvMscDrv:
            return vendorInterface;
        case DriverVariant::Kvusb:
            break;
    }
    return kvusb;
}

DriverGlobals& GlobalsOf(PDRIVER_OBJECT driver) {
    return nt::CurrentKernel()->DriverData<DriverGlobals>(driver);
}

// PASSIVE_LEVEL.
NTSTATUS UsbPlayerDriver::DriverEntry(PUNICODE_STRING) {
    DriverGlobals& globals = GlobalsOf(DriverObject());
    globals.variant = variant_;
    globals.unitInUse.fill(0);
    globals.windows98OrMe = KDriver::IsWindows98OrMe();
    // Kept for a debug build, which breaks into the debugger when it is set; a release build ignores it.
    globals.breakOnEntry = ReadParameter(u"BreakOnEntry", 0);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS UsbPlayerDriver::AddDevice(PDEVICE_OBJECT physicalDevice) {
    DriverGlobals& globals = GlobalsOf(DriverObject());
    ULONG unit = 0;
    while (unit < kUnitCount && globals.unitInUse[unit]) ++unit;
    if (unit == kUnitCount) return STATUS_INSUFFICIENT_RESOURCES;
    globals.unitInUse[unit] = 1;

    ULONG chipId = TraitsOf(variant_).keepsChipId ? ChipIdFromHardwareId(physicalDevice) : kNoChipId;
    KUnitizedName name(TraitsOf(variant_).nameStem, unit);
    NTSTATUS status = STATUS_SUCCESS;
    auto* device = KDevice::Construct<UsbPlayerDevice>(DriverObject(), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                                       DO_DIRECT_IO | DO_POWER_PAGABLE, &status,
                                                       physicalDevice, unit, chipId);
    if (!device) {
        // No device was made, so no destructor gives the unit back.
        globals.unitInUse[unit] = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(device->ConstructorStatus())) {
        status = device->ConstructorStatus();
        KDevice::Destroy(device);
        return status;
    }
    device->SetPowerState(PowerDeviceD0);
    return STATUS_SUCCESS;
}

namespace {

class KvusbDriver : public UsbPlayerDriver {
  public:
    KvusbDriver() : UsbPlayerDriver(DriverVariant::Kvusb) {}
};
class KvMp3RecDriver : public UsbPlayerDriver {
  public:
    KvMp3RecDriver() : UsbPlayerDriver(DriverVariant::KvMp3Rec) {}
};
class KvMscDrvDriver : public UsbPlayerDriver {
  public:
    KvMscDrvDriver() : UsbPlayerDriver(DriverVariant::KvMscDrv) {}
};

}  // namespace

}  // namespace detail

NTSTATUS KvusbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return KDriver::Start<detail::KvusbDriver>(driver, registryPath);
}

NTSTATUS KvMp3RecDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return KDriver::Start<detail::KvMp3RecDriver>(driver, registryPath);
}

NTSTATUS KvMscDrvDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return KDriver::Start<detail::KvMscDrvDriver>(driver, registryPath);
}

void RegisterDriverImages(nt::Kernel& kernel) {
    kernel.RegisterDriverImage(kKvusbService, KvusbDriverEntry);
    kernel.RegisterDriverImage(kRecoveryService, KvMp3RecDriverEntry);
    kernel.RegisterDriverImage(kVendorInterfaceService, KvMscDrvDriverEntry);
}

bool InstallProductDrivers(nt::Kernel& kernel, win32::OsFlavour os) {
    if (win32::IsNtFamily(os) != kernel.IsNt()) return false;
    RegisterDriverImages(kernel);

    const nt::DeviceClass player{"VOLA440", "{25A71044-734A-47FA-9A55-240DF00ADD65}"};
    const nt::DeviceClass vendorInterface{"VOLA440MSC", "{FA95F0EB-ABCB-438F-9399-694893AE58FB}"};
    const nt::DeviceClass scsiAdapter{"SCSIAdapter", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"};
    const nt::DeviceClass usbClass{"USB", "{36FC9E60-C465-11CF-8056-444553540000}"};
    const char* const products[] = {"USB\\Vid_066F&Pid_3400", "USB\\Vid_066F&Pid_3410"};

    for (const char* product : products) {
        kernel.InstallDriver({std::string(product) + "&Rev_0000", kRecoveryService, player,
                              "Vantrel VRZ-OLA 440 Mini-MP3-Player (Recovery)"});
    }
    // The vendor-protocol player runs Kvusb and the miniport on every flavour. On Windows 95 and 98 it is
    // the only personality and is matched by its product ids; elsewhere the mass-storage player shares those
    // ids as a composite device, so the vendor-protocol player is matched by its single vendor interface.
    const bool only9x = os == win32::OsFlavour::Win95 || os == win32::OsFlavour::Win98;
    if (only9x) {
        for (const char* product : products)
            kernel.InstallDriver({product, kKvusbService, player, "Vantrel VRZ-OLA 440 Mini-MP3-Player"});
    } else {
        for (const char* vendorInterface :
             {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_01&Prot_00"})
            kernel.InstallDriver(
                {vendorInterface, kKvusbService, player, "Vantrel VRZ-OLA 440 Mini-MP3-Player"});
    }
    kernel.InstallDriver(
        {kAdapterDeviceId, kMiniportService, scsiAdapter, "Vantrel VRZ-OLA 440 SCSI Host Adapter"});
    if (!only9x) {
        for (const char* product : products) {
            kernel.InstallDriver({std::string(product) + "&MI_01", kVendorInterfaceService, vendorInterface,
                                  "Vantrel VRZ-OLA 440 Mini-MP3-Player Interface"});
            kernel.InstallDriver({std::string(product) + "&Rev_0001", kVendorInterfaceService,
                                  vendorInterface, "Vantrel VRZ-OLA 440 Mini-MP3-Player Interface"});
        }
        kernel.InstallDriver(
            {"USB\\Class_08&SubClass_06&Prot_50", kStorageService, usbClass, "USB Mass Storage Device"});
    }
    return true;
}

}  // namespace drivers::usb
