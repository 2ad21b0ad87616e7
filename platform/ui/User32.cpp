// Windows, their classes and state, the per-thread message queues, sent messages across threads, timers
// in virtual time, menus, and the little pieces of user32 the programs call.
#include <algorithm>
#include <cstring>

#include "UiInternal.h"

namespace ui::detail {

// The two signals of a queue differ in what ends a wait. sentSignal reacts to sent messages alone,
// for a thread blocked inside SendMessageA. The full signal, used by GetMessageA, also reacts to
// posted messages, the quit flag and wake. Nothing here clears the state; the signal stays on
// until the queue has been emptied or TakeMessage has reset the flags.
bool QueueSignal::IsSignaled(const sim::SimThread*) const {
    if (sentOnly) return !queue->sent.empty();
    return !queue->posted.empty() || !queue->sent.empty() || queue->quit || queue->wake;
}

namespace {

// Runs as the exit hook that StateOf installs. The windows are dropped first, so that the later
// steps can judge a handle by whether it is still in the map. No WM_DESTROY or WM_NCDESTROY is
// sent, because the process whose procedures would take them is ending.
void DropProcess(UiState& state, win32::Process& p) {
    for (auto it = state.windows.begin(); it != state.windows.end();) {
        if (it->second->process == &p) {
            it->second->destroyed = true;
            it = state.windows.erase(it);
        } else {
            ++it;
        }
    }
    // Windows of other processes may have had children that belonged to this one. Their child
    // lists are swept of handles that no longer resolve, so that GetWindow and the child loops do
    // not hand out dead ones.
    for (auto& [h, w] : state.windows) {
        auto& c = w->children;
        c.erase(std::remove_if(c.begin(), c.end(),
                               [&](HWND x) { return !state.windows.count(reinterpret_cast<uintptr_t>(x)); }),
                c.end());
    }
    for (auto it = state.queues.begin(); it != state.queues.end();) {
        if (it->second->process == &p) {
            // Whoever waits for this process's answer gets 0, as when a window goes away.
            for (auto& sm : it->second->sent) {
                // The sender is blocked in SendMessageA on this reply. Its result was never
                // written, so it still holds the initial 0. done has to be set before the
                // notification, since IsSignaled reads done.
                sm->reply.done = true;
                sm->reply.NotifyWaiters();
            }
            it = state.queues.erase(it);
        } else {
            ++it;
        }
    }
    if (state.foreground && !state.windows.count(reinterpret_cast<uintptr_t>(state.foreground)))
        state.foreground = nullptr;
    Changed();
}

// Answers the messages other threads have sent to this one, oldest first, on the thread that owns
// the queue. A window that has gone since the message was sent gives the sender 0.
void ProcessSent(ThreadQueue& q) {
    while (!q.sent.empty()) {
        auto sm = q.sent.front();
        // The entry leaves the queue before its procedure runs. That procedure may itself send to
        // another thread and so enter ProcessSent again, which would otherwise find the same
        // message and handle it twice. The shared pointer keeps the entry alive meanwhile.
        q.sent.pop_front();
        Window* w = Find(sm->msg.hwnd);
        sm->result = w ? w->proc(sm->msg.hwnd, sm->msg.message, sm->msg.wParam, sm->msg.lParam) : 0;
        sm->reply.done = true;
        sm->reply.NotifyWaiters();
    }
}

// Ends a GetMessageA wait although no message has arrived, so that its loop looks at the queue
// again and works out a new deadline. TakeMessage clears the flag on its next pass.
void Wake(ThreadQueue& q) {
    q.wake = true;
    q.signal.NotifyWaiters();
}

// Expects the name already in lower case. The names listed here are built in and need no
// registration; Generic means the class has to be found among those RegisterClassA stored.
Kind KindOfClass(const std::string& lower) {
    if (lower == "button") return Kind::Button;
    if (lower == "static") return Kind::Static;
    if (lower == "edit") return Kind::Edit;
    if (lower == "combobox") return Kind::ComboBox;
    if (lower == "msctls_progress32") return Kind::Progress;
    if (lower == "systabcontrol32") return Kind::Tab;
    if (lower == "tooltips_class32") return Kind::Tooltip;
    if (lower == "#32770") return Kind::Dialog;
    return Kind::Generic;
}

// Windows and menus draw from the same counter, so a window handle and a menu handle never have
// the same value within a machine. The counter steps before use: it starts at 0x10010, so the
// first handle given out is 0x10014. Handles are not reused after a window is destroyed.
HWND NewHandle(UiState& s) {
    s.nextHandle += 4;
    return reinterpret_cast<HWND>(s.nextHandle);
}

// Hands back shared ownership, not a bare pointer, so a caller can go on using the menu even if
// its entry is removed from the map in the meantime.
std::shared_ptr<Menu> MenuOf(HMENU h) {
    UiState* s = State();
    if (!s) return nullptr;
    auto it = s->menus.find(reinterpret_cast<uintptr_t>(h));
    return it == s->menus.end() ? nullptr : it->second;
}

HMENU NewMenu(UiState& s) {
    s.nextHandle += 4;
    s.menus[s.nextHandle] = std::make_shared<Menu>();
    return reinterpret_cast<HMENU>(s.nextHandle);
}

// Builds the tree from the top down: a menu is entered in the map before its popups are built by
// recursion. An item counts as a popup when it has sub-items or carries MF_POPUP, so an empty
// popup still gets a menu of its own, ready to be filled later.
HMENU BuildMenu(UiState& s, const std::vector<win32::MenuItemTemplate>& items) {
    HMENU h = NewMenu(s);
    auto m = s.menus[reinterpret_cast<uintptr_t>(h)];
    for (auto& i : items) {
        MenuItem item{i.id, i.flags, i.text, nullptr};
        if (!i.popup.empty() || (i.flags & MF_POPUP)) {
            item.popup = BuildMenu(s, i.popup);
            item.flags |= MF_POPUP;
        }
        m->items.push_back(item);
    }
    return h;
}

// The item a command or position names; the menu it lies in comes back through *owner.
MenuItem* FindItem(HMENU h, UINT which, UINT flags, std::shared_ptr<Menu>* owner, size_t* index) {
    auto m = MenuOf(h);
    if (!m) return nullptr;
    // By position only the given menu is searched, and popups and separators count as items. By
    // command the search goes depth first into the popups. The returned pointer reaches into the
    // items vector, so it holds only until an item is inserted or erased there.
    if (flags & MF_BYPOSITION) {
        if (which >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = which;
        return &m->items[which];
    }
    for (size_t i = 0; i < m->items.size(); ++i) {
        auto& item = m->items[i];
        // A popup item has no command of its own, so its id is never compared. The first match in
        // menu order wins when two items share an id.
        if (!(item.flags & MF_POPUP) && item.id == which) {
            if (owner) *owner = m;
            if (index) *index = i;
            return &item;
        }
        if (item.popup) {
            if (MenuItem* inner = FindItem(item.popup, which, flags, owner, index)) return inner;
        }
    }
    return nullptr;
}

void DestroyMenuTree(UiState& s, HMENU h) {
    auto it = s.menus.find(reinterpret_cast<uintptr_t>(h));
    if (it == s.menus.end()) return;
    auto m = it->second;
    // The entry leaves the map before the popups are visited. A menu reached a second time through
    // a loop or a shared popup is then not found, and the recursion ends.
    s.menus.erase(it);
    for (auto& item : m->items) {
        if (item.popup) DestroyMenuTree(s, item.popup);
    }
}

// Climbs from a control to its top-level window and from an owned window on to its owner, until
// neither is left. An owner that has been destroyed ends the climb at the current window; a parent
// that has gone makes the result null.
Window* RootOwner(Window* w) {
    while (w) {
        if (w->parent) {
            w = Find(w->parent);
        } else if (w->owner && Find(w->owner)) {
            w = Find(w->owner);
        } else {
            break;
        }
    }
    return w;
}

}  // namespace

UiState& StateOf(win32::System& system) {
    UiState& s = system.Service<UiState>();
    // The service lives as long as the machine and StateOf is called constantly, so the flag keeps
    // the exit hook from being added more than once. The hook captures the state's address.
    if (!s.hooked) {
        s.hooked = true;
        UiState* sp = &s;
        system.AddProcessExitHook([sp](win32::Process& p) { DropProcess(*sp, p); });
    }
    return s;
}

UiState* State() {
    win32::System* sys = win32::CurrentSystem();
    return sys ? &StateOf(*sys) : nullptr;
}

// Handles are looked up afresh on every call, and the pointer returned does not keep the window
// alive. Any call that can run a window procedure may destroy the window, so callers look it up
// again after such a call. Null, unknown and destroyed handles all give null.
Window* Find(HWND hwnd) {
    UiState* s = hwnd ? State() : nullptr;
    if (!s) return nullptr;
    auto it = s->windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == s->windows.end() || it->second->destroyed ? nullptr : it->second.get();
}

// Creates the queue on first use, so a thread can be sent messages before it has ever called
// GetMessageA. It must be called within a machine, since State() is dereferenced unchecked. The
// queue sits on the heap behind a shared pointer, so the reference and the signals' back pointers
// stay valid while other queues come and go.
ThreadQueue& QueueOf(sim::SimThread* thread) {
    UiState& s = *State();
    auto& q = s.queues[thread];
    if (!q) {
        q = std::make_shared<ThreadQueue>();
        q->thread = thread;
        q->process = static_cast<win32::Process*>(thread->process);
        q->signal.queue = q.get();
        q->sentSignal.queue = q.get();
        q->sentSignal.sentOnly = true;
    }
    return *q;
}

// To be called after the new state is in place, because the back end's callback runs right here on
// the calling thread and may read it. The counter is also how others tell whether the screen has
// settled, so setters that change nothing should not call it.
void Changed() {
    if (UiState* s = State()) {
        ++s->changes;
        if (s->changed) s->changed();
    }
}

void ReportFailure(const std::string& text) {
    if (UiState* s = State()) s->failures.push_back(text);
    if (win32::System* sys = win32::CurrentSystem()) sys->DebugOutput("user32: " + text + "\n");
}

// The vector holds bare pointers, which are good only until a window is destroyed. Owned windows
// are included, since only windows with a parent are left out.
std::vector<Window*> TopLevel(UiState& state) {
    std::vector<Window*> r;
    for (auto& [h, w] : state.windows) {
        if (!w->destroyed && !w->parent) r.push_back(w.get());
    }
    std::sort(r.begin(), r.end(), [](Window* a, Window* b) { return a->created < b->created; });
    return r;
}

// Position and size are converted separately, each rounded down, so that controls of equal size in
// dialog units are equally large in pixels wherever they stand. With base units 6 and 13, x 7, y
// 14, cx 50, cy 14 gives left 42/4 = 10, top 182/8 = 22, right 10 + 75 = 85 and bottom 22 + 22 =
// 44. Converting the bottom edge 28 directly would give 45.
RECT DialogRect(const Window& dialog, short x, short y, short cx, short cy) {
    RECT r;
    r.left = x * dialog.baseUnitX / 4;
    r.top = y * dialog.baseUnitY / 8;
    r.right = r.left + cx * dialog.baseUnitX / 4;
    r.bottom = r.top + cy * dialog.baseUnitY / 8;
    return r;
}

void NotifyParent(Window& control, WORD code) {
    Window* parent = Find(control.parent);
    if (!parent) return;
    WPARAM wp = MAKEWPARAM(control.id, code);
    // On the parent's own thread the notice is sent, so the program's handler has finished before
    // the control carries on. The control id is in the low word of wParam and the notification
    // code in the high word.
    if (parent->thread == sim::CurrentThread()) {
        SendMessageA(control.parent, WM_COMMAND, wp, reinterpret_cast<LPARAM>(control.hwnd));
    } else {
        // Never block a worker on the window thread: the notice waits in the queue.
        PostMessageA(control.parent, WM_COMMAND, wp, reinterpret_cast<LPARAM>(control.hwnd));
    }
}

// Works like PostMessageA, but the entry also carries the Shift and Ctrl state. TakeMessage copies
// that state to the queue when it takes the entry, and GetKeyState then reports it while the
// message is being handled.
void PostWithModifiers(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, unsigned modifiers) {
    Window* w = Find(hwnd);
    if (!w) return;
    ThreadQueue& q = QueueOf(w->thread);
    Queued item;
    item.msg = {hwnd, msg, wParam, lParam, 0, {0, 0}};
    item.modifiers = modifiers;
    q.posted.push_back(item);
    q.signal.NotifyWaiters();
}

}  // namespace ui::detail

using namespace ui::detail;

namespace {
sim::Scheduler* Sched() { return sim::CurrentScheduler(); }
// Virtual time in milliseconds, cut to 32 bits as the Windows tick count is, so it wraps after
// about 49.7 days of simulated time. It is 0 where no scheduler runs.
DWORD Ticks() { return Sched() ? static_cast<DWORD>(Sched()->Now() / sim::kTicksPerMillisecond) : 0; }
}  // namespace

ATOM WINAPI RegisterClassA(const WNDCLASSA* c) {
    UiState* s = State();
    if (!s || !c || !c->lpszClassName || !c->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string key = win32::ToLower(c->lpszClassName);
    // Names are compared in lower case. A built-in class name is refused just like one already
    // registered, because CreateWindowExA asks KindOfClass first and would never reach the
    // program's procedure.
    if (s->classes.count(key) || KindOfClass(key) != Kind::Generic) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    s->classes[key] = {c->lpfnWndProc, c->hInstance};
    return static_cast<ATOM>(0xC000 + s->classes.size());
}

// Windows already made from the class keep working, since CreateWindowExA copied the procedure
// into each of them. Names of built-in classes are not in the map and give FALSE.
BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE) {
    UiState* s = State();
    return s && name && s->classes.erase(win32::ToLower(name)) ? TRUE : FALSE;
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID) {
    UiState* s = State();
    win32::Process* p = win32::CurrentProcess();
    if (!s || !p || !className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key = win32::ToLower(className);
    Kind kind = KindOfClass(key);
    WNDPROC proc = nullptr;
    // The class decides the first procedure. The built-in kinds share two procedures and are told
    // apart by kind; only a generic class brings its own. The same value goes into proc and
    // builtinProc below, and SendMessageA compares the two to notice subclassing.
    if (kind == Kind::Dialog) {
        proc = DefDlgProcA;
    } else if (kind != Kind::Generic) {
        proc = ControlProc;
    } else {
        auto it = s->classes.find(key);
        if (it == s->classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        proc = it->second.proc;
    }
    Window* parentWindow = parent ? Find(parent) : nullptr;
    if (parent && !parentWindow) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->hwnd = NewHandle(*s);
    w->kind = kind;
    w->className = className;
    w->text = windowName ? windowName : "";
    w->style = style;
    w->exStyle = exStyle;
    // For a child the menu argument carries the control id, and a live parent is required. For any
    // other window the parent argument names an owner. It is replaced by the root of its chain, so
    // a box opened over a control, or over an owned dialog, belongs to the outermost window.
    if (style & WS_CHILD) {
        if (!parentWindow) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        w->parent = parent;
        w->id = static_cast<int>(reinterpret_cast<INT_PTR>(menu));
    } else if (parentWindow) {
        Window* root = RootOwner(parentWindow);
        w->owner = root ? root->hwnd : parent;
    }
    // CW_USEDEFAULT is the smallest int, so it has to be replaced before the edges are added up. A
    // window with both defaults gets the rectangle {0, 0, 400, 300}.
    if (x == CW_USEDEFAULT) x = 0;
    if (y == CW_USEDEFAULT) y = 0;
    if (width == CW_USEDEFAULT) width = 400;
    if (height == CW_USEDEFAULT) height = 300;
    w->rect = {x, y, x + width, y + height};
    w->thread = sim::CurrentThread();
    w->process = p;
    w->proc = proc;
    w->builtinProc = proc;
    w->instance = instance;
    w->created = s->nextCreated++;
    if (kind == Kind::Edit && (style & ES_READONLY)) w->limit = 0;
    HWND h = w->hwnd;
    // The window must be in the map and in its parent's list before WM_CREATE is sent. The
    // procedure will call functions that look up the handle, and they would otherwise not find it.
    s->windows[reinterpret_cast<uintptr_t>(h)] = w;
    if (parentWindow) {
        if (w->parent) parentWindow->children.push_back(h);
    }
    Changed();
    SendMessageA(h, WM_CREATE, 0, 0);
    // The procedure may have destroyed the window while handling WM_CREATE, so the handle is
    // checked again before it is given out.
    return Find(h) ? h : nullptr;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    Window* w = Find(hWnd);
    UiState* s = State();
    if (!w || !s) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A window may be destroyed only by the thread that created it, because its messages have to
    // run there.
    if (w->thread != sim::CurrentThread()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Owned windows go first, as on Windows.
    for (Window* t : TopLevel(*s)) {
        if (t->owner == hWnd) DestroyWindow(t->hwnd);
    }
    // The window's children still exist while WM_DESTROY is handled, so a program can read its
    // controls there. They go next, and WM_NCDESTROY is the last message the window gets. Each
    // send may run code that destroys this same window, hence the new lookup after every step.
    SendMessageA(hWnd, WM_DESTROY, 0, 0);
    if ((w = Find(hWnd)) == nullptr) return TRUE;
    // The loop runs over a copy, because each child that is destroyed removes itself from this
    // vector.
    for (HWND child : std::vector<HWND>(w->children)) DestroyWindow(child);
    if ((w = Find(hWnd)) == nullptr) return TRUE;
    SendMessageA(hWnd, WM_NCDESTROY, 0, 0);
    if ((w = Find(hWnd)) == nullptr) return TRUE;
    // Shared ownership keeps the object alive past its removal from the map, as the clean-up below
    // still reads its fields.
    auto keep = s->windows[reinterpret_cast<uintptr_t>(hWnd)];
    keep->destroyed = true;
    if (Window* parent = Find(keep->parent)) {
        auto& c = parent->children;
        c.erase(std::remove(c.begin(), c.end(), hWnd), c.end());
    }
    // Timers are kept by the thread and not by the window. If left in place, they would go on
    // producing WM_TIMER for a handle that no longer exists and would keep waking the thread.
    if (auto it = s->queues.find(keep->thread); it != s->queues.end()) {
        auto& timers = it->second->timers;
        timers.erase(
            std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hWnd; }),
            timers.end());
    }
    if (keep->systemMenu) DestroyMenuTree(*s, keep->systemMenu);
    s->windows.erase(reinterpret_cast<uintptr_t>(hWnd));
    if (s->foreground == hWnd) s->foreground = nullptr;
    if (s->focus == hWnd) s->focus = nullptr;
    Changed();
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return Find(hWnd) ? TRUE : FALSE; }

// A window counts as visible only if it and all its ancestors have WS_VISIBLE: a control marked
// visible on a hidden page gives FALSE. Owners play no part.
BOOL WINAPI IsWindowVisible(HWND hWnd) {
    for (Window* w = Find(hWnd); w; w = Find(w->parent)) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!w->parent) return TRUE;
    }
    return FALSE;
}

