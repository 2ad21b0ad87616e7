// I/O-control buffers from user mode into the three USB drivers, through the device file API as the library
// sends them: whatever the code and the buffer lengths, a refusal returns nothing, an answer fits the
// caller's buffer, and user mode can never reach the kernel-path codes.
//
// Input: requests of 4 bytes and the input buffer: the device (byte modulo 3: Kvusb, KvMp3Rec, KvMscDrv),
// the code (byte modulo 11: the nine codes, 0x222024, or a raw 32-bit code in the next 4 bytes), the input
// length and the output length (bytes), then that many input bytes.
#include "IoctlFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FuzzWorld.h"

namespace drvfuzz {

namespace {

using namespace drivers::usb;

// Aborts instead of returning an error, so a broken rule ends the process, which a fuzzing engine
// records as a crash for the input at hand. Unlike assert, it stays active when NDEBUG is defined.
void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "ioctl fuzz: %s\n", what);
    std::abort();
}

// The second request byte picks from this table by position, so inserting or reordering entries
// changes what saved inputs mean.
constexpr ULONG kCodes[] = {IOCTL_KV_GET_USER_DATA,      IOCTL_KV_SET_USER_DATA,
                            IOCTL_KV_RECONFIGURE,        IOCTL_KV_GET_FUNCTION_DEVICE,
                            IOCTL_KV_REGISTER,           IOCTL_KV_CLAIM_ADAPTER,
                            IOCTL_KV_GET_DEVICE_VERSION, IOCTL_KV_GET_DEVICE_MODE,
                            IOCTL_KV_GET_CHIP_ID,        0x222024};
// The order is fixed by the users of this table: the first two names are opened on the Windows 98
// side and the third on the XP side.
constexpr const char* kDevices[] = {"VOLA440u0", "KvMp3RecDevice0", "VOLA440r0"};
constexpr size_t kGuard = 16;

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and the flags already
// exist when Loop starts using them.
MachineThread::MachineThread() : thread_([this] { Loop(); }) {}

MachineThread::~MachineThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Blocks until the work has run, which is why callers may pass lambdas that capture locals by
// reference. There is one work slot, so calls must not overlap, and work must not use Call on its
// own thread, whose Loop already holds the mutex.
void MachineThread::Call(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    work_ = work;
    busy_ = true;
    wake_.notify_all();
    wake_.wait(lock, [this] { return !busy_; });
}

// Work runs with the mutex held; the caller's wait can end only after busy_ is cleared and the
// lock is given up. busy_ is tested before stop_, so work already posted still runs before the
// thread exits.
void MachineThread::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return busy_ || stop_; });
        if (busy_) {
            work_();
            busy_ = false;
            wake_.notify_all();
            continue;
        }
        return;
    }
}

// Each machine is built, and its channels opened, on its own thread. The channels go in kDevices
// order because Run uses the device number as the index on the Windows 98 side.
IoctlWorld::IoctlWorld() {
    win98_.thread.Call([this] {
        win98_.machine = std::make_unique<drvtest::Machine>(drvtest::OsFlavour::Win98);
        win98_.machine->Plug(drvtest::MakePlayer(drvtest::Boot::VendorProtocol));
        win98_.machine->Plug(drvtest::MakePlayer(drvtest::Boot::BootRom));
        for (const char* name : {kDevices[0], kDevices[1]})
            win98_.channels.push_back(std::make_unique<drvtest::UserChannel>(name));
    });
    winXp_.thread.Call([this] {
        winXp_.machine = std::make_unique<drvtest::Machine>(drvtest::OsFlavour::WinXP);
        winXp_.machine->Plug(drvtest::MakePlayer(drvtest::Boot::MassStorage));
        winXp_.channels.push_back(std::make_unique<drvtest::UserChannel>(kDevices[2]));
    });
}

// The channels are closed before their machine goes, and on the machine's thread; left to the
// member destructors, both would be destroyed on the caller's thread.
IoctlWorld::~IoctlWorld() {
    for (Side* side : {&win98_, &winXp_}) {
        side->thread.Call([side] {
            side->channels.clear();
            side->machine.reset();
        });
    }
}

bool IoctlWorld::Ready() {
    bool ready = true;
    for (Side* side : {&win98_, &winXp_}) {
        side->thread.Call([&] {
            for (const auto& c : side->channels) ready = ready && c->IsOpen();
        });
    }
    return ready;
}

// Empties the channel lists that Run indexes, so no Run may follow. The machines themselves stay
// until the destructor.
std::string IoctlWorld::Finish() {
    std::string leaks;
    for (Side* side : {&win98_, &winXp_}) {
        side->thread.Call([&] {
            side->channels.clear();
            leaks += side->machine->Finish();
        });
    }
    return leaks;
}

