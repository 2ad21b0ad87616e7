// LoadLibraryA, GetProcAddress, FreeLibrary, GetModuleHandleA and LoadStringA over the machine's module
// table. A module handle is the address of the module's record, the same in every process that holds it,
// as an image's base address is on Windows; each process keeps its own load counts.
#include "Module.h"

#include <algorithm>
#include <cstring>

namespace win32 {

namespace {

// The record is held by shared_ptr and not copied, because its address is the handle and must stay
// the same while a process holds it.
struct ModuleRecord {
    ModuleImage image;
};

// One table per System, shared by its processes. It decides what can be loaded, not what is
// loaded.
struct ModuleTable {
    std::map<std::string, std::shared_ptr<ModuleRecord>> modules;  // lower-case file name
};

// What one process holds: load counts, and the records themselves so a replaced module stays valid.
struct ProcessModules {
    // Keyed by the record's address, so a handle can be checked without following it. The pair is
    // the load count and a reference that keeps the record alive.
    std::map<ModuleRecord*, std::pair<int, std::shared_ptr<ModuleRecord>>> loaded;
    std::shared_ptr<ModuleRecord> program;
    // Set at the first lookup whether or not it finds anything, so a program registered afterwards
    // is not noticed by this process.
    bool programLooked = false;
};

// Accepts both separators, even mixed: "C:\a/b.dll" gives "b.dll". A path ending in a separator
// gives an empty name.
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Brings folders into one form for comparison: "C:/App/" and "c:\app" become equal.
std::string NormalizedFolder(std::string folder) {
    std::replace(folder.begin(), folder.end(), '/', '\\');
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return ToLower(folder);
}

HMODULE HandleOf(ModuleRecord* r) { return reinterpret_cast<HMODULE>(r); }

// Finds the record of the process's own executable by file name and remembers it for later calls.
// The program has no load count and does not appear in loaded.
std::shared_ptr<ModuleRecord> ProgramRecord(Process& p) {
    auto& mine = p.Data<ProcessModules>();
    if (!mine.programLooked) {
        mine.programLooked = true;
        auto& table = p.Owner().Service<ModuleTable>();
        auto it = table.modules.find(ToLower(BaseName(p.ImagePath())));
        // A module of that name without a program entry point is not accepted as the program.
        if (it != table.modules.end() && it->second->image.program) mine.program = it->second;
    }
    return mine.program;
}

// The record behind a handle the calling process holds.
ModuleRecord* Held(HMODULE module) {
    Process* p = CurrentProcess();
    if (!p) return nullptr;
    auto program = ProgramRecord(*p);
    // A null handle stands for the program, as with Win32 resource calls.
    if (!module) return program.get();
    auto* r = reinterpret_cast<ModuleRecord*>(module);
    if (program && r == program.get()) return r;
    auto& loaded = p->Data<ProcessModules>().loaded;
    // The pointer is only compared as a key, never followed, so a stale or invented handle yields
    // null.
    return loaded.count(r) ? r : nullptr;
}

// Resources are found by number only: MAKEINTRESOURCE(101) gives 101, while a string name, even
// "#101", gives 0, which the callers take as not found.
UINT ResourceNumber(LPCSTR name) {
    return IS_INTRESOURCE(name) ? static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)) : 0;
}

}  // namespace

void RegisterModule(System& system, ModuleImage image) {
    auto record = std::make_shared<ModuleRecord>();
    record->image = std::move(image);
    std::string key = ToLower(record->image.fileName);
    if (record->image.program) {
        EntryPoint entry = record->image.program;
        system.RegisterProgram(record->image.fileName, entry);
    }
    // An earlier record under the same key is replaced for new loads only; processes that hold it
    // keep it through their own reference.
    system.Service<ModuleTable>().modules[key] = std::move(record);
}

// Stops new loads; processes that already hold the module keep using it.
void UnregisterModule(System& system, const std::string& fileName) {
    system.Service<ModuleTable>().modules.erase(ToLower(fileName));
}

bool HasModule(System& system, const std::string& fileName) {
    return system.Service<ModuleTable>().modules.count(ToLower(fileName)) != 0;
}

// Here a null handle gives null and not the program. The pointer refers into the record, so it
// should not outlive the process's hold on the module.
const ModuleImage* ModuleImageOf(HMODULE module) {
    ModuleRecord* r = module ? Held(module) : nullptr;
    return r ? &r->image : nullptr;
}

HMODULE ProgramModule() {
    Process* p = CurrentProcess();
    auto r = p ? ProgramRecord(*p) : nullptr;
    return r ? HandleOf(r.get()) : nullptr;
}

const DialogTemplate* FindDialogTemplate(HMODULE module, LPCSTR name) {
    ModuleRecord* r = Held(module);
    UINT id = ResourceNumber(name);
    if (!r || !id) return nullptr;
    auto it = r->image.resources.dialogs.find(id);
    return it == r->image.resources.dialogs.end() ? nullptr : &it->second;
}