// Looks at the window's own style only. A control in a disabled dialog still reports itself
// enabled, so callers who care have to ask about the dialog too.
BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    Window* w = Find(hWnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
    Window* w = Find(hWnd);
    return w && w->iconic ? TRUE : FALSE;
}

// Returns whether the window was visible before, not whether the call succeeded. Hiding or SW_SHOW
// leaves the minimized state alone; only the minimize and restore commands alter it, so a
// minimized window that is hidden and shown again is still minimized.
BOOL WINAPI ShowWindow(HWND hWnd, int cmd) {
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    BOOL was = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    bool visible = cmd != SW_HIDE;
    bool iconic = w->iconic;
    if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE) iconic = true;
    if (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL || cmd == SW_SHOWMAXIMIZED) iconic = false;
    bool changed = visible != static_cast<bool>(was) || iconic != w->iconic;
    w->iconic = iconic;
    if (visible) {
        w->style |= WS_VISIBLE;
    } else {
        w->style &= ~WS_VISIBLE;
    }
    if (changed) {
        // The message goes out only on the window's own thread. A call from another thread changes
        // the state directly and does not wait for that thread.
        if (w->thread == sim::CurrentThread()) SendMessageA(hWnd, WM_SHOWWINDOW, visible, 0);
        Changed();
    }
    return was;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL enable) {
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    // Nothing is sent or counted when the state already matches. Enabling a window that is enabled
    // compares true with !FALSE and returns FALSE at once. The result always tells whether the
    // window was disabled before.
    if (static_cast<bool>(enable) == !wasDisabled) return wasDisabled;
    if (enable) {
        w->style &= ~WS_DISABLED;
    } else {
        w->style |= WS_DISABLED;
    }
    if (w->thread == sim::CurrentThread()) SendMessageA(hWnd, WM_ENABLE, enable, 0);
    Changed();
    return wasDisabled;
}

