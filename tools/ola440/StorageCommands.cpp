/*
 * Lists the drives of a booted machine and copies raw sectors between one of its volumes and a
 * file on the host. AddStorageCommands registers the commands; their callbacks check the drive
 * letter first and only then ask for the machine, so a usage error costs no boot. Drives joins the
 * letters the system reports with the volumes of the storage stack and prints text from the same
 * JSON it would dump. ReadSectors and WriteSectors share one pattern: open the volume, learn its
 * sector size, seek, then move the data in chunks. Their return value is the exit code.
 */
#include "StorageCommands.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "FilesCommands.h"
#include "Kernel.h"
#include "Machine.h"
#include "StorageStack.h"
#include "windows.h"
#include "winioctl.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// In bytes. 65536 is a multiple of the usual sector sizes (128 sectors of 512, 32 of 2048), which
// keeps full chunks on sector boundaries, as raw volume access needs.
constexpr DWORD kChunk = 0x10000;  // what one request moves

// The words end up in both the JSON "type" field and the text listing. An unknown type and a
// missing root both give "unknown".
const char* TypeName(UINT type) {
    switch (type) {
        case DRIVE_REMOVABLE:
            return "removable";
        case DRIVE_FIXED:
            return "fixed";
        case DRIVE_REMOTE:
            return "remote";
        case DRIVE_CDROM:
            return "cdrom";
        case DRIVE_RAMDISK:
            return "ramdisk";
        default:
            return "unknown";
    }
}

// "E:", "e", "E:\" to the upper-case letter; 0 for anything else.
char DriveLetter(const std::string& drive) {
    // The slash has to go before the colon: "e:\" becomes "e:", then "e", and returns 'E'. An
    // empty string or a lone slash ends up with size 0 and returns 0, which callers treat as a
    // usage error.
    std::string d = drive;
    if (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
    if (d.size() == 2 && d[1] == ':') d.pop_back();
    // The cast matters because isalpha is undefined for negative values, and a plain char beyond
    // ASCII may be negative.
    if (d.size() != 1 || !std::isalpha(static_cast<unsigned char>(d[0]))) return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
}

// The player whose USB device holds this disk: its index in the machine, or nullopt.
std::optional<size_t> PlayerOfDisk(machine::Machine& m, PDEVICE_OBJECT disk) {
    // Walks from the disk towards the root of the device tree and remembers the port of a matching
    // USB device. A later match replaces an earlier one, so the one farthest from the disk counts.
    // The port is then looked up among the machine's players.
    nt::Kernel& k = m.Kernel();
    std::optional<int> port;
    for (PDEVICE_OBJECT at = disk; at;) {
        auto info = k.Device(at);
        if (!info) break;
        // The USB device itself, not one of its interfaces: the hub gave it its port as address.
        if (info->deviceId.rfind("USB\\", 0) == 0 && info->deviceId.find("&MI_") == std::string::npos)
            port = static_cast<int>(info->capabilities.Address);
        at = info->parentPdo;
    }
    // Nothing on the way up was a USB device, so the disk belongs to no player.
    if (!port) return std::nullopt;
    for (size_t i = 0; i < m.PlayerCount(); ++i) {
        // A slot can be without a player, so it is tested before its port is compared.
        if (m.Player(i) && m.PlayerPort(i) == *port) return i;
    }
    return std::nullopt;
}

// The wait comes before the volumes and letters are read, so that both describe the same settled
// state. The whole list is built as JSON first; the text form only reformats it, so a new field
// belongs in the JSON part.
int Drives(machine::Machine& m, bool json) {
    // A player that loads its firmware at start comes back on the bus a moment after boot.
    m.Scheduler().Sleep(sim::Seconds(3));
    m.Kernel().WaitForPnpIdle();
    std::vector<storage::VolumeSummary> volumes = storage::ListVolumes(m.Kernel());
    nlohmann::json list = nlohmann::json::array();
    const DWORD mask = GetLogicalDrives();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Bit 0 stands for A:, bit 1 for B: and so on. A mask of 0x14 has bits 2 and 4 set and
        // lists C: and E:.
        if (!(mask & (1u << (letter - 'A')))) continue;
        const std::string root = std::string(1, letter) + ":\\";
        nlohmann::json d = {{"letter", std::string(1, letter) + ":"},
                            {"type", TypeName(GetDriveTypeA(root.c_str()))},
                            {"player", nullptr}};
        // "player" exists from the start as null, but "device" is added only when a volume has
        // this letter and "disk" only when that volume has a disk device. Readers of the list must
        // test for those two keys.
        for (const auto& v : volumes) {
            if (v.letter != letter) continue;
            d["device"] = v.deviceName;
            if (v.diskPdo) {
                d["disk"] = {{"vendor", v.vendor},
                             {"product", v.product},
                             {"revision", v.revision},
                             {"bytes", v.bytes},
                             {"medium", v.mediumPresent}};
                if (auto player = PlayerOfDisk(m, v.diskPdo)) d["player"] = *player;
            }
        }
        list.push_back(std::move(d));
    }
    if (json) {
        std::cout << list.dump(2) << "\n";
        return 0;
    }
    for (const auto& d : list) {
        std::string line = d["letter"].get<std::string>() + "  " + d["type"].get<std::string>();
        // Pads the first column. The longest type gives "E:  removable", 13 characters, so 14
        // still leaves a space before the next column; a longer type word would be cut here.
        line.resize(14, ' ');
        if (d.contains("disk")) {
            const auto& disk = d["disk"];
            line += disk["vendor"].get<std::string>() + " " + disk["product"].get<std::string>() + ", ";
            line += disk["medium"].get<bool>() ? std::to_string(disk["bytes"].get<ULONGLONG>()) + " bytes"
                                               : std::string("no medium");
        } else {
            line += "system drive";
        }
        if (!d["player"].is_null()) line += ", player " + std::to_string(d["player"].get<size_t>());
        std::cout << line << "\n";
    }
    return 0;
}

