/*
 * Keeps menus as heap objects whose addresses serve as HMENU handles, and answers message boxes
 * without waiting for a user. A handle passed in is looked up in gMenus before its object is
 * touched, so an unknown one makes the call fail. LoadMenuA turns a module's template into such
 * objects through the same AppendMenuA that callers use, and later queries and edits locate items
 * through FindItem. Message boxes take their answers from a queue and leave a record in a log,
 * both held by the system object.
 */
#include "Menus.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "Module.h"
#include "Win32System.h"

namespace shell32 {
namespace {

// answers is first in, first out: its front element goes to the next box.
struct MessageBoxLog {
    std::vector<MessageBoxRecord> boxes;
    std::vector<int> answers;
};

// Button sets other than these three accept no queued answer, so MessageBoxA keeps its default for
// them.
bool HasButton(UINT buttons, int answer) {
    switch (buttons) {
        case MB_OK:
            return answer == IDOK;
        case MB_OKCANCEL:
            return answer == IDOK || answer == IDCANCEL;
        case MB_YESNO:
            return answer == IDYES || answer == IDNO;
        default:
            return false;
    }
}

// An item is either a command or a popup. InsertMenuA fills id for the first and popup for the
// second and leaves the other field at its default.
struct MenuItem {
    UINT flags = MF_STRING;
    UINT_PTR id = 0;
    std::string text;
    HMENU popup = nullptr;
};
struct MenuObject {
    std::vector<MenuItem> items;
};
// Guards gMenus and the contents of the menus in it. A std::mutex cannot be taken twice by one
// thread, so code holding it must use the helpers that do not lock: MenuOf, FindItem and
// DestroyMenuLocked.
std::mutex gMenuMutex;
std::set<MenuObject*> gMenus;

// Compares the address only and does not dereference h. Null gives null, because it is never in
// the set. The caller holds gMenuMutex.
MenuObject* MenuOf(HMENU h) {
    auto* m = reinterpret_cast<MenuObject*>(h);
    return gMenus.count(m) ? m : nullptr;
}

// The item a position or a command names; by command the search goes into popups too.
MenuItem* FindItem(MenuObject* m, UINT which, UINT flags, MenuObject** owner = nullptr,
                   size_t* index = nullptr) {
    // A position counts only m's own items, and can name a separator or a popup, which the search
    // by command does not return.
    if (flags & MF_BYPOSITION) {
        if (which >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = which;
        return &m->items[which];
    }
    // Depth first in item order, so a match inside an earlier popup wins over a later item of m:
    // with a popup holding command 5 followed by a plain item 5, the one in the popup is returned.
    for (size_t i = 0; i < m->items.size(); ++i) {
        auto& item = m->items[i];
        if (item.popup) {
            if (MenuObject* sub = MenuOf(item.popup)) {
                if (MenuItem* found = FindItem(sub, which, flags, owner, index)) return found;
            }
        } else if (!(item.flags & MF_SEPARATOR) && item.id == which) {
            // The owner is the menu that directly holds the item, which may be a nested popup;
            // index counts within that menu.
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

// Destroys the popups below m before m itself. A popup already destroyed through its own handle is
// no longer in gMenus and is skipped, so it is not deleted twice. The caller holds gMenuMutex.
void DestroyMenuLocked(MenuObject* m) {
    for (auto& item : m->items) {
        if (MenuObject* sub = MenuOf(item.popup)) DestroyMenuLocked(sub);
    }
    gMenus.erase(m);
    delete m;
}

// NewMenu and AppendMenuA each take gMenuMutex, so this must be called without it.
HMENU BuildMenu(const std::vector<win32::MenuItemTemplate>& items) {
    HMENU menu = NewMenu();
    for (auto& t : items) {
        if (t.flags & MF_POPUP) {
            // The popup is built first because its handle travels in the parameter that otherwise
            // carries the command id.
            HMENU sub = BuildMenu(t.popup);
            AppendMenuA(menu, t.flags, reinterpret_cast<UINT_PTR>(sub), t.text.c_str());
        } else {
            AppendMenuA(menu, t.flags, t.id, (t.flags & MF_SEPARATOR) ? nullptr : t.text.c_str());
        }
    }
    return menu;
}

}  // namespace

std::vector<MessageBoxRecord> MessageBoxes(win32::System& system) {
    return system.Service<MessageBoxLog>().boxes;
}

void ClearMessageBoxes(win32::System& system) { system.Service<MessageBoxLog>().boxes.clear(); }

// New answers go behind those still waiting.
void QueueMessageBoxAnswers(win32::System& system, const std::vector<int>& answers) {
    auto& queue = system.Service<MessageBoxLog>().answers;
    queue.insert(queue.end(), answers.begin(), answers.end());
}

}  // namespace shell32

using namespace shell32;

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

// The caller owns the menu returned and releases it with DestroyMenu, which also takes its popups.
HMENU WINAPI LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName) {
    const win32::MenuTemplate* menu = win32::FindMenuTemplate(hInstance, lpMenuName);
    if (!menu) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return BuildMenu(menu->items);
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

// A popup item has no command, so it gives the same 0xFFFFFFFF as a bad handle or position.
UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m || nPos < 0 || static_cast<size_t>(nPos) >= m->items.size() || m->items[nPos].popup)
        return 0xFFFFFFFF;
    return static_cast<UINT>(m->items[nPos].id);
}

HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    if (!m || nPos < 0 || static_cast<size_t>(nPos) >= m->items.size()) return nullptr;
    // Null for an item that is no popup. The popup stays attached: destroying the parent destroys
    // it too.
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
        // A popup's item count goes in from bit 8 up: an otherwise unflagged popup with 3 items
        // gives 0x310.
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
    // Without a usable buffer the call reports the full text length, terminator not counted.
    if (!lpString || cchMax <= 0) return static_cast<int>(item->text.size());
    // One place is kept for the terminator: "Explore" with cchMax 5 stores "Expl" and returns 4.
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
    // These bits tell the call what to do and are not kept as the item's state.
    item.flags = uFlags & ~(MF_BYPOSITION | MF_APPEND | MF_CHANGE | MF_DELETE | MF_REMOVE);
    if (uFlags & MF_POPUP) {
        item.popup = reinterpret_cast<HMENU>(uIDNewItem);
    } else {
        item.id = uIDNewItem;
    }
    if (!(uFlags & MF_SEPARATOR) && lpNewItem) item.text = lpNewItem;
    // The end is the fallback for a position past the last item and for a command that is not
    // found.
    size_t at = m->items.size();
    if (uFlags & MF_BYPOSITION) {
        if (uPosition < m->items.size()) at = uPosition;
    } else if (uPosition != 0xFFFFFFFF) {
        MenuObject* owner = nullptr;
        size_t index = 0;
        // A command found inside a popup has another owner, and its index would mean nothing in m,
        // so the new item then goes to the end of m.
        if (FindItem(m, uPosition, MF_BYCOMMAND, &owner, &index) && owner == m) at = index;
    }
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return TRUE;
}

BOOL WINAPI AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    // No menu has a position 0xFFFFFFFF, so InsertMenuA keeps its fallback, the end.
    return InsertMenuA(hMenu, 0xFFFFFFFF, uFlags | MF_BYPOSITION, uIDNewItem, lpNewItem);
}

