// The kernel-driver class library: the driver base, unit-numbered device names and registry access.
//
// A driver built on the kit derives from KDriver and uses KDriver::Start<Its class> as its DriverEntry. The
// kit routes every request to the KDevice that lives in the target device object's extension.
#pragma once

#include <memory>
#include <string>

#include "wdm.h"

class KDevice;

class KDriver {
  public:
    KDriver() = default;
    virtual ~KDriver() = default;
    KDriver(const KDriver&) = delete;
    KDriver& operator=(const KDriver&) = delete;

    // The driver's own start-up, after the kit's (dispatch table, AddDevice and Unload are set).
    virtual NTSTATUS DriverEntry(PUNICODE_STRING registryPath) = 0;
    virtual NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice) = 0;
    // The kit's: destroys every device of the driver that is left.
    virtual VOID Unload();

    PDRIVER_OBJECT DriverObject() const { return driver_; }
    PCUNICODE_STRING RegistryPath() const { return &registryPathString_; }
    // A REG_DWORD of the service key's "Parameters" subkey, or defaultValue when it cannot be read.
    ULONG ReadParameter(PCWSTR name, ULONG defaultValue) const;

    // The operating-system family: TRUE on Windows 98 and Windows ME.
    static BOOLEAN IsWindows98OrMe();
    // The instance of a driver object loaded through Start, or null.
    static KDriver* DriverInstance(PDRIVER_OBJECT driver);

    // The DriverEntry of a driver built on the kit.
    template <class D>
    static NTSTATUS Start(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
        return StartWith(driver, registryPath, std::make_unique<D>());
    }

  private:
    static NTSTATUS StartWith(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                              std::unique_ptr<KDriver> instance);
    static DRIVER_DISPATCH DispatchEntry;
    static DRIVER_ADD_DEVICE AddDeviceEntry;
    static DRIVER_UNLOAD UnloadEntry;

    PDRIVER_OBJECT driver_ = nullptr;
    std::u16string registryPath_;
    UNICODE_STRING registryPathString_{};
};

// "<stem><unit>" in \Device, with its link in \DosDevices on Windows 98 and ME and in \?? on the NT family.
class KUnitizedName {
  public:
    KUnitizedName(PCWSTR stem, ULONG unit);
    ULONG Unit() const { return unit_; }
    const std::u16string& Name() const { return name_; }  // "VOLA440u0"
    std::u16string DeviceName() const;                    // "\Device\VOLA440u0"
    std::u16string LinkName() const;                      // "\DosDevices\VOLA440u0" or "\??\VOLA440u0"

  private:
    std::u16string name_;
    ULONG unit_;
};

// A key of the kernel registry ("\Registry\Machine\..."), closed with the object.
class KRegistryKey {
  public:
    KRegistryKey() = default;
    ~KRegistryKey();
    KRegistryKey(const KRegistryKey&) = delete;
    KRegistryKey& operator=(const KRegistryKey&) = delete;

    // Opens `path`, or `path`\`subkey` when a subkey is given, for reading.
    NTSTATUS Open(PCUNICODE_STRING path, PCWSTR subkey = nullptr);
    NTSTATUS QueryValue(PCWSTR name, PULONG value) const;
    VOID Close();

  private:
    HANDLE handle_ = nullptr;
};
