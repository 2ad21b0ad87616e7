/*
 * Builds the two formatter executables as module images, each with a string table, dialog
 * templates and an entry that constructs the application object and hands it to AfxWinMain. Both
 * applications do their work inside InitInstance: the single-instance check, then the recovery
 * check, then the main window run modally. They return FALSE at the end so that no message loop
 * starts once the window has closed. The mutex from the instance check stays open while the window
 * is up and is closed on the exits after it. Control numbers in the templates and in the window
 * code must agree.
 */
#include "FormatPrograms.h"

#include <array>
#include <cctype>
#include <memory>

#include "DialogBuilder.h"
#include "FormatWindows.h"
#include "KvMp3.h"
#include "PlatformTests.h"
#include "ProgramStartup.h"
#include "RecoveryLoadWindow.h"
#include "ScsiDriveAccess.h"

namespace {

// ---- resource numbers

using namespace formatres;
// Both images register their recovery dialog under this number, and both applications pass it in
// the layout given to RecoverAtStartup.
constexpr UINT IDD_RECOVERY_LOAD = 220;
constexpr UINT IDS_ONE_AT_A_TIME = 139;
// FormatWindows.cpp passes this number to its about boxes as the literal 140, and IDC_VERSION as
// the literal 1015. A change here has to be made there too.
constexpr UINT IDS_VERSION = 140;
constexpr UINT IDS_UPDATE = 142;
constexpr int IDC_VERSION = 1015;

// The same five numbers that AddCommonResources fills. If one side is changed alone, the recovery
// window looks up a string the table does not hold.
constexpr RecoveryTextNumbers kRecoveryStrings = {200, 201, 203, 204, 206};

// Strings, icon and about box that both programs use. Texts needed by one program alone are added
// in that program's image function.
void AddCommonResources(win32::ModuleResources& r) {
    r.strings[IDS_ABOUTBOX] = "About Format";
    r.strings[IDS_CLOSE] = "Close";
    r.strings[IDS_START] = "Start";
    r.strings[IDS_FORMAT] = "Format";
    r.strings[IDS_NEED_ADMIN] = "Formatting requires administrator rights.";
    r.strings[IDS_ONE_AT_A_TIME] = "Only one formatter or upgrader can be running at one time.";
    r.strings[IDS_VERSION] = "Format Version ";
    r.strings[IDS_UPDATE] = "Update";
    r.strings[IDS_WAIT] = "Wait for the operation to complete.";
    r.strings[IDS_CAPACITY] = "Capacity:";
    r.strings[IDS_FILE_SYSTEM] = "File System:";
    r.strings[IDS_FAT12] = "FAT12";
    r.strings[IDS_FAT16] = "FAT16";
    r.strings[IDS_VOLUME_LABEL] = "Volume label:";
    r.strings[IDS_NO_MEDIA] = "No media";
    r.strings[IDS_DRIVE] = "Drive:";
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

// The sheet attaches this tip to the recovery tab only while that tab is disabled, so it tells how
// to reach the page rather than how to use it.
constexpr char kRecoveryTip[] =
    "Media Recovery performs full format on media.\n\nThis option is enabled through the following steps.\n\n"
    "Step 1. Switch off the player\n\nStep 2. Connect player to PC if it is not connected\n\n"
    "Step 3. Press-and-Hold \"PLAY\" button. Do NOT release the \"PLAY\" button yet.\n\n"
    "Step 4. Switch on the player. \n\nStep 5. Wait for approximately 5sec, then release \"PLAY\" button\n\n"
    "Step 6. Close \"VRZ-OLA 440 Media Format\" application software if it is activated\n\n"
    "Step 7. Activate \"VRZ-OLA 440 Media Format\" application software\n";

// Stores one text per size index in consecutive numbers, so a window finds its text as first +
// index: index 0 gives " 8 MB", index 4 gives "64 MB". The kCapacityTexts numbers from first on
// must be free of other strings.
void AddCapacityTexts(win32::ModuleResources& r, UINT first) {
    for (int i = 0; i < kCapacityTexts; ++i) r.strings[first + static_cast<UINT>(i)] = CapacityText(i);
}

// The two pages share one layout: list, capacity, file system and label in a frame, then the phase bar,
// the phase text and the overall bar. ids in that order, each label before its field.
win32::DialogTemplate PageTemplate(const char* caption, std::array<int, 11> ids, const char* listLabel,
                                   bool labelShown) {
    // These fields only display what the program writes into them, so they are both read-only and
    // disabled.
    constexpr DWORD kShownField = ES_AUTOHSCROLL | ES_READONLY | WS_DISABLED;
    // With labelShown false the label and its field are still part of the template, but not shown,
    // and the field is disabled. Code that addresses them by number therefore still finds a
    // control.
    return ui::DialogBuilder(211, 205, caption, WS_CHILD | WS_CAPTION | DS_SETFONT)
        .Font("MS Sans Serif", 8)
        .GroupBox(IDC_STATIC, "", 7, 7, 197, 100)
        .LText(ids[0], listLabel, 14, 22, 60, 8)
        .DropDownList(ids[1], 80, 20, 60, 60)
        .LText(ids[2], "Capacity:", 14, 42, 60, 8)
        .EditText(ids[3], 80, 40, 60, 12, kShownField)
        .LText(ids[4], "File System:", 14, 62, 60, 8)
        .EditText(ids[5], 80, 60, 60, 12, kShownField)
        .LText(ids[6], "Volume label:", 14, 82, 60, 8, 0, labelShown)
        .EditText(ids[7], 80, 80, 100, 12, ES_AUTOHSCROLL | (labelShown ? 0 : WS_DISABLED), labelShown)
        .Progress(ids[8], "", 7, 125, 197, 10)
        .EditText(ids[9], 7, 143, 197, 12, kShownField)
        .Progress(ids[10], "", 7, 163, 197, 10)
        .Build();
}

// The recovery window: 349 x 114 units, a message, the download's progress bar and Cancel.
win32::DialogTemplate RecoveryTemplate(int text, int progress) {
    // The two numbers must be the ones the program passes to RecoverAtStartup: 1027 and 1028 for
    // the mass storage formatter, 1016 and 1017 for the other.
    return ui::DialogBuilder(349, 114, "Format")
        .LText(text, "", 21, 14, 307, 53)
        .Progress(progress, "DccProgress", 21, 72, 307, 11, WS_BORDER | PBS_SMOOTH)
        .PushButton(IDCANCEL, "Cancel", 149, 92, 50, 14)
        .Build();
}

// The partner is the matching upgrader, because a formatter and an upgrader must not work on the
// same player at once.
SingleInstanceRule RuleFor(const char* own, const char* partner) {
    return {
        ProgramRole::Formatter,          own, partner, ProgramString(IDS_FORMAT), ProgramString(IDS_UPDATE),
        ProgramString(IDS_ONE_AT_A_TIME)};
}

// Adapts MFC's wait cursor, which belongs to CCmdTarget, to the sink interface the recovery check
// expects.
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
    // The window is handed over as a callback, so CheckRecoveryModeAtStartup decides whether it is
    // needed and its result decides whether the program goes on.
    return CheckRecoveryModeAtStartup(cursor, [&] {
        RecoveryTextsFromTable texts(kRecoveryStrings);
        CRecoveryLoadDlg dlg(layout, texts.Texts(), app);
        // The dialog is local to the callback. The main window pointer is cleared after DoModal
        // because it would otherwise point to a destroyed object while the real main window is
        // being prepared.
        AfxGetApp()->m_pMainWnd = &dlg;
        dlg.DoModal();
        AfxGetApp()->m_pMainWnd = nullptr;
    });
}

// ---- KvUsbMscFormat

// The command line's drive ("E:"), or nothing.
std::string CommandDrive(const char* commandLine) {
    // A null command line counts as empty. Only spaces are trimmed and exactly a letter and a
    // colon are accepted: " e: " gives "E:", while "E:\" has three characters and gives nothing.
    std::string line = commandLine ? commandLine : "";
    while (!line.empty() && line.front() == ' ') line.erase(line.begin());
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The casts matter because the character functions are undefined for negative char values.
    if (line.size() == 2 && line[1] == ':' && std::isalpha(static_cast<unsigned char>(line[0])))
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])))) + ":";
    return {};
}

