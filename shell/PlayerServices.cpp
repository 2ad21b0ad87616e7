#include "PlayerServices.h"

#include <cstring>

namespace golxhook {

namespace {

// Until the common layer's finders are linked in, no drive is the player's and no release succeeds.
BOOL NoSetupDrives(char** driveStrings, BYTE* mediaNumbers, BYTE* deviceNumbers, int slotCount) {
    for (int i = 0; i < slotCount; ++i) {
        std::memcpy(driveStrings[i], "?:", 3);
        mediaNumbers[i] = 0;
        deviceNumbers[i] = 255;
    }
    return FALSE;
}
BOOL NoScsiDrive(char, BOOL) { return FALSE; }
BOOL NoRelease(char, BOOL) { return FALSE; }

}  // namespace

PlayerServices CommonLayerServices() { return {NoSetupDrives, NoScsiDrive, NoRelease, NoRelease}; }

PlayerServices& Services() {
    static PlayerServices services = CommonLayerServices();
    return services;
}

}  // namespace golxhook
