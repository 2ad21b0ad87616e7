// Virtual bus time of copying a 4 MB file onto the mass-storage player's drive and back through the Win32
// calls, against the least time the full-speed link needs for what crossed it: 64-byte packets, 19 per
// 1 ms frame. The volume is dismounted between the two, so the read comes from the player, not the cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "KvMp3.h"
#include "UsbBus.h"
#include "windows.h"
#include "winioctl.h"

namespace {

// What one direction of the copy cost. bytes covers all bulk and control traffic, so commands and
// file system updates count along with the song's own data.
struct Phase {
    double virtualMs = 0;
    double linkMinimumMs = 0;
    uint64_t bytes = 0;
};

// Sums the whole trace, so the caller must clear it at the same moment it takes started; otherwise
// bytes and time would cover different spans.
Phase Measure(machine::Machine& m, sim::VTime started) {
    Phase p;
    uint64_t packets = 0;
    for (const usb::Transaction& t : m.Bus().Trace()) {
        if (t.kind != usb::TransactionKind::Bulk && t.kind != usb::TransactionKind::Control) continue;
        p.bytes += t.length;
        packets += usb::PacketCount(t.length);
    }
    const double msPerTick = 1.0 / sim::kTicksPerMillisecond;
    p.virtualMs = static_cast<double>(m.Scheduler().Now() - started) * msPerTick;
    // Integer division rounded up to whole frames: 20 packets give (20 + 18) / 19 = 2 ms. The 4 MB
    // of data alone are 65536 packets, or 3450 ms.
    p.linkMinimumMs = static_cast<double>((packets + usb::kPacketsPerFrame - 1) / usb::kPacketsPerFrame);
    return p;
}

// Locks, dismounts and unlocks the volume, as a program does to drop what the file system holds.
bool Dismount(char letter) {
    // Gives a name such as \\.\E: with no trailing backslash, which opens the volume itself and
    // not its root folder.
    std::string name = std::string("\\\\.\\") + letter + ":";
    HANDLE v = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (v == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    // The order counts: the lock comes first so that no other open file is in the way, and each
    // step runs only if the one before succeeded. Closing the handle also ends a lock that was not
    // undone.
    bool ok = DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr) &&
              DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr) &&
              DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr);
    CloseHandle(v);
    return ok;
}

void CopyFourMegabytes(benchmark::State& state) {
    constexpr DWORD kFileBytes = 4 * 1024 * 1024;
    constexpr DWORD kChunk = 64 * 1024;
    const auto sizeCode = static_cast<uint32_t>(state.range(0));
    std::vector<char> song(kFileBytes);
    // The first term repeats every 256 bytes, so the second shifts the pattern by one for each 4
    // KB: byte 0 is 0 and byte 4096 is 1. Blocks swapped within the same megabyte thus show up in
    // the comparison.
    for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 131 + (i >> 12));
    for (auto _ : state) {
        // Declared before the machine, so it is destroyed after it and the flash image's folder
        // outlives its user.
        e2e::ScratchFolder folder;
        const std::string image = e2e::WriteBootableFlash(folder.Path(), sizeCode);
        auto m = e2e::BootMachine(
            folder.Path(), win32::OsFlavour::WinXP,
            {{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", sizeCode}, {"flashImage", image}});
        if (!m) {
            state.SkipWithError("machine did not boot");
            return;
        }
        if (e2e::RunFormatter(*m, true).status != PROGRAM_MEDIA_OK) {
            state.SkipWithError("the quick format failed");
            return;
        }
        m->Settle();
        // The totals come from the trace, so a limit reached during the copy would make both the
        // bytes and the link minimum too small.
        m->Bus().SetTraceLimit(SIZE_MAX);
        std::string failure;
        Phase write, read;
        m->Call([&] {
            char letter = 0;
            DWORD drives = GetLogicalDrives();
            // Starts at bit 3, which is D:, to pass over A:, B: and C:, and takes the first drive
            // present.
            for (int i = 3; i < 26 && !letter; ++i) {
                if (drives & (1u << i)) letter = static_cast<char>('A' + i);
            }
            // The cast to void lets the lambda store the message and leave in one statement; the
            // failure is reported to the benchmark after Call returns.
            if (!letter) return void(failure = "no player drive");
            const std::string path = std::string(1, letter) + ":\\Song for the bench.mp3";
            m->Bus().ClearTrace();
            sim::VTime started = m->Scheduler().Now();
            HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return void(failure = "create failed: " + std::to_string(GetLastError()));
            for (DWORD at = 0; at < kFileBytes; at += kChunk) {
                DWORD n = 0;
                if (!WriteFile(h, song.data() + at, kChunk, &n, nullptr) || n != kChunk) {
                    failure = "write failed: " + std::to_string(GetLastError());
                    break;
                }
            }
            // Flushed before measuring, so that data still held in the cache is counted as part of
            // the write. An earlier write error is kept, since it is the cause.
            if (!FlushFileBuffers(h) && failure.empty()) failure = "flush failed";
            CloseHandle(h);
            write = Measure(*m, started);
            if (!failure.empty()) return;
            if (!Dismount(letter))
                return void(failure = "dismount failed: " + std::to_string(GetLastError()));
            // Cleared again after the dismount, so its traffic falls into neither phase.
            m->Bus().ClearTrace();
            started = m->Scheduler().Now();
            h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return void(failure = "open failed: " + std::to_string(GetLastError()));
            std::vector<char> back(kFileBytes);
            DWORD total = 0, n = 0;
            // Stops at the full size, on an error or when nothing more arrives. A short read
            // leaves zeros in the rest of the buffer, which the comparison below reports.
            while (total < kFileBytes && ReadFile(h, back.data() + total, kChunk, &n, nullptr) && n)
                total += n;
            CloseHandle(h);
            read = Measure(*m, started);
            if (back != song) failure = "the file read back differs";
        });
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        // The benchmark library expects seconds, while the phases are in milliseconds. Format,
        // boot and dismount are not part of the sum.
        state.SetIterationTime((write.virtualMs + read.virtualMs) / 1000.0);
        state.counters["write_ms"] = write.virtualMs;
        state.counters["write_link_min_ms"] = write.linkMinimumMs;
        state.counters["write_bus_bytes"] = static_cast<double>(write.bytes);
        state.counters["read_ms"] = read.virtualMs;
        state.counters["read_link_min_ms"] = read.linkMinimumMs;
        state.counters["read_bus_bytes"] = static_cast<double>(read.bytes);
    }
}

// Size codes 7 (64 MB, FAT12) and 11 (128 MB, FAT16).
BENCHMARK(CopyFourMegabytes)
    ->ArgNames({"sizeCode"})
    ->Arg(7)
    ->Arg(11)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, so this benchmark links as a program of its own.
BENCHMARK_MAIN();
