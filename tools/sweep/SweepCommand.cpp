/*
 * Runs one operation over and over on copies of a template machine, each time interrupted at
 * another point, and judges what is left of the player. Prepare makes the template and records its
 * files and firmware versions; an uncut run then counts flash operations or bus transactions,
 * which bounds the cut points. Sweep forks a process per cut point, and OneRun in it forks again
 * for each command and check, so a command that exits or hangs ends only its own step. Results
 * come back through files in the run's folder and through exit codes, and Sweep gathers them into
 * the table and its own exit code.
 */
#include "SweepCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "FilesCommands.h"
#include "FlashImage.h"
#include "FormatCommand.h"
#include "Machine.h"
#include "NandFlash.h"
#include "Player.h"
#include "Sweep.h"
#include "UpdateCommands.h"
#include "UsbBus.h"
#include "windows.h"

namespace cli {

namespace fs = std::filesystem;
using sweep::Outcome;

namespace {

// Exit codes of a forked step that did not get as far as its own verdict.
constexpr int kHangExit = 86;
constexpr int kUsageExit = 2;

struct Settings {
    std::string operationText;
    // A `to` of 0 means up to the last operation the uncut run counted. It cannot clash with a
    // typed value, as --to accepts positive numbers only.
    uint64_t from = 1, to = 0, every = 1;
    bool unplug = false;
    std::string player = "msc";
    std::string os;  // default by player: 98 for the vendor-protocol player, xp for the mass-storage one
    int sizeMb = 64;
    int jobs = 1;
    int deadlineSeconds = 86400;  // virtual time each command of a run may take (see docs/reliability.md)
    // Applies to each forked step, not to the run as a whole, so a run with a command, a check and
    // a repair can take several times this long.
    int wallSeconds = 300;        // backstop in host time, for a run whose virtual clock stands still
    std::string workDir;
    bool keep = false;
};

// ---- small host helpers

std::string ReadText(const fs::path& file) {
    // A missing file and an empty one both come back as an empty string; callers that must tell
    // them apart test for the file first.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

nlohmann::json ReadJson(const fs::path& file) {
    // Parsing with exceptions off turns bad or empty text into a discarded value, so callers test
    // is_object() instead of catching.
    return nlohmann::json::parse(ReadText(file), nullptr, false);
}

// Only tells whether a file changed: HashOtherDrives makes the hashes on both sides of the
// comparison with this same function, and none is stored for later sweeps.
uint64_t Fnv1a(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Skips blank lines, so "done\n\n" gives "done"; output with nothing but white space gives an
// empty string.
std::string LastLine(const std::string& text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    return last;
}

// The steps start this same program again by its full path, whatever the current folder or PATH.
// If the link cannot be read, the bare name is left for execvp to look up.
std::string SelfExecutable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("ola440") : p.string();
}

// Waits for a forked step; -1 when it passed the wall-clock backstop and was killed.
int WaitForStep(pid_t pid, int wallSeconds) {
    // The steady clock does not move when the host's time is set, so the backstop can neither fire
    // early nor be put off by that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wallSeconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A step that died of a signal has no exit code and gives -1, the same as one that was
        // killed here.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it reaps the child, which
            // would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs `body` in a forked copy of this process with its output in `outFile`; its exit code.
template <class F>
int InChild(const fs::path& outFile, int wallSeconds, F&& body) {
    // fork copies whatever is still buffered, and the child would then write the parent's pending
    // text a second time, into outFile. Flushing first leaves the child with empty buffers.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Both streams go to the one file, so LastLine finds the verdict whether a command
            // printed it as output or as an error.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int rc = body();
        std::cout.flush();
        std::fflush(stdout);
        // _exit skips the exit handlers and static destructors copied from the parent, which are
        // the parent's to run. It also skips the stdio flush, hence the explicit one above. A body
        // that calls exit itself never gets here.
        _exit(rc);
    }
    return WaitForStep(pid, wallSeconds);
}

// Runs a host program (this ola440, fsck.fat, mtools) with its output in outFile.
int RunHost(const std::vector<std::string>& argv, const fs::path& outFile, int wallSeconds) {
    return InChild(outFile, wallSeconds, [&] {
        std::vector<char*> args;
        // execvp wants pointers to non-const char and a null at the end. The strings belong to
        // argv, which outlives the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed, as on success it does not return. 127 is the shell's code
        // for a command not found, and callers see it as any other failure.
        return 127;
    });
}

std::string HostTool(const std::string& tool) {
    // The sbin folders are often not in an ordinary user's PATH, though fsck.fat tends to live
    // there, so they are tried by full path first. The bare name is the fallback, looked up by
    // execvp.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / tool;
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    return tool;
}

// ---- what the forked command sees

// Counts the player's bus transactions; with a limit, pulls the player out at that one.
class TransactionCounter final : public usb::TraceSink {
  public:
    // Counting starts at 1, so a limit of 0 is never met and the object only counts.
    explicit TransactionCounter(uint64_t unplugAt) : unplugAt_(unplugAt) {}
    // The run is over; what the system does while it goes down is no part of it.
    void Stop() { stopped_ = true; }
    void Transacted(const usb::Bus& bus, const usb::Transaction& t, std::span<const uint8_t>) override {
        if (stopped_) return;
        // Only control and bulk transactions count. The uncut run and the interrupted runs share
        // this filter, so cut point N means the same transaction in both.
        if (t.kind != usb::TransactionKind::Control && t.kind != usb::TransactionKind::Bulk) return;
        last_ = t.time;
        // Compares for equality, so the unplug is tried once: with a limit of 3, transactions 1
        // and 2 pass, the third pulls the player and the fourth does nothing more. If the device
        // is not found at that moment, Unplugged() stays false and OneRun reports the cut as not
        // reached.
        if (++count_ != unplugAt_) return;
        const usb::EnumeratedDevice* device = bus.Find(t.device);
        if (!device) return;
        unplugged_ = true;
        // Not from inside the bus's own bookkeeping: the kernel thread does it next.
        usb::Bus* mutableBus = const_cast<usb::Bus*>(&bus);
        // The port is copied out now, because the device record may be gone by the time the queued
        // work runs.
        const int port = device->port;
        bus.Scheduler().QueueKernelWork([mutableBus, port] { mutableBus->Unplug(port); });
    }
    uint64_t Count() const { return count_; }
    sim::VTime Last() const { return last_; }
    bool Unplugged() const { return unplugged_; }

  private:
    uint64_t unplugAt_ = 0;
    bool stopped_ = false;
    sim::VTime last_ = 0;
    uint64_t count_ = 0;
    bool unplugged_ = false;
};

// Passes a stream's output on and notes the machine's clock at every line: the command's last line (its
// verdict) is when its work ended. The clock at shutdown says nothing of that, as an idle machine's clock
// jumps to its next timer while the host thread is busy outside it.
class ClockedLines final : public std::streambuf {
  public:
    explicit ClockedLines(std::streambuf* inner) : inner_(inner) {}
    static void SetClock(sim::Scheduler* scheduler) { scheduler_ = scheduler; }
    static sim::VTime LastLine() { return last_; }

  protected:
    // No put area is ever set, so a character written singly comes through here, and longer writes
    // go through xsputn. Nothing is held back in this object, and a newline is noted the moment it
    // is written.
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') Note();
        return inner_->sputc(static_cast<char>(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (std::char_traits<char>::find(s, static_cast<size_t>(n), '\n')) Note();
        return inner_->sputn(s, n);
    }
    int sync() override { return inner_->pubsync(); }

  private:
    void Note() {
        // Before the bus is ready there is no clock, so lines printed until then leave last_ at 0.
        // The fields are static because the wrappers of stdout and stderr share one clock and one
        // last line.
        if (scheduler_) last_ = scheduler_->Now();
    }
    std::streambuf* inner_;
    static inline sim::Scheduler* scheduler_ = nullptr;
    static inline sim::VTime last_ = 0;
};

// A command of the CLI run in this (forked) process, with the sweep's eyes on the machine it boots.
int RunCommandHere(const std::vector<std::string>& words, const fs::path& machine, const fs::path& counters,
                   uint64_t unplugAt) {
    // Static because the boot callbacks capture nothing and must still find it while the process
    // exits. The limit is therefore fixed by the first call in a process, which holds because
    // callers run this inside InChild, once per fork.
    static TransactionCounter counter(unplugAt);
    static fs::path countersFile;
    countersFile = counters;
    machine::BootOptions options;
    options.busReady = [](usb::Bus& bus) {
        bus.SetTraceSink(&counter);
        ClockedLines::SetClock(&bus.Scheduler());
    };
    // Never destroyed: the streams still flush into them while the process exits.
    std::cout.rdbuf(new ClockedLines(std::cout.rdbuf()));
    std::cerr.rdbuf(new ClockedLines(std::cerr.rdbuf()));
    // Runs while the machine still exists, the last chance to read its clock and flash counters.
    // Counting stops first, so that transactions made by the shutdown do not add to the total that
    // the cut points are drawn from.
    options.shuttingDown = [](machine::Machine& m) {
        counter.Stop();
        nlohmann::json j;
        j["transactions"] = counter.Count();
        j["unplugged"] = counter.Unplugged();
        j["virtualMilliseconds"] = m.Scheduler().Now() / sim::kTicksPerMillisecond;
        j["lastTransactionMilliseconds"] = counter.Last() / sim::kTicksPerMillisecond;
        j["verdictMilliseconds"] = ClockedLines::LastLine() / sim::kTicksPerMillisecond;
        if (player::Player* p = m.Player(0)) {
            // Programs and erases are added together because a power cut is placed by their common
            // count. A machine without player 0 leaves both fields out.
            const player::BlockCounters total = p->Flash().TotalCounters();
            j["flashOperations"] = total.programs + total.erases;
            j["powerCuts"] = p->Flash().InjectedCount(player::NandEventKind::PowerCut);
        }
        WriteText(countersFile, j.dump());
    };
    // The commands boot the machine themselves, inside their callbacks, so the options have to be
    // in place before app.parse.
    machine::Machine::SetDefaultBootOptions(options);

    // Builds a second, smaller command line in this process with the same registration functions
    // the CLI uses, so the sweep drives the commands a person would type and not a shortcut around
    // them.
    CLI::App app{"ola440"};
    app.require_subcommand(1);
    app.fallthrough();
    std::string machineDir = machine.string();
    bool json = false;
    app.add_option("-m,--machine", machineDir);
    app.add_flag("--json", json);
    AddFilesCommands(app, machineDir, json);
    AddFormatCommand(app, machineDir, json);
    AddUpdateCommands(app, machineDir, json);
    // CLI11 skips the first argument as the program name. The machine folder goes ahead of the
    // words, so the command works on this run's copy.
    std::vector<std::string> argv = {"ola440", "-m", machine.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        std::cout << "ola440: " << e.what() << "\n";
        return kUsageExit;
    }
    return kUsageExit;  // the commands end the process from their callbacks
}

// What is known of a finished command: `exit` is -1 when it was killed or died, or kHangExit when
// its verdict came too late; `counters` stays null when the machine never got as far as its
// shutdown callback.
struct StepResult {
    int exit = -1;
    std::string verdict;
    nlohmann::json counters;
};

// Runs one command on a machine copy in a forked process and gathers its exit code, last line and
// counters. An unplugAt of 0 lets it run without an unplug; a power cut is set in the machine's
// own description instead, by SetPowerCut.
StepResult RunCommandStep(const std::vector<std::string>& words, const fs::path& machine, const fs::path& dir,
                          const std::string& name, uint64_t unplugAt, const Settings& s) {
    StepResult r;
    const fs::path out = dir / (name + ".out"), counters = dir / (name + ".counters.json");
    // A counters file from an earlier sweep in the same --work folder would otherwise pass for
    // this command's if it died before writing its own.
    fs::remove(counters);
    r.exit = InChild(out, s.wallSeconds, [&] { return RunCommandHere(words, machine, counters, unplugAt); });
    r.verdict = LastLine(ReadText(out));
    if (fs::exists(counters)) r.counters = ReadJson(counters);
    // A verdict later than the deadline: as much a hang to the person waiting.
    if (r.counters.is_object() &&
        r.counters.value("verdictMilliseconds", int64_t{0}) > int64_t{s.deadlineSeconds} * 1000) {
        // Replaces even an exit code of 0. With the default of 86400 seconds the limit is
        // 86,400,000 virtual milliseconds; the product is taken in 64 bits, as an int would
        // overflow from about 2.1 million seconds on.
        r.exit = kHangExit;
    }
    return r;
}

// ---- the template machine and what it holds before a run

struct Manifest {
    std::string drive;      // "E:"; empty when the player has none
    bool recovery = false;  // the player started in recovery mode before the sweep (it has no firmware set)
    std::map<std::string, std::string> files;     // path below the drive's root -> contents
    std::map<std::string, uint64_t> otherDrives;  // files of the other drives and players -> hash
};

// Files of the machine that belong to no one but the player 0 under test: its flash and the description.
bool IsOtherDriveFile(const fs::path& machine, const fs::path& file) {
    // Paths are judged relative to the machine folder, so the template and a run's copy of it are
    // sorted the same way wherever they lie.
    const fs::path rel = fs::relative(file, machine);
    const std::string first = rel.begin()->string();
    if (first == "c") return true;  // drive C:
    return rel.extension() == ".nand" && rel.filename() != "player0.nand";
}

// Keys are relative paths, so the map made from the template can be compared entry by entry with
// one made from a run's copy.
std::map<std::string, uint64_t> HashOtherDrives(const fs::path& machine) {
    std::map<std::string, uint64_t> hashes;
    for (auto& e : fs::recursive_directory_iterator(machine)) {
        if (!e.is_regular_file() || !IsOtherDriveFile(machine, e.path())) continue;
        hashes[fs::relative(e.path(), machine).string()] = Fnv1a(ReadText(e.path()));
    }
    return hashes;
}

// In a booted machine: the removable drive of player 0, or empty.
std::string FindPlayerDrive(machine::Machine& m) {
    return m.Call([&]() -> std::string {
        // Bit i of the mask stands for letter 'A' + i. The search starts at 3, which is D:,
        // passing over the floppy letters and C:, and takes the first removable drive: bit 4 gives
        // root "E:\" and the result "E:".
        const DWORD mask = GetLogicalDrives();
        for (int i = 3; i < 26; ++i) {
            if (!(mask & (1u << i))) continue;
            const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
            if (GetDriveTypeA(root.c_str()) == DRIVE_REMOVABLE) return root.substr(0, 2);
        }
        return "";
    });
}

// True only if the file was read to its end: ReadFile reports the end as success with 0 bytes and
// an error as failure, and `ok` keeps whichever ended the loop. After a failure `contents` may
// hold a part of the file, which callers must not use.
bool ReadMachineFile(const std::string& path, std::string* contents) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    contents->clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr)) && got > 0) contents->append(buffer, got);
    CloseHandle(h);
    return ok;
}