const MenuTemplate* FindMenuTemplate(HMODULE module, LPCSTR name) {
    ModuleRecord* r = Held(module);
    UINT id = ResourceNumber(name);
    if (!r || !id) return nullptr;
    auto it = r->image.resources.menus.find(id);
    return it == r->image.resources.menus.end() ? nullptr : &it->second;
}

// A missing string and an empty one look the same to the caller; LoadStringA is the call that
// tells them apart.
std::string LoadResourceString(HMODULE module, UINT id) {
    ModuleRecord* r = Held(module);
    if (!r) return {};
    auto it = r->image.resources.strings.find(id);
    return it == r->image.resources.strings.end() ? std::string() : it->second;
}

}  // namespace win32

using namespace win32;

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    Process* p = CurrentProcess();
    if (!p || !lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = lpLibFileName;
    std::string name = BaseName(path);
    // Without an extension the loader looks for a DLL; a trailing dot means "no extension".
    if (name.find('.') == std::string::npos) {
        name += ".dll";
    } else if (name.back() == '.') {
        // "tool." looks for "tool", where "tool" alone would become "tool.dll".
        name.pop_back();
    }
    auto& table = p->Owner().Service<ModuleTable>();
    auto it = table.modules.find(ToLower(name));
    bool found = it != table.modules.end();
    if (found) {
        const std::string& folder = it->second->image.folder;
        std::string given = DirectoryOf(path);
        // Folders matter only when both sides name one: a bare file name finds the module wherever
        // it lives, and a module without a folder is found under any path.
        if (!given.empty() && !folder.empty() && NormalizedFolder(given) != NormalizedFolder(folder))
            found = false;
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<ModuleRecord> record = it->second;
    // The program is always held, so loading it returns its handle without counting.
    if (record == ProgramRecord(*p)) return HandleOf(record.get());
    auto& loaded = p->Data<ProcessModules>().loaded;
    auto held = loaded.find(record.get());
    if (held != loaded.end()) {
        // A repeated load only raises the count; dllMain is not told about it.
        ++held->second.first;
        return HandleOf(record.get());
    }
    // Entered before dllMain runs, because the code there may use its own handle, and Held accepts
    // only modules listed here.
    loaded[record.get()] = {1, record};
    if (record->image.dllMain && !record->image.dllMain(HandleOf(record.get()), DLL_PROCESS_ATTACH)) {
        // A refused start removes the entry, so the handle is no longer valid and a later load
        // calls dllMain again.
        p->Data<ProcessModules>().loaded.erase(record.get());
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return HandleOf(record.get());
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Process* p = CurrentProcess();
    if (!p || !hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* r = reinterpret_cast<ModuleRecord*>(hLibModule);
    auto program = ProgramRecord(*p);
    if (program && r == program.get()) return TRUE;
    auto& loaded = p->Data<ProcessModules>().loaded;
    auto it = loaded.find(r);
    if (it == loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the last release goes further: after two loads the first call just lowers the count to
    // 1.
    if (--it->second.first > 0) return TRUE;
    // This may be the last reference if the module was replaced or unregistered meanwhile; without
    // it, erasing the entry could destroy the image before dllMain is called.
    std::shared_ptr<ModuleRecord> keep = it->second.second;
    loaded.erase(it);
    if (keep->image.dllMain) keep->image.dllMain(hLibModule, DLL_PROCESS_DETACH);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // A null handle is refused here, although Held would take it as the program.
    ModuleRecord* r = hModule ? Held(hModule) : nullptr;
    if (!r) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Exports are by name only; an ordinal finds nothing.
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto it = r->image.exports.find(lpProcName);
    if (it == r->image.exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

// Returns a handle without raising the load count, so it needs no FreeLibrary. Any folder in the
// name is ignored.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    Process* p = CurrentProcess();
    if (!p) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!lpModuleName) return ProgramModule();
    std::string name = BaseName(lpModuleName);
    if (name.find('.') == std::string::npos) name += ".dll";
    std::string key = ToLower(name);
    auto program = ProgramRecord(*p);
    if (program && ToLower(program->image.fileName) == key) return HandleOf(program.get());
    // Searches what this process holds and not the machine's table: a module that is registered
    // but not loaded is not found, and one replaced since loading still is.
    for (auto& [r, held] : p->Data<ProcessModules>().loaded) {
        if (ToLower(r->image.fileName) == key) return HandleOf(r);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ModuleRecord* r = Held(hInstance);
    if (!r) {
        // Failures after the argument check leave an empty string in the buffer, so the caller
        // does not read old contents.
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    auto it = r->image.resources.strings.find(uID);
    if (it == r->image.resources.strings.end()) {
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // One place is kept for the NUL, and the size is at least 1 here, so the subtraction cannot go
    // below 0. "Hello" with a size of 4 gives "Hel" and returns 3.
    size_t n = std::min<size_t>(it->second.size(), static_cast<size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, it->second.data(), n);
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}
