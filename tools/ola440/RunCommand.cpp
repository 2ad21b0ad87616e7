/*
 * Starts a program on the machine and operates it through its windows from a list of steps and
 * message box answers. The command's callback turns the options into RunOptions, boots the machine
 * and calls RunProgramHeadless, which creates a Run for that single run. Run::Loop then polls: it
 * reports window changes, answers message boxes, and takes the next step once the program has
 * settled and waits for its user. Without real windows it closes what is still open when the steps
 * are used up. What happens goes out as events, to an observer, to a JSON list or as text. Every
 * way out of the loop gives the exit code.
 */
#include "RunCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "Headless.h"
#include "InstallParams.h"
#include "InstalledSuite.h"
#include "Machine.h"
#include "Registry.h"
#include "UiScreens.h"
#include "Win32System.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// The pause between two looks at the program, in simulated time like the limits below.
constexpr sim::VTime kStep = sim::Milliseconds(50);
constexpr sim::VTime kSettle = sim::Seconds(1);
// Three hours, or 10800 simulated seconds. It applies only without real windows, since a person
// may take as long as they like.
constexpr sim::VTime kLongestRun = sim::Seconds(3 * 3600);
constexpr int kMostCloses = 5;

// Any word other than the first three means Cancel. The command line lets only the four known
// words through, but other callers fill the answers themselves.
int AnswerId(const std::string& answer) {
    if (answer == "yes") return IDYES;
    if (answer == "no") return IDNO;
    if (answer == "ok") return IDOK;
    return IDCANCEL;
}

