// What the SetupAPI source files share: the device information set object and the registry paths of the
// flavour.
#pragma once

#include <string>
#include <vector>

#include "Win32System.h"
#include "setupapi.h"

namespace setupapi {

struct DeviceEntry {
    std::string instancePath;  // "USB\Vid_066F&Pid_3400\5&1a2b&0&1", as below the Enum key
    std::string classGuid;     // "" when the device has no class yet
    bool present = false;
};

class DeviceInfoSet : public win32::Object {
  public:
    const char* TypeName() const override { return "DeviceInfoSet"; }
    std::vector<DeviceEntry> devices;
};

// "SYSTEM\CurrentControlSet\Enum" (NT family) or "Enum" (Windows 9x), below HKEY_LOCAL_MACHINE.
std::string EnumRoot(const win32::System& system);
// The class keys the driver keys are named under: "SYSTEM\CurrentControlSet\Control\Class" or
// "System\CurrentControlSet\Services\Class".
std::string ClassRoot(const win32::System& system);
// The set's device for an SP_DEVINFO_DATA, or null with the last error set.
DeviceEntry* EntryOf(HDEVINFO set, PSP_DEVINFO_DATA data, std::shared_ptr<DeviceInfoSet>* owner);
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace setupapi
