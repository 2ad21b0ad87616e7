// Virtual bus time of copying a 4 MB file onto the player's drive letter and back through the Win32 calls,
// on both kinds of player (the mass-storage player through the bulk-only class driver, the vendor-protocol
// player through the miniport kvscsi), and of the jukebox's copy of a 4 MB song through the plug-in kvjuke;
// each next to the physical minimum of what crossed the bus and what the flash did (bench::Meter). The
// volume is dismounted between the write and the read, so the read comes from the player, not the cache.
#include <cstdint>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "E2eSupport.h"
#include "InstallParams.h"
#include "JukeboxHost.h"
#include "KvMp3.h"
#include "kvjuke.h"
#include "windows.h"
#include "winioctl.h"

namespace {

constexpr DWORD kFileBytes = 4 * 1024 * 1024;
constexpr DWORD kChunk = 64 * 1024;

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

char PlayerLetter() {
    const DWORD drives = GetLogicalDrives();
    for (int i = 3; i < 26; ++i)
        if (drives & (1u << i)) return static_cast<char>('A' + i);
    return 0;
}

std::vector<char> Song() {
    std::vector<char> song(kFileBytes);
    for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 131 + (i >> 12));
    return song;
}

bool WriteWhole(const std::string& path, const std::vector<char>& bytes, std::string* failure) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *failure = "create " + path + " failed: " + std::to_string(GetLastError());
        return false;
    }
    for (DWORD at = 0; at < bytes.size() && failure->empty(); at += kChunk) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + at, kChunk, &n, nullptr) || n != kChunk)
            *failure = "write failed: " + std::to_string(GetLastError());
    }
    if (!FlushFileBuffers(h) && failure->empty()) *failure = "flush failed";
    CloseHandle(h);
    return failure->empty();
}

// A machine with a formatted player (a quick format through the library), settled with its drive letter.
std::unique_ptr<machine::Machine> Prepared(const e2e::ScratchFolder& folder, bool vendor, uint32_t sizeCode,
                                           std::string* failure) {
    auto m = bench::BootWithPlayer(folder, vendor, sizeCode, failure);
    if (!m) return nullptr;
    const bool formatted = m->CallInNewProcess("KvMp3Format.exe", [&] {
        DWORD codes[2] = {36, 36}, failed = 0;
        auto set = std::make_unique<_BinaryFilesInformation>();
        if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return false;
        KvMp3GetFlashSizes(codes, &failed);
        SetDefaultBinaryFiles(KvMp3GetChipId(1), set.get());
        KvMp3CloseDriver();
        if (failed || !KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) return false;
        const bool ok = KvMp3BuildBlockStatus(codes, 0, 1, set.get(), nullptr) == PROGRAM_MEDIA_OK &&
                        KvMp3QuickFormatGolx(codes, 0, 1, set.get(), nullptr) == PROGRAM_MEDIA_OK;
        KvMp3FreeMemoryDevice(0);
        KvMp3CloseDriver();
        return ok;
    });
    if (!formatted) *failure = "the quick format failed";
    m->Settle(sim::Seconds(3));
    return m;
}

void CopyFourMegabytes(benchmark::State& state) {
    const bool vendor = state.range(0) != 0;
    const auto sizeCode = static_cast<uint32_t>(state.range(1));
    const std::vector<char> song = Song();
    for (auto _ : state) {
        e2e::ScratchFolder folder;
        std::string failure;
        auto m = Prepared(folder, vendor, sizeCode, &failure);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        bench::Meter meter(*m);
        bench::Cost write, read;
        m->Call([&] {
            const char letter = PlayerLetter();
            if (!letter) return void(failure = "no player drive");
            const std::string path = std::string(1, letter) + ":\\Song for the bench.mp3";
            meter.Start();
            const bool written = WriteWhole(path, song, &failure);
            write = meter.Stop();
            if (!written) return;
            if (!Dismount(letter))
                return void(failure = "dismount failed: " + std::to_string(GetLastError()));
            meter.Start();
            HANDLE h =
                CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return void(failure = "open failed: " + std::to_string(GetLastError()));
            std::vector<char> back(kFileBytes);
            DWORD total = 0, n = 0;
            while (total < kFileBytes && ReadFile(h, back.data() + total, kChunk, &n, nullptr) && n)
                total += n;
            CloseHandle(h);
            read = meter.Stop();
            if (back != song) failure = "the file read back differs";
        });
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        bench::ReportTotal(state, write + read);
        bench::Report(state, write, "write_");
        bench::Report(state, read, "read_");
        std::string error;
        m->Shutdown(&error);
    }
}

// Mass-storage and vendor-protocol players of 64 MB (FAT12) and 128 MB (FAT16).
BENCHMARK(CopyFourMegabytes)
    ->ArgNames({"vendor", "sizeCode"})
    ->Args({0, 7})
    ->Args({1, 7})
    ->Args({0, 11})
    ->Args({1, 11})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The jukebox's copy of a 4 MB song from C: onto the vendor-protocol player through the plug-in, from the
// begin call to the poll that answers 100.
void JukeboxCopy(benchmark::State& state) {
    const std::vector<char> song = Song();
    for (auto _ : state) {
        e2e::ScratchFolder folder;
        std::string failure;
        auto m = Prepared(folder, true, 7, &failure);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        bench::Meter meter(*m);
        bench::Cost copy;
        m->CallInNewProcess("Jukebox.exe", [&] {
            const std::string source = "C:\\bench-song.mp3";
            if (!WriteWhole(source, song, &failure)) return false;
            jukebox::JukeboxHost host;
            if (!host.Load(kvjuke::kModuleFileName)) return !(failure = "the plug-in does not load").empty();
            std::vector<CPortDevIF2::DeviceInfo2*> devices;
            CPortDevIF::StorageInfo* storage = nullptr;
            std::vector<jukebox::ListedItem> items;
            if (host.Enumerate(&devices) != CPortDevIF::PDR_OK || devices.empty() ||
                host.List(devices.front(), &storage, &items) != CPortDevIF::PDR_OK || !storage)
                return !(failure = "the jukebox finds no player").empty();
            meter.Start();
            const int r = host.CopyToDevice(storage->root, source.c_str(), "Song for the bench.mp3");
            copy = meter.Stop();
            if (r != CPortDevIF::PDR_OK) failure = "the copy failed: " + std::to_string(r);
            // What the file system still holds reaches the flash when the volume goes.
            meter.Start();
            const char letter = PlayerLetter();
            if (failure.empty() && (!letter || !Dismount(letter))) failure = "dismount failed";
            copy = copy + meter.Stop();
            DeleteFileA(source.c_str());
            return failure.empty();
        });
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        bench::ReportTotal(state, copy);
        std::string error;
        m->Shutdown(&error);
    }
}

BENCHMARK(JukeboxCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, so this benchmark links as a program of its own.
BENCHMARK_MAIN();
