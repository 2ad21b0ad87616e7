/*
 * Fills the handler's table with the common layer's drive finders and volume releases. The
 * mass-storage finder is picked by flag, ASPI or NT, and answers FALSE when it cannot be
 * allocated. Services() hands out one shared table by reference, so a swapped entry holds for
 * later callers.
 */
#include "PlayerServices.h"

#include <memory>
#include <new>

#include "PlayerDriveSlots.h"
#include "ScsiDriveAccess.h"
#include "VolumeLock.h"

namespace golxhook {

namespace {

// The mass-storage finder as the handler uses it: made, enumerated, asked once, deleted.
BOOL IsScsiPlayerDrive(char letter, BOOL aspi) {
    std::unique_ptr<ScsiDriveAccess> access;
    if (aspi) {
        access.reset(new (std::nothrow) AspiScsiDriveAccess);
    } else {
        access.reset(new (std::nothrow) NtScsiDriveAccess);
    }
    if (!access) return FALSE;
    access->EnumeratePlayerDrives();
    char one[2] = {letter, 0};
    return access->IsPlayerDrive(one);
}

}  // namespace

PlayerServices CommonLayerServices() {
    // Entries go by position; the two eject functions share a type, so the compiler would not
    // notice them exchanged.
    return {FindPlayerDrivesBySetup, IsScsiPlayerDrive, EjectVolumeNt, EjectVolume9x};
}

PlayerServices& Services() {
    static PlayerServices services = CommonLayerServices();
    return services;
}

}  // namespace golxhook