namespace {
BOOL TakeItem(HMENU hMenu, UINT uPosition, UINT uFlags, bool destroyPopup) {
    std::lock_guard lock(gMenuMutex);
    MenuObject* m = MenuOf(hMenu);
    MenuObject* owner = nullptr;
    size_t index = 0;
    if (!m || !FindItem(m, uPosition, uFlags, &owner, &index)) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Copied out first, since erasing the item destroys the field.
    HMENU popup = owner->items[index].popup;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (destroyPopup) {
        if (MenuObject* sub = MenuOf(popup)) DestroyMenuLocked(sub);
    }
    return TRUE;
}
}  // namespace

// The detached popup stays alive and is then the caller's to destroy; DeleteMenu destroys it along
// with the item.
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
    // The low four bits select the buttons: MB_YESNO with MB_ICONQUESTION is 0x24 and leaves 4,
    // MB_YESNO.
    UINT buttons = uType & 0xF;
    r.answer = buttons == MB_YESNO ? IDYES : IDOK;
    auto& log = system->Service<MessageBoxLog>();
    // Each box uses up one queued answer, even one it has no button for: IDNO queued before an
    // MB_OK box is dropped and the box answers IDOK.
    if (!log.answers.empty()) {
        if (HasButton(buttons, log.answers.front())) r.answer = log.answers.front();
        log.answers.erase(log.answers.begin());
    }
    log.boxes.push_back(r);
    return r.answer;
}
