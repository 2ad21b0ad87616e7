/*
 * Tests the drive-menu handler both by direct COM calls and through shell32::CDriveContextMenu, on
 * a test system of the Windows flavour each test picks. ShellWorld builds that system: it mounts
 * the drives, registers the module and the programs, and swaps golxhook::Services() for the
 * Planted functions. What the handler did is then read from gPlanted.calls, ShellWorld::started,
 * the owners of the menu items and the message boxes shown. gPlanted and the services are shared
 * by the whole process, so one ShellWorld must be gone before the next is built; the loops over
 * flavours do this by declaring it in the loop body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DriveMenu.h"
#include "FileSystem.h"
#include "Headless.h"
#include "InstallParams.h"
#include "PlayerServices.h"
#include "ShellExt.h"
#include "ShellHost.h"
#include "TestSystem.h"
#include "golxhook.h"

namespace {

using golxhook::CShellExt;
using win32::OsFlavour;

// The spaces matter: a command line with this path unquoted could be read as C:\Program followed
// by arguments, which is what the planted C:\Program.exe would reveal.
constexpr char kInstall[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440";

// The planted finders: drive E: is the player's, the release answers as told.
struct Planted {
    // Zero means that no drive is the player's: PlantedSetup and PlantedScsi then both answer
    // FALSE.
    char playerLetter = 'E';
    BOOL releaseResult = TRUE;
    // One entry for each planted call, in call order, so a test can check which finder ran and
    // also that no second one did.
    std::vector<std::string> calls;
};
// The planted functions have no context argument, so they reach their settings and their log
// through this global. ShellWorld's constructor resets it; a test must therefore change a setting
// after building its world.
Planted gPlanted;

// Stands for the finder that reports a list of drives instead of answering for one letter. Every
// slot is first filled as unused, then slot 0 gets the player, so count must be at least 1 and
// each string must have room for three bytes.
BOOL PlantedSetup(char** drives, BYTE* media, BYTE* devices, int count) {
    gPlanted.calls.push_back("setup");
    for (int i = 0; i < count; ++i) {
        // Three bytes are the question mark, the colon and the terminating zero; the letter alone
        // is overwritten for slot 0, which turns "?:" into "E:".
        std::memcpy(drives[i], "?:", 3);
        devices[i] = 255;
    }
    if (!gPlanted.playerLetter) return FALSE;
    drives[0][0] = gPlanted.playerLetter;
    media[0] = 0;
    devices[0] = 0;
    return TRUE;
}
// Answers for a single letter, without regard to case, and logs which of the two access ways was
// asked for, so that a test can tell the flavours apart.
BOOL PlantedScsi(char letter, BOOL aspi) {
    gPlanted.calls.push_back(aspi ? "aspi" : "nt");
    return gPlanted.playerLetter && std::toupper(letter) == std::toupper(gPlanted.playerLetter);
}
// Logs the letter and the direction, for example "ejectNt E release" when eject is FALSE, and
// answers with releaseResult whatever the letter is.
BOOL PlantedEjectNt(char letter, BOOL eject) {
    gPlanted.calls.push_back(std::string("ejectNt ") + letter + (eject ? " eject" : " release"));
    return gPlanted.releaseResult;
}
BOOL PlantedEject9x(char letter, BOOL eject) {
    gPlanted.calls.push_back(std::string("eject9x ") + letter + (eject ? " eject" : " release"));
    return gPlanted.releaseResult;
}

// A PC with the suite as setup leaves it, golxhook registered, the player's drive E: and two formatters that
// note how they were started; a planted C:\Program.exe notes it if it ever runs.
class ShellWorld {
  public:
    explicit ShellWorld(OsFlavour os, bool german = false) : t(os) {
        gPlanted = Planted{};
        // Planted before any menu is built, so no test reaches the real device finders unless it
        // puts the common layer's services back itself.
        golxhook::Services() = {PlantedSetup, PlantedScsi, PlantedEjectNt, PlantedEject9x};
        // Switches off a planted allocation failure that an earlier test may have left behind by
        // stopping at a failed ASSERT; the setting outlives a ShellWorld.
        golxhook::testing::FailDriveStringAllocationAfter(-1);
        auto c = t.folder / "c";
        std::filesystem::create_directories(c);
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(c));
        win32::HostFolderDrive::Options removable;
        removable.driveType = DRIVE_REMOVABLE;
        removable.fileSystem = "FAT";
        t.system.MountDrive('E', std::make_shared<win32::HostFolderDrive>(t.folder / "e", removable));
        // F: has the same options as E:, so the planted finders' answer is what sets the player's
        // drive apart, not its drive type or file system.
        t.system.MountDrive('F', std::make_shared<win32::HostFolderDrive>(t.folder / "f", removable));
        auto install = c / "Program Files" / "Vantrel" / "VRZ-OLA 440";
        std::filesystem::create_directories(install);
        // The programs have to exist as files as well as be registered below:
        // FailuresAreReportedAndAMissingFolderTakesNothingOver deletes one file and expects the
        // start to fail.
        for (const char* f : {"golxhook.dll", "KvUsbMscFormat.exe", "KvMp3Format.exe"})
            std::ofstream(install / f) << "MZ";
        std::ofstream(c / "Program.exe") << "MZ";
        for (const char* program : {"KvUsbMscFormat.exe", "KvMp3Format.exe", "Program.exe"}) {
            std::string name = program;
            // The callback keeps this pointer, so the ShellWorld must stay at its address while a
            // started program can still run; the name is copied because the loop variable ends
            // with each pass.
            t.system.RegisterProgram(name, [this, name](const std::string& arguments) -> DWORD {
                // An entry has three parts split by bars: the registered name, the full command
                // line as the program sees it, and the arguments. The middle part shows the
                // quoting, which the last part alone would not.
                started.push_back(name + "|" + GetCommandLineA() + "|" + arguments);
                return 0;
            });
        }
        SetInstallFolder(kInstall);
        EXPECT_TRUE(golxhook::WriteSetupRegistration(kInstall));
        win32::RegisterModule(t.system, golxhook::ModuleImage(kInstall));
        if (german) shell32::SetMachineLanguage(shell32::ShellLanguage::German);
        shell32::InstallShell32Module(t.system);
    }
    // Puts the real services back, so that code running after this test does not keep calling the
    // planted functions.
    ~ShellWorld() { golxhook::Services() = golxhook::CommonLayerServices(); }

    // Returns void because ASSERT_EQ needs that; a failure leaves this helper, not the calling
    // test. A second call overwrites the value, which is how a test switches to an unusable folder
    // while its world is alive.
    void SetInstallFolder(const char* folder) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // The length includes the terminating zero, as REG_SZ data should; an empty folder is thus
        // stored as one byte, not as a missing value.
        RegSetValueExA(key, kInstallFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                       static_cast<DWORD>(std::strlen(folder) + 1));
        RegCloseKey(key);
    }

    // A handler object initialised with the selection, as Explorer makes one.
    IContextMenu* NewHandler(const std::vector<std::string>& selection) {
        IShellExtInit* init = nullptr;
        EXPECT_EQ(CoCreateInstance(golxhook::CLSID_ShellExtension, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IShellExtInit, reinterpret_cast<void**>(&init)),
                  S_OK);
        IDataObject* data = shell32::CreateHDropDataObject(selection);
        EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
        // Drops the test's own reference straight after Initialize, so a later QueryContextMenu
        // cannot lean on the test keeping the selection alive.
        data->Release();
        IContextMenu* menu = nullptr;
        EXPECT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
        // The object lives on through the IContextMenu reference, which passes to the caller; each
        // test has to release it.
        init->Release();
        return menu;
    }

    std::unique_ptr<shell32::CDriveContextMenu> Menu(char drive, UINT flags = CMF_NORMAL) {
        std::unique_ptr<shell32::CDriveContextMenu> m;
        EXPECT_EQ(shell32::CDriveContextMenu::Create(drive, flags, &m), S_OK);
        return m;
    }

    // Who owns Explorer's Format and Eject items: "golxhook", "shell", or "" when the item is not there.
    static std::string OwnerOf(const shell32::CDriveContextMenu& m, UINT command) {
        const shell32::DriveMenuItem* item = m.FindCommand(command);
        return item ? item->owner : "";
    }

    // Lets started programs run to their end.
    void Settle() { Sleep(10); }

    // A message box as the user sees it: caption, text and icon number (4 information, 3 warning).
    struct Box {
        std::string caption;
        std::string text;
        std::string icon;
        HWND owner = nullptr;
    };
    // Chooses the item on a thread of its own, as Explorer's window does, and answers the boxes it shows.
    HRESULT InvokeAnswering(shell32::CDriveContextMenu& m, UINT id, HWND owner, std::vector<Box>* boxes) {
        // The job lives on this function's stack and the thread gets its address. That works
        // because the loop below does not end before the thread has finished. hr starts as E_FAIL,
        // so a result that was never stored does not pass for success.
        struct Job {
            shell32::CDriveContextMenu* menu;
            UINT id;
            HWND owner;
            HRESULT hr = E_FAIL;
        } job{&m, id, owner};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->hr = j->menu->Invoke(j->id, j->owner, nullptr);
                return 0;
            },
            &job, 0, nullptr);
        ui::Desktop d(t.system);
        // Invoke does not return while its message box is open, so waiting for the thread without
        // answering would hang. The 10 ms timeout turns the wait into a poll: look for boxes,
        // answer them, wait again.
        while (WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) {
            for (HWND box : d.MessageBoxes()) {
                // Everything is read before Answer closes the box. Control 0xFFFF holds the
                // message and control 20 the icon, whose text comes back in the form "#4".
                boxes->push_back({d.Title(box), d.State(d.Control(box, 0xFFFF)).text,
                                  d.State(d.Control(box, 20)).text, GetWindow(box, GW_OWNER)});
                d.Answer(box, IDOK);
            }
        }
        CloseHandle(thread);
        return job.hr;
    }

    win32::testing::TestSystem t;
    // Filled by the callbacks of the registered programs, so call Settle before reading it; a
    // start that returned S_OK may not have run its program yet.
    std::vector<std::string> started;
};

// ---------------------------------------------------------------- COM objects and counts

TEST(GolxhookCom, ClassFactoryAndObjectAnswerOnlyTheirInterfacesAndLeaveNothingBehind) {
    ShellWorld w(OsFlavour::WinXP);
    // A value other than null, so that the check for nullptr after the refused call proves the
    // call cleared the pointer itself.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(golxhook::DllGetClassObject(IID_IUnknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(golxhook::DllGetClassObject(golxhook::CLSID_ShellExtension, IID_IContextMenu, &p),
              E_NOINTERFACE);
    EXPECT_EQ(golxhook::ObjectCount(), 0);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(golxhook::DllGetClassObject(golxhook::CLSID_ShellExtension, IID_IClassFactory,
                                          reinterpret_cast<void**>(&factory)),
              S_OK);
    // A factory alone must hold the module: were it unloaded now, the next call through the
    // factory would run code that is gone.
    EXPECT_EQ(golxhook::DllCanUnloadNow(), S_FALSE);
    int notAnObject = 0;
    // The outer object is only an address of an int, so the factory has to refuse on seeing a
    // non-null pointer, without calling through it.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&notAnObject), IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);
    // The class is right but a handler has no IClassFactory. Any handler made for the request must
    // be gone again, which the count of 1 on the next line shows.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(golxhook::ObjectCount(), 1);  // only the factory

    // Every one of the ten drive strings can be the one that fails.
    for (int n : {0, 4, 9}) {
        // The argument is the number of allocations that still succeed: 0 fails the first string,
        // 4 one in the middle and 9 the tenth and last. The strings already allocated make these
        // different cleanup paths.
        golxhook::testing::FailDriveStringAllocationAfter(n);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, &p), E_OUTOFMEMORY) << n;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(golxhook::ObjectCount(), 1) << n;
    }
    golxhook::testing::FailDriveStringAllocationAfter(-1);

    IContextMenu* menu = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
    IShellExtInit* init = nullptr;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    ASSERT_EQ(menu->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identity: asking any interface of an object for IUnknown must give the same pointer. The
    // handler has more than one interface base, and this pins its IUnknown to the IShellExtInit
    // one.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(init));
    EXPECT_EQ(menu->QueryInterface(IID_IDataObject, &p), E_NOINTERFACE);
    // A result of 0 shows that the handler holds no reference to its factory. The module must
    // still stay loaded, now on account of the handler alone.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(golxhook::DllCanUnloadNow(), S_FALSE);
    unknown->Release();
    init->Release();
    // Three references were taken, by CreateInstance and two calls of QueryInterface, and this is
    // the last. A result above 0 would mean that a refused request had left a reference behind.
    EXPECT_EQ(menu->Release(), 0u);
    EXPECT_EQ(golxhook::ObjectCount(), 0);
    EXPECT_EQ(golxhook::DllCanUnloadNow(), S_OK);
    EXPECT_NE(w.t.system.DebugText().find("In DllGetClassObject\r\n"), std::string::npos);
}

TEST(GolxhookCom, ExplorerLoadsTheRegisteredModuleAndFreesItWhenTheMenuCloses) {
    ShellWorld w(OsFlavour::WinXP);
    {
        auto m = w.Menu('E');
        EXPECT_NE(GetModuleHandleA(golxhook::kModuleFileName), nullptr);
        // Just the handler is counted: the factory that made it has already been released while
        // the menu is still open.
        EXPECT_EQ(golxhook::ObjectCount(), 1);
    }
    EXPECT_EQ(golxhook::ObjectCount(), 0);
    EXPECT_EQ(GetModuleHandleA(golxhook::kModuleFileName), nullptr);
    // The handler reads shell32's own menu to find the items, so this also catches a load of
    // shell32 that was never matched by a free.
    EXPECT_EQ(GetModuleHandleA("shell32.dll"), nullptr);
}

// ---------------------------------------------------------------- which items are taken over

TEST(GolxhookMenu, TakesOverFormatEverywhereAndEjectOnlyOnWindows95And98) {
    struct Case {
        OsFlavour os;
        const char* finder;
        const char* eject;
    };
    // Each flavour family has its own finder: the drive list on Windows 95 and 98, ASPI on Windows
    // Me, and the NT way on Windows 2000 and XP.
    const Case cases[] = {
        {OsFlavour::Win95, "setup", "golxhook"}, {OsFlavour::Win98, "setup", "golxhook"},
        {OsFlavour::WinMe, "aspi", "shell"},     {OsFlavour::Win2000, "nt", "shell"},
        {OsFlavour::WinXP, "nt", "shell"},
    };
    for (const auto& c : cases) {
        ShellWorld w(c.os);
        auto m = w.Menu('E');
        SCOPED_TRACE(win32::OsName(c.os));
        EXPECT_EQ(ShellWorld::OwnerOf(*m, shell32::IDC_DRIVE_FORMAT), "golxhook");
        EXPECT_EQ(ShellWorld::OwnerOf(*m, shell32::IDC_DRIVE_EJECT), c.eject);
        // Compares the whole log, so building one menu must ask exactly one finder, once. Asking a
        // second finder as a fallback would fail here too.
        EXPECT_EQ(gPlanted.calls, std::vector<std::string>{c.finder});
        // The taken-over items keep their place and Explorer's text.
        const auto* format = m->FindCommand(shell32::IDC_DRIVE_FORMAT);
        EXPECT_EQ(format->text, "F&ormat...");
        EXPECT_EQ(format->helpText, "Formats the selected drive.");
        // An id in the handlers' range proves that choosing the item reaches the handler; an
        // unchanged Explorer id would still run Explorer's own command.
        EXPECT_GE(format->id, shell32::kFirstHandlerCommand);
    }
}

TEST(GolxhookMenu, OtherDrivesKeepExplorersItems) {
    // Windows 98 is the strictest choice here, since both Format and Eject would be taken over if
    // the drive were mistaken for the player's.
    ShellWorld w(OsFlavour::Win98);
    for (char drive : {'C', 'F'}) {
        auto m = w.Menu(drive);
        for (const auto& item : m->Items()) EXPECT_EQ(item.owner, "shell") << drive << " " << item.text;
    }
    // The same handler object asked for a menu without a player answers 0.
    IContextMenu* handler = w.NewHandler({"F:\\"});
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
    // S_OK carries the count 0, which tells the caller that none of the ids from 100 to 200 were
    // used. The item must also keep its id 8.
    EXPECT_EQ(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL), S_OK);
    EXPECT_EQ(GetMenuItemID(menu, 0), 8u);
    DestroyMenu(menu);
    handler->Release();
}

TEST(GolxhookMenu, OnlyASelectionOfExactlyOneDriveCounts) {
    ShellWorld w(OsFlavour::Win98);
    struct Case {
        std::vector<std::string> selection;
        UINT expected;
    };
    // The expected number is what HRESULT_CODE gives: 2 when both items are taken over on Windows
    // 98, and 0 when none is. A file on the player's drive does not count as the drive, nor do two
    // drives.
    const Case cases[] = {
        {{"E:\\"}, 2}, {{"e:\\"}, 2},  // letters compare without case
        {{"E:"}, 2},   {{"E:\\music.mp3"}, 0}, {{"E:\\", "F:\\"}, 0}, {{}, 0},
    };
    for (const auto& c : cases) {
        IContextMenu* handler = w.NewHandler(c.selection);
        HMENU menu = CreatePopupMenu();
        AppendMenuA(menu, MF_STRING, 10, "E&ject");
        AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
        EXPECT_EQ(HRESULT_CODE(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL)), c.expected)
            << (c.selection.empty() ? "(none)" : c.selection[0]) << " of " << c.selection.size();
        DestroyMenu(menu);
        handler->Release();
    }
    // Initialize forgets the drive of an earlier selection.
    IContextMenu* handler = w.NewHandler({"E:\\"});
    // Initialises the same object a second time, now with two files. If the drive E: from the
    // first call were kept, the Format item below would still be taken over and the result would
    // not be S_OK.
    IShellExtInit* init = nullptr;
    handler->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init));
    IDataObject* other = shell32::CreateHDropDataObject({"E:\\a", "E:\\b"});
    init->Initialize(nullptr, other, nullptr);
    other->Release();
    init->Release();
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
    EXPECT_EQ(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL), S_OK);
    DestroyMenu(menu);
    handler->Release();
}

TEST(GolxhookMenu, TheFlagsDecideWhetherAnythingIsTakenOver) {
    ShellWorld w(OsFlavour::WinXP);
    struct Case {
        UINT flags;
        bool takes;
    };
    // CMF_NOVERBS alone keeps the handler out, but together with CMF_EXPLORE it does not.
    // CMF_DEFAULTONLY keeps it out in both cases, so the two flags cannot share one test in the
    // handler.
    const Case cases[] = {
        {CMF_NORMAL, true},       {CMF_EXPLORE, true},
        {CMF_VERBSONLY, true},    {CMF_CANRENAME, true},
        {CMF_DEFAULTONLY, false}, {CMF_DEFAULTONLY | CMF_EXPLORE, false},
        {CMF_NOVERBS, false},     {CMF_NOVERBS | CMF_EXPLORE, true},
    };
    for (const auto& c : cases) {
        auto m = w.Menu('E', c.flags);
        EXPECT_EQ(ShellWorld::OwnerOf(*m, shell32::IDC_DRIVE_FORMAT), c.takes ? "golxhook" : "shell")
            << c.flags;
    }
}

TEST(GolxhookMenu, AnotherLanguageKeepsExplorersTexts) {
    ShellWorld w(OsFlavour::Win98, /*german=*/true);
    auto m = w.Menu('E');
    const auto* format = m->FindCommand(shell32::IDC_DRIVE_FORMAT);
    const auto* eject = m->FindCommand(shell32::IDC_DRIVE_EJECT);
    ASSERT_TRUE(format && eject);
    // The German text shows that items are not recognised by fixed English captions; the captions
    // stay Explorer's, while the help text checked below is the handler's own and stays English.
    EXPECT_EQ(format->text, "&Formatieren...");
    EXPECT_EQ(eject->text, "Aus&werfen");
    EXPECT_EQ(format->owner, "golxhook");
    EXPECT_EQ(eject->owner, "golxhook");
    EXPECT_EQ(eject->helpText, "Makes sure the drive can be safely removed.");
}

