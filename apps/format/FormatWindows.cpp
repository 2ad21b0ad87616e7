/*
 * Runs the formatter windows: a property sheet with a format page and a recovery page, and a
 * single dialog for the other program. Each window finds its drives or media, shows the size of
 * the selected one through Refresh, and on Start hands the formatting to a worker thread while a
 * ProgressMonitor shows the progress. The flag running_ blocks a second start and closing during a
 * run. On the two pages the monitor's drive mutex also keeps the periodic recheck away from data
 * the worker uses. The sheet passes Start, Close and a drive from a second program start on to the
 * page its mode allows.
 */
#include "FormatWindows.h"

#include <cstdio>
#include <cstring>

#include "InstallParams.h"
#include "PlatformTests.h"
#include "ScsiDriveAccess.h"
#include "VolumeLock.h"
#include "shlobj.h"

using namespace formatres;

namespace {

constexpr UINT kWarning = MB_OK | MB_ICONWARNING;
// A FAT volume label holds at most 11 characters.
constexpr int kLabelLength = 11;
// With the one-second sleep before each try in ReleaseVolume, this gives a busy volume about 20
// seconds to become free.
constexpr int kNtReleaseRetries = 20;

std::string LoadText(UINT id) { return ProgramString(id); }

// Does nothing while the window does not exist, so callers need not test for it.
void SetText(CWnd* window, int id, const std::string& text) {
    if (window && window->m_hWnd) ::SetDlgItemTextA(window->m_hWnd, id, text.c_str());
}

// Works on plain handles, because the worker and monitor threads call it as well. A control that
// is not there is ignored.
void EnableItem(HWND parent, int id, bool enable) {
    if (HWND h = ::GetDlgItem(parent, id)) ::EnableWindow(h, enable);
}

std::string ItemText(HWND parent, int id) {
    // Longer text is cut at 63 characters; the label field it is used for is limited to 11.
    char buffer[64] = {};
    ::GetDlgItemTextA(parent, id, buffer, sizeof buffer);
    return buffer;
}

std::string ComboSelection(HWND parent, int id) {
    HWND list = ::GetDlgItem(parent, id);
    // CB_GETCURSEL gives -1 when nothing is selected, which becomes an empty string here. Callers
    // treat that as no drive.
    int sel = static_cast<int>(::SendMessageA(list, CB_GETCURSEL, 0, 0));
    if (sel < 0) return {};
    // CB_GETLBTEXT is not told the buffer size, so list items must stay below 64 characters. The
    // lists read this way hold drive names such as "E:".
    char buffer[64] = {};
    ::SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// The drive a second start of the program handed over, selected in the window's drive list; false when
// it is not a drive of this window (the selection stays).
bool SelectHandedOverDrive(const CWnd& window, const std::string& drive) {
    auto* list = window.GetDlgItemAs<CComboBox>(IDC_DRIVE);
    OutputDebugStringA("Changing drive\n");
    const int at = list->FindStringExact(-1, drive.c_str());
    if (at < 0) return false;
    // Setting the selection by code sends no CBN_SELCHANGE, so the callers run Refresh themselves
    // when this returns true.
    list->SetCurSel(at);
    return true;
}

// An empty result stands for both an unlabelled volume and one that cannot be read, such as a
// drive without a file system yet.
std::string ReadLabel(const std::string& drive) {
    char label[32] = {};
    if (!::GetVolumeInformationA(RootPathOf(drive).c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                                 nullptr, 0))
        return {};
    return label;
}

// SHCNF_FLUSH makes the call wait until the shell has dealt with the notice, so the step that
// follows runs after Explorer has heard of the change.
void NotifyShell(LONG event, const std::string& drive) {
    const std::string root = RootPathOf(drive);
    ::SHChangeNotify(event, SHCNF_PATH | SHCNF_FLUSH, root.c_str(), nullptr);
}

void ResetBars(HWND page, int phaseBar, int overallBar) {
    for (int id : {phaseBar, overallBar}) {
        HWND bar = ::GetDlgItem(page, id);
        ::SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        ::SendMessageA(bar, PBM_SETPOS, 0, 0);
    }
}

// The shown capacity of a size-code-indexed window (the recovery page and KvMp3Format).
void ShowSizeCode(HWND window, int capacityId, int fileSystemId, DWORD code, UINT firstCapacityString) {
    // A valid code minus kFirstSizeCode is the size index. Offset 4 shows "64 MB" with FAT12 and
    // offset 5 shows "80 MB" with FAT16. A code outside the valid range shows "No media" with
    // FAT16.
    if (IsValidSizeCode(code)) {
        const int index = static_cast<int>(code - kFirstSizeCode);
        ::SetDlgItemTextA(window, capacityId, LoadText(firstCapacityString + index).c_str());
        ::SetDlgItemTextA(window, fileSystemId, LoadText(index < 5 ? IDS_FAT12 : IDS_FAT16).c_str());
    } else {
        ::SetDlgItemTextA(window, capacityId, LoadText(IDS_NO_MEDIA).c_str());
        ::SetDlgItemTextA(window, fileSystemId, LoadText(IDS_FAT16).c_str());
    }
}

// Used for the page that does not fit the sheet's mode: it stays visible but cannot be operated.
void DisableAllChildren(CWnd& page) {
    for (HWND c = ::GetWindow(page.m_hWnd, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT))
        ::EnableWindow(c, FALSE);
    page.EnableWindow(FALSE);
}

ProgressMonitor::Controls ControlsOf(HWND window, int phaseBar, int phaseText, int overallBar) {
    return {::GetDlgItem(window, phaseBar), ::GetDlgItem(window, phaseText),
            ::GetDlgItem(window, overallBar)};
}

}  // namespace

// Index 0 is 8 MB and the others are 16 x index, so 1 gives "16 MB" and 32 gives "512 MB". The
// width of two puts a space before the 8. An index outside the table gives an empty text.
std::string CapacityText(int index) {
    if (index < 0 || index >= kCapacityTexts) return {};
    char text[16];
    std::snprintf(text, sizeof text, "%2d MB", index == 0 ? 8 : 16 * index);
    return text;
}

// ---------------------------------------------------------------- CTabCtrlWithDisable

int CTabCtrlWithDisable::NextEnabledTab(int from, int step, bool wrap) {
    // Returns the next enabled tab in the given direction, or -1 when there is none. A from of -1,
    // no selection, with step 1 starts at tab 0.
    const int count = GetItemCount();
    if (count <= 0) return -1;
    // One round at most: with every tab disabled there is nothing to move to.
    for (int k = 1; k <= count; ++k) {
        int i = from + k * step;
        if (wrap) {
            // The remainder of a negative number is negative in C++, so count is added before the
            // second one. With two tabs, going back from tab 0 gives -1, then 1.
            i = ((i % count) + count) % count;
        } else if (i < 0 || i >= count) {
            return -1;
        }
        // After a full round the search is back at its start; leaving that out keeps the caller
        // from selecting the current tab again.
        if (i != from && IsTabEnabled(i)) return i;
    }
    return -1;
}

BOOL CTabCtrlWithDisable::SelectTab(int index) {
    HWND parent = ::GetParent(m_hWnd);
    const UINT_PTR id = static_cast<UINT_PTR>(GetDlgCtrlID());
    // Setting the selection by code sends no notifications, so both are sent by hand for the sheet
    // to switch its page. A non-zero answer to the first one refuses the change and leaves the
    // selection alone. The second must follow SetCurSel, because the parent then reads the new
    // selection.
    NMHDR changing{m_hWnd, id, TCN_SELCHANGING};
    if (::SendMessageA(parent, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&changing))) return FALSE;
    SetCurSel(index);
    NMHDR changed{m_hWnd, id, TCN_SELCHANGE};
    ::SendMessageA(parent, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&changed));
    return TRUE;
}

