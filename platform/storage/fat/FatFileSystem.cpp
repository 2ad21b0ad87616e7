/*
 * Serves FAT12 and FAT16 volumes on a SectorDevice as the files and directories of a drive. A call
 * on a path takes the volume lock, mounts the medium if needed, walks directory slots down from
 * the root, and then changes FAT entries, slots and file data as cached sectors. Dirty sectors
 * reach the medium on a flush or when the dirty limit is reached. Handles on the same file share
 * one node, found by the address of its short directory entry, which holds the cluster chain and
 * size. A changed medium or an invalidation drops the cache and the nodes and raises a generation
 * number, so handles opened before fail from then on, while the next call on a path mounts again.
 */
#include "FatFileSystem.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "FatFormat.h"
#include "FatNames.h"
#include "Kernel.h"
#include "Objects.h"
#include "Scheduler.h"

namespace storage {

namespace {

using namespace fat;

constexpr NTSTATUS kStatusSuccess = 0;
// A warning code, but negative as a signed NTSTATUS, so each `status < 0` test below catches it
// together with the real errors.
constexpr NTSTATUS kStatusVerifyRequired = static_cast<NTSTATUS>(0x80000016);
constexpr NTSTATUS kStatusUnrecognizedVolume = static_cast<NTSTATUS>(0xC000014F);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);

// The attribute bits a caller may set or see. The directory bit is left out, so SetAttributes
// cannot turn a file into a directory or back.
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Limit for growing a subdirectory: 65536 slots of 32 bytes are 2 MiB of directory.
constexpr uint32_t kMaxDirectoryEntries = 65536;
constexpr size_t kCleanLimit = 4096;  // clean sectors kept for reading
constexpr ULONG kMaxRun = 128;        // sectors per device call when writing back

// v & (v - 1) clears the lowest set bit: 8 & 7 gives 0, 12 & 11 gives 8. Zero is refused
// separately, because it would pass that test.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// ---------------------------------------------------------------- time

void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. Years then begin in March and the leap day is the
    // last day of a year, so month lengths need no leap-year case. Day 0 becomes 719468: era 4,
    // year 369 of the era, day 306 of that year, month index 10, which comes out as 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative values too, so the day within the era is never negative.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, leaving a count that divides evenly by 365. The last
    // term keeps the final day of an era in year 399.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from March: 0 is March, 11 is February. Five months from March on have 153 days,
    // which gives the factors here and in the day formula.
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(year + (*m <= 2));
}

// The inverse of CivilFromDays, with the same March-based year. For 2006-06-01 the month index is
// 3, the day of the year 92 (31 + 30 + 31), the day of the era 2283, and the result 13300. The day
// is simply added, so a day past the end of its month runs into the next month.
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // January and February belong to the March-based year that began the year before.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970

// Time as a directory entry packs it. The date holds years since 1980 from bit 9, the month from
// bit 5 and the day below; the time holds hours from bit 11, minutes from bit 5 and seconds
// halved. `tenths` counts units of 10 ms, 0 to 199, and carries the odd second that the halved
// seconds lose.
struct DosTime {
    uint16_t date = 0;
    uint16_t time = 0;
    uint8_t tenths = 0;
};