TEST(GolxhookMenu, WithoutShell32sMenuNothingIsTakenOver) {
    ShellWorld w(OsFlavour::Win98);
    // Registered under the same file name after the constructor installed the full shell32, and
    // before the menu is built, so the handler finds a module without the menu resource. It must
    // log this and leave the items alone.
    win32::ModuleImage empty;
    empty.fileName = "shell32.dll";
    win32::RegisterModule(w.t.system, empty);
    auto m = w.Menu('E');
    EXPECT_EQ(ShellWorld::OwnerOf(*m, shell32::IDC_DRIVE_FORMAT), "shell");
    EXPECT_NE(w.t.system.DebugText().find("Could not load menu.\n"), std::string::npos);
}

TEST(GolxhookMenu, TheCommonLayersFindersRecogniseNoPlayerOnAMachineWithoutOne) {
    // One flavour for each of the three finders, so that every real one is asked about a machine
    // with no player.
    for (OsFlavour os : {OsFlavour::WinXP, OsFlavour::WinMe, OsFlavour::Win98}) {
        ShellWorld w(os);
        // Has to come after the ShellWorld, whose constructor plants its own services.
        golxhook::Services() = golxhook::CommonLayerServices();
        auto m = w.Menu('E');
        EXPECT_EQ(ShellWorld::OwnerOf(*m, shell32::IDC_DRIVE_FORMAT), "shell") << win32::OsName(os);
    }
}

