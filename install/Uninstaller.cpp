// Uninstaller.exe: starts the setup program the product left in its uninstall folder, which runs the
// removal. Its only window is the warning box when that cannot be done.
#include <cstdio>
#include <cstring>

#include "InstallParams.h"
#include "Setup.h"
#include "libloaderapi.h"
#include "winuser.h"

namespace setup {

namespace {

constexpr UINT IDS_CANNOT_LAUNCH = 1;
constexpr UINT IDS_CAPTION = 2;
constexpr unsigned kStarted = 0;
constexpr unsigned kNoFolder = 2;
constexpr unsigned kStartFailed = 3;

// The uninstall folder, or false when the key or the value cannot be read or holds no folder.
bool ReadUninstallFolder(char (&folder)[256]) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = sizeof folder;
    LONG e =
        RegQueryValueExA(key, kUninstallFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // A value stored without its terminator still ends inside the buffer.
    folder[size < sizeof folder ? size : sizeof folder - 1] = 0;
    // No path holds a double quote; one here would end the quoted program name early.
    return folder[0] != 0 && std::strchr(folder, '"') == nullptr;
}

DWORD UninstallerMain(const std::string&) {
    char folder[256] = {};
    unsigned exitCode = kNoFolder;
    if (ReadUninstallFolder(folder)) {
        // Quoted: the folder holds blanks, and an unquoted "C:\Program Files\..." would start C:\Program.exe.
        char command[sizeof folder + sizeof "\"\\setup.exe\""];
        int n = std::snprintf(command, sizeof command, "\"%s\\%s\"", folder, kSetupFileName);
        if (n > 0 && static_cast<size_t>(n) < sizeof command && WinExec(command, SW_SHOWNORMAL) > 31)
            return kStarted;
        exitCode = kStartFailed;
    }
    char text[64];
    char caption[64];
    HMODULE self = GetModuleHandleA(nullptr);
    if (LoadStringA(self, IDS_CANNOT_LAUNCH, text, sizeof text) <= 0)
        std::snprintf(text, sizeof text, "%s", "Uninstaller cannot be launched");
    if (LoadStringA(self, IDS_CAPTION, caption, sizeof caption) <= 0)
        std::snprintf(caption, sizeof caption, "%s", "Uninstaller");
    MessageBoxA(nullptr, text, caption, MB_ICONWARNING | MB_OK);
    return exitCode;
}

}  // namespace

win32::ModuleImage UninstallerImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = kUninstallerFileName;
    image.folder = folder;
    image.resources.strings[IDS_CANNOT_LAUNCH] = "Uninstaller cannot be launched";
    image.resources.strings[IDS_CAPTION] = "VRZ-OLA 440 Uninstaller";
    image.program = [](const std::string& arguments) -> DWORD { return UninstallerMain(arguments); };
    return image;
}

}  // namespace setup
