/*
 * Builds the program images of the two firmware updaters and the code they run. UpdaterImage fills
 * the resources both share, with UpdaterStrings giving the numbers at which they differ, and the
 * two public functions add the function that starts the application. InitInstance then takes the
 * single-instance mutex, goes through a recovery stage and opens the main window. One program
 * always shows the recovery window; the other does so only if the recovery driver opens and
 * reports a player in recovery mode. Both close the mutex on the way out.
 */
#include "UpdatePrograms.h"

#include "DialogBuilder.h"
#include "KvMp3.h"
#include "ProgramStartup.h"
#include "RecoveryLoadWindow.h"

namespace {

constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDD_MAIN = 102;
constexpr UINT IDS_ABOUTBOX = 101;
constexpr UINT IDS_CLOSE = 102;
constexpr UINT IDS_START = 103;
constexpr UINT IDS_UPDATE = 111;
constexpr int IDC_START = 1012;
constexpr int IDC_VERSION = 1016;
constexpr UINT IDI_PROGRAM = 128;

// Where the two updaters' string tables differ.
struct UpdaterStrings {
    UINT oneAtATime;  // 142 / 145
    UINT format;      // 146 / 149
    UINT version;     // 143 / 146
    RecoveryTextNumbers recovery;
    UINT recoveryIcon;  // the About box's icon: 131 / 130
};
// The two tables are not interchangeable: 146 is the text Format in the first and the version text
// in the second, so the wrong table would put wrong words on the screen.
constexpr UpdaterStrings kMassStorage = {142, 146, 143, {162, 163, 164, 165, 167}, 131};
constexpr UpdaterStrings kVendor = {145, 149, 146, {164, 165, 166, 167, 169}, 130};
constexpr UINT IDS_NO_MEMORY_VENDOR = 129;
// Also the last number of kVendor.recovery, through which UpdaterImage enters the text; the two
// must stay equal.
constexpr UINT IDS_PLACE_IN_RECOVERY_VENDOR = 169;
constexpr UINT IDS_START_AGAIN_VENDOR = 170;

constexpr char kLoading[] =
    "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware "
    "are "
    "being loaded onto the device.\n\nPlease wait...";
constexpr char kDriversLoading[] =
    "The firmware update utility is waiting while the drivers are loading on your system. Please wait until "
    "the "
    "drivers have completed loading, and then perform a firmware update.";
constexpr char kDownloadFailed[] = "The update utility was unable to download firmware to the device.";
constexpr char kDriversDidNotLoad[] = "The drivers did not load; unable to continue with firmware update.";
constexpr char kPlaceInRecovery[] = "Please place your MP3 device into recovery mode to continue.";

// Leaves image.program unset, so the caller has to set it before the image can be started.
// recoveryTemplate must be the number that the program's InitInstance passes to CRecoveryLoadDlg,
// 170 or 132.
win32::ModuleImage UpdaterImage(const char* fileName, const std::string& folder, const UpdaterStrings& s,
                                UINT recoveryTemplate) {
    win32::ModuleImage image;
    image.fileName = fileName;
    image.folder = folder;
    auto& r = image.resources;
    r.strings[IDS_ABOUTBOX] = "About Update";
    r.strings[IDS_CLOSE] = "Close";
    r.strings[IDS_START] = "Start";
    r.strings[IDS_UPDATE] = "Update";
    // The numbers taken from s must differ from each other and from the fixed ones above: a number
    // used twice would overwrite the earlier text without notice.
    r.strings[s.oneAtATime] = "Only one formatter or upgrader can be running at one time.";
    r.strings[s.format] = "Format";
    r.strings[s.version] = "Update Version ";
    r.strings[s.recovery.loading] = kLoading;
    r.strings[s.recovery.driversLoading] = kDriversLoading;
    r.strings[s.recovery.downloadFailed] = kDownloadFailed;
    r.strings[s.recovery.driversDidNotLoad] = kDriversDidNotLoad;
    r.strings[s.recovery.placeInRecovery] = kPlaceInRecovery;
    r.icons.insert(IDI_PROGRAM);
    r.icons.insert(s.recoveryIcon);
    r.dialogs[IDD_MAIN] =
        ui::DialogBuilder(180, 206, "Update",
                          DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)
            .PushButton(IDC_START, "Start", 53, 185, 50, 14, WS_DISABLED)
            .DefPushButton(IDOK, "Close", 110, 185, 50, 14)
            .Build();
    // Both programs name the controls 1027 and 1044 in the layout they give the dialog.
    r.dialogs[recoveryTemplate] = ui::DialogBuilder(349, 114, "Update")
                                      .LText(1027, "", 21, 14, 307, 53)
                                      .Progress(1044, "DccProgress", 21, 72, 307, 11, WS_BORDER | PBS_SMOOTH)
                                      .PushButton(IDCANCEL, "Cancel", 149, 92, 50, 14)
                                      .Build();
    r.dialogs[IDD_ABOUTBOX] = ui::DialogBuilder(274, 55, "About Update")
                                  .Icon(IDC_STATIC, s.recoveryIcon, 11, 17)
                                  .LText(IDC_VERSION, "Update Version 1.0", 40, 10, 150, 8, SS_NOPREFIX)
                                  .LText(IDC_STATIC, "Vantrel VRZ-OLA 440 Mini-MP3-Player", 40, 25, 170, 8)
                                  .DefPushButton(IDOK, "OK", 217, 7, 50, 14)
                                  .Build();
    return image;
}

SingleInstanceRule RuleFor(const char* own, const char* partner, const UpdaterStrings& s) {
    return {ProgramRole::Updater,       own, partner, ProgramString(IDS_UPDATE), ProgramString(s.format),
            ProgramString(s.oneAtATime)};
}

// The main window until the updater's own arrives: its title, Start and Close, the About entry.
class CUpdateShell : public CProgramMainDlg {
  public:
    CUpdateShell(const char* app, const UpdaterStrings& s)
        : CProgramMainDlg(IDD_MAIN, app, {IDD_ABOUTBOX, IDC_VERSION, 0, s.version, IDS_ABOUTBOX}) {}
    BOOL OnInitDialog() override {
        // The base class goes first, so the texts set afterwards are the ones that remain.
        CProgramMainDlg::OnInitDialog();
        SetWindowText(ProgramString(IDS_UPDATE).c_str());
        SetDlgItemText(IDOK, ProgramString(IDS_CLOSE).c_str());
        SetDlgItemText(IDC_START, ProgramString(IDS_START).c_str());
        return TRUE;
    }
};

// Returns only when the dialog has closed; the pointer is cleared because dlg dies with this
// function while app lives on.
int RunMainWindow(CWinApp& app, const char* name, const UpdaterStrings& s) {
    CUpdateShell dlg(name, s);
    app.m_pMainWnd = &dlg;
    dlg.DoModal();
    app.m_pMainWnd = nullptr;
    return 0;
}

class CKvUsbMscUpgradeApp : public CWinApp {
  public:
    CKvUsbMscUpgradeApp() : CWinApp(kMassStorageUpgradeApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kMassStorageUpgradeApp, kMassStorageFormatApp, kMassStorage),
                                 m_lpCmdLine, &mutex))
            return FALSE;
        // The mass-storage player is always updated from recovery mode: the window comes first, and the main
        // window only when the player came back with its normal driver.
        {
            // The wait cursor, the texts and the dialog last until the end of this block, so they
            // are gone before the main window opens.
            CWaitCursor wait;
            RecoveryTextsFromTable texts(kMassStorage.recovery);
            CRecoveryLoadDlg dlg({170, 1027, 1044}, texts.Texts(), kMassStorageUpgradeApp);
            m_pMainWnd = &dlg;
            dlg.DoModal();
            m_pMainWnd = nullptr;
        }
        // False after a cancelled recovery with no player back: the program then ends without a
        // main window.
        if (NormalDriverUp()) RunMainWindow(*this, kMassStorageUpgradeApp, kMassStorage);
        // Both ways lead here, so the mutex is held through the recovery and the main window alike
        // and released last.
        CloseHandle(mutex);
        return FALSE;
    }
};

