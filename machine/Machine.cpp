/*
 * Builds a simulated Windows PC from a host folder and keeps its state there: machine.json,
 * registry.reg, the c folder behind drive C: and, by default, the players' flash images. Boot
 * reads the description and registry around the constructor, which sets up the system and its host
 * process; Start then adds the kernel, USB bus, drivers and shell modules and plugs in the
 * players. Work inside the machine goes through Call, and Settle lets plug-and-play activity
 * finish. Shutdown writes the state back through Save before it takes the parts down.
 */
#include "Machine.h"

#include <fstream>

#include "FileSystem.h"
#include "FileSystems.h"
#include "GolxhookSetup.h"
#include "kvjuke.h"
#include "InstallParams.h"
#include "InstalledSuite.h"
#include "Kernel.h"
#include "KvScsi.h"
#include "KvUsbDrivers.h"
#include "Player.h"
#include "PlayerSettings.h"
#include "Registry.h"
#include "ShellModules.h"
#include "StorageStack.h"
#include "Setup.h"
#include "SuitePrograms.h"
#include "UsbBus.h"
#include "UsbHub.h"
#include "Win9xDiskServices.h"
#include "winsvc.h"

namespace machine {

namespace fs = std::filesystem;

// Starts from the keys this code does not know, so they survive a load and save, and the known
// fields overwrite any of the same name.
nlohmann::json MachineDescription::ToJson() const {
    nlohmann::json j = extra;
    j["os"] = win32::OsName(os);
    j["userIsAdmin"] = userIsAdmin;
    j["players"] = players;
    return j;
}

// Missing keys keep their defaults. *out is assigned only after the last check, so a refused
// description leaves it as it was.
bool MachineDescription::FromJson(const nlohmann::json& j, MachineDescription* out, std::string* error) {
    if (!j.is_object()) {
        *error = "machine.json: not a JSON object";
        return false;
    }
    MachineDescription d;
    if (j.contains("os")) {
        // A value that is not a string becomes nullopt, the same as an unknown name; calling get
        // on it would throw.
        auto os = j["os"].is_string() ? win32::ParseOs(j["os"].get<std::string>()) : std::nullopt;
        if (!os) {
            *error = "machine.json: \"os\" must be one of 95, 98, me, 2000, xp";
            return false;
        }
        d.os = *os;
    }
    if (j.contains("userIsAdmin")) {
        if (!j["userIsAdmin"].is_boolean()) {
            *error = "machine.json: \"userIsAdmin\" must be true or false";
            return false;
        }
        d.userIsAdmin = j["userIsAdmin"].get<bool>();
    }
    if (j.contains("players")) {
        if (!j["players"].is_array()) {
            *error = "machine.json: \"players\" must be a list";
            return false;
        }
        for (size_t i = 0; i < j["players"].size(); ++i) {
            std::string why;
            // Only the check matters here. The JSON itself is kept, and Start parses it again to
            // build the players.
            if (!player::PlayerSettingsFromJson(j["players"][i], &why)) {
                *error = "machine.json: player " + std::to_string(i) + ": " + why;
                return false;
            }
        }
        d.players = j["players"];
    }
    // Keeps the input less the three keys ToJson writes itself, so that settings such as
    // "aspiLayer" stay available to Start.
    d.extra = j;
    d.extra.erase("os");
    d.extra.erase("userIsAdmin");
    d.extra.erase("players");
    *out = std::move(d);
    return true;
}

// With installSuite the new machine is booted once, set up and shut down again. Boot passes false
// when it creates a missing machine.json, so the two do not call each other endlessly.
bool Machine::Create(const fs::path& folder, const MachineDescription& description, std::string* error,
                     bool installSuite) {
    std::error_code ec;
    fs::create_directories(folder / "c", ec);
    if (ec) {
        *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    std::ofstream out(folder / "machine.json");
    out << description.ToJson().dump(2) << "\n";
    if (!out) {
        *error = "cannot write " + (folder / "machine.json").string();
        return false;
    }
    // Closed so that the buffered text is written out before Boot opens the same file.
    out.close();
    if (!installSuite) return true;
    auto m = Boot(folder, error);
    if (!m) return false;
    bool installed = m->Call([&] { return InstallSuite(m->System(), InstallOptions{}, error); });
    // Kept apart so that a shutdown error cannot replace the reason an installation failed; it is
    // passed on only when the installation went well.
    std::string shutdownError;
    if (!m->Shutdown(&shutdownError) && installed) {
        *error = shutdownError;
        return false;
    }
    return installed;
}

namespace {
// Created on first use and shared by the whole process; it serves the Boot overload that takes no
// options.
BootOptions& DefaultBootOptions() {
    static BootOptions options;
    return options;
}
}  // namespace

void Machine::SetDefaultBootOptions(BootOptions options) { DefaultBootOptions() = std::move(options); }

std::unique_ptr<Machine> Machine::Boot(const fs::path& folder, std::string* error) {
    return Boot(folder, error, DefaultBootOptions());
}

std::unique_ptr<Machine> Machine::Boot(const fs::path& folder, std::string* error,
                                       const BootOptions& options) {
    MachineDescription description;
    fs::path descriptionFile = folder / "machine.json";
    if (fs::exists(descriptionFile)) {
        std::ifstream in(descriptionFile);
        // The last argument turns exceptions off, so bad text gives a discarded value to test for.
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) {
            *error = descriptionFile.string() + ": not valid JSON";
            return nullptr;
        }
        if (!MachineDescription::FromJson(j, &description, error)) return nullptr;
    } else if (!Create(folder, description, error, false)) {
        return nullptr;
    }
    std::unique_ptr<Machine> m(new Machine(folder, description));
    fs::path registryFile = folder / "registry.reg";
    // A new machine has no registry file yet and goes on with the registry the constructor's
    // system came with.
    if (fs::exists(registryFile) && !m->system_->Registry().Load(registryFile, error)) {
        *error = registryFile.string() + ": " + *error;
        return nullptr;
    }
    if (!m->Start(error, options)) return nullptr;
    return m;
}

// Services marked for deletion are cleared before the drivers are installed, and players are
// plugged in last, when the drivers and modules they meet are in place.
bool Machine::Start(std::string* error, const BootOptions& options) {
    RegisterSuiteModules(*system_);
    kernel_ = std::make_unique<nt::Kernel>(scheduler_, *system_);
    bus_ = std::make_unique<usb::Bus>(scheduler_);
    // Called before the USB stack is installed and a player is plugged in, so a listener can be
    // attached ahead of that traffic.
    if (options.busReady) options.busReady(*bus_);
    shuttingDown_ = options.shuttingDown;
    setupapi::RemoveServicesMarkedForDeletion(*system_);
    // The Windows 9x disk services; "aspiLayer": false in machine.json leaves the ASPI layer out.
    win9x::InstallVwin32Device(*system_);
    if (win32::Is9xFamily(description_.os) && description_.extra.value("aspiLayer", true)) {
        win9x::RegisterAspiModule(*system_);
    }
    Call([&] { controller_ = usb::InstallUsbStack(*kernel_, *bus_); });
    // The system's storage stack and the file systems its volumes mount.
    Call([&] {
        storage::InstallStorageStack(*kernel_);
        InstallFileSystems(*kernel_);
    });
    // What the product's INF files in the INF store leave in the installed driver list; without them a
    // mass-storage player still has the system's own storage driver (where the system has one).
    const bool nt = win32::IsNtFamily(description_.os);
    if (Call([&] { return PlayerInfInStore(nt); })) {
        if (!Call([&] { return drivers::usb::InstallProductDrivers(*kernel_, description_.os); })) {
            *error = "cannot install the product drivers";
            return false;
        }
    } else if (!win32::Is9xFamily(description_.os) || description_.os == win32::OsFlavour::WinMe) {
        // Reached on Me, 2000 and XP. Windows 95 and 98 get no driver here and depend on the
        // product's.
        kernel_->InstallDriver({"USB\\Class_08&SubClass_06&Prot_50",
                                drivers::usb::kStorageService,
                                {"USB", "{36FC9E60-C465-11CF-8056-444553540000}"},
                                "USB Mass Storage Device"});
    }
    drivers::scsi::RegisterDriverImage(*kernel_);
    setup::RegisterFilterDriverImage(*kernel_);
    // The shell's modules: shell32 with its menus in the user's language, the shell extension where setup
    // put it.
    Call([&] {
        shell32::InstallShell32Module(*system_);
        // Without an installed suite the value is absent, and the two modules are registered under
        // the default folder.
        auto folder = system_->Registry().GetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath,
                                                    kInstallFolderValue);
        win32::RegisterModule(*system_, golxhook::ModuleImage(folder ? *folder : kDefaultInstallFolder));
        win32::RegisterModule(*system_, kvjuke::ModuleImage(folder ? *folder : kDefaultInstallFolder));
    });
    for (size_t i = 0; i < description_.players.size(); ++i) {
        std::string why;
        auto settings = player::PlayerSettingsFromJson(description_.players[i], &why);
        if (!settings) {
            *error = "player " + std::to_string(i) + ": " + why;
            return false;
        }
        // Player 0 without a path gets player0.nand, which the next step places in the machine
        // folder; an absolute path is left alone.
        if (settings->flashImage.empty()) settings->flashImage = "player" + std::to_string(i) + ".nand";
        if (fs::path(settings->flashImage).is_relative())
            settings->flashImage = (folder_ / settings->flashImage).string();
        auto device = player::Player::Create(*settings, &why);
        if (!device) {
            *error = "player " + std::to_string(i) + ": " + why;
            return false;
        }
        // Port -1 means not plugged in, which PlugPlayer and UnplugPlayer test for.
        players_.push_back({device, -1});
        if (!PlugPlayer(i, error)) return false;
    }
    Settle();
    return true;
}

