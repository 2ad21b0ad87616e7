// setup.exe: installs the product from the media it was started from, or, run again from the uninstall
// folder (or with /remove), removes it. It has no window: each step and each call of the installer library
// goes to the debugger output channel, and the exit code is the verdict.
//
// Switches: /install (also over an existing installation), /remove, /folder "<install folder>",
// /setupfolder "<uninstall folder>", /reserved <kilobytes>, /quick <0|1>.
#include "Setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GolxhookSetup.h"
#include "InstallParams.h"
#include "KvInstallInternal.h"
#include "kvinstall.h"
#include "setupapi.h"
#include "winsvc.h"

namespace setup {

namespace {

using kvinstall::DeleteKeyIfEmpty;
using kvinstall::DeleteTree;
using kvinstall::EqualNoCase;
using kvinstall::IsWindowsMe;
using kvinstall::IsWindowsNT;

constexpr char kDefaultFolder[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440";
constexpr char kDefaultSetupFolder[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup";

void Trace(const std::string& text) { OutputDebugStringA(("setup: " + text + "\n").c_str()); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Blank-separated words; a word in double quotes keeps its blanks.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string w;
        bool quoted = false;
        for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                w += line[i];
            }
        }
        words.push_back(w);
    }
    return words;
}

struct Options {
    enum Mode { Choose, Install, Remove } mode = Choose;
    std::string folder = kDefaultFolder;
    std::string setupFolder = kDefaultSetupFolder;
    DWORD reserved = 1024;
    DWORD quick = 1;
};

bool ParseNumber(const std::string& text, DWORD* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// A folder setup may create: a full path on a drive, no trailing backslash, no "." or ".." parts.
bool IsFullFolder(const std::string& f) {
    if (f.size() < 4 || f.size() >= 128 || f[1] != ':' || f[2] != '\\' || f.back() == '\\') return false;
    for (const std::string& part : {std::string("\\.\\"), std::string("\\..\\")}) {
        if ((f + "\\").find(part) != std::string::npos) return false;
    }
    return f.find_first_of("\"*?<>|/") == std::string::npos;
}

bool ParseOptions(const std::string& arguments, Options* o, std::string* error) {
    std::vector<std::string> words = Words(arguments);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= words.size()) return std::nullopt;
            return words[++i];
        };
        if (EqualNoCase(w, "/install")) {
            o->mode = Options::Install;
        } else if (EqualNoCase(w, "/remove")) {
            o->mode = Options::Remove;
        } else if (EqualNoCase(w, "/folder") || EqualNoCase(w, "/setupfolder")) {
            auto v = value();
            if (!v || !IsFullFolder(*v)) {
                *error = w + " needs a full folder path";
                return false;
            }
            (EqualNoCase(w, "/folder") ? o->folder : o->setupFolder) = *v;
        } else if (EqualNoCase(w, "/reserved") || EqualNoCase(w, "/quick")) {
            auto v = value();
            DWORD n = 0;
            if (!v || !ParseNumber(*v, &n)) {
                *error = w + " needs a number";
                return false;
            }
            (EqualNoCase(w, "/reserved") ? o->reserved : o->quick) = n;
        } else {
            *error = "unknown switch " + w;
            return false;
        }
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool FileExists(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> FilesOf(const std::string& folder) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.emplace_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return files;
}

// The installer library's exports, called by name and traced with their results.
class Library {
  public:
    bool Load(const std::string& folder) {
        if (!FileExists(folder + "\\" + kvinstall::kModuleFileName)) return false;
        module_ = LoadLibraryA(kvinstall::kModuleFileName);
        return module_ != nullptr;
    }
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    template <class F, class... A>
    INT Call(const char* name, const std::string& shown, A... arguments) {
        F f = module_ ? win32::ProcAs<std::remove_pointer_t<F>>(GetProcAddress(module_, name)) : nullptr;
        if (!f) {
            Trace(std::string("kvinstall has no ") + name);
            return -1;
        }
        INT result = f(arguments...);
        Trace(std::string(name) + "(" + shown + ") = " + std::to_string(result));
        return result;
    }

