// The Win32 file calls. Names route by their form: "X:\..." (either slash) to drive X's file system,
// "\\.\NAME" to the device namespaces, and every other name relative to C:\, the current directory of
// every process. Handles live in the process's handle table; the file objects do the I/O.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "FileSystem.h"
#include "Kernel.h"
#include "Win32System.h"
#include "windows.h"

namespace win32 {

namespace {

// OVERLAPPED.Internal holds this value while a request is in flight. It is positive as an
// NTSTATUS, so the test for negative failure codes in GetOverlappedResult would let it through as
// success; that is why it is compared separately.
constexpr NTSTATUS kStatusPending = 0x00000103;

// One search in progress. FindFirstFileA collects the whole result here and FindNextFileA walks
// it, so files created or deleted later do not change a search that has already begun.
class FindObject : public Object {
  public:
    const char* TypeName() const override { return "Find"; }
    std::vector<FileEntry> matches;
    // Index of the entry the next FindNextFileA call returns; FindFirstFileA sets it to 1 because
    // it has handed out entry 0 itself.
    size_t next = 0;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// What ParseName makes of a name. With device set only deviceName counts; otherwise letter and
// path do, and an empty path is the root of the drive.
struct Target {
    bool device = false;
    std::string deviceName;  // after "\\.\"
    char letter = 'C';
    std::string path;  // drive-relative, normalised
};

// Works on the text alone: whether the drive exists is for DriveOf to find out. For example
// "\\?\d:/a" loses its prefix, gives letter D and passes "/a" to NormalizeDrivePath.
bool ParseName(LPCSTR name, bool allowWildcards, Target* t, DWORD* error) {
    if (!name || !*name) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string_view s = name;
    // The size test comes first so that indexes 0 to 3 exist. The device prefix is four characters
    // long, so "\\.\COM1" leaves "COM1".
    if (s.size() >= 4 && IsSeparator(s[0]) && IsSeparator(s[1]) && IsSeparator(s[3])) {
        if (s[2] == '.') {
            t->device = true;
            t->deviceName = std::string(s.substr(4));
            if (t->deviceName.empty()) {
                *error = ERROR_PATH_NOT_FOUND;
                return false;
            }
            return true;
        }
        // Control goes on with the rest of the string, so what follows the prefix meets the same
        // checks as an ordinary name, including the one for a leading double separator.
        if (s[2] == '?') s.remove_prefix(4);  // "\\?\C:\..." is the same file
    }
    if (s.size() >= 2 && IsSeparator(s[0]) && IsSeparator(s[1])) {
        *error = ERROR_PATH_NOT_FOUND;  // no network here
        return false;
    }
    // Without a colon in second place the letter stays at its default C. "d:x" and "d:\x" both
    // select D and pass on whatever follows the colon.
    if (s.size() >= 2 && s[1] == ':') {
        // The cast matters: isalpha and toupper are undefined for negative values, which a plain
        // char above 127 can have.
        if (!std::isalpha(static_cast<unsigned char>(s[0]))) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        t->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        s.remove_prefix(2);
    }
    return NormalizeDrivePath(s, &t->path, error, allowWildcards);
}

// Writes the error only when it returns null. A device name has no drive, so calls that need a
// file path answer it with ERROR_INVALID_NAME.
std::shared_ptr<DriveFileSystem> DriveOf(const Target& t, DWORD* error) {
    System* system = CurrentSystem();
    auto drive = system && !t.device ? system->Drive(t.letter) : nullptr;
    if (!drive) *error = t.device ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND;
    return drive;
}

// Resolves a file name to its drive and path, setting the last error on failure.
std::shared_ptr<DriveFileSystem> DriveFor(LPCSTR name, std::string* path, bool allowWildcards = false) {
    Target t;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<DriveFileSystem> drive;
    // DriveOf runs only after a successful parse, so a parse error is not overwritten by a drive
    // error.
    if (ParseName(name, allowWildcards, &t, &error)) drive = DriveOf(t, &error);
    if (!drive) {
        SetLastError(error);
        return nullptr;
    }
    *path = t.path;
    // The path is written only on this route; after a failure the caller's string is unchanged.
    return drive;
}

// "X:\" (either slash), or the current drive for null; 0 for anything else.
char RootLetter(LPCSTR root) {
    if (!root) return 'C';
    // The length is tested first so that indexes 1 and 2 lie inside the string. "c:/" yields C,
    // while "C:" and "C:\dir" yield 0.
    if (std::strlen(root) != 3 || root[1] != ':' || !IsSeparator(root[2]) ||
        !std::isalpha(static_cast<unsigned char>(root[0]))) {
        return 0;
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

// The returned shared_ptr keeps the object alive for the length of the call, even if another
// thread closes the handle meanwhile. On null the last error is already set, so callers just
// return their failure value.
std::shared_ptr<FileObject> FileOf(HANDLE h) {
    Process* process = CurrentProcess();
    auto file = process ? process->Handles().GetAs<FileObject>(h) : nullptr;
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

// Returns FALSE so that callers can set the error and leave in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Runs a drive call that reports its error through its last argument.
template <class Call>
BOOL Result(Call call) {
    // The last error is touched only when the call fails; a success leaves the thread's earlier
    // value in place.
    DWORD error = ERROR_SUCCESS;
    return call(&error) ? TRUE : Fail(error);
}

// A null buffer means the caller does not want the value and counts as success. The size includes
// the NUL, so "DATA" needs 5; a string that does not fit is not written at all, not even in part.
bool CopyString(const std::string& s, LPSTR buffer, DWORD size) {
    if (!buffer) return true;
    if (s.size() + 1 > size) return false;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

// Converts a directory entry for both find calls. Clearing the structure first also supplies the
// terminators, because the two names are copied without their NUL.
void Fill(const FileEntry& e, LPWIN32_FIND_DATAA data) {
    std::memset(data, 0, sizeof *data);
    // Win32 has no empty attribute set: a plain file reports FILE_ATTRIBUTE_NORMAL, and
    // GetFileAttributesA makes the same substitution.
    data->dwFileAttributes = e.attributes ? e.attributes : FILE_ATTRIBUTE_NORMAL;
    // An entry carries only its last write time, so all three fields show it.
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = e.lastWriteTime;
    // The size is split into two halves: 0x100000005 bytes become high 1 and low 5.
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size);
    // At most 259 characters are copied, which leaves the last byte of the 260-byte field as the
    // terminator.
    size_t n = std::min(e.name.size(), size_t{MAX_PATH - 1});
    std::memcpy(data->cFileName, e.name.data(), n);
    // The short name only where it differs from the name itself.
    std::string shortName = e.shortName.size() < sizeof data->cAlternateFileName ? e.shortName : std::string();
    // The comparison ignores case, so "README.TXT" beside "readme.txt" leaves the alternate name
    // empty. A short name too long for its field was already replaced by an empty one.
    if (!shortName.empty() && ToLower(shortName) != ToLower(e.name))
        std::memcpy(data->cAlternateFileName, shortName.data(), shortName.size());
}

}  // namespace
}  // namespace win32

using namespace win32;

// Parses the name, lets the device layer or a drive produce a file object, and puts that object in
// the process's handle table. Failures return INVALID_HANDLE_VALUE, not null.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    Process* process = CurrentProcess();
    System* system = CurrentSystem();
    Target t;
    DWORD error = ERROR_SUCCESS;
    if (!process || !system) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (!ParseName(lpFileName, false, &t, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<FileObject> file;
    if (t.device) {
        file = system->OpenDevice(t.deviceName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                  dwFlagsAndAttributes, &error);
    } else if (auto drive = DriveOf(t, &error)) {
        file = drive->Open(t.path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes,
                           &error);
    }
    if (!file) {
        // If the opener gives no object and no reason either, a general failure is reported, so a
        // failed open does not leave the last error at success.
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    // The table takes over this function's reference, so file is empty from here on.
    HANDLE h = process->Handles().Insert(std::move(file));
    SetLastError(error);  // ERROR_ALREADY_EXISTS tells CREATE_ALWAYS and OPEN_ALWAYS callers what happened
    return h;
}

// The byte count is zeroed before the handle is looked up, so a call with a bad handle still
// reports 0 bytes.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    DWORD ignored = 0;
    // With a null pointer a local takes the count, so the file object gets a valid address to
    // write to during the call.
    if (!lpNumberOfBytesRead) lpNumberOfBytesRead = &ignored;
    *lpNumberOfBytesRead = 0;
    auto file = FileOf(hFile);
    return file ? file->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped) : FALSE;
}

// Prepares the count as ReadFile does: optional for the caller, and zero unless the file object
// reports otherwise.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    DWORD ignored = 0;
    if (!lpNumberOfBytesWritten) lpNumberOfBytesWritten = &ignored;
    *lpNumberOfBytesWritten = 0;
    auto file = FileOf(hFile);
    return file ? file->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped) : FALSE;
}

// There is no byte count parameter here; as Win32 defines the call, the count goes to the
// completion routine.
BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    auto file = FileOf(hFile);
    return file ? file->ReadEx(lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine) : FALSE;
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                        LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    auto file = FileOf(hFile);
    return file ? file->WriteEx(lpBuffer, nNumberOfBytesToWrite, lpOverlapped, lpCompletionRoutine) : FALSE;
}

// Takes the outcome from the OVERLAPPED itself: Internal is the status and InternalHigh the number
// of bytes. The file handle serves only as something to wait on.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    if (!lpOverlapped || !lpNumberOfBytesTransferred) return Fail(ERROR_INVALID_PARAMETER);
    if (static_cast<NTSTATUS>(lpOverlapped->Internal) == kStatusPending) {
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        // The low bit of hEvent is a flag for completion ports and not part of the handle, so it
        // is masked off: 0x45 waits on 0x44.
        HANDLE event =
            reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t{1});
        // Without an event the file handle is waited on instead.
        if (WaitForSingleObject(event ? event : hFile, INFINITE) == WAIT_FAILED) return FALSE;
        // The wait can end for some other request on the same handle, so the status is read again
        // before the result is taken as final.
        if (static_cast<NTSTATUS>(lpOverlapped->Internal) == kStatusPending) return Fail(ERROR_IO_INCOMPLETE);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    auto status = static_cast<NTSTATUS>(lpOverlapped->Internal);
    // Error and warning codes have the top bit set and are therefore negative. The byte count was
    // stored above, so the caller gets it even when the request failed.
    if (status < 0) return Fail(Win32ErrorFromStatus(status));
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    DWORD ignored = 0;
    // Unlike ReadFile, this does not zero the count: IoControl fills it, and a bad handle leaves
    // the caller's variable as it was.
    if (!lpBytesReturned) lpBytesReturned = &ignored;
    auto file = FileOf(hDevice);
    return file ? file->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                  lpBytesReturned, lpOverlapped)
                : FALSE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    auto file = FileOf(hFile);
    return file ? file->Cancel() : FALSE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto file = FileOf(hFile);
    return file ? file->Flush() : FALSE;
}

