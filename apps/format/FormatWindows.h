// The formatters' windows: the property sheet of KvUsbMscFormat with its tab control that disables tabs,
// its Media Format and Media Recovery pages, and the one dialog of KvMp3Format. Each window runs its progress
// monitor from opening to closing and one worker thread per Start.
#pragma once

#include <string>

#include "DiskFormatter.h"
#include "FormatWorkflow.h"
#include "KvMp3.h"
#include "PlayerDriveSlots.h"
#include "ProgramStartup.h"
#include "afxwin.h"

// Control, dialog and string numbers the windows and their templates share.
namespace formatres {
inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDD_MAIN = 102;
inline constexpr UINT IDD_RECOVERY_PAGE = 103;
inline constexpr UINT IDS_ABOUTBOX = 101;
inline constexpr UINT IDS_CLOSE = 102;
inline constexpr UINT IDS_START = 103;
inline constexpr UINT IDS_CAPACITY = 104;
inline constexpr UINT IDS_FILE_SYSTEM = 105;
inline constexpr UINT IDS_FAT12 = 106;
inline constexpr UINT IDS_VOLUME_LABEL = 107;
inline constexpr UINT IDS_FORMAT_OPTIONS = 108;
inline constexpr UINT IDS_QUICK_FORMAT = 109;
inline constexpr UINT IDS_FORMAT = 111;
inline constexpr UINT IDS_NO_MEDIA = 118;
inline constexpr UINT IDS_WAIT = 120;
inline constexpr UINT IDS_DRIVE = 121;
inline constexpr UINT IDS_NEED_ADMIN = 135;
inline constexpr UINT IDS_FAT16 = 144;
inline constexpr UINT IDS_RECOVERY_TIP = 145;
inline constexpr UINT IDS_MEDIA_FORMAT = 146;
inline constexpr UINT IDS_MEDIA_RECOVERY = 147;
inline constexpr UINT IDS_FORMAT_TIP = 148;
inline constexpr UINT IDS_INTERNAL = 151;
inline constexpr UINT IDS_EXTERNAL = 152;
inline constexpr UINT IDS_MEDIA = 153;
// The first capacity text (" 8 MB"); 33 in all, up to "512 MB".
inline constexpr UINT IDS_MASS_STORAGE_CAPACITY = 161;
inline constexpr UINT IDS_VENDOR_CAPACITY = 150;
inline constexpr int kCapacityTexts = 33;
inline constexpr UINT IDI_PROGRAM = 128;

// Media Format page and KvMp3Format's dialog.
inline constexpr int IDC_CAPACITY = 1000;
inline constexpr int IDC_CAPACITY_LABEL = 1001;
inline constexpr int IDC_FILE_SYSTEM = 1002;
inline constexpr int IDC_FILE_SYSTEM_LABEL = 1003;
inline constexpr int IDC_DRIVE = 1004;
inline constexpr int IDC_VOLUME_LABEL_LABEL = 1005;
inline constexpr int IDC_VOLUME_LABEL = 1006;
inline constexpr int IDC_OPTIONS = 1007;
inline constexpr int IDC_QUICK = 1008;
inline constexpr int IDC_DRIVE_LABEL = 1010;
inline constexpr int IDC_PHASE_BAR = 1011;
inline constexpr int IDC_START = 1012;
inline constexpr int IDC_PHASE_TEXT = 1013;
inline constexpr int IDC_OVERALL_BAR = 1014;
// Media Recovery page.
inline constexpr int IDC_MEDIA_LABEL = 1016;
inline constexpr int IDC_MEDIA = 1017;
inline constexpr int IDC_R_CAPACITY_LABEL = 1018;
inline constexpr int IDC_R_CAPACITY = 1019;
inline constexpr int IDC_R_FILE_SYSTEM_LABEL = 1020;
inline constexpr int IDC_R_FILE_SYSTEM = 1021;
inline constexpr int IDC_R_VOLUME_LABEL_LABEL = 1022;
inline constexpr int IDC_R_VOLUME_LABEL = 1023;
inline constexpr int IDC_R_PHASE_BAR = 1024;
inline constexpr int IDC_R_PHASE_TEXT = 1025;
inline constexpr int IDC_R_OVERALL_BAR = 1026;
}  // namespace formatres

// The sheet's modes: which page a person may use.
enum FormatSheetMode { kModeNone = 0, kModeRecovery = 1, kModeFormat = 2 };

// The capacity text of an index into the 33 sizes (" 8 MB", "16 MB" ... "512 MB"), empty out of range.
std::string CapacityText(int index);

