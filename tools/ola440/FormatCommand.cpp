/*
 * Formats a player's media by working the machine's own formatter program through its window.
 * RunFormat checks the options against the kind of player, turns them into an ordered list of
 * select, type, check and click steps, and runs the program without a screen. Window events go to
 * a FormatWatcher, which gathers phases, messages and failures. The verdict comes from what the
 * watcher saw; the exit code is only reported. If the first run showed just the recovery window's
 * work, the program is run a second time and that run is judged. With --plan no program is started
 * and the computed layouts are printed.
 */
#include "FormatCommand.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "CommandSupport.h"
#include "DiskFormatter.h"
#include "Machine.h"
#include "RunCommand.h"
#include "ScsiDriveAccess.h"

namespace cli {

namespace {

constexpr char kTabControl[] = "12320";  // the property sheet's tab control
constexpr char kSheetStart[] = "1";      // the sheet's OK button, "Start"
// The Start button of the program for vendor-protocol players; the drive list below has the same
// id in both programs.
constexpr char kPlayerStart[] = "1012";
constexpr char kDriveList[] = "1004";
constexpr char kMediaList[] = "1017";
constexpr char kLabelBox[] = "1006";
constexpr char kQuickBox[] = "1008";

// Left at its defaults, it asks for what the program itself would choose. The optional fields keep
// "not given" apart from an empty text, so an empty label is still typed into its box.
struct FormatArgs {
    std::string drive;
    bool disk = false;
    bool recovery = false;
    bool quick = false;
    bool full = false;
    std::optional<std::string> label;
    std::optional<std::string> media;
    bool plan = false;
};

// A wrong combination of options ends with 2 and a line on the error stream, before the program is
// started.
int Usage(const std::string& text) {
    std::cerr << "ola440: format: " << text << "\n";
    return 2;
}

// Looks at the first player only. A machine without players, or a player without that entry,
// counts as vendor protocol.
bool IsMassStorage(machine::Machine& m) {
    const auto& players = m.Description().players;
    return !players.empty() && players[0].value("personality", std::string()) == "massStorage";
}

// "e:" or "E" as "E:"; empty when it is no drive.
std::string DriveName(const std::string& text) {
    // Takes "e" and "e:" to "E:" and refuses longer forms such as "E:\". The result is empty for a
    // missing drive as well as a bad one, so RunFormat tests the raw text first.
    if (text.empty() || text.size() > 2 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        (text.size() == 2 && text[1] != ':'))
        return {};
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])))) + ":";
}

// The player drives of the machine as the mass-storage formatter finds them, with their parameters.
std::vector<DriveParameters> PlayerDrives(machine::Machine& m) {
    // The whole search runs inside one call on the machine, and the parameters come back by value.
    return m.Call([] {
        std::vector<DriveParameters> found;
        const std::unique_ptr<ScsiDriveAccess> access = MakeScsiDriveAccess();
        access->EnumeratePlayerDrives();
        for (char letter = 'D'; letter <= 'Z'; ++letter) {
            const char one[2] = {letter, 0};
            if (!access->IsPlayerDrive(one)) continue;
            const char drive[3] = {letter, ':', 0};
            DriveParameters p{};
            InitDriveParameters(p, drive, access.get());
            p.driveLetter = letter;
            // The access object is destroyed when this function ends, so the copies that leave it
            // must not keep a pointer to it.
            p.access = nullptr;
            found.push_back(p);
        }
        return found;
    });
}

// Prints the layout for the named drive, or for each drive found when the name is empty. A drive
// without a layout is still listed and is no failure; the command fails only when no drive
// matches.
int PrintPlan(machine::Machine& m, const std::string& drive, bool json) {
    const auto drives = PlayerDrives(m);
    nlohmann::json all = nlohmann::json::array();
    bool any = false;
    for (const DriveParameters& p : drives) {
        const std::string name = std::string(1, p.driveLetter) + ":";
        if (!drive.empty() && name != drive) continue;
        any = true;
        FormatPlan plan{};
        const FormatPlanResult r = m.Call([&] { return PlanFatVolume(p, plan); });
        nlohmann::json j = {{"drive", name}, {"blockCount", p.blockCount}, {"blockSize", p.blockSize}};
        if (r != FormatPlanResult::Ok) {
            // The same key holds the reason here and "computed" or "table" otherwise, so a reader
            // of the JSON has to test for those two words.
            j["layout"] = FormatPlanResultText(r);
            if (!json) std::cout << name << " no layout\n";
        } else {
            j["layout"] = plan.computed ? "computed" : "table";
            j["start"] = plan.partitionStart;
            j["fatType"] = "FAT" + std::to_string(plan.fatBits);
            j["sectorsPerFat"] = plan.sectorsPerFat;
            j["clusters"] = plan.clusters;
            j["partitionSectors"] = plan.partitionSectors;
            // The end is exclusive in the JSON, while the printed line names the last sector
            // written: a pair of 63 and 600 reads as "63 to 599".
            j["sectorsWritten"] = {plan.firstWritten, plan.endWritten};
            if (!json) {
                std::printf(
                    "%s %s layout: start %u, FAT%u, %u sectors per FAT, %u clusters, %u sectors; "
                    "writes sectors %u to %u\n",
                    name.c_str(), plan.computed ? "computed" : "table",
                    static_cast<unsigned>(plan.partitionStart), static_cast<unsigned>(plan.fatBits),
                    static_cast<unsigned>(plan.sectorsPerFat), static_cast<unsigned>(plan.clusters),
                    static_cast<unsigned>(plan.partitionSectors), static_cast<unsigned>(plan.firstWritten),
                    static_cast<unsigned>(plan.endWritten - 1));
            }
        }
        all.push_back(j);
    }
    if (!any) return Verdict(false, drive.empty() ? "no player drive" : "no player drive " + drive, json);
    if (json) std::cout << nlohmann::json({{"ok", true}, {"drives", all}}).dump(2) << "\n";
    return 0;
}

