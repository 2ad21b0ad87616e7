// The updaters' windows and the work behind them: the main window UpdateDialog with its worker and
// progress monitor threads, the firmware version details window and the About box. Both programs share
// this code; UpdaterStrings says where they differ.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "KvMp3.h"
#include "PlayerDriveSlots.h"
#include "ProgramStartup.h"
#include "RecoveryLoadWindow.h"
#include "afxwin.h"

// ---- resource and control numbers (the same in both programs)

inline constexpr UINT IDD_UPDATE_ABOUTBOX = 100;
inline constexpr UINT IDD_UPDATE_MAIN = 102;
inline constexpr UINT IDD_VERSION_DETAILS = 129;
inline constexpr UINT IDI_UPDATE_PROGRAM = 128;

inline constexpr int IDC_UPGRADE_LABEL = 1001;
inline constexpr int IDC_OPTIONS_GROUP = 1007;
inline constexpr int IDC_QUICK_DOWNLOAD = 1008;
inline constexpr int IDC_CURRENT_LABEL = 1010;
inline constexpr int IDC_PHASE_PROGRESS = 1011;
inline constexpr int IDC_UPDATE_START = 1012;
inline constexpr int IDC_PHASE_TEXT = 1013;
inline constexpr int IDC_TOTAL_PROGRESS = 1014;
inline constexpr int IDC_CURRENT_VERSION = 1015;
inline constexpr int IDC_UPGRADE_VERSION = 1016;
inline constexpr int IDC_SHOW_DETAILS = 1017;
inline constexpr int IDC_VERSION_GROUP = 1018;
inline constexpr int IDC_ABOUT_VERSION = 1016;
// The details window's two group boxes (the rows' numbers are in kDetailRows).
inline constexpr int IDC_DETAILS_CURRENT_GROUP = 1045;
inline constexpr int IDC_DETAILS_UPGRADE_GROUP = 1046;

struct DetailRow {
    int currentLabel, currentEdit, upgradeLabel, upgradeEdit;
};
inline constexpr std::array<DetailRow, 5> kDetailRows = {{{1024, 1019, 1028, 1029},
                                                          {1025, 1023, 1034, 1033},
                                                          {1026, 1022, 1035, 1032},
                                                          {1027, 1021, 1036, 1031},
                                                          {1037, 1039, 1043, 1042}}};

// Strings both tables number alike.
inline constexpr UINT IDS_UPDATE_ABOUT_ENTRY = 101;
inline constexpr UINT IDS_UPDATE_CLOSE = 102;
inline constexpr UINT IDS_UPDATE_START = 103;
inline constexpr UINT IDS_UPGRADE_VERSION = 104;
inline constexpr UINT IDS_DOWNLOAD_OPTIONS = 108;
inline constexpr UINT IDS_QUICK_DOWNLOAD = 109;
inline constexpr UINT IDS_UPDATE_TITLE = 111;
inline constexpr UINT IDS_FORMAT_FAILED = 119;
inline constexpr UINT IDS_CURRENT_VERSION = 121;
inline constexpr UINT IDS_INITIALIZING = 122;

// The player's name put into the not-connected message.
inline constexpr char kPlayerProductName[] = "Vantrel VRZ-OLA 440 Mini-MP3-Player";

enum class UpdaterKind { MassStorage, Vendor };

// Where the two updaters differ: names, string numbers, phase count.
struct UpdaterStrings {
    UpdaterKind kind;
    const char* app;
    UINT oneAtATime;    // 142 / 145
    UINT format;        // 146 / 149
    UINT aboutVersion;  // "Update Version ": 143 / 146
    RecoveryTextNumbers recovery;
    UINT aboutIcon;         // 131 / 130
    UINT recoveryTemplate;  // 170 / 132
    UINT versionGroup;      // "Version": 145 / 148
    UINT showDetails;       // 156 / 159
    UINT noVersion;         // 155 / 158
    UINT invalidVersion;    // 157 / 160
    UINT detailsTitle;      // 147 / 150
    UINT detailsCurrent;    // 148 / 151
    UINT detailsUpgrade;    // 149 / 152
    UINT detailsOk;         // 150 / 153
    UINT scanning, erasing, copying, creatingFat, closing, complete;
    UINT notBootMedia;   // 138 / 141
    UINT versionsEqual;  // 161 / 163
    // ShowUpdateError's string per code, entry n for code -n (0: no text); -6 with the box unchecked has
    // its own entry in the mass-storage updater.
    std::array<UINT, 16> errors;
    UINT damagedUnchecked;  // 136 / 0 (the vendor-protocol updater has one text for -6)
    int fullPhaseCount;     // 9 / 8
};

extern const UpdaterStrings kMassStorageUpdater;
extern const UpdaterStrings kVendorUpdater;

inline constexpr int kQuickPhaseCount = 6;

// ---- pure rules of the windows, apart from them

