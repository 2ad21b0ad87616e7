// The raw layer: device files, I/O controls and the overlapped bulk channel. Nothing here takes the
// operation lock; callers of the raw exports keep to one transfer at a time themselves.
#include "DeviceChannel.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "Win32System.h"

namespace kvmp3 {

LibraryState* CurrentLibraryState() {
    win32::Process* process = win32::CurrentProcess();
    return process ? &process->Data<LibraryState>() : nullptr;
}

bool IsNtOrMeFamily(const OSVERSIONINFOA& version) {
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT ||
           (version.dwMajorVersion == 4 && version.dwMinorVersion >= 90);
}

bool RunningOnNtOrMe() {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) && IsNtOrMeFamily(version);
}

std::string DeviceFileName(bool ntOrMe, DEVICE_STATUS mode, int instance) {
    char name[64];
    if (mode == DEVICE_STATUS_RECOVERY) {
        std::snprintf(name, sizeof name, "\\\\.\\KvMp3RecDevice%d", instance);
    } else {
        std::snprintf(name, sizeof name, "\\\\.\\%s%d", ntOrMe ? "VOLA440r" : "VOLA440u", instance);
    }
    return name;
}

namespace {

HANDLE OpenDeviceFile(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL Control(LibraryState& state, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned) {
    *returned = 0;
    if (state.device == INVALID_HANDLE_VALUE) return FALSE;
    return DeviceIoControl(state.device, code, in, inLength, out, outLength, returned, nullptr);
}

// The completion routine runs as an APC on the thread that started the transfer, inside its alertable wait.
VOID WINAPI TransferDone(DWORD errorCode, DWORD transferred, LPOVERLAPPED record) {
    const auto expected = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record->hEvent));
    const ULONG_PTR ok = errorCode == ERROR_SUCCESS && transferred == expected ? 1 : 0;
    record->hEvent = reinterpret_cast<HANDLE>(ok);
    LibraryState* state = CurrentLibraryState();
    if (!state) return;
    HANDLE orphanedEvent = nullptr;
    BYTE* orphanedBuffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(state->transferGuard);
        state->transferPending = false;
        std::swap(orphanedEvent, state->orphanedEvent);
        std::swap(orphanedBuffer, state->orphanedBuffer);
    }
    // A close from another thread left these to this transfer; nothing of the connection is left to wake.
    if (orphanedEvent || orphanedBuffer) {
        if (orphanedBuffer) VirtualFree(orphanedBuffer, 0, MEM_RELEASE);
        if (orphanedEvent) CloseHandle(orphanedEvent);
        return;
    }
    if (state->completionEvent) SetEvent(state->completionEvent);
}

// A cancelled transfer still owns the record, the event and its buffer until its routine has run; if the
// routine ran later, in the next transfer's wait, it would answer for that transfer and every later reply
// would be one off. Only the issuing thread can run the routine, and only for a bounded time: a transfer
// whose routine never comes stays pending, and later transfers are refused while it owns the record.
bool AwaitCompletionRoutine(LibraryState& state) {
    const DWORD start = GetTickCount();
    while (state.transferPending) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kCancelledTransferWaitMs) break;
        if (SleepEx(kCancelledTransferWaitMs - elapsed, TRUE) != WAIT_IO_COMPLETION) break;
    }
    return !state.transferPending;
}

// Waits alertably for the transfer's routine, at most the transfer timeout in all.
bool AwaitTransfer(LibraryState& state, HANDLE event) {
    const DWORD start = GetTickCount();
    while (state.transferPending) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kTransferTimeoutMs) break;
        const DWORD wait = WaitForSingleObjectEx(event, kTransferTimeoutMs - elapsed, TRUE);
        if (wait != WAIT_IO_COMPLETION) break;  // only an APC is a reason to wait on
    }
    return !state.transferPending;
}

