// Dialog templates written as data, one line per control as a resource script has them. Controls are
// visible unless told otherwise, as in a resource script.
#pragma once

#include <string>

#include "Module.h"
#include "commctrl.h"

namespace ui {

// Belongs in the flags argument, not in style, where the same bit could mean something to the
// control's class.
inline constexpr DWORD kNotVisible = 0x1;  // Control()'s flags: leave WS_VISIBLE out

// Collects one win32::DialogTemplate through chained calls; the control methods add a window class
// and default styles, then go through Control(), which appends the item. Sizes and positions are
// dialog units, turned into pixels by CreateDialogFromTemplate. The order of calls matters:
// controls are created in that order, and the first enabled tab stop is offered the focus.
class DialogBuilder {
  public:
    // The default style lacks WS_VISIBLE, so such a dialog stays hidden until RunModalLoop or the
    // caller shows it. No position is taken, since a dialog without WS_CHILD is centred anyway.
    DialogBuilder(short cx, short cy, std::string caption,
                  DWORD style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU) {
        tpl_.cx = cx;
        tpl_.cy = cy;
        tpl_.caption = std::move(caption);
        tpl_.style = style;
    }
    // The point size also scales the layout: 8 points give base units of 6 by 13, 10 points give 7
    // by 16 after integer division.
    DialogBuilder& Font(std::string name, WORD points) {
        tpl_.fontName = std::move(name);
        tpl_.pointSize = points;
        return *this;
    }
    DialogBuilder& Control(int id, const char* windowClass, std::string text, DWORD style, short x, short y,
                           short cx, short cy, DWORD flags = 0, DWORD exStyle = 0) {
        win32::DialogItemTemplate item;
        item.id = id;
        item.windowClass = windowClass;
        item.text = std::move(text);
        // kNotVisible only keeps WS_VISIBLE from being added here; a WS_VISIBLE already in style
        // stays.
        item.style = WS_CHILD | style | ((flags & kNotVisible) ? 0 : WS_VISIBLE);
        item.exStyle = exStyle;
        item.x = x;
        item.y = y;
        item.cx = cx;
        item.cy = cy;
        tpl_.items.push_back(std::move(item));
        return *this;
    }
    DialogBuilder& PushButton(int id, std::string text, short x, short y, short cx, short cy, DWORD style = 0,
                              bool visible = true) {
        return Control(id, "BUTTON", std::move(text), BS_PUSHBUTTON | WS_TABSTOP | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    // CreateDialogFromTemplate records this id as the one Enter presses. With several in one
    // template, the last wins.
    DialogBuilder& DefPushButton(int id, std::string text, short x, short y, short cx, short cy,
                                 DWORD style = 0, bool visible = true) {
        return Control(id, "BUTTON", std::move(text), BS_DEFPUSHBUTTON | WS_TABSTOP | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    DialogBuilder& AutoCheckBox(int id, std::string text, short x, short y, short cx, short cy,
                                DWORD style = 0, bool visible = true) {
        return Control(id, "BUTTON", std::move(text), BS_AUTOCHECKBOX | WS_TABSTOP | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    DialogBuilder& GroupBox(int id, std::string text, short x, short y, short cx, short cy) {
        return Control(id, "BUTTON", std::move(text), BS_GROUPBOX, x, y, cx, cy);
    }
    DialogBuilder& LText(int id, std::string text, short x, short y, short cx, short cy, DWORD style = 0,
                         bool visible = true) {
        return Control(id, "STATIC", std::move(text), SS_LEFT | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    DialogBuilder& CText(int id, std::string text, short x, short y, short cx, short cy, DWORD style = 0,
                         bool visible = true) {
        return Control(id, "STATIC", std::move(text), SS_CENTER | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    // A static icon names its resource in its text, so icon 32 becomes "#32".
    DialogBuilder& Icon(int id, UINT icon, short x, short y) {
        return Control(id, "STATIC", "#" + std::to_string(icon), SS_ICON, x, y, 21, 20);
    }
    // A style given here replaces ES_AUTOHSCROLL instead of adding to it, so pass that bit again
    // to keep it.
    DialogBuilder& EditText(int id, short x, short y, short cx, short cy, DWORD style = ES_AUTOHSCROLL,
                            bool visible = true) {
        return Control(id, "EDIT", "", WS_BORDER | WS_TABSTOP | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible, WS_EX_CLIENTEDGE);
    }
    DialogBuilder& DropDownList(int id, short x, short y, short cx, short cy, DWORD style = 0,
                                bool visible = true) {
        return Control(id, "COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | style, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    DialogBuilder& Progress(int id, std::string name, short x, short y, short cx, short cy,
                            DWORD style = WS_BORDER, bool visible = true) {
        return Control(id, PROGRESS_CLASS, std::move(name), style & ~kNotVisible, x, y, cx, cy,
                       visible ? 0 : kNotVisible);
    }
    // Returns a copy, so adding more controls later does not change a template already built.
    win32::DialogTemplate Build() const { return tpl_; }

  private:
    win32::DialogTemplate tpl_;
};

}  // namespace ui
