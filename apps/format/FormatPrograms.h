// The formatter programs KvUsbMscFormat.exe and KvMp3Format.exe as program images of a machine: their
// string tables and dialog templates, and their start-up up to the main window.
#pragma once

#include <string>

#include "Module.h"

// The two formatters' images; folder: where their files lie (the install folder).
win32::ModuleImage MassStorageFormatterImage(const std::string& folder);
win32::ModuleImage VendorFormatterImage(const std::string& folder);
void RegisterFormatPrograms(win32::System& system, const std::string& installFolder);
