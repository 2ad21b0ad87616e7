/*
 * Serves a Windows-style drive out of a host folder. A drive path is normalized, then resolved
 * name by name against the host directories without case, and the result carries an open directory
 * descriptor on which the *at calls then act. One State, shared by the drive and its open files,
 * holds the file attributes the host cannot store and the list of opens that the sharing rule
 * checks. Its mutex is not recursive: drive operations hold it throughout, while the State methods
 * that open files call lock it themselves. The last function maps NTSTATUS values to Win32 errors.
 */
#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "Objects.h"
#include "Scheduler.h"

namespace win32 {

// Reduces an access mask to the three kinds the sharing rule knows. Generic and specific rights
// count alike, and GENERIC_ALL sets all three; append access counts as write. A mask with none of
// these bits leaves every kind false.
AccessKinds KindsOf(DWORD access) {
    constexpr DWORD kAppendData = 0x0004;  // FILE_APPEND_DATA
    AccessKinds k;
    k.read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    k.write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | kAppendData);
    k.remove = access & (GENERIC_ALL | DELETE);
    return k;
}

// The test runs both ways: the new open's access must be allowed by the existing open's share
// mode, and the existing access by the new share mode. If a file is open for read with
// FILE_SHARE_READ only, a second open for write conflicts even when it shares everything, because
// the first one does not share writing.
bool SharingConflicts(AccessKinds access, DWORD share, AccessKinds openAccess, DWORD openShare) {
    return (access.read && !(openShare & FILE_SHARE_READ)) || (access.write && !(openShare & FILE_SHARE_WRITE)) ||
           (access.remove && !(openShare & FILE_SHARE_DELETE)) || (openAccess.read && !(share & FILE_SHARE_READ)) ||
           (openAccess.write && !(share & FILE_SHARE_WRITE)) || (openAccess.remove && !(share & FILE_SHARE_DELETE));
}

// ---------------------------------------------------------------- names and patterns

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Folds only A to Z, whatever the locale. Bytes of multi-byte characters pass unchanged, so names
// that differ in the case of a non-ASCII letter count as different names.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool ValidNameChar(char c, bool allowWildcards) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters. Refusing control characters also keeps line breaks out of the
    // paths written to the line-based attributes file.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '\\':
        case '/':
            return false;
        case '*':
        case '?':
            return allowWildcards;
        default:
            return true;
    }
}

// Judges a single path component, so separators are invalid here. The dot names are refused
// because they would lead out of the directory being searched; NormalizeDrivePath handles them
// before it calls this.
bool ValidName(std::string_view name, bool allowWildcards) {
    return !name.empty() && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [&](char c) { return ValidNameChar(c, allowWildcards); });
}

// Matches without recursion by remembering only the latest star. On a mismatch it goes back to
// that star and lets it take one more character. With "*ab" against "aab", the star first takes
// nothing, 'b' fails against the second 'a', the star then takes the first 'a', and "ab" matches
// the rest.
bool Glob(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || LowerAscii(p[pi]) == LowerAscii(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            // The star starts out matching nothing; starN is where its match ends and grows by one
            // with each retry.
            starP = pi++;
            starN = ni;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up here, so whatever is left of the pattern after trailing stars means no
    // match.
    return pi == p.size();
}

}  // namespace

// Brings a path to the form SplitDrivePath expects: components joined by single backslashes, with
// none at either end. "\a\.\b/..\c.txt" becomes "a\c.txt", and the root becomes an empty string.
// On a bad name it sets the error and leaves the output string untouched.
bool NormalizeDrivePath(std::string_view path, std::string* normalized, DWORD* error, bool allowWildcards) {
    // The views point into the caller's path, so no component is copied until the final string is
    // built.
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t j = i;
        while (j < path.size() && !IsSeparator(path[j])) ++j;
        std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root is dropped rather than refused, so no path can climb above the
            // drive's folder.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (!ValidName(part, allowWildcards)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        parts.push_back(part);
    }
    normalized->clear();
    for (auto part : parts) {
        if (!normalized->empty()) *normalized += '\\';
        *normalized += part;
    }
    return true;
}

