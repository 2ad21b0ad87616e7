// A volume and a SCSI adapter as device files, the way the storage stack serves them, kept in memory.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Win32System.h"
#include "winioctl.h"

namespace win9xtest {

// Belongs to the test, which sets inUse and reads the rest back; the device files only point to
// it.
struct Disk {
    std::map<uint64_t, std::vector<BYTE>> sectors;  // by sector number
    bool inUse = false;                             // a file is open on the volume
    bool locked = false;
    bool ejected = false;
    std::vector<std::string> log;  // the media-removal and eject requests
};

class VolumeFile : public win32::FileObject {
  public:
    explicit VolumeFile(Disk* d) : d_(d) {}
    // Clears the lock whether or not FSCTL_UNLOCK_VOLUME came first.
    void OnLastHandleClosed() override { d_->locked = false; }
    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* at) override {
        return Transfer(static_cast<BYTE*>(buffer), length, transferred, at, false);
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* at) override {
        // Dropping const is sound here because Transfer only reads from the buffer when write is
        // true.
        return Transfer(const_cast<BYTE*>(static_cast<const BYTE*>(buffer)), length, transferred, at, true);
    }
    BOOL IoControl(DWORD code, void* in, DWORD, void*, DWORD, DWORD* returned, OVERLAPPED*) override {
        *returned = 0;
        switch (code) {
            case FSCTL_LOCK_VOLUME:
                if (d_->inUse || d_->locked) return Fail(ERROR_ACCESS_DENIED);
                d_->locked = true;
                return TRUE;
            case FSCTL_UNLOCK_VOLUME:
                d_->locked = false;
                return TRUE;
            case IOCTL_STORAGE_MEDIA_REMOVAL:
                d_->log.push_back(std::string("removal ") +
                                  (static_cast<BYTE*>(in)[0] ? "prevent" : "allow"));
                return TRUE;
            case IOCTL_STORAGE_EJECT_MEDIA:
                d_->ejected = true;
                d_->log.push_back("eject");
                return TRUE;
            default:
                return Fail(ERROR_INVALID_FUNCTION);
        }
    }

  private:
    static BOOL Fail(DWORD e) {
        SetLastError(e);
        return FALSE;
    }
    // Moves whole sectors between the buffer and the map: offset 1536 with length 1024 touches
    // sectors 3 and 4. Anything not a multiple of 512 is refused before a byte is moved.
    BOOL Transfer(BYTE* buffer, DWORD length, DWORD* transferred, OVERLAPPED* at, bool write) {
        // Without an OVERLAPPED the transfer starts at 0, as the fake keeps no file position.
        uint64_t offset = at ? (static_cast<uint64_t>(at->OffsetHigh) << 32 | at->Offset) : 0;
        if (offset % 512 || length % 512) return Fail(ERROR_INVALID_PARAMETER);
        for (DWORD i = 0; i < length / 512; ++i) {
            auto& s = d_->sectors[offset / 512 + i];
            // A sector seen for the first time is created here and filled with zeros, so unwritten
            // ones read as zeros; a read leaves an entry in the map too.
            s.resize(512);
            if (write) {
                std::memcpy(s.data(), buffer + 512 * i, 512);
            } else {
                std::memcpy(buffer + 512 * i, s.data(), 512);
            }
        }
        *transferred = length;
        return TRUE;
    }
    Disk* d_;
};

// A SCSI adapter whose target 0 answers INQUIRY with the given vendor and product, and CHECK CONDITION to
// anything else.
struct Adapter {
    // Must hold at least 24 characters, as an INQUIRY answer copies that many: 8 for the vendor
    // and 16 for the product.
    std::string vendorProduct = "ZOLTA   OLA 440 Player  ";
    std::vector<SCSI_PASS_THROUGH> requests;
};

class AdapterFile : public win32::FileObject {
  public:
    explicit AdapterFile(Adapter* a) : a_(a) {}
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void*, DWORD, DWORD* returned,
                   OVERLAPPED*) override {
        if (code != IOCTL_SCSI_PASS_THROUGH) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        auto* spt = static_cast<SCSI_PASS_THROUGH*>(in);
        // Data and sense share the one buffer with the request and are found by offsets from its
        // start, so the data must end within inLength.
        if (spt->Length != sizeof *spt || spt->DataBufferOffset + spt->DataTransferLength > inLength) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Copied before it is answered, so the record shows ScsiStatus as sent and includes
        // refused commands.
        a_->requests.push_back(*spt);
        BYTE* data = static_cast<BYTE*>(in) + spt->DataBufferOffset;
        if (spt->Cdb[0] == 0x12) {
            std::memset(data, 0, spt->DataTransferLength);
            std::memcpy(data + 8, a_->vendorProduct.data(), 24);
            spt->ScsiStatus = 0;
        } else {
            spt->ScsiStatus = 2;
            static_cast<BYTE*>(in)[spt->SenseInfoOffset] = 0x70;
        }
        *returned = inLength;
        return TRUE;
    }

  private:
    Adapter* a_;
};

// "E:" and the disks "PhysicalDrive1" on in the machine's device namespace.
inline void Serve(win32::System& system, Disk* disk, std::vector<Adapter>* adapters) {
    // The callback keeps the pointers, so the disk and the vector must live, and the vector must
    // not grow, while files opened through it are in use. A null pointer leaves out that kind of
    // device.
    system.AddDeviceNamespace([=](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                  DWORD*) -> std::shared_ptr<win32::FileObject> {
        std::string lower = win32::ToLower(name);
        if (disk && lower == "e:") return std::make_shared<VolumeFile>(disk);
        for (size_t i = 0; adapters && i < adapters->size(); ++i) {
            // Numbering starts at 1: adapters[0] is PhysicalDrive1.
            if (lower == "physicaldrive" + std::to_string(i + 1))
                return std::make_shared<AdapterFile>(&(*adapters)[i]);
        }
        return nullptr;
    });
}

}  // namespace win9xtest
