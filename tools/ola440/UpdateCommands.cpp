/*
 * Runs the player's own updater program without a screen and turns what its windows show into a
 * result. Update and Versions translate a request into control steps; RunUpdater picks the
 * program, prepares the player, and feeds the events of RunProgramHeadless to an UpdaterSession.
 * Afterwards the callers judge success from the session's state, that is from texts, enabled
 * buttons and message boxes. RunNotes is shared state that RunUpdater clears at its start and that
 * gathers facts about the run. Ship is an Update whose JSON output is captured instead of shown.
 */
#include "UpdateCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "CommandSupport.h"
#include "Machine.h"
#include "Player.h"
#include "RecoveryLoad.h"
#include "RunCommand.h"

namespace cli {

namespace {

// PutInRecoveryModeIfNeeded also compares against this name, so it decides the player's
// preparation as well as what is started.
constexpr char kMassStorageUpdater[] = "KvUsbMscUpgrade.exe";
constexpr char kVendorUpdater[] = "KvMp3Upgrade.exe";

// The updater's controls, as a person finds them on its windows.
constexpr int kCloseButton = 1;
// The ids serve two ways: as numbers to find controls in events, and as decimal strings for the
// targets of run steps.
constexpr int kQuickDownload = 1008;
constexpr int kStartButton = 1012;
constexpr int kPhaseText = 1013;
constexpr int kTotalProgress = 1014;
constexpr int kCurrentVersion = 1015;
constexpr int kUpgradeVersion = 1016;
constexpr int kShowDetails = 1017;
constexpr int kRecoveryText = 1027;
constexpr int kRecoveryProgress = 1044;

// One control line of the headless back end: `  kind id: "text"[ checked| unchecked][ disabled]`, or
// `  progress id: N of LOW..HIGH`.
struct ControlLine {
    // For example, `  button 1012: "Start" disabled` gives kind "button", id 1012, text "Start"
    // and disabled true. A line without quoted text fills position instead and leaves text empty.
    std::string kind;
    int id = 0;
    std::string text;
    int position = 0;
    bool disabled = false;
    bool checked = false;
};

// Returns nullopt for a line that does not have the expected form, and Observe skips such lines.
std::optional<ControlLine> ParseControlLine(const std::string& line) {
    ControlLine c;
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) return std::nullopt;
    const size_t space = line.find(' ', at);
    // When no space was found this searches from npos and finds nothing either, so one test below
    // covers both.
    const size_t colon = line.find(": ", space);
    if (space == std::string::npos || colon == std::string::npos) return std::nullopt;
    c.kind = line.substr(at, space - at);
    try {
        // Throws for an id that is not a number or does not fit an int; either way the line is not
        // treated as a control.
        c.id = std::stoi(line.substr(space + 1, colon - space - 1));
    } catch (...) {
        return std::nullopt;
    }
    std::string rest = line.substr(colon + 2);
    if (!rest.empty() && rest[0] == '"') {
        // Looks for the closing quote, stepping over a backslash together with the character after
        // it, so \" inside the text does not end it. A trailing backslash can carry end past the
        // last character, hence the >= below.
        size_t end = 1;
        while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
        if (end >= rest.size()) return std::nullopt;
        // The quotes are kept so that the piece is a JSON string and the parser undoes the
        // escapes. With exceptions off, bad input gives a value that is not a string.
        const auto text = nlohmann::json::parse(rest.substr(0, end + 1), nullptr, false);
        if (!text.is_string()) return std::nullopt;
        c.text = text.get<std::string>();
        rest = rest.substr(end + 1);
    } else {
        // For `40 of 0..100` atoi stops at the space and gives 40; the range is ignored.
        c.position = std::atoi(rest.c_str());
    }
    // Only what follows the closing quote is searched, so a caption containing these words sets no
    // flag. The leading space matters: " checked" does not match inside " unchecked".
    c.disabled = rest.find(" disabled") != std::string::npos;
    c.checked = rest.find(" checked") != std::string::npos;
    return c;
}

enum class WindowKind { Other, Main, Recovery, Details };

// Windows are recognised by their controls, not their titles. The Start button or the recovery
// progress bar settles it at once; otherwise an edit field among at least three controls means the
// details window.
WindowKind KindOf(const std::vector<ControlLine>& controls) {
    for (const auto& c : controls) {
        if (c.id == kStartButton) return WindowKind::Main;
        if (c.id == kRecoveryProgress) return WindowKind::Recovery;
    }
    int edits = 0;
    for (const auto& c : controls) edits += c.kind == "edit";
    return edits && controls.size() > 2 ? WindowKind::Details : WindowKind::Other;
}

// The version texts stay exactly as the window showed them; PairShown extracts numbers later where
// they are needed.
struct DetailLine {
    std::string file, current, upgrade;
};

// What one headless session of the updater showed.
class UpdaterSession {
  public:
    // One object covers one start of the program. The two flags are separate because Versions
    // wants progress lines but prints the version numbers itself at the end.
    UpdaterSession(bool print, bool printVersions) : print_(print), printVersions_(printVersions) {}