// Returns the low half and passes the high half through the optional pointer. Without that pointer
// a file of 4 GB plus 5 bytes reports just 5.
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto file = FileOf(hFile);
    uint64_t size = 0;
    if (!file || !file->GetSize(&size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    auto low = static_cast<DWORD>(size);
    // A size of 0x1FFFFFFFF has this low half, and the caller can tell it from an error only by
    // the last error.
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);  // a real size, not the failure value
    return low;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    auto file = FileOf(hFile);
    if (!file) return INVALID_SET_FILE_POINTER;
    // The halves are joined as unsigned values so that a negative low half does not spread its
    // sign over the high one: high -1 and low -10 give 0xFFFFFFFFFFFFFFF6, which is -10. Without a
    // high half the low one is a signed distance by itself.
    int64_t distance = lpDistanceToMoveHigh
                           ? static_cast<int64_t>(
                                 (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove))
                           : lDistanceToMove;
    uint64_t position = 0;
    // A failed seek leaves the caller's high half unchanged.
    if (!file->Seek(distance, dwMoveMethod, &position)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
    auto low = static_cast<DWORD>(position);
    // Position 0xFFFFFFFF is valid but equals the failure value, so the last error is cleared to
    // tell them apart.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    auto file = FileOf(hFile);
    return file ? file->SetEnd() : FALSE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    std::string path;
    auto drive = DriveFor(lpFileName, &path);
    if (!drive) return INVALID_FILE_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;
    DWORD attributes = drive->GetAttributes(path, &error);
    // The drive reports failure through the same marker value as the API, with the reason in
    // error.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    std::string path;
    auto drive = DriveFor(lpFileName, &path);
    return drive ? Result([&](DWORD* error) { return drive->SetAttributes(path, dwFileAttributes, error); })
                 : FALSE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    std::string path;
    auto drive = DriveFor(lpFileName, &path);
    return drive ? Result([&](DWORD* error) { return drive->Delete(path, error); }) : FALSE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    std::string path;
    auto drive = DriveFor(lpPathName, &path);
    return drive ? Result([&](DWORD* error) { return drive->CreateDir(path, error); }) : FALSE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
    std::string path;
    auto drive = DriveFor(lpPathName, &path);
    return drive ? Result([&](DWORD* error) { return drive->RemoveDir(path, error); }) : FALSE;
}

// Built from the public calls, so both files pass through the process's handle table and most
// failures arrive with the last error already set.
BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    // Read before anything is opened: this rejects directories early and keeps the attributes for
    // the finished copy.
    DWORD attributes = GetFileAttributesA(lpExistingFileName);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_ACCESS_DENIED);
    HANDLE in =
        CreateFileA(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return FALSE;
    // No sharing is allowed on the target, so others cannot open it half written. CREATE_NEW makes
    // an existing target fail, while CREATE_ALWAYS empties it.
    HANDLE out = CreateFileA(lpNewFileName, GENERIC_WRITE, 0, nullptr,
                             bFailIfExists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        // Saved first because CloseHandle may change the last error.
        DWORD error = GetLastError();
        CloseHandle(in);
        return Fail(error);
    }
    std::vector<char> buffer(64 * 1024);
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            error = GetLastError();
            break;
        }
        // A successful read of 0 bytes is the end of the file, so an empty source yields an empty
        // copy.
        if (got == 0) break;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
            // A write can succeed and still be short, say 4096 of 65536 bytes. If the last error
            // then says success, a full disk is reported; otherwise the last error is used as it
            // stands.
            error = put != got && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
            break;
        }
    }
    CloseHandle(in);
    CloseHandle(out);
    if (error != ERROR_SUCCESS) {
        // An incomplete copy is removed. Both handles are closed by now, which matters because the
        // target was opened without sharing.
        DeleteFileA(lpNewFileName);
        return Fail(error);
    }
    // The copy carries the original's attributes.
    SetFileAttributesA(lpNewFileName, attributes | FILE_ATTRIBUTE_ARCHIVE);
    // Overwriting an existing file makes CreateFileA leave ERROR_ALREADY_EXISTS behind, which
    // would look odd after a success. The result of setting the attributes is not checked, so the
    // copy counts as done either way.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    Target from, to;
    DWORD error = ERROR_SUCCESS;
    // Both names are parsed before either drive is asked for anything, so a malformed target name
    // fails with the source untouched.
    if (!ParseName(lpExistingFileName, false, &from, &error) ||
        !ParseName(lpNewFileName, false, &to, &error)) {
        return Fail(error);
    }
    auto source = DriveOf(from, &error);
    // The target is looked up only once the source is found, so error describes the first drive
    // that is missing.
    auto target = source ? DriveOf(to, &error) : nullptr;
    if (!target) return Fail(error);
    // This compares the drive objects, not the names. Since ParseName puts letters in upper case,
    // "C:\a" and "c:\b" meet on the same drive and need only a rename.
    if (source == target) return Result([&](DWORD* e) { return source->Rename(from.path, to.path, e); });
    // Between drives a file is copied and the original deleted; a directory cannot move.
    DWORD attributes = source->GetAttributes(from.path, &error);
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_NOT_SAME_DEVICE);
    if (target->GetAttributes(to.path, &error) != INVALID_FILE_ATTRIBUTES) return Fail(ERROR_ALREADY_EXISTS);
    // TRUE makes the copy fail if the target has appeared since the check above, instead of
    // overwriting it.
    if (!CopyFileA(lpExistingFileName, lpNewFileName, TRUE)) return FALSE;
    if (!DeleteFileA(lpExistingFileName)) {
        // If the original cannot be deleted the copy is undone, so a failed move does not leave
        // two files. The error is saved before the cleanup calls can replace it.
        error = GetLastError();
        // The copy took over the original's attributes; a read-only one would stop the deletion
        // below.
        SetFileAttributesA(lpNewFileName, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(lpNewFileName);
        return Fail(error);
    }
    return TRUE;
}