player::Player* Machine::Player(size_t index) const {
    return index < players_.size() ? players_[index].device.get() : nullptr;
}

bool Machine::PlugPlayer(size_t index, std::string* error) {
    if (index >= players_.size()) {
        *error = "no player " + std::to_string(index);
        return false;
    }
    auto& p = players_[index];
    Call([&] {
        // A player that is already plugged in is taken out first, so calling this again acts as a
        // replug.
        if (p.port >= 0) bus_->Unplug(p.port);
        p.port = bus_->Plug(p.device);
    });
    Settle();
    return true;
}

void Machine::UnplugPlayer(size_t index) {
    if (index >= players_.size() || players_[index].port < 0) return;
    Call([&] { bus_->Unplug(players_[index].port); });
    // Without this reset a later call would unplug a port the player no longer holds.
    players_[index].port = -1;
    Settle();
}

void Machine::Settle(sim::VTime time) {
    Call([&] {
        // The sleep comes first so that plug-and-play work starting within it is waited for as
        // well.
        scheduler_.Sleep(time);
        kernel_->WaitForPnpIdle();
    });
}

Machine::Machine(fs::path folder, MachineDescription description)
    : folder_(std::move(folder)), description_(std::move(description)) {
    system_ = std::make_unique<win32::System>(scheduler_, description_.os, folder_);
    system_->userIsAdmin = description_.userIsAdmin;
    fs::create_directories(folder_ / "c");
    system_->MountDrive('C', std::make_shared<win32::HostFolderDrive>(folder_ / "c"));
    // Created after C: is mounted, as its path lies on that drive; Shutdown ends it.
    hostProcess_ = system_->CreateHostProcess("C:\\WINDOWS\\EXPLORER.EXE");
}

