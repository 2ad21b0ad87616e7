// The MFC stand-in: handle maps, message routing, dialogs, property sheets, threads and the application.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DialogBuilder.h"
#include "Headless.h"
#include "UiInternal.h"
#include "afxwin.h"

namespace {

// Window objects by handle; handles are unique on a machine, so one map serves all its processes.
struct AfxMaps {
    // Objects tied to a window by Attach. The map does not own them, so Detach must take the entry
    // out before the object dies.
    std::map<HWND, CWnd*> permanent;
    std::map<HWND, std::unique_ptr<CWnd>> temporary;
    std::map<HMENU, std::unique_ptr<CMenu>> menus;
    // The key holds the C++ type as well as the handle, so one window can have a wrapper of each
    // class that callers ask for, side by side.
    std::map<std::pair<HWND, std::type_index>, std::unique_ptr<CWnd>> typed;
};

// Per-process data that holds the running application. AfxWinMain sets it before InstanceInit work
// starts and clears it when the run is over, so outside that span App() gives null.
struct AfxProcess {
    CWinApp* app = nullptr;
};

// Gives null when the caller runs outside a simulated system, so callers test the result before
// they touch a map.
AfxMaps* Maps() {
    win32::System* sys = win32::CurrentSystem();
    return sys ? &sys->Service<AfxMaps>() : nullptr;
}

// The application is looked up through the current process, so several processes can each have
// their own CWinApp in one address space.
CWinApp* App() {
    win32::Process* p = win32::CurrentProcess();
    return p ? p->Data<AfxProcess>().app : nullptr;
}

// The style bits Activate strips from a page's template to turn it into a bare child. WS_VISIBLE
// is among them, so the page stays hidden until it has been moved into place.
constexpr DWORD kPopupFrame = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;

}  // namespace

// ---------------------------------------------------------------- CString

BOOL CString::LoadString(UINT id) {
    // A missing string and an empty one both count as failure, and then the old text is kept.
    std::string s = win32::LoadResourceString(AfxGetResourceHandle(), id);
    if (s.empty()) return FALSE;
    s_ = s;
    return TRUE;
}

// Formats in two passes: the first measures, the second writes. A format that fails or gives no
// characters leaves the string empty.
void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up the argument list it is given, so it works on a copy and the
    // original stays fresh for the writing pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    // Stored only after all arguments have been read, so an argument may point into this same
    // string's old text.
    s_ = out;
}

// Both sides are lowered before the compare, and null counts as the empty string. The sign of the
// result gives the order, as with strcmp.
int CString::CompareNoCase(const char* s) const {
    return win32::ToLower(s_).compare(win32::ToLower(s ? s : ""));
}

// ---------------------------------------------------------------- CCmdTarget, CMenu

void CCmdTarget::BeginWaitCursor() { ui::BeginWaitCursor(); }
void CCmdTarget::EndWaitCursor() { ui::EndWaitCursor(); }

CWaitCursor::CWaitCursor() { ui::BeginWaitCursor(); }
CWaitCursor::~CWaitCursor() { ui::EndWaitCursor(); }

// Hands out one wrapper for each live menu handle. The map owns it, so callers must not delete it,
// and a repeated call gives the same pointer.
CMenu* CMenu::FromHandle(HMENU menu) {
    AfxMaps* m = Maps();
    if (!m || !::IsMenu(menu)) return nullptr;
    auto& slot = m->menus[menu];
    if (!slot) {
        slot = std::make_unique<CMenu>();
        slot->m_hMenu = menu;
    }
    return slot.get();
}

// ---------------------------------------------------------------- CWnd

