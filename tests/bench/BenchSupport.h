// What the workload benchmarks share: a meter that takes a workload's virtual time, the bytes and packets
// that crossed the bus and the flash chip's own busy time, and reports them beside the physical minimum
// (the full-speed link time of those packets plus the flash time of the operations the chip did) and the
// simulator's own speed (virtual time per wall-clock second).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "E2eSupport.h"
#include "Machine.h"
#include "NandFlash.h"
#include "Player.h"
#include "UsbBus.h"

namespace bench {

// A machine with one player of the kind whose flash boots its system area, booted and settled: XP for the
// mass-storage player, 98 for the vendor-protocol one (the library reaches Kvusb's "VOLA440u" there; the
// NT family's library opens "VOLA440r").
inline std::unique_ptr<machine::Machine> BootWithPlayer(const e2e::ScratchFolder& folder, bool vendor,
                                                        uint32_t sizeCode, std::string* failure) {
    const std::string image = e2e::WriteBootableFlash(folder.Path(), sizeCode);
    auto m = e2e::BootMachine(folder.Path(), vendor ? win32::OsFlavour::Win98 : win32::OsFlavour::WinXP,
                              {{"chip", 3410},
                               {"personality", vendor ? "vendor" : "massStorage"},
                               {"sizeCode", sizeCode},
                               {"flashImage", image}});
    if (m) {
        m->Settle();
    } else {
        *failure = "machine did not boot";
    }
    return m;
}

inline double Milliseconds(sim::VTime t) { return static_cast<double>(t) / sim::kTicksPerMillisecond; }

// The largest resident size of this process so far, in MB.
inline double PeakResidentMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Cost {
    double virtualMs = 0;
    double linkMs = 0;   // whole 1 ms frames of 19 packets for every packet that crossed
    double flashMs = 0;  // the chip's busy time: page reads, programs, erases and register transfers
    double wallSeconds = 0;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t transfers = 0;
    double busBusyMs = 0;  // time with a transfer under way on the bus (the union of their spans)
    player::BlockCounters flashOps;
    double MinimumMs() const { return linkMs + flashMs; }
    double Ratio() const { return MinimumMs() > 0 ? virtualMs / MinimumMs() : 0; }
};

// Start before the workload, Stop after it, on a thread of the machine. The bus trace is kept whole
// between the two.
class Meter {
  public:
    Meter(machine::Machine& m, size_t player = 0) : m_(m), flash_(&m.Player(player)->Flash()) {}

    void Start() {
        m_.Bus().SetTraceLimit(SIZE_MAX);
        m_.Bus().ClearTrace();
        virtualStart_ = m_.Scheduler().Now();
        busyStart_ = flash_->BusyTime();
        opsStart_ = flash_->TotalCounters();
        wallStart_ = std::chrono::steady_clock::now();
    }

    Cost Stop() {
        Cost c;
        c.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
        c.virtualMs = Milliseconds(m_.Scheduler().Now() - virtualStart_);
        c.flashMs = Milliseconds(flash_->BusyTime() - busyStart_);
        const player::BlockCounters ops = flash_->TotalCounters();
        c.flashOps = {ops.reads - opsStart_.reads, ops.programs - opsStart_.programs,
                      ops.erases - opsStart_.erases};
        sim::VTime busyUntil = 0, busy = 0;
        for (const usb::Transaction& t : m_.Bus().Trace()) {
            if (t.kind != usb::TransactionKind::Bulk && t.kind != usb::TransactionKind::Control) continue;
            const sim::VTime from = std::max(t.start, busyUntil);
            if (t.time > from) busy += t.time - from;
            busyUntil = std::max(busyUntil, t.time);
            c.bytes += t.length;
            // A zero-length transfer still takes one packet slot.
            c.packets += usb::PacketCount(t.length);
            ++c.transfers;
        }
        c.busBusyMs = Milliseconds(busy);
        c.linkMs = static_cast<double>((c.packets + usb::kPacketsPerFrame - 1) / usb::kPacketsPerFrame);
        m_.Bus().ClearTrace();
        return c;
    }

  private:
    machine::Machine& m_;
    player::NandFlash* flash_;
    sim::VTime virtualStart_ = 0;
    player::Ticks busyStart_ = 0;
    player::BlockCounters opsStart_;
    std::chrono::steady_clock::time_point wallStart_;
};

// The benchmark's manual time is the virtual time; the counters carry the rest. A prefix keeps the
// phases of one workload apart.
inline void Report(benchmark::State& state, const Cost& c, const std::string& prefix = "") {
    state.counters[prefix + "virtual_ms"] = c.virtualMs;
    state.counters[prefix + "min_ms"] = c.MinimumMs();
    state.counters[prefix + "link_ms"] = c.linkMs;
    state.counters[prefix + "flash_ms"] = c.flashMs;
    state.counters[prefix + "ratio"] = c.Ratio();
    state.counters[prefix + "bus_bytes"] = static_cast<double>(c.bytes);
    state.counters[prefix + "bus_busy_ms"] = c.busBusyMs;
    state.counters[prefix + "transfers"] = static_cast<double>(c.transfers);
    state.counters[prefix + "page_reads"] = static_cast<double>(c.flashOps.reads);
    state.counters[prefix + "page_programs"] = static_cast<double>(c.flashOps.programs);
    state.counters[prefix + "erases"] = static_cast<double>(c.flashOps.erases);
    state.counters[prefix + "sim_speed"] = c.wallSeconds > 0 ? c.virtualMs / 1000.0 / c.wallSeconds : 0;
}

inline void ReportTotal(benchmark::State& state, const Cost& c) {
    state.SetIterationTime(c.virtualMs / 1000.0);
    Report(state, c);
    state.counters["peak_rss_mb"] = PeakResidentMb();
}

inline Cost operator+(Cost a, const Cost& b) {
    a.virtualMs += b.virtualMs;
    a.linkMs += b.linkMs;
    a.flashMs += b.flashMs;
    a.wallSeconds += b.wallSeconds;
    a.bytes += b.bytes;
    a.packets += b.packets;
    a.transfers += b.transfers;
    a.busBusyMs += b.busBusyMs;
    a.flashOps.reads += b.flashOps.reads;
    a.flashOps.programs += b.flashOps.programs;
    a.flashOps.erases += b.flashOps.erases;
    return a;
}

}  // namespace bench
