// The program images and modules a machine has: the suite's programs and DLLs in the install folder and
// the system's own modules.
#pragma once

#include <string>
#include <vector>

#include "Win32System.h"

namespace machine {

// The files of the suite's images that setup leaves in the install folder.
const std::vector<std::string>& SuiteImageFiles();

// Registers the suite's programs and modules (files in the install folder the registry names, or the
// default one) and the system's modules.
void RegisterSuiteModules(win32::System& system);

}  // namespace machine
