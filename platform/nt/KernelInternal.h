// The kernel's own records, shared by its source files. Which file owns what:
//   Kernel.cpp     Kernel and Impl life cycle, run-level checks, driver list, images, loading and unloading,
//                  driver data areas, the current-driver stack, the worker queues
//   Rtl.cpp        strings, formatting, DbgPrint, RtlNtStatusToDosError, names for logs
//   Sync.cpp       dispatcher objects and waits, timers, DPCs, spin locks, interlocked lists, time, work items
//   Pool.cpp       pool, MDLs, the error log
//   IoManager.cpp  object namespace, device objects, file objects, IRPs, IoCallDriver and completion,
//                  cancellation, request builders, Ob references
//   DeviceFile.cpp the user-mode device files behind CreateFile("\\.\NAME")
//   ZwApi.cpp      kernel handles, registry and file access
//   Pnp.cpp        PnP manager: device nodes, enumeration, matching, Enum registry entries, start, stop,
//                  removal, the root enumerator, device properties
//   Power.cpp      power manager: system power, Po* routines
#pragma once

#include <deque>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

#include "Kernel.h"
#include "Registry.h"

namespace nt {

struct DeviceNode;
struct DriverRecord;
struct DeviceRecord;
struct FileRecord;

// A kernel-side dispatcher object adapter for one wait: linked into the object's WaitListHead while it lasts.
struct WaitLink {
    LIST_ENTRY entry;
    struct ObjectWait* owner;
};

struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::string service;
    std::u16string name;         // "\Driver\<service>"
    std::u16string serviceName;  // "<service>"
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
    std::map<std::string, std::vector<unsigned char>> areas;
    std::map<std::type_index, std::shared_ptr<void>> typed;
    int devices = 0;           // device objects not yet freed
    bool pnp = false;          // loaded for a device: unloads when its last device goes
    bool unloaded = false;
    bool inEntry = false;
};

struct DeviceRecord {
    PDEVICE_OBJECT object = nullptr;  // block: DEVICE_OBJECT, DEVOBJ_EXTENSION, device extension
    void* block = nullptr;
    std::array<UCHAR, SYSTEM_DEVICE_RECORD_SIZE> systemRecord{};
    std::u16string name;  // full name, "" when unnamed
    DriverRecord* driver = nullptr;
    LONG references = 1;  // the creator's, dropped by IoDeleteDevice
    bool deleted = false;
    DeviceNode* node = nullptr;  // set for physical device objects the PnP manager knows
    DEVICE_POWER_STATE power = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    bool rootOwned = false;  // a PDO of the root enumerator
    std::optional<RootDeviceDescription> rootDescription;
    bool rootGone = false;
};

struct FileRecord {
    PFILE_OBJECT object = nullptr;
    std::u16string fileName;
    DeviceRecord* device = nullptr;  // referenced
    LONG references = 1;
    bool cleanedUp = false;
    bool closed = false;
    int pendingIrps = 0;
};

enum class IrpOrigin { Allocated, Threaded, AsyncFsd, User, Manager };

struct IrpRecord {
    PIRP irp = nullptr;
    bool ownsMemory = true;
    IrpOrigin origin = IrpOrigin::Allocated;
    DriverRecord* creator = nullptr;
    sim::SimThread* thread = nullptr;
    FileRecord* file = nullptr;
    // The I/O manager's part of completion; runs once, after the completion routines, and frees the IRP.
    std::function<void(PIRP)> finalize;
    // Marks a user request whose process is gone, so that its completion leaves user memory alone.
    std::function<void()> orphan;
    // Threaded kernel requests: where buffered output goes back to.
    void* userOutput = nullptr;
    ULONG userOutputLength = 0;
    bool copyBack = false;
    bool ioManagerMdl = false;     // the MDL was built by the I/O manager and goes with the IRP
    bool ioManagerBuffer = false;  // AssociatedIrp.SystemBuffer was allocated by the I/O manager
    bool completed = false;
};

struct PoolRecord {
    SIZE_T size = 0;
    POOL_TYPE type = NonPagedPool;
    ULONG tag = 0;
    const char* kind = "pool";
    std::string owner;
};

// A queue of work run in order on one system thread at PASSIVE_LEVEL.
class WorkQueue {
public:
    WorkQueue(sim::Scheduler& scheduler, std::string name);
    void Start();
    void Push(std::function<void()> work);
    // Waits until nothing is queued or running (from another registered thread).
    // False when the wait was broken (a reported deadlock, or the machine stopping).
    bool WaitIdle();
    bool OnWorker() const { return sim::CurrentThread() == thread_; }
    bool Idle() const { return items_.empty() && !busy_; }
    sim::SimThread* Thread() const { return thread_; }

private:
    class Signal : public sim::Waitable {
    public:
        explicit Signal(std::function<bool()> test) : test_(std::move(test)) {}
        bool IsSignaled(const sim::SimThread*) const override { return test_(); }

