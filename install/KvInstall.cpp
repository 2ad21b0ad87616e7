// The installer support library's exports. Every step that finds nothing to do is skipped with a trace line
// at most; only the exports that report an outcome say what happened.
//
// Removal deletes only what an entry names: a parent key goes only once it is empty, never a system class
// key, and never a folder that is empty, relative, a drive's root, one of the system's folders or one of
// this product's own.
#include "kvinstall.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "InstallParams.h"
#include "KvInstallInternal.h"
#include "LegacyPlayers.h"
#include "setupapi.h"
#include "winsvc.h"

using namespace kvinstall;

namespace {

constexpr char kUninstallRoot[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kAppsPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths";
constexpr char kServicesRoot[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kCriticalDevices[] = "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase";
constexpr char kNtClassRoot[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr char k9xClassRoot[] = "SYSTEM\\CurrentControlSet\\Services\\Class";
constexpr char kNtEnum[] = "SYSTEM\\CurrentControlSet\\Enum";
constexpr char k9xEnum[] = "Enum";
constexpr char kLegacyHookClass[] = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
constexpr char kOwnHookClass[] = "{25a71044-734a-47fa-9a55-240df00add65}";
constexpr char kDriveMenuHandler[] = "Drive\\shellex\\ContextMenuHandlers\\Menu";
constexpr char kApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr char kVendorClass[] = "{fa95f0eb-abcb-438f-9399-694893ae58fb}";
constexpr char kOldPlayerClass[] = "{76959a3f-2c28-46d4-a0cf-bb2fa8fd5380}";
const char* const kMenuOrderKeys[] = {
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\&Programs",
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu2\\Programs",
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs",
};
constexpr char kProductName[] = "Vantrel VRZ-OLA 440 Mini-MP3-Player";

// The setup classes of the system itself: never removed, whatever a registry value says.
const char* const kSystemClassGuids[] = {
    "{4D36E967-E325-11CE-BFC1-08002BE10318}", "{4D36E97B-E325-11CE-BFC1-08002BE10318}",
    "{71A27CDD-812A-11D0-BEC7-08002BE2092F}", "{36FC9E60-C465-11CF-8056-444553540000}",
    "{4D36E96A-E325-11CE-BFC1-08002BE10318}", "{4D36E965-E325-11CE-BFC1-08002BE10318}",
    "{4D36E968-E325-11CE-BFC1-08002BE10318}", "{4D36E96B-E325-11CE-BFC1-08002BE10318}",
    "{4D36E96F-E325-11CE-BFC1-08002BE10318}", "{4D36E972-E325-11CE-BFC1-08002BE10318}",
    "{4D36E97D-E325-11CE-BFC1-08002BE10318}", "{4D36E980-E325-11CE-BFC1-08002BE10318}",
    "{4D36E97E-E325-11CE-BFC1-08002BE10318}", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}",
    "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", "{53D29EF7-377C-4D14-864B-EB3A85769359}",
};
const char* const kSystemClassNames[] = {
    "DiskDrive", "SCSIAdapter", "Volume",   "USB",   "hdc",   "CDROM", "Display", "Keyboard", "Mouse", "Net",
    "System",    "Unknown",     "HIDClass", "Image", "MEDIA", "Ports", "Printer", "fdc",      "Modem",
};

void Trace(const std::string& text) { OutputDebugStringA(text.c_str()); }

std::string EnumRootPath() { return IsWindowsNT() ? kNtEnum : k9xEnum; }

bool IsSystemClassGuid(const std::string& guid) {
    return std::any_of(std::begin(kSystemClassGuids), std::end(kSystemClassGuids),
                       [&](const char* g) { return EqualNoCase(g, guid); });
}
bool IsSystemClassName(const std::string& name) {
    return std::any_of(std::begin(kSystemClassNames), std::end(kSystemClassNames),
                       [&](const char* n) { return EqualNoCase(n, name); });
}
bool IsGuidText(const std::string& text) {
    GUID g;
    return setupapi::GuidFromString(text, &g);
}

// A class key name the removal may touch: a GUID on the NT family, a plain name on Windows 9x, and never a
// class of the system itself.
bool IsRemovableClass(const std::string& cls) {
    if (IsGuidText(cls)) return !IsSystemClassGuid(cls);
    if (cls.empty() || cls.find_first_of("\\/") != std::string::npos || cls == "." || cls == "..")
        return false;
    return !IsSystemClassName(cls);
}

// A driver key name as the PnP manager hands them out: "<class>\NNNN".
bool IsDriverKeyName(const std::string& name) {
    size_t slash = name.find('\\');
    if (slash == std::string::npos || slash == 0 || name.size() != slash + 5) return false;
    for (size_t i = slash + 1; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    std::string cls = name.substr(0, slash);
    return IsGuidText(cls) || (cls.find('/') == std::string::npos && cls != "." && cls != "..");
}

}  // namespace

namespace kvinstall {

namespace {
bool VersionIs(bool (*test)(const OSVERSIONINFOA&)) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    return GetVersionExA(&v) && test(v);
}
}  // namespace

bool IsWindowsNT() {
    return VersionIs([](const OSVERSIONINFOA& v) { return v.dwPlatformId == VER_PLATFORM_WIN32_NT; });
}
bool IsWindowsMe() {
    return VersionIs([](const OSVERSIONINFOA& v) { return v.dwMajorVersion == 4 && v.dwMinorVersion >= 90; });
}
bool IsWindows9x() {
    return VersionIs([](const OSVERSIONINFOA& v) { return v.dwMajorVersion == 4 && v.dwMinorVersion <= 10; });
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool KeyExists(HKEY root, const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool ReadString(HKEY root, const std::string& path, const char* value, DWORD size, std::string* out) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    std::vector<char> buffer(size + 1, 0);
    DWORD type = 0, got = size;
    LONG e = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    *out = std::string(buffer.data(), std::min<size_t>(got, size));
    *out = out->substr(0, out->find('\0'));
    return true;
}

std::vector<std::string> SubKeys(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD n = sizeof name;
        if (RegEnumKeyExA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, n);
    }
    RegCloseKey(key);
    return names;
}

LONG DeleteTree(HKEY root, const std::string& path) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    for (const std::string& child : SubKeys(root, path)) DeleteTree(root, path + "\\" + child);
    return RegDeleteKeyA(root, path.c_str());
}

LONG DeleteKeyIfEmpty(HKEY root, const std::string& path) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    HKEY key;
    if (LONG e = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key); e != ERROR_SUCCESS) return e;
    DWORD subKeys = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    RegCloseKey(key);
    if (subKeys != 0) return ERROR_DIR_NOT_EMPTY;
    return RegDeleteKeyA(root, path.c_str());
}