BOOL WINAPI UpdateWindow(HWND hWnd) { return IsWindow(hWnd); }
// No paint message is queued, as programs do not draw here. The request only counts as a visible
// change, which makes a back end show the window anew.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL) {
    if (Find(hWnd)) Changed();
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    Window* w = Find(hWnd);
    UiState* s = State();
    if (!w || !s) return FALSE;
    while (w->parent && Find(w->parent)) w = Find(w->parent);
    // The loop above has climbed out of any child, so the foreground is a top-level window even
    // when a control was passed.
    s->foreground = w->hwnd;
    Changed();
    return TRUE;
}

// The stored handle is checked on each read, so a window that has gone in the meantime is reported
// as null.
HWND WINAPI GetForegroundWindow() {
    UiState* s = State();
    return s && Find(s->foreground) ? s->foreground : nullptr;
}

// Answers with the window itself unless the remembered popup is still alive, still owned by this
// window and visible. A box that has been closed or hidden therefore drops out without anyone
// having to reset the field.
HWND WINAPI GetLastActivePopup(HWND hWnd) {
    Window* w = Find(hWnd);
    if (!w) return nullptr;
    Window* popup = Find(w->lastActivePopup);
    return popup && popup->owner == hWnd && (popup->style & WS_VISIBLE) ? popup->hwnd : hWnd;
}