BOOL Transfer(LibraryState& state, bool read, void* buffer, DWORD length) {
    if (state.device == INVALID_HANDLE_VALUE || !state.completionEvent || (!buffer && length != 0))
        return FALSE;
    if (state.transferPending) {
        // A transfer whose routine never came: give it one more chance, and refuse while it still owns the
        // record.
        SleepEx(0, TRUE);
        if (state.transferPending) return FALSE;
    }

    void* target = buffer;
    DWORD requested = length;
    const bool rounded = read && length % kReplyPacketSize != 0;
    if (rounded) {
        requested = (length / kReplyPacketSize + 1) * kReplyPacketSize;
        if (requested > kBounceBufferSize || !state.bounceBuffer) return FALSE;
        target = state.bounceBuffer;
    }

    // A close from another thread may take these from the state while this transfer waits.
    const HANDLE event = state.completionEvent;
    BYTE* const bounce = state.bounceBuffer;
    OVERLAPPED& record = state.transferRecord;
    record = {};
    record.hEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(requested));
    ResetEvent(event);
    state.transferThread = GetCurrentThreadId();
    state.transferPending = true;
    const BOOL started = read ? ReadFileEx(state.device, target, requested, &record, TransferDone)
                              : WriteFileEx(state.device, target, requested, &record, TransferDone);
    if (!started) {
        state.transferPending = false;
        return FALSE;
    }
    if (!AwaitTransfer(state, event)) {
        if (state.device != INVALID_HANDLE_VALUE) CancelIo(state.device);
        AwaitCompletionRoutine(state);
        return FALSE;
    }
    // Closed under this transfer: its buffers belonged to the closed connection.
    if (state.completionEvent != event) return FALSE;
    const bool ok = reinterpret_cast<ULONG_PTR>(record.hEvent) == 1;
    if (ok && rounded) std::memcpy(buffer, bounce, length);
    return ok ? TRUE : FALSE;
}

// Releases handle, buffer and event; the result is that of closing the handle (0 without one). A transfer
// still pending keeps the event and the buffer: its routine frees them when it runs.
BOOL ReleaseConnection(LibraryState& state) {
    BOOL closed = FALSE;
    if (state.device != INVALID_HANDLE_VALUE) closed = CloseHandle(state.device);
    state.device = INVALID_HANDLE_VALUE;
    HANDLE event = state.completionEvent;
    BYTE* buffer = state.bounceBuffer;
    state.completionEvent = nullptr;
    state.bounceBuffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.transferGuard);
        if (state.transferPending) {
            // An earlier orphan's routine never came; its buffers stay with it.
            if (!state.orphanedEvent && !state.orphanedBuffer) {
                state.orphanedEvent = event;
                state.orphanedBuffer = buffer;
                event = nullptr;
                buffer = nullptr;
            }
        }
    }
    if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
    if (event) CloseHandle(event);
    // The packet flavour belongs to the device of this connection.
    state.dccVersion = 0;
    return closed;
}

}  // namespace

BOOL GetUserData(LibraryState& state, _USER_DATA* userData) {
    DWORD returned;
    return Control(state, IOCTL_KV_GET_USER_DATA, nullptr, 0, userData, sizeof *userData, &returned);
}

BOOL SetUserData(LibraryState& state, const _USER_DATA* userData) {
    DWORD returned;
    _USER_DATA copy = *userData;
    return Control(state, IOCTL_KV_SET_USER_DATA, &copy, sizeof copy, nullptr, 0, &returned);
}

BOOL OpenConnection(LibraryState& state, int instance, bool scan, DEVICE_STATUS mode, bool takeOver) {
    // One connection at a time: an open without a close must not leak the previous one.
    if (state.device != INVALID_HANDLE_VALUE || state.completionEvent || state.bounceBuffer) {
        ReleaseConnection(state);
    }
    const bool ntOrMe = RunningOnNtOrMe();
    HANDLE device = INVALID_HANDLE_VALUE;
    if (scan) {
        for (int i = 0; i < kDeviceInstances && device == INVALID_HANDLE_VALUE; ++i) {
            device = OpenDeviceFile(DeviceFileName(ntOrMe, mode, i));
        }
    } else {
        device = OpenDeviceFile(DeviceFileName(ntOrMe, mode, instance));
    }
    if (device == INVALID_HANDLE_VALUE) return FALSE;

    state.device = device;
    state.completionEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state.bounceBuffer =
        static_cast<BYTE*>(VirtualAlloc(nullptr, kBounceBufferSize, MEM_COMMIT, PAGE_READWRITE));
    if (!state.completionEvent || !state.bounceBuffer) {
        ReleaseConnection(state);
        return FALSE;
    }
    if (takeOver) {
        // Shuts the miniport out; a driver that refuses still leaves a usable channel.
        const _USER_DATA takeOverRecord{1, 0, 1, 0};
        SetUserData(state, &takeOverRecord);
    }
    return TRUE;
}