std::string WindowsFolder() {
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, sizeof folder);
    return folder;
}

namespace {

std::string Normalized(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    std::transform(path.begin(), path.end(), path.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return path;
}

bool Within(const std::string& inner, const std::string& outer) {
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '\\');
}

}  // namespace

bool MayEmptyFolder(const std::string& folder) {
    if (folder.size() < 4 || !std::isalpha(static_cast<unsigned char>(folder[0])) || folder[1] != ':' ||
        folder[2] != '\\')
        return false;
    const std::string f = Normalized(folder);
    if (f.size() <= 3) return false;
    for (size_t at = 3; at <= f.size();) {
        size_t next = f.find('\\', at);
        std::string part = f.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    const std::string windows = Normalized(WindowsFolder());
    const std::string drive = windows.substr(0, 2);
    const std::string system[] = {windows,
                                  windows + "\\system32",
                                  windows + "\\system",
                                  windows + "\\system32\\drivers",
                                  windows + "\\system\\iosubsys",
                                  windows + "\\inf",
                                  windows + "\\start menu",
                                  windows + "\\start menu\\programs",
                                  drive + "\\program files",
                                  drive + "\\documents and settings",
                                  drive + "\\documents and settings\\all users",
                                  drive + "\\documents and settings\\all users\\start menu",
                                  drive + "\\documents and settings\\all users\\start menu\\programs",
                                  drive + "\\documents and settings\\all users.winnt",
                                  drive + "\\documents and settings\\all users.winnt\\start menu",
                                  drive + "\\documents and settings\\all users.winnt\\start menu\\programs"};
    for (const std::string& s : system) {
        if (f == s) return false;
    }
    // This product's folders, and every folder above or below them.
    for (const char* value : {kInstallFolderValue, kUninstallFolderValue}) {
        std::string own;
        if (!ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, value, MAX_PATH, &own) || own.empty()) continue;
        const std::string o = Normalized(own);
        if (Within(f, o) || Within(o, f)) return false;
    }
    return true;
}

void EmptyAndRemoveFolder(const std::string& folder) {
    if (!MayEmptyFolder(folder)) {
        Trace("Not removing folder: " + folder + "\n");
        return;
    }
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        std::vector<std::string> files;
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.emplace_back(found.cFileName);
        } while (FindNextFileA(find, &found));
        FindClose(find);
        for (const std::string& f : files) {
            std::string path = folder + "\\" + f;
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path.c_str());
        }
    }
    if (RemoveDirectoryA(folder.c_str())) Trace("Removed folder: " + folder + "\n");
}

