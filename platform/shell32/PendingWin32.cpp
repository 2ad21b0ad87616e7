/*
 * Backs the Win32 calls for modules, menus and message boxes with state in memory. RegisterModule
 * files an image under a machine and a file name; LoadLibraryA then finds it there and hands out
 * the entry's address as the HMODULE. GetProcAddress, LoadStringA and LoadMenuA resolve that
 * handle again and read the image, so a module must be registered before it can be loaded. Menus
 * are separate objects known by address in gMenus, shared by all machines, and message boxes are
 * answered at once and recorded per machine.
 */
#include "PendingWin32.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "Win32System.h"

namespace shell32 {
namespace {

// The address of an entry is its module handle, so an entry must stay where it is while handles to
// it are in use. loads counts LoadLibraryA calls not yet matched by FreeLibrary.
struct ModuleEntry {
    win32::System* system = nullptr;
    ModuleImage image;
    int loads = 0;
};

struct MachineState {
    std::map<std::string, std::unique_ptr<ModuleEntry>> modules;  // lower-case file name
    std::vector<MessageBoxRecord> boxes;
};

// Guards gMachines and the entries below it. Menus have their own gMenuMutex, and no function here
// takes one of the two while holding the other; keep it so, or a lock order has to be settled.
std::recursive_mutex gMutex;
// Indexing with a system not seen before creates an empty state, so queries about it give zero or
// an empty list.
std::map<win32::System*, MachineState> gMachines;

// Reduces a path to the key of the module table: "C:\Shell\Ext.DLL" becomes "ext.dll".
// Registration and lookup both go through here, so neither case nor folder matters to a match.
std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return win32::ToLower(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Compares h with the address of each entry on every machine and never dereferences it, so null or
// an unknown handle gives null. The load count is not looked at. The caller holds gMutex.
ModuleEntry* EntryOf(HMODULE h) {
    for (auto& [system, state] : gMachines) {
        for (auto& [name, entry] : state.modules) {
            if (reinterpret_cast<HMODULE>(entry.get()) == h) return entry.get();
        }
    }
    return nullptr;
}

// Either id or popup is meaningful, depending on MF_POPUP in the flags given to InsertMenuA.
struct MenuItem {
    UINT flags = MF_STRING;
    UINT_PTR id = 0;
    std::string text;
    HMENU popup = nullptr;
};
struct MenuObject {
    std::vector<MenuItem> items;
};
// Covers gMenus and the items of every menu. It is not recursive: NewMenu, BuildMenu and the
// exported menu functions lock it themselves and must not be called while it is held.
std::mutex gMenuMutex;
std::set<MenuObject*> gMenus;

// Tells a live menu from any other value by set membership alone. Call it with gMenuMutex held.
MenuObject* MenuOf(HMENU h) {
    auto* m = reinterpret_cast<MenuObject*>(h);
    return gMenus.count(m) ? m : nullptr;
}

// The item a position or a command names; by command the search goes into popups too.
MenuItem* FindItem(MenuObject* m, UINT which, UINT flags, MenuObject** owner = nullptr,
                   size_t* index = nullptr) {
    // Here the flags decide what the number means. MF_BYCOMMAND is zero, so the absence of
    // MF_BYPOSITION selects the search by command.
    if (flags & MF_BYPOSITION) {
        if (which >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = which;
        return &m->items[which];
    }
    // The first match in depth-first order wins, so a command id used twice reaches only the
    // earlier item. The pointer returned points into a vector and is good only until that menu's
    // items change.
    for (size_t i = 0; i < m->items.size(); ++i) {
        auto& item = m->items[i];
        // A popup item is searched but not itself matched by command; only its position can name
        // it. A popup handle that no longer resolves is passed over.
        if (item.popup) {
            if (MenuObject* sub = MenuOf(item.popup)) {
                if (MenuItem* found = FindItem(sub, which, flags, owner, index)) return found;
            }
        } else if (!(item.flags & MF_SEPARATOR) && item.id == which) {
            if (owner) *owner = m;
            if (index) *index = i;
            return &item;
        }
    }
    return nullptr;
}

HMENU NewMenu() {
    auto* m = new MenuObject;
    std::lock_guard lock(gMenuMutex);
    gMenus.insert(m);
    return reinterpret_cast<HMENU>(m);
}

// Recursion clears the popups while m still exists, since the loop runs over m's own items.
// Removing m from gMenus before the delete makes its handle stop resolving. The caller holds
// gMenuMutex.
void DestroyMenuLocked(MenuObject* m) {
    for (auto& item : m->items) {
        if (MenuObject* sub = MenuOf(item.popup)) DestroyMenuLocked(sub);
    }
    gMenus.erase(m);
    delete m;
}

// Builds a menu tree from a template, one recursion per popup level. The lock is taken anew for
// each step, so the caller must not hold it.
HMENU BuildMenu(const std::vector<MenuTemplateItem>& items) {
    HMENU menu = NewMenu();
    for (auto& t : items) {
        if (t.flags & MF_POPUP) {
            // The submenu has to exist before its item, because AppendMenuA receives its handle in
            // place of an id.
            HMENU sub = BuildMenu(t.popup);
            AppendMenuA(menu, t.flags, reinterpret_cast<UINT_PTR>(sub), t.text.c_str());
        } else {
            AppendMenuA(menu, t.flags, t.id, (t.flags & MF_SEPARATOR) ? nullptr : t.text.c_str());
        }
    }
    return menu;
}

}  // namespace

void RegisterModule(win32::System& system, const std::string& fileName, ModuleImage image) {
    std::lock_guard lock(gMutex);
    auto& slot = gMachines[&system].modules[FileNameOf(fileName)];
    // Registering a name again keeps the entry and its load count, so handles already given out
    // stay valid and see the new image. onLoad is not run here.
    if (!slot) slot = std::make_unique<ModuleEntry>();
    slot->system = &system;
    slot->image = std::move(image);
}

int ModuleLoadCount(win32::System& system, const std::string& fileName) {
    std::lock_guard lock(gMutex);
    auto& modules = gMachines[&system].modules;
    auto it = modules.find(FileNameOf(fileName));
    // Zero stands both for a module that is not registered and for one with no loads outstanding.
    return it == modules.end() ? 0 : it->second->loads;
}

std::vector<MessageBoxRecord> MessageBoxes(win32::System& system) {
    std::lock_guard lock(gMutex);
    return gMachines[&system].boxes;
}

void ClearMessageBoxes(win32::System& system) {
    std::lock_guard lock(gMutex);
    gMachines[&system].boxes.clear();
}

}  // namespace shell32

using namespace shell32;

// Needs a current system, whose table is the only one searched. Every successful call adds one to
// the load count and returns the same handle for the same file name.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    win32::System* system = win32::CurrentSystem();
    if (!system || !lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = lpLibFileName;
    // A bare name is one of the system's own modules; a path must name a file.
    if (name.find_first_of("\\/:") != std::string::npos) {
        // The file only has to exist and not be a directory. Its contents are not read; the module
        // itself comes from the table, under the last part of the path.
        DWORD a = GetFileAttributesA(name.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    ModuleEntry* entry = nullptr;
    {
        std::lock_guard lock(gMutex);
        auto& modules = gMachines[system].modules;
        auto it = modules.find(FileNameOf(name));
        // An existing file without a registered image ends here too, with the same error as a
        // missing file.
        if (it == modules.end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        entry = it->second.get();
        ++entry->loads;
    }
    HMODULE h = reinterpret_cast<HMODULE>(entry);
    // Runs once the lock's scope has ended, when the count stands at 1. A second load skips it; a
    // load after the count has dropped back to zero runs it again.
    if (entry->loads == 1 && entry->image.onLoad) entry->image.onLoad(h);
    return h;
}

// Only lowers the count. The entry and its image stay in the table, so a later load returns the
// same handle. A count already at zero is an error, so it cannot go negative.
BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard lock(gMutex);
    ModuleEntry* e = EntryOf(hLibModule);
    if (!e || e->loads == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --e->loads;
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    std::lock_guard lock(gMutex);
    ModuleEntry* e = EntryOf(hModule);
    if (!e || !lpProcName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The name must match the registered export exactly, including case if the map uses its
    // default order for strings.
    auto it = e->image.exports.find(lpProcName);
    if (it == e->image.exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(it->second);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    win32::System* system = win32::CurrentSystem();
    if (!system || !lpModuleName) return nullptr;
    std::lock_guard lock(gMutex);
    auto& modules = gMachines[system].modules;
    auto it = modules.find(FileNameOf(lpModuleName));
    // A registered module that is not loaded counts as not found. The load count is left alone, so
    // the handle returned needs no FreeLibrary.
    if (it == modules.end() || it->second->loads == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(it->second.get());
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    std::lock_guard lock(gMutex);
    ModuleEntry* e = EntryOf(hInstance);
    if (!e || !lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto it = e->image.strings.find(uID);
    if (it == e->image.strings.end()) {
        // A missing string leaves an empty buffer, so the caller can still read it as text.
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Text that does not fit is cut to leave room for the terminator: "Format" with cchBufferMax 4
    // stores "For" and returns 3.
    size_t n = std::min<size_t>(it->second.size(), static_cast<size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, it->second.data(), n);
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}

HMENU WINAPI CreateMenu() { return NewMenu(); }
HMENU WINAPI CreatePopupMenu() { return NewMenu(); }

BOOL WINAPI DestroyMenu(HMENU hMenu) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    DestroyMenuLocked(m);
    return TRUE;
}

// Only menus named by an integer id are found; a name given as a string fails like a missing
// resource.
HMENU WINAPI LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName) {
    std::vector<MenuTemplateItem> items;
    {
        std::lock_guard lock(gMutex);
        ModuleEntry* e = EntryOf(hInstance);
        if (!e || !IS_INTRESOURCE(lpMenuName)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        auto it = e->image.menus.find(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpMenuName)));
        if (it == e->image.menus.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // Copied so that BuildMenu can run after gMutex is released, untouched by a module
        // registered again meanwhile.
        items = it->second;
    }
    return BuildMenu(items);
}

// An empty menu gives 0, so -1 marks a bad handle.
int WINAPI GetMenuItemCount(HMENU hMenu) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m || nPos < 0 || static_cast<size_t>(nPos) >= m->items.size() || m->items[nPos].popup)
        return 0xFFFFFFFF;
    return static_cast<UINT>(m->items[nPos].id);
}

// Returns the handle stored in the item, without a new reference: it dies with the parent menu. A
// plain item gives null.
HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m || nPos < 0 || static_cast<size_t>(nPos) >= m->items.size()) return nullptr;
    return m->items[nPos].popup;
}

UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    MenuItem* item = m ? FindItem(m, uId, uFlags) : nullptr;
    if (!item) return 0xFFFFFFFF;
    UINT state = item->flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP);
    if (item->popup) {
        MenuObject* sub = MenuOf(item->popup);
        // Bits 8 and up hold the number of items in the popup, or 0 if it has been destroyed: a
        // grayed popup with 2 items gives 0x211.
        state |= (sub ? static_cast<UINT>(sub->items.size()) : 0) << 8;
    }
    return state;
}

int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    MenuItem* item = m ? FindItem(m, uIDItem, flags) : nullptr;
    if (!item) {
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    // Lets a caller ask for the length first and then allocate one character more for the
    // terminator.
    if (!lpString || cchMax <= 0) return static_cast<int>(item->text.size());
    size_t n = std::min<size_t>(item->text.size(), static_cast<size_t>(cchMax - 1));
    std::memcpy(lpString, item->text.data(), n);
    lpString[n] = 0;
    return static_cast<int>(n);
}

BOOL WINAPI InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    MenuItem item;
    // Placement and operation bits are dropped, so GetMenuState later sees only what describes the
    // item.
    item.flags = uFlags & ~(MF_BYPOSITION | MF_APPEND | MF_CHANGE | MF_DELETE | MF_REMOVE);
    if (uFlags & MF_POPUP) {
        item.popup = reinterpret_cast<HMENU>(uIDNewItem);
    } else {
        item.id = uIDNewItem;
    }
    if (!(uFlags & MF_SEPARATOR) && lpNewItem) item.text = lpNewItem;
    size_t at = m->items.size();
    if (uFlags & MF_BYPOSITION) {
        // Position 1 in a menu of three items puts the new one before the old second item; a
        // position of 3 or more appends.
        if (uPosition < m->items.size()) at = uPosition;
    } else if (uPosition != 0xFFFFFFFF) {
        MenuObject* owner = nullptr;
        size_t index = 0;
        // Only a match directly in m gives a usable place. If the command sits in a popup, the
        // item is appended to m, not put into the popup.
        if (FindItem(m, uPosition, MF_BYCOMMAND, &owner, &index) && owner == m) at = index;
    }
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return TRUE;
}

BOOL WINAPI AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    // MF_BYPOSITION with the highest position falls past the end of the menu, which InsertMenuA
    // treats as appending.
    return InsertMenuA(hMenu, 0xFFFFFFFF, uFlags | MF_BYPOSITION, uIDNewItem, lpNewItem);
}