// Owns one Win32 handle and closes it on every way out of the scope, early error returns included.
// Copying is disabled because two owners would close the same handle twice. Failure is tested
// against INVALID_HANDLE_VALUE, since that is what CreateFile returns, not null.
class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

// Takes the error code as a value, so callers read GetLastError right at the failed call. The
// number also goes into the JSON result beside its text.
int Failure(const std::string& what, DWORD error, bool json) {
    return Verdict(false, what + ": " + Win32ErrorText(error), json, {{"error", error}});
}

// Returns 512 when the geometry request fails or reports zero. The result is therefore never zero,
// which WriteSectors relies on when it divides by it.
DWORD SectorSize(HANDLE volume) {
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    if (DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned,
                        nullptr) &&
        g.BytesPerSector)
        return g.BytesPerSector;
    return 512;
}

// SetFilePointer takes the 64-bit offset in two halves: sector 10000000 of 512 bytes is byte
// 5120000000, so high is 1 and the low half 825032704. INVALID_SET_FILE_POINTER can also be a
// valid low half, so only the last error tells the two apart.
bool SeekTo(HANDLE volume, ULONGLONG offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    return SetFilePointer(volume, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN) !=
               INVALID_SET_FILE_POINTER ||
           GetLastError() == NO_ERROR;
}

// The volume is opened before the output file is truncated, so a drive that cannot be opened
// leaves an existing file as it was. A failure after that point leaves the output empty or
// partial.
int ReadSectors(char letter, ULONGLONG first, ULONGLONG count, const std::string& out, bool json) {
    const std::string name = std::string("\\\\.\\") + letter + ":";
    Handle volume(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!volume.valid()) return Failure("cannot open " + name, GetLastError(), json);
    const DWORD sector = SectorSize(volume.get());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) return Verdict(false, "cannot write " + out, json);
    if (!SeekTo(volume.get(), first * sector)) return Failure("cannot seek on " + name, GetLastError(), json);
    std::vector<char> buffer(kChunk);
    // Counts bytes, not sectors: 200 sectors of 512 are 102400 bytes, read as 65536 and then
    // 36864. A count of 0 skips the loop and succeeds with an empty file.
    ULONGLONG left = count * sector;
    while (left) {
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(left, kChunk));
        DWORD got = 0;
        if (!ReadFile(volume.get(), buffer.data(), want, &got, nullptr))
            return Failure("reading " + name, GetLastError(), json);
        // A read that succeeds with no bytes means the end of the volume. Without this test left
        // would stop shrinking and the loop would not end.
        if (got == 0)
            return Verdict(false, "reading " + name + ": the volume ends before the last sector", json);
        file.write(buffer.data(), got);
        left -= got;
    }
    // Closing flushes the stream's buffer, so a full host disk shows up in the test below. Errors
    // of the writes inside the loop are also noticed only there.
    file.close();
    if (!file) return Verdict(false, "cannot write " + out, json);
    return Verdict(true,
                   std::to_string(count) + " sectors of " + std::string(1, letter) + ": from " +
                       std::to_string(first) + " written to " + out,
                   json,
                   {{"drive", std::string(1, letter) + ":"},
                    {"first", first},
                    {"count", count},
                    {"bytes", count * sector},
                    {"file", out}});
}

