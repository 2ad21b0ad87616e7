// The built-in controls: buttons, static text, edits, drop-down lists, progress bars, tab controls and
// tooltip controls. Their state lives in the window record, so setters from other threads never wait.
#include <algorithm>
#include <cstring>

#include "UiInternal.h"

namespace ui::detail {

// The button type is a number held in the low style bits, not a set of flags, so it must be masked
// out and compared whole.
int ButtonType(const Window& w) { return static_cast<int>(w.style & BS_TYPEMASK); }

namespace {

// Copies as much as fits, always ends with a zero, and returns the count without that zero. For
// "hello" and a size of 4 the buffer gets "hel" and the result is 3. A null buffer or size 0
// copies nothing.
LRESULT CopyOut(const std::string& text, LPSTR buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<LRESULT>(n);
}

// Calls Changed only when the value really differs, so setting the same state again causes no
// needless update. Both arguments must have the same type T, which is why callers cast.
template <class T>
void SetIfChanged(T& field, T value) {
    if (field != value) {
        field = value;
        Changed();
    }
}

LRESULT Button(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case BM_GETCHECK:
            return w.check;
        // Setting the mark from code does not notify the parent; only a click does.
        case BM_SETCHECK:
            SetIfChanged(w.check, static_cast<int>(wParam));
            return 0;
        case BM_SETSTYLE:
            // Only the type bits are replaced, so flags such as WS_DISABLED survive.
            w.style = (w.style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
            Changed();
            return 0;
        // A click sent by code and a mouse release take the same path, and a disabled button
        // ignores both. Only the automatic types change their own mark; for the others the parent
        // has to do so when it hears BN_CLICKED.
        case BM_CLICK:
        case WM_LBUTTONUP: {
            if (w.style & WS_DISABLED) return 0;
            int type = ButtonType(w);
            if (type == BS_AUTOCHECKBOX)
                SetIfChanged(w.check, w.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
            // Runs through unchecked, checked and indeterminate: 0, 1, 2 and back to 0.
            if (type == BS_AUTO3STATE) SetIfChanged(w.check, (w.check + 1) % 3);
            // The other automatic radio buttons under the same parent are cleared before this one
            // is set. A button whose parent cannot be found still gets its mark.
            if (type == BS_AUTORADIOBUTTON) {
                if (Window* parent = Find(w.parent)) {
                    for (HWND c : parent->children) {
                        Window* other = Find(c);
                        if (other && other != &w && other->kind == Kind::Button &&
                            ButtonType(*other) == BS_AUTORADIOBUTTON)
                            SetIfChanged(other->check, static_cast<int>(BST_UNCHECKED));
                    }
                }
                SetIfChanged(w.check, static_cast<int>(BST_CHECKED));
            }
            // Sent after the marks are updated, so a handler that reads BM_GETCHECK sees the new
            // state.
            NotifyParent(w, BN_CLICKED);
            return 0;
        }
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

LRESULT Edit(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case EM_LIMITTEXT:
            w.limit = static_cast<int>(wParam);
            return 0;
        case EM_GETLIMITTEXT:
            // A stored limit of 0 means no limit, and it is reported as the largest length an edit
            // can have.
            return w.limit ? w.limit : 0x7FFFFFFE;
        case EM_SETREADONLY:
            w.style = wParam ? (w.style | ES_READONLY) : (w.style & ~ES_READONLY);
            Changed();
            return TRUE;
        case WM_SETTEXT: {
            // The default procedure stores the text. Comparing with a copy taken beforehand lets
            // EN_CHANGE go out only when the content really changed.
            std::string before = w.text;
            DefWindowProcA(w.hwnd, msg, wParam, lParam);
            if (w.text != before) NotifyParent(w, EN_CHANGE);
            return TRUE;
        }
        case kTypeText: {
            // Typing: read-only and disabled edits take nothing, and the limit cuts what is typed.
            if (w.style & (ES_READONLY | WS_DISABLED)) return FALSE;
            // The typed text replaces the whole content rather than being added to it, and null
            // counts as empty. With a limit of 3, "abcd" becomes "abc".
            std::string t = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
            if (w.limit > 0 && t.size() > static_cast<size_t>(w.limit))
                t.resize(static_cast<size_t>(w.limit));
            if (t != w.text) {
                w.text = t;
                Changed();
                NotifyParent(w, EN_CHANGE);
            }
            return TRUE;
        }
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

// Searches without regard to case, for the whole text or just its beginning, starting after the
// given item and wrapping round. That item is tried last. With three items and start 2, the order
// is 0, 1, 2. A start of -1 or past the end begins at item 0.
int FindItem(const Window& w, WPARAM start, LPCSTR text, bool exact) {
    if (!text || w.items.empty()) return CB_ERR;
    std::string wanted = win32::ToLower(text);
    size_t n = w.items.size();
    size_t first = (static_cast<int>(start) < 0 || start >= n) ? 0 : start + 1;
    for (size_t k = 0; k < n; ++k) {
        size_t i = (first + k) % n;
        std::string item = win32::ToLower(w.items[i]);
        if (exact ? item == wanted : item.rfind(wanted, 0) == 0) return static_cast<int>(i);
    }
    return CB_ERR;
}

// A drop-down list whose text is always its selected item. Messages that add or remove items keep
// w.selection on the same item, and only kSelectItem, a person's choice, notifies the parent.
LRESULT Combo(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    int count = static_cast<int>(w.items.size());
    switch (msg) {
        case CB_ADDSTRING: {
            std::string t = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
            size_t at = w.items.size();
            // The binary search needs the items to be in caseless order already. Adding "banana"
            // to "Apple" and "Cherry" gives place 1, and an equal text goes after the ones already
            // there.
            if (w.style & CBS_SORT) {
                at = static_cast<size_t>(std::upper_bound(w.items.begin(), w.items.end(), t,
                                                          [](const std::string& a, const std::string& b) {
                                                              return win32::ToLower(a) < win32::ToLower(b);
                                                          }) -
                                         w.items.begin());
            }
            w.items.insert(w.items.begin() + static_cast<std::ptrdiff_t>(at), t);
            // Items from the insertion place on move up by one, so the selection moves along with
            // its item.
            if (w.selection >= static_cast<int>(at)) ++w.selection;
            Changed();
            return static_cast<LRESULT>(at);
        }
        case CB_INSERTSTRING: {
            int at = static_cast<int>(wParam);
            // An index of -1, or one past the end, means the new item goes last. The sort style
            // plays no part here.
            if (at < 0 || at > count) at = count;
            w.items.insert(w.items.begin() + at, lParam ? reinterpret_cast<LPCSTR>(lParam) : "");
            if (w.selection >= at) ++w.selection;
            Changed();
            return at;
        }
        case CB_DELETESTRING: {
            int at = static_cast<int>(wParam);
            if (at < 0 || at >= count) return CB_ERR;
            w.items.erase(w.items.begin() + at);
            // Deleting the selected item leaves nothing selected; deleting one above it in the
            // list moves the selection down by one. The result is the number of items left.
            if (w.selection == at)
                w.selection = -1;
            else if (w.selection > at)
                --w.selection;
            Changed();
            return count - 1;
        }
        case CB_RESETCONTENT:
            w.items.clear();
            w.selection = -1;
            Changed();
            return 0;
        case CB_GETCOUNT:
            return count;
        case CB_GETCURSEL:
            return w.selection;
        case CB_SETCURSEL: {
            int at = static_cast<int>(static_cast<INT_PTR>(wParam));
            // An index out of range, -1 included, clears the selection, and the answer is then
            // CB_ERR.
            SetIfChanged(w.selection, at >= 0 && at < count ? at : -1);
            return w.selection >= 0 ? w.selection : CB_ERR;
        }
        case CB_GETLBTEXT: {
            int at = static_cast<int>(wParam);
            if (at < 0 || at >= count) return CB_ERR;
            // The message carries no buffer size, so the caller must have made room for
            // CB_GETLBTEXTLEN characters and the terminating zero.
            return CopyOut(w.items[at], reinterpret_cast<LPSTR>(lParam), w.items[at].size() + 1);
        }
        case CB_GETLBTEXTLEN: {
            int at = static_cast<int>(wParam);
            return at < 0 || at >= count ? CB_ERR : static_cast<LRESULT>(w.items[at].size());
        }
        case CB_FINDSTRINGEXACT:
            return FindItem(w, wParam, reinterpret_cast<LPCSTR>(lParam), true);
        case CB_FINDSTRING:
            return FindItem(w, wParam, reinterpret_cast<LPCSTR>(lParam), false);
        // Matches on the beginning of an item. If nothing matches, the selection stays as it was.
        case CB_SELECTSTRING: {
            int at = FindItem(w, wParam, reinterpret_cast<LPCSTR>(lParam), false);
            if (at != CB_ERR) SetIfChanged(w.selection, at);
            return at;
        }
        case WM_GETTEXT:
            return w.selection >= 0 && w.selection < count
                       ? CopyOut(w.items[w.selection], reinterpret_cast<LPSTR>(lParam), wParam)
                       : CopyOut("", reinterpret_cast<LPSTR>(lParam), wParam);
        case WM_GETTEXTLENGTH:
            return w.selection >= 0 && w.selection < count ? static_cast<LRESULT>(w.items[w.selection].size())
                                                           : 0;
        case WM_SETTEXT:
            return CB_ERR;  // a drop-down list shows only its items
        case kSelectItem: {
            int at = static_cast<int>(wParam);
            if ((w.style & WS_DISABLED) || at < 0 || at >= count) return FALSE;
            SetIfChanged(w.selection, at);
            // Sent even when the chosen item was selected already, since the person did make a
            // choice.
            NotifyParent(w, CBN_SELCHANGE);
            return TRUE;
        }
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

LRESULT Progress(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Reads the limits at the moment of the call, so it follows a range that has just been
    // changed. They are put in order first, because std::clamp needs the lower one first.
    auto clamp = [&](int v) { return std::clamp(v, std::min(w.low, w.high), std::max(w.low, w.high)); };
    switch (msg) {
        case PBM_SETRANGE: {
            LRESULT old = MAKELRESULT(w.low, w.high);
            w.low = LOWORD(lParam);
            w.high = HIWORD(lParam);
            // The position is pulled into the new range: 80 becomes 50 when the range turns to 0
            // to 50. Changed is then called regardless, because the range alone alters the
            // picture.
            SetIfChanged(w.position, clamp(w.position));
            Changed();
            return old;
        }
        case PBM_SETRANGE32: {
            LRESULT old = MAKELRESULT(w.low, w.high);
            w.low = static_cast<int>(wParam);
            w.high = static_cast<int>(lParam);
            SetIfChanged(w.position, clamp(w.position));
            Changed();
            return old;
        }
        // The return value is a single limit, the low one if wParam is nonzero and else the high
        // one. Both are written to the structure if one is given.
        case PBM_GETRANGE: {
            if (auto* r = reinterpret_cast<PBRANGE*>(lParam)) {
                r->iLow = w.low;
                r->iHigh = w.high;
            }
            return wParam ? w.low : w.high;
        }
        case PBM_SETPOS: {
            int old = w.position;
            // An out-of-range position is brought to the nearest limit, and the caller gets the
            // position from before the call.
            SetIfChanged(w.position, clamp(static_cast<int>(wParam)));
            return old;
        }
        case PBM_DELTAPOS: {
            int old = w.position;
            SetIfChanged(w.position, clamp(w.position + static_cast<int>(wParam)));
            return old;
        }
        case PBM_SETSTEP: {
            int old = w.step;
            w.step = static_cast<int>(wParam);
            return old;
        }
        case PBM_STEPIT: {
            int old = w.position;
            // In a range of 0 to 100, a step of 10 from 95 gives 105, which is 5 past the end, so
            // the bar starts again at 5. Landing exactly on 100 stays there.
            int next = w.position + w.step;
            // Stepping past the end starts over, as the control does.
            SetIfChanged(w.position, next > w.high ? w.low + (next - w.high) : clamp(next));
            return old;
        }
        case PBM_GETPOS:
            return w.position;
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

constexpr int kTabHeight = 20;

// Tabs stand side by side from x = 2, each 6 wide per character plus 12. A first tab "OK" is 24
// wide and runs from 2 to 26, where the next one begins. The index must be valid, as it is not
// checked here.
RECT TabRect(const Window& w, int index) {
    int x = 2;
    for (int i = 0; i < index; ++i) x += static_cast<int>(w.tabs[i].text.size()) * 6 + 12;
    int width = static_cast<int>(w.tabs[index].text.size()) * 6 + 12;
    return {x, 2, x + width, 2 + kTabHeight};
}

// A person's choice of a tab: the parent may refuse it while the selection is changing.
void UserSelectTab(Window& w, int index) {
    if (index < 0 || index >= static_cast<int>(w.tabs.size()) || index == w.selection) return;
    // The handle is copied because the parent's handler may destroy this control during the call,
    // and w would then no longer be valid. From there on the record is looked up again through it.
    HWND self = w.hwnd;
    NMHDR nm{self, static_cast<UINT_PTR>(w.id), TCN_SELCHANGING};
    if (SendMessageA(w.parent, WM_NOTIFY, static_cast<WPARAM>(w.id), reinterpret_cast<LPARAM>(&nm))) return;
    Window* again = Find(self);
    if (!again) return;
    // The selection changes between the two notices, so the parent reads the old tab during
    // TCN_SELCHANGING and the new one during TCN_SELCHANGE.
    SetIfChanged(again->selection, index);
    NMHDR done{self, static_cast<UINT_PTR>(again->id), TCN_SELCHANGE};
    SendMessageA(again->parent, WM_NOTIFY, static_cast<WPARAM>(again->id), reinterpret_cast<LPARAM>(&done));
}

LRESULT Tab(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    int count = static_cast<int>(w.tabs.size());
    switch (msg) {
        case TCM_INSERTITEMA: {
            auto* item = reinterpret_cast<TCITEMA*>(lParam);
            if (!item) return -1;
            // A place outside the list is moved to the nearest end, so a large index appends.
            int at = std::clamp(static_cast<int>(wParam), 0, count);
            TabItem t;
            if ((item->mask & TCIF_TEXT) && item->pszText) t.text = item->pszText;
            if (item->mask & TCIF_PARAM) t.param = item->lParam;
            w.tabs.insert(w.tabs.begin() + at, t);
            // The first tab added becomes the selected one. Later ones put at or before the
            // selection push it up: with tab 1 selected, inserting at 0 makes it 2.
            if (w.selection < 0)
                w.selection = 0;
            else if (w.selection >= at && count > 0)
                ++w.selection;
            Changed();
            return at;
        }
        case TCM_GETITEMCOUNT:
            return count;
        case TCM_GETITEMA:
        case TCM_SETITEMA: {
            auto* item = reinterpret_cast<TCITEMA*>(lParam);
            int at = static_cast<int>(wParam);
            if (!item || at < 0 || at >= count) return FALSE;
            if (msg == TCM_GETITEMA) {
                // Only the fields named in the mask are copied, and the text is cut to the
                // caller's buffer size.
                if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0)
                    CopyOut(w.tabs[at].text, item->pszText, static_cast<size_t>(item->cchTextMax));
                if (item->mask & TCIF_PARAM) item->lParam = w.tabs[at].param;
            } else {
                if ((item->mask & TCIF_TEXT) && item->pszText) w.tabs[at].text = item->pszText;
                if (item->mask & TCIF_PARAM) w.tabs[at].param = item->lParam;
                Changed();
            }
            return TRUE;
        }
        case TCM_DELETEITEM: {
            int at = static_cast<int>(wParam);
            if (at < 0 || at >= count) return FALSE;
            w.tabs.erase(w.tabs.begin() + at);
            // Removing the selected tab leaves none selected; no neighbour takes over and the
            // parent is not told.
            if (w.selection == at)
                w.selection = -1;
            else if (w.selection > at)
                --w.selection;
            Changed();
            return TRUE;
        }
        case TCM_DELETEALLITEMS:
            w.tabs.clear();
            w.selection = -1;
            Changed();
            return TRUE;
        case TCM_GETCURSEL:
        case TCM_GETCURFOCUS:
            return w.selection;
        // A selection made by code: it returns the previous index and sends no notices. Code that
        // wants the parent to react must send them itself, as CPropertySheet::SetActivePage does.
        // A bad index returns -1 and changes nothing.
        case TCM_SETCURSEL:
        case TCM_SETCURFOCUS: {
            int old = w.selection;
            int at = static_cast<int>(wParam);
            if (at < 0 || at >= count) return -1;
            SetIfChanged(w.selection, at);
            return old;
        }
        case TCM_GETITEMRECT: {
            int at = static_cast<int>(wParam);
            auto* r = reinterpret_cast<RECT*>(lParam);
            if (!r || at < 0 || at >= count) return FALSE;
            *r = TabRect(w, at);
            return TRUE;
        }
        case TCM_HITTEST: {
            auto* hit = reinterpret_cast<TCHITTESTINFO*>(lParam);
            if (!hit) return -1;
            for (int i = 0; i < count; ++i) {
                RECT r = TabRect(w, i);
                // Right and bottom edges are outside, so a point on the border of two tabs belongs
                // to the right-hand one.
                if (hit->pt.x >= r.left && hit->pt.x < r.right && hit->pt.y >= r.top &&
                    hit->pt.y < r.bottom) {
                    hit->flags = TCHT_ONITEM;
                    return i;
                }
            }
            hit->flags = TCHT_NOWHERE;
            return -1;
        }
        case TCM_SETTOOLTIPS:
            w.tooltips = reinterpret_cast<HWND>(wParam);
            return 0;
        case TCM_GETTOOLTIPS:
            return reinterpret_cast<LRESULT>(w.tooltips);
        case WM_LBUTTONDOWN: {
            if (w.style & WS_DISABLED) return 0;
            TCHITTESTINFO hit{{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, 0};
            // Uses the control's own hit test, so clicks and TCM_HITTEST agree on where each tab
            // lies. A click beside the tabs gives -1 and does nothing.
            int at = static_cast<int>(Tab(w, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
            if (at >= 0) UserSelectTab(w, at);
            return 0;
        }
        case WM_KEYDOWN:
            // The arrow keys stop at the first and last tab instead of wrapping, and the parent
            // may refuse the move as it may a click.
            if (wParam == VK_LEFT && w.selection > 0) UserSelectTab(w, w.selection - 1);
            if (wParam == VK_RIGHT && w.selection + 1 < count) UserSelectTab(w, w.selection + 1);
            return 0;
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

// A tool is known by its owner window and id together. Flags, rectangle and text play no part in
// the match.
Tool* FindTool(Window& w, const TOOLINFOA* info) {
    if (!info) return nullptr;
    for (auto& t : w.tools) {
        if (t.owner == info->hwnd && t.id == info->uId) return &t;
    }
    return nullptr;
}

LRESULT Tooltip(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Converted before the message is known, so in some cases this is not a pointer at all:
    // TTM_SETDELAYTIME carries a number here. It may be used only in the cases whose message
    // passes a TOOLINFOA.
    auto* info = reinterpret_cast<TOOLINFOA*>(lParam);
    switch (msg) {
        case TTM_ADDTOOLA: {
            if (!info) return FALSE;
            Tool t;
            t.owner = info->hwnd;
            t.id = info->uId;
            t.flags = info->uFlags;
            t.rect = info->rect;
            // A resource number stands for the string of that number in the given module.
            if (info->lpszText && IS_INTRESOURCE(info->lpszText)) {
                t.text = win32::LoadResourceString(
                    info->hinst, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(info->lpszText)));
            } else if (info->lpszText) {
                t.text = info->lpszText;
            }
            // Adding a tool that is already there replaces its text, flags and rectangle, so a
            // pair of owner and id never appears twice.
            if (Tool* existing = FindTool(w, info)) {
                *existing = t;
            } else {
                w.tools.push_back(t);
            }
            Changed();
            return TRUE;
        }
        case TTM_DELTOOLA: {
            auto& tools = w.tools;
            tools.erase(std::remove_if(tools.begin(), tools.end(),
                                       [&](const Tool& t) {
                                           // With a null structure nothing matches, and the list
                                           // stays whole.
                                           return info && t.owner == info->hwnd && t.id == info->uId;
                                       }),
                        tools.end());
            Changed();
            return 0;
        }
        case TTM_UPDATETIPTEXTA:
            if (Tool* t = FindTool(w, info)) {
                // A string given by number is not loaded here, unlike in TTM_ADDTOOLA; it and a
                // null pointer both leave the tip empty.
                t->text = info->lpszText && !IS_INTRESOURCE(info->lpszText) ? info->lpszText : "";
                Changed();
            }
            return 0;
        case TTM_NEWTOOLRECTA:
            if (Tool* t = FindTool(w, info)) t->rect = info->rect;
            return 0;
        case TTM_GETTEXTA:
            if (Tool* t = FindTool(w, info); t && info->lpszText) {
                // Without a size the buffer is the classic 80 characters.
                CopyOut(t->text, info->lpszText, wParam ? wParam : 80);
            }
            return 0;
        case TTM_GETTOOLCOUNT:
            return static_cast<LRESULT>(w.tools.size());
        case TTM_ACTIVATE:
            SetIfChanged(w.tipsActive, wParam != 0);
            return 0;
        case TTM_SETDELAYTIME: {
            // The time is the low word taken as signed, in milliseconds.
            int ms = static_cast<int>(static_cast<short>(LOWORD(lParam)));
            // One value sets all three delays in fixed proportion: 500 gives 500 before the first
            // tip, 100 between tips and 5000 for how long a tip stays.
            if (wParam == TTDT_AUTOMATIC) {
                w.delays[TTDT_INITIAL] = ms;
                w.delays[TTDT_RESHOW] = ms / 5;
                w.delays[TTDT_AUTOPOP] = ms * 10;
            } else if (wParam < 4) {
                w.delays[wParam] = ms;
            }
            return 0;
        }
        case TTM_GETDELAYTIME:
            return wParam < 4 ? w.delays[wParam] : 0;
        case TTM_RELAYEVENT:
            return 0;
        case TTM_SETMAXTIPWIDTH:
            return -1;
    }
    return DefWindowProcA(w.hwnd, msg, wParam, lParam);
}

}  // namespace

// The common procedure of the built-in controls: it finds the window's record and hands the
// message to the function for its kind. A handle without a record gives 0. Kinds with no function
// of their own, such as static text, get only the default handling.
LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (w->kind) {
        case Kind::Button:
            return Button(*w, msg, wParam, lParam);
        case Kind::Edit:
            return Edit(*w, msg, wParam, lParam);
        case Kind::ComboBox:
            return Combo(*w, msg, wParam, lParam);
        case Kind::Progress:
            return Progress(*w, msg, wParam, lParam);
        case Kind::Tab:
            return Tab(*w, msg, wParam, lParam);
        case Kind::Tooltip:
            return Tooltip(*w, msg, wParam, lParam);
        default:
            return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace ui::detail
