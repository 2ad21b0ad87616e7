/*
 * Runs the main window of the firmware updaters; the kind in UpdaterStrings selects
 * vendor-protocol or mass-storage behaviour. Set-up finds the player, fills files_ with the
 * versions on the player and in the install folder, decides whether Start is enabled, and starts
 * the monitor thread last. Start hands the download to a worker thread, and running_ keeps the
 * window from closing until it is over. Both threads get a pointer to the dialog, so closing and
 * destruction wait for them before anything they use goes away. The functions in the updater
 * namespace are plain rules without window or device.
 */
#include "UpdateDialog.h"

#include <cstdio>
#include <cstring>

#include "InstallParams.h"
#include "PlatformTests.h"

namespace {

constexpr BYTE kInternalMedia = 0;
// Marks an empty entry in slots_.drive; the loops over the slots skip entries with this text.
constexpr char kNoDrive[] = "?:";

// The not-connected message names the product where its text has %1.
std::string WithProductName(std::string text) {
    // Only the first %1 is replaced, and a text without one comes back unchanged.
    const auto at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, kPlayerProductName);
    return text;
}

}  // namespace

// ---- rules

namespace updater {

// The pair {1, 84} gives "  1.084": the first number is padded with spaces, the second with zeros.
// Two zeros mean that there is no version, and a part above 999 would not fit three digits and
// gives the invalid text.
std::string VersionPairText(const WORD pair[2], const std::string& noVersion, const std::string& invalid) {
    if (pair[0] == 0 && pair[1] == 0) return noVersion;
    if (pair[0] > 999 || pair[1] > 999) return invalid;
    char text[16];
    std::snprintf(text, sizeof text, "%3d.%3.3d", pair[0], pair[1]);
    return text;
}

// Turns a file number that counts from 1 into a table index that counts from 0. With three files,
// 3 gives 2, while 0 and 4 give nothing. The count is capped at the table size, so the result can
// index the version tables directly.
std::optional<DWORD> FileEntry(const _BinaryFilesInformation& files, INT fileNumber) {
    const DWORD count =
        files.NumberOfBinaryFiles < kMaxBinaryFiles ? files.NumberOfBinaryFiles : kMaxBinaryFiles;
    if (fileNumber < 1 || static_cast<DWORD>(fileNumber) > count) return std::nullopt;
    return static_cast<DWORD>(fileNumber - 1);
}

// Compares the full tables, also the entries past NumberOfBinaryFiles. Unused entries therefore
// have to match as well, which is why OnInitDialog clears the tables before anything is read.
bool AllVersionsEqual(const _BinaryFilesInformation& f) {
    for (DWORD k = 0; k < kMaxBinaryFiles; ++k) {
        for (int i = 0; i < 2; ++i) {
            if (f.CurrentVersionFirst[k][i] != f.UpgradeVersionFirst[k][i] ||
                f.CurrentVersionSecond[k][i] != f.UpgradeVersionSecond[k][i])
                return false;
        }
    }
    return true;
}

// Phase 0 resets the count. The first working phase sets it to 1 whatever it was: phase 1 for mass
// storage, phase 2 for the vendor protocol. Mass-storage phases 0, 1, 2, 7 thus give 0, 1, 2, 3,
// and vendor phases 0, 2, 1 give 0, 1, 2. A phase above 10 leaves the count alone.
int PhaseCounterAfter(UpdaterKind kind, DWORD phase, int counter) {
    switch (phase) {
        case 0:
            return 0;
        case 1:
            return kind == UpdaterKind::MassStorage ? 1 : counter + 1;
        case 2:
            return kind == UpdaterKind::MassStorage ? counter + 1 : 1;
        default:
            return phase > 10 ? counter : counter + 1;
    }
}

// Adds the share of the current phase to that of the phases counted. In phase 7 at 50 percent,
// with a counter of 2 and four phases, this is 12 + 50 = 62; each part drops its fraction.
int OverallProgress(DWORD phase, double percent, int counter, int phaseCount) {
    if (phase == 0) return 0;
    if (phase == 10) return 100;
    // Guards the two divisions below against a phase count that has not been set.
    if (phaseCount <= 0) return 0;
    return static_cast<int>(percent / phaseCount) + 100 * counter / phaseCount;
}

// Error codes run from -1 to -15 and index the string table by their positive value, so the table
// needs at least 16 entries. A result of 0 means no text. Code -6 has a second text for a full
// download, used when the string set supplies one.
UINT UpdateErrorString(const UpdaterStrings& s, int code, bool quickChecked) {
    if (code > -1 || code < -15) return 0;
    if (code == -6 && !quickChecked && s.damagedUnchecked) return s.damagedUnchecked;
    return s.errors[static_cast<size_t>(-code)];
}

}  // namespace updater