    std::map<int, ControlLine> main;  // the main window's controls as last shown
    std::vector<DetailLine> details;
    bool mainShown = false;
    bool recoveryShown = false;
    // Set by the step event for the Start button, and divides the session in two: it selects the
    // failure slot and is required before a phase text can count as completion.
    bool startClicked = false;
    bool complete = false;
    std::string lastRecoveryText;
    std::string previousVersion;  // the current version the window showed when it opened
    // Messages from before and after the click on Start are kept apart, and each slot holds the
    // first one, since later boxes are often mere consequences.
    std::optional<std::string> setUpFailure, runFailure;
    std::string abandoned;
    nlohmann::json messages = nlohmann::json::array();
    nlohmann::json phases = nlohmann::json::array();

    // Gives an empty string for a control that was not shown, so callers need no lookup of their
    // own.
    std::string Text(int id) const {
        auto it = main.find(id);
        return it == main.end() ? std::string() : it->second.text;
    }
    // A control that was never listed counts as disabled, just like one that is greyed out.
    bool Enabled(int id) const {
        auto it = main.find(id);
        return it != main.end() && !it->second.disabled;
    }

    // Handles one event as it arrives, so the order of events matters: a window must be announced
    // before its changes can be assigned, and a box's text must arrive before its answer.
    void Observe(const nlohmann::json& e) {
        const std::string event = e.value("event", "");
        if (event == "window") {
            std::vector<ControlLine> controls;
            for (const auto& l : e["controls"]) {
                if (auto c = ParseControlLine(l.get<std::string>())) controls.push_back(*c);
            }
            const WindowKind kind = KindOf(controls);
            // Later "changed" events name only the window title, so its kind is remembered here.
            // Changes for an unknown title are dropped.
            kinds_[e.value("title", "")] = kind;
            if (kind == WindowKind::Details) ReadDetails(controls);
            // The initial controls take the same path as later changes. This fills main before the
            // lines below read the version from it.
            for (const auto& c : controls) Changed(kind, c);
            if (kind == WindowKind::Main && !mainShown) {
                mainShown = true;
                previousVersion = Text(kCurrentVersion);
                if (printVersions_) PrintVersions();
            }
        } else if (event == "changed") {
            auto it = kinds_.find(e.value("window", ""));
            if (auto c = ParseControlLine(e.value("control", "")); c && it != kinds_.end())
                Changed(it->second, *c);
        } else if (event == "messageBox") {
            // Kept until the "answered" event, which carries the answer but is not asked for the
            // text.
            pendingText_ = e.value("text", "");
            if (print_)
                std::cout << "message box " << nlohmann::json(e.value("caption", "")).dump() << ": "
                          << nlohmann::json(pendingText_).dump() << "\n";
        } else if (event == "answered") {
            const std::string answer = e.value("answer", "");
            // A box that only informs counts as the program's failure message when it comes at set-up or
            // while the worker runs (Close disabled); the full-download warning comes before either.
            const bool failure = answer == "ok" && (!mainShown || !Enabled(kCloseButton));
            // Each answered box is recorded, whether or not it counts as a failure. An "ok" box
            // with the main window open and Close enabled appears here only.
            messages.push_back({{"text", pendingText_}, {"answer", answer}});
            if (failure) {
                auto& slot = startClicked ? runFailure : setUpFailure;
                if (!slot) slot = pendingText_;
            }
            if (print_) std::cout << "> answer " << answer << "\n";
        } else if (event == "step") {
            const std::string step = e.value("step", "");
            // Depends on the exact wording of the step event, "click 1012". If that wording
            // changed, Update would report that Start had not been clicked.
            if (step == "click " + std::to_string(kStartButton)) startClicked = true;
            if (print_) std::cout << "> " << step << "\n";
        } else if (event == "failed") {
            abandoned = e.value("message", "");
        }
        std::cout.flush();
    }

