/*
 * Answers questions about the running system from GetVersionExA and from a trial open of drive C:.
 * If the version cannot be read, all three version tests answer false.
 */
#include "PlatformTests.h"

#include "windows.h"

namespace {

bool ReadVersion(OSVERSIONINFOA* info) {
    *info = OSVERSIONINFOA{};
    // GetVersionExA tells the structure variants apart by this size and fails if it is not set.
    info->dwOSVersionInfoSize = sizeof *info;
    return GetVersionExA(info) != FALSE;
}

}  // namespace

bool IsWindowsNT() {
    OSVERSIONINFOA info;
    return ReadVersion(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool IsWindows9x() {
    OSVERSIONINFOA info;
    return ReadVersion(&info) && info.dwMajorVersion == 4 && info.dwMinorVersion <= 10;
}

bool IsWindowsMe() {
    OSVERSIONINFOA info;
    return ReadVersion(&info) && info.dwMajorVersion == 4 && info.dwMinorVersion >= 90;
}

bool HasRawDiskAccess() {
    HANDLE volume = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return false;
    CloseHandle(volume);
    return true;
}
