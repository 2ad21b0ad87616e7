// The suite as its setup program leaves it on a PC: the installation parameters in the registry and the
// install folder on C: with the firmware sets of both chip revisions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareSet.h"
#include "Win32System.h"

namespace machine {

inline constexpr char kDefaultInstallFolder[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440";
inline constexpr char kDefaultUninstallFolder[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup";
// 1 MB: 64 blocks of 16 KB or 128 of 8 KB, room for a default firmware set twice over.
inline constexpr DWORD kDefaultTotalKiloBytesReserved = 1024;

struct InstallOptions {
    std::string installFolder = kDefaultInstallFolder;  // on a mounted drive, without a trailing backslash
    std::string uninstallFolder = kDefaultUninstallFolder;
    DWORD totalKiloBytesReserved = kDefaultTotalKiloBytesReserved;
    DWORD defaultQuickUpdate = 1;
    firmware::FirmwareVersion firmwareVersion = firmware::kDefaultFirmwareVersion;
    uint32_t firmwareKiloBytes = firmware::kDefaultFirmwareKiloBytes;  // per chip's set
};

// Writes the Params key ("Install Folder", "Uninstall Folder", "TotalKiloBytesReserved",
// "DefaultQuickUpdate", the chip ids of VID_066f&PID_3400 and VID_066f&PID_3410), both per-chip subkeys
// with the built-in file sets, and the install and uninstall folders with a firmware set for each chip in
// the install folder. What an earlier installation left under these names is replaced. Checks everything
// before it writes anything: the folders, and that both sets fit the reserved area on every media.
//
// Runs on a thread of one of the machine's processes (the files go through its file API). The registry is
// written as the setup program did, with administrator rights, whoever is signed in now.
bool InstallSuite(win32::System& system, const InstallOptions& options, std::string* error);

// Whether the Params key names an install folder.
bool SuiteInstalled(win32::System& system);

// Whether the INF store holds the product's player INF, the one that gives the installed driver list its
// entries for the player. Runs on a thread of one of the machine's processes.
bool PlayerInfInStore(bool nt);

// The setup media in a temporary folder of the machine: setup.exe, kvinstall.dll and Uninstaller.exe, the
// driver files, and the install folder's files with firmware sets of this version. *folder is where it is.
bool PlaceSetupMedia(const firmware::FirmwareVersion& version, uint32_t firmwareKiloBytes,
                     std::string* folder, std::string* error);
void RemoveSetupMedia(const std::string& folder);
// Starts a program by command line and waits for it to end.
bool RunAndWait(const std::string& commandLine, DWORD* exitCode, std::string* error);

// What an earlier player product's installer left on a PC: one row of the legacy player table with its
// uninstall entry, product key, folders and files, Start-menu entries, shell extension, class and device
// keys. Returns the registry keys (as "HKEY_LOCAL_MACHINE\...") and files it planted; false for a row the
// table does not have.
struct LegacyRemnants {
    std::vector<std::string> keys;
    std::vector<std::string> files;
};
bool PlantLegacyPlayer(win32::System& system, size_t row, LegacyRemnants* planted, std::string* error);

}  // namespace machine
