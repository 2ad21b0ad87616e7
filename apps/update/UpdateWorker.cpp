// The updaters' two threads: UpdateWorker writes the firmware set into the player, ProgressMonitor shows
// the library's phase and progress in the window.
#include <cstring>
#include <string>

#include "PlatformTests.h"
#include "UpdateDialog.h"
#include "VolumeLock.h"

namespace {

// Runs one firmware update on a worker thread while a second thread mirrors its progress in the
// dialog. RunWorker loads the files, opens the player, programs its internal media by the quick or
// the full route, then reopens the player to show the versions it now reports. The threads meet in
// the library's phase and progress, which Monitor polls, and in two events: Monitor signals
// acknowledge_ after each poll, and complete_ once the last phase is on screen.
constexpr BYTE kInternalMedia = 0;
constexpr int kStatusTries = 30;
constexpr char kSettingsFile[] = "\\settings.dat";

}  // namespace

using namespace updater;

UINT UpdateDialog::UpdateWorker(LPVOID dialog) {
    auto* self = static_cast<UpdateDialog*>(dialog);
    return self->RunWorker();
}

// The initializing phase's steps: one per released drive, per file and for the open, so that the bar
// fills over the phase.
double UpdateDialog::InitializingStep() const {
    return 100.0 / (kPlayerDriveSlotCount + files_.NumberOfBinaryFiles + 1);
}

// Ejects the volumes in the slots of the selected device and stops at the first that refuses. The
// result is 0 when none refused and 1 after the error has been shown, so the caller only has to
// end the run. Skipped slots add no progress step.
DWORD UpdateDialog::ReleaseDrives(bool* keepStartDisabled) {
    const double step = InitializingStep();
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        if (slots_.device[i] != device_ || slots_.drive[i][0] == '?') continue;
        const char letter = slots_.drive[i][0];
        const BOOL released = IsWindowsNT() ? EjectVolumeNt(letter, FALSE) : EjectVolume9x(letter, FALSE);
        if (!released) {
            // Opening the player tells two failures apart. If it opens, the player is still
            // reachable and Start comes back at the end of the run (-4). If not, Start stays
            // disabled (-3).
            if (KvMp3OpenDriverEx(static_cast<char>(device_), DEVICE_STATUS_NORMAL)) {
                KvMp3CloseDriver();
                ShowUpdateError(-4);
            } else {
                GetDlgItem(IDC_UPDATE_START)->EnableWindow(FALSE);
                ShowUpdateError(-3);
                *keepStartDisabled = true;
            }
            return 1;
        }
        KvMp3SetProgress(step);
    }
    return 0;
}

