// VWIN32's MS-DOS services on the machine's volumes. A level-0 lock holds the volume locked through the
// file-system lock request until it is given back; absolute writes need it, as on Windows 9x.
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "Win9xDiskServices.h"
#include "vwin32.h"
#include "winioctl.h"

namespace win9x {

namespace {

constexpr DWORD kSectorSize = 512;

struct DriveState {
    HANDLE lockedVolume = nullptr;  // a handle of the owner process, held while the level-0 lock is
    DWORD lockOwner = 0;
    int mediaLocks = 0;
    bool writtenUnderLock = false;  // absolute writes went to the disk behind the file system's back
};

struct Vwin32State {
    win32::System* system = nullptr;
    bool windows95 = false;
    std::map<BYTE, DriveState> drives;  // by drive number, A = 1
};

// The volume's device file, opened in the calling process.
HANDLE OpenVolume(BYTE drive) {
    // The range check keeps the letter within A to Z: drive 5 gives E:, while 0 fails like a drive
    // that does not exist.
    if (drive < 1 || drive > 26) return INVALID_HANDLE_VALUE;
    char name[] = {'\\', '\\', '.', '\\', static_cast<char>('A' + drive - 1), ':', 0};
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Sends a control that returns no data. The byte count is still passed because DeviceIoControl
// requires it when there is no OVERLAPPED.
BOOL Control(HANDLE volume, DWORD code, void* in = nullptr, DWORD inLength = 0) {
    DWORD returned = 0;
    return DeviceIoControl(volume, code, in, inLength, nullptr, 0, &returned, nullptr);
}

DWORD CurrentProcessId() {
    win32::Process* p = win32::CurrentProcess();
    return p ? p->Id() : 0;
}

// The volume for one request: the locked one when the caller holds the lock, else a handle of its own
// (closed again by the guard).
class VolumeFor {
  public:
    VolumeFor(const DriveState& d, BYTE drive) {
        // A handle value means something only in the process that opened it, so the stored one is
        // used only when the caller is the lock's owner.
        if (d.lockedVolume && d.lockOwner == CurrentProcessId()) {
            handle_ = d.lockedVolume;
        } else {
            handle_ = OpenVolume(drive);
            own_ = handle_ != INVALID_HANDLE_VALUE;
        }
    }
    ~VolumeFor() {
        if (own_) CloseHandle(handle_);
    }
    VolumeFor(const VolumeFor&) = delete;
    VolumeFor& operator=(const VolumeFor&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool own_ = false;
};

class Vwin32File : public win32::FileObject {
  public:
    explicit Vwin32File(std::shared_ptr<Vwin32State> s) : s_(std::move(s)) {}

    // Returns FALSE only for a bad record or an unknown control. A failed MS-DOS service still
    // returns TRUE and reports through the carry flag and AX, so callers must look at both.
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                   OVERLAPPED*) override {
        // The register record carries addresses: it must be the pointer-sized record of this host.
        if (!in || !out || inLength != sizeof(DIOC_REGISTERS) || outLength < sizeof(DIOC_REGISTERS)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DIOC_REGISTERS r;
        // The work is done on a copy, so in and out may be the same buffer.
        std::memcpy(&r, in, sizeof r);
        // Carry is the failure signal, so one left set by the caller must not survive a successful
        // call.
        r.reg_Flags &= ~static_cast<DWORD_PTR>(CARRY_FLAG);
        WORD error = 0;
        switch (code) {
            case VWIN32_DIOC_DOS_IOCTL:
                error = DosIoctl(r);
                break;
            case VWIN32_DIOC_DOS_DRIVEINFO:
                error = DriveInfo(r);
                break;
            default:
                SetLastError(ERROR_INVALID_FUNCTION);
                return FALSE;
        }
        if (error) {
            r.reg_Flags |= CARRY_FLAG;
            // Only the low 16 bits are replaced: EAX 0x440D with error 5 comes back as 0x0005. On
            // success EAX stays as passed in.
            r.reg_EAX = (r.reg_EAX & ~static_cast<DWORD_PTR>(0xFFFF)) | error;
        }
        std::memcpy(out, &r, sizeof r);
        if (returned) *returned = sizeof r;
        return TRUE;
    }

  private:
    WORD DosIoctl(DIOC_REGISTERS& r) {
        if ((r.reg_EAX & 0xFFFF) != 0x440D) return DOS_ERROR_INVALID_FUNCTION;
        BYTE drive = static_cast<BYTE>(r.reg_EBX & 0xFF);
        WORD cx = static_cast<WORD>(r.reg_ECX & 0xFFFF);
        DriveState& d = s_->drives[drive];
        // Done before any command looks at the lock, so that a lock left by an ended process does
        // not refuse the next caller.
        ForgetEndedOwner(d);
        switch (cx) {
            case DOS_IOCTL_LOCK_LOGICAL_VOLUME:
                // Windows 95 knows only the older category.
                if (s_->windows95) return DOS_ERROR_INVALID_FUNCTION;
                [[fallthrough]];
            case DOS_IOCTL_LOCK_LOGICAL_VOLUME_OLD:
                return LockVolume(d, drive, static_cast<BYTE>(r.reg_EBX >> 8));
            case DOS_IOCTL_UNLOCK_LOGICAL_VOLUME:
                if (s_->windows95) return DOS_ERROR_INVALID_FUNCTION;
                [[fallthrough]];
            case DOS_IOCTL_UNLOCK_LOGICAL_VOLUME_OLD:
                return UnlockVolume(d);
            case DOS_IOCTL_LOCK_MEDIA:
                return MediaLock(d, drive, reinterpret_cast<PARAMBLOCK*>(r.reg_EDX));
            case DOS_IOCTL_EJECT_MEDIA:
                return Eject(d, drive);
            default:
                return DOS_ERROR_INVALID_FUNCTION;
        }
    }

    // A lock whose process ended went with the process's handles.
    void ForgetEndedOwner(DriveState& d) {
        if (!d.lockedVolume) return;
        auto owner = s_->system->FindProcess(d.lockOwner);
        if (!owner || owner->HasExited()) {
            // The handle is not closed here: its value belonged to the ended process and could
            // name something else in the calling one.
            d.lockedVolume = nullptr;
            d.lockOwner = 0;
        }
    }

    // Only level 0 takes a lock. Levels 1 to 3 on an unlocked volume succeed without recording
    // anything, so a later write is still refused.
    WORD LockVolume(DriveState& d, BYTE drive, BYTE level) {
        if (level > 3) return DOS_ERROR_INVALID_FUNCTION;
        // Locks do not nest: the owner may ask again at any level and gets success, and one unlock
        // then ends the lock. Another process is denied.
        if (d.lockedVolume) return d.lockOwner == CurrentProcessId() ? 0 : DOS_ERROR_ACCESS_DENIED;
        if (level != 0) return 0;  // the higher levels only matter below a level-0 lock
        HANDLE volume = OpenVolume(drive);
        if (volume == INVALID_HANDLE_VALUE) return DOS_ERROR_INVALID_DRIVE;
        // The file-system lock refuses while any other handle or file is open on the volume.
        if (!Control(volume, FSCTL_LOCK_VOLUME)) {
            CloseHandle(volume);
            return DOS_ERROR_ACCESS_DENIED;
        }
        d.lockedVolume = volume;
        d.lockOwner = CurrentProcessId();
        return 0;
    }

    WORD UnlockVolume(DriveState& d) {
        if (!d.lockedVolume || d.lockOwner != CurrentProcessId()) return DOS_ERROR_VOLUME_NOT_LOCKED;
        // What the file system had cached of the volume is stale after absolute writes: it reads the
        // volume afresh, as after a format.
        if (d.writtenUnderLock) Control(d.lockedVolume, FSCTL_DISMOUNT_VOLUME);
        d.writtenUnderLock = false;
        Control(d.lockedVolume, FSCTL_UNLOCK_VOLUME);
        CloseHandle(d.lockedVolume);
        d.lockedVolume = nullptr;
        d.lockOwner = 0;
        return 0;
    }

    // The device is told to hold the media on each lock but to release it only when the count
    // falls to zero: two locks and two unlocks send prevent, prevent, allow.
    WORD MediaLock(DriveState& d, BYTE drive, PARAMBLOCK* block) {
        if (!block) return DOS_ERROR_INVALID_FUNCTION;
        VolumeFor volume(d, drive);
        if (!volume.Valid()) return DOS_ERROR_INVALID_DRIVE;
        switch (block->bOperation) {
            case 0: {
                // bNumLocks is one byte, so 255 is the highest count it can report.
                if (d.mediaLocks == 255) return DOS_ERROR_LOCK_COUNT_EXCEEDED;
                PREVENT_MEDIA_REMOVAL prevent{TRUE};
                if (!Control(volume.Get(), IOCTL_STORAGE_MEDIA_REMOVAL, &prevent, sizeof prevent))
                    return DOS_ERROR_NOT_REMOVABLE;
                // The count goes up only after the device accepted the request, so a refused lock
                // needs no matching unlock.
                block->bNumLocks = static_cast<BYTE>(++d.mediaLocks);
                return 0;
            }
            case 1: {
                if (d.mediaLocks == 0) return DOS_ERROR_VOLUME_NOT_LOCKED;
                if (--d.mediaLocks == 0) {
                    PREVENT_MEDIA_REMOVAL allow{FALSE};
                    Control(volume.Get(), IOCTL_STORAGE_MEDIA_REMOVAL, &allow, sizeof allow);
                }
                block->bNumLocks = static_cast<BYTE>(d.mediaLocks);
                return 0;
            }
            case 2:
                if (d.mediaLocks == 0) return DOS_ERROR_VOLUME_NOT_LOCKED;
                block->bNumLocks = static_cast<BYTE>(d.mediaLocks);
                return 0;
            default:
                return DOS_ERROR_INVALID_FUNCTION;
        }
    }

    WORD Eject(DriveState& d, BYTE drive) {
        // Checked before the volume is opened, so a refused eject never reaches the device.
        if (d.mediaLocks > 0) return DOS_ERROR_VOLUME_LOCKED;
        VolumeFor volume(d, drive);
        if (!volume.Valid()) return DOS_ERROR_INVALID_DRIVE;
        return Control(volume.Get(), IOCTL_STORAGE_EJECT_MEDIA) ? 0 : DOS_ERROR_EJECT_FAILED;
    }

    // Int 21h 7305h: sectors counted from the volume's first sector.
    WORD DriveInfo(DIOC_REGISTERS& r) {
        if ((r.reg_EAX & 0xFFFF) != 0x7305 || (r.reg_ECX & 0xFFFF) != 0xFFFF || !r.reg_EBX) {
            return DOS_ERROR_INVALID_FUNCTION;
        }
        auto* io = reinterpret_cast<DISKIO*>(r.reg_EBX);
        BYTE drive = static_cast<BYTE>(r.reg_EDX & 0xFF);
        bool write = (r.reg_ESI & 1) != 0;
        DriveState& d = s_->drives[drive];
        ForgetEndedOwner(d);
        // Writes need the caller's level-0 lock.
        if (write && (!d.lockedVolume || d.lockOwner != CurrentProcessId())) return DOS_ERROR_ACCESS_DENIED;
        VolumeFor volume(d, drive);
        if (!volume.Valid()) return DOS_ERROR_INVALID_DRIVE;
        if (!io->dwBuffer) return DOS_ERROR_INVALID_FUNCTION;
        uint64_t offset = static_cast<uint64_t>(io->dwStartSector) * kSectorSize;
        DWORD length = static_cast<DWORD>(io->wSectors) * kSectorSize;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        auto* buffer = reinterpret_cast<BYTE*>(io->dwBuffer);
        BOOL ok = write ? WriteFile(volume.Get(), buffer, length, &done, &at)
                        : ReadFile(volume.Get(), buffer, length, &done, &at);
        if (ok && done == length) {
            if (write) d.writtenUnderLock = true;
            return 0;
        }
        if (!write) return DOS_ERROR_READ_FAULT;
        return GetLastError() == ERROR_WRITE_PROTECT ? DOS_ERROR_WRITE_PROTECT : DOS_ERROR_WRITE_FAULT;
    }

    std::shared_ptr<Vwin32State> s_;
};

}  // namespace

void InstallVwin32Device(win32::System& system) {
    if (!win32::Is9xFamily(system.Os())) return;
    // One state for the machine, kept alive by the namespace callback and by each open file.
    auto state = std::make_shared<Vwin32State>();
    state->system = &system;
    state->windows95 = system.Os() == win32::OsFlavour::Win95;
    system.AddDeviceNamespace([state](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                      DWORD*) -> std::shared_ptr<win32::FileObject> {
        if (win32::ToLower(name) != "vwin32") return nullptr;
        return std::make_shared<Vwin32File>(state);
    });
}

}  // namespace win9x
