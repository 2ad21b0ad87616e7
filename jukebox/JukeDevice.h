// The plug-in's device object and its records.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "PortableDevice.h"

namespace kvjuke {

inline constexpr char kProductName[] = "Vantrel VRZ-OLA 440 Mini-MP3-Player";
// One PollTransfer moves at most this much, so it also sets how finely progress is reported.
inline constexpr DWORD kChunkSize = 10240;

class JukeFileInfo : public CPortDevIF::FileInfo {
  public:
    char fullPath[MAX_PATH] = {};
};

class JukeStorageInfo : public CPortDevIF::StorageInfo {};

class JukeDeviceInfo : public CPortDevIF2::DeviceInfo2 {
  public:
    char driveLetter = 0;
    BYTE deviceNumber = 0;
    BYTE mediaNumber = 0;
    // Held by value, so it lives exactly as long as the device record around it and is not
    // released separately.
    JukeStorageInfo storageRecord;
};

enum TransferState : int { kTransferIdle = 0, kTransferCopying = 1 };

// One object runs one copy at a time: BeginCopyToDevice starts it and the caller's PollTransfer
// calls carry it forward, chunk by chunk. Records handed out stay the object's property, and a
// pointer from an earlier listing is answered with PDR_BADRECORD.
class JukeDevice : public CPortDevIF2 {
  public:
    JukeDevice();
    ~JukeDevice() override;

    Result CreateFolder(FileInfo* folder, const char* name) override;
    Result BeginCopyToDevice(FileInfo* folder, const char* sourcePath, const char* name) override;
    Result DeleteItem(FileInfo* item) override;
    Result FormatDevice(DeviceInfo* device) override;
    // Returns true when no copy is running. During a copy it returns false and leaves the work to
    // the next PollTransfer, which reports 100 once the partial file is gone; until then a new
    // copy is refused with PDR_BUSY.
    bool CancelTransfer() override;
    Result RefreshDevices(int* count, DeviceInfo** list) override;
    Result GetStorage(DeviceInfo* device, int* count, StorageInfo** storage) override;
    Result PollTransfer(int* percent) override;
    Result MakeFileName(const char* text1, const char* text2, const char* text3, const char* text4,
                        const char** name) override;
    bool CanCreateFolders() override { return true; }
    bool CanDeleteItems() override { return true; }
    const char* GetDeviceName() override { return productName_; }
    Result EnumerateDevices(int* count, DeviceInfo2** list) override;

    int State() const { return state_; }

  private:
    JukeFileInfo* LiveFile(FileInfo* record) const;
    JukeDeviceInfo* LiveDevice(DeviceInfo2* record) const;
    JukeDeviceInfo* DeviceOfPath(const char* path) const;
    JukeFileInfo* NewFile();
    void Discard(JukeFileInfo* folder);
    void ListFolder(JukeFileInfo* folder);
    void RefreshFreeSpace(JukeDeviceInfo* device);
    bool DeleteTree(JukeFileInfo* item);
    // Ends a copy that did not finish: files closed, the partial destination deleted, idle.
    void AbortCopy();
    void CloseFiles();

    // Sized from the constant, terminator included. GetDeviceName returns a pointer into it, which
    // is valid as long as the object is.
    char productName_[sizeof kProductName] = {};
    JukeDeviceInfo* deviceList_ = nullptr;
    int count_ = 0;
    int state_ = kTransferIdle;
    HANDLE source_ = INVALID_HANDLE_VALUE;
    HANDLE destination_ = INVALID_HANDLE_VALUE;
    char destinationPath_[MAX_PATH] = {};
    // A percentage multiplies by 100 before dividing, and 50 MiB times 100 is 5242880000, more
    // than 32 bits hold.
    uint64_t copied_ = 0;
    uint64_t total_ = 0;
    DWORD chunkSize_ = kChunkSize;
    bool cancel_ = false;
    // A name from MakeFileName has 54 characters: three fields of 16, two separators and ".mp3".
    // It fits here with its terminator.
    char fileName_[64] = {};
    // Every record handed out stays allocated until the object goes, so a record from an earlier listing
    // can be recognised (and refused) instead of being read after it was freed.
    std::vector<std::unique_ptr<JukeFileInfo>> files_;
    std::vector<std::unique_ptr<JukeDeviceInfo>> devices_;
    std::unordered_set<const void*> live_;
    std::vector<char> buffer_;
};

}  // namespace kvjuke
