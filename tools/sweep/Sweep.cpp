/*
 * Holds the parts of an interruption sweep that only compute: they read the operation to sweep,
 * choose the points to cut it at, and turn the results into text and JSON. ParseOperation and
 * CutPoints serve the start of a sweep. After a cut, ReadFsckOutput and DifferingSectors measure
 * what became of the volume and its files. The finished RunResult is printed by RunLine or RunJson
 * and added to a Table, which TableText and TableJson print. Nothing here runs a machine or keeps
 * state between calls; the totals live in the caller's Table.
 */
#include "Sweep.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace sweep {

namespace {

// Splits at white space only. Quotes have no meaning here, so a word cannot contain a space.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool Has(const std::vector<std::string>& words, const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string Trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    // Blank text leaves here, so the search from the end below always finds a character.
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// rfind with position 0 can match only at the very start, so the rest of the string is not
// searched.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Returns the operation, or nothing with the reason in *error, which must not be null. On success
// *error is left as it was.
std::optional<Operation> ParseOperation(const std::string& text, std::string* error) {
    Operation op;
    op.words = Words(text);
    if (op.words.empty()) {
        *error = "no operation given";
        return std::nullopt;
    }
    for (const auto& w : op.words) {
        // The sweep names the machine and reads the verdict itself.
        if (w == "-m" || w == "--machine" || w == "--json" || w == "--capture") {
            *error = "the operation's command line must not carry " + w;
            return std::nullopt;
        }
    }
    const std::string& first = op.words.front();
    if (first == "update") {
        const bool quick = Has(op.words, "--quick"), full = Has(op.words, "--full");
        // Equal means both words or neither. A sweep has to know which update it cuts, so the
        // updater's default mode is not accepted.
        if (quick == full) {
            *error = "an update to sweep is \"update --full\" or \"update --quick\"";
            return std::nullopt;
        }
        op.kind = quick ? OperationKind::QuickUpdate : OperationKind::Update;
    } else if (first == "format") {
        // The words after "format" are kept in op.words but not checked here.
        op.kind = OperationKind::Format;
    } else if (first == "copy") {
        if (op.words.size() != 1) {
            *error = "\"copy\" takes no words of its own: it copies a 1 MB file onto the player's drive";
            return std::nullopt;
        }
        op.kind = OperationKind::Copy;
    } else {
        *error = "unknown operation \"" + first + "\" (update --full, update --quick, format ..., copy)";
        return std::nullopt;
    }
    // Joined again with single spaces, so "update   --full" is shown as "update --full" in lines
    // and tables.
    for (size_t i = 0; i < op.words.size(); ++i) op.text += (i ? " " : "") + op.words[i];
    return op;
}

// Cuts are counted from 1, and both ends of the range are included. With from 0, to 100, every 30
// and total 70, the range becomes 1 to 70 and the points are 1, 31 and 61. A range that starts
// past its end, or a total of 0, gives no points.
std::vector<uint64_t> CutPoints(uint64_t from, uint64_t to, uint64_t every, uint64_t total) {
    std::vector<uint64_t> points;
    from = std::max<uint64_t>(from, 1);
    to = std::min(to, total);
    every = std::max<uint64_t>(every, 1);
    for (uint64_t n = from; n <= to; n += every) {
        points.push_back(n);
        // n is at most to here, so the subtraction cannot go below zero, while n + every could
        // wrap round and keep the loop going.
        if (to - n < every) break;  // no wrap at the top of the range
    }
    return points;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotReached:
            return "not reached";
        case Outcome::Intact:
            return "came back";
        case Outcome::Recovery:
            return "recovery mode, brought back";
        case Outcome::MixedSet:
            return "mixed firmware set, brought back";
        case Outcome::Damaged:
            return "damaged";
        case Outcome::DataLost:
            return "data lost";
        case Outcome::Unrecoverable:
            return "not brought back";
        case Outcome::Hang:
            return "hang";
    }
    return "?";
}