// Moves away from a disabled tab, wrapping round if needed. When all tabs are disabled the
// selection stays where it is.
void CTabCtrlWithDisable::SelectEnabledTab() {
    const int current = GetCurSel();
    if (current >= 0 && IsTabEnabled(current)) return;
    const int next = NextEnabledTab(current, 1, true);
    if (next >= 0) SelectTab(next);
}

void CTabCtrlWithDisable::OnLButtonDown(UINT flags, CPoint point) {
    TCHITTESTINFO hit{{point.x, point.y}, 0};
    const int at = HitTest(&hit);
    if (at >= 0 && !IsTabEnabled(at)) return;  // a disabled tab refuses the click
    CTabCtrl::OnLButtonDown(flags, point);
}

void CTabCtrlWithDisable::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    // The arrow keys are used up here even when there is nowhere to go, because the control's own
    // handling would step onto a disabled neighbour. Unlike Ctrl+Tab in the sheet, the arrows do
    // not wrap.
    if (key == VK_LEFT || key == VK_RIGHT) {
        const int next = NextEnabledTab(GetCurSel(), key == VK_LEFT ? -1 : 1, false);
        if (next >= 0) SelectTab(next);
        return;
    }
    CTabCtrl::OnKeyDown(key, repeat, flags);
}

// ---------------------------------------------------------------- CFormatSheetPage

void CFormatSheetPage::StartWorker() {
    // A second click during a run is ignored, and so is a start on a page whose work does not
    // belong to the sheet's mode.
    if (running_ || mode_ != workMode_) return;
    // Set before the thread is created, so that Refresh and CloseStep see the run from its first
    // moment. If no thread can be started, the flag and the controls are put back.
    InterlockedExchange(&running_, 1);
    EnableIdleControls(false);
    if (!AfxBeginThread(WorkerMain, this)) {
        InterlockedExchange(&running_, 0);
        EnableIdleControls(true);
    }
}

// The thread works on the page object itself; CloseStep refuses to close while running_ is set, so
// the page outlives the run.
UINT CFormatSheetPage::WorkerMain(LPVOID self) {
    static_cast<CFormatSheetPage*>(self)->Work();
    return 0;
}

// Ends both Work methods, on the worker thread. Only the thread that owns a mutex can release it,
// and Work took the mutex on that same thread.
void CFormatSheetPage::FinishRun(bool error) {
    ReleaseMutex(monitor_.DriveMutex());
    EndWorkerRun(running_, monitor_.Tick(), error);
    EnableIdleControls(true);
    EndWaitCursor();
}

// The monitor is stopped before OnClosed because its recheck uses the drive access object that the
// format page deletes there. During a run nothing is closed and the caller keeps the sheet open.
bool CFormatSheetPage::CloseStep() {
    if (running_) {
        Warn(LoadText(IDS_WAIT).c_str());
        return false;
    }
    monitor_.Stop();
    OnClosed();
    return true;
}

void CFormatSheetPage::Warn(const char* text) {
    // With the sheet as owner the message blocks the whole window, Start and Close included. The
    // page serves as owner only if there is no sheet window.
    HWND owner = GetSheet() && GetSheet()->m_hWnd ? GetSheet()->m_hWnd : m_hWnd;
    ::MessageBoxA(owner, text, LoadText(IDS_FORMAT).c_str(), kWarning);
}

// ---------------------------------------------------------------- CMediaFormatPage

CMediaFormatPage::CMediaFormatPage(int mode, std::string commandDrive)
    : CFormatSheetPage(IDD_MAIN, IDS_MEDIA_FORMAT, mode, kModeFormat),
      commandDrive_(std::move(commandDrive)) {
    // Gives the records not yet filled an unknown size, so none of them can pass for a drive ready
    // to format.
    for (auto& d : drives_) ClearDriveParameters(d);
}

CMediaFormatPage::~CMediaFormatPage() {
    // After a normal close OnClosed has already set access_ to null and the delete does nothing.
    // This covers a page destroyed without CloseStep.
    monitor_.Stop();
    delete access_;
}

BOOL CMediaFormatPage::OnInitDialog() {
    // A page of the other mode is left here, before any drive search and before its monitor
    // starts.
    if (mode_ != kModeFormat) {
        DisableAllChildren(*this);
        return TRUE;
    }
    GetDlgItemAs<CEdit>(IDC_VOLUME_LABEL)->LimitText(kLabelLength);
    if (IsWindowsNT() && !HasRawDiskAccess()) {
        Warn(LoadText(IDS_NEED_ADMIN).c_str());
        return TRUE;
    }
    // The page takes over ownership of the raw pointer and deletes it in OnClosed or in the
    // destructor.
    access_ = MakeScsiDriveAccess().release();
    access_->EnumeratePlayerDrives();
    auto* list = GetDlgItemAs<CComboBox>(IDC_DRIVE);
    for (char letter = 'D'; letter <= 'Z' && driveCount_ < kDriveParametersCount; ++letter) {
        const char one[2] = {letter, 0};
        if (!access_->IsPlayerDrive(one)) continue;
        const char drive[3] = {letter, ':', 0};
        list->AddString(drive);
        // A drive whose parameters cannot be read is still listed. Its letter is stored by hand
        // because SelectedDrive finds records by letter; its unknown size then shows as "No media"
        // with Start disabled, until a recheck succeeds.
        if (!InitDriveParameters(drives_[driveCount_], drive, access_)) {
            char line[80];
            std::snprintf(line, sizeof line, "Failed to initialize drive parameters for : %s", drive);
            OutputDebugStringA(line);
            drives_[driveCount_].driveLetter = letter;
        }
        ++driveCount_;
    }
    CWnd* start = GetSheet() ? GetSheet()->GetDlgItem(IDOK) : nullptr;
    // Only a first setting: Refresh below decides again by the size of the selected drive.
    if (start) start->EnableWindow(driveCount_ > 0);
    int select = driveCount_ > 0 ? 0 : -1;
    // A drive named on the command line replaces the first one as the selection. If it is not in
    // the list, the first drive stays selected.
    if (!commandDrive_.empty()) {
        const int at = list->FindStringExact(-1, commandDrive_.c_str());
        if (at >= 0) select = at;
    }
    if (select >= 0) list->SetCurSel(select);
    if (driveCount_ == 0) SetText(this, IDC_FILE_SYSTEM, "");
    SetWindowText(LoadText(IDS_FORMAT).c_str());
    SetText(this, IDC_CAPACITY_LABEL, LoadText(IDS_CAPACITY));
    SetText(this, IDC_FILE_SYSTEM_LABEL, LoadText(IDS_FILE_SYSTEM));
    SetText(this, IDC_VOLUME_LABEL_LABEL, LoadText(IDS_VOLUME_LABEL));
    SetText(this, IDC_DRIVE_LABEL, LoadText(IDS_DRIVE));
    KvMp3SetPhase(0, 0, nullptr);
    ResetBars(m_hWnd, IDC_PHASE_BAR, IDC_OVERALL_BAR);
    monitor_.SetPhaseCount(kMediaFormatPhaseCount);
    // Started after the list and the selection are in place, because the recheck it calls reads
    // both.
    monitor_.Start(MonitorKind::MediaFormat,
                   ControlsOf(m_hWnd, IDC_PHASE_BAR, IDC_PHASE_TEXT, IDC_OVERALL_BAR), true,
                   [this] { RecheckSelectedDrive(); });
    Refresh();
    return TRUE;
}