using namespace updater;

// ---- the details window and the About box

BOOL VersionDetailsDialog::OnInitDialog() {
    SetWindowText(ProgramString(s_.detailsTitle).c_str());
    SetDlgItemText(IDC_DETAILS_CURRENT_GROUP, ProgramString(s_.detailsCurrent).c_str());
    SetDlgItemText(IDC_DETAILS_UPGRADE_GROUP, ProgramString(s_.detailsUpgrade).c_str());
    SetDlgItemText(IDOK, ProgramString(s_.detailsOk).c_str());
    const std::string noVersion = ProgramString(s_.noVersion);
    // Unlike VersionPairText this has no upper limit. The longest result, "65535.65535", takes 12
    // bytes with its end mark and fits the buffer. For mass storage a pair of zeros reads "
    // 0.000".
    auto text = [&](const WORD pair[2]) {
        // The mass-storage updater writes the numbers as they are.
        if (s_.kind == UpdaterKind::Vendor && pair[0] == 0 && pair[1] == 0) return noVersion;
        char t[16];
        std::snprintf(t, sizeof t, "%3d.%3.3d", pair[0], pair[1]);
        return std::string(t);
    };
    const DWORD count =
        files_->NumberOfBinaryFiles < kMaxBinaryFiles ? files_->NumberOfBinaryFiles : kMaxBinaryFiles;
    // Bounded by the rows of the dialog as well as by the files, so extra files are not listed.
    // Rows without a file keep the state the dialog template gave them.
    for (DWORD i = 0; i < count && i < kDetailRows.size(); ++i) {
        const DetailRow& row = kDetailRows[i];
        for (int label : {row.currentLabel, row.upgradeLabel}) {
            SetDlgItemText(label, files_->FileDescription[i]);
            GetDlgItem(label)->ShowWindow(SW_SHOW);
        }
        // The details show the First versions of each file, while ShowVersions puts the Second
        // versions of the player's file into the main window.
        SetDlgItemText(row.currentEdit, text(files_->CurrentVersionFirst[i]).c_str());
        GetDlgItem(row.currentEdit)->ShowWindow(SW_SHOW);
        SetDlgItemText(row.upgradeEdit, text(files_->UpgradeVersionFirst[i]).c_str());
        GetDlgItem(row.upgradeEdit)->ShowWindow(SW_SHOW);
    }
    return TRUE;
}

BOOL UpdateAboutDialog::OnInitDialog() {
    char version[32];
    // The leading 1 is fixed in the format; the other three parts come from kProgramVersion.
    std::snprintf(version, sizeof version, "1.%d.%d.%d", kProgramVersion.major, kProgramVersion.minor,
                  kProgramVersion.build);
    SetDlgItemText(IDC_ABOUT_VERSION, (ProgramString(s_.aboutVersion) + version).c_str());
    return TRUE;
}

// ---- the main window

UpdateDialog::UpdateDialog(const UpdaterStrings& s)
    : CProgramMainDlg(IDD_UPDATE_MAIN, s.app,
                      {IDD_UPDATE_ABOUTBOX, IDC_ABOUT_VERSION, 0, s.aboutVersion, IDS_UPDATE_ABOUT_ENTRY}),
      s_(s) {}

