// Shell32's drive menu resource and the host of a drive's context menu.
#include "DriveMenu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ShellHost.h"
#include "Win32System.h"

namespace shell32 {

namespace {

struct MenuText {
    UINT id;
    const char* english;
    const char* german;  // Windows-1252
};

// Collect also uses these texts in reverse to recognise an item, so they must stay distinct within
// each language.
const MenuText kDriveMenuTexts[] = {
    {IDC_DRIVE_OPEN, "&Open",
     "\xD6&"
     "ffnen"},
    {IDC_DRIVE_EXPLORE, "E&xplore", "E&xplorer"},
    {IDC_DRIVE_SEARCH, "S&earch...", "&Suchen..."},
    {IDC_DRIVE_SHARING, "S&haring...", "&Freigabe..."},
    {IDC_DRIVE_FORMAT, "F&ormat...", "&Formatieren..."},
    {IDC_DRIVE_EJECT, "E&ject", "Aus&werfen"},
    {IDC_DRIVE_COPY, "&Copy", "&Kopieren"},
    {IDC_DRIVE_SHORTCUT, "Create &Shortcut", "&Verkn\xFCpfung erstellen"},
    {IDC_DRIVE_RENAME, "Rena&me", "&Umbenennen"},
    {IDC_DRIVE_PROPERTIES, "P&roperties", "&Eigenschaften"},
};

// An unknown id gives an empty string, not null, so the result can go straight into a std::string.
const char* TextOf(UINT id, ShellLanguage language) {
    for (auto& t : kDriveMenuTexts) {
        if (t.id == id) return language == ShellLanguage::German ? t.german : t.english;
    }
    return "";
}

win32::MenuItemTemplate Item(UINT id, ShellLanguage language) {
    return {id, MF_STRING, TextOf(id, language), {}};
}
win32::MenuItemTemplate Separator() { return {0, MF_SEPARATOR, "", {}}; }

std::string Narrow(const WCHAR* w) {
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w < 0x100 ? *w : '?');
    return s;
}

}  // namespace

const char* LanguageCode(ShellLanguage language) { return language == ShellLanguage::German ? "de" : "en"; }

std::optional<ShellLanguage> ParseLanguage(const std::string& code) {
    if (code == "en") return ShellLanguage::English;
    if (code == "de") return ShellLanguage::German;
    return std::nullopt;
}

// A missing key, a missing value, another type or another locale all mean English.
ShellLanguage MachineLanguage() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternationalKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return ShellLanguage::English;
    }
    char locale[16] = {};
    // One byte less than the zeroed buffer, so the text stays terminated.
    DWORD size = sizeof locale - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, "Locale", nullptr, &type, reinterpret_cast<BYTE*>(locale), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && win32::ToLower(locale) == "00000407")
        return ShellLanguage::German;
    return ShellLanguage::English;
}

