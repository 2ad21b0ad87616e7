#include "Machine.h"

#include <fstream>

#include "FileSystem.h"
#include "Registry.h"

namespace machine {

namespace fs = std::filesystem;

nlohmann::json MachineDescription::ToJson() const {
    nlohmann::json j = extra;
    j["os"] = win32::OsName(os);
    j["userIsAdmin"] = userIsAdmin;
    return j;
}

bool MachineDescription::FromJson(const nlohmann::json& j, MachineDescription* out, std::string* error) {
    if (!j.is_object()) {
        *error = "machine.json: not a JSON object";
        return false;
    }
    MachineDescription d;
    if (j.contains("os")) {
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
    d.extra = j;
    d.extra.erase("os");
    d.extra.erase("userIsAdmin");
    *out = std::move(d);
    return true;
}

bool Machine::Create(const fs::path& folder, const MachineDescription& description, std::string* error) {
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
    return true;
}

std::unique_ptr<Machine> Machine::Boot(const fs::path& folder, std::string* error) {
    MachineDescription description;
    fs::path descriptionFile = folder / "machine.json";
    if (fs::exists(descriptionFile)) {
        std::ifstream in(descriptionFile);
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) {
            *error = descriptionFile.string() + ": not valid JSON";
            return nullptr;
        }
        if (!MachineDescription::FromJson(j, &description, error)) return nullptr;
    } else if (!Create(folder, description, error)) {
        return nullptr;
    }
    std::unique_ptr<Machine> m(new Machine(folder, description));
    fs::path registryFile = folder / "registry.reg";
    if (fs::exists(registryFile) && !m->system_->Registry().Load(registryFile, error)) {
        *error = registryFile.string() + ": " + *error;
        return nullptr;
    }
    return m;
}

Machine::Machine(fs::path folder, MachineDescription description)
    : folder_(std::move(folder)), description_(std::move(description)) {
    system_ = std::make_unique<win32::System>(scheduler_, description_.os, folder_);
    system_->userIsAdmin = description_.userIsAdmin;
    fs::create_directories(folder_ / "c");
    system_->MountDrive('C', std::make_shared<win32::HostFolderDrive>(folder_ / "c"));
    hostProcess_ = system_->CreateHostProcess("C:\\WINDOWS\\EXPLORER.EXE");
}

Machine::~Machine() {
    std::string ignored;
    Shutdown(&ignored);
}

bool Machine::RunProgram(const std::string& commandLine, DWORD* exitCode, std::string* error) {
    return Call([&] {
        std::string line = commandLine;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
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

bool Machine::Save(std::string* error) {
    if (!system_->Registry().Save(folder_ / "registry.reg")) {
        *error = "cannot write " + (folder_ / "registry.reg").string();
        return false;
    }
    std::ofstream out(folder_ / "machine.json");
    out << description_.ToJson().dump(2) << "\n";
    if (!out) {
        *error = "cannot write " + (folder_ / "machine.json").string();
        return false;
    }
    return true;
}

bool Machine::Shutdown(std::string* error) {
    if (down_) return true;
    down_ = true;
    bool saved = Save(error);
    Call([&] { system_->EndHostProcess(*hostProcess_, 0); });
    scheduler_.Shutdown();
    return saved;
}

}  // namespace machine