// An empty string gives no parts, which Resolve takes to mean the root. Empty components are
// skipped.
std::vector<std::string> SplitDrivePath(std::string_view normalized) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < normalized.size()) {
        size_t j = normalized.find('\\', i);
        if (j == std::string_view::npos) j = normalized.size();
        if (j > i) parts.emplace_back(normalized.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// "*.*" finds every name, including those without a dot, which plain globbing would miss.
bool MatchesWildcard(std::string_view pattern, std::string_view name) {
    if (pattern == "*.*" || Glob(pattern, name)) return true;
    // DOS heritage: "name.*" and "name." also find "name" without an extension.
    if (name.find('.') == std::string_view::npos) {
        // Reached only for names without a dot: "read.*" is cut to "read" and so finds "read".
        if (pattern.ends_with(".*")) return Glob(pattern.substr(0, pattern.size() - 2), name);
        if (pattern.ends_with(".")) return Glob(pattern.substr(0, pattern.size() - 1), name);
    }
    return false;
}

// Counts 100-nanosecond ticks since 1601 and splits them into two 32-bit halves. One second and
// 250 nanoseconds after the Unix epoch gives 116444736010000002: the epoch difference, ten million
// ticks for the second and two for the nanoseconds, with the remainder cut off.
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    uint64_t ticks = static_cast<uint64_t>((seconds + kEpochDifference) * 10'000'000 + nanoseconds / 100);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// ---------------------------------------------------------------- the host folder drive

namespace {

// The attributes that may be set and saved. The directory bit is not among them, because it is
// taken from the host entry each time.
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// DeleteFile and MoveFile open the file for delete, sharing everything.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one descriptor and closes it when destroyed. Declaring the move operations rules out
// copying, so two objects cannot close the same number; a moved-from object holds -1 and closes
// nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this check a self-move would close the descriptor and end up holding -1.
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Groups host errors into the closest Win32 error. ELOOP belongs to the denied group because an
// O_NOFOLLOW open gives it when the name is a symbolic link. Callers must pass errno before
// another call can change it.
DWORD ErrorFromErrno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case EINVAL:
        case EXDEV:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
            return ERROR_IO_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

using FileId = std::pair<dev_t, ino_t>;

// The names in a directory, without "." and "..".
std::vector<std::string> DirectoryNames(int dirFd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
    // caller's stays open. Duplicates share one read position, hence the rewind: without it, a
    // second listing of the same descriptor would start at the end. Failures here give an empty
    // list.
    int copy = ::dup(dirFd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

// The host spelling of a name, matched without case; the exact spelling wins, then the smallest.
std::optional<std::string> FindEntry(int dirFd, std::string_view name) {
    std::string exact(name);
    struct stat st {};
    // Tries the caller's spelling first, which saves reading the directory in the common case.
    // AT_SYMLINK_NOFOLLOW makes a link count as an entry itself, even a dangling one, so that
    // Resolve can see and refuse it.
    if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    std::optional<std::string> best;
    for (auto& n : DirectoryNames(dirFd)) {
        if (n == name) return n;
        // Taking the smallest spelling makes the choice independent of directory order. Asked for
        // "readme" where the host has "Readme" and "README", it returns "README", since upper-case
        // letters sort first.
        if (SameName(n, name) && (!best || n < *best)) best = n;
    }
    return best;
}

std::string JoinRelative(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

// Held by shared_ptr from the drive and from each HostFile, so a file still open after the drive
// is gone can unregister itself. The mutex guards the attributes, the opens and the next id.
// Unregister, MarkArchive and DeleteOnClose lock it themselves and must not be called with it
// held; the other methods that touch these fields rely on the caller holding it, except for the
// load in the constructor.
struct HostFolderDrive::State {
    std::filesystem::path folder;
    Options options;
    std::filesystem::path attributesFile;
    std::mutex mutex;
    // Attributes that differ from the default (archive for files, none for directories), by the host path
    // relative to the folder, '/'-separated, in the host's spelling.
    std::map<std::string, DWORD> attributes;

    struct OpenRecord {
        uint64_t id;
        AccessKinds access;
        DWORD share;
    };
    // Keyed by device and inode rather than by path, so opens through different names of one file,
    // such as hard links, are checked against each other and a rename does not lose them.
    std::map<FileId, std::vector<OpenRecord>> opens;
    // Starts at 1 because Register returns 0 for an open that needs no record.
    uint64_t nextOpenId = 1;

    // A path resolved inside the folder.
    struct Resolved {
        Fd dir;                // the directory that holds the entry; the folder itself for the root
        std::string name;      // host spelling, or the caller's when the entry is missing
        std::string relative;  // host path of the entry relative to the folder
        bool isRoot = false;
        bool exists = false;
        struct stat st {};
        bool IsDirectory() const { return isRoot || S_ISDIR(st.st_mode); }
        FileId Id() const { return {st.st_dev, st.st_ino}; }
    };

    // Walks the path one name at a time from the folder, without ever following a symbolic link: a link,
    // a device or a pipe anywhere on the way gives ERROR_ACCESS_DENIED.
    bool Resolve(const std::string& path, Resolved* r, DWORD* error) const {
        // A missing last component is a success with exists false, so that callers can create it;
        // a missing component before that is ERROR_PATH_NOT_FOUND. For "Docs\new.txt" with a host
        // directory "docs", the result has dir open on "docs", name "new.txt" and relative
        // "docs/new.txt".
        std::string clean;
        if (!NormalizeDrivePath(path, &clean, error)) return false;
        // Each later step opens relative to the descriptor of the step before, so a parent renamed
        // during the walk cannot redirect it.
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.Valid()) {
            *error = ERROR_NOT_READY;
            return false;
        }
        auto parts = SplitDrivePath(clean);
        // The root has no parent entry to look up, so its own descriptor goes into dir, and name
        // and relative stay empty.
        if (parts.empty()) {
            r->isRoot = r->exists = true;
            ::fstat(dir.Get(), &r->st);
            r->dir = std::move(dir);
            return true;
        }
        std::string relative;
        for (size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            auto actual = FindEntry(dir.Get(), parts[i]);
            if (!actual) {
                if (!last) {
                    *error = ERROR_PATH_NOT_FOUND;
                    return false;
                }
                r->name = parts[i];
                r->relative = JoinRelative(relative, parts[i]);
                r->exists = false;
                r->dir = std::move(dir);
                return true;
            }
            // The entry can vanish between FindEntry and this call, so a failure is an ordinary
            // result here.
            struct stat st {};
            if (::fstatat(dir.Get(), actual->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                *error = last ? ErrorFromErrno(errno) : ERROR_PATH_NOT_FOUND;
                return false;
            }
            // Only regular files and directories pass, and this runs on each component, not just
            // the last.
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                *error = ERROR_ACCESS_DENIED;
                return false;
            }
            relative = JoinRelative(relative, *actual);
            if (last) {
                r->name = *actual;
                r->relative = relative;
                r->exists = true;
                r->st = st;
                r->dir = std::move(dir);
                return true;
            }
            if (!S_ISDIR(st.st_mode)) {
                *error = ERROR_PATH_NOT_FOUND;
                return false;
            }
            // O_NOFOLLOW and O_DIRECTORY repeat the type check at the moment of opening, in case
            // the entry was replaced by a link or a file after the fstatat above.
            Fd next(::openat(dir.Get(), actual->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.Valid()) {
                *error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
                return false;
            }
            // Move assignment closes the parent's descriptor, so the walk holds only one directory
            // between steps.
            dir = std::move(next);
        }
        return false;  // not reached
    }

    // An entry with no record has the default, so only differences take up space in the map. The
    // path must be in the host's spelling as Resolve gives it, since the keys are compared with
    // case.
    DWORD AttributesOf(const std::string& relative, bool directory) const {
        auto it = attributes.find(relative);
        DWORD stored = it != attributes.end() ? it->second : (directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
        return stored | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }

    // Keeps the map minimal: a value equal to the default removes the record instead of storing
    // it. For a file, read-only plus archive (0x21) is stored, archive alone (0x20) erases the
    // record, and 0 is stored because it differs from the default. The attributes file is
    // rewritten only when something changed.
    void StoreAttributes(const std::string& relative, bool directory, DWORD value) {
        value &= kStoredAttributes;
        DWORD standard = directory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
        bool changed;
        if (value == standard) {
            changed = attributes.erase(relative) != 0;
        } else {
            // try_emplace leaves an existing record alone, so the old value can still be compared
            // before it is overwritten.
            auto [it, inserted] = attributes.try_emplace(relative, value);
            changed = inserted || it->second != value;
            it->second = value;
        }
        if (changed) SaveAttributes();
    }

    // Forgets the attributes of an entry and everything below it.
    void ForgetAttributes(const std::string& relative) {
        bool changed = attributes.erase(relative) != 0;
        // The trailing slash keeps siblings out: forgetting "a" must not touch "ab/c". The map is
        // sorted, so everything with this prefix is adjacent. The entry itself is erased
        // separately because other names can sort in between, as "a.txt" does between "a" and
        // "a/b".
        std::string prefix = relative + "/";
        for (auto it = attributes.lower_bound(prefix);
             it != attributes.end() && it->first.starts_with(prefix);) {
            it = attributes.erase(it);
            changed = true;
        }
        if (changed) SaveAttributes();
    }

    // Rewrites the keys of an entry and all below it after a rename. Moving "old" to "new" turns
    // "old/x.txt" into "new/x.txt". The records are collected in a separate map first, so that
    // renamed keys are not visited again by the loop.
    void MoveAttributes(const std::string& from, const std::string& to) {
        std::map<std::string, DWORD> moved;
        std::string prefix = from + "/";
        for (auto it = attributes.begin(); it != attributes.end();) {
            if (it->first == from) {
                moved[to] = it->second;
            } else if (it->first.starts_with(prefix)) {
                moved[to + "/" + it->first.substr(prefix.size())] = it->second;
            } else {
                ++it;
                continue;
            }
            it = attributes.erase(it);
        }
        // Has to come before the merge, which skips keys that already exist: a leftover record at
        // the target would otherwise win over the moved one.
        ForgetAttributes(to);
        if (moved.empty()) return;
        attributes.merge(moved);
        SaveAttributes();
    }

    // "00000021 docs/a.txt" gives 0x21 for "docs/a.txt". Ten characters is the least a line can
    // have: eight digits, the space and one character of path. Malformed lines are skipped, a
    // repeated path takes its last value, and a file that cannot be opened leaves the map empty.
    void LoadAttributes() {
        std::ifstream in(attributesFile);
        std::string line;
        // "xxxxxxxx relative/path" per line.
        while (std::getline(in, line)) {
            if (line.size() < 10 || line[8] != ' ') continue;
            DWORD value = 0;
            bool ok = true;
            for (char c : line.substr(0, 8)) {
                int d = std::isxdigit(static_cast<unsigned char>(c))
                            ? std::stoi(std::string(1, c), nullptr, 16)
                            : -1;
                if (d < 0) ok = false;
                value = value * 16 + static_cast<DWORD>(d < 0 ? 0 : d);
            }
            // Masking drops bits that may not be stored, such as a directory bit written into the
            // file by hand.
            if (ok) attributes[line.substr(9)] = value & kStoredAttributes;
        }
    }

    void SaveAttributes() const {
        std::error_code ec;
        // No records means no file, which LoadAttributes reads back as the same empty state.
        if (attributes.empty()) {
            std::filesystem::remove(attributesFile, ec);
            return;
        }
        // Writes a temporary file in the same directory and renames it over the old one, so a
        // reader finds either the old list or the new one. The inner block closes the stream
        // before the rename.
        std::filesystem::path temp = attributesFile;
        temp += ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            char buf[16];
            for (auto& [relative, value] : attributes) {
                std::snprintf(buf, sizeof buf, "%08x ", value);
                out << buf << relative << '\n';
            }
            // A write error noticed here leaves the previous attributes file in place.
            if (!out) return;
        }
        std::filesystem::rename(temp, attributesFile, ec);
    }

    // Windows' sharing rule between the handles of one file.
    bool SharingAllows(const FileId& id, AccessKinds access, DWORD share, DWORD* error) const {
        if (!access.Any()) return true;
        auto it = opens.find(id);
        if (it == opens.end()) return true;
        for (auto& e : it->second) {
            if (SharingConflicts(access, share, e.access, e.share)) {
                *error = ERROR_SHARING_VIOLATION;
                return false;
            }
        }
        return true;
    }

    // Records an open that SharingAllows has passed; the caller keeps the mutex across both calls
    // so that no other open slips in between. The returned id is what Unregister needs later,
    // since one file can have several equal records.
    uint64_t Register(const FileId& id, AccessKinds access, DWORD share) {
        if (!access.Any()) return 0;
        uint64_t openId = nextOpenId++;
        opens[id].push_back({openId, access, share});
        return openId;
    }

    void Unregister(const FileId& id, uint64_t openId) {
        if (!openId) return;
        std::lock_guard lock(mutex);
        auto it = opens.find(id);
        if (it == opens.end()) return;
        auto& list = it->second;
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const OpenRecord& r) { return r.id == openId; }),
            list.end());
        // Dropping the empty list matters beyond memory: the map then holds only files that are
        // open now.
        if (list.empty()) opens.erase(it);
    }

    // A file without a record already has the archive bit by default, so only a stored value
    // lacking the bit needs work.
    void MarkArchive(const std::string& relative) {
        std::lock_guard lock(mutex);
        auto it = attributes.find(relative);
        if (it == attributes.end() || (it->second & FILE_ATTRIBUTE_ARCHIVE)) return;
        StoreAttributes(relative, false, it->second | FILE_ATTRIBUTE_ARCHIVE);
    }

    // Removes the file a delete-on-close handle refers to, if the name still leads to it.
    void DeleteOnClose(const std::string& relative, const FileId& id) {
        // The path dates from the time of opening, so it is resolved again and the device and
        // inode compared. If the file was renamed and another now has its name, the ids differ and
        // nothing is removed.
        std::lock_guard lock(mutex);
        std::string windowsPath = relative;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        Resolved r;
        DWORD error;
        if (!Resolve(windowsPath, &r, &error) || !r.exists || r.IsDirectory() || r.Id() != id) return;
        if (::unlinkat(r.dir.Get(), r.name.c_str(), 0) == 0) ForgetAttributes(r.relative);
    }
};

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
// The casts are needed because NTSTATUS is signed and error codes have the top bit set.
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

HANDLE EventOf(const OVERLAPPED* overlapped) {
    // The low bit of hEvent only tells completion ports to stay out.
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}

// The completion sets the caller's event itself, as the I/O manager does, not through the user-mode call.
void SignalEvent(HANDLE h) {
    // Does nothing when there is no current process or the handle is not an event of that process.
    if (Process* p = CurrentProcess()) {
        if (auto event = p->Handles().GetAs<EventObject>(h)) event->Set();
    }
}

// An open file on the host, doing its transfers at once even when the handle is overlapped. Each
// read or write goes through Transfer, which moves the bytes and gathers an Outcome; then Complete
// reports it directly, or CompleteEx queues the caller's routine. Methods check the descriptor
// first, because Release may already have closed it while references to the object remain.
class HostFile : public FileObject {
  public:
    HostFile(std::shared_ptr<HostFolderDrive::State> state, Fd fd, AccessKinds access, bool overlappedMode,
             FileId id, uint64_t openId, std::string relative, bool deleteOnClose)
        : state_(std::move(state)),
          fd_(std::move(fd)),
          access_(access),
          overlappedMode_(overlappedMode),
          id_(id),
          openId_(openId),
          relative_(std::move(relative)),
          deleteOnClose_(deleteOnClose) {}
    ~HostFile() override { Release(); }

    // Closes the host file as soon as the last handle goes, without waiting for other references
    // to the object. The destructor calls Release again, which then finds no descriptor and
    // returns.
    void OnLastHandleClosed() override { Release(); }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        return Complete(Transfer(false, buffer, length, overlapped), transferred, overlapped, true);
    }

    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        // The const_cast only lets both directions share Transfer; with write set, the buffer goes
        // to pwrite, which only reads it.
        return Complete(Transfer(true, const_cast<void*>(buffer), length, overlapped), transferred,
                        overlapped, true);
    }

    BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        return CompleteEx(Transfer(false, buffer, length, overlapped), overlapped, routine);
    }

    BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        return CompleteEx(Transfer(true, const_cast<void*>(buffer), length, overlapped), overlapped, routine);
    }

    BOOL Flush() override {
        if (!Usable()) return FALSE;
        if (!access_.write) return Fail(ERROR_ACCESS_DENIED);
        // The data is in the host file already; nothing is cached on this side.
        return TRUE;
    }

    BOOL GetSize(uint64_t* size) override {
        if (!Usable()) return FALSE;
        struct stat st {};
        if (::fstat(fd_.Get(), &st) != 0) return Fail(ErrorFromErrno(errno));
        *size = static_cast<uint64_t>(st.st_size);
        return TRUE;
    }

    // Moves only the position kept in this object, not the host descriptor's. In a file of 100
    // bytes, FILE_END with -30 gives 70. A target past the end is accepted and leaves the size
    // alone, while a negative one fails and keeps the old position.
    BOOL Seek(int64_t distance, DWORD method, uint64_t* newPosition) override {
        if (!Usable()) return FALSE;
        int64_t base = 0;
        if (method == FILE_CURRENT) {
            base = static_cast<int64_t>(position_);
        } else if (method == FILE_END) {
            uint64_t size = 0;
            if (!GetSize(&size)) return FALSE;
            base = static_cast<int64_t>(size);
        } else if (method != FILE_BEGIN) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        int64_t target = base + distance;
        if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
        position_ = static_cast<uint64_t>(target);
        if (newPosition) *newPosition = position_;
        return TRUE;
    }

    // Cuts or extends the file to the current position, so callers seek first. Bytes added by
    // extending read as zero.
    BOOL SetEnd() override {
        if (!Usable()) return FALSE;
        if (!access_.write) return Fail(ERROR_ACCESS_DENIED);
        if (::ftruncate(fd_.Get(), static_cast<off_t>(position_)) != 0) return Fail(ErrorFromErrno(errno));
        MarkWritten();
        return TRUE;
    }

  private:
    struct Outcome {
        DWORD error = ERROR_SUCCESS;
        DWORD bytes = 0;
        bool endOfFile = false;
    };

    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    bool Usable() {
        if (fd_.Valid()) return true;
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }

    void MarkWritten() {
        // Only the first change through this handle takes the State mutex and looks at the
        // attributes; later writes skip that work.
        if (!written_) state_->MarkArchive(relative_);
        written_ = true;
    }

    // Does the transfer without touching the last error or the OVERLAPPED; the completion methods
    // report from the Outcome.
    Outcome Transfer(bool write, void* buffer, DWORD length, OVERLAPPED* overlapped) {
        Outcome out;
        if (!fd_.Valid()) {
            out.error = ERROR_INVALID_HANDLE;
            return out;
        }
        // Checked here because the host descriptor can allow more than the caller asked for: Open
        // uses O_RDWR when it has to truncate or create a file, even for a read-only handle.
        if (write ? !access_.write : !access_.read) {
            out.error = ERROR_ACCESS_DENIED;
            return out;
        }
        // The OVERLAPPED offset has two halves: OffsetHigh 1 and Offset 16 give 4294967312.
        // Without an OVERLAPPED, the object's own position is used.
        uint64_t offset =
            overlapped ? (uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : position_;
        auto* bytes = static_cast<char*>(buffer);
        size_t done = 0;
        // The host may move fewer bytes than asked, so the loop continues until the request is
        // done, the file ends or an error comes. A call interrupted by a signal is repeated.
        while (done < length) {
            ssize_t n =
                write ? ::pwrite(fd_.Get(), bytes + done, length - done, static_cast<off_t>(offset + done))
                      : ::pread(fd_.Get(), bytes + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = ErrorFromErrno(errno);
                break;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        out.bytes = static_cast<DWORD>(done);
        // On an error, bytes still tells how much was moved before it, but the position stays
        // where it was.
        if (out.error != ERROR_SUCCESS) return out;
        if (write && done) MarkWritten();
        // Reads that name their offset report the end of the file; plain reads just return 0 bytes.
        if (!write && overlapped && length > 0 && done == 0) out.endOfFile = true;
        // On a handle without overlapped mode, a transfer at an explicit offset also moves the
        // position to the end of that transfer.
        if (!overlappedMode_) position_ = offset + done;
        return out;
    }

    // Turns an Outcome into the Win32 result: the byte count, the OVERLAPPED status fields, the
    // last error and the return value. The byte count is written on failure too.
    BOOL Complete(const Outcome& out, DWORD* transferred, OVERLAPPED* overlapped, bool signal) {
        if (transferred) *transferred = out.bytes;
        if (out.error != ERROR_SUCCESS) {
            if (overlapped)
                overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(kStatusUnsuccessful));
            return Fail(out.error);
        }
        if (overlapped) {
            overlapped->Internal =
                static_cast<ULONG_PTR>(static_cast<ULONG>(out.endOfFile ? kStatusEndOfFile : kStatusSuccess));
            overlapped->InternalHigh = out.bytes;
        }
        // The OVERLAPPED already holds the end-of-file status at this point, so both ways of
        // asking for the result agree.
        if (out.endOfFile) return Fail(ERROR_HANDLE_EOF);
        // Comes after the status fields are filled, so a thread woken by the event finds them
        // complete.
        if (signal && overlapped && EventOf(overlapped)) SignalEvent(EventOf(overlapped));
        return TRUE;
    }

    // ReadFileEx and WriteFileEx: the routine runs as an APC of the calling thread, in its next alertable
    // wait.
    BOOL CompleteEx(const Outcome& out, OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
        if (!overlapped || !routine) return Fail(ERROR_INVALID_PARAMETER);
        if (out.error != ERROR_SUCCESS) return Complete(out, nullptr, overlapped, false);
        // Fills the OVERLAPPED only. Its return value is ignored because an end of file is
        // reported to the routine as a code, and the call itself still succeeds.
        Complete(out, nullptr, overlapped, false);
        DWORD code = out.endOfFile ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
        DWORD bytes = out.bytes;
        sim::SimThread* thread = sim::CurrentThread();
        if (!thread) return Fail(ERROR_INVALID_FUNCTION);
        // The lambda copies the code and byte count, since the Outcome is gone by the time it
        // runs. The OVERLAPPED is captured as a pointer and must stay valid until the routine has
        // been called.
        thread->Owner().QueueUserApc(
            thread, [routine, code, bytes, overlapped] { routine(code, bytes, overlapped); });
        return TRUE;
    }

    // Can be called repeatedly: the first call invalidates the descriptor and later ones return at
    // once. Unregister and DeleteOnClose each take the mutex in turn, so this must not run with it
    // held.
    void Release() {
        if (!fd_.Valid()) return;
        fd_.Reset();
        state_->Unregister(id_, openId_);
        if (deleteOnClose_) state_->DeleteOnClose(relative_, id_);
    }

    std::shared_ptr<HostFolderDrive::State> state_;
    Fd fd_;
    AccessKinds access_;
    bool overlappedMode_;
    FileId id_;
    uint64_t openId_;
    std::string relative_;
    bool deleteOnClose_;
    uint64_t position_ = 0;
    bool written_ = false;
};

std::filesystem::path CleanFolder(std::filesystem::path folder) {
    // "/srv/c/" becomes "/srv/c". The constructor appends ".attributes" to this path, and with the
    // slash left on, the file would land inside the folder and show up on the drive. The root
    // directory has no relative part and is kept as it is.
    folder = folder.lexically_normal();
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    return folder;
}

}  // namespace

