// The commands that work on a machine's player through the device access library, making the same calls
// in the same order as the suite's programs do.
#pragma once

#include <string>

namespace machine {
class Machine;
}

namespace cli {

// Opens player 0 as the formatters' preparation does and prints what it reports.
int Probe(machine::Machine& m, bool json);

}  // namespace cli
