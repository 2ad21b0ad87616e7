// What the formatters and updaters share at start-up: the one-program-of-a-family rule with its named
// mutexes and the drive hand-over to a running formatter, the version text of the About box, and the
// system menu entry that opens it.
#pragma once

#include <optional>
#include <string>

#include "afxwin.h"

// Application names; a program's mutex is its name followed by kMutexSuffix.
inline constexpr char kMassStorageFormatApp[] = "KvUsbMscFormatApp";
inline constexpr char kMassStorageUpgradeApp[] = "KvUsbMscUpgradeApp";
inline constexpr char kVendorFormatApp[] = "KvMp3FormatApp";
inline constexpr char kVendorUpgradeApp[] = "KvMp3UpgradeApp";
inline constexpr char kMutexSuffix[] = "VOLA440u";

struct ProgramVersionNumbers {
    int major, minor, build;
};
inline constexpr ProgramVersionNumbers kProgramVersion = {84, 3, 139};

enum class ProgramRole { Formatter, Updater };

// One program's side of the rule, with the texts from its string table.
struct SingleInstanceRule {
    ProgramRole role;
    const char* ownApp;      // this program's application name
    const char* partnerApp;  // the other program of the same player family
    std::string ownTitle;    // "Format" in a formatter, "Update" in an updater; also the boxes' caption
    std::string partnerTitle;
    std::string message;  // "Only one formatter or upgrader can be running at one time."
};

std::string MutexNameOf(const char* app);

// Whether the program may go on. When it may, *ownMutex holds the program's own mutex for its lifetime;
// otherwise every handle is closed and the program ends (a running formatter was given the drive of a
// 1 to 4 character command line, or the message was shown).
bool CheckSingleInstance(const SingleInstanceRule& rule, const std::string& commandLine, HANDLE* ownMutex);

// Marks a top-level window as the one of the program that holds the mutex, so a second instance finds this
// program's window and no other window that happens to have the same title.
void MarkInstanceWindow(HWND window, const char* app);

// The drive a WM_APP hand-over carries: its first parameter's four bytes, taken only as a drive letter and
// a colon ("E:"). Anything else gives nothing.
std::optional<std::string> DriveOfHandOver(WPARAM wParam);
// The first parameter for a command line of 1 to 4 characters (zero-padded); nothing for other lengths.
std::optional<WPARAM> HandOverOf(const std::string& commandLine);

// The About box's text: the prefix ("Format Version ") followed by " 1.%d.%d.%d" with the version.
std::string VersionText(const std::string& prefix);

// The system menu command of the About entry.
inline constexpr UINT kAboutCommand = 16;
// A separator and the About entry at the end of the window's system menu, unless the text is empty.
void AddAboutEntry(CWnd& window, const std::string& text);
// Whether a system command opens the About box (its identifier with the low four bits cleared is 16).
inline bool IsAboutCommand(UINT id) { return (id & 0xFFF0) == kAboutCommand; }

// The About box: its title and version text set when it opens.
class CProgramAboutDlg : public CDialog {
  public:
    CProgramAboutDlg(UINT templateId, int textControl, std::string title, std::string versionPrefix,
                     CWnd* parent = nullptr)
        : CDialog(templateId, parent),
          textControl_(textControl),
          title_(std::move(title)),
          prefix_(std::move(versionPrefix)) {}
    BOOL OnInitDialog() override;

  private:
    int textControl_;
    std::string title_;
    std::string prefix_;
};

// The string of that number from the calling program's own table (empty when it has none).
std::string ProgramString(UINT id);

// Where a program keeps its About box and its system menu text.
struct AboutBoxResources {
    UINT templateId;    // 100
    int textControl;    // 1015 in the formatters, 1016 in the updaters
    UINT titleString;   // the box's title, 0 to keep the template's
    UINT prefixString;  // "Format Version " / "Update Version "
    UINT menuString;    // "About Format" / "About Update"
};

// The start-up behaviour every main window of the suite has: the window is marked as its program's, the
// system menu gets the About entry (command 16) that opens the About box, and a drive handed over by a
// second instance (WM_APP) comes to OnDriveHandOver.
class CProgramMainDlg : public CDialog {
  public:
    CProgramMainDlg(UINT templateId, const char* app, const AboutBoxResources& about, CWnd* parent = nullptr)
        : CDialog(templateId, parent), app_(app), about_(about) {}
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT id, LPARAM lParam) override;
    BOOL OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    virtual void OnDriveHandOver(const std::string& drive) {}
    void ShowAbout();

  private:
    const char* app_;
    AboutBoxResources about_;
};