HostFolderDrive::HostFolderDrive(std::filesystem::path folder)
    : HostFolderDrive(std::move(folder), Options{}) {}

HostFolderDrive::HostFolderDrive(std::filesystem::path folder, Options options)
    : state_(std::make_shared<State>()) {
    state_->folder = CleanFolder(std::move(folder));
    state_->options = std::move(options);
    // Without a configured file, the attributes go next to the folder: "/srv/c" gets
    // "/srv/c.attributes". The += operator appends text and adds no separator.
    state_->attributesFile = state_->options.attributesFile;
    if (state_->attributesFile.empty()) {
        state_->attributesFile = state_->folder;
        state_->attributesFile += ".attributes";
    }
    // Construction goes on if the folder cannot be created; Resolve then answers ERROR_NOT_READY
    // for as long as it cannot be opened.
    std::error_code ec;
    std::filesystem::create_directories(state_->folder, ec);
    state_->LoadAttributes();
}

HostFolderDrive::~HostFolderDrive() = default;

const std::filesystem::path& HostFolderDrive::Folder() const { return state_->folder; }

UINT HostFolderDrive::DriveType() const { return state_->options.driveType; }

// Runs its checks in a fixed order: disposition, path, attributes, sharing, then the host open.
// The mutex is held from Resolve to Register, so two opens through this drive cannot both pass the
// sharing check before either is recorded. On success the error holds ERROR_SUCCESS, or
// ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS met an existing file.
std::shared_ptr<FileObject> HostFolderDrive::Open(const std::string& path, DWORD access, DWORD share,
                                                  DWORD disposition, DWORD flagsAndAttributes, DWORD* error) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return nullptr;
    if (r.IsDirectory()) {
        *error = r.exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    AccessKinds kinds = KindsOf(access);
    bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    Fd fd;
    DWORD success = ERROR_SUCCESS;
    if (r.exists) {
        if (disposition == CREATE_NEW) {
            *error = ERROR_FILE_EXISTS;
            return nullptr;
        }
        if (disposition == TRUNCATE_EXISTING && !kinds.write) {
            *error = ERROR_INVALID_PARAMETER;
            return nullptr;
        }
        // Read-only exists just in the stored attributes, so the host would not enforce it; each
        // way of changing or removing the file is refused here.
        bool readOnly = state_->AttributesOf(r.relative, false) & FILE_ATTRIBUTE_READONLY;
        if (readOnly && (kinds.write || kinds.remove || truncate || deleteOnClose)) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (!state_->SharingAllows(r.Id(), kinds, share, error)) return nullptr;
        // CREATE_ALWAYS truncates even if the caller asked only to read, so the descriptor needs
        // write access then. HostFile still limits the handle to the requested kinds.
        bool hostWrite = kinds.write || truncate;
        // O_TRUNC is left out so that nothing is cut before the identity check below. O_NONBLOCK
        // keeps the open from hanging if a pipe has taken the file's place.
        fd = Fd(::openat(r.dir.Get(), r.name.c_str(),
                         (hostWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid()) {
            *error = ErrorFromErrno(errno);
            return nullptr;
        }
        struct stat st {};
        // The name must still lead to the file looked at above.
        if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != r.st.st_ino ||
            st.st_dev != r.st.st_dev) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (truncate) {
            if (::ftruncate(fd.Get(), 0) != 0) {
                *error = ErrorFromErrno(errno);
                return nullptr;
            }
            if (disposition == CREATE_ALWAYS) {
                // Overwriting adds attributes to those the file already had and removes none.
                DWORD merged = state_->AttributesOf(r.relative, false) | FILE_ATTRIBUTE_ARCHIVE |
                               (flagsAndAttributes & kStoredAttributes);
                state_->StoreAttributes(r.relative, false, merged);
            }
        }
        if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) success = ERROR_ALREADY_EXISTS;
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        // O_EXCL makes the creation fail if the name appeared after Resolve, instead of opening
        // someone else's file. That case is reported as access denied. The file is opened for
        // reading and writing whatever the caller asked; Transfer applies the requested kinds.
        fd = Fd(::openat(r.dir.Get(), r.name.c_str(),
                         O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd.Valid()) {
            *error = errno == EEXIST ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
            return nullptr;
        }
        // Resolve had no entry to look at, so the identity needed by Register is read from the new
        // file.
        if (::fstat(fd.Get(), &r.st) != 0) {
            *error = ErrorFromErrno(errno);
            return nullptr;
        }
        // A file or directory removed directly on the host can leave records behind, including
        // some below this name; the new file must not inherit them.
        state_->ForgetAttributes(r.relative);
        state_->StoreAttributes(r.relative, false,
                                FILE_ATTRIBUTE_ARCHIVE | (flagsAndAttributes & kStoredAttributes));
    }
    uint64_t openId = state_->Register(r.Id(), kinds, share);
    *error = success;
    return std::make_shared<HostFile>(state_, std::move(fd), kinds,
                                      (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, r.Id(), openId,
                                      r.relative, deleteOnClose);
}

DWORD HostFolderDrive::GetAttributes(const std::string& path, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return INVALID_FILE_ATTRIBUTES;
    if (!r.exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    // The root has no record of its own, so it is a plain directory; SetAttributes refuses it for
    // the same reason.
    if (r.isRoot) return FILE_ATTRIBUTE_DIRECTORY;
    return state_->AttributesOf(r.relative, r.IsDirectory());
}

bool HostFolderDrive::SetAttributes(const std::string& path, DWORD attributes, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return false;
    if (!r.exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (r.isRoot) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Bits outside the stored set are dropped without an error, including the directory bit that
    // callers get from GetAttributes.
    state_->StoreAttributes(r.relative, r.IsDirectory(), attributes);
    return true;
}

bool HostFolderDrive::Delete(const std::string& path, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return false;
    if (!r.exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (r.IsDirectory() || (state_->AttributesOf(r.relative, false) & FILE_ATTRIBUTE_READONLY)) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Deleting counts as an open for delete that shares everything, so it fails only when an
    // existing open does not share deletion.
    if (!state_->SharingAllows(r.Id(), AccessKinds{false, false, true}, kShareAll, error)) {
        return false;
    }
    if (::unlinkat(r.dir.Get(), r.name.c_str(), 0) != 0) {
        *error = ErrorFromErrno(errno);
        return false;
    }
    state_->ForgetAttributes(r.relative);
    return true;
}

bool HostFolderDrive::CreateDir(const std::string& path, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return false;
    if (r.exists) {
        *error = ERROR_ALREADY_EXISTS;
        return false;
    }
    if (::mkdirat(r.dir.Get(), r.name.c_str(), 0777) != 0) {
        *error = ErrorFromErrno(errno);
        return false;
    }
    // Clears records left from an earlier entry of this name, so the new directory and files later
    // made in it start with defaults.
    state_->ForgetAttributes(r.relative);
    return true;
}

bool HostFolderDrive::RemoveDir(const std::string& path, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return false;
    if (!r.exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // The read-only test applies to directories only; a file falls through to ERROR_DIRECTORY
    // below, whatever its attributes.
    if (r.isRoot || (r.IsDirectory() && (state_->AttributesOf(r.relative, true) & FILE_ATTRIBUTE_READONLY))) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    if (!r.IsDirectory()) {
        *error = ERROR_DIRECTORY;
        return false;
    }
    // The host itself refuses a directory that is not empty, and may report this as EEXIST or as
    // ENOTEMPTY, so both lead to ERROR_DIR_NOT_EMPTY.
    if (::unlinkat(r.dir.Get(), r.name.c_str(), AT_REMOVEDIR) != 0) {
        *error = errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno);
        return false;
    }
    state_->ForgetAttributes(r.relative);
    return true;
}

// Moves a file or directory within the drive, never over a different existing entry. Resolve finds
// the target without case, so renaming "readme" to "README" finds the source itself; comparing ids
// lets that through.
bool HostFolderDrive::Rename(const std::string& from, const std::string& to, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved source;
    State::Resolved target;
    if (!state_->Resolve(from, &source, error)) return false;
    if (!source.exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (!state_->Resolve(to, &target, error)) return false;
    if (source.isRoot || target.isRoot) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    // The new name in the caller's spelling: a change of case renames the entry onto itself.
    std::string clean;
    NormalizeDrivePath(to, &clean, error);
    // back() needs at least one part, which the root check above guarantees.
    std::string newName = SplitDrivePath(clean).back();
    if (target.exists && target.Id() != source.Id()) {
        *error = ERROR_ALREADY_EXISTS;
        return false;
    }
    if (!source.IsDirectory() &&
        !state_->SharingAllows(source.Id(), AccessKinds{false, false, true}, kShareAll, error)) {
        return false;
    }
    // Keeps the target's directory part in host spelling and swaps only the last name. With
    // target.relative "docs/readme" and the new name "README", cutting six characters leaves
    // "docs/" and gives "docs/README".
    std::string newRelative =
        target.relative.substr(0, target.relative.size() - target.name.size()) + newName;
    if (source.relative == newRelative) return true;
    // RENAME_NOREPLACE makes the host refuse a target that appeared after Resolve. When the target
    // is the source under another spelling, the flag is left out.
    int rc = ::renameat2(source.dir.Get(), source.name.c_str(), target.dir.Get(), newName.c_str(),
                         target.exists ? 0 : RENAME_NOREPLACE);
    // Falls back to plain renameat where the call or the flag is not supported. EINVAL is also the
    // host's answer to moving a directory into itself, so for directories it stays an error.
    if (rc != 0 && (errno == ENOSYS || (errno == EINVAL && !target.exists && !source.IsDirectory()))) {
        rc = ::renameat(source.dir.Get(), source.name.c_str(), target.dir.Get(), newName.c_str());
    }
    if (rc != 0) {
        *error = errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
        return false;
    }
    // Only after the host rename has succeeded, so a failure leaves the records with the old name.
    state_->MoveAttributes(source.relative, newRelative);
    return true;
}

bool HostFolderDrive::List(const std::string& path, std::vector<FileEntry>* entries, DWORD* error) {
    std::lock_guard lock(state_->mutex);
    State::Resolved r;
    if (!state_->Resolve(path, &r, error)) return false;
    if (!r.exists || !r.IsDirectory()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // For the root, Resolve already opened the folder itself; for other paths dir is the parent,
    // and the directory must be opened by name.
    Fd dir = r.isRoot
                 ? std::move(r.dir)
                 : Fd(::openat(r.dir.Get(), r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string base = r.isRoot ? std::string() : r.relative;
    entries->clear();
    for (auto& name : DirectoryNames(dir.Get())) {
        // Host names that no drive path could express, such as one with a colon, are left out,
        // since Resolve could not open them.
        if (!ValidName(name, false) || name.size() >= MAX_PATH) continue;
        struct stat st {};
        // An entry deleted since the names were read is skipped and does not fail the listing.
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool directory = S_ISDIR(st.st_mode);
        if (!directory && !S_ISREG(st.st_mode)) continue;  // links, devices and pipes stay out of sight
        FileEntry e;
        e.name = name;
        e.attributes = state_->AttributesOf(JoinRelative(base, name), directory);
        e.size = directory ? 0 : static_cast<uint64_t>(st.st_size);
        e.lastWriteTime = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        entries->push_back(std::move(e));
    }
    // NTFS order: by the upper-case name.
    auto key = [](const std::string& s) {
        std::string k(s);
        for (char& c : k) c = UpperAscii(c);
        return k;
    };
    // Upper case decides where '_' goes: "ab" comes before "a_b", because 'B' is below '_' while
    // 'b' is above it. Names that differ only in case fall back to their exact bytes, which keeps
    // the order stable between listings.
    std::sort(entries->begin(), entries->end(), [&](const FileEntry& a, const FileEntry& b) {
        auto ka = key(a.name), kb = key(b.name);
        return ka != kb ? ka < kb : a.name < b.name;
    });
    return true;
}

bool HostFolderDrive::GetVolume(VolumeInformation* info, DWORD* error) {
    info->label = state_->options.label;
    info->serialNumber = state_->options.serialNumber;
    info->maxComponentLength = 255;
    info->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    info->fileSystem = state_->options.fileSystem;
    return true;
}

// Reports space in fixed clusters of 4096 bytes, eight sectors each, whatever the host's block
// size. With 1000 available blocks of 1024 bytes, the result is 250 free clusters. Free space uses
// f_bavail, which excludes blocks reserved for privileged users.
bool HostFolderDrive::GetSpace(DiskSpace* space, DWORD* error) {
    struct statvfs vfs {};
    if (::statvfs(state_->folder.c_str(), &vfs) != 0) {
        *error = ERROR_NOT_READY;
        return false;
    }
    constexpr uint64_t kClusterBytes = 4096;
    space->bytesPerSector = 512;
    space->sectorsPerCluster = kClusterBytes / 512;
    space->freeClusters = uint64_t{vfs.f_bavail} * vfs.f_frsize / kClusterBytes;
    space->totalClusters = uint64_t{vfs.f_blocks} * vfs.f_frsize / kClusterBytes;
    return true;
}

// The one translation from a request's NTSTATUS to a Win32 error, for the user-mode calls and
// RtlNtStatusToDosError alike.
DWORD Win32ErrorFromStatus(NTSTATUS status) {
    struct Entry {
        uint32_t status;
        DWORD error;
    };
    // Searched from the top, and the first entry with the status wins.
    static constexpr Entry kTable[] = {
        {0x00000000, ERROR_SUCCESS},
        {0x00000102, WAIT_TIMEOUT},                  // STATUS_TIMEOUT
        {0x00000103, ERROR_IO_PENDING},              // STATUS_PENDING
        {0x80000005, ERROR_MORE_DATA},               // STATUS_BUFFER_OVERFLOW
        {0x80000006, ERROR_NO_MORE_FILES},           // STATUS_NO_MORE_FILES
        {0x80000011, ERROR_BUSY},                    // STATUS_DEVICE_BUSY
        {0x8000001A, ERROR_NO_MORE_ITEMS},           // STATUS_NO_MORE_ENTRIES
        {0x80000016, ERROR_MEDIA_CHANGED},           // STATUS_VERIFY_REQUIRED
        {0x8000001C, ERROR_MEDIA_CHANGED},           // STATUS_MEDIA_CHANGED
        {0x80000016, ERROR_MEDIA_CHANGED},           // STATUS_VERIFY_REQUIRED
        {0xC000002A, ERROR_NOT_LOCKED},              // STATUS_NOT_LOCKED
        {0xC0000059, ERROR_REVISION_MISMATCH},       // STATUS_REVISION_MISMATCH
        {0xC000014F, ERROR_UNRECOGNIZED_VOLUME},     // STATUS_UNRECOGNIZED_VOLUME
        {0xC0000182, ERROR_INVALID_PARAMETER},       // STATUS_DEVICE_CONFIGURATION_ERROR
        {0xC0000001, ERROR_GEN_FAILURE},             // STATUS_UNSUCCESSFUL
        {0xC0000002, ERROR_INVALID_FUNCTION},        // STATUS_NOT_IMPLEMENTED
        {0xC0000003, ERROR_INVALID_PARAMETER},       // STATUS_INVALID_INFO_CLASS
        {0xC0000004, ERROR_BAD_LENGTH},              // STATUS_INFO_LENGTH_MISMATCH
        {0xC0000005, ERROR_NOACCESS},                // STATUS_ACCESS_VIOLATION
        {0xC0000008, ERROR_INVALID_HANDLE},          // STATUS_INVALID_HANDLE
        {0xC000000D, ERROR_INVALID_PARAMETER},       // STATUS_INVALID_PARAMETER
        {0xC000000E, ERROR_FILE_NOT_FOUND},          // STATUS_NO_SUCH_DEVICE
        {0xC000000F, ERROR_FILE_NOT_FOUND},          // STATUS_NO_SUCH_FILE
        {0xC0000010, ERROR_INVALID_FUNCTION},        // STATUS_INVALID_DEVICE_REQUEST
        {0xC0000011, ERROR_HANDLE_EOF},              // STATUS_END_OF_FILE
        {0xC0000013, ERROR_NOT_READY},               // STATUS_NO_MEDIA_IN_DEVICE
        {0xC0000015, ERROR_SECTOR_NOT_FOUND},        // STATUS_NONEXISTENT_SECTOR
        {0xC0000016, ERROR_MORE_DATA},               // STATUS_MORE_PROCESSING_REQUIRED
        {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},       // STATUS_NO_MEMORY
        {0xC0000022, ERROR_ACCESS_DENIED},           // STATUS_ACCESS_DENIED
        {0xC0000023, ERROR_INSUFFICIENT_BUFFER},     // STATUS_BUFFER_TOO_SMALL
        {0xC0000024, ERROR_INVALID_HANDLE},          // STATUS_OBJECT_TYPE_MISMATCH
        {0xC0000032, 1393},                          // STATUS_DISK_CORRUPT_ERROR: ERROR_DISK_CORRUPT
        {0xC0000033, ERROR_INVALID_NAME},            // STATUS_OBJECT_NAME_INVALID
        {0xC0000034, ERROR_FILE_NOT_FOUND},          // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC0000035, ERROR_ALREADY_EXISTS},          // STATUS_OBJECT_NAME_COLLISION
        {0xC0000038, ERROR_BUSY},                    // STATUS_DEVICE_ALREADY_ATTACHED
        {0xC0000039, 161},                           // STATUS_OBJECT_PATH_INVALID: ERROR_BAD_PATHNAME
        {0xC000003A, ERROR_PATH_NOT_FOUND},          // STATUS_OBJECT_PATH_NOT_FOUND
        {0xC000003B, 161},                           // STATUS_OBJECT_PATH_SYNTAX_BAD: ERROR_BAD_PATHNAME
        {0xC000003C, ERROR_IO_DEVICE},               // STATUS_DATA_OVERRUN
        {0xC000003E, ERROR_CRC},                     // STATUS_DATA_ERROR
        {0xC000003F, ERROR_CRC},                     // STATUS_CRC_ERROR
        {0xC0000043, ERROR_SHARING_VIOLATION},       // STATUS_SHARING_VIOLATION
        {0xC0000056, ERROR_ACCESS_DENIED},           // STATUS_DELETE_PENDING
        {0xC000007F, ERROR_DISK_FULL},               // STATUS_DISK_FULL
        {0xC0000098, ERROR_FILE_INVALID},            // STATUS_FILE_INVALID
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},     // STATUS_INSUFFICIENT_RESOURCES
        {0xC000009C, ERROR_CRC},                     // STATUS_DEVICE_DATA_ERROR
        {0xC000009D, ERROR_NOT_READY},               // STATUS_DEVICE_NOT_CONNECTED
        {0xC000009E, ERROR_NOT_READY},               // STATUS_DEVICE_POWER_FAILURE
        {0xC00000A2, ERROR_WRITE_PROTECT},           // STATUS_MEDIA_WRITE_PROTECTED
        {0xC00000A3, ERROR_NOT_READY},               // STATUS_DEVICE_NOT_READY
        {0xC00000B5, ERROR_SEM_TIMEOUT},             // STATUS_IO_TIMEOUT
        {0xC00000BA, ERROR_ACCESS_DENIED},           // STATUS_FILE_IS_A_DIRECTORY
        {0xC00000BB, ERROR_NOT_SUPPORTED},           // STATUS_NOT_SUPPORTED
        {0xC00000C0, ERROR_DEV_NOT_EXIST},           // STATUS_DEVICE_DOES_NOT_EXIST
        {0xC00000E5, 1359},                          // STATUS_INTERNAL_ERROR: ERROR_INTERNAL_ERROR
        {0xC00000E6, 1360},                          // STATUS_GENERIC_NOT_MAPPED: ERROR_GENERIC_NOT_MAPPED
        {0xC00000E9, ERROR_IO_DEVICE},               // STATUS_UNEXPECTED_IO_ERROR
        {0xC00000EF, ERROR_INVALID_PARAMETER},       // STATUS_INVALID_PARAMETER_1
        {0xC00000F0, ERROR_INVALID_PARAMETER},       // STATUS_INVALID_PARAMETER_2
        {0xC0000120, ERROR_OPERATION_ABORTED},       // STATUS_CANCELLED
        {0xC000014F, ERROR_UNRECOGNIZED_VOLUME},     // STATUS_UNRECOGNIZED_VOLUME
        {0xC0000128, ERROR_INVALID_HANDLE},          // STATUS_FILE_CLOSED
        {0xC000017C, ERROR_KEY_DELETED},             // STATUS_KEY_DELETED
        {0xC0000183, ERROR_IO_DEVICE},               // STATUS_DRIVER_INTERNAL_ERROR
        {0xC0000184, ERROR_BAD_COMMAND},             // STATUS_INVALID_DEVICE_STATE
        {0xC0000185, ERROR_IO_DEVICE},               // STATUS_IO_DEVICE_ERROR
        {0xC0000186, ERROR_IO_DEVICE},               // STATUS_DEVICE_PROTOCOL_ERROR
        {0xC0000206, 1784},                          // STATUS_INVALID_BUFFER_SIZE: ERROR_INVALID_USER_BUFFER
        {0xC000020F, ERROR_OPERATION_ABORTED},       // STATUS_TRANSACTION_ABORTED
        {0xC0000225, ERROR_NOT_FOUND},               // STATUS_NOT_FOUND
        {0xC000022D, 1237},                          // STATUS_RETRY: ERROR_RETRY
        {0xC00002B6, ERROR_DEVICE_REMOVED},          // STATUS_DEVICE_REMOVED
        {0xC00002D3, ERROR_NOT_READY},               // STATUS_POWER_STATE_INVALID
    };
    // Compared as unsigned, since the table holds error codes above the signed range. A status not
    // in the table whose upper half is 0xC007 or 0x8007 carries the Win32 error in its lower half:
    // 0x80070005 gives 5.
    auto value = static_cast<uint32_t>(status);
    for (const auto& e : kTable) {
        if (e.status == value) return e.error;
    }
    // A Win32 error carried in a status (FACILITY_WIN32).
    if ((value & 0xFFFF0000u) == 0xC0070000u || (value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFF;
    return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers for a status it has no error for
}

}  // namespace win32
