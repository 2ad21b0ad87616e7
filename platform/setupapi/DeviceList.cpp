// Device information sets: the devices recorded in the Enum keys, with the PnP manager telling which are
// plugged in, and their registry properties.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "Kernel.h"
#include "Registry.h"
#include "SetupApiInternal.h"

namespace setupapi {

using win32::RegistryRoot;

// Answers the SetupDi calls from the registry and the kernel's device list. SetupDiGetClassDevsA
// walks the three key levels under EnumRoot, filters the instances and stores the result as a
// DeviceInfoSet in the process's handle table. SetupDiEnumDeviceInfo then hands out DevInst
// numbers, and EntryOf turns such a number back into an entry for the property and instance-id
// calls. Membership is fixed when the set is built, whereas property values are read from the
// registry at query time. Key names and GUID strings are compared without regard to case, so
// either spelling matches.
bool EqualNoCase(std::string_view a, std::string_view b) { return win32::ToLower(a) == win32::ToLower(b); }

// The result has no trailing backslash: callers append one themselves, followed by an instance
// path of the form enumerator\device\instance.
std::string EnumRoot(const win32::System& system) {
    return system.IsNt() ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
}

std::string ClassRoot(const win32::System& system) {
    return system.IsNt() ? "SYSTEM\\CurrentControlSet\\Control\\Class"
                         : "System\\CurrentControlSet\\Services\\Class";
}

// Yields the braced upper-case form of 38 characters, which together with the terminator fits the
// 40-byte buffer.
std::string GuidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// Matches the text against a pattern and collects the 32 digits without braces and dashes, so that
// the fields can be cut out at fixed offsets. *guid is written only on success, and
// SetupDiEnumDeviceInfo relies on that to keep its zero GUID when the text is malformed.
bool GuidFromString(std::string_view text, GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const char kForm[] = "{########-####-####-####-############}";
    // The sizeof includes the terminator, so exactly 38 characters are required; this also keeps
    // the index into kForm in range in the loop.
    if (text.size() != sizeof kForm - 1) return false;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kForm[i] == '#') {
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
            digits += text[i];
        } else if (text[i] != kForm[i]) {
            return false;
        }
    }
    // The digits have all passed isxdigit by now and at most eight are converted at once, so stoul
    // neither throws nor exceeds 32 bits.
    auto hex = [&](size_t at, size_t n) { return std::stoul(digits.substr(at, n), nullptr, 16); };
    GUID g{};
    g.Data1 = static_cast<DWORD>(hex(0, 8));
    g.Data2 = static_cast<WORD>(hex(8, 4));
    g.Data3 = static_cast<WORD>(hex(12, 4));
    // Data4 begins at digit 16, after 8 + 4 + 4 digits, and takes two per byte: i = 0 reads digits
    // 16 and 17, i = 7 reads 30 and 31.
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(hex(16 + 2 * i, 2));
    *guid = g;
    return true;
}