namespace updater {

// A version pair as the windows write it: "%3d.%3.3d"; both 0 gives noVersion, either above 999 invalid.
std::string VersionPairText(const WORD pair[2], const std::string& noVersion, const std::string& invalid);
// The entry of a 1-based file number of the set, when it names one of the set's files.
std::optional<DWORD> FileEntry(const _BinaryFilesInformation& files, INT fileNumber);
// Every current pair equals its upgrade pair, over all 12 entries.
bool AllVersionsEqual(const _BinaryFilesInformation& files);
// The monitor's phase counter after a change to that phase.
int PhaseCounterAfter(UpdaterKind kind, DWORD phase, int counter);
// The overall bar for the phase's percentage.
int OverallProgress(DWORD phase, double percent, int counter, int phaseCount);
// ShowUpdateError's string number for a code (0 when the code has no text).
UINT UpdateErrorString(const UpdaterStrings& s, int code, bool quickChecked);

}  // namespace updater

// ---- the windows

class VersionDetailsDialog : public CDialog {
  public:
    VersionDetailsDialog(const UpdaterStrings& s, const _BinaryFilesInformation* files, CWnd* parent)
        : CDialog(IDD_VERSION_DETAILS, parent), s_(s), files_(files) {}
    BOOL OnInitDialog() override;

  private:
    const UpdaterStrings& s_;
    const _BinaryFilesInformation* files_;
};

class UpdateAboutDialog : public CDialog {
  public:
    UpdateAboutDialog(const UpdaterStrings& s, CWnd* parent) : CDialog(IDD_UPDATE_ABOUTBOX, parent), s_(s) {}
    BOOL OnInitDialog() override;

  private:
    const UpdaterStrings& s_;
};

class UpdateDialog : public CProgramMainDlg {
  public:
    explicit UpdateDialog(const UpdaterStrings& s);
    ~UpdateDialog() override;

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnSysCommand(UINT id, LPARAM lParam) override;
    void OnOK() override { CloseWindow(true); }
    void OnCancel() override { CloseWindow(false); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

    int ReadFirmwareFile(const std::string& path, BYTE** buffer, DWORD* size);
    void ReadUpgradeVersions();
    void ReadCurrentVersion();
    void ShowVersions();
    void ShowUpdateError(int code);

    static UINT UpdateWorker(LPVOID dialog);
    static DWORD WINAPI ProgressMonitor(LPVOID dialog);

  private:
    // The file contents of one update or version read, given back in every case.
    struct Buffers {
        BYTE* files[kMaxBinaryFiles] = {};
        DWORD sizes[kMaxBinaryFiles] = {};
        BYTE* companions[kMaxBinaryFiles] = {};
        DWORD companionSizes[kMaxBinaryFiles] = {};
        Buffers() = default;
        Buffers(const Buffers&) = delete;
        Buffers& operator=(const Buffers&) = delete;
        ~Buffers() {
            for (DWORD k = 0; k < kMaxBinaryFiles; ++k) {
                if (files[k]) VirtualFree(files[k], 0, MEM_RELEASE);
                if (companions[k]) VirtualFree(companions[k], 0, MEM_RELEASE);
            }
        }
    };

    void FindMassStoragePlayer();
    bool FindVendorPlayer();
    int CountPlayers();
    void OnStart();
    void OnQuickDownloadClicked();
    void CloseWindow(bool closeButton);
    void EnableControls(BOOL enable);
    bool QuickChecked() const;
    void SetQuickChecked(bool checked);
    std::string FilePath(DWORD entry) const;
    int Message(UINT text, UINT type);
    DWORD RunWorker();
    double InitializingStep() const;
    DWORD ReleaseDrives(bool* keepStartDisabled);
    void Monitor();
    void JoinWorker();

    const UpdaterStrings& s_;
    char installFolder_[MAX_PATH] = {};
    _BinaryFilesInformation files_{};
    DWORD chipId_ = 0;
    DWORD descriptor_ = 36;  // the media descriptor of the device the worker uses
    PlayerDriveSlots slots_;
    DWORD slotDescriptor_[kPlayerDriveSlotCount] = {};
    DWORD slotVersion_[kPlayerDriveSlotCount] = {};
    bool slotRead_[kPlayerDriveSlotCount] = {};
    int selected_ = -1;        // the vendor-protocol updater's slot
    BYTE device_ = 0;          // the device number the worker opens
    bool deviceRead_ = false;  // the set-up read of that device succeeded
    bool upgradeRead_ = false;
    bool currentRead_ = false;
    bool versionsEqual_ = false;
    std::atomic<int> PhaseCount{kQuickPhaseCount};
    // The worker runs while running_ is set; its handle stays until it is joined.
    std::atomic<bool> running_{false};
    HANDLE worker_ = nullptr;
    std::atomic<bool> stop_{false};
    HANDLE complete_ = nullptr;
    HANDLE monitorEnded_ = nullptr;
    HANDLE acknowledge_ = nullptr;
    HANDLE monitor_ = nullptr;
};

// Runs the main window of an updater as its program's main window.
int RunUpdateWindow(CWinApp& app, const UpdaterStrings& s);
