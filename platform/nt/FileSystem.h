// The file systems behind drive letters: the interface a drive implements, and the C: drive that keeps its
// files in a folder of the host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Win32System.h"

namespace win32 {

// One directory entry as FindFirstFile reports it.
struct FileEntry {
    std::string name;
    DWORD attributes = 0;  // FILE_ATTRIBUTE_*, DIRECTORY for directories, never NORMAL
    uint64_t size = 0;
    FILETIME lastWriteTime{};
    std::string shortName;  // the 8.3 name where the drive keeps one ("SONG~1.MP3"), else empty
};

struct VolumeInformation {
    std::string label;
    DWORD serialNumber = 0;
    DWORD maxComponentLength = 255;
    DWORD flags = 0;         // FILE_CASE_PRESERVED_NAMES and so on
    std::string fileSystem;  // "NTFS", "FAT", ...
};

struct DiskSpace {
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    uint64_t freeClusters = 0;
    uint64_t totalClusters = 0;
};

// A drive's file system. Paths are drive-relative and normalised (NormalizeDrivePath): names separated by
// single backslashes, no leading backslash, no "." or "..", "" for the root. Names compare without case.
// Each call reports failure by returning false (or null) with a Win32 error in *error; the file objects set
// the thread's last error themselves.
class DriveFileSystem {
  public:
    virtual ~DriveFileSystem() = default;
    virtual UINT DriveType() const = 0;

    // CreateFile's access, share mode, disposition and flags/attributes. On success *error is
    // ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file, else ERROR_SUCCESS.
    virtual std::shared_ptr<FileObject> Open(const std::string& path, DWORD access, DWORD share,
                                             DWORD disposition, DWORD flagsAndAttributes, DWORD* error) = 0;
    // INVALID_FILE_ATTRIBUTES on failure. Never FILE_ATTRIBUTE_NORMAL: 0 means a plain file.
    virtual DWORD GetAttributes(const std::string& path, DWORD* error) = 0;
    virtual bool SetAttributes(const std::string& path, DWORD attributes, DWORD* error) = 0;
    virtual bool Delete(const std::string& path, DWORD* error) = 0;
    virtual bool CreateDir(const std::string& path, DWORD* error) = 0;
    // ERROR_DIR_NOT_EMPTY for a directory with entries.
    virtual bool RemoveDir(const std::string& path, DWORD* error) = 0;
    // Files and directories, within the drive; ERROR_ALREADY_EXISTS when the target exists (other than a
    // change of case of the same name).
    virtual bool Rename(const std::string& from, const std::string& to, DWORD* error) = 0;
    // The entries of a directory without "." and ".." (FindFirstFile adds those), in the drive's order.
    virtual bool List(const std::string& path, std::vector<FileEntry>* entries, DWORD* error) = 0;
    virtual bool GetVolume(VolumeInformation* info, DWORD* error) = 0;
    virtual bool GetSpace(DiskSpace* space, DWORD* error) = 0;
    // SetVolumeLabel; an empty label removes it. Drives that keep no label of their own refuse.
    virtual bool SetLabel(const std::string& label, DWORD* error) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
};

// What a CreateFile access mask asks for, as Windows' sharing rule counts it.
struct AccessKinds {
    bool read = false;
    bool write = false;
    bool remove = false;
    bool Any() const { return read || write || remove; }
};
AccessKinds KindsOf(DWORD access);
// Windows' sharing rule: whether an open asking for `access` with `share` conflicts with one already open.
bool SharingConflicts(AccessKinds access, DWORD share, AccessKinds openAccess, DWORD openShare);

// Normalises a path below a drive root written in any of Windows' ways: '\' or '/', repeated separators,
// "." and ".." (".." at the root stays at the root). Refuses with ERROR_INVALID_NAME a name with a
// character Windows does not allow in file names; '*' and '?' pass only when wildcards are allowed.
bool NormalizeDrivePath(std::string_view path, std::string* normalized, DWORD* error,
                        bool allowWildcards = false);
std::vector<std::string> SplitDrivePath(std::string_view normalized);

// FindFirstFile's pattern match: '*' and '?', without case; "*.*" matches every name and a pattern ending
// in ".*" also matches names without an extension, as on Windows.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// Seconds since 1970 to a FILETIME (100 ns units since 1601).
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// The translation of a completed request's NTSTATUS (OVERLAPPED.Internal) into a Win32 error.
DWORD Win32ErrorFromStatus(NTSTATUS status);

// The C: drive: files in a host folder. Every name is resolved without case against the folder's entries
// (new names keep the caller's spelling) and never leaves the folder: paths are resolved lexically within
// it, and a symbolic link found inside is never followed (reaching one gives ERROR_ACCESS_DENIED, listings
// leave it out). Host entries whose names Windows cannot spell are left out too.
//
// Attributes (read-only, hidden, system, archive) live in a sidecar text file beside the folder
// ("<folder>.attributes" unless told otherwise), so the folder holds only the drive's own files. Sharing
// modes hold between all handles of the drive.
class HostFolderDrive : public DriveFileSystem {
  public:
    struct Options {
        std::string label;
        DWORD serialNumber = 0x2A4C1E07;
        std::string fileSystem = "NTFS";
        UINT driveType = DRIVE_FIXED;
        std::filesystem::path attributesFile;  // empty: beside the folder
    };

    // Creates the folder when missing.
    explicit HostFolderDrive(std::filesystem::path folder);
    HostFolderDrive(std::filesystem::path folder, Options options);
    ~HostFolderDrive() override;

    const std::filesystem::path& Folder() const;

    UINT DriveType() const override;
    std::shared_ptr<FileObject> Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                     DWORD flagsAndAttributes, DWORD* error) override;
    DWORD GetAttributes(const std::string& path, DWORD* error) override;
    bool SetAttributes(const std::string& path, DWORD attributes, DWORD* error) override;
    bool Delete(const std::string& path, DWORD* error) override;
    bool CreateDir(const std::string& path, DWORD* error) override;
    bool RemoveDir(const std::string& path, DWORD* error) override;
    bool Rename(const std::string& from, const std::string& to, DWORD* error) override;
    bool List(const std::string& path, std::vector<FileEntry>* entries, DWORD* error) override;
    bool GetVolume(VolumeInformation* info, DWORD* error) override;
    bool GetSpace(DiskSpace* space, DWORD* error) override;

    struct State;

  private:
    std::shared_ptr<State> state_;  // shared with the open files
};

}  // namespace win32
