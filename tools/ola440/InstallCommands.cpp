/*
 * Adds two commands that run the product's setup program and its uninstaller on a booted machine
 * and report what each run changed. Both take a Snapshot before the program starts and another
 * after it ends, and AllChanges turns the two into lists of added and removed entries. The setup
 * program's own lines come from the debugger log, read from the length the log had at the start.
 * Uninstall has more to wait for, because the program it starts hands the work to a second
 * process, whose end it learns through an exit hook. Both functions end in a Verdict that carries
 * the collected details.
 */
#include "InstallCommands.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "FirmwareSet.h"
#include "Headless.h"
#include "InstalledSuite.h"
#include "Kernel.h"
#include "LegacyPlayers.h"
#include "Machine.h"
#include "Registry.h"
#include "Setup.h"

namespace cli {

namespace {

// Simulated time on the machine's scheduler. It limits the wait for setup after the uninstaller
// has ended, not the uninstaller's own run.
constexpr sim::VTime kLongestSetup = sim::Seconds(600);

// The registry as .reg text, one "[key]" or "key: value" line each, so that two states compare line by line.
std::set<std::string> RegistryLines(machine::Machine& m) {
    std::set<std::string> lines;
    std::string key;
    const std::string text = m.System().Registry().ToRegText();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line break takes the rest of the text and moves "at" to the end,
        // which stops the loop.
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A long value goes on over lines that end with a backslash.
        while (!line.empty() && line.back() == '\\' && at < text.size()) {
            // The backslash and the next line's indent are dropped, so "01,\" followed by "  02"
            // becomes "01,02". Moving "at" here keeps the outer loop from reading the continuation
            // as a line of its own.
            line.pop_back();
            size_t next = text.find('\n', at);
            std::string more = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next == std::string::npos ? text.size() : next + 1;
            if (!more.empty() && more.back() == '\r') more.pop_back();
            // A continuation that is empty or all spaces has no first non-space character. It is
            // then taken from 0, because substr with npos would throw.
            line += more.substr(
                more.find_first_not_of(' ') == std::string::npos ? 0 : more.find_first_not_of(' '));
        }
        // Blank lines and the heading of the .reg text belong to no key, so they stay out of the
        // comparison.
        if (line.empty() || line.rfind("Windows Registry", 0) == 0 || line.rfind("REGEDIT", 0) == 0) continue;
        if (line.front() == '[') {
            // The key is stored without its brackets and also stands as an entry of its own, so a
            // key that has no values still shows up when it is added or removed.
            key = line.substr(1, line.size() - 2);
            lines.insert(key);
        } else {
            // The key goes in front of each value. Without it, equal value lines under two keys
            // would become one entry of the set, and a change to one of them would be lost.
            lines.insert(key + ": " + line);
        }
    }
    return lines;
}

// Files below a folder of the machine, by their machine paths.
std::set<std::string> Files(machine::Machine& m, const std::string& folder) {
    // Walks the tree by recursion. Only files are entered, so a new empty folder does not appear
    // in a comparison, and a folder that cannot be listed gives an empty set.
    std::set<std::string> files;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return files;
    std::vector<std::string> folders;
    do {
        std::string name = found.cFileName;
        // These two entries stand for the folder itself and its parent; following them would make
        // the recursion endless.
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            folders.push_back(folder + "\\" + name);
        } else {
            files.insert(folder + "\\" + name);
        }
    } while (FindNextFileA(find, &found));
    // Subfolders are visited only after this handle is closed, so the recursion holds no search
    // open at the outer levels.
    FindClose(find);
    for (const std::string& f : folders) files.merge(Files(m, f));
    return files;
}

std::string WindowsFolder() {
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, sizeof folder);
    return folder;
}

// The state of a machine at one moment, as four sets of plain strings so that one comparison
// serves them all. When the Windows folder is on C:, a new INF file shows up under both infStore
// and files.
struct State {
    std::set<std::string> registry;
    std::set<std::string> infStore;
    std::set<std::string> services;
    std::set<std::string> files;
};

