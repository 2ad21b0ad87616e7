/*
 * Lists the drives of attached players as trees of records and copies, deletes and formats on
 * behalf of a host that holds raw pointers to those records. Enumeration makes device records with
 * bare roots, GetStorage fills a root's tree from the drive, and live_ holds the records still
 * valid, so entry points look a host's pointer up there before using it. A listing retires the
 * records below its folder. A copy spans many calls: BeginCopyToDevice opens both files, each
 * PollTransfer moves one chunk, and CancelTransfer leaves a request that the next poll carries
 * out.
 */
#include "JukeDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "InstallParams.h"
#include "PlatformTests.h"
#include "PlayerDriveSlots.h"
#include "kvjuke.h"

namespace kvjuke {

namespace {

// "%s%c%s" into a MAX_PATH buffer; false when it would not fit.
bool JoinPath(char* out, const char* folder, const char* name) {
    // snprintf returns the length the whole path needs, so a result of MAX_PATH or more means the
    // text was cut; 259 characters is the longest path accepted.
    int n = std::snprintf(out, MAX_PATH, "%s%c%s", folder, '\\', name);
    return n > 0 && n < MAX_PATH;
}

// A single name within its folder: no separators, not "." or "..".
bool IsPlainName(const char* name) {
    if (!name || !*name || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
    // The colon is barred too, since on NTFS "a.mp3:x" names a stream inside another file.
    return !std::strpbrk(name, "\\/:");
}

// Expects the name already in lower case: "SONG.MP3" fails here, while a bare ".mp3" passes.
bool EndsInMp3(const std::string& lower) {
    return lower.size() >= 4 && lower[lower.size() - 4] == '.' &&
           lower.compare(lower.size() - 3, 3, "mp3") == 0;
}

// Compares spelling only, so "e:/a.mp3" equals "E:\A.MP3", but a relative or short name for the
// same file counts as different.
bool SamePath(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(*a)));
        char y = *b == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(*b)));
        if (x != y) return false;
    }
    // Equal only if both ended together: "E:\a" against "E:\a.mp3" leaves a dot on one side.
    return *a == *b;
}

// Without the cap, a size of exactly 8 GiB would wrap to 0 in 32 bits.
DWORD Saturated(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

}  // namespace

JukeDevice::JukeDevice() { std::memcpy(productName_, kProductName, sizeof kProductName); }

JukeDevice::~JukeDevice() {
    // A copy the host never finished leaves no partial file behind.
    if (state_ == kTransferCopying) AbortCopy();
    CloseFiles();
}

// Resetting the handles makes a second call harmless. destinationPath_ is left alone, because
// AbortCopy and PollTransfer still need it after closing.
void JukeDevice::CloseFiles() {
    if (source_ != INVALID_HANDLE_VALUE) CloseHandle(source_);
    if (destination_ != INVALID_HANDLE_VALUE) CloseHandle(destination_);
    source_ = destination_ = INVALID_HANDLE_VALUE;
}

void JukeDevice::AbortCopy() {
    // The destination is open without any sharing, so deleting it would fail until its handle is
    // closed.
    CloseFiles();
    if (destinationPath_[0]) DeleteFileA(destinationPath_);
    destinationPath_[0] = 0;
    state_ = kTransferIdle;
}

// The lookup goes by address and does not read the record. A retired pointer gives null, which the
// callers answer with PDR_BADRECORD.
JukeFileInfo* JukeDevice::LiveFile(FileInfo* record) const {
    return record && live_.count(record) ? static_cast<JukeFileInfo*>(record) : nullptr;
}

JukeDeviceInfo* JukeDevice::LiveDevice(DeviceInfo2* record) const {
    return record && live_.count(record) ? static_cast<JukeDeviceInfo*>(record) : nullptr;
}

// Goes by the first letter alone, upper-cased because driveLetter is stored that way. It gives
// null when no listed player has that letter, and RefreshFreeSpace accepts that.
JukeDeviceInfo* JukeDevice::DeviceOfPath(const char* path) const {
    for (auto* d = deviceList_; d; d = static_cast<JukeDeviceInfo*>(d->next)) {
        if (std::toupper(static_cast<unsigned char>(path[0])) == d->driveLetter) return d;
    }
    return nullptr;
}

