// The Qt side of the back end: Qt widgets made from the window manager's state of one window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "winuser.h"

class QWidget;

namespace ui::qt {

// What a person did to a control, to be posted to the program on the next turn.
struct Action {
    enum Kind { Click, Select, Type, Tab, Close } kind;
    HWND hwnd;
    std::string text;
    int index = 0;
};
using ActionSink = std::function<void(const Action&)>;

// A window's state copied out of the window manager, so the Qt thread never reads the machine's state.
struct Snapshot {
    HWND hwnd = nullptr;
    int kind = 0;  // detail::Kind
    int buttonType = 0;
    std::string text;
    DWORD style = 0;
    RECT rect{};
    int baseUnitX = 6, baseUnitY = 13;
    int check = 0, selection = -1, low = 0, high = 100, position = 0, limit = 0;
    std::vector<std::string> items;  // list items or tab texts
    std::vector<Snapshot> children;
};
// Copies a window and its controls (call on a registered thread of the machine).
Snapshot Take(HWND window);

// Builds the widget of a top-level window on the Qt thread. texts: every text drawn; sink: where the
// widgets' signals go (none for a screenshot).
QWidget* BuildWindow(const Snapshot& window, std::vector<std::string>* texts, const ActionSink& sink);
// The QApplication, made offscreen when there is no display (or QT_QPA_PLATFORM says so).
bool EnsureApplication(bool wantDisplay, std::string* error);

}  // namespace ui::qt
