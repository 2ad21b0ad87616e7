// The recovery window's logic, apart from the window itself: the worker that waits for a player in recovery
// mode, runs the load and waits for the normal driver, and the 100 ms timer that shows the progress and ends
// the window. A dialog (template 220 in the formatters, the updaters' own in theirs) implements
// RecoveryLoadView and forwards its init, timer, OK, Cancel and close to the controller.
#pragma once

#include <atomic>
#include <functional>

#include "RecoveryLoad.h"
#include "windows.h"

// The window's side. SetMessageText, ShowCancel, BringToFront and the wait cursor (the loader's) also come
// from the worker thread; the view must outlive the controller.
class RecoveryLoadView : public WaitCursorSink {
  public:
    // The message control (1027; 1016 in the vendor-protocol formatter).
    virtual void SetMessageText(const char* text) = 0;
    // Cancel (button 2) shown and enabled, or hidden and disabled.
    virtual void ShowCancel(bool shown) = 0;
    // The "DccProgress" bar, 0 to 100.
    virtual void SetProgress(int percent) = 0;
    virtual void BringToFront() = 0;
    // The window's timer: OnTimer(id) every period until stopped.
    virtual void StartTimer(UINT_PTR id, UINT milliseconds) = 0;
    virtual void StopTimer(UINT_PTR id) = 0;
    // Ends the modal loop with that result.
    virtual void EndDialog(INT_PTR result) = 0;

  protected:
    ~RecoveryLoadView() = default;
};

// The texts of the window, from the program's string table.
struct RecoveryLoadTexts {
    const char* loading;         // found in recovery mode, download running
    const char* driversLoading;  // download done, waiting for the drivers
    const char* downloadFailed;
    const char* driversDidNotLoad;  // no normal driver within the wait
    const char* placeInRecovery;    // no player in recovery mode yet
};

// The formatters' strings 200, 201, 203, 204 and 206.
inline constexpr RecoveryLoadTexts kFormatterRecoveryLoadTexts = {
    "The formatter utility has detected your device in Media Recovery mode.  Portions of firmware are being "
    "loaded onto the device.\n\nPlease wait...",
    "Currently, the drivers are loading on your system. Please wait until the drivers have completed "
    "loading, and "
    "then restart the formatter.",
    "The utility was unable to download firmware to the device.",
    "The drivers did not load; unable to continue.",
    "Please place your MP3 device into recovery mode to continue.",
};

inline constexpr UINT_PTR kRecoveryTimerId = 3000;
inline constexpr UINT kRecoveryTimerPeriodMs = 100;
inline constexpr DWORD kRecoveryPollMs = 1000;  // between tries to find the player, and driver checks
inline constexpr int kNormalDriverChecks = 300;
inline constexpr DWORD kRecoveryCleanUpWaitMs = 2000;
// End results: the timer's endings, and the buttons' (the values of IDOK and IDCANCEL).
inline constexpr INT_PTR kRecoveryEndedByTimer = 0;
inline constexpr INT_PTR kRecoveryEndedByOk = 1;
inline constexpr INT_PTR kRecoveryEndedByCancel = 2;

class RecoveryLoadController {
  public:
    explicit RecoveryLoadController(RecoveryLoadView& view,
                                    const RecoveryLoadTexts& texts = kFormatterRecoveryLoadTexts);
    // Waits for the worker when the window ended while the worker was still busy (a download cannot be
    // stopped half-way), so that nothing it touches goes away under it.
    ~RecoveryLoadController();
    RecoveryLoadController(const RecoveryLoadController&) = delete;
    RecoveryLoadController& operator=(const RecoveryLoadController&) = delete;

    // The window's events.
    void OnInitDialog();
    void OnTimer(UINT_PTR id);
    void OnOK() { End(kRecoveryEndedByOk); }
    void OnCancel() { End(kRecoveryEndedByCancel); }
    void OnClose() { End(kRecoveryEndedByCancel); }

    bool Cancelled() const { return cancelled_; }
    bool Ended() const { return ended_; }

  private:
    static DWORD WINAPI WorkerEntry(LPVOID self);
    DWORD Worker();
    bool WaitForRecoveryMode();
    void WaitForNormalDriver();
    void Pause(DWORD milliseconds);
    void CleanUp();
    void End(INT_PTR result);
    void CloseEvents();

    // The worker's window calls; dropped once the window has ended.
    void Text(const char* text);
    void Cancel(bool shown);
    void Front();

    RecoveryLoadView& view_;
    RecoveryLoadTexts texts_;
    HANDLE done_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE worker_ = nullptr;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> ended_{false};
    bool workerDone_ = false;  // the timer or the clean-up took the done event
};

// The start-up check of the formatters and updaters: when a player is in recovery mode, runs the recovery
// window (runDialog shows it modally) under the wait cursor. Returns whether the program may go on: no
// player in recovery mode, or it came back as a normal device. Otherwise the program closes its
// single-instance handle and ends.
bool CheckRecoveryModeAtStartup(WaitCursorSink& cursor, const std::function<void()>& runDialog);