// What the person at the window saw: the phase text, the overall bar and the boxes.
class FormatWatcher {
  public:
    explicit FormatWatcher(bool json) : json_(json) {}

    // A "window" event carries all of its controls and a "changed" event a single one, and both
    // are read line by line in the same way. Other kinds of event are ignored. Messages add up in
    // order, while a later failure replaces an earlier one.
    void See(const nlohmann::json& e) {
        const std::string kind = e.value("event", "");
        if (kind == "messageBox") {
            messages_.push_back(e.value("text", ""));
            if (!json_) std::cout << "message: " << e.value("text", "") << "\n" << std::flush;
        } else if (kind == "failed") {
            failure_ = e.value("message", "");
        } else if (kind == "window") {
            for (const auto& line : e["controls"]) Line(line.get<std::string>());
            if (e.value("title", "") == "Format") {
                // The recovery window has its message, its bar and Cancel; the main window much more.
                if (e["controls"].size() <= 4)
                    recoveryWindow_ = true;
                else
                    mainWindow_ = true;
            }
        } else if (kind == "changed") {
            Line(e.value("control", ""));
        }
    }
    bool Completed() const { return completed_; }
    const std::vector<std::string>& Messages() const { return messages_; }
    const std::string& Failure() const { return failure_; }
    const nlohmann::json& Phases() const { return phases_; }
    const std::string& Capacity() const { return capacity_; }
    // The recovery window came up: the player was in recovery mode when the program started.
    bool SawRecoveryWindow() const { return recoveryWindow_; }
    bool SawMainWindow() const { return mainWindow_; }

  private:
    static std::optional<std::string> Field(const std::string& line, const std::string& prefix) {
        // Matches at the start of the line only. No match gives nullopt, which differs from a
        // match with nothing behind it.
        if (line.rfind(prefix, 0) != 0) return std::nullopt;
        return line.substr(prefix.size());
    }
    // The quoted text of an edit line, "  edit 1013: "Complete" disabled".
    static std::optional<std::string> EditText(const std::string& line, const char* id) {
        auto rest = Field(line, std::string("  edit ") + id + ": ");
        if (!rest) return std::nullopt;
        const size_t end = rest->rfind('"');
        if (end == std::string::npos) return std::nullopt;
        // The text up to the last quote is parsed as a JSON string, which also undoes its escapes.
        // For the line above, the rest is "Complete" with its quotes and the word disabled; the
        // last quote is at index 9, so ten characters are parsed. Malformed text gives no string
        // instead of an exception.
        const auto text = nlohmann::json::parse(rest->substr(0, end + 1), nullptr, false);
        if (!text.is_string()) return std::nullopt;
        return text.get<std::string>();
    }
    // Takes the state from whichever control of each pair the line describes; a line about another
    // control changes nothing.
    void Line(const std::string& line) {
        for (const char* id : {"1000", "1019"}) {
            if (auto text = EditText(line, id)) capacity_ = *text;
        }
        for (const char* id : {"1013", "1025"}) {
            if (auto found = EditText(line, id)) {
                const std::string text = *found;
                // A control is reported again whenever its window is, so a repeated text is
                // skipped and the list holds each change of phase once.
                if (text.empty() || text == phase_) continue;
                phase_ = text;
                phases_.push_back(text);
                // Stays set for the rest of the run, even if the text changes again.
                if (text == "Complete") completed_ = true;
                Show();
            }
        }
        for (const char* id : {"1014", "1026"}) {
            if (auto rest = Field(line, std::string("  progress ") + id + ": ")) {
                const int value = std::atoi(rest->c_str());
                // Values that come before the first phase text are dropped, since there is no
                // phase to show them with.
                if (value == overall_ || phase_.empty()) continue;
                overall_ = value;
                // Thins out the printed progress. After 40 was shown, 45 is silent, 50 is printed,
                // and so is a lower value, as when the bar starts again; 100 is printed whenever
                // it is reached.
                if (value == 100 || value >= shown_ + 10 || value < shown_) Show();
            }
        }
    }
    void Show() {
        shown_ = overall_;
        if (!json_) std::printf("  [%3d%%] %s\n", overall_ < 0 ? 0 : overall_, phase_.c_str());
        std::fflush(stdout);
    }

