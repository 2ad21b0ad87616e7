// The kernel of one simulated machine: object namespace, I/O manager, PnP and power managers, pool, error log,
// the installed driver list and the driver images. Drivers see it through the NT routines of wdm.h; tests and
// the machine assembly use this class.
//
// Threads: DPCs, timers and device completions run on the scheduler's kernel thread at DISPATCH_LEVEL. PnP and
// power requests run on the PnP worker thread at PASSIVE_LEVEL; work items on a system worker thread. Arrivals
// and departures a bus reports (IoInvalidateDeviceRelations) queue to the PnP worker and are handled after the
// operation in progress returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Scheduler.h"
#include "Win32System.h"
#include "wdm.h"

namespace nt {

// A driver image: the DriverEntry of a service. One image may be installed under several service names; each
// load gets its own driver object and its own data areas.
using DriverImage = std::function<NTSTATUS(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)>;

// A device setup class, as an INF names it.
struct DeviceClass {
    std::string name = "Unknown";
    std::string guid = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";
};

// One entry of the installed driver list: a hardware or compatible id (compared without case) and the service
// that serves it.
struct InstalledDriver {
    std::string id;
    std::string service;
    DeviceClass deviceClass;
    std::string description;  // the INF's device description, used when the device gives none
};

// A device the root enumerator reports (a host controller, a test bus).
struct RootDeviceDescription {
    std::string deviceId;  // "Root\\SIMUSB"
    std::string instanceId = "0000";
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
};

enum class DeviceState {
    Enumerated,     // ids read; no driver, or none matched
    Added,          // AddDevice succeeded
    Started,
    StartFailed,    // start refused (the device keeps a problem code)
    Stopped,        // query-stop / stop for a restart
    SurpriseRemoved,
    Removed,        // REMOVE_DEVICE sent
};
const char* DeviceStateName(DeviceState state);

// What the PnP manager knows of a device (a physical device object and its node).
struct DeviceInfo {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT parentPdo = nullptr;  // null for root-enumerated devices
    std::string instancePath;            // "USB\Vid_066F&Pid_3400\5&1a2b3c4d&0&1"
    std::string deviceId;
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    std::string service;  // the matched service, "" when none matched
    DeviceState state = DeviceState::Enumerated;
    NTSTATUS startStatus = STATUS_SUCCESS;
    bool present = true;  // still reported by its bus
    DEVICE_CAPABILITIES capabilities{};
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> rawResources;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translatedResources;
};

struct LiveAllocation {
    const void* address = nullptr;
    SIZE_T size = 0;
    POOL_TYPE type = NonPagedPool;
    ULONG tag = 0;
    std::string kind;   // "pool", "irp", "mdl", "error log entry", "work item"
    std::string owner;  // the driver that was running, or "kernel"
};

struct ErrorLogEntry {
    std::string source;  // the device's or driver's name ("\Device\X", "\Driver\Y", or the driver of an unnamed device)
    IO_ERROR_LOG_PACKET packet{};  // the fixed part
    std::vector<ULONG> dumpData;
    std::vector<std::u16string> strings;
    sim::VTime time = 0;
};

// Destroy a Kernel only after its scheduler has shut down (Scheduler::Shutdown), since its worker threads wait on it.
class Kernel {
public:
    Kernel(sim::Scheduler& scheduler, win32::System& system);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    sim::Scheduler& Scheduler() const;
    win32::System& System() const;
    win32::OsFlavour Os() const;
    bool IsNt() const;

    // ---- drivers
    void InstallDriver(InstalledDriver entry);
    void RegisterDriverImage(const std::string& service, DriverImage image);
    // Takes the next driver key of a device class ("DiskDrive\\0000" on Windows 9x, "{guid}\\0000" on the NT
    // family) for a device the machine has without a PnP node, such as the system's own disk. Returns it.
    std::string ReserveDriverKey(const DeviceClass& deviceClass);
    // The driver that serves these ids, ranked as Windows ranks them: hardware ids before compatible ids, and
    // earlier in each list first. "" when none is installed.
    std::string MatchDriver(std::span<const std::string> hardwareIds,
                            std::span<const std::string> compatibleIds) const;
    // The loaded driver object of a service, or null.
    PDRIVER_OBJECT Driver(std::string_view service) const;
    // Loads a driver that is not bound to a device (a legacy driver): runs its DriverEntry.
    NTSTATUS LoadDriver(const std::string& service);
    // Unloads such a driver through its unload routine; one without a routine, or one PnP loaded for a
    // device, cannot be stopped (STATUS_INVALID_DEVICE_REQUEST).
    NTSTATUS StopDriver(const std::string& service);
    // The driver whose code is running on this thread (dispatch, completion, DPC, work item ...), or null.
    PDRIVER_OBJECT CurrentDriver() const;

    // A driver's global data: one area per driver object, zeroed at the first use, gone when it unloads.
    void* DriverDataArea(PDRIVER_OBJECT driver, const std::string& name, size_t size);
    template <class T>
    T& DriverData(PDRIVER_OBJECT driver) {
        return *static_cast<T*>(DriverDataSlot(driver, std::type_index(typeid(T)), [] {
            return std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
        }));
    }

