// A stand-in for the jukebox program: loads a device plug-in by its module name, makes its device object
// with CreateIF and drives it through the interface's slots as the jukebox does (enumerate, storage and
// listing, copies as a begin call and polls until 100), and destroys it with DestroyIF.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PortableDevice.h"

namespace jukebox {

// One entry of a device's tree as the jukebox shows it.
struct ListedItem {
    std::string name;
    DWORD size = 0;
    bool isDirectory = false;
    int depth = 0;
    CPortDevIF::FileInfo* record = nullptr;
};

class JukeboxHost {
  public:
    JukeboxHost() = default;
    ~JukeboxHost() { Unload(); }
    JukeboxHost(const JukeboxHost&) = delete;
    JukeboxHost& operator=(const JukeboxHost&) = delete;

    // LoadLibraryA, the two exports, CreateIF. False (with the module freed) when any of them fails.
    bool Load(const char* moduleName);
    // DestroyIF and FreeLibrary; nothing when not loaded.
    void Unload();

    CPortDevIF2* Device() const { return device_; }

    // EnumerateDevices: the list in the plug-in's order.
    CPortDevIF::Result Enumerate(std::vector<CPortDevIF2::DeviceInfo2*>* devices);
    // GetStorage of the device, then the tree below its root, depth first, root left out.
    CPortDevIF::Result List(CPortDevIF2::DeviceInfo2* device, CPortDevIF::StorageInfo** storage,
                            std::vector<ListedItem>* items);
    // BeginCopyToDevice, then polls until the plug-in answers 100 or a poll fails; each percent goes to
    // progress. The result of the begin call or of the failing poll.
    CPortDevIF::Result CopyToDevice(CPortDevIF::FileInfo* folder, const char* source, const char* name,
                                    const std::function<void(int)>& progress = {});

  private:
    HMODULE module_ = nullptr;
    DestroyIFProc destroy_ = nullptr;
    CPortDevIF2* device_ = nullptr;
};

}  // namespace jukebox
