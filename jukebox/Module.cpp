// The module's exports and the finders the enumeration uses.
#include <new>

#include "JukeDevice.h"
#include "PlatformTests.h"
#include "PlayerDriveSlots.h"
#include "kvjuke.h"

namespace kvjuke {

// nothrow turns a failed allocation of the object into a null return instead of an exception.
CPortDevIF2* CreateIF() { return new (std::nothrow) JukeDevice; }

void DestroyIF(CPortDevIF2* device) {
    // The destructor is virtual, so deleting through the base pointer runs JukeDevice's own.
    if (device) delete device;
}

DriveFinders CommonLayerFinders() {
    return {FindPlayerDrivesByProductId, FindPlayerDrivesByRegistry, FindPlayerDrivesBySetup,
            HasRawDiskAccess};
}

DriveFinders& Finders() {
    // Built on the first call and handed out by reference, so whatever is assigned through it
    // stays in force for the whole module until it is put back.
    static DriveFinders finders = CommonLayerFinders();
    return finders;
}

win32::ModuleImage ModuleImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = kModuleFileName;
    image.folder = folder;
    image.exports["CreateIF"] = win32::ExportOf(&CreateIF);
    image.exports["CreateIF2"] = win32::ExportOf(&CreateIF);
    image.exports["DestroyIF"] = win32::ExportOf(&DestroyIF);
    image.exports["DestroyIF2"] = win32::ExportOf(&DestroyIF);
    return image;
}

}  // namespace kvjuke