// Collects files depth first, with `rel` as the path built so far, without drive or leading
// backslash: a file A.MP3 in folder MUSIC becomes "MUSIC\A.MP3". Folders themselves are not
// recorded, so an empty one leaves no entry.
void ListFiles(const std::string& folder, const std::string& rel, std::vector<std::string>* out) {
    WIN32_FIND_DATAA found{};
    HANDLE f = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = rel.empty() ? name : rel + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ListFiles(folder + "\\" + name, path, out);
        } else {
            out->push_back(path);
        }
    } while (FindNextFileA(f, &found));
    FindClose(f);
}

// Boots the template and records its player's drive and every file on it.
int SnapshotHere(const fs::path& machine, const fs::path& manifestFile) {
    std::string error;
    auto m = machine::Machine::Boot(machine, &error);
    if (!m) {
        std::cout << error << "\n";
        return 1;
    }
    nlohmann::json j;
    j["drive"] = FindPlayerDrive(*m);
    // Remembered so that OneRun does not blame a cut for recovery mode the player was already in.
    j["recovery"] = m->Player(0) && m->Player(0)->Running() == player::Firmware::BootRom;
    j["files"] = nlohmann::json::object();
    // A player without a drive letter is no error here and gives an empty file list; Prepare
    // refuses it later for the operations that need a drive.
    if (!j["drive"].get<std::string>().empty()) {
        const std::string drive = j["drive"];
        bool ok = m->Call([&] {
            std::vector<std::string> paths;
            ListFiles(drive, "", &paths);
            for (const auto& p : paths) {
                std::string contents;
                if (!ReadMachineFile(drive + "\\" + p, &contents)) return false;
                j["files"][p] =
                    nlohmann::json::binary(std::vector<uint8_t>(contents.begin(), contents.end()));
            }
            return true;
        });
        if (!ok) {
            std::cout << "a file of the player's drive cannot be read before the sweep\n";
            return 1;
        }
    }
    m->Shutdown(&error);
    // CBOR rather than JSON text, because the contents are raw bytes and JSON strings must be
    // valid UTF-8.
    std::vector<uint8_t> cbor = nlohmann::json::to_cbor(j);
    std::ofstream out(manifestFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(cbor.data()), static_cast<std::streamsize>(cbor.size()));
    return out ? 0 : 1;
}