class CKvMp3UpgradeApp : public CWinApp {
  public:
    CKvMp3UpgradeApp() : CWinApp(kVendorUpgradeApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kVendorUpgradeApp, kVendorFormatApp, kVendor), m_lpCmdLine, &mutex))
            return FALSE;
        std::string caption = ProgramString(IDS_UPDATE);
        // If the recovery driver cannot be opened, the whole stage is skipped and the main window
        // opens at once.
        if (KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
            // The status has to be read while the driver is open and kept in a variable, as the
            // driver is closed before the decision.
            bool inRecovery = KvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
            // The window's worker opens the recovery driver itself: the check's handle is not kept meanwhile.
            KvMp3CloseDriver();
            // The driver opened but the player reports another status: the user is asked to put it
            // into recovery mode, and the program ends.
            if (!inRecovery) {
                ::MessageBoxA(nullptr, ProgramString(IDS_PLACE_IN_RECOVERY_VENDOR).c_str(), caption.c_str(),
                              MB_OK | MB_ICONWARNING);
                CloseHandle(mutex);
                return FALSE;
            }
            {
                RecoveryTextsFromTable texts(kVendor.recovery);
                CRecoveryLoadDlg dlg({132, 1027, 1044}, texts.Texts(), kVendorUpgradeApp);
                m_pMainWnd = &dlg;
                dlg.DoModal();
                m_pMainWnd = nullptr;
            }
            // After a finished download the program does not go on to the main window but asks for
            // a new start. Without one, control falls through to the main window.
            if (DownloadDone()) {
                ::MessageBoxA(nullptr, ProgramString(IDS_START_AGAIN_VENDOR).c_str(), caption.c_str(),
                              MB_OK | MB_ICONWARNING);
                CloseHandle(mutex);
                return FALSE;
            }
        }
        RunMainWindow(*this, kVendorUpgradeApp, kVendor);
        CloseHandle(mutex);
        return FALSE;
    }
};

}  // namespace

win32::ModuleImage MassStorageUpdaterImage(const std::string& folder) {
    // 170 is a dialog number here; the string 170 of the other updater is kept in a separate table
    // and does not clash.
    win32::ModuleImage image = UpdaterImage("KvUsbMscUpgrade.exe", folder, kMassStorage, 170);
    image.program = [](const std::string& arguments) -> DWORD {
        CKvUsbMscUpgradeApp app;
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    return image;
}

win32::ModuleImage VendorUpdaterImage(const std::string& folder) {
    win32::ModuleImage image = UpdaterImage("KvMp3Upgrade.exe", folder, kVendor, 132);
    image.resources.strings[IDS_NO_MEMORY_VENDOR] = "Could not allocate memory";
    // Only this updater shows the text, so it is entered here and not in UpdaterImage.
    image.resources.strings[IDS_START_AGAIN_VENDOR] =
        "Please start the firmware update utility again to perform a firmware update.";
    // The application object lives for one run, so a second start begins with a fresh one.
    image.program = [](const std::string& arguments) -> DWORD {
        CKvMp3UpgradeApp app;
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    return image;
}

void RegisterUpdatePrograms(win32::System& system, const std::string& installFolder) {
    win32::RegisterModule(system, MassStorageUpdaterImage(installFolder));
    win32::RegisterModule(system, VendorUpdaterImage(installFolder));
}
