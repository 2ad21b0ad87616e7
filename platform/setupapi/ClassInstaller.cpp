// The class installer's remove: a plugged-in device goes through the PnP manager's orderly removal, and then
// the device is forgotten: its Enum key and its driver key go.
#include <algorithm>

#include "Kernel.h"
#include "Registry.h"
#include "SetupApiInternal.h"

using namespace setupapi;

namespace {

// A driver key as the PnP manager names them, "<class>\NNNN": anything else would name a class branch or
// a key outside the class root.
bool IsDriverKeyName(const std::string& name) {
    const size_t slash = name.find('\\');
    if (slash == std::string::npos || slash == 0 || name.size() != slash + 5) return false;
    const std::string cls = name.substr(0, slash);
    if (cls == "." || cls == ".." || cls.find('/') != std::string::npos) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(slash) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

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
    if (auto driver = reg.GetString(root, enumPath, "Driver"); driver && IsDriverKeyName(*driver)) {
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