// Converts a count of 100 ns units since 1601 into the packed form. 2006-06-01 gives (26 << 9) |
// (6 << 5) | 1 = 0x34C1. The year field has seven bits, so times outside 1980 to 2107 are held at
// the first day or the last moment it can express.
DosTime DosFromFileTime(FILETIME ft) {
    uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    int64_t seconds = static_cast<int64_t>(ticks / 10'000'000) - kEpochDifference;
    // Rounds down, so a time before 1970 still leaves a positive rest: -1 second is day -1 with
    // 86399 seconds.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    int y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    DosTime t;
    if (y < 1980) return DosTime{(0 << 9) | (1 << 5) | 1, 0, 0};
    if (y > 2107)
        return DosTime{static_cast<uint16_t>((127 << 9) | (12 << 5) | 31), (23 << 11) | (59 << 5) | 29, 0};
    t.date = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
    auto h = static_cast<unsigned>(rest / 3600), mi = static_cast<unsigned>(rest / 60 % 60),
         s = static_cast<unsigned>(rest % 60);
    t.time = static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2));
    // For 7.25 seconds the time field keeps 3 (6 seconds) and this holds 100 + 25 = 125.
    t.tenths = static_cast<uint8_t>((s % 2) * 100 + (ticks / 100'000) % 100);
    return t;
}

// Date 0 stands for no date and gives a zero FILETIME. Month and day are clamped, so a damaged
// entry with month 0 or 15 still yields some time and DaysFromCivil gets a month it can handle.
// The result is exact to two seconds only.
FILETIME FileTimeFromDos(uint16_t date, uint16_t time) {
    if (date == 0) return FILETIME{0, 0};
    int y = 1980 + (date >> 9);
    unsigned m = std::clamp((date >> 5) & 15, 1, 12), d = std::clamp(date & 31, 1, 31);
    int64_t seconds =
        DaysFromCivil(y, m, d) * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    uint64_t ticks = static_cast<uint64_t>(seconds + kEpochDifference) * 10'000'000;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The clock used when the mount options bring none. Outside a kernel it starts from a fixed date,
// so without a scheduler it returns the same time on each call.
FILETIME DefaultClock() {
    uint64_t ticks = 0;
    if (nt::CurrentKernel()) {
        // The machine keeps no time zone: its local time is its system time.
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        ticks = static_cast<uint64_t>(now.QuadPart);
    } else {
        // 2006-06-01 00:00 plus the virtual time.
        int64_t seconds = DaysFromCivil(2006, 6, 1) * 86400;
        ticks = static_cast<uint64_t>(seconds + kEpochDifference) * 10'000'000;
        if (sim::Scheduler* s = sim::CurrentScheduler()) ticks += static_cast<uint64_t>(s->Now());
    }
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// ---------------------------------------------------------------- access kinds

using win32::AccessKinds;
using win32::KindsOf;

// A lock that threads of the simulated machine wait for in virtual time: a device call inside may pass
// control to another thread, so a host mutex cannot be held across it. Recursive for the owning thread.
class VolumeLock : public sim::Waitable {
  public:
    // Also signaled for the owner, so a wait by the thread that holds the lock would not block on
    // itself.
    bool IsSignaled(const sim::SimThread* t) const override { return owner_ == nullptr || owner_ == t; }
    // Runs as part of a satisfied wait, which is why Lock must not count the depth again after
    // waiting.
    void Acquire(sim::SimThread* t) override {
        owner_ = t;
        ++depth_;
    }
    std::string Describe() const override { return "FAT volume lock"; }

    // Takes the lock, or goes one level deeper if this thread already owns it. A caller that is no
    // simulated thread has nothing to wait with in virtual time, so it is only counted and goes on
    // at once.
    void Lock() {
        sim::SimThread* self = sim::CurrentThread();
        if (!self) {
            ++hostDepth_;
            return;
        }
        if (owner_ == self) {
            ++depth_;
            return;
        }
        // Waits again on any other wake reason, so returning from Lock on a simulated thread means
        // that the thread owns the lock.
        sim::Waitable* objects[] = {this};
        // A successful wait takes the lock itself.
        while (self->Owner().WaitForObjects(objects, false, sim::kInfinite, false, "FAT volume").reason !=
               sim::WakeReason::Signaled) {
        }
    }
    void Unlock() {
        if (!sim::CurrentThread()) {
            --hostDepth_;
            return;
        }
        // Only the outermost Unlock frees the lock. The owner has to be cleared before waiters are
        // notified, because IsSignaled would otherwise still refuse them.
        if (--depth_ == 0) {
            owner_ = nullptr;
            NotifyWaiters();
        }
    }

  private:
    sim::SimThread* owner_ = nullptr;
    int depth_ = 0;
    int hostDepth_ = 0;
};

// Holds the lock for a scope, including each early error return. It cannot be copied, since a
// second destructor would release a level that was never taken.
class LockGuard {
  public:
    explicit LockGuard(VolumeLock& lock) : lock_(lock) { lock_.Lock(); }
    ~LockGuard() { lock_.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    VolumeLock& lock_;
};

// Layout of the mounted volume, in sectors from its start: reserved sectors, the FAT copies, the
// fixed root directory, then the data clusters. ParseBootSector fills it and the rest of the code
// relies on its checks, for instance on divisors that are not zero.
struct Geometry {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t fatSectors = 0;
    uint32_t rootEntries = 0;
    uint32_t rootStart = 0;
    uint32_t rootSectors = 0;
    uint32_t dataStart = 0;
    uint32_t totalSectors = 0;
    uint32_t clusterCount = 0;
    uint32_t fatBits = 0;
    uint32_t clusterBytes = 0;
    uint32_t serialNumber = 0;
    bool extendedBoot = false;

    // Cluster numbers start at 2, so a volume of 2847 clusters uses 2 to 2848.
    uint32_t MaxCluster() const { return clusterCount + 1; }
    uint32_t EndOfChain() const { return fatBits == 12 ? 0xFFF : 0xFFFF; }
    // A range of values ends a chain, not only the one EndOfChain writes, because other systems
    // may write another value of that range.
    bool IsEnd(uint32_t v) const { return v >= (fatBits == 12 ? 0xFF8u : 0xFFF8u); }
    // The cluster must be 2 or more. With data starting at sector 33 and one sector per cluster,
    // cluster 5 lies at 33 + 3 = 36.
    ULONGLONG ClusterSector(uint32_t cluster) const {
        return dataStart + ULONGLONG{cluster - 2} * sectorsPerCluster;
    }
};

// A name a path can reach again: not empty, not a dot name, without a separator.
bool OpenableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos;
}

// Checks a boot sector the way a driver decides whether the volume is its own.
bool ParseBootSector(const uint8_t* sector, ULONG deviceSectorSize, ULONGLONG deviceSectors, Geometry* g) {
    // The buffer must hold at least 512 bytes, since the signature is read at offset 510. *g is
    // written only after all checks have passed. Example: 2880 sectors of 512 bytes, 1 reserved, 2
    // FATs of 9 sectors and 224 root entries put the root at sector 19 with 14 sectors and the
    // data at 33, leaving 2847 clusters of one sector.
    BiosParameterBlock bpb;
    std::memcpy(&bpb, sector, sizeof bpb);
    uint16_t signature;
    std::memcpy(&signature, sector + 510, 2);
    if (signature != kSectorSignature) return false;
    if (bpb.jump[0] != 0xEB && bpb.jump[0] != 0xE9) return false;
    // The volume's sector size must be the device's, because the cache and all device calls count
    // in device sectors.
    if (bpb.bytesPerSector != deviceSectorSize || !IsPowerOfTwo(bpb.bytesPerSector) ||
        bpb.bytesPerSector < 512 || bpb.bytesPerSector > 4096) {
        return false;
    }
    // A cluster may be at most 64 KiB. The power of two also rules out zero, by which the cluster
    // count is divided below.
    if (!IsPowerOfTwo(bpb.sectorsPerCluster) ||
        uint32_t{bpb.sectorsPerCluster} * bpb.bytesPerSector > 65536) {
        return false;
    }
    if (bpb.reservedSectors == 0 || bpb.numberOfFats == 0 || bpb.numberOfFats > 2) return false;
    if (bpb.rootEntries == 0 || bpb.sectorsPerFat == 0) return false;  // FAT32 has neither
    if (bpb.mediaDescriptor != 0xF0 && bpb.mediaDescriptor < 0xF8) return false;
    // The 32-bit total counts only when the 16-bit one is 0. A total larger than the device is
    // refused, because clusters near the end could not be reached.
    uint32_t total = bpb.totalSectors16 ? bpb.totalSectors16 : bpb.totalSectors32;
    if (total == 0 || total > deviceSectors) return false;
    Geometry r;
    r.bytesPerSector = bpb.bytesPerSector;
    r.sectorsPerCluster = bpb.sectorsPerCluster;
    r.reservedSectors = bpb.reservedSectors;
    r.fatCount = bpb.numberOfFats;
    r.fatSectors = bpb.sectorsPerFat;
    r.rootEntries = bpb.rootEntries;
    r.rootStart = r.reservedSectors + r.fatCount * r.fatSectors;
    // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, exactly 14 sectors of
    // 512.
    r.rootSectors = (r.rootEntries * 32 + r.bytesPerSector - 1) / r.bytesPerSector;
    r.dataStart = r.rootStart + r.rootSectors;
    r.totalSectors = total;
    if (r.dataStart >= total) return false;
    r.clusterCount = (total - r.dataStart) / r.sectorsPerCluster;
    if (r.clusterCount == 0 || r.clusterCount > kFat16MaxClusters) return false;
    // The number of clusters alone decides the width of the FAT entries; a type text in the boot
    // sector is not consulted.
    r.fatBits = r.clusterCount <= kFat12MaxClusters ? 12 : 16;
    // The FAT must have room for every cluster and for the two reserved entries at its start. For
    // 2847 clusters that is (2849 * 3 + 1) / 2 = 4274 bytes, and 9 sectors hold 4608. This keeps
    // the two bytes GetFat reads for the highest cluster inside the FAT.
    uint64_t fatBytesNeeded =
        r.fatBits == 12 ? (uint64_t{r.clusterCount + 2} * 3 + 1) / 2 : uint64_t{r.clusterCount + 2} * 2;
    if (uint64_t{r.fatSectors} * r.bytesPerSector < fatBytesNeeded) return false;
    r.clusterBytes = r.sectorsPerCluster * r.bytesPerSector;
    // Only with this signature do the serial number and the label field exist in the boot sector.
    // SetLabel looks at the flag before it writes the label there.
    r.extendedBoot = bpb.bootSignature == 0x29;
    r.serialNumber = r.extendedBoot ? bpb.volumeId : 0;
    *g = r;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the volume

struct OpenRecord {
    // Handed out from nextOpenId, so that Release removes exactly the record of the handle being
    // closed, even when two handles have equal access and sharing.
    uint64_t id;
    AccessKinds access;
    DWORD share;
};

// One open file, shared by its handles.
struct FileNode {
    // The volume's generation when the file was opened. Once the two differ, the node belongs to a
    // medium or mount that is gone and must not be written.
    uint64_t generation = 0;
    uint32_t parentCluster = 0;  // 0: the root directory
    // Sector and offset together identify the open file. A rename has to update them, since
    // StoreNode writes to this place without looking at the name.
    ULONGLONG entrySector = 0;   // where its short entry lies
    uint32_t entryOffset = 0;
    // Kept in step with the FAT: code that links or frees clusters of an open file changes this
    // vector too, because Transfer finds sectors through it alone.
    std::vector<uint32_t> chain;  // its clusters in order
    // Can be smaller than the chain holds. The slack after the end has undefined content until it
    // is zeroed by a write or a resize that goes past it.
    uint32_t size = 0;
    uint8_t attributes = 0;
    std::vector<OpenRecord> opens;
    // The last close removes the entry and frees the clusters. Set by the open flag or by Delete
    // on an open file.
    bool deleteOnClose = false;
    bool deletePending = false;  // DeleteFile on the open file: new opens are refused
    // Tells Flush and the last close to add the archive bit and stamp the write time. The writes
    // themselves store size and first cluster without a stamp.
    bool modified = false;
};

// State of one mounted volume. Its methods take no lock themselves: callers hold `lock` around
// them, and often around several in a row, so that a scanned listing is still true when it is
// used.
struct FatFileSystem::Volume : std::enable_shared_from_this<FatFileSystem::Volume> {
    std::shared_ptr<SectorDevice> device;
    FatMountOptions options;
    mutable VolumeLock lock;
    // False after Drop. Calls on paths then mount again through EnsureMounted, while open files
    // are not revived.
    bool mounted = false;
    uint64_t generation = 1;
    Geometry g;
    // Counted at mount and from then on changed only by SetFat, so allocations can refuse early
    // and GetSpace need not read the FAT.
    uint32_t freeClusters = 0;
    // Where the next search for free clusters begins. It is only a hint: Allocate checks each
    // entry and wraps around, so the value may lie past the last cluster.
    uint32_t nextFree = 2;
    uint64_t nextOpenId = 1;
    std::vector<std::shared_ptr<FileNode>> nodes;

    struct Line {
        std::vector<uint8_t> data;
        bool dirty = false;
    };
    // Ordered by sector number, which lets WriteBack join neighbouring dirty sectors into one
    // device call.
    std::map<ULONGLONG, Line> cache;
    // Number of dirty lines. MarkDirty, WriteBack and Drop must keep it exact, since TrimClean
    // subtracts it from the cache size and WriteBackIfFull compares it with the limit.
    size_t dirtyCount = 0;
    // Keeps the NTSTATUS that is lost when an error travels up as a Win32 code. MountNow reads it
    // to report why reading the FAT failed.
    NTSTATUS lastDeviceStatus = kStatusSuccess;

    // ------------------------------------------------ device and cache

    // A failure of the medium as the caller sees it. A changed medium drops everything: nothing cached
    // belongs to the medium now in the drive.
    DWORD DeviceError(NTSTATUS status) {
        lastDeviceStatus = status;
        // Drop also empties the node list, so code that iterates over nodes or holds a pointer
        // into the cache must not go on after this error.
        if (status == kStatusVerifyRequired) {
            Drop();
            return ERROR_MEDIA_CHANGED;
        }
        return win32::Win32ErrorFromStatus(status);
    }

    // Forgets the medium without writing anything; unwritten data is lost on purpose. Handles
    // still keep their FileNode alive, but the raised generation makes their next use fail with
    // ERROR_FILE_INVALID and makes Release leave the volume alone.
    void Drop() {
        cache.clear();
        dirtyCount = 0;
        nodes.clear();
        mounted = false;
        ++generation;
    }

    // Reads and checks the boot sector, then reads the whole FAT to count free clusters. The boot
    // sector is read straight from the device, because the cache needs the geometry for the size
    // of its lines.
    NTSTATUS MountNow() {
        std::vector<uint8_t> boot(device->BytesPerSector() ? device->BytesPerSector() : 512);
        if (boot.size() < 512) return kStatusUnrecognizedVolume;
        NTSTATUS status = device->ReadSectors(0, 1, boot.data());
        // The first read after a change of medium may only report the change, so it is tried a
        // second time before the mount gives up.
        if (status == kStatusVerifyRequired) status = device->ReadSectors(0, 1, boot.data());
        if (status < 0) return status;
        Geometry geometry;
        if (!ParseBootSector(boot.data(), device->BytesPerSector(), device->SectorCount(), &geometry)) {
            return kStatusUnrecognizedVolume;
        }
        // The geometry must be in place before the loop below, since GetFat takes the FAT's
        // position and entry width from it.
        g = geometry;
        mounted = true;
        // Count the free clusters once; allocations keep the count.
        freeClusters = 0;
        nextFree = 2;
        // Brings the FAT into the cache as a side effect. It stays there, because TrimClean spares
        // the sectors before the data area.
        for (uint32_t c = 2; c <= g.MaxCluster(); ++c) {
            uint32_t v = 0;
            // Reset for each entry, so that a failure without a device error is told from one with
            // a device status. The first is reported as an unrecognized volume.
            lastDeviceStatus = kStatusSuccess;
            if (GetFat(c, &v) != ERROR_SUCCESS) {
                NTSTATUS failure = lastDeviceStatus < 0 ? lastDeviceStatus : kStatusUnrecognizedVolume;
                Drop();
                return failure;
            }
            if (v == 0) ++freeClusters;
        }
        return kStatusSuccess;
    }

    // Called first by operations that work on a path or on the whole volume. A file handle does
    // not call it: after a remount its cluster chain would belong to another state of the volume.
    DWORD EnsureMounted() {
        if (mounted) return ERROR_SUCCESS;
        NTSTATUS status = MountNow();
        if (status == kStatusUnrecognizedVolume) return ERROR_UNRECOGNIZED_VOLUME;
        if (status < 0) return DeviceError(status);
        return ERROR_SUCCESS;
    }

    // The cached copy of a sector; read from the medium unless the caller overwrites all of it.
    DWORD Sector(ULONGLONG sector, bool whole, uint8_t** data) {
        // With `whole` a new line starts as zeros and not dirty, so the caller must fill it and
        // call MarkDirty. Use the returned pointer before the next call of Sector: that call may
        // trim this line if it is a data sector that is not dirty.
        auto it = cache.find(sector);
        if (it == cache.end()) {
            Line line;
            line.data.assign(g.bytesPerSector, 0);
            if (!whole) {
                NTSTATUS status = device->ReadSectors(sector, 1, line.data.data());
                if (status < 0) return DeviceError(status);
            }
            // Trimmed before the insertion, so the line just read cannot be the one thrown out.
            TrimClean();
            it = cache.emplace(sector, std::move(line)).first;
        }
        *data = it->second.data.data();
        return ERROR_SUCCESS;
    }

    // The sector must be in the cache, that is, come from a call of Sector just before; at()
    // throws otherwise. A line that is already dirty is not counted twice.
    void MarkDirty(ULONGLONG sector) {
        auto& line = cache.at(sector);
        if (!line.dirty) ++dirtyCount;
        line.dirty = true;
    }

    // Does nothing below 4096 clean lines (2 MiB with 512-byte sectors), then drops all clean data
    // sectors at once. Boot sector, FAT and root directory stay, since nearly every operation
    // needs them.
    void TrimClean() {
        if (cache.size() - dirtyCount < kCleanLimit) return;
        for (auto it = cache.begin(); it != cache.end();) {
            if (!it->second.dirty && it->first >= g.dataStart) {
                it = cache.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Writes the dirty sectors back in runs. Sectors stay dirty until the medium took them.
    NTSTATUS WriteBack() {
        // Walks the cache in ascending order and sends each run of neighbouring dirty sectors as
        // one call. Dirty sectors 10, 11, 12 and 20 give a write of 3 at 10 and one of 1 at 20. A
        // run ends at a gap, at a clean sector or after kMaxRun sectors.
        std::vector<uint8_t> run;
        auto it = cache.begin();
        while (it != cache.end()) {
            if (!it->second.dirty) {
                ++it;
                continue;
            }
            ULONGLONG first = it->first;
            auto end = it;
            ULONG count = 0;
            run.clear();
            while (end != cache.end() && end->second.dirty && end->first == first + count &&
                   count < kMaxRun) {
                run.insert(run.end(), end->second.data.begin(), end->second.data.end());
                ++count;
                ++end;
            }
            NTSTATUS status = device->WriteSectors(first, count, run.data());
            // Runs written before the failure are already marked as stored; this one and those
            // after it stay dirty for a later try. The raw status goes back, so the caller has to
            // pass it to DeviceError or drop the volume itself.
            if (status < 0) return status;
            for (auto w = it; w != end; ++w) w->second.dirty = false;
            dirtyCount -= count;
            it = end;
        }
        TrimClean();
        return kStatusSuccess;
    }

    // Called after operations that may have dirtied much, to bound the memory held by unwritten
    // data. The limit is in bytes, hence the multiplication.
    DWORD WriteBackIfFull() {
        if (dirtyCount * g.bytesPerSector < options.dirtyLimit) return ERROR_SUCCESS;
        NTSTATUS status = WriteBack();
        return status < 0 ? DeviceError(status) : ERROR_SUCCESS;
    }

    // Bytes of the FAT area, through the cache; a write goes to every FAT.
    DWORD FatBytes(uint32_t offset, uint8_t* bytes, uint32_t length, bool write) {
        // Reads use the first FAT only. Bytes go one at a time, because a 12-bit entry can lie
        // across two sectors: with 512-byte sectors cluster 341 has offset 341 + 170 = 511, the
        // last byte of one sector and the first of the next.
        for (uint32_t copy = 0; copy < (write ? g.fatCount : 1); ++copy) {
            for (uint32_t i = 0; i < length; ++i) {
                uint32_t at = offset + i;
                ULONGLONG sector = g.reservedSectors + copy * g.fatSectors + at / g.bytesPerSector;
                uint8_t* data = nullptr;
                if (DWORD error = Sector(sector, false, &data)) return error;
                if (write) {
                    data[at % g.bytesPerSector] = bytes[i];
                    MarkDirty(sector);
                } else {
                    bytes[i] = data[at % g.bytesPerSector];
                }
            }
        }
        return ERROR_SUCCESS;
    }

    // Reads one FAT entry. Two 12-bit entries share three bytes: cluster 2 starts at offset 3 and
    // takes the low 12 bits of its byte pair, cluster 3 starts at offset 4 and takes the high 12
    // bits. The caller makes sure that the cluster is within 2 to MaxCluster.
    DWORD GetFat(uint32_t cluster, uint32_t* value) {
        uint8_t b[2];
        if (g.fatBits == 16) {
            if (DWORD error = FatBytes(cluster * 2, b, 2, false)) return error;
            *value = b[0] | (b[1] << 8);
        } else {
            uint32_t offset = cluster + cluster / 2;
            if (DWORD error = FatBytes(offset, b, 2, false)) return error;
            uint32_t pair = b[0] | (b[1] << 8);
            *value = cluster & 1 ? pair >> 4 : pair & 0xFFF;
        }
        return ERROR_SUCCESS;
    }

    // Writes one FAT entry to all copies and keeps freeClusters true. The old value is read first,
    // because the count changes only when an entry goes from zero to non-zero or back; relinking a
    // used cluster leaves it alone.
    DWORD SetFat(uint32_t cluster, uint32_t value) {
        uint32_t old = 0;
        if (DWORD error = GetFat(cluster, &old)) return error;
        uint8_t b[2];
        uint32_t offset;
        if (g.fatBits == 16) {
            offset = cluster * 2;
            b[0] = static_cast<uint8_t>(value);
            b[1] = static_cast<uint8_t>(value >> 8);
        } else {
            offset = cluster + cluster / 2;
            if (DWORD error = FatBytes(offset, b, 2, false)) return error;
            uint32_t pair = b[0] | (b[1] << 8);
            // Keeps the four bits that belong to the neighbouring entry. Storing 0xABC for an odd
            // cluster over the pair 0x0005 gives 0xABC5.
            pair = cluster & 1 ? (pair & 0x000F) | ((value & 0xFFF) << 4) : (pair & 0xF000) | (value & 0xFFF);
            b[0] = static_cast<uint8_t>(pair);
            b[1] = static_cast<uint8_t>(pair >> 8);
        }
        if (DWORD error = FatBytes(offset, b, 2, true)) return error;
        if (old == 0 && value != 0) --freeClusters;
        if (old != 0 && value == 0) ++freeClusters;
        return ERROR_SUCCESS;
    }

    // The clusters of a chain; ERROR_FILE_CORRUPT for a chain that leaves the volume or loops.
    DWORD LoadChain(uint32_t first, std::vector<uint32_t>* chain) {
        // A first cluster of 0, as an empty file has, gives an empty chain and success. A zero
        // link inside a chain ends it the same way an end mark does.
        chain->clear();
        uint32_t c = first;
        while (c != 0 && !g.IsEnd(c)) {
            // The range check comes before GetFat, which would otherwise read outside the FAT. A
            // chain longer than the number of clusters must have visited one twice.
            if (c < 2 || c > g.MaxCluster() || chain->size() > g.clusterCount) return ERROR_FILE_CORRUPT;
            chain->push_back(c);
            if (DWORD error = GetFat(c, &c)) return error;
        }
        return ERROR_SUCCESS;
    }

    // Takes `count` free clusters, linked after `last` (0: a new chain). All or nothing.
    DWORD Allocate(uint32_t count, uint32_t last, std::vector<uint32_t>* taken) {
        // Works in two passes: the first only collects free clusters, the second links them. With
        // nextFree 5, cluster 5 in use and two wanted, it takes 6 and 7, links 6 to 7, ends the
        // chain at 7 and leaves nextFree at 8. If linking fails, `taken` still names the clusters,
        // which Extend uses to undo.
        taken->clear();
        if (count == 0) return ERROR_SUCCESS;
        if (count > freeClusters) return ERROR_DISK_FULL;
        uint32_t c = nextFree;
        // Looks at each cluster at most once, starting at the hint and wrapping to 2 after the
        // last.
        for (uint32_t scanned = 0; taken->size() < count && scanned < g.clusterCount; ++scanned) {
            if (c < 2 || c > g.MaxCluster()) c = 2;
            uint32_t v = 0;
            if (DWORD error = GetFat(c, &v)) return error;
            if (v == 0) taken->push_back(c);
            ++c;
        }
        if (taken->size() < count) return ERROR_DISK_FULL;
        nextFree = c;
        for (size_t i = 0; i < taken->size(); ++i) {
            uint32_t next = i + 1 < taken->size() ? (*taken)[i + 1] : g.EndOfChain();
            if (DWORD error = SetFat((*taken)[i], next)) return error;
        }
        // The old chain is tied to the new clusters last, so it never leads into a part that is
        // not linked yet.
        if (last) return SetFat(last, taken->front());
        return ERROR_SUCCESS;
    }

    // Frees chain[from] and all after it, then makes chain[from - 1] the end. With `from` 0 the
    // whole chain goes and there is no predecessor to mark. The vector is not changed; a caller
    // that keeps using it must shorten it.
    DWORD FreeChain(const std::vector<uint32_t>& chain, size_t from) {
        for (size_t i = from; i < chain.size(); ++i) {
            if (DWORD error = SetFat(chain[i], 0)) return error;
        }
        if (from > 0 && from <= chain.size()) return SetFat(chain[from - 1], g.EndOfChain());
        return ERROR_SUCCESS;
    }

    // Prepares a cluster for a directory. A zero first byte marks the end of a directory, so old
    // content left here would be taken for entries. `whole` avoids reading sectors that are
    // overwritten anyway.
    DWORD ZeroCluster(uint32_t cluster) {
        for (uint32_t i = 0; i < g.sectorsPerCluster; ++i) {
            ULONGLONG s = g.ClusterSector(cluster) + i;
            uint8_t* data = nullptr;
            if (DWORD error = Sector(s, true, &data)) return error;
            std::memset(data, 0, g.bytesPerSector);
            MarkDirty(s);
        }
        return ERROR_SUCCESS;
    }

    FILETIME Now() const { return options.clock ? options.clock() : DefaultClock(); }

    // ------------------------------------------------ directories

    struct Directory {
        uint32_t cluster = 0;  // 0: the root
        // Absolute sectors in slot order. This hides whether the directory is the fixed root area
        // or a cluster chain, so slot numbers work alike for both.
        std::vector<ULONGLONG> sectors;
        uint32_t EntryCount(const Geometry& g) const {
            return static_cast<uint32_t>(sectors.size() * g.bytesPerSector / 32);
        }
    };

    struct Item {
        std::string name;       // the long name, or the short one shown with its case flags
        std::string shortText;  // "NAME.EXT"
        // A copy from the time of the scan. For an open file the node is the authority on size and
        // attributes.
        DirEntry entry{};
        // RemoveEntry frees from here to shortSlot. Without a valid long name both are the same
        // slot.
        uint32_t firstSlot = 0;  // the first long-name slot, or the short slot
        uint32_t shortSlot = 0;
        bool IsDirectory() const { return entry.attributes & kAttrDirectory; }
        uint32_t Cluster() const { return entry.firstCluster; }
    };

    struct Listing {
        std::vector<Item> items;
        uint32_t endSlot = 0;  // the first slot of the unused tail
        std::optional<uint32_t> labelSlot;
        // Covers everything between the start and the end mark that is not deleted, also labels,
        // dot entries and stray long-name pieces that give no item. FreeSlots relies on it to
        // avoid overwriting them.
        std::vector<bool> used;  // slot in use
    };

    // Collects the directory's sectors. The root has a fixed place and no chain; any other
    // directory must own at least one cluster, so an empty chain is reported as damage.
    DWORD LoadDirectory(uint32_t cluster, Directory* dir) {
        dir->cluster = cluster;
        dir->sectors.clear();
        if (cluster == 0) {
            for (uint32_t i = 0; i < g.rootSectors; ++i) dir->sectors.push_back(g.rootStart + i);
            return ERROR_SUCCESS;
        }
        std::vector<uint32_t> chain;
        if (DWORD error = LoadChain(cluster, &chain)) return error;
        if (chain.empty()) return ERROR_FILE_CORRUPT;
        for (uint32_t c : chain) {
            for (uint32_t i = 0; i < g.sectorsPerCluster; ++i) dir->sectors.push_back(g.ClusterSector(c) + i);
        }
        return ERROR_SUCCESS;
    }

    // Turns a slot number into a sector and a byte offset. With 512-byte sectors there are 16
    // slots in each: slot 37 is the third sector of the directory at offset 160.
    DWORD SlotAddress(const Directory& dir, uint32_t slot, ULONGLONG* sector, uint32_t* offset) const {
        uint32_t perSector = g.bytesPerSector / 32;
        if (slot / perSector >= dir.sectors.size()) return ERROR_FILE_CORRUPT;
        *sector = dir.sectors[slot / perSector];
        *offset = slot % perSector * 32;
        return ERROR_SUCCESS;
    }

    DWORD ReadSlot(const Directory& dir, uint32_t slot, DirEntry* e) {
        ULONGLONG sector;
        uint32_t offset;
        if (DWORD error = SlotAddress(dir, slot, &sector, &offset)) return error;
        uint8_t* data = nullptr;
        if (DWORD error = Sector(sector, false, &data)) return error;
        std::memcpy(e, data + offset, 32);
        return ERROR_SUCCESS;
    }

    // Replaces one 32-byte entry at a known address. The sector is read first when it is not
    // cached, because its other entries must survive.
    DWORD WriteAt(ULONGLONG sector, uint32_t offset, const void* e) {
        uint8_t* data = nullptr;
        if (DWORD error = Sector(sector, false, &data)) return error;
        std::memcpy(data + offset, e, 32);
        MarkDirty(sector);
        return ERROR_SUCCESS;
    }

    DWORD WriteSlot(const Directory& dir, uint32_t slot, const void* e) {
        ULONGLONG sector;
        uint32_t offset;
        if (DWORD error = SlotAddress(dir, slot, &sector, &offset)) return error;
        return WriteAt(sector, offset, e);
    }

    // Reads the slots in order and joins long-name pieces with the short entry behind them. The
    // state is in `expected`: 0 with no name pending, n while piece n is awaited, -1 when all
    // pieces are in and the short entry has to come next.
    DWORD Scan(const Directory& dir, Listing* out) {
        out->items.clear();
        out->labelSlot.reset();
        uint32_t count = dir.EntryCount(g);
        out->used.assign(count, false);
        out->endSlot = count;
        std::u16string pieces;
        int expected = 0;  // the next long-name order awaited; 0: none pending
        uint8_t checksum = 0;
        uint32_t longStart = 0;
        for (uint32_t slot = 0; slot < count; ++slot) {
            DirEntry e;
            if (DWORD error = ReadSlot(dir, slot, &e)) return error;
            auto first = static_cast<uint8_t>(e.name[0]);
            // Slots after the end mark were never used and may contain anything, so they are not
            // read. They keep the value false in `used`.
            if (first == kSlotEnd) {
                out->endSlot = slot;
                break;
            }
            if (first == kSlotFree) {
                expected = 0;
                continue;
            }
            out->used[slot] = true;
            if ((e.attributes & 0x3F) == kAttrLongName) {
                LongNameEntry l;
                std::memcpy(&l, &e, 32);
                int order = l.order & 0x1F;
                // The last piece of a name is stored first and tells how many there are. Order 2
                // makes room for 26 characters and then piece 1 must follow. Such a piece restarts
                // the collection even in the middle of another name.
                if (l.order & kLongNameLast) {
                    pieces.assign(static_cast<size_t>(order) * kCharsPerLongEntry, u'\0');
                    expected = order;
                    checksum = l.checksum;
                    longStart = slot;
                } else if (expected == 0 || order != expected || l.checksum != checksum) {
                    // A gap in the order or another checksum drops the pending name. The file is
                    // then listed under its short name.
                    expected = 0;
                    continue;
                }
                // Order 0 would place the characters before the start of the buffer.
                if (order == 0) {
                    expected = 0;
                    continue;
                }
                char16_t* piece = pieces.data() + (order - 1) * kCharsPerLongEntry;
                for (int i = 0; i < 5; ++i) piece[i] = l.name1[i];
                for (int i = 0; i < 6; ++i) piece[5 + i] = l.name2[i];
                for (int i = 0; i < 2; ++i) piece[11 + i] = l.name3[i];
                expected = order - 1;
                if (expected == 0) expected = -1;  // complete: the short entry must follow
                continue;
            }
            // Tested after the long-name case, because long-name slots carry the label bit too. If
            // there are several labels, the last one found counts.
            if (e.attributes & kAttrVolumeLabel) {
                if (!(e.attributes & kAttrDirectory)) out->labelSlot = slot;
                expected = 0;
                continue;
            }
            Item item;
            item.entry = e;
            item.shortSlot = slot;
            item.firstSlot = slot;
            item.shortText = ShortNameText(e.name);
            bool dots = e.name[0] == '.';
            // The checksum ties the long name to its short entry. If a system that knows only
            // short names replaced the entry, the pieces before it no longer match and are
            // ignored.
            if (expected == -1 && ShortNameChecksum(e.name) == checksum && !dots) {
                // A name that does not fill its last piece ends with a zero followed by filler.
                // One that fills it exactly has no zero, and all characters count.
                size_t end = pieces.find(u'\0');
                if (end != std::u16string::npos) pieces.resize(end);
                item.name = NarrowFromWide(pieces);
                item.firstSlot = longStart;
            }
            // Reached for each entry without a usable long name, as item.name is still empty then.
            // It is also the way back from a long name that no path could express; the item then
            // owns only its short slot.
            if (!OpenableName(item.name)) {
                item.name = ShortNameText(e.name, e.caseFlags);
                item.firstSlot = slot;
            }
            expected = 0;
            // A damaged entry whose name could never be opened again stays where it is, unlisted.
            if (!dots && OpenableName(item.name)) out->items.push_back(std::move(item));
        }
        return ERROR_SUCCESS;
    }

    // Both names find a file, so "LONGNA~1.TXT" works beside the long form. The result points into
    // the listing and ends with the next Scan into it or assignment to it.
    static const Item* FindIn(const Listing& l, std::string_view name) {
        for (const auto& item : l.items) {
            if (SameName(item.name, name) || SameName(item.shortText, name)) return &item;
        }
        return nullptr;
    }

    // A path resolved to its directory and its entry.
    struct Place {
        Directory parent;
        Listing listing;
        std::string leaf;  // the last name as given
        // Null when the directory exists but the name does not, which is what creating calls need.
        // It points into `listing` above, so a copied Place would still refer to the listing of
        // its source.
        const Item* item = nullptr;
        bool isRoot = false;
    };

    // Walks the path from the root with one directory scan for each part. A missing directory on
    // the way is ERROR_PATH_NOT_FOUND, but a missing last part is a success with a null item, and
    // the caller decides what that means. For the root itself the listing stays empty.
    DWORD Resolve(const std::string& path, Place* p) {
        if (DWORD error = EnsureMounted()) return error;
        auto parts = win32::SplitDrivePath(path);
        for (auto& part : parts) {
            // Windows drops trailing dots and blanks of every name it is given.
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
            // Runs after the trimming: "notes.txt. " has become "notes.txt", while a part made
            // only of dots and blanks is empty now and refused.
            if (part.empty() || part.size() > kMaxLongName) return ERROR_INVALID_NAME;
        }
        if (DWORD error = LoadDirectory(0, &p->parent)) return error;
        if (parts.empty()) {
            p->isRoot = true;
            return ERROR_SUCCESS;
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            if (DWORD error = Scan(p->parent, &p->listing)) return error;
            const Item* item = FindIn(p->listing, parts[i]);
            if (i + 1 == parts.size()) {
                p->leaf = parts[i];
                p->item = item;
                return ERROR_SUCCESS;
            }
            if (!item || !item->IsDirectory()) return ERROR_PATH_NOT_FOUND;
            if (DWORD error = LoadDirectory(item->Cluster(), &p->parent)) return error;
        }
        return ERROR_SUCCESS;
    }

    // Finds `count` consecutive free slots, growing a subdirectory by a cluster when it is full.
    DWORD FreeSlots(Directory& dir, Listing& l, uint32_t count, uint32_t* first) {
        // Takes the first run that is long enough, counting deleted slots and the unused tail
        // alike. Neither `used` nor endSlot is changed for the slots found; AddEntry does that
        // after writing them.
        uint32_t total = dir.EntryCount(g);
        uint32_t run = 0;
        for (uint32_t slot = 0; slot < total; ++slot) {
            bool free = !l.used[slot];
            run = free ? run + 1 : 0;
            if (run == count) {
                *first = slot + 1 - count;
                return MarkEnd(dir, l, *first + count);
            }
        }
        // The root directory has a fixed size and cannot grow. ERROR_CANNOT_MAKE is also the
        // answer at the size limit.
        if (dir.cluster == 0 || total + g.clusterBytes / 32 > kMaxDirectoryEntries) return ERROR_CANNOT_MAKE;
        std::vector<uint32_t> chain, taken;
        if (DWORD error = LoadChain(dir.cluster, &chain)) return error;
        uint32_t perCluster = g.clusterBytes / 32;
        // Free slots at the end of the old directory are used first. With 3 slots wanted, 1 free
        // at the end and 128 per cluster, (3 - 1 + 127) / 128 = 1 cluster is added, and the run
        // starts in the last old slot.
        uint32_t clustersNeeded = (count - run + perCluster - 1) / perCluster;
        if (DWORD error = Allocate(clustersNeeded, chain.back(), &taken)) return error;
        for (uint32_t c : taken) {
            if (DWORD error = ZeroCluster(c)) return error;
            for (uint32_t i = 0; i < g.sectorsPerCluster; ++i) dir.sectors.push_back(g.ClusterSector(c) + i);
        }
        l.used.resize(dir.EntryCount(g), false);
        *first = total - run;
        // No MarkEnd is needed here, since the zeroed clusters already carry the end mark behind
        // the new slots.
        return ERROR_SUCCESS;
    }

    // Slots used from the unused tail must leave the tail's end mark behind them.
    DWORD MarkEnd(Directory& dir, Listing& l, uint32_t after) {
        // `after` is the first slot behind those to be filled. With the old mark in slot 5 and a
        // name taking 5 to 7, slot 8 must become the mark, or its old bytes would be read as an
        // entry. Nothing is needed when the new slots lie before the old mark or reach the
        // directory's last slot.
        if (after <= l.endSlot || after >= dir.EntryCount(g)) return ERROR_SUCCESS;
        DirEntry e;
        if (DWORD error = ReadSlot(dir, after, &e)) return error;
        if (e.name[0] == kSlotEnd) return ERROR_SUCCESS;
        DirEntry zero{};
        return WriteSlot(dir, after, &zero);
    }

    // Compares the 11 stored bytes, as short names must be unique in a directory. `ignoreSlot`
    // excludes the entry being renamed, so that it may keep its own short name.
    bool ShortNameTaken(const Listing& l, const char name[11], std::optional<uint32_t> ignoreSlot) const {
        for (const auto& item : l.items) {
            if (ignoreSlot && item.shortSlot == *ignoreSlot) continue;
            if (std::memcmp(item.entry.name, name, 11) == 0) return true;
        }
        return false;
    }

    // Writes the entries of a name: its long-name pieces (when it needs them) and the short entry made from
    // `entry`, whose name field is filled here. Returns the short slot's address.
    DWORD AddEntry(Directory& dir, Listing& l, const std::string& name, DirEntry entry,
                   std::optional<uint32_t> ignoreSlot, ULONGLONG* sector, uint32_t* offset) {
        // Chooses the short name first, as it decides how many slots are needed. A name that fits
        // and is unused takes one slot, with its case in the flags. Any other name gets a derived
        // short name and long-name slots in front.
        char shortName[11];
        uint8_t caseFlags = 0;
        bool needLong = true;
        if (FitsShortName(name, shortName, &caseFlags) && !ShortNameTaken(l, shortName, ignoreSlot)) {
            needLong = false;
        } else {
            bool lossy = false;
            MakeShortBasis(name, shortName, &lossy);
            caseFlags = 0;
            // A basis that lost characters always gets a numeric tail, even when it is unused. The
            // number counts up from 1 until the result is unique in this directory.
            if (lossy || ShortNameTaken(l, shortName, ignoreSlot)) {
                char basis[11];
                std::memcpy(basis, shortName, 11);
                uint32_t n = 1;
                for (;; ++n) {
                    // Each try starts from the untouched basis, because ApplyNumericTail
                    // overwrites characters in place.
                    std::memcpy(shortName, basis, 11);
                    ApplyNumericTail(shortName, n);
                    if (!ShortNameTaken(l, shortName, ignoreSlot)) break;
                    if (n >= 999999) return ERROR_CANNOT_MAKE;
                }
            }
        }
        std::u16string wide = WideFromNarrow(name);
        uint32_t pieces =
            needLong ? static_cast<uint32_t>((wide.size() + kCharsPerLongEntry - 1) / kCharsPerLongEntry) : 0;
        uint32_t first = 0;
        if (DWORD error = FreeSlots(dir, l, pieces + 1, &first)) return error;
        std::memcpy(entry.name, shortName, 11);
        entry.caseFlags = caseFlags;
        // Taken from the final short name, after any numeric tail, because Scan compares it with
        // the stored one.
        uint8_t sum = ShortNameChecksum(shortName);
        // A name of 20 characters needs (20 + 12) / 13 = 2 pieces, so 3 slots: piece 2 with the
        // mark for the last piece, piece 1, then the short entry.
        for (uint32_t i = 0; i < pieces; ++i) {
            uint32_t order = pieces - i;  // stored last piece first
            LongNameEntry le{};
            le.order = static_cast<uint8_t>(order | (i == 0 ? kLongNameLast : 0));
            le.attributes = kAttrLongName;
            le.checksum = sum;
            uint16_t units[kCharsPerLongEntry];
            for (int k = 0; k < kCharsPerLongEntry; ++k) {
                size_t at = (order - 1) * kCharsPerLongEntry + k;
                // After the name comes one zero and then 0xFFFF up to the end of the piece. A name
                // of exactly 13 characters fills its piece and gets neither.
                units[k] = at < wide.size() ? wide[at] : at == wide.size() ? 0x0000 : 0xFFFF;
            }
            // The 13 characters are stored in three fields of 5, 6 and 2 units, that is 10, 12 and
            // 4 bytes.
            std::memcpy(le.name1, units, 10);
            std::memcpy(le.name2, units + 5, 12);
            std::memcpy(le.name3, units + 11, 4);
            if (DWORD error = WriteSlot(dir, first + i, &le)) return error;
        }
        // The short entry is written after its long-name pieces, so an error among the pieces
        // leaves no file entry behind.
        if (DWORD error = WriteSlot(dir, first + pieces, &entry)) return error;
        // Keeps the slot map valid for further use of the same listing. The list of items is not
        // extended.
        for (uint32_t i = first; i <= first + pieces && i < l.used.size(); ++i) l.used[i] = true;
        l.endSlot = std::max(l.endSlot, first + pieces + 1);
        return SlotAddress(dir, first + pieces, sector, offset);
    }

    // Marks the long-name slots and the short one as deleted by their first byte only. The
    // clusters are left alone, which Rename depends on: the new entry already points at them.
    DWORD RemoveEntry(const Directory& dir, const Item& item) {
        for (uint32_t slot = item.firstSlot; slot <= item.shortSlot; ++slot) {
            DirEntry e;
            if (DWORD error = ReadSlot(dir, slot, &e)) return error;
            e.name[0] = static_cast<char>(kSlotFree);
            if (DWORD error = WriteSlot(dir, slot, &e)) return error;
        }
        return ERROR_SUCCESS;
    }

    // Sets write time and access date, and the creation time only for new entries. Access has a
    // date but no time of day in this format.
    void Stamp(DirEntry* e, bool created) {
        DosTime t = DosFromFileTime(Now());
        e->writeDate = e->accessDate = t.date;
        e->writeTime = t.time;
        if (created) {
            e->createDate = t.date;
            e->createTime = t.time;
            e->createTimeTenths = t.tenths;
        }
    }

    // ------------------------------------------------ open files

    std::shared_ptr<FileNode> NodeAt(ULONGLONG sector, uint32_t offset) {
        // Open files are matched by the address of their short entry, so opening the same file by
        // its long and its short name leads to one node.
        for (auto& n : nodes) {
            if (n->entrySector == sector && n->entryOffset == offset) return n;
        }
        return nullptr;
    }

    std::shared_ptr<FileNode> NodeOf(const Place& p) {
        ULONGLONG sector;
        uint32_t offset;
        // Null both when the path names nothing and when the file is not open. SlotAddress returns
        // an error code, so non-zero means no address.
        if (!p.item || SlotAddress(p.parent, p.item->shortSlot, &sector, &offset)) return nullptr;
        return NodeAt(sector, offset);
    }

    // The node's size, first cluster and attributes into its short entry.
    DWORD StoreNode(FileNode& n, bool stamp) {
        // Reads the entry and changes only what the node owns, so name, case flags and creation
        // time survive. An empty file stores first cluster 0. The change goes to the cache and not
        // yet to the medium.
        uint8_t* data = nullptr;
        if (DWORD error = Sector(n.entrySector, false, &data)) return error;
        DirEntry e;
        std::memcpy(&e, data + n.entryOffset, 32);
        e.fileSize = n.size;
        e.firstCluster = static_cast<uint16_t>(n.chain.empty() ? 0 : n.chain.front());
        e.attributes = n.attributes;
        if (stamp) Stamp(&e, false);
        std::memcpy(data + n.entryOffset, &e, 32);
        MarkDirty(n.entrySector);
        return ERROR_SUCCESS;
    }

    bool SharingAllows(const FileNode& n, AccessKinds access, DWORD share) const {
        // An open that asks for no kind of access conflicts with nobody.
        if (!access.Any()) return true;
        for (const auto& e : n.opens) {
            if (win32::SharingConflicts(access, share, e.access, e.share)) return false;
        }
        return true;
    }

    // Whether an open file lets its name be deleted or moved.
    static bool AllowsDelete(const FileNode& n) {
        // True only if each handle was opened with FILE_SHARE_DELETE. One without it blocks both
        // deletion and renaming.
        return std::all_of(n.opens.begin(), n.opens.end(),
                           [](const OpenRecord& r) { return r.share & FILE_SHARE_DELETE; });
    }

    // Sets the file's length: frees clusters past the end, or allocates and zeroes up to the new end. All
    // or nothing.
    DWORD Resize(FileNode& n, uint32_t newSize) {
        // Clusters needed, rounded up: 5000 bytes with 2048-byte clusters need 3, size 0 needs
        // none. It is computed in 64 bits, because the sum could pass the 32-bit range.
        uint64_t need = (uint64_t{newSize} + g.clusterBytes - 1) / g.clusterBytes;
        if (need < n.chain.size()) {
            if (DWORD error = FreeChain(n.chain, need)) return error;
            n.chain.resize(need);
            n.size = std::min(n.size, newSize);
        }
        if (newSize > n.size) {
            size_t before = n.chain.size();
            if (DWORD error = Extend(n, newSize)) return error;
            // One zero buffer of at most 64 KiB is written repeatedly, so a large extension needs
            // little extra memory here.
            std::vector<uint8_t> zeros(std::min<uint32_t>(newSize - n.size, 64 * 1024), 0);
            // Starts at the old size and not at the first new cluster, because the rest of the old
            // last cluster may hold bytes of former data.
            for (uint32_t at = n.size; at < newSize;) {
                uint32_t part = std::min<uint32_t>(newSize - at, static_cast<uint32_t>(zeros.size()));
                if (DWORD error = Transfer(n, at, zeros.data(), part, true)) {
                    if (n.chain.size() > before) {
                        FreeChain(n.chain, before);
                        n.chain.resize(before);
                    }
                    return error;
                }
                at += part;
            }
        }
        // The size is set only when the zeros are in place, so an error on the way leaves the old
        // size in the node.
        n.size = newSize;
        n.modified = true;
        return StoreNode(n, false);
    }

    // Makes the chain long enough for `end` bytes, all or nothing.
    DWORD Extend(FileNode& n, uint64_t end) {
        // The entry's size field has 32 bits, so a file can be at most 4 GiB minus one byte.
        if (end > 0xFFFFFFFFull) return ERROR_DISK_FULL;
        uint64_t need = (end + g.clusterBytes - 1) / g.clusterBytes;
        if (need <= n.chain.size()) return ERROR_SUCCESS;
        std::vector<uint32_t> taken;
        auto count = static_cast<uint32_t>(need - n.chain.size());
        // Refuses before touching the FAT when the space is known to be missing. n.size is not
        // changed by this method; the caller sets it after the data is in.
        if (count > freeClusters) return ERROR_DISK_FULL;
        DWORD error = Allocate(count, n.chain.empty() ? 0 : n.chain.back(), &taken);
        if (error != ERROR_SUCCESS) {
            // `taken` may mix clusters already linked with some still free. Both can pass through
            // SetFat, since storing 0 over 0 leaves the free count unchanged.
            for (uint32_t c : taken) SetFat(c, 0);
            if (!n.chain.empty()) SetFat(n.chain.back(), g.EndOfChain());
            return error;
        }
        n.chain.insert(n.chain.end(), taken.begin(), taken.end());
        return ERROR_SUCCESS;
    }

    // Moves bytes between a caller's buffer and the file's clusters, within the chain. Whole sectors that
    // nobody cached are read straight into the caller's buffer.
    DWORD Transfer(FileNode& n, uint64_t offset, uint8_t* buffer, uint32_t length, bool write) {
        // Goes sector by sector and ignores n.size, so callers clamp reads to it and extend the
        // chain before writes. Offset 5000 with 2048-byte clusters and 512-byte sectors is chain
        // index 2, byte 904 of it, second sector, byte 392, so the first part is at most 120
        // bytes.
        uint32_t done = 0;
        while (done < length) {
            uint64_t at = offset + done;
            uint64_t index = at / g.clusterBytes;
            if (index >= n.chain.size()) return ERROR_FILE_CORRUPT;
            uint32_t inCluster = static_cast<uint32_t>(at % g.clusterBytes);
            ULONGLONG sector = g.ClusterSector(n.chain[index]) + inCluster / g.bytesPerSector;
            uint32_t inSector = inCluster % g.bytesPerSector;
            uint32_t part = std::min(length - done, g.bytesPerSector - inSector);
            bool whole = inSector == 0 && part == g.bytesPerSector;
            // The direct read is allowed only for sectors not in the cache, because a cached copy
            // may be newer than the medium. These sectors are not added to the cache, so large
            // reads do not crowd it.
            if (!write && whole && !cache.count(sector)) {
                // A run of uncached whole sectors within this cluster.
                uint32_t sectors = 1;
                uint32_t left = (g.clusterBytes - inCluster) / g.bytesPerSector;
                // The run ends at the cluster's end, because the next cluster of the file may lie
                // elsewhere, at the last whole sector the buffer can take, or at a cached sector.
                while (sectors < left && (length - done) >= (sectors + 1) * g.bytesPerSector &&
                       !cache.count(sector + sectors)) {
                    ++sectors;
                }
                NTSTATUS status = device->ReadSectors(sector, sectors, buffer + done);
                if (status < 0) return DeviceError(status);
                done += sectors * g.bytesPerSector;
                continue;
            }
            uint8_t* data = nullptr;
            // Reading the old content is skipped only when a write covers the whole sector; a
            // partial write needs the bytes around it.
            if (DWORD error = Sector(sector, write && whole, &data)) return error;
            if (write) {
                std::memcpy(data + inSector, buffer + done, part);
                MarkDirty(sector);
            } else {
                std::memcpy(buffer + done, data + inSector, part);
            }
            done += part;
        }
        return ERROR_SUCCESS;
    }

    DWORD DeleteNow(const Place& p) {
        // The chain is loaded before anything changes, so a damaged chain leaves the entry in
        // place. The entry goes before the clusters, so no listed file points at clusters already
        // free. The item must exist and must not be open.
        std::vector<uint32_t> chain;
        if (DWORD error = LoadChain(p.item->Cluster(), &chain)) return error;
        if (DWORD error = RemoveEntry(p.parent, *p.item)) return error;
        return FreeChain(chain, 0);
    }

    void Release(const std::shared_ptr<FileNode>& n, uint64_t openId) {
        // The node is from an earlier mount. Its address and chain mean nothing on the present
        // one, so nothing is written or freed.
        if (n->generation != generation) return;
        auto& opens = n->opens;
        opens.erase(
            std::remove_if(opens.begin(), opens.end(), [&](const OpenRecord& r) { return r.id == openId; }),
            opens.end());
        // Other handles still use the node; deletion and the final stamp wait for the last of
        // them.
        if (!opens.empty()) return;
        nodes.erase(std::remove(nodes.begin(), nodes.end(), n), nodes.end());
        if (n->deleteOnClose) {
            // Find the entry again by its address: the name may have moved since.
            uint8_t* data = nullptr;
            if (Sector(n->entrySector, false, &data)) return;
            DirEntry e;
            std::memcpy(&e, data + n->entryOffset, 32);
            Directory dir;
            Listing l;
            if (LoadDirectory(n->parentCluster, &dir) || Scan(dir, &l)) return;
            // The node knows only its short slot. The scan gives the matching item and with it the
            // long-name slots that must go too.
            for (const auto& item : l.items) {
                ULONGLONG s;
                uint32_t o;
                if (!SlotAddress(dir, item.shortSlot, &s, &o) && s == n->entrySector && o == n->entryOffset) {
                    // Clusters are freed only if the entry could be removed, and from the node's
                    // chain, which is current for an open file.
                    if (!RemoveEntry(dir, item)) FreeChain(n->chain, 0);
                    break;
                }
            }
        } else if (n->modified) {
            // The last close of a changed file sets the archive bit and the write time. The entry
            // stays in the cache until the next write-back.
            n->attributes |= kAttrArchive;
            StoreNode(*n, true);
        }
    }
};

// ---------------------------------------------------------------- a file handle

namespace {

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

// Lets a method set the thread's last error and return FALSE in one statement.
BOOL FailWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Masks the lowest bit of hEvent, which Win32 callers may set to keep the completion away from a
// completion port; it is not part of the handle.
HANDLE EventOf(const OVERLAPPED* overlapped) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}

// The completion sets the caller's event itself, as the I/O manager does.
void SignalEvent(HANDLE h) {
    if (win32::Process* p = win32::CurrentProcess()) {
        if (auto event = p->Handles().GetAs<win32::EventObject>(h)) event->Set();
    }
}

// One open of a file. Position, access and mode belong to this object; size, chain and attributes
// are in the shared node, so a write through one handle is seen at once by the others. It holds
// the volume too, which therefore lives as long as any open file.
class FatFile : public win32::FileObject {
  public:
    FatFile(std::shared_ptr<FatFileSystem::Volume> volume, std::shared_ptr<FileNode> node, AccessKinds access,
            bool overlappedMode, uint64_t openId)
        : volume_(std::move(volume)),
          node_(std::move(node)),
          access_(access),
          overlappedMode_(overlappedMode),
          openId_(openId) {}
    ~FatFile() override { Close(); }

    // Closing the last handle releases the file even if something still refers to the object. The
    // destructor calls Close as well, and closed_ makes the second call do nothing.
    void OnLastHandleClosed() override { Close(); }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        return Io(false, static_cast<uint8_t*>(buffer), length, transferred, overlapped);
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        // Io has one buffer parameter for both directions. The write path only reads from it, so
        // dropping const here changes nothing for the caller.
        return Io(true, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, transferred, overlapped);
    }

    BOOL Flush() override {
        LockGuard guard(volume_->lock);
        if (DWORD error = Usable()) return FailWith(error);
        if (!access_.write) return FailWith(ERROR_ACCESS_DENIED);
        // The entry must be updated before the write-back, or the medium would get the data
        // without the new time and archive bit.
        if (node_->modified) {
            node_->attributes |= kAttrArchive;
            if (DWORD error = volume_->StoreNode(*node_, true)) return FailWith(error);
        }
        // Writes all dirty sectors of the volume, not just this file's, because its data depends
        // on FAT and directory sectors as well.
        NTSTATUS status = volume_->WriteBack();
        if (status < 0) return FailWith(volume_->DeviceError(status));
        return TRUE;
    }

    BOOL GetSize(uint64_t* size) override {
        LockGuard guard(volume_->lock);
        if (DWORD error = Usable()) return FailWith(error);
        *size = node_->size;
        return TRUE;
    }

    // Moves the position without touching the file. A position past the end is allowed: a later
    // write fills the gap with zeros and SetEnd extends the file to it. A negative target fails
    // and leaves the position as it was.
    BOOL Seek(int64_t distance, DWORD method, uint64_t* newPosition) override {
        LockGuard guard(volume_->lock);
        if (DWORD error = Usable()) return FailWith(error);
        int64_t base = 0;
        if (method == FILE_CURRENT) {
            base = static_cast<int64_t>(position_);
        } else if (method == FILE_END) {
            base = node_->size;
        } else if (method != FILE_BEGIN) {
            return FailWith(ERROR_INVALID_PARAMETER);
        }
        int64_t target = base + distance;
        if (target < 0) return FailWith(ERROR_NEGATIVE_SEEK);
        position_ = static_cast<uint64_t>(target);
        if (newPosition) *newPosition = position_;
        return TRUE;
    }

    BOOL SetEnd() override {
        LockGuard guard(volume_->lock);
        if (DWORD error = Usable()) return FailWith(error);
        if (!access_.write) return FailWith(ERROR_ACCESS_DENIED);
        // Checked before the cast to 32 bits, which would otherwise turn a position of 4 GiB into
        // 0 and empty the file.
        if (position_ > 0xFFFFFFFFull) return FailWith(ERROR_DISK_FULL);
        if (DWORD error = volume_->Resize(*node_, static_cast<uint32_t>(position_))) return FailWith(error);
        if (DWORD error = volume_->WriteBackIfFull()) return FailWith(error);
        return TRUE;
    }

  private:
    // To be called with the lock held, before the node is used. A handle from before a medium
    // change stays invalid for good; the file has to be opened again.
    DWORD Usable() const {
        if (closed_) return ERROR_INVALID_HANDLE;
        if (node_->generation != volume_->generation) return ERROR_FILE_INVALID;
        return ERROR_SUCCESS;
    }

    // Common path of Read and Write. It always finishes within the call, also for overlapped
    // handles, so ERROR_IO_PENDING never comes from here. The count is set to 0 first, so that it
    // is valid on each failure.
    BOOL Io(bool write, uint8_t* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) {
        LockGuard guard(volume_->lock);
        if (transferred) *transferred = 0;
        DWORD error = Usable();
        if (!error && (write ? !access_.write : !access_.read)) error = ERROR_ACCESS_DENIED;
        // An OVERLAPPED gives the offset even on a handle opened without the overlapped flag;
        // otherwise the handle's own position counts.
        uint64_t offset =
            overlapped ? (uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : position_;
        DWORD bytes = 0;
        bool endOfFile = false;
        if (!error && write) {
            error = WriteAt(offset, buffer, length);
            if (!error) bytes = length;
        } else if (!error) {
            uint64_t size = node_->size;
            // Reads stop at the file's size: with size 1000, offset 900 and length 200, 100 bytes
            // are read.
            bytes = offset >= size ? 0 : static_cast<DWORD>(std::min<uint64_t>(length, size - offset));
            if (bytes) error = volume_->Transfer(*node_, offset, buffer, bytes, false);
            if (error) bytes = 0;
            // Only a read with an OVERLAPPED reports the end as an error. Without one, the read
            // succeeds with 0 bytes, which is how Win32 callers see the end of a file.
            endOfFile = !error && overlapped && length > 0 && bytes == 0;
        }
        if (error) {
            if (overlapped)
                overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(kStatusUnsuccessful));
            return FailWith(error);
        }
        // An ordinary handle moves on from the offset used, also when that came from an
        // OVERLAPPED. An overlapped handle has no moving position.
        if (!overlappedMode_) position_ = offset + bytes;
        if (transferred) *transferred = bytes;
        // Status and byte count are left where GetOverlappedResult looks for them.
        if (overlapped) {
            overlapped->Internal =
                static_cast<ULONG_PTR>(static_cast<ULONG>(endOfFile ? kStatusEndOfFile : kStatusSuccess));
            overlapped->InternalHigh = bytes;
        }
        if (endOfFile) return FailWith(ERROR_HANDLE_EOF);
        if (overlapped && EventOf(overlapped)) SignalEvent(EventOf(overlapped));
        return TRUE;
    }

    // Writes all of it or nothing: the clusters are taken first, a gap before the offset reads as zeros.
    DWORD WriteAt(uint64_t offset, uint8_t* buffer, DWORD length) {
        // A write of no bytes succeeds without extending the file, even past its end.
        if (length == 0) return ERROR_SUCCESS;
        FileNode& n = *node_;
        uint64_t end = offset + length;
        if (end > 0xFFFFFFFFull) return ERROR_DISK_FULL;
        size_t before = n.chain.size();
        if (DWORD error = volume_->Extend(n, end)) return error;
        DWORD error = ERROR_SUCCESS;
        // With size 1000, a write of 500 bytes at 3000 and 2048-byte clusters, Extend makes the
        // chain 2 clusters long, 2000 zero bytes go to 1000 to 2999, then the data follows and the
        // size becomes 3500.
        if (offset > n.size) {
            std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(offset - n.size, 64 * 1024)),
                                       0);
            for (uint64_t at = n.size; at < offset && !error;) {
                auto part = static_cast<uint32_t>(std::min<uint64_t>(offset - at, zeros.size()));
                error = volume_->Transfer(n, at, zeros.data(), part, true);
                at += part;
            }
        }
        if (!error) error = volume_->Transfer(n, offset, buffer, length, true);
        if (error) {
            // Give back what this call took; the file keeps its old length.
            if (n.chain.size() > before) {
                volume_->FreeChain(n.chain, before);
                n.chain.resize(before);
            }
            return error;
        }
        // A write inside the file leaves its size alone. The size grows only after the data is in
        // place, so a failed transfer does not show.
        n.size = std::max<uint32_t>(n.size, static_cast<uint32_t>(end));
        n.modified = true;
        // Puts the new size and first cluster into the directory entry at once, so listings and
        // renames that read the entry see them. The time stamp waits for Flush or the last close.
        if (DWORD e = volume_->StoreNode(n, false)) return e;
        return volume_->WriteBackIfFull();
    }

    void Close() {
        if (closed_) return;
        // Set before the lock is requested, as taking it can pass control to another thread; a
        // second Close then returns at once and the handle is released only once.
        closed_ = true;
        LockGuard guard(volume_->lock);
        volume_->Release(node_, openId_);
    }

    std::shared_ptr<FatFileSystem::Volume> volume_;
    std::shared_ptr<FileNode> node_;
    AccessKinds access_;
    bool overlappedMode_;
    uint64_t openId_;
    uint64_t position_ = 0;
    bool closed_ = false;
};

// Stores the Win32 code for the caller and turns it into the bool the drive interface returns.
bool Done(DWORD result, DWORD* error) {
    *error = result;
    return result == ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- the drive interface

FatFileSystem::FatFileSystem(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}
FatFileSystem::~FatFileSystem() = default;

// Needs no lock: MountFat sets the options before the volume is shared, and nothing here changes
// them later.
UINT FatFileSystem::DriveType() const { return volume_->options.driveType; }

// Checks everything that can be refused before it changes the volume: disposition, path,
// attributes, sharing. Directories and the root cannot be opened here. An existing file joins its
// node or gets a new one; a missing one gets a directory entry but no cluster yet.
std::shared_ptr<win32::FileObject> FatFileSystem::Open(const std::string& path, DWORD access, DWORD share,
                                                       DWORD disposition, DWORD flagsAndAttributes,
                                                       DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    // The five dispositions are consecutive numbers from CREATE_NEW to TRUNCATE_EXISTING, so a
    // range check is enough.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return nullptr;
    if (p.isRoot || (p.item && p.item->IsDirectory())) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    AccessKinds kinds = KindsOf(access);
    bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    DWORD success = ERROR_SUCCESS;
    std::shared_ptr<FileNode> node;
    if (p.item) {
        const DirEntry& e = p.item->entry;
        if (disposition == CREATE_NEW) {
            *error = ERROR_FILE_EXISTS;
            return nullptr;
        }
        if (disposition == TRUNCATE_EXISTING && !kinds.write) {
            *error = ERROR_INVALID_PARAMETER;
            return nullptr;
        }
        bool readOnly = e.attributes & kAttrReadOnly;
        // A read-only file may be opened for reading only: writing, deleting and both kinds of
        // truncation are refused.
        if (readOnly && (kinds.write || kinds.remove || truncate || deleteOnClose)) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        // Overwriting a hidden or system file must say so, as on Windows.
        if (disposition == CREATE_ALWAYS &&
            (e.attributes & (kAttrHidden | kAttrSystem) & ~flagsAndAttributes)) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        node = v.NodeOf(p);
        if (node && node->deletePending) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        // The new open has to agree with each handle already on the file, in both directions of
        // access and sharing.
        if (node && !v.SharingAllows(*node, kinds, share)) {
            *error = ERROR_SHARING_VIOLATION;
            return nullptr;
        }
        // First open of this file. No node exists, so the entry found by the scan is current and
        // the node is built from it.
        if (!node) {
            node = std::make_shared<FileNode>();
            node->generation = v.generation;
            node->parentCluster = p.parent.cluster;
            if ((*error = v.SlotAddress(p.parent, p.item->shortSlot, &node->entrySector, &node->entryOffset)))
                return nullptr;
            if ((*error = v.LoadChain(e.firstCluster, &node->chain))) return nullptr;
            node->size = e.fileSize;
            node->attributes = e.attributes;
            // A size beyond the chain is a damaged entry: only what the chain holds can be read.
            uint64_t held = uint64_t{node->chain.size()} * v.g.clusterBytes;
            // An entry claiming 10000 bytes with a chain of two 2048-byte clusters is opened with
            // size 4096.
            if (node->size > held) node->size = static_cast<uint32_t>(held);
        }
        if (truncate) {
            // Attributes are changed before Resize, because Resize stores the node's entry and so
            // writes both in one step.
            if (disposition == CREATE_ALWAYS) {
                node->attributes = static_cast<uint8_t>(node->attributes | kAttrArchive |
                                                        (flagsAndAttributes & kStoredAttributes));
            }
            if ((*error = v.Resize(*node, 0))) return nullptr;
            node->modified = true;
        }
        // The open succeeds all the same; CreateFile reports through this code that the file was
        // already there.
        if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) success = ERROR_ALREADY_EXISTS;
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        std::string name;
        if ((*error = CleanLongName(p.leaf, &name))) return nullptr;
        // First cluster and size stay 0 until the first write. The new handle can write even if
        // the read-only attribute is given, because that attribute is checked only for files that
        // already exist.
        DirEntry e{};
        e.attributes = static_cast<uint8_t>((flagsAndAttributes & kStoredAttributes) | kAttrArchive);
        v.Stamp(&e, true);
        node = std::make_shared<FileNode>();
        node->generation = v.generation;
        node->parentCluster = p.parent.cluster;
        node->attributes = e.attributes;
        if ((*error = v.AddEntry(p.parent, p.listing, name, e, std::nullopt, &node->entrySector,
                                 &node->entryOffset))) {
            return nullptr;
        }
    }
    // The node enters the list only now, when nothing can fail any more, so no error leaves a node
    // there without an open record.
    if (std::find(v.nodes.begin(), v.nodes.end(), node) == v.nodes.end()) v.nodes.push_back(node);
    uint64_t openId = v.nextOpenId++;
    node->opens.push_back({openId, kinds, share});
    // The flag belongs to the file and not to the handle: the file goes when the last handle
    // closes, whichever that is.
    if (deleteOnClose) node->deleteOnClose = true;
    *error = success;
    return std::make_shared<FatFile>(volume_, node, kinds, flagsAndAttributes & FILE_FLAG_OVERLAPPED, openId);
}

DWORD FatFileSystem::GetAttributes(const std::string& path, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume::Place p;
    if ((*error = volume_->Resolve(path, &p))) return INVALID_FILE_ATTRIBUTES;
    if (p.isRoot) return FILE_ATTRIBUTE_DIRECTORY;
    if (!p.item) {
        *error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    // For an open file the node's attributes count; they can be ahead of the entry.
    auto node = volume_->NodeOf(p);
    return (node ? node->attributes : p.item->entry.attributes) &
           (kStoredAttributes | FILE_ATTRIBUTE_DIRECTORY);
}

bool FatFileSystem::SetAttributes(const std::string& path, DWORD attributes, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return false;
    if (p.isRoot) return Done(ERROR_ACCESS_DENIED, error);
    if (!p.item) return Done(ERROR_FILE_NOT_FOUND, error);
    // The directory bit is taken over from the entry, whatever the caller passes.
    auto value =
        static_cast<uint8_t>((attributes & kStoredAttributes) | (p.item->entry.attributes & kAttrDirectory));
    // An open file must be changed through its node. Changing the entry alone would be undone by
    // the next StoreNode.
    if (auto node = v.NodeOf(p)) {
        node->attributes = value;
        return Done(v.StoreNode(*node, false), error);
    }
    DirEntry e = p.item->entry;
    e.attributes = value;
    return Done(v.WriteSlot(p.parent, p.item->shortSlot, &e), error);
}

bool FatFileSystem::Delete(const std::string& path, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return false;
    if (p.isRoot) return Done(ERROR_ACCESS_DENIED, error);
    if (!p.item) return Done(ERROR_FILE_NOT_FOUND, error);
    // Directories go through RemoveDir, and a read-only file must lose that attribute first.
    if (p.item->IsDirectory() || (p.item->entry.attributes & kAttrReadOnly))
        return Done(ERROR_ACCESS_DENIED, error);
    if (auto node = v.NodeOf(p)) {
        // An open file goes when its last handle closes, if every handle lets it.
        if (!Volume::AllowsDelete(*node)) return Done(ERROR_SHARING_VIOLATION, error);
        // deletePending refuses new opens from now on; the existing handles go on working until
        // they are closed.
        node->deleteOnClose = node->deletePending = true;
        return Done(ERROR_SUCCESS, error);
    }
    // Nobody has the file open, so entry and clusters can go at once.
    return Done(v.DeleteNow(p), error);
}

// Builds the new directory completely in its own cluster and enters it in the parent last, so the
// parent never lists a directory without its dot entries. On an error the cluster goes back
// through `undo`.
bool FatFileSystem::CreateDir(const std::string& path, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return false;
    // A file of that name is as much in the way as a directory.
    if (p.isRoot || p.item) return Done(p.isRoot ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS, error);
    std::string name;
    if ((*error = CleanLongName(p.leaf, &name))) return false;
    std::vector<uint32_t> taken;
    if ((*error = v.Allocate(1, 0, &taken))) return false;
    uint32_t cluster = taken.front();
    auto undo = [&](DWORD e) {
        v.SetFat(cluster, 0);
        *error = e;
        return false;
    };
    if (DWORD e = v.ZeroCluster(cluster)) return undo(e);
    DirEntry entry{};
    entry.attributes = kAttrDirectory;
    v.Stamp(&entry, true);
    entry.firstCluster = static_cast<uint16_t>(cluster);
    // Both dot entries copy attributes and times of the new directory. Rename relies on ".." being
    // in slot 1, right after ".".
    DirEntry dot = entry, dotdot = entry;
    std::memcpy(dot.name, ".          ", 11);
    std::memcpy(dotdot.name, "..         ", 11);
    // Cluster 0 stands for the root, which has no cluster of its own. The same value is used for
    // Directory::cluster.
    dotdot.firstCluster = static_cast<uint16_t>(p.parent.cluster);
    ULONGLONG first = v.g.ClusterSector(cluster);
    if (DWORD e = v.WriteAt(first, 0, &dot)) return undo(e);
    if (DWORD e = v.WriteAt(first, 32, &dotdot)) return undo(e);
    ULONGLONG sector;
    uint32_t offset;
    if (DWORD e = v.AddEntry(p.parent, p.listing, name, entry, std::nullopt, &sector, &offset))
        return undo(e);
    return Done(ERROR_SUCCESS, error);
}

bool FatFileSystem::RemoveDir(const std::string& path, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return false;
    if (p.isRoot) return Done(ERROR_ACCESS_DENIED, error);
    if (!p.item) return Done(ERROR_FILE_NOT_FOUND, error);
    if (!p.item->IsDirectory()) return Done(ERROR_DIRECTORY, error);
    if (p.item->entry.attributes & kAttrReadOnly) return Done(ERROR_ACCESS_DENIED, error);
    Volume::Directory dir;
    Volume::Listing l;
    if ((*error = v.LoadDirectory(p.item->Cluster(), &dir)) || (*error = v.Scan(dir, &l))) return false;
    // Scan does not list the dot entries, so an empty list means that the directory can go.
    if (!l.items.empty()) return Done(ERROR_DIR_NOT_EMPTY, error);
    return Done(v.DeleteNow(p), error);
}

// Moves a name, not data: a new entry with the same first cluster is written, then the old one is
// deleted. An existing target is never replaced.
bool FatFileSystem::Rename(const std::string& from, const std::string& to, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place src, dst;
    if ((*error = v.Resolve(from, &src))) return false;
    if (src.isRoot) return Done(ERROR_ACCESS_DENIED, error);
    if (!src.item) return Done(ERROR_FILE_NOT_FOUND, error);
    // A copy, since it is needed until the end and src.item only points into a listing.
    Volume::Item item = *src.item;
    if ((*error = v.Resolve(to, &dst))) return false;
    if (dst.isRoot) return Done(ERROR_ACCESS_DENIED, error);
    bool sameDirectory = dst.parent.cluster == src.parent.cluster;
    // The target may be the source itself, as when only the case of a name changes. Any other
    // existing entry blocks the rename.
    if (dst.item && !(sameDirectory && dst.item->shortSlot == item.shortSlot))
        return Done(ERROR_ALREADY_EXISTS, error);
    std::string name;
    if ((*error = CleanLongName(dst.leaf, &name))) return false;
    auto node = v.NodeOf(src);
    if (node && !Volume::AllowsDelete(*node)) return Done(ERROR_SHARING_VIOLATION, error);
    if (item.IsDirectory()) {
        // A directory cannot move below itself.
        for (uint32_t c = dst.parent.cluster; c != 0;) {
            if (c == item.Cluster()) return Done(ERROR_ACCESS_DENIED, error);
            DirEntry dotdot;
            Volume::Directory d;
            if ((*error = v.LoadDirectory(c, &d)) || (*error = v.ReadSlot(d, 1, &dotdot))) return false;
            // A ".." that points to its own directory would keep the loop here for ever.
            if (dotdot.firstCluster == c) break;
            c = dotdot.firstCluster;
        }
    }
    if (sameDirectory) {
        // Work on one listing so the new entries see the old ones.
        dst.listing = src.listing;
        dst.parent = src.parent;
    }
    ULONGLONG sector;
    uint32_t offset;
    std::optional<uint32_t> ignore;
    // Within one directory the old entry still exists while the new one is made. Without the
    // exception its short name would count as taken, and a change of case would produce a numeric
    // tail.
    if (sameDirectory) ignore = item.shortSlot;
    if ((*error = v.AddEntry(dst.parent, dst.listing, name, item.entry, ignore, &sector, &offset)))
        return false;
    if (sameDirectory) src.parent = dst.parent;  // the directory may have grown
    // The new entry is written first, so an error between the two steps leaves two names for the
    // file rather than none.
    if ((*error = v.RemoveEntry(src.parent, item))) return false;
    // The moved directory's ".." must name its new parent, both for other systems and for the
    // climb above.
    if (item.IsDirectory() && !sameDirectory) {
        Volume::Directory moved;
        DirEntry dotdot;
        if ((*error = v.LoadDirectory(item.Cluster(), &moved)) || (*error = v.ReadSlot(moved, 1, &dotdot)))
            return false;
        dotdot.firstCluster = static_cast<uint16_t>(dst.parent.cluster);
        if ((*error = v.WriteSlot(moved, 1, &dotdot))) return false;
    }
    // The open file follows its entry to the new address; otherwise its next StoreNode would write
    // into the deleted slot. Files open below a moved directory need nothing, as that directory
    // keeps its clusters.
    if (node) {
        node->parentCluster = dst.parent.cluster;
        node->entrySector = sector;
        node->entryOffset = offset;
    }
    return Done(ERROR_SUCCESS, error);
}

bool FatFileSystem::List(const std::string& path, std::vector<win32::FileEntry>* entries, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    Volume::Place p;
    if ((*error = v.Resolve(path, &p))) return false;
    Volume::Directory dir;
    if (p.isRoot) {
        // Resolve has already loaded the root's sectors for an empty path.
        dir = p.parent;
    } else if (!p.item || !p.item->IsDirectory()) {
        return Done(p.item ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND, error);
    } else if ((*error = v.LoadDirectory(p.item->Cluster(), &dir))) {
        return false;
    }
    Volume::Listing l;
    if ((*error = v.Scan(dir, &l))) return false;
    // The caller's list is emptied only after the scan has succeeded, so an error leaves it as it
    // was.
    entries->clear();
    for (const auto& item : l.items) {
        win32::FileEntry e;
        e.name = item.name;
        e.shortName = item.shortText;
        e.attributes = item.entry.attributes & (kStoredAttributes | FILE_ATTRIBUTE_DIRECTORY);
        e.size = item.IsDirectory() ? 0 : item.entry.fileSize;
        e.lastWriteTime = FileTimeFromDos(item.entry.writeDate, item.entry.writeTime);
        ULONGLONG s;
        uint32_t o;
        if (!v.SlotAddress(dir, item.shortSlot, &s, &o)) {
            // Size and attributes come from the node when the file is open, as they can be newer
            // there than in the entry.
            if (auto node = v.NodeAt(s, o)) {
                e.size = node->size;
                e.attributes = node->attributes & (kStoredAttributes | FILE_ATTRIBUTE_DIRECTORY);
            }
        }
        entries->push_back(std::move(e));
    }
    return Done(ERROR_SUCCESS, error);
}

bool FatFileSystem::GetVolume(win32::VolumeInformation* info, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    if ((*error = v.EnsureMounted())) return false;
    Volume::Directory root;
    Volume::Listing l;
    if ((*error = v.LoadDirectory(0, &root)) || (*error = v.Scan(root, &l))) return false;
    info->label.clear();
    // The label comes from the entry in the root directory, not from the boot sector's copy. It is
    // padded with blanks to 11 characters, which are removed.
    if (l.labelSlot) {
        DirEntry e;
        if ((*error = v.ReadSlot(root, *l.labelSlot, &e))) return false;
        info->label.assign(e.name, 11);
        while (!info->label.empty() && info->label.back() == ' ') info->label.pop_back();
    }
    info->serialNumber = v.g.serialNumber;
    info->maxComponentLength = 255;
    info->flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    info->fileSystem = "FAT";
    return Done(ERROR_SUCCESS, error);
}

bool FatFileSystem::GetSpace(win32::DiskSpace* space, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    if ((*error = v.EnsureMounted())) return false;
    space->sectorsPerCluster = v.g.sectorsPerCluster;
    space->bytesPerSector = v.g.bytesPerSector;
    // The count is kept by SetFat, so no FAT has to be read here.
    space->freeClusters = v.freeClusters;
    space->totalClusters = v.g.clusterCount;
    return Done(ERROR_SUCCESS, error);
}

bool FatFileSystem::SetLabel(const std::string& label, DWORD* error) {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    char stored[11];
    if ((*error = MakeLabel(label, stored))) return false;
    // A label of nothing but blanks means that the volume is to have none.
    bool remove = std::all_of(stored, stored + 11, [](char c) { return c == ' '; });
    if ((*error = v.EnsureMounted())) return false;
    Volume::Directory root;
    Volume::Listing l;
    if ((*error = v.LoadDirectory(0, &root)) || (*error = v.Scan(root, &l))) return false;
    if (remove) {
        if (l.labelSlot) {
            DirEntry e;
            if ((*error = v.ReadSlot(root, *l.labelSlot, &e))) return false;
            e.name[0] = static_cast<char>(kSlotFree);
            if ((*error = v.WriteSlot(root, *l.labelSlot, &e))) return false;
        }
    } else {
        DirEntry e{};
        uint32_t slot = 0;
        if (l.labelSlot) {
            slot = *l.labelSlot;
        } else if ((*error = v.FreeSlots(root, l, 1, &slot))) {
            return false;
        }
        std::memcpy(e.name, stored, 11);
        e.attributes = kAttrVolumeLabel;
        v.Stamp(&e, false);
        e.accessDate = 0;
        if ((*error = v.WriteSlot(root, slot, &e))) return false;
    }
    // Without the extended fields, those bytes of the boot sector are not a label and must not be
    // overwritten.
    if (v.g.extendedBoot) {
        // The boot sector's copy, where the boot sector has the field.
        uint8_t* boot = nullptr;
        if ((*error = v.Sector(0, false, &boot))) return false;
        // "NO NAME" with blanks up to 11 characters is what FAT uses in the boot sector for a
        // volume without a label.
        std::memcpy(boot + offsetof(BiosParameterBlock, volumeLabel), remove ? "NO NAME    " : stored, 11);
        v.MarkDirty(0);
    }
    return Done(ERROR_SUCCESS, error);
}

// Brings the entries of changed open files up to date, then writes all dirty sectors. A volume
// that is not mounted has nothing cached, so there is nothing to do.
NTSTATUS FatFileSystem::Flush() {
    LockGuard guard(volume_->lock);
    Volume& v = *volume_;
    if (!v.mounted) return kStatusSuccess;
    for (auto& node : v.nodes) {
        if (node->modified) {
            node->attributes |= kAttrArchive;
            // The loop must stop on an error: a changed medium makes StoreNode drop the volume,
            // which empties the very list being walked.
            if (v.StoreNode(*node, true)) break;
        }
    }
    NTSTATUS status = v.WriteBack();
    // WriteBack returns the raw status without reacting to it, so a changed medium has to be
    // handled here. The caller gets the NTSTATUS and no Win32 code.
    if (status == kStatusVerifyRequired) v.Drop();
    return status;
}

// Discards all cached state, including unwritten data. Handles still open fail from now on, and
// the next call on a path mounts whatever is in the drive then.
void FatFileSystem::Invalidate() {
    LockGuard guard(volume_->lock);
    volume_->Drop();
}

// Counts handles rather than files: a file opened three times adds 3.
size_t FatFileSystem::OpenFileCount() const {
    LockGuard guard(volume_->lock);
    size_t count = 0;
    for (auto& n : volume_->nodes) count += n->opens.size();
    return count;
}

ULONG FatFileSystem::FatBits() const {
    LockGuard guard(volume_->lock);
    // 12 or 16, and 0 while no volume is mounted, because the old geometry stays in `g` after a
    // drop.
    return volume_->mounted ? volume_->g.fatBits : 0;
}

size_t FatFileSystem::DirtySectorCount() const {
    LockGuard guard(volume_->lock);
    return volume_->dirtyCount;
}

// Mounts at once, so a volume that is not FAT12 or FAT16 is found out here and not at first use.
// On failure the result is null and *status tells why; a caller not interested in the reason may
// pass null for `status`.
std::shared_ptr<FatFileSystem> MountFat(std::shared_ptr<SectorDevice> device, const FatMountOptions& options,
                                        NTSTATUS* status) {
    NTSTATUS ignored;
    if (!status) status = &ignored;
    if (!device) {
        *status = kStatusInvalidParameter;
        return nullptr;
    }
    auto volume = std::make_shared<FatFileSystem::Volume>();
    volume->device = std::move(device);
    volume->options = options;
    {
        // The guard ends before the file system object is made. MountNow expects the lock to be
        // held, as its device calls can pass control to other threads.
        LockGuard guard(volume->lock);
        *status = volume->MountNow();
    }
    if (*status < 0) return nullptr;
    return std::make_shared<FatFileSystem>(volume);
}

}  // namespace storage