    private:
        std::function<bool()> test_;
    };
    void Loop();

    sim::Scheduler& scheduler_;
    std::string name_;
    std::deque<std::function<void()>> items_;
    bool busy_ = false;
    sim::SimThread* thread_ = nullptr;
    Signal hasWork_{[this] { return !items_.empty(); }};
    Signal idle_{[this] { return items_.empty() && !busy_; }};
};

struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;  // referenced by the node
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    DeviceInfo info;
    DriverRecord* driver = nullptr;
    bool isRoot = false;  // the virtual root of the tree
    bool removeQueued = false;
    int depth = 0;
    std::string driverKey;  // "{guid}\0000" (NT) or "Class\0000" (9x)
    std::string className;
    std::string classGuid;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> bootConfig;
    INTERFACE_TYPE bootInterface = Internal;
    ULONG bootBus = 0;
    std::vector<uint8_t> requirements;  // the IO_RESOURCE_REQUIREMENTS_LIST the device asked for
    std::optional<PNP_BUS_INFORMATION> busInfo;
};

struct KernelHandle {
    enum class Kind { Key, File } kind = Kind::Key;
    win32::RegistryKeyPtr key;
    std::shared_ptr<win32::FileObject> file;
};

struct Kernel::Impl {
    Impl(Kernel& owner, sim::Scheduler& scheduler, win32::System& system);

    Kernel& owner;
    sim::Scheduler& scheduler;
    win32::System& system;
    bool nt;
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // ---- Kernel.cpp
    std::vector<InstalledDriver> installed;
    std::map<std::string, DriverImage> images;                // lower-case service
    std::list<std::unique_ptr<DriverRecord>> drivers;          // loaded and unloaded (kept until shutdown)
    std::map<const sim::SimThread*, std::vector<DriverRecord*>> currentDrivers;
    WorkQueue pnpQueue;
    WorkQueue workQueue;
    DriverRecord* rootDriver = nullptr;

    DriverRecord* FindLoaded(std::string_view service) const;
    DriverRecord* Load(const std::string& service, bool pnp, NTSTATUS* status);
    void MaybeUnload(DriverRecord* driver);
    void Unload(DriverRecord* driver);
    DriverRecord* CurrentDriver() const;
    std::string CurrentOwnerName() const;
    // Fault when the running thread is above the level; false when it was.
    bool RequireIrql(KIRQL maximum, const char* routine) const;
    void Fault(const std::string& message) const;
    // Runs on the PnP worker and waits, from any other registered thread; runs inline on the worker.
    void RunOnPnpWorker(const std::function<void()>& work);

