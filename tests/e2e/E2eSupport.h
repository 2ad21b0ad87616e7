// What the end-to-end tests and benchmarks share: scratch machine folders, flashes that boot, the
// formatter's run, and the FAT tools.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Machine.h"
#include "NandFlash.h"
#include "Player.h"
#include "PlayerTestSupport.h"

namespace e2e {

namespace fs = std::filesystem;

// A machine folder under the temp directory, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("vola-e2e-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

// Writes player0.nand into the folder: a flash of the size code whose boot area the player's ROM accepts, as
// a full update leaves it. Returns the settings' "flashImage" value.
inline std::string WriteBootableFlash(const fs::path& folder, uint32_t sizeCode) {
    auto flash = playertest::MakeFlash(sizeCode);
    if (!flash) return {};
    playertest::MakeBootable(*flash);
    std::string error;
    EXPECT_TRUE(flash->SaveImage(folder / "player0.nand", &error)) << error;
    return "player0.nand";
}

// Creates the machine (the suite installed) and boots it.
inline std::unique_ptr<machine::Machine> BootMachine(const fs::path& folder, win32::OsFlavour os,
                                                     const nlohmann::json& player) {
    machine::MachineDescription d;
    d.os = os;
    d.players = nlohmann::json::array({player});
    std::string error;
    if (!machine::Machine::Create(folder, d, &error)) {
        ADD_FAILURE() << "create: " << error;
        return nullptr;
    }
    auto m = machine::Machine::Boot(folder, &error);
    if (!m) ADD_FAILURE() << "boot: " << error;
    return m;
}

struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string Text() const {
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        return t;
    }
};

inline std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A shell command's exit code and what it printed.
struct CommandRun {
    int exitCode = -1;
    std::string out;
};

inline CommandRun RunShell(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline ToolRun RunTool(const std::string& command) {
    const CommandRun r = RunShell(command + " 2>&1");
    ToolRun run;
    run.exitCode = r.exitCode;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// A word for the shell, whatever it holds.
inline std::string ShellWord(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

#ifdef OLA440_PATH
// The command line as a person types it: its output with its errors, or without them when quiet.
inline CommandRun Ola440(const std::vector<std::string>& words, bool quietErrors = false) {
    std::string line = OLA440_PATH;
    for (const auto& w : words) line += " " + ShellWord(w);
    return RunShell(line + (quietErrors ? " 2>/dev/null" : " 2>&1"));
}
#endif

}  // namespace e2e

namespace e2e {

// The formatter's media recovery on player 0, with the programs' recovery-mode start-up check first:
// preparation, block scan, quick format and, unless quick, the data-area erase. Runs on the host process.
struct FormatOutcome {
    bool recoveryOk = false;
    bool opened = false;
    uint32_t sizeCode = 36;
    uint32_t lowBattery = 0;
    int status = -1;  // the first failing PROGRAM_MEDIA_STATUS, or PROGRAM_MEDIA_OK
    std::string failedStep;
};
// beforeWorker, when given, runs on the same thread right before the worker opens the driver.
FormatOutcome RunFormatter(machine::Machine& m, bool quick, const std::function<void()>& beforeWorker = {});

}  // namespace e2e
