// The windows as a person sees them, through the Qt 6 Widgets back end: screenshots rendered offscreen,
// and real windows while a program runs. Without Qt in the build both report that and do nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Win32System.h"
#include "winuser.h"

namespace ui {

// Whether this build has the Qt back end.
bool HaveQt();

// Renders a top-level window (its controls laid out from their dialog units with the font's metrics) into
// a PNG file. Call from a registered thread of the machine; *texts, when given, gets every text drawn.
bool SaveScreenshot(win32::System& system, HWND window, const std::string& file, std::string* error,
                    std::vector<std::string>* texts = nullptr);

// Shows the machine's windows as Qt windows while body runs on a thread of its own (the machine in
// real-time mode); a person's clicks, choices and typing reach the programs as posted input. Returns
// body's result, or -1 with *error when no window can be shown.
int RunWithWindows(win32::System& system, const std::function<int()>& body, std::string* error);

}  // namespace ui
