// The device channel: device naming, the raw opens and close, the driver's I/O controls and the one
// overlapped bulk channel every command goes through.
#pragma once

#include <string>

#include "LibraryState.h"

namespace kvmp3 {

// The drivers' I/O controls (device type 0x22, buffered, any access).
constexpr DWORD IOCTL_KV_GET_USER_DATA =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_KV_SET_USER_DATA =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_KV_RECONFIGURE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_KV_GET_DEVICE_VERSION =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_KV_GET_DEVICE_MODE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_KV_GET_CHIP_ID = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_KV_GET_USER_DATA == 0x222000 && IOCTL_KV_SET_USER_DATA == 0x222004 &&
              IOCTL_KV_RECONFIGURE == 0x222008 && IOCTL_KV_GET_DEVICE_VERSION == 0x222018 &&
              IOCTL_KV_GET_DEVICE_MODE == 0x22201C && IOCTL_KV_GET_CHIP_ID == 0x222020);

constexpr int kDeviceInstances = 100;
constexpr DWORD kTransferTimeoutMs = 1000;
// How long a cancelled transfer's routine is waited for; a driver that never completes the cancelled
// request must not hang the caller for good.
constexpr DWORD kCancelledTransferWaitMs = 5000;
constexpr DWORD kReplyPacketSize = 64;
constexpr DWORD kReconfigureAttempts = 11;
constexpr DWORD kReconfigureDelayMs = 250;
// Vendor id 0x066F, product 0x3410: what the chip-id request answers when it cannot be asked.
constexpr DWORD kDefaultUsbChipId = 0x066F3410;
// The driver's device-mode value while the player's firmware runs.
constexpr DWORD kDeviceModeFirmwareRunning = 1;

// Windows ME counts with the NT family here: both reach the mass-storage player's vendor interface.
bool IsNtOrMeFamily(const OSVERSIONINFOA& version);
bool RunningOnNtOrMe();
// "\\.\VOLA440u0", "\\.\VOLA440r3", "\\.\KvMp3RecDevice0".
std::string DeviceFileName(bool ntOrMe, DEVICE_STATUS mode, int instance);

// Opens the device file (instance 0..99 in turn with scan), creates the completion event and allocates
// the bounce buffer. With takeOver, sets the driver's record so that the miniport is shut out.
BOOL OpenConnection(LibraryState& state, int instance, bool scan, DEVICE_STATUS mode, bool takeOver);
// Gives the device back (clears lockOut when set) and releases handle, event and buffer. A transfer still
// pending on another thread is cancelled and keeps its event and buffer until its routine runs there.
BOOL CloseConnection(LibraryState& state);

BOOL GetUserData(LibraryState& state, _USER_DATA* userData);
BOOL SetUserData(LibraryState& state, const _USER_DATA* userData);

// One bulk transfer of exactly length bytes; 1 only when it completed without error with the full count.
// Reads that are not whole 64-byte packets go through the bounce buffer, rounded up.
BOOL WriteChannel(LibraryState& state, const void* buffer, DWORD length);
BOOL ReadChannel(LibraryState& state, void* buffer, DWORD length);

}  // namespace kvmp3