bool SetMachineLanguage(ShellLanguage language) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kInternationalKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const char* locale = language == ShellLanguage::German ? "00000407" : "00000409";
    LONG rc = RegSetValueExA(key, "Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>(locale),
                             static_cast<DWORD>(std::strlen(locale) + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return false;
    // Must follow the registry write: the module's menu is built with MachineLanguage, which reads
    // the value just stored. Without this step the registered resource would keep the old
    // language.
    if (win32::System* system = win32::CurrentSystem()) InstallShell32Module(*system);
    return true;
}

// The resource has every item for any drive and system; the menu built in Create leaves some out.
win32::MenuTemplate DriveMenuTemplate(ShellLanguage l) {
    return {{Item(IDC_DRIVE_OPEN, l), Item(IDC_DRIVE_EXPLORE, l), Item(IDC_DRIVE_SEARCH, l), Separator(),
             Item(IDC_DRIVE_SHARING, l), Separator(), Item(IDC_DRIVE_FORMAT, l), Item(IDC_DRIVE_EJECT, l),
             Separator(), Item(IDC_DRIVE_COPY, l), Separator(), Item(IDC_DRIVE_SHORTCUT, l),
             Item(IDC_DRIVE_RENAME, l), Separator(), Item(IDC_DRIVE_PROPERTIES, l)}};
}

void InstallShell32Module(win32::System& system) {
    win32::ModuleImage image;
    image.fileName = "shell32.dll";
    image.resources.menus[IDM_DRIVE_MENU] = DriveMenuTemplate(MachineLanguage());
    win32::RegisterModule(system, std::move(image));
}

// ---------------------------------------------------------------- the host

HRESULT CDriveContextMenu::Create(char drive, UINT flags, std::unique_ptr<CDriveContextMenu>* out) {
    out->reset();
    win32::System* system = win32::CurrentSystem();
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
    if (!system || drive < 'A' || drive > 'Z') return E_INVALIDARG;
    char root[4] = {drive, ':', '\\', 0};
    UINT type = GetDriveTypeA(root);
    if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return HRESULT_FROM_WIN32(ERROR_INVALID_DRIVE);

    // Held by unique_ptr from the start, so the destructor cleans up the menu and any handlers
    // however the function is left.
    std::unique_ptr<CDriveContextMenu> m(new CDriveContextMenu);
    m->drive_ = drive;
    m->menu_ = CreatePopupMenu();

    // Explorer's own items, from the same resource it lends the handlers.
    ShellLanguage language = MachineLanguage();
    bool removable = type == DRIVE_REMOVABLE || type == DRIVE_CDROM;
    bool nt = system->IsNt();
    auto add = [&](UINT id) { AppendMenuA(m->menu_, MF_STRING, id, TextOf(id, language)); };
    auto separator = [&] { AppendMenuA(m->menu_, MF_SEPARATOR, 0, nullptr); };
    add(IDC_DRIVE_OPEN);
    add(IDC_DRIVE_EXPLORE);
    add(IDC_DRIVE_SEARCH);
    separator();
    // Four entries are in the menu by now, three commands and a separator, so handlers are told to
    // insert at position 4. Each handler gets the same position, so one that inserts there pushes
    // the items of earlier handlers down.
    UINT handlerIndex = static_cast<UINT>(GetMenuItemCount(m->menu_));
    if (nt) {
        add(IDC_DRIVE_SHARING);
        separator();
    }
    // Windows 95/98 put Eject above Format, the NT family below it.
    if (removable && !nt) add(IDC_DRIVE_EJECT);
    add(IDC_DRIVE_FORMAT);
    if (removable && nt) add(IDC_DRIVE_EJECT);
    separator();
    add(IDC_DRIVE_COPY);
    separator();
    add(IDC_DRIVE_SHORTCUT);
    if (nt) add(IDC_DRIVE_RENAME);
    separator();
    add(IDC_DRIVE_PROPERTIES);

    HKEY handlers = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers", 0, KEY_READ, &handlers) ==
        ERROR_SUCCESS) {
        HKEY progId = nullptr;
        RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive", 0, KEY_READ, &progId);
        // Holds the drive root, such as C:\, as the only selected path. The reference is dropped
        // after the loop; a handler that wants to keep the object must take its own.
        IDataObject* selection = CreateHDropDataObject({root});
        UINT first = kFirstHandlerCommand;
        for (DWORD i = 0;; ++i) {
            char name[MAX_PATH] = {};
            DWORD nameLength = MAX_PATH;
            if (RegEnumKeyExA(handlers, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            // The key's default value names the class; a key named after the class needs none.
            char classText[64] = {};
            HKEY handlerKey = nullptr;
            if (RegOpenKeyExA(handlers, name, 0, KEY_QUERY_VALUE, &handlerKey) == ERROR_SUCCESS) {
                DWORD size = sizeof classText - 1;
                DWORD type = 0;
                if (RegQueryValueExA(handlerKey, "", nullptr, &type, reinterpret_cast<BYTE*>(classText),
                                     &size) != ERROR_SUCCESS ||
                    type != REG_SZ) {
                    classText[0] = 0;
                }
                RegCloseKey(handlerKey);
            }
            // A handler key named by its class id itself.
            if (classText[0] == 0) {
                // Cuts longer key names to 63 characters. The result then fails as a class id and
                // is reported below.
                const size_t n = std::min(std::strlen(name), sizeof classText - 1);
                std::memcpy(classText, name, n);
                classText[n] = 0;
            }
            WCHAR wide[64] = {};
            // The cast through unsigned char keeps bytes above 0x7F from turning into negative,
            // sign-extended characters.
            for (size_t k = 0; k < 63 && classText[k]; ++k)
                wide[k] = static_cast<unsigned char>(classText[k]);
            CLSID clsid{};
            if (FAILED(CLSIDFromString(wide, &clsid))) {
                // One bad handler does not spoil the menu: the problem is noted and the loop goes
                // on with the next key.
                m->errors_.push_back(std::string(name) + ": not a class id");
                continue;
            }
            IShellExtInit* init = nullptr;
            HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                          reinterpret_cast<void**>(&init));
            if (FAILED(hr)) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
                m->errors_.push_back(std::string(name) + ": cannot be created (" + code + ")");
                continue;
            }
            IContextMenu* contextMenu = nullptr;
            // The selection must be handed over before the menu is queried, since the handler
            // chooses its items by it.
            hr = init->Initialize(nullptr, selection, progId);
            if (SUCCEEDED(hr))
                hr = init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&contextMenu));
            // Where the query succeeded, contextMenu holds its own reference and keeps the handler
            // alive.
            init->Release();
            // A handler that refuses the selection is left out without an entry in errors_.
            if (FAILED(hr)) continue;
            hr = contextMenu->QueryContextMenu(m->menu_, handlerIndex, first, kLastHandlerCommand, flags);
            // On success the low 16 bits of the result tell how many ids to reserve. If first is
            // 100 and the code is 3, the handler owns 100 to 102 and the next one starts at 103.
            UINT used = SUCCEEDED(hr) ? static_cast<UINT>(HRESULT_CODE(hr)) : 0;
            // Stored even when used is 0, because handlers_ now owns the reference and the
            // destructor releases it. An empty range matches no id.
            m->handlers_.push_back({name, contextMenu, first, used});
            first += used;
        }
        selection->Release();
        if (progId) RegCloseKey(progId);
        RegCloseKey(handlers);
    }
    // Comes after the loop because Collect needs both the finished menu and the id ranges in
    // handlers_.
    m->Collect();
    *out = std::move(m);
    return S_OK;
}