namespace {

bool ReadWholeFile(const std::string& path, std::string* text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    text->clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text->append(buffer, got);
    CloseHandle(h);
    return true;
}

}  // namespace

INT CopyInf(LPCSTR folder, LPCSTR infFileName, DWORD copyStyle) {
    if (!folder || !*folder || !infFileName || !*infFileName) return -1;
    std::string source = folder;
    if (source.back() != '\\') source += '\\';
    source += infFileName;
    char copy[MAX_PATH] = {};
    if (SetupCopyOEMInfA(source.c_str(), folder, SPOST_PATH, copyStyle, copy, sizeof copy, nullptr,
                         nullptr)) {
        OutputDebugStringA(("Copied " + source + " to " + copy + "\n").c_str());
        return 0;
    }
    // A reinstall finds its own copy already in the store: that is the INF it would have copied.
    std::string mine, present;
    if (GetLastError() == ERROR_FILE_EXISTS && *copy && ReadWholeFile(source, &mine) &&
        ReadWholeFile(copy, &present) && mine == present) {
        OutputDebugStringA(("Already in the store: " + std::string(copy) + "\n").c_str());
        return 0;
    }
    OutputDebugStringA(("Cannot copy " + source + "\n").c_str());
    return -1;
}

std::string SystemErrorText(DWORD error) {
    char text[256] = {};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        sizeof text, nullptr)) {
        std::snprintf(text, sizeof text, "Error %lu\r\n", static_cast<unsigned long>(error));
    }
    return text;
}

}  // namespace kvinstall

namespace {

// Device-removal search: the devices of enumerator E whose hardware ids include one beginning with H (and,
// for E "USB" with a class given, of that class), removed by the class installer.
void RemoveDevices(const std::string& enumerator, const std::string& prefix, const char* classGuid) {
    // An empty prefix would match every device of the enumerator.
    if (prefix.empty()) return;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, enumerator.c_str(), nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        std::vector<BYTE> ids(512);
        DWORD needed = 0;
        BOOL got = SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, ids.data(),
                                                     static_cast<DWORD>(ids.size()), &needed);
        while (!got && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed + 64 < 5120) {
            ids.assign(needed + 64, 0);
            got = SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, ids.data(),
                                                    static_cast<DWORD>(ids.size()), &needed);
        }
        if (!got) continue;
        ids.push_back(0);
        ids.push_back(0);
        for (const char* id = reinterpret_cast<const char*>(ids.data()); *id; id += std::strlen(id) + 1) {
            if (!StartsWithNoCase(id, prefix)) continue;
            if (classGuid && EqualNoCase(enumerator, "USB") &&
                !EqualNoCase(setupapi::GuidToString(data.ClassGuid), classGuid))
                break;
            Trace(std::string("Trying to remove: ") + id + "\n");
            SetupDiCallClassInstaller(DIF_REMOVE, set, &data);
            if (IsWindows9x() && !EqualNoCase(enumerator, "SCSI"))
                DeleteTree(HKEY_LOCAL_MACHINE, std::string(k9xEnum) + "\\" + enumerator + "\\" + id);
            break;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Key-tree destruction of N under K. With a class, only the instances of that class go, and N only when
// none is left.
void DestroyKeys(const std::string& parent, const std::string& name, const char* classGuid) {
    Trace("EnumAndDestroyKeys\n");
    if (name.empty()) return;
    const std::string path = parent + "\\" + name;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    RegCloseKey(key);
    if (!classGuid) {
        DeleteTree(HKEY_LOCAL_MACHINE, path);
        return;
    }
    for (const std::string& instance : SubKeys(HKEY_LOCAL_MACHINE, path)) {
        std::string cls;
        if (ReadString(HKEY_LOCAL_MACHINE, path + "\\" + instance, "ClassGUID", 64, &cls) &&
            EqualNoCase(cls, classGuid))
            DeleteTree(HKEY_LOCAL_MACHINE, path + "\\" + instance);
    }
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, path);
}

