// A window's picture through the Qt back end (offscreen), checked for every text its controls show.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Headless.h"
#include "UiScreens.h"

namespace uitest {

// Saves the window as file and expects every visible control's text (a tab control's every item) among the
// texts drawn. Without Qt in the build there is no picture to check.
inline void ExpectEveryTextDrawn(win32::System& system, ui::Desktop& d, HWND window,
                                 const std::filesystem::path& file) {
    if (!ui::HaveQt()) return;
    std::string error;
    std::vector<std::string> texts;
    ASSERT_TRUE(ui::SaveScreenshot(system, window, file.string(), &error, &texts)) << error;
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    auto drawn = [&](const std::string& t) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& s) { return s.find(t) != std::string::npos; });
    };
    for (HWND c : d.Controls(window)) {
        ui::ControlState s = d.State(c);
        if (!s.visible || s.kind == ui::ControlKind::Dialog || s.kind == ui::ControlKind::Tooltip ||
            s.kind == ui::ControlKind::Progress)
            continue;
        if (s.kind == ui::ControlKind::Tab) {
            for (auto& item : s.items) EXPECT_TRUE(drawn(item)) << file.filename() << ": tab " << item;
        } else if (!s.text.empty()) {
            EXPECT_TRUE(drawn(s.text)) << file.filename() << ": control " << s.id << " \"" << s.text << "\"";
        }
    }
}

}  // namespace uitest
