// "sweep": runs an operation on fresh copies of a machine, once per cut point, with the player's power cut
// at the N-th flash program or erase (or the player unplugged at the N-th bus transaction), plugs the
// player in again and checks what a user relies on. Ends ola440 with 0 when nothing was lost and every
// player came back, 1 otherwise, 2 for a usage error.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

void AddSweepCommand(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