// ---------------------------------------------------------------- the actions

TEST(GolxhookFormat, StartsTheFlavoursFormatterByItsQuotedPathWithTheDrive) {
    struct Case {
        OsFlavour os;
        const char* program;
    };
    const Case cases[] = {
        {OsFlavour::WinXP, "KvUsbMscFormat.exe"},
        {OsFlavour::WinMe, "KvUsbMscFormat.exe"},
        {OsFlavour::Win98, "KvMp3Format.exe"},
    };
    for (const auto& c : cases) {
        ShellWorld w(c.os);
        auto m = w.Menu('E');
        // Counted after the menu is built, so that handles opened for the menu itself do not blur
        // what Invoke leaves open.
        size_t handles = w.t.process->Handles().Count();
        EXPECT_EQ(m->Invoke(m->FindCommand(shell32::IDC_DRIVE_FORMAT)->id, nullptr, nullptr), S_OK);
        // Neither the process nor the thread handle is kept.
        EXPECT_EQ(w.t.process->Handles().Count(), handles);
        w.Settle();
        std::string lower = win32::ToLower(c.program);
        ASSERT_EQ(w.started.size(), 1u) << win32::OsName(c.os);
        // For Windows 98 the entry reads: KvMp3Format.exe|"C:\Program Files\Vantrel\VRZ-OLA
        // 440\kvmp3format.exe" E:|E:. The file name is in lower case in the command line, hence
        // ToLower; the drive stands outside the quotes and without a backslash.
        EXPECT_EQ(w.started[0], std::string(c.program) + "|\"" + kInstall + "\\" + lower + "\" E:|E:");
    }
}

