// The shell's own side, for the machine, tests and front ends: the data object Explorer makes for a
// selection, what programs told the shell with SHChangeNotify, and global memory bookkeeping.
#pragma once

#include <string>
#include <vector>

#include "shlobj.h"

namespace win32 {
class System;
}

namespace shell32 {

// A data object offering the paths as CF_HDROP (content aspect, index -1, global memory), with one reference.
IDataObject* CreateHDropDataObject(const std::vector<std::string>& paths);

// Global memory blocks alive in the whole host (a leak check for tests).
size_t LiveGlobalBlocks();

// One SHChangeNotify call as the shell received it; paths and numbers as text.
struct ShellNotification {
    LONG eventId = 0;
    UINT flags = 0;
    std::string item1;
    std::string item2;
    DWORD processId = 0;
};
std::vector<ShellNotification> ChangeNotifications(win32::System& system);
void ClearChangeNotifications(win32::System& system);

}  // namespace shell32