std::string IoctlWorld::Run(std::span<const uint8_t> input) {
    std::string log;
    while (input.size() >= 4) {
        const size_t device = input[0] % std::size(kDevices);
        // One value beyond the table selects a raw code: a byte of 21 gives 21 % 11 = 10, so the
        // code is read from the next four bytes.
        const size_t choice = input[1] % (std::size(kCodes) + 1);
        const DWORD inLength = input[2], outLength = input[3];
        input = input.subspan(4);
        ULONG code = 0;
        if (choice < std::size(kCodes)) {
            code = kCodes[choice];
        } else {
            // A raw code cut short ends the parsing, but the reset after the loop still happens.
            if (input.size() < 4) break;
            std::memcpy(&code, input.data(), 4);
            input = input.subspan(4);
        }
        std::vector<uint8_t> in(inLength, 0);
        // A short input is padded with zeros: with a length of 16 and 5 bytes left, 5 are copied
        // and 11 stay zero.
        const size_t given = std::min<size_t>(inLength, input.size());
        std::copy_n(input.begin(), given, in.begin());
        input = input.subspan(given);
        // The pointer-carrying codes get real slots: nothing may be written through them from user mode.
        PDEVICE_OBJECT found = nullptr;
        ULONG unit = 99;
        // Raw codes are included because they may hit any code, including those that take
        // pointers.
        const bool carriesSlots = code == IOCTL_KV_GET_FUNCTION_DEVICE || code == IOCTL_KV_CLAIM_ADAPTER ||
                                  choice == std::size(kCodes);
        if (carriesSlots && inLength >= sizeof(KV_DEVICE_AND_UNIT)) {
            const KV_DEVICE_AND_UNIT slots{&found, &unit};
            std::memcpy(in.data(), &slots, sizeof slots);
        }
        std::vector<uint8_t> out(outLength + kGuard, 0xAB);
        // Lengths come from single bytes, so outLength is at most 255; if the call never set this
        // value, 0xFFFF would fail one of the checks below.
        DWORD returned = 0xFFFF;
        DWORD error = 0;
        Side& side = device < 2 ? win98_ : winXp_;
        // The XP side has a single channel, so device 2 maps to index 0 there.
        drvtest::UserChannel& channel = *side.channels[device < 2 ? device : 0];
        side.thread.Call([&] {
            error = channel.Ioctl(code, inLength ? in.data() : nullptr, inLength,
                                  outLength ? out.data() : nullptr, outLength, &returned);
        });

        Require(found == nullptr && unit == 99, "a user-mode request wrote through a pointer it carried");
        Require(error != 0 || returned <= outLength, "more returned than the buffer holds");
        if (error != 0) Require(returned == 0, "a refusal returned bytes");
        // After a refusal the whole buffer must be untouched. After an answer the check starts
        // behind the returned bytes: with 4 returned into 8, bytes 4 to 23 are compared, guard
        // included.
        for (size_t i = error ? 0 : returned; i < out.size(); ++i) {
            Require(out[i] == 0xAB, "written past what was returned");
        }
        if (code == IOCTL_KV_GET_FUNCTION_DEVICE || code == IOCTL_KV_REGISTER ||
            code == IOCTL_KV_CLAIM_ADAPTER) {
            Require(error == ERROR_INVALID_PARAMETER, "a kernel-path code answered user mode");
        }
        if (code == IOCTL_KV_GET_USER_DATA && error == 0)
            Require(returned == sizeof(_USER_DATA), "status size");
        // The longest entry fits: at most 31 characters for separator, code, error and count, then
        // 44 for four ten-digit words with their signs.
        char entry[96];
        int n = std::snprintf(entry, sizeof entry, "%s%X:%lu/%lu", log.empty() ? "" : " ",
                              static_cast<unsigned>(code), static_cast<unsigned long>(error),
                              static_cast<unsigned long>(returned));
        // What came back: the status record's words, or the one word.
        ULONG words[4] = {};
        if (error == 0 && (returned == 4 || returned == 16)) {
            std::memcpy(words, out.data(), returned);
            if (returned == 4)
                std::snprintf(entry + n, sizeof entry - n, "=%lX", static_cast<unsigned long>(words[0]));
            if (returned == 16)
                std::snprintf(entry + n, sizeof entry - n, "=%lu,%lu,%lu,%lu",
                              static_cast<unsigned long>(words[0]), static_cast<unsigned long>(words[1]),
                              static_cast<unsigned long>(words[2]), static_cast<unsigned long>(words[3]));
        }
        log += entry;
    }
    // The next input starts from a device that is not locked out.
    const _USER_DATA clear{0, 0, 1, 0};
    // The machines outlive this call, so settings changed by one input would otherwise affect the
    // next and its log would depend on what ran before.
    for (Side* side : {&win98_, &winXp_}) {
        side->thread.Call([&] {
            for (auto& c : side->channels)
                (void)c->Ioctl(IOCTL_KV_SET_USER_DATA, &clear, sizeof clear, nullptr, 0);
        });
    }
    return log;
}

}  // namespace drvfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Booted once, for every input.
    auto& world = fuzzsupport::BootedWorld<drvfuzz::IoctlWorld>(
        [](drvfuzz::IoctlWorld& w) { drvfuzz::Require(w.Ready(), "the device files do not open"); });
    (void)world.Run({data, size});
    return 0;
}
#endif