int CMediaFormatPage::SelectedDrive() const {
    // Matches by drive letter instead of list position, so the order of the list need not be the
    // order of the records.
    const std::string drive = ComboSelection(m_hWnd, IDC_DRIVE);
    for (int i = 0; i < driveCount_; ++i) {
        if (!drive.empty() && drives_[i].driveLetter == drive[0]) return i;
    }
    return -1;
}

void CMediaFormatPage::Refresh() {
    const int i = SelectedDrive();
    // A worker holds the mutex for its whole run. The limited wait lets Refresh give up then,
    // leaving the display as it was, instead of blocking the window's thread.
    if (i < 0 || !TryTake(monitor_.DriveMutex(), 100)) return;
    const WORD index = drives_[i].SizeIndex;
    const SizeIndexDisplay shown = DescribeSizeIndex(index);
    // Start only for a drive with a known size and while nothing runs. The monitor's thread comes here
    // too: plain handles only, no window objects.
    EnableItem(GetSheet()->m_hWnd, IDOK, !shown.noMedia && !running_);
    // The size index is added to the first capacity string only when media is present; an unknown
    // index of 0xFFFF would point far outside the table. Index 4, 64 MB, is the last one shown as
    // FAT12.
    SetText(this, IDC_CAPACITY,
            shown.noMedia ? LoadText(IDS_NO_MEDIA) : LoadText(IDS_MASS_STORAGE_CAPACITY + index));
    SetText(this, IDC_FILE_SYSTEM, LoadText(index <= 4 ? IDS_FAT12 : IDS_FAT16));
    const char drive[3] = {drives_[i].driveLetter, ':', 0};
    // Replaces whatever stands in the label field, typed text included, so needless calls of
    // Refresh are to be avoided.
    SetText(this, IDC_VOLUME_LABEL, ReadLabel(drive));
    if (!running_) KvMp3SetPhase(0, 0, nullptr);
    ReleaseMutex(monitor_.DriveMutex());
}

void CMediaFormatPage::RecheckSelectedDrive() {
    const int i = SelectedDrive();
    if (i < 0 || !access_) return;
    const bool wasValid = drives_[i].SizeIndex != kUnknownSizeIndex;
    // With no waiting time, a check that finds the drive in use is simply left out.
    if (!TryTake(monitor_.DriveMutex(), 0)) return;
    const char letter = drives_[i].driveLetter;
    const char drive[3] = {letter, ':', 0};
    // The record is read anew so that a card taken out or put in is noticed. The letter is kept
    // aside and put back, since a failed read would leave a record that SelectedDrive can no
    // longer find.
    ClearDriveParameters(drives_[i]);
    const bool ok = InitDriveParameters(drives_[i], drive, access_);
    drives_[i].driveLetter = letter;
    ReleaseMutex(monitor_.DriveMutex());
    // Refreshes when the drive cannot be read or when its size became known or unknown. An
    // unchanged good drive is left alone, which also keeps a label the user is typing.
    if (!ok || wasValid != (drives_[i].SizeIndex != kUnknownSizeIndex)) Refresh();
}

BOOL CMediaFormatPage::OnCommand(WPARAM wParam, LPARAM) {
    if (LOWORD(wParam) == IDC_DRIVE && HIWORD(wParam) == CBN_SELCHANGE) {
        Refresh();
        return TRUE;
    }
    return FALSE;
}

void CMediaFormatPage::OnDriveHandOver(const std::string& drive) {
    // Nothing happens when the page is not in use or the drive is already selected. During a run
    // the user is told to wait, because the worker has taken its drive from this selection.
    if (mode_ != kModeFormat || drive == ComboSelection(m_hWnd, IDC_DRIVE)) return;
    if (running_) {
        Warn(LoadText(IDS_WAIT).c_str());
        return;
    }
    if (SelectHandedOverDrive(*this, drive)) Refresh();
}

void CMediaFormatPage::EnableIdleControls(bool enable) {
    CPropertySheet* sheet = GetSheet();
    EnableItem(sheet->m_hWnd, IDCANCEL, enable);
    EnableItem(m_hWnd, IDC_DRIVE, enable);
    EnableItem(m_hWnd, IDC_VOLUME_LABEL, enable);
    bool startOk = enable;
    // When the controls come back, Start does so only for a drive of known size, the same
    // condition as in Refresh.
    if (enable) {
        const int i = SelectedDrive();
        startOk = i >= 0 && drives_[i].SizeIndex != kUnknownSizeIndex;
    }
    EnableItem(sheet->m_hWnd, IDOK, startOk);
}

// Windows 9x gets one attempt whatever retry says. On the NT family, retry first tells the shell
// that the media is gone, so that its windows can let go of the volume, and then tries up to 20
// times, one second apart.
bool CMediaFormatPage::ReleaseVolume(char letter, bool retry) {
    if (!IsWindowsNT()) return EjectVolume9x(letter, FALSE) != FALSE;
    if (EjectVolumeNt(letter, FALSE)) return true;
    if (!retry) return false;
    const char drive[3] = {letter, ':', 0};
    NotifyShell(SHCNE_MEDIAREMOVED, drive);
    for (int attempt = 0; attempt < kNtReleaseRetries; ++attempt) {
        Sleep(1000);
        if (EjectVolumeNt(letter, FALSE)) return true;
    }
    return false;
}

