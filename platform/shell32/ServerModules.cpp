/*
 * Lets a server module be loaded by path when its file exists and an image is registered for its
 * file name on the current machine. Each load returns its own LoadedModule, through which the
 * entry points are looked up, and FreeServerModule ends it. Registrations and load counts are kept
 * per machine under gMutex.
 */
#include "ServerModules.h"

#include <map>
#include <memory>
#include <mutex>

#include "Win32System.h"

namespace shell32 {

namespace {

// One successful load. It holds a copy of the image, so registering the name again does not change
// modules already loaded; system and key lead back to the count to lower.
struct LoadedModule {
    win32::System* system;
    std::string key;
    ServerModuleImage image;
};

struct MachineModules {
    std::map<std::string, ServerModuleImage> images;  // lower-case file name
    std::map<std::string, int> loads;
};

std::mutex gMutex;
std::map<win32::System*, MachineModules> gMachines;

std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return win32::ToLower(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

void RegisterServerModule(win32::System& system, const std::string& fileName, ServerModuleImage image) {
    std::lock_guard lock(gMutex);
    gMachines[&system].images[FileNameOf(fileName)] = image;
}

int LoadedServerModuleCount(win32::System& system, const std::string& fileName) {
    std::lock_guard lock(gMutex);
    auto& loads = gMachines[&system].loads;
    auto it = loads.find(FileNameOf(fileName));
    return it == loads.end() ? 0 : it->second;
}

ServerModule LoadServerModule(const std::string& path, DWORD* error) {
    win32::System* system = win32::CurrentSystem();
    DWORD attributes = GetFileAttributesA(path.c_str());
    // A missing file and a file with no registered image give different errors:
    // ERROR_MOD_NOT_FOUND here, ERROR_BAD_FORMAT below. *error is left untouched on success.
    if (!system || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    std::lock_guard lock(gMutex);
    auto& machine = gMachines[system];
    std::string key = FileNameOf(path);
    auto it = machine.images.find(key);
    if (it == machine.images.end()) {
        *error = ERROR_BAD_FORMAT;
        return nullptr;
    }
    ++machine.loads[key];
    return new LoadedModule{system, key, it->second};
}

// Knows just these two names, compared exactly; any other gives null.
void* ServerModuleExport(ServerModule module, const char* name) {
    auto* m = static_cast<LoadedModule*>(module);
    std::string n = name;
    if (n == "DllGetClassObject") return reinterpret_cast<void*>(m->image.dllGetClassObject);
    if (n == "DllCanUnloadNow") return reinterpret_cast<void*>(m->image.dllCanUnloadNow);
    return nullptr;
}

// Call once for each successful load; the handle is deleted and must not be used afterwards.
void FreeServerModule(ServerModule module) {
    auto* m = static_cast<LoadedModule*>(module);
    {
        std::lock_guard lock(gMutex);
        --gMachines[m->system].loads[m->key];
    }
    delete m;
}

}  // namespace shell32
