/*
 * Inspects and drives the simulated windows from code, with no screen or user. Queries read the
 * shared UI state directly, most of them through Controls() and State(), which the text
 * descriptions build on too. Actions check their target, hand a message to PostWithModifiers and
 * return, so true means the request was accepted, not that it has taken effect. Callers therefore
 * follow an action with WaitUntil or WaitForUser, which sleep on the scheduler's clock, before
 * they look at the outcome.
 */
#include "Headless.h"

#include <algorithm>
#include <sstream>

#include "UiInternal.h"

namespace ui {

using namespace detail;

namespace {

// How long the UI must go without a change before WaitForUser takes it as settled.
constexpr sim::VTime kSettle = sim::Seconds(1);
constexpr sim::VTime kPollStep = sim::Milliseconds(50);

// Splits the one window kind Button by its button style. Styles not listed, such as the default
// push button, count as push buttons, and window kinds not listed as plain windows.
ControlKind KindOf(const Window& w) {
    switch (w.kind) {
        case Kind::Dialog:
            return ControlKind::Dialog;
        case Kind::Button:
            switch (ButtonType(w)) {
                case BS_CHECKBOX:
                case BS_AUTOCHECKBOX:
                case BS_3STATE:
                case BS_AUTO3STATE:
                    return ControlKind::CheckBox;
                case BS_RADIOBUTTON:
                case BS_AUTORADIOBUTTON:
                    return ControlKind::RadioButton;
                case BS_GROUPBOX:
                    return ControlKind::GroupBox;
                default:
                    return ControlKind::PushButton;
            }
        case Kind::Static:
            return ControlKind::Static;
        case Kind::Edit:
            return ControlKind::Edit;
        case Kind::ComboBox:
            return ControlKind::DropDownList;
        case Kind::Progress:
            return ControlKind::Progress;
        case Kind::Tab:
            return ControlKind::Tab;
        case Kind::Tooltip:
            return ControlKind::Tooltip;
        default:
            return ControlKind::Window;
    }
}

// Drops the ampersand that marks an access key and turns a doubled one into one: "&Yes" gives
// "Yes", "A && B" gives "A & B". A single ampersand at the very end stays.
std::string WithoutMnemonic(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size() && s[i + 1] != '&') continue;
        r += s[i];
    }
    return r;
}

// Newlines and tabs are written as escapes so that a text with several lines still fits on one
// line of a description.
std::string Quote(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\t') {
            r += "\\t";
        } else if (c == '"' || c == '\\') {
            r += '\\';
            r += c;
        } else {
            r += c;
        }
    }
    return r + "\"";
}

// Lists children in order, each nested dialog just before its own controls. Only nested dialogs
// are entered; children of other controls are not listed.
void Collect(Window* w, std::vector<HWND>* out) {
    for (HWND c : w->children) {
        Window* cw = Find(c);
        if (!cw) continue;
        out->push_back(c);
        if (cw->kind == Kind::Dialog) Collect(cw, out);
    }
}

// The tooltip text over a window, or over item `item` of a tab control.
std::string TipFor(UiState& state, HWND owner, UINT_PTR id, bool byHandle) {
    // With byHandle the tool must carry the window's handle as its id, and the id argument is
    // ignored; otherwise owner and id must both match. The first match wins, and no match gives an
    // empty string.
    for (auto& [h, w] : state.windows) {
        if (w->destroyed || w->kind != Kind::Tooltip) continue;
        for (auto& t : w->tools) {
            if (byHandle ? ((t.flags & TTF_IDISHWND) && t.id == reinterpret_cast<UINT_PTR>(owner))
                         : (t.owner == owner && t.id == id && !(t.flags & TTF_IDISHWND)))
                return t.text;
        }
    }
    return {};
}

// A user could not reach a hidden or disabled window, so most actions refuse it.
bool Usable(HWND h) { return IsWindowVisible(h) && IsWindowEnabled(h); }

}  // namespace

// These words appear in DescribeLines. A dialog is called a page because one found among a
// window's controls is nested in it.
const char* KindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::Window:
            return "window";
        case ControlKind::Dialog:
            return "page";
        case ControlKind::PushButton:
            return "button";
        case ControlKind::CheckBox:
            return "checkbox";
        case ControlKind::RadioButton:
            return "radio";
        case ControlKind::GroupBox:
            return "group";
        case ControlKind::Static:
            return "text";
        case ControlKind::Edit:
            return "edit";
        case ControlKind::DropDownList:
            return "list";
        case ControlKind::Progress:
            return "progress";
        case ControlKind::Tab:
            return "tabs";
        case ControlKind::Tooltip:
            return "tooltip";
    }
    return "?";
}