void CMediaFormatPage::Work() {
    BeginWaitCursor();
    HANDLE mutex = monitor_.DriveMutex();
    HANDLE tick = monitor_.Tick();
    // Waits for a recheck in progress and then shuts out further ones until FinishRun. Otherwise
    // the recheck could clear the drive record while the volume is being written.
    WaitForSingleObject(mutex, INFINITE);
    ResetEvent(tick);
    KvMp3SetPhase(0, 0, tick);
    KvMp3SetPhase(1, 0, tick);
    // Cleared only after the last step, so each path that stops earlier reports the run as failed.
    bool error = true;
    const std::string selected = ComboSelection(m_hWnd, IDC_DRIVE);
    // The player drives as they are now: a drive that has gone ends the run without a message.
    access_->EnumeratePlayerDrives();
    std::string present;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const char one[2] = {letter, 0};
        if (access_->IsPlayerDrive(one)) present += letter;
    }
    const int index = SelectedDrive();
    // The selected drive must be both a record of this page and among the drives just found. The
    // position in present also serves the progress below.
    const size_t at = selected.empty() ? std::string::npos : present.find(selected[0]);
    if (index >= 0 && at != std::string::npos) {
        // Each player drive listed before the selected one moves the phase on by its share. With
        // drives E, F and G present and G selected, that is two steps of 33.3.
        for (size_t k = 0; k < at; ++k) KvMp3SetProgress(100.0 / static_cast<double>(present.size()));
        DriveParameters& p = drives_[index];
        // Open files would stand in the way of raw sector writes, so the volume is released first,
        // here with the repeated tries.
        if (!ReleaseVolume(p.driveLetter, true)) {
            Warn(kMediaBusyText);
        } else {
            KvMp3SetPhase(1, 100, tick);
            if (!WriteFatVolume(p, tick)) {
                Warn(kDiskFormatFailedText);
            } else {
                KvMp3SetPhase(9, 0, tick);
                const std::string label = ItemText(m_hWnd, IDC_VOLUME_LABEL);
                const std::string root = RootPathOf(selected);
                if (!IsWindowsNT()) ::SetVolumeLabelA(root.c_str(), label.c_str());
                // Releases the volume once more, now that its head is new, so that Windows reads
                // it afresh before the label is set below. There is no retry, and a failure does
                // not end the run.
                ReleaseVolume(p.driveLetter, false);
                Sleep(500);
                ::SetVolumeLabelA(root.c_str(), label.c_str());
                Sleep(500);
                monitor_.ShowComplete(tick);
                error = false;
            }
        }
    }
    FinishRun(error);
}

// The pointer is set to null because both the destructor and RecheckSelectedDrive look at it.
void CMediaFormatPage::OnClosed() {
    for (auto& d : drives_) ClearDriveParameters(d);
    delete access_;
    access_ = nullptr;
}

// ---------------------------------------------------------------- CKvRecoveryDlg

CKvRecoveryDlg::CKvRecoveryDlg(int mode)
    : CFormatSheetPage(IDD_RECOVERY_PAGE, IDS_MEDIA_RECOVERY, mode, kModeRecovery) {}

BOOL CKvRecoveryDlg::OnInitDialog() {
    if (mode_ != kModeRecovery) {
        DisableAllChildren(*this);
        return TRUE;
    }
    // The library side: the sizes and the device's answer, then the firmware file set of its chip.
    if (KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        // Preset to "no media", so entries the library does not fill in count as empty. codes_ is
        // taken over only when no failure was reported.
        DWORD codes[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode}, failed = 0, version = 0;
        KvMp3GetFlashSizes(codes, &failed);
        if (!failed) std::memcpy(codes_, codes, sizeof codes_);
        const bool answered = KvMp3GetDeviceVersion(&version) != 0;
        KvMp3CloseDriver();
        if (!answered) Warn(kNoCommunicationMessage);
    } else {
        Warn(kNoCommunicationMessage);
    }
    // The firmware file set depends on the chip, so the chip number is read in a second, separate
    // opening. If that fails, files_ stays as it was and no further message appears.
    if (KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        ReadBinaryFilesInformation(KvMp3GetChipId(1), &files_);
        KvMp3CloseDriver();
    }
    if (CWnd* start = GetSheet()->GetDlgItem(IDOK)) start->EnableWindow(TRUE);
    auto* list = GetDlgItemAs<CComboBox>(IDC_MEDIA);
    int externals = 0;
    for (int m = 0; m < kMediaTableEntries; ++m) {
        if (kMassStorageMediaTable[m].type == kMediaAbsent) continue;
        std::string item = LoadText(IDS_INTERNAL);
        if (m > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%d", LoadText(IDS_EXTERNAL).c_str(), externals++);
            item = text;
        }
        // Absent media are skipped, so list position and media number can differ; itemMedia_ keeps
        // the link between them. Entry 0 is named "Internal", and the first one present after it
        // "External0".
        itemMedia_[list->AddString(item.c_str())] = m;
    }
    list->SetCurSel(0);
    SetWindowText(LoadText(IDS_FORMAT).c_str());
    SetText(this, IDC_R_CAPACITY_LABEL, LoadText(IDS_CAPACITY));
    SetText(this, IDC_R_FILE_SYSTEM_LABEL, LoadText(IDS_FILE_SYSTEM));
    SetText(this, IDC_R_VOLUME_LABEL_LABEL, LoadText(IDS_VOLUME_LABEL));
    SetText(this, IDC_MEDIA_LABEL, LoadText(IDS_MEDIA));
    KvMp3SetPhase(0, 0, nullptr);
    ResetBars(m_hWnd, IDC_R_PHASE_BAR, IDC_R_OVERALL_BAR);
    // Counts for the internal media for now; Work sets the number again for the media selected.
    monitor_.SetPhaseCount(MediaRecoveryPhaseCount(kMassStorageMediaTable[0].type));
    monitor_.Start(MonitorKind::MediaRecovery,
                   ControlsOf(m_hWnd, IDC_R_PHASE_BAR, IDC_R_PHASE_TEXT, IDC_R_OVERALL_BAR), true,
                   [this] { RecheckSelectedDrive(); });
    Refresh();
    return TRUE;
}

// Asks the control by message, without a window object, because the monitor and worker threads
// call this too. It returns a media number, not a list position, or -1 without a selection.
int CKvRecoveryDlg::SelectedMedia() const {
    const int sel = static_cast<int>(::SendDlgItemMessageA(m_hWnd, IDC_MEDIA, CB_GETCURSEL, 0, 0));
    return sel >= 0 && sel < kMediaTableEntries ? itemMedia_[sel] : -1;
}

void CKvRecoveryDlg::Refresh() {
    if (!TryTake(monitor_.DriveMutex(), 100)) return;
    HWND start = ::GetDlgItem(GetSheet()->m_hWnd, IDOK);
    const int m = SelectedMedia();
    if (m < 0) {
        ::EnableWindow(start, FALSE);
        SetText(this, IDC_R_CAPACITY, LoadText(IDS_NO_MEDIA));
    } else {
        const DWORD code = codes_[m];
        ::EnableWindow(start, IsValidSizeCode(code) && !running_ && !startLocked_);
        ShowSizeCode(m_hWnd, IDC_R_CAPACITY, IDC_R_FILE_SYSTEM, code, IDS_MASS_STORAGE_CAPACITY);
    }
    if (!running_) KvMp3SetPhase(0, 0, nullptr);
    ReleaseMutex(monitor_.DriveMutex());
}

