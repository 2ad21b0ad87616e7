// The media workloads of the formatters and updaters in virtual bus time: the block scan, the quick and the
// full format (quick format, then the data-area erase) and the quick and the full update (system area and
// FAT volume), each driven through the library's calls from a program's process on a booted XP machine,
// on both kinds of player. Each phase is reported beside its physical minimum (bench::Meter).
#include <array>
#include <cstdint>
#include <string>

#include "BenchSupport.h"
#include "E2eSupport.h"
#include "InstallParams.h"
#include "KvMp3.h"
#include "windows.h"

namespace {

// Media boots a machine for each run, and RunWorkload then performs one workload in a simulated
// process on it. Everything a workload needs beforehand, such as the flash size, the chip's file
// set and the firmware, is gathered before the first measurement, so only the library calls on the
// media are metered. Costs come back in a Run; a failure travels out as text until Media skips the
// benchmark with it. The enumerators pass through the benchmark arguments as plain numbers and are
// cast back in Media.
enum Workload : int64_t { kScan, kQuickFormat, kFullFormat, kQuickUpdate, kFullUpdate };

// The firmware files of the chip's set in pages of their own, as the updaters hold them.
struct FirmwareFiles {
    // Slot k holds file number k + 1. A null pointer means the slot owns nothing, which the
    // destructor relies on.
    std::array<BYTE*, kMaxBinaryFiles> files{};
    std::array<DWORD, kMaxBinaryFiles> sizes{};
    std::array<BYTE*, kMaxBinaryFiles> companions{};
    std::array<DWORD, kMaxBinaryFiles> companionSizes{};

    FirmwareFiles() = default;
    // The destructor releases the buffers, so a copy would release the same pages twice.
    FirmwareFiles(const FirmwareFiles&) = delete;
    FirmwareFiles& operator=(const FirmwareFiles&) = delete;
    ~FirmwareFiles() {
        for (auto* set : {&files, &companions})
            for (BYTE* p : *set)
                if (p) VirtualFree(p, 0, MEM_RELEASE);
    }

    // Gives the caller the buffer even when the read falls short, so the owner must release it
    // whatever the result. If the file does not open, both outputs stay untouched.
    static bool ReadOne(const std::string& path, BYTE** buffer, DWORD* size) {
        HANDLE h =
            CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        // An empty file still gets a one-byte request, because VirtualAlloc fails for a size of
        // zero; it then counts as read, with size 0.
        const DWORD length = GetFileSize(h, nullptr);
        *buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, length ? length : 1, MEM_COMMIT, PAGE_READWRITE));
        DWORD done = 0, n = 0;
        // A read may deliver less than asked, so the loop goes on from what has arrived. A read of
        // zero bytes ends it, and the length check below then reports the short file.
        while (*buffer && done < length && ReadFile(h, *buffer + done, length - done, &n, nullptr) && n)
            done += n;
        CloseHandle(h);
        *size = done;
        return *buffer && done == length;
    }

    bool Read(const _BinaryFilesInformation& set) {
        char folder[kInstallFolderLength] = {};
        if (!ReadInstallFolder(folder, sizeof folder)) return false;
        for (DWORD k = 0; k < set.NumberOfBinaryFiles; ++k) {
            char path[MAX_PATH];
            // File numbers start at 1 here, while the arrays start at 0.
            if (!BinaryFilePath(folder, set, static_cast<INT>(k + 1), path, sizeof path)) return false;
            if (!ReadOne(path, &files[k], &sizes[k])) return false;
            // The companion is optional: the result is ignored, and a file without one keeps a
            // null pointer and size 0.
            ReadOne(std::string(path) + ".ppd", &companions[k], &companionSizes[k]);
        }
        return true;
    }
};

// An empty failure means success. A phase that did not run leaves its cost as constructed.
struct Run {
    std::string failure;
    bench::Cost scan, first, second;  // the scan and the workload's one or two later phases
};