// A processId of 0 means no filter; with a filter, windows that have no process are dropped.
// Tooltips are left out in either case.
std::vector<HWND> Desktop::Windows(DWORD processId, bool visibleOnly) const {
    std::vector<HWND> r;
    for (Window* w : TopLevel(StateOf(system_))) {
        if (processId && (!w->process || w->process->Id() != processId)) continue;
        if (visibleOnly && !(w->style & WS_VISIBLE)) continue;
        if (w->kind == Kind::Tooltip) continue;
        r.push_back(w->hwnd);
    }
    return r;
}

// Hidden boxes are included, so a box is found even before its modal loop shows it.
std::vector<HWND> Desktop::MessageBoxes(DWORD processId) const {
    std::vector<HWND> r;
    for (HWND h : Windows(processId, false)) {
        if (IsMessageBox(h)) r.push_back(h);
    }
    return r;
}

bool Desktop::IsMessageBox(HWND hwnd) const {
    Window* w = Find(hwnd);
    return w && w->messageBox;
}

std::vector<HWND> Desktop::Controls(HWND window) const {
    std::vector<HWND> r;
    if (Window* w = Find(window)) Collect(w, &r);
    return r;
}

// Nested dialogs are skipped but their controls are searched, so the id of a page cannot hide a
// control with the same id. The first match wins.
HWND Desktop::Control(HWND window, int id) const {
    for (HWND c : Controls(window)) {
        if (Window* w = Find(c); w && w->id == id && w->kind != Kind::Dialog) return c;
    }
    return nullptr;
}

// Buttons are tried first, so that a label with the same text earlier in the window does not win.
// Both passes look at visible controls only, ignore access key marks and respect case.
HWND Desktop::ControlByText(HWND window, const std::string& text) const {
    std::string wanted = WithoutMnemonic(text);
    for (HWND c : Controls(window)) {
        Window* w = Find(c);
        if (w && IsWindowVisible(c) && w->kind == Kind::Button && WithoutMnemonic(w->text) == wanted)
            return c;
    }
    for (HWND c : Controls(window)) {
        Window* w = Find(c);
        if (w && IsWindowVisible(c) && WithoutMnemonic(w->text) == wanted) return c;
    }
    return nullptr;
}

// A snapshot that does not follow later changes. An unknown handle gives a default ControlState.
ControlState Desktop::State(HWND hwnd) const {
    ControlState s;
    Window* w = Find(hwnd);
    if (!w) return s;
    UiState& state = StateOf(system_);
    s.hwnd = hwnd;
    s.id = w->id;
    s.kind = KindOf(*w);
    s.visible = IsWindowVisible(hwnd);
    s.enabled = !(w->style & WS_DISABLED);
    s.checked = w->check;
    s.selection = w->selection;
    s.position = w->position;
    s.low = w->low;
    s.high = w->high;
    if (w->kind == Kind::ComboBox) {
        s.items = w->items;
        // The selection can be out of range, for example -1 when nothing is chosen; the text is
        // then empty.
        s.text = w->selection >= 0 && w->selection < static_cast<int>(w->items.size())
                     ? w->items[w->selection]
                     : "";
    } else if (w->kind == Kind::Tab) {
        for (size_t i = 0; i < w->tabs.size(); ++i) {
            s.items.push_back(w->tabs[i].text);
            // Pushed for each tab, even when empty, so that tabTooltips[i] belongs to items[i].
            s.tabTooltips.push_back(TipFor(state, hwnd, i, false));
        }
        s.text = w->text;
    } else {
        s.text = w->text;
    }
    s.tooltip = TipFor(state, hwnd, 0, true);
    return s;
}

std::string Desktop::Title(HWND window) const {
    Window* w = Find(window);
    return w ? w->text : std::string();
}

DWORD Desktop::ProcessOf(HWND hwnd) const {
    Window* w = Find(hwnd);
    return w && w->process ? w->process->Id() : 0;
}

bool Desktop::Click(HWND control) {
    if (!Usable(control)) return false;
    PostWithModifiers(control, BM_CLICK, 0, 0, 0);
    return true;
}

