// Sequential reads and writes through the player's disk (64 KB READ(10) and WRITE(10), as the disk class
// splits its transfers) in virtual time, next to the least time the link and the flash need for the
// commands the miniport sends: per block one page-read or page-write command with 32 pages, and for a
// write the erase of the block it replaces.
#include <benchmark/benchmark.h>

#include "ScsiTestSupport.h"

namespace {

constexpr ULONG kSectorsPerRequest = 128;
constexpr ULONG kRequests = 64;  // 4 MB
constexpr uint32_t kPagesPerBlock = 32;

double Milliseconds(sim::VTime t) { return static_cast<double>(t) / sim::kTicksPerMillisecond; }

// The link time of one transfer, packets rounded up to whole frames only over the whole run.
uint64_t Packets(uint32_t bytes) { return usb::PacketCount(bytes); }

void Sequential(benchmark::State& state) {
    const bool write = state.range(0) != 0;
    for (auto _ : state) {
        scsitest::Rig rig;
        PDEVICE_OBJECT disk = rig.Disk();
        if (!disk || !rig.Ready(disk)) {
            state.SkipWithError("no disk");
            return;
        }
        const auto data = scsitest::Pattern(kSectorsPerRequest * 512, 1);
        if (!write) {
            for (ULONG i = 0; i < kRequests; ++i) rig.Write(disk, i * kSectorsPerRequest, data);
        }
        // Steady state: the blocks a write replaces are erased by earlier writes.
        if (write) {
            for (ULONG i = 0; i < kRequests; ++i) rig.Write(disk, (kRequests + i) * kSectorsPerRequest, data);
        }
        rig.M().Bus().SetTraceLimit(SIZE_MAX);
        rig.M().Bus().ClearTrace();
        // One thread of the machine sends every request, as the disk class's caller would.
        sim::VTime started = 0, ended = 0;
        bool failed = false;
        rig.M().Call([&] {
            started = rig.M().Scheduler().Now();
            for (ULONG i = 0; i < kRequests && !failed; ++i) {
                std::vector<UCHAR> cdb(10, 0);
                cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
                ScsiWriteBe32(&cdb[2], i * kSectorsPerRequest);
                ScsiWriteBe16(&cdb[7], kSectorsPerRequest);
                const auto o = scsitest::Rig::SrbHere(
                    disk, cdb, kSectorsPerRequest * 512, write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN,
                    write ? data : std::vector<UCHAR>{}, 18, SRB_FUNCTION_EXECUTE_SCSI);
                failed = o.srbStatus != SRB_STATUS_SUCCESS;
            }
            ended = rig.M().Scheduler().Now();
        });
        if (failed) {
            state.SkipWithError("transfer failed");
            return;
        }
        const player::NandTiming timing = rig.M().Player(0)->Flash().Timing();
        // The minimum: every block's packet, data and reply on the link, and its flash work.
        const uint64_t blocks = uint64_t{kRequests} * kSectorsPerRequest / kPagesPerBlock;
        uint64_t packets = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            packets += Packets(21) + Packets(kPagesPerBlock * 528);
            if (write) packets += Packets(15) + Packets(64);  // the erase and its reply
        }
        const double linkMs =
            static_cast<double>((packets + usb::kPacketsPerFrame - 1) / usb::kPacketsPerFrame);
        const double flashMs = Milliseconds(
            static_cast<sim::VTime>(blocks * kPagesPerBlock * (write ? timing.pageProgram : timing.pageRead) +
                                    (write ? blocks * timing.blockErase : 0)));
        state.SetIterationTime(Milliseconds(ended - started) / 1000.0);
        state.counters["virtual_ms"] = Milliseconds(ended - started);
        state.counters["minimum_ms"] = linkMs + flashMs;
        state.counters["link_min_ms"] = linkMs;
        state.counters["flash_min_ms"] = flashMs;
        state.counters["KB_per_s"] = 4096.0 / (Milliseconds(ended - started) / 1000.0);
    }
}

BENCHMARK(Sequential)
    ->ArgNames({"write"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