bool LoadManifest(const fs::path& file, const fs::path& machine, Manifest* m) {
    const std::string bytes = ReadText(file);
    // Strict, so trailing bytes count as an error, and without exceptions, so a damaged manifest
    // gives a discarded value and false.
    nlohmann::json j = nlohmann::json::from_cbor(bytes, true, false);
    if (j.is_discarded()) return false;
    m->drive = j["drive"];
    m->recovery = j.value("recovery", false);
    for (auto& [path, contents] : j["files"].items()) {
        const auto& bin = contents.get_binary();
        m->files[path] = std::string(bin.begin(), bin.end());
    }
    // Taken from the folder after the snapshot process has ended, so anything that boot changed on
    // the other drives is already part of the "before" state.
    m->otherDrives = HashOtherDrives(machine);
    return true;
}

// The player's FAT volume of a saved flash as a file fsck.fat and mtools read.
bool ExportPartition(const fs::path& machine, const fs::path& out, std::string* error) {
    // Only the partition is exported, not the whole medium, so the image begins with the FAT boot
    // sector, where fsck.fat and mtools expect it.
    imagetools::ExportOptions only;
    only.scope = imagetools::ExportScope::Partition;
    imagetools::ExportReport report;
    return imagetools::ExportVolume(machine / "player0.nand", out, &report, error, only);
}

// ---- the checks of one run