    // ---- Pool.cpp
    std::map<const void*, PoolRecord> pool;
    std::function<bool(POOL_TYPE, SIZE_T, ULONG)> poolFailure;
    std::vector<ErrorLogEntry> errorLog;
    void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char* kind, bool zero);
    bool Free(const void* p, const char* kind, const char* routine);

    // ---- Sync.cpp
    std::set<PKTIMER> activeTimers;
    std::set<PKDPC> queuedDpcs;
    KSPIN_LOCK cancelLock = 0;

    // ---- IoManager.cpp
    std::map<std::u16string, DeviceRecord*> namedDevices;  // lower-case full name
    std::map<std::u16string, std::u16string> links;        // lower-case full link name -> target
    std::map<std::type_index, std::shared_ptr<void>> executiveData;
    std::mutex executiveMutex;
    std::set<std::u16string> directories;                  // lower-case
    std::set<DeviceRecord*> devices;
    std::unordered_map<PIRP, std::unique_ptr<IrpRecord>> irps;
    std::unordered_map<PFILE_OBJECT, std::unique_ptr<FileRecord>> files;

    // "\DosDevices\X" on the NT family is "\??\X"; names compare without case.
    std::u16string CanonicalName(std::u16string_view name) const;
    // Follows links; returns the device and what follows its name. STATUS_OBJECT_NAME_NOT_FOUND or
    // STATUS_OBJECT_PATH_NOT_FOUND when nothing matches.
    NTSTATUS Resolve(std::u16string_view name, DeviceRecord** device, std::u16string* remainder) const;
    static DeviceRecord* RecordOf(PDEVICE_OBJECT device);
    // The record of a device object still alive, found by address alone (for addresses from outside).
    DeviceRecord* LiveRecord(PDEVICE_OBJECT device) const;
    IrpRecord* RecordOf(PIRP irp) const;
    FileRecord* RecordOf(PFILE_OBJECT file) const;
    PIRP NewIrp(CCHAR stackSize, IrpOrigin origin);
    void FreeIrp(PIRP irp);
    void ReferenceDevice(DeviceRecord* device);
    void DereferenceDevice(DeviceRecord* device);
    // A file object on the top of the device's stack, after a successful IRP_MJ_CREATE.
    NTSTATUS OpenFile(DeviceRecord* device, const std::u16string& remainder, ACCESS_MASK access, ULONG share,
                      ULONG options, KPROCESSOR_MODE mode, bool synchronous, FileRecord** file);
    // IRP_MJ_CLEANUP (at PASSIVE_LEVEL), once.
    void CleanupFile(FileRecord* file);
    void ReferenceFile(FileRecord* file);
    void DereferenceFile(FileRecord* file);
    // Sends a request the kernel made itself and waits for it (below DISPATCH_LEVEL).
    NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information);
    std::vector<PIRP> UserIrpsOf(const sim::SimThread* thread, const FileRecord* file) const;

    // ---- ZwApi.cpp
    std::map<uintptr_t, KernelHandle> handles;
    uintptr_t nextHandle = 0x80000004;
    HANDLE NewHandle(KernelHandle handle);

    // ---- Pnp.cpp
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    DeviceNode* root = nullptr;
    std::vector<PDEVICE_OBJECT> rootReported;  // the root enumerator's present devices
    std::vector<std::string> pnpLog;
    std::map<std::string, int> classInstances;  // driver keys given out per class
    bool shuttingDown = false;
    DeviceNode* NodeOf(PDEVICE_OBJECT pdo) const;
    NTSTATUS SendPnp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                     ULONG_PTR* information, const std::string& argument = "");
    void EnumerateRelations(DeviceNode* node);
    void ProcessRelations(DeviceNode* node, const std::vector<PDEVICE_OBJECT>& reported);
    DeviceNode* CreateChild(DeviceNode* parent, PDEVICE_OBJECT pdo);
    void InstallAndStart(DeviceNode* node);
    NTSTATUS StartNode(DeviceNode* node);
    void Depart(DeviceNode* node);
    void TryRemovePending();
    void SendRemove(DeviceNode* node);
    void DropNode(DeviceNode* node);
    void WriteEnumKey(DeviceNode* node);
    void SetControlKey(DeviceNode* node, bool present);
    std::string EnumPath(const DeviceNode* node) const;
    void Log(const DeviceNode* node, const std::string& what, NTSTATUS status);
    bool HasOpenFiles(const DeviceNode* node) const;
    std::vector<DeviceNode*> Subtree(DeviceNode* node, bool leafFirst) const;
    PDEVICE_OBJECT CreateRootPdo(const RootDeviceDescription& description);

    // ---- Power.cpp
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    NTSTATUS SendPower(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state);
    NTSTATUS SystemPowerTransition(SYSTEM_POWER_STATE state);
};

// Holds the current driver for the calling thread while a driver's code runs.
class DriverScope {
public:
    DriverScope(Kernel::Impl& k, DriverRecord* driver);
    DriverScope(Kernel::Impl& k, PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    Kernel::Impl& k_;
    const sim::SimThread* thread_;
};

// The kernel of the calling thread; faults (and aborts) when there is none.
Kernel::Impl& K();
KIRQL CurrentIrql();
void SetIrql(KIRQL irql);
sim::VTime ToRelativeTicks(const LARGE_INTEGER* timeout);  // kInfinite for null
NTSTATUS WaitObjects(ULONG count, PVOID* objects, WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                     PLARGE_INTEGER timeout, const char* routine);
std::string LowerAscii(std::string_view s);
std::u16string LowerWide(std::u16string_view s);
std::u16string MultiSz(const std::vector<std::string>& strings);
std::vector<std::string> FromMultiSz(const WCHAR* p);
// A pool copy of text (UTF-16, terminated), or of a multi-string.
PWSTR PoolString(const std::u16string& text);
std::string FormatStatus(NTSTATUS status);
std::string FormatNarrow(const char* format, va_list args);
std::u16string FormatWide(const WCHAR* format, va_list args);

// Hooks the I/O manager gives the user-mode layer, and the root enumerator's dispatch routines.
std::shared_ptr<win32::FileObject> OpenDeviceFile(Kernel::Impl& k, const std::string& name, DWORD access, DWORD share,
                                                  DWORD disposition, DWORD flags, DWORD* error);
void CancelProcessIo(Kernel::Impl& k, win32::Process& process);
NTSTATUS RootDispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS RootDispatchPower(PDEVICE_OBJECT device, PIRP irp);

constexpr ULONG kTagKernel = 0x6E72654B;  // "Kern"

}  // namespace nt
