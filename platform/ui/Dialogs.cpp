// Dialogs made from templates, their default procedure and keyboard interface, modal loops and message
// boxes.
#include <algorithm>
#include <cstring>

#include "DialogBuilder.h"
#include "UiInternal.h"

namespace ui::detail {

namespace {
// Pixels; popup dialogs are centred in this area.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// Walks up the parent links, so the dialog itself counts as inside. The walk ends with false at
// the first handle that Find does not know.
bool IsInside(HWND child, HWND dialog) {
    for (Window* w = Find(child); w; w = Find(w->parent)) {
        if (w->hwnd == dialog) return true;
    }
    return false;
}
}  // namespace

// Creates the dialog hidden, then its controls, then sends WM_INITDIALOG, and shows it last if the
// template asks for that, so nothing half built is seen. Returns null if creation fails or if the
// dialog is destroyed during WM_INITDIALOG.
HWND CreateDialogFromTemplate(HINSTANCE instance, const win32::DialogTemplate& tpl, HWND parent, DLGPROC proc,
                              LPARAM param) {
    DWORD style = tpl.style & ~WS_VISIBLE;
    // Stands in for the dialog in DialogRect, which needs base units before the real window
    // exists.
    Window probe;
    // "MS Sans Serif" 8 gives the classic dialog base units; other sizes scale with the point size.
    probe.baseUnitX = 6 * tpl.pointSize / 8;
    probe.baseUnitY = 13 * tpl.pointSize / 8;
    // Integer division can reach zero, as with a point size of 0; the 8 point units are used then.
    if (probe.baseUnitX <= 0) probe.baseUnitX = 6;
    if (probe.baseUnitY <= 0) probe.baseUnitY = 13;
    RECT size = DialogRect(probe, 0, 0, tpl.cx, tpl.cy);
    int width = size.right, height = size.bottom;
    int x = tpl.x, y = tpl.y;
    // Only a child dialog uses the template's position. Others are centred: a width of 300 pixels
    // gives x = (1024 - 300) / 2 = 362.
    if (!(style & WS_CHILD)) {
        x = (kScreenWidth - width) / 2;
        y = (kScreenHeight - height) / 2;
    } else {
        RECT at = DialogRect(probe, tpl.x, tpl.y, 0, 0);
        x = at.left;
        y = at.top;
    }
    HWND dlg = CreateWindowExA(tpl.exStyle, "#32770", tpl.caption.c_str(), style, x, y, width, height, parent,
                               nullptr, instance, nullptr);
    Window* d = Find(dlg);
    if (!d) return nullptr;
    d->baseUnitX = probe.baseUnitX;
    d->baseUnitY = probe.baseUnitY;
    d->font = tpl.fontName;
    // Set only now, so messages sent while CreateWindowExA ran did not reach the caller's
    // procedure. It must be in place before WM_INITDIALOG.
    d->dlgProc = proc;
    for (auto& item : tpl.items) {
        RECT r = DialogRect(*d, item.x, item.y, item.cx, item.cy);
        HWND c =
            CreateWindowExA(item.exStyle, item.windowClass.c_str(), item.text.c_str(), item.style | WS_CHILD,
                            r.left, r.top, r.right - r.left, r.bottom - r.top, dlg,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)), instance, nullptr);
        Window* cw = Find(c);
        if (cw && cw->kind == Kind::Button && ButtonType(*cw) == BS_DEFPUSHBUTTON) d->defaultId = item.id;
    }
    // EndDialog clears this again if it still names this dialog.
    if (Window* owner = Find(d->owner)) owner->lastActivePopup = dlg;
    HWND focus = nullptr;
    for (HWND c : d->children) {
        if (Window* w = Find(c); w && (w->style & WS_TABSTOP) && !(w->style & WS_DISABLED)) {
            focus = c;
            break;
        }
    }
    // The procedure gets the proposed focus window in wParam and the caller's value in lParam.
    if (SendMessageA(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param) && focus) SetFocus(focus);
    // The handle is looked up again because the procedure may have destroyed the dialog; d must
    // not be used from here on.
    if (Find(dlg) && (tpl.style & WS_VISIBLE)) ShowWindow(dlg, SW_SHOW);
    return Find(dlg) ? dlg : nullptr;
}

