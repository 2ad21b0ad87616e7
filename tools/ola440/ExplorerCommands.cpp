/*
 * Builds a drive's context menu on the machine and either prints it or carries out one of its
 * items without a person at the screen. ExplorerCommands binds the options and passes an
 * upper-case drive on. For an invoke, a helper thread runs the item while the calling thread
 * answers message boxes; then the processes started since are found by id and driven one after
 * another until they end or time runs out. One queue of answers and one list of seen boxes serve
 * both stages.
 */
#include "ExplorerCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "DriveMenu.h"
#include "Headless.h"
#include "Machine.h"
#include "Objects.h"

namespace cli {

namespace {

int Fail(const std::string& message) {
    std::cerr << "ola440: " << message << "\n";
    return 1;
}

// Menu texts are Windows-1252 (German umlauts); the terminal and JSON want UTF-8.
std::string Utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0xA0) {
            // From 0xA0 up the byte equals the Unicode code point, which takes two UTF-8 bytes:
            // 0xFC gives 0xC0 | 3 = 0xC3 and 0x80 | 0x3C = 0xBC.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Between 0x80 and 0x9F the byte is not the character's code point in Windows-1252, so
            // the two-byte formula would give wrong characters.
            out += '?';
        }
    }
    return out;
}

// What the menu shows: the accelerator's ampersand is an underline, "&&" a plain ampersand.
std::string Shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips one ampersand and copies what follows: &Format becomes Format, and A && B becomes
        // A & B. An ampersand at the very end has nothing after it and is kept.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return Utf8(out);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

const char* OsTitle(win32::OsFlavour os) {
    switch (os) {
        case win32::OsFlavour::Win95:
            return "Windows 95";
        case win32::OsFlavour::Win98:
            return "Windows 98";
        case win32::OsFlavour::WinMe:
            return "Windows ME";
        case win32::OsFlavour::Win2000:
            return "Windows 2000";
        case win32::OsFlavour::WinXP:
            return "Windows XP";
    }
    return "Windows";
}

// Shows the menu in another language for one command and puts the machine's own back afterwards.
class LanguageScope {
  public:
    explicit LanguageScope(const std::string& code) {
        auto language = shell32::ParseLanguage(code);
        // A code that does not parse leaves the language as it is, and the destructor then has
        // nothing to put back.
        if (!language) return;
        previous_ = shell32::MachineLanguage();
        if (*previous_ != *language) {
            shell32::SetMachineLanguage(*language);
        } else {
            previous_.reset();
        }
    }
    ~LanguageScope() {
        if (previous_) shell32::SetMachineLanguage(*previous_);
    }

  private:
    std::optional<shell32::ShellLanguage> previous_;
};

nlohmann::json ItemJson(const shell32::DriveMenuItem& item) {
    nlohmann::json j;
    j["text"] = item.separator ? "" : Shown(item.text);
    j["owner"] = item.owner == "shell" ? "shell" : item.owner;
    if (item.separator) {
        j["separator"] = true;
        return j;
    }
    j["menuText"] = Utf8(item.text);
    j["id"] = item.id;
    if (!item.helpText.empty()) j["helpText"] = Utf8(item.helpText);
    return j;
}

// The processes started since the one with this id, in the order they were started.
std::vector<std::shared_ptr<win32::Process>> ProcessesAfter(win32::System& system, DWORD id) {
    std::vector<std::shared_ptr<win32::Process>> found;
    // Tries ids in steps of 4 and gives up after 16 misses in a row, so gaps of up to 15 ids are
    // bridged. If the last process found is 108, the search tries 112 to 172 and stops.
    for (DWORD next = id + 4, misses = 0; misses < 16; next += 4) {
        auto p = system.FindProcess(next);
        if (!p) {
            ++misses;
            continue;
        }
        misses = 0;
        found.push_back(p);
    }
    return found;
}

