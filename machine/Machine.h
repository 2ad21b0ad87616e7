// A whole simulated PC: OS flavour, registry, drives, programs, and later the kernel, the bus and the
// plugged players. The one place tests and front ends boot from.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Scheduler.h"
#include "Win32System.h"

namespace nt {
class Kernel;
}
namespace usb {
class Bus;
}
namespace player {
class Player;
}
struct _DEVICE_OBJECT;

namespace machine {

// What machine.json holds. Sections this version does not know are kept as they are.
struct MachineDescription {
    win32::OsFlavour os = win32::OsFlavour::WinXP;
    bool userIsAdmin = true;
    // The plugged players, each in the player settings' JSON form; a relative "flashImage" is taken
    // from the machine's folder.
    nlohmann::json players = nlohmann::json::array();
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json ToJson() const;
    static bool FromJson(const nlohmann::json& j, MachineDescription* out, std::string* error);
};

class Machine;

// What a boot can be asked for beyond the description.
struct BootOptions {
    // Called with the bus before any player is plugged: a capture sees every transaction of the boot.
    std::function<void(usb::Bus&)> busReady;
    // Called once the drives are flushed and the flashes saved, before the machine's threads end: the last
    // look at the players (a sweep reads their flash counters here).
    std::function<void(Machine&)> shuttingDown;
};

class Machine {
  public:
    // Creates a machine folder with its description (the folder may exist; an existing machine.json is
    // replaced) and, unless told not to, the suite installed as its setup program leaves it.
    static bool Create(const std::filesystem::path& folder, const MachineDescription& description,
                       std::string* error, bool installSuite = true);
    // Boots the machine in a folder (made with defaults when it has no machine.json yet).
    static std::unique_ptr<Machine> Boot(const std::filesystem::path& folder, std::string* error);
    static std::unique_ptr<Machine> Boot(const std::filesystem::path& folder, std::string* error,
                                         const BootOptions& options);
    // What every boot of this host process gets when it is not told otherwise (a capture of a whole run).
    static void SetDefaultBootOptions(BootOptions options);

    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }
    const MachineDescription& Description() const { return description_; }
    sim::Scheduler& Scheduler() { return scheduler_; }
    win32::System& System() { return *system_; }
    nt::Kernel& Kernel() { return *kernel_; }
    usb::Bus& Bus() { return *bus_; }

    // The players of the description, in its order; null where one is unplugged.
    size_t PlayerCount() const { return players_.size(); }
    player::Player* Player(size_t index) const;
    // The bus port a plugged player is on (the hub reports it as the device's address); -1 when unplugged.
    int PlayerPort(size_t index) const { return index < players_.size() ? players_[index].port : -1; }
    // Plugs a player in again (power returns), or pulls it out; both wait until PnP has settled.
    bool PlugPlayer(size_t index, std::string* error);
    void UnplugPlayer(size_t index);
    // Lets virtual time pass and then waits for the PnP manager to finish what it was given.
    void Settle(sim::VTime time = sim::Milliseconds(50));

    // Runs code as a thread of the machine's own host process (the desktop the user acts from).
    template <class F>
    auto Call(F&& f) {
        sim::ThreadScope scope(scheduler_, "host", hostProcess_.get());
        return f();
    }

    // Runs code as a program started from the desktop: the main thread of a new process (its own globals,
    // as every start of a program has), which ends when the code returns.
    template <class F>
    auto CallInNewProcess(const std::string& imageName, F&& f) {
        auto process = system_->CreateHostProcess(imageName);
        auto result = [&] {
            sim::ThreadScope scope(scheduler_, imageName, process.get());
            return f();
        }();
        Call([&] { system_->EndHostProcess(*process, 0); });
        return result;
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
    bool Start(std::string* error, const BootOptions& options = {});

    struct PluggedPlayer {
        std::shared_ptr<player::Player> device;
        int port = -1;
    };

    std::filesystem::path folder_;
    MachineDescription description_;
    sim::Scheduler scheduler_;
    std::unique_ptr<win32::System> system_;
    std::unique_ptr<nt::Kernel> kernel_;
    std::unique_ptr<usb::Bus> bus_;
    _DEVICE_OBJECT* controller_ = nullptr;
    std::vector<PluggedPlayer> players_;
    std::shared_ptr<win32::Process> hostProcess_;
    bool down_ = false;
    std::function<void(Machine&)> shuttingDown_;
};

}  // namespace machine
