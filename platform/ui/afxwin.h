// The MFC stand-in the programs derive from: the application object, windows, dialogs, property sheets and
// pages, and the controls. Handlers are virtual functions in place of message maps; a window's messages
// come to WindowProc, which hands them to the handler of each kind and the rest to DefWindowProc.
#pragma once

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "commctrl.h"

class CWnd;
class CMenu;

// ---- small value types

class CString {
  public:
    CString() = default;
    CString(const char* s) : s_(s ? s : "") {}
    CString(const std::string& s) : s_(s) {}
    operator const char*() const { return s_.c_str(); }
    const std::string& Str() const { return s_; }
    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    BOOL LoadString(UINT id);
    void Format(const char* format, ...);
    CString& operator=(const char* s) {
        s_ = s ? s : "";
        return *this;
    }
    CString& operator+=(const char* s) {
        s_ += s ? s : "";
        return *this;
    }
    CString& operator+=(const CString& s) {
        s_ += s.s_;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.s_ + (b ? b : "")); }
    friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
    friend bool operator==(const CString& a, const char* b) { return a.s_ == (b ? b : ""); }
    char operator[](int i) const { return s_[static_cast<size_t>(i)]; }
    CString Left(int n) const { return CString(s_.substr(0, static_cast<size_t>(n))); }
    int Compare(const char* s) const { return s_.compare(s ? s : ""); }
    int CompareNoCase(const char* s) const;

  private:
    std::string s_;
};

struct CPoint : POINT {
    CPoint() : POINT{0, 0} {}
    CPoint(LONG x0, LONG y0) : POINT{x0, y0} {}
};

struct CRect : RECT {
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---- command targets and windows

class CCmdTarget {
  public:
    virtual ~CCmdTarget() = default;
    void BeginWaitCursor();
    void EndWaitCursor();
    void RestoreWaitCursor() {}
};

class CMenu {
  public:
    HMENU m_hMenu = nullptr;
    static CMenu* FromHandle(HMENU menu);
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr) {
        return ::AppendMenuA(m_hMenu, flags, id, text);
    }
    BOOL InsertMenu(UINT position, UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr) {
        return ::InsertMenuA(m_hMenu, position, flags, id, text);
    }
    BOOL RemoveMenu(UINT position, UINT flags) { return ::RemoveMenu(m_hMenu, position, flags); }
    BOOL DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
    UINT GetMenuItemCount() const { return static_cast<UINT>(::GetMenuItemCount(m_hMenu)); }
    UINT GetMenuState(UINT id, UINT flags) const { return ::GetMenuState(m_hMenu, id, flags); }
    operator HMENU() const { return m_hMenu; }
};

class CWnd : public CCmdTarget {
  public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    // The object that owns the window, or a temporary one that stands for it (valid while the window lives).
    static CWnd* FromHandle(HWND hwnd);
    static CWnd* FromHandlePermanent(HWND hwnd);
    // The window as an object of a control class: the owning object when it is one, else a temporary of
    // that class (taking a plain temporary as a control class, as C casts do, is not sound C++).
    template <class T>
    static T* FromHandleAs(HWND hwnd) {
        if (auto* p = dynamic_cast<T*>(FromHandlePermanent(hwnd))) return p;
        return static_cast<T*>(TypedTemporary(hwnd, typeid(T), [] { return static_cast<CWnd*>(new T()); }));
    }
    template <class T>
    T* GetDlgItemAs(int id) const {
        return FromHandleAs<T>(::GetDlgItem(m_hWnd, id));
    }
    BOOL Attach(HWND hwnd);
    HWND Detach();
    // Routes the window's messages through this object; the window's own procedure stays the default.
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
    int GetWindowText(LPSTR buffer, int max) const { return ::GetWindowTextA(m_hWnd, buffer, max); }
    void GetWindowText(CString& text) const;
    void SetDlgItemText(int id, LPCSTR text) { ::SetDlgItemTextA(m_hWnd, id, text); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    CWnd* GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, msg, wParam, lParam);
    }
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageA(m_hWnd, msg, wParam, lParam);
    }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);
    CMenu* GetSystemMenu(BOOL revert);
    HICON SetIcon(HICON icon, BOOL big) {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    void CenterWindow(CWnd* = nullptr) {}
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void SetFocus() { ::SetFocus(m_hWnd); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrA(m_hWnd, GWL_STYLE)); }
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT = 0);
    virtual BOOL DestroyWindow();

    // The window's messages. WindowProc hands each kind to its handler; what no handler takes goes to
    // DefWindowProc (the window's own procedure).
    virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    // Every message first: true with *result to take it (the place for WM_APP and the like).
    virtual BOOL OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreTranslateMessage(MSG* msg) { return FALSE; }
    // A notice this window sent its parent, offered back to it first (reflection).
    virtual BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) { return FALSE; }
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam) { return FALSE; }
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) { return FALSE; }
    virtual void OnTimer(UINT_PTR id) { Default(); }
    virtual void OnClose() { Default(); }
    virtual void OnSysCommand(UINT id, LPARAM lParam) { Default(); }
    virtual void OnDestroy() { Default(); }
    virtual void OnKeyDown(UINT key, UINT repeat, UINT flags) { Default(); }
    virtual void OnLButtonDown(UINT flags, CPoint point) { Default(); }
    virtual void OnContextMenu(CWnd* wnd, CPoint point) { Default(); }
    virtual HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
    virtual void PostNcDestroy() {}

    // Walks from the message's window up to this one, offering it to each object's PreTranslateMessage.
    BOOL WalkPreTranslateTree(MSG* msg);

  protected:
    // The current message, given to the window's own procedure.
    LRESULT Default();
    WNDPROC m_pfnSuper = nullptr;

  private:
    static CWnd* TypedTemporary(HWND hwnd, const std::type_info& type, CWnd* (*make)());
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    struct Current {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    Current current_{};
    std::unique_ptr<CMenu> systemMenu_;
};

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- dialogs

