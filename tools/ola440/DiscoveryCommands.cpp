/*
 * Reports the drives that the programs' finders recognise and releases or ejects one of them.
 * PlayerDrives runs two finder families inside the machine, which add to one Discovery the drives
 * they found and the reasons why a way was not taken; printing happens after the call returns.
 * Eject parses the letter first, runs the release for the NT or 9x family inside the machine, and
 * gathers its messages from captured standard output and from the debug log. On failure the last
 * message becomes the verdict.
 */
#include "DiscoveryCommands.h"

#include <cctype>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CommandSupport.h"
#include "Machine.h"
#include "PlatformTests.h"
#include "PlayerDriveSlots.h"
#include "ScsiDriveAccess.h"
#include "StandardOutput.h"
#include "VolumeLock.h"

namespace cli {

namespace {

struct FoundDrive {
    char letter = 0;
    int device = 0;
    int media = 0;
    std::string finder;
    std::string programs;
    // Stays -1, and so out of the printed results, unless the ASPI finder found the drive.
    int hostAdapter = -1;
};

struct Discovery {
    std::vector<FoundDrive> drives;
    std::vector<std::string> notTaken;  // "FindPlayerDrivesByProductId: not administrator"
};

// The mass-storage programs' finder: the drive access object of the family, D to Z.
void RunMassStorageFinder(Discovery* d) {
    const bool nt = IsWindowsNT();
    std::unique_ptr<ScsiDriveAccess> access;
    if (nt) {
        // The finder opens each volume for reading and writing, which only an administrator may.
        if (!HasRawDiskAccess())
            d->notTaken.push_back("NtScsiDriveAccess: not administrator (no raw disk access)");
        access = std::make_unique<NtScsiDriveAccess>();
    } else {
        auto aspi = std::make_unique<AspiScsiDriveAccess>();
        if (!aspi->HasAspi()) d->notTaken.push_back("AspiScsiDriveAccess: no ASPI layer (WNASPI32.DLL)");
        access = std::move(aspi);
    }
    access->EnumeratePlayerDrives();
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const char name[] = {letter, 0};
        if (!access->IsPlayerDrive(name)) continue;
        BYTE entry[22];
        access->GetDriveEntry(letter, entry);
        int index = 0;
        for (int i = 0; i < access->Count(); ++i) {
            // The position in the finder's table, compared in upper case: with entries d and F,
            // drive F gets 1. Without a match it stays 0, and of several matches the last counts.
            if (std::toupper(access->Entry(i).letter) == letter) index = i;
        }
        FoundDrive f;
        f.letter = letter;
        f.device = index;
        f.media = 0;
        f.finder = nt ? "NtScsiDriveAccess" : "AspiScsiDriveAccess";
        f.programs = "mass-storage";
        if (!nt) f.hostAdapter = entry[1];
        d->drives.push_back(f);
    }
}

// The vendor-protocol programs' finder, chosen as they choose it.
void RunVendorFinder(Discovery* d) {
    PlayerDriveSlots slots;
    std::string finder;
    // One of three finders runs: by setup on 9x, by product id on NT with raw disk access, else by
    // registry. NT notes the finder passed over with its reason; 9x notes none.
    if (!IsWindowsNT()) {
        finder = "FindPlayerDrivesBySetup";
        FindPlayerDrivesBySetup(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount);
    } else if (HasRawDiskAccess()) {
        finder = "FindPlayerDrivesByProductId";
        d->notTaken.push_back("FindPlayerDrivesByRegistry: administrator (raw disk access)");
        FindPlayerDrivesByProductId(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount);
    } else {
        finder = "FindPlayerDrivesByRegistry";
        d->notTaken.push_back("FindPlayerDrivesByProductId: not administrator (no raw disk access)");
        FindPlayerDrivesByRegistry(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount);
    }
    for (int i = 0; i < kPlayerDriveSlotCount; ++i) {
        // A question mark is a slot without a drive. The loop goes on past it, so a drive behind a
        // gap is still listed.
        if (slots.drive[i][0] == '?') continue;
        FoundDrive f;
        f.letter = slots.drive[i][0];
        f.device = slots.device[i];
        f.media = slots.media[i];
        f.finder = finder;
        f.programs = "vendor-protocol";
        d->drives.push_back(f);
    }
}

bool ParseDriveLetter(const std::string& text, char* letter) {
    if (text.empty() || text.size() > 3 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    if (text.size() >= 2 && text[1] != ':') return false;
    if (text.size() == 3 && text[2] != '\\') return false;
    *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return true;
}

}  // namespace

// The parser writes into *c through the bound options, so c must outlive the parse.
void AddDiscoveryCommands(CLI::App& app, DiscoveryCommands* c) {
    c->playerDrives = app.add_subcommand(
        "player-drives", "List the player drives each of the programs' drive finders finds (with -m DIR)");
    c->eject = app.add_subcommand(
        "eject", "Release a player's drive and eject its medium as the programs do (with -m DIR)");
    c->eject->add_option("DRIVE", c->drive, "Drive letter, e.g. E:")->required();
    c->eject->add_flag("--release-only", c->releaseOnly,
                       "Only check that the volume is free and let go of it");
}

int RunDiscoveryCommand(const DiscoveryCommands& c, machine::Machine& m, bool json) {
    // A parsed subcommand converts to true. Whatever is not player-drives runs as eject, so
    // Parsed() has to hold before this call.
    if (*c.playerDrives) return PlayerDrives(m, json);
    return Eject(m, c.drive, c.releaseOnly, json);
}

int PlayerDrives(machine::Machine& m, bool json) {
    Discovery d = m.Call([] {
        Discovery found;
        RunMassStorageFinder(&found);
        RunVendorFinder(&found);
        return found;
    });
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        // A drive found by both families appears twice, told apart by finder and programs.
        for (const auto& f : d.drives) {
            nlohmann::json j = {{"letter", std::string(1, f.letter) + ":"},
                                {"device", f.device},
                                {"media", f.media},
                                {"finder", f.finder},
                                {"programs", f.programs},
                                {"notTaken", d.notTaken}};
            if (f.hostAdapter >= 0) j["hostAdapter"] = f.hostAdapter;
            list.push_back(j);
        }
        std::cout << list.dump(2) << "\n";
        // An empty list has no object to carry the reasons, so they go to stderr and stdout stays
        // plain JSON.
        if (d.drives.empty()) {
            for (const auto& n : d.notTaken) std::cerr << "ola440: not taken: " << n << "\n";
        }
        return 0;
    }
    if (d.drives.empty()) std::cout << "No player drive found\n";
    for (const auto& f : d.drives) {
        std::cout << f.letter << ":  device " << f.device << "  media " << f.media << "  found by "
                  << f.finder << " (" << f.programs << " programs)";
        if (f.hostAdapter >= 0) std::cout << "  host adapter " << f.hostAdapter;
        std::cout << "\n";
    }
    for (const auto& n : d.notTaken) std::cout << "Not taken: " << n << "\n";
    return 0;
}

