// The Windows folder, local memory and the system's message texts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Win32System.h"
#include "windows.h"

namespace {

using namespace win32;

// Copies text with its terminator when it fits; else the size needed with the terminator, as the folder
// calls answer.
UINT CopyOut(const std::string& text, LPSTR buffer, UINT size) {
    // "C:\WINNT" has 8 characters, so needed is 9: a buffer of 9 is filled and 8 is returned,
    // while a buffer of 8 is left untouched and 9 is returned. A result not below size therefore
    // means nothing was copied.
    auto needed = static_cast<UINT>(text.size() + 1);
    // A null buffer takes the same path, which lets a caller ask for the size first.
    if (!buffer || size < needed) return needed;
    std::memcpy(buffer, text.c_str(), needed);
    return needed - 1;
}

std::string WindowsFolder() {
    System* system = CurrentSystem();
    // Win2000 alone gets WINNT; with no current system the other name is used.
    return system && system->Os() == OsFlavour::Win2000 ? "C:\\WINNT" : "C:\\WINDOWS";
}

// The message texts of the system errors the suite's programs may show or trace.
const std::map<DWORD, const char*>& SystemMessages() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The texts carry no line break at their end, because FormatMessageA adds one.
    static const std::map<DWORD, const char*> texts = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
        {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
        {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
        {ERROR_WRITE_PROTECT, "The media is write protected."},
        {ERROR_NOT_READY, "The device is not ready."},
        {ERROR_CRC, "Data error (cyclic redundancy check)."},
        {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
        {ERROR_READ_FAULT, "The system cannot read from the specified device."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_LOCK_VIOLATION,
         "The process cannot access the file because another process has locked a portion of the file."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
        {ERROR_BUSY, "The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {193, "%1 is not a valid Win32 application."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
        {1052, "The requested control is not valid for this service."},
        {1056, "An instance of the service is already running."},
        {1058,
         "The service cannot be started, either because it is disabled or because it has no enabled devices "
         "associated with it."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {1062, "The service has not been started."},
        {1072, "The specified service has been marked for deletion."},
        {1073, "The specified service already exists."},
        {1275, "This driver has been blocked from loading"},
        {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive."},
        {ERROR_NOT_FOUND, "Element not found."},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
        // The file systems' refusals.
        {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
        {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
        {ERROR_LABEL_TOO_LONG,
         "The volume label you entered exceeds the label character limit of the target file system."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_DIRECTORY, "The directory name is invalid."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_UNRECOGNIZED_VOLUME, "The volume does not contain a recognized file system.\r\nPlease make sure that "
                                    "all required file system drivers are loaded and that the volume is not corrupted."},
        {ERROR_FILE_INVALID,
         "The volume for a file has been externally altered so that the opened file is no longer valid."},
        {ERROR_MEDIA_CHANGED, "The media in the drive may have changed."},
        {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
        {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
        {ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable."},
    };
    return texts;
}

}  // namespace

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return CopyOut(WindowsFolder(), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    System* system = CurrentSystem();
    // A missing system counts as NT, which gives "C:\WINDOWS\system32"; a system that is not NT
    // gives "C:\WINDOWS\SYSTEM".
    bool nt = !system || system->IsNt();
    return CopyOut(WindowsFolder() + (nt ? "\\system32" : "\\SYSTEM"), lpBuffer, uSize);
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // Zero bytes are raised to 1, because calloc and malloc may answer null for a size of 0 and
    // the check below would take that for lack of memory. The block comes from the C heap, so it
    // has to be released through LocalFree.
    void* p =
        (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    // free does nothing for null, so a null handle is accepted; the null returned means success.
    std::free(hMem);
    return nullptr;
}

// Picks the text, trims it on request, then delivers it to the caller's buffer or to a new block.
// A failure returns 0 with the last error set; otherwise the result is the length without the
// terminator, which is also 0 for an empty text.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPSTR lpBuffer,
                            DWORD nSize, va_list*) {
    std::string text;
    // Tested first, so a caller that sets both source flags gets the string, and dwMessageId is
    // not looked at.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        if (!lpSource) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<const char*>(lpSource);
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
        auto it = SystemMessages().find(dwMessageId);
        // An unlisted code fails instead of giving an empty text, so callers need a fallback of
        // their own.
        if (it == SystemMessages().end()) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        // "Access is denied." has 17 characters and becomes 19 here, unless the width mask strips
        // the two again.
        text = std::string(it->second) + "\r\n";
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A width limit of 255 (FORMAT_MESSAGE_MAX_WIDTH_MASK) drops the line ends.
    if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    // The trimming above stops at the first other character from the end, so the break inside the
    // ERROR_UNRECOGNIZED_VOLUME text stays. The pointer is needed in both modes: with
    // FORMAT_MESSAGE_ALLOCATE_BUFFER it is the address of the pointer to fill.
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode nSize is a minimum, not a limit: for a text of 19 characters, nSize 64
        // gives a block of 64 bytes and nSize 0 gives one of 20.
        size_t size = std::max<size_t>(text.size() + 1, nSize);
        // LPTR asks for zeroed memory, so the bytes beyond the text are 0. The block passes to the
        // caller, who has to release it with LocalFree.
        auto* p = static_cast<char*>(LocalAlloc(LPTR, size));
        // LocalAlloc has already set the error.
        if (!p) return 0;
        std::memcpy(p, text.c_str(), text.size() + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = p;
        return static_cast<DWORD>(text.size());
    }
    // The terminator has to fit too, so 19 characters need an nSize of 20. Unlike the folder
    // calls, this one reports a short buffer as an error and does not return the size needed.
    if (nSize < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}