struct Context {
    // Filled by Prepare and not changed by the runs: each gets its own copy through fork, so
    // nothing a run does to it reaches another run or the parent.
    Settings settings;
    sweep::Operation op;
    std::vector<std::string> words;   // the command line actually run
    std::vector<std::string> repair;  // what brings a player back: update --full, or the format again
    fs::path work, templateDir;
    Manifest manifest;
    std::string writtenFile;           // the copy's target as fsck names it
    std::set<std::string> fsckBefore;  // what fsck.fat said of the volume before the sweep: not the cut's
    // The version words of every file of the player's set before the update, and of the set it writes.
    nlohmann::json oldSet, newSet;
};

// The versions of player 0's firmware files as the updater's details window shows them: current and
// upgrade, a row a file.
bool ReadSets(const fs::path& machine, const fs::path& dir, const Settings& s, nlohmann::json* current,
              nlohmann::json* upgrade) {
    // Boots the machine once more, so a power cut must have been taken out of its description
    // before this is called.
    const fs::path out = dir / "versions.out";
    const int rc = InChild(out, s.wallSeconds, [&] {
        return RunCommandHere({"versions", "--details", "--json"}, machine, dir / "versions.counters.json",
                              0);
    });
    const nlohmann::json j = nlohmann::json::parse(ReadText(out), nullptr, false);
    if (rc != 0 || !j.is_object() || !j.contains("details") || !j["details"].is_array()) return false;
    *current = nlohmann::json::array();
    *upgrade = nlohmann::json::array();
    // A row without one of the fields adds null, so both arrays keep one entry per row in the same
    // order and can be compared whole with ==.
    for (const auto& row : j["details"]) {
        current->push_back(row.value("current", nlohmann::json()));
        upgrade->push_back(row.value("upgrade", nlohmann::json()));
    }
    return true;
}

// fsck.fat -n on the player's volume of a saved machine; false when the volume cannot be exported.
bool FsckVolume(const fs::path& machine, const fs::path& scratch, const std::string& writtenFile,
                sweep::FsckReading* reading, std::string* error) {
    const fs::path image = scratch / "partition.img";
    if (!ExportPartition(machine, image, error)) return false;
    const fs::path out = scratch / "fsck.out";
    // -n makes fsck.fat answer no to everything and write nothing. Its findings are taken from the
    // text it prints, not from its exit code.
    RunHost({HostTool("fsck.fat"), "-n", image.string()}, out, 120);
    *reading = sweep::ReadFsckOutput(ReadText(out), writtenFile);
    fs::remove(image);
    return true;
}

// After the cut, in a forked process: the player's state and the files a user kept.
int CheckHere(const Context& c, const fs::path& machine, const fs::path& resultFile) {
    // Compares the player with the manifest by the drive the system shows, or straight from the
    // flash if there is no drive, then adds the checks that belong to the operation. The verdict
    // is left to OneRun: a lost file still exits with 0, and 1 means the check itself did not get
    // done.
    std::string error;
    nlohmann::json r;
    auto m = machine::Machine::Boot(machine, &error);
    if (!m) {
        std::cout << error << "\n";
        return 1;
    }
    player::Player* p = m->Player(0);
    r["firmware"] = p ? player::ToString(p->Running()) : "none";
    r["recovery"] = p && p->Running() == player::Firmware::BootRom;
    const bool checkFiles =
        c.op.kind == sweep::OperationKind::Copy || c.op.kind == sweep::OperationKind::QuickUpdate;
    // Files are compared only after a copy or a quick update. For a full update and a format the
    // counts stay 0 and nothing is said about the files on the drive.
    uint64_t lostFiles = 0, lostSectors = 0;
    nlohmann::json unread = nlohmann::json::array();
    if (checkFiles && !c.manifest.drive.empty()) {
        const std::string drive = FindPlayerDrive(*m);
        r["drive"] = drive;
        m->Call([&] {
            for (const auto& [path, expected] : c.manifest.files) {
                std::string actual;
                const bool read = !drive.empty() && ReadMachineFile(drive + "\\" + path, &actual);
                if (read && actual == expected) continue;
                ++lostFiles;
                // A file that could not be read is compared as empty, so all its sectors count as
                // lost and not just the part that failed.
                lostSectors += sweep::DifferingSectors(expected, read ? actual : std::string());
                unread.push_back(path);
            }
        });
    }
    // The export further down reads player0.nand from the machine's folder, so the machine is shut
    // down and released before the file is opened there.
    const bool shutDown = m->Shutdown(&error);
    m.reset();
    // A player without its drive (in recovery mode): the volume as the flash holds it, read by mtools.
    if (checkFiles && !c.manifest.drive.empty() && r.value("drive", std::string()).empty()) {
        // With no drive the loop above has counted every kept file as lost. The counts start again
        // here, since the flash may still hold the files although the system shows no drive.
        lostFiles = 0;
        lostSectors = 0;
        unread = nlohmann::json::array();
        const fs::path image = machine.parent_path() / "kept.img";
        const bool exported = ExportPartition(machine, image, &error);
        // Stops mtools from refusing a volume whose boot sector fails its sanity checks, which an
        // interrupted write can cause. Set in this forked process, so it goes no further than its
        // children.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        for (const auto& [path, expected] : c.manifest.files) {
            std::string name = path;
            // The manifest uses backslashes and mtools wants slashes: "MUSIC\A.MP3" is fetched as
            // "::/MUSIC/A.MP3", where "::" means the image given with -i.
            std::replace(name.begin(), name.end(), '\\', '/');
            const fs::path copy = machine.parent_path() / "kept.file";
            fs::remove(copy);
            const bool read = exported && RunHost({HostTool("mcopy"), "-n", "-i", image.string(),
                                                   "::/" + name, copy.string()},
                                                  machine.parent_path() / "mcopy.out", 120) == 0;
            const std::string actual = read ? ReadText(copy) : std::string();
            if (read && actual == expected) continue;
            ++lostFiles;
            lostSectors += sweep::DifferingSectors(expected, actual);
            unread.push_back(path);
        }
        r["filesReadFromFlash"] = true;
        fs::remove(image);
    }
    r["filesLost"] = lostFiles;
    r["sectorsLost"] = lostSectors;
    r["filesNotAsBefore"] = unread;
    if (!shutDown) r["shutdownError"] = error;
    if (c.op.kind == sweep::OperationKind::Copy) {
        sweep::FsckReading fsck;
        if (!FsckVolume(machine, machine.parent_path(), c.writtenFile, &fsck, &error)) {
            // A volume that cannot be exported is listed as damage, so the run ends as Damaged at
            // least instead of passing unchecked.
            r["fsckDamage"] = nlohmann::json::array({"the volume cannot be exported: " + error});
        } else {
            nlohmann::json damage = nlohmann::json::array();
            for (const auto& line : fsck.damage) {
                // Findings are matched by their exact text, so only a line fsck.fat did not print
                // for the template is charged to the cut.
                if (!c.fsckBefore.count(line)) damage.push_back(line);
            }
            r["fsckDamage"] = damage;
            r["lostClusters"] = fsck.lostClusters;
            r["writtenLength"] = fsck.writtenLength;
        }
    }
    if (c.op.kind == sweep::OperationKind::Format) {
        nlohmann::json touched = nlohmann::json::array();
        const auto now = HashOtherDrives(machine);
        // Goes through the files known before the sweep, so a changed or missing file is reported,
        // while one that is new since then is not looked at.
        for (const auto& [file, hash] : c.manifest.otherDrives) {
            auto it = now.find(file);
            if (it == now.end() || it->second != hash) touched.push_back(file);
        }
        r["otherDrivesTouched"] = touched;
    }
    return WriteText(resultFile, r.dump()) ? 0 : 1;
}

