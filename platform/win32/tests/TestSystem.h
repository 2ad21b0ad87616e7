// A booted user-mode layer for tests: one machine, one host process the test thread acts in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "Scheduler.h"
#include "Win32System.h"

namespace win32::testing {

// The random number keeps test runs from sharing a folder.
inline std::filesystem::path NewTempFolder(const std::string& tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("vola-" + tag + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

class TestSystem {
public:
    explicit TestSystem(OsFlavour os = OsFlavour::WinXP)
        : folder(NewTempFolder("w32")), system(scheduler, os, folder) {
        // The process must exist before the scope, which ties the test thread to it.
        process = system.CreateHostProcess("test.exe");
        scope.emplace(scheduler, "test", process.get());
    }
    // The process ends while the test thread is still attached, and the scheduler stops before the
    // folder goes. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~TestSystem() {
        system.EndHostProcess(*process, 0);
        scope.reset();
        scheduler.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder;
    // Declared before system because members are built in declaration order and system takes the
    // scheduler and folder.
    sim::Scheduler scheduler;
    System system;
    std::shared_ptr<Process> process;
    std::optional<sim::ThreadScope> scope;
};

}  // namespace win32::testing
