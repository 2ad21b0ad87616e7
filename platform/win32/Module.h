// The machine's module table: the program images and DLLs a machine has, each with its file name, its
// named exports and its resources (string table, menus, dialog templates). Programs and tests reach them
// through LoadLibraryA, GetProcAddress and LoadStringA; the platform's own layers read templates here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Win32System.h"
#include "windows.h"

namespace win32 {

// One control of a dialog template; position and size in dialog units.
struct DialogItemTemplate {
    int id = 0;
    std::string windowClass;  // "BUTTON", "STATIC", "EDIT", "COMBOBOX", "msctls_progress32", ...
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::string text;
};

struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::string caption;
    std::string fontName = "MS Sans Serif";
    WORD pointSize = 8;
    std::vector<DialogItemTemplate> items;
};

struct MenuItemTemplate {
    UINT id = 0;
    UINT flags = 0;  // MF_ values: MF_SEPARATOR, MF_GRAYED, MF_CHECKED, MF_POPUP
    std::string text;
    std::vector<MenuItemTemplate> popup;
};

struct MenuTemplate {
    std::vector<MenuItemTemplate> items;
};

struct ModuleResources {
    std::map<UINT, std::string> strings;
    std::map<UINT, DialogTemplate> dialogs;
    std::map<UINT, MenuTemplate> menus;
    std::set<UINT> icons;
};

// Called in each process on its first load (DLL_PROCESS_ATTACH; FALSE fails the load) and last free.
using DllEntryPoint = std::function<BOOL(HMODULE module, DWORD reason)>;

struct ModuleImage {
    std::string fileName;  // "WNASPI32.DLL", "KvUsbMscFormat.exe"
    // The folder its file lies in ("C:\WINDOWS\SYSTEM32"); a path given to LoadLibraryA must name it. Empty:
    // found by its file name alone.
    std::string folder;
    std::map<std::string, FARPROC> exports;
    ModuleResources resources;
    DllEntryPoint dllMain;
    EntryPoint program;  // set for a program image
};

// Function pointers cross as FARPROC; the hop through void (*)() is the cast the compiler accepts
// between unrelated function types.
template <class F>
FARPROC ExportOf(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}
template <class F>
F* ProcAs(FARPROC proc) {
    return reinterpret_cast<F*>(reinterpret_cast<void (*)()>(proc));
}

// Adds a module to the machine (a module of the same file name is replaced; processes that hold the old
// one keep it). A program image also becomes a program CreateProcess can start.
void RegisterModule(System& system, ModuleImage image);
// Takes a module away: the machine lacks it from now on.
void UnregisterModule(System& system, const std::string& fileName);
bool HasModule(System& system, const std::string& fileName);

// The image behind a module handle the calling process holds (its own program image included); null else.
const ModuleImage* ModuleImageOf(HMODULE module);
// The calling process's own program image (GetModuleHandleA(NULL)); null for a process without one.
HMODULE ProgramModule();
// Resources by number, from a module the calling process holds (null: its own program image).
const DialogTemplate* FindDialogTemplate(HMODULE module, LPCSTR name);
const MenuTemplate* FindMenuTemplate(HMODULE module, LPCSTR name);
// The string, or empty when the table has none of that number.
std::string LoadResourceString(HMODULE module, UINT id);

}  // namespace win32