HWND WINAPI SetActiveWindow(HWND hWnd) {
    HWND previous = GetForegroundWindow();
    SetForegroundWindow(hWnd);
    return previous;
}

HWND WINAPI GetActiveWindow() { return GetForegroundWindow(); }

// One focus is kept for the whole machine, not one for each thread. A null or dead handle leaves
// it where it was.
HWND WINAPI SetFocus(HWND hWnd) {
    UiState* s = State();
    if (!s) return nullptr;
    HWND previous = s->focus;
    if (Find(hWnd)) s->focus = hWnd;
    return previous;
}

HWND WINAPI GetFocus() {
    UiState* s = State();
    return s && Find(s->focus) ? s->focus : nullptr;
}

HWND WINAPI GetParent(HWND hWnd) {
    Window* w = Find(hWnd);
    if (!w) return nullptr;
    return w->parent ? w->parent : w->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT cmd) {
    Window* w = Find(hWnd);
    if (!w) return nullptr;
    if (cmd == GW_OWNER) return w->owner;
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    // Siblings follow the order in which they were created, which is the order of the parent's
    // child list. Top-level windows have no parent to supply a list, so they give null here.
    if (cmd == GW_HWNDNEXT) {
        Window* parent = Find(w->parent);
        if (!parent) return nullptr;
        auto& c = parent->children;
        auto it = std::find(c.begin(), c.end(), hWnd);
        return it == c.end() || it + 1 == c.end() ? nullptr : *(it + 1);
    }
    return nullptr;
}

// Searches direct children only and returns the first with that id. Controls inside a page dialog
// have to be asked for through the page's own handle.
HWND WINAPI GetDlgItem(HWND hDlg, int id) {
    Window* d = Find(hDlg);
    if (!d) return nullptr;
    for (HWND c : d->children) {
        if (Window* w = Find(c); w && w->id == id) return c;
    }
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    Window* w = Find(hWnd);
    return w ? w->id : 0;
}

// A null class or a null title matches anything. The class is compared without regard to case, the
// title exactly.
HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName) {
    UiState* s = State();
    if (!s) return nullptr;
    auto top = TopLevel(*s);
    // The most recent window first, as the top of the z-order.
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
        Window* w = *it;
        if (className && !IS_INTRESOURCE(className) &&
            win32::ToLower(className) != win32::ToLower(w->className))
            continue;
        if (windowName && w->text != windowName) continue;
        return w->hwnd;
    }
    return nullptr;
}

BOOL WINAPI EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
    UiState* s = State();
    if (!s || !proc) return FALSE;
    // The callback may create or destroy windows, so handles are collected beforehand and each is
    // checked again just before its turn. A callback that returns FALSE stops the walk, and the
    // result is TRUE even then.
    std::vector<HWND> handles;
    auto top = TopLevel(*s);
    for (auto it = top.rbegin(); it != top.rend(); ++it) handles.push_back((*it)->hwnd);
    for (HWND h : handles) {
        if (Find(h) && !proc(h, lParam)) break;
    }
    return TRUE;
}

BOOL WINAPI SetPropA(HWND hWnd, LPCSTR name, HANDLE data) {
    Window* w = Find(hWnd);
    if (!w || !name) return FALSE;
    w->props[win32::ToLower(name)] = data;
    return TRUE;
}

HANDLE WINAPI GetPropA(HWND hWnd, LPCSTR name) {
    Window* w = Find(hWnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(win32::ToLower(name));
    return it == w->props.end() ? nullptr : it->second;
}

HANDLE WINAPI RemovePropA(HWND hWnd, LPCSTR name) {
    Window* w = Find(hWnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(win32::ToLower(name));
    if (it == w->props.end()) return nullptr;
    HANDLE h = it->second;
    w->props.erase(it);
    return h;
}

// On the window's own thread the text goes through WM_SETTEXT, so that a control or a subclass
// procedure can act on it. The direct path used from other threads bypasses those procedures.
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR text) {
    Window* w = Find(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->thread == sim::CurrentThread())
        return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
    // From another thread the text is set directly: workers and monitors must never wait for the window.
    std::string t = text ? text : "";
    // Setting the same text again does not count as a change. A worker that rewrites an unchanged
    // status line would otherwise keep the screen from ever looking settled.
    if (w->text != t) {
        w->text = t;
        Changed();
    }
    return TRUE;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR buffer, int max) {
    Window* w = Find(hWnd);
    if (!buffer || max <= 0) return 0;
    // The buffer is made an empty string before the window is checked, so the caller can read it
    // even when the handle is dead.
    buffer[0] = 0;
    if (!w) return 0;
    if (w->thread == sim::CurrentThread()) {
        return static_cast<int>(
            SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buffer)));
    }
    std::string t =
        w->kind == Kind::ComboBox
            ? (w->selection >= 0 && w->selection < static_cast<int>(w->items.size()) ? w->items[w->selection]
                                                                                     : "")
            : w->text;
    // max includes the terminating zero. With "Hello" and max 4 the buffer gets "Hel" and the
    // result is 3, the characters copied without the zero.
    size_t n = std::min<size_t>(t.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, t.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int WINAPI GetWindowTextLengthA(HWND hWnd) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    if (w->thread == sim::CurrentThread())
        return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
    return static_cast<int>(w->text.size());
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int id, LPCSTR text) {
    return SetWindowTextA(GetDlgItem(hDlg, id), text);
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int id, LPSTR buffer, int max) {
    return static_cast<UINT>(GetWindowTextA(GetDlgItem(hDlg, id), buffer, max));
}

