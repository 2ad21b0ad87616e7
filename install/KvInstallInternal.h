// Registry, folder and text helpers the installer library and the setup program share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace kvinstall {

// The platform tests: the NT family, Windows ME, Windows 95 and 98.
bool IsWindowsNT();
bool IsWindowsMe();
bool IsWindows9x();

bool EqualNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

bool KeyExists(HKEY root, const std::string& path);
// A string value of at most size bytes; false when the key or value is missing, longer or not a string.
bool ReadString(HKEY root, const std::string& path, const char* value, DWORD size, std::string* out);
std::vector<std::string> SubKeys(HKEY root, const std::string& path);
// The key with everything below it.
LONG DeleteTree(HKEY root, const std::string& path);
// The key, only when it has no subkeys left.
LONG DeleteKeyIfEmpty(HKEY root, const std::string& path);

std::string WindowsFolder();
// Whether a folder may be emptied: a full path below a drive's root that is none of the system's folders
// and neither holds nor lies in one of this product's folders.
bool MayEmptyFolder(const std::string& folder);
// Deletes every file of the folder, then the folder (when MayEmptyFolder allows it).
void EmptyAndRemoveFolder(const std::string& folder);

// The system's message text for an error code.
std::string SystemErrorText(DWORD error);

// RegisterInf and UpdateInf: folder\name into the INF store with the copy style; 0 or -1.
INT CopyInf(LPCSTR folder, LPCSTR infFileName, DWORD copyStyle);

}  // namespace kvinstall