// A shell extension's registration: its approval, its class keys, and the drive menu's handler when it is
// the one the key's default value names.
void RemoveHook(const char* classId) {
    HKEY approved;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_ALL_ACCESS, &approved) == ERROR_SUCCESS) {
        RegDeleteValueA(approved, classId);
        RegCloseKey(approved);
    }
    const std::string clsid = std::string("CLSID\\") + classId;
    RegDeleteKeyA(HKEY_CLASSES_ROOT, (clsid + "\\InProcServer32").c_str());
    DeleteKeyIfEmpty(HKEY_CLASSES_ROOT, clsid);
    const std::string classes = std::string("SOFTWARE\\Classes\\") + clsid;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (classes + "\\InProcServer32").c_str());
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, classes);
    std::string handler;
    if (ReadString(HKEY_CLASSES_ROOT, kDriveMenuHandler, "", 64, &handler) && EqualNoCase(handler, classId)) {
        Trace("Removing the drive menu handler\n");
        DeleteTree(HKEY_CLASSES_ROOT, kDriveMenuHandler);
    }
}

void DeleteMenuOrder(const std::string& product) {
    if (product.empty() || product.find('\\') != std::string::npos) return;
    for (const char* key : kMenuOrderKeys)
        DeleteTree(HKEY_CURRENT_USER, std::string(key + 1) + "\\" + product);
}

// Deletes a class key's instances 0000 to 0029 unless the class names its own INF.
void DeleteClassInstances(const std::string& classKey) {
    std::string inf;
    if (ReadString(HKEY_LOCAL_MACHINE, classKey, "InfPath", 260, &inf)) return;
    for (int i = 0; i < 30; ++i) {
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04d", i);
        DeleteTree(HKEY_LOCAL_MACHINE, classKey + "\\" + instance);
    }
}

// The class {guid} under the 9x or NT class root and, on Windows 9x, the class-name key it names.
void RemoveClass(const std::string& classRoot, const std::string& guid) {
    const std::string guidKey = classRoot + "\\" + guid;
    if (!IsRemovableClass(guid) || !KeyExists(HKEY_LOCAL_MACHINE, guidKey)) return;
    std::string name;
    ReadString(HKEY_LOCAL_MACHINE, guidKey, "Class", 64, &name);
    if (IsWindowsNT()) {
        DeleteClassInstances(guidKey);
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, guidKey);
        return;
    }
    // An empty or system class name would name the class root itself or a class of the system.
    if (!IsRemovableClass(name)) {
        Trace("Class name refused: " + name + "\n");
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, guidKey);
        return;
    }
    const std::string nameKey = classRoot + "\\" + name;
    DeleteClassInstances(nameKey);
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, guidKey);
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, nameKey);
}

std::string Padded(const char* field, size_t width) {
    std::string s(field);
    s.resize(std::max(width, s.size()), '_');
    return s;
}

bool ValidIndex(WORD index) {
    if (index < kLegacyPlayerCount) return true;
    Trace("Invalid legacy player index\n");
    return false;
}

// The SCSI-adapter instances of Windows 9x whose port driver the predicate names.
template <class Match>
void DeleteScsiAdapters(Match match) {
    const std::string root = std::string(k9xClassRoot) + "\\SCSIAdapter";
    for (int i = 0; i < 38; ++i) {
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04d", i);
        std::string port;
        if (ReadString(HKEY_LOCAL_MACHINE, root + "\\" + instance, "PortDriver", 64, &port) && match(port))
            DeleteTree(HKEY_LOCAL_MACHINE, root + "\\" + instance);
    }
}

}  // namespace

