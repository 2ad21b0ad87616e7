// Volumes and the VWIN32 device as the finders and the eject code see them, answered by small models that
// record each request: what the storage stack and the 9x services give, without a player behind them.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "Win32System.h"
#include "vwin32.h"
#include "winioctl.h"

namespace fakedisk {

// A drive letter's file system: only its type matters here.
class TypedDrive : public win32::DriveFileSystem {
  public:
    // Code that asks for the drive type gets the given one, while each file operation fails with
    // ERROR_NOT_READY, like a drive without a readable medium.
    explicit TypedDrive(UINT type) : type_(type) {}
    UINT DriveType() const override { return type_; }
    std::shared_ptr<win32::FileObject> Open(const std::string&, DWORD, DWORD, DWORD, DWORD,
                                            DWORD* e) override {
        *e = ERROR_NOT_READY;
        return nullptr;
    }
    DWORD GetAttributes(const std::string&, DWORD* e) override {
        *e = ERROR_NOT_READY;
        return INVALID_FILE_ATTRIBUTES;
    }
    bool SetAttributes(const std::string&, DWORD, DWORD* e) override { return Refuse(e); }
    bool Delete(const std::string&, DWORD* e) override { return Refuse(e); }
    bool CreateDir(const std::string&, DWORD* e) override { return Refuse(e); }
    bool RemoveDir(const std::string&, DWORD* e) override { return Refuse(e); }
    bool Rename(const std::string&, const std::string&, DWORD* e) override { return Refuse(e); }
    bool List(const std::string&, std::vector<win32::FileEntry>*, DWORD* e) override { return Refuse(e); }
    bool GetVolume(win32::VolumeInformation*, DWORD* e) override { return Refuse(e); }
    bool GetSpace(win32::DiskSpace*, DWORD* e) override { return Refuse(e); }

  private:
    // The error goes out through the pointer without a null check, so callers must pass a valid
    // one.
    static bool Refuse(DWORD* e) {
        *e = ERROR_NOT_READY;
        return false;
    }
    UINT type_;
};

// One fake drive: the test sets the upper fields to script its answers and reads the lower ones to
// see what was asked of it. Open files work on the same object, so a changed field takes effect at
// the next request.
struct Volume {
    UINT driveType = DRIVE_REMOVABLE;
    // Must hold at least 8 characters, and the product at least 16, because the INQUIRY answer
    // copies those fixed lengths.
    std::string vendor = "ZOLTA   ";
    std::string product = "OLA 440 Player  ";
    std::string productId;  // the storage property's product id; "" = none
    bool propertyQueryFails = false;
    BYTE deviceType = 0;  // INQUIRY byte 0
    // Put into each accepted pass-through block, whatever the command; 2 is CHECK CONDITION. The
    // control request still returns TRUE.
    BYTE scsiStatus = 0;
    bool lockRefused = false;  // another program holds the volume
    bool dismountFails = false;
    bool ejectFails = false;
    // The number of blocks, not the last address. It has to be at least 1, since the READ CAPACITY
    // answer subtracts one.
    DWORD blocks = 32000;
    // What it saw.
    std::vector<std::string> log;  // "lock", "unlock", "dismount", "removal 0", "eject", "cdb 28"
    // The complete request buffers as they arrived, copied before the answer is written into them.
    std::vector<std::vector<BYTE>> passThroughBlocks;
    DWORD lastAccess = 0;
    int openHandles = 0;
    bool locked = false;
    bool ejected = false;
};

// An open handle on a Volume: logs each control request, then succeeds or fails as the fields say.
// It holds a plain pointer, so the Volume must outlive it.
class VolumeFile : public win32::FileObject {
  public:
    explicit VolumeFile(Volume* v) : v_(v) { ++v_->openHandles; }
    void OnLastHandleClosed() override {
        --v_->openHandles;
        // Closing the handle gives up the lock, as Windows does, which callers that never send an
        // unlock request rely on.
        v_->locked = false;
    }
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                   OVERLAPPED*) override {
        *returned = 0;
        switch (code) {
            case FSCTL_LOCK_VOLUME:
                // The attempt is logged before it can be refused, so repeated tries show: a
                // refused LockVolumeNt with its 10 tries leaves ten "lock" entries.
                v_->log.push_back("lock");
                if (v_->lockRefused) return Fail(ERROR_ACCESS_DENIED);
                v_->locked = true;
                return TRUE;
            case FSCTL_UNLOCK_VOLUME:
                v_->log.push_back("unlock");
                // An unlock without a lock before it is an error, so a wrong order of requests
                // does not pass unnoticed.
                if (!v_->locked) return Fail(ERROR_NOT_LOCKED_);
                v_->locked = false;
                return TRUE;
            case FSCTL_DISMOUNT_VOLUME:
                v_->log.push_back("dismount");
                // The lock state is not checked here; whether the lock came first has to be read
                // from the log.
                return v_->dismountFails ? Fail(ERROR_ACCESS_DENIED) : TRUE;
            case IOCTL_STORAGE_MEDIA_REMOVAL:
                // The first input byte is the PreventMediaRemoval flag, so "removal 0" means that
                // removal was allowed.
                v_->log.push_back("removal " + std::to_string(static_cast<const BYTE*>(in)[0]));
                return TRUE;
            case IOCTL_STORAGE_EJECT_MEDIA:
                v_->log.push_back("eject");
                if (v_->ejectFails) return Fail(ERROR_NOT_READY);
                v_->ejected = true;
                return TRUE;
            case IOCTL_STORAGE_QUERY_PROPERTY:
                return Property(out, outLength, returned);
            case IOCTL_SCSI_PASS_THROUGH:
                return PassThrough(in, inLength, returned);
            default:
                return Fail(ERROR_INVALID_FUNCTION);
        }
    }