CWnd::~CWnd() {
    // Puts the window's former procedure back if the window outlives its object. Otherwise
    // AfxWndProc would stay installed, find no object and send everything to DefWindowProcA, and
    // the control would lose its own behaviour.
    if (m_hWnd && ::IsWindow(m_hWnd) && m_pfnSuper) {
        ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
    Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    AfxMaps* m = Maps();
    if (!m || !hwnd) return nullptr;
    auto it = m->permanent.find(hwnd);
    return it == m->permanent.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!::IsWindow(hwnd)) return nullptr;
    if (CWnd* p = FromHandlePermanent(hwnd)) return p;
    AfxMaps* m = Maps();
    if (m->temporary.size() > 64) {
        for (auto it = m->temporary.begin(); it != m->temporary.end();) {
            it = ::IsWindow(it->first) ? std::next(it) : m->temporary.erase(it);
        }
    }
    auto& slot = m->temporary[hwnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

// Like FromHandle, but the wrapper has the class the caller asked for. An attached object is not
// consulted here, and make is called only the first time a window and type are paired.
CWnd* CWnd::TypedTemporary(HWND hwnd, const std::type_info& type, CWnd* (*make)()) {
    AfxMaps* m = Maps();
    if (!m || !::IsWindow(hwnd)) return nullptr;
    if (m->typed.size() > 64) {
        for (auto it = m->typed.begin(); it != m->typed.end();) {
            it = ::IsWindow(it->first.first) ? std::next(it) : m->typed.erase(it);
        }
    }
    auto& slot = m->typed[{hwnd, std::type_index(type)}];
    if (!slot) {
        // The slot takes ownership of the object that make returns. The handle is set directly,
        // without Attach, so the wrapper never enters the permanent map.
        slot.reset(make());
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

// Ties this object to a window. It fails for a null handle or when the object already has a
// window, so one object never stands for two.
BOOL CWnd::Attach(HWND hwnd) {
    AfxMaps* m = Maps();
    if (!m || !hwnd || m_hWnd) return FALSE;
    m_hWnd = hwnd;
    m->permanent[hwnd] = this;
    m->temporary.erase(hwnd);
    return TRUE;
}

// Lets go of the window without destroying it and returns the handle, or null if there was none.
HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) {
        if (AfxMaps* m = Maps()) {
            auto it = m->permanent.find(h);
            if (it != m->permanent.end() && it->second == this) m->permanent.erase(it);
        }
    }
    m_hWnd = nullptr;
    return h;
}

// Attach comes first, so AfxWndProc can find the object from the first message it gets. The former
// procedure is kept in m_pfnSuper, where DefWindowProc passes on what the object does not handle.
BOOL CWnd::SubclassWindow(HWND hwnd) {
    if (!Attach(hwnd)) return FALSE;
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    HWND h = parent ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return h ? SubclassWindow(h) : FALSE;
}

// Undoes SubclassWindow: the former procedure goes back in before the object leaves the map.
// Clearing m_pfnSuper keeps the destructor from restoring it a second time.
HWND CWnd::UnsubclassWindow() {
    if (m_hWnd && m_pfnSuper)
        ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

void CWnd::GetWindowText(CString& text) const {
    int n = ::GetWindowTextLengthA(m_hWnd);
    // One extra byte leaves room for the terminating zero. The resize afterwards cuts at the first
    // zero, in case the text came back shorter than the length announced.
    std::string buffer(static_cast<size_t>(n) + 1, '\0');
    ::GetWindowTextA(m_hWnd, buffer.data(), n + 1);
    buffer.resize(std::strlen(buffer.c_str()));
    text = buffer;
}

// A null caption falls back to the application's name. Without an application or a name, null goes
// on to MessageBoxA.
int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    CWinApp* app = App();
    return ::MessageBoxA(m_hWnd, text,
                         caption ? caption : (app && app->m_pszAppName ? app->m_pszAppName : nullptr), type);
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    HMENU h = ::GetSystemMenu(m_hWnd, revert);
    if (!h) return nullptr;
    if (!systemMenu_) systemMenu_ = std::make_unique<CMenu>();
    // The handle is refreshed on each call, while the wrapper stays the same object and lives as
    // long as this window object.
    systemMenu_->m_hMenu = h;
    return systemMenu_.get();
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    DWORD style = GetStyle();
    // Bits are removed first and added second, so a bit named in both ends up set. FALSE means the
    // style was already as wanted, not that the call failed.
    DWORD next = (style & ~remove) | add;
    if (next == style) return FALSE;
    ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(next));
    return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

BOOL CWnd::OnWndMsg(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

// OnWndMsg gets each message first, and what it claims goes no further. The switch then calls the
// matching virtual handler, and whatever is left goes to DefWindowProc. Most handler cases return
// 0 at once, so a handler that wants the default action has to call Default itself.
LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (OnWndMsg(msg, wParam, lParam, &result)) return result;
    switch (msg) {
        case WM_COMMAND:
            if (OnCommand(wParam, lParam)) return 0;
            break;
        case WM_NOTIFY: {
            auto* nm = reinterpret_cast<NMHDR*>(lParam);
            // The notice is offered first to the control that sent it, if that control has an
            // attached object, and only then to this window's OnNotify. The test against this
            // keeps a window from being handed its own notice as a child.
            if (CWnd* child = nm ? FromHandlePermanent(nm->hwndFrom) : nullptr) {
                if (child != this && child->OnChildNotify(msg, wParam, lParam, &result)) return result;
            }
            if (OnNotify(wParam, lParam, &result)) return result;
            break;
        }
        case WM_TIMER:
            OnTimer(wParam);
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_SYSCOMMAND:
            OnSysCommand(static_cast<UINT>(wParam), lParam);
            return 0;
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case WM_KEYDOWN:
            OnKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
            return 0;
        case WM_LBUTTONDOWN:
            OnLButtonDown(static_cast<UINT>(wParam), CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
            return 0;
        case WM_CONTEXTMENU:
            OnContextMenu(FromHandle(reinterpret_cast<HWND>(wParam)),
                          CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
            return 0;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<LRESULT>(OnQueryDragIcon());
    }
    return DefWindowProc(msg, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // A subclassed window falls back to the procedure it had before, so a button or edit goes on
    // working as one.
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, msg, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, msg, wParam, lParam);
}

// Repeats the message now being handled with its original parameters, which AfxWndProc keeps in
// current_. It has meaning only inside a handler.
LRESULT CWnd::Default() { return DefWindowProc(current_.msg, current_.wParam, current_.lParam); }

// Offers a message to each attached object from the target window up through its parents, ending
// with this one. For a key typed in an edit on a sheet's page, the order is edit, page, sheet. The
// first to return TRUE stops the walk, and the caller then does not dispatch the message.
BOOL CWnd::WalkPreTranslateTree(MSG* msg) {
    for (HWND h = msg->hwnd; h; h = ::GetParent(h)) {
        CWnd* p = FromHandlePermanent(h);
        if (p && p->PreTranslateMessage(msg)) return TRUE;
        if (h == m_hWnd) break;
    }
    return FALSE;
}

// The procedure installed on subclassed windows: it finds the object by handle and runs its
// WindowProc. A window whose object has been detached gets plain default handling.
LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CWnd* p = CWnd::FromHandlePermanent(hwnd);
    if (!p) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
    // Handlers can send further messages to their own window. Saving and restoring current_ around
    // each one lets the outer handler still call Default with its own message.
    CWnd::Current saved = p->current_;
    p->current_ = {msg, wParam, lParam};
    LRESULT r = p->WindowProc(msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        // The window is gone: the object lets go of it.
        p->m_pfnSuper = nullptr;
        p->Detach();
        p->PostNcDestroy();
        return r;
    }
    p->current_ = saved;
    return r;
}

// ---------------------------------------------------------------- dialogs

HWND CDialog::OwnerWindow() const {
    if (m_pParentWnd && m_pParentWnd->m_hWnd) return m_pParentWnd->m_hWnd;
    CWnd* main = AfxGetMainWnd();
    return main && main != this && main->m_hWnd ? main->m_hWnd : nullptr;
}

HWND CDialog::CreateFromTemplate(UINT templateId, HWND parent, DWORD addStyle, DWORD removeStyle) {
    const win32::DialogTemplate* t =
        win32::FindDialogTemplate(AfxGetResourceHandle(), MAKEINTRESOURCEA(templateId));
    if (!t) return nullptr;
    // The style changes are made on a copy, so the loaded template stays as it was for its next
    // use.
    win32::DialogTemplate copy = *t;
    copy.style = (copy.style & ~removeStyle) | addStyle;
    // The pointer travels as a CWnd*, the very type AfxDlgProc casts it back to. Both ends must
    // agree, since a cast through LPARAM cannot adjust between base and derived.
    return ui::detail::CreateDialogFromTemplate(AfxGetResourceHandle(), copy, parent, AfxDlgProc,
                                                reinterpret_cast<LPARAM>(static_cast<CWnd*>(this)));
}

// Builds the dialog, runs the modal loop and returns the loop's result, or -1 if no window could
// be made. m_nIDHelp serves as the template number. WS_CHILD is removed, so a template drawn as a
// child still opens as a window of its own.
INT_PTR CDialog::DoModal() {
    HWND h = CreateFromTemplate(m_nIDHelp, OwnerWindow(), 0, WS_CHILD);
    if (!h) return -1;
    // The filter runs before a message is dispatched. It checks m_hWnd each time because an
    // earlier message may have destroyed the window and detached the object.
    INT_PTR r = ui::detail::RunModalLoop(h, [this](MSG& m) { return m_hWnd && WalkPreTranslateTree(&m); });
    if (::IsWindow(h)) ::DestroyWindow(h);
    // Destroying the window normally detaches the object through WM_NCDESTROY. This covers an
    // object that still holds the handle, so the dialog can be run again.
    if (m_hWnd == h) Detach();
    return r;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDHelp = templateId;
    m_pParentWnd = parent;
    return CreateFromTemplate(templateId, OwnerWindow(), 0, WS_CHILD) != nullptr;
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
    // Only clicks are handled; other notices from controls return FALSE and go on to the default
    // procedure.
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

// Works only for WM_INITDIALOG, when it joins the C++ object to its new window. Later messages
// reach the object through AfxWndProc, which SubclassWindow installs here, and come back to this
// function only as unhandled leftovers.
INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT msg, WPARAM, LPARAM lParam) {
    if (msg != WM_INITDIALOG) return FALSE;
    auto* p = reinterpret_cast<CWnd*>(lParam);
    if (!p) return TRUE;
    p->SubclassWindow(hwnd);
    if (auto* sheet = dynamic_cast<CPropertySheet*>(p)) {
        // The tabs must exist before Activate selects one, and in the order of pages_, because a
        // tab's number is used as the page's index.
        for (size_t i = 0; i < sheet->pages_.size(); ++i) {
            CString caption = sheet->pages_[i]->Caption();
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<LPSTR>(static_cast<const char*>(caption));
            ::SendMessageA(::GetDlgItem(hwnd, AFX_IDC_TAB_CONTROL), TCM_INSERTITEMA, i,
                           reinterpret_cast<LPARAM>(&item));
        }
        if (sheet->m_psh.hIcon) {
            sheet->SetIcon(sheet->m_psh.hIcon, TRUE);
            sheet->SetIcon(sheet->m_psh.hIcon, FALSE);
        }
        // A start page past the end is cut to the last one: 5 with three pages gives 2. With no
        // pages the result is -1, which Activate ignores.
        sheet->Activate(
            std::min<int>(static_cast<int>(sheet->startPage_), static_cast<int>(sheet->pages_.size()) - 1));
        return sheet->OnInitDialog();
    }
    if (auto* dialog = dynamic_cast<CDialog*>(p)) return dialog->OnInitDialog();
    return TRUE;
}

// ---------------------------------------------------------------- property sheets

CString CPropertyPage::Caption() const {
    CString c;
    // The page's own caption string comes first, if it has a number and loads. Otherwise the title
    // in its dialog template is used, and without a template the caption is empty.
    if (captionId_ && c.LoadString(captionId_)) return c;
    const win32::DialogTemplate* t =
        win32::FindDialogTemplate(AfxGetResourceHandle(), MAKEINTRESOURCEA(m_nIDHelp));
    return t ? CString(t->caption) : CString();
}

CPropertySheet::~CPropertySheet() = default;

// The sheet keeps a bare pointer and does not delete its pages, so each page has to outlive the
// sheet's use of it.
void CPropertySheet::AddPage(CPropertyPage* page) {
    page->sheet_ = this;
    pages_.push_back(page);
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < static_cast<int>(pages_.size()) ? pages_[index] : nullptr;
}

CTabCtrl* CPropertySheet::GetTabControl() const {
    return FromHandleAs<CTabCtrl>(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL));
}

// Shows the page at an index and hides the one before, without asking the old page. That question
// belongs to TCN_SELCHANGING, which has been answered by the time this runs.
void CPropertySheet::Activate(int index) {
    CPropertyPage* page = GetPage(index);
    if (!page || index == active_) return;
    if (CPropertyPage* old = GetPage(active_); old && old->m_hWnd) old->ShowWindow(SW_HIDE);
    if (!page->m_hWnd) {
        // A page is made when it is first shown, as the system's sheets do.
        HWND h = page->CreateFromTemplate(page->m_nIDHelp, m_hWnd, WS_CHILD, kPopupFrame);
        // If the page cannot be made, active_ keeps its old value, which is how SetActivePage can
        // tell that the switch failed.
        if (!h) return;
        RECT tab{};
        ::GetClientRect(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL), &tab);
        RECT at{};
        HWND tabWindow = ::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL);
        ::GetWindowRect(tabWindow, &at);
        RECT self{};
        ::GetWindowRect(m_hWnd, &self);
        RECT size{};
        ::GetClientRect(h, &size);
        ::MoveWindow(h, at.left - self.left + 4, at.top - self.top + 24, size.right, size.bottom, TRUE);
    }
    active_ = index;
    ::SendMessageA(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL), TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    page->ShowWindow(SW_SHOW);
    page->OnSetActive();
}