// Goes through SendMessageA, so it works from any thread. A standard button of another thread is
// updated at once, while a subclassed one is asked on its own thread.
BOOL WINAPI CheckDlgButton(HWND hDlg, int id, UINT check) {
    HWND b = GetDlgItem(hDlg, id);
    if (!b) return FALSE;
    SendMessageA(b, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int id) {
    HWND b = GetDlgItem(hDlg, id);
    return b ? static_cast<UINT>(SendMessageA(b, BM_GETCHECK, 0, 0)) : 0;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int index) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    switch (index) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance);
        case GWLP_ID:
            return w->id;
        case GWL_STYLE:
            return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE:
            return static_cast<LONG_PTR>(w->exStyle);
        case GWLP_USERDATA:
            return w->userData;
        case DWLP_MSGRESULT:
            return w->msgResult;
        case DWLP_DLGPROC:
            return reinterpret_cast<LONG_PTR>(w->dlgProc);
        case DWLP_USER:
            return w->dlgUser;
    }
    return 0;
}

// Returns the former value. An index that can be read but has no case below, such as
// GWLP_HINSTANCE, returns its value and changes nothing.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int index, LONG_PTR value) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    LONG_PTR old = GetWindowLongPtrA(hWnd, index);
    switch (index) {
        case GWLP_WNDPROC:
            // From here on proc differs from builtinProc, so messages from other threads are no
            // longer answered on the sender's thread but queued for the window's own. Putting the
            // old procedure back restores the shortcut.
            w->proc = reinterpret_cast<WNDPROC>(value);
            break;
        case GWLP_ID:
            w->id = static_cast<int>(value);
            break;
        case GWL_STYLE:
            w->style = static_cast<DWORD>(value);
            // The style holds the visible and disabled bits, so writing it can alter what is on
            // screen. Unlike ShowWindow and EnableWindow, it sends the window no message.
            Changed();
            break;
        case GWL_EXSTYLE:
            w->exStyle = static_cast<DWORD>(value);
            break;
        case GWLP_USERDATA:
            w->userData = value;
            break;
        case DWLP_MSGRESULT:
            w->msgResult = value;
            break;
        case DWLP_DLGPROC:
            w->dlgProc = reinterpret_cast<DLGPROC>(value);
            break;
        case DWLP_USER:
            w->dlgUser = value;
            break;
    }
    return old;
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR buffer, int max) {
    Window* w = Find(hWnd);
    if (!w || !buffer || max <= 0) return 0;
    size_t n = std::min<size_t>(w->className.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, w->className.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT r) {
    Window* w = Find(hWnd);
    if (!w || !r) return FALSE;
    *r = w->rect;
    // Rectangles are stored relative to the parent, so the offsets of all ancestors are added up.
    // A control at {10, 20, 85, 42} in a dialog whose corner is at (100, 50) gives {110, 70, 185,
    // 92}. A top-level window has no parent and is returned as it stands.
    for (Window* p = Find(w->parent); p; p = Find(p->parent)) {
        r->left += p->rect.left;
        r->right += p->rect.left;
        r->top += p->rect.top;
        r->bottom += p->rect.top;
    }
    return TRUE;
}

// The client area is the whole window moved to the origin; no caption or border is taken off. This
// matches GetWindowRect, which adds a parent's corner to a child's position without any frame in
// between.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT r) {
    Window* w = Find(hWnd);
    if (!w || !r) return FALSE;
    *r = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int x, int y, int width, int height, BOOL) {
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    w->rect = {x, y, x + width, y + height};
    Changed();
    return TRUE;
}

// The rectangle comes in as edges, while DialogRect wants a corner and a size, so the differences
// are taken first and the result is edges again, now in pixels. The dialog's own base units are
// used.
BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT r) {
    Window* d = Find(hDlg);
    if (!d || !r) return FALSE;
    *r = DialogRect(*d, static_cast<short>(r->left), static_cast<short>(r->top),
                    static_cast<short>(r->right - r->left), static_cast<short>(r->bottom - r->top));
    return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD processId) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    if (processId) *processId = w->process ? w->process->Id() : 0;
    return w->thread ? w->thread->Id() : 0;
}

// ---------------------------------------------------------------- messages

LRESULT WINAPI SendMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A message takes one of three routes: a direct call on the window's own thread, a direct call
    // for an unsubclassed control of another thread, or a queued entry whose reply is awaited. A
    // missing window gives 0 on every route.
    Window* w = Find(hWnd);
    sim::SimThread* self = sim::CurrentThread();
    if (!w || !self) return 0;
    if (w->thread == self) return w->proc(hWnd, msg, wParam, lParam);
    // A control's own state needs no trip to its thread; only a subclassed one is asked there.
    if (w->proc == w->builtinProc && w->kind != Kind::Generic && w->kind != Kind::Dialog) {
        return w->builtinProc(hWnd, msg, wParam, lParam);
    }
    sim::Scheduler* sched = Sched();
    // A finished thread will never empty its queue again, so waiting for it would be pointless.
    if (sched->IsFinished(w->thread)) return 0;
    // Both the target's queue and this sender hold the entry. If the sender gives up below, the
    // entry stays valid for the target, which may still find it in its queue.
    auto sm = std::make_shared<SentMessage>();
    sm->msg = {hWnd, msg, wParam, lParam, Ticks(), {0, 0}};
    ThreadQueue& target = QueueOf(w->thread);
    target.sent.push_back(sm);
    // Two signals are raised because the target may be waiting in either of two places: signal
    // ends a GetMessageA, sentSignal ends a SendMessageA that is itself waiting for a reply.
    target.signal.NotifyWaiters();
    target.sentSignal.NotifyWaiters();
    ThreadQueue& mine = QueueOf(self);
    while (!sm->reply.done) {
        // Messages sent to this thread meanwhile are answered, so two threads sending to each other go on.
        ProcessSent(mine);
        // The procedures just run may have let other threads go ahead, so the reply can have
        // arrived in the meantime.
        if (sm->reply.done) break;
        // The wait uses sentSignal and not the full signal. Posted messages are not taken in this
        // loop, so a single one in the queue would keep the full signal on and the loop would spin
        // without time passing.
        sim::Waitable* objects[] = {&sm->reply, &mine.sentSignal};
        auto r =
            sched->WaitForObjects(objects, false, sim::kInfinite, false, "SendMessage to another thread");
        // The scheduler found that no thread can go on, so the reply cannot come. The failure is
        // recorded and the call returns the entry's initial 0 instead of hanging the machine.
        if (r.reason == sim::WakeReason::Deadlock) {
            ReportFailure("a message sent to a window of another thread was never taken");
            break;
        }
    }
    return sm->result;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !State()) return FALSE;
    ThreadQueue* q = nullptr;
    // Without a window the message goes to the caller's own queue. DispatchMessageA has no
    // procedure to hand it to, so the message loop has to deal with it itself.
    if (!hWnd) {
        q = &QueueOf(self);
    } else if (Window* w = Find(hWnd)) {
        q = &QueueOf(w->thread);
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queued item;
    item.msg = {hWnd, msg, wParam, lParam, Ticks(), {0, 0}};
    q->posted.push_back(item);
    q->signal.NotifyWaiters();
    return TRUE;
}

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    return SendMessageA(GetDlgItem(hDlg, id), msg, wParam, lParam);
}

