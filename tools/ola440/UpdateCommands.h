// "update" and "versions": the player family's updater run headless, its window driven as a person does
// it, and its own verdict reported.
#pragma once

#include <string>
#include <vector>

namespace machine {
class Machine;
}

namespace CLI {
class App;
}

namespace cli {

// Update modes: the quick-download box as "DefaultQuickUpdate" sets it, unchecked, or checked.
inline constexpr int kUpdateDefault = -1;
inline constexpr int kUpdateFull = 0;
inline constexpr int kUpdateQuick = 1;

struct UpdateOptions {
    int mode = kUpdateDefault;
    // The updater's questions are answered from this list in order; with none left, No.
    std::vector<std::string> answers;
};

// Runs the updater of player 0's family (KvUsbMscUpgrade or KvMp3Upgrade), sets the quick-download box,
// clicks Start and answers its boxes. 0 when the updater showed "Complete", else 1 with its message.
int Update(machine::Machine& m, const UpdateOptions& options, bool json);
inline int Update(machine::Machine& m, int mode, bool json) {
    return Update(m, UpdateOptions{mode, {}}, json);
}
// Prints the versions the updater's main window shows and, with details, its details window's rows. 0 when
// the updater could work with the player (its Start enabled), else 1.
int Versions(machine::Machine& m, bool details, bool json);
inline int Versions(machine::Machine& m, bool json) { return Versions(m, false, json); }
// The factory's step for a new player: a full update, quietly. 0 when the player took the set; else 1 with
// the update's failure text in *message.
int Ship(machine::Machine& m, std::string* message);

// Adds "update" and "versions". Each boots the machine named with -m, does its work, shuts the machine down
// and ends the program: 0 done, 1 failed (with the program's message), 2 usage.
void AddUpdateCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