namespace {
// The JSON counterpart of OutcomeName: scripts read these keys, so they stay apart from the
// wording shown to people. A new outcome needs a case in both functions, or it comes out as "?".
const char* OutcomeKey(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotReached:
            return "notReached";
        case Outcome::Intact:
            return "cameBack";
        case Outcome::Recovery:
            return "recoveryBroughtBack";
        case Outcome::MixedSet:
            return "mixedSetBroughtBack";
        case Outcome::Damaged:
            return "damaged";
        case Outcome::DataLost:
            return "dataLost";
        case Outcome::Unrecoverable:
            return "notBroughtBack";
        case Outcome::Hang:
            return "hang";
    }
    return "?";
}
}  // namespace

std::string RunLine(const std::string& operation, bool unplug, const RunResult& run) {
    std::ostringstream line;
    line << operation << (unplug ? ", unplugged at transaction " : ", power cut at operation ") << run.cut
         << ": " << OutcomeName(run.outcome);
    // A negative exit code stands for a command that did not end. A full line reads like "format,
    // power cut at operation 120: came back (the command exited 0: Complete)".
    if (run.operationExit >= 0)
        line << " (the command exited " << run.operationExit;
    else
        line << " (the command did not end";
    if (!run.verdict.empty()) line << ": " << run.verdict;
    line << ")";
    if (run.filesLost) line << "; " << run.filesLost << " files, " << run.sectorsLost << " sectors lost";
    if (!run.detail.empty()) line << "; " << run.detail;
    return line.str();
}

void Table::Add(const RunResult& run) {
    ++tried;
    ++outcomes[static_cast<size_t>(run.outcome)];
    filesLost += run.filesLost;
    sectorsLost += run.sectorsLost;
    // The comparison goes by the enum's order, so the place where an outcome is declared decides
    // whether its cuts are listed. The first twenty are kept, in the order they were added.
    if (run.outcome >= Outcome::Damaged && worst.size() < 20) worst.push_back(run.cut);
}

// The loss counters are tested beside the outcomes, so a loss recorded under a milder outcome
// still counts. Runs that ended in recovery mode or with a mixed set and were brought back do not
// spoil the table.
bool Table::Clean() const {
    return filesLost == 0 && sectorsLost == 0 && outcomes[static_cast<size_t>(Outcome::Damaged)] == 0 &&
           outcomes[static_cast<size_t>(Outcome::DataLost)] == 0 &&
           outcomes[static_cast<size_t>(Outcome::Unrecoverable)] == 0 &&
           outcomes[static_cast<size_t>(Outcome::Hang)] == 0;
}

// Writes a Markdown table. The heading, the alignment row and each data row must have the same
// number of cells, so a new column has to be added in all three places.
std::string TableText(const std::vector<Table>& tables) {
    std::ostringstream out;
    out << "| Operation | Interrupted at | Cuts tried |";
    for (size_t k = 0; k < kOutcomeKinds; ++k) out << " " << OutcomeName(static_cast<Outcome>(k)) << " |";
    out << " Files lost | Sectors lost |\n|---|---|---:|";
    for (size_t k = 0; k < kOutcomeKinds; ++k) out << "---:|";
    out << "---:|---:|\n";
    for (const Table& t : tables) {
        out << "| " << t.operation << " | "
            << (t.unplug ? "bus transaction (unplug)" : "flash program/erase (power cut)") << " of "
            << t.operationsCounted << " | " << t.tried << " |";
        for (uint64_t n : t.outcomes) out << " " << n << " |";
        out << " " << t.filesLost << " | " << t.sectorsLost << " |\n";
    }
    return out.str();
}

