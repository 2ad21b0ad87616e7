// Sequential 64 KB reads and writes through "\\.\D:" of the mass-storage player: the virtual time the whole
// stack takes (disk class, bulk-only transport, the player's flash) against the least time the full-speed
// link needs for the bulk-only traffic of the same bytes (64-byte packets, 19 per 1 ms frame) plus the
// flash chip's busy time for the pages the player's translation read, programmed and erased.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "E2eSupport.h"
#include "NandFlash.h"
#include "Player.h"
#include "UsbBus.h"
#include "windows.h"
#include "winioctl.h"

namespace {

// One machine serves all iterations, and the whole timed loop runs inside a single Call with the
// volume locked. Each iteration goes over the same first megabyte, then sets the elapsed virtual
// time against the bus trace and the growth of the flash's busy time. The trace must therefore be
// cleared before each iteration's transfers and read after them.
constexpr DWORD kChunk = 0x10000;
constexpr int kChunks = 16;  // 1 MB per iteration

void SequentialThroughTheVolume(benchmark::State& state) {
    const bool write = state.range(0) != 0;
    e2e::ScratchFolder folder;
    // The image is built for size code 7, which has to agree with the sizeCode given to the
    // machine below.
    const std::string image = e2e::WriteBootableFlash(folder.Path(), 7);
    auto m = e2e::BootMachine(
        folder.Path(), win32::OsFlavour::WinXP,
        {{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", 7}, {"flashImage", image}});
    if (!m) {
        state.SkipWithError("machine did not boot");
        return;
    }
    // The link minimum is counted from the trace, so a trace cut short would make it too low.
    m->Bus().SetTraceLimit(SIZE_MAX);
    m->Call([&] {
        HANDLE h = CreateFileA("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD returned = 0;
        // The writes go to raw sectors from the start of the volume, over its boot sector, so the
        // volume is locked first and stays so until the handle closes.
        if (h == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            state.SkipWithError("cannot open and lock D:");
            // Leaves only the lambda; the shutdown below still runs.
            return;
        }
        std::vector<uint8_t> buffer(kChunk, 0x5A);
        for (auto _ : state) {
            SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            m->Bus().ClearTrace();
            const sim::VTime started = m->Scheduler().Now();
            const player::Ticks busyBefore = m->Player(0)->Flash().BusyTime();
            for (int i = 0; i < kChunks; ++i) {
                DWORD moved = 0;
                const BOOL ok = write ? WriteFile(h, buffer.data(), kChunk, &moved, nullptr)
                                      : ReadFile(h, buffer.data(), kChunk, &moved, nullptr);
                if (!ok || moved != kChunk) {
                    state.SkipWithError("transfer failed");
                    break;
                }
            }
            const sim::VTime ended = m->Scheduler().Now();
            const double flashMs = static_cast<double>(m->Player(0)->Flash().BusyTime() - busyBefore) /
                                   sim::kTicksPerMillisecond;
            uint64_t packets = 0, bytes = 0;
            // Packets are rounded up for each transfer, as a short command or status still takes a
            // packet of its own.
            for (const usb::Transaction& t : m->Bus().Trace()) {
                if (t.kind != usb::TransactionKind::Bulk) continue;
                packets += usb::PacketCount(t.length);
                bytes += t.length;
            }
            const double ms = static_cast<double>(ended - started) / sim::kTicksPerMillisecond;
            // Frames are rounded up once over the iteration. If each chunk took 1024 data packets,
            // one command and one status packet, 16 chunks would make 16416 packets, or 864 frames
            // at 19 each: 54 ms per chunk.
            const uint64_t minimumFrames = (packets + usb::kPacketsPerFrame - 1) / usb::kPacketsPerFrame;
            state.SetIterationTime(ms / 1000.0);
            // Counters are overwritten on each pass, so they show the last iteration, while the
            // reported time covers all three.
            state.counters["virtual_ms_per_64k"] = ms / kChunks;
            state.counters["link_min_ms_per_64k"] = static_cast<double>(minimumFrames) / kChunks;
            state.counters["flash_ms_per_64k"] = flashMs / kChunks;
            state.counters["bulk_bytes"] = static_cast<double>(bytes);
        }
        CloseHandle(h);
    });
    std::string error;
    m->Shutdown(&error);
}

BENCHMARK(SequentialThroughTheVolume)
    ->ArgNames({"write"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