// Before the sheet has a window, the index is only remembered for AfxDlgProc to use. Afterwards
// the method plays out a person's tab click, because TCM_SETCURSEL alone tells the sheet nothing.
BOOL CPropertySheet::SetActivePage(int index) {
    if (!GetPage(index)) return FALSE;
    if (!m_hWnd) {
        startPage_ = static_cast<UINT>(index);
        return TRUE;
    }
    HWND tab = ::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL);
    NMHDR nm{tab, AFX_IDC_TAB_CONTROL, TCN_SELCHANGING};
    // A nonzero answer means the current page's OnKillActive refused, and the selection stays
    // where it is.
    if (::SendMessageA(m_hWnd, WM_NOTIFY, AFX_IDC_TAB_CONTROL, reinterpret_cast<LPARAM>(&nm))) return FALSE;
    ::SendMessageA(tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    NMHDR done{tab, AFX_IDC_TAB_CONTROL, TCN_SELCHANGE};
    ::SendMessageA(m_hWnd, WM_NOTIFY, AFX_IDC_TAB_CONTROL, reinterpret_cast<LPARAM>(&done));
    return active_ == index;
}

// Builds a dialog in memory around the largest page, runs it modally and returns the loop's
// result, or -1 if the window could not be made. The pages themselves are created later, by
// Activate.
INT_PTR CPropertySheet::DoModal() {
    // Sizes are in dialog units, and the starting values are the least room a page gets. Pages
    // whose template is not found do not count.
    short cx = 100, cy = 50;
    for (CPropertyPage* p : pages_) {
        if (auto* t = win32::FindDialogTemplate(AfxGetResourceHandle(), MAKEINTRESOURCEA(p->m_nIDHelp))) {
            cx = std::max(cx, t->cx);
            cy = std::max(cy, t->cy);
        }
    }
    // The additions make room for the tab strip, margins and button row. A largest page of 200 by
    // 120 gives a sheet of 218 by 178.
    short width = static_cast<short>(cx + 18);
    short height = static_cast<short>(cy + 14 + 20 + 24);
    ui::DialogBuilder b(width, height, caption_,
                        DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    b.Control(AFX_IDC_TAB_CONTROL, WC_TABCONTROL, "", WS_TABSTOP, 4, 4, static_cast<short>(cx + 10),
              static_cast<short>(cy + 20));
    // The buttons from the right: Help, Apply, Cancel, OK, as the system lays them out.
    short x = static_cast<short>(width - 4 - 50);
    short y = static_cast<short>(height - 4 - 14);
    if (m_psh.dwFlags & PSH_HASHELP) {
        b.PushButton(IDHELP, "Help", x, y, 50, 14);
        x = static_cast<short>(x - 54);
    }
    if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) {
        b.PushButton(ID_APPLY_NOW, "&Apply", x, y, 50, 14, WS_DISABLED);
        x = static_cast<short>(x - 54);
    }
    b.PushButton(IDCANCEL, "Cancel", x, y, 50, 14);
    x = static_cast<short>(x - 54);
    b.DefPushButton(IDOK, "OK", x, y, 50, 14);
    HWND owner = parent_ && parent_->m_hWnd ? parent_->m_hWnd : nullptr;
    HWND h = ui::detail::CreateDialogFromTemplate(AfxGetResourceHandle(), b.Build(), owner, AfxDlgProc,
                                                  reinterpret_cast<LPARAM>(static_cast<CWnd*>(this)));
    if (!h) return -1;
    INT_PTR r = ui::detail::RunModalLoop(h, [this](MSG& m) { return m_hWnd && WalkPreTranslateTree(&m); });
    if (::IsWindow(h)) ::DestroyWindow(h);
    if (m_hWnd == h) Detach();
    // Page objects belong to the caller and may be shown again, so none may keep a handle from
    // this run. Resetting active_ to -1 lets the next run activate the same page anew.
    for (CPropertyPage* p : pages_) {
        if (p->m_hWnd) p->Detach();
    }
    active_ = -1;
    return r;
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM) {
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    if (LOWORD(wParam) == IDOK) {
        // The active page may refuse to close. TRUE is still returned, since the click has been
        // dealt with, and the sheet stays open.
        if (CPropertyPage* p = GetActivePage(); p && !p->OnKillActive()) return TRUE;
        for (CPropertyPage* p : pages_) {
            // Pages that were never shown have no window and so no controls to read. They are left
            // out here and on Cancel.
            if (p->m_hWnd) p->OnOK();
        }
        EndDialog(IDOK);
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        for (CPropertyPage* p : pages_) {
            if (p->m_hWnd) p->OnCancel();
        }
        EndDialog(IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

BOOL CPropertySheet::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
    auto* nm = reinterpret_cast<NMHDR*>(lParam);
    if (!nm || nm->idFrom != static_cast<UINT_PTR>(AFX_IDC_TAB_CONTROL)) return FALSE;
    if (nm->code == TCN_SELCHANGING) {
        CPropertyPage* p = GetActivePage();
        *result = p && !p->OnKillActive() ? TRUE : FALSE;
        return TRUE;
    }
    if (nm->code == TCN_SELCHANGE) {
        // The tab control has already changed its selection at this point, so the new index is
        // read from it.
        Activate(static_cast<int>(::SendMessageA(nm->hwndFrom, TCM_GETCURSEL, 0, 0)));
        *result = 0;
        return TRUE;
    }
    return FALSE;
}

// Handles Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+Page Down and Ctrl+Page Up. The key is swallowed even
// when the page refuses to change.
BOOL CPropertySheet::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN || !(::GetKeyState(VK_CONTROL) & 0x8000) || pages_.empty()) return FALSE;
    bool shift = (::GetKeyState(VK_SHIFT) & 0x8000) != 0;
    int n = static_cast<int>(pages_.size());
    int step = 0;
    if (msg->wParam == VK_TAB) step = shift ? -1 : 1;
    if (msg->wParam == VK_NEXT) step = 1;
    if (msg->wParam == VK_PRIOR) step = -1;
    if (!step) return FALSE;
    // Adding n keeps the remainder from going negative. With three pages, a step back from page 0
    // gives (0 - 1 + 3) % 3 = 2, the last page.
    SetActivePage((active_ + step + n) % n);
    return TRUE;
}

