// A machine without the suite for the installation tools' tests: the test acts in its desktop process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Machine.h"
#include "Registry.h"
#include "windows.h"

namespace installtest {

namespace fs = std::filesystem;
using win32::RegistryRoot;

class World {
  public:
    explicit World(win32::OsFlavour os = win32::OsFlavour::WinXP, bool admin = true) {
        folder_ = fs::temp_directory_path() / ("vola-install-" + std::to_string(std::random_device{}()));
        machine::MachineDescription d;
        d.os = os;
        d.userIsAdmin = admin;
        std::string error;
        EXPECT_TRUE(machine::Machine::Create(folder_, d, &error, /*installSuite=*/false)) << error;
        m_ = machine::Machine::Boot(folder_, &error);
        EXPECT_TRUE(m_) << error;
    }
    ~World() {
        m_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    machine::Machine& M() { return *m_; }
    win32::RegistryStore& Reg() { return m_->System().Registry(); }
    template <class F>
    auto Call(F&& f) {
        return m_->Call(std::forward<F>(f));
    }

    bool HasKey(RegistryRoot root, const std::string& path) { return Reg().Open(root, path) != nullptr; }
    bool HasKey(const std::string& path) { return HasKey(RegistryRoot::LocalMachine, path); }

    // Files and folders through the machine's own file API, every folder along the way made.
    void PutFile(const std::string& path, const std::string& contents = "MZ") {
        Call([&] {
            for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
                CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
            HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
            DWORD put = 0;
            WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &put, nullptr);
            CloseHandle(h);
        });
    }
    bool Exists(const std::string& path) {
        return Call([&] { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; });
    }

    bool Logged(const std::string& line) {
        for (const auto& l : m_->DebugLog()) {
            if (l == line) return true;
        }
        return false;
    }

  private:
    fs::path folder_;
    std::unique_ptr<machine::Machine> m_;
};

}  // namespace installtest