class CDialog : public CWnd {
  public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDHelp(templateId), m_pParentWnd(parent) {}
    virtual INT_PTR DoModal();
    // A modeless dialog.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    void EndDialog(int result) { ::EndDialog(m_hWnd, result); }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL PreTranslateMessage(MSG* msg) override { return FALSE; }

    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

  protected:
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
    HWND CreateFromTemplate(UINT templateId, HWND parent, DWORD addStyle, DWORD removeStyle);
    HWND OwnerWindow() const;
};

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class CPropertySheet;

class CPropertyPage : public CDialog {
  public:
    explicit CPropertyPage(UINT templateId, UINT captionId = 0)
        : CDialog(templateId), captionId_(captionId) {}
    virtual BOOL OnSetActive() { return TRUE; }
    virtual BOOL OnKillActive() { return TRUE; }
    void OnOK() override {}
    void OnCancel() override {}
    CPropertySheet* GetSheet() const { return sheet_; }
    CString Caption() const;

  private:
    friend class CPropertySheet;
    UINT captionId_;
    CPropertySheet* sheet_ = nullptr;
};

struct AFX_PROPSHEETHEADER {
    DWORD dwFlags = 0;
    HICON hIcon = nullptr;
};

inline constexpr int AFX_IDC_TAB_CONTROL = 0x3020;
inline constexpr int ID_APPLY_NOW = 0x3021;

class CTabCtrl;

class CPropertySheet : public CWnd {
  public:
    explicit CPropertySheet(LPCSTR caption, CWnd* parent = nullptr, UINT selectPage = 0)
        : caption_(caption), parent_(parent), startPage_(selectPage) {}
    ~CPropertySheet() override;

    AFX_PROPSHEETHEADER m_psh;

    void AddPage(CPropertyPage* page);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const;
    CPropertyPage* GetActivePage() const { return GetPage(active_); }
    int GetActiveIndex() const { return active_; }
    // Changes to the page as a click on its tab does: the tab's notices first, which may refuse.
    BOOL SetActivePage(int index);
    CTabCtrl* GetTabControl() const;
    void SetTitle(LPCSTR title) {
        caption_ = title;
        if (m_hWnd) SetWindowText(title);
    }

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog() { return TRUE; }
    void EndDialog(int result) { ::EndDialog(m_hWnd, result); }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* msg) override;

  private:
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
    void Activate(int index);
    std::string caption_;
    CWnd* parent_;
    UINT startPage_;
    std::vector<CPropertyPage*> pages_;
    int active_ = -1;
    std::unique_ptr<CTabCtrl> tab_;
};

// ---- threads and the application

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
  public:
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;
    CWnd* m_pMainWnd = nullptr;
    ~CWinThread() override;
};

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);

class CWinApp : public CWinThread {
  public:
    explicit CWinApp(LPCSTR appName = nullptr) : m_pszAppName(appName) {}
    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return exitCode_; }
    // The message loop of an application that keeps a main window after InitInstance.
    virtual int Run();
    void Enable3dControls() {}
    void Enable3dControlsStatic() {}
    HICON LoadIcon(UINT id) const { return ::LoadIconA(m_hInstance, MAKEINTRESOURCEA(id)); }

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
    LPCSTR m_lpCmdLine = "";

  private:
    friend int AfxWinMain(CWinApp& app, const std::string& commandLine);
    std::string commandLine_;
    int exitCode_ = 0;
};

// Runs the application object of a program image in the calling process: InitInstance, then Run when it
// returned TRUE, then ExitInstance. The result is the process's exit code.
int AfxWinMain(CWinApp& app, const std::string& commandLine);
CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
BOOL AfxEnableControlContainer();
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = static_cast<UINT>(-1));

class CWaitCursor {
  public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

#include "afxcmn.h"