// ---------------------------------------------------------------- controls

void CComboBox::GetLBText(int index, CString& text) const {
    // A negative length means there is no such item, and the text is emptied. It must be caught
    // before the length is used as a buffer size.
    int n = GetLBTextLen(index);
    if (n < 0) {
        text.Empty();
        return;
    }
    std::string buffer(static_cast<size_t>(n) + 1, '\0');
    GetLBText(index, buffer.data());
    buffer.resize(static_cast<size_t>(n));
    text = buffer;
}

CToolTipCtrl* CTabCtrl::GetToolTips() const {
    return FromHandleAs<CToolTipCtrl>(reinterpret_cast<HWND>(SendMessage(TCM_GETTOOLTIPS)));
}

void CTabCtrl::SetToolTips(CToolTipCtrl* tips) {
    SendMessage(TCM_SETTOOLTIPS, reinterpret_cast<WPARAM>(tips ? tips->m_hWnd : nullptr));
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
    HWND h = ::CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASS, nullptr, WS_POPUP | style, 0, 0, 0, 0,
                               parent ? parent->m_hWnd : nullptr, nullptr, AfxGetInstanceHandle(), nullptr);
    return h && Attach(h);
}

namespace {
// Fills in the pair of window and id by which a tool is known. With no rectangle and id 0, the
// tool is the whole window: the parent is the owner and the window's handle is the id. Otherwise
// it is an area inside the window, known by the caller's number. Adding and looking up must build
// the same pair to meet.
TOOLINFOA ToolFor(CWnd* wnd, LPCRECT rect, UINT_PTR id) {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    if (!rect && id == 0) {
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = wnd ? ::GetParent(wnd->m_hWnd) : nullptr;
        ti.uId = reinterpret_cast<UINT_PTR>(wnd ? wnd->m_hWnd : nullptr);
    } else {
        ti.uFlags = TTF_SUBCLASS;
        ti.hwnd = wnd ? wnd->m_hWnd : nullptr;
        ti.uId = id;
        if (rect) ti.rect = *rect;
    }
    return ti;
}
}  // namespace

