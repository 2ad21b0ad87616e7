// CRecoveryLoadDlg: the recovery window as a dialog of the program's own template, over the controller.
#pragma once

#include "RecoveryLoadDialog.h"
#include "afxwin.h"

struct RecoveryWindowLayout {
    UINT templateId;      // 220 in the formatters; 170 and 132 in the updaters
    int textControl;      // 1027; 1016 in the vendor-protocol formatter
    int progressControl;  // "DccProgress": 1028; 1017 in the vendor-protocol formatter; 1044 in the updaters
};

class CRecoveryLoadDlg : public CDialog, public RecoveryLoadView {
  public:
    // app: the program's application name, to mark the window as this program's.
    CRecoveryLoadDlg(const RecoveryWindowLayout& layout, const RecoveryLoadTexts& texts, const char* app,
                     CWnd* parent = nullptr);
    ~CRecoveryLoadDlg() override = default;

    BOOL OnInitDialog() override;
    void OnOK() override { controller_.OnOK(); }
    void OnCancel() override { controller_.OnCancel(); }
    void OnClose() override { controller_.OnClose(); }
    void OnTimer(UINT_PTR id) override { controller_.OnTimer(id); }

    // RecoveryLoadView
    void SetMessageText(const char* text) override;
    void ShowCancel(bool shown) override;
    void SetProgress(int percent) override;
    void BringToFront() override;
    void StartTimer(UINT_PTR id, UINT milliseconds) override { SetTimer(id, milliseconds); }
    void StopTimer(UINT_PTR id) override { KillTimer(id); }
    void EndDialog(INT_PTR result) override { CDialog::EndDialog(static_cast<int>(result)); }
    void BeginWaitCursor() override { CCmdTarget::BeginWaitCursor(); }
    void EndWaitCursor() override { CCmdTarget::EndWaitCursor(); }

  private:
    RecoveryWindowLayout layout_;
    const char* app_;
    // Declared last: it waits for its worker, which uses this window, before anything else goes.
    RecoveryLoadController controller_;
};

// The texts of the recovery window from the program's string table, in the controller's order.
struct RecoveryTextNumbers {
    UINT loading, driversLoading, downloadFailed, driversDidNotLoad, placeInRecovery;
};
// Holds the strings the texts point into.
class RecoveryTextsFromTable {
  public:
    explicit RecoveryTextsFromTable(const RecoveryTextNumbers& numbers);
    const RecoveryLoadTexts& Texts() const { return texts_; }

  private:
    std::string strings_[5];
    RecoveryLoadTexts texts_{};
};
