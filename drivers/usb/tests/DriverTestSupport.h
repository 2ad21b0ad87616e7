// What the driver tests share: a machine with the USB stack and the product's driver list, players in each
// personality, a user-mode channel through device files, a kernel-mode client, and a stand-in for the
// miniport that only sits on the adapter device.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kernel.h"
#include "KvUsbDrivers.h"
#include "Player.h"
#include "PlayerTestSupport.h"
#include "Scheduler.h"
#include "UsbBus.h"
#include "UsbHub.h"
#include "UsbPlayerInternal.h"
#include "Win32System.h"

namespace drvtest {

using drivers::usb::_USER_DATA;
using sim::Milliseconds;
using sim::Seconds;
using win32::OsFlavour;

// ---------------------------------------------------------------- the miniport's stand-in

// Attaches to the adapter device and passes everything down, so that the PnP and power managers start the
// adapter device and send it their requests.
struct StandInExtension {
    // The device directly below, as returned by the attach. Everything that is passed on goes
    // there.
    PDEVICE_OBJECT lower;
};

inline NTSTATUS StandInDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<StandInExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        // This must come before the stack location is skipped, while the current location is still
        // this driver's own.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP) {
        PDEVICE_OBJECT lower = ext->lower;
        IoSkipCurrentIrpStackLocation(irp);
        // Every PnP request other than the removal goes down untouched, and the lower driver
        // completes it.
        if (stack->MinorFunction != IRP_MN_REMOVE_DEVICE) return IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        NTSTATUS status = IoCallDriver(lower, irp);
        // The delete comes last, because the extension goes away with the device. The status is
        // kept in a local for the return.
        IoDeleteDevice(device);
        return status;
    }
    // Anything that is neither power nor PnP ends here. The status in the request and the one
    // returned have to agree.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