  private:
    // The Windows error code for a volume that is not locked. The trailing underscore keeps the
    // name apart from the system header's macro.
    static constexpr DWORD ERROR_NOT_LOCKED_ = 158;
    static BOOL Fail(DWORD e) {
        SetLastError(e);
        return FALSE;
    }
    // Answers with the fixed descriptor followed, when there is a product id, by that id and a
    // zero byte. What the caller asked for in the query is not looked at.
    BOOL Property(void* out, DWORD outLength, DWORD* returned) {
        if (v_->propertyQueryFails) return Fail(ERROR_INVALID_FUNCTION);
        std::vector<BYTE> answer(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
        auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(answer.data());
        d->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        d->RemovableMedia = TRUE;
        if (!v_->productId.empty()) {
            // Taken before the text is appended, when the size is still that of the descriptor, so
            // the offset points at the first character.
            d->ProductIdOffset = static_cast<ULONG>(answer.size());
            answer.insert(answer.end(), v_->productId.begin(), v_->productId.end());
            answer.push_back(0);
        }
        // Appending may have moved the vector's storage, so the pointer from above is no longer
        // valid and is taken again.
        d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(answer.data());
        d->Size = static_cast<ULONG>(answer.size());
        // A short output buffer gets the beginning of the answer. Size still gives the full
        // length, while the returned count is what was copied.
        DWORD n = std::min<DWORD>(outLength, static_cast<DWORD>(answer.size()));
        std::memcpy(out, answer.data(), n);
        *returned = n;
        return TRUE;
    }
    // Request and answer share one buffer: the status and the data are written back into the input
    // block, so the caller must pass the same block for output to see them.
    BOOL PassThrough(void* buffer, DWORD length, DWORD* returned) {
        auto* block = static_cast<BYTE*>(buffer);
        v_->passThroughBlocks.emplace_back(block, block + length);
        auto* spt = static_cast<SCSI_PASS_THROUGH*>(buffer);
        // Refuses a header of the wrong size, or a data area that ends beyond the buffer. Such a
        // block is already recorded but gets no "cdb" entry in the log.
        if (spt->Length != sizeof(SCSI_PASS_THROUGH) ||
            spt->DataBufferOffset + spt->DataTransferLength > length) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        BYTE* data = block + spt->DataBufferOffset;
        v_->log.push_back("cdb " + std::to_string(spt->Cdb[0]));
        spt->ScsiStatus = v_->scsiStatus;
        // INQUIRY: the area is cleared first, so bytes not set below read as zero, and the text
        // fields sit at the standard offsets 8, 16 and 32.
        if (spt->Cdb[0] == 0x12) {
            std::memset(data, 0, spt->DataTransferLength);
            data[0] = v_->deviceType;
            std::memcpy(data + 8, v_->vendor.data(), 8);
            std::memcpy(data + 16, v_->product.data(), 16);
            std::memcpy(data + 32, "1.00", 4);
            data[39] = 0x80;  // flag
            data[40] = 1;     // media type
            data[41] = 0x00;  // 64 MB, big-endian
            data[42] = 0x40;
        } else if (spt->Cdb[0] == 0x25) {
            // READ CAPACITY gives the last block's address and the block length, both with the
            // high byte first. For 32000 blocks the last is 31999, so the answer is 00 00 7C FF 00
            // 00 02 00, the second half being 512.
            DWORD last = v_->blocks - 1;
            BYTE answer[8] = {static_cast<BYTE>(last >> 24),
                              static_cast<BYTE>(last >> 16),
                              static_cast<BYTE>(last >> 8),
                              static_cast<BYTE>(last),
                              0,
                              0,
                              2,
                              0};
            std::memcpy(data, answer, 8);
        }
        *returned = length;
        // Other commands, such as a WRITE, end here as well: they are recorded and get the
        // scripted status, but no data is stored or returned.
        return TRUE;
    }
    Volume* v_;
};

// The VWIN32 device's MS-DOS services, scripted.
struct Vwin32 {
    bool oldLockOnly = false;  // Windows 95: category 48h is refused
    // Refuses the lock in both categories, 48h and 08h, but not the unlock.
    bool lockRefused = false;  // the volume is in use
    WORD statusError = 0;      // the media-lock status query fails with this, or succeeds with 0
    BYTE mediaLocks = 0;       // the lock count the status query returns
    BYTE garbageLocks = 0;     // what a failed status call leaves in the record
    bool ejectFails = false;
    std::vector<std::string> log;  // "440D 484A bl=5 bh=0", "7305 write sector 3 count 1"
    // Keyed by sector number alone, so all drives share one set of sectors.
    std::map<DWORD, std::vector<BYTE>> sectors;
    // The all-ones start values tell "not opened yet" from an open with no access and no sharing,
    // where both are 0.
    DWORD lastAccess = 0xFFFFFFFF, lastShare = 0xFFFFFFFF, lastFlags = 0;

