// The window manager's state, shared by user32, the common controls and the back ends. Touched only by
// the running simulated thread (one at a time), so it needs no host lock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Module.h"
#include "Scheduler.h"
#include "Win32System.h"
#include "commctrl.h"

namespace ui::detail {

enum class Kind { Generic, Dialog, Button, Static, Edit, ComboBox, Progress, Tab, Tooltip };

struct TabItem {
    std::string text;
    LPARAM param = 0;
};

struct Tool {
    HWND owner = nullptr;
    UINT_PTR id = 0;
    UINT flags = 0;
    RECT rect{};
    std::string text;
};

struct Window {
    HWND hwnd = nullptr;
    Kind kind = Kind::Generic;
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    HWND owner = nullptr;
    int id = 0;
    RECT rect{};  // pixels, in the parent's client area (top-level: the screen)
    sim::SimThread* thread = nullptr;
    win32::Process* process = nullptr;
    WNDPROC proc = nullptr;
    WNDPROC builtinProc = nullptr;  // the class's own procedure; equal to proc until subclassed
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<HWND> children;
    bool destroyed = false;
    bool iconic = false;
    HWND lastActivePopup = nullptr;
    HMENU systemMenu = nullptr;
    HICON icons[2] = {nullptr, nullptr};
    uint64_t created = 0;  // creation order

    // Dialogs
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool dialogEnded = false;
    INT_PTR dialogResult = 0;
    int defaultId = IDOK;
    int baseUnitX = 6, baseUnitY = 13;  // "MS Sans Serif" 8
    bool messageBox = false;
    UINT messageBoxType = 0;
    std::string font;
    std::map<std::string, HANDLE> props;  // lower-case name

    // Controls
    int check = BST_UNCHECKED;
    std::vector<std::string> items;
    int selection = -1;
    int limit = 0;
    int low = 0, high = 100, position = 0, step = 10;
    std::vector<TabItem> tabs;
    HWND tooltips = nullptr;  // a tab control's tooltip control
    std::vector<Tool> tools;
    bool tipsActive = true;
    int delays[4] = {500, 100, 5000, 500};
};

struct MenuItem {
    UINT id = 0;
    UINT flags = 0;
    std::string text;
    HMENU popup = nullptr;
};

struct Menu {
    std::vector<MenuItem> items;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT period = 0;
    sim::VTime due = 0;
    TIMERPROC proc = nullptr;
};

struct SentMessage;

struct ThreadQueue;

struct QueueSignal : sim::Waitable {
    ThreadQueue* queue = nullptr;
    bool sentOnly = false;
    bool IsSignaled(const sim::SimThread*) const override;
    std::string Describe() const override { return sentOnly ? "sent message" : "message queue"; }
};

struct DoneSignal : sim::Waitable {
    bool done = false;
    bool IsSignaled(const sim::SimThread*) const override { return done; }
    std::string Describe() const override { return "reply to a sent message"; }
};

struct SentMessage {
    MSG msg{};
    LRESULT result = 0;
    DoneSignal reply;
};

struct Queued {
    MSG msg{};
    unsigned modifiers = 0;  // 1 Shift, 2 Ctrl
};

struct ThreadQueue {
    sim::SimThread* thread = nullptr;
    win32::Process* process = nullptr;
    std::deque<Queued> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quitCode = 0;
    std::vector<Timer> timers;
    QueueSignal signal;
    QueueSignal sentSignal;
    bool wake = false;     // a timer or a dialog's end changed what GetMessage waits for
    bool waiting = false;  // idle in GetMessage
    unsigned modifiers = 0;
    int modalDepth = 0;
};

struct WindowClass {
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
};

struct UiState {
    bool hooked = false;
    std::map<uintptr_t, std::shared_ptr<Window>> windows;
    std::map<uintptr_t, std::shared_ptr<Menu>> menus;
    std::map<std::string, WindowClass> classes;  // lower-case name
    std::map<sim::SimThread*, std::shared_ptr<ThreadQueue>> queues;
    uintptr_t nextHandle = 0x10010;
    uint64_t nextCreated = 1;
    uint64_t changes = 0;  // every visible change: text, state, windows opened and closed
    HWND foreground = nullptr;
    std::vector<std::string> failures;  // boxes and dialogs nobody answered
    std::function<void()> changed;      // the Qt back end's wake-up; called on the running thread
    HWND focus = nullptr;
    HCURSOR cursor = nullptr;
    std::atomic<int> waitCursor{0};
};

UiState* State();  // null outside a machine
UiState& StateOf(win32::System& system);
Window* Find(HWND hwnd);  // a live window, or null
ThreadQueue& QueueOf(sim::SimThread* thread);
void Changed();
// Dialog units to pixels for a dialog window.
RECT DialogRect(const Window& dialog, short x, short y, short cx, short cy);
// The windows of the machine that are top-level, in creation order.
std::vector<Window*> TopLevel(UiState& state);
// Creates a dialog (with its controls) from a template; WM_INITDIALOG is sent.
HWND CreateDialogFromTemplate(HINSTANCE instance, const win32::DialogTemplate& tpl, HWND parent, DLGPROC proc,
                              LPARAM param);
// Runs a modal loop until the dialog ends; disables the owner meanwhile. A thread that can never be
// answered (the machine found every thread waiting) ends the dialog with -1 and a failure report.
INT_PTR RunModalLoop(HWND dialog, const std::function<bool(MSG&)>& preTranslate = {});
LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int ButtonType(const Window& w);

}  // namespace ui::detail

namespace ui::detail {
// What a person does to a control, posted to its thread as messages of the system's own range.
inline constexpr UINT kTypeText = 0x03A0;    // lParam: the text, owned by the queue entry (TypedText)
inline constexpr UINT kSelectItem = 0x03A1;  // wParam: the item index
void NotifyParent(Window& control, WORD code);
void PostWithModifiers(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, unsigned modifiers);
void ReportFailure(const std::string& text);
}  // namespace ui::detail