JukeFileInfo* JukeDevice::NewFile() {
    auto* f = new (std::nothrow) JukeFileInfo;
    if (!f) return nullptr;
    // Retiring a record removes it from live_ but not from files_. Were it freed, a new record
    // could get the same address and an old host pointer would pass LiveFile again.
    files_.emplace_back(f);
    live_.insert(f);
    return f;
}

// Retires everything below the folder but not the folder itself, so a root or a relisted folder
// stays usable. The loop may still read c after the erase, as only the set entry goes.
void JukeDevice::Discard(JukeFileInfo* folder) {
    for (FileInfo* c = folder->firstChild; c; c = c->nextSibling) {
        Discard(static_cast<JukeFileInfo*>(c));
        live_.erase(c);
    }
    folder->firstChild = nullptr;
}

// Rebuilds the tree below the folder from the drive. Pointers to its earlier children are refused
// from here on, and if the search cannot start the folder is left empty.
void JukeDevice::ListFolder(JukeFileInfo* folder) {
    Discard(folder);
    char pattern[MAX_PATH];
    if (!JoinPath(pattern, folder->fullPath, "*")) return;
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE) return;
    FileInfo* last = nullptr;
    do {
        std::string lower = fd.cFileName;
        // In a do-while, continue goes to the FindNextFileA test, so a skipped entry still moves
        // the search on.
        if (lower == "." || lower == "..") continue;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        bool isDirectory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Folders go three levels deep at most: a folder at depth 3 is not shown.
        if (isDirectory && folder->depth >= 2) continue;
        // Files are still listed at depth 3: E:\a\b\c.mp3 appears, though a folder beside it would
        // not.
        if (!isDirectory && !EndsInMp3(lower)) continue;
        JukeFileInfo* f = NewFile();
        if (!f) break;
        if (!JoinPath(f->fullPath, folder->fullPath, fd.cFileName)) {
            // The record is not linked into the tree yet, so taking it out of live_ is all the
            // undoing needed.
            live_.erase(f);
            continue;
        }
        // The record keeps the name as the drive spells it; only the comparisons ignore case.
        std::snprintf(f->name, sizeof f->name, "%s", fd.cFileName);
        f->size = fd.nFileSizeLow;
        f->isDirectory = isDirectory;
        f->depth = folder->depth + 1;
        // Also true for a file directly in the root, whose depth is 1; a file at depth 2 gets
        // false.
        f->expandable = f->depth <= 1 || isDirectory;
        f->parent = folder;
        if (last) {
            last->nextSibling = f;
        } else {
            folder->firstChild = f;
        }
        last = f;
        // A folder at depth 2 takes no subfolders, so the recursion ends with at most three
        // searches open at once.
        if (isDirectory) ListFolder(f);
    } while (FindNextFileA(find, &fd));
    FindClose(find);
}

// A failed query keeps the previous figures.
void JukeDevice::RefreshFreeSpace(JukeDeviceInfo* device) {
    if (!device) return;
    char root[4] = {device->driveLetter, ':', '\\', 0};
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) return;
    // Widened before multiplying: 64 sectors of 512 bytes and 262144 clusters make 8 GiB, which
    // 32-bit arithmetic would turn into 0.
    uint64_t cluster = uint64_t{sectorsPerCluster} * bytesPerSector;
    device->storageRecord.totalBytes = Saturated(cluster * totalClusters);
    device->storageRecord.freeBytes = Saturated(cluster * freeClusters);
}

