// The programs' tests' machine: the suite installed and no player, and the steps of starting a program on
// it and closing its window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Headless.h"
#include "InstalledSuite.h"
#include "Machine.h"

namespace formattest {

namespace fs = std::filesystem;

// A machine with the suite installed and no player: every program goes straight to its main window.
class NoPlayerMachine : public ::testing::Test {
  protected:
    NoPlayerMachine() {
        std::random_device rd;
        folder = fs::temp_directory_path() / ("vola-startup-" + std::to_string(rd()));
        std::string error;
        machine::MachineDescription d;
        EXPECT_TRUE(machine::Machine::Create(folder, d, &error)) << error;
        m = machine::Machine::Boot(folder, &error);
        EXPECT_NE(m, nullptr) << error;
    }
    ~NoPlayerMachine() override {
        m.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Starts a program of the install folder; returns its process handle (pid through *pid).
    HANDLE Start(const std::string& program, const std::string& arguments, DWORD* pid) {
        std::string line = "\"" + std::string(machine::kDefaultInstallFolder) + "\\" + program + "\"";
        if (!arguments.empty()) line += " " + arguments;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
            << program;
        CloseHandle(pi.hThread);
        *pid = pi.dwProcessId;
        return pi.hProcess;
    }
    HWND MainWindow(ui::Desktop& d, DWORD pid) {
        EXPECT_TRUE(d.WaitForUser(pid, sim::Seconds(10)));
        auto w = d.Windows(pid);
        return w.empty() ? nullptr : w.back();
    }
    void CloseAndWait(ui::Desktop& d, HWND window, HANDLE process) {
        d.Close(window);
        EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
        CloseHandle(process);
    }
    fs::path folder;
    std::unique_ptr<machine::Machine> m;
};

}  // namespace formattest