namespace {
// Takes an item out of the menu that directly holds it, so a command in a nested popup is removed
// from there. destroyPopup is the one difference between RemoveMenu and DeleteMenu.
BOOL TakeItem(HMENU hMenu, UINT uPosition, UINT uFlags, bool destroyPopup) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    MenuObject* owner = nullptr;
    size_t index = 0;
    if (!m || !FindItem(m, uPosition, uFlags, &owner, &index)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // The handle must be read before the erase, after which this index names the next item or
    // none.
    HMENU popup = owner->items[index].popup;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (destroyPopup) {
        if (MenuObject* sub = MenuOf(popup)) DestroyMenuLocked(sub);
    }
    return TRUE;
}
}  // namespace

// A popup removed this way no longer goes with its old parent, so the caller must attach it
// elsewhere or destroy it.
BOOL WINAPI RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    return TakeItem(hMenu, uPosition, uFlags, false);
}
BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    return TakeItem(hMenu, uPosition, uFlags, true);
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    win32::System* system = win32::CurrentSystem();
    if (!system) return 0;
    MessageBoxRecord r;
    r.owner = hWnd;
    r.text = lpText ? lpText : "";
    r.caption = lpCaption ? lpCaption : "Error";
    r.type = uType;
    UINT buttons = uType & 0xF;
    // The answer follows from the button bits alone: IDYES for MB_YESNO, IDOK for every other set,
    // including MB_OKCANCEL. Without a current system the function has already returned 0 and
    // nothing is recorded.
    r.answer = buttons == MB_YESNO ? IDYES : IDOK;
    std::lock_guard lock(gMutex);
    gMachines[system].boxes.push_back(r);
    return r.answer;
}
