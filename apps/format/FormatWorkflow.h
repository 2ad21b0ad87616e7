// What runs behind a formatter window's Start button and beside it: the progress monitor thread that shows
// the library's phase and progress in the window's own controls, the phase counts of the overall bar, the
// media tables and the texts a run can end with.
#pragma once

#include <functional>
#include <string>

#include "windows.h"
#include "winuser.h"

// Which window a monitor serves: each knows its own phases.
enum class MonitorKind { MediaFormat, MediaRecovery, Player };

inline constexpr DWORD kNoMediaSizeCode = 36;
inline constexpr DWORD kFirstSizeCode = 3;
inline constexpr DWORD kLastSizeCode = 35;
inline constexpr DWORD kCompletePhase = 10;
inline constexpr int kMediaFormatPhaseCount = 4;

// Media types of a MediaTable entry.
inline constexpr DWORD kMediaAbsent = 0;
inline constexpr DWORD kMediaInternal = 1;
inline constexpr DWORD kMediaCard = 2;
inline constexpr int kMediaTableEntries = 2;
struct MediaTableEntry {
    DWORD type;
};
// Both formatters: the internal flash as media 0 and the player's memory-card slot as media 1.
extern const MediaTableEntry kMassStorageMediaTable[kMediaTableEntries];
extern const MediaTableEntry kVendorMediaTable[kMediaTableEntries];

// N of the overall bar.
int MediaRecoveryPhaseCount(DWORD mediaType);
int PlayerPhaseCount(DWORD mediaType, bool quick);

inline bool IsValidSizeCode(DWORD code) { return code >= kFirstSizeCode && code <= kLastSizeCode; }

// The text a window shows for a phase; *known false for a phase the window does not know (it shows
// "Complete" for those).
const char* MonitorPhaseText(MonitorKind kind, DWORD phase, bool* known);
// The step counter after a change to that phase.
int NextPhaseCounter(MonitorKind kind, DWORD phase, bool known, int counter);
// The overall bar: 0 in phase 0, 100 in phase 10, else floor(progress / N) + floor(c x 100 / N), at most 100.
int OverallProgress(DWORD phase, double progress, int counter, int phaseCount);
// How long the monitor sleeps after a poll in that phase.
DWORD MonitorIntervalMs(MonitorKind kind, DWORD phase);

// Texts of the run's end (warning boxes titled "Format").
inline constexpr char kMediaBusyText[] =
    "The media is busy, close all windows that use the media\nor wait for the transfer to complete.";
inline constexpr char kNoCommunicationMessage[] =
    "No communication with the device,\na transfer may be in progress.";
inline constexpr char kNoCommunicationAfterLockMessage[] =
    "No communication with the device,\na transfer may be in progress!";
inline constexpr char kLowBatteryText[] = "Battery is low, replace it before formatting.";
inline constexpr char kQuickFormatFailedText[] = "Quick format failed, uncheck the quick format option.";
inline constexpr char kFormatFailedText[] = "Format failed";
inline constexpr char kTooDamagedText[] = "The media is too damaged to be formatted.";
inline constexpr char kDiskFormatFailedText[] =
    "Format failed ! Please try the media-recovery option to do a low level format by restarting the device "
    "in recovery mode.";
inline constexpr char kSelectValidMediaText[] = "Please select a valid media to format.";

// The block status's and quick format's failure text for a status.
const char* MediaStatusText(DWORD status);

// The monitor of one window, with the window's three events. Start when the window opens; Stop when it
// closes: it sets the stop flag, waits up to 10 s for the stopped event and then joins the thread, so no
// poll can touch the controls or events after Stop returns.
class ProgressMonitor {
  public:
    struct Controls {
        HWND phaseBar;
        HWND phaseText;
        HWND overallBar;
    };
    ProgressMonitor() = default;
    ~ProgressMonitor() { Stop(); }
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;

    // Creates the events (and, with a drive mutex, the mutex) and starts the thread. recheck runs in
    // phases 0 and 10 (not for the vendor-protocol window).
    bool Start(MonitorKind kind, Controls controls, bool withDriveMutex, std::function<void()> recheck = {});
    void Stop();
    bool Running() const { return thread_ != nullptr; }

    void SetPhaseCount(int n) { InterlockedExchange(&phaseCount_, n); }
    // The worker's last step: phase 10, then wait until the window shows "Complete".
    void ShowComplete(HANDLE phaseEvent);
    HANDLE Tick() const { return tick_; }
    HANDLE Complete() const { return complete_; }
    HANDLE DriveMutex() const { return driveMutex_; }

  private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    void Loop();

    MonitorKind kind_ = MonitorKind::MediaFormat;
    Controls controls_{};
    std::function<void()> recheck_;
    HANDLE tick_ = nullptr;
    HANDLE complete_ = nullptr;
    HANDLE stopped_ = nullptr;
    HANDLE driveMutex_ = nullptr;
    HANDLE thread_ = nullptr;
    volatile LONG stop_ = 0;
    volatile LONG phaseCount_ = 1;
};

// Waits for a mutex; true when it was taken within the time.
inline bool TryTake(HANDLE mutex, DWORD milliseconds) {
    return mutex && WaitForSingleObject(mutex, milliseconds) == WAIT_OBJECT_0;
}

// The end of every worker run: after an error the phase goes back to 0 (texts and bars cleared), and the
// window is idle again.
void EndWorkerRun(volatile LONG& running, HANDLE tick, bool error);

// "E:\" for "E:".
std::string RootPathOf(const std::string& drive);