// Loads the whole file into memory and checks its size before locking or writing, so an unusable
// file changes nothing on the volume.
int WriteSectors(char letter, ULONGLONG first, const std::string& in, bool json) {
    std::ifstream file(in, std::ios::binary);
    if (!file) return Verdict(false, "cannot read " + in, json);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string name = std::string("\\\\.\\") + letter + ":";
    Handle volume(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume.valid()) return Failure("cannot open " + name, GetLastError(), json);
    const DWORD sector = SectorSize(volume.get());
    // With 512-byte sectors a file of 1300 bytes leaves 276 over and is refused, because a raw
    // volume takes whole sectors only. An empty file is refused too.
    if (data.empty() || data.size() % sector)
        return Verdict(false, in + " is not a whole number of " + std::to_string(sector) + "-byte sectors",
                       json);
    DWORD returned = 0;
    // No other program may use the volume while its sectors change under it.
    if (!DeviceIoControl(volume.get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
        return Failure("cannot lock " + std::string(1, letter) + ":", GetLastError(), json);
    // From here on an error return skips the explicit unlock; closing the handle in its destructor
    // releases the lock.
    if (!SeekTo(volume.get(), first * sector)) return Failure("cannot seek on " + name, GetLastError(), json);
    for (size_t at = 0; at < data.size();) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size() - at, kChunk));
        DWORD put = 0;
        if (!WriteFile(volume.get(), data.data() + at, n, &put, nullptr))
            return Failure("writing " + name, GetLastError(), json);
        if (put == 0)
            return Verdict(false, "writing " + name + ": the volume ends before the last sector", json);
        // Advances by what was actually written, so a short write continues where it stopped.
        at += put;
    }
    // The file system mounts afresh and sees what was written.
    DeviceIoControl(volume.get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    // The unlock comes after the dismount: in the other order another program could get at the
    // volume while the old file system state was still mounted.
    DeviceIoControl(volume.get(), FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    const ULONGLONG count = data.size() / sector;
    return Verdict(true,
                   std::to_string(count) + " sectors of " + in + " written to " + std::string(1, letter) +
                       ": from " + std::to_string(first),
                   json,
                   {{"drive", std::string(1, letter) + ":"},
                    {"first", first},
                    {"count", count},
                    {"bytes", data.size()},
                    {"file", in}});
}

// Ends the process with code 2, which keeps usage errors apart from the 1 of a failed operation.
[[noreturn]] void Usage(const std::string& text) {
    std::cerr << "ola440: " << text << "\nRun with --help for usage.\n";
    std::exit(2);
}

}  // namespace

// The callbacks run during parsing, after this function has returned. Hence the option values live
// in a shared object that the callbacks keep alive, and machineDir and json must outlive the
// parse.
void AddStorageCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    struct Arguments {
        std::string drive, file;
        ULONGLONG first = 0, count = 0;
    };
    auto a = std::make_shared<Arguments>();
    // Held as pointers because a [=] capture of the references would copy their values now, before
    // the command line has been parsed.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;

    auto* drives =
        app.add_subcommand("drives", "List the machine's drives and the disks behind them (with -m DIR)");
    drives->callback(
        [=] { RunOnMachine(*dir, *asJson, [&](machine::Machine& m) { return Drives(m, *asJson); }); });

    auto* sectors =
        app.add_subcommand("sectors", "Read or write a volume's raw sectors through \\\\.\\X: (with -m DIR)");
    // Exactly one of read and write is accepted, which lets both bind their options to the same
    // Arguments object.
    sectors->require_subcommand(1);
    auto* read = sectors->add_subcommand("read", "Copy sectors of a volume into a file of this computer");
    read->add_option("DRIVE", a->drive, "Drive, e.g. E:")->required();
    read->add_option("FIRST", a->first, "First sector, counted from the volume's start")->required();
    read->add_option("COUNT", a->count, "Number of sectors")->required();
    read->add_option("OUT", a->file, "File to write")->required();
    read->callback([=] {
        const char letter = DriveLetter(a->drive);
        if (!letter) Usage("not a drive: " + a->drive);
        RunOnMachine(*dir, *asJson, [&](machine::Machine&) {
            return ReadSectors(letter, a->first, a->count, a->file, *asJson);
        });
    });
    auto* write =
        sectors->add_subcommand("write", "Write a file of this computer onto a volume's sectors (locks it)");
    write->add_option("DRIVE", a->drive, "Drive, e.g. E:")->required();
    write->add_option("FIRST", a->first, "First sector, counted from the volume's start")->required();
    write->add_option("FILE", a->file, "File to write, a whole number of sectors")->required();
    write->callback([=] {
        const char letter = DriveLetter(a->drive);
        if (!letter) Usage("not a drive: " + a->drive);
        RunOnMachine(*dir, *asJson,
                     [&](machine::Machine&) { return WriteSectors(letter, a->first, a->file, *asJson); });
    });
}

}  // namespace cli