// Opens the player twice: first without blocking, to learn the flash size and chip, then with the
// blocking open that the media calls run under.
Run RunWorkload(machine::Machine& m, Workload w) {
    Run run;
    auto fail = [&](std::string why) {
        run.failure = std::move(why);
        return run;
    };
    // The starting value 36 lies above the limit of 35 checked below, so a first entry that is
    // never filled in is rejected too.
    DWORD sizeCodes[2] = {36, 36}, failed = 0;
    auto set = std::make_unique<_BinaryFilesInformation>();
    if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return fail("the player does not open");
    KvMp3GetFlashSizes(sizeCodes, &failed);
    ReadBinaryFilesInformation(KvMp3GetChipId(1), set.get());
    KvMp3CloseDriver();
    if (failed || sizeCodes[0] > 35) return fail("no flash size");
    FirmwareFiles firmware;
    // Only the updates program firmware, so scans and formats run without the install folder.
    if ((w == kQuickUpdate || w == kFullUpdate) && !firmware.Read(*set)) return fail("firmware files");

    bench::Meter meter(m);
    if (!KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) return fail("the blocking open failed");
    DWORD lowBattery = 0;
    PROGRAM_MEDIA_STATUS s = PROGRAM_MEDIA_OK;
    const char* step = "power";
    // From here a failure is kept in s instead of returned at once, so the release and close at
    // the end still run.
    if (KvMp3GetPowerStatus(&lowBattery) != ACCESS_DEVICE_OK || lowBattery) s = PROGRAM_MEDIA_STATUS(-1);
    // After a failure the later phases are skipped, so step still names the one that failed: if
    // the scan fails, the quick format never starts and the message begins with "scan failed".
    auto phase = [&](const char* name, bench::Cost* cost, auto&& call) {
        if (s != PROGRAM_MEDIA_OK) return;
        step = name;
        meter.Start();
        s = call();
        *cost = meter.Stop();
    };
    phase("scan", &run.scan, [&] { return KvMp3BuildBlockStatus(sizeCodes, 0, 1, set.get(), nullptr); });
    switch (w) {
        case kScan:
            break;
        case kQuickFormat:
        case kFullFormat:
            phase("quick format", &run.first,
                  [&] { return KvMp3QuickFormatGolx(sizeCodes, 0, 1, set.get(), nullptr); });
            if (w == kFullFormat)
                phase("data-area erase", &run.second,
                      [&] { return KvMp3FatEraseDataArea(sizeCodes, 0, nullptr); });
            break;
        case kQuickUpdate:
            // The quick update ends here and leaves the second cost unused; only the full update
            // goes on to rebuild the volume.
            phase("system area", &run.first, [&] {
                return KvMp3ProgramGolxMedia(sizeCodes, 0, firmware.files.data(), firmware.sizes.data(),
                                             firmware.companions.data(), firmware.companionSizes.data(),
                                             set.get(), nullptr);
            });
            break;
        case kFullUpdate:
            phase("system area", &run.first, [&] {
                return KvMp3FatFormatEx(sizeCodes, 0, 1, firmware.files.data(), firmware.sizes.data(),
                                        firmware.companions.data(), firmware.companionSizes.data(), set.get(),
                                        nullptr);
            });
            phase("quick format", &run.second,
                  [&] { return KvMp3QuickFormatGolx(sizeCodes, 0, 1, set.get(), nullptr); });
            break;
    }
    // Reached after success and after a failed phase alike, since phase never returns out of the
    // function.
    KvMp3FreeMemoryDevice(0);
    KvMp3CloseDriver();
    if (s != PROGRAM_MEDIA_OK) return fail(std::string(step) + " failed: " + std::to_string(s));
    return run;
}

// A machine whose player boots its system area; a quick update needs the suite's own set there first.
std::unique_ptr<machine::Machine> Prepared(const e2e::ScratchFolder& folder, bool vendor, uint32_t sizeCode,
                                           Workload w, std::string* failure) {
    auto m = bench::BootWithPlayer(folder, vendor, sizeCode, failure);
    if (!m) return nullptr;
    if (w == kQuickUpdate) {
        // The costs of this preparing update are dropped; only its failure text is used, so it
        // does not enter the reported time.
        const Run full =
            m->CallInNewProcess("KvMp3Upgrade.exe", [&] { return RunWorkload(*m, kFullUpdate); });
        if (!full.failure.empty()) *failure = "the full update before: " + full.failure;
        m->Settle();
    }
    return m;
}

void Media(benchmark::State& state) {
    const auto w = static_cast<Workload>(state.range(0));
    const bool vendor = state.range(1) != 0;
    const auto sizeCode = static_cast<uint32_t>(state.range(2));
    for (auto _ : state) {
        e2e::ScratchFolder folder;
        std::string failure;
        auto m = Prepared(folder, vendor, sizeCode, w, &failure);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const char* program = w == kQuickUpdate || w == kFullUpdate ? "KvMp3Upgrade.exe" : "KvMp3Format.exe";
        const Run run = m->CallInNewProcess(program, [&] { return RunWorkload(*m, w); });
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            return;
        }
        // The scan counts towards the total of every workload, as each one starts with it.
        bench::ReportTotal(state, run.scan + run.first + run.second);
        // For the scan workload the total already is the scan, so a breakdown would repeat it.
        if (w != kScan) {
            bench::Report(state, run.scan, "scan_");
            bench::Report(state, run.first, "p1_");
        }
        if (w == kFullFormat || w == kFullUpdate) bench::Report(state, run.second, "p2_");
        std::string error;
        m->Shutdown(&error);
    }
}

void Workloads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"workload", "vendor", "sizeCode"});
    // Five workloads on two kinds of player give ten runs with size code 7; the two below make
    // twelve.
    for (int64_t w : {kScan, kQuickFormat, kFullFormat, kQuickUpdate, kFullUpdate})
        for (int64_t vendor : {0, 1}) b->Args({w, vendor, 7});
    // The 512 MB player: the full format and the full update, for time and peak memory.
    b->Args({kFullFormat, 0, 35});
    b->Args({kFullUpdate, 0, 35});
}

BENCHMARK(Media)->Apply(Workloads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
