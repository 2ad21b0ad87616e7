/*
 * Keeps the programs of one player family from running together and gives their main windows a
 * shared start-up. CheckSingleInstance creates the named mutexes of both programs; when one
 * existed already, it looks for the holder's window by property and title, and brings it forward,
 * hands it a drive or shows the message. The drive travels as characters packed into the first
 * parameter of WM_APP, which the running program's main dialog unpacks. The search works only if a
 * program marks its window with the same application name that its mutex was made from.
 */
#include "ProgramStartup.h"

#include <cstdio>
#include <vector>

#include "Module.h"

std::string MutexNameOf(const char* app) { return std::string(app) + kMutexSuffix; }

std::string ProgramString(UINT id) { return win32::LoadResourceString(nullptr, id); }

void MarkInstanceWindow(HWND window, const char* app) {
    ::SetPropA(window, MutexNameOf(app).c_str(), reinterpret_cast<HANDLE>(1));
}

namespace {

struct Search {
    std::string mark;
    std::string title;
    HWND found = nullptr;
};

// Returning FALSE ends the enumeration at the first match. The Search lives on the caller's stack,
// which is enough because EnumWindows returns only after the last callback.
BOOL CALLBACK FindMarked(HWND hwnd, LPARAM lParam) {
    auto* s = reinterpret_cast<Search*>(lParam);
    char title[256];
    ::GetWindowTextA(hwnd, title, sizeof title);
    if (::GetPropA(hwnd, s->mark.c_str()) && s->title == title) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The window of the program that holds the mutex of `app`, titled first one way, then the other.
HWND FindHolderWindow(const char* app, const std::string& firstTitle, const std::string& secondTitle) {
    // A full pass per title makes the first title win, even when a window with the second title
    // comes earlier in the enumeration.
    for (const std::string* title : {&firstTitle, &secondTitle}) {
        Search s{MutexNameOf(app), *title, nullptr};
        ::EnumWindows(FindMarked, reinterpret_cast<LPARAM>(&s));
        if (s.found) return s.found;
    }
    return nullptr;
}

// Returns the window that really came forward: an open popup such as a message box, or the window
// itself when it has none. Callers use it as message box owner or message target.
HWND BringForward(HWND window) {
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    HWND popup = ::GetLastActivePopup(window);
    ::SetForegroundWindow(popup);
    return popup;
}

void CloseBoth(HANDLE a, HANDLE b) {
    if (a) ::CloseHandle(a);
    if (b) ::CloseHandle(b);
}

}  // namespace

std::optional<WPARAM> HandOverOf(const std::string& commandLine) {
    if (commandLine.empty() || commandLine.size() > 4) return std::nullopt;
    WPARAM value = 0;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        // "E:" becomes 0x45 | 0x3A << 8 = 0x3A45. Without the unsigned cast, a character above 127
        // could sign-extend over the higher bytes.
        value |= static_cast<WPARAM>(static_cast<unsigned char>(commandLine[i])) << (8 * i);
    }
    return value;
}

std::optional<std::string> DriveOfHandOver(WPARAM wParam) {
    // Only the four bytes that were packed count; the rest of a wider parameter is ignored.
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((wParam >> (8 * i)) & 0xFF);
    bool letter = (b[0] >= 'A' && b[0] <= 'Z') || (b[0] >= 'a' && b[0] <= 'z');
    // 0x3A45 unpacks to 45 3A 00 00 and passes. "E:\" fits into four characters too but is refused
    // here, because its third byte is not zero.
    if (!letter || b[1] != ':' || b[2] != 0 || b[3] != 0) return std::nullopt;
    char drive = static_cast<char>(b[0] >= 'a' ? b[0] - 'a' + 'A' : b[0]);
    return std::string{drive, ':'};
}

