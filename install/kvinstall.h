// kvinstall: the installer support library the setup program calls by name. It copies driver INF files into
// the system's INF store, installs and removes the filter-driver service, and removes what earlier
// installations (earlier player products of the same chip family, and this product's own device entries)
// left behind. No user interface: every step writes a trace line to the debugger output channel.
#pragma once

#include <string>

#include "Module.h"
#include "windows.h"

// The exports, by the names setup looks up.
extern "C" {
INT WINAPI RegisterInf(LPCSTR folder, LPCSTR infFileName);
INT WINAPI UpdateInf(LPCSTR folder, LPCSTR infFileName);
INT WINAPI CheckServiceName(LPCSTR serviceName);
INT WINAPI FindLegacyPlayers(WORD* index, LPSTR name);
INT WINAPI RemoveInstalledLegacyPlayer(WORD index, LPCSTR name);
INT WINAPI RemoveLegacyPlayerHook();
INT WINAPI RemoveLegacyPlayerDrivers();
INT WINAPI RemoveLegacyPlayerRemnants(WORD index);
INT WINAPI RemoveDeviceRegEntries();
INT WINAPI RemoveDeviceForDeviceType(LPCSTR hardwareIdPrefix, INT deviceType);
INT WINAPI RemoveVolumeRegEntries();
INT WINAPI RemovePlayerRemnants();
INT WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath);
INT WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR driverPath);
}

typedef INT(WINAPI* PFN_FOLDER_INF)(LPCSTR, LPCSTR);
typedef INT(WINAPI* PFN_NAME)(LPCSTR);
typedef INT(WINAPI* PFN_FIND_LEGACY)(WORD*, LPSTR);
typedef INT(WINAPI* PFN_REMOVE_LEGACY)(WORD, LPCSTR);
typedef INT(WINAPI* PFN_NONE)();
typedef INT(WINAPI* PFN_INDEX)(WORD);
typedef INT(WINAPI* PFN_DEVICE_TYPE)(LPCSTR, INT);
typedef INT(WINAPI* PFN_SERVICE_PATH)(LPCSTR, LPCSTR);

namespace kvinstall {

inline constexpr char kModuleFileName[] = "kvinstall.dll";
// FindLegacyPlayers writes the product name into a buffer of this size.
inline constexpr DWORD kLegacyNameSize = 128;

// Device types of RemoveDeviceForDeviceType.
enum DeviceType : INT {
    DEVICETYPE_USB = 0,
    DEVICETYPE_SCSI = 1,
    DEVICETYPE_DISK = 2,
    DEVICETYPE_USBSTOR = 3,
    DEVICETYPE_USBMSC = 4,
    DEVICETYPE_VOLUME = 5,
    DEVICETYPE_MP3_USB = 6,
};

// The module with its fourteen exports, in the folder it lies in.
win32::ModuleImage ModuleImage(const std::string& folder);

}  // namespace kvinstall
