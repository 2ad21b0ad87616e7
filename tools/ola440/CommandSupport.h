// Pieces the player commands share: the programs' progress monitor as a terminal shows it, the one verdict
// line, and the programs' recovery-mode start-up check with a console recovery window.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "RecoveryLoadDialog.h"
#include "windows.h"

namespace cli {

inline constexpr char kNoCommunicationText[] = "No communication with the device,\na transfer may be in progress.";

// The updaters' strings for the recovery window.
inline constexpr RecoveryLoadTexts kUpdaterRecoveryLoadTexts = {
    "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware are "
    "being loaded onto the device.\n\nPlease wait...",
    "The firmware update utility is waiting while the drivers are loading on your system. Please wait until the "
    "drivers have completed loading, and then perform a firmware update.",
    "The update utility was unable to download firmware to the device.",
    "The drivers did not load; unable to continue with firmware update.",
    "Please place your MP3 device into recovery mode to continue.",
};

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

// Prints the one verdict line (or the JSON result with extra fields merged in); 0 when ok, else 1.
int Verdict(bool ok, const std::string& text, bool json, const nlohmann::json& extra = nlohmann::json::object());

// The programs' start-up check: a player found in recovery mode gets its recovery firmware first. False when
// the program may not go on.
bool RecoverIfNeeded(bool json, const RecoveryLoadTexts& texts = kFormatterRecoveryLoadTexts);

}  // namespace cli