// Gives an object in every case. If the check was killed, failed or left no readable result, the
// object holds only "error" with the last line of its output, and that key is what OneRun tests
// for.
nlohmann::json RunCheckStep(const Context& c, const fs::path& machine, const std::string& name) {
    const fs::path result = machine.parent_path() / (name + ".json");
    fs::remove(result);
    const int rc = InChild(machine.parent_path() / (name + ".out"), c.settings.wallSeconds,
                           [&] { return CheckHere(c, machine, result); });
    nlohmann::json j = rc == 0 && fs::exists(result) ? ReadJson(result) : nlohmann::json();
    if (!j.is_object()) j = {{"error", LastLine(ReadText(machine.parent_path() / (name + ".out")))}};
    return j;
}

// Arms the cut for player 0 in machine.json, where the next boot of this copy finds it; 0 takes it
// out again. Any other faults in the description stay as they are.
void SetPowerCut(const fs::path& machine, uint64_t at) {
    nlohmann::json j = ReadJson(machine / "machine.json");
    auto& player = j["players"][0];
    if (at)
        player["faults"]["powerCutAt"] = at;
    else if (player.contains("faults"))
        player["faults"].erase("powerCutAt");
    WriteText(machine / "machine.json", j.dump(2) + "\n");
}

void CopyMachine(const fs::path& from, const fs::path& to) {
    // Emptied first because fs::copy fails on files that already exist, as they do when a --work
    // folder is used a second time.
    fs::remove_all(to);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
}

