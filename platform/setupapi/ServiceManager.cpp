// The service control manager over the "SYSTEM\CurrentControlSet\Services\<name>" keys. Driver services start
// by loading their image through the kernel. A deleted service is marked ("DeleteFlag") and its key goes
// once it is stopped and its last handle is closed, as on Windows. Windows 9x has no service manager.
#include <cstring>

#include "Kernel.h"
#include "Registry.h"
#include "SetupApiInternal.h"
#include "winsvc.h"

using namespace setupapi;

namespace {

// Relative to kRoot and without a trailing backslash: KeyOf adds the separator, and
// RemoveServicesMarkedForDeletion opens this path itself to list the services.
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr auto kRoot = win32::RegistryRoot::LocalMachine;

// What a standard user may ask of the manager and of a driver service.
constexpr DWORD kUserManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
// Start, stop, change-config and DELETE are absent, so OpenServiceA refuses a standard user who
// asks for one of them.
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Turns the generic bits into the specific rights of a manager or a service handle, keeping the
// specific bits the caller also passed. GENERIC_READ on a service becomes 0x2000D: query config 1,
// query status 4, enumerate dependents 8 and READ_CONTROL 0x20000.
DWORD MapGeneric(DWORD access, bool manager) {
    if (access & GENERIC_ALL) access |= manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |=
            manager
                ? (SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL)
                : (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL);
    if (access & GENERIC_WRITE)
        access |= manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL)
                          : (SERVICE_CHANGE_CONFIG | READ_CONTROL);
    if (access & GENERIC_EXECUTE)
        access |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL)
                          : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                             SERVICE_USER_DEFINED_CONTROL | READ_CONTROL);
    // The generic bits must go once they are mapped: the user checks treat a bit outside their
    // mask as a right too many, so a leftover GENERIC_READ would get a standard user refused.
    return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// One per service name while any handle to it is open: the handles share it, so the last close is seen.
class ServiceRecord : public win32::Object {
  public:
    const char* TypeName() const override { return "ServiceRecord"; }
    std::string name;
};

// What an SC_HANDLE refers to. Both kinds of handle share this type, and a null service is the one
// thing that tells a manager from a service. The access mask is fixed when the handle is made;
// later calls test it instead of asking again who the user is.
class ScObject : public win32::Object {
  public:
    const char* TypeName() const override { return service ? "Service" : "ServiceManager"; }
    void OnLastHandleClosed() override;
    DWORD access = 0;
    std::shared_ptr<ServiceRecord> service;  // null for the manager
};

// The first step of the calls that need the registry. Null means the last error is already set, so
// callers just return their own failure value.
win32::System* Nt9xCheck() {
    win32::System* system = win32::CurrentSystem();
    if (!system) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!system->IsNt()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    return system;
}

