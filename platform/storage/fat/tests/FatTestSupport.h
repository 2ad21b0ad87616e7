// Test worlds for the FAT file system: a volume in memory with injectable failures, images made and
// checked by the host's FAT tools, and a machine's user mode with the volume on a drive letter.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FatFileSystem.h"
#include "HostTools.h"
#include "Scheduler.h"
#include "SectorDevice.h"
#include "Win32System.h"

namespace storage::testing {

constexpr NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);
constexpr NTSTATUS kStatusNoMedia = static_cast<NTSTATUS>(0xC0000013);
constexpr NTSTATUS kStatusVerify = static_cast<NTSTATUS>(0x80000016);
constexpr NTSTATUS kStatusUnrecognized = static_cast<NTSTATUS>(0xC000014F);

// A volume's sectors in memory. Counts what crosses, and fails the calls it is told to.
class MemoryDevice : public SectorDevice {
  public:
    explicit MemoryDevice(std::vector<uint8_t> bytes, ULONG sectorSize = 512)
        : bytes_(std::move(bytes)), sectorSize_(sectorSize) {}
    ULONG BytesPerSector() const override { return sectorSize_; }
    ULONGLONG SectorCount() const override { return bytes_.size() / sectorSize_; }
    NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) override {
        ++reads;
        if (readFailure) return readFailure;
        if ((first + count) * sectorSize_ > bytes_.size()) return kStatusIoDeviceError;
        std::memcpy(buffer, bytes_.data() + first * sectorSize_, size_t{count} * sectorSize_);
        sectorsRead += count;
        return 0;
    }
    NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) override {
        ++writes;
        if (writeFailure) return writeFailure;
        if ((first + count) * sectorSize_ > bytes_.size()) return kStatusIoDeviceError;
        std::memcpy(bytes_.data() + first * sectorSize_, buffer, size_t{count} * sectorSize_);
        sectorsWritten += count;
        return 0;
    }
    std::vector<uint8_t>& Bytes() { return bytes_; }

    NTSTATUS readFailure = 0;
    NTSTATUS writeFailure = 0;
    uint64_t reads = 0, writes = 0, sectorsRead = 0, sectorsWritten = 0;

  private:
    std::vector<uint8_t> bytes_;
    ULONG sectorSize_;
};

inline std::filesystem::path TempFolder(const std::string& tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("vola-" + tag + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::vector<uint8_t> ReadHostFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteHostFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a host command line; its exit code and what it printed.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};
inline ToolRun RunTool(const std::string& commandLine) {
    ToolRun r;
    std::string full = "PATH=/usr/sbin:/sbin:$PATH " + commandLine + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    int status = ::pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The host's FAT tools the tests check against; each one missing fails the test, naming its package.
inline bool HaveFatTools() {
    bool ok = true;
    for (auto [tool, package] : {std::pair{"mkfs.fat", "dosfstools"}, std::pair{"fsck.fat", "dosfstools"},
                                 std::pair{"mcopy", "mtools"}, std::pair{"mdir", "mtools"}}) {
        if (hosttools::Require(tool, package).empty()) ok = false;
    }
    return ok;
}

// A volume made by mkfs.fat: `arguments` go before the file name, `kilobytes` after it.
inline std::optional<std::vector<uint8_t>> MakeFatImage(const std::string& arguments, uint32_t kilobytes) {
    auto dir = TempFolder("mkfs");
    auto file = dir / "volume.img";
    auto run = RunTool("mkfs.fat -C " + arguments + " " + file.string() + " " + std::to_string(kilobytes));
    std::optional<std::vector<uint8_t>> bytes;
    if (run.exitCode == 0) bytes = ReadHostFile(file);
    std::filesystem::remove_all(dir);
    return bytes;
}

// The user mode of one machine, with a host process the test thread acts in.
class TestMachine {
  public:
    TestMachine() : folder(TempFolder("fatsys")), system(scheduler, win32::OsFlavour::WinXP, folder) {
        process = system.CreateHostProcess("test.exe");
        scope.emplace(scheduler, "test", process.get());
    }
    ~TestMachine() {
        system.EndHostProcess(*process, 0);
        scope.reset();
        scheduler.Shutdown();
        kernel.reset();  // after every thread of the machine has ended
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder;
    sim::Scheduler scheduler;
    win32::System system;
    std::shared_ptr<win32::Process> process;
    std::optional<sim::ThreadScope> scope;
    std::shared_ptr<void> kernel;  // a kernel a test boots, ended last
};

}  // namespace storage::testing
