// "drives" and "sectors": the machine's drives as the system sees them, and a volume's raw sectors through
// "\\.\X:", made with the Win32 calls of the machine's desktop process as a Windows tool makes them.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// Adds "drives" and "sectors read|write". Each boots the machine named with -m, does its work, shuts the
// machine down and ends the program: 0 done, 1 failed (with the system's error text), 2 usage.
void AddStorageCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