    void PrintVersions() const {
        std::cout << "Current firmware version: " << Text(kCurrentVersion) << "\n"
                  << "Upgrade firmware version: " << Text(kUpgradeVersion) << "\n";
    }

  private:
    // Recovery texts and progress stay out of main, so the result describes the main window only.
    // Controls of details and unrecognised windows are ignored here.
    void Changed(WindowKind kind, const ControlLine& c) {
        if (kind == WindowKind::Recovery) {
            if (c.id == kRecoveryText && !c.text.empty() && c.text != lastRecoveryText) {
                recoveryShown = true;
                lastRecoveryText = c.text;
                if (print_) std::cout << c.text << "\n";
            } else if (c.id == kRecoveryProgress && c.position >= lastDownload_ + 25) {
                // Rounds down to a step of 25 so that progress prints sparsely: a position of 30
                // stores 25 and the next line waits for 50. The start value of -100 lets position
                // 0 print as well.
                lastDownload_ = c.position - c.position % 25;
                if (print_) std::printf("  download %3d%%\n", c.position);
                std::fflush(stdout);
            }
            return;
        }
        if (kind != WindowKind::Main) return;
        // Replaces the whole entry, so text, position and flags come from the same, latest line.
        main[c.id] = c;
        if (c.id == kPhaseText && !c.text.empty() && c.text != lastPhase_) {
            lastPhase_ = c.text;

            phases.push_back(c.text);
            // Once set it stays set, even if the phase text changes afterwards. "Complete" shown
            // before Start was clicked does not count.
            complete = complete || (startClicked && c.text == completeText_);
            if (print_) std::cout << "  " << c.text << "\n";
        } else if (c.id == kTotalProgress && startClicked && c.position >= lastTotal_ + 25 &&
                   c.position > 0) {
            // Works like the download steps, but only after Start: a first position of 30 stores
            // 25, and the next line is due at 50.
            lastTotal_ = c.position - c.position % 25;
            if (print_) {
                // Each mark stands for 5 percent, so 30 draws 6 marks and 14 blanks. The cap at 20
                // keeps the number of blanks from going below zero.
                const int filled = std::min(20, c.position / 5);
                std::printf("  [%s%s] %3d%%\n", std::string(filled, '#').c_str(),
                            std::string(20 - filled, ' ').c_str(), c.position);
                std::fflush(stdout);
            }
        }
    }

    // The visible rows, in template order: a label and its edit for the current version, then the same
    // for the upgrade version.
    void ReadDetails(const std::vector<ControlLine>& controls) {
        // Starts afresh, so details describe the window as it was last shown. The cells point into
        // controls and are valid only during this call.
        details.clear();
        std::vector<const ControlLine*> cells;
        for (const auto& c : controls) {
            if (c.kind == "text" || c.kind == "edit") cells.push_back(&c);
        }
        // Four cells make a row: label, current edit, label, upgrade edit; the second label is
        // skipped. An incomplete tail is dropped, so 10 cells give 2 rows.
        for (size_t i = 0; i + 3 < cells.size(); i += 4)
            details.push_back({cells[i]->text, cells[i + 1]->text, cells[i + 3]->text});
    }

