// The vendor-protocol player's drive finders: each fills the ten slots the vendor-protocol programs pick
// drives from. The product-id finder needs raw disk access (NT administrator), the registry finder serves
// the NT family otherwise, the setup-list finder Windows 9x/ME.
#pragma once

#include "windows.h"

inline constexpr int kPlayerDriveSlotCount = 10;
inline constexpr BYTE kNoPlayerDevice = 255;

// The slots as the programs hold them: drive strings of 3 bytes ("E:", "?:" when empty), media 0 (internal)
// or 1 (card), device the U number of the product identification (255 when empty).
struct PlayerDriveSlots {
    char drive[kPlayerDriveSlotCount][3];
    BYTE media[kPlayerDriveSlotCount];
    BYTE device[kPlayerDriveSlotCount];
    char* drives[kPlayerDriveSlotCount];

    PlayerDriveSlots() {
        for (int i = 0; i < kPlayerDriveSlotCount; ++i) drives[i] = drive[i];
        Clear();
    }
    void Clear() {
        for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
            drive[i][0] = '?';
            drive[i][1] = ':';
            drive[i][2] = 0;
            media[i] = 0;
            device[i] = kNoPlayerDevice;
        }
    }
};

// Each clears the slots first and returns true when at least one drive was found.
BOOL FindPlayerDrivesByProductId(char** drives, BYTE* media, BYTE* devices, int slotCount);
BOOL FindPlayerDrivesByRegistry(char** drives, BYTE* media, BYTE* devices, int slotCount);
BOOL FindPlayerDrivesBySetup(char** drives, BYTE* media, BYTE* devices, int slotCount);

// The description scan of the setup-list finder: "VRZ-OLA_ VRZ-OLA_440U<u>_D<d>" with u 0..9 and d 0..1.
bool ParsePlayerDescription(const char* description, int* device, int* media);
// The registry finder's value names: exactly "\DosDevices\X:"; the letter, or 0.
char DosDeviceLetter(const char* valueName);
