// "run": starts a program of the machine as the Start menu would and plays the person in front of it:
// prints its windows and message boxes, answers the boxes from a list, scripts its controls, and closes it
// when nothing is left to do.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace machine {
class Machine;
}

namespace cli {

struct RunStep {
    enum Kind { Click, Select, Type, Check } kind;
    std::string target;  // a button's text or a control id
    std::string value;
};

struct RunOptions {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> answers;  // yes, no, ok, cancel
    std::vector<RunStep> steps;
    std::string screenshotDir;
    bool gui = false;
    bool json = false;
    // A box with no answer left in the list: ends the run (false), or is answered No, or OK where it has no
    // No button (true), so a program is never told Yes without being asked to.
    bool answerUnlisted = false;
    // Boxes that ask nothing (no Yes or No button) take OK and leave the list to the questions.
    bool listForQuestionsOnly = false;
    // Sees every event of the run (the JSON form, whatever json says); with quiet, the run prints nothing
    // itself and the caller reports what it saw.
    std::function<void(const nlohmann::json& event)> observer;
    bool quiet = false;
};

// Adds "run"; its callback boots the machine named with -m, runs the program and ends ola440 with the
// program's exit code (1 when it could not start, a box was left unanswered or a step could not be done).
void AddRunCommand(CLI::App& app, const std::string& machineDir, const bool& json);

// The headless run on a booted machine; the result is the exit code "run" ends with.
int RunProgramHeadless(machine::Machine& m, const RunOptions& options);

}  // namespace cli
