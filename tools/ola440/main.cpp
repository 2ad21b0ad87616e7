// ola440: the command line a person uses to work with simulated PCs and their players.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "CaptureOption.h"
#include "CardCommands.h"
#include "DiscoveryCommands.h"
#include "FilesCommands.h"
#include "InstallCommands.h"
#include "StorageCommands.h"
#include "SweepCommand.h"
#include "FirmwareSet.h"
#include "FlashImage.h"
#include "ImageMap.h"
#include "Machine.h"
#include "MusicCommands.h"
#include "NandFlash.h"
#include "ExplorerCommands.h"
#include "PlayerCommands.h"
#include "PlayerSettings.h"
#include "RunCommand.h"
#include "FormatCommand.h"
#include "UpdateCommands.h"

namespace fs = std::filesystem;

namespace {

// The parse in main fills this, and the command functions read it. An empty machineDir means that
// -m was not given, which the image commands accept and the machine commands refuse.
struct Options {
    std::string machineDir;
    bool json = false;
};

// Returns 1 so that a caller can print and leave in one statement, "return Fail(...)". Wrong usage
// ends with 2 instead, and those places print their own message.
int Fail(const std::string& message) {
    std::cerr << "ola440: " << message << "\n";
    return 1;
}

// What a machine holds, as a person or a script reads it.
nlohmann::json Describe(machine::Machine& m) {
    nlohmann::json j;
    j["folder"] = fs::absolute(m.Folder()).string();
    j["os"] = win32::OsName(m.System().Os());
    j["userIsAdmin"] = m.System().userIsAdmin;
    nlohmann::json drives = nlohmann::json::array();
    DWORD mask = m.System().LogicalDrives();
    // Bit 0 of the mask is drive A and bit 25 is drive Z, so a mask of 0xC (bits 2 and 3) lists
    // "C:" and "D:".
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) drives.push_back(std::string(1, static_cast<char>('A' + i)) + ":");
    }
    j["drives"] = drives;
    j["players"] = m.Description().players;
    return j;
}

// Prints what Describe built, so both forms come from the same values. The text form reads
// "folder", "os", "userIsAdmin", "drives" and "players" by key; a key renamed in Describe has to
// be renamed here too.
void PrintDescription(const nlohmann::json& j, bool json) {
    if (json) {
        std::cout << j.dump(2) << "\n";
        return;
    }
    // The keys must cover every name that win32::OsName can put into "os": at() throws for a name
    // that is not in the table.
    static const std::map<std::string, std::string> names = {{"95", "Windows 95"},
                                                             {"98", "Windows 98"},
                                                             {"me", "Windows ME"},
                                                             {"2000", "Windows 2000"},
                                                             {"xp", "Windows XP"}};
    std::cout << "Machine " << j["folder"].get<std::string>() << "\n";
    std::cout << "  Operating system: " << names.at(j["os"].get<std::string>()) << "\n";
    std::cout << "  User rights:      " << (j["userIsAdmin"].get<bool>() ? "administrator" : "standard user")
              << "\n";
    std::cout << "  Drives:          ";
    for (auto& d : j["drives"]) std::cout << " " << d.get<std::string>();
    std::cout << "\n  Players:          "
              << (j["players"].empty() ? "none plugged in" : std::to_string(j["players"].size())) << "\n";
}

// The defaults serve twice: they stand for options left out of "machine create", and Demo uses
// them unchanged. Demo's first heading spells them out (64 MB, mass storage, chip 3410), so a new
// default needs new words there.
struct PlayerChoice {
    std::string kind = "msc";
    int chip = 3410;
    int sizeMb = 64;
    std::vector<uint32_t> badBlocks;
    bool batteryLow = false;
    bool shipped = false;  // firmware set written and volume formatted, as from the factory
};

// Nominal sizes: 8, 16, 32, 48, 64, then 80 to 512 in steps of 16.
std::optional<uint32_t> SizeCodeForMegabytes(int mb) {
    // 8 is the one size that is not a multiple of 16, so it is answered before the test below
    // would refuse it.
    if (mb == 8) return 3;
    if (mb < 16 || mb > 512 || mb % 16 != 0 || mb == 0) return std::nullopt;
    // The codes go up by one for each 16 MB: 16 gives 1 + 3 = 4, 64 gives 7, 80 gives 8 and 512
    // gives 35. A size such as 24 never gets here, since 24 % 16 is 8.
    return static_cast<uint32_t>(mb / 16 + 3);
}

