// SHChangeNotify: the shell keeps what programs told it, machine by machine, for whoever looks.
#include <map>
#include <mutex>

#include "ShellHost.h"
#include "Win32System.h"
#include "shlobj.h"

namespace shell32 {
namespace {
// Keeps a log of shell change notifications in the simulated machine, so separate machines do not
// see each other's events. SHChangeNotify turns its two items into text and appends an event;
// readers get a copy of the list, which later calls do not alter.
struct NotificationLog {
    std::vector<ShellNotification> events;
};

// The type decides how the untyped pointer is read. Wide text is narrowed by code value, so 0xFC
// stays one byte and 0x20AC becomes '?'.
std::string ItemText(UINT type, LPCVOID item) {
    if (!item) return {};
    switch (type) {
        case SHCNF_PATHA:
        case SHCNF_PRINTERA:
            return static_cast<const char*>(item);
        case SHCNF_PATHW:
        case SHCNF_PRINTERW: {
            std::string s;
            for (auto* w = static_cast<const WCHAR*>(item); *w; ++w)
                s += static_cast<char>(*w < 0x100 ? *w : '?');
            return s;
        }
        case SHCNF_DWORD:
            return std::to_string(*static_cast<const DWORD*>(item));
        default:
            return {};  // item id lists carry nothing this shell reads
    }
}
}  // namespace

std::vector<ShellNotification> ChangeNotifications(win32::System& system) {
    return system.Service<NotificationLog>().events;
}

void ClearChangeNotifications(win32::System& system) { system.Service<NotificationLog>().events.clear(); }

}  // namespace shell32

void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2) {
    win32::System* system = win32::CurrentSystem();
    if (!system) return;
    // The mask leaves only the item type for ItemText; the event keeps the unmasked flags.
    UINT type = uFlags & SHCNF_TYPE;
    shell32::ShellNotification n;
    n.eventId = wEventId;
    n.flags = uFlags;
    n.item1 = shell32::ItemText(type, dwItem1);
    n.item2 = shell32::ItemText(type, dwItem2);
    n.processId = GetCurrentProcessId();
    system->Service<shell32::NotificationLog>().events.push_back(std::move(n));
}
