// The "files" commands: a person's file work on a machine's drives (list, put, get, remove, folders, the
// volume label and the free space), each made through the Win32 calls of the machine's desktop process, as
// the suite's programs make them.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// Adds "files" and its subcommands. Each one boots the machine named with -m, does its work, shuts the
// machine down (so what was written reaches the medium) and ends the program with 0, or 1 after printing
// the Win32 error text of the failure.
void AddFilesCommands(CLI::App& app, const std::string& machineDir, const bool& json);

// The system's message text of a Win32 error code, as FormatMessage gives it.
std::string Win32ErrorText(unsigned long error);

}  // namespace cli