bool IsNumber(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

// JSON quoting turns a line break in a caption or text into \n, so a message stays on one line.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

// One run of one program, good for a single call of Go because the step, answer and close counters
// are not reset. It keeps references to the machine and the options, so both must outlive it.
class Run {
  public:
    Run(machine::Machine& m, const RunOptions& o) : m_(m), o_(o), d_(m.System()) {}

    int Go() {
        std::string path = o_.program;
        // A bare file name is looked for in the install folder from the registry, or in the
        // default folder when that value is missing. A name with a backslash, colon or slash is
        // used as it is.
        if (path.find_first_of("\\:/") == std::string::npos) {
            std::string folder =
                m_.System()
                    .Registry()
                    .GetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue)
                    .value_or(machine::kDefaultInstallFolder);
            path = folder + "\\" + path;
        }
        std::string line = "\"" + path + "\"";
        // Arguments are added without quotes, so one that contains spaces must bring its own.
        for (auto& a : o_.arguments) line += " " + a;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                            &pi)) {
            const std::string message =
                "cannot start " + o_.program + " (error " + std::to_string(GetLastError()) + ")";
            if (o_.observer) o_.observer({{"event", "failed"}, {"message", message}});
            return Fail(message);
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        Event({{"event", "started"}, {"program", o_.program}, {"commandLine", line}},
              "started " + o_.program);
        int rc = Loop();
        CloseHandle(process_);
        if (o_.json && !o_.quiet)
            std::cout << nlohmann::json({{"events", events_}, {"exitCode", rc}}).dump(2) << "\n";
        return rc;
    }

  private:
    // Ends when the program exits, when a box or step cannot be handled, or at the deadline.
    // AnswerBox and NextStep return -1 to go on; 0 or more is the result of the run.
    int Loop() {
        sim::Scheduler& s = m_.Scheduler();
        sim::VTime deadline = s.Now() + kLongestRun;
        uint64_t seen = d_.Changes();
        sim::VTime stableSince = s.Now();
        for (;;) {
            Report();
            DWORD code = STILL_ACTIVE;
            GetExitCodeProcess(process_, &code);
            if (code != STILL_ACTIVE) {
                // Windows may have changed between the Report above and the exit check, so a last
                // look comes before the exit event.
                Report();
                Event({{"event", "exited"}, {"exitCode", code}}, "exit code " + std::to_string(code));
                return static_cast<int>(code);
            }
            if (d_.Changes() != seen) {
                seen = d_.Changes();
                stableSince = s.Now();
            }
            auto boxes = d_.MessageBoxes(pid_);
            HWND box = nullptr;
            for (HWND b : boxes) {
                // Boxes already answered may still be listed. Of several open ones, the last in
                // the list is taken.
                if (!answered_.count(b)) box = b;
            }
            // With real windows the person answers what the list does not, and closes the program.
            if (box && o_.gui && nextAnswer_ >= o_.answers.size()) box = nullptr;
            // Without real windows this is always true, as NextStep closes windows once the steps
            // are used up. With real windows it ends with the last step, and the rest is left to
            // the person.
            bool scripted = !o_.gui || nextStep_ < o_.steps.size();
            if (box) {
                // A box waits for its user too.
                Screenshots();
                if (int rc = AnswerBox(box); rc >= 0) return rc;
                stableSince = s.Now();
            } else if (scripted && s.Now() - stableSince >= kSettle && d_.WaitsForUser(pid_)) {
                // Reached only with no box to answer, a full second without changes and the
                // program waiting for input. A step taken earlier could hit a window that is still
                // being filled.
                Screenshots();
                if (int rc = NextStep(); rc >= 0) return rc;
                stableSince = s.Now();
                // Takes in the changes the step has already made, so that only later ones restart
                // the settling time.
                seen = d_.Changes();
            }
            if (!o_.gui && s.Now() >= deadline) return Abandon("the program did not end");
            s.Sleep(kStep);
        }
    }

    // -1 when the run goes on.
    int AnswerBox(HWND box) {
        std::string caption = d_.Title(box);
        std::string text = d_.State(d_.Control(box, 0xFFFF)).text;
        // A box counts as a question when it has a Yes or a No button; one with just OK and Cancel
        // does not.
        const bool question = d_.Control(box, IDYES) || d_.Control(box, IDNO);
        // Such a box uses up no entry of the answer list. If it has no OK button, Answer fails and
        // the box goes on to the list below.
        if (o_.listForQuestionsOnly && !question && d_.Answer(box, IDOK)) {
            answered_.insert(box);
            Event({{"event", "answered"}, {"caption", caption}, {"answer", "ok"}}, "> answer ok");
            return -1;
        }
        if (nextAnswer_ >= o_.answers.size() && o_.answerUnlisted) {
            // With the list used up, No is tried first and then OK. A box with neither, such as
            // Retry and Cancel, ends the run.
            const char* answer = d_.Answer(box, IDNO) ? "no" : d_.Answer(box, IDOK) ? "ok" : nullptr;
            if (!answer) return Abandon("the message box " + Quote(caption) + " cannot be answered: " + Quote(text));
            answered_.insert(box);
            Event({{"event", "answered"}, {"caption", caption}, {"answer", answer}},
                  std::string("> answer ") + answer);
            return -1;
        }
        if (nextAnswer_ >= o_.answers.size()) {
            return Abandon("no answer left for the message box " + Quote(caption) + ": " + Quote(text));
        }
        const std::string& answer = o_.answers[nextAnswer_++];
        if (!d_.Answer(box, AnswerId(answer))) {
            return Abandon("the message box " + Quote(caption) + " has no " + answer +
                           " button: " + Quote(text));
        }
        // Marked so that Loop doesn't take the same box again, with the next answer, while it is
        // still closing.
        answered_.insert(box);
        Event({{"event", "answered"}, {"caption", caption}, {"answer", answer}}, "> answer " + answer);
        return -1;
    }

    // A modal dialog disables its owner, so the window that takes input is the last enabled one in
    // the list. If all are disabled the last one is returned, and null when there are none.
    HWND FrontWindow() const {
        auto windows = d_.Windows(pid_);
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (IsWindowEnabled(*it)) return *it;
        }
        return windows.empty() ? nullptr : windows.back();
    }

    // A target made of digits is always a control id; other text is matched only for clicks. So
    // "Start" can be clicked, but selecting in "Start" finds nothing and the step fails.
    HWND FindControl(HWND window, const std::string& target, bool buttonText) const {
        if (IsNumber(target)) return d_.Control(window, std::stoi(target));
        return buttonText ? d_.ControlByText(window, target) : nullptr;
    }

    int NextStep() {
        HWND front = FrontWindow();
        // No step is used up here, so it is tried again when a window appears.
        if (!front) return -1;
        if (nextStep_ >= o_.steps.size()) {
            // The count covers the whole run, not each window: after five closes the sixth attempt
            // ends the run. This stops a program that answers each close with another window.
            if (++closes_ > kMostCloses)
                return Abandon("the window " + Quote(d_.Title(front)) + " does not close");
            Event({{"event", "close"}, {"window", d_.Title(front)}}, "> close " + Quote(d_.Title(front)));
            d_.Close(front);
            return -1;
        }
        const RunStep& step = o_.steps[nextStep_++];
        HWND control = FindControl(front, step.target, step.kind == RunStep::Click);
        bool done = false;
        std::string said;
        switch (step.kind) {
            case RunStep::Click:
                said = "click " + step.target;
                done = control && d_.Click(control);
                break;
            case RunStep::Select: {
                said = "select " + step.target + "=" + step.value;
                ui::ControlState st = d_.State(control);
                if (control && st.kind == ui::ControlKind::Tab) {
                    // A tab is chosen by position, so its text is first looked up among the items.
                    // An unknown text leaves "done" false.
                    auto it = std::find(st.items.begin(), st.items.end(), step.value);
                    done =
                        it != st.items.end() && d_.ClickTab(control, static_cast<int>(it - st.items.begin()));
                } else {
                    done = control && d_.Select(control, step.value);
                }
                break;
            }
            case RunStep::Type:
                said = "type " + step.target + "=" + step.value;
                done = control && d_.Type(control, step.value);
                break;
            case RunStep::Check:
                said = "check " + step.target + "=" + step.value;
                done = control && d_.SetCheck(control, step.value != "0");
                break;
        }
        // The first step that fails ends the run, so later steps don't act on a window in a state
        // they were not written for.
        if (!done) return Abandon("cannot " + said + " in " + Quote(d_.Title(front)));
        Event({{"event", "step"}, {"step", said}}, "> " + said);
        return -1;
    }

    // Prints windows as they open, what changes in them, and the ones that close.
    void Report() {
        std::set<HWND> now;
        for (HWND w : d_.Windows(pid_)) {
            now.insert(w);
            auto lines = d_.DescribeLines(w);
            auto it = shown_.find(w);
            if (it == shown_.end()) {
                std::string title = d_.Title(w);
                if (d_.IsMessageBox(w)) {
                    std::string text = d_.State(d_.Control(w, 0xFFFF)).text;
                    Event({{"event", "messageBox"}, {"caption", title}, {"text", text}},
                          "message box " + Quote(title) + ": " + Quote(text));
                } else {
                    nlohmann::json controls = lines;
                    std::string printed = "window " + Quote(title);
                    for (auto& l : lines) printed += "\n" + l;
                    Event({{"event", "window"}, {"title", title}, {"controls", controls}}, printed);
                }
                shown_[w] = lines;
                titles_[w] = title;
                continue;
            }
            // The lines are compared as a set: a new or altered line is reported, while one that
            // has only moved or disappeared is not.
            std::set<std::string> before(it->second.begin(), it->second.end());
            for (auto& l : lines) {
                if (!before.count(l))
                    Event({{"event", "changed"}, {"window", titles_[w]}, {"control", l}}, l);
            }
            it->second = lines;
        }
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (now.count(it->first)) {
                ++it;
                continue;
            }
            if (!d_.IsMessageBox(it->first))
                Event({{"event", "closed"}, {"window", titles_[it->first]}},
                      "closed " + Quote(titles_[it->first]));
            // The title is kept in titles_ because a closed window can no longer be asked for it.
            // Erase returns the next element, which keeps the loop's iterator valid.
            titles_.erase(it->first);
            it = shown_.erase(it);
        }
    }

    void Screenshots() {
        // Real windows belong to the Qt thread; pictures are taken headless only.
        if (o_.screenshotDir.empty() || o_.gui) return;
        std::error_code ec;
        fs::create_directories(o_.screenshotDir, ec);
        for (HWND w : d_.Windows(pid_)) {
            // The number rises before the save, so names never repeat within a run, and a failed
            // picture leaves a gap.
            std::string file =
                (fs::path(o_.screenshotDir) / ("shot" + std::to_string(++shots_) + ".png")).string();
            std::string error;
            if (ui::SaveScreenshot(m_.System(), w, file, &error)) {
                Event({{"event", "screenshot"}, {"window", d_.Title(w)}, {"file", file}},
                      "screenshot " + file);
            } else {
                Event({{"event", "screenshotFailed"}, {"error", error}}, "no screenshot: " + error);
            }
        }
    }

    void Event(nlohmann::json event, const std::string& text) {
        // The observer gets every event, even with quiet, and comes first because the event is
        // moved into the list below.
        if (o_.observer) o_.observer(event);
        if (o_.quiet) return;
        if (o_.json) {
            events_.push_back(std::move(event));
        } else {
            std::cout << text << "\n" << std::flush;
        }
    }

    // With quiet the caller reports it: the observer has it as the "failed" event.
    int Fail(const std::string& message) {
        if (!o_.quiet) std::cerr << "ola440: " << message << "\n";
        return 1;
    }

    // Ends the program as the task manager would and reports why.
    int Abandon(const std::string& message) {
        // The windows are reported while the program is still alive, so the output shows what it
        // was stuck on.
        Report();
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        // Not sent through Event, which would print the message as text as well, although Fail
        // already writes it to the error output.
        if (o_.observer) o_.observer({{"event", "failed"}, {"message", message}});
        if (o_.json && !o_.quiet) events_.push_back({{"event", "failed"}, {"message", message}});
        return Fail(message);
    }

    machine::Machine& m_;
    const RunOptions& o_;
    ui::Desktop d_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    // The lines last reported for each open window; an entry is dropped when its window closes.
    std::map<HWND, std::vector<std::string>> shown_;
    std::map<HWND, std::string> titles_;
    std::set<HWND> answered_;
    size_t nextAnswer_ = 0;
    size_t nextStep_ = 0;
    int closes_ = 0;
    int shots_ = 0;
    nlohmann::json events_ = nlohmann::json::array();
};

