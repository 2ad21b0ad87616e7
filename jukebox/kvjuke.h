// kvjuke: the plug-in a jukebox program loads to treat the vendor-protocol player as a portable device.
// It works through the player's drive letter with ordinary file calls and sends no device commands.
#pragma once

#include <string>

#include "Module.h"
#include "PortableDevice.h"

namespace kvjuke {

inline constexpr char kModuleFileName[] = "kvjuke.dll";

// The exports: CreateIF2 is CreateIF, DestroyIF2 is DestroyIF.
CPortDevIF2* CreateIF();
void DestroyIF(CPortDevIF2* device);

// The drive finders the enumeration picks from; replaced only by tests.
struct DriveFinders {
    BOOL (*byProductId)(char** drives, BYTE* media, BYTE* devices, int slotCount);
    BOOL (*byRegistry)(char** drives, BYTE* media, BYTE* devices, int slotCount);
    BOOL (*bySetup)(char** drives, BYTE* media, BYTE* devices, int slotCount);
    bool (*hasRawDiskAccess)();
};
DriveFinders& Finders();
DriveFinders CommonLayerFinders();

// The module as the machine registers it: its file in the install folder and its four exports.
win32::ModuleImage ModuleImage(const std::string& folder);

}  // namespace kvjuke