DWORD LastProcessId(win32::System& system) {
    DWORD last = GetCurrentProcessId();
    for (auto& p : ProcessesAfter(system, last)) last = p->Id();
    return last;
}

int AnswerId(const std::string& answer) {
    if (answer == "ok") return IDOK;
    if (answer == "cancel") return IDCANCEL;
    if (answer == "yes") return IDYES;
    if (answer == "no") return IDNO;
    return 0;
}

// Virtual time a started program gets to finish before the command gives up on it.
constexpr DWORD kProgramWaitMs = 10 * 60 * 1000;

}  // namespace

int ExplorerMenu(machine::Machine& m, const std::string& drive, const std::string& language, bool json) {
    return m.Call([&] {
        // Declared before the menu, so the menu is built under the chosen language and is gone
        // again when the old one returns.
        LanguageScope scope(language);
        std::unique_ptr<shell32::CDriveContextMenu> menu;
        HRESULT hr = shell32::CDriveContextMenu::Create(drive[0], CMF_NORMAL, &menu);
        if (FAILED(hr)) return Fail("there is no drive " + drive + " on this machine");
        std::string lang = shell32::LanguageCode(shell32::MachineLanguage());
        if (json) {
            nlohmann::json items = nlohmann::json::array();
            for (auto& item : menu->Items()) items.push_back(ItemJson(item));
            std::cout << items.dump(2) << "\n";
            return 0;
        }
        std::cout << "Context menu of " << drive << " (" << OsTitle(m.System().Os()) << ", " << lang << ")\n";
        for (auto& item : menu->Items()) {
            if (item.separator) {
                std::cout << "  ----------------------------\n";
                continue;
            }
            std::string shown = Shown(item.text);
            if (item.helpText.empty()) {
                std::printf("  %-28s %s\n", shown.c_str(), item.owner.c_str());
            } else {
                std::printf("  %-28s %-9s %s\n", shown.c_str(), item.owner.c_str(),
                            Utf8(item.helpText).c_str());
            }
        }
        std::fflush(stdout);
        return 0;
    });
}

namespace {

// Explorer's side of a chosen item, on a thread of the desktop process of its own: a handler's message box
// is modal, and the command line answers it from outside as a person would.
struct InvokeJob {
    char drive = 0;
    UINT command = 0;
    // With hr this tells the failures apart: not found and hr failed means the menu could not be
    // created, not found with hr succeeded means it lacks the item.
    bool found = false;
    std::string text;
    std::string owner;
    HRESULT hr = E_FAIL;
    shell32::ShellCommand own;
};

// Writes its results into the caller's job, which the caller reads after this thread has ended;
// that order stands in for a lock.
DWORD WINAPI ExplorerThread(LPVOID parameter) {
    auto* job = static_cast<InvokeJob*>(parameter);
    std::unique_ptr<shell32::CDriveContextMenu> menu;
    job->hr = shell32::CDriveContextMenu::Create(job->drive, CMF_NORMAL, &menu);
    if (FAILED(job->hr)) return 1;
    const shell32::DriveMenuItem* item = menu->FindCommand(job->command);
    if (!item) return 1;
    job->found = true;
    // Copied, because item points into the menu, which is destroyed when this function returns.
    job->text = item->text;
    job->owner = item->owner;
    job->hr = menu->Invoke(item->id, nullptr, &job->own);
    return 0;
}

const char* IconName(const std::string& iconText) {
    if (iconText == "#4") return "information";
    if (iconText == "#3") return "warning";
    if (iconText == "#1") return "error";
    if (iconText == "#2") return "question";
    return "none";
}

// Answers every open message box (of the process, or of all when 0) with the next answer given, else its
// first button, and notes what it said.
void AnswerBoxes(ui::Desktop& desktop, DWORD processId, std::vector<int>* answers, nlohmann::json* boxes) {
    for (HWND box : desktop.MessageBoxes(processId)) {
        // Read before answering, because an answered message box closes and takes its controls
        // with it.
        std::string caption = desktop.Title(box);
        std::string text = desktop.State(desktop.Control(box, 0xFFFF)).text;
        std::string icon = desktop.State(desktop.Control(box, 20)).text;
        int answer = 0;
        if (!answers->empty()) {
            // One answer is used up per box, even if the box has no such button: a queued yes at
            // an OK box is refused, and the loop below presses OK.
            answer = answers->front();
            answers->erase(answers->begin());
        }
        if (!answer || !desktop.Answer(box, answer)) {
            // Takes the first of these the box accepts: a Yes/No box refuses IDOK and gets IDYES.
            for (int button : {IDOK, IDYES, IDNO, IDCANCEL}) {
                if (desktop.Answer(box, button)) {
                    answer = button;
                    break;
                }
            }
        }
        boxes->push_back({{"caption", Utf8(caption)}, {"text", Utf8(text)}, {"icon", IconName(icon)}});
    }
}

}  // namespace

