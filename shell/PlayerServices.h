// The common layer's drive finders and volume release as the handler calls them, gathered in one table so
// each flavour's finder can be swapped for a planted one.
#pragma once

#include "windows.h"

namespace golxhook {

inline constexpr int kPlayerDriveSlotCount = 10;

struct PlayerServices {
    // Windows 95/98/ME: fills the slot strings ("E:", "?:" when empty) from the device manager's disks.
    BOOL(*findPlayerDrivesBySetup)
    (char** driveStrings, BYTE* mediaNumbers, BYTE* deviceNumbers, int slotCount);
    // NT family (aspi false) and ME (aspi true): whether the mass-storage finder records the letter.
    BOOL (*isScsiPlayerDrive)(char letter, BOOL aspi);
    // The release of the volume with the eject flag, per family.
    BOOL (*ejectVolumeNt)(char letter, BOOL eject);
    BOOL (*ejectVolume9x)(char letter, BOOL eject);
};

// The table in use; starts as the common layer's.
PlayerServices& Services();
// The common layer's own entries.
PlayerServices CommonLayerServices();

}  // namespace golxhook