nlohmann::json TableJson(const Table& t) {
    nlohmann::json outcomes = nlohmann::json::object();
    for (size_t k = 0; k < kOutcomeKinds; ++k) outcomes[OutcomeKey(static_cast<Outcome>(k))] = t.outcomes[k];
    return {{"operation", t.operation},
            {"interruption", t.unplug ? "unplug" : "powerCut"},
            {"operationsCounted", t.operationsCounted},
            {"cutsTried", t.tried},
            {"outcomes", outcomes},
            {"filesLost", t.filesLost},
            {"sectorsLost", t.sectorsLost},
            {"worstCuts", t.worst},
            {"clean", t.Clean()}};
}

nlohmann::json RunJson(const RunResult& run) {
    return {{"cut", run.cut},         {"outcome", OutcomeKey(run.outcome)}, {"exitCode", run.operationExit},
            {"verdict", run.verdict}, {"filesLost", run.filesLost},         {"sectorsLost", run.sectorsLost},
            {"detail", run.detail}};
}

// Sorts the lines of fsck.fat into harmless findings and damage. An unindented line opens a
// finding and the indented ones below it belong to it; the three flags remember which kind was
// opened last. Anything not recognised is damage, so an unfamiliar message is reported and not
// passed over.
FsckReading ReadFsckOutput(const std::string& output, const std::string& writtenFile) {
    FsckReading r;
    std::istringstream in(output);
    bool inWrittenFile = false;  // the indented lines below a path belong to that path
    bool afterAllocationNote = false;
    bool afterDamage = false;  // fsck's own note on what it would do about a finding
    for (std::string raw; std::getline(in, raw);) {
        const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
        const std::string line = Trimmed(raw);
        if (line.empty()) continue;
        if (indented) {
            if (inWrittenFile) {
                // For example, the path of writtenFile followed by an indented remark about its
                // size sets this and adds no damage.
                r.writtenLength = true;
                continue;
            }
            if (afterAllocationNote || afterDamage) continue;  // "Auto-correcting.", "Using first FAT."
            r.damage.push_back(line);
            continue;
        }
        inWrittenFile = false;
        afterAllocationNote = false;
        afterDamage = true;  // until a known line below says otherwise
        if (StartsWith(line, "fsck.fat ") || StartsWith(line, "Leaving filesystem unchanged") ||
            line.find(" files, ") != std::string::npos) {
            afterDamage = false;
            continue;
        }
        if (line[0] == '/') {
            // A path: only the file being written may have findings of its own.
            if (line == writtenFile) {
                inWrittenFile = true;
                afterDamage = false;
            } else {
                // afterDamage stays set, so the indented lines below this path are skipped and the
                // file is listed once.
                r.damage.push_back(line);
            }
            continue;
        }
        if (StartsWith(line, "Reclaimed ") || StartsWith(line, "Free cluster summary wrong")) {
            r.lostClusters = true;
            afterAllocationNote = true;
            afterDamage = false;
            continue;
        }
        // The second FAT copy one update behind the first: both chains are whole.
        if (StartsWith(line, "FATs differ but appear to be intact")) {
            r.lostClusters = true;
            afterAllocationNote = true;
            afterDamage = false;
            continue;
        }
        r.damage.push_back(line);
    }
    return r;
}

// Compares in sectors of 512 bytes. For 1000 expected bytes the sectors are 512 and 488 bytes
// long; if only 600 bytes came back, the second counts as different.
uint64_t DifferingSectors(const std::string& expected, const std::string& actual) {
    uint64_t differing = 0;
    for (size_t at = 0; at < expected.size(); at += 512) {
        const size_t n = std::min<size_t>(512, expected.size() - at);
        // The length is tested first: compare throws when its start lies past the end of actual.
        if (actual.size() < at + n || expected.compare(at, n, actual, at, n) != 0) ++differing;
    }
    // Surplus bytes count as one sector, and only if expected fills whole sectors and nothing else
    // differed. An empty expected file against one with content therefore gives 1.
    if (actual.size() > expected.size() && expected.size() % 512 == 0 && differing == 0) ++differing;
    return differing;
}

}  // namespace sweep