extern "C" {

INT WINAPI RegisterInf(LPCSTR folder, LPCSTR infFileName) {
    return CopyInf(folder, infFileName, SP_COPY_NOOVERWRITE);
}

INT WINAPI UpdateInf(LPCSTR folder, LPCSTR infFileName) {
    return CopyInf(folder, infFileName, SP_COPY_NEWER_ONLY);
}

INT WINAPI CheckServiceName(LPCSTR serviceName) {
    if (!IsWindowsNT()) {
        const std::string key = std::string(k9xClassRoot) + "\\" + kOldPlayerClass;
        std::string cls;
        if (!KeyExists(HKEY_LOCAL_MACHINE, key)) return 0;
        ReadString(HKEY_LOCAL_MACHINE, key, "Class", 64, &cls);
        DeleteTree(HKEY_LOCAL_MACHINE, key);
        if (IsRemovableClass(cls)) DeleteTree(HKEY_LOCAL_MACHINE, std::string(k9xClassRoot) + "\\" + cls);
        return 1;
    }
    if (!serviceName || !*serviceName) return 0;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    if (!manager) {
        Trace("OpenSCManager failed\n");
        return 1;
    }
    char display[128];
    DWORD size = sizeof display;
    // A display name too long for the buffer still names a service that exists.
    if (!GetServiceDisplayNameA(manager, serviceName, display, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
    }
    INT result = 1;
    if (SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (DeleteService(service) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) result = 0;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

INT WINAPI FindLegacyPlayers(WORD* index, LPSTR name) {
    if (!index || !name) return 0;
    for (size_t i = 0; i < kLegacyPlayerCount; ++i) {
        const std::string key = std::string(kUninstallRoot) + "\\" + kLegacyPlayers[i].uninstallId;
        std::string display;
        if (!ReadString(HKEY_LOCAL_MACHINE, key, "DisplayName", 128, &display)) continue;
        for (const auto& r : kLegacyNameReplacements) {
            if (display == r.displayName) display = r.productName;
        }
        display.resize(std::min<size_t>(display.size(), kLegacyNameSize - 1));
        std::memcpy(name, display.c_str(), display.size() + 1);
        *index = static_cast<WORD>(i);
        Trace("\nFound " + display + "\n");
        return 1;
    }
    return 0;
}

INT WINAPI RemoveInstalledLegacyPlayer(WORD index, LPCSTR name) {
    if (!ValidIndex(index)) return 0;
    const std::string product = name ? name : "";
    const std::string company = product.substr(0, product.find(' '));
    const LegacyPlayer& row = kLegacyPlayers[index];
    // 1. The uninstall entry.
    if (std::strcmp(row.uninstallId, kNoUninstallId) != 0)
        DeleteTree(HKEY_LOCAL_MACHINE, std::string(kUninstallRoot) + "\\" + row.uninstallId);
    // 2. The product's key and its folders; an empty, nested or foreign name names no product key.
    std::string installFolder, uninstallFolder;
    const bool named = !company.empty() && product.find('\\') == std::string::npos &&
                       !EqualNoCase(company, "Microsoft") && !EqualNoCase(company, "Classes") &&
                       !EqualNoCase(company, "Policies") && !EqualNoCase(product, kProductName);
    if (named) {
        const std::string productKey = "SOFTWARE\\" + company + "\\" + product;
        ReadString(HKEY_LOCAL_MACHINE, productKey + "\\Params", "Install Folder", 128, &installFolder);
        ReadString(HKEY_LOCAL_MACHINE, productKey + "\\Params", "Uninstall Folder", 128, &uninstallFolder);
        for (const char* sub : {"1.00.000", "params\\3400", "params\\3410"})
            DeleteTree(HKEY_LOCAL_MACHINE, productKey + "\\" + sub);
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, productKey + "\\params");
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, productKey);
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + company);
    } else {
        Trace("No product key for: " + product + "\n");
    }
    if (index == kLegacyExtraKeysRow) {
        DeleteTree(HKEY_LOCAL_MACHINE, kLegacyExtraKey);
        DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, kLegacyExtraKeyParent);
    }
    // 3. Its folders.
    if (!installFolder.empty()) EmptyAndRemoveFolder(installFolder);
    if (!uninstallFolder.empty()) EmptyAndRemoveFolder(uninstallFolder);
    // 4. Its program paths.
    for (const char* program : {"Kvmp3format.exe", "Kvmp3Update.exe"})
        DeleteTree(HKEY_LOCAL_MACHINE, std::string(kAppsPaths) + "\\" + program);
    // 5. Its Start-menu order.
    if (named) DeleteMenuOrder(product);
    // 6. Its Start-menu and program folders.
    const std::string windows = WindowsFolder();
    const std::string drive = windows.substr(0, 2);
    if (named) {
        EmptyAndRemoveFolder(windows + "\\Start Menu\\Programs\\" + product);
        EmptyAndRemoveFolder(drive + "\\Program Files\\" + company);
        EmptyAndRemoveFolder(drive + "\\Documents and Settings\\All Users\\Start Menu\\Programs\\" + product);
        EmptyAndRemoveFolder(drive + "\\Documents and Settings\\All Users.WINNT\\Start Menu\\Programs\\" +
                             product);
    }
    // 7. Its shell extension and driver files.
    for (const char* file :
         {"system32\\golxhook.dll", "system\\golxhook.dll", "system32\\drivers\\kvusb.sys"})
        DeleteFileA((windows + "\\" + file).c_str());
    DeleteFileA(
        (windows + (IsWindowsNT() ? "\\system32\\drivers\\kvscsi.sys" : "\\system\\iosubsys\\kvscsi.mpd"))
            .c_str());
    return 1;
}

INT WINAPI RemoveLegacyPlayerHook() {
    RemoveHook(kLegacyHookClass);
    return 1;
}