// Sets the last error on each failure, so callers just return FALSE. The result points into the
// set's vector: *owner keeps the set alive while the caller uses the pointer, and adding devices
// to the set meanwhile could invalidate it.
DeviceEntry* EntryOf(HDEVINFO set, PSP_DEVINFO_DATA data, std::shared_ptr<DeviceInfoSet>* owner) {
    win32::Process* process = win32::CurrentProcess();
    auto info = process ? process->Handles().GetAs<DeviceInfoSet>(set) : nullptr;
    if (!info) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // DevInst counts from one, so zero is never a device. In a set of three devices, 3 is the last
    // valid number and selects devices[2].
    if (data->DevInst == 0 || data->DevInst > info->devices.size()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    *owner = info;
    return &info->devices[data->DevInst - 1];
}

namespace {

// Instance paths of the devices the PnP manager has plugged in and not removed, lower case.
std::set<std::string> PresentInstances() {
    std::set<std::string> present;
    nt::Kernel* kernel = nt::CurrentKernel();
    // Without a kernel no device counts as plugged in, so a query with DIGCF_PRESENT gives an
    // empty set.
    if (!kernel) return present;
    for (const auto& d : kernel->Devices()) {
        if (d.present && d.state != nt::DeviceState::Removed) present.insert(win32::ToLower(d.instancePath));
    }
    return present;
}

// Windows 9x keeps id lists as one comma-separated string; both become a multi-string.
std::vector<uint8_t> IdList(const win32::RegistryValue& v) {
    // A value already stored as a multi-string is passed through unchanged; any other type is
    // treated as comma-separated text up to its first NUL.
    if (v.type == REG_MULTI_SZ) return v.data;
    std::string text(v.data.begin(), v.data.end());
    text = text.substr(0, text.find('\0'));
    std::vector<uint8_t> out;
    size_t start = 0;
    // Empty items are dropped, because an empty string inside a multi-string would end the list
    // early. "A,,B" becomes A, NUL, B, NUL and then the closing NUL, five bytes in all.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string id = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!id.empty()) {
            out.insert(out.end(), id.begin(), id.end());
            out.push_back(0);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out.push_back(0);
    // With no ids at all the list still gets two NULs, an empty string followed by the end mark.
    if (out.size() == 1) out.push_back(0);
    return out;
}

struct PropertyName {
    DWORD property;
    const char* value;
};
// Properties that are read straight from a value of the instance key. SPDRP_ENUMERATOR_NAME is
// absent because it is taken from the instance path; another code not listed here is refused with
// ERROR_INVALID_PARAMETER.
constexpr PropertyName kProperties[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc"},
    {SPDRP_HARDWAREID, "HardwareID"},
    {SPDRP_COMPATIBLEIDS, "CompatibleIDs"},
    {SPDRP_SERVICE, "Service"},
    {SPDRP_CLASS, "Class"},
    {SPDRP_CLASSGUID, "ClassGUID"},
    {SPDRP_DRIVER, "Driver"},
    {SPDRP_CONFIGFLAGS, "ConfigFlags"},
    {SPDRP_MFG, "Mfg"},
    {SPDRP_FRIENDLYNAME, "FriendlyName"},
    {SPDRP_LOCATION_INFORMATION, "LocationInformation"},
};

}  // namespace

}  // namespace setupapi