// Compares without regard to case and posts the index of the first match. Returns false when no
// item matches.
bool Desktop::Select(HWND list, const std::string& itemText) {
    Window* w = Find(list);
    if (!w || !Usable(list)) return false;
    for (size_t i = 0; i < w->items.size(); ++i) {
        if (win32::ToLower(w->items[i]) == win32::ToLower(itemText)) {
            PostWithModifiers(list, kSelectItem, i, 0, 0);
            return true;
        }
    }
    return false;
}

bool Desktop::Type(HWND edit, const std::string& text) {
    Window* w = Find(edit);
    if (!w || !Usable(edit) || w->kind != Kind::Edit || (w->style & ES_READONLY)) return false;
    // The message is read after this call returns, so it carries a heap copy of the text. Nothing
    // here frees it: ownership goes with the message.
    PostWithModifiers(edit, kTypeText, 0, reinterpret_cast<LPARAM>(new std::string(text)), 0);
    return true;
}

// Clicks only when the state differs, since a click on a box already in the wanted state would
// change it. A third, indeterminate state counts as not checked, so asking for false leaves it
// alone.
bool Desktop::SetCheck(HWND box, bool checked) {
    Window* w = Find(box);
    if (!w || w->kind != Kind::Button) return false;
    if ((w->check == BST_CHECKED) == checked) return Usable(box);
    return Click(box);
}

bool Desktop::ClickTab(HWND tab, int index) {
    Window* w = Find(tab);
    if (!w || w->kind != Kind::Tab || !Usable(tab) || index < 0 || index >= static_cast<int>(w->tabs.size()))
        return false;
    RECT r{};
    // Asks the control procedure directly, because the rectangle is needed at once to aim the
    // click. The click goes to the middle: edges at 10 and 70 give x = 40.
    ControlProc(tab, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
    PostWithModifiers(tab, WM_LBUTTONDOWN, MK_LBUTTON,
                      MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2), 0);
    return true;
}

bool Desktop::Key(HWND target, UINT virtualKey, bool ctrl, bool shift) {
    if (!Find(target)) return false;
    // The modifiers travel with the message as bits, 1 for shift and 2 for ctrl, so both give 3.
    // The lParam of 1 is the repeat count.
    PostWithModifiers(target, WM_KEYDOWN, virtualKey, 1, (shift ? 1u : 0u) | (ctrl ? 2u : 0u));
    return true;
}

bool Desktop::SysCommand(HWND window, UINT command) {
    if (!Find(window)) return false;
    PostWithModifiers(window, WM_SYSCOMMAND, command, 0, 0);
    return true;
}

bool Desktop::Close(HWND window) { return SysCommand(window, SC_CLOSE); }

// Takes the value MessageBoxA should return, which is also the id of the button, such as IDYES.
// Returns false if the box has no such button, so IDCANCEL does not answer a box with OK alone.
bool Desktop::Answer(HWND box, int result) {
    if (!IsMessageBox(box)) return false;
    HWND button = GetDlgItem(box, result);
    if (!button) return false;
    PostWithModifiers(button, BM_CLICK, 0, 0, 0);
    return true;
}

// The condition is tested before the deadline, so it runs once even with a timeout of zero and
// once more after the last sleep. That sleep is cut short: 120 ms in steps of 50 gives 50, 50 and
// 20.
bool Desktop::WaitUntil(const std::function<bool()>& condition, sim::VTime timeout, sim::VTime step) {
    sim::Scheduler& s = system_.Scheduler();
    sim::VTime deadline = s.Now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (s.Now() >= deadline) return false;
        s.Sleep(std::min(step, deadline - s.Now()));
    }
}

// A message box settles the question at once. Otherwise no thread in a modal loop may still have
// work, and the last enabled window in the list must hold a button that can be pressed.
bool Desktop::WaitsForUser(DWORD processId) const {
    UiState& state = StateOf(system_);
    if (!MessageBoxes(processId).empty()) return true;
    for (auto& [t, q] : state.queues) {
        // A modal thread that is not waiting, or has posted messages left, may still change the
        // UI.
        if (q->process && q->process->Id() == processId && q->modalDepth > 0 &&
            (!q->waiting || !q->posted.empty()))
            return false;
    }
    auto windows = Windows(processId);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        // Disabled windows are passed over, as the owner of a modal dialog is. The first enabled
        // one from the end decides alone.
        if (!IsWindowEnabled(*it)) continue;
        for (HWND c : Controls(*it)) {
            Window* w = Find(c);
            // Group boxes are buttons by window kind but cannot be pressed.
            if (w && w->kind == Kind::Button && ButtonType(*w) != BS_GROUPBOX && Usable(c)) return true;
        }
        return false;
    }
    return false;
}