UpdateDialog::~UpdateDialog() {
    // The window may end without its closing rule (the program killed): nothing may outlive this object.
    stop_ = true;
    // After a normal CloseWindow this handle is already null and the wait is skipped.
    if (monitor_) {
        WaitForSingleObject(monitor_, INFINITE);
        CloseHandle(monitor_);
    }
    JoinWorker();
    // Closed only now that both threads have ended, because a thread may still wait on or set an
    // event until then.
    for (HANDLE* h : {&complete_, &monitorEnded_, &acknowledge_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

// Returns the button pressed, which OnStart compares with IDYES.
int UpdateDialog::Message(UINT text, UINT type) {
    std::string body = WithProductName(ProgramString(text));
    return ::MessageBoxA(m_hWnd, body.c_str(), ProgramString(IDS_UPDATE_TITLE).c_str(), type);
}

// Reads the quick box at the moment of the call, since the text for -6 depends on it.
void UpdateDialog::ShowUpdateError(int code) {
    const UINT id = UpdateErrorString(s_, code, QuickChecked());
    std::string body = id ? WithProductName(ProgramString(id)) : std::string();
    ::MessageBoxA(m_hWnd, body.c_str(), ProgramString(IDS_UPDATE_TITLE).c_str(), MB_OK | MB_ICONWARNING);
}

bool UpdateDialog::QuickChecked() const {
    return IsDlgButtonChecked(m_hWnd, IDC_QUICK_DOWNLOAD) == BST_CHECKED;
}

void UpdateDialog::SetQuickChecked(bool checked) {
    CheckDlgButton(m_hWnd, IDC_QUICK_DOWNLOAD, checked ? BST_CHECKED : BST_UNCHECKED);
}

// The entry counts from 0 and BinaryFilePath from 1, hence the added 1. An empty result means that
// no path could be built, and ReadUpgradeVersions reports it like a file that cannot be read.
std::string UpdateDialog::FilePath(DWORD entry) const {
    char path[MAX_PATH];
    if (!BinaryFilePath(installFolder_, files_, static_cast<INT>(entry + 1), path, sizeof path)) return {};
    return path;
}

// Returns 0, -1 when the file cannot be opened or read, or -2 when there is no memory; the codes
// go straight to ShowUpdateError. The outputs are set only after the last byte is in, so a failure
// leaves a null buffer and size 0. On success the caller owns pages from VirtualAlloc, to be
// released with VirtualFree.
int UpdateDialog::ReadFirmwareFile(const std::string& path, BYTE** buffer, DWORD* size) {
    *buffer = nullptr;
    *size = 0;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const DWORD length = GetFileSize(h, nullptr);
    if (length == INVALID_FILE_SIZE) {
        CloseHandle(h);
        return -1;
    }
    // An empty file still gets a page, so that a file that was read never has a null buffer.
    auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, length ? length : 1, MEM_COMMIT, PAGE_READWRITE));
    if (!pages) {
        CloseHandle(h);
        return -2;
    }
    DWORD done = 0;
    // One ReadFile may deliver less than asked, so the loop goes on from done. Zero bytes before
    // the expected length means that the file ended early; without that test the loop would never
    // finish.
    while (done < length) {
        DWORD n = 0;
        if (!ReadFile(h, pages + done, length - done, &n, nullptr) || n == 0) {
            CloseHandle(h);
            VirtualFree(pages, 0, MEM_RELEASE);
            return -1;
        }
        done += n;
    }
    CloseHandle(h);
    *buffer = pages;
    *size = length;
    return 0;
}

// Loads every file of the set before asking for versions, because KvMp3GetFileVersion takes them
// all at once. The first failure shows its message and returns with upgradeRead_ still false, so
// the versions cannot count as equal.
void UpdateDialog::ReadUpgradeVersions() {
    upgradeRead_ = false;
    Buffers b;
    for (DWORD k = 0; k < files_.NumberOfBinaryFiles && k < kMaxBinaryFiles; ++k) {
        const std::string path = FilePath(k);
        const int code = path.empty() ? -1 : ReadFirmwareFile(path, &b.files[k], &b.sizes[k]);
        if (code) {
            ShowUpdateError(code);
            return;
        }
    }
    if (KvMp3GetFileVersion(b.files, b.sizes, &files_) != PROGRAM_MEDIA_OK) {
        ShowUpdateError(s_.kind == UpdaterKind::MassStorage ? -15 : -3);
        return;
    }
    upgradeRead_ = true;
}

// Uses device_ and descriptor_, so the player must have been chosen before. Once the driver is
// open, success and failure both run on to KvMp3CloseDriver.
void UpdateDialog::ReadCurrentVersion() {
    currentRead_ = false;
    if (!KvMp3OpenDriverNoBlock(static_cast<char>(device_), DEVICE_STATUS_NORMAL)) {
        ShowUpdateError(-3);
        return;
    }
    DWORD descriptors[1] = {descriptor_};
    const PROGRAM_MEDIA_STATUS status = KvMp3GetFirmwareVersion(descriptors, kInternalMedia, &files_);
    if (status != PROGRAM_MEDIA_OK)
        ShowUpdateError(s_.kind == UpdaterKind::MassStorage ? -15 : -3);
    else
        currentRead_ = true;
    KvMp3CloseDriver();
}

void UpdateDialog::ShowVersions() {
    const std::string noVersion = ProgramString(s_.noVersion), invalid = ProgramString(s_.invalidVersion);
    // A player file number outside the set has no entry to show.
    static const WORD kNone[2] = {0, 0};
    // PlayerFileNumber picks the one file whose versions stand for the whole set in the main
    // window. Without a valid entry both fields take the zero pair and show the no-version text.
    const auto entry = FileEntry(files_, files_.PlayerFileNumber);
    const WORD* current = entry ? files_.CurrentVersionSecond[*entry] : kNone;
    const WORD* upgrade = entry ? files_.UpgradeVersionSecond[*entry] : kNone;
    SetDlgItemText(IDC_CURRENT_VERSION, VersionPairText(current, noVersion, invalid).c_str());
    SetDlgItemText(IDC_UPGRADE_VERSION, VersionPairText(upgrade, noVersion, invalid).c_str());
}

// Tries device 0 only. deviceRead_ becomes true only when the flash sizes and the device version
// were both read, and Start depends on it.
void UpdateDialog::FindMassStoragePlayer() {
    device_ = 0;
    if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        ShowUpdateError(-3);
        return;
    }
    DWORD sizes[2] = {36, 36}, failed = 0, version = 0;
    // The call reports trouble in two ways, by its status and through failed, and both must be
    // clear.
    const bool sized = KvMp3GetFlashSizes(sizes, &failed) == ACCESS_DEVICE_OK && !failed;
    chipId_ = KvMp3GetChipId(1);
    // Done before the result of the size query is looked at, so the file set is known even when
    // that query failed. OnInitDialog reads the set again only if no chip id was obtained.
    ReadBinaryFilesInformation(chipId_, &files_);
    descriptor_ = sizes[0];
    if (!sized)
        ShowUpdateError(-3);
    else if (!KvMp3GetDeviceVersion(&version))
        ShowUpdateError(-15);
    else
        deviceRead_ = true;
    KvMp3CloseDriver();
}