CPortDevIF::Result JukeDevice::EnumerateDevices(int* count, DeviceInfo2** list) {
    // Cleared before any return, so a failed call leaves the caller no old list.
    if (count) *count = 0;
    if (list) *list = nullptr;
    // The old list's records are retired, not freed: the host may still hold them.
    for (auto* d = deviceList_; d; d = static_cast<JukeDeviceInfo*>(d->next)) {
        Discard(static_cast<JukeFileInfo*>(d->storageRecord.root));
        // Discard spares the root, so it is retired separately.
        live_.erase(d->storageRecord.root);
        live_.erase(d);
    }
    deviceList_ = nullptr;
    count_ = 0;

    auto slots = std::unique_ptr<PlayerDriveSlots>(new (std::nothrow) PlayerDriveSlots);
    if (!slots) return PDR_NORESOURCE;
    DriveFinders& finders = Finders();
    bool nt = IsWindowsNT();
    // Whichever search runs fills the same slots, so the loop below does not depend on the choice.
    if (nt) {
        if (finders.hasRawDiskAccess())
            finders.byProductId(slots->drives, slots->media, slots->device, kPlayerDriveSlotCount);
        else
            finders.byRegistry(slots->drives, slots->media, slots->device, kPlayerDriveSlotCount);
    } else {
        finders.bySetup(slots->drives, slots->media, slots->device, kPlayerDriveSlotCount);
    }
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(slots->drive[i][0])));
        // A slot not starting with a letter from C to Z is passed over, which also leaves out
        // drives A and B.
        if (letter < 'C' || letter > 'Z') continue;
        auto* d = new (std::nothrow) JukeDeviceInfo;
        JukeFileInfo* root = d ? NewFile() : nullptr;
        if (!d || !root) {
            // The record is not in devices_ yet, so it must be freed by hand. Devices linked in
            // earlier rounds stay, and the next enumeration retires them.
            delete d;
            return PDR_NORESOURCE;
        }
        devices_.emplace_back(d);
        live_.insert(d);
        d->driveLetter = letter;
        d->deviceNumber = slots->device[i];
        d->mediaNumber = slots->media[i];
        // Device 0 with medium 1 becomes "VRZ-OLA_440U0_D1" on NT.
        std::snprintf(d->name, sizeof d->name, nt ? "VRZ-OLA_440U%d_D%d" : "VRZ-OLA_VRZ-OLA_440U%d_D%d",
                      d->deviceNumber, d->mediaNumber);
        std::snprintf(d->formats, sizeof d->formats, "%s", "mp3,wma");
        JukeStorageInfo& s = d->storageRecord;
        std::snprintf(s.name, sizeof s.name, "%c:", letter);
        s.canCreateFolders = s.canDelete = s.canCopyTo = s.canFormat = TRUE;
        // No trailing backslash, because JoinPath adds one: "E:" and "a.mp3" give "E:\a.mp3".
        std::snprintf(root->fullPath, sizeof root->fullPath, "%c:", letter);
        std::snprintf(root->name, sizeof root->name, "%c:", letter);
        root->isDirectory = TRUE;
        root->expandable = TRUE;
        s.root = root;
        d->storageCount = 1;
        // Points into the device record itself, so the record must not be moved or copied.
        d->storage = &s;
        // Newest first.
        d->next = deviceList_;
        deviceList_ = d;
        ++count_;
    }
    if (count) *count = count_;
    if (list) *list = deviceList_;
    return PDR_OK;
}

// A refresh is a full enumeration: records handed out before it are refused afterwards.
CPortDevIF::Result JukeDevice::RefreshDevices(int* count, DeviceInfo** list) {
    return EnumerateDevices(count, list);
}

CPortDevIF::Result JukeDevice::GetStorage(DeviceInfo* device, int* count, StorageInfo** storage) {
    JukeDeviceInfo* d = LiveDevice(device);
    if (!d) return PDR_BADRECORD;
    if (count) *count = 1;
    if (storage) *storage = &d->storageRecord;
    // Each call relists, so file records from an earlier call are retired, while the root record
    // stays the same.
    ListFolder(static_cast<JukeFileInfo*>(d->storageRecord.root));
    RefreshFreeSpace(d);
    return PDR_OK;
}

