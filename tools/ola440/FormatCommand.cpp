#include "FormatCommand.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "CommandSupport.h"
#include "PlayerCommands.h"

namespace cli {

void AddFormatCommand(CLI::App& app, const std::string& machineDir, const bool& json) {
    auto quick = std::make_shared<bool>(false);
    auto* format = app.add_subcommand("format", "Format player 0's media as the formatter does (with -m DIR)");
    format->add_flag("--quick", *quick, "Quick format: leave the data area as it is");
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    format->callback([=] {
        RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return Format(m, *quick, *asJson); });
    });
}

}  // namespace cli