// A tab control whose tabs can be disabled: a disabled tab cannot be chosen by click, arrow keys or
// Ctrl+Tab, and the walk to the next enabled tab stops after one round when none is.
class CTabCtrlWithDisable : public CTabCtrl {
  public:
    virtual BOOL IsTabEnabled(int index) { return TRUE; }
    // The next enabled tab from `from` in the direction of step (+1, -1), wrapping or not; -1 when none.
    int NextEnabledTab(int from, int step, bool wrap);
    // A programmatic change: the parent's selection-changing notice first (it may refuse), then the tab,
    // then the selection-changed notice.
    BOOL SelectTab(int index);
    // When the selected tab is disabled, the next enabled one is selected (if there is one).
    void SelectEnabledTab();
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
};

// What both pages of the sheet do around their work: one worker per Start, the close step, the end of a
// run, and the warning boxes over the sheet.
class CFormatSheetPage : public CPropertyPage {
  public:
    CFormatSheetPage(UINT templateId, UINT captionId, int mode, int workMode)
        : CPropertyPage(templateId, captionId), mode_(mode), workMode_(workMode) {}
    void StartWorker();
    // False while the worker runs (the page stays).
    bool CloseStep();
    bool WorkerRunning() const { return running_ != 0; }

  protected:
    virtual void Work() = 0;
    virtual void EnableIdleControls(bool enable) = 0;
    virtual void OnClosed() {}
    // The worker's end: the drive mutex given back, the phase reset after an error, the page idle again.
    void FinishRun(bool error);
    void Warn(const char* text);

    int mode_;
    ProgressMonitor monitor_;
    volatile LONG running_ = 0;

  private:
    static UINT WorkerMain(LPVOID self);
    int workMode_;  // the mode in which this page works
};

class CMediaFormatPage : public CFormatSheetPage {
  public:
    CMediaFormatPage(int mode, std::string commandDrive);
    ~CMediaFormatPage() override;
    BOOL OnInitDialog() override;
    // The drive a second instance handed over.
    void OnDriveHandOver(const std::string& drive);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

  private:
    void Work() override;
    void EnableIdleControls(bool enable) override;
    void OnClosed() override;
    void Refresh();
    void RecheckSelectedDrive();
    int SelectedDrive() const;  // index into the drives, -1 for none
    bool ReleaseVolume(char letter, bool retry);

    std::string commandDrive_;
    ScsiDriveAccess* access_ = nullptr;
    DriveParameters drives_[kDriveParametersCount] = {};
    int driveCount_ = 0;
};

class CKvRecoveryDlg : public CFormatSheetPage {
  public:
    explicit CKvRecoveryDlg(int mode);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

  private:
    void Work() override;
    void EnableIdleControls(bool enable) override;
    void Refresh();
    void RecheckSelectedDrive();
    int SelectedMedia() const;  // media number, -1 for none

    DWORD codes_[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode};
    int itemMedia_[kMediaTableEntries] = {-1, -1};  // media number of each list item
    _BinaryFilesInformation files_{};
    volatile LONG startLocked_ = 0;  // no communication or low battery: Start stays disabled
};

class CFormatRecoverySheet : public CPropertySheet {
  public:
    CFormatRecoverySheet(int mode, const std::string& commandDrive);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnSysCommand(UINT id, LPARAM lParam) override;
    BOOL OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnContextMenu(CWnd*, CPoint) override {}
    int Mode() const { return mode_; }
    CTabCtrlWithDisable& Tabs() { return tabs_; }

  private:
    class CSheetTabs : public CTabCtrlWithDisable {
      public:
        explicit CSheetTabs(const int& mode) : mode_(mode) {}
        BOOL IsTabEnabled(int index) override;

      private:
        const int& mode_;
    };

    int mode_;
    CMediaFormatPage formatPage_;
    CKvRecoveryDlg recoveryPage_;
    CSheetTabs tabs_;
    CToolTipCtrl tips_;
};

// KvMp3Format's dialog. slots: the program's ten drive strings with their media and device numbers.
class CPlayerFormatDlg : public CProgramMainDlg {
  public:
    CPlayerFormatDlg(PlayerDriveSlots& slots, std::string commandDrive);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override { CloseRequest(); }
    void OnCancel() override { CloseRequest(); }
    void OnDriveHandOver(const std::string& drive) override;

  private:
    static UINT WorkerMain(LPVOID self);
    void Work();
    void Refresh();
    void CloseRequest();
    void QueryDrives();
    int SelectedSlot() const;
    void EnableIdleControls(bool enable);
    void Warn(const char* text);
    bool StartAllowed(int slot) const;

    PlayerDriveSlots& slots_;
    std::string commandDrive_;
    DWORD slotCodes_[kPlayerDriveSlotCount];
    bool admin_ = false;
    bool quickRemembered_ = true;
    _BinaryFilesInformation files_{};
    ProgressMonitor monitor_;
    volatile LONG running_ = 0;
    volatile LONG startLocked_ = 0;
};