bool CheckSingleInstance(const SingleInstanceRule& rule, const std::string& commandLine, HANDLE* ownMutex) {
    *ownMutex = nullptr;
    const bool formatter = rule.role == ProgramRole::Formatter;
    // The formatter creates the updater's mutex first, the updater its own first.
    const char* firstApp = formatter ? rule.partnerApp : rule.ownApp;
    const char* secondApp = formatter ? rule.ownApp : rule.partnerApp;
    HANDLE first = ::CreateMutexA(nullptr, FALSE, MutexNameOf(firstApp).c_str());
    if (!first) return false;
    // CreateMutexA returns a valid handle for an existing mutex as well, so only the last error
    // tells the cases apart. It must be read before the next call overwrites it.
    bool firstExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
    HANDLE second = ::CreateMutexA(nullptr, FALSE, MutexNameOf(secondApp).c_str());
    if (!second) {
        ::CloseHandle(first);
        return false;
    }
    bool secondExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
    HANDLE own = formatter ? second : first;
    // The partner's mutex serves only as a test; its handle is closed on success too, so that this
    // program does not keep the partner's name alive.
    HANDLE partner = formatter ? first : second;
    bool ownExisted = formatter ? secondExisted : firstExisted;
    bool partnerExisted = formatter ? firstExisted : secondExisted;
    const UINT warning = MB_OK | MB_ICONWARNING;

    // Tested before the own mutex: when both existed, a formatter shows the message and hands over
    // no drive.
    if (formatter && partnerExisted) {
        HWND w = FindHolderWindow(rule.partnerApp, rule.ownTitle, rule.partnerTitle);
        ::MessageBoxA(w ? BringForward(w) : nullptr, rule.message.c_str(), rule.ownTitle.c_str(), warning);
        CloseBoth(first, second);
        return false;
    }
    if (formatter && ownExisted) {
        HWND w = FindHolderWindow(rule.ownApp, rule.ownTitle, rule.partnerTitle);
        if (!w) {
            ::MessageBoxA(nullptr, rule.message.c_str(), rule.ownTitle.c_str(), warning);
        } else {
            HWND popup = BringForward(w);
            // With an empty command line or one above four characters, the running formatter is
            // only brought forward.
            if (auto drive = HandOverOf(commandLine)) ::SendMessageA(popup, WM_APP, *drive, 0);
        }
        CloseBoth(first, second);
        return false;
    }
    if (!formatter && (ownExisted || partnerExisted)) {
        // The program that holds a mutex that existed; the formatter's when both did.
        const char* holder = partnerExisted ? rule.partnerApp : rule.ownApp;
        HWND w = FindHolderWindow(holder, rule.ownTitle, rule.partnerTitle);
        if (!w) {
            ::MessageBoxA(nullptr, rule.message.c_str(), rule.ownTitle.c_str(), warning);
        } else {
            HWND popup = BringForward(w);
            // A second updater beside its own first one stays silent and just brings that window
            // forward.
            if (partnerExisted) ::MessageBoxA(popup, rule.message.c_str(), rule.ownTitle.c_str(), warning);
        }
        CloseBoth(first, second);
        return false;
    }
    ::CloseHandle(partner);
    *ownMutex = own;
    return true;
}

std::string VersionText(const std::string& prefix) {
    char version[32];
    std::snprintf(version, sizeof version, " 1.%d.%d.%d", kProgramVersion.major, kProgramVersion.minor,
                  kProgramVersion.build);
    return prefix + version;
}

void AddAboutEntry(CWnd& window, const std::string& text) {
    if (text.empty()) return;
    // FALSE asks for the window's own copy of the system menu, which may be changed; TRUE would
    // reset it. A window without a system menu gets no entry.
    if (CMenu* menu = window.GetSystemMenu(FALSE)) {
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, kAboutCommand, text.c_str());
    }
}

BOOL CProgramAboutDlg::OnInitDialog() {
    if (!title_.empty()) SetWindowText(title_.c_str());
    if (CWnd* text = GetDlgItem(textControl_)) text->SetWindowText(VersionText(prefix_).c_str());
    return TRUE;
}

BOOL CProgramMainDlg::OnInitDialog() {
    MarkInstanceWindow(m_hWnd, app_);
    AddAboutEntry(*this, ProgramString(about_.menuString));
    return TRUE;
}

void CProgramMainDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Ids 16 to 31 all count as About, since Windows uses the low four bits of a system command
    // itself. Everything else must reach the base class, or moving and closing would stop working.
    if (IsAboutCommand(id)) {
        ShowAbout();
        return;
    }
    CDialog::OnSysCommand(id, lParam);
}

// FALSE leaves a message to the normal dispatch. A WM_APP is consumed with result 0 even when it
// carries no valid drive.
BOOL CProgramMainDlg::OnWndMsg(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
    if (msg != WM_APP) return FALSE;
    if (auto drive = DriveOfHandOver(wParam)) OnDriveHandOver(*drive);
    *result = 0;
    return TRUE;
}

void CProgramMainDlg::ShowAbout() {
    CProgramAboutDlg box(about_.templateId, about_.textControl,
                         about_.titleString ? ProgramString(about_.titleString) : std::string(),
                         ProgramString(about_.prefixString), this);
    box.DoModal();
}