// The way of searching depends on the system and the user's rights: by product id on the NT family
// with raw disk access, by registry without it and after warning -9, by set-up data elsewhere.
// True means only that drives were found; slotRead_ tells which of them answered.
bool UpdateDialog::FindVendorPlayer() {
    BOOL found = FALSE;
    if (IsWindowsNT()) {
        if (HasRawDiskAccess()) {
            found = FindPlayerDrivesByProductId(slots_.drives, slots_.media, slots_.device,
                                                kPlayerDriveSlotCount);
        } else {
            ShowUpdateError(-9);
            found =
                FindPlayerDrivesByRegistry(slots_.drives, slots_.media, slots_.device, kPlayerDriveSlotCount);
        }
    } else {
        found = FindPlayerDrivesBySetup(slots_.drives, slots_.media, slots_.device, kPlayerDriveSlotCount);
    }
    if (!found) return false;
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        // Empty slots are passed over. A slot that cannot be opened, or does not give its version,
        // ends the loop, so the slots after it stay unread.
        if (std::strcmp(slots_.drive[i], kNoDrive) == 0) continue;
        if (!KvMp3OpenDriverNoBlock(static_cast<char>(slots_.device[i]), DEVICE_STATUS_NORMAL)) {
            ShowUpdateError(-3);
            break;
        }
        DWORD sizes[2] = {36, 36}, failed = 0;
        const bool sized = KvMp3GetFlashSizes(sizes, &failed) == ACCESS_DEVICE_OK && !failed;
        // The media number of the slot picks one of the two sizes; a number other than 0 or 1
        // falls back to the first, so the index stays inside the array.
        slotDescriptor_[i] = sizes[slots_.media[i] < 2 ? slots_.media[i] : 0];
        if (sized) {
            if (!KvMp3GetDeviceVersion(&slotVersion_[i])) {
                KvMp3CloseDriver();
                ShowUpdateError(-3);
                break;
            }
            slotRead_[i] = true;
        }
        KvMp3CloseDriver();
    }
    return true;
}

