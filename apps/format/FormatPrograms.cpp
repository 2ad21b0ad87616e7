/*
 * Builds the program images of the two formatters and the code they run when started. Each image
 * pairs strings, icons and dialog templates with a function that constructs an application object
 * and enters AfxWinMain, which leads to InitInstance. There the single-instance check comes first,
 * then the recovery check, then the main window, a property sheet in one program and a plain
 * dialog in the other. The mutex from the first step is kept until that window has closed, and the
 * control numbers in the templates must agree with those the classes pass.
 */
#include "FormatPrograms.h"

#include "DialogBuilder.h"
#include "KvMp3.h"
#include "PlatformTests.h"
#include "ProgramStartup.h"
#include "RecoveryLoadWindow.h"

namespace {

// ---- resource numbers

constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDD_MAIN = 102;
constexpr UINT IDD_RECOVERY_PAGE = 103;
constexpr UINT IDD_RECOVERY_LOAD = 220;
constexpr UINT IDS_ABOUTBOX = 101;
constexpr UINT IDS_CLOSE = 102;
constexpr UINT IDS_START = 103;
constexpr UINT IDS_FORMAT = 111;
constexpr UINT IDS_NEED_ADMIN = 135;
constexpr UINT IDS_ONE_AT_A_TIME = 139;
constexpr UINT IDS_VERSION = 140;
constexpr UINT IDS_UPDATE = 142;
constexpr UINT IDS_MEDIA_FORMAT = 146;
constexpr UINT IDS_MEDIA_RECOVERY = 147;
constexpr int IDC_VERSION = 1015;
constexpr int IDC_START = 1012;
constexpr UINT IDI_PROGRAM = 128;

// The order is loading, drivers loading, download failed, drivers did not load, place in recovery,
// and the numbers must be the ones AddCommonResources fills: 203 has to stay the failed download,
// for instance.
constexpr RecoveryTextNumbers kRecoveryStrings = {200, 201, 203, 204, 206};
constexpr AboutBoxResources kAbout = {IDD_ABOUTBOX, IDC_VERSION, IDS_FORMAT, IDS_VERSION, IDS_ABOUTBOX};

void AddCommonResources(win32::ModuleResources& r) {
    r.strings[IDS_ABOUTBOX] = "About Format";
    r.strings[IDS_CLOSE] = "Close";
    r.strings[IDS_START] = "Start";
    r.strings[IDS_FORMAT] = "Format";
    r.strings[IDS_NEED_ADMIN] = "Formatting requires administrator rights.";
    r.strings[IDS_ONE_AT_A_TIME] = "Only one formatter or upgrader can be running at one time.";
    r.strings[IDS_VERSION] = "Format Version ";
    r.strings[IDS_UPDATE] = "Update";
    r.strings[120] = "Wait for the operation to complete.";
    r.strings[200] = kFormatterRecoveryLoadTexts.loading;
    r.strings[201] = kFormatterRecoveryLoadTexts.driversLoading;
    r.strings[203] = kFormatterRecoveryLoadTexts.downloadFailed;
    r.strings[204] = kFormatterRecoveryLoadTexts.driversDidNotLoad;
    r.strings[206] = kFormatterRecoveryLoadTexts.placeInRecovery;
    r.icons.insert(IDI_PROGRAM);
    r.dialogs[IDD_ABOUTBOX] = ui::DialogBuilder(274, 55, "About Format")
                                  .Icon(IDC_STATIC, IDI_PROGRAM, 11, 17)
                                  .LText(IDC_VERSION, "Format Version 1.0", 40, 10, 150, 8, SS_NOPREFIX)
                                  .LText(IDC_STATIC, "Vantrel VRZ-OLA 440 Mini-MP3-Player", 40, 25, 170, 8)
                                  .DefPushButton(IDOK, "OK", 217, 7, 50, 14)
                                  .Build();
}

// The recovery window: 349 x 114 units, a message, the download's progress bar and Cancel.
win32::DialogTemplate RecoveryTemplate(int text, int progress) {
    // The two callers differ only in the control numbers, 1027 and 1028 or 1016 and 1017. The same
    // pair has to appear in the layout given to RecoverAtStartup, or the dialog would look for
    // controls the template lacks.
    return ui::DialogBuilder(349, 114, "Format")
        .LText(text, "", 21, 14, 307, 53)
        .Progress(progress, "DccProgress", 21, 72, 307, 11, WS_BORDER | PBS_SMOOTH)
        .PushButton(IDCANCEL, "Cancel", 149, 92, 50, 14)
        .Build();
}

// The own caption comes before the partner's, so a formatter passes Format and then Update; the
// updaters' rule has them the other way round.
SingleInstanceRule RuleFor(const char* own, const char* partner) {
    return {
        ProgramRole::Formatter,          own, partner, ProgramString(IDS_FORMAT), ProgramString(IDS_UPDATE),
        ProgramString(IDS_ONE_AT_A_TIME)};
}

class CProgramCursor : public WaitCursorSink {
  public:
    void BeginWaitCursor() override { cursor_.BeginWaitCursor(); }
    void EndWaitCursor() override { cursor_.EndWaitCursor(); }