BOOL CloseConnection(LibraryState& state) {
    if (state.device != INVALID_HANDLE_VALUE) {
        if (state.transferPending) {
            CancelIo(state.device);
            // The routine is queued to the thread that started the transfer; only that thread can wait
            // for it. Another thread's close leaves the transfer to finish on its own thread.
            if (state.transferThread == GetCurrentThreadId()) AwaitCompletionRoutine(state);
        }
        _USER_DATA userData{};
        if (GetUserData(state, &userData) && userData.lockOut != 0) {
            userData.lockOut = 0;
            SetUserData(state, &userData);
        }
    }
    return ReleaseConnection(state);
}

BOOL WriteChannel(LibraryState& state, const void* buffer, DWORD length) {
    return Transfer(state, false, const_cast<void*>(buffer), length);
}

BOOL ReadChannel(LibraryState& state, void* buffer, DWORD length) {
    return Transfer(state, true, buffer, length);
}

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

BOOL KvMp3DDOpenDriver(char instance, BYTE scan, DEVICE_STATUS mode) {
    LibraryState* state = CurrentLibraryState();
    return state && OpenConnection(*state, instance, scan != 0, mode, true);
}

BOOL KvMp3DDOpenDriverNoBlock(char instance, BYTE scan, DEVICE_STATUS mode) {
    LibraryState* state = CurrentLibraryState();
    return state && OpenConnection(*state, instance, scan != 0, mode, false);
}

BOOL KvMp3DDCloseDriver() {
    LibraryState* state = CurrentLibraryState();
    return state ? CloseConnection(*state) : FALSE;
}

BOOL KvMp3DDGetStatus(_USER_DATA* userData) {
    LibraryState* state = CurrentLibraryState();
    return state && userData && GetUserData(*state, userData);
}

BOOL KvMp3DDSetStatus(_USER_DATA* userData) {
    LibraryState* state = CurrentLibraryState();
    return state && userData && SetUserData(*state, userData);
}

BOOL KvMp3DDSetFormatStatus(INT value) {
    LibraryState* state = CurrentLibraryState();
    _USER_DATA userData{};
    // Without the driver's record there is nothing to write back as read.
    if (!state || !GetUserData(*state, &userData)) return FALSE;
    userData.lockOut = 1;
    userData.mediaChanged = static_cast<DWORD>(value);
    return SetUserData(*state, &userData);
}

DWORD KvMp3DDGetDeviceStatus() {
    LibraryState* state = CurrentLibraryState();
    DWORD mode = 0;
    DWORD returned = 0;
    if (!state || !Control(*state, IOCTL_KV_GET_DEVICE_MODE, nullptr, 0, &mode, sizeof mode, &returned)) {
        return DEVICE_STATUS_UNAVAILABLE;
    }
    if (returned == 0) return DEVICE_STATUS_NO_ANSWER;
    return mode == kDeviceModeFirmwareRunning ? DEVICE_STATUS_NORMAL : DEVICE_STATUS_RECOVERY;
}

BYTE KvMp3DDGetDeviceVersion(DWORD* version) {
    LibraryState* state = CurrentLibraryState();
    DWORD release = 0;
    DWORD returned = 0;
    if (!state || !version ||
        !Control(*state, IOCTL_KV_GET_DEVICE_VERSION, nullptr, 0, &release, sizeof release, &returned) ||
        returned < sizeof release) {
        return 0;
    }
    *version = release;
    return 1;
}

BOOL KvMp3DDReconfigure() {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    // The device drops off the bus while it resets; give it time before every attempt.
    for (DWORD attempt = 0; attempt < kReconfigureAttempts; ++attempt) {
        Sleep(kReconfigureDelayMs);
        DWORD returned;
        if (Control(*state, IOCTL_KV_RECONFIGURE, nullptr, 0, nullptr, 0, &returned)) return TRUE;
    }
    return FALSE;
}

DWORD KvMp3DDGetChipId() {
    LibraryState* state = CurrentLibraryState();
    DWORD chipId = 0;
    DWORD returned = 0;
    if (!state || !Control(*state, IOCTL_KV_GET_CHIP_ID, nullptr, 0, &chipId, sizeof chipId, &returned) ||
        returned < sizeof chipId) {
        return kDefaultUsbChipId;
    }
    return chipId;
}

BOOL KvMp3DDWrite(BYTE* buffer, DWORD length) {
    LibraryState* state = CurrentLibraryState();
    return state && WriteChannel(*state, buffer, length);
}

BOOL KvMp3DDRead(BYTE* buffer, DWORD length) {
    LibraryState* state = CurrentLibraryState();
    return state && ReadChannel(*state, buffer, length);
}

}  // extern "C"