int ExplorerInvoke(machine::Machine& m, const std::string& drive, const std::string& itemName,
                   const std::vector<std::string>& answers, bool json) {
    return m.Call([&] {
        ui::Desktop desktop(m.System());
        std::vector<int> queued;
        for (auto& a : answers) queued.push_back(AnswerId(a));
        InvokeJob job;
        job.drive = drive[0];
        job.command = itemName == "format" ? shell32::IDC_DRIVE_FORMAT : shell32::IDC_DRIVE_EJECT;
        // Taken before the thread starts, so that what the item starts comes after this id.
        DWORD before = LastProcessId(m.System());
        nlohmann::json boxes = nlohmann::json::array();
        // Polled every 10 ms until the thread ends, because Invoke does not return while a modal
        // box it raised is open.
        HANDLE explorer = CreateThread(nullptr, 0, ExplorerThread, &job, 0, nullptr);
        while (WaitForSingleObject(explorer, 10) == WAIT_TIMEOUT) AnswerBoxes(desktop, 0, &queued, &boxes);
        CloseHandle(explorer);
        if (!job.found && FAILED(job.hr)) return Fail("there is no drive " + drive + " on this machine");
        if (!job.found) return Fail("the context menu of " + drive + " has no " + itemName + " item");

        nlohmann::json result;
        result["drive"] = drive;
        result["item"] = itemName;
        result["text"] = Shown(job.text);
        result["owner"] = job.owner;
        result["result"] = Hex(job.hr);
        // A set own.id means that the shell itself carries out the item; no process is looked for,
        // and "started" stays an empty list.
        if (job.own.id) {
            result["started"] = nlohmann::json::array();
            result["messageBoxes"] = boxes;
            if (json) {
                std::cout << result.dump(2) << "\n";
            } else {
                std::cout << Shown(job.text) << " on " << drive
                          << " is Explorer's own item: the shell carries it out itself\n";
            }
            return 0;
        }

        // What the item started runs unattended: its questions get the answers given, and once it only waits
        // for its user, its window is shown and closed.
        nlohmann::json started = nlohmann::json::array();
        for (auto& p : ProcessesAfter(m.System(), before)) {
            // Puts the process into this process's handle table, so that the ordinary wait,
            // terminate and exit code calls work on it; closed below.
            HANDLE h = win32::CurrentProcess()->Handles().Insert(std::make_shared<win32::ProcessObject>(p));
            nlohmann::json windows = nlohmann::json::array();
            DWORD waited = 0;
            bool ended = false;
            // A counted pass adds 500, so the limit of 600000 ms allows 1200 of them. A pass that
            // answers boxes is charged the same though it does not wait.
            while (!(ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0) && waited < kProgramWaitMs) {
                // Boxes come first, because the branch below would close the program's windows as
                // if it were done.
                if (!desktop.MessageBoxes(p->Id()).empty()) {
                    AnswerBoxes(desktop, p->Id(), &queued, &boxes);
                } else if (desktop.WaitForUser(p->Id(), sim::Milliseconds(500))) {
                    // A box may have opened during the wait; the next pass answers it rather than
                    // closing it as a window.
                    if (!desktop.MessageBoxes(p->Id()).empty()) continue;
                    auto shown = desktop.Windows(p->Id());
                    for (HWND w : shown) windows.push_back(Utf8(desktop.Describe(w)));
                    // Closing starts after the descriptions are complete, since closing one window
                    // can take others with it.
                    for (HWND w : shown) desktop.Close(w);
                    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) break;
                }
                waited += 500;
            }
            ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
            // A program ended here reports exit code 1, so "ended": false is what tells it from
            // one that exited with 1 itself.
            if (!ended) TerminateProcess(h, 1);
            DWORD code = 0;
            GetExitCodeProcess(h, &code);
            CloseHandle(h);
            started.push_back({{"commandLine", p->CommandLine()},
                               {"exitCode", code},
                               {"ended", ended},
                               {"windows", windows}});
        }
        result["started"] = started;
        result["messageBoxes"] = boxes;
        if (json) {
            std::cout << result.dump(2) << "\n";
        } else {
            for (auto& s : started) {
                std::cout << "Started: " << s["commandLine"].get<std::string>() << "\n";
                for (auto& w : s["windows"]) std::cout << w.get<std::string>() << "\n";
                if (!s["ended"].get<bool>()) {
                    std::cout << "  (still running; ended)\n";
                } else {
                    std::cout << "  exit code " << s["exitCode"].get<DWORD>() << "\n";
                }
            }
            for (auto& b : boxes) {
                std::cout << "Message box \"" << b["caption"].get<std::string>() << "\" ("
                          << b["icon"].get<std::string>() << "):\n  " << b["text"].get<std::string>() << "\n";
            }
        }
        // From here the command's exit code follows the item's HRESULT; a started program's exit
        // code is reported but does not count.
        if (FAILED(job.hr)) return Fail(Shown(job.text) + " on " + drive + " failed (" + Hex(job.hr) + ")");
        return 0;
    });
}