    bool json_;
    std::string phase_;
    std::string capacity_;
    // Before the first value of the bar; Show prints it as 0.
    int overall_ = -1;
    int shown_ = -100;
    bool completed_ = false;
    bool recoveryWindow_ = false;
    bool mainWindow_ = false;
    std::vector<std::string> messages_;
    std::string failure_;
    nlohmann::json phases_ = nlohmann::json::array();
};

int RunFormat(machine::Machine& m, const FormatArgs& a, bool json) {
    const bool massStorage = IsMassStorage(m);
    if (!a.drive.empty() && DriveName(a.drive).empty()) return Usage("\"" + a.drive + "\" is no drive (X:)");
    const std::string drive = DriveName(a.drive);
    // Options that do not fit the player are refused instead of ignored, so nobody formats with
    // settings other than those asked for. The exclusive pairs, --disk with --recovery and --quick
    // with --full, are already refused by the parser.
    if (massStorage) {
        if (a.quick || a.full)
            return Usage(
                "--quick and --full are for a vendor-protocol player; the Media Recovery page always "
                "erases the data area");
        if (a.media && a.disk) return Usage("--media chooses a media of the Media Recovery page, not --disk");
        if (a.label && a.recovery) return Usage("--label is for the Media Format page (--disk)");
    } else {
        if (a.disk || a.recovery)
            return Usage("--disk and --recovery are pages of the mass-storage formatter");
        if (a.label) return Usage("--label is for a mass-storage player's Media Format page");
        if (a.media) return Usage("--media is for a mass-storage player; give the card's drive instead");
        if (a.plan) return Usage("--plan shows the mass-storage disk formatter's layout");
    }
    // Only a mass-storage player gets this far with --plan, and the return comes before a single
    // step is built.
    if (a.plan) return PrintPlan(m, drive, json);

    RunOptions o;
    o.program = massStorage ? "KvUsbMscFormat.exe" : "KvMp3Format.exe";
    if (!drive.empty()) o.arguments.push_back(drive);
    o.answerUnlisted = true;
    o.quiet = true;
    FormatWatcher watcher(json);
    // The steps are carried out in the order they are added, so the tab comes first, then the
    // lists and boxes on it, and Start last.
    auto select = [&](const char* id, const std::string& value) {
        o.steps.push_back({RunStep::Select, id, value});
    };
    if (massStorage) {
        if (a.disk) {
            select(kTabControl, "Media Format");
            // A control of the Media Format page only: a program that cannot show that page fails here
            // instead of starting the other page's work.
            std::string target = drive;
            if (target.empty()) {
                const auto drives = PlayerDrives(m);
                if (drives.empty()) return Verdict(false, "no player drive for the Media Format page", json);
                target = std::string(1, drives.front().driveLetter) + ":";
            }
            select(kDriveList, target);
        } else if (a.recovery || a.media) {
            // With --media alone the tab is not touched; if the program opens on the other page,
            // the select below fails, and the end of this function explains that case.
            if (a.recovery) select(kTabControl, "Media Recovery");
            // Without --media, --recovery takes the internal memory.
            select(kMediaList, a.media && *a.media == "card" ? "External0" : "Internal");
        } else if (!drive.empty()) {
            // With no page option, the drive is chosen on the page the program opens with. With no
            // drive either, its own selection stands.
            select(kDriveList, drive);
        }
        if (a.label) o.steps.push_back({RunStep::Type, kLabelBox, *a.label});
        o.steps.push_back({RunStep::Click, kSheetStart, ""});
    } else {
        if (!drive.empty()) select(kDriveList, drive);
        // Clears the quick box. --quick adds no step, as quick format is the program's default.
        if (a.full) o.steps.push_back({RunStep::Check, kQuickBox, "0"});
        o.steps.push_back({RunStep::Click, kPlayerStart, ""});
    }
    // The observer goes through this pointer, so the second run can be sent to a fresh watcher
    // without changing the options.
    FormatWatcher* seen = &watcher;
    o.observer = [&](const nlohmann::json& e) { seen->See(e); };
    if (!json) std::cout << "started " << o.program << (drive.empty() ? "" : " " + drive) << "\n";
    int exitCode = RunProgramHeadless(m, o);
    FormatWatcher again(json);
    // Only a run that showed the recovery window and ended with neither completion nor a message
    // is tried again. A message box is an answer in itself and goes to the verdict.
    if (!watcher.Completed() && watcher.Messages().empty() && watcher.SawRecoveryWindow()) {
        // After a recovery download the player's drive comes once its drivers have loaded (Windows 9x even
        // ends the program and asks for a new start): a person waits for that and starts the program again.
        WaitForNormalDriver(m);
        m.Settle(sim::Seconds(5));
        if (!json && !watcher.SawMainWindow()) {
            const std::string os = m.System().Os() == win32::OsFlavour::Win95 ? "Windows 95" : "Windows 98";
            std::cout << "Restarting the formatter, as " << os << " asks after a recovery download.\n";
        } else if (!json) {
            std::cout << "Starting the formatter again, now that the player's drivers have loaded.\n";
        }
        seen = &again;
        exitCode = RunProgramHeadless(m, o);
        // There is one second attempt and no loop: a player that comes back in recovery mode again
        // is a failure.
        if (again.SawRecoveryWindow()) return Verdict(false, "The player came back in recovery mode.", json);
        // From here on the second run is judged, and the phases and failure of the first are
        // dropped.
        watcher = std::move(again);
    }
    nlohmann::json extra = {{"program", o.program}, {"phases", watcher.Phases()}, {"exitCode", exitCode}};
    if (!watcher.Messages().empty()) extra["messages"] = watcher.Messages();
    // A message box outweighs the "Complete" text, so success needs that text and no message.
    // Otherwise the last message becomes the reason. The tests below go from the most telling
    // cause to the least, so their order matters.
    if (watcher.Completed() && watcher.Messages().empty()) return Verdict(true, "Complete", json, extra);
    if (!watcher.Messages().empty()) return Verdict(false, watcher.Messages().back(), json, extra);
    if (!watcher.Capacity().empty()) extra["capacity"] = watcher.Capacity();
    if (watcher.Failure().rfind("cannot click", 0) == 0) {
        // The window keeps Start disabled: no known size, or nothing the page may format.
        const std::string capacity =
            watcher.Capacity().empty() ? "" : " (capacity: " + watcher.Capacity() + ")";
        return Verdict(false, "Start is disabled in " + o.program + capacity, json, extra);
    }
    // The number in the text is the id in kMediaList and has to change with it.
    if (massStorage && (a.recovery || a.media) && watcher.Failure().rfind("cannot select 1017", 0) == 0) {
        // The program opened on the Media Format page: a player with a drive keeps the other tab disabled.
        return Verdict(false,
                       o.program + " keeps the Media Recovery tab disabled while the player has a drive "
                                   "(its tooltip says how to reach it)",
                       json, extra);
    }
    if (!watcher.Failure().empty()) return Verdict(false, watcher.Failure(), json, extra);
    return Verdict(false, o.program + " ended without formatting", json, extra);
}

}  // namespace

