#include "RecoveryLoadDialog.h"

#include <memory>

#include "PlatformTests.h"

RecoveryLoadController::RecoveryLoadController(RecoveryLoadView& view, const RecoveryLoadTexts& texts)
    : view_(view), texts_(texts) {}

RecoveryLoadController::~RecoveryLoadController() {
    if (worker_) {
        cancelled_ = true;
        WaitForSingleObject(worker_, INFINITE);
        CloseHandle(worker_);
    }
    CloseEvents();
}

void RecoveryLoadController::OnInitDialog() {
    view_.ShowCancel(false);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!done_ || !stop_) {
        // Without the done event the timer would never learn that a worker ended, and Cancel would never
        // come: no worker, no timer, just the failure and the way out.
        CloseEvents();
        cancelled_ = true;
        view_.SetMessageText(texts_.downloadFailed);
        view_.ShowCancel(true);
        view_.BringToFront();
        return;
    }
    LoadPercent() = 0;
    RecoveryLoadGlobals().isWindows9x = IsWindows9x();
    view_.SetMessageText(texts_.loading);
    view_.StartTimer(kRecoveryTimerId, kRecoveryTimerPeriodMs);
    worker_ = CreateThread(nullptr, 0, WorkerEntry, this, 0, nullptr);
    if (!worker_) {
        // Nothing will load: say so, and let the timer offer Cancel.
        view_.SetMessageText(texts_.downloadFailed);
        if (done_) SetEvent(done_);
    }
}

void RecoveryLoadController::OnTimer(UINT_PTR id) {
    if (id != kRecoveryTimerId || ended_) return;
    view_.SetProgress(static_cast<int>(LoadPercent().load()));
    // The done event resets as it is taken, so the timer remembers having seen it.
    if (!workerDone_ && done_ && WaitForSingleObject(done_, 0) == WAIT_OBJECT_0) {
        workerDone_ = true;
        if (NormalDriverUp()) {
            End(kRecoveryEndedByTimer);
            return;
        }
        cancelled_ = true;
        view_.ShowCancel(true);
    }
    if (NormalDriverUp() || cancelled_) {
        if (stop_) SetEvent(stop_);
        if (NormalDriverUp()) {
            End(kRecoveryEndedByTimer);
            return;
        }
    }
    if (RecoveryLoadGlobals().isWindows9x && DownloadDone()) End(kRecoveryEndedByTimer);
}

DWORD WINAPI RecoveryLoadController::WorkerEntry(LPVOID self) {
    return static_cast<RecoveryLoadController*>(self)->Worker();
}

DWORD RecoveryLoadController::Worker() {
    std::unique_ptr<RecoveryFirmwareLoader> loader;
    if (WaitForRecoveryMode() && !cancelled_) {
        Text(texts_.loading);
        loader = std::make_unique<RecoveryFirmwareLoader>(&view_);
        if (loader->Succeeded()) {
            Text(texts_.driversLoading);
            DownloadDone() = true;
            // Windows 95 and 98 only see the player again after a restart of the program.
            if (!RecoveryLoadGlobals().isWindows9x) WaitForNormalDriver();
        } else {
            Text(texts_.downloadFailed);
            Front();
        }
    }
    loader.reset();
    if (done_) SetEvent(done_);
    return 0;
}

bool RecoveryLoadController::WaitForRecoveryMode() {
    if (KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        KvMp3CloseDriver();
        return true;
    }
    Cancel(true);
    Text(texts_.placeInRecovery);
    while (!cancelled_) {
        if (KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
            const bool recovery = KvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
            KvMp3CloseDriver();
            if (recovery) {
                Cancel(false);
                return true;
            }
        }
        // Also after an open in the wrong mode: that player needs a power cycle, not a quick retry.
        Pause(kRecoveryPollMs);
    }
    return false;
}

void RecoveryLoadController::WaitForNormalDriver() {
    for (int check = 0; check < kNormalDriverChecks && !cancelled_; ++check) {
        Pause(kRecoveryPollMs);
        if (NormalDriverAnswers()) {
            NormalDriverUp() = true;
            return;
        }
    }
    if (cancelled_) return;
    Text(texts_.driversDidNotLoad);
    Cancel(true);
    Front();
}

// The timer sets the stop event once the window gives up, which cuts the pause short.
void RecoveryLoadController::Pause(DWORD milliseconds) {
    if (stop_) {
        WaitForSingleObject(stop_, milliseconds);
    } else {
        Sleep(milliseconds);
    }
}

void RecoveryLoadController::CleanUp() {
    if (done_ && stop_) {
        cancelled_ = true;
        if (!workerDone_ && WaitForSingleObject(done_, kRecoveryCleanUpWaitMs) == WAIT_OBJECT_0)
            workerDone_ = true;
        // A worker still busy (a download runs to its end) keeps the events until the destructor has
        // waited for it.
        if (workerDone_) CloseEvents();
    }
    view_.StopTimer(kRecoveryTimerId);
}

void RecoveryLoadController::End(INT_PTR result) {
    if (ended_) return;
    CleanUp();
    ended_ = true;
    view_.EndDialog(result);
}

void RecoveryLoadController::CloseEvents() {
    if (done_) CloseHandle(done_);
    if (stop_) CloseHandle(stop_);
    done_ = stop_ = nullptr;
}

void RecoveryLoadController::Text(const char* text) {
    if (!ended_) view_.SetMessageText(text);
}

void RecoveryLoadController::Cancel(bool shown) {
    if (!ended_) view_.ShowCancel(shown);
}

void RecoveryLoadController::Front() {
    if (!ended_) view_.BringToFront();
}

bool CheckRecoveryModeAtStartup(WaitCursorSink& cursor, const std::function<void()>& runDialog) {
    if (!KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return true;
    KvMp3CloseDriver();
    cursor.BeginWaitCursor();
    runDialog();
    cursor.EndWaitCursor();
    return NormalDriverUp();
}