// Tries device numbers 0 to 99 and closes each one that opens before going on. The driver must not
// be left open by the caller or by this loop.
int UpdateDialog::CountPlayers() {
    int players = 0;
    for (int n = 0; n < 100; ++n) {
        if (KvMp3OpenDriverNoBlock(static_cast<char>(n), DEVICE_STATUS_NORMAL)) {
            ++players;
            KvMp3CloseDriver();
        }
    }
    return players;
}

// The order matters: the tables are cleared, the player is found and counted, the chip's file set
// is loaded, and only then are versions read into it. The monitor starts last because it works on
// what is set up here.
BOOL UpdateDialog::OnInitDialog() {
    CProgramMainDlg::OnInitDialog();
    SetWindowText(ProgramString(IDS_UPDATE_TITLE).c_str());
    SetDlgItemText(IDOK, ProgramString(IDS_UPDATE_CLOSE).c_str());
    SetDlgItemText(IDC_UPDATE_START, ProgramString(IDS_UPDATE_START).c_str());
    SetDlgItemText(IDC_UPGRADE_LABEL, ProgramString(IDS_UPGRADE_VERSION).c_str());
    SetDlgItemText(IDC_OPTIONS_GROUP, ProgramString(IDS_DOWNLOAD_OPTIONS).c_str());
    SetDlgItemText(IDC_CURRENT_LABEL, ProgramString(IDS_CURRENT_VERSION).c_str());
    SetDlgItemText(IDC_VERSION_GROUP, ProgramString(s_.versionGroup).c_str());
    SetDlgItemText(IDC_QUICK_DOWNLOAD, ProgramString(IDS_QUICK_DOWNLOAD).c_str());
    SetDlgItemText(IDC_SHOW_DETAILS, ProgramString(s_.showDetails).c_str());
    HICON icon = AfxGetApp()->LoadIcon(IDI_UPDATE_PROGRAM);
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);

    // The install folder; empty version tables.
    ReadInstallFolder(installFolder_, sizeof installFolder_);
    std::memset(files_.CurrentVersionFirst, 0, sizeof files_.CurrentVersionFirst);
    std::memset(files_.CurrentVersionSecond, 0, sizeof files_.CurrentVersionSecond);
    std::memset(files_.UpgradeVersionFirst, 0, sizeof files_.UpgradeVersionFirst);
    std::memset(files_.UpgradeVersionSecond, 0, sizeof files_.UpgradeVersionSecond);

    // The player.
    const bool vendor = s_.kind == UpdaterKind::Vendor;
    bool drivesFound = false;
    if (vendor)
        drivesFound = FindVendorPlayer();
    else
        FindMassStoragePlayer();

    // Exactly one player, and the device the worker will use answered the set-up reads. The
    // vendor-protocol updater also needs administrator rights on the NT family.
    const int players = CountPlayers();
    bool startable = false;
    if (players == 1) {
        if (vendor) {
            // Takes the first slot with media 0, a drive and a known device, and stops there
            // because selected_ is no longer negative. Device, descriptor and read state are then
            // copied from that one slot.
            for (int i = 0; i < kPlayerDriveSlotCount && selected_ < 0; ++i) {
                if (slots_.media[i] == 0 && std::strcmp(slots_.drive[i], kNoDrive) != 0 &&
                    slots_.device[i] != kNoPlayerDevice)
                    selected_ = i;
            }
            if (selected_ >= 0) {
                device_ = slots_.device[selected_];
                descriptor_ = slotDescriptor_[selected_];
                deviceRead_ = slotRead_[selected_];
            }
            startable = deviceRead_ && (!IsWindowsNT() || HasRawDiskAccess());
        } else {
            startable = deviceRead_;
        }
    } else if (players > 1) {
        ShowUpdateError(-10);
    } else if (vendor && !drivesFound) {
        // Reached with no player at all. The mass-storage updater gets no message here because
        // FindMassStoragePlayer reports its own failures.
        ShowUpdateError(-11);
    }
    GetDlgItem(IDC_UPDATE_START)->EnableWindow(startable);

    // The chip's file set (3400's when the chip is unknown).
    if (vendor) {
        // Without a selected slot, or if the driver does not open, chipId_ keeps its earlier value
        // and the file set is loaded for that.
        if (selected_ >= 0 && KvMp3OpenDriverNoBlock(static_cast<char>(device_), DEVICE_STATUS_NORMAL)) {
            chipId_ = KvMp3GetChipId(1);
            KvMp3CloseDriver();
        }
        ReadBinaryFilesInformation(chipId_, &files_);
    } else if (!deviceRead_ && chipId_ == 0) {
        // Covers the case where FindMassStoragePlayer returned before it could load a file set.
        ReadBinaryFilesInformation(chipId_, &files_);
    }

    // Both versions; they count as equal only when both were read.
    if (vendor || players == 1) {
        // The mass-storage updater skips both reads unless there is exactly one player, which also
        // spares the user their error messages. The result in versionsEqual_ is used by OnStart to
        // ask before a quick download.
        ReadUpgradeVersions();
        ReadCurrentVersion();
        versionsEqual_ = upgradeRead_ && currentRead_ && AllVersionsEqual(files_);
    }

    // "DefaultQuickUpdate": a missing key or value counts as 1.
    DWORD quick = 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        // The size limits the value to four bytes. A longer one makes the query fail, and quick is
        // set to 1 again because a failed query may have written to it.
        DWORD size = sizeof quick, type = 0;
        if (RegQueryValueExA(key, kDefaultQuickUpdateValue, nullptr, &type, reinterpret_cast<LPBYTE>(&quick),
                             &size) != ERROR_SUCCESS)
            quick = 1;
        RegCloseKey(key);
    }
    SetQuickChecked(quick != 0);

    // The bars, the versions, the monitor.
    for (int bar : {IDC_PHASE_PROGRESS, IDC_TOTAL_PROGRESS}) {
        // Both bars run from 0 to 100, the scale that OverallProgress returns.
        SendDlgItemMessageA(m_hWnd, bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        SendDlgItemMessageA(m_hWnd, bar, PBM_SETPOS, 0, 0);
    }
    ShowVersions();
    // Sets the phase back before the monitor thread exists, so its first look cannot find an older
    // phase.
    KvMp3SetPhase(0, 0.0, nullptr);
    // The phase count has to match the quick box; whatever changes the box later, by click or in
    // OnStart, sets the count too.
    PhaseCount = QuickChecked() ? kQuickPhaseCount : s_.fullPhaseCount;
    running_ = false;
    stop_ = false;
    // The three events reset themselves and start unset, so one signal releases one wait.
    complete_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitorEnded_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    acknowledge_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Created after the events and flags it gets through the dialog pointer.
    monitor_ = CreateThread(nullptr, 0, ProgressMonitor, this, 0, nullptr);
    return TRUE;
}

