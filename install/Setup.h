// The product's setup program and uninstaller as program images of the machine, and what the setup media
// holds: setup.exe, kvinstall.dll and Uninstaller.exe at its root, the driver files in "drivers", and the
// files of the install folder (programs, libraries, firmware sets) in "program".
#pragma once

#include <string>
#include <vector>

#include "Module.h"

namespace nt {
class Kernel;
}

namespace setup {

inline constexpr char kSetupFileName[] = "setup.exe";
inline constexpr char kUninstallerFileName[] = "Uninstaller.exe";
inline constexpr char kProgramSubfolder[] = "program";
inline constexpr char kDriverSubfolder[] = "drivers";
inline constexpr char kFilterService[] = "Kvfilter";
inline constexpr char kFilterFileName[] = "kvfilter.sys";
inline constexpr char kProductName[] = "Vantrel VRZ-OLA 440 Mini-MP3-Player";
inline constexpr char kCompanyKey[] = "SOFTWARE\\Vantrel";
inline constexpr char kProductKey[] = "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player";
inline constexpr char kUninstallId[] = "{8C1F5E0A-3D47-4B9E-A2C6-7E0D94B3F215}";
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{8C1F5E0A-3D47-4B9E-A2C6-7E0D94B3F215}";
// Held while setup runs: a second setup waits for none, it refuses.
inline constexpr char kSetupMutexName[] = "Vantrel VRZ-OLA 440 Setup";
// The files setup put on the disk, one path a line, kept in the uninstall folder for the removal.
inline constexpr char kInstallLogName[] = "install.log";

// setup.exe exit codes.
inline constexpr unsigned kSetupDone = 0;
inline constexpr unsigned kSetupFailed = 1;
inline constexpr unsigned kSetupUsage = 2;

// A file of the media's driver folder.
struct MediaFile {
    std::string name;
    std::string contents;
};
// The INF files and driver images every flavour's setup chooses from.
const std::vector<MediaFile>& DriverMediaFiles();
// The INF files setup copies into the INF store on this flavour.
std::vector<std::string> InfFiles(bool nt, bool me);

// "<Windows folder>\Start Menu\Programs\<product>" on Windows 9x, the All Users Start menu's on the NT
// family.
std::string StartMenuFolder(const std::string& windowsFolder, bool nt);

win32::ModuleImage SetupImage(const std::string& folder);
win32::ModuleImage UninstallerImage(const std::string& folder);

// The filter driver's image under its service name.
void RegisterFilterDriverImage(nt::Kernel& kernel);

}  // namespace setup
