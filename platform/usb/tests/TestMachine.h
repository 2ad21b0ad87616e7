// The smallest machine a USB stack test needs: scheduler, user-mode system, kernel, bus, and the USB stack
// installed. The test thread takes part in the scheduler for the machine's whole life.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Kernel.h"
#include "Scheduler.h"
#include "UsbBus.h"
#include "UsbHub.h"
#include "Win32System.h"

namespace usbtest {

class TestMachine {
  public:
    explicit TestMachine(win32::OsFlavour os = win32::OsFlavour::WinXP, usb::StackOptions options = {}) {
        static std::atomic<int> counter{0};
        folder = std::filesystem::temp_directory_path() /
                 ("vola-usb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        scheduler.SetFaultHandler(
            [](const std::string& m) { ADD_FAILURE() << "simulated system fault: " << m; });
        scheduler.SetDeadlockHandler([](const std::string& m) { ADD_FAILURE() << m; });
        system = std::make_unique<win32::System>(scheduler, os, folder);
        kernel = std::make_unique<nt::Kernel>(scheduler, *system);
        bus = std::make_unique<usb::Bus>(scheduler);
        scope.emplace(scheduler, "test");
        controller = usb::InstallUsbStack(*kernel, *bus, options);
    }
    ~TestMachine() {
        if (scope) Finish();
        bus.reset();
        kernel.reset();
        system.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Lets virtual time pass, then waits for the PnP manager to finish what it was given.
    void Settle(sim::VTime time = sim::Milliseconds(50)) {
        scheduler.Sleep(time);
        kernel->WaitForPnpIdle();
    }
    // Removes every device, unloads the drivers and stops the machine; returns the kernel's leak report.
    std::string Finish() {
        kernel->Shutdown();
        std::string leaks = kernel->LeakReport();
        scope.reset();
        scheduler.Shutdown();
        return leaks;
    }

    sim::Scheduler scheduler;
    std::filesystem::path folder;
    std::unique_ptr<win32::System> system;
    std::unique_ptr<nt::Kernel> kernel;
    std::unique_ptr<usb::Bus> bus;
    std::optional<sim::ThreadScope> scope;
    PDEVICE_OBJECT controller = nullptr;
};

// Sends a URB to a device object and waits for it (from the test thread, at PASSIVE_LEVEL).
inline NTSTATUS SendUrb(PDEVICE_OBJECT device, URB& urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0,
                                             TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

}  // namespace usbtest
