/*
 * Puts the recovery controller behind an MFC dialog: window events go to the controller, and its
 * view calls come back here as messages to the controls named in the layout. The instance mark and
 * the bar's range are set before the controller starts, because its timer and worker may use the
 * window from then on.
 */
#include "RecoveryLoadWindow.h"

#include "ProgramStartup.h"

CRecoveryLoadDlg::CRecoveryLoadDlg(const RecoveryWindowLayout& layout, const RecoveryLoadTexts& texts,
                                   const char* app, CWnd* parent)
    : CDialog(layout.templateId, parent), layout_(layout), app_(app), controller_(*this, texts) {}

BOOL CRecoveryLoadDlg::OnInitDialog() {
    if (app_) MarkInstanceWindow(m_hWnd, app_);
    SendDlgItemMessageA(m_hWnd, layout_.progressControl, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    controller_.OnInitDialog();
    return TRUE;
}

void CRecoveryLoadDlg::SetMessageText(const char* text) { SetDlgItemText(layout_.textControl, text); }

void CRecoveryLoadDlg::ShowCancel(bool shown) {
    HWND cancel = ::GetDlgItem(m_hWnd, IDCANCEL);
    ::ShowWindow(cancel, shown ? SW_SHOW : SW_HIDE);
    ::EnableWindow(cancel, shown ? TRUE : FALSE);
}

void CRecoveryLoadDlg::SetProgress(int percent) {
    SendDlgItemMessageA(m_hWnd, layout_.progressControl, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void CRecoveryLoadDlg::BringToFront() { ::SetForegroundWindow(m_hWnd); }

// The strings are stored first and their c_str() pointers taken after, so this object must outlive
// every dialog that was given its Texts().
RecoveryTextsFromTable::RecoveryTextsFromTable(const RecoveryTextNumbers& n) {
    UINT numbers[5] = {n.loading, n.driversLoading, n.downloadFailed, n.driversDidNotLoad, n.placeInRecovery};
    for (int i = 0; i < 5; ++i) strings_[i] = ProgramString(numbers[i]);
    texts_ = {strings_[0].c_str(), strings_[1].c_str(), strings_[2].c_str(), strings_[3].c_str(),
              strings_[4].c_str()};
}