void CKvRecoveryDlg::RecheckSelectedDrive() {
    const int m = SelectedMedia();
    if (m < 0 || !TryTake(monitor_.DriveMutex(), 0)) return;
    const bool wasValid = IsValidSizeCode(codes_[m]);
    // Set to "no media" first, so that a player that cannot be opened or fails to report leaves
    // the media shown as missing.
    codes_[m] = kNoMediaSizeCode;
    if (KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) {
        DWORD codes[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode}, failed = 0;
        KvMp3GetFlashSizes(codes, &failed);
        KvMp3CloseDriver();
        ReleaseMutex(monitor_.DriveMutex());
        if (!failed) codes_[m] = codes[m];
        // Only media that was valid before and still is needs no new display.
        if (!IsValidSizeCode(codes_[m]) || !wasValid) Refresh();
    } else {
        ReleaseMutex(monitor_.DriveMutex());
        Refresh();
    }
}

BOOL CKvRecoveryDlg::OnCommand(WPARAM wParam, LPARAM) {
    if (LOWORD(wParam) == IDC_MEDIA && HIWORD(wParam) == CBN_SELCHANGE) {
        Refresh();
        return TRUE;
    }
    return FALSE;
}

void CKvRecoveryDlg::EnableIdleControls(bool enable) {
    CPropertySheet* sheet = GetSheet();
    EnableItem(sheet->m_hWnd, IDCANCEL, enable);
    EnableItem(m_hWnd, IDC_MEDIA, enable);
    EnableItem(m_hWnd, IDC_R_VOLUME_LABEL, false);  // hidden on this page; stays disabled
    const int m = SelectedMedia();
    EnableItem(sheet->m_hWnd, IDOK, enable && !startLocked_ && m >= 0 && IsValidSizeCode(codes_[m]));
}

void CKvRecoveryDlg::Work() {
    BeginWaitCursor();
    HANDLE mutex = monitor_.DriveMutex();
    HANDLE tick = monitor_.Tick();
    WaitForSingleObject(mutex, INFINITE);
    bool error = true;
    const int m = SelectedMedia();
    // The number of phases depends on the media type, so it is set again for the selected media
    // before progress starts.
    if (m >= 0) monitor_.SetPhaseCount(MediaRecoveryPhaseCount(kMassStorageMediaTable[m].type));
    // Frees the library's memory for this media and closes the driver before the message, so that
    // the driver is not held open while the box waits for the user.
    auto fail = [&](const char* text, PROGRAM_MEDIA_STATUS) {
        KvMp3FreeMemoryDevice(static_cast<BYTE>(m));
        KvMp3CloseDriver();
        Warn(text);
    };
    if (m < 0) {
        Warn(kSelectValidMediaText);
    } else {
        const BYTE media = static_cast<BYTE>(m);
        DWORD codes[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode};
        // Only the selected media gets its real size code. The others stay marked as missing in
        // the table handed to the library.
        codes[m] = codes_[m];
        ResetEvent(tick);
        KvMp3SetPhase(0, 0, tick);
        KvMp3SetPhase(1, 0, tick);
        DWORD lowBattery = 0;
        // Each branch of this chain closes the driver if it had been opened. A player that does
        // not answer or has a low battery also locks Start, so the same run cannot be repeated
        // straight away.
        if (!KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) {
            InterlockedExchange(&startLocked_, 1);
            Warn(kNoCommunicationMessage);
        } else if (KvMp3GetPowerStatus(&lowBattery) != ACCESS_DEVICE_OK) {
            KvMp3CloseDriver();
            InterlockedExchange(&startLocked_, 1);
            Warn(kNoCommunicationMessage);
        } else if (lowBattery) {
            KvMp3CloseDriver();
            InterlockedExchange(&startLocked_, 1);
            Warn(kLowBatteryText);
        } else {
            KvMp3SetPhase(1, 100, tick);
            PROGRAM_MEDIA_STATUS s = KvMp3BuildBlockStatus(codes, media, m == 0 ? 1 : 0, &files_, tick);
            // Runs only on a good block status, so the check below reports the first of the two
            // steps that failed.
            if (s == PROGRAM_MEDIA_OK) s = KvMp3QuickFormatGolx(codes, media, m == 0 ? 1 : 0, &files_, tick);
            if (s != PROGRAM_MEDIA_OK) {
                fail(MediaStatusText(s), s);
            } else if ((s = KvMp3FatEraseDataArea(codes, media, tick)) != PROGRAM_MEDIA_OK) {
                fail(kTooDamagedText, s);
            } else {
                KvMp3SetPhase(9, 0, tick);
                KvMp3FreeMemoryDevice(media);
                KvMp3CloseDriver();
                Sleep(500);
                // The driver is opened again only to see whether the player still answers;
                // completion is shown only then. The run counts as successful either way, because
                // the format itself is done.
                if (KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
                    KvMp3CloseDriver();
                    monitor_.ShowComplete(nullptr);
                }
                error = false;
            }
        }
    }
    FinishRun(error);
}

// ---------------------------------------------------------------- CFormatRecoverySheet

BOOL CFormatRecoverySheet::CSheetTabs::IsTabEnabled(int index) {
    // Tab 0 is the format page and tab 1 the recovery page. One mode allows one tab, and without a
    // player neither is enabled.
    if (mode_ == kModeFormat) return index != 1;
    if (mode_ == kModeRecovery) return index != 0;
    return FALSE;
}

CFormatRecoverySheet::CFormatRecoverySheet(int mode, const std::string& commandDrive)
    : CPropertySheet(ProgramString(IDS_FORMAT).c_str(), nullptr, mode == kModeRecovery ? 1 : 0),
      mode_(mode),
      formatPage_(mode, commandDrive),
      recoveryPage_(mode),
      tabs_(mode_) {
    // Without Apply and Help only OK and Cancel remain, which OnInitDialog relabels Start and
    // Close.
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    m_psh.dwFlags &= ~static_cast<DWORD>(PSH_HASHELP);
    // The order gives the page numbers that IsTabEnabled, OnCommand and the starting page chosen
    // above rely on.
    AddPage(&formatPage_);
    AddPage(&recoveryPage_);
}

