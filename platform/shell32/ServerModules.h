// How COM reaches an in-process server's module: load it by path, find its exports, let it go.
#pragma once

#include <string>

#include "objbase.h"

namespace win32 {
class System;
}

namespace shell32 {

// An opaque loaded module; null when the path names no module.
using ServerModule = void*;

ServerModule LoadServerModule(const std::string& path, DWORD* error);
void* ServerModuleExport(ServerModule module, const char* name);
void FreeServerModule(ServerModule module);

// The exports a module of the machine offers, by name.
struct ServerModuleImage {
    LPFNGETCLASSOBJECT dllGetClassObject = nullptr;
    LPFNCANUNLOADNOW dllCanUnloadNow = nullptr;
};
// Makes a file name (any folder, compared without case) a loadable module of the machine.
void RegisterServerModule(win32::System& system, const std::string& fileName, ServerModuleImage image);
// How many times modules of the machine are loaded now (tests check unloading with it).
int LoadedServerModuleCount(win32::System& system, const std::string& fileName);

}  // namespace shell32