    bool print_;
    bool printVersions_;
    std::map<std::string, WindowKind> kinds_;
    std::string pendingText_;
    std::string lastPhase_;
    const std::string completeText_ = "Complete";
    int lastTotal_ = -1;
    int lastDownload_ = -100;
};

// The updater of the machine's flavour: on Windows 95/98 the library reaches a player through the
// vendor-protocol driver's names, so the vendor-protocol updater serves it; on ME and the NT family through
// the vendor interface's names, which the mass-storage updater works with.
const char* UpdaterFor(machine::Machine& m) {
    const auto os = m.System().Os();
    return os == win32::OsFlavour::Win95 || os == win32::OsFlavour::Win98 ? kVendorUpdater
                                                                          : kMassStorageUpdater;
}

// The mass-storage updater starts from recovery mode, and on Windows 95/98 a mass-storage player is reached
// only while it runs the firmware a recovery download gave it: a person switches it on with PLAY held.
void PutInRecoveryModeIfNeeded(machine::Machine& m, const char* program, bool print) {
    // Does nothing without a powered player, or when the player already runs its boot ROM and the
    // replugging would gain nothing.
    player::Player* p = m.Player(0);
    if (!p || !p->Powered() || p->Running() == player::Firmware::BootRom) return;
    const bool massStoragePlayer = p->Settings().personality == player::Personality::MassStorage;
    // Compared as std::string because == on two char pointers would compare addresses. The
    // mass-storage updater always continues; the vendor-protocol updater continues only with a
    // mass-storage player.
    if (std::string(program) != kMassStorageUpdater && !massStoragePlayer) return;
    if (print)
        std::cout << "> hold PLAY and plug player 0 in again (the updater starts from recovery mode)\n";
    RunNotes()["putInRecoveryMode"] = true;
    std::string error;
    // PLAY has to be down before the player gets its plug back and is released only after that,
    // because the player must start with it held.
    m.Call([&] { p->SetPlayHeld(true); });
    m.UnplugPlayer(0);
    m.PlugPlayer(0, &error);
    m.Call([&] { p->SetPlayHeld(false); });
}

// Runs the updater once; when it ends after a recovery download and asks to be started again (Windows
// 95/98, and the vendor-protocol updater everywhere), waits for the drivers as that text asks and runs it
// once more.
std::unique_ptr<UpdaterSession> RunUpdater(machine::Machine& m, const std::vector<RunStep>& steps,
                                           const std::vector<std::string>& answers, bool print,
                                           bool printVersions, int* exitCode) {
    // Cleared before anything is noted, so facts of an earlier run do not reach this result.
    RunNotes() = nlohmann::json::object();
    const char* program = UpdaterFor(m);
    RunNotes()["program"] = program;
    std::unique_ptr<UpdaterSession> session;
    for (int start = 0; start < 2; ++start) {
        // Only before the first start: doing it again would undo the recovery download that the
        // second start builds on.
        if (start == 0) PutInRecoveryModeIfNeeded(m, program, print);
        // A new session for each start, so the caller gets the windows and messages of the last
        // start only.
        session = std::make_unique<UpdaterSession>(print, printVersions);
        RunOptions o;
        o.program = program;
        o.steps = steps;
        o.answers = answers;
        // Questions beyond the given answers get No, and boxes that only inform take OK without
        // using up an answer. With the answers "yes", an information box before the first question
        // still leaves the yes for that question.
        o.answerUnlisted = true;
        o.listForQuestionsOnly = true;
        o.quiet = true;
        o.observer = [&](const nlohmann::json& e) { session->Observe(e); };
        *exitCode = RunProgramHeadless(m, o);
        // A second start is worth it only when the recovery window appeared and the main window
        // did not. The test of start limits this to one repeat.
        if (session->mainShown || !session->recoveryShown || start) break;
        if (!WaitForNormalDriver(m)) break;
        // And until the system has done with the player's arrival (its drive letter among it).
        m.Settle(sim::Seconds(2));
        RunNotes()["restartedAfterRecovery"] = true;
        if (print) std::cout << "Restarting the updater, as it asks after a recovery download.\n";
    }
    return session;
}

// The program's own last word when it ended before its main window.
std::string WithoutMainWindow(const UpdaterSession& s) {
    // From the most to the least specific: a message box at set-up, the last recovery text, the
    // reason the run was abandoned, and a fixed sentence when there is none of these.
    if (s.setUpFailure) return *s.setUpFailure;
    if (!s.lastRecoveryText.empty()) return s.lastRecoveryText;
    return s.abandoned.empty() ? "the updater ended before its window opened" : s.abandoned;
}

// The pair a details row shows, as numbers: "%3d.%3.3d", or a text for a pair of zeros.
nlohmann::json PairShown(const std::string& text) {
    // "  2.005" gives [2, 5], since sscanf skips the blanks and reads 005 as decimal. A text that
    // does not yield both numbers gives [0, 0].
    int a = 0, b = 0;
    if (std::sscanf(text.c_str(), "%d.%d", &a, &b) == 2) return {a, b};
    return {0, 0};
}

}  // namespace

