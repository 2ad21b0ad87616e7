/*
 * Carries a player command from boot to exit code and gives it the shared means to report on the
 * way. Both public runners end in one function that checks the folder, boots the machine, runs the
 * work, shuts down and exits; they differ only in where the work runs. While the work goes on, a
 * monitor thread can poll the library's progress and signal two events. The recovery check drives
 * the dialog's controller through a console window, and results are printed as one verdict, in
 * JSON together with the notes gathered during the run.
 */
#include "CommandSupport.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "KvMp3.h"
#include "Machine.h"
#include "Player.h"

namespace cli {

namespace {

void ShowBar(DWORD phase, double progress) {
    // Twenty cells of 5 percent each: 47 fills 9. The limits matter because a negative count would
    // turn into a huge string length.
    int filled = static_cast<int>(progress / 5);
    if (filled < 0) filled = 0;
    if (filled > 20) filled = 20;
    std::printf("  [%s%s] %3d%%  %s\n", std::string(filled, '#').c_str(),
                std::string(20 - filled, ' ').c_str(), static_cast<int>(progress), PhaseText(phase));
    std::fflush(stdout);
}

// The recovery window on a terminal: its texts as lines, its progress as a bar, its timer driven here.
class ConsoleRecoveryWindow : public RecoveryLoadView {
  public:
    explicit ConsoleRecoveryWindow(bool quiet) : quiet_(quiet) {}
    void SetMessageText(const char* text) override {
        // The window shows the same text again when the download starts; a terminal needs it once.
        if (!quiet_ && text && *text && shown_ != text) std::printf("%s\n", text);
        // Kept in quiet mode too, since the start-up check returns the last text as its message.
        shown_ = text ? text : "";
    }
    void ShowCancel(bool shown) override { cancelShown_ = shown; }
    void SetProgress(int percent) override {
        // Prints in steps of at least 25, and 100 even when the last step was smaller: 0, 10, 30,
        // 60, 100 prints 0, 30, 60 and 100. The starting value of -100 lets the first 0 through.
        if (!quiet_ && percent != lastPercent_ && (percent == 100 || percent >= lastPercent_ + 25)) {
            std::printf("  download %3d%%\n", percent);
            lastPercent_ = percent;
        }
    }
    void BringToFront() override {}
    void StartTimer(UINT_PTR id, UINT milliseconds) override {
        // There is one timer slot: a second start replaces the first, and a stop with another id
        // is ignored.
        timerId_ = id;
        period_ = milliseconds;
        timerOn_ = true;
    }
    void StopTimer(UINT_PTR id) override {
        if (id == timerId_) timerOn_ = false;
    }
    void EndDialog(INT_PTR) override { ended_ = true; }
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}

    const std::string& Shown() const { return shown_; }

    // The modal loop. Nobody sits at this window to press Cancel: once Cancel is offered, it is pressed.
    void RunModal(RecoveryLoadController& controller) {
        // This call may already end the window, in which case the loop is never entered.
        controller.OnInitDialog();
        while (!ended_) {
            Sleep(period_);
            if (timerOn_) controller.OnTimer(timerId_);
            // The timer call just before may have ended the window, so ended_ is tested again
            // before Cancel is pressed.
            if (!ended_ && cancelShown_) controller.OnCancel();
        }
    }

  private:
    bool quiet_;
    std::string shown_;
    bool cancelShown_ = false;
    bool timerOn_ = false;
    bool ended_ = false;
    UINT_PTR timerId_ = 0;
    UINT period_ = 100;
    int lastPercent_ = -100;
};

struct NoCursor : WaitCursorSink {
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

}  // namespace

const char* PhaseText(DWORD phase) {
    switch (phase) {
        case 0:
            return "";
        case 1:
            return "Initializing";
        case 2:
            return "Scanning blocks";
        case 3:
        case 4:
        case 8:
            return "Erasing blocks";
        case 5:
        case 6:
            return "Copying boot files";
        case 7:
            return "Creating FAT";
        case 9:
            return "Closing Device";
        default:
            return "Complete";
    }
}

DWORD WINAPI ProgressMonitor(LPVOID p) {
    auto* m = static_cast<Monitor*>(p);
    // Stands for "no phase seen yet", so the first poll counts as a change without drawing a bar
    // for a phase before it.
    DWORD lastPhase = 0xFFFFFFFF;
    double lastShown = -1;
    while (!m->stop) {
        double progress = 0;
        DWORD phase = 0;
        KvMp3GetProgress(&progress, &phase);
        if (phase != lastPhase) {
            // A phase can end between two polls. If it was last drawn at 75, or not at all, its
            // bar is completed here before the next phase takes over.
            if (!m->json && lastPhase != 0xFFFFFFFF && lastPhase != 0 && lastShown < 100)
                ShowBar(lastPhase, 100);
            lastPhase = phase;
            lastShown = -1;
            // Signalled on entering such a phase, not on each poll. The event resets itself after
            // releasing one wait, and stays set until a wait takes it.
            if (phase >= 10) SetEvent(m->complete);
        }
        // After a change lastShown is -1, so the first bar needs at least 24 percent: polls of 10,
        // 30, 50 and 60 draw 30 and 60.
        if (!m->json && phase != 0 && (progress >= lastShown + 25 || (progress >= 100 && lastShown < 100))) {
            ShowBar(phase, progress);
            lastShown = progress;
        }
        SetEvent(m->tick);
        Sleep(phase == 0 || phase >= 10 ? 500 : 100);
    }
    return 0;
}

MonitorThread::MonitorThread(bool json) {
    monitor_.json = json;
    // Both events must exist before the thread starts, because its first poll already signals
    // tick.
    monitor_.tick = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitor_.complete = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, ProgressMonitor, &monitor_, 0, nullptr);
}