// Builds the description of a machine with one player, creates the folder from it, then boots it
// once to describe the result and, if asked, to ship the player. A failure after Create leaves the
// folder on disk.
int MachineCreate(const std::string& dir, const std::string& os, bool standardUser, const PlayerChoice& pc,
                  const Options& o) {
    machine::MachineDescription d;
    // The name must be one that ParseOs knows, as the result is used without a test. The --os
    // option admits only its five names, and Demo passes "xp".
    d.os = *win32::ParseOs(os);
    d.userIsAdmin = !standardUser;
    player::PlayerSettings ps;
    ps.chip = static_cast<uint32_t>(pc.chip);
    ps.personality =
        pc.kind == "vendor" ? player::Personality::VendorProtocol : player::Personality::MassStorage;
    // "recovery" is not a personality of its own: it is a mass-storage player whose play key is
    // held.
    ps.playHeld = pc.kind == "recovery";
    // The size must already be a nominal one. The check on --size-mb runs this same function
    // during the parse, and the default of 64 has a code.
    ps.flash.sizeCode = *SizeCodeForMegabytes(pc.sizeMb);
    ps.flash.faults.factoryBadBlocks = pc.badBlocks;
    if (pc.batteryLow) ps.batteryLevel = 5;
    // Demo opens the image under this same name in the machine's folder, so the two places must
    // agree.
    ps.flashImage = "player0.nand";
    std::string error;
    // Checked before Create, so that a refused player ends the command before a machine is made.
    if (!player::ValidateSettings(ps, &error)) return Fail(error);
    d.players = nlohmann::json::array({player::PlayerSettingsToJson(ps)});
    // Only a warning: the machine is still created. It goes to stderr, which keeps the JSON on
    // stdout readable for a script.
    if (pc.kind == "vendor" && d.os != win32::OsFlavour::Win98 && d.os != win32::OsFlavour::Win95) {
        std::cerr << "ola440: warning: a vendor-protocol player on Windows " << os
                  << " cannot be reached by the library (it opens \"VOLA440r\"), as on the real system\n";
    }
    if (!machine::Machine::Create(dir, d, &error)) return Fail(error);
    auto m = machine::Machine::Boot(dir, &error);
    if (!m) return Fail(error);
    // The factory runs the suite's own full update on the new player.
    std::string shipError;
    // Ship is called only for --shipped, since the && stops at a false pc.shipped. Its message has
    // a string of its own because the Shutdown below may write to error, and the shipping failure
    // is the one to report.
    if (pc.shipped && cli::Ship(*m, &shipError) != 0) {
        m->Shutdown(&error);
        return Fail("the player could not be shipped: " + shipError);
    }
    // Taken while the machine still runs, because Describe asks the live system for its drives. It
    // is also printed before Shutdown, so a failure there gives exit code 1 after a complete
    // description.
    nlohmann::json description = Describe(*m);
    if (pc.shipped) description["shipped"] = true;
    PrintDescription(description, o.json);
    if (pc.shipped && !o.json) std::cout << "  Player 0 shipped: firmware set written, FAT volume formatted\n";
    if (!m->Shutdown(&error)) return Fail(error);
    return 0;
}

// Even a plain look boots the machine and shuts it down again, as the drives are known only to a
// running system. The test for machine.json gives a wrong folder a clear message before Boot is
// tried.
int MachineShow(const Options& o) {
    if (o.machineDir.empty()) return Fail("no machine given (use -m DIR)");
    if (!fs::exists(fs::path(o.machineDir) / "machine.json")) return Fail("no machine in " + o.machineDir);
    std::string error;
    auto m = machine::Machine::Boot(o.machineDir, &error);
    if (!m) return Fail(error);
    PrintDescription(Describe(*m), o.json);
    if (!m->Shutdown(&error)) return Fail(error);
    return 0;
}

int FirmwareCreate(const std::string& dir, int chip, const std::string& versionText, uint32_t kb,
                   const Options& o) {
    // The version arrives as text and is parsed here, not by the option, so a bad one is reported
    // here with the usage code 2. Failures to write the set give 1.
    auto version = firmware::ParseFirmwareVersion(versionText);
    if (!version) {
        std::cerr << "ola440: --version must be four numbers A.B.C.D, not \"" << versionText << "\"\n";
        return 2;
    }
    std::string error;
    if (!firmware::WriteFirmwareSet(dir, chip, *version, kb, &error)) return Fail(error);
    if (o.json) {
        std::cout << nlohmann::json({{"folder", dir}, {"chip", chip}, {"version", versionText}}).dump(2)
                  << "\n";
    } else {
        std::cout << "Firmware set " << versionText << " for chip " << chip << " written to " << dir << "\n";
    }
    return 0;
}