INT WINAPI RemoveLegacyPlayerDrivers() {
    std::string classRoot;
    if (IsWindows9x()) {
        DeleteScsiAdapters([](const std::string& port) { return EqualNoCase(port, "KvScsi.MPD"); });
        classRoot = k9xClassRoot;
    } else {
        for (const char* key :
             {"Kvscsi\\Enum", "Kvscsi\\Parameters\\Device", "Kvscsi\\Parameters\\PnpInterface",
              "Kvscsi\\Parameters", "Kvscsi\\Security", "Kvscsi", "Kvusb\\Enum", "Kvusb\\Security", "Kvusb"})
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kServicesRoot) + "\\" + key).c_str());
        // Windows ME keeps its classes where 95 and 98 do.
        classRoot = IsWindowsNT() ? kNtClassRoot : k9xClassRoot;
    }
    for (const LegacyPlayer& row : kLegacyPlayers) {
        // A product that is still installed still uses its class.
        if (std::strcmp(row.uninstallId, kNoUninstallId) != 0 &&
            KeyExists(HKEY_LOCAL_MACHINE, std::string(kUninstallRoot) + "\\" + row.uninstallId))
            continue;
        RemoveClass(classRoot, row.deviceClass);
    }
    return 1;
}

INT WINAPI RemoveLegacyPlayerRemnants(WORD index) {
    if (!ValidIndex(index)) return 1;
    const LegacyPlayer& row = kLegacyPlayers[index];
    const std::string product = row.scsiProduct;
    const char* cls = row.deviceClass;
    const std::string enumRoot = EnumRootPath();
    if (product.empty()) return 0;
    // 1. Its SCSI disks.
    if (KeyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\" + product + "\\VEN_066F&DEV_3400") ||
        KeyExists(HKEY_LOCAL_MACHINE, enumRoot + "\\" + product + "\\VEN_066F&DEV_3410")) {
        const std::string scsiId = Padded(row.scsiVendor, 0) + Padded(row.scsiProduct, 11);
        RemoveDevices("SCSI", scsiId, nullptr);
        const std::string scsiRoot = enumRoot + "\\SCSI";
        for (const std::string& key : SubKeys(HKEY_LOCAL_MACHINE, scsiRoot)) {
            if (StartsWithNoCase(key, scsiId)) DeleteTree(HKEY_LOCAL_MACHINE, scsiRoot + "\\" + key);
        }
    }
    // 2. Its devices.
    RemoveDevices(product, product + "\\VEN_066F&DEV_3400", nullptr);
    RemoveDevices(product, product + "\\VEN_066F&DEV_3410", nullptr);
    RemoveDevices("USB", "USB\\Vid_066F&Pid_3400", cls);
    RemoveDevices("USB", "USB\\Vid_066F&Pid_3410", cls);
    // 3. Their keys, where they are of the product's class.
    DestroyKeys(enumRoot + "\\USB", "Vid_066F&Pid_3410", cls);
    DestroyKeys(enumRoot + "\\USB", "Vid_066F&Pid_3400", cls);
    for (const std::string& device : SubKeys(HKEY_LOCAL_MACHINE, enumRoot + "\\" + product))
        DestroyKeys(enumRoot + "\\" + product, device, cls);
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, enumRoot + "\\" + product);
    // 4. Its critical device entries.
    for (const char* id : {"#ven_066f&dev_3400", "#ven_066f&dev_3410"})
        DeleteTree(HKEY_LOCAL_MACHINE, std::string(kCriticalDevices) + "\\" + product + id);
    return 0;
}

INT WINAPI RemoveDeviceRegEntries() {
    if (!IsWindows9x()) return 0;
    RemoveDevices("SCSI", "VRZ-OLA_VRZ-OLA_440", nullptr);
    RemoveDevices("VRZ-OLA_440", "VRZ-OLA_440\\VEN_066F&DEV_80CD", nullptr);
    for (const char* id : {"VID_066F&PID_80CD", "VID_066F&PID_80CC"}) {
        RemoveDevices("USB", std::string("USB\\") + id, kVendorClass);
        DestroyKeys(std::string(k9xEnum) + "\\USB", id, kVendorClass);
    }
    DestroyKeys(k9xEnum, "VRZ-OLA_440", nullptr);
    return 0;
}