// One interrupted run, in a forked process of its own; the result goes to dir/result.json.
sweep::RunResult OneRun(const Context& c, uint64_t cut, const fs::path& dir) {
    // Copies the template, runs the operation with its cut, checks the player, then tries the
    // repair. The outcome starts at Intact and is only ever raised. The early returns are the
    // cases in which there is nothing more to check: a hang, a cut that was never reached and a
    // machine that does not boot.
    sweep::RunResult run;
    run.cut = cut;
    const fs::path machine = dir / "machine";
    CopyMachine(c.templateDir, machine);
    if (!c.settings.unplug) SetPowerCut(machine, cut);
    const StepResult op =
        RunCommandStep(c.words, machine, dir, "operation", c.settings.unplug ? cut : 0, c.settings);
    // Both kinds of hang are reported as -1, as RunResult promises for a command that did not end
    // on its own; `detail` tells them apart.
    run.operationExit = op.exit == kHangExit ? -1 : op.exit;
    run.verdict = op.verdict;
    if (op.exit == kHangExit || op.exit < 0) {
        run.outcome = Outcome::Hang;
        run.detail = op.exit < 0 ? "killed after its wall-clock backstop" : "passed its virtual deadline";
        return run;
    }
    // Read from the counters and not from the exit code, because a command may succeed despite the
    // cut and may fail for another reason.
    const bool interrupted =
        c.settings.unplug ? op.counters.value("unplugged", false) : op.counters.value("powerCuts", 0) > 0;
    // Must come before any further boot of this copy. Left in, the fault could cut the power again
    // during the check or the repair, and the run would be judged on two cuts.
    SetPowerCut(machine, 0);
    if (!interrupted) {
        run.outcome = Outcome::NotReached;
        return run;
    }
    // Plugged in again: the next boot powers the player up from its flash. A copy the command called done
    // must read back whole as well.
    Context checked = c;
    if (c.op.kind == sweep::OperationKind::Copy && op.exit == 0) {
        // Added to a copy of the context, so the promise holds for this one check. When the
        // command failed, NEW.BIN may be partial and is not compared.
        checked.manifest.files["NEW.BIN"] = ReadText(c.work / "NEW.BIN");
    }
    const nlohmann::json after = RunCheckStep(checked, machine, "check");
    if (after.contains("error")) {
        run.outcome = Outcome::Unrecoverable;
        run.detail = "the machine did not boot again: " + after["error"].get<std::string>();
        return run;
    }
    run.filesLost = after.value("filesLost", 0u);
    run.sectorsLost = after.value("sectorsLost", uint64_t{0});
    std::vector<std::string> notes;
    notes.push_back("player came up running " + after.value("firmware", std::string("?")));
    if (after.value("filesReadFromFlash", false)) notes.push_back("kept files read from the flash's volume");
    run.outcome = Outcome::Intact;
    // A player that had no firmware set to boot before the sweep comes up in recovery mode as it did then.
    const bool recovery = after.value("recovery", false) && !c.manifest.recovery;
    if (after.contains("fsckDamage") && !after["fsckDamage"].empty()) {
        // Plain assignments are enough here, because Intact, Damaged and DataLost are tested from
        // mild to severe. The later steps can meet an outcome worse than their own and use
        // std::max.
        run.outcome = Outcome::Damaged;
        notes.push_back("fsck.fat -n: " + after["fsckDamage"][0].get<std::string>());
    } else if (after.value("lostClusters", false) || after.value("writtenLength", false)) {
        notes.push_back("fsck.fat -n: only lost clusters and the copied file's length");
    }
    if (after.contains("otherDrivesTouched") && !after["otherDrivesTouched"].empty()) {
        run.outcome = Outcome::DataLost;
        notes.push_back("another drive changed: " + after["otherDrivesTouched"][0].get<std::string>());
    }
    if (run.filesLost) {
        run.outcome = Outcome::DataLost;
        // Entry 0 exists whenever filesLost is not 0, as CheckHere raises the count and adds the
        // path together.
        notes.push_back("first file not as before: " + after["filesNotAsBefore"][0].get<std::string>());
    }
    // An interrupted update leaves the old set or the new one, never a mix of their files.
    if ((c.op.kind == sweep::OperationKind::Update || c.op.kind == sweep::OperationKind::QuickUpdate) &&
        !recovery && !c.oldSet.empty()) {
        nlohmann::json current, upgrade;
        if (!ReadSets(machine, dir, c.settings, &current, &upgrade)) {
            notes.push_back("its versions could not be read");
        } else if (current == c.oldSet) {
            // Tested first, so when the player already held the version being installed and both
            // sets are equal, the run is noted as holding the old one.
            notes.push_back("it holds the old set");
        } else if (current == c.newSet) {
            notes.push_back("it holds the new set");
        } else {
            // MixedSet ranks below DataLost, so a quick update that also lost a file stays
            // DataLost and only gains the note.
            run.outcome = std::max(run.outcome, Outcome::MixedSet);
            notes.push_back("it holds neither the old set nor the new one: " + current.dump());
        }
    }
    // What always brings the player back: update --full, or the same format again.
    if (!c.repair.empty() && (c.op.kind != sweep::OperationKind::Copy || recovery)) {
        // Runs with no cut and no unplug, as a user would after plugging the player in again.
        const StepResult fix = RunCommandStep(c.repair, machine, dir, "repair", 0, c.settings);
        bool back = fix.exit == 0;
        if (back) {
            const nlohmann::json again = RunCheckStep(c, machine, "check-after-repair");
            // An exit code of 0 is not enough: the machine must boot and the player must be out of
            // recovery mode, unless it began there. A missing "recovery" field counts as true, so
            // an incomplete check never passes for a repaired player.
            back = !again.contains("error") && (!again.value("recovery", true) || c.manifest.recovery);
        }
        if (!back) {
            run.outcome = std::max(run.outcome, Outcome::Unrecoverable);
            std::string repair;
            for (size_t i = 0; i < c.repair.size(); ++i) repair += (i ? " " : "") + c.repair[i];
            notes.push_back("`" + repair + "` did not bring it back" +
                            (fix.verdict.empty() ? "" : ": " + fix.verdict));
        } else if (recovery) {
            // A repair that works does not excuse earlier losses: Recovery ranks low, so
            // max(DataLost, Recovery) stays DataLost.
            run.outcome = std::max(run.outcome, Outcome::Recovery);
        }
    } else if (recovery) {
        // Reached when there is no repair command, which is how Prepare leaves a copy. Nothing is
        // tried, so a player in recovery mode counts as not brought back.
        run.outcome = std::max(run.outcome, Outcome::Unrecoverable);
    }
    for (size_t i = 0; i < notes.size(); ++i) run.detail += (i ? "; " : "") + notes[i];
    return run;
}

sweep::RunResult RunFromJson(const nlohmann::json& j, uint64_t cut) {
    sweep::RunResult r;
    r.cut = cut;
    // The child writes result.json as its last act, so a run that died on the way leaves none. It
    // is entered as a hang and not dropped, so every started cut point shows up in the table.
    if (!j.is_object()) {
        r.outcome = Outcome::Hang;
        r.detail = "the run ended without a result";
        return r;
    }
    // The number of the enum is stored beside the readable fields, so the outcome comes back
    // without parsing its name. If it is missing, Hang, the worst kind, is assumed.
    r.outcome = static_cast<Outcome>(j.value("outcomeCode", static_cast<int>(Outcome::Hang)));
    r.operationExit = j.value("exitCode", -1);
    r.verdict = j.value("verdict", std::string());
    r.filesLost = j.value("filesLost", 0u);
    r.sectorsLost = j.value("sectorsLost", uint64_t{0});
    r.detail = j.value("detail", std::string());
    return r;
}

// ---- preparing the template

// Writes a firmware set of a newer version over the one setup installed on the template machine.
bool InstallNewerSet(const Context& c, const std::string& self, std::string* error) {
    // The set is found by its files: the folder of the first file on drive C: whose name starts
    // with the prefix. rfind with position 0 is a test for the prefix, not a search through the
    // name.
    fs::path folder;
    for (auto& e : fs::recursive_directory_iterator(c.templateDir / "c")) {
        if (e.is_regular_file() && e.path().filename().string().rfind("Golxsys_", 0) == 0) {
            folder = e.path().parent_path();
            break;
        }
    }
    if (folder.empty()) {
        *error = "the machine has no installed firmware set";
        return false;
    }
    const nlohmann::json description = ReadJson(c.templateDir / "machine.json");
    // The new set is made for the chip the machine's description names for player 0, with 3410
    // when it names none.
    const int chip = description["players"][0].value("chip", 3410);
    const fs::path out = c.work / "firmware.out";
    if (RunHost({self, "firmware", "create", folder.string(), "--chip", std::to_string(chip), "--version",
                 "1.21.3.2"},
                out, c.settings.wallSeconds) != 0) {
        *error = "a newer firmware set could not be written: " + LastLine(ReadText(out));
        return false;
    }
    return true;
}