// Resolves a handle and insists on its kind: a manager handle passed where a service is wanted
// fails with ERROR_INVALID_HANDLE, just like an unknown one. After a success with wantService
// true, callers may use object->service without a null check.
std::shared_ptr<ScObject> ObjectOf(SC_HANDLE handle, bool wantService) {
    win32::Process* process = win32::CurrentProcess();
    auto object = process ? process->Handles().GetAs<ScObject>(handle) : nullptr;
    if (!object || (object->service != nullptr) != wantService) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

std::string KeyOf(const std::string& name) { return std::string(kServices) + "\\" + name; }

// The registry key is the whole proof that a service exists, so one marked for deletion still
// exists, and still occupies its name, until its key is gone.
bool Exists(win32::System& system, const std::string& name) {
    return system.Registry().Open(kRoot, KeyOf(name)) != nullptr;
}

// An absent flag and a flag of 0 both count as not marked.
bool MarkedForDelete(win32::System& system, const std::string& name) {
    auto flag = system.Registry().GetDword(kRoot, KeyOf(name), "DeleteFlag");
    return flag && *flag != 0;
}

// No running state is stored here: a service runs exactly when the kernel has a driver of that
// name, and without a kernel nothing runs.
bool IsRunning(const std::string& name) {
    nt::Kernel* kernel = nt::CurrentKernel();
    return kernel && kernel->Driver(name) != nullptr;
}

// Finds the shared record of a service or makes it. The lookup key is in lower case, so "Player"
// and "player" give the same record, which keeps the spelling of whoever opened it first. A second
// record for one service would break the count that OnLastHandleClosed relies on.
std::shared_ptr<ServiceRecord> RecordFor(win32::System& system, const std::string& name) {
    std::string key = "ServiceRecord\\" + win32::ToLower(name);
    if (auto existing = std::dynamic_pointer_cast<ServiceRecord>(system.FindNamed(key))) return existing;
    auto record = std::make_shared<ServiceRecord>();
    record->name = name;
    system.AddNamed(key, record);
    return record;
}

// Whether the manager answers at all; it does from boot on unless a test stops it.
struct ServiceManagerState {
    bool running = true;
};

// Without a kernel there is no state to consult, and the manager counts as running.
bool ManagerRunning() {
    nt::Kernel* kernel = nt::CurrentKernel();
    return !kernel || kernel->ExecutiveData<ServiceManagerState>().running;
}

// Needs a current process, as the handle goes into that process's table.
SC_HANDLE Insert(std::shared_ptr<ScObject> object) {
    return reinterpret_cast<SC_HANDLE>(win32::CurrentProcess()->Handles().Insert(std::move(object)));
}

// Completes what DeleteService began, when the last handle to a marked service closes. Manager
// handles have nothing to finish.
void ScObject::OnLastHandleClosed() {
    if (!service) return;
    win32::System* system = win32::CurrentSystem();
    // Other handles to the same service still hold the record.
    if (!system || service.use_count() > 1) return;
    // A driver that is still loaded keeps its key here. If it is stopped later, the key goes when
    // a handle opened afterwards is the last to close, or in RemoveServicesMarkedForDeletion.
    if (MarkedForDelete(*system, service->name) && !IsRunning(service->name)) {
        system->Registry().DeleteTree(kRoot, KeyOf(service->name));
    }
}

}  // namespace

// The flag is read only when OpenSCManagerA is called, so handles opened before the manager was
// stopped go on working.
void setupapi::SetServiceManagerRunning(nt::Kernel& kernel, bool running) {
    kernel.ExecutiveData<ServiceManagerState>().running = running;
}

// Sweeps out the marked keys that no handle close removed, such as those of drivers that were
// still running. It looks at neither loaded drivers nor open handles, so the caller has to choose
// a time when the marked services have none.
void setupapi::RemoveServicesMarkedForDeletion(win32::System& system) {
    if (!system.IsNt()) return;
    win32::RegistryStore& reg = system.Registry();
    win32::RegistryKeyPtr services = reg.Open(kRoot, kServices);
    if (!services) return;
    for (const std::string& name : reg.SubKeyNames(services)) {
        if (MarkedForDelete(system, name)) reg.DeleteTree(kRoot, KeyOf(name));
    }
}

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
    win32::System* system = Nt9xCheck();
    if (!system) return nullptr;
    // Any non-empty machine name counts as another machine, even this one's own.
    if ((lpMachineName && *lpMachineName) || !ManagerRunning()) {
        SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: no other machines on this network, or none here
        return nullptr;
    }
    // Null, an empty name and the active database's name in any case all mean the same database.
    if (lpDatabaseName && *lpDatabaseName && !EqualNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEA)) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Connecting is implied, so a request for 0 still gives a usable handle.
    DWORD access = MapGeneric(dwDesiredAccess, true) | SC_MANAGER_CONNECT;
    // READ_CONTROL is excused separately because the manager mask lacks it. GENERIC_READ therefore
    // passes for a standard user, while GENERIC_WRITE leaves 0x22, create service and modify boot
    // config, and is refused.
    if (!system->userIsAdmin && (access & ~kUserManagerRights & ~READ_CONTROL)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto object = std::make_shared<ScObject>();
    object->access = access;
    return Insert(object);
}