// Does nothing more after an explicit Shutdown. Otherwise the state is still saved, but a failure
// goes unreported.
Machine::~Machine() {
    std::string ignored;
    Shutdown(&ignored);
}

// Blocks until the program ends. If it does not start, *exitCode is left untouched.
bool Machine::RunProgram(const std::string& commandLine, DWORD* exitCode, std::string* error) {
    return Call([&] {
        std::string line = commandLine;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                            &pi)) {
            *error = "cannot start \"" + commandLine + "\" (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return true;
    });
}

// Stops at the first failure, so the files that come later in the order are not written.
bool Machine::Save(std::string* error) {
    for (size_t i = 0; i < players_.size(); ++i) {
        if (!players_[i].device->SaveFlashImage(error)) {
            *error = "player " + std::to_string(i) + ": " + *error;
            return false;
        }
    }
    if (!system_->Registry().Save(folder_ / "registry.reg")) {
        *error = "cannot write " + (folder_ / "registry.reg").string();
        return false;
    }
    std::ofstream out(folder_ / "machine.json");
    // description_ still has the players as they were given. The full image paths Start worked out
    // are not written, so relative ones keep following the machine folder.
    out << description_.ToJson().dump(2) << "\n";
    if (!out) {
        *error = "cannot write " + (folder_ / "machine.json").string();
        return false;
    }
    return true;
}

bool Machine::Shutdown(std::string* error) {
    if (down_) return true;
    // Set before the work starts, so a second call, such as the destructor's, returns true at
    // once, whatever the first one returned.
    down_ = true;
    // What the drives cache reaches their media before the flashes are saved and the devices go.
    bool flushed = true;
    // kernel_ is null when Boot gave up before Start. A failed flush does not stop the shutdown;
    // it is reported at the end.
    if (kernel_) Call([&] { flushed = FlushFileSystems(*kernel_); });
    bool saved = Save(error);
    // The hook runs after saving but while the kernel has not been shut down yet.
    if (shuttingDown_) shuttingDown_(*this);
    Call([&] {
        if (kernel_) kernel_->Shutdown();
        system_->EndHostProcess(*hostProcess_, 0);
    });
    // Comes after the last Call, since the steps above still run on the scheduler.
    scheduler_.Shutdown();
    // A capture outlives the machine; nothing is recorded once every thread has ended.
    if (bus_) bus_->SetTraceSink(nullptr);
    // If Save failed, it has already filled *error, and that message is kept.
    if (!flushed && saved) *error = "a drive's cached data could not be written to its medium";
    return saved && flushed;
}

}  // namespace machine