// Splits at the first "=", so "1001=a=b" gives the id "1001" and the value "a=b". A bare "1001"
// gets the value "1" and is accepted only when the value is optional. The outputs are filled even
// when the result is false.
bool SplitAssignment(const std::string& text, std::string* id, std::string* value, bool valueOptional) {
    size_t eq = text.find('=');
    *id = text.substr(0, eq);
    if (eq == std::string::npos) {
        *value = "1";
        return valueOptional && IsNumber(*id);
    }
    *value = text.substr(eq + 1);
    return IsNumber(*id);
}

}  // namespace

int RunProgramHeadless(machine::Machine& m, const RunOptions& options) {
    return m.Call([&] { return Run(m, options).Go(); });
}

void AddRunCommand(CLI::App& app, const std::string& machineDir, const bool& json) {
    auto* run =
        app.add_subcommand("run", "Start a program of the machine as the Start menu would (with -m DIR)");
    // The options and the four lists are shared with the callback, which runs after this function
    // has returned. It holds machineDir and json by reference, so the caller's variables must
    // still exist then.
    auto o = std::make_shared<RunOptions>();
    auto clicks = std::make_shared<std::vector<std::string>>();
    auto selects = std::make_shared<std::vector<std::string>>();
    auto types = std::make_shared<std::vector<std::string>>();
    auto checks = std::make_shared<std::vector<std::string>>();
    run->add_option("PROGRAM", o->program, "The program's file name in the install folder, or its path")
        ->required();
    run->add_option("ARGS", o->arguments, "Its command line");
    run->add_flag("--gui", o->gui, "Show the program's real windows (a display is needed)");
    run->add_option("--screenshot", o->screenshotDir,
                    "Save a PNG of every window each time the program waits");
    run->add_option("--answer", o->answers, "Answers to its message boxes, in order")
        ->check(CLI::IsMember({"yes", "no", "ok", "cancel"}))
        ->take_all();
    auto* click = run->add_option("--click", *clicks, "Press a button, by its text or id")->take_all();
    auto* select = run->add_option("--select", *selects, "Choose a list item or tab: ID=TEXT")->take_all();
    auto* type = run->add_option("--type", *types, "Type into an edit: ID=TEXT")->take_all();
    auto* check = run->add_option("--check", *checks, "Set a check box: ID[=0|1]")->take_all();
    run->callback([run, o, clicks, selects, types, checks, click, select, type, check, &machineDir, &json] {
        o->json = json;
        // The steps in the order they were given, whatever their kind.
        size_t ci = 0, si = 0, ti = 0, ki = 0;
        // Each kind of option has its own list, which loses the order between kinds. parse_order
        // has one entry for each use, and a counter per kind picks the matching text: "--click A
        // --type 5=x --click B" reads clicks[0], types[0], clicks[1].
        for (CLI::Option* opt : run->parse_order()) {
            RunStep step{RunStep::Click, "", ""};
            if (opt == click) {
                step = {RunStep::Click, (*clicks)[ci++], ""};
            } else if (opt == select || opt == type || opt == check) {
                bool isCheck = opt == check;
                const std::string& text = opt == select ? (*selects)[si++]
                                          : opt == type ? (*types)[ti++]
                                                        : (*checks)[ki++];
                if (!SplitAssignment(text, &step.target, &step.value, isCheck) ||
                    (isCheck && step.value != "0" && step.value != "1")) {
                    std::cerr << "ola440: " << opt->get_name() << " takes "
                              << (isCheck ? "ID[=0|1]" : "ID=TEXT") << ", not \"" << text << "\"\n";
                    // A malformed step ends the program with the usage code before any machine is
                    // booted.
                    std::exit(2);
                }
                step.kind = opt == select ? RunStep::Select : opt == type ? RunStep::Type : RunStep::Check;
            } else {
                continue;
            }
            o->steps.push_back(step);
        }
        if (machineDir.empty() || !fs::exists(fs::path(machineDir) / "machine.json")) {
            std::cerr << "ola440: "
                      << (machineDir.empty() ? "no machine given (use -m DIR)"
                                             : "no machine in " + machineDir)
                      << "\n";
            std::exit(1);
        }
        std::string error;
        auto m = machine::Machine::Boot(machineDir, &error);
        if (!m) {
            std::cerr << "ola440: " << error << "\n";
            std::exit(1);
        }
        int rc = o->gui ? ui::RunWithWindows(
                              m->System(), [&] { return RunProgramHeadless(*m, *o); }, &error)
                        : RunProgramHeadless(*m, *o);
        if (rc < 0) {
            std::cerr << "ola440: " << error << "\n";
            rc = 1;
        }
        // The machine is shut down after a failed run as well. A failed shutdown turns even a
        // successful result into 1.
        if (!m->Shutdown(&error)) {
            std::cerr << "ola440: " << error << "\n";
            rc = 1;
        }
        std::exit(rc);
    });
}

}  // namespace cli