  private:
    CCmdTarget cursor_;
};

// The recovery check of both formatters; false when the program must end.
bool RecoverAtStartup(const RecoveryWindowLayout& layout, const char* app) {
    CProgramCursor cursor;
    // The lambda is called back when the recovery window is to be shown, and it captures by
    // reference, so it must not be kept beyond this call.
    return CheckRecoveryModeAtStartup(cursor, [&] {
        // The texts are declared before the dialog and so are destroyed after it, which keeps them
        // alive for as long as the dialog may read them.
        RecoveryTextsFromTable texts(kRecoveryStrings);
        CRecoveryLoadDlg dlg(layout, texts.Texts(), app);
        AfxGetApp()->m_pMainWnd = &dlg;
        dlg.DoModal();
        AfxGetApp()->m_pMainWnd = nullptr;
    });
}

// ---- KvUsbMscFormat: the property sheet (its pages' work comes with the formatter itself)

class CFormatSheetShell : public CPropertySheet {
  public:
    CFormatSheetShell() : CPropertySheet(ProgramString(IDS_FORMAT).c_str()) {
        // Drops the Apply button; OnInitDialog relabels the OK and Cancel that remain as Start and
        // Close. In the sheet IDOK is therefore Start, while in the other formatter's dialog IDOK
        // is Close.
        m_psh.dwFlags |= PSH_NOAPPLYNOW;
    }
    BOOL OnInitDialog() override {
        // The mark carries the program's name, so that a later start can find this window by more
        // than its title, which other windows may share.
        MarkInstanceWindow(m_hWnd, kMassStorageFormatApp);
        GetDlgItem(IDOK)->SetWindowText(ProgramString(IDS_START).c_str());
        GetDlgItem(IDCANCEL)->SetWindowText(ProgramString(IDS_CLOSE).c_str());
        AddAboutEntry(*this, ProgramString(IDS_ABOUTBOX));
        return TRUE;
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        if (LOWORD(wParam) == IDOK) return TRUE;  // Start: the pages' workers are not here yet
        return CPropertySheet::OnCommand(wParam, lParam);
    }
    void OnSysCommand(UINT id, LPARAM lParam) override {
        if (!IsAboutCommand(id)) return CPropertySheet::OnSysCommand(id, lParam);
        CProgramAboutDlg box(kAbout.templateId, kAbout.textControl, ProgramString(IDS_FORMAT),
                             ProgramString(IDS_VERSION), this);
        box.DoModal();
    }
    // Handles WM_APP, whose wParam can carry a drive packed by another start. A wParam that
    // DriveOfHandOver rejects is still answered with 0 and counted as handled, but writes no line.
    BOOL OnWndMsg(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) override {
        if (msg != WM_APP) return FALSE;
        if (auto drive = DriveOfHandOver(wParam)) OutputDebugStringA("Changing drive\n");
        *result = 0;
        return TRUE;
    }
};

class CKvUsbMscFormatApp : public CWinApp {
  public:
    CKvUsbMscFormatApp() : CWinApp(kMassStorageFormatApp) {}
    BOOL InitInstance() override {
        // Filled in by the check and held until the window is gone, so every exit after the check
        // has to close it. FALSE is returned even after a normal run, because the sheet's modal
        // loop has done the work and no message loop is to follow.
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kMassStorageFormatApp, kMassStorageUpgradeApp), m_lpCmdLine, &mutex))
            return FALSE;
        AfxEnableControlContainer();
        Enable3dControls();
        if (!RecoverAtStartup({IDD_RECOVERY_LOAD, 1027, 1028}, kMassStorageFormatApp)) {
            CloseHandle(mutex);
            return FALSE;
        }
        // Asked after the recovery stage, and only on Windows NT systems, since the && stops there
        // on others. The other formatter has no such check.
        if (IsWindowsNT() && !HasRawDiskAccess()) {
            ::MessageBoxA(nullptr, ProgramString(IDS_NEED_ADMIN).c_str(), ProgramString(IDS_FORMAT).c_str(),
                          MB_OK | MB_ICONWARNING);
            CloseHandle(mutex);
            return FALSE;
        }
        CFormatSheetShell sheet;
        // The second numbers are strings for the tabs and take the place of the captions in the
        // page templates. Both pages have to outlive DoModal, as AddPage keeps pointers to them.
        CPropertyPage format(IDD_MAIN, IDS_MEDIA_FORMAT), recovery(IDD_RECOVERY_PAGE, IDS_MEDIA_RECOVERY);
        sheet.AddPage(&format);
        sheet.AddPage(&recovery);
        m_pMainWnd = &sheet;
        sheet.DoModal();
        m_pMainWnd = nullptr;
        CloseHandle(mutex);
        return FALSE;
    }
};