CPortDevIF::Result JukeDevice::CreateFolder(FileInfo* folder, const char* name) {
    JukeFileInfo* f = LiveFile(folder);
    if (!f || !f->isDirectory) return PDR_BADRECORD;
    char path[MAX_PATH];
    if (!IsPlainName(name) || !JoinPath(path, f->fullPath, name)) return PDR_FILEERROR;
    if (!CreateDirectoryA(path, nullptr)) return PDR_FILEERROR;
    // Gives the new folder its record, and retires the other records below f.
    ListFolder(f);
    RefreshFreeSpace(DeviceOfPath(f->fullPath));
    return PDR_OK;
}

CPortDevIF::Result JukeDevice::BeginCopyToDevice(FileInfo* folder, const char* sourcePath, const char* name) {
    // One copy at a time: a second begin would lose the running copy's open files.
    if (state_ == kTransferCopying) return PDR_BUSY;
    JukeFileInfo* f = LiveFile(folder);
    if (!f || !f->isDirectory) return PDR_BADRECORD;
    cancel_ = false;
    if (!sourcePath) return PDR_NOSOURCE;
    char path[MAX_PATH];
    if (!IsPlainName(name) || !JoinPath(path, f->fullPath, name)) return PDR_NORESOURCE;
    // Creating the destination would empty the source.
    if (SamePath(path, sourcePath)) return PDR_NORESOURCE;
    HANDLE source = CreateFileA(sourcePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return PDR_NOSOURCE;
    DWORD high = 0;
    DWORD low = GetFileSize(source, &high);
    uint64_t size = (uint64_t{high} << 32) | low;
    // 0xFFFFFFFF is also the true low half for a file of 4294967295 bytes, so only the error code
    // tells a failure.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) size = 0;
    // This also keeps total_ from being zero when PollTransfer divides by it.
    if (size == 0) {
        CloseHandle(source);
        return PDR_NOSOURCE;
    }
    // Not shared for writing: the same file under another name cannot be opened over the source.
    HANDLE destination =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (destination == INVALID_HANDLE_VALUE) {
        CloseHandle(source);
        return PDR_NORESOURCE;
    }
    buffer_.resize(kChunkSize);
    // The members are set only once both files are open, so a refused begin leaves no transfer to
    // undo.
    source_ = source;
    destination_ = destination;
    std::memcpy(destinationPath_, path, sizeof path);
    copied_ = 0;
    total_ = size;
    chunkSize_ = kChunkSize;
    state_ = kTransferCopying;
    return PDR_OK;
}

// Moves at most one chunk per call. The percentage is 100 for every ending, including a cancelled
// or failed copy, and when idle; only the result tells a failure.
CPortDevIF::Result JukeDevice::PollTransfer(int* percent) {
    int done = 100;
    Result result = PDR_OK;
    if (state_ != kTransferCopying) {
        state_ = kTransferIdle;
    } else if (cancel_) {
        cancel_ = false;
        AbortCopy();
    } else {
        DWORD got = 0, put = 0;
        if (!ReadFile(source_, buffer_.data(), chunkSize_, &got, nullptr)) {
            AbortCopy();
            result = PDR_FILEERROR;
        } else if (got > 0 && (!WriteFile(destination_, buffer_.data(), got, &put, nullptr) || put != got)) {
            // A full player: no truncated file is left claiming to be the song.
            AbortCopy();
            result = PDR_FILEERROR;
        } else {
            copied_ += got;
            // A short read marks the end. A file of exactly two chunks needs a third poll, which
            // reads 0 bytes and finishes.
            if (got < chunkSize_) {
                // Written data may still be in the system's cache, so a write error can surface
                // only here, before success is reported.
                bool flushed = FlushFileBuffers(destination_) != FALSE;
                if (!flushed) {
                    AbortCopy();
                    result = PDR_FILEERROR;
                } else {
                    CloseFiles();
                    state_ = kTransferIdle;
                    // Must come before the path is cleared, as its first letter finds the player.
                    RefreshFreeSpace(DeviceOfPath(destinationPath_));
                    destinationPath_[0] = 0;
                }
            } else {
                // Held at 99 until the copy is flushed and closed: a three-chunk file reports 33,
                // 66, 99 and then 100.
                done = static_cast<int>(std::min<uint64_t>(99, copied_ * 100 / total_));
            }
        }
    }
    if (percent) *percent = done;
    return result;
}

// False means the request is pending: the files stay open until the host polls again. True means
// no copy is running.
bool JukeDevice::CancelTransfer() {
    if (state_ != kTransferCopying) return true;
    cancel_ = true;
    return false;
}

// Works from the last listing, children first, because RemoveDirectoryA takes only empty folders.
// The recursive call stands before "&& ok" so that one failure does not skip the remaining
// siblings; the folder itself is then kept.
bool JukeDevice::DeleteTree(JukeFileInfo* item) {
    bool ok = true;
    for (FileInfo* c = item->firstChild; c; c = c->nextSibling)
        ok = DeleteTree(static_cast<JukeFileInfo*>(c)) && ok;
    if (!ok) return false;
    return item->isDirectory ? RemoveDirectoryA(item->fullPath) != FALSE
                             : DeleteFileA(item->fullPath) != FALSE;
}

CPortDevIF::Result JukeDevice::DeleteItem(FileInfo* item) {
    JukeFileInfo* f = LiveFile(item);
    // The root is the whole player: never deleted as an item.
    if (!f || f->depth == 0 || !f->parent) return PDR_BADRECORD;
    if (state_ == kTransferCopying) return PDR_BUSY;
    bool ok = DeleteTree(f);
    auto* parent = static_cast<JukeFileInfo*>(f->parent);
    // Done even after a failure, since part of the tree may be gone. The item's old record is
    // refused from now on either way.
    ListFolder(parent);
    RefreshFreeSpace(DeviceOfPath(parent->fullPath));
    return ok ? PDR_OK : PDR_FILEERROR;
}

CPortDevIF::Result JukeDevice::FormatDevice(DeviceInfo* device) {
    JukeDeviceInfo* d = LiveDevice(device);
    if (!d) return PDR_BADRECORD;
    // The formatter takes the drive away: no copy may be writing to it.
    if (state_ == kTransferCopying) return PDR_BUSY;
    char folder[kInstallFolderLength] = {};
    if (!ReadInstallFolder(folder, sizeof folder) || !folder[0]) return PDR_NORESOURCE;
    char commandLine[MAX_PATH + 32];
    // Quoted: the install folder holds blanks.
    int n =
        std::snprintf(commandLine, sizeof commandLine, "\"%s\\kvmp3format.exe\" %c:", folder, d->driveLetter);
    // A cut command line would lose its end, where the drive letter stands.
    if (n < 0 || static_cast<size_t>(n) >= sizeof commandLine) return PDR_NORESOURCE;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return PDR_NORESOURCE;
    // Blocks the caller without a time limit; the steps below need the formatter to have let go of
    // the volume.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // What was listed is gone with the old volume.
    Discard(static_cast<JukeFileInfo*>(d->storageRecord.root));
    RefreshFreeSpace(d);
    return PDR_OK;
}

CPortDevIF::Result JukeDevice::MakeFileName(const char*, const char* text2, const char* text3,
                                            const char* text4, const char** name) {
    // Each text is padded or cut to 16 characters and a null one becomes blanks, so the name has
    // 16+1+16+1+16+4 = 54 characters.
    std::snprintf(fileName_, sizeof fileName_, "%-16.16s %-16.16s %-16.16s.mp3", text4 ? text4 : "",
                  text2 ? text2 : "", text3 ? text3 : "");
    // Track texts may hold anything; a file name may not.
    for (char* p = fileName_; *p; ++p) {
        // As a signed char, a byte above 0x7F would be negative and fall under the 0x20 test,
        // turning accented letters into underscores.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || std::strchr("\\/:*?\"<>|", c)) *p = '_';
    }
    // Points at the object's own buffer, which the next call overwrites.
    if (name) *name = fileName_;
    return PDR_OK;
}

}  // namespace kvjuke
