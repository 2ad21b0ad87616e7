// golxhook: the in-process server Explorer loads for drive context menus. On the player's drive it takes
// over Explorer's own Format (and, on Windows 95/98, Eject) items.
#pragma once

#include "GolxhookSetup.h"
#include "objbase.h"
#include "winuser.h"

namespace golxhook {

// {F50131FD-9590-4537-B0CE-A0F3E2CE25FC}
extern const CLSID CLSID_ShellExtension;

// The two exports.
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT STDAPICALLTYPE DllCanUnloadNow();

// Live factories and handler objects of the calling process.
LONG ObjectCount();

}  // namespace golxhook
