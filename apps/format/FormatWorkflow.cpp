/*
 * Runs a polling thread that mirrors the library's phase and progress into a window's two bars and
 * its phase text, and lets a worker wait until that display has caught up. Loop reads the phase,
 * turns it into a text, a step counter and a percentage through the stateless functions defined
 * before it, then signals the events. ShowComplete ends a run on phase 10, while EndWorkerRun puts
 * the phase back to 0 after an error and drops the running flag. Start has to create the events
 * before ShowComplete can wait on one, and Stop joins the thread before closing them.
 */
#include "FormatWorkflow.h"

#include <algorithm>
#include <cmath>

#include "KvMp3.h"
#include "commctrl.h"

const MediaTableEntry kMassStorageMediaTable[kMediaTableEntries] = {{kMediaInternal}, {kMediaCard}};
const MediaTableEntry kVendorMediaTable[kMediaTableEntries] = {{kMediaInternal}, {kMediaCard}};

int MediaRecoveryPhaseCount(DWORD mediaType) { return mediaType == kMediaCard ? 6 : 7; }

int PlayerPhaseCount(DWORD mediaType, bool quick) {
    if (mediaType == kMediaCard) return 5;
    return quick ? 6 : 7;
}

const char* MonitorPhaseText(MonitorKind kind, DWORD phase, bool* known) {
    *known = true;
    switch (phase) {
        case 0:
            return "";
        case 1:
            return "Initializing";
        case 7:
            return "Creating FAT";
        case 9:
            return "Closing Device";
        case kCompletePhase:
            return "Complete";
        case 2:
            if (kind != MonitorKind::MediaFormat) return "Scanning blocks";
            break;
        case 8:
            if (kind != MonitorKind::MediaFormat) return "Erasing blocks";
            break;
        case 3:
            if (kind == MonitorKind::Player) return "Erasing blocks";
            break;
        default:
            break;
    }
    *known = false;
    // The window reads "Complete" here too, but with known false Loop signals complete_ all the
    // same, and a MediaRecovery counter stays where it was.
    return "Complete";
}

int NextPhaseCounter(MonitorKind kind, DWORD phase, bool known, int counter) {
    if (phase == 0) return 0;
    switch (kind) {
        case MonitorKind::MediaFormat:
            if (phase == 1) return 1;
            // A media format counts 1, 2, 3 over phases 1, 7 and 9; a phase outside this list
            // keeps the counter, so the overall bar does not jump on it.
            if (phase == 7 || phase == 9 || phase == kCompletePhase) return counter + 1;
            return counter;
        case MonitorKind::MediaRecovery:
            return known ? counter + 1 : counter;
        case MonitorKind::Player:
            return phase == 1 ? 1 : counter + 1;
    }
    return counter;
}

int OverallProgress(DWORD phase, double progress, int counter, int phaseCount) {
    if (phase == 0) return 0;
    if (phase == kCompletePhase) return 100;
    const int n = std::max(phaseCount, 1);
    // With 4 phases, counter 2 and progress 50 this is floor(12.5) + 200 / 4 = 12 + 50 = 62. A
    // counter that has reached phaseCount already gives 100, so further progress needs the clamp.
    const int value = static_cast<int>(std::floor(progress / n)) + counter * 100 / n;
    return std::clamp(value, 0, 100);
}

DWORD MonitorIntervalMs(MonitorKind kind, DWORD phase) {
    if (kind == MonitorKind::Player) return 250;
    return phase == 0 || phase == kCompletePhase ? 500 : 100;
}

const char* MediaStatusText(DWORD status) {
    return status == PROGRAM_MEDIA_WRITE_FAILED ? kQuickFormatFailedText : kFormatFailedText;
}

void EndWorkerRun(volatile LONG& running, HANDLE tick, bool error) {
    // The phase goes back before the flag drops, so this reset cannot overwrite the phase of a run
    // started once the flag reads 0.
    if (error) KvMp3SetPhase(0, 0, tick);
    InterlockedExchange(&running, 0);
}

void ProgressMonitor::ShowComplete(HANDLE phaseEvent) {
    KvMp3SetPhase(kCompletePhase, 0, phaseEvent);
    WaitForSingleObject(complete_, INFINITE);
    ResetEvent(complete_);
}

std::string RootPathOf(const std::string& drive) { return drive + "\\"; }

bool ProgressMonitor::Start(MonitorKind kind, Controls controls, bool withDriveMutex,
                            std::function<void()> recheck) {
    if (thread_) return true;
    kind_ = kind;
    controls_ = controls;
    recheck_ = std::move(recheck);
    tick_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    complete_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    stopped_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (withDriveMutex) driveMutex_ = CreateMutexA(nullptr, FALSE, nullptr);
    stop_ = 0;
    if (tick_ && complete_ && stopped_ && (!withDriveMutex || driveMutex_))
        thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!thread_) {
        // With no thread, Stop skips the join and just closes whichever handles were created, so a
        // later Start begins from nulls.
        Stop();
        return false;
    }
    return true;
}

void ProgressMonitor::Stop() {
    if (thread_) {
        InterlockedExchange(&stop_, 1);
        WaitForSingleObject(stopped_, 10000);
        // The bounded wait is the window's patience; the thread must still be gone before the events and
        // the controls it writes to are freed.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    for (HANDLE* h : {&tick_, &complete_, &stopped_, &driveMutex_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

DWORD WINAPI ProgressMonitor::ThreadMain(LPVOID self) {
    static_cast<ProgressMonitor*>(self)->Loop();
    return 0;
}

void ProgressMonitor::Loop() {
    // No real phase has this value, so the first poll counts as a change and sets the text even in
    // phase 0.
    DWORD shown = 0xFFFFFFFF;
    int counter = 0;
    while (!stop_) {
        double progress = 0;
        DWORD phase = 0;
        KvMp3GetProgress(&progress, &phase);
        SendMessageA(controls_.phaseBar, PBM_SETPOS, static_cast<WPARAM>(std::clamp(progress, 0.0, 100.0)),
                     0);
        // The callback runs on this monitor thread, not on the one that called Start, and delays
        // the poll while it works.
        if (kind_ != MonitorKind::Player && (phase == 0 || phase == kCompletePhase) && recheck_) recheck_();
        const DWORD interval = MonitorIntervalMs(kind_, phase);
        if (phase != shown) {
            bool known = true;
            const char* text = MonitorPhaseText(kind_, phase, &known);
            SetWindowTextA(controls_.phaseText, text);
            counter = NextPhaseCounter(kind_, phase, known, counter);
            if (phase == kCompletePhase || !known) SetEvent(complete_);
            shown = phase;
        }
        SendMessageA(controls_.overallBar, PBM_SETPOS,
                     static_cast<WPARAM>(OverallProgress(phase, progress, counter, phaseCount_)), 0);
        SetEvent(tick_);
        Sleep(interval);
    }
    SetEvent(stopped_);
}
