// The back end's entry points in a build without Qt.
#include "UiScreens.h"

namespace ui {

bool HaveQt() { return false; }

bool SaveScreenshot(win32::System&, HWND, const std::string&, std::string* error, std::vector<std::string>*) {
    *error = "this ola440 was built without Qt 6 (install qt6-base-dev and rebuild)";
    return false;
}

int RunWithWindows(win32::System&, const std::function<int()>&, std::string* error) {
    *error = "this ola440 was built without Qt 6 (install qt6-base-dev and rebuild)";
    return -1;
}

}  // namespace ui
