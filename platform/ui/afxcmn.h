// The control classes: thin wrappers that send the controls their messages. They hold no state of their
// own, so a window's temporary object can be taken as any of them.
#pragma once

class CButton : public CWnd {
  public:
    // The return value is a BST_ code, not a plain boolean: 0 is unchecked, 1 checked, and a
    // three-state button can also give 2 for indeterminate.
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

class CStatic : public CWnd {};

class CEdit : public CWnd {
  public:
    // The limit binds what the user types or pastes; text set by the program may be longer and is
    // not cut.
    void SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max); }
    // Sends the same message as SetLimitText. The default of 0 does not forbid input: the control
    // takes it as its largest limit.
    void LimitText(int max = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(max)); }
    UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
    BOOL SetReadOnly(BOOL readOnly = TRUE) {
        return static_cast<BOOL>(SendMessage(EM_SETREADONLY, readOnly));
    }
};

class CComboBox : public CWnd {
  public:
    // Returns the index where the string landed, which in a sorted box need not be the end, or a
    // negative CB_ERR or CB_ERRSPACE on failure.
    int AddString(LPCSTR text) {
        return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    }
    // Places the string exactly at the index, without sorting even in a sorted box; -1 appends it.
    int InsertString(int index, LPCSTR text) {
        return static_cast<int>(
            SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    // Returns the number of strings left, or CB_ERR for a bad index. Later items move down by one,
    // so a loop that deletes several should run from the end.
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    // An index of -1 clears the selection, and the call then returns CB_ERR although it worked.
    // The parent gets no CBN_SELCHANGE for a change made this way.
    int SetCurSel(int index) {
        return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index)));
    }
    int GetLBTextLen(int index) const {
        return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
    }
    void GetLBText(int index, CString& text) const;
    // The control writes without knowing the buffer's size, so the buffer must hold GetLBTextLen
    // plus one for the terminator: a length of 5 needs 6 bytes.
    int GetLBText(int index, LPSTR buffer) const {
        return static_cast<int>(
            SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
    }
    // The search begins after start and wraps round: with five items and start 2 it tries 3, 4, 0,
    // 1, 2. Pass -1 to search from the top. Case is ignored.
    int FindStringExact(int start, LPCSTR text) const {
        return static_cast<int>(
            SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    // Unlike FindStringExact, this matches any item that begins with the text, and selects it.
    // With no match it returns CB_ERR and leaves the selection alone.
    int SelectString(int start, LPCSTR text) {
        return static_cast<int>(
            SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
};

class CProgressCtrl : public CWnd {
  public:
    // Both limits share one LPARAM, 16 bits each: 0 and 100 become 0x00640000. Larger limits need
    // SetRange32.
    void SetRange(short low, short high) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(low, high)); }
    void SetRange32(int low, int high) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(low), high); }
    void GetRange(int& low, int& high) const {
        PBRANGE r{};
        // The message itself can return only one limit, so both are read from the structure.
        SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&r));
        low = r.iLow;
        high = r.iHigh;
    }
    int SetPos(int position) {
        return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(position)));
    }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
    // Moves relative to the current position and returns the old one. A negative delta survives
    // the cast because the control reads it back as a signed int.
    int OffsetPos(int delta) {
        return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta)));
    }
    int SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
    // Advances by the SetStep amount and returns the previous position. Passing the top of the
    // range wraps to the bottom, whereas OffsetPos stops at the limit.
    int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
};

class CToolTipCtrl;

class CTabCtrl : public CWnd {
  public:
    LONG InsertItem(int index, LPCSTR text) {
        TCITEMA item{};
        // Only the text field is marked valid, so the control ignores the zeroed image and lParam
        // fields.
        item.mask = TCIF_TEXT;
        // The structure is shared with reads and so wants a writable pointer; an insert only reads
        // the text.
        item.pszText = const_cast<LPSTR>(text);
        return InsertItem(index, &item);
    }
    LONG InsertItem(int index, TCITEMA* item) {
        return static_cast<LONG>(
            SendMessage(TCM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
    }
    int GetItemCount() const { return static_cast<int>(SendMessage(TCM_GETITEMCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(TCM_GETCURSEL)); }
    // Returns the previously selected index, or -1. No TCN_SELCHANGE is sent, so the caller must
    // switch the visible page itself.
    int SetCurSel(int index) {
        return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(index)));
    }
    // The caller sets the mask first to say which fields to fetch; for text it must also supply
    // pszText and cchTextMax.
    BOOL GetItem(int index, TCITEMA* item) const {
        return static_cast<BOOL>(
            SendMessage(TCM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
    }
    BOOL SetItem(int index, TCITEMA* item) {
        return static_cast<BOOL>(
            SendMessage(TCM_SETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
    }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(TCM_DELETEALLITEMS)); }
    BOOL GetItemRect(int index, LPRECT r) const {
        return static_cast<BOOL>(
            SendMessage(TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(r)));
    }
    // The caller fills in the point, in the tab control's client coordinates. The result is the
    // tab's index or -1, and the control writes the flags back into the structure.
    int HitTest(TCHITTESTINFO* hit) const {
        return static_cast<int>(SendMessage(TCM_HITTEST, 0, reinterpret_cast<LPARAM>(hit)));
    }
    CToolTipCtrl* GetToolTips() const;
    void SetToolTips(CToolTipCtrl* tips);
};

class CToolTipCtrl : public CWnd {
  public:
    BOOL Create(CWnd* parent, DWORD style = 0);
    BOOL AddTool(CWnd* wnd, LPCSTR text, LPCRECT rect = nullptr, UINT_PTR id = 0);
    BOOL AddTool(CWnd* wnd, UINT textId, LPCRECT rect = nullptr, UINT_PTR id = 0);
    void UpdateTipText(LPCSTR text, CWnd* wnd, UINT_PTR id = 0);
    void GetText(CString& text, CWnd* wnd, UINT_PTR id = 0) const;
    // The time travels in the low word, so it has to fit in 16 bits.
    void SetDelayTime(DWORD which, int milliseconds) {
        SendMessage(TTM_SETDELAYTIME, which, MAKELPARAM(milliseconds, 0));
    }
    int GetDelayTime(DWORD which) const { return static_cast<int>(SendMessage(TTM_GETDELAYTIME, which)); }
    // Passing FALSE stops tips from appearing but keeps the tools registered.
    void Activate(BOOL active) { SendMessage(TTM_ACTIVATE, active); }
    void RelayEvent(LPMSG msg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg)); }
    int GetToolCount() const { return static_cast<int>(SendMessage(TTM_GETTOOLCOUNT)); }
};
