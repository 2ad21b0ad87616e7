// Virtual bus time of the formatter's worker (scan, quick format, data-area erase) against the least time
// the full-speed link needs for the same transfers: 64-byte packets, 19 per 1 ms frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "E2eSupport.h"
#include "KvMp3.h"
#include "UsbBus.h"

namespace {

// Boots a fresh machine for each pass, so that no run formats a medium already changed by an
// earlier one.
void FormatOnXp(benchmark::State& state) {
    const uint32_t sizeCode = static_cast<uint32_t>(state.range(0));
    const bool quick = state.range(1) != 0;
    for (auto _ : state) {
        e2e::ScratchFolder folder;
        auto m = e2e::BootMachine(folder.Path(), win32::OsFlavour::WinXP,
                                  {{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", sizeCode}});
        if (!m) {
            state.SkipWithError("machine did not boot");
            return;
        }
        m->Bus().SetTraceLimit(SIZE_MAX);
        sim::VTime started = 0;
        // The callback sets the starting point: it clears the trace and takes the time together,
        // so boot traffic and whatever RunFormatter does before calling it are left out.
        const e2e::FormatOutcome out = e2e::RunFormatter(*m, quick, [&] {
            m->Bus().ClearTrace();
            started = m->Scheduler().Now();
        });
        const sim::VTime ended = m->Scheduler().Now();
        if (out.status != PROGRAM_MEDIA_OK) {
            state.SkipWithError(("format failed: " + out.failedStep).c_str());
            return;
        }
        uint64_t bytes = 0, packets = 0, transfers = 0;
        // Starting values that any real transfer replaces: the first start lowers busFirst and the
        // last end raises busLast.
        sim::VTime busFirst = INT64_MAX, busLast = 0;
        for (const usb::Transaction& t : m->Bus().Trace()) {
            if (t.kind != usb::TransactionKind::Bulk && t.kind != usb::TransactionKind::Control) continue;
            bytes += t.length;
            // A zero-length transfer still takes one packet slot.
            packets += usb::PacketCount(t.length);
            ++transfers;
            busFirst = std::min(busFirst, t.start);
            busLast = std::max(busLast, t.time);
        }
        const double msPerTick = 1.0 / sim::kTicksPerMillisecond;
        // Rounded up to whole frames: 39 packets give (39 + 18) / 19 = 3 frames of 1 ms.
        const uint64_t minimumFrames = (packets + usb::kPacketsPerFrame - 1) / usb::kPacketsPerFrame;
        // Seconds for the benchmark library; the counter below repeats the same span in
        // milliseconds.
        state.SetIterationTime(static_cast<double>(ended - started) * msPerTick / 1000.0);
        state.counters["virtual_ms"] = static_cast<double>(ended - started) * msPerTick;
        // Runs from the start of the first transfer to the end of the last, gaps included. Without
        // transfers the starting values would give a huge negative span, hence the 0.
        state.counters["bus_ms"] = transfers ? static_cast<double>(busLast - busFirst) * msPerTick : 0;
        state.counters["link_min_ms"] = static_cast<double>(minimumFrames);
        state.counters["bytes"] = static_cast<double>(bytes);
        state.counters["transfers"] = static_cast<double>(transfers);
    }
}

// Size codes 7 (64 MB) and 35 (512 MB); quick and full.
BENCHMARK(FormatOnXp)
    ->ArgNames({"sizeCode", "quick"})
    ->Args({7, 1})
    ->Args({7, 0})
    ->Args({35, 1})
    ->Args({35, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