BOOL UpdateDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case IDC_UPDATE_START:
                OnStart();
                return TRUE;
            case IDC_QUICK_DOWNLOAD:
                OnQuickDownloadClicked();
                return TRUE;
            case IDC_SHOW_DETAILS: {
                VersionDetailsDialog details(s_, &files_, this);
                details.DoModal();
                return TRUE;
            }
        }
    }
    return CProgramMainDlg::OnCommand(wParam, lParam);
}

void UpdateDialog::OnSysCommand(UINT id, LPARAM lParam) {
    if (!IsAboutCommand(id)) return CDialog::OnSysCommand(id, lParam);
    UpdateAboutDialog about(s_, this);
    about.DoModal();
}

LRESULT UpdateDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Minimised, the window shows its icon and offers it for dragging.
    if (msg == WM_QUERYDRAGICON) return reinterpret_cast<LRESULT>(AfxGetApp()->LoadIcon(IDI_UPDATE_PROGRAM));
    return CProgramMainDlg::WindowProc(msg, wParam, lParam);
}

// Unticking the box only informs: the warning has an OK button alone, and the longer phase count
// applies afterwards.
void UpdateDialog::OnQuickDownloadClicked() {
    if (QuickChecked()) {
        PhaseCount = kQuickPhaseCount;
    } else {
        ShowUpdateError(-13);
        PhaseCount = s_.fullPhaseCount;
    }
}