// Works on a bare image file. With -m it first reads the reserve from that machine and passes it
// on; without -m it passes a null pointer, and the map is made from the file alone.
int ImageInfo(const std::string& file, const Options& o) {
    std::string error;
    imagetools::ReserveInfo reserve{};
    bool fromMachine = !o.machineDir.empty();
    if (fromMachine && !imagetools::ReadMachineReserve(o.machineDir, &reserve, &error)) return Fail(error);
    imagetools::BlockMap map;
    if (!imagetools::ReadBlockMap(file, fromMachine ? &reserve : nullptr, &map, &error)) return Fail(error);
    std::cout << (o.json ? imagetools::BlockMapJson(map) : imagetools::BlockMapText(map));
    return 0;
}

int ImageExport(const std::string& file, const std::string& out, const Options& o) {
    std::string error;
    imagetools::ExportReport report;
    if (!imagetools::ExportVolume(file, out, &report, &error)) return Fail(error);
    std::cout << (o.json ? imagetools::ExportReportJson(report) : imagetools::ExportReportText(report));
    return 0;
}

// Draws the SVG and then reports how many blocks of each kind it holds. The reserve is handled as
// in ImageInfo: read from the machine with -m, else null.
int ImageMap(const std::string& file, const std::string& svg, const Options& o) {
    std::string error;
    imagetools::ReserveInfo reserve{};
    bool fromMachine = !o.machineDir.empty();
    if (fromMachine && !imagetools::ReadMachineReserve(o.machineDir, &reserve, &error)) return Fail(error);
    imagetools::FlashMapView view;
    if (!imagetools::WriteFlashMap(file, svg, fromMachine ? &reserve : nullptr, &view, &error)) return Fail(error);
    if (o.json) {
        nlohmann::json counts;
        // Both loops rely on the kinds being numbered from 0 to kMapKinds - 1, as k is both the
        // index into counts and the value cast to MapKind. The JSON object sorts its keys by name,
        // so only the text keeps the enum's order.
        for (size_t k = 0; k < imagetools::kMapKinds; ++k) {
            counts[imagetools::MapKindName(static_cast<imagetools::MapKind>(k))] = view.counts[k];
        }
        std::cout << nlohmann::json({{"image", file}, {"svg", svg}, {"blocks", counts}}).dump(2) << "\n";
    } else {
        std::cout << "Block map of " << file << " drawn to " << svg << ":";
        for (size_t k = 0; k < imagetools::kMapKinds; ++k) {
            std::cout << (k ? ", " : " ") << view.counts[k] << " "
                      << imagetools::MapKindName(static_cast<imagetools::MapKind>(k));
        }
        std::cout << "\n";
    }
    return 0;
}

// Boots the machine named with -m, runs a command on it and saves its state.
template <class F>
int WithMachine(const Options& o, F&& command) {
    if (o.machineDir.empty()) return Fail("no machine given (use -m DIR)");
    if (!fs::exists(fs::path(o.machineDir) / "machine.json")) return Fail("no machine in " + o.machineDir);
    std::string error;
    auto m = machine::Machine::Boot(o.machineDir, &error);
    if (!m) return Fail(error);
    // The result is held back until the machine is shut down, and Shutdown runs even when the
    // command failed. If Shutdown fails, its message is printed and 1 is returned in place of the
    // command's own code.
    int rc = command(*m);
    if (!m->Shutdown(&error)) return Fail(error);
    return rc;
}

// A host tool by name; fsck.fat lives in /usr/sbin, which a user's PATH may lack.
std::string HostToolPath(const std::string& tool) {
    // The first directory with an executable of that name wins. Otherwise the bare name goes back,
    // and posix_spawnp then looks for it along PATH.
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(dir) / tool;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return tool;
}