// Mode 2 with a player drive, 1 with a player the library reaches (recovery firmware), else 0.
int ChooseSheetMode() {
    // This object serves the search alone and is deleted before the result is returned; the format
    // page makes its own later.
    ScsiDriveAccess* access = nullptr;
    if (IsWindowsNT())
        access = new NtScsiDriveAccess();
    else
        access = new AspiScsiDriveAccess();
    access->EnumeratePlayerDrives();
    bool found = false;
    for (char letter = 'D'; letter <= 'Z' && !found; ++letter) {
        // IsPlayerDrive is given the bare letter without a colon. The scan runs from D to Z and
        // stops at the first hit, since one player drive is enough to choose the format mode.
        const char one[2] = {letter, 0};
        found = access->IsPlayerDrive(one) != FALSE;
    }
    delete access;
    if (found) return kModeFormat;
    // Reached only when no player drive was found, so a drive wins over a player that answers the
    // library. The driver is opened merely as a probe and closed at once.
    if (KvMp3OpenDriver(DEVICE_STATUS_NORMAL)) {
        KvMp3CloseDriver();
        return kModeRecovery;
    }
    return kModeNone;
}

class CKvUsbMscFormatApp : public CWinApp {
  public:
    CKvUsbMscFormatApp() : CWinApp(kMassStorageFormatApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kMassStorageFormatApp, kMassStorageUpgradeApp), m_lpCmdLine, &mutex))
            return FALSE;
        AfxEnableControlContainer();
        Enable3dControls();
        // The control numbers match the template MassStorageFormatterImage registers. A false
        // result ends the program, so the mutex is closed here first.
        if (!RecoverAtStartup({IDD_RECOVERY_LOAD, 1027, 1028}, kMassStorageFormatApp)) {
            CloseHandle(mutex);
            return FALSE;
        }
        // Tested before the drive search in ChooseSheetMode, so that without the rights the
        // program ends with a message and no sheet appears. Windows 9x has no such rights, hence
        // the platform test.
        if (IsWindowsNT() && !HasRawDiskAccess()) {
            ::MessageBoxA(nullptr, ProgramString(IDS_NEED_ADMIN).c_str(), ProgramString(IDS_FORMAT).c_str(),
                          MB_OK | MB_ICONWARNING);
            CloseHandle(mutex);
            return FALSE;
        }
        // The mode is worked out once, before the sheet exists, and decides which of the two pages
        // can be used.
        CFormatRecoverySheet sheet(ChooseSheetMode(), CommandDrive(m_lpCmdLine));
        m_pMainWnd = &sheet;
        sheet.DoModal();
        m_pMainWnd = nullptr;
        CloseHandle(mutex);
        return FALSE;
    }
};