// IDOK is the button labelled Close here. Start is left out because set-up may keep it disabled
// for good, so OnStart switches it separately.
void UpdateDialog::EnableControls(BOOL enable) {
    for (int id : {IDC_QUICK_DOWNLOAD, IDC_SHOW_DETAILS, IDOK}) GetDlgItem(id)->EnableWindow(enable);
}

// Waits without limit for the worker to return. Clearing the handle lets OnStart, CloseWindow and
// the destructor call this in turn, with nothing to do when no worker is left.
void UpdateDialog::JoinWorker() {
    if (!worker_) return;
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
}

void UpdateDialog::OnStart() {
    if (running_) return;
    // The thread of an earlier download may still have its handle open; it is released before
    // worker_ is overwritten.
    JoinWorker();
    if (QuickChecked() && versionsEqual_) {
        // Yes switches to a full download and No keeps the quick one; either way the update then
        // starts.
        if (Message(s_.versionsEqual, MB_YESNO | MB_ICONWARNING) == IDYES) {
            SetQuickChecked(false);
            PhaseCount = s_.fullPhaseCount;
            // A full download erases every file of the volume: the same warning as unchecking the box.
            ShowUpdateError(-13);
        }
    }
    GetDlgItem(IDC_UPDATE_START)->EnableWindow(FALSE);
    EnableControls(FALSE);
    // Set before the thread is created, so the worker runs with the flag already true and a later
    // assignment cannot overwrite a change made meanwhile.
    running_ = true;
    worker_ = CreateThread(
        nullptr, 0, [](LPVOID self) -> DWORD { return UpdateWorker(self); }, this, 0, nullptr);
    // No worker means that nothing will ever clear the flag or enable the controls, so both are
    // undone here.
    if (!worker_) {
        running_ = false;
        GetDlgItem(IDC_UPDATE_START)->EnableWindow(TRUE);
        EnableControls(TRUE);
    }
}

// While an update runs the request is refused with message -12 and the window stays open.
// Otherwise the monitor is told to stop, both threads are joined, and only then does the dialog
// end.
void UpdateDialog::CloseWindow(bool closeButton) {
    if (running_) {
        ShowUpdateError(-12);
        return;
    }
    stop_ = true;
    // This limits only the wait for the monitor's end signal: half a second for the vendor
    // updater's Close button, ten seconds otherwise. The wait on the thread handle that follows
    // has no limit.
    const DWORD wait = s_.kind == UpdaterKind::Vendor && closeButton ? 500 : 10000;
    if (monitorEnded_) WaitForSingleObject(monitorEnded_, wait);
    // The monitor uses this window and its events: it is gone before they are.
    if (monitor_) {
        WaitForSingleObject(monitor_, INFINITE);
        CloseHandle(monitor_);
        monitor_ = nullptr;
    }
    if (monitorEnded_) CloseHandle(monitorEnded_);
    monitorEnded_ = nullptr;
    JoinWorker();
    // The events complete_ and acknowledge_ are still open here and are closed by the destructor.
    EndDialog(closeButton ? IDOK : IDCANCEL);
}

// The dialog lives on the stack, so m_pMainWnd is cleared before it is destroyed and the
// application does not keep a dangling pointer. The dialog's result is not used; the return value
// is 0 however the window was closed.
int RunUpdateWindow(CWinApp& app, const UpdaterStrings& s) {
    UpdateDialog dlg(s);
    app.m_pMainWnd = &dlg;
    dlg.DoModal();
    app.m_pMainWnd = nullptr;
    return 0;
}