State Snapshot(machine::Machine& m) {
    State s;
    s.registry = RegistryLines(m);
    s.infStore = Files(m, WindowsFolder() + "\\INF");
    auto& reg = m.System().Registry();
    if (auto services = reg.Open(win32::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services")) {
        for (const std::string& name : reg.SubKeyNames(services)) {
            auto flag = reg.GetDword(win32::RegistryRoot::LocalMachine,
                                     "SYSTEM\\CurrentControlSet\\Services\\" + name, "DeleteFlag");
            // A service that is marked for deletion can keep its key for a while. The added text
            // makes it a different entry, so the comparison shows the plain name as removed and
            // the marked one as added, instead of no change.
            s.services.insert(flag && *flag ? name + " (marked for deletion)" : name);
        }
    }
    s.files = Files(m, "C:");
    return s;
}

// Compares by whole entry: {A, B} before and {B, C} after give added [C] and removed [A]. A
// registry value that got new data therefore appears twice, with its old line under removed and
// its new line under added.
nlohmann::json Changes(const std::set<std::string>& before, const std::set<std::string>& after) {
    nlohmann::json added = nlohmann::json::array(), removed = nlohmann::json::array();
    for (const auto& l : after) {
        if (!before.count(l)) added.push_back(l);
    }
    for (const auto& l : before) {
        if (!after.count(l)) removed.push_back(l);
    }
    return {{"added", added}, {"removed", removed}};
}

// PrintChanges looks these four names up in a const object, where a missing key is not allowed, so
// a name changed here must change there too.
nlohmann::json AllChanges(const State& before, const State& after) {
    return {{"registry", Changes(before.registry, after.registry)},
            {"services", Changes(before.services, after.services)},
            {"infStore", Changes(before.infStore, after.infStore)},
            {"files", Changes(before.files, after.files)}};
}

void PrintChanges(const nlohmann::json& changes) {
    for (const char* what : {"registry", "services", "infStore", "files"}) {
        const auto& c = changes[what];
        if (c["added"].empty() && c["removed"].empty()) continue;
        std::cout << what << ":\n";
        for (const auto& l : c["removed"]) std::cout << "  - " << l.get<std::string>() << "\n";
        for (const auto& l : c["added"]) std::cout << "  + " << l.get<std::string>() << "\n";
    }
}

// The setup program's lines on the debugger channel since a point of the log.
nlohmann::json SetupLines(machine::Machine& m, size_t from) {
    // "from" is the log's length before the program started, which leaves out lines of earlier
    // runs.
    nlohmann::json lines = nlohmann::json::array();
    auto log = m.DebugLog();
    for (size_t i = from; i < log.size(); ++i) {
        std::string line = log[i];
        if (line.rfind("setup: ", 0) != 0) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Cuts the seven characters of "setup: ", so "setup: failed" becomes "failed", the form
        // that LastLine looks for.
        lines.push_back(line.substr(7));
    }
    return lines;
}

// Finds the reason for a failure by going backwards past lines that say only "failed": ["no
// space", "failed"] gives "no space". No lines, or nothing but "failed", gives the fallback text.
std::string LastLine(const nlohmann::json& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->get<std::string>() != "failed") return it->get<std::string>();
    }
    return "no reason given";
}

int Install(machine::Machine& m, const std::vector<size_t>& legacy, bool json) {
    nlohmann::json planted = nlohmann::json::array();
    for (size_t row : legacy) {
        machine::LegacyRemnants remnants;
        std::string error;
        // The first row that cannot be planted ends the command before setup is started.
        if (!machine::PlantLegacyPlayer(m.System(), row, &remnants, &error))
            return Verdict(false, error, json);
        planted.push_back({{"row", row}, {"product", kvinstall::LegacyDisplayName(row)}});
        if (!json)
            std::cout << "planted legacy row " << row << ": " << kvinstall::LegacyDisplayName(row) << "\n";
    }
    // Taken after the planting, so the remnants count as part of the starting state, and what
    // setup clears away of them is listed as removed.
    const State before = Snapshot(m);
    const size_t logStart = m.DebugLog().size();
    std::string media, error;
    if (!machine::PlaceSetupMedia(firmware::kDefaultFirmwareVersion, firmware::kDefaultFirmwareKiloBytes,
                                  &media, &error))
        return Verdict(false, error, json);
    DWORD exitCode = 0;
    const std::string command = "\"" + media + "\\" + setup::kSetupFileName + "\" /install";
    bool ran = machine::RunAndWait(command, &exitCode, &error);
    // The media are taken away before the second snapshot, so that they don't count as setup's
    // changes, and before the check of "ran", so that a failed start removes them too.
    machine::RemoveSetupMedia(media);
    if (!ran) return Verdict(false, error, json);
    const nlohmann::json lines = SetupLines(m, logStart);
    const nlohmann::json changes = AllChanges(before, Snapshot(m));
    if (!json) {
        for (const auto& l : lines) std::cout << l.get<std::string>() << "\n";
        PrintChanges(changes);
    }
    nlohmann::json extra = {
        {"legacy", planted}, {"exitCode", exitCode}, {"setup", lines}, {"changes", changes}};
    // The exit code is judged only after the changes have been gathered and printed, so a failed
    // setup still shows how far it got.
    if (exitCode != setup::kSetupDone)
        return Verdict(false,
                       "setup failed with exit code " + std::to_string(exitCode) + ": " + LastLine(lines),
                       json, extra);
    return Verdict(true, "setup installed " + std::string(setup::kProductName), json, extra);
}