// Runs a checking tool of the host on a file the demo wrote; its output goes straight to the terminal.
int RunHostTool(std::vector<std::string> argv) {
    // argv is taken by value because its first word is replaced here. This has to come before the
    // pointers are collected, since they point into these strings and a later change could leave
    // them dangling.
    argv[0] = HostToolPath(argv[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument list for posix_spawnp must end with a null pointer.
    args.push_back(nullptr);
    // The child writes to the same stdout. Without the flushes, headings still held in our buffers
    // could come out after the tool's own lines when the output goes to a pipe or a file.
    std::cout.flush();
    std::fflush(stdout);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // An exit code from 0 to 255 is passed on as it is. -1 means that the tool was not started,
    // could not be waited for, or was ended by a signal, so callers can test for a negative value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text is only shown. Demo calls the functions directly, so a changed call needs its heading
// changed by hand.
void Step(const std::string& text) { std::cout << "\n==> " << text << "\n"; }

// The main job on a new default machine: a player that comes up in recovery mode is brought back,
// formatted and updated with the installed firmware set, and its volume is checked by tools that know FAT.
int Demo(std::string dir, const Options& o) {
    if (dir.empty()) {
        std::random_device rd;
        dir = (fs::temp_directory_path() / ("ola440-demo-" + std::to_string(rd() % 100000))).string();
    }
    // A copy of the options that points at the demo's folder, whatever -m said. It keeps the json
    // flag, so the create and image steps follow --json while the machine commands below are
    // passed false.
    Options quiet = o;
    quiet.machineDir = dir;
    Step("ola440 machine create " + dir + "   (Windows XP, a 64 MB mass-storage player with chip 3410)");
    PlayerChoice pc;
    // Each stage needs the one before it, so the first nonzero code ends the demo and is returned
    // as it is.
    if (int rc = MachineCreate(dir, "xp", false, pc, quiet)) return rc;
    Step("ola440 -m " + dir + " probe   (a factory-fresh flash: the player starts its boot ROM)");
    // Every WithMachine call is a boot and a shutdown of its own. What one step did to the player
    // reaches the next only through the state saved in the folder.
    if (int rc = WithMachine(quiet, [&](machine::Machine& m) { return cli::Probe(m, false); })) return rc;
    Step("ola440 -m " + dir + " format   (recovery download, block scan, FAT volume, data-area erase)");
    if (int rc = WithMachine(quiet, [&](machine::Machine& m) { return cli::FormatWithProgram(m, false); }))
        return rc;
    Step("ola440 -m " + dir +
         " update --full   (the firmware set of the install folder into the system area)");
    // The full mode is given outright, so that the quick-download box does not depend on the
    // updater's own default.
    if (int rc = WithMachine(quiet,
                             [&](machine::Machine& m) { return cli::Update(m, cli::kUpdateFull, false); })) {
        return rc;
    }
    Step("ola440 -m " + dir + " versions   (the player, power-cycled, boots what was written)");
    if (int rc = WithMachine(quiet, [&](machine::Machine& m) { return cli::Versions(m, false); })) return rc;
    std::string image = (fs::path(dir) / "player0.nand").string();
    Step("ola440 image info " + image + " -m " + dir);
    if (int rc = ImageInfo(image, quiet)) return rc;
    std::string disk = (fs::path(dir) / "volume.img").string();
    Step("ola440 image export " + image + " " + disk);
    if (int rc = ImageExport(image, disk, quiet)) return rc;
    std::string partition = (fs::path(dir) / "partition.img").string();
    // A second export of the same volume, cut to the partition alone: fsck.fat expects the boot
    // sector at the start of its file, which is not so in the whole disk image written above.
    imagetools::ExportOptions only;
    only.scope = imagetools::ExportScope::Partition;
    imagetools::ExportReport report;
    std::string error;
    if (!imagetools::ExportVolume(image, partition, &report, &error, only)) return Fail(error);
    Step("fsck.fat -n " + partition + "   (the boot sector carries no label by design)");
    // With -n the tool only reads. Its exit code is not passed on, so what it finds is seen in its
    // output and the demo goes on.
    int fsck = RunHostTool({"fsck.fat", "-n", partition});
    if (fsck < 0) std::cout << "fsck.fat is not installed; skipped\n";
    if (report.partition) {
        // mtools takes "file@@offset" for a volume that starts that many bytes into a file; an
        // offset of 16384 gives "volume.img@@16384". Here the whole disk image is used, so the
        // partition's place in it is needed.
        std::string at = disk + "@@" + std::to_string(report.partition->OffsetBytes());
        Step("mdir -i " + at + " ::");
        if (RunHostTool({"mdir", "-i", at, "::"}) < 0) std::cout << "mtools is not installed; skipped\n";
    }
    std::cout << "\nDemo machine left in " << dir << "\n";
    return 0;
}

}  // namespace

// Commands reach their work in two ways. Some only fill variables here and are chosen by the tests
// after the parse; others, such as "update" and "versions", do their work in callbacks during the
// parse and end the program there. A new command of the first kind needs both its options and a
// test below.
int main(int argc, char** argv) {
    CLI::App app{"ola440: simulated PCs running the VRZ-OLA 440 host suite, and their players"};
    app.require_subcommand(1);
    app.fallthrough();  // -m and --json may follow the subcommand too
    // Declared before the commands are added because several are handed o.machineDir and o.json
    // here and read them later, once the parse has filled them. It must therefore outlive the
    // parse.
    Options o;
    app.add_option("-m,--machine", o.machineDir, "Folder of the machine to work on");
    app.add_flag("--json", o.json, "Print results as JSON for scripts");
    // Started as soon as it is parsed: the commands that end the program from their own callbacks run
    // inside the parse, and a static capture is still closed when they exit.
    static std::unique_ptr<cli::Capture> capture;
    app.add_option_function<std::string>(
           "--capture",
           [](const std::string& file) {
               std::string error;
               capture = cli::Capture::Start(file, &error);
               // A callback cannot return from main, so a capture that did not start ends the
               // program here, before any command has run without it.
               if (!capture) std::exit(Fail(error));
           },
           "Write every USB transaction of the run to FILE.pcap (USBPcap)")
        ->trigger_on_parse();

    auto* machineCmd = app.add_subcommand("machine", "Create or inspect a machine");
    machineCmd->require_subcommand(1);
    std::string createDir, os = "xp";
    bool standardUser = false;
    auto* create = machineCmd->add_subcommand("create", "Create a machine folder");
    create->add_option("DIR", createDir, "Folder to create the machine in")->required();
    create->add_option("--os", os, "Operating system")
        ->check(CLI::IsMember({"95", "98", "me", "2000", "xp"}));
    create->add_flag("--standard-user", standardUser, "The user has no administrator rights");
    PlayerChoice pc;
    std::string badBlocks;
    create
        ->add_option("--player", pc.kind, "Player 0: vendor protocol, mass storage, or held in recovery mode")
        ->check(CLI::IsMember({"vendor", "msc", "recovery"}));
    create->add_option("--chip", pc.chip, "Chip revision of player 0")->check(CLI::IsMember({3400, 3410}));
    // A validator answers with an empty string to accept and with a message to refuse. std::stoi
    // throws both for text and for a number too large for an int, so either ends in "not a
    // number".
    create->add_option("--size-mb", pc.sizeMb, "Flash size: 8, 16, 32, 48, 64, then 80 to 512 in steps of 16")
        ->check([](const std::string& v) -> std::string {
            try {
                return SizeCodeForMegabytes(std::stoi(v)) ? "" : "not a nominal flash size: " + v;
            } catch (...) {
                return "not a number: " + v;
            }
        });
    // Kept as text here and split after the parse, where a bad item can be named in the message.
    create->add_option("--bad-blocks", badBlocks, "Factory bad blocks of player 0, e.g. 0,1,2,700");
    create->add_flag("--battery-low", pc.batteryLow, "Player 0's battery is too low to format or update");
    create->add_flag("--shipped", pc.shipped,
                     "Player 0 as it leaves the factory: the suite's full update writes its firmware set and "
                     "formats its volume");
    auto* show = machineCmd->add_subcommand("show", "Print what a machine holds (with -m DIR)");

    auto* firmwareCmd = app.add_subcommand("firmware", "Firmware sets");
    firmwareCmd->require_subcommand(1);
    // The default goes through text so that it takes the same path through ParseFirmwareVersion as
    // a version typed by the user.
    std::string fwDir, fwVersion = firmware::FormatFirmwareVersion(firmware::kDefaultFirmwareVersion);
    int fwChip = 3410;
    uint32_t fwKb = firmware::kDefaultFirmwareKiloBytes;
    auto* fwCreate = firmwareCmd->add_subcommand("create", "Write a complete firmware set for a chip");
    fwCreate->add_option("DIR", fwDir, "Folder to write the set into")->required();
    fwCreate->add_option("--chip", fwChip, "Chip revision")->required()->check(CLI::IsMember({3400, 3410}));
    fwCreate->add_option("--version", fwVersion, "Version words A.B.C.D");
    fwCreate->add_option("--kb", fwKb, "Size of the set's flash images in kilobytes");

    auto* imageCmd = app.add_subcommand("image", "Inspect and export flash images");
    imageCmd->require_subcommand(1);
    // Shared by the three image commands, of which one can be given per run. imageOut is the disk
    // image for "export" and the SVG file for "map".
    std::string imageFile, imageOut;
    auto* imageInfo = imageCmd->add_subcommand("info", "Print the block map of a flash image");
    imageInfo->add_option("FILE", imageFile, "Flash image (raw dump, 528-byte pages)")->required();
    auto* imageExport =
        imageCmd->add_subcommand("export", "Write the FAT volume of a flash image as a disk image");
    imageExport->add_option("FILE", imageFile, "Flash image")->required();
    imageExport->add_option("OUT", imageOut, "Disk image to write (sparse)")->required();
    auto* imageMap = imageCmd->add_subcommand("map", "Draw the flash's blocks as a grid");
    imageMap->add_option("FILE", imageFile, "Flash image")->required();
    imageMap->add_option("--svg", imageOut, "SVG file to write")->required();

    app.add_subcommand("probe", "Open player 0 and print what it reports (with -m DIR)");
    // Holds what the parse finds for these commands until it is asked below, so it has to live in
    // main and not in an inner block.
    cli::DiscoveryCommands discovery;
    cli::AddDiscoveryCommands(app, &discovery);

    cli::ExplorerCommands explorer(app);

    std::string demoDir;
    auto* demo = app.add_subcommand("demo", "Run the demo on a new default machine");
    demo->add_option("DIR", demoDir, "Folder for the demo machine (default: a new temporary folder)");
    cli::AddFilesCommands(app, o.machineDir, o.json);
    cli::AddMusicCommands(app, o.machineDir, o.json);
    cli::AddRunCommand(app, o.machineDir, o.json);
    cli::AddStorageCommands(app, o.machineDir, o.json);
    cli::AddCardCommands(app, o.machineDir, o.json);
    cli::AddFormatCommand(app, o.machineDir, o.json);
    cli::AddUpdateCommands(app, o.machineDir, o.json);
    cli::AddInstallCommands(app, o.machineDir, o.json);
    cli::AddSweepCommand(app, o.machineDir, o.json);

    try {
        // The two help exceptions derive from ParseError. Their handlers must stay above the
        // general one, or a request for help would be reported as an error with code 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "ola440: " << e.what() << "\n"
                  << "Run with --help for usage.\n";
        return 2;
    }
    if (*create) {
        // "0,1,2,700" gives four blocks and an absent option gives none. An empty item, as in
        // "1,,2", makes std::stoul throw and ends in the usage message.
        std::stringstream list(badBlocks);
        for (std::string item; std::getline(list, item, ',');) {
            try {
                size_t used = 0;
                unsigned long block = std::stoul(item, &used);
                // std::stoul stops quietly at the first character that is not a digit. For "12x"
                // it reads 2 of 3 characters, and the difference is what refuses the item.
                if (used != item.size()) throw std::invalid_argument(item);
                pc.badBlocks.push_back(static_cast<uint32_t>(block));
            } catch (...) {
                std::cerr << "ola440: --bad-blocks takes block numbers separated by commas, not \"" << item
                          << "\"\n";
                return 2;
            }
        }
        return MachineCreate(createDir, os, standardUser, pc, o);
    }
    if (app.got_subcommand("probe"))
        return WithMachine(o, [&](machine::Machine& m) { return cli::Probe(m, o.json); });
    if (*fwCreate) return FirmwareCreate(fwDir, fwChip, fwVersion, fwKb, o);
    if (*imageInfo) return ImageInfo(imageFile, o);
    if (*imageExport) return ImageExport(imageFile, imageOut, o);
    if (*imageMap) return ImageMap(imageFile, imageOut, o);
    if (*show) return MachineShow(o);
    if (discovery.Parsed()) return WithMachine(o, [&](machine::Machine& m) { return cli::RunDiscoveryCommand(discovery, m, o.json); });
    if (explorer.Chosen()) return WithMachine(o, [&](machine::Machine& m) { return explorer.Run(m, o.json); });
    if (*demo) return Demo(demoDir, o);
    return 2;
}
