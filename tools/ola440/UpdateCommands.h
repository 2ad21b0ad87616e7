// The updaters' commands on a machine's player: the same library calls in the same order as the
// mass-storage updater makes them, from its window set-up to the end of its worker.
#pragma once

#include <string>

namespace machine {
class Machine;
}

namespace CLI {
class App;
}

namespace cli {

// Update modes: take the default from "DefaultQuickUpdate", or a full or a quick download.
inline constexpr int kUpdateDefault = -1;
inline constexpr int kUpdateFull = 0;
inline constexpr int kUpdateQuick = 1;

// Writes the installed firmware set into player 0's system area: a quick download keeps the FAT volume,
// a full one formats the media with the files. 0 when the player took the set, else 1.
int Update(machine::Machine& m, int mode, bool json);
// Prints the current and the upgrade versions of every file of the player's firmware set.
int Versions(machine::Machine& m, bool json);
// The factory's step for a new player: a full update, quietly. 0 when the player took the set; else 1 with
// the update's failure text in *message.
int Ship(machine::Machine& m, std::string* message);

// Adds "update" and "versions". Each boots the machine named with -m, does its work, shuts the machine down
// and ends the program: 0 done, 1 failed (with the program's message), 2 usage.
void AddUpdateCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