    // ---- devices and the PnP manager. Called from a registered thread below DISPATCH_LEVEL, other than the
    // PnP worker; each queues its work to the PnP worker and waits for it.
    // Creates a root-enumerated device and lets the PnP manager enumerate and start it.
    PDEVICE_OBJECT AddRootDevice(const RootDeviceDescription& description);
    // The root device leaves (as an unplug would: surprise removal on the NT family).
    void RemoveRootDevice(PDEVICE_OBJECT pdo);
    // Waits until the PnP worker has nothing queued and nothing running.
    void WaitForPnpIdle();
    // Orderly removal: query-remove to the device and its children (children first), then remove. Returns
    // STATUS_SUCCESS or the status of the driver that refused (the device then gets cancel-remove).
    NTSTATUS RequestRemoval(PDEVICE_OBJECT pdo);
    // Query-stop, stop, and start again with the same resources. The refusal status when refused.
    NTSTATUS RequestRestart(PDEVICE_OBJECT pdo);
    // System power: query-power to every device (children first) and, unless one refuses, set-power. Returns
    // STATUS_SUCCESS, or the refusal status (no set-power is sent then). PowerSystemWorking wakes the system
    // (set-power only, parents first).
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE SystemPower() const;
    // Removes every device (children first) and unloads every driver. Call before reading the leak report.
    void Shutdown();

    std::vector<DeviceInfo> Devices() const;
    std::optional<DeviceInfo> Device(PDEVICE_OBJECT pdo) const;
    // The first present device with this id among its hardware ids, or null.
    PDEVICE_OBJECT FindDevice(std::string_view hardwareId) const;
    // A device object by its name in the object namespace ("\Device\X", "\??\Y"), links followed.
    PDEVICE_OBJECT LookupDevice(std::string_view objectName) const;
    // The registry key of the device's instance, relative to HKEY_LOCAL_MACHINE: "SYSTEM\CurrentControlSet\Enum\USB\..."
    // on the NT family, "Enum\USB\..." on Windows 9x. "" for an unknown device.
    std::string EnumKeyPath(PDEVICE_OBJECT pdo) const;
    // The system's private per-device record (SYSTEM_DEVICE_RECORD_SIZE bytes).
    std::span<UCHAR> SystemDeviceRecord(PDEVICE_OBJECT device) const;
    // Last state given to PoSetPowerState (PowerDeviceUnspecified before any).
    DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT device) const;
    // One line per PnP and power IRP the managers sent: "<instance path> <IRP name> <argument> -> <status>".
    std::vector<std::string> PnpLog() const;
    void ClearPnpLog();

    // ---- executive components that are not drivers (the mount manager, the file-system recognizer): one
    // data area per kernel, made at first use, gone with the kernel.
    template <class T>
    T& ExecutiveData() {
        return *static_cast<T*>(ExecutiveDataSlot(std::type_index(typeid(T)), [] {
            return std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
        }));
    }
    // The target of a symbolic link of the object namespace ("\??\E:"), or nullopt.
    std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view link) const;
    // Adds a directory to the object namespace ("\\Device\\Harddisk1"); one that exists stays.
    void AddObjectDirectory(std::u16string_view name);
    // The names of the DOS device links ("E:", "VOLA440r0"), sorted.
    std::vector<std::string> DosDeviceNames() const;

    // ---- pool and the error log
    std::vector<LiveAllocation> PoolAllocations() const;
    // One line per allocation still live (pool, IRPs, MDLs ...); "" when nothing leaked. Also written to the debug
    // log by Shutdown.
    std::string LeakReport() const;
    // Makes allocations fail while the predicate answers true (null: never).
    void SetPoolFailure(std::function<bool(POOL_TYPE type, SIZE_T size, ULONG tag)> predicate);
    std::vector<ErrorLogEntry> ErrorLog() const;

    // System time at boot, 100 ns units since 1601: 2004-01-01 00:00 UTC.
    static constexpr LONGLONG kBootSystemTime = 127173888000000000LL;

    struct Impl;
    Impl& GetImpl() const { return *impl_; }

private:
    void* DriverDataSlot(PDRIVER_OBJECT driver, std::type_index type, const std::function<std::shared_ptr<void>()>& make);
    void* ExecutiveDataSlot(std::type_index type, const std::function<std::shared_ptr<void>()>& make);

    std::unique_ptr<Impl> impl_;
};

// The kernel of the machine the calling registered thread runs in, or null.
Kernel* CurrentKernel();

// UTF-16 and 8-bit text (the machine's 8-bit text is Latin-1; other characters become '?').
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);
std::u16string ToU16(PCUNICODE_STRING string);
// The names the I/O manager and the PnP log use ("IRP_MJ_READ", "IRP_MN_START_DEVICE").
std::string MajorFunctionName(UCHAR major);
std::string MinorFunctionName(UCHAR major, UCHAR minor);

}  // namespace nt
