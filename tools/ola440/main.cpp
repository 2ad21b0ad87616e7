// ola440: the command line a person uses to work with simulated PCs and their players.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Machine.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string machineDir;
    bool json = false;
};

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
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) drives.push_back(std::string(1, static_cast<char>('A' + i)) + ":");
    }
    j["drives"] = drives;
    j["players"] = m.Description().players;
    return j;
}

void PrintDescription(const nlohmann::json& j, bool json) {
    if (json) {
        std::cout << j.dump(2) << "\n";
        return;
    }
    static const std::map<std::string, std::string> names = {
        {"95", "Windows 95"}, {"98", "Windows 98"}, {"me", "Windows ME"}, {"2000", "Windows 2000"}, {"xp", "Windows XP"}};
    std::cout << "Machine " << j["folder"].get<std::string>() << "\n";
    std::cout << "  Operating system: " << names.at(j["os"].get<std::string>()) << "\n";
    std::cout << "  User rights:      " << (j["userIsAdmin"].get<bool>() ? "administrator" : "standard user") << "\n";
    std::cout << "  Drives:          ";
    for (auto& d : j["drives"]) std::cout << " " << d.get<std::string>();
    std::cout << "\n  Players:          " << (j["players"].empty() ? "none plugged in" : std::to_string(j["players"].size()))
              << "\n";
}

int MachineCreate(const std::string& dir, const std::string& os, bool standardUser, const Options& o) {
    machine::MachineDescription d;
    d.os = *win32::ParseOs(os);
    d.userIsAdmin = !standardUser;
    std::string error;
    if (!machine::Machine::Create(dir, d, &error)) return Fail(error);
    auto m = machine::Machine::Boot(dir, &error);
    if (!m) return Fail(error);
    PrintDescription(Describe(*m), o.json);
    if (!m->Shutdown(&error)) return Fail(error);
    return 0;
}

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

int Demo(std::string dir, const Options& o) {
    if (dir.empty()) {
        std::random_device rd;
        dir = (fs::temp_directory_path() / ("ola440-demo-" + std::to_string(rd() % 100000))).string();
    }
    if (!o.json) std::cout << "Creating a simulated PC in " << dir << "\n\n";
    std::string error;
    machine::MachineDescription d;
    if (!machine::Machine::Create(dir, d, &error)) return Fail(error);
    auto m = machine::Machine::Boot(dir, &error);
    if (!m) return Fail(error);
    PrintDescription(Describe(*m), o.json);
    if (!m->Shutdown(&error)) return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ola440: simulated PCs running the VRZ-OLA 440 host suite, and their players"};
    app.require_subcommand(1);
    app.fallthrough();  // -m and --json may follow the subcommand too
    Options o;
    app.add_option("-m,--machine", o.machineDir, "Folder of the machine to work on");
    app.add_flag("--json", o.json, "Print results as JSON for scripts");

    auto* machineCmd = app.add_subcommand("machine", "Create or inspect a machine");
    machineCmd->require_subcommand(1);
    std::string createDir, os = "xp";
    bool standardUser = false;
    auto* create = machineCmd->add_subcommand("create", "Create a machine folder");
    create->add_option("DIR", createDir, "Folder to create the machine in")->required();
    create->add_option("--os", os, "Operating system")->check(CLI::IsMember({"95", "98", "me", "2000", "xp"}));
    create->add_flag("--standard-user", standardUser, "The user has no administrator rights");
    auto* show = machineCmd->add_subcommand("show", "Print what a machine holds (with -m DIR)");

    std::string demoDir;
    auto* demo = app.add_subcommand("demo", "Run the demo on a new default machine");
    demo->add_option("DIR", demoDir, "Folder for the demo machine (default: a new temporary folder)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "ola440: " << e.what() << "\n" << "Run with --help for usage.\n";
        return 2;
    }
    if (*create) return MachineCreate(createDir, os, standardUser, o);
    if (*show) return MachineShow(o);
    if (*demo) return Demo(demoDir, o);
    return 2;
}