BOOL CToolTipCtrl::AddTool(CWnd* wnd, LPCSTR text, LPCRECT rect, UINT_PTR id) {
    TOOLINFOA ti = ToolFor(wnd, rect, id);
    ti.lpszText = const_cast<LPSTR>(text);
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
}

BOOL CToolTipCtrl::AddTool(CWnd* wnd, UINT textId, LPCRECT rect, UINT_PTR id) {
    TOOLINFOA ti = ToolFor(wnd, rect, id);
    ti.hinst = AfxGetResourceHandle();
    // The string's number is packed into the text pointer, and the tooltip control loads it from
    // hinst when the tool is added.
    ti.lpszText = MAKEINTRESOURCEA(textId);
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
}

void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* wnd, UINT_PTR id) {
    TOOLINFOA ti = ToolFor(wnd, nullptr, id);
    if (id) ti.hwnd = wnd ? wnd->m_hWnd : nullptr, ti.uFlags = 0;
    ti.lpszText = const_cast<LPSTR>(text);
    SendMessage(TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&ti));
}

void CToolTipCtrl::GetText(CString& text, CWnd* wnd, UINT_PTR id) const {
    TOOLINFOA ti = ToolFor(wnd, nullptr, id);
    if (id) ti.hwnd = wnd ? wnd->m_hWnd : nullptr, ti.uFlags = 0;
    // Zeroed beforehand, so a tool that is not found gives an empty text. At most 1023 characters
    // are copied, plus the terminating zero.
    char buffer[1024] = {};
    ti.lpszText = buffer;
    SendMessage(TTM_GETTEXTA, sizeof buffer, reinterpret_cast<LPARAM>(&ti));
    text = buffer;
}

