// A user-mode layer with a kernel for the SetupAPI tests; the test thread acts in a host process.
#pragma once

#include <memory>
#include <optional>

#include "Kernel.h"
#include "Registry.h"
#include "TestSystem.h"

namespace setuptest {

class SetupWorld {
  public:
    explicit SetupWorld(win32::OsFlavour os = win32::OsFlavour::WinXP) {
        ts.emplace(os);
        kernel = std::make_unique<nt::Kernel>(ts->scheduler, ts->system);
    }
    ~SetupWorld() {
        kernel->Shutdown();
        ts.reset();  // the scheduler shuts down before the kernel goes
        kernel.reset();
    }
    win32::System& System() { return ts->system; }
    win32::RegistryStore& Registry() { return ts->system.Registry(); }

    std::optional<win32::testing::TestSystem> ts;
    std::unique_ptr<nt::Kernel> kernel;
};

}  // namespace setuptest