// Sets a flag instead of queuing a message, so everything already posted is delivered first.
// TakeMessage makes up the WM_QUIT once the posted queue is empty.
VOID WINAPI PostQuitMessage(int code) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !State()) return;
    ThreadQueue& q = QueueOf(self);
    q.quit = true;
    q.quitCode = code;
    q.signal.NotifyWaiters();
}

namespace {
// One step of GetMessage/PeekMessage: true with a message, false when nothing is there now.
bool TakeMessage(ThreadQueue& q, LPMSG m, bool remove, BOOL* result) {
    // The order of the steps is the priority: sent messages are run, then posted ones are
    // returned, then quit, and timers last. A thread that always has posted messages waiting sees
    // no WM_TIMER.
    ProcessSent(q);
    // Cleared before the queue is examined, because this pass takes account of whatever Wake
    // announced. If it stayed set, the signal would remain on and GetMessageA would never sleep.
    q.wake = false;
    if (!q.posted.empty()) {
        Queued item = q.posted.front();
        if (remove) q.posted.pop_front();
        *m = item.msg;
        // Kept for GetKeyState until the next posted message is taken. Messages from PostMessageA
        // carry 0, so an earlier Ctrl does not linger into them.
        q.modifiers = item.modifiers;
        *result = m->message != WM_QUIT;
        return true;
    }
    if (q.quit) {
        // The flag is used up when WM_QUIT is removed, so an outer message loop of the same thread
        // can go on waiting normally afterwards.
        if (remove) q.quit = false;
        *m = {nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, Ticks(), {0, 0}};
        *result = FALSE;
        return true;
    }
    sim::VTime now = Sched()->Now();
    Timer* due = nullptr;
    for (auto& t : q.timers) {
        // Picks the timer that has been due longest; on a tie the one set first wins, because the
        // comparison is strict. This keeps a short timer from crowding out an overdue long one.
        if (t.due <= now && (!due || t.due < due->due)) due = &t;
    }
    // WM_TIMER is made on the spot and never stored in the queue. A timer with period 100 that was
    // due at 1000 ms but is taken at 1350 is next due at 1450; the ticks at 1100, 1200 and 1300
    // are not made up. A peek without removal leaves it due.
    if (due) {
        *m = {due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), Ticks(), {0, 0}};
        // A late timer fires once, not once for every period it missed.
        if (remove) due->due = now + sim::Milliseconds(due->period);
        *result = TRUE;
        return true;
    }
    return false;
}
}  // namespace

// The window and range filters are not applied: any message of the thread is returned. The result
// is 0 for WM_QUIT, and -1 both for bad arguments and when the scheduler finds every thread stuck,
// so a loop has to test for more than zero.
BOOL WINAPI GetMessageA(LPMSG m, HWND, UINT, UINT) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !m || !State()) return -1;
    ThreadQueue& q = QueueOf(self);
    for (;;) {
        BOOL result = FALSE;
        if (TakeMessage(q, m, true, &result)) return result;
        sim::VTime now = Sched()->Now();
        sim::VTime next = sim::kInfinite;
        // The wait must end when the earliest timer falls due. Timers already due were taken by
        // TakeMessage, so the time left is positive. With timers due at 1200 and 1500 and the
        // clock at 1000, the thread sleeps 200 at most, then goes round again.
        for (auto& t : q.timers) next = std::min(next, t.due);
        sim::Waitable* objects[] = {&q.signal};
        // Marks the thread as idle only for the length of the wait itself, so others can tell a
        // program with nothing to do from one busy in a handler.
        q.waiting = true;
        auto r = Sched()->WaitForObjects(objects, false, next == sim::kInfinite ? sim::kInfinite : next - now,
                                         false, "GetMessage");
        q.waiting = false;
        // No event can arrive any more. The caller's structure is overwritten with WM_NULL so that
        // a loop which ignores the -1 does not dispatch its previous message a second time.
        if (r.reason == sim::WakeReason::Deadlock) {
            *m = {nullptr, WM_NULL, 0, 0, Ticks(), {0, 0}};
            return -1;
        }
    }
}

// Never waits. TRUE means that a message was found, WM_QUIT included, unlike the result of
// GetMessageA. Sent messages are run even when PM_REMOVE is missing, since TakeMessage begins with
// them.
BOOL WINAPI PeekMessageA(LPMSG m, HWND, UINT, UINT, UINT remove) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !m || !State()) return FALSE;
    BOOL result = FALSE;
    return TakeMessage(QueueOf(self), m, (remove & PM_REMOVE) != 0, &result) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* m) {
    if (!m) return 0;
    // Comes before the window lookup because a timer set without a window has a null handle and
    // would be dropped there. TakeMessage put the callback into lParam; a timer without one goes
    // on to the window procedure.
    if (m->message == WM_TIMER && m->lParam) {
        reinterpret_cast<TIMERPROC>(m->lParam)(m->hwnd, WM_TIMER, m->wParam, Ticks());
        return 0;
    }
    Window* w = Find(m->hwnd);
    // The window may have been destroyed while the message waited in the queue.
    if (!w || w->thread != sim::CurrentThread()) return 0;
    if (m->message == kTypeText) {
        // The text travels with the message; it is freed here whoever takes it.
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(m->lParam));
        return w->proc(m->hwnd, m->message, m->wParam, reinterpret_cast<LPARAM>(text->c_str()));
    }
    return w->proc(m->hwnd, m->message, m->wParam, m->lParam);
}

