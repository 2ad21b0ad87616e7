// What the machine needs of golxhook to install it: the module for the module table and the registry
// values setup writes. Free of COM's headers, so kernel-side code can include it too.
#pragma once

#include <string>
#include <vector>

#include "Module.h"

namespace golxhook {

inline constexpr char kClassIdText[] = "{F50131FD-9590-4537-B0CE-A0F3E2CE25FC}";
inline constexpr char kModuleFileName[] = "golxhook.dll";
inline constexpr char kHandlerKeyName[] = "golxhook";

// The module as the machine's module table holds it, in the folder setup put it in: the exports by name and
// the string table.
win32::ModuleImage ModuleImage(const std::string& folder);

// What setup leaves in the registry: the module as the class's in-process server (apartment threaded) and
// the class as a context-menu handler of drives, under the key name "golxhook".
struct ClassesRootValue {
    std::string keyPath;  // below HKEY_CLASSES_ROOT
    std::string valueName;
    std::string text;
};
std::vector<ClassesRootValue> SetupRegistration(const std::string& installFolder);
// Writes SetupRegistration through the registry API of the calling process.
bool WriteSetupRegistration(const char* installFolder);

}  // namespace golxhook