// Records a service in the registry and opens it; nothing is loaded until StartServiceA. All
// checks come before the first write, so a refused call leaves no partial key. The last three
// arguments, dependencies, account and password, are ignored.
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCSTR, LPCSTR, LPCSTR) {
    win32::System* system = Nt9xCheck();
    if (!system) return nullptr;
    auto manager = ObjectOf(hSCManager, false);
    if (!manager) return nullptr;
    // This also keeps standard users out, since OpenSCManagerA does not grant them the create
    // right.
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The name becomes one registry key, and a backslash in it would put the service below another
    // one.
    if (!lpServiceName || !*lpServiceName || std::strpbrk(lpServiceName, "\\/")) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Both values are unsigned and start at 0, so an upper bound is enough: start types run to 4
    // and error controls to 3.
    if (!lpBinaryPathName || !*lpBinaryPathName || dwStartType > SERVICE_DISABLED ||
        dwErrorControl > SERVICE_ERROR_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = lpServiceName;
    if (Exists(*system, name)) {
        // A name stays taken while its deletion is pending; the separate error tells the caller
        // that it will become free.
        SetLastError(MarkedForDelete(*system, name) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    win32::RegistryStore& reg = system->Registry();
    std::string key = KeyOf(name);
    reg.SetDword(kRoot, key, "Type", dwServiceType);
    reg.SetDword(kRoot, key, "Start", dwStartType);
    reg.SetDword(kRoot, key, "ErrorControl", dwErrorControl);
    reg.SetString(kRoot, key, "ImagePath", lpBinaryPathName, REG_EXPAND_SZ);
    reg.SetString(kRoot, key, "DisplayName", lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName);
    if (lpLoadOrderGroup && *lpLoadOrderGroup) reg.SetString(kRoot, key, "Group", lpLoadOrderGroup);
    // No load-order tag is assigned, so the caller gets 0 and no tag is written to the key.
    if (lpdwTagId) *lpdwTagId = 0;
    auto object = std::make_shared<ScObject>();
    // The access is not checked against the user's rights as in OpenServiceA: the create right on
    // the manager handle has already decided that.
    object->access = MapGeneric(dwDesiredAccess, false);
    object->service = RecordFor(*system, name);
    SetLastError(ERROR_SUCCESS);
    return Insert(object);
}

// Any manager handle will do, as connecting is all this needs. A service marked for deletion can
// still be opened while its key exists.
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    win32::System* system = Nt9xCheck();
    if (!system) return nullptr;
    if (!ObjectOf(hSCManager, false)) return nullptr;
    if (!lpServiceName || !*lpServiceName || std::strpbrk(lpServiceName, "\\/")) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!Exists(*system, lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    DWORD access = MapGeneric(dwDesiredAccess, false);
    // GENERIC_READ fits the mask in full, but GENERIC_EXECUTE includes start and stop and so is
    // refused to a standard user.
    if (!system->userIsAdmin && (access & ~kUserServiceRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto object = std::make_shared<ScObject>();
    object->access = access;
    object->service = RecordFor(*system, lpServiceName);
    return Insert(object);
}

BOOL WINAPI GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName,
                                   LPDWORD lpcchBuffer) {
    win32::System* system = Nt9xCheck();
    if (!system) return FALSE;
    if (!ObjectOf(hSCManager, false)) return FALSE;
    if (!lpServiceName || !lpcchBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Exists(*system, lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    // A service whose key has no display name answers with its service name, in the caller's
    // spelling.
    std::string display =
        system->Registry().GetString(kRoot, KeyOf(lpServiceName), "DisplayName").value_or(lpServiceName);
    // The size in characters without the terminator, as the manager answers a short buffer.
    if (!lpDisplayName || *lpcchBuffer < display.size() + 1) {
        *lpcchBuffer = static_cast<DWORD>(display.size());
        // With the display name "Player" a buffer of 6 fails and reports 6, so the caller must add
        // one for the terminator and come back with 7.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpDisplayName, display.c_str(), display.size() + 1);
    *lpcchBuffer = static_cast<DWORD>(display.size());
    return TRUE;
}

// Checks the handle's right, then the key, then the driver's state, and only then loads; the first
// failure decides the error. The service arguments are ignored.
BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD, LPCSTR*) {
    win32::System* system = Nt9xCheck();
    if (!system) return FALSE;
    auto service = ObjectOf(hService, true);
    if (!service) return FALSE;
    if (!(service->access & SERVICE_START)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::string& name = service->service->name;
    // An open handle does not prove that the key is still there: RemoveServicesMarkedForDeletion
    // can remove it meanwhile.
    if (!Exists(*system, name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    if (MarkedForDelete(*system, name)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // Only an explicit disabled value blocks the start; a key without "Start" goes on.
    auto start = system->Registry().GetDword(kRoot, KeyOf(name), "Start");
    if (start && *start == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    if (IsRunning(name)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // A missing type becomes 0, which has no driver bit, and so ends as a service without an
    // image.
    auto type = system->Registry().GetDword(kRoot, KeyOf(name), "Type").value_or(0);
    nt::Kernel* kernel = nt::CurrentKernel();
    if (!(type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) || !kernel) {
        // Only driver services exist on this machine; a program service has no image to run.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The kernel gets only the service name, not the path or type. Its NTSTATUS is translated
    // because callers read a Win32 error.
    NTSTATUS status = kernel->LoadDriver(name);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Works the status out afresh from the registry and the kernel on each call. ControlService
// depends on its checks of the handle and the pointer.
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    win32::System* system = Nt9xCheck();
    if (!system) return FALSE;
    auto service = ObjectOf(hService, true);
    if (!service) return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpServiceStatus = SERVICE_STATUS{};
    lpServiceStatus->dwServiceType = system->Registry()
                                         .GetDword(kRoot, KeyOf(service->service->name), "Type")
                                         .value_or(SERVICE_KERNEL_DRIVER);
    bool running = IsRunning(service->service->name);
    lpServiceStatus->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    nt::Kernel* kernel = nt::CurrentKernel();
    PDRIVER_OBJECT driver = running ? kernel->Driver(service->service->name) : nullptr;
    // A driver without an unload routine cannot be stopped, so it offers no stop control.
    // ControlService reads this bit to decide.
    lpServiceStatus->dwControlsAccepted = driver && driver->DriverUnload ? SERVICE_ACCEPT_STOP : 0;
    return TRUE;
}

// The query comes first: it validates both arguments, which is why the handle is looked up again
// without a null check, and it fills the caller's structure even when the control is then refused.
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (!QueryServiceStatus(hService, lpServiceStatus)) return FALSE;
    auto service = ObjectOf(hService, true);
    if (dwControl != SERVICE_CONTROL_STOP && dwControl != SERVICE_CONTROL_INTERROGATE) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    // Each control has its own right, so a handle opened only to interrogate cannot stop the
    // driver.
    DWORD needed = dwControl == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
    if (!(service->access & needed)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Interrogating a stopped service fails too, though the status has been filled in by then.
    if (lpServiceStatus->dwCurrentState != SERVICE_RUNNING) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (dwControl == SERVICE_CONTROL_INTERROGATE) return TRUE;
    // Only a driver with an unload routine stops; Windows answers the others as it does here.
    nt::Kernel* kernel = nt::CurrentKernel();
    // The order matters: StopDriver runs only once the driver is known to accept a stop and a
    // kernel exists.
    if (!(lpServiceStatus->dwControlsAccepted & SERVICE_ACCEPT_STOP) || !kernel ||
        !NT_SUCCESS(kernel->StopDriver(service->service->name))) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    // The structure was filled before the stop, so these two fields are brought up to date by
    // hand.
    lpServiceStatus->dwCurrentState = SERVICE_STOPPED;
    lpServiceStatus->dwControlsAccepted = 0;
    return TRUE;
}

// Only marks the service. The handle used here is still open, so the key outlives this call, and a
// second delete meets the mark and fails.
BOOL WINAPI DeleteService(SC_HANDLE hService) {
    win32::System* system = Nt9xCheck();
    if (!system) return FALSE;
    auto service = ObjectOf(hService, true);
    if (!service) return FALSE;
    if (!(service->access & DELETE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::string& name = service->service->name;
    if (!Exists(*system, name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    if (MarkedForDelete(*system, name)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // From here StartServiceA refuses the service and CreateServiceA refuses its name.
    system->Registry().SetDword(kRoot, KeyOf(name), "DeleteFlag", 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    win32::Process* process = win32::CurrentProcess();
    // Accepts manager and service handles alike, but the type check keeps a handle of another
    // kind, such as a file's, from being closed here.
    if (!process || !process->Handles().GetAs<ScObject>(hSCObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Closing can run OnLastHandleClosed, which may delete the service's registry key.
    process->Handles().Close(hSCObject);
    return TRUE;
}
