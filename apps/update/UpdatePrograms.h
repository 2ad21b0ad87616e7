// The updater programs KvUsbMscUpgrade.exe and KvMp3Upgrade.exe as program images of a machine: their
// string tables and dialog templates, and their start-up up to the main window.
#pragma once

#include <string>

#include "Module.h"

win32::ModuleImage MassStorageUpdaterImage(const std::string& folder);
win32::ModuleImage VendorUpdaterImage(const std::string& folder);
void RegisterUpdatePrograms(win32::System& system, const std::string& installFolder);