void MonitorThread::Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop. The handles
    // from Tick() and Complete() are no longer valid once the thread has been stopped.
    if (!thread_) return;
    InterlockedExchange(&monitor_.stop, 1);
    // The wait comes before the handles are closed, as the thread signals them until it sees the
    // flag; its pause between polls is at most 500 ms.
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    CloseHandle(monitor_.tick);
    CloseHandle(monitor_.complete);
    thread_ = nullptr;
}

nlohmann::json& RunNotes() {
    static nlohmann::json notes = nlohmann::json::object();
    return notes;
}

int Verdict(bool ok, const std::string& text, bool json, const nlohmann::json& extra) {
    if (json) {
        nlohmann::json j = {{"ok", ok}, {"message", text}};
        // Later fields win: a key in extra replaces the same key in the notes, and either can
        // replace "ok" or "message". The return value still follows the ok argument.
        j.update(RunNotes());
        j.update(extra);
        std::cout << j.dump(2) << "\n";
    } else if (ok) {
        std::cout << text << "\n";
    } else {
        std::cerr << "ola440: " << text << "\n";
        if (extra.contains("advice")) std::cerr << extra["advice"].get<std::string>() << "\n";
    }
    return ok ? 0 : 1;
}

StartupResult CheckRecoveryAtStartup(bool json, const RecoveryLoadTexts& texts) {
    NoCursor cursor;
    std::string shown;
    const bool goOn = CheckRecoveryModeAtStartup(cursor, [&] {
        ConsoleRecoveryWindow window(json);
        RecoveryLoadController controller(window, texts);
        window.RunModal(controller);
        // Copied out here because the window is gone when the callback returns. It stays empty if
        // no window was opened.
        shown = window.Shown();
    });
    if (goOn) return {StartupCheck::GoOn, {}};
    // Windows 95 and 98 end the window once the image is sent: the program ends and string 201 asks the
    // user to start it again.
    if (DownloadDone() && RecoveryLoadGlobals().isWindows9x) return {StartupCheck::RestartAsked, shown};
    return {StartupCheck::Failed, shown.empty() ? texts.downloadFailed : shown};
}

bool RecoverIfNeeded(bool json, const RecoveryLoadTexts& texts) {
    return CheckRecoveryAtStartup(json, texts).check == StartupCheck::GoOn;
}

bool WaitForNormalDriver(machine::Machine& m) {
    return m.Call([] {
        for (int check = 0; check < kNormalDriverChecks; ++check) {
            // Sleeps before each check, so the player gets one poll period even before the first,
            // and the sleeps total at most kNormalDriverChecks * kRecoveryPollMs.
            Sleep(kRecoveryPollMs);
            if (NormalDriverAnswers()) return true;
        }
        return false;
    });
}

void NoteIfPlayerDropped(machine::Machine& m, const char* during, const char* rerun, nlohmann::json& extra) {
    player::Player* p = m.Player(0);
    // A player that is absent or without power counts as dropped; otherwise extra is left
    // untouched. Call this before Verdict, which prints the advice.
    if (p && p->Powered()) return;
    extra["playerDropped"] = true;
    extra["advice"] = std::string("The player dropped off the bus during the ") + during +
                      "; plug it in again and run `" + rerun + "`.";
}

namespace {

[[noreturn]] void BootRunAndExit(const std::string& machineDir, bool json, bool inDesktop,
                                 const std::function<int(machine::Machine&)>& work) {
    int rc = 1;
    std::string error;
    if (machineDir.empty()) {
        rc = Verdict(false, "no machine given (use -m DIR)", json);
    } else if (!std::filesystem::exists(std::filesystem::path(machineDir) / "machine.json")) {
        rc = Verdict(false, "no machine in " + machineDir, json);
    } else if (auto m = machine::Machine::Boot(machineDir, &error)) {
        rc = inDesktop ? m->Call([&] { return work(*m); }) : work(*m);
        // A failed shutdown overrides the work's own result, so work that returned 0 still ends
        // the program with 1.
        if (!m->Shutdown(&error)) rc = Verdict(false, error, json);
    } else {
        rc = Verdict(false, error, json);
    }
    std::cout.flush();
    std::fflush(stdout);
    // The machine's pointer lives only within the if chain above, so it is destroyed by now;
    // std::exit would not run the destructors of locals.
    std::exit(rc);
}

}  // namespace

void RunOnMachine(const std::string& machineDir, bool json, const std::function<int(machine::Machine&)>& work) {
    BootRunAndExit(machineDir, json, true, work);
}

void RunWithMachine(const std::string& machineDir, bool json,
                    const std::function<int(machine::Machine&)>& work) {
    BootRunAndExit(machineDir, json, false, work);
}

}  // namespace cli