  private:
    HMODULE module_ = nullptr;
};

// What setup did that the removal undoes file by file.
class FileLog {
  public:
    void Add(const std::string& path) { paths_.push_back(path); }
    bool Write(const std::string& file) const {
        HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        std::string text;
        for (const std::string& p : paths_) text += p + "\r\n";
        DWORD put = 0;
        BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
        CloseHandle(h);
        return ok && put == text.size();
    }
    static std::vector<std::string> Read(const std::string& file) {
        std::vector<std::string> paths;
        HANDLE h =
            CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return paths;
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(h);
        std::string line;
        for (char c : text) {
            if (c == '\r') continue;
            if (c == '\n') {
                if (!line.empty()) paths.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty()) paths.push_back(line);
        return paths;
    }

  private:
    std::vector<std::string> paths_;
};

bool CreateFolders(const std::string& folder) {
    for (size_t at = folder.find('\\', 3);; at = folder.find('\\', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            Trace("cannot create " + part + " (error " + std::to_string(GetLastError()) + ")");
            return false;
        }
        if (at == std::string::npos) return true;
    }
}

bool Copy(const std::string& from, const std::string& to, FileLog* log) {
    if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
        Trace("cannot copy " + from + " to " + to + " (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    if (log) log->Add(to);
    return true;
}

LONG SetString(HKEY root, const std::string& path, const char* name, const std::string& text) {
    HKEY key;
    if (LONG e = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return e;
    LONG e = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return e;
}

LONG SetValue(HKEY root, const std::string& path, const char* name, DWORD type, const void* data,
              DWORD size) {
    HKEY key;
    if (LONG e = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return e;
    LONG e = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return e;
}

LONG SetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
    return SetValue(root, path, name, REG_DWORD, &value, sizeof value);
}

std::string Numbered(const char* format, size_t k) {
    char name[64];
    std::snprintf(name, sizeof name, format, static_cast<int>(k));
    return name;
}

bool WriteParams(const Options& o) {
    LONG e = SetString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kInstallFolderValue, o.folder);
    e = e ? e : SetString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kUninstallFolderValue, o.setupFolder);
    e = e ? e : SetDword(HKEY_LOCAL_MACHINE, kParamsKeyPath, kTotalKiloBytesReservedValue, o.reserved);
    e = e ? e : SetDword(HKEY_LOCAL_MACHINE, kParamsKeyPath, kDefaultQuickUpdateValue, o.quick);
    e = e ? e
          : SetDword(HKEY_LOCAL_MACHINE, kParamsKeyPath,
                     UsbIdsValueName(kPlayerVendorId, kPlayerProductId3400).c_str(), kChipId3400);
    e = e ? e
          : SetDword(HKEY_LOCAL_MACHINE, kParamsKeyPath,
                     UsbIdsValueName(kPlayerVendorId, kPlayerProductId3410).c_str(), kChipId3410);
    for (DWORD chip : {kChipId3400, kChipId3410}) {
        const std::string key = ChipSubKeyPath(chip);
        // A set left by an earlier installation may have had more files.
        DeleteTree(HKEY_LOCAL_MACHINE, key);
        const DefaultBinaryFileSet& set = DefaultBinaryFiles(chip);
        e = e ? e
              : SetDword(HKEY_LOCAL_MACHINE, key, kNumberOfBinaryFilesValue,
                         static_cast<DWORD>(set.files.size()));
        for (size_t k = 1; k <= set.files.size() && !e; ++k) {
            const DefaultBinaryFile& f = set.files[k - 1];
            e = SetString(HKEY_LOCAL_MACHINE, key, Numbered(kFileNameValueFormat, k).c_str(), f.name);
            e = e ? e
                  : SetString(HKEY_LOCAL_MACHINE, key, Numbered(kFileDescriptionValueFormat, k).c_str(),
                              f.description);
            e = e ? e
                  : SetValue(HKEY_LOCAL_MACHINE, key, Numbered(kFileTagValueFormat, k).c_str(), REG_BINARY,
                             &f.tag, 1);
            e = e ? e
                  : SetDword(HKEY_LOCAL_MACHINE, key, Numbered(kFileFormatTypeValueFormat, k).c_str(),
                             static_cast<DWORD>(f.formatType));
        }
        e = e ? e
              : SetDword(HKEY_LOCAL_MACHINE, key, kBootManagerFileNumberValue,
                         static_cast<DWORD>(set.bootManagerFileNumber));
        e = e ? e
              : SetDword(HKEY_LOCAL_MACHINE, key, kRecoveryFileNumberValue,
                         static_cast<DWORD>(set.recoveryFileNumber));
        e = e ? e
              : SetDword(HKEY_LOCAL_MACHINE, key, kPlayerFileNumberValue,
                         static_cast<DWORD>(set.playerFileNumber));
    }
    if (e) Trace("cannot write the installation parameters (error " + std::to_string(e) + ")");
    return e == ERROR_SUCCESS;
}

// The product's driver services on the NT family: the USB drivers and the miniport load when PnP finds
// their devices. A service that exists already is kept as it is.
struct DriverService {
    const char* name;
    const char* file;
    const char* group;
};
const DriverService kDriverServices[] = {
    {"Kvusb", "kvusb.sys", "Base"},
    {"KvMp3Rec", "KvMp3Rec.sys", "Base"},
    {"KvMscDrv", "KvMscDrv.sys", "Base"},
    {"kvscsi", "kvscsi.sys", "SCSI miniport"},
};

bool CreateDriverServices() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Trace("cannot open the service manager (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    bool ok = true;
    for (const DriverService& s : kDriverServices) {
        const std::string image = std::string("System32\\DRIVERS\\") + s.file;
        SC_HANDLE service = CreateServiceA(manager, s.name, s.name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), s.group,
                                           nullptr, nullptr, nullptr, nullptr);
        if (service) {
            Trace(std::string("created service ") + s.name);
            CloseServiceHandle(service);
        } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
            Trace(std::string("service ") + s.name + " exists");
        } else {
            Trace(std::string("cannot create service ") + s.name + " (error " +
                  std::to_string(GetLastError()) + ")");
            ok = false;
        }
    }
    CloseServiceHandle(manager);
    return ok;
}