ExplorerCommands::ExplorerCommands(CLI::App& app) {
    auto* explorer = app.add_subcommand("explorer", "Explorer's context menu of a drive (with -m DIR)");
    // Exactly one of the two subcommands is accepted, so they can share drive_.
    explorer->require_subcommand(1);
    auto driveCheck = [](const std::string& v) -> std::string {
        bool ok = v.size() == 2 && v[1] == ':' && std::isalpha(static_cast<unsigned char>(v[0]));
        // CLI11 takes an empty result as valid and a text as the error. Run and the uses of
        // drive[0] rely on the two characters checked here.
        return ok ? "" : "a drive is a letter and a colon, like E:, not \"" + v + "\"";
    };
    menu_ = explorer->add_subcommand("menu", "Print the drive's context menu as Explorer shows it");
    menu_->add_option("DRIVE", drive_, "The drive, like E:")->required()->check(driveCheck);
    menu_->add_option("--lang", language_, "Language of the system: en or de (default: the machine's)")
        ->check(CLI::IsMember({"en", "de"}));
    invoke_ = explorer->add_subcommand("invoke", "Choose the drive's Format or Eject item");
    invoke_->add_option("DRIVE", drive_, "The drive, like E:")->required()->check(driveCheck);
    invoke_->add_option("ITEM", item_, "format or eject")
        ->required()
        ->check(CLI::IsMember({"format", "eject"}));
    invoke_
        ->add_option("--answer", answers_,
                     "Answer to the next message box: ok, cancel, yes or no (repeatable)")
        ->check(CLI::IsMember({"ok", "cancel", "yes", "no"}));
}

bool ExplorerCommands::Chosen() const { return *menu_ || *invoke_; }

int ExplorerCommands::Run(machine::Machine& m, bool json) const {
    std::string drive = drive_;
    drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (*menu_) return ExplorerMenu(m, drive, language_, json);
    return ExplorerInvoke(m, drive, item_, answers_, json);
}

}  // namespace cli