inline NTSTATUS StandInAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(StandInExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // The attach returns the device that was on top of the stack until now, and StandInDispatch
    // depends on that pointer.
    static_cast<StandInExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    // The I/O manager does not clear this flag for devices created in an AddDevice routine. While
    // it is set, nothing can open the device or attach to it.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to release, but a driver without an unload routine cannot be unloaded, and Finish
// unloads the drivers.
inline VOID StandInUnload(PDRIVER_OBJECT) {}

inline NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // One handler takes every major function and sorts the requests by code itself.
    for (auto& f : driver->MajorFunction) f = StandInDispatch;
    driver->DriverExtension->AddDevice = StandInAddDevice;
    driver->DriverUnload = StandInUnload;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the machine

class Machine {
  public:
    explicit Machine(OsFlavour os, bool withMiniport = false) : os(os) {
        // The process id separates test programs that run side by side, and the counter separates
        // machines within one of them, so no two share a folder.
        static std::atomic<int> counter{0};
        folder = std::filesystem::temp_directory_path() /
                 ("vola-drv-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A simulated system fault or a deadlock is reported as a test failure, which ties it to
        // the test that was running.
        scheduler.SetFaultHandler(
            [](const std::string& m) { ADD_FAILURE() << "simulated system fault: " << m; });
        scheduler.SetDeadlockHandler([](const std::string& m) { ADD_FAILURE() << m; });
        system = std::make_unique<win32::System>(scheduler, os, folder);
        kernel = std::make_unique<nt::Kernel>(scheduler, *system);
        bus = std::make_unique<usb::Bus>(scheduler);
        process = system->CreateHostProcess("test.exe");
        // Ties the test's thread to the scheduler and the host process. UserChannel,
        // KernelClient::Run and the completion routine reach the scheduler through
        // CurrentScheduler, so the scope has to exist before they are used.
        scope.emplace(scheduler, "test", process.get());
        controller = usb::InstallUsbStack(*kernel, *bus);
        EXPECT_TRUE(drivers::usb::InstallProductDrivers(*kernel, os));
        if (withMiniport) kernel->RegisterDriverImage(drivers::usb::kMiniportService, StandInEntry);
    }
    ~Machine() {
        // Finish empties the scope, so a scope still set means the test left early, for example
        // through a failed ASSERT. The shutdown is then done here and its leak report is dropped.
        if (scope) Finish();
        // The parts go in the reverse of the order in which they were built, as the kernel was
        // created with a reference to the system.
        bus.reset();
        kernel.reset();
        system.reset();
        std::error_code ignored;
        // This overload reports through the error code and does not throw, which a destructor
        // could not afford.
        std::filesystem::remove_all(folder, ignored);
    }

    // Sleeping lets the bus and the players act in virtual time. Waiting for PnP afterwards
    // catches device changes that were still being handled when the time ran out.
    void Settle(sim::VTime time = Milliseconds(50)) {
        scheduler.Sleep(time);
        kernel->WaitForPnpIdle();
    }
    // Removes every device and unloads the drivers; the kernel's leak report.
    std::string Finish() {
        kernel->Shutdown();
        std::string leaks = kernel->LeakReport();
        system->EndHostProcess(*process, 0);
        scope.reset();
        scheduler.Shutdown();
        return leaks;
    }

    // Returns the port for a later Unplug. By then the 50 ms and the PnP work that follows are
    // over, so the device names can normally be opened at once.
    int Plug(std::shared_ptr<usb::DeviceModel> device, sim::VTime settle = Milliseconds(50)) {
        int port = bus->Plug(std::move(device));
        Settle(settle);
        return port;
    }

    // The service bound to the present device with this hardware id, "" when none.
    std::string ServiceOf(const std::string& hardwareId) const {
        for (const auto& d : kernel->Devices()) {
            if (!d.present) continue;
            for (const auto& id : d.hardwareIds) {
                if (id == hardwareId && d.state == nt::DeviceState::Started) return d.service;
            }
        }
        return "";
    }
    std::vector<nt::DeviceInfo> Adapters() const {
        std::vector<nt::DeviceInfo> r;
        for (const auto& d : kernel->Devices()) {
            if (d.present && d.deviceId == drivers::usb::kAdapterDeviceId) r.push_back(d);
        }
        return r;
    }

    // The driver's own record of a named device.
    drivers::usb::detail::UsbPlayerDevice* Record(const std::string& name) const {
        PDEVICE_OBJECT object = kernel->LookupDevice("\\Device\\" + name);
        return object ? static_cast<drivers::usb::detail::UsbPlayerDevice*>(KDevice::FromDeviceObject(object))
                      : nullptr;
    }

    // Bulk transactions of the trace as "OUT 6", "IN 64" (failed ones with their status).
    std::vector<std::string> BulkTrace() const {
        std::vector<std::string> r;
        for (const auto& t : bus->Trace()) {
            if (t.kind != usb::TransactionKind::Bulk) continue;
            std::string line =
                std::string(t.direction == usb::Direction::In ? "IN " : "OUT ") + std::to_string(t.length);
            if (t.status != usb::TransferStatus::Success) line += std::string(" ") + usb::ToString(t.status);
            r.push_back(line);
        }
        return r;
    }

    OsFlavour os;
    // Declared before the system, kernel and bus, which hold references to it, so it is destroyed
    // after them.
    sim::Scheduler scheduler;
    std::filesystem::path folder;
    std::unique_ptr<win32::System> system;
    std::unique_ptr<nt::Kernel> kernel;
    std::unique_ptr<usb::Bus> bus;
    std::shared_ptr<win32::Process> process;
    // Doubles as the mark that Finish has not yet run.
    std::optional<sim::ThreadScope> scope;
    PDEVICE_OBJECT controller = nullptr;
};

// ---------------------------------------------------------------- players

enum class Boot { VendorProtocol, MassStorage, BootRom };

// Builds a player for one of the three starting states. VendorProtocol and BootRom share the same
// personality and differ only in the flash, which is left unbootable for BootRom.
inline std::shared_ptr<player::Player> MakePlayer(Boot boot, uint32_t chip = 3400) {
    player::PlayerSettings settings;
    settings.chip = chip;
    settings.flash.sizeCode = player::kFirstFlashSizeCode;
    settings.personality =
        boot == Boot::MassStorage ? player::Personality::MassStorage : player::Personality::VendorProtocol;
    auto flash = playertest::MakeFlash(settings.flash.sizeCode);
    if (boot != Boot::BootRom) playertest::MakeBootable(*flash);
    std::string error;
    auto p = player::Player::Create(settings, std::move(flash), &error);
    // The check is not fatal, so on failure a null player is returned along with the message.
    EXPECT_TRUE(p) << error;
    return p;
}

// ---------------------------------------------------------------- user mode

struct UserOp {
    OVERLAPPED overlapped{};  // first: the completion routine finds the operation through it
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
    sim::VTime completedAt = 0;
    std::vector<uint8_t> buffer;
};

inline VOID WINAPI UserOpDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    // The cast works because the OVERLAPPED sits at offset 0 of UserOp, so both have the same
    // address.
    auto* op = reinterpret_cast<UserOp*>(overlapped);
    op->done = true;
    op->error = error;
    op->bytes = bytes;
    op->completedAt = sim::CurrentScheduler()->Now();
}

// The library's way in: an overlapped handle for the channel and a plain one for the I/O controls.
class UserChannel {
  public:
    explicit UserChannel(const std::string& name) {
        const std::string path = "\\\\.\\" + name;
        // ReadFileEx and WriteFileEx need a handle opened for overlapped I/O. DeviceIoControl is
        // called without an OVERLAPPED, so it needs the plain one.
        channel_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        control_ =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~UserChannel() { Close(); }
    // A copy would close the same two handles a second time.
    UserChannel(const UserChannel&) = delete;
    UserChannel& operator=(const UserChannel&) = delete;

    bool IsOpen() const { return channel_ != INVALID_HANDLE_VALUE && control_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
        if (control_ != INVALID_HANDLE_VALUE) CloseHandle(control_);
        // Resetting the handles makes a second Close do nothing, so a test may close early and
        // still leave the destructor to run.
        channel_ = control_ = INVALID_HANDLE_VALUE;
    }
    void CloseChannel() {
        if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
        channel_ = INVALID_HANDLE_VALUE;
    }
    HANDLE Channel() const { return channel_; }

    // False when the call failed at once.
    bool Write(UserOp& op, std::vector<uint8_t> data) {
        // The data moves into the operation so that it lives as long as the request, even if the
        // caller passed a temporary.
        op.buffer = std::move(data);
        return WriteFileEx(channel_, op.buffer.data(), static_cast<DWORD>(op.buffer.size()), &op.overlapped,
                           UserOpDone);
    }
    bool Read(UserOp& op, DWORD length) {
        op.buffer.assign(length, 0);
        return ReadFileEx(channel_, op.buffer.data(), length, &op.overlapped, UserOpDone);
    }
    // Runs completion routines while virtual time passes.
    static void Pump(sim::VTime time = Milliseconds(20)) {
        const sim::VTime end = sim::CurrentScheduler()->Now() + time;
        while (sim::CurrentScheduler()->Now() < end) SleepEx(1, TRUE);
        SleepEx(0, TRUE);
    }
    // Gives false if the limit passes first. Routines of other pending operations also run during
    // the wait, so more than this one may be done afterwards.
    static bool WaitFor(const UserOp& op, sim::VTime limit = Seconds(2)) {
        const sim::VTime end = sim::CurrentScheduler()->Now() + limit;
        while (!op.done && sim::CurrentScheduler()->Now() < end) SleepEx(1, TRUE);
        return op.done;
    }

    // DeviceIoControl; the Win32 error (0 on success) and the bytes returned.
    DWORD Ioctl(ULONG code, const void* in, DWORD inLength, void* out, DWORD outLength,
                DWORD* returned = nullptr) {
        DWORD got = 0;
        BOOL ok =
            DeviceIoControl(control_, code, const_cast<void*>(in), inLength, out, outLength, &got, nullptr);
        // The count is handed over on failure too, so that tests can check that a refused request
        // returned nothing.
        if (returned) *returned = got;
        return ok ? 0 : GetLastError();
    }
    _USER_DATA GetUserData() {
        _USER_DATA u{};
        EXPECT_EQ(Ioctl(drivers::usb::IOCTL_KV_GET_USER_DATA, nullptr, 0, &u, sizeof u), 0u);
        return u;
    }
    // Writes the whole block each time, so a call that means to change one word also sets the
    // others. The last word is sent as 0.
    void SetUserData(ULONG lockOut, ULONG mediaChanged, ULONG removalAllowed = 1) {
        _USER_DATA u{lockOut, mediaChanged, removalAllowed, 0};
        EXPECT_EQ(Ioctl(drivers::usb::IOCTL_KV_SET_USER_DATA, &u, sizeof u, nullptr, 0), 0u);
    }
    ULONG Word(ULONG code) {
        // A start value that is easy to spot keeps an answer that was never written from passing
        // for a real 0.
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(Ioctl(code, nullptr, 0, &value, sizeof value), 0u);
        return value;
    }

  private:
    HANDLE channel_ = INVALID_HANDLE_VALUE;
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

// Sends a framed image through a driver's channel in pieces, as the miniport and the recovery load do.
inline void DownloadImage(const std::string& deviceName, size_t imageLength, size_t pieceLength) {
    UserChannel channel(deviceName);
    ASSERT_TRUE(channel.IsOpen());
    std::vector<uint8_t> image = playertest::FramedImage(imageLength);
    // Goes by the size of the framed image, not by imageLength. With pieces of 16896 bytes, an
    // image that is longer than one piece goes out as full pieces and a shorter last one.
    for (size_t at = 0; at < image.size(); at += pieceLength) {
        const size_t n = std::min(pieceLength, image.size() - at);
        UserOp op;
        ASSERT_TRUE(channel.Write(op, std::vector<uint8_t>(image.begin() + at, image.begin() + at + n)));
        // Each piece has to finish before the next is sent, which keeps the image in order and
        // allows the operation to be a local of the loop.
        ASSERT_TRUE(UserChannel::WaitFor(op));
        ASSERT_EQ(op.error, 0u);
        ASSERT_EQ(op.bytes, n);
    }
}

// A vendor-protocol player on Kvusb with its DCC running, as the miniport leaves it after the download.
inline std::shared_ptr<player::Player> PlugDccPlayer(Machine& m) {
    auto p = MakePlayer(Boot::VendorProtocol);
    m.Plug(p);
    DownloadImage("VOLA440u0", 20000, 16896);
    // Gives the downloaded firmware 800 ms of virtual time to start, and the check below makes
    // sure that it did.
    m.Settle(Milliseconds(800));
    EXPECT_EQ(p->Running(), player::Firmware::Dcc);
    return p;
}

// ---------------------------------------------------------------- kernel mode

struct KernelOp {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> buffer;
};

inline NTSTATUS KernelOpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* op = static_cast<KernelOp*>(context);
    op->done = true;
    // The results are copied out first, because the request is freed a few lines down.
    op->status = irp->IoStatus.Status;
    op->information = irp->IoStatus.Information;
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    // The request no longer exists at this point, so this status is required: it stops the I/O
    // manager from completing it any further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// What the miniport does: the function device found by name, kernel-mode transfers and internal I/O controls.
class KernelClient {
  public:
    explicit KernelClient(const char16_t* name) {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        EXPECT_EQ(IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, &file_, &device_), STATUS_SUCCESS);
    }
    ~KernelClient() { Close(); }
    void Close() {
        // IoGetDeviceObjectPointer leaves a reference on the file object, and dropping that one is
        // what lets go of the device. device_ must not be used afterwards.
        if (file_) ObDereferenceObject(file_);
        file_ = nullptr;
    }
    PDEVICE_OBJECT Device() const { return device_; }

    // Sends a transfer and returns without waiting. The operation must outlive the request, since
    // KernelOpDone writes into it. If data is given, it must hold at least length bytes, as length
    // alone sets the size of the transfer.
    void Start(UCHAR major, KernelOp& op, ULONG length, std::vector<uint8_t> data = {}) {
        op.buffer = data.empty() ? std::vector<uint8_t>(length) : std::move(data);
        LARGE_INTEGER offset{};
        PIRP irp = IoBuildAsynchronousFsdRequest(major, device_, op.buffer.data(), length, &offset, nullptr);
        ASSERT_NE(irp, nullptr);
        // The three TRUE values ask for the routine on success, on error and on cancel, so done is
        // set and the request freed however it ends.
        IoSetCompletionRoutine(irp, KernelOpDone, &op, TRUE, TRUE, TRUE);
        IoCallDriver(device_, irp);
    }
    // Waits up to 2000 steps of 1 ms of virtual time. The operation is a local here, so the
    // transfer has to end before this returns, and a timeout is reported as a failure.
    KernelOp Run(UCHAR major, ULONG length, std::vector<uint8_t> data = {}) {
        KernelOp op;
        Start(major, op, length, std::move(data));
        for (int i = 0; i < 2000 && !op.done; ++i) sim::CurrentScheduler()->Sleep(Milliseconds(1));
        EXPECT_TRUE(op.done);
        return op;
    }

    NTSTATUS Ioctl(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information = nullptr, BOOLEAN internal = TRUE, PDEVICE_OBJECT to = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Requests go to the function device unless the caller names another, such as the adapter
        // device.
        PDEVICE_OBJECT target = to ? to : device_;
        PIRP irp = IoBuildDeviceIoControlRequest(code, target, in, inLength, out, outLength, internal, &event,
                                                 &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        // The event and the status block are on this stack, so a pending request has to be waited
        // for before returning.
        if (IoCallDriver(target, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        if (information) *information = iosb.Information;
        return iosb.Status;
    }

  private:
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// A context block as the miniport builds it: a header that lists `buffers` pool buffers it owns.
inline PVOID MakeContext(int buffers) {
    auto* header = static_cast<drivers::usb::KV_CONTEXT_HEADER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(drivers::usb::KV_CONTEXT_HEADER), 0x74736554));
    RtlZeroMemory(header, sizeof *header);
    header->ownedCount = static_cast<ULONG>(buffers);
    // The buffers carry the same tag as the header, so MakeContext(3) adds 4 to what
    // LiveAllocationsTagged counts for that tag.
    for (int i = 0; i < buffers; ++i) header->owned[i] = ExAllocatePoolWithTag(NonPagedPool, 576, 0x74736554);
    return header;
}

// Counts blocks, not bytes. Comparing the count before and after an action shows whether pool
// memory was released.
inline size_t LiveAllocationsTagged(nt::Kernel& kernel, ULONG tag) {
    size_t n = 0;
    for (const auto& a : kernel.PoolAllocations()) n += a.tag == tag ? 1 : 0;
    return n;
}

}  // namespace drvtest
