/*
 * Drives one plug-in at a time through three members that change together: the module, its destroy
 * function and the device object. Load fills them and Unload clears them, while the calls between
 * answer PDR_NOTSUPPORTED as long as no object is held. The records handed out belong to the
 * plug-in, so their pointers must not be used after Unload.
 */
#include "JukeboxHost.h"

#include "Module.h"

namespace jukebox {

bool JukeboxHost::Load(const char* moduleName) {
    Unload();
    module_ = LoadLibraryA(moduleName);
    if (!module_) return false;
    FARPROC create = GetProcAddress(module_, "CreateIF");
    FARPROC destroy = GetProcAddress(module_, "DestroyIF");
    // Without DestroyIF an object could never be given back, so none is made.
    if (create && destroy) device_ = win32::ProcAs<CPortDevIF2*()>(create)();
    if (!device_) {
        FreeLibrary(module_);
        module_ = nullptr;
        return false;
    }
    destroy_ = win32::ProcAs<void(CPortDevIF2*)>(destroy);
    return true;
}

void JukeboxHost::Unload() {
    // The object goes before the module, because its destructor and virtual functions are code
    // inside that module.
    if (device_ && destroy_) destroy_(device_);
    device_ = nullptr;
    destroy_ = nullptr;
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
}

CPortDevIF::Result JukeboxHost::Enumerate(std::vector<CPortDevIF2::DeviceInfo2*>* devices) {
    devices->clear();
    if (!device_) return CPortDevIF::PDR_NOTSUPPORTED;
    int count = 0;
    CPortDevIF2::DeviceInfo2* list = nullptr;
    CPortDevIF::Result r = device_->EnumerateDevices(&count, &list);
    if (r != CPortDevIF::PDR_OK) return r;
    // The count bounds the walk: a list that loops cannot hang the host.
    for (auto* d = list; d && static_cast<int>(devices->size()) < count; d = d->next) devices->push_back(d);
    return r;
}

namespace {
void Walk(CPortDevIF::FileInfo* first, std::vector<ListedItem>* items, int guard) {
    // The guard falls by one per sibling passed and per level entered, so it limits the steps
    // along one path, not the total. Children of the third sibling start at guard - 3.
    for (auto* f = first; f && guard > 0; f = f->nextSibling, --guard) {
        items->push_back({f->name, f->size, f->isDirectory != FALSE, f->depth, f});
        if (f->firstChild) Walk(f->firstChild, items, guard - 1);
    }
}
}  // namespace

CPortDevIF::Result JukeboxHost::List(CPortDevIF2::DeviceInfo2* device, CPortDevIF::StorageInfo** storage,
                                     std::vector<ListedItem>* items) {
    items->clear();
    *storage = nullptr;
    if (!device_) return CPortDevIF::PDR_NOTSUPPORTED;
    int count = 0;
    CPortDevIF::Result r = device_->GetStorage(device, &count, storage);
    if (r != CPortDevIF::PDR_OK) return r;
    if (count < 1 || !*storage) return CPortDevIF::PDR_NORESOURCE;
    if ((*storage)->root) Walk((*storage)->root->firstChild, items, 100000);
    return r;
}

CPortDevIF::Result JukeboxHost::CopyToDevice(CPortDevIF::FileInfo* folder, const char* source,
                                             const char* name, const std::function<void(int)>& progress) {
    if (!device_) return CPortDevIF::PDR_NOTSUPPORTED;
    CPortDevIF::Result r = device_->BeginCopyToDevice(folder, source, name);
    if (r != CPortDevIF::PDR_OK) return r;
    for (;;) {
        // Reset for each poll, so a poll that fails without writing a percentage reports 0, not
        // the previous figure.
        int percent = 0;
        r = device_->PollTransfer(&percent);
        if (progress) progress(percent);
        if (r != CPortDevIF::PDR_OK || percent >= 100) return r;
    }
}

}  // namespace jukebox