// ---- KvMp3Format: one dialog

class CKvMp3FormatApp : public CWinApp {
  public:
    CKvMp3FormatApp() : CWinApp(kVendorFormatApp) {}
    BOOL InitInstance() override {
        HANDLE mutex = nullptr;
        if (!CheckSingleInstance(RuleFor(kVendorFormatApp, kVendorUpgradeApp), m_lpCmdLine, &mutex))
            return FALSE;
        AfxEnableControlContainer();
        Enable3dControls();
        // No rights test follows here, unlike in the other program: the dialog makes it itself and
        // still lists the drives, with Start disabled.
        if (!RecoverAtStartup({IDD_RECOVERY_LOAD, 1016, 1017}, kVendorFormatApp)) {
            CloseHandle(mutex);
            return FALSE;
        }
        // The dialog keeps a reference to the slots, so they are created first and destroyed after
        // it.
        auto slots = std::make_unique<PlayerDriveSlots>();
        CPlayerFormatDlg dlg(*slots, CommandDrive(m_lpCmdLine));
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
    r.strings[IDS_RECOVERY_TIP] = kRecoveryTip;
    r.strings[IDS_FORMAT_TIP] = "This option performs quick format on the media.";
    r.strings[IDS_INTERNAL] = "Internal";
    r.strings[IDS_EXTERNAL] = "External";
    r.strings[IDS_MEDIA] = "Media:";
    AddCapacityTexts(r, IDS_MASS_STORAGE_CAPACITY);
    // The order of the numbers is fixed by PageTemplate: each label before its field, then phase
    // bar, phase text and overall bar. A swapped pair would put a text into the wrong control.
    r.dialogs[IDD_MAIN] = PageTemplate(
        "Format",
        {IDC_DRIVE_LABEL, IDC_DRIVE, IDC_CAPACITY_LABEL, IDC_CAPACITY, IDC_FILE_SYSTEM_LABEL, IDC_FILE_SYSTEM,
         IDC_VOLUME_LABEL_LABEL, IDC_VOLUME_LABEL, IDC_PHASE_BAR, IDC_PHASE_TEXT, IDC_OVERALL_BAR},
        "Drive:", true);
    r.dialogs[IDD_RECOVERY_PAGE] =
        PageTemplate("Property Page",
                     {IDC_MEDIA_LABEL, IDC_MEDIA, IDC_R_CAPACITY_LABEL, IDC_R_CAPACITY,
                      IDC_R_FILE_SYSTEM_LABEL, IDC_R_FILE_SYSTEM, IDC_R_VOLUME_LABEL_LABEL,
                      IDC_R_VOLUME_LABEL, IDC_R_PHASE_BAR, IDC_R_PHASE_TEXT, IDC_R_OVERALL_BAR},
                     "Media:", false);
    // The application object is created when the program runs, not when the image is built, so
    // each run starts with fresh state.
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
    r.strings[IDS_FORMAT_OPTIONS] = "Format options";
    r.strings[IDS_QUICK_FORMAT] = "Quick format";
    AddCapacityTexts(r, IDS_VENDOR_CAPACITY);
    // Here Start is a button of its own and IDOK is Close. In the property sheet IDOK is
    // relabelled Start and IDCANCEL Close, so button handling cannot be carried over between the
    // two windows unchanged.
    r.dialogs[IDD_MAIN] =
        ui::DialogBuilder(180, 235, "Format",
                          DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX)
            .Font("MS Sans Serif", 8)
            .GroupBox(IDC_STATIC, "", 7, 7, 166, 88)
            .LText(IDC_DRIVE_LABEL, "Drive:", 14, 20, 55, 8)
            .DropDownList(IDC_DRIVE, 75, 18, 50, 60)
            .LText(IDC_CAPACITY_LABEL, "Capacity:", 14, 38, 55, 8)
            .EditText(IDC_CAPACITY, 75, 36, 50, 12, ES_AUTOHSCROLL | ES_READONLY | WS_DISABLED)
            .LText(IDC_FILE_SYSTEM_LABEL, "File System:", 14, 56, 55, 8)
            .EditText(IDC_FILE_SYSTEM, 75, 54, 50, 12, ES_AUTOHSCROLL | ES_READONLY | WS_DISABLED)
            .LText(IDC_VOLUME_LABEL_LABEL, "Volume label:", 14, 74, 55, 8)
            .EditText(IDC_VOLUME_LABEL, 75, 72, 90, 12)
            .GroupBox(IDC_OPTIONS, "Format options", 7, 100, 166, 30)
            .AutoCheckBox(IDC_QUICK, "Quick format", 14, 113, 100, 10)
            .Progress(IDC_PHASE_BAR, "", 7, 140, 166, 10)
            .EditText(IDC_PHASE_TEXT, 7, 156, 166, 12, ES_AUTOHSCROLL | ES_READONLY | WS_DISABLED)
            .Progress(IDC_OVERALL_BAR, "", 7, 176, 166, 10)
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