int Uninstall(machine::Machine& m, bool json) {
    const std::string program =
        setup::StartMenuFolder(WindowsFolder(), m.System().IsNt()) + "\\" + setup::kUninstallerFileName;
    if (GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES)
        return Verdict(
            false, "the Start menu has no " + std::string(setup::kUninstallerFileName) + " (" + program + ")",
            json);
    // The uninstaller hands over to setup and ends; setup's own end is what finishes the removal.
    struct SetupEnd {
        bool ended = false;
        DWORD exitCode = 0;
    };
    // Held by a shared pointer because the hook is handed to the system and keeps its own copy,
    // which stays valid after this function returns. The hook is added before the uninstaller
    // starts, so setup's end cannot be missed however early it comes.
    auto setupEnd = std::make_shared<SetupEnd>();
    m.System().AddProcessExitHook([setupEnd](win32::Process& p) {
        const std::string& image = p.ImagePath();
        // For a path without a backslash, npos + 1 is 0 and the whole string is the name.
        const std::string name = image.substr(image.find_last_of('\\') + 1);
        if (win32::ToLower(name) == win32::ToLower(setup::kSetupFileName)) {
            setupEnd->ended = true;
            setupEnd->exitCode = p.ExitCode();
        }
    });
    const State before = Snapshot(m);
    const size_t logStart = m.DebugLog().size();
    std::string line = "\"" + program + "\"";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        return Verdict(false, "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")",
                       json);
    CloseHandle(pi.hThread);
    ui::Desktop desktop(m.System());
    nlohmann::json boxes = nlohmann::json::array();
    std::set<HWND> answered;
    DWORD exitCode = STILL_ACTIVE;
    for (;;) {
        GetExitCodeProcess(pi.hProcess, &exitCode);
        if (exitCode != STILL_ACTIVE) break;
        for (HWND box : desktop.MessageBoxes(pi.dwProcessId)) {
            // A box can still be listed on the next round, 50 ms later. Insert reports whether it
            // is new, so each box is recorded and answered once.
            if (!answered.insert(box).second) continue;
            const std::string caption = desktop.Title(box);
            const std::string text = desktop.State(desktop.Control(box, 0xFFFF)).text;
            // Caption and text are read before the answer, because the answer may close the box.
            boxes.push_back({{"caption", caption}, {"text", text}});
            if (!json) std::cout << "message box \"" << caption << "\": \"" << text << "\"\n";
            desktop.Answer(box, IDOK);
        }
        m.Scheduler().Sleep(sim::Milliseconds(50));
    }
    CloseHandle(pi.hProcess);
    if (!json) std::cout << "Uninstaller.exe exit code " << exitCode << "\n";
    nlohmann::json extra = {{"exitCode", exitCode}, {"messageBoxes", boxes}};
    // When the uninstaller itself fails, the function returns without waiting for setup or
    // comparing states. The text of the last message box serves as the reason, if there was one.
    if (exitCode != 0) {
        const std::string message = boxes.empty()
                                        ? "Uninstaller.exe ended with exit code " + std::to_string(exitCode)
                                        : boxes.back()["text"].get<std::string>();
        return Verdict(false, message, json, extra);
    }
    const sim::VTime deadline = m.Scheduler().Now() + kLongestSetup;
    while (!setupEnd->ended && m.Scheduler().Now() < deadline) m.Scheduler().Sleep(sim::Milliseconds(100));
    // Device work may go on after setup has ended; the second snapshot waits for it so that it
    // shows the final state.
    m.Kernel().WaitForPnpIdle();
    const nlohmann::json lines = SetupLines(m, logStart);
    const nlohmann::json changes = AllChanges(before, Snapshot(m));
    if (!json) {
        for (const auto& l : lines) std::cout << l.get<std::string>() << "\n";
        PrintChanges(changes);
    }
    extra["setup"] = lines;
    extra["setupExitCode"] = setupEnd->exitCode;
    extra["changes"] = changes;
    // Checked before the exit code, which still has its initial 0 when setup has not ended and so
    // says nothing.
    if (!setupEnd->ended) return Verdict(false, "setup did not end", json, extra);
    if (setupEnd->exitCode != setup::kSetupDone)
        return Verdict(
            false,
            "setup failed with exit code " + std::to_string(setupEnd->exitCode) + ": " + LastLine(lines),
            json, extra);
    return Verdict(true, "setup removed " + std::string(setup::kProductName), json, extra);
}

}  // namespace

void AddInstallCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    // The callbacks run during parsing, after this function has returned, so the list lives on the
    // heap. The addresses of machineDir and json are kept for the same reason: they are read only
    // after the options have been parsed, and the caller must keep both alive until then.
    auto legacy = std::make_shared<std::vector<size_t>>();
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    auto* install = app.add_subcommand(
        "install", "Run the product's setup program on the machine and show what it changed (with -m DIR)");
    install
        ->add_option("--legacy", *legacy,
                     "First plant what the installer of this legacy table row left (0 to " +
                         std::to_string(kvinstall::kLegacyPlayerCount - 1) + "; may be repeated)")
        ->check(CLI::Range(static_cast<size_t>(0), kvinstall::kLegacyPlayerCount - 1));
    install->callback([=] {
        RunOnMachine(*dir, *asJson, [&](machine::Machine& m) { return Install(m, *legacy, *asJson); });
    });
    auto* uninstall = app.add_subcommand(
        "uninstall",
        "Run the Start menu's Uninstaller.exe and show its exit code and message box (with -m DIR)");
    uninstall->callback(
        [=] { RunOnMachine(*dir, *asJson, [&](machine::Machine& m) { return Uninstall(m, *asJson); }); });
}

}  // namespace cli
