/*
 * Starts the installed formatters and updaters as real processes on a machine without a player and
 * checks how they treat each other at start-up. A second program of the same family hands its
 * drive over or shows a refusal, while programs of different families run together. The tests find
 * windows by process id, answer them through the desktop, and wait on process handles to see a
 * program end. The last test calls the hand-over packing functions directly and needs no machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "DialogBuilder.h"
#include "Headless.h"
#include "InstalledSuite.h"
#include "Machine.h"
#include "Module.h"
#include "NoPlayerMachine.h"
#include "ProgramStartup.h"

namespace {

namespace fs = std::filesystem;

// Adds to the no-player machine what only these tests need: getting past the updater's opening
// messages, and counting hand-overs in the debug log.
class ProgramStartup : public formattest::NoPlayerMachine {
  protected:
    // The vendor-protocol updater's window, once its set-up messages (no player here) are answered.
    HWND UpdaterWindow(ui::Desktop& d, DWORD pid) {
        // Answers at most five boxes and stops at the first pass that finds none. After each
        // answer it waits until that box is gone or another is in front, so that one box is not
        // answered twice.
        for (int box = 0; box < 5; ++box) {
            EXPECT_TRUE(d.WaitForUser(pid, sim::Seconds(10)));
            auto boxes = d.MessageBoxes(pid);
            if (boxes.empty()) break;
            d.Answer(boxes.front(), IDOK);
            d.WaitUntil([&] { return d.MessageBoxes(pid).empty() || d.MessageBoxes(pid).front() != boxes.front(); },
                        sim::Seconds(5));
        }
        return MainWindow(d, pid);
    }
    // Counts over the whole log of the machine, so a test compares totals: a start that hands
    // nothing over leaves the number as it was.
    size_t ChangingDriveLines() const {
        size_t n = 0;
        for (auto& line : m->DebugLog()) n += line == "Changing drive\n";
        return n;
    }
};

// The second process must end by itself without a window, and the log line shows that its drive
// reached the first one.
TEST_F(ProgramStartup, SecondFormatterHandsItsDriveOverAndEnds) {
    m->Call([&] {
        ui::Desktop d(m->System());
        DWORD first = 0, second = 0;
        HANDLE running = Start("KvMp3Format.exe", "", &first);
        HWND window = MainWindow(d, first);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(d.Title(window), "Format");
        // An unrelated window with the same title must not be taken for the formatter's.
        HWND decoy = CreateWindowExA(0, "#32770", "Format", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                     nullptr, nullptr, nullptr);
        // Started while both the real window and the decoy exist, so the search for the running
        // formatter has two windows of the same title to choose from.
        HANDLE late = Start("KvMp3Format.exe", "E:", &second);
        EXPECT_EQ(WaitForSingleObject(late, 5000), WAIT_OBJECT_0);
        CloseHandle(late);
        EXPECT_TRUE(d.Windows(second, false).empty());
        EXPECT_EQ(ChangingDriveLines(), 1u);
        // Only a drive letter and a colon are taken.
        HANDLE odd = Start("KvMp3Format.exe", "E:\\x", &second);
        // This start ends like the one before, but the count stays at 1 because "E:\x" is more
        // than a letter and a colon.
        EXPECT_EQ(WaitForSingleObject(odd, 5000), WAIT_OBJECT_0);
        CloseHandle(odd);
        EXPECT_EQ(ChangingDriveLines(), 1u);
        DestroyWindow(decoy);
        CloseAndWait(d, window, running);
    });
}

// Covers the refusal twice: first with the updater's window there to own the message box, then
// with only its mutex held.
TEST_F(ProgramStartup, FormatterStartedWhileTheUpdaterRunsShowsItsMessage) {
    m->Call([&] {
        ui::Desktop d(m->System());
        DWORD updater = 0, formatter = 0;
        HANDLE running = Start("KvMp3Upgrade.exe", "", &updater);
        HWND window = UpdaterWindow(d, updater);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(d.Title(window), "Update");
        HANDLE late = Start("KvMp3Format.exe", "", &formatter);
        ASSERT_TRUE(d.WaitUntil([&] { return !d.MessageBoxes(formatter).empty(); }, sim::Seconds(5)));
        HWND box = d.MessageBoxes(formatter).front();
        EXPECT_EQ(d.Title(box), "Format");
        // 0xFFFF is the control id of a message box's text.
        EXPECT_EQ(d.State(d.Control(box, 0xFFFF)).text,
                  "Only one formatter or upgrader can be running at one time.");
        EXPECT_EQ(GetWindow(box, GW_OWNER), window);  // over the updater's window
        // A modal box disables its owner while it is open, so the updater cannot be used until the
        // box is answered; the check after the answer sees it enabled again.
        EXPECT_FALSE(IsWindowEnabled(window));
        d.Answer(box, IDOK);
        EXPECT_EQ(WaitForSingleObject(late, 5000), WAIT_OBJECT_0);
        CloseHandle(late);
        EXPECT_TRUE(IsWindowEnabled(window));
        CloseAndWait(d, window, running);

        // With no window of the mutex's holder to own it, the box stands alone.
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "KvMp3UpgradeAppVOLA440u");
        // The test itself now holds the mutex and the updater has ended, so the formatter is
        // refused but finds no window to put the box over.
        HANDLE again = Start("KvMp3Format.exe", "", &formatter);
        ASSERT_TRUE(d.WaitUntil([&] { return !d.MessageBoxes(formatter).empty(); }, sim::Seconds(5)));
        box = d.MessageBoxes(formatter).front();
        EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
        d.Answer(box, IDOK);
        EXPECT_EQ(WaitForSingleObject(again, 5000), WAIT_OBJECT_0);
        CloseHandle(again);
        CloseHandle(mutex);
    });
}

// Each half starts one family's updater or formatter first and then a program of the other family,
// which must come up in spite of it.
TEST_F(ProgramStartup, FamiliesRunSideBySide) {
    m->Call([&] {
        ui::Desktop d(m->System());
        const std::string oneAtATime = "Only one formatter or upgrader can be running at one time.";
        DWORD updater = 0, formatter = 0;
        // The vendor-protocol updater holds its family's mutexes; the mass-storage formatter is not held
        // back.
        HANDLE a = Start("KvMp3Upgrade.exe", "", &updater);
        HWND uw = UpdaterWindow(d, updater);
        ASSERT_NE(uw, nullptr);
        HANDLE b = Start("KvUsbMscFormat.exe", "", &formatter);
        ASSERT_TRUE(d.WaitForUser(formatter, sim::Seconds(10)));
        HWND fw = d.Windows(formatter).back();
        // Had the formatter been refused, the window found here would be the message box, and its
        // text control would hold the refusal.
        EXPECT_NE(d.State(d.Control(fw, 0xFFFF)).text, oneAtATime);
        EXPECT_TRUE(IsWindow(uw));
        CloseAndWait(d, fw, b);
        CloseAndWait(d, uw, a);

        // And the other way round: the mass-storage updater beside the vendor-protocol formatter.
        HANDLE c = Start("KvMp3Format.exe", "", &formatter);
        HWND cw = MainWindow(d, formatter);
        ASSERT_NE(cw, nullptr);
        HANDLE e = Start("KvUsbMscUpgrade.exe", "", &updater);
        // It always begins with the recovery window, which waits for a player in recovery mode.
        ASSERT_TRUE(d.WaitForUser(updater, sim::Seconds(10)));
        HWND rw = d.Windows(updater).back();
        EXPECT_EQ(d.Title(rw), "Update");
        EXPECT_EQ(d.State(d.Control(rw, 1027)).text,
                  "Please place your MP3 device into recovery mode to continue.");
        EXPECT_TRUE(d.MessageBoxes().empty());
        // The recovery window is left through Cancel, not closed like the others, so the wait for
        // the process and the release of its handle are written out here.
        d.Click(d.Control(rw, IDCANCEL));  // no player came back: the updater ends
        EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
        CloseHandle(e);
        CloseAndWait(d, cw, c);
    });
}

// The window count of the process shows the About box come and go: two windows while it is open,
// one after Enter.
TEST_F(ProgramStartup, AboutBoxFromTheSystemMenu) {
    m->Call([&] {
        ui::Desktop d(m->System());
        DWORD pid = 0;
        HANDLE p = Start("KvMp3Format.exe", "", &pid);
        HWND window = MainWindow(d, pid);
        ASSERT_NE(window, nullptr);
        HMENU sys = GetSystemMenu(window, FALSE);
        char text[32];
        EXPECT_GT(GetMenuStringA(sys, kAboutCommand, text, sizeof text, MF_BYCOMMAND), 0);
        EXPECT_STREQ(text, "About Format");
        // Windows uses the low four bits of a system command itself, so the program has to mask
        // them off before it compares; the added 3 checks that.
        d.SysCommand(window, kAboutCommand | 0x3);  // the low four bits do not matter
        ASSERT_TRUE(d.WaitUntil([&] { return d.Windows(pid).size() == 2; }, sim::Seconds(2)));
        HWND about = d.Windows(pid).back();
        EXPECT_EQ(d.Title(about), "Format");
        EXPECT_EQ(d.State(d.Control(about, 1015)).text, "Format Version  1.84.3.139");
        d.Key(about, VK_RETURN);
        ASSERT_TRUE(d.WaitUntil([&] { return d.Windows(pid).size() == 1; }, sim::Seconds(2)));
        CloseAndWait(d, window, p);
    });
}

// The expected drive is the upper-case form, so "f:" comes out as "F:".
TEST(HandOver, OnlyADriveLetterAndAColon) {
    struct Case {
        const char* commandLine;
        const char* drive;  // null: nothing handed over or taken
    } cases[] = {
        {"E:", "E:"},   {"f:", "F:"},  {"E:\\", nullptr}, {"1:", nullptr},
        {"E", nullptr}, {"", nullptr}, {"E:ab", nullptr}, {"TOO LONG", nullptr},
    };
    for (auto& c : cases) {
        auto w = HandOverOf(c.commandLine);
        // Either step may refuse a command line: the packing can give nothing, or the unpacking
        // can reject what was packed. The test accepts both as no drive.
        auto drive = w ? DriveOfHandOver(*w) : std::nullopt;
        EXPECT_EQ(drive.has_value(), c.drive != nullptr) << c.commandLine;
        if (drive && c.drive) {
            EXPECT_EQ(*drive, c.drive) << c.commandLine;
        }
    }
    // Bytes above the four that were packed are not read.
    WPARAM wide = *HandOverOf("E:") | (static_cast<WPARAM>(0x41) << 40);
    EXPECT_EQ(DriveOfHandOver(wide).value_or(""), "E:");
    // The prefix already ends in a space and the result has two, so the version part brings a
    // space of its own.
    EXPECT_EQ(VersionText("Update Version "), "Update Version  1.84.3.139");
}

}  // namespace