INT WINAPI RemoveVolumeRegEntries() {
    const std::string usbstor = std::string(kNtEnum) + "\\USBSTOR";
    const std::string media = std::string(kNtEnum) + "\\STORAGE\\RemovableMedia";
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "Disk&Ven_%s&Prod_%s&Rev", "VRZ-OLA_", "VRZ-OLA_440");
    for (const std::string& disk : SubKeys(HKEY_LOCAL_MACHINE, usbstor)) {
        if (!StartsWithNoCase(disk, prefix)) continue;
        for (const std::string& instance : SubKeys(HKEY_LOCAL_MACHINE, usbstor + "\\" + disk)) {
            std::string parent;
            if (!ReadString(HKEY_LOCAL_MACHINE, usbstor + "\\" + disk + "\\" + instance, "ParentIdPrefix", 32,
                            &parent) ||
                parent.empty() || parent.find('\\') != std::string::npos)
                continue;
            const std::string mediaKey = media + "\\" + parent + "&RM";
            std::string driver;
            if (ReadString(HKEY_LOCAL_MACHINE, mediaKey, "Driver", 64, &driver) && IsDriverKeyName(driver))
                DeleteTree(HKEY_LOCAL_MACHINE, std::string(kNtClassRoot) + "\\" + driver);
            DeleteTree(HKEY_LOCAL_MACHINE, mediaKey + "\\Control");
            DeleteTree(HKEY_LOCAL_MACHINE, mediaKey + "\\LogConf");
            DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, mediaKey);
        }
    }
    return 0;
}

INT WINAPI RemoveDeviceForDeviceType(LPCSTR hardwareIdPrefix, INT deviceType) {
    static const char* const kTraceNames[] = {"DEVICETYPE_USB",     "DEVICETYPE_SCSI",   "DEVICETYPE_DISK",
                                              "DEVICETYPE_USBSTOR", "DEVICETYPE_USBMSC", "DEVICETYPE_VOLUME",
                                              "DEVICETYPE_MP3_USB"};
    const char* cls = nullptr;
    const char* enumerator = nullptr;
    DWORD flags = 0;
    const bool ntOrMe = IsWindowsNT() || IsWindowsMe();
    switch (deviceType) {
        case DEVICETYPE_USB:
            cls =
                ntOrMe ? "{36FC9E60-C465-11CF-8056-444553540000}" : "{25A71044-734A-47FA-9A55-240DF00ADD65}";
            enumerator = "USB";
            break;
        case DEVICETYPE_SCSI:
            cls = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
            break;
        case DEVICETYPE_DISK:
            cls = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
            enumerator = "SCSI";
            break;
        case DEVICETYPE_USBSTOR:
            if (IsWindowsNT()) {
                cls = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
            } else {
                cls = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
                flags = DIGCF_ALLCLASSES;
            }
            enumerator = "USBSTOR";
            break;
        case DEVICETYPE_USBMSC:
            if (!ntOrMe) {
                Trace("DEVICETYPE_USBMSC\n");
                return 1;
            }
            cls = "{FA95F0EB-ABCB-438F-9399-694893AE58FB}";
            enumerator = "USB";
            break;
        case DEVICETYPE_VOLUME:
            cls = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
            enumerator = "STORAGE";
            break;
        case DEVICETYPE_MP3_USB:
            cls = "{25A71044-734A-47FA-9A55-240DF00ADD65}";
            enumerator = "USB";
            break;
        default:
            Trace("GetClassDevs failed\n");
            return 1;
    }
    Trace(std::string(kTraceNames[deviceType]) + "\n");
    // An empty prefix would select every device of the set, the hubs included.
    if (!hardwareIdPrefix || !*hardwareIdPrefix) {
        Trace("Empty hardware id prefix\n");
        return 1;
    }
    GUID guid{};
    setupapi::GuidFromString(cls, &guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, enumerator, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) {
        Trace("GetClassDevs failed\n");
        return 1;
    }
    DWORD failure = ERROR_SUCCESS;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        char ids[2048] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<BYTE*>(ids), sizeof ids - 2, nullptr))
            continue;
        bool selected = false;
        for (const char* id = ids; *id; id += std::strlen(id) + 1) {
            if (StartsWithNoCase(id, hardwareIdPrefix)) {
                selected = true;
                break;
            }
        }
        if (!selected) continue;
        char driver[64] = {};
        BOOL hasDriver = SetupDiGetDeviceRegistryPropertyA(
            set, &data, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(driver), sizeof driver - 1, nullptr);
        if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &data)) {
            failure = GetLastError();
            continue;
        }
        // The class installer usually takes the driver key with the device; what it leaves goes here.
        if (hasDriver && IsDriverKeyName(driver)) {
            const std::string root = IsWindowsNT() ? "System\\CurrentControlSet\\Control\\Class"
                                                   : "System\\CurrentControlSet\\Services\\Class";
            DeleteTree(HKEY_LOCAL_MACHINE, root + "\\" + driver);
        }
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS && failure == ERROR_SUCCESS) failure = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(failure);
    return failure == ERROR_SUCCESS ? 0 : 1;
}