// Calls the procedure right on the current thread, with no queue in between. A subclass procedure
// uses it to pass a message on to the one it replaced.
LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hWnd, msg, wParam, lParam) : 0;
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hWnd);
    if (!w) return 0;
    switch (msg) {
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits of a system command are reserved for the system, so they are
            // masked off before comparing: 0xF063 is still SC_CLOSE, 0xF060.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    // Sent as WM_CLOSE and not destroyed directly, so that the window's own
                    // procedure gets the chance to ask the user or refuse.
                    SendMessageA(hWnd, WM_CLOSE, 0, 0);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(hWnd, SW_MINIMIZE);
                    break;
                case SC_RESTORE:
                    ShowWindow(hWnd, SW_RESTORE);
                    break;
            }
            return 0;
        case WM_SETTEXT: {
            std::string t = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
            if (w->text != t) {
                w->text = t;
                Changed();
            }
            return TRUE;
        }
        case WM_GETTEXT: {
            // A size of 0 has to be turned away here, because wParam is unsigned and wParam - 1
            // would wrap round to a huge count.
            if (wParam == 0 || !lParam) return 0;
            size_t n = std::min<size_t>(w->text.size(), wParam - 1);
            std::memcpy(reinterpret_cast<LPSTR>(lParam), w->text.data(), n);
            reinterpret_cast<LPSTR>(lParam)[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(w->text.size());
        case WM_SETICON: {
            // Any value other than ICON_SMALL goes to the large slot, which is also the one
            // WM_QUERYDRAGICON returns. The previous icon is handed back to the caller.
            int which = wParam == ICON_SMALL ? 0 : 1;
            HICON old = w->icons[which];
            w->icons[which] = reinterpret_cast<HICON>(lParam);
            return reinterpret_cast<LRESULT>(old);
        }
        case WM_QUERYDRAGICON:
            return reinterpret_cast<LRESULT>(w->icons[1]);
    }
    return 0;
}

// Reports the keys as they were for the posted message taken last, not as they are now. A pressed
// key sets the top bit, which makes the SHORT negative, so both a test for < 0 and one with 0x8000
// work. Keys other than Shift and Ctrl read as released.
SHORT WINAPI GetKeyState(int key) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !State()) return 0;
    unsigned mods = QueueOf(self).modifiers;
    if (key == VK_SHIFT) return (mods & 1) ? static_cast<SHORT>(0x8000) : 0;
    if (key == VK_CONTROL) return (mods & 2) ? static_cast<SHORT>(0x8000) : 0;
    return 0;
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !State()) return 0;
    sim::SimThread* owner = self;
    if (hWnd) {
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The timer's messages are delivered by the owning thread's queue, so only that thread may
        // set one for its window.
        if (w->thread != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        owner = w->thread;
    }
    ThreadQueue& q = QueueOf(owner);
    // The system's shortest period.
    elapse = std::max<UINT>(elapse, 10);
    if (!hWnd) {
        static UINT_PTR nextId = 0x7FF0;
        // A timer without a window and without an id gets a fresh number, which the caller needs
        // for KillTimer. The first is 0x7FF1, since the counter steps before use.
        if (!id) id = ++nextId;
    }
    // Setting a timer that already exists restarts it from now with the new period and callback,
    // and does not add a second one. Window and id together identify it, so two windows may use
    // the same id.
    for (auto& t : q.timers) {
        if (t.hwnd == hWnd && t.id == id) {
            t.period = elapse;
            t.proc = proc;
            t.due = Sched()->Now() + sim::Milliseconds(elapse);
            Wake(q);
            return hWnd ? 1 : id;
        }
    }
    q.timers.push_back({hWnd, id, elapse, Sched()->Now() + sim::Milliseconds(elapse), proc});
    Wake(q);
    // Zero means failure to the caller, so a window timer whose id is 0 reports 1 instead.
    return hWnd ? (id ? id : 1) : id;
}

// No tick can turn up afterwards from the queue, because WM_TIMER is only made from this list at
// the moment it is taken.
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR id) {
    sim::SimThread* self = sim::CurrentThread();
    if (!self || !State()) return FALSE;
    sim::SimThread* owner = self;
    if (hWnd) {
        Window* w = Find(hWnd);
        if (!w) return FALSE;
        owner = w->thread;
    }
    auto& timers = QueueOf(owner).timers;
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const Timer& t) { return t.hwnd == hWnd && t.id == id; });
    if (it == timers.end()) return FALSE;
    timers.erase(it);
    return TRUE;
}

// ---------------------------------------------------------------- menus