// Brings the context to the state the runs start from. The order matters: the drive letter comes
// from the first snapshot, the first files need that letter, and the second snapshot must see
// those files. Returns 0, or 1 with the reason in *error.
int Prepare(Context& c, const std::string& machineDir, std::string* error) {
    const Settings& s = c.settings;
    c.templateDir = c.work / "template";
    fs::remove_all(c.templateDir);
    const std::string self = SelfExecutable();
    if (!machineDir.empty()) {
        if (!fs::exists(fs::path(machineDir) / "machine.json")) {
            *error = "no machine in " + machineDir;
            return 1;
        }
        CopyMachine(machineDir, c.templateDir);
        // A cut point already in the given machine's description would strike during the snapshot
        // and the uncut run. It is removed from the copy; the given folder is not changed.
        SetPowerCut(c.templateDir, 0);
    } else {
        const std::string os = !s.os.empty() ? s.os : s.player == "vendor" ? "98" : "xp";
        const int rc = RunHost({self, "machine", "create", c.templateDir.string(), "--os", os, "--player",
                                s.player, "--size-mb", std::to_string(s.sizeMb), "--shipped"},
                               c.work / "create.out", s.wallSeconds);
        if (rc != 0) {
            *error = "the machine could not be made: " + LastLine(ReadText(c.work / "create.out"));
            return 1;
        }
    }
    const fs::path manifestFile = c.work / "manifest.cbor";
    // Boots the template in a child, which leaves the manifest in a file, and loads it here. A
    // second call adds to the files already recorded and replaces the hashes of the other drives.
    auto snapshot = [&]() -> bool {
        if (InChild(c.work / "snapshot.out", s.wallSeconds,
                    [&] { return SnapshotHere(c.templateDir, manifestFile); }) != 0 ||
            !LoadManifest(manifestFile, c.templateDir, &c.manifest)) {
            *error = "the player's drive could not be read before the sweep: " +
                     LastLine(ReadText(c.work / "snapshot.out"));
            return false;
        }
        return true;
    };
    if (!snapshot()) return 1;
    const bool needsFiles =
        c.op.kind == sweep::OperationKind::Copy || c.op.kind == sweep::OperationKind::QuickUpdate;
    if (needsFiles && c.manifest.drive.empty()) {
        *error = "player 0 has no drive letter on this machine";
        return 1;
    }
    // A fresh machine's player gets a few files of its own first, so the copy lands on a used volume.
    if (needsFiles && machineDir.empty()) {
        // A fixed seed gives the same bytes on every host, as the standard defines the output of
        // mt19937, so cut point N meets the same data when a sweep is repeated.
        std::mt19937 random(440);
        std::vector<std::string> put = {self, "-m", c.templateDir.string(), "files", "put"};
        const std::pair<const char*, size_t> kept[] = {
            {"ALBUM.TXT", 3'000}, {"TRACK01.MP3", 70'000}, {"TRACK02.MP3", 200'000}};
        for (const auto& [name, size] : kept) {
            std::string bytes(size, '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            WriteText(c.work / name, bytes);
            put.push_back((c.work / name).string());
        }
        put.push_back(c.manifest.drive + "\\");
        if (RunHost(put, c.work / "put.out", s.wallSeconds) != 0) {
            *error =
                "the player's first files could not be copied: " + LastLine(ReadText(c.work / "put.out"));
            return 1;
        }
        // The first snapshot was taken before these files existed. Without this one the checks
        // would not look at them.
        if (!snapshot()) return 1;
    }
    c.words = c.op.words;
    if (c.op.kind == sweep::OperationKind::Copy) {
        std::mt19937 random(1024);
        // 1,048,576 bytes, which is 2048 sectors of 512. Random contents make it very unlikely
        // that stale or misplaced sectors compare as equal.
        std::string bytes(1 << 20, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        WriteText(c.work / "NEW.BIN", bytes);
        c.words = {"files", "put", (c.work / "NEW.BIN").string(), c.manifest.drive + "\\NEW.BIN"};
        c.writtenFile = "/NEW.BIN";
        // Checked before any run, since the copy would replace that file and every check would
        // then blame the cut for losing it.
        if (c.manifest.files.count("NEW.BIN")) {
            *error = "the player already holds NEW.BIN";
            return 1;
        }
        sweep::FsckReading before;
        if (!FsckVolume(c.templateDir, c.work, c.writtenFile, &before, error)) return 1;
        // Findings a used volume already has are kept, so that CheckHere can leave them out.
        c.fsckBefore.insert(before.damage.begin(), before.damage.end());
    } else if (c.op.kind == sweep::OperationKind::Format) {
        // A format is repaired by the same format again, so the command serves both as the
        // operation and as its repair.
        c.repair = c.op.words;
    } else {
        c.repair = {"update", "--full"};
        // On a fresh machine the installed set is one version newer than the shipped one, so that old and
        // new can be told apart.
        if (machineDir.empty() && !InstallNewerSet(c, self, error)) return 1;
        nlohmann::json upgrade;
        if (!ReadSets(c.templateDir, c.work, s, &c.oldSet, &upgrade)) {
            *error = "the player's firmware versions cannot be read before the sweep";
            return 1;
        }
        // Read after a newer set may have been installed above, so the upgrade column is the set
        // the operation is going to write.
        c.newSet = upgrade;
    }
    return 0;
}

// Prepares the template, counts an uncut run, then keeps up to s.jobs runs going until all cut
// points are done. It ends the process itself: 0 if the table is clean, 1 for losses or a failed
// preparation, 2 for an operation it cannot parse.
[[noreturn]] void Sweep(Settings s, const std::string& machineDir, bool json) {
    std::string error;
    auto op = sweep::ParseOperation(s.operationText, &error);
    // Does not return, so the code after a call may rely on the condition it tested. With --json
    // the message goes to stdout as an object, otherwise to stderr.
    auto fail = [&](const std::string& text, int rc) {
        if (json)
            std::cout << nlohmann::json({{"ok", false}, {"message", text}}).dump(2) << "\n";
        else
            std::cerr << "ola440: " << text << "\n";
        std::exit(rc);
    };
    if (!op) fail(error, 2);
    Context c;
    c.settings = s;
    c.op = *op;
    if (s.workDir.empty()) {
        std::random_device rd;
        // The process id keeps sweeps running at the same time apart; the random part avoids a
        // folder left by an earlier process with the same id.
        c.work = fs::temp_directory_path() /
                 ("ola440-sweep-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000));
    } else {
        c.work = s.workDir;
    }
    fs::create_directories(c.work);
    if (Prepare(c, machineDir, &error) != 0) fail(error, 1);

    // An uncut run counts the operation's flash programs and erases (or its bus transactions).
    const fs::path reference = c.work / "reference";
    CopyMachine(c.templateDir, reference / "machine");
    const StepResult ref = RunCommandStep(c.words, reference / "machine", reference, "operation", 0, s);
    // If the operation fails even without a cut, no run could tell the cut's effect from the
    // operation's own trouble, so the sweep stops here.
    if (ref.exit != 0)
        fail("the operation fails without a cut: " +
                 (ref.verdict.empty() ? "exit " + std::to_string(ref.exit) : ref.verdict),
             1);
    // Has to be the count of the same thing the cut is placed by: bus transactions for --unplug,
    // flash programs and erases otherwise.
    const uint64_t total = s.unplug ? ref.counters.value("transactions", uint64_t{0})
                                    : ref.counters.value("flashOperations", uint64_t{0});
    if (!s.keep) fs::remove_all(reference);
    const std::vector<uint64_t> cuts = sweep::CutPoints(s.from, s.to ? s.to : total, s.every, total);

    sweep::Table table;
    table.operation = c.op.text;
    table.unplug = s.unplug;
    table.operationsCounted = total;
    nlohmann::json runs = nlohmann::json::array();
    std::map<pid_t, uint64_t> running;
    size_t next = 0;
    auto report = [&](const sweep::RunResult& r) {
        table.Add(r);
        runs.push_back(sweep::RunJson(r));
        if (!json) std::cout << sweep::RunLine(c.op.text, s.unplug, r) << std::endl;
    };
    while (next < cuts.size() || !running.empty()) {
        while (next < cuts.size() && static_cast<int>(running.size()) < std::max(1, s.jobs)) {
            const uint64_t cut = cuts[next++];
            const fs::path dir = c.work / ("run-" + std::to_string(cut));
            fs::create_directories(dir);
            // Empties the buffers before the fork, so that a run does not carry a copy of the
            // parent's pending lines.
            std::cout.flush();
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                // Works on the child's own copy of the context. The result travels by file,
                // because an exit status has room for only 8 bits, so the exit code is 0 whatever
                // the outcome.
                const sweep::RunResult r = OneRun(c, cut, dir);
                nlohmann::json j = sweep::RunJson(r);
                j["outcomeCode"] = static_cast<int>(r.outcome);
                WriteText(dir / "result.json", j.dump());
                _exit(0);
            }
            if (pid < 0) fail("cannot start a run", 1);
            running[pid] = cut;
        }
        int status = 0;
        // Takes whichever run ends first, which frees its slot at once; waiting for the runs in
        // order would leave slots idle behind a slow one.
        pid_t pid = wait(&status);
        if (pid < 0) break;
        auto it = running.find(pid);
        if (it == running.end()) continue;
        const uint64_t cut = it->second;
        running.erase(it);
        const fs::path dir = c.work / ("run-" + std::to_string(cut));
        sweep::RunResult r = RunFromJson(
            fs::exists(dir / "result.json") ? ReadJson(dir / "result.json") : nlohmann::json(), cut);
        // With one run at a time the lines come in cut order; with more, as the runs end.
        report(r);
        // Outcomes below Damaged lose their machine copy as soon as they are reported, which keeps
        // disk use near the number of parallel runs. Damaged and worse are kept for a closer look.
        if (!s.keep && r.outcome < Outcome::Damaged) fs::remove_all(dir);
    }
    if (json) {
        // The only output in this mode, since `report` prints no lines with --json, so stdout
        // holds a single JSON document.
        std::cout << nlohmann::json({{"ok", table.Clean()},
                                     {"table", sweep::TableJson(table)},
                                     {"runs", runs},
                                     {"work", c.work.string()}})
                         .dump(2)
                  << "\n";
    } else {
        std::cout << "\n" << sweep::TableText({table});
        if (!table.Clean()) std::cout << "Runs with losses are kept in " << c.work.string() << "\n";
    }
    // The folder goes only when it has nothing to show; after losses it stays, with the runs that
    // caused them.
    if (!s.keep && table.Clean()) fs::remove_all(c.work);
    std::cout.flush();
    std::exit(table.Clean() ? 0 : 1);
}

}  // namespace

void AddSweepCommand(CLI::App& app, const std::string& machineDir, const bool& json) {
    // Shared because the options write into its members while parsing and the callback reads them
    // after this function has returned. The callback's copy of the pointer keeps it alive.
    auto s = std::make_shared<Settings>();
    auto* cmd = app.add_subcommand(
        "sweep",
        "Run an operation once per cut point with the player's power cut at the N-th flash program or erase "
        "(or the player unplugged at the N-th bus transaction) and check what a user relies on");
    cmd->add_option(
           "OPERATION", s->operationText,
           "The operation as typed after ola440 -m DIR, quoted: \"update --full\", \"update --quick\", "
           "\"format ...\", or copy (a 1 MB file onto the player's drive)")
        ->required();
    cmd->add_option("--from", s->from, "First cut point (1-based)")->check(CLI::PositiveNumber);
    cmd->add_option("--to", s->to, "Last cut point (default: the last operation of an uncut run)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--every", s->every, "Try every K-th cut point")->check(CLI::PositiveNumber);
    cmd->add_flag("--unplug", s->unplug, "Unplug the player at the N-th bus transaction instead");
    cmd->add_option("--player", s->player, "Without -m: the player of the fresh machine")
        ->check(CLI::IsMember({"vendor", "msc"}));
    cmd->add_option("--os", s->os,
                    "Without -m: the fresh machine's system (default 98 for vendor, xp for msc)")
        ->check(CLI::IsMember({"95", "98", "me", "2000", "xp"}));
    cmd->add_option("--size-mb", s->sizeMb, "Without -m: the player's flash size");
    cmd->add_option("--jobs", s->jobs, "Runs at once, each in a process of its own")
        ->check(CLI::Range(1, 64));
    cmd->add_option("--deadline", s->deadlineSeconds, "Virtual seconds each command of a run may take")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--work", s->workDir,
                    "Folder for the runs' machine copies (default: a new temporary one)");
    cmd->add_flag("--keep", s->keep, "Keep every run's machine copy");
    // The values are filled in only when the command line is parsed. Capturing the references with
    // [=] would copy what they hold now, so their addresses are captured, and both variables must
    // outlive the parse.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    cmd->callback([=] { Sweep(*s, *dir, *asJson); });
}

}  // namespace cli
