// The library layer: opens and close with the operation lock, the locked status calls, and the exports of
// the media, version and memory-card families.
#include <cstdio>

#include "Commands.h"
#include "DeviceChannel.h"
#include "KvMp3.h"

namespace kvmp3 {

namespace {

BOOL OpenLocked(int instance, bool scan, DEVICE_STATUS mode, bool takeOver) {
    LibraryState* state = CurrentLibraryState();
    if (!state || !OpenConnection(*state, instance, scan, mode, takeOver)) return FALSE;
    if (!state->operationLockLive) {
        InitializeCriticalSection(&state->operationLock);
        state->operationLockLive = true;
    }
    if (mode == DEVICE_STATUS_NORMAL) {
        // The flash protocol version decides the direction flags of every flash packet from now on.
        auto info = ReadDeviceInformation(*state);
        state->dccVersion = info ? DeviceInfoValue(*info, kDeviceInfoFlashVersion).value_or(0) : 0;
        char text[48];
        std::snprintf(text, sizeof text, "Smartmedia DCC Version: %x\n",
                      static_cast<unsigned>(state->dccVersion));
        OutputDebugStringA(text);
    }
    return TRUE;
}

}  // namespace

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

BOOL KvMp3OpenDriver(DEVICE_STATUS mode) { return OpenLocked(0, true, mode, true); }

BOOL KvMp3OpenDriverEx(char instance, DEVICE_STATUS mode) { return OpenLocked(instance, false, mode, true); }

BOOL KvMp3OpenDriverNoBlock(char instance, DEVICE_STATUS mode) {
    return OpenLocked(instance, false, mode, false);
}

BOOL KvMp3OpenDriverNoBlockEx(DEVICE_STATUS mode) { return OpenLocked(0, true, mode, false); }

BOOL KvMp3CloseDriver() {
    LibraryState* state = CurrentLibraryState();
    if (!state || !CloseConnection(*state)) return FALSE;
    if (state->operationLockLive) {
        state->operationLockLive = false;
        DeleteCriticalSection(&state->operationLock);
    }
    return TRUE;
}

BOOL KvMp3GetStatus(_USER_DATA* userData) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    OperationLock lock(*state);
    return KvMp3DDGetStatus(userData);
}

BOOL KvMp3SetStatus(_USER_DATA* userData) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    OperationLock lock(*state);
    return KvMp3DDSetStatus(userData);
}

DEVICE_STATUS KvMp3GetDeviceStatus() {
    LibraryState* state = CurrentLibraryState();
    if (!state) return DEVICE_STATUS_UNAVAILABLE;
    OperationLock lock(*state);
    return static_cast<DEVICE_STATUS>(KvMp3DDGetDeviceStatus());
}

DWORD KvMp3GetChipId(BYTE mode) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return kDefaultUsbChipId;
    // Asking the device itself is unlocked: the updaters call it between locked operations.
    if (mode == 1) return ReadChipIdByCommand(*state);
    OperationLock lock(*state);
    return KvMp3DDGetChipId();
}

ACCESS_DEVICE_STATUS KvMp3GetPowerStatus(DWORD* value) {
    LibraryState* state = CurrentLibraryState();
    if (!state || !value) return ACCESS_DEVICE_FAILED;
    OperationLock lock(*state);
    auto power = ReadPowerStatus(*state);
    if (!power) return ACCESS_DEVICE_FAILED;
    *value = *power;
    return ACCESS_DEVICE_OK;
}

INT KvMp3GetDeviceVersion(DWORD* version) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return 0;
    OperationLock lock(*state);
    return KvMp3DDGetDeviceVersion(version) ? 1 : 0;
}

// Media geometry and block status are in BlockScan.cpp, formatting in MediaFormat.cpp, the system area in
// SystemArea.cpp and the firmware versions in FirmwareVersion.cpp.

}  // extern "C"
