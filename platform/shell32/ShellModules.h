// The shell's modules as the machine installs them. Free of COM's headers, so kernel-side code can include
// it.
#pragma once

namespace win32 {
class System;
}

namespace shell32 {

// Registers "shell32.dll" with the module table, its menus in the machine's language as set now (on a
// thread of the machine).
void InstallShell32Module(win32::System& system);

}  // namespace shell32
