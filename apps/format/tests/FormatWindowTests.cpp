// The formatters' windows on a booted machine with no player: the sheet in mode 0 and the vendor-protocol
// dialog with no drive, driven as a person would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "FormatWorkflow.h"
#include "Headless.h"
#include "InstalledSuite.h"
#include "KvMp3.h"
#include "Machine.h"
#include "NoPlayerMachine.h"
#include "ScreenshotCheck.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTabControl = 0x3020;

class FormatWindows : public formattest::NoPlayerMachine {
  protected:
    void ExpectEveryTextDrawn(ui::Desktop& d, HWND window, const std::string& name) {
        uitest::ExpectEveryTextDrawn(m->System(), d, window, folder / (name + ".png"));
    }
};

TEST_F(FormatWindows, SheetWithoutPlayerReachesNoPageAndStillCloses) {
    m->Call([&] {
        ui::Desktop d(m->System());
        DWORD pid = 0;
        HANDLE process = Start("KvUsbMscFormat.exe", "", &pid);
        HWND sheet = MainWindow(d, pid);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(d.Title(sheet), "Format");
        HWND tab = d.Control(sheet, kTabControl);
        ui::ControlState tabs = d.State(tab);
        ASSERT_EQ(tabs.items, (std::vector<std::string>{"Media Format", "Media Recovery"}));
        ASSERT_EQ(tabs.tabTooltips.size(), 2u);
        EXPECT_EQ(tabs.tabTooltips[0], "This option performs quick format on the media.");
        EXPECT_EQ(tabs.tabTooltips[1].rfind("Media Recovery performs full format on media.", 0), 0u);
        EXPECT_NE(tabs.tabTooltips[1].find("Step 7. Activate \"VRZ-OLA 440 Media Format\""),
                  std::string::npos);
        EXPECT_FALSE(d.State(d.Control(sheet, IDOK)).enabled);
        EXPECT_EQ(d.State(d.Control(sheet, IDOK)).text, "Start");
        EXPECT_EQ(d.State(d.Control(sheet, IDCANCEL)).text, "Close");

        // Click, arrows and every Ctrl form: with every tab disabled none moves, and none hangs the window.
        struct Input {
            UINT key;
            bool ctrl, shift;
        };
        d.ClickTab(tab, 1);
        for (const Input& in :
             {Input{VK_RIGHT, false, false}, Input{VK_LEFT, false, false}, Input{VK_TAB, true, false},
              Input{VK_TAB, true, true}, Input{VK_NEXT, true, false}, Input{VK_PRIOR, true, false}})
            d.Key(tab, in.key, in.ctrl, in.shift);
        ASSERT_TRUE(d.WaitForUser(pid, sim::Seconds(5)));
        EXPECT_EQ(d.State(tab).selection, 0);
        // The recovery page was never made: its media list does not exist.
        EXPECT_EQ(d.Control(sheet, 1017), nullptr);
        // The Media Format page is there but greyed.
        HWND list = d.Control(sheet, 1004);
        ASSERT_NE(list, nullptr);
        EXPECT_FALSE(d.State(list).enabled);
        ExpectEveryTextDrawn(d, sheet, "sheet-mode0");
        CloseAndWait(d, sheet, process);
    });
}

TEST_F(FormatWindows, VendorDialogWithoutPlayerOffersNoStart) {
    m->Call([&] {
        ui::Desktop d(m->System());
        DWORD pid = 0;
        HANDLE process = Start("KvMp3Format.exe", "", &pid);
        HWND dlg = MainWindow(d, pid);
        ASSERT_NE(dlg, nullptr);
        struct Expect {
            int id;
            const char* text;
            bool enabled;
        };
        for (const Expect& e :
             {Expect{1012, "Start", false}, Expect{1, "Close", true}, Expect{1008, "Quick format", true},
              Expect{1007, "Format options", true}, Expect{1010, "Drive:", true},
              Expect{1001, "Capacity:", true}, Expect{1003, "File System:", true},
              Expect{1005, "Volume label:", true}, Expect{1002, "", false}}) {
            ui::ControlState s = d.State(d.Control(dlg, e.id));
            EXPECT_EQ(s.text, e.text) << e.id;
            EXPECT_EQ(s.enabled, e.enabled) << e.id;
        }
        EXPECT_EQ(d.State(d.Control(dlg, 1008)).checked, BST_CHECKED);
        EXPECT_TRUE(d.State(d.Control(dlg, 1004)).items.empty());
        ExpectEveryTextDrawn(d, dlg, "player-dialog");
        CloseAndWait(d, dlg, process);
    });
}

// Closing waits at most 10 s for the monitor to say it stopped; a re-check that takes longer must still be
// over before the window frees what the monitor writes to.
TEST_F(FormatWindows, StoppingTheMonitorJoinsItsThreadPastTheBoundedWait) {
    m->Call([&] {
        HWND phaseText =
            CreateWindowExA(0, "EDIT", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        HWND bar = CreateWindowExA(0, PROGRESS_CLASS, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                   nullptr);
        volatile LONG inRecheck = 0, rechecks = 0;
        auto monitor = std::make_unique<ProgressMonitor>();
        KvMp3SetPhase(0, 0, nullptr);
        ASSERT_TRUE(monitor->Start(MonitorKind::MediaFormat, {bar, phaseText, bar}, true, [&] {
            InterlockedExchange(&inRecheck, 1);
            Sleep(15000);  // a drive that answers slowly
            InterlockedIncrement(&rechecks);
            InterlockedExchange(&inRecheck, 0);
        }));
        ASSERT_EQ(WaitForSingleObject(monitor->Tick(), 0), WAIT_TIMEOUT);  // still in its first re-check
        Sleep(100);
        EXPECT_EQ(inRecheck, 1);
        monitor->Stop();
        EXPECT_EQ(inRecheck, 0);
        EXPECT_EQ(rechecks, 1);
        EXPECT_FALSE(monitor->Running());
        EXPECT_EQ(monitor->Tick(), nullptr);
        monitor.reset();
        DestroyWindow(phaseText);
        DestroyWindow(bar);
    });
}

}  // namespace