TEST(GolxhookFormat, ALowerCaseSelectionGivesTheFormatterTheDriveAsExplorerSpellsIt) {
    ShellWorld w(OsFlavour::WinXP);
    IContextMenu* handler = w.NewHandler({"e:\\"});
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
    ASSERT_EQ(HRESULT_CODE(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL)), 1);
    CMINVOKECOMMANDINFO info = {sizeof info};
    // The verb is the offset from the first id given to QueryContextMenu, not the id: item 100 is
    // asked for as 0.
    info.lpVerb = MAKEINTRESOURCEA(0);
    EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
    w.Settle();
    ASSERT_EQ(w.started.size(), 1u);
    // Cuts from the last bar, leaving just the arguments, so the check does not depend on the
    // install path.
    EXPECT_EQ(w.started[0].substr(w.started[0].rfind('|')), "|E:");
    DestroyMenu(menu);
    handler->Release();
}

TEST(GolxhookFormat, FailuresAreReportedAndAMissingFolderTakesNothingOver) {
    ShellWorld w(OsFlavour::WinXP);
    auto m = w.Menu('E');
    // The file goes after the menu was built, so the item is already taken over and the failure
    // has to come back from Invoke.
    std::filesystem::remove(w.t.folder / "c" / "Program Files" / "Vantrel" / "VRZ-OLA 440" /
                            "KvUsbMscFormat.exe");
    EXPECT_EQ(m->Invoke(m->FindCommand(shell32::IDC_DRIVE_FORMAT)->id, nullptr, nullptr),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    w.Settle();
    EXPECT_TRUE(w.started.empty());  // and the planted C:\Program.exe never ran

    // An empty folder gives no full path to start, and a quote inside it would end the quoted path
    // too early. The new menu shows that such a folder is refused when the menu is built, before
    // anything can be chosen.
    for (const char* folder : {"", "C:\\Vantrel\"x"}) {
        w.SetInstallFolder(folder);
        auto again = w.Menu('E');
        EXPECT_EQ(ShellWorld::OwnerOf(*again, shell32::IDC_DRIVE_FORMAT), "shell") << folder;
    }
}

TEST(GolxhookEject, ReleasesTheVolumeAndSaysWhetherItIsSafe) {
    struct Case {
        OsFlavour os;
        BOOL released;
        const char* call;
        const char* text;
        const char* icon;
    };
    const Case cases[] = {
        {OsFlavour::Win98, TRUE, "eject9x E release", "It is safe to eject the media.", "#4"},
        {OsFlavour::Win95, FALSE, "eject9x E release",
         "The media is busy, close all windows that use the media\nor wait for the transfer to complete.",
         "#3"},
    };
    for (const auto& c : cases) {
        ShellWorld w(c.os);
        // Set after the ShellWorld, which resets gPlanted, and before Invoke, which makes the
        // release call.
        gPlanted.releaseResult = c.released;
        auto m = w.Menu('E');
        // Drops the finder call made while the menu was built, so that the comparison below sees
        // only what choosing Eject does.
        gPlanted.calls.clear();
        std::vector<ShellWorld::Box> boxes;
        // S_OK is expected for the busy volume too: the user learns of it from the warning box,
        // and the caller gets no error.
        EXPECT_EQ(w.InvokeAnswering(*m, m->FindCommand(shell32::IDC_DRIVE_EJECT)->id, nullptr, &boxes), S_OK);
        EXPECT_EQ(gPlanted.calls, std::vector<std::string>{c.call});
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, "VRZ-OLA 440 Media Eject");
        EXPECT_EQ(boxes[0].icon, c.icon);
    }
}