using namespace setupapi;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HANDLE, DWORD Flags) {
    win32::Process* process = win32::CurrentProcess();
    win32::System* system = win32::CurrentSystem();
    if (!process || !system) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // Interface sets are not served, and a caller who names no class must ask for all of them
    // explicitly.
    if ((Flags & DIGCF_DEVICEINTERFACE) || (!ClassGuid && !(Flags & DIGCF_ALLCLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An empty string means no class filter; DIGCF_ALLCLASSES wins over a GUID passed along with
    // it.
    std::string wantedClass = ClassGuid && !(Flags & DIGCF_ALLCLASSES) ? GuidToString(*ClassGuid) : "";
    std::set<std::string> present = PresentInstances();
    win32::RegistryStore& reg = system->Registry();
    auto set = std::make_shared<DeviceInfoSet>();
    win32::RegistryKeyPtr root = reg.Open(RegistryRoot::LocalMachine, EnumRoot(*system));
    // If the Enum key cannot be opened, the caller still gets a valid handle, to a set without
    // devices.
    if (root) {
        for (const std::string& enumerator : reg.SubKeyNames(root)) {
            // A null or empty Enumerator selects all enumerators.
            if (Enumerator && *Enumerator && !EqualNoCase(enumerator, Enumerator)) continue;
            win32::RegistryKeyPtr enumKey;
            if (reg.OpenKey(root, enumerator, &enumKey) != ERROR_SUCCESS) continue;
            for (const std::string& device : reg.SubKeyNames(enumKey)) {
                win32::RegistryKeyPtr deviceKey;
                if (reg.OpenKey(enumKey, device, &deviceKey) != ERROR_SUCCESS) continue;
                for (const std::string& instance : reg.SubKeyNames(deviceKey)) {
                    win32::RegistryKeyPtr instanceKey;
                    if (reg.OpenKey(deviceKey, instance, &instanceKey) != ERROR_SUCCESS) continue;
                    DeviceEntry e;
                    e.instancePath = enumerator + "\\" + device + "\\" + instance;
                    // PresentInstances stores lower-case paths, so the lookup must lower its key
                    // as well.
                    e.present = present.count(win32::ToLower(e.instancePath)) > 0;
                    win32::RegistryValue v;
                    // The class is copied out at once because v is reused for the HardwareID query
                    // below. A device without this value keeps an empty classGuid and drops out
                    // when a class is wanted.
                    if (reg.QueryValue(instanceKey, "ClassGUID", &v) == ERROR_SUCCESS) {
                        e.classGuid.assign(v.data.begin(), v.data.end());
                        // Registry strings may carry their terminator in the data; cutting at the
                        // first NUL keeps it from spoiling the comparison with wantedClass.
                        e.classGuid = e.classGuid.substr(0, e.classGuid.find('\0'));
                    }
                    // An instance key without ids is no device record (a bare "Control" or "LogConf" key).
                    if (reg.QueryValue(instanceKey, "HardwareID", &v) != ERROR_SUCCESS) continue;
                    if ((Flags & DIGCF_PRESENT) && !e.present) continue;
                    if (!wantedClass.empty() && !EqualNoCase(e.classGuid, wantedClass)) continue;
                    set->devices.push_back(std::move(e));
                }
            }
        }
    }
    SetLastError(ERROR_SUCCESS);
    return process->Handles().Insert(set);
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
    win32::Process* process = win32::CurrentProcess();
    auto set = process ? process->Handles().GetAs<setupapi::DeviceInfoSet>(DeviceInfoSet) : nullptr;
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const DeviceEntry& e = set->devices[MemberIndex];
    // Zeroed first, so a device with a missing or malformed class string reports the zero GUID and
    // not what the caller's buffer held.
    DeviceInfoData->ClassGuid = GUID{};
    GuidFromString(e.classGuid, &DeviceInfoData->ClassGuid);
    // The number is the index plus one, which EntryOf undoes; it refers to a position in this set
    // only and means nothing in another set.
    DeviceInfoData->DevInst = MemberIndex + 1;
    DeviceInfoData->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize) {
    std::shared_ptr<setupapi::DeviceInfoSet> owner;
    DeviceEntry* e = EntryOf(DeviceInfoSet, DeviceInfoData, &owner);
    if (!e) return FALSE;
    win32::System* system = win32::CurrentSystem();
    win32::RegistryStore& reg = system->Registry();
    std::string path = EnumRoot(*system) + "\\" + e->instancePath;
    win32::RegistryValue v;
    DWORD type = REG_SZ;
    std::vector<uint8_t> data;
    if (Property == SPDRP_ENUMERATOR_NAME) {
        // The enumerator is the first part of the path: for "PCI\X\1" the answer is "PCI".
        std::string name = e->instancePath.substr(0, e->instancePath.find('\\'));
        data.assign(name.begin(), name.end());
        data.push_back(0);
    } else {
        const char* valueName = nullptr;
        for (const auto& p : kProperties) {
            if (p.property == Property) valueName = p.value;
        }
        if (!valueName) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        win32::RegistryKeyPtr key = reg.Open(win32::RegistryRoot::LocalMachine, path);
        // A vanished instance key and a value that was never written give the same error, since
        // the key is opened afresh for the query.
        if (!key || reg.QueryValue(key, valueName, &v) != ERROR_SUCCESS) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        type = v.type;
        data = v.data;
        if (Property == SPDRP_HARDWAREID || Property == SPDRP_COMPATIBLEIDS) {
            // Id lists are reported as REG_MULTI_SZ whatever type the registry holds, matching the
            // form IdList produces.
            data = IdList(v);
            type = REG_MULTI_SZ;
        } else if (type == REG_SZ && (data.empty() || data.back() != 0)) {
            // The caller receives raw bytes, so a string stored without its terminator gets one
            // here; it is then counted in RequiredSize too.
            data.push_back(0);
        }
    }
    // Type and size are reported before the buffer is tested, so a first call with a null buffer
    // fails with ERROR_INSUFFICIENT_BUFFER but tells the caller how much to allocate.
    if (PropertyRegDataType) *PropertyRegDataType = type;
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(data.size());
    if (!PropertyBuffer || PropertyBufferSize < data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(PropertyBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize) {
    std::shared_ptr<setupapi::DeviceInfoSet> owner;
    DeviceEntry* e = EntryOf(DeviceInfoSet, DeviceInfoData, &owner);
    if (!e) return FALSE;
    // The size includes the terminator: a path of 10 characters needs 11 bytes, and that is what
    // the memcpy below moves.
    auto needed = static_cast<DWORD>(e->instancePath.size() + 1);
    if (RequiredSize) *RequiredSize = needed;
    if (!DeviceInstanceId || DeviceInstanceIdSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInstanceId, e->instancePath.c_str(), needed);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    win32::Process* process = win32::CurrentProcess();
    // The typed lookup makes sure that only a device information set is closed here; a handle to
    // another kind of object is refused and stays open.
    if (!process || !process->Handles().GetAs<setupapi::DeviceInfoSet>(DeviceInfoSet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    process->Handles().Close(DeviceInfoSet);
    return TRUE;
}
