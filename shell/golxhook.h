// golxhook: the in-process server Explorer loads for drive context menus. On the player's drive it takes
// over Explorer's own Format (and, on Windows 95/98, Eject) items.
#pragma once

#include "Menus.h"
#include "Module.h"
#include "objbase.h"

namespace golxhook {

// {F50131FD-9590-4537-B0CE-A0F3E2CE25FC}
extern const CLSID CLSID_ShellExtension;
inline constexpr char kClassIdText[] = "{F50131FD-9590-4537-B0CE-A0F3E2CE25FC}";
inline constexpr char kModuleFileName[] = "golxhook.dll";

// The two exports.
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT STDAPICALLTYPE DllCanUnloadNow();

// The module as the machine's module table holds it, in the folder setup put it in: the exports by name and
// the string table.
win32::ModuleImage ModuleImage(const std::string& folder);

// What setup leaves in the registry: the module as the class's in-process server (apartment threaded) and
// the class as a context-menu handler of drives, under the key name "golxhook".
inline constexpr char kHandlerKeyName[] = "golxhook";
bool WriteSetupRegistration(const char* installFolder);

// Live factories and handler objects of the calling process.
LONG ObjectCount();

}  // namespace golxhook