TEST(GolxhookEject, BuiltInTextsStandInForAMissingStringTable) {
    ShellWorld w(OsFlavour::Win98);
    win32::ModuleImage bare = golxhook::ModuleImage(kInstall);
    // Replaces the registered module by one without strings before the menu loads it. The built-in
    // message differs from the one in the table, so the text in the box shows which source was
    // used.
    bare.resources.strings.clear();
    win32::RegisterModule(w.t.system, bare);
    gPlanted.releaseResult = FALSE;
    auto m = w.Menu('E');
    EXPECT_EQ(m->FindCommand(shell32::IDC_DRIVE_FORMAT)->helpText, "Formats the selected drive.");
    std::vector<ShellWorld::Box> boxes;
    w.InvokeAnswering(*m, m->FindCommand(shell32::IDC_DRIVE_EJECT)->id, nullptr, &boxes);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "The smartmedia is busy, wait!");
    EXPECT_EQ(boxes[0].caption, "Golx");
}

// ---------------------------------------------------------------- InvokeCommand and GetCommandString

TEST(GolxhookCommands, InvokeRefusesStringVerbsAndOffsetsWithoutAnAction) {
    ShellWorld w(OsFlavour::WinXP);
    IContextMenu* handler = w.NewHandler({"E:\\"});
    CMINVOKECOMMANDINFO info = {sizeof info};
    info.lpVerb = MAKEINTRESOURCEA(0);
    // The object knows its drive but has no item yet, so even offset 0 has no action before
    // QueryContextMenu has run.
    EXPECT_EQ(handler->InvokeCommand(&info), E_INVALIDARG);  // no menu built yet
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
    AppendMenuA(menu, MF_STRING, 10, "E&ject");
    EXPECT_EQ(HRESULT_CODE(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL)), 1);
    // A string verb is a real pointer where an offset is a small number in the same field, so it
    // must be recognised before it is used as an index.
    info.lpVerb = "format";
    EXPECT_EQ(handler->InvokeCommand(&info), E_INVALIDARG);
    // On Windows XP the menu does contain Eject, but only Format is taken over. Offset 1 is
    // therefore just past the last valid one.
    info.lpVerb = MAKEINTRESOURCEA(1);
    EXPECT_EQ(handler->InvokeCommand(&info), E_INVALIDARG);
    EXPECT_EQ(handler->InvokeCommand(nullptr), E_INVALIDARG);
    w.Settle();
    EXPECT_TRUE(w.started.empty());
    DestroyMenu(menu);
    handler->Release();
}

