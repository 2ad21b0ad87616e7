// A whole simulated PC: OS flavour, registry, drives, programs, and later the kernel, the bus and the
// plugged players. The one place tests and front ends boot from.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Scheduler.h"
#include "Win32System.h"

namespace machine {

// What machine.json holds. Sections this version does not know are kept as they are.
struct MachineDescription {
    win32::OsFlavour os = win32::OsFlavour::WinXP;
    bool userIsAdmin = true;
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json ToJson() const;
    static bool FromJson(const nlohmann::json& j, MachineDescription* out, std::string* error);
};

class Machine {
public:
    // Creates a machine folder with its description (the folder may exist; an existing machine.json is
    // replaced).
    static bool Create(const std::filesystem::path& folder, const MachineDescription& description,
                       std::string* error);
    // Boots the machine in a folder (made with defaults when it has no machine.json yet).
    static std::unique_ptr<Machine> Boot(const std::filesystem::path& folder, std::string* error);

    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }
    const MachineDescription& Description() const { return description_; }
    sim::Scheduler& Scheduler() { return scheduler_; }
    win32::System& System() { return *system_; }

    // Runs code as a thread of the machine's own host process (the desktop the user acts from).
    template <class F>
    auto Call(F&& f) {
        sim::ThreadScope scope(scheduler_, "host", hostProcess_.get());
        return f();
    }

    // Starts a program by command line, as the shell would, and waits for it; false when it could not start.
    bool RunProgram(const std::string& commandLine, DWORD* exitCode, std::string* error);

    std::vector<std::string> DebugLog() const { return system_->DebugLog(); }

    // Writes registry.reg and machine.json.
    bool Save(std::string* error);
    // Saves, then ends every program and thread of the machine.
    bool Shutdown(std::string* error);

private:
    Machine(std::filesystem::path folder, MachineDescription description);

    std::filesystem::path folder_;
    MachineDescription description_;
    sim::Scheduler scheduler_;
    std::unique_ptr<win32::System> system_;
    std::shared_ptr<win32::Process> hostProcess_;
    bool down_ = false;
};

}  // namespace machine