// Returns false if the process is gone or the time runs out. A message box counts immediately;
// anything else must first stay unchanged for kSettle, so a timeout under one second can succeed
// only through a message box.
bool Desktop::WaitForUser(DWORD processId, sim::VTime timeout) {
    sim::Scheduler& s = system_.Scheduler();
    sim::VTime deadline = s.Now() + timeout;
    uint64_t seen = Changes();
    sim::VTime stableSince = s.Now();
    for (;;) {
        auto p = system_.FindProcess(processId);
        if (!p || p->HasExited()) return false;
        // Any change restarts the quiet period, which keeps a pause between two screens from
        // passing as a prompt.
        if (Changes() != seen) {
            seen = Changes();
            stableSince = s.Now();
        }
        if (!MessageBoxes(processId).empty() || (s.Now() - stableSince >= kSettle && WaitsForUser(processId)))
            return true;
        if (s.Now() >= deadline) return false;
        s.Sleep(std::min(kPollStep, deadline - s.Now()));
    }
}

// Gives one line per visible control, such as button 1: "OK", indented by two spaces. Page and
// tooltip windows get no line, though visible controls on a page do. Access key marks stay in the
// text.
std::vector<std::string> Desktop::DescribeLines(HWND window) const {
    std::vector<std::string> lines;
    Window* top = Find(window);
    if (!top) return lines;
    for (HWND c : Controls(window)) {
        ControlState s = State(c);
        if (!s.visible || s.kind == ControlKind::Dialog || s.kind == ControlKind::Tooltip) continue;
        std::ostringstream line;
        line << "  " << KindName(s.kind) << " " << s.id;
        switch (s.kind) {
            case ControlKind::Progress:
                line << ": " << s.position << " of " << s.low << ".." << s.high;
                break;
            case ControlKind::DropDownList: {
                line << ": " << Quote(s.text) << " [";
                for (size_t i = 0; i < s.items.size(); ++i) line << (i ? ", " : "") << Quote(s.items[i]);
                line << "]";
                break;
            }
            case ControlKind::Tab: {
                line << ":";
                for (size_t i = 0; i < s.items.size(); ++i) {
                    // The star marks the selected tab.
                    line << " " << (static_cast<int>(i) == s.selection ? "*" : "") << Quote(s.items[i]);
                }
                break;
            }
            default:
                line << ": " << Quote(s.text);
        }
        if (s.kind == ControlKind::CheckBox || s.kind == ControlKind::RadioButton)
            line << (s.checked == BST_CHECKED ? " checked" : " unchecked");
        if (!s.enabled) line << " disabled";
        if (!s.tooltip.empty()) line << " tooltip " << Quote(s.tooltip);
        lines.push_back(line.str());
        // Tab tooltips follow on lines of their own, numbered from 0 like the index ClickTab
        // takes.
        if (s.kind == ControlKind::Tab) {
            for (size_t i = 0; i < s.tabTooltips.size(); ++i) {
                if (!s.tabTooltips[i].empty())
                    lines.push_back("    tab " + std::to_string(i) + " tooltip " + Quote(s.tabTooltips[i]));
            }
        }
    }
    return lines;
}

// Puts a heading with the title above the control lines. An unknown handle gives an empty string,
// whereas a window without controls still gives its heading.
std::string Desktop::Describe(HWND window) const {
    Window* w = Find(window);
    if (!w) return {};
    std::string r = (w->messageBox ? "message box " : "window ") + Quote(w->text) + "\n";
    for (auto& l : DescribeLines(window)) r += l + "\n";
    return r;
}

// WaitForUser compares two readings of this counter to notice activity.
uint64_t Desktop::Changes() const { return StateOf(system_).changes; }

std::vector<std::string> Desktop::Failures() const { return StateOf(system_).failures; }

int Desktop::WaitCursorCount() const { return StateOf(system_).waitCursor.load(); }

// Calls nest by counting, so each needs its own EndWaitCursor. Without a UI state both do nothing.
void BeginWaitCursor() {
    if (UiState* s = detail::State()) ++s->waitCursor;
}

void EndWaitCursor() {
    if (UiState* s = detail::State()) {
        // A surplus call is ignored, so the count does not drop below zero and swallow a later
        // BeginWaitCursor.
        if (s->waitCursor.load() > 0) --s->waitCursor;
    }
}

}  // namespace ui
