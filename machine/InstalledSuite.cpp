/*
 * Puts the suite on a machine by running its setup program there, and plants the remains of older
 * player products. InstallSuite checks the folders and both chips' firmware sets, has
 * PlaceSetupMedia write a media folder, runs setup from it with RunAndWait, removes the media and
 * turns the exit code into a result. The file and process work goes through Win32 calls, so
 * callers run it on a thread of one of the machine's processes. The steps that take an error
 * pointer return false and leave their message there.
 */
#include "InstalledSuite.h"

#include <cctype>
#include <cstdio>

#include "FileSystem.h"
#include "GolxhookSetup.h"
#include "InstallParams.h"
#include "LegacyPlayers.h"
#include "Registry.h"
#include "Setup.h"
#include "SuitePrograms.h"
#include "kvinstall.h"

namespace machine {

namespace {

using win32::RegistryRoot;

// The installer support library reads both folders into 128-byte buffers.
constexpr size_t kFolderLimit = 127;

// Returns false so that a caller can set the message and leave in a single return statement.
bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

// Refuses a folder before anything is written. The length test comes first so that folder[0] to
// folder[2] exist, and the later back() and Drive(folder[0]) rely on it too. The shortest path
// accepted has four characters, such as C:\a.
bool CheckFolder(win32::System& system, const std::string& folder, const char* what, std::string* error) {
    const std::string name = std::string(what) + " \"" + folder + "\"";
    if (folder.size() < 4 || !std::isalpha(static_cast<unsigned char>(folder[0])) || folder[1] != ':' ||
        folder[2] != '\\')
        return Fail(error, name + " is not a full path");
    if (folder.back() == '\\') return Fail(error, name + " ends with a backslash");
    if (folder.size() > kFolderLimit)
        return Fail(error, name + " is longer than " + std::to_string(kFolderLimit) + " characters");
    if (!system.Drive(folder[0])) return Fail(error, name + " is on no drive of the machine");
    return true;
}

// Every folder along the path, as the setup program creates them.
bool CreateFolders(const std::string& folder, std::string* error) {
    // The search starts at index 3, past the backslash of the drive root, which needs no creating.
    // For C:\A\B it finds index 4 and creates C:\A, then finds nothing, and substr(0, npos) gives
    // the whole path as the last folder.
    for (size_t at = folder.find('\\', 3);; at = folder.find('\\', at + 1)) {
        const std::string part = folder.substr(0, at);
        // An existing name counts as success, which lets paths with common parents, such as the
        // media's two subfolders, be created one after the other.
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return Fail(error, "cannot create " + part + " (error " + std::to_string(GetLastError()) + ")");
        if (at == std::string::npos) return true;
    }
}

// CREATE_ALWAYS empties a file that already exists, so no old contents remain behind shorter new
// ones. Share mode 0 keeps others from opening the file until the handle is closed.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& contents, std::string* error) {
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(error, "cannot create " + path + " (error " + std::to_string(GetLastError()) + ")");
    DWORD written = 0;
    BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    CloseHandle(file);
    // WriteFile can succeed with fewer bytes than asked for, so the count is compared as well.
    if (!ok || written != contents.size())
        return Fail(error, "cannot write " + path + " (error " + std::to_string(GetLastError()) + ")");
    return true;
}

// The characters go out byte for byte, without newline translation, so the text must already have
// the line ends its reader expects.
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    return WriteWholeFile(path, std::vector<uint8_t>(text.begin(), text.end()), error);
}

// The whole content written for program files: the two letters that open an executable header,
// with no code behind them.
const std::vector<uint8_t> kImageStub = {'M', 'Z'};

// Every file of a folder and its subfolders, then the folders.
void RemoveFolderTree(const std::string& folder) {
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        // The names are gathered and the search handle is closed before anything is deleted, so
        // the listing does not change under the search and no open search holds the folder when it
        // is removed.
        std::vector<std::pair<std::string, bool>> entries;
        do {
            std::string name = found.cFileName;
            // Following "." or ".." would recurse into the same folder or its parent without end
            // and delete outside the tree.
            if (name != "." && name != "..")
                entries.emplace_back(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        } while (FindNextFileA(find, &found));
        FindClose(find);
        for (const auto& [name, isFolder] : entries) {
            if (isFolder) {
                RemoveFolderTree(folder + "\\" + name);
            } else {
                DeleteFileA((folder + "\\" + name).c_str());
            }
        }
    }
    // Works only on an empty folder, so it comes after the contents. Results are ignored
    // throughout: an entry that cannot be deleted leaves its parent folders behind without a
    // message.
    RemoveDirectoryA(folder.c_str());
}