    void Install(win32::System& system);
};

// An open handle on the VWIN32 device. A request carries a set of registers, and the answer is the
// same set with the carry flag and AX changed on an error.
class Vwin32File : public win32::FileObject {
  public:
    explicit Vwin32File(Vwin32* v) : v_(v) {}
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD, DWORD* returned,
                   OVERLAPPED*) override {
        // Input must be exactly one register record, and an output record is needed because the
        // answer is built there.
        if (inLength != sizeof(DIOC_REGISTERS) || !out) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto* r = static_cast<DIOC_REGISTERS*>(out);
        *r = *static_cast<DIOC_REGISTERS*>(in);
        *returned = sizeof *r;
        // Carry starts clear, whatever the caller left in the flags, so a service succeeds unless
        // Carry() sets it.
        r->reg_Flags &= ~static_cast<DWORD_PTR>(CARRY_FLAG);
        if (code == VWIN32_DIOC_DOS_DRIVEINFO) return DiskIo(r);
        if (code != VWIN32_DIOC_DOS_IOCTL) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        // CX holds the category in its high byte and the function in its low byte: 484A is
        // function 4A in category 48h.
        WORD cx = static_cast<WORD>(r->reg_ECX);
        char line[64];
        // For a lock request BL is the drive number and BH the lock level; the log shows both for
        // each service.
        std::snprintf(line, sizeof line, "440D %04X bl=%u bh=%u", cx,
                      static_cast<unsigned>(r->reg_EBX & 0xFF),
                      static_cast<unsigned>((r->reg_EBX >> 8) & 0xFF));
        std::string entry = line;
        switch (cx) {
            case DOS_IOCTL_LOCK_LOGICAL_VOLUME:
            case DOS_IOCTL_UNLOCK_LOGICAL_VOLUME:
                // Unlock is refused as well as lock, so the caller must fall back to the older
                // category for both.
                if (v_->oldLockOnly) return Carry(r, DOS_ERROR_INVALID_FUNCTION, entry);
                if (cx == DOS_IOCTL_LOCK_LOGICAL_VOLUME && v_->lockRefused)
                    return Carry(r, DOS_ERROR_ACCESS_DENIED, entry);
                break;
            case DOS_IOCTL_LOCK_LOGICAL_VOLUME_OLD:
                if (v_->lockRefused) return Carry(r, DOS_ERROR_ACCESS_DENIED, entry);
                break;
            case DOS_IOCTL_LOCK_MEDIA: {
                // EDX carries the address of the caller's parameter block, which is changed in
                // place.
                auto* block = reinterpret_cast<PARAMBLOCK*>(r->reg_EDX);
                entry += " op=" + std::to_string(block->bOperation);
                // The failed call still writes a count, so a caller that uses it without testing
                // carry gets garbageLocks and can be caught by a test.
                if (block->bOperation == 2 && v_->statusError) {
                    block->bNumLocks = v_->garbageLocks;
                    return Carry(r, v_->statusError, entry);
                }
                // The count comes straight from the script; lock and unlock operations are logged
                // but do not change it.
                if (block->bOperation == 2) block->bNumLocks = v_->mediaLocks;
                break;
            }
            case DOS_IOCTL_EJECT_MEDIA:
                if (v_->ejectFails) return Carry(r, DOS_ERROR_EJECT_FAILED, entry);
                break;
            default:
                // Functions without a case of their own, the older unlock among them, succeed and
                // are logged.
                break;
        }
        v_->log.push_back(entry);
        return TRUE;
    }

