// The world the I/O-control fuzz target sends its requests into, shared with the replay of its seeds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DriverTestSupport.h"

namespace drvfuzz {

// A thread that owns one machine: a machine's calls come from the thread it was built on.
class MachineThread {
  public:
    MachineThread();
    ~MachineThread();
    void Call(const std::function<void()>& work);

  private:
    void Loop();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> work_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

// A Windows 98 machine with Kvusb and KvMp3Rec players and an XP machine with a KvMscDrv player, kept for
// many inputs.
class IoctlWorld {
  public:
    IoctlWorld();
    ~IoctlWorld();
    bool Ready();
    // Leaks of the kernel's pool, "" when none.
    std::string Finish();
    // One entry per request: the code, the Win32 error, the bytes returned and what they hold.
    std::string Run(std::span<const uint8_t> input);

  private:
    struct Side {
        MachineThread thread;
        std::unique_ptr<drvtest::Machine> machine;
        std::vector<std::unique_ptr<drvtest::UserChannel>> channels;
    };
    Side win98_, winXp_;
};

}  // namespace drvfuzz