INT WINAPI RemovePlayerRemnants() {
    RemoveHook(kOwnHookClass);
    DeleteMenuOrder(kProductName);
    for (const char* program :
         {"Kvmp3Format.exe", "Kvmp3Update.exe", "KvUsbMscFormat.exe", "KvUsbMscUpdate.exe"})
        DeleteTree(HKEY_LOCAL_MACHINE, std::string(kAppsPaths) + "\\" + program);
    DeleteTree(HKEY_LOCAL_MACHINE, std::string(kNtClassRoot) + "\\" + kOldPlayerClass);
    if (IsWindows9x()) {
        DeleteScsiAdapters([](const std::string& port) { return StartsWithNoCase(port, "VOLA440s"); });
        RemoveClass(k9xClassRoot, kVendorClass);
    }
    return 1;
}

INT WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath) {
    if (!serviceName || !*serviceName || !driverPath || !*driverPath) return ERROR_INVALID_PARAMETER;
    auto failed = [](DWORD error) {
        Trace("Kvfilter could not be installed.\n");
        Trace(SystemErrorText(error));
        return static_cast<INT>(error);
    };
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return failed(GetLastError());
    bool created = true;
    SC_HANDLE service = CreateServiceA(manager, serviceName, serviceName, SERVICE_ALL_ACCESS,
                                       SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                                       driverPath, "filter", nullptr, nullptr, nullptr, nullptr);
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        created = false;
        service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
    }
    if (!service) {
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        return failed(error);
    }
    DWORD error = ERROR_SUCCESS;
    HKEY key;
    const std::string keyPath = std::string(kServicesRoot) + "\\" + serviceName;
    if (LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key);
        e != ERROR_SUCCESS) {
        error = static_cast<DWORD>(e);
    } else {
        // The system finds the driver by the service's name; a value already gone is as good.
        LONG d = RegDeleteValueA(key, "ImagePath");
        RegCloseKey(key);
        if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) error = static_cast<DWORD>(d);
    }
    if (error == ERROR_SUCCESS && !StartServiceA(service, 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        error = GetLastError();
    if (error != ERROR_SUCCESS) {
        // Only a service this call made goes again.
        if (created) DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return failed(error);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    Trace("Driver successfully installed.\n\n");
    Trace("For the driver to take effect, the system must now be restarted.\n");
    Trace("Please restart the system after closing all applications and saving all data\n");
    return 0;
}

INT WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR) {
    if (!serviceName || !*serviceName) return ERROR_INVALID_PARAMETER;
    DWORD error = ERROR_SUCCESS;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        error = GetLastError();
    } else {
        SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
        if (!service || !DeleteService(service)) error = GetLastError();
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    if (error == ERROR_SUCCESS) return 0;
    Trace("Kvfilter could not be installed.\n");
    Trace(SystemErrorText(error));
    return static_cast<INT>(error);
}

}  // extern "C"

namespace kvinstall {

win32::ModuleImage ModuleImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = kModuleFileName;
    image.folder = folder;
    image.exports = {
        {"RegisterInf", win32::ExportOf(&RegisterInf)},
        {"UpdateInf", win32::ExportOf(&UpdateInf)},
        {"CheckServiceName", win32::ExportOf(&CheckServiceName)},
        {"FindLegacyPlayers", win32::ExportOf(&FindLegacyPlayers)},
        {"RemoveInstalledLegacyPlayer", win32::ExportOf(&RemoveInstalledLegacyPlayer)},
        {"RemoveLegacyPlayerHook", win32::ExportOf(&RemoveLegacyPlayerHook)},
        {"RemoveLegacyPlayerDrivers", win32::ExportOf(&RemoveLegacyPlayerDrivers)},
        {"RemoveLegacyPlayerRemnants", win32::ExportOf(&RemoveLegacyPlayerRemnants)},
        {"RemoveDeviceRegEntries", win32::ExportOf(&RemoveDeviceRegEntries)},
        {"RemoveDeviceForDeviceType", win32::ExportOf(&RemoveDeviceForDeviceType)},
        {"RemoveVolumeRegEntries", win32::ExportOf(&RemoveVolumeRegEntries)},
        {"RemovePlayerRemnants", win32::ExportOf(&RemovePlayerRemnants)},
        {"InstallFilter", win32::ExportOf(&InstallFilter)},
        {"RemoveFilter", win32::ExportOf(&RemoveFilter)},
    };
    return image;
}

}  // namespace kvinstall