int Eject(machine::Machine& m, const std::string& drive, bool releaseOnly, bool json) {
    char letter = 0;
    if (!ParseDriveLetter(drive, &letter)) {
        std::cerr << "ola440: eject takes a drive letter such as E:, not \"" << drive << "\"\n";
        return 2;
    }
    // Marks the end of the log, so that messages from earlier calls are not taken for this one's.
    size_t logStart = m.DebugLog().size();
    bool nt = false;
    std::string printed;
    BOOL released = m.Call([&] {
        nt = IsWindowsNT();
        // Takes away earlier output, so that the second take returns what the release printed.
        TakeStandardOutput();
        BOOL ok = nt ? EjectVolumeNt(letter, !releaseOnly) : EjectVolume9x(letter, !releaseOnly);
        printed = TakeStandardOutput();
        return ok;
    });
    // The Part's texts: EjectVolumeNt prints them, EjectVolume9x writes them to the debugger channel.
    std::vector<std::string> messages;
    auto keep = [&](std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) messages.push_back(line);
    };
    // Splits at line ends: for A, newline, B the first round keeps A and moves on to index 2; the
    // second finds no newline, keeps B and ends the loop.
    for (size_t start = 0; start < printed.size();) {
        size_t end = printed.find('\n', start);
        keep(printed.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
        start = end == std::string::npos ? printed.size() : end + 1;
    }
    std::vector<std::string> log = m.DebugLog();
    for (size_t i = logStart; i < log.size(); ++i) {
        for (const char* text : {"Volume is in use by another application",
                                 "Could not unlock media from drive", "Could not eject media from drive"}) {
            // rfind from position 0 is a starts-with test, so a line with more after the text
            // still matches and is kept whole.
            if (log[i].rfind(text, 0) == 0) keep(log[i]);
        }
    }
    std::string name = std::string(1, letter) + ":";
    std::string text;
    if (released) {
        text = name + (releaseOnly ? " released" : " released and ejected");
    } else if (!messages.empty()) {
        text = messages.back();
    } else {
        text = "Volume is in use by another application";
    }
    // The last message is left out here because Verdict prints it as the failure line.
    if (!json && !released) {
        for (size_t i = 0; i + 1 < messages.size(); ++i) std::cerr << messages[i] << "\n";
    }
    return Verdict(released != FALSE, text, json,
                   {{"drive", name},
                    {"eject", !releaseOnly},
                    {"function", nt ? "EjectVolumeNt" : "EjectVolume9x"},
                    {"messages", messages}});
}

}  // namespace cli