TEST(GolxhookCommands, HelpTextFollowsTheRequestsWidthAndLength) {
    for (OsFlavour os : {OsFlavour::WinXP, OsFlavour::Win98}) {
        ShellWorld w(os);
        IContextMenu* handler = w.NewHandler({"E:\\"});
        HMENU menu = CreatePopupMenu();
        AppendMenuA(menu, MF_STRING, 8, "F&ormat...");
        ASSERT_EQ(HRESULT_CODE(handler->QueryContextMenu(menu, 0, 100, 200, CMF_NORMAL)), 1);

        struct Case {
            UINT type;
            UINT cchMax;
            HRESULT expected;
            const char* text;  // what arrives, narrowed
        };
        // The limit counts characters including the terminating zero: 8 leaves room for the seven
        // letters of "Formats". The wide request with the same limit may fill 16 bytes.
        const Case cases[] = {
            {GCS_HELPTEXTA, 64, S_OK, "Formats the selected drive."},
            {GCS_HELPTEXTA, 8, S_OK, "Formats"},
            {GCS_HELPTEXTW, 64, S_OK, "Formats the selected drive."},
            {GCS_HELPTEXTW, 8, S_OK, "Formats"},
            {GCS_VERBA, 64, E_NOTIMPL, ""},
            {GCS_VERBW, 64, E_NOTIMPL, ""},
            {GCS_VALIDATEA, 64, E_NOTIMPL, ""},
            {GCS_HELPTEXTA, 0, E_INVALIDARG, ""},
        };
        for (const auto& c : cases) {
            // Guard bytes after what the request allows must stay untouched.
            std::vector<unsigned char> buffer(256, 0xCC);
            HRESULT hr = handler->GetCommandString(0, c.type, nullptr, reinterpret_cast<CHAR*>(buffer.data()),
                                                   c.cchMax);
            EXPECT_EQ(hr, c.expected) << c.type << "/" << c.cchMax;
            size_t width = (c.type & GCS_UNICODE) ? 2 : 1;
            // A refused request may not write a single byte. For a wide request of 64 characters
            // the first 128 bytes are free to change and the rest must still be 0xCC.
            size_t allowed = c.expected == S_OK ? c.cchMax * width : 0;
            for (size_t i = allowed; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], 0xCC) << c.type << " byte " << i;
            if (c.expected != S_OK) continue;
            std::string got;
            // Reads the first byte of each character, which is enough because the texts are plain
            // ASCII and wide characters are stored low byte first.
            for (size_t i = 0; buffer[i * width] != 0; ++i) got += static_cast<char>(buffer[i * width]);
            EXPECT_EQ(got, c.text) << c.type << "/" << c.cchMax;
        }
        char text[64];
        EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTA, nullptr, nullptr, 64), E_INVALIDARG);
        // One item was taken over, so offset 1 has no help text, though buffer and length are
        // valid.
        EXPECT_EQ(handler->GetCommandString(1, GCS_HELPTEXTA, nullptr, text, 64), E_INVALIDARG);
        DestroyMenu(menu);
        handler->Release();
    }
}

}  // namespace
