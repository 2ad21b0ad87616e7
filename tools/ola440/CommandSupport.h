// Pieces the player commands share: the programs' progress monitor as a terminal shows it, the one verdict
// line, and the programs' recovery-mode start-up check with a console recovery window.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "RecoveryLoadDialog.h"
#include "windows.h"

namespace machine {
class Machine;
}

namespace cli {

inline constexpr char kNoCommunicationText[] =
    "No communication with the device,\na transfer may be in progress.";

// The programs' progress monitor: shows each phase with its text, sets the tick event after every poll and
// the complete event once it shows "Complete".
struct Monitor {
    HANDLE tick = nullptr;
    HANDLE complete = nullptr;
    volatile LONG stop = 0;
    bool json = false;
};

// The phase texts of the programs' monitors ("Complete" for anything past the last phase).
const char* PhaseText(DWORD phase);
DWORD WINAPI ProgressMonitor(LPVOID monitor);

// A running monitor thread with its two events; Stop() ends it (the destructor does too).
class MonitorThread {
  public:
    explicit MonitorThread(bool json);
    ~MonitorThread() { Stop(); }
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    HANDLE Tick() const { return monitor_.tick; }
    HANDLE Complete() const { return monitor_.complete; }
    void Stop();

  private:
    Monitor monitor_;
    HANDLE thread_ = nullptr;
};

// Prints the one verdict line (or the JSON result with extra fields merged in); 0 when ok, else 1. An
// "advice" field of extra is printed as a plain line of its own after a failure's line.
int Verdict(bool ok, const std::string& text, bool json,
            const nlohmann::json& extra = nlohmann::json::object());
// Fields every JSON result of this run carries (what the command did on the user's behalf).
nlohmann::json& RunNotes();

// What the programs' recovery-mode start-up check came to.
enum class StartupCheck {
    GoOn,          // no player in recovery mode, or it came back as a normal device
    RestartAsked,  // Windows 95/98 after a good download: the program ends and asks to be started again
    Failed,        // the window ended otherwise
};
struct StartupResult {
    StartupCheck check = StartupCheck::GoOn;
    std::string message;  // what the window showed last
};
// The programs' start-up check: a player found in recovery mode gets its recovery firmware first.
StartupResult CheckRecoveryAtStartup(bool json, const RecoveryLoadTexts& texts = kFormatterRecoveryLoadTexts);
// Whether the program may go on after its start-up check.
bool RecoverIfNeeded(bool json, const RecoveryLoadTexts& texts = kFormatterRecoveryLoadTexts);

// What a person does after a recovery download before starting a program again: waits, checking once a
// second as the recovery window does, until the player's normal driver answers. False when it never did.
bool WaitForNormalDriver(machine::Machine& m);

// Boots the machine named with -m, runs the work in the machine's desktop process, shuts the machine down
// (which writes back what its drives still cache; its failure is the command's) and ends the program with
// the work's exit code. A missing or unreadable machine ends it with 1.
[[noreturn]] void RunOnMachine(const std::string& machineDir, bool json,
                               const std::function<int(machine::Machine&)>& work);
// The same, with the work on the command line's own thread: for work that starts programs and waits for
// them in the machine's virtual time.
[[noreturn]] void RunWithMachine(const std::string& machineDir, bool json,
                                 const std::function<int(machine::Machine&)>& work);

// After a failure: when player 0 has gone from the bus, the plain line that says so ("advice" in extra).
void NoteIfPlayerDropped(machine::Machine& m, const char* during, const char* rerun, nlohmann::json& extra);

}  // namespace cli