// Lists one directory, filters it here and stores all matches in a FindObject. The handle is
// created only when there is at least one match, so no failure leaves anything to close.
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    Process* process = CurrentProcess();
    std::string path;
    auto drive = process ? DriveFor(lpFileName, &path, true) : nullptr;
    if (!drive) {
        // When the process exists, DriveFor has already set the reason.
        if (!process) SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {  // the root itself is no entry of any directory
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The last component is the pattern and the rest is the directory: "docs\*.txt" lists "docs"
    // for "*.txt", and "a.txt" lists the root for "a.txt".
    size_t slash = path.rfind('\\');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    // Wildcards were allowed for the whole path while parsing, but only the last component may
    // contain them.
    if (directory.find_first_of("*?") != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<FileEntry> entries;
    DWORD error = ERROR_SUCCESS;
    if (!drive->List(directory, &entries, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    if (!directory.empty()) {
        // Subdirectories list themselves and their parent first.
        for (const char* dots : {".", ".."}) {
            // The dots must match the pattern like other names: "*" finds both, "*.txt" neither.
            // They carry size 0 and a zero time.
            if (MatchesWildcard(pattern, dots))
                find->matches.push_back(FileEntry{dots, FILE_ATTRIBUTE_DIRECTORY, 0, {}});
        }
    }
    // The two name tests form one condition, so an entry matching by both names is added once.
    // Matching entries are moved out, as the list is not used again.
    for (auto& e : entries) {
        // Patterns match the short name too, as on Windows.
        if (MatchesWildcard(pattern, e.name) || (!e.shortName.empty() && MatchesWildcard(pattern, e.shortName)))
            find->matches.push_back(std::move(e));
    }
    if (find->matches.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fill(find->matches[0], lpFindFileData);
    find->next = 1;
    return process->Handles().Insert(std::move(find));
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    Process* process = CurrentProcess();
    auto find = process ? process->Handles().GetAs<FindObject>(hFindFile) : nullptr;
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    // The index stays at the end, so further calls give the same answer until the handle is
    // closed.
    if (find->next >= find->matches.size()) return Fail(ERROR_NO_MORE_FILES);
    Fill(find->matches[find->next++], lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    Process* process = CurrentProcess();
    // The type is checked before closing, so a handle with no FindObject behind it is refused and
    // stays open.
    if (!process || !process->Handles().GetAs<FindObject>(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
    process->Handles().Close(hFindFile);
    return TRUE;
}

// A malformed root and a missing drive get the same answer, without setting the last error.
UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
    System* system = CurrentSystem();
    char letter = RootLetter(lpRootPathName);
    auto drive = system && letter ? system->Drive(letter) : nullptr;
    return drive ? drive->DriveType() : DRIVE_NO_ROOT_DIR;
}

DWORD WINAPI GetLogicalDrives() {
    System* system = CurrentSystem();
    return system ? system->LogicalDrives() : 0;
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
    nt::Kernel* kernel = nt::CurrentKernel();
    // Fail supplies the last error, and the comma expression then returns 0 as the count.
    if (!kernel) return Fail(ERROR_FILE_NOT_FOUND), 0;
    // The targets of one name, or every name: each NUL-terminated, the list ending in a second NUL.
    std::string list;
    if (lpDeviceName) {
        // The name is appended as given: "C:" is looked up as "\DosDevices\C:".
        auto target = kernel->SymbolicLinkTarget(u"\\DosDevices\\" + nt::Widen(lpDeviceName));
        if (!target) return Fail(ERROR_FILE_NOT_FOUND), 0;
        list = nt::Narrow(*target);
        list.push_back('\0');
    } else {
        for (const auto& name : kernel->DosDeviceNames()) {
            list += name;
            list.push_back('\0');
        }
    }
    list.push_back('\0');
    // The size includes both closing NULs, and nothing is written unless the whole list fits.
    if (!lpTargetPath || list.size() > ucchMax) return Fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(lpTargetPath, list.data(), list.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(list.size());
}

DWORD WINAPI GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer) {
    DWORD mask = GetLogicalDrives();
    std::string all;
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A, so a mask of 0xC lists C and D.
        if (mask & (1u << i)) {
            all += static_cast<char>('A' + i);
            all += ":\\";
            // Appending the literal above stops at its own NUL, so the terminator of each root is
            // added separately.
            all += '\0';
        }
    }
    auto needed = static_cast<DWORD>(all.size() + 1);
    // Too small a buffer returns the size with the final NUL, success the length without it. C and
    // D take 8 characters: a buffer of 8 gets the answer 9 and stays untouched, and a buffer of 9
    // gets 8.
    if (!lpBuffer || nBufferLength < needed) return needed;
    std::memcpy(lpBuffer, all.data(), all.size());
    lpBuffer[all.size()] = '\0';
    return static_cast<DWORD>(all.size());
}

BOOL WINAPI GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                  LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                  LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                                  DWORD nFileSystemNameSize) {
    System* system = CurrentSystem();
    char letter = RootLetter(lpRootPathName);
    if (!letter) return Fail(ERROR_INVALID_NAME);
    auto drive = system ? system->Drive(letter) : nullptr;
    if (!drive) return Fail(ERROR_PATH_NOT_FOUND);
    VolumeInformation info;
    DWORD error = ERROR_SUCCESS;
    if (!drive->GetVolume(&info, &error)) return Fail(error);
    // The strings go first, so when one does not fit the numeric outputs are not written. The
    // label may already be filled in when the file system name proves too long.
    if (!CopyString(info.label, lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyString(info.fileSystem, lpFileSystemNameBuffer, nFileSystemNameSize)) {
        return Fail(ERROR_BAD_LENGTH);
    }
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = info.serialNumber;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = info.maxComponentLength;
    if (lpFileSystemFlags) *lpFileSystemFlags = info.flags;
    return TRUE;
}

BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
    System* system = CurrentSystem();
    char letter = RootLetter(lpRootPathName);
    if (!letter) return Fail(ERROR_INVALID_NAME);
    auto drive = system ? system->Drive(letter) : nullptr;
    if (!drive) return Fail(ERROR_PATH_NOT_FOUND);
    DiskSpace space;
    DWORD error = ERROR_SUCCESS;
    if (!drive->GetSpace(&space, &error)) return Fail(error);
    // The outputs are 32 bits wide, so larger cluster counts are capped here and not cut down to
    // their low bits.
    uint64_t limit = 0xFFFFFFFF;
    if (!system->IsNt()) {
        // Windows 9x reports at most 2 GB through this call.
        uint64_t clusterBytes = uint64_t{space.sectorsPerCluster} * space.bytesPerSector;
        // The cap is 2 GB less 32 KB, expressed in clusters: 4096-byte clusters give 524280. A
        // cluster size of 0 skips the division and keeps the general limit.
        if (clusterBytes) limit = 0x7FFF8000 / clusterBytes;
    }
    if (lpSectorsPerCluster) *lpSectorsPerCluster = space.sectorsPerCluster;
    if (lpBytesPerSector) *lpBytesPerSector = space.bytesPerSector;
    if (lpNumberOfFreeClusters)
        *lpNumberOfFreeClusters = static_cast<DWORD>(std::min(space.freeClusters, limit));
    if (lpTotalNumberOfClusters)
        *lpTotalNumberOfClusters = static_cast<DWORD>(std::min(space.totalClusters, limit));
    return TRUE;
}

BOOL WINAPI SetVolumeLabelA(LPCSTR lpRootPathName, LPCSTR lpVolumeName) {
    System* system = CurrentSystem();
    char letter = RootLetter(lpRootPathName);
    if (!letter) return Fail(ERROR_INVALID_NAME);
    auto drive = system ? system->Drive(letter) : nullptr;
    if (!drive) return Fail(ERROR_PATH_NOT_FOUND);
    // A null name is passed on as an empty label.
    return Result([&](DWORD* error) { return drive->SetLabel(lpVolumeName ? lpVolumeName : "", error); });
}
