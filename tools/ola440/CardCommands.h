// "card info": the memory card in player 0's slot as the library's card calls report it.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// Adds "card info". It boots the machine named with -m, asks the player through the library, shuts the
// machine down and ends the program: 0 done (a card or none), 1 failed (no communication), 2 usage.
void AddCardCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