// Rebuilds items_ from the menu as it really is, so whatever handlers added or changed shows up.
// Pointers returned earlier by FindCommand are no longer valid afterwards.
void CDriveContextMenu::Collect() {
    items_.clear();
    ShellLanguage language = MachineLanguage();
    bool nt = win32::CurrentSystem() && win32::CurrentSystem()->IsNt();
    int count = GetMenuItemCount(menu_);
    for (int pos = 0; pos < count; ++pos) {
        DriveMenuItem item;
        UINT state = GetMenuState(menu_, static_cast<UINT>(pos), MF_BYPOSITION);
        // The failure value has all bits set, so it would pass the separator test if it were not
        // ruled out first.
        if (state != 0xFFFFFFFF && (state & MF_SEPARATOR)) {
            item.separator = true;
            item.owner = "shell";
            items_.push_back(item);
            continue;
        }
        item.id = GetMenuItemID(menu_, pos);
        char text[256] = {};
        GetMenuStringA(menu_, static_cast<UINT>(pos), text, sizeof text, MF_BYPOSITION);
        item.text = text;
        for (auto& t : kDriveMenuTexts) {
            // Matched by text and not by id, so a handler's item with the same caption as one of
            // the shell's also gets the shellCommand.
            if (item.text == TextOf(t.id, language)) item.shellCommand = t.id;
        }
        item.owner = "shell";
        for (auto& h : handlers_) {
            // Handlers number their commands from 0, so the menu id minus first gives the offset
            // passed to GetCommandString.
            if (item.id < h.first || item.id >= h.first + h.count) continue;
            item.owner = h.name;
            // Explorer asks for the status bar text in its own character width.
            char help[256] = {};
            if (nt) {
                WCHAR wide[256] = {};
                if (SUCCEEDED(h.menu->GetCommandString(item.id - h.first, GCS_HELPTEXTW, nullptr,
                                                       reinterpret_cast<CHAR*>(wide), 256))) {
                    item.helpText = Narrow(wide);
                }
            } else if (SUCCEEDED(h.menu->GetCommandString(item.id - h.first, GCS_HELPTEXTA, nullptr, help,
                                                          sizeof help))) {
                item.helpText = help;
            }
        }
        items_.push_back(item);
    }
}

// Returns the first match in menu order, or null. The pointer leads into items_, so it lives no
// longer than this menu object.
const DriveMenuItem* CDriveContextMenu::FindCommand(UINT shellCommand) const {
    for (auto& item : items_) {
        if (!item.separator && item.shellCommand == shellCommand) return &item;
    }
    return nullptr;
}

// Handlers are asked first, by id range. For one of the shell's own items nothing is carried out
// here: the command and drive go back through shell for the caller to act on. An id not in the
// menu gives E_INVALIDARG.
HRESULT CDriveContextMenu::Invoke(UINT id, HWND owner, ShellCommand* shell) {
    if (shell) *shell = {};
    for (auto& h : handlers_) {
        if (id < h.first || id >= h.first + h.count) continue;
        CMINVOKECOMMANDINFO info = {};
        info.cbSize = sizeof info;
        info.hwnd = owner;
        // The verb is the offset in the handler's range, carried as a number in the pointer: with
        // first = 100, id 102 is sent as 2.
        info.lpVerb = MAKEINTRESOURCEA(id - h.first);
        info.nShow = SW_SHOWNORMAL;
        return h.menu->InvokeCommand(&info);
    }
    for (auto& item : items_) {
        if (!item.separator && item.id == id) {
            if (shell) *shell = {id, drive_};
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

CDriveContextMenu::~CDriveContextMenu() {
    // Handlers must be released before the unload call below, since a server normally agrees to
    // unload only when none of its objects remain.
    for (auto& h : handlers_) h.menu->Release();
    if (menu_) DestroyMenu(menu_);
    // Explorer lets go of servers nobody uses any more.
    CoFreeUnusedLibraries();
}

}  // namespace shell32