// The path is fixed for a given Windows folder, so a second PlaceSetupMedia call writes over the
// files of the first.
std::string MediaFolder() {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    return std::string(windows) + "\\TEMP\\VOLA440 Setup";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The setup program's last words on the debugger channel.
std::string SetupReason(win32::System& system) {
    std::string reason;
    // Each match replaces the one before, so the last one wins. A line "setup: disk full" gives
    // "disk full": the 7 characters of the prefix go here, a line end below. Lines containing
    // "failed" are passed over, and with no match the reason stays empty.
    for (const std::string& line : system.DebugLog()) {
        if (line.rfind("setup: ", 0) == 0 && line.find("failed") == std::string::npos)
            reason = line.substr(7);
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return reason;
}

}  // namespace

// The folders, the firmware sets and the path lengths are checked before the media is written, so
// an option refused by these checks leaves the machine untouched. Setup then gets its options on
// the command line, and its exit code decides the result.
bool InstallSuite(win32::System& system, const InstallOptions& options, std::string* error) {
    if (!CheckFolder(system, options.installFolder, "install folder", error) ||
        !CheckFolder(system, options.uninstallFolder, "uninstall folder", error))
        return false;
    // Built here only to be checked; PlaceSetupMedia builds the sets again for the files it
    // writes.
    firmware::FirmwareSet sets[2];
    const DWORD chips[2] = {kChipId3400, kChipId3410};
    for (int i = 0; i < 2; ++i) {
        if (!firmware::BuildFirmwareSet(static_cast<int>(chips[i]), options.firmwareVersion,
                                        options.firmwareKiloBytes, &sets[i], error) ||
            !firmware::FitsReservedArea(sets[i], options.totalKiloBytesReserved, error)) {
            *error = "firmware set for chip " + std::to_string(chips[i]) + ": " + *error;
            return false;
        }
        for (const firmware::FirmwareFile& f : sets[i].files) {
            // One is added for the backslash and one for the terminating null. The default folder
            // has 36 characters, so a 12-character file name needs 36 + 1 + 12 + 1 = 50.
            if (options.installFolder.size() + 1 + f.name.size() + 1 > kInstallFolderLength)
                return Fail(error,
                            "the path of " + f.name + " in the install folder is longer than MAX_PATH");
        }
    }

    std::string media;
    if (!PlaceSetupMedia(options.firmwareVersion, options.firmwareKiloBytes, &media, error)) return false;
    // The paths are quoted because they can hold spaces, as the default folder does; unquoted,
    // C:\Program Files would split into two arguments. CheckFolder has refused a trailing
    // backslash, so none of the two folders can put one before its closing quote.
    const std::string command = Quoted(media + "\\" + setup::kSetupFileName) + " /install /folder " +
                                Quoted(options.installFolder) + " /setupfolder " +
                                Quoted(options.uninstallFolder) + " /reserved " +
                                std::to_string(options.totalKiloBytesReserved) + " /quick " +
                                std::to_string(options.defaultQuickUpdate);
    // The administrator runs setup, whoever uses the machine afterwards.
    const bool admin = system.userIsAdmin;
    system.userIsAdmin = true;
    DWORD exitCode = 0;
    bool started = RunAndWait(command, &exitCode, error);
    // Restored before the returns below, so a failed start does not leave the user with
    // administrator rights either.
    system.userIsAdmin = admin;
    // Removed whether or not setup started; RunAndWait has already waited for a process that did.
    RemoveSetupMedia(media);
    if (!started) return false;
    // A program that ran to its end can still have failed. The reason comes from its debugger
    // output, since the exit code is only a number.
    if (exitCode != setup::kSetupDone)
        return Fail(error,
                    "setup failed (exit code " + std::to_string(exitCode) + "): " + SetupReason(system));
    return true;
}

// Lays out a root with setup and its helper files, and two subfolders for programs and drivers.
// *folder is set only once everything is written.
bool PlaceSetupMedia(const firmware::FirmwareVersion& version, uint32_t firmwareKiloBytes,
                     std::string* folder, std::string* error) {
    const std::string media = MediaFolder();
    const std::string programs = media + "\\" + setup::kProgramSubfolder;
    const std::string drivers = media + "\\" + setup::kDriverSubfolder;
    // These calls also create the media folder itself and its parents, so the root files below
    // have somewhere to go.
    if (!CreateFolders(programs, error) || !CreateFolders(drivers, error)) return false;
    for (const char* f : {setup::kSetupFileName, kvinstall::kModuleFileName, setup::kUninstallerFileName}) {
        if (!WriteWholeFile(media + "\\" + f, kImageStub, error)) return false;
    }
    for (const setup::MediaFile& f : setup::DriverMediaFiles()) {
        if (!WriteText(drivers + "\\" + f.name, f.contents, error)) return false;
    }
    // The sets of both chips go into the same folder, as they do in the install folder later.
    for (DWORD chip : {kChipId3400, kChipId3410}) {
        firmware::FirmwareSet set;
        if (!firmware::BuildFirmwareSet(static_cast<int>(chip), version, firmwareKiloBytes, &set, error))
            return false;
        for (const firmware::FirmwareFile& f : set.files) {
            if (!WriteWholeFile(programs + "\\" + f.name, f.contents, error)) return false;
        }
    }
    // The programs' and libraries' files; what runs is the machine's image of the same name.
    for (const std::string& name : SuiteImageFiles()) {
        if (!WriteWholeFile(programs + "\\" + name, kImageStub, error)) return false;
    }
    if (!WriteWholeFile(programs + "\\" + golxhook::kModuleFileName, kImageStub, error)) return false;
    *folder = media;
    return true;
}

void RemoveSetupMedia(const std::string& folder) { RemoveFolderTree(folder); }

bool RunAndWait(const std::string& commandLine, DWORD* exitCode, std::string* error) {
    // CreateProcessA takes a writable command line and may change it, so it gets a copy.
    std::string line = commandLine;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        return Fail(error, "cannot start " + commandLine + " (error " + std::to_string(GetLastError()) + ")");
    // There is no time limit: a program that never ends keeps the caller here. The exit code is
    // read after the wait, or it could still be STILL_ACTIVE, and before the process handle is
    // closed.
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// Looks only at the registry value; whether the folder is still on the disk is not checked.
bool SuiteInstalled(win32::System& system) {
    return system.Registry()
        .GetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue)
        .has_value();
}

// On Windows 9x the INF is looked up under its own name in INF\OTHER, so one attribute query
// answers. On NT the copies are renamed, so the .pnf files have to be opened one by one and their
// first line compared.
bool PlayerInfInStore(bool nt) {
    const std::string inf = setup::InfFiles(nt, false).front();
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    const std::string store = std::string(windows) + "\\INF";
    if (!nt) return GetFileAttributesA((store + "\\OTHER\\" + inf).c_str()) != INVALID_FILE_ATTRIBUTES;
    // An NT copy is "oemN.inf"; its "oemN.pnf" starts with the name the INF had.
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((store + "\\oem*.pnf").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool present = false;
    do {
        HANDLE h = CreateFileA((store + "\\" + found.cFileName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        // In a do-while, continue goes to the condition, so a file that cannot be opened is
        // skipped and the search moves on with present still false.
        if (h == INVALID_HANDLE_VALUE) continue;
        char head[64] = {};
        DWORD got = 0;
        // If the read fails, got stays 0 and the name comes out empty, which does not match the
        // INF.
        ReadFile(h, head, sizeof head - 1, &got, nullptr);
        CloseHandle(h);
        std::string first(head, got);
        // Cuts at the first line end; without one, find_first_of gives npos and the whole text
        // read is kept.
        first = first.substr(0, first.find_first_of("\r\n"));
        // Windows file names ignore case, hence the lower-casing on both sides. A match ends the
        // loop before another file is fetched.
        present = win32::ToLower(first) == win32::ToLower(inf);
    } while (!present && FindNextFileA(find, &found));
    FindClose(find);
    return present;
}

}  // namespace machine

namespace machine {

namespace {

constexpr char kUninstallRoot[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kLegacyHookClass[] = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";

// Turns a name padded with underscores into a company name: the first character is kept, the rest
// are lower-cased, and the first underscore ends it, so "ABCD____" gives "Abcd".
std::string TitleCase(const char* padded) {
    std::string s;
    for (const char* c = padded; *c && *c != '_'; ++c)
        s += static_cast<char>(s.empty() ? *c : std::tolower(static_cast<unsigned char>(*c)));
    return s;
}

}  // namespace

// Writes the registry part first, then the files, and notes what it planted. The lists are
// appended to, not cleared, and subkeys go in before their parents, so deleting in list order
// meets no key that still has planted subkeys. After a failed file, what was planted before it
// stays in place and listed.
bool PlantLegacyPlayer(win32::System& system, size_t row, LegacyRemnants* planted, std::string* error) {
    if (row >= kvinstall::kLegacyPlayerCount)
        return Fail(error, "the legacy player table has no row " + std::to_string(row) + " (0 to " +
                               std::to_string(kvinstall::kLegacyPlayerCount - 1) + ")");
    const kvinstall::LegacyPlayer& p = kvinstall::kLegacyPlayers[row];
    const std::string display = kvinstall::LegacyDisplayName(row);
    // The display name serves as the product name unless the replacement table has another one for
    // it.
    std::string product = display;
    for (const auto& r : kvinstall::kLegacyNameReplacements) {
        if (display == r.displayName) product = r.productName;
    }
    const std::string company = TitleCase(p.scsiVendor);
    const bool nt = system.IsNt();
    char windowsBuffer[MAX_PATH] = {};
    GetWindowsDirectoryA(windowsBuffer, sizeof windowsBuffer);
    const std::string windows = windowsBuffer;
    // The first two characters, such as "C:", so the product lands on the drive that holds
    // Windows.
    const std::string drive = windows.substr(0, 2);
    win32::RegistryStore& reg = system.Registry();
    const auto hklm = RegistryRoot::LocalMachine;
    auto key = [&](RegistryRoot root, const std::string& path) {
        planted->keys.push_back(std::string(win32::RegistryRootName(root)) + "\\" + path);
    };

    // The uninstall entry and the product's key.
    const std::string productKey = "SOFTWARE\\" + company + "\\" + product;
    const std::string folder = drive + "\\Program Files\\" + company + "\\" + p.scsiProduct;
    const std::string setupFolder = folder + "\\Setup";
    // A row marked kNoUninstallId gets neither the entry nor a line for it in planted->keys.
    if (std::string(p.uninstallId) != kvinstall::kNoUninstallId) {
        const std::string entry = std::string(kUninstallRoot) + "\\" + p.uninstallId;
        reg.SetString(hklm, entry, "DisplayName", display);
        reg.SetString(hklm, entry, "UninstallString", "\"" + setupFolder + "\\setup.exe\"");
        key(hklm, entry);
    }
    reg.SetString(hklm, productKey + "\\Params", "Install Folder", folder);
    reg.SetString(hklm, productKey + "\\Params", "Uninstall Folder", setupFolder);
    reg.SetDword(hklm, productKey + "\\Params\\3400", "NumberOfBinaryFiles", 4);
    reg.SetDword(hklm, productKey + "\\Params\\3410", "NumberOfBinaryFiles", 4);
    reg.SetString(hklm, productKey + "\\1.00.000", "Version", "1.00.000");
    // Subkeys come first; the empty suffix at the end stands for the product key itself.
    for (const char* k : {"\\Params\\3400", "\\Params\\3410", "\\Params", "\\1.00.000", ""})
        key(hklm, productKey + k);
    key(hklm, "SOFTWARE\\" + company);
    if (row == kvinstall::kLegacyExtraKeysRow) {
        reg.SetString(hklm, kvinstall::kLegacyExtraKey, "Device", p.scsiProduct);
        key(hklm, kvinstall::kLegacyExtraKey);
        key(hklm, kvinstall::kLegacyExtraKeyParent);
    }
    for (const char* program : {"Kvmp3format.exe", "Kvmp3Update.exe"}) {
        const std::string k =
            std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Apps Paths\\") + program;
        reg.SetString(hklm, k, "", folder + "\\" + program);
        key(hklm, k);
    }
    for (const char* order : {"Start Menu\\&Programs", "Start Menu2\\Programs", "Start Menu\\Programs"}) {
        const std::string k =
            std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\") + order +
            "\\" + product;
        // The menu order is kept per user, so these keys go to the current user's hive rather than
        // the machine's.
        reg.SetBinary(RegistryRoot::CurrentUser, k, "Order", std::vector<uint8_t>{8, 0, 0, 0});
        key(RegistryRoot::CurrentUser, k);
    }

    // Its shell extension.
    const std::string hookFile = windows + (nt ? "\\system32\\golxhook.dll" : "\\system\\golxhook.dll");
    reg.SetString(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacyHookClass, "", "Menu");
    reg.SetString(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacyHookClass + "\\InProcServer32",
                  "", hookFile);
    reg.SetString(RegistryRoot::ClassesRoot, "Drive\\shellex\\ContextMenuHandlers\\Menu", "",
                  kLegacyHookClass);
    // Only a value is added under this key, which other shell extensions share, so the key is not
    // listed as planted.
    reg.SetString(hklm, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                  kLegacyHookClass, "Menu");
    key(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacyHookClass + "\\InProcServer32");
    key(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacyHookClass);
    key(RegistryRoot::ClassesRoot, "Drive\\shellex\\ContextMenuHandlers\\Menu");

    // Its device class and devices.
    const std::string className = company + "MP3";
    // NT names a class key by the class GUID. Windows 9x names it by the class, and the GUID key
    // only leads to that name through its Class value, so three keys are noted there instead of
    // two.
    if (nt) {
        const std::string classKey =
            std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + p.deviceClass;
        reg.SetString(hklm, classKey, "Class", className);
        reg.SetString(hklm, classKey + "\\0000", "DriverDesc", display);
        key(hklm, classKey + "\\0000");
        key(hklm, classKey);
    } else {
        const std::string root = "SYSTEM\\CurrentControlSet\\Services\\Class\\";
        reg.SetString(hklm, root + p.deviceClass, "Class", className);
        reg.SetString(hklm, root + className, "Class", className);
        reg.SetString(hklm, root + className + "\\0000", "DriverDesc", display);
        for (const std::string& k : {root + className + "\\0000", root + className, root + p.deviceClass})
            key(hklm, k);
    }
    const std::string enumRoot = nt ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum";
    // A product string containing "3410" selects that chip; anything else counts as 3400.
    const char* chip = std::string(p.scsiProduct).find("3410") != std::string::npos ? "3410" : "3400";
    const std::string usbDevice =
        enumRoot + "\\USB\\Vid_066F&Pid_" + chip + "\\legacy&" + std::to_string(row);
    reg.SetString(hklm, usbDevice, "ClassGUID", p.deviceClass);
    reg.SetString(hklm, usbDevice, "HardwareID", std::string("USB\\Vid_066F&Pid_") + chip, REG_MULTI_SZ);
    // Points to the 0000 subkey written above: under the GUID on NT, under the class name on 9x.
    reg.SetString(hklm, usbDevice, "Driver", std::string(nt ? p.deviceClass : className.c_str()) + "\\0000");
    key(hklm, usbDevice);
    const std::string childDevice = enumRoot + "\\" + p.scsiProduct + "\\VEN_066F&DEV_" + chip + "\\1&0";
    reg.SetString(hklm, childDevice, "ClassGUID", "{4D36E97B-E325-11CE-BFC1-08002BE10318}");
    reg.SetString(hklm, childDevice, "HardwareID", std::string(p.scsiProduct) + "\\VEN_066F&DEV_" + chip,
                  REG_MULTI_SZ);
    for (const std::string& k : {childDevice, enumRoot + "\\" + p.scsiProduct + "\\VEN_066F&DEV_" + chip,
                                 enumRoot + "\\" + p.scsiProduct})
        key(hklm, k);
    // The hardware id forms a single key name here, so # takes the place of the backslash, which
    // would start a subkey.
    const std::string critical = std::string("SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\") +
                                 p.scsiProduct + "#ven_066f&dev_" + chip;
    reg.SetString(hklm, critical, "Service", "Kvusb");
    key(hklm, critical);

    // Its files.
    const std::string menu =
        nt ? drive + "\\Documents and Settings\\All Users\\Start Menu\\Programs\\" + product
           : windows + "\\Start Menu\\Programs\\" + product;
    std::vector<std::string> files = {folder + "\\Kvmp3format.exe", folder + "\\Booty.s",
                                      setupFolder + "\\setup.exe", menu + "\\Uninstall.exe", hookFile};
    files.push_back(windows + (nt ? "\\system32\\drivers\\kvusb.sys" : "\\system\\kvusb.sys"));
    files.push_back(windows + (nt ? "\\system32\\drivers\\kvscsi.sys" : "\\system\\iosubsys\\kvscsi.mpd"));
    for (const std::string& f : files) {
        // The text up to the last backslash is the file's folder. A file is noted only after it
        // has been written, so planted->files names none that was not created.
        if (!CreateFolders(f.substr(0, f.find_last_of('\\')), error) || !WriteWholeFile(f, kImageStub, error))
            return false;
        planted->files.push_back(f);
    }
    return true;
}

}  // namespace machine
