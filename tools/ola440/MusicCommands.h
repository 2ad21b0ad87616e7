// The "music" commands: the player's music as a jukebox program sees it, through the kvjuke plug-in loaded
// by the jukebox host stand-in (list, copy with tags, delete, folders, format).
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// Adds "music" and its subcommands. Each boots the machine named with -m, loads the plug-in in a jukebox
// process, does its work through the plug-in's slots, shuts the machine down and ends the program with 0,
// or 1 with the plug-in's result.
void AddMusicCommands(CLI::App& app, const std::string& machineDir, const bool& json);

}  // namespace cli