  private:
    // Reports a DOS error the way the real device does: the control request returns TRUE, and the
    // error shows only in the carry flag and AX. The log line gets the code appended, as in "-> 5"
    // for access denied.
    BOOL Carry(DIOC_REGISTERS* r, WORD error, const std::string& entry) {
        v_->log.push_back(entry + " -> " + std::to_string(error));
        r->reg_Flags |= CARRY_FLAG;
        r->reg_EAX = error;
        return TRUE;
    }
    // Absolute disk read or write: EBX points to the DISKIO record, EDX is the drive number, and
    // ESI tells writing from reading. Neither a lock nor a lock level is required, so the order of
    // calls must be checked in the log.
    BOOL DiskIo(DIOC_REGISTERS* r) {
        auto* io = reinterpret_cast<DISKIO*>(r->reg_EBX);
        // Only this exact value counts as a write; any other value in ESI is served as a read.
        bool write = r->reg_ESI == DISKIO_WRITE_NORMAL_FILE_DATA;
        char line[80];
        std::snprintf(line, sizeof line, "7305 %s drive %u sector %u count %u cx=%04X",
                      write ? "write" : "read", static_cast<unsigned>(r->reg_EDX), io->dwStartSector,
                      io->wSectors, static_cast<unsigned>(r->reg_ECX));
        v_->log.push_back(line);
        auto* buffer = reinterpret_cast<BYTE*>(io->dwBuffer);
        for (WORD i = 0; i < io->wSectors; ++i) {
            auto& s = v_->sectors[io->dwStartSector + i];
            // A sector touched for the first time becomes 512 zero bytes, so reading one that was
            // never written gives zeros.
            s.resize(512);
            if (write)
                std::memcpy(s.data(), buffer + 512 * i, 512);
            else
                std::memcpy(buffer + 512 * i, s.data(), 512);
        }
        return TRUE;
    }
    Vwin32* v_;
};

// The namespace keeps a pointer to this object, as do the files it opens, so the object must stay
// in place for as long as the device can be used.
inline void Vwin32::Install(win32::System& system) {
    system.AddDeviceNamespace([this](const std::string& name, DWORD access, DWORD share, DWORD, DWORD flags,
                                     DWORD*) -> std::shared_ptr<win32::FileObject> {
        if (win32::ToLower(name) != "vwin32") return nullptr;
        // The arguments of the latest open are kept, so a test can check the access, sharing and
        // flags that OpenVwin32 asks for.
        lastAccess = access;
        lastShare = share;
        lastFlags = flags;
        return std::make_shared<Vwin32File>(this);
    });
}