HMENU WINAPI LoadMenuA(HINSTANCE instance, LPCSTR name) {
    UiState* s = State();
    const win32::MenuTemplate* t = win32::FindMenuTemplate(instance, name);
    if (!s || !t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Every call builds a separate tree, so a program that alters one copy does not affect
    // another.
    return BuildMenu(*s, t->items);
}

HMENU WINAPI CreateMenu() {
    UiState* s = State();
    return s ? NewMenu(*s) : nullptr;
}

HMENU WINAPI CreatePopupMenu() { return CreateMenu(); }

BOOL WINAPI DestroyMenu(HMENU h) {
    UiState* s = State();
    if (!s || !MenuOf(h)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    DestroyMenuTree(*s, h);
    return TRUE;
}

BOOL WINAPI IsMenu(HMENU h) { return MenuOf(h) ? TRUE : FALSE; }

int WINAPI GetMenuItemCount(HMENU h) {
    auto m = MenuOf(h);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

// A popup has no command id, so it gives -1 just as a position outside the menu does.
UINT WINAPI GetMenuItemID(HMENU h, int pos) {
    auto m = MenuOf(h);
    if (!m || pos < 0 || pos >= static_cast<int>(m->items.size()) || m->items[pos].popup)
        return static_cast<UINT>(-1);
    return m->items[pos].id;
}

int WINAPI GetMenuStringA(HMENU h, UINT item, LPSTR buffer, int max, UINT flags) {
    MenuItem* i = FindItem(h, item, flags, nullptr, nullptr);
    if (!i) return 0;
    // A null buffer asks for the length, without the terminating zero.
    if (!buffer) return static_cast<int>(i->text.size());
    if (max <= 0) return 0;
    size_t n = std::min<size_t>(i->text.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, i->text.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

UINT WINAPI GetMenuState(HMENU h, UINT item, UINT flags) {
    MenuItem* i = FindItem(h, item, flags, nullptr, nullptr);
    if (!i) return static_cast<UINT>(-1);
    UINT state = i->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_HILITE | MF_DEFAULT |
                             MF_OWNERDRAW);
    if (i->popup) {
        auto sub = MenuOf(i->popup);
        // For a popup the number of its items goes into the bits above the low byte. A popup with
        // 3 items and no other flags gives 0x310: 0x300 for the count and 0x10 for MF_POPUP.
        state |= MF_POPUP | (static_cast<UINT>(sub ? sub->items.size() : 0) << 8);
    }
    return state;
}

HMENU WINAPI GetSubMenu(HMENU h, int pos) {
    auto m = MenuOf(h);
    if (!m || pos < 0 || pos >= static_cast<int>(m->items.size())) return nullptr;
    return m->items[pos].popup;
}

BOOL WINAPI InsertMenuA(HMENU h, UINT position, UINT flags, UINT_PTR newItem, LPCSTR text) {
    std::shared_ptr<Menu> m = MenuOf(h);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    MenuItem item;
    // MF_BYPOSITION tells how to read the position argument and says nothing about the item, so it
    // is not stored with it.
    item.flags = flags & ~(MF_BYPOSITION);
    if (flags & MF_POPUP) {
        item.popup = reinterpret_cast<HMENU>(newItem);
    } else {
        item.id = static_cast<UINT>(newItem);
    }
    if (!(flags & MF_SEPARATOR) && text) item.text = text;
    // The end of the menu is the fallback: a position past the last item, -1, or a command that is
    // not found all append.
    size_t at = m->items.size();
    if (flags & MF_BYPOSITION) {
        if (position < m->items.size()) at = position;
    } else if (position != static_cast<UINT>(-1)) {
        std::shared_ptr<Menu> owner;
        size_t index = 0;
        if (FindItem(h, position, MF_BYCOMMAND, &owner, &index)) {
            // The named command may lie in a popup further down. The new item then goes into that
            // popup, before the command, and not into the menu that was passed in.
            m = owner;
            at = index;
        }
    }
    m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), item);
    return TRUE;
}

BOOL WINAPI AppendMenuA(HMENU h, UINT flags, UINT_PTR newItem, LPCSTR text) {
    // The largest UINT is never below the item count, so InsertMenuA falls through to the end of
    // the menu.
    return InsertMenuA(h, static_cast<UINT>(-1), flags | MF_BYPOSITION, newItem, text);
}

// Takes the item out but leaves its popup alive, so the program can insert it elsewhere.
// DeleteMenu destroys the popup as well.
BOOL WINAPI RemoveMenu(HMENU h, UINT position, UINT flags) {
    std::shared_ptr<Menu> owner;
    size_t index = 0;
    if (!FindItem(h, position, flags, &owner, &index)) return FALSE;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    return TRUE;
}

BOOL WINAPI DeleteMenu(HMENU h, UINT position, UINT flags) {
    std::shared_ptr<Menu> owner;
    size_t index = 0;
    MenuItem* i = FindItem(h, position, flags, &owner, &index);
    if (!i) return FALSE;
    // The popup handle is copied out first, because erasing the item leaves i pointing at
    // something else or past the end.
    HMENU popup = i->popup;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (popup) DestroyMenu(popup);
    return TRUE;
}

BOOL WINAPI EnableMenuItem(HMENU h, UINT item, UINT enable) {
    MenuItem* i = FindItem(h, item, enable & MF_BYPOSITION, nullptr, nullptr);
    if (!i) return -1;
    UINT previous = i->flags & (MF_GRAYED | MF_DISABLED);
    // Only the two disabling bits are replaced; a check mark or separator flag stays. MF_ENABLED
    // is 0, so passing it clears both. The result is their former value, or -1 when there is no
    // such item.
    i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(previous);
}

HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL revert) {
    Window* w = Find(hWnd);
    UiState* s = State();
    if (!w || !s) return nullptr;
    // Throws away the window's own copy together with any changes the program made. Handles to it
    // are dead from then on, and the next call without revert builds a standard menu again.
    if (revert) {
        if (w->systemMenu) DestroyMenuTree(*s, w->systemMenu);
        w->systemMenu = nullptr;
        return nullptr;
    }
    // Built on first request and then kept, so items a program adds or greys are still there at
    // the next call. DestroyWindow frees it.
    if (!w->systemMenu) {
        w->systemMenu = BuildMenu(*s, {{SC_RESTORE, MF_GRAYED, "&Restore", {}},
                                       {SC_MOVE, 0, "&Move", {}},
                                       {SC_SIZE, MF_GRAYED, "&Size", {}},
                                       {SC_MINIMIZE, 0, "Mi&nimize", {}},
                                       {SC_MAXIMIZE, MF_GRAYED, "Ma&ximize", {}},
                                       {0, MF_SEPARATOR, "", {}},
                                       {SC_CLOSE, 0, "&Close\tAlt+F4", {}}});
    }
    return w->systemMenu;
}

// ---------------------------------------------------------------- cursor, icons, colours

HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR name) {
    // The handle is worked out from the name and refers to no object, so loading the same cursor
    // twice gives equal handles and nothing has to be freed. IDC_WAIT, 32514 or 0x7F02, becomes
    // 0x17F02.
    return reinterpret_cast<HCURSOR>(reinterpret_cast<ULONG_PTR>(name) | 0x10000);
}

HCURSOR WINAPI SetCursor(HCURSOR cursor) {
    UiState* s = State();
    if (!s) return nullptr;
    HCURSOR old = s->cursor;
    s->cursor = cursor;
    return old;
}

HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name) {
    if (!IS_INTRESOURCE(name)) return nullptr;
    // With a module the icon must be among its resources. Without one a system icon is meant, and
    // the number is accepted unchecked. The bit added below differs from the one for cursors, so
    // icon 1 becomes 0x20001 and is never null.
    if (instance) {
        const win32::ModuleImage* m = win32::ModuleImageOf(instance);
        UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
        if (!m || !m->resources.icons.count(id)) return nullptr;
    }
    return reinterpret_cast<HICON>(reinterpret_cast<ULONG_PTR>(name) | 0x20000);
}

// The values are COLORREFs, with red in the lowest byte: 0x6A240A is red 0x0A, green 0x24, blue
// 0x6A. An index that is not listed gives white.
DWORD WINAPI GetSysColor(int index) {
    switch (index) {
        case COLOR_BTNTEXT:
            return 0x000000;
        case COLOR_GRAYTEXT:
            return 0x808080;
        case COLOR_HIGHLIGHT:
            return 0x6A240A;
        case COLOR_BTNFACE:
            return 0xC8D0D4;
    }
    return 0xFFFFFF;
}

int WINAPI GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
    }
    return 0;
}

// Nothing to register: KindOfClass knows the common control classes from the start, so windows of
// those classes can be created without this call.
VOID WINAPI InitCommonControls() {}
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }
