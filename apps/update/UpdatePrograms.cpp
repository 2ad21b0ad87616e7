#include "UpdatePrograms.h"

#include "DialogBuilder.h"
#include "KvMp3.h"
#include "ProgramStartup.h"
#include "RecoveryLoadWindow.h"
#include "UpdateDialog.h"

namespace {

constexpr char kLoading[] =
    "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware "
    "are being loaded onto the device.\n\nPlease wait...";
constexpr char kDriversLoading[] =
    "The firmware update utility is waiting while the drivers are loading on your system. Please wait until "
    "the drivers have completed loading, and then perform a firmware update.";
constexpr char kDownloadFailed[] = "The update utility was unable to download firmware to the device.";
constexpr char kDriversDidNotLoad[] = "The drivers did not load; unable to continue with firmware update.";
constexpr char kPlaceInRecovery[] = "Please place your MP3 device into recovery mode to continue.";
constexpr char kNoCommunication[] = "No communication with the device,\na transfer may be in progress.";
constexpr char kMediaBusy[] =
    "The media is busy, close all windows that use the media\nor wait for the transfer to complete.";
constexpr char kLowBattery[] = "Battery is low, replace it before formatting.";
constexpr char kQuickFailed[] = "Quick download failed, uncheck the quick download option.";
constexpr char kDamaged[] = "The media is too damaged to be formatted.";
constexpr char kNeedAdmin[] = "Formatting requires administrator rights.";
constexpr char kNotConnected[] =
    "A search of USB devices indicates that the\n\n            %1\n\nis not connected to the system.  Please "
    "ensure that the device\nis powered on, and properly connected to a USB port.";
constexpr char kNotBootMedia[] =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";
constexpr char kOneAtATime[] = "Only one formatter or upgrader can be running at one time.";
constexpr char kNoVersion[] = "No version available";
constexpr char kInvalidVersion[] = "Invalid version";

constexpr UINT IDS_NO_MEMORY_VENDOR = 129;
// Also the last number of kVendor.recovery, through which UpdaterImage enters the text; the two
// must stay equal.
constexpr UINT IDS_PLACE_IN_RECOVERY_VENDOR = 169;
constexpr UINT IDS_START_AGAIN_VENDOR = 170;

// What both tables hold under the same numbers.
void AddCommonStrings(win32::ModuleResources& r) {
    r.strings[IDS_UPDATE_ABOUT_ENTRY] = "About Update";
    r.strings[IDS_UPDATE_CLOSE] = "Close";
    r.strings[IDS_UPDATE_START] = "Start";
    r.strings[IDS_UPGRADE_VERSION] = "Upgrade firmware version";
    r.strings[IDS_DOWNLOAD_OPTIONS] = "Download options";
    r.strings[IDS_QUICK_DOWNLOAD] = "Quick download";
    r.strings[IDS_UPDATE_TITLE] = "Update";
    r.strings[112] = kNoCommunication;
    r.strings[IDS_FORMAT_FAILED] = "Format failed";
    r.strings[IDS_CURRENT_VERSION] = "Current firmware version";
    r.strings[IDS_INITIALIZING] = "Initializing";
}

void AddMassStorageStrings(win32::ModuleResources& r) {
    r.strings[120] = "Wait for the operation to complete";
    r.strings[123] = "Erasing blocks";
    r.strings[124] = "Creating FAT";
    r.strings[125] = "Copying boot files";
    r.strings[126] = "Complete";
    r.strings[127] = "Could not allocate memory";
    r.strings[128] = "Could not find DSP file";
    r.strings[131] = kQuickFailed;
    r.strings[132] = "Scanning blocks";
    r.strings[134] = kMediaBusy;
    r.strings[135] = kNeedAdmin;
    r.strings[136] = kDamaged;
    r.strings[138] = kNotBootMedia;
    r.strings[139] = kNotConnected;
    r.strings[140] = "This application works with only one device.";
    r.strings[141] =
        "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up all the "
        "files "
        "you want to keep.";
    r.strings[142] = kOneAtATime;
    r.strings[143] = "Update Version ";
    r.strings[144] = kLowBattery;
    r.strings[145] = "Version";
    r.strings[146] = "Format";
    r.strings[147] = "Firmware Version Details";
    r.strings[148] = "Current version";
    r.strings[149] = "Upgrade version";
    r.strings[150] = "OK";
    r.strings[155] = kNoVersion;
    r.strings[156] = "Show details";
    r.strings[157] = kInvalidVersion;
    r.strings[158] = "Closing Device";
    r.strings[160] = "Size of the system files exceed system area. Please contact the vendor.";
    r.strings[161] =
        "Your current and upgrade firmware versions are the same.\n\nWould you like to perform a full update "
        "to "
        "ensure the settings.dat file is deleted?";
    r.strings[162] = kLoading;
    r.strings[163] = kDriversLoading;
    r.strings[164] = kDownloadFailed;
    r.strings[165] = kDriversDidNotLoad;
    r.strings[166] = "Unable to read the current firmware version.";
    r.strings[167] = kPlaceInRecovery;
}

void AddVendorStrings(win32::ModuleResources& r) {
    r.strings[120] = "Wait for the operation to complete.";
    r.strings[124] = "Erasing blocks";
    r.strings[126] = "Creating FAT";
    r.strings[127] = "Copying boot files";
    r.strings[128] = "Complete";
    r.strings[IDS_NO_MEMORY_VENDOR] = "Could not allocate memory";
    r.strings[130] = "Could not find DSP files.";
    r.strings[134] = kQuickFailed;
    r.strings[135] = "Scanning blocks";
    r.strings[137] = kMediaBusy;
    r.strings[138] = kNeedAdmin;
    r.strings[139] = kDamaged;
    r.strings[141] = kNotBootMedia;
    r.strings[142] = kNotConnected;
    r.strings[143] = "This application works with only one device";
    r.strings[144] =
        "A full update is required to update the device.\n\nPerforming a full update will erase all files on "
        "the "
        "boot media.\nBack up any files that you would like to keep.";
    r.strings[145] = kOneAtATime;
    r.strings[146] = "Update Version ";
    r.strings[147] = kLowBattery;
    r.strings[148] = "Version";
    r.strings[149] = "Format";
    r.strings[150] = "Firmware Version Details";
    r.strings[151] = "Current version";
    r.strings[152] = "Upgrade version";
    r.strings[153] = "OK";
    r.strings[158] = kNoVersion;
    r.strings[159] = "Show details";
    r.strings[160] = kInvalidVersion;
    r.strings[161] = "Closing Device";
    r.strings[162] = "Insufficient reserved area for the firmware. Please contact the vendor";
    r.strings[163] =
        "Your current and upgrade versions are the same.\n\nWould you like to perform a full update to "
        "ensure "
        "the settings.dat file is deleted?";
    r.strings[164] = kLoading;
    r.strings[165] = kDriversLoading;
    r.strings[166] = kDownloadFailed;
    r.strings[167] = kDriversDidNotLoad;
    r.strings[169] = kPlaceInRecovery;
    r.strings[IDS_START_AGAIN_VENDOR] =
        "Please start the firmware update utility again to perform a firmware update.";
}

constexpr DWORD kReadOnlyEdit = ES_CENTER | ES_AUTOHSCROLL | ES_READONLY | WS_DISABLED;

win32::DialogTemplate MainTemplate() {
    return ui::DialogBuilder(180, 206, "Update",
                             DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)
        .Font("MS Sans Serif", 8)
        .GroupBox(IDC_VERSION_GROUP, "Version", 20, 7, 140, 90)
        .LText(IDC_CURRENT_LABEL, "Current firmware version", 30, 20, 120, 10)
        .EditText(IDC_CURRENT_VERSION, 30, 30, 120, 12, kReadOnlyEdit)
        .LText(IDC_UPGRADE_LABEL, "Upgrade firmware version", 30, 50, 120, 10)
        .EditText(IDC_UPGRADE_VERSION, 30, 60, 120, 12, kReadOnlyEdit)
        .PushButton(IDC_SHOW_DETAILS, "Show details", 50, 80, 80, 12)
        .GroupBox(IDC_OPTIONS_GROUP, "Download options", 20, 105, 140, 31)
        .AutoCheckBox(IDC_QUICK_DOWNLOAD, "Quick download", 30, 118, 120, 12)
        .Progress(IDC_PHASE_PROGRESS, "", 20, 145, 68, 12)
        .EditText(IDC_PHASE_TEXT, 92, 145, 68, 12, kReadOnlyEdit)
        .Progress(IDC_TOTAL_PROGRESS, "", 20, 165, 140, 12)
        .PushButton(IDC_UPDATE_START, "Start", 53, 185, 50, 14, WS_DISABLED)
        .DefPushButton(IDOK, "Close", 110, 185, 50, 14)
        .Build();
}

win32::DialogTemplate DetailsTemplate() {
    ui::DialogBuilder b(227, 258, "Firmware Version Details");
    b.Font("MS Sans Serif", 8)
        .GroupBox(IDC_DETAILS_CURRENT_GROUP, "Current version", 7, 7, 213, 106)
        .GroupBox(IDC_DETAILS_UPGRADE_GROUP, "Upgrade version", 7, 123, 213, 105);
    constexpr short kCurrentRows[] = {25, 40, 55, 70, 87};
    constexpr short kUpgradeRows[] = {142, 157, 172, 187, 203};
    for (size_t i = 0; i < kDetailRows.size(); ++i) {
        const DetailRow& row = kDetailRows[i];
        b.LText(row.currentLabel, "", 17, static_cast<short>(kCurrentRows[i] + 2), 65, 8, 0, false)
            .EditText(row.currentEdit, 95, kCurrentRows[i], 110, 12, kReadOnlyEdit, false)
            .LText(row.upgradeLabel, "", 17, static_cast<short>(kUpgradeRows[i] + 2), 65, 8, 0, false)
            .EditText(row.upgradeEdit, 95, kUpgradeRows[i], 110, 12, kReadOnlyEdit, false);
    }
    return b.DefPushButton(IDOK, "OK", 88, 237, 50, 14).Build();
}

win32::DialogTemplate AboutTemplate(UINT icon) {
    return ui::DialogBuilder(274, 55, "About Update")
        .Font("MS Sans Serif", 8)
        .Icon(IDC_STATIC, icon, 11, 17)
        .LText(IDC_ABOUT_VERSION, "Update Version 1.0", 40, 10, 170, 8, SS_NOPREFIX)
        .LText(IDC_STATIC, "Vantrel, maker of the VRZ-OLA 440 Mini-MP3-Player", 40, 25, 226, 8)
        .DefPushButton(IDOK, "OK", 217, 7, 50, 14)
        .Build();
}

win32::DialogTemplate RecoveryTemplate() {
    return ui::DialogBuilder(349, 114, "Update")
        .LText(1027, "", 21, 14, 307, 53)
        .Progress(1044, "DccProgress", 21, 72, 307, 11, WS_BORDER | PBS_SMOOTH)
        .PushButton(IDCANCEL, "Cancel", 149, 92, 50, 14)
        .Build();
}

win32::ModuleImage UpdaterImage(const char* fileName, const std::string& folder, const UpdaterStrings& s) {
    win32::ModuleImage image;
    image.fileName = fileName;
    image.folder = folder;
    auto& r = image.resources;
    AddCommonStrings(r);
    if (s.kind == UpdaterKind::Vendor)
        AddVendorStrings(r);
    else
        AddMassStorageStrings(r);
    r.icons.insert(IDI_UPDATE_PROGRAM);
    r.icons.insert(s.aboutIcon);
    r.dialogs[IDD_UPDATE_MAIN] = MainTemplate();
    r.dialogs[IDD_VERSION_DETAILS] = DetailsTemplate();
    r.dialogs[IDD_UPDATE_ABOUTBOX] = AboutTemplate(s.aboutIcon);
    r.dialogs[s.recoveryTemplate] = RecoveryTemplate();
    return image;
}

SingleInstanceRule RuleFor(const char* own, const char* partner, const UpdaterStrings& s) {
    return {
        ProgramRole::Updater,       own, partner, ProgramString(IDS_UPDATE_TITLE), ProgramString(s.format),
        ProgramString(s.oneAtATime)};
}

class CKvUsbMscUpgradeApp : public CWinApp {
  public:
    CKvUsbMscUpgradeApp() : CWinApp(kMassStorageUpgradeApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kMassStorageUpgradeApp, kMassStorageFormatApp, kMassStorageUpdater),
                                 m_lpCmdLine, &mutex))
            return FALSE;
        // The mass-storage player is always updated from recovery mode: the window comes first, and the main
        // window only when the player came back with its normal driver.
        {
            CWaitCursor wait;
            RecoveryTextsFromTable texts(kMassStorageUpdater.recovery);
            CRecoveryLoadDlg dlg({kMassStorageUpdater.recoveryTemplate, 1027, 1044}, texts.Texts(),
                                 kMassStorageUpgradeApp);
            m_pMainWnd = &dlg;
            dlg.DoModal();
            m_pMainWnd = nullptr;
        }
        if (NormalDriverUp()) RunUpdateWindow(*this, kMassStorageUpdater);
        CloseHandle(mutex);
        return FALSE;
    }
};

