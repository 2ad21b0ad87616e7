// The shell's commands: a drive's context menu as Explorer shows it, and choosing one of its items.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace machine {
class Machine;
}

namespace cli {

// Prints the context menu of the drive ("E:") in the language given ("en", "de"; empty: the machine's).
int ExplorerMenu(machine::Machine& m, const std::string& drive, const std::string& language, bool json);
// Chooses the drive's Format or Eject item ("format", "eject") and reports what it did; answers are for the
// message boxes that come up, in order ("ok", "yes", "no", "cancel").
int ExplorerInvoke(machine::Machine& m, const std::string& drive, const std::string& item,
                   const std::vector<std::string>& answers, bool json);

// "explorer menu" and "explorer invoke" on the command line.
class ExplorerCommands {
  public:
    explicit ExplorerCommands(CLI::App& app);
    bool Chosen() const;
    int Run(machine::Machine& m, bool json) const;

  private:
    CLI::App* menu_ = nullptr;
    CLI::App* invoke_ = nullptr;
    std::string drive_;
    std::string language_;
    std::string item_;
    std::vector<std::string> answers_;
};

}  // namespace cli