// ---------------------------------------------------------------- threads and the application

CWinThread::~CWinThread() {
    if (m_hThread) ::CloseHandle(m_hThread);
}

namespace {
struct ThreadStart {
    AFX_THREADPROC proc;
    LPVOID param;
    CWinThread* thread;
};

// Runs on the new thread and owns the start record, which is freed on return. The value proc
// returns becomes the thread's exit code.
DWORD WINAPI ThreadTrampoline(LPVOID p) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
    UINT r = start->proc(start->param);
    if (start->thread->m_bAutoDelete) delete start->thread;
    return r;
}
}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT, DWORD,
                           LPSECURITY_ATTRIBUTES) {
    auto* t = new CWinThread();
    auto* start = new ThreadStart{proc, param, t};
    DWORD id = 0;
    HANDLE h = ::CreateThread(nullptr, 0, ThreadTrampoline, start, 0, &id);
    if (!h) {
        // Without a thread the trampoline never runs to free the record, so both objects are
        // released here.
        delete start;
        delete t;
        return nullptr;
    }
    ::SetThreadPriority(h, priority);
    t->m_hThread = h;
    t->m_nThreadID = id;
    return t;
}

// Pumps messages until WM_QUIT, for which GetMessageA returns 0, or until it fails with -1. The
// main window's tree may swallow a message before it is dispatched.
int CWinApp::Run() {
    MSG msg{};
    BOOL got;
    while ((got = ::GetMessageA(&msg, nullptr, 0, 0)) != 0 && got != -1) {
        if (m_pMainWnd && m_pMainWnd->m_hWnd && m_pMainWnd->WalkPreTranslateTree(&msg)) continue;
        ::DispatchMessageA(&msg);
    }
    exitCode_ = static_cast<int>(msg.wParam);
    return ExitInstance();
}