// Where each driver file goes on this flavour.
std::vector<std::pair<std::string, std::string>> DriverFileTargets(const std::string& windows, bool nt) {
    if (nt) {
        const std::string drivers = windows + "\\system32\\drivers\\";
        return {{"kvusb.sys", drivers + "kvusb.sys"},
                {"KvMp3Rec.sys", drivers + "KvMp3Rec.sys"},
                {"KvMscDrv.sys", drivers + "KvMscDrv.sys"},
                {"kvscsi.sys", drivers + "kvscsi.sys"},
                {kFilterFileName, drivers + kFilterFileName}};
    }
    const std::string system = windows + "\\SYSTEM\\";
    return {{"kvusb.sys", system + "kvusb.sys"},
            {"KvMp3Rec.sys", system + "KvMp3Rec.sys"},
            {"KvMscDrv.sys", system + "KvMscDrv.sys"},
            {"kvscsi.mpd", system + "IOSUBSYS\\kvscsi.mpd"}};
}

void RemoveLegacyProducts(Library& lib) {
    WORD index = 0;
    char name[kvinstall::kLegacyNameSize] = {};
    if (lib.Call<PFN_FIND_LEGACY>("FindLegacyPlayers", "", &index, name) != 1) return;
    const std::string shown = std::to_string(index) + ", \"" + name + "\"";
    lib.Call<PFN_REMOVE_LEGACY>("RemoveInstalledLegacyPlayer", shown, index, static_cast<LPCSTR>(name));
    lib.Call<PFN_INDEX>("RemoveLegacyPlayerRemnants", std::to_string(index), index);
    lib.Call<PFN_NONE>("RemoveLegacyPlayerHook", "");
    lib.Call<PFN_NONE>("RemoveLegacyPlayerDrivers", "");
}

