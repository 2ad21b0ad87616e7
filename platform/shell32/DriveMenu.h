// Explorer's drive context menu: shell32's own menu resource 247 in the machine's language, and the host
// that builds a drive's menu, lets the handlers under HKEY_CLASSES_ROOT\Drive\shellex\ContextMenuHandlers
// take part as Explorer does, and carries out the chosen item.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Module.h"
#include "ShellModules.h"
#include "shlobj.h"
#include "winuser.h"

namespace win32 {
class System;
}

namespace shell32 {

enum class ShellLanguage { English, German };
// "en", "de"
const char* LanguageCode(ShellLanguage language);
std::optional<ShellLanguage> ParseLanguage(const std::string& code);

// The user's language is HKEY_CURRENT_USER\Control Panel\International, "Locale" (8 hexadecimal digits:
// 00000409 English, 00000407 German); anything else reads as English. Both run on a thread of the machine.
inline constexpr char kInternationalKey[] = "Control Panel\\International";
ShellLanguage MachineLanguage();
bool SetMachineLanguage(ShellLanguage language);

// Menu 247 and the commands Explorer's drive items carry in it.
inline constexpr UINT IDM_DRIVE_MENU = 247;
enum : UINT {
    IDC_DRIVE_OPEN = 1,
    IDC_DRIVE_EXPLORE = 2,
    IDC_DRIVE_SEARCH = 3,
    IDC_DRIVE_SHARING = 6,
    IDC_DRIVE_FORMAT = 8,
    IDC_DRIVE_EJECT = 10,
    IDC_DRIVE_COPY = 11,
    IDC_DRIVE_SHORTCUT = 13,
    IDC_DRIVE_RENAME = 14,
    IDC_DRIVE_PROPERTIES = 15,
};
win32::MenuTemplate DriveMenuTemplate(ShellLanguage language);

// One item of a built drive menu.
struct DriveMenuItem {
    UINT id = 0;
    std::string text;
    bool separator = false;
    std::string owner;      // "shell" for Explorer's own items, else the handler's key name
    std::string helpText;   // what the owning handler says about it (GetCommandString)
    UINT shellCommand = 0;  // the command of menu 247 whose text the item shows, 0 for none
};

// Explorer's own command for an item it kept, as the shell would carry it out.
struct ShellCommand {
    UINT id = 0;
    char drive = 0;
};

// One drive's context menu, alive while Explorer shows it. Runs on a thread of the desktop process.
class CDriveContextMenu {
  public:
    // Builds the menu of the drive (letter A to Z) with the flags Explorer uses for a drive's menu.
    static HRESULT Create(char drive, UINT flags, std::unique_ptr<CDriveContextMenu>* out);
    ~CDriveContextMenu();
    CDriveContextMenu(const CDriveContextMenu&) = delete;
    CDriveContextMenu& operator=(const CDriveContextMenu&) = delete;

    const std::vector<DriveMenuItem>& Items() const { return items_; }
    // The item that shows the text of this command of menu 247, whoever owns it now.
    const DriveMenuItem* FindCommand(UINT shellCommand) const;
    // Chooses an item: a handler's goes to its InvokeCommand; Explorer's own is reported in *shell.
    HRESULT Invoke(UINT id, HWND owner, ShellCommand* shell);
    // The trace lines handlers wrote while the menu was built.
    std::vector<std::string> HandlerErrors() const { return errors_; }

  private:
    struct Handler {
        std::string name;
        IContextMenu* menu = nullptr;
        UINT first = 0;
        UINT count = 0;
    };
    CDriveContextMenu() = default;
    void Collect();

    char drive_ = 0;
    HMENU menu_ = nullptr;
    std::vector<Handler> handlers_;
    std::vector<DriveMenuItem> items_;
    std::vector<std::string> errors_;
};

// Explorer's command ids for handlers start here.
inline constexpr UINT kFirstHandlerCommand = 0x1000;
inline constexpr UINT kLastHandlerCommand = 0x7FFF;

}  // namespace shell32