// Succeeds only if the main window opened, Start was clicked, no failure message came and
// "Complete" was shown. The tests run in that order because each one presumes those before it.
int Update(machine::Machine& m, const UpdateOptions& options, bool json) {
    std::vector<RunStep> steps;
    // The check box must be set before the click on Start. The default mode adds no step here and
    // leaves the box as the updater shows it.
    if (options.mode == kUpdateFull) steps.push_back({RunStep::Check, std::to_string(kQuickDownload), "0"});
    if (options.mode == kUpdateQuick) steps.push_back({RunStep::Check, std::to_string(kQuickDownload), "1"});
    steps.push_back({RunStep::Click, std::to_string(kStartButton), ""});
    int exitCode = 0;
    auto s = RunUpdater(m, steps, options.answers, !json, !json, &exitCode);

    nlohmann::json extra = {{"messages", s->messages}, {"phases", s->phases}};
    if (s->mainShown) {
        extra["previousVersion"] = s->previousVersion;
        extra["upgradeVersion"] = s->Text(kUpgradeVersion);
        auto quick = s->main.find(kQuickDownload);
        // The box as last shown, so the result tells which kind of download applied even in
        // default mode.
        if (quick != s->main.end()) extra["quick"] = quick->second.checked;
    }
    if (!s->mainShown) return Verdict(false, WithoutMainWindow(*s), json, extra);
    if (!s->startClicked) {
        // Start stayed disabled: the set-up's message says why.
        return Verdict(false, s->setUpFailure.value_or(s->abandoned), json, extra);
    }
    // Tested before complete, so a failure message during the work outweighs a "Complete" that was
    // also shown.
    if (s->runFailure) {
        NoteIfPlayerDropped(m, "update", "update --full", extra);
        return Verdict(false, *s->runFailure, json, extra);
    }
    if (!s->complete) {
        NoteIfPlayerDropped(m, "update", "update --full", extra);
        const std::string phase = s->Text(kPhaseText);
        return Verdict(
            false,
            "The update ended without \"Complete\"" + (phase.empty() ? "." : " (at \"" + phase + "\")."),
            json, extra);
    }
    // Read after the run, while previousVersion holds what the window showed on opening. Only a
    // successful result carries this field.
    extra["currentVersion"] = s->Text(kCurrentVersion);
    if (!json) std::cout << "Current firmware version: " << s->Text(kCurrentVersion) << "\n";
    return Verdict(true, "Complete", json, extra);
}

