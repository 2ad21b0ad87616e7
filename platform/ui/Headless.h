// The headless back end: every window of a machine read and driven as a test or the command line does it.
// Call it from a registered thread of the machine (Machine::Call); actions are posted to the windows'
// threads, as a person's input is, and take effect when those threads next look at their queues.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Scheduler.h"
#include "Win32System.h"
#include "commctrl.h"

namespace ui {

enum class ControlKind {
    Window,
    Dialog,
    PushButton,
    CheckBox,
    RadioButton,
    GroupBox,
    Static,
    Edit,
    DropDownList,
    Progress,
    Tab,
    Tooltip
};

struct ControlState {
    HWND hwnd = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::Window;
    std::string text;
    bool visible = false;
    bool enabled = false;
    int checked = 0;
    std::vector<std::string> items;  // list items, or tab texts
    int selection = -1;
    int position = 0, low = 0, high = 100;
    std::string tooltip;  // the tooltip text over this control (for tabs: per item, in tabTooltips)
    std::vector<std::string> tabTooltips;
};

const char* KindName(ControlKind kind);

class Desktop {
  public:
    explicit Desktop(win32::System& system) : system_(system) {}

    // Top-level windows, oldest first; only visible ones unless told; of one process when pid is not 0.
    std::vector<HWND> Windows(DWORD processId = 0, bool visibleOnly = true) const;
    std::vector<HWND> MessageBoxes(DWORD processId = 0) const;
    bool IsMessageBox(HWND hwnd) const;
    // The controls of a window, page dialogs' controls included, in template order.
    std::vector<HWND> Controls(HWND window) const;
    HWND Control(HWND window, int id) const;
    // A visible control whose text is that text, "&" markers ignored.
    HWND ControlByText(HWND window, const std::string& text) const;
    ControlState State(HWND hwnd) const;
    std::string Title(HWND window) const;
    DWORD ProcessOf(HWND hwnd) const;

    // A person's actions. False when the control is gone, hidden or disabled (or has no such item).
    bool Click(HWND control);
    bool Select(HWND list, const std::string& itemText);
    bool Type(HWND edit, const std::string& text);
    bool SetCheck(HWND box, bool checked);
    bool ClickTab(HWND tab, int index);
    bool Key(HWND target, UINT virtualKey, bool ctrl = false, bool shift = false);
    bool SysCommand(HWND window, UINT command);
    bool Close(HWND window);
    // Presses the box's button of that result (IDOK, IDYES, ...).
    bool Answer(HWND box, int result);

    // Lets virtual time pass until the condition holds (true) or the time is up (false).
    bool WaitUntil(const std::function<bool()>& condition, sim::VTime timeout,
                   sim::VTime step = sim::Milliseconds(10));
    // Whether the program waits for its user: a message box is open, or its front window has a button to
    // press and nothing on screen has changed for a while.
    bool WaitsForUser(DWORD processId) const;
    // Lets time pass until the process waits for its user (true) or ends or the time is up (false).
    bool WaitForUser(DWORD processId, sim::VTime timeout);

    // The window as the command line prints it: its title, then each visible control's kind, id, text and
    // state, one a line.
    std::string Describe(HWND window) const;
    std::vector<std::string> DescribeLines(HWND window) const;
    // Grows with every visible change on the machine's screen.
    uint64_t Changes() const;
    // Message boxes and windows nobody answered, as the window manager reported them.
    std::vector<std::string> Failures() const;

    // The count of BeginWaitCursor calls not yet ended, machine-wide.
    int WaitCursorCount() const;

  private:
    win32::System& system_;
};

// The counted wait cursor (thread-safe): any thread may turn it on and off.
void BeginWaitCursor();
void EndWaitCursor();

}  // namespace ui