unsigned Install(const Options& o, const std::string& media) {
    const bool nt = IsWindowsNT();
    const bool me = IsWindowsMe();
    const std::string windows = kvinstall::WindowsFolder();
    Library lib;
    if (!lib.Load(media)) {
        Trace("cannot load " + std::string(kvinstall::kModuleFileName) + " from " + media);
        return kSetupFailed;
    }
    Trace("installing from " + media + " into " + o.folder);
    // Earlier products first, so that their clean-up never touches what this installation puts in place.
    RemoveLegacyProducts(lib);

    FileLog log;
    const std::string setupDrivers = o.setupFolder + "\\" + kDriverSubfolder;
    if (!CreateFolders(o.folder) || !CreateFolders(o.setupFolder) || !CreateFolders(setupDrivers))
        return kSetupFailed;
    const std::string programs = media + "\\" + kProgramSubfolder;
    for (const std::string& f : FilesOf(programs)) {
        if (!Copy(programs + "\\" + f, o.folder + "\\" + f, &log)) return kSetupFailed;
    }
    // What the removal runs from.
    for (const char* f : {kSetupFileName, kvinstall::kModuleFileName, kUninstallerFileName}) {
        if (!Copy(media + "\\" + f, o.setupFolder + "\\" + f, &log)) return kSetupFailed;
    }
    const std::string drivers = media + "\\" + kDriverSubfolder;
    for (const std::string& inf : InfFiles(nt, me)) {
        if (!Copy(drivers + "\\" + inf, setupDrivers + "\\" + inf, &log)) return kSetupFailed;
        const std::string shown = Quoted(setupDrivers) + ", " + Quoted(inf);
        // An upgrade finds the older copy of an earlier version in the store: that one is replaced.
        if (lib.Call<PFN_FOLDER_INF>("RegisterInf", shown, setupDrivers.c_str(), inf.c_str()) != 0 &&
            lib.Call<PFN_FOLDER_INF>("UpdateInf", shown, setupDrivers.c_str(), inf.c_str()) != 0)
            return kSetupFailed;
    }
    for (const auto& [file, target] : DriverFileTargets(windows, nt)) {
        if (!CreateFolders(FolderOf(target)) || !Copy(drivers + "\\" + file, target, &log))
            return kSetupFailed;
    }
    if (nt) {
        if (!CreateDriverServices()) return kSetupFailed;
        const std::string filter = windows + "\\system32\\drivers\\" + kFilterFileName;
        if (lib.Call<PFN_SERVICE_PATH>("InstallFilter", Quoted(kFilterService) + ", " + Quoted(filter),
                                       kFilterService, filter.c_str()) != 0)
            return kSetupFailed;
    }
    if (!WriteParams(o)) return kSetupFailed;
    if (!golxhook::WriteSetupRegistration(o.folder.c_str())) {
        Trace("cannot register the shell extension");
        return kSetupFailed;
    }
    const std::string uninstall = Quoted(o.setupFolder + "\\" + kSetupFileName) + " /remove";
    if (SetString(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName", kProductName) ||
        SetString(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString", uninstall)) {
        Trace("cannot write the uninstall entry");
        return kSetupFailed;
    }
    const std::string menu = StartMenuFolder(windows, nt);
    if (!CreateFolders(menu) ||
        !Copy(media + "\\" + kUninstallerFileName, menu + "\\" + kUninstallerFileName, &log))
        return kSetupFailed;
    // The log itself goes with the rest.
    const std::string logFile = o.setupFolder + "\\" + kInstallLogName;
    log.Add(logFile);
    if (!log.Write(logFile)) {
        Trace("cannot write " + logFile);
        return kSetupFailed;
    }
    Trace("installation complete");
    return kSetupDone;
}

// The INF store's copy of an INF of the uninstall folder: the copy service names it when it refuses to
// copy over it.
void RemoveStoreCopy(const std::string& inf, bool nt) {
    char copy[MAX_PATH] = {};
    if (SetupCopyOEMInfA(inf.c_str(), nullptr, SPOST_NONE, SP_COPY_NOOVERWRITE, copy, sizeof copy, nullptr,
                         nullptr)) {
        // There was none: the copy just made goes again.
    } else if (GetLastError() != ERROR_FILE_EXISTS || !*copy) {
        return;
    }
    DeleteFileA(copy);
    if (nt) {
        std::string pnf = copy;
        pnf.replace(pnf.size() - 4, 4, ".pnf");
        DeleteFileA(pnf.c_str());
    }
    Trace(std::string("removed ") + copy + " from the INF store");
}

// Removes a folder and its parents while they are empty, up to the drive's own folders.
void RemoveEmptyFolders(std::string folder) {
    while (folder.size() > 3 && kvinstall::MayEmptyFolder(folder) && RemoveDirectoryA(folder.c_str()))
        folder = FolderOf(folder);
}

unsigned Remove(const std::string& self) {
    const bool nt = IsWindowsNT();
    const bool me = IsWindowsMe();
    const std::string windows = kvinstall::WindowsFolder();
    std::string folder, setupFolder;
    kvinstall::ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kInstallFolderValue, MAX_PATH, &folder);
    kvinstall::ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kUninstallFolderValue, MAX_PATH, &setupFolder);
    if (setupFolder.empty()) setupFolder = self;
    Library lib;
    if (!lib.Load(self)) {
        Trace("cannot load " + std::string(kvinstall::kModuleFileName) + " from " + self);
        return kSetupFailed;
    }
    Trace("removing " + std::string(kProductName));
    if (nt) {
        lib.Call<PFN_SERVICE_PATH>("RemoveFilter", Quoted(kFilterService), kFilterService,
                                   static_cast<LPCSTR>(nullptr));
        for (const DriverService& s : kDriverServices)
            lib.Call<PFN_NAME>("CheckServiceName", Quoted(s.name), s.name);
    }
    const char* const kPlayerPrefix = "USB\\Vid_066F&Pid_34";
    lib.Call<PFN_DEVICE_TYPE>("RemoveDeviceForDeviceType", Quoted(kPlayerPrefix) + ", 6", kPlayerPrefix,
                              static_cast<INT>(kvinstall::DEVICETYPE_MP3_USB));
    if (nt || me)
        lib.Call<PFN_DEVICE_TYPE>("RemoveDeviceForDeviceType", Quoted(kPlayerPrefix) + ", 4", kPlayerPrefix,
                                  static_cast<INT>(kvinstall::DEVICETYPE_USBMSC));
    const char* const kAdapterPrefix = "VRZ-OLA_440\\VEN_066F&DEV_80CD";
    lib.Call<PFN_DEVICE_TYPE>("RemoveDeviceForDeviceType", Quoted(kAdapterPrefix) + ", 1", kAdapterPrefix,
                              static_cast<INT>(kvinstall::DEVICETYPE_SCSI));
    lib.Call<PFN_NONE>("RemoveDeviceRegEntries", "");
    if (nt) lib.Call<PFN_NONE>("RemoveVolumeRegEntries", "");
    lib.Call<PFN_NONE>("RemovePlayerRemnants", "");

    // The product's own registry entries.
    for (const auto& v : golxhook::SetupRegistration(folder)) DeleteTree(HKEY_CLASSES_ROOT, v.keyPath);
    DeleteTree(HKEY_LOCAL_MACHINE, kParamsKeyPath);
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, kProductKey);
    DeleteKeyIfEmpty(HKEY_LOCAL_MACHINE, kCompanyKey);
    DeleteTree(HKEY_LOCAL_MACHINE, kUninstallKey);

    // Its INF store copies, driver files and the files it copied.
    const std::string setupDrivers = setupFolder + "\\" + kDriverSubfolder;
    for (const std::string& inf : InfFiles(nt, me)) RemoveStoreCopy(setupDrivers + "\\" + inf, nt);
    const std::string logFile = setupFolder + "\\" + kInstallLogName;
    std::vector<std::string> files = FileLog::Read(logFile);
    if (files.empty()) Trace("no " + logFile + ": the installed files stay");
    // The log is a file anyone may have edited: only files in the folders setup fills, and the driver files
    // it placed, are taken from it.
    std::vector<std::string> ownFolders = {setupFolder, setupDrivers, StartMenuFolder(windows, nt)};
    if (!folder.empty()) ownFolders.push_back(folder);
    const auto targets = DriverFileTargets(windows, nt);
    auto ours = [&](const std::string& f) {
        for (const std::string& own : ownFolders) {
            if (EqualNoCase(FolderOf(f), own)) return true;
        }
        for (const auto& target : targets) {
            if (EqualNoCase(f, target.second)) return true;
        }
        return false;
    };
    for (const std::string& f : files) {
        if (!ours(f)) {
            Trace("not removing " + f + ": setup did not put it there");
            continue;
        }
        SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(f.c_str());
    }
    RemoveEmptyFolders(StartMenuFolder(windows, nt));
    RemoveEmptyFolders(setupDrivers);
    RemoveEmptyFolders(setupFolder);
    if (!folder.empty()) RemoveEmptyFolders(folder);
    Trace("removal complete");
    return kSetupDone;
}