BOOL CFormatRecoverySheet::OnInitDialog() {
    MarkInstanceWindow(m_hWnd, kMassStorageFormatApp);
    GetDlgItem(IDOK)->SetWindowText(ProgramString(IDS_START).c_str());
    GetDlgItem(IDCANCEL)->SetWindowText(ProgramString(IDS_CLOSE).c_str());
    AddAboutEntry(*this, ProgramString(IDS_ABOUTBOX));
    HICON icon = AfxGetApp()->LoadIcon(IDI_PROGRAM);
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);

    HWND tab = ::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL);
    // Subclassing sends the tab control's mouse and key messages to CSheetTabs, which is what
    // makes disabled tabs refuse them.
    tabs_.SubclassWindow(tab);
    tabs_.ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_TOOLTIPS);
    tips_.Create(this);
    // The delay is a signed 16-bit number of milliseconds, so this is the longest possible, about
    // 33 seconds; the recovery tip has seven steps to read.
    tips_.SetDelayTime(TTDT_AUTOPOP, 32767);
    tips_.SetDelayTime(TTDT_INITIAL, 200);
    tips_.SetDelayTime(TTDT_RESHOW, 200);
    tips_.Activate(TRUE);
    tabs_.SetToolTips(&tips_);
    const std::string recoveryTip = ProgramString(IDS_RECOVERY_TIP);
    const std::string formatTip = ProgramString(IDS_FORMAT_TIP);
    auto addTip = [&](int index, const std::string& text) {
        CRect r;
        tabs_.GetItemRect(index, r);
        tips_.AddTool(&tabs_, text.c_str(), r, static_cast<UINT_PTR>(index));
    };
    // Tips go on the disabled tabs only: in format mode the recovery tab explains itself, and
    // without a player both tabs do.
    if (mode_ == kModeFormat || mode_ == kModeNone) addTip(1, recoveryTip);
    if (mode_ == kModeRecovery || mode_ == kModeNone) addTip(0, formatTip);
    if (mode_ == kModeNone) GetDlgItem(IDOK)->EnableWindow(FALSE);
    // Needs the subclassed control from above. It leaves a disabled tab if the sheet opened on
    // one.
    tabs_.SelectEnabledTab();
    return TRUE;
}

BOOL CFormatRecoverySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (HIWORD(wParam) != BN_CLICKED) return CPropertySheet::OnCommand(wParam, lParam);
    const int active = GetActiveIndex();
    if (LOWORD(wParam) == IDOK) {
        // The work starts only when the mode and the page in front agree. The click is used up in
        // any case, since the sheet would otherwise close itself on OK.
        if (mode_ == kModeFormat && active == 0) formatPage_.StartWorker();
        if (mode_ == kModeRecovery && active == 1) recoveryPage_.StartWorker();
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        // When CloseStep refuses because of a run, the sheet stays open. Without a player there is
        // nothing to stop and the sheet ends directly.
        if (mode_ == kModeFormat && active == 0 && !formatPage_.CloseStep()) return TRUE;
        if (mode_ == kModeRecovery && active == 1 && !recoveryPage_.CloseStep()) return TRUE;
        EndDialog(IDCANCEL);
        return TRUE;
    }
    return CPropertySheet::OnCommand(wParam, lParam);
}

BOOL CFormatRecoverySheet::PreTranslateMessage(MSG* msg) {
    if (tips_.m_hWnd &&
        (msg->message == WM_MOUSEMOVE || msg->message == WM_LBUTTONDOWN || msg->message == WM_LBUTTONUP))
        tips_.RelayEvent(msg);
    // Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+Page Down and Ctrl+Page Up are handled here, since the
    // sheet's own handling knows nothing of disabled tabs. The high bit of the key state means the
    // key is down.
    if (msg->message != WM_KEYDOWN || !(::GetKeyState(VK_CONTROL) & 0x8000)) return FALSE;
    const bool shift = (::GetKeyState(VK_SHIFT) & 0x8000) != 0;
    int step = 0;
    if (msg->wParam == VK_TAB) step = shift ? -1 : 1;
    if (msg->wParam == VK_NEXT) step = 1;
    if (msg->wParam == VK_PRIOR) step = -1;
    if (!step) return FALSE;
    // Wraps round, so with one enabled tab, already selected, the result is -1 and nothing moves.
    const int next = tabs_.NextEnabledTab(tabs_.GetCurSel(), step, true);
    if (next >= 0) tabs_.SelectTab(next);
    return TRUE;
}

void CFormatRecoverySheet::OnSysCommand(UINT id, LPARAM lParam) {
    if (!IsAboutCommand(id)) return CPropertySheet::OnSysCommand(id, lParam);
    // 1015 and 140 are the version line and version string that FormatPrograms.cpp puts into the
    // resources.
    CProgramAboutDlg box(IDD_ABOUTBOX, 1015, ProgramString(IDS_FORMAT), ProgramString(140), this);
    box.DoModal();
}

BOOL CFormatRecoverySheet::OnWndMsg(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
    if (msg != WM_APP) return FALSE;
    if (auto drive = DriveOfHandOver(wParam)) {
        // Property pages get their window only when first shown, so in recovery mode the format
        // page may have none and the drive is then ignored.
        if (formatPage_.m_hWnd) formatPage_.OnDriveHandOver(*drive);
    }
    *result = 0;
    return TRUE;
}

// ---------------------------------------------------------------- CPlayerFormatDlg

namespace {
constexpr AboutBoxResources kPlayerAbout = {IDD_ABOUTBOX, 1015, IDS_FORMAT, 140, IDS_ABOUTBOX};
}

CPlayerFormatDlg::CPlayerFormatDlg(PlayerDriveSlots& slots, std::string commandDrive)
    : CProgramMainDlg(IDD_MAIN, kVendorFormatApp, kPlayerAbout),
      slots_(slots),
      commandDrive_(std::move(commandDrive)) {
    // A slot that is never queried successfully keeps this code, and StartAllowed refuses it.
    for (auto& c : slotCodes_) c = kNoMediaSizeCode;
}

void CPlayerFormatDlg::Warn(const char* text) {
    ::MessageBoxA(m_hWnd, text, LoadText(IDS_FORMAT).c_str(), kWarning);
}

void CPlayerFormatDlg::QueryDrives() {
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        if (slots_.device[i] == kNoPlayerDevice) continue;
        const char device = static_cast<char>(slots_.device[i]);
        // One player that cannot be opened ends the whole query, so the user sees a single message
        // and not one for each slot. Slots not reached keep "no media".
        if (!KvMp3OpenDriverNoBlock(device, DEVICE_STATUS_NORMAL)) {
            Warn(kNoCommunicationMessage);
            return;
        }
        DWORD codes[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode}, failed = 0;
        KvMp3GetFlashSizes(codes, &failed);
        if (failed) {
            KvMp3CloseDriver();
            // The slot keeps "no media": the library leaves the codes as they were.
            if (commandDrive_ == slots_.drive[i]) Warn(kNoCommunicationMessage);
            continue;
        }
        // A media number outside the table is treated as the internal media, so the array is not
        // read past its end.
        const int media = slots_.media[i] < kMediaTableEntries ? slots_.media[i] : 0;
        slotCodes_[i] = codes[media];
        DWORD version = 0;
        if (!KvMp3GetDeviceVersion(&version)) {
            KvMp3CloseDriver();
            Warn(kNoCommunicationMessage);
            return;
        }
        KvMp3CloseDriver();
    }
}