// The thread's result is 0 whatever happens. A failure shows only in the dialog and in the two
// flags that the end of the run reads.
DWORD UpdateDialog::RunWorker() {
    CWaitCursor wait;
    const bool vendor = s_.kind == UpdaterKind::Vendor;
    const double step = InitializingStep();
    bool message = false;
    bool keepStartDisabled = false;
    auto fail = [&](int code) {
        ShowUpdateError(code);
        message = true;
    };
    DWORD descriptors[2] = {descriptor_, 36};
    // Common exit for a library call that fails while the driver is open: the media memory is
    // freed before the driver is closed, then the status becomes an error code, -6 for a failed
    // write, -14 for no room and -7 for the rest.
    auto failurePath = [&](PROGRAM_MEDIA_STATUS status) {
        KvMp3FreeMemoryDevice(kInternalMedia);
        KvMp3CloseDriver();
        fail(status == PROGRAM_MEDIA_WRITE_FAILED ? -6 : status == PROGRAM_MEDIA_NO_ROOM ? -14 : -7);
    };

    // The body runs once; every way out goes to the end below.
    auto body = [&]() {
        Buffers b;
        // Drops a signal left by an earlier poll of the monitor before the event is handed to the
        // library.
        ResetEvent(acknowledge_);
        KvMp3SetPhase(0, 0.0, acknowledge_);
        KvMp3SetPhase(1, 0.0, acknowledge_);

        if (vendor && ReleaseDrives(&keepStartDisabled)) {
            message = true;
            return;
        }
        // The files are read before the player is opened for programming, so an unreadable one
        // ends the run with no firmware written and no driver to close.
        for (DWORD k = 0; k < files_.NumberOfBinaryFiles && k < kMaxBinaryFiles; ++k) {
            const std::string path = FilePath(k);
            if (int code = path.empty() ? -1 : ReadFirmwareFile(path, &b.files[k], &b.sizes[k])) {
                ShowUpdateError(code);
                // The mass-storage updater leaves the progress display as it is after this one.
                message = vendor;
                return;
            }
            // The result is not checked: a companion that cannot be read does not stop the update.
            ReadFirmwareFile(path + ".ppd", &b.companions[k], &b.companionSizes[k]);
            if (vendor) KvMp3SetProgress(step);
        }
        if (!KvMp3OpenDriverEx(static_cast<char>(device_), DEVICE_STATUS_NORMAL)) {
            if (!vendor) {
                fail(-3);
                keepStartDisabled = true;
            }
            return;
        }
        if (vendor) KvMp3SetProgress(step);
        DWORD power = 0;
        const bool answered = KvMp3GetPowerStatus(&power) == ACCESS_DEVICE_OK;
        // No answer gives -3 and a nonzero status gives -5. Only an answer of zero lets the
        // programming go on.
        if (!answered || power != 0) {
            KvMp3CloseDriver();
            fail(answered ? -5 : -3);
            if (!vendor) keepStartDisabled = true;
            return;
        }
        // Skipped drive slots added no step, so the steps may add up to less than 100. This fills
        // the bar before the phase ends.
        if (vendor) KvMp3SetPhase(1, 100.0, acknowledge_);

        // From this call on, each exit has to free the library's media memory before closing the
        // driver.
        PROGRAM_MEDIA_STATUS status =
            KvMp3BuildBlockStatus(descriptors, kInternalMedia, 1, &files_, acknowledge_);
        if (status != PROGRAM_MEDIA_OK) return failurePath(status);

        // The quick route can turn into the full one. If the library finds no system media and the
        // user agrees, full is set and the block below runs in the same pass with the files
        // already loaded.
        bool full = !QuickChecked();
        if (!full) {
            status = KvMp3ProgramGolxMedia(descriptors, kInternalMedia, b.files, b.sizes, b.companions,
                                           b.companionSizes, &files_, acknowledge_);
            if (status == PROGRAM_MEDIA_NOT_SYSTEM_MEDIA) {
                if (Message(s_.notBootMedia, MB_YESNO | MB_ICONWARNING) == IDYES) {
                    // The box follows the download that runs, for its messages and the next Start.
                    SetQuickChecked(false);
                    PhaseCount = s_.fullPhaseCount;
                    full = true;
                } else {
                    // Nothing was written: that is the quick download's failure, not a success.
                    KvMp3FreeMemoryDevice(kInternalMedia);
                    KvMp3CloseDriver();
                    fail(-6);
                    return;
                }
            } else if (status != PROGRAM_MEDIA_OK) {
                return failurePath(status);
            }
        }
        if (full) {
            status = KvMp3FatFormatEx(descriptors, kInternalMedia, 1, b.files, b.sizes, b.companions,
                                      b.companionSizes, &files_, acknowledge_);
            if (status != PROGRAM_MEDIA_OK) return failurePath(status);
            status = KvMp3QuickFormatGolx(descriptors, kInternalMedia, 1, &files_, acknowledge_);
            // This does not go through failurePath because the text differs: a failed write shows
            // errors[6], any other status the format message.
            if (status != PROGRAM_MEDIA_OK) {
                KvMp3FreeMemoryDevice(kInternalMedia);
                KvMp3CloseDriver();
                Message(status == PROGRAM_MEDIA_WRITE_FAILED ? s_.errors[6] : IDS_FORMAT_FAILED,
                        MB_OK | MB_ICONWARNING);
                message = true;
                return;
            }
        }

        // Closing.
        KvMp3SetPhase(9, 0.0, acknowledge_);
        KvMp3FreeMemoryDevice(kInternalMedia);
        KvMp3CloseDriver();
        if (vendor && selected_ >= 0) {
            const std::string settings = std::string(slots_.drive[selected_]) + kSettingsFile;
            // DeleteFileA refuses a read-only file, so the attributes are cleared first.
            SetFileAttributesA(settings.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(settings.c_str());
        }
        Sleep(500);
        if (!KvMp3OpenDriverNoBlock(static_cast<char>(device_), DEVICE_STATUS_NORMAL)) return;
        _USER_DATA userData{};
        KvMp3GetStatus(&userData);
        // One read precedes the loop and tries starts at 1, so there are at most 30 reads with 29
        // one-second waits between them. Running out is no error: the versions are read anyway.
        for (int tries = 1; userData.spare == 0 && tries < kStatusTries; ++tries) {
            Sleep(1000);
            KvMp3GetStatus(&userData);
        }
        KvMp3CloseDriver();
        ReadCurrentVersion();
        ShowVersions();
        KvMp3SetPhase(10, 0.0, acknowledge_);
        // The monitor sets the event once it shows "Complete"; a monitor that is gone never will.
        if (monitor_) {
            HANDLE objects[2] = {complete_, monitor_};
            WaitForMultipleObjects(2, objects, FALSE, INFINITE);
        }
        ResetEvent(complete_);
    };
    body();

    // Phase 0 makes the monitor blank the phase text and set the overall bar to 0.
    if (message) KvMp3SetPhase(0, 0.0, acknowledge_);
    const bool keep = keepStartDisabled;
    running_ = false;
    EnableControls(TRUE);
    if (!keep) GetDlgItem(IDC_UPDATE_START)->EnableWindow(TRUE);
    return 0;
}

DWORD WINAPI UpdateDialog::ProgressMonitor(LPVOID dialog) {
    static_cast<UpdateDialog*>(dialog)->Monitor();
    return 0;
}

// Polls until stop_ is set and signals monitorEnded_ as its last act. The bars are redrawn each
// round, while text and counter change only with the phase or in the first round.
void UpdateDialog::Monitor() {
    const bool vendor = s_.kind == UpdaterKind::Vendor;
    bool first = true;
    DWORD lastPhase = 0;
    int counter = 0;
    DWORD pause = vendor ? 250 : 500;
    while (!stop_) {
        double percent = 0;
        DWORD phase = 0;
        KvMp3GetProgress(&percent, &phase);
        SendDlgItemMessageA(m_hWnd, IDC_PHASE_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
        if (first || phase != lastPhase) {
            UINT text = 0;
            switch (phase) {
                case 0:
                    break;
                case 1:
                    text = IDS_INITIALIZING;
                    break;
                case 2:
                    text = s_.scanning;
                    break;
                case 3:
                case 4:
                case 8:
                    text = s_.erasing;
                    break;
                case 5:
                case 6:
                    text = s_.copying;
                    break;
                case 7:
                    text = s_.creatingFat;
                    break;
                case 9:
                    text = s_.closing;
                    break;
                default:
                    text = s_.complete;
            }
            SetDlgItemText(IDC_PHASE_TEXT, text ? ProgramString(text).c_str() : "");
            counter = PhaseCounterAfter(s_.kind, phase, counter);
            // Signalled after the text is set, so the worker's wait does not end before the final
            // text is in place.
            if (phase >= 10) SetEvent(complete_);
            // The mass-storage updater waits 500 ms after the first round, 100 ms once the phase
            // has changed and 500 ms again from phase 10. The vendor updater stays at 250 ms.
            if (!vendor) pause = phase >= 10 ? 500 : first ? 500 : 100;
            first = false;
            lastPhase = phase;
        }
        // The counter gives the phases begun: in phase 2 at 50 percent, counter 2 of 6 phases
        // gives 33 for the finished phase and its predecessor's share plus 8 for the current one,
        // 41 in all.
        SendDlgItemMessageA(m_hWnd, IDC_TOTAL_PROGRESS, PBM_SETPOS,
                            static_cast<WPARAM>(OverallProgress(phase, percent, counter, PhaseCount)), 0);
        SetEvent(acknowledge_);
        Sleep(pause);
    }
    SetEvent(monitorEnded_);
}