// The same run as the format command without options.
int FormatWithProgram(machine::Machine& m, bool json) { return RunFormat(m, FormatArgs{}, json); }

void AddFormatCommand(CLI::App& app, const std::string& machineDir, const bool& json) {
    // Shared with the callbacks below, which run after this function has returned.
    auto a = std::make_shared<FormatArgs>();
    auto* format = app.add_subcommand(
        "format",
        "Format the player's media with the machine's formatter program, as a person would (with -m DIR)");
    format->add_option("DRIVE", a->drive, "The player's drive (X:); default: the one the program selects");
    auto* disk = format->add_flag("--disk", a->disk,
                                  "Mass storage: the Media Format page (a FAT volume through the system)");
    auto* recovery =
        format->add_flag("--recovery", a->recovery,
                         "Mass storage: the Media Recovery page (low-level format, data area erased)");
    disk->excludes(recovery);
    auto* quick = format->add_flag("--quick", a->quick, "Vendor protocol: quick format (the default)");
    auto* full = format->add_flag("--full", a->full, "Vendor protocol: erase the data area too");
    quick->excludes(full);
    // Set through a function, so the optional gets a value only when the option is really given.
    // The same holds for --media.
    format->add_option_function<std::string>(
        "--label", [a](const std::string& v) { a->label = v; }, "Mass storage, --disk: the volume label");
    format
        ->add_option_function<std::string>(
            "--media", [a](const std::string& v) { a->media = v; },
            "Mass storage, Media Recovery page: internal or card (External0)")
        ->check(CLI::IsMember({"internal", "card"}));
    format->add_flag("--plan", a->plan, "Print the layout the disk formatter would write; write nothing");
    // Kept as pointers because parsing fills the values later; the caller's variables have to live
    // until the callback has run.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    format->callback([=] {
        RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return RunFormat(m, *a, *asJson); });
    });
}

}  // namespace cli
