// "install" and "uninstall": the product's setup program run on the machine (after planting the remnants of
// earlier player products, when asked), and the Start menu's uninstaller, each reporting its own verdict.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// Adds "install [--legacy N]..." and "uninstall". Each boots the machine named with -m, runs the program,
// shuts the machine down and ends ola440: 0 done, 1 failed (with the program's message), 2 usage.
void AddInstallCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
