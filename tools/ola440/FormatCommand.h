// "format": the player's formatter program run on the machine.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace machine {
class Machine;
}

namespace cli {

// Adds "format". It boots the machine named with -m, does its work, shuts the machine down and ends the
// program: 0 done, 1 failed (with the program's message), 2 usage.
void AddFormatCommand(CLI::App& app, const std::string& machineDir, const bool& json);

// "format" without options on a booted machine: the flavour's formatter on the page it opens itself.
int FormatWithProgram(machine::Machine& m, bool json);

}  // namespace cli
