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
// The Media Recovery page's preparation and worker: scan, quick format, and unless quick, the data-area
// erase.
int Format(machine::Machine& m, bool quick, bool json);

}  // namespace cli
