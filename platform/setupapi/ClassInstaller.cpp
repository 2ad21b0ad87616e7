// The class installer's remove: a plugged-in device goes through the PnP manager's orderly removal, and then
// the device is forgotten: its Enum key and its driver key go.
#include "Kernel.h"
#include "Registry.h"
#include "SetupApiInternal.h"

using namespace setupapi;

namespace {

BOOL RemoveDevice(win32::System& system, const DeviceEntry& e) {
    if (system.IsNt() && !system.userIsAdmin) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (nt::Kernel* kernel = nt::CurrentKernel()) {
        for (const auto& d : kernel->Devices()) {
            if (!EqualNoCase(d.instancePath, e.instancePath) || !d.present ||
                d.state == nt::DeviceState::Removed) {
                continue;
            }
            NTSTATUS status = kernel->RequestRemoval(d.pdo);
            if (!NT_SUCCESS(status)) {
                // A driver refused the query-remove: the device stays, and so do its keys.
                SetLastError(RtlNtStatusToDosError(status));
                return FALSE;
            }
            break;
        }
    }
    win32::RegistryStore& reg = system.Registry();
    const auto root = win32::RegistryRoot::LocalMachine;
    std::string enumPath = EnumRoot(system) + "\\" + e.instancePath;
    if (auto driver = reg.GetString(root, enumPath, "Driver"); driver && !driver->empty()) {
        reg.DeleteTree(root, ClassRoot(system) + "\\" + *driver);
    }
    reg.DeleteTree(root, enumPath);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    std::shared_ptr<setupapi::DeviceInfoSet> owner;
    DeviceEntry* e = EntryOf(DeviceInfoSet, DeviceInfoData, &owner);
    if (!e) return FALSE;
    if (InstallFunction != DIF_REMOVE) {
        SetLastError(ERROR_DI_DO_DEFAULT);
        return FALSE;
    }
    BOOL ok = RemoveDevice(*win32::CurrentSystem(), *e);
    if (ok) e->present = false;
    return ok;
}