int AfxWinMain(CWinApp& app, const std::string& commandLine) {
    win32::Process* p = win32::CurrentProcess();
    if (!p) return -1;
    p->Data<AfxProcess>().app = &app;
    app.m_hInstance = ::GetModuleHandleA(nullptr);
    app.commandLine_ = commandLine;
    // Points into the application's own copy of the command line, so it must be set after that
    // copy is made and stays good only while the copy is unchanged.
    app.m_lpCmdLine = app.commandLine_.c_str();
    // If InitInstance returns FALSE, the message loop is skipped, but ExitInstance still runs and
    // supplies the exit code.
    int r = app.InitInstance() ? app.Run() : app.ExitInstance();
    p->Data<AfxProcess>().app = nullptr;
    return r;
}

CWinApp* AfxGetApp() { return App(); }
CWnd* AfxGetMainWnd() {
    CWinApp* app = App();
    return app ? app->m_pMainWnd : nullptr;
}
HINSTANCE AfxGetInstanceHandle() {
    CWinApp* app = App();
    // Code that runs before or without an application still gets a usable module: the one the
    // process was started from.
    return app ? app->m_hInstance : ::GetModuleHandleA(nullptr);
}
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }
BOOL AfxEnableControlContainer() { return TRUE; }

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    CWnd* main = AfxGetMainWnd();
    CWinApp* app = App();
    return ::MessageBoxA(main ? main->m_hWnd : nullptr, text,
                         app && app->m_pszAppName ? app->m_pszAppName : nullptr, type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
    CString text;
    // If the string cannot be loaded, the box still appears, with an empty text.
    text.LoadString(promptId);
    return AfxMessageBox(text, type, helpId);
}
