// The power-cut and unplug sweep: what one interrupted run came to, the table over all runs, and the
// readings of the checking tools. The runs themselves are made by the sweep command.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sweep {

// What an operation is, from the first word of its command line.
enum class OperationKind { Update, QuickUpdate, Format, Copy };

struct Operation {
    OperationKind kind = OperationKind::Update;
    std::vector<std::string> words;  // the command line a person types, without -m and --json
    std::string text;                // the same, as one line
};

// "update --full", "update --quick", "format ...", "copy"; none for anything else (with the reason).
std::optional<Operation> ParseOperation(const std::string& text, std::string* error);

// The cut points of a sweep: from, from + every, ... up to to (inclusive), within 1 .. total.
std::vector<uint64_t> CutPoints(uint64_t from, uint64_t to, uint64_t every, uint64_t total);

// How one interrupted run ended, by kind. Ordered from good to bad; a run takes the worst that applies.
enum class Outcome : uint8_t {
    NotReached,     // the operation ended before the N-th program/erase or transaction
    Intact,         // the player came back as a user expects (old or new state, data intact)
    Recovery,       // the player came back in recovery mode; one more update --full brought it back
    MixedSet,       // an update left the player booting neither its old firmware set nor the new one; one
                    // more update --full brought it back
    Damaged,        // fsck.fat found damage beyond lost clusters and the written file's length
    DataLost,       // a file closed before the operation began does not read back byte for byte
    Unrecoverable,  // the operation's own repair (update --full, or the format again) did not bring it back
    Hang,           // the run passed its virtual deadline (or its wall-clock backstop)
};
inline constexpr size_t kOutcomeKinds = 8;
const char* OutcomeName(Outcome outcome);

struct RunResult {
    uint64_t cut = 0;
    Outcome outcome = Outcome::Intact;
    int operationExit = -1;    // the command's exit code; -1 when it did not end on its own
    std::string verdict;       // the command's own last line
    uint32_t filesLost = 0;    // files closed before the run that no longer read back whole
    uint64_t sectorsLost = 0;  // their 512-byte sectors that differ
    std::string detail;        // what the checks saw, for the one line
};

// The one line a run prints.
std::string RunLine(const std::string& operation, bool unplug, const RunResult& run);

struct Table {
    std::string operation;
    bool unplug = false;
    uint64_t operationsCounted = 0;  // flash programs and erases (or bus transactions) of an uncut run
    uint64_t tried = 0;
    std::array<uint64_t, kOutcomeKinds> outcomes{};
    uint32_t filesLost = 0;
    uint64_t sectorsLost = 0;
    std::vector<uint64_t> worst;  // cut points whose outcome is Damaged or worse (first 20)

    void Add(const RunResult& run);
    // Nothing lost, no volume damaged and every player came back in time (a mixed firmware set that
    // update --full repairs is shown, not counted against it).
    bool Clean() const;
};

std::string TableText(const std::vector<Table>& tables);
nlohmann::json TableJson(const Table& table);
nlohmann::json RunJson(const RunResult& run);

// What `fsck.fat -n` said of a volume that an interrupted copy of `writtenFile` (its 8.3 path as fsck
// prints it, e.g. "/NEW.BIN") may have left behind.
struct FsckReading {
    bool lostClusters = false;        // reclaimable chains, a free-count mismatch
    bool writtenLength = false;       // the written file's size and chain disagree
    std::vector<std::string> damage;  // every other finding, as fsck printed it
};
FsckReading ReadFsckOutput(const std::string& output, const std::string& writtenFile);

// Sectors of `expected` that `actual` does not hold byte for byte (missing bytes count as differing).
uint64_t DifferingSectors(const std::string& expected, const std::string& actual);

}  // namespace sweep