// ---- KvMp3Format: one dialog

class CPlayerFormatShell : public CProgramMainDlg {
  public:
    CPlayerFormatShell() : CProgramMainDlg(IDD_MAIN, kVendorFormatApp, kAbout) {}
    void OnDriveHandOver(const std::string&) override { OutputDebugStringA("Changing drive\n"); }
};

class CKvMp3FormatApp : public CWinApp {
  public:
    CKvMp3FormatApp() : CWinApp(kVendorFormatApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kVendorFormatApp, kVendorUpgradeApp), m_lpCmdLine, &mutex))
            return FALSE;
        AfxEnableControlContainer();
        Enable3dControls();
        if (!RecoverAtStartup({IDD_RECOVERY_LOAD, 1016, 1017}, kVendorFormatApp)) {
            CloseHandle(mutex);
            return FALSE;
        }
        CPlayerFormatShell dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        CloseHandle(mutex);
        return FALSE;
    }
};

}  // namespace

win32::ModuleImage MassStorageFormatterImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = "KvUsbMscFormat.exe";
    image.folder = folder;
    auto& r = image.resources;
    AddCommonResources(r);
    r.strings[IDS_MEDIA_FORMAT] = "Media Format";
    r.strings[IDS_MEDIA_RECOVERY] = "Media Recovery";
    r.dialogs[IDD_RECOVERY_LOAD] = RecoveryTemplate(1027, 1028);
    r.dialogs[IDD_MAIN] = ui::DialogBuilder(211, 205, "Format", WS_CHILD | WS_CAPTION | DS_SETFONT)
                              .LText(1010, "Drive:", 14, 14, 40, 8)
                              .DropDownList(1004, 60, 12, 60, 60)
                              .Build();
    r.dialogs[IDD_RECOVERY_PAGE] =
        ui::DialogBuilder(211, 205, "Property Page", WS_CHILD | WS_CAPTION | DS_SETFONT)
            .LText(1016, "Media:", 14, 14, 40, 8)
            .DropDownList(1017, 60, 12, 60, 60)
            .Build();
    // The application object is made anew at each start, so runs share no state through it; the
    // arguments, such as E:, reach InitInstance as m_lpCmdLine.
    image.program = [](const std::string& arguments) -> DWORD {
        CKvUsbMscFormatApp app;
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    return image;
}

win32::ModuleImage VendorFormatterImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = "KvMp3Format.exe";
    image.folder = folder;
    auto& r = image.resources;
    AddCommonResources(r);
    r.dialogs[IDD_RECOVERY_LOAD] = RecoveryTemplate(1016, 1017);
    // Close is IDOK, the default button that Return presses, while Start has a number of its own
    // and begins disabled.
    r.dialogs[IDD_MAIN] =
        ui::DialogBuilder(180, 235, "Format",
                          DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)
            .PushButton(IDC_START, "Start", 35, 212, 50, 14, WS_DISABLED)
            .DefPushButton(IDOK, "Close", 95, 212, 50, 14)
            .Build();
    image.program = [](const std::string& arguments) -> DWORD {
        CKvMp3FormatApp app;
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    return image;
}

void RegisterFormatPrograms(win32::System& system, const std::string& installFolder) {
    win32::RegisterModule(system, MassStorageFormatterImage(installFolder));
    win32::RegisterModule(system, VendorFormatterImage(installFolder));
}