BOOL CPlayerFormatDlg::OnInitDialog() {
    CProgramMainDlg::OnInitDialog();
    HICON icon = AfxGetApp()->LoadIcon(IDI_PROGRAM);
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    char folder[MAX_PATH] = {};
    ReadInstallFolder(folder, sizeof folder);
    SetText(this, IDC_QUICK, LoadText(IDS_QUICK_FORMAT));
    GetDlgItemAs<CButton>(IDC_QUICK)->SetCheck(BST_CHECKED);
    quickRemembered_ = true;
    GetDlgItemAs<CEdit>(IDC_VOLUME_LABEL)->LimitText(kLabelLength);
    BOOL found = FALSE;
    if (IsWindowsNT()) {
        // Without administrator rights the drives are found through the registry instead, so they
        // can still be listed, while admin_ keeps Start disabled. Windows 9x has no such rights
        // and admin_ is simply true.
        admin_ = HasRawDiskAccess();
        if (admin_) {
            found = FindPlayerDrivesByProductId(slots_.drives, slots_.media, slots_.device,
                                                kPlayerDriveSlotCount);
        } else {
            Warn(LoadText(IDS_NEED_ADMIN).c_str());
            found =
                FindPlayerDrivesByRegistry(slots_.drives, slots_.media, slots_.device, kPlayerDriveSlotCount);
        }
    } else {
        admin_ = true;
        found = FindPlayerDrivesBySetup(slots_.drives, slots_.media, slots_.device, kPlayerDriveSlotCount);
    }
    auto* list = GetDlgItemAs<CComboBox>(IDC_DRIVE);
    if (found) {
        QueryDrives();
        EnableItem(m_hWnd, IDC_START, admin_);
        for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
            // "?:" marks a slot without a drive.
            if (std::strcmp(slots_.drive[i], "?:") != 0) list->AddString(slots_.drive[i]);
        }
        int select = -1;
        if (!commandDrive_.empty()) select = list->FindStringExact(-1, commandDrive_.c_str());
        // FindStringExact gives -1 for a drive that is not listed, so the first drive is then
        // selected, as when none was named.
        if (select < 0 && list->GetCount() > 0) select = 0;
        if (select >= 0) list->SetCurSel(select);
        Refresh();
        // The chip's firmware file set, from the first player that answers.
        for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
            if (slots_.device[i] == kNoPlayerDevice) continue;
            if (!KvMp3OpenDriverNoBlock(static_cast<char>(slots_.device[i]), DEVICE_STATUS_NORMAL)) continue;
            ReadBinaryFilesInformation(KvMp3GetChipId(1), &files_);
            KvMp3CloseDriver();
            break;
        }
    }
    SetWindowText(LoadText(IDS_FORMAT).c_str());
    SetText(this, IDOK, LoadText(IDS_CLOSE));
    SetText(this, IDC_START, LoadText(IDS_START));
    SetText(this, IDC_CAPACITY_LABEL, LoadText(IDS_CAPACITY));
    SetText(this, IDC_FILE_SYSTEM_LABEL, LoadText(IDS_FILE_SYSTEM));
    SetText(this, IDC_VOLUME_LABEL_LABEL, LoadText(IDS_VOLUME_LABEL));
    SetText(this, IDC_OPTIONS, LoadText(IDS_FORMAT_OPTIONS));
    SetText(this, IDC_DRIVE_LABEL, LoadText(IDS_DRIVE));
    if (!found) SetText(this, IDC_FILE_SYSTEM, "");
    ResetBars(m_hWnd, IDC_PHASE_BAR, IDC_OVERALL_BAR);
    // No recheck is passed, unlike on the two pages, so the size codes stay as QueryDrives read
    // them at the start.
    monitor_.Start(MonitorKind::Player, ControlsOf(m_hWnd, IDC_PHASE_BAR, IDC_PHASE_TEXT, IDC_OVERALL_BAR),
                   false);
    return TRUE;
}

int CPlayerFormatDlg::SelectedSlot() const {
    const std::string drive = ComboSelection(m_hWnd, IDC_DRIVE);
    if (drive.empty()) return -1;
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        if (drive == slots_.drive[i]) return i;
    }
    return -1;
}

// Start's conditions for Refresh, the click and the end of a run in one place. The slot is tested
// before it is used as an index, so -1 is allowed.
bool CPlayerFormatDlg::StartAllowed(int slot) const {
    return admin_ && !running_ && !startLocked_ && slot >= 0 && IsValidSizeCode(slotCodes_[slot]);
}

void CPlayerFormatDlg::Refresh() {
    const int i = SelectedSlot();
    if (i < 0) return;
    auto* quick = GetDlgItemAs<CButton>(IDC_QUICK);
    // Media that supports the full format gets the box back with the user's last choice.
    if (KvMp3FatPrepareSupported(slots_.media[i])) {
        quick->EnableWindow(!running_);
        quick->SetCheck(quickRemembered_ ? BST_CHECKED : BST_UNCHECKED);
    } else {
        // A card is always formatted quick; the person's choice comes back with the internal media.
        if (quick->IsWindowEnabled()) quickRemembered_ = quick->GetCheck() == BST_CHECKED;
        quick->SetCheck(BST_CHECKED);
        quick->EnableWindow(FALSE);
    }
    EnableItem(m_hWnd, IDC_START, StartAllowed(i));
    ShowSizeCode(m_hWnd, IDC_CAPACITY, IDC_FILE_SYSTEM, slotCodes_[i], IDS_VENDOR_CAPACITY);
    SetText(this, IDC_VOLUME_LABEL, ReadLabel(slots_.drive[i]));
    KvMp3SetPhase(0, 0, nullptr);
}

BOOL CPlayerFormatDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == IDC_DRIVE && HIWORD(wParam) == CBN_SELCHANGE) {
        if (!running_) Refresh();
        return TRUE;
    }
    if (LOWORD(wParam) == IDC_START && HIWORD(wParam) == BN_CLICKED) {
        // Tests again at the click itself, so Start does not rest on the button's state alone.
        if (running_ || !StartAllowed(SelectedSlot())) return TRUE;
        InterlockedExchange(&running_, 1);
        EnableIdleControls(false);
        if (!AfxBeginThread(WorkerMain, this)) {
            InterlockedExchange(&running_, 0);
            EnableIdleControls(true);
        }
        return TRUE;
    }
    return CProgramMainDlg::OnCommand(wParam, lParam);
}

void CPlayerFormatDlg::EnableIdleControls(bool enable) {
    const int i = SelectedSlot();
    // StartAllowed also tests running_, so the flag must be cleared before this is called with
    // true, or Start would stay disabled.
    EnableItem(m_hWnd, IDC_START, enable && StartAllowed(i));
    EnableItem(m_hWnd, IDOK, enable);
    EnableItem(m_hWnd, IDC_DRIVE, enable);
    EnableItem(m_hWnd, IDC_VOLUME_LABEL, enable);
    EnableItem(m_hWnd, IDC_QUICK, enable && i >= 0 && KvMp3FatPrepareSupported(slots_.media[i]));
}

void CPlayerFormatDlg::CloseRequest() {
    if (running_) {
        Warn(LoadText(IDS_WAIT).c_str());
        return;
    }
    monitor_.Stop();
    slots_.Clear();
    EndDialog(IDOK);
}