// A reinstall keeps the folders and settings of the installation it finds.
void ReadInstalledOptions(Options* o) {
    std::string text;
    if (kvinstall::ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kInstallFolderValue, MAX_PATH, &text) &&
        IsFullFolder(text))
        o->folder = text;
    if (kvinstall::ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kUninstallFolderValue, MAX_PATH, &text) &&
        IsFullFolder(text))
        o->setupFolder = text;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    for (auto [name, value] : {std::pair{kTotalKiloBytesReservedValue, &o->reserved},
                               std::pair{kDefaultQuickUpdateValue, &o->quick}}) {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD)
            *value = data;
    }
    RegCloseKey(key);
}

DWORD SetupMain(const std::string& arguments) {
    Options o;
    ReadInstalledOptions(&o);
    std::string error;
    if (!ParseOptions(arguments, &o, &error)) {
        Trace(error);
        return kSetupUsage;
    }
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kSetupMutexName);
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
        Trace("another setup is running");
        if (mutex) CloseHandle(mutex);
        return kSetupFailed;
    }
    char image[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, image, sizeof image);
    const std::string self = FolderOf(image);
    std::string installed;
    const bool isInstalled =
        kvinstall::ReadString(HKEY_LOCAL_MACHINE, kParamsKeyPath, kInstallFolderValue, MAX_PATH, &installed);
    if (o.mode == Options::Choose) o.mode = isInstalled ? Options::Remove : Options::Install;
    unsigned result = o.mode == Options::Install ? Install(o, self) : Remove(self);
    if (result != kSetupDone) Trace("failed");
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return result;
}

}  // namespace

std::vector<std::string> InfFiles(bool nt, bool me) {
    // The mass-storage player's vendor interface has a driver only where the system serves the player's
    // disk itself.
    if (nt || me) return {"vola440.inf", "vola440m.inf"};
    return {"vola440.inf"};
}

std::string StartMenuFolder(const std::string& windowsFolder, bool nt) {
    if (!nt) return windowsFolder + "\\Start Menu\\Programs\\" + kProductName;
    return windowsFolder.substr(0, 2) + "\\Documents and Settings\\All Users\\Start Menu\\Programs\\" +
           kProductName;
}

win32::ModuleImage SetupImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = kSetupFileName;
    image.folder = folder;
    image.program = [](const std::string& arguments) -> DWORD { return SetupMain(arguments); };
    return image;
}

}  // namespace setup