// Opens the updater without clicking Start, so no update is begun from its main window. The answer
// list is empty, which means No to any question.
int Versions(machine::Machine& m, bool details, bool json) {
    // A script gets both windows.
    details = details || json;
    std::vector<RunStep> steps;
    if (details) steps.push_back({RunStep::Click, std::to_string(kShowDetails), ""});
    int exitCode = 0;
    auto s = RunUpdater(m, steps, {}, !json, false, &exitCode);
    if (!s->mainShown) return Verdict(false, WithoutMainWindow(*s), json);
    // An enabled Start button is the measure of success here, and it decides the exit code.
    const bool ok = s->Enabled(kStartButton);
    nlohmann::json j = {{"ok", ok},
                        {"current", s->Text(kCurrentVersion)},
                        {"upgrade", s->Text(kUpgradeVersion)},
                        {"startEnabled", ok},
                        {"versionsEqual", s->Text(kCurrentVersion) == s->Text(kUpgradeVersion)},
                        {"messages", s->messages}};
    if (details) {
        j["details"] = nlohmann::json::array();
        j["files"] = nlohmann::json::array();
        for (const auto& d : s->details) {
            j["details"].push_back({{"file", d.file}, {"current", d.current}, {"upgrade", d.upgrade}});
            // The same row as above in another shape: the shown text plus its two numbers, so "
            // 2.005" comes with the words [2, 5].
            j["files"].push_back({{"description", d.file},
                                  {"current", {{"detail", d.current}, {"words", PairShown(d.current)}}},
                                  {"upgrade", {{"detail", d.upgrade}, {"words", PairShown(d.upgrade)}}}});
            // Equal overall versions are not enough: one differing row makes versionsEqual false.
            // Without the details window this comparison does not take place.
            if (d.current != d.upgrade) j["versionsEqual"] = false;
        }
    }
    if (!ok) j["message"] = s->setUpFailure.value_or("Start is disabled");
    // Merged last, so a note replaces a field of the same name.
    j.update(RunNotes());
    if (json) {
        std::cout << j.dump(2) << "\n";
        return ok ? 0 : 1;
    }
    s->PrintVersions();
    if (details) {
        std::cout << "Firmware version details (current / upgrade):\n";
        for (const auto& d : s->details) {
            char line[200];
            // Fills columns of 16 and 22 characters. Longer texts push the columns apart, and
            // snprintf cuts a row at the size of the buffer.
            std::snprintf(line, sizeof line, "  %-16s %-22s %s\n", d.file.c_str(), d.current.c_str(),
                          d.upgrade.c_str());
            std::cout << line;
        }
    }
    if (!ok) std::cerr << "ola440: " << j["message"].get<std::string>() << "\n";
    return ok ? 0 : 1;
}

// Runs a full update, which formats the media, and returns its exit code. message must point to a
// string; it keeps its old content when the result has no message.
int Ship(machine::Machine& m, std::string* message) {
    // The update's JSON result is read here instead of being shown.
    std::ostringstream result;
    // The JSON mode used below also turns off the progress lines, so the captured stream can be
    // parsed as one document. The old buffer must be back before result is destroyed, or cout
    // would be left writing into a dead object.
    std::streambuf* shown = std::cout.rdbuf(result.rdbuf());
    UpdateOptions full;
    full.mode = kUpdateFull;
    const int rc = Update(m, full, true);
    std::cout.rdbuf(shown);
    // Parsing without exceptions: output that is not JSON fails the is_object tests below, and the
    // exit code still reaches the caller.
    const nlohmann::json j = nlohmann::json::parse(result.str(), nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) *message = j["message"];
    if (j.is_object() && j.contains("advice") && j["advice"].is_string())
        *message += "\n" + j["advice"].get<std::string>();
    return rc;
}

// As the callbacks run only during parsing, flags and answers live in shared objects, and the two
// references are kept as pointers so that their values are read at that time.
void AddUpdateCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    auto quick = std::make_shared<bool>(false);
    auto full = std::make_shared<bool>(false);
    auto answers = std::make_shared<std::vector<std::string>>();
    auto* update = app.add_subcommand(
        "update", "Run the player's updater: set the quick-download box, click Start (with -m DIR)");
    auto* quickOpt = update->add_flag("--quick", *quick, "Check the quick-download box: keep the FAT volume");
    update->add_flag("--full", *full, "Uncheck it: format the media with the firmware files")
        ->excludes(quickOpt);
    // Other words are rejected while parsing, before a machine is started. take_all keeps the
    // values of a repeated --answer in order, so "--answer yes --answer no" answers two questions.
    update->add_option("--answer", *answers, "Answers to the updater's questions, in order (then No)")
        ->check(CLI::IsMember({"yes", "no", "ok"}))
        ->take_all();
    update->callback([=] {
        UpdateOptions o;
        // Both flags cannot be set together because --full excludes --quick; with neither, the
        // updater's own setting of the box stands.
        o.mode = *full ? kUpdateFull : *quick ? kUpdateQuick : kUpdateDefault;
        o.answers = *answers;
        RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return Update(m, o, *asJson); });
    });
    auto details = std::make_shared<bool>(false);
    auto* versions =
        app.add_subcommand("versions", "Print the versions the updater's window shows (with -m DIR)");
    versions->add_flag("--details", *details, "And the rows of its details window");
    versions->callback([=] {
        RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return Versions(m, *details, *asJson); });
    });
}

}  // namespace cli