class CKvMp3UpgradeApp : public CWinApp {
  public:
    CKvMp3UpgradeApp() : CWinApp(kVendorUpgradeApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kVendorUpgradeApp, kVendorFormatApp, kVendorUpdater), m_lpCmdLine,
                                 &mutex))
            return FALSE;
        std::string caption = ProgramString(IDS_UPDATE_TITLE);
        if (KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
            bool inRecovery = KvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
            // The window's worker opens the recovery driver itself: the check's handle is not kept meanwhile.
            KvMp3CloseDriver();
            if (!inRecovery) {
                ::MessageBoxA(nullptr, ProgramString(IDS_PLACE_IN_RECOVERY_VENDOR).c_str(), caption.c_str(),
                              MB_OK | MB_ICONWARNING);
                CloseHandle(mutex);
                return FALSE;
            }
            {
                RecoveryTextsFromTable texts(kVendorUpdater.recovery);
                CRecoveryLoadDlg dlg({kVendorUpdater.recoveryTemplate, 1027, 1044}, texts.Texts(),
                                     kVendorUpgradeApp);
                m_pMainWnd = &dlg;
                dlg.DoModal();
                m_pMainWnd = nullptr;
            }
            if (DownloadDone()) {
                ::MessageBoxA(nullptr, ProgramString(IDS_START_AGAIN_VENDOR).c_str(), caption.c_str(),
                              MB_OK | MB_ICONWARNING);
                CloseHandle(mutex);
                return FALSE;
            }
        }
        RunUpdateWindow(*this, kVendorUpdater);
        CloseHandle(mutex);
        return FALSE;
    }
};

}  // namespace

win32::ModuleImage MassStorageUpdaterImage(const std::string& folder) {
    win32::ModuleImage image = UpdaterImage("KvUsbMscUpgrade.exe", folder, kMassStorageUpdater);
    image.program = [](const std::string& arguments) -> DWORD {
        CKvUsbMscUpgradeApp app;
        return static_cast<DWORD>(AfxWinMain(app, arguments));
    };
    return image;
}

win32::ModuleImage VendorUpdaterImage(const std::string& folder) {
    win32::ModuleImage image = UpdaterImage("KvMp3Upgrade.exe", folder, kVendorUpdater);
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

const UpdaterStrings kMassStorageUpdater = {
    .kind = UpdaterKind::MassStorage,
    .app = kMassStorageUpgradeApp,
    .oneAtATime = 142,
    .format = 146,
    .aboutVersion = 143,
    .recovery = {162, 163, 164, 165, 167},
    .aboutIcon = 131,
    .recoveryTemplate = 170,
    .versionGroup = 145,
    .showDetails = 156,
    .noVersion = 155,
    .invalidVersion = 157,
    .detailsTitle = 147,
    .detailsCurrent = 148,
    .detailsUpgrade = 149,
    .detailsOk = 150,
    .scanning = 132,
    .erasing = 123,
    .copying = 125,
    .creatingFat = 124,
    .closing = 158,
    .complete = 126,
    .notBootMedia = 138,
    .versionsEqual = 161,
    .errors = {0, 128, 127, 112, 134, 144, 131, 119, 136, 135, 140, 139, 120, 141, 160, 166},
    .damagedUnchecked = 136,
    .fullPhaseCount = 9,
};

const UpdaterStrings kVendorUpdater = {
    .kind = UpdaterKind::Vendor,
    .app = kVendorUpgradeApp,
    .oneAtATime = 145,
    .format = 149,
    .aboutVersion = 146,
    .recovery = {164, 165, 166, 167, 169},
    .aboutIcon = 130,
    .recoveryTemplate = 132,
    .versionGroup = 148,
    .showDetails = 159,
    .noVersion = 158,
    .invalidVersion = 160,
    .detailsTitle = 150,
    .detailsCurrent = 151,
    .detailsUpgrade = 152,
    .detailsOk = 153,
    .scanning = 135,
    .erasing = 124,
    .copying = 127,
    .creatingFat = 126,
    .closing = 161,
    .complete = 128,
    .notBootMedia = 141,
    .versionsEqual = 163,
    .errors = {0, 130, 129, 112, 137, 147, 134, 119, 139, 138, 143, 142, 120, 144, 162, 0},
    .damagedUnchecked = 0,  // one text for -6
    .fullPhaseCount = 8,
};
