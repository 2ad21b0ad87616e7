// player-drives and eject: the programs' drive finders and the release of a player's drive, on a booted
// machine, as the host programs run them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace machine {
class Machine;
}

namespace cli {

struct DiscoveryCommands {
    CLI::App* playerDrives = nullptr;
    CLI::App* eject = nullptr;
    std::string drive;
    bool releaseOnly = false;

    bool Parsed() const { return (playerDrives && *playerDrives) || (eject && *eject); }
};

void AddDiscoveryCommands(CLI::App& app, DiscoveryCommands* commands);
// Runs the one that was parsed.
int RunDiscoveryCommand(const DiscoveryCommands& commands, machine::Machine& m, bool json);

// Every finder the flavour's programs run, with what each found.
int PlayerDrives(machine::Machine& m, bool json);
// The flavour's release (and, unless releaseOnly, eject) of a drive ("E:" or "E"); exit 1 when it fails.
int Eject(machine::Machine& m, const std::string& drive, bool releaseOnly, bool json);

}  // namespace cli