// SCSI disks as "PhysicalDriveN" device files (from 1); each answers INQUIRY as the player or another disk.
struct ScsiTarget {
    // Vendor and product in one string of at least 24 characters, 8 and 16 padded with blanks,
    // since 24 bytes are copied into the answer.
    std::string vendorProduct = "ZOLTA   OLA 440 Player  ";
    std::string revision = "1.00";
};

// An open handle on one target. It knows INQUIRY and READ CAPACITY, and like the volume fake it
// writes the answer into the input block.
class AdapterFile : public win32::FileObject {
  public:
    explicit AdapterFile(ScsiTarget* t) : t_(t) {}
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void*, DWORD, DWORD* returned,
                   OVERLAPPED*) override {
        auto* spt = static_cast<SCSI_PASS_THROUGH*>(in);
        if (code != IOCTL_SCSI_PASS_THROUGH || spt->DataBufferOffset + spt->DataTransferLength > inLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        BYTE* data = static_cast<BYTE*>(in) + spt->DataBufferOffset;
        spt->ScsiStatus = 0;
        if (spt->Cdb[0] == 0x12) {
            std::memset(data, 0, spt->DataTransferLength);
            std::memcpy(data + 8, t_->vendorProduct.data(), 24);
            std::memcpy(data + 32, t_->revision.data(), 4);
        } else if (spt->Cdb[0] == 0x25) {
            // The last block is 0x7CFF, or 31999, so the reader arrives at 32000.
            const BYTE answer[8] = {0, 0, 0x7C, 0xFF, 0, 0, 2, 0};  // 32000 blocks of 512
            std::memcpy(data, answer, 8);
        } else {
            // Any other command ends in CHECK CONDITION, although the request itself returns TRUE.
            spt->ScsiStatus = 2;
        }
        *returned = inLength;
        return TRUE;
    }

  private:
    ScsiTarget* t_;
};

// The vector is read at each open, so a test may fill it after this call. An open file points at
// its element, so the vector must not be resized while one is open.
inline void ServeAdapters(win32::System& system, std::vector<ScsiTarget>* targets) {
    system.AddDeviceNamespace([targets](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                        DWORD*) -> std::shared_ptr<win32::FileObject> {
        for (size_t i = 0; i < targets->size(); ++i) {
            // Names count from 1 and the vector from 0, so targets[0] is "PhysicalDrive1"; upper
            // and lower case are alike.
            if (win32::ToLower(name) == "physicaldrive" + std::to_string(i + 1)) {
                return std::make_shared<AdapterFile>(&(*targets)[i]);
            }
        }
        return nullptr;
    });
}

// Volumes by letter, as "\\.\X:" device files, with their drive types.
class Volumes {
  public:
    // The namespace captures this object's address, so it must neither move nor go away while
    // device names can still be opened.
    explicit Volumes(win32::System& system) : system_(system) {
        system.AddDeviceNamespace([this](const std::string& name, DWORD access, DWORD, DWORD, DWORD,
                                         DWORD* error) -> std::shared_ptr<win32::FileObject> {
            // Noted before any check, so names that fail to open appear in the list too.
            opened.push_back(name);
            if (name.size() != 2 || name[1] != ':') return nullptr;
            // The name is turned to upper case for the lookup, but Add stores its letter as given,
            // so Add must be called with an upper-case one.
            auto it = volumes_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
            if (it == volumes_.end()) {
                *error = ERROR_FILE_NOT_FOUND;
                return nullptr;
            }
            it->second->lastAccess = access;
            return std::make_shared<VolumeFile>(it->second.get());
        });
    }
    Volume& Add(char letter, Volume v = {}) {
        auto& slot = volumes_[letter];
        // Each Volume has its own allocation, so the reference returned here stays valid while
        // other letters are added. Adding the same letter again destroys the earlier Volume.
        slot = std::make_unique<Volume>(std::move(v));
        // The drive type is copied at this point; changing driveType through the returned
        // reference later has no effect.
        system_.MountDrive(letter, std::make_shared<TypedDrive>(slot->driveType));
        return *slot;
    }
    std::vector<std::string> opened;  // every name asked for, in order

  private:
    win32::System& system_;
    std::map<char, std::unique_ptr<Volume>> volumes_;
};

}  // namespace fakedisk
