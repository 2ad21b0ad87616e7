/*
 * Ties a kernel driver object to one C++ driver instance, and adds numbered device names and
 * registry reads. StartWith parks the instance in the kernel's per-driver data and installs static
 * entry points; each of those finds its target again from the driver or device object it is
 * handed. The instance lives there until its DriverEntry fails or the driver unloads.
 * ReadParameter opens its key under the registry path copied at start-up, and a counted string
 * points into that copy, so the copy must not change afterwards.
 */
#include "KDriver.h"

#include <vector>

#include "KPnpDevice.h"
#include "Kernel.h"

namespace {
// The driver object's instance, in the kernel's per-driver data so that two machines never share it.
struct KitDriverSlot {
    std::unique_ptr<KDriver> instance;
};

KitDriverSlot& SlotOf(PDRIVER_OBJECT driver) {
    return nt::CurrentKernel()->DriverData<KitDriverSlot>(driver);
}
}  // namespace

NTSTATUS KDriver::StartWith(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                            std::unique_ptr<KDriver> instance) {
    KDriver* d = instance.get();
    d->driver_ = driver;
    // Length counts bytes, not characters, so a Length of 20 copies 10 characters. The copy is
    // needed because the caller's string need not outlive the start-up call.
    if (registryPath && registryPath->Buffer) {
        d->registryPath_.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    d->registryPathString_.Buffer = d->registryPath_.data();
    d->registryPathString_.Length = static_cast<USHORT>(d->registryPath_.size() * sizeof(WCHAR));
    d->registryPathString_.MaximumLength = d->registryPathString_.Length;
    // Only ownership moves, so d stays valid. The instance must be in its slot before DriverEntry
    // runs, or DriverInstance would return null there.
    SlotOf(driver).instance = std::move(instance);
    for (auto& f : driver->MajorFunction) f = DispatchEntry;
    driver->DriverExtension->AddDevice = AddDeviceEntry;
    driver->DriverUnload = UnloadEntry;
    NTSTATUS status = d->DriverEntry(&d->registryPathString_);
    // The kernel does not call DriverUnload after a failed start, so the instance is freed here; d
    // dangles from then on.
    if (!NT_SUCCESS(status)) SlotOf(driver).instance.reset();
    return status;
}

KDriver* KDriver::DriverInstance(PDRIVER_OBJECT driver) {
    return driver ? SlotOf(driver).instance.get() : nullptr;
}

NTSTATUS KDriver::DispatchEntry(PDEVICE_OBJECT device, PIRP irp) {
    KDevice* d = KDevice::FromDeviceObject(device);
    if (!d) return KDevice::CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    return d->Dispatch(irp);
}

NTSTATUS KDriver::AddDeviceEntry(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    KDriver* d = DriverInstance(driver);
    return d ? d->AddDevice(physicalDevice) : STATUS_UNSUCCESSFUL;
}

VOID KDriver::UnloadEntry(PDRIVER_OBJECT driver) {
    auto& slot = SlotOf(driver);
    if (slot.instance) slot.instance->Unload();
    slot.instance.reset();
}

VOID KDriver::Unload() {
    // The devices are gathered first because Destroy deletes the device object, which would break
    // a walk along NextDevice.
    std::vector<KDevice*> left;
    for (PDEVICE_OBJECT d = driver_->DeviceObject; d; d = d->NextDevice) {
        if (KDevice* k = KDevice::FromDeviceObject(d)) left.push_back(k);
    }
    for (KDevice* k : left) KDevice::Destroy(k);
}

ULONG KDriver::ReadParameter(PCWSTR name, ULONG defaultValue) const {
    KRegistryKey key;
    ULONG value = defaultValue;
    if (NT_SUCCESS(key.Open(&registryPathString_, u"Parameters")) &&
        NT_SUCCESS(key.QueryValue(name, &value))) {
        return value;
    }
    return defaultValue;
}

BOOLEAN KDriver::IsWindows98OrMe() {
    // WDM 1.10 came with Windows 2000; 98 has 1.00 and ME 1.05.
    return !IoIsWdmVersionAvailable(1, 0x10);
}

// ---------------------------------------------------------------- names

KUnitizedName::KUnitizedName(PCWSTR stem, ULONG unit) : name_(stem), unit_(unit) {
    std::u16string digits;
    // Digits are taken from the low end and put in front: 207 grows as "7", "07", "207". Testing
    // at the end gives unit 0 its "0".
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + unit % 10));
        unit /= 10;
    } while (unit);
    name_ += digits;
}

std::u16string KUnitizedName::DeviceName() const { return u"\\Device\\" + name_; }

std::u16string KUnitizedName::LinkName() const {
    return (KDriver::IsWindows98OrMe() ? u"\\DosDevices\\" : u"\\??\\") + name_;
}

// ---------------------------------------------------------------- registry

KRegistryKey::~KRegistryKey() { Close(); }

NTSTATUS KRegistryKey::Open(PCUNICODE_STRING path, PCWSTR subkey) {
    Close();
    std::u16string full(path->Buffer, path->Length / sizeof(WCHAR));
    if (subkey) {
        full += u"\\";
        full += subkey;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, full.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    NTSTATUS status = ZwOpenKey(&handle_, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) handle_ = nullptr;
    return status;
}

NTSTATUS KRegistryKey::QueryValue(PCWSTR name, PULONG value) const {
    if (!handle_) return STATUS_INVALID_HANDLE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Leaves room for a DWORD's data. A value too large for the buffer fails in ZwQueryValueKey;
    // one that fits but is no DWORD is caught by the type and length check.
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    if (!NT_SUCCESS(status)) return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

VOID KRegistryKey::Close() {
    if (handle_) ZwClose(handle_);
    handle_ = nullptr;
}