// Pumps messages until EndDialog marks the dialog, the window disappears, a quit message comes or
// waiting fails. Returns the EndDialog result, or -1 when there is none. The dialog is not
// destroyed here; DialogBoxParamA and MessageBoxA do that afterwards.
INT_PTR RunModalLoop(HWND dialog, const std::function<bool(MSG&)>& preTranslate) {
    Window* d = Find(dialog);
    if (!d) return -1;
    HWND owner = d->owner;
    // An owner that was already disabled, for example by another modal dialog, must stay disabled
    // afterwards, so only one disabled here is enabled again.
    bool reenable = owner && IsWindowEnabled(owner);
    if (reenable) EnableWindow(owner, FALSE);
    // EndDialog may have been called during WM_INITDIALOG. The dialog is then not shown and the
    // loop body does not run, but the result still counts.
    if (!d->dialogEnded) {
        ShowWindow(dialog, SW_SHOW);
        SetForegroundWindow(dialog);
    }
    // Copied now, because d may no longer be valid once messages have run.
    std::string title = d->text;
    ThreadQueue& q = QueueOf(sim::CurrentThread());
    // Desktop::WaitsForUser reads this depth to tell whether a modal thread is still busy; each
    // way out of the loop passes the matching decrement.
    ++q.modalDepth;
    INT_PTR result = -1;
    MSG msg{};
    // Looked up on each turn, since a handled message can destroy the window.
    while ((d = Find(dialog)) != nullptr && !d->dialogEnded) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == -1) {
            Window* now = Find(dialog);
            // An unanswered message box is left out here because MessageBoxA reports it itself,
            // with its text.
            if (now && !now->messageBox)
                ReportFailure("window \"" + title + "\" waited for a user who never came");
            break;
        }
        if (!got) {
            // The quit message belongs to the loop outside this one.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // The hook sees a message before the dialog keys do, and returning true swallows it.
        if (preTranslate && preTranslate(msg)) continue;
        if (!IsDialogMessageA(dialog, &msg)) DispatchMessageA(&msg);
    }
    if ((d = Find(dialog)) != nullptr && d->dialogEnded) result = d->dialogResult;
    --q.modalDepth;
    if (reenable && Find(owner)) {
        // The owner is enabled while the dialog still exists, so it can take the foreground before
        // the caller destroys the dialog.
        EnableWindow(owner, TRUE);
        SetForegroundWindow(owner);
    }
    return result;
}

}  // namespace ui::detail

using namespace ui::detail;

// Offers each message to the dialog procedure first. A nonzero return means handled, and the
// answer is then msgResult, except for the three messages whose return value is itself the answer.
// On zero the defaults below apply.
LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* d = Find(hDlg);
    if (!d) return 0;
    if (d->dlgProc) {
        // Cleared first so that a result left by an earlier message is not returned for this one.
        d->msgResult = 0;
        INT_PTR r = d->dlgProc(hDlg, msg, wParam, lParam);
        if ((d = Find(hDlg)) == nullptr) return r;
        if (r) {
            if (msg == WM_INITDIALOG || msg == WM_QUERYDRAGICON || msg == WM_CTLCOLORSTATIC) return r;
            return d->msgResult;
        }
    }
    switch (msg) {
        // Closing becomes a posted IDCANCEL command, so the dialog procedure decides what happens.
        // Without a Cancel button it is posted too, with a null lParam.
        case WM_CLOSE: {
            // A disabled Cancel button means the dialog cannot be cancelled now.
            HWND cancel = GetDlgItem(hDlg, IDCANCEL);
            if (!cancel || IsWindowEnabled(cancel)) {
                PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(cancel));
            }
            return 0;
        }
        case DM_GETDEFID:
            return MAKELRESULT(d->defaultId, DC_HASDEFID);
        case DM_SETDEFID:
            d->defaultId = static_cast<int>(wParam);
            return TRUE;
        case WM_INITDIALOG:
            return TRUE;
    }
    return DefWindowProcA(hDlg, msg, wParam, lParam);
}

// Only records the result and hides the dialog; the window lives on until the code that ran the
// modal loop destroys it.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR result) {
    Window* d = Find(hDlg);
    if (!d) return FALSE;
    d->dialogEnded = true;
    d->dialogResult = result;
    if (Window* owner = Find(d->owner)) {
        if (owner->lastActivePopup == hDlg) owner->lastActivePopup = nullptr;
    }
    ShowWindow(hDlg, SW_HIDE);
    // The modal loop may be waiting for a message: let it look again.
    ThreadQueue& q = QueueOf(d->thread);
    q.wake = true;
    q.signal.NotifyWaiters();
    return TRUE;
}

// TRUE means the message has been dealt with, dispatching included, so the caller must not
// dispatch it again.
BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG msg) {
    if (!msg || !Find(hDlg) || !IsInside(msg->hwnd, hDlg)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_RETURN) {
            int id = LOWORD(SendMessageA(hDlg, DM_GETDEFID, 0, 0));
            HWND b = GetDlgItem(hDlg, id);
            // Enter on a disabled default button does nothing but is still consumed. If no control
            // has the default id, the command goes out with a null handle.
            if (!b || IsWindowEnabled(b)) {
                SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(b));
            }
            return TRUE;
        }
        if (msg->wParam == VK_ESCAPE) {
            // The command is sent even when there is no Cancel button; MessageBoxProc relies on
            // this to close a box that has OK alone.
            HWND b = GetDlgItem(hDlg, IDCANCEL);
            SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(b));
            return TRUE;
        }
    }
    DispatchMessageA(msg);
    return TRUE;
}

HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    const win32::DialogTemplate* t = win32::FindDialogTemplate(instance, name);
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return CreateDialogFromTemplate(instance, *t, parent, proc, param);
}

// -1 stands both for a dialog that could not be created and for a loop that ended without
// EndDialog.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    HWND d = CreateDialogParamA(instance, name, parent, proc, param);
    if (!d) return -1;
    INT_PTR r = RunModalLoop(d);
    if (Find(d)) DestroyWindow(d);
    return r;
}

namespace {

// The id of the pressed button becomes the result of the box. With MB_YESNO, Escape arrives as
// IDCANCEL, finds no such button and is ignored.
INT_PTR CALLBACK MessageBoxProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND) return FALSE;
    int id = LOWORD(wParam);
    Window* d = Find(hDlg);
    if (id == IDCANCEL && !GetDlgItem(hDlg, IDCANCEL)) {
        // Escape and Close answer a box without Cancel only when it has OK alone.
        if (!d || (d->messageBoxType & MB_TYPEMASK) != MB_OK) return TRUE;
        id = IDOK;
    }
    EndDialog(hDlg, id);
    return TRUE;
}

struct BoxButton {
    int id;
    const char* text;
};

// Listed from left to right as MessageBoxA places them. MB_OK and types without a case get OK
// alone.
std::vector<BoxButton> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
        case MB_YESNOCANCEL:
            return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
        case MB_YESNO:
            return {{IDYES, "&Yes"}, {IDNO, "&No"}};
        case MB_RETRYCANCEL:
            return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    }
    return {{IDOK, "OK"}};
}

}  // namespace

// Lays out the box in dialog units, runs it modally and returns the id of the chosen button.
// Returns 0 without a current process or UI state, if the box cannot be created, or if it ends
// unanswered.
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    if (!win32::CurrentProcess() || !State()) return 0;
    std::string body = text ? text : "";
    std::string title = caption ? caption : "Error";
    // Roughly what the system measures: the longest line, and the lines.
    size_t longest = 0, lines = 1, run = 0;
    for (char c : body) {
        if (c == '\n') {
            ++lines;
            longest = std::max(longest, run);
            run = 0;
        } else {
            ++run;
        }
    }
    // The last line has no newline after it, so it is measured here.
    longest = std::max(longest, run);
    auto buttons = ButtonsOf(type);
    // Four units a character, kept within 60 to 300: a longest line of 40 characters gives 160,
    // one of 100 gives 300.
    short textWidth = static_cast<short>(std::clamp<size_t>(longest * 4, 60, 300));
    short textHeight = static_cast<short>(lines * 8);
    // The wider of text and button row decides. Three buttons need 3 * 55 + 10 = 175, more than
    // the 110 of the narrowest text.
    short width =
        static_cast<short>(std::max<int>(textWidth + 50, static_cast<int>(buttons.size()) * 55 + 10));
    short height = static_cast<short>(textHeight + 45);
    ui::DialogBuilder b(width, height, title, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    // The shift turns the icon bits into a small number: MB_ICONWARNING, 0x30, becomes icon 3.
    if (type & MB_ICONMASK) b.Icon(20, (type & MB_ICONMASK) >> 4, 8, 8);
    b.LText(0xFFFF, body, 40, 10, textWidth, textHeight, SS_NOPREFIX);
    int defaultIndex = (type & MB_DEFBUTTON2) && buttons.size() > 1 ? 1 : 0;
    // Buttons are 50 wide with gaps of 5, so the row is 55 per button less the last gap. Two
    // buttons in a width of 210 start at (210 - 110 + 5) / 2 = 52.
    short x = static_cast<short>((width - static_cast<int>(buttons.size()) * 55 + 5) / 2);
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (static_cast<int>(i) == defaultIndex) {
            b.DefPushButton(buttons[i].id, buttons[i].text, x, static_cast<short>(height - 22), 50, 14);
        } else {
            b.PushButton(buttons[i].id, buttons[i].text, x, static_cast<short>(height - 22), 50, 14);
        }
        x = static_cast<short>(x + 55);
    }
    HWND box = CreateDialogFromTemplate(nullptr, b.Build(), owner, MessageBoxProc, 0);
    Window* w = Find(box);
    if (!w) return 0;
    // Both fields must be set before the loop runs: MessageBoxProc reads the type to judge Escape,
    // and Desktop recognises boxes by the flag.
    w->messageBox = true;
    w->messageBoxType = type;
    Changed();
    INT_PTR r = RunModalLoop(box);
    if (Find(box)) DestroyWindow(box);
    if (r == -1) {
        ReportFailure("message box \"" + title + "\" was never answered: " + body);
        return 0;
    }
    return static_cast<int>(r);
}