void CPlayerFormatDlg::OnDriveHandOver(const std::string& drive) {
    if (drive == ComboSelection(m_hWnd, IDC_DRIVE)) return;
    if (running_) {
        Warn(LoadText(IDS_WAIT).c_str());
        return;
    }
    if (SelectHandedOverDrive(*this, drive)) Refresh();
}

UINT CPlayerFormatDlg::WorkerMain(LPVOID self) {
    static_cast<CPlayerFormatDlg*>(self)->Work();
    return 0;
}

void CPlayerFormatDlg::Work() {
    BeginWaitCursor();
    HANDLE tick = monitor_.Tick();
    const int i = SelectedSlot();
    const std::string drive = i >= 0 ? slots_.drive[i] : "";
    // Read once at the beginning: the box is disabled during a run, and the choice decides both
    // the phase count and the erase step.
    const bool quick = ::IsDlgButtonChecked(m_hWnd, IDC_QUICK) == BST_CHECKED;
    const BYTE media = i >= 0 && slots_.media[i] < kMediaTableEntries ? slots_.media[i] : 0;
    const DWORD type = kVendorMediaTable[media].type;
    monitor_.SetPhaseCount(PlayerPhaseCount(type, quick));
    ResetEvent(tick);
    KvMp3SetPhase(0, 0, tick);
    KvMp3SetPhase(1, 0, tick);
    bool error = true;
    if (i >= 0) {
        const char device = static_cast<char>(slots_.device[i]);
        DWORD codes[kMediaTableEntries] = {kNoMediaSizeCode, kNoMediaSizeCode};
        codes[media] = slotCodes_[i];
        KvMp3SetProgress(25);
        // The selected drive is the one locked (the slot of the media number would be another player's).
        const char letter = drive[0];
        NotifyShell(SHCNE_MEDIAREMOVED, drive);
        const bool nt = IsWindowsNT();
        HANDLE lock = nt ? OpenVolume(letter) : OpenVwin32();
        // The logical drive number counts from 1 for A, so E gives 5.
        const BYTE driveNumber = static_cast<BYTE>(letter - 'A' + 1);
        // A lock is tried only on a handle that was opened. It keeps other programs off the volume
        // while the library rewrites the media beneath it.
        bool locked = lock != INVALID_HANDLE_VALUE &&
                      (nt ? LockVolumeNt(lock, TRUE) : LockLogicalVolume(lock, driveNumber, 0, 0)) != FALSE;
        if (!locked) {
            if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
            lock = INVALID_HANDLE_VALUE;
            // The lock failed, and the library is asked only to choose the message: a silent
            // player also locks Start, while an answering one means that something is using the
            // drive.
            if (!KvMp3OpenDriverEx(device, DEVICE_STATUS_NORMAL)) {
                InterlockedExchange(&startLocked_, 1);
                Warn(kNoCommunicationAfterLockMessage);
            } else {
                KvMp3CloseDriver();
                Warn(kMediaBusyText);
            }
        } else {
            KvMp3SetProgress(25);
            DWORD lowBattery = 0;
            const bool opened = KvMp3OpenDriverEx(device, DEVICE_STATUS_NORMAL) != FALSE;
            if (opened) KvMp3SetProgress(25);
            if (!opened) {
                // no message: the run just ends
            } else if (KvMp3GetPowerStatus(&lowBattery) != ACCESS_DEVICE_OK) {
                KvMp3CloseDriver();
                Warn(kNoCommunicationAfterLockMessage);
            } else if (lowBattery) {
                KvMp3CloseDriver();
                Warn(kLowBatteryText);
            } else {
                KvMp3SetPhase(1, 100, tick);
                // Both calls below must get the same value: 1 for the internal media, 0 for a
                // card.
                const INT first = media == 0 ? 1 : 0;
                PROGRAM_MEDIA_STATUS s = KvMp3BuildBlockStatus(codes, media, first, &files_, tick);
                if (s == PROGRAM_MEDIA_OK) s = KvMp3QuickFormatGolx(codes, media, first, &files_, tick);
                auto fail = [&](const char* text) {
                    KvMp3FreeMemoryDevice(media);
                    KvMp3CloseDriver();
                    Warn(text);
                };
                if (s != PROGRAM_MEDIA_OK) {
                    fail(MediaStatusText(s));
                } else if (!quick && (s = KvMp3FatEraseDataArea(codes, media, tick)) != PROGRAM_MEDIA_OK) {
                    fail(kTooDamagedText);
                } else {
                    // Memory and driver are given up before the pause, so that the player can be
                    // opened anew afterwards.
                    KvMp3SetPhase(9, 0, tick);
                    KvMp3FreeMemoryDevice(media);
                    KvMp3CloseDriver();
                    Sleep(500);
                    if (KvMp3OpenDriverNoBlock(device, DEVICE_STATUS_NORMAL)) {
                        _USER_DATA status{};
                        KvMp3GetStatus(&status);
                        // Asks again each second while the field is 0, up to 30 times, so the wait
                        // ends after about half a minute even if it never changes.
                        for (int tries = 0; status.spare == 0 && tries < 30; ++tries) {
                            Sleep(1000);
                            KvMp3GetStatus(&status);
                        }
                        KvMp3CloseDriver();
                        monitor_.ShowComplete(tick);
                    }
                    error = false;
                }
            }
            // Done after a failed format too, as the volume would otherwise stay locked. On the NT
            // family the dismount makes Windows drop what it knew of the old file system and read
            // the new one at the next access.
            if (nt) {
                LockVolumeNt(lock, FALSE);
                DismountVolume(lock);
            } else {
                UnlockLogicalVolume(lock, driveNumber);
            }
            CloseHandle(lock);
            // The shell was told before the lock that the media had gone; now it hears that it is
            // back, with new contents and free space.
            const std::string root = RootPathOf(drive);
            ::SHChangeNotify(SHCNE_MEDIAINSERTED, SHCNF_PATH | SHCNF_FLUSH, root.c_str(), nullptr);
            ::SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATH | SHCNF_FLUSH, root.c_str(), nullptr);
            ::SHChangeNotify(SHCNE_FREESPACE, SHCNF_PATH | SHCNF_FLUSH, root.c_str(), nullptr);
            ::GetLogicalDrives();
        }
    }
    // The label goes through the file system, so it is set only after a good run, once the lock is
    // gone and Windows has had time to find the new volume.
    if (!error) {
        Sleep(1500);
        ::SetVolumeLabelA(RootPathOf(drive).c_str(), ItemText(m_hWnd, IDC_VOLUME_LABEL).c_str());
    }
    ::SHChangeNotify(SHCNE_ASSOCCHANGED, 0, nullptr, nullptr);
    // Comes before EnableIdleControls, which enables Start only when no run is marked any more.
    EndWorkerRun(running_, tick, error);
    EnableIdleControls(true);
    EndWaitCursor();
}
