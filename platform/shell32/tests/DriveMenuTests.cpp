/*
 * Checks the context menu Explorer shows for a drive, both its own items and those added by shell
 * extensions. DriveMenuHost sets up a machine with two drives and a module of handlers, and
 * AddHandler writes the registry keys that lead from the Drive class to them. Creating a
 * CDriveContextMenu then loads each handler, initialises it with the drive's data object, lets it
 * add items and asks for their help text. The handlers write each step to gCalls, so the tests can
 * compare the exact order and arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DriveMenu.h"
#include "FileSystem.h"
#include "Module.h"
#include "TestSystem.h"

namespace {

using win32::OsFlavour;

// A handler that adds one item of its own at the index it is given and notes how it was called.
struct Calls {
    std::vector<std::string> log;
};
Calls gCalls;

// Both bases derive from IUnknown, so the object contains two IUnknown parts; one set of AddRef
// and Release overrides serves both with a single count.
class CAddOne final : public IContextMenu, public IShellExtInit {
  public:
    explicit CAddOne(const char* text) : text_(text) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // A plain cast to IUnknown would be ambiguous, so it is answered through IShellExtInit. It
        // has to be the same base each time, because COM compares IUnknown pointers to tell
        // whether two interfaces belong to one object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit)) {
            *ppv = static_cast<IShellExtInit*>(this);
        } else if (IsEqualIID(riid, IID_IContextMenu)) {
            *ppv = static_cast<IContextMenu*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Initialize(LPCITEMIDLIST, IDataObject* data, HKEY) override {
        FORMATETC f = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m = {};
        // The medium holds something to release only if GetData succeeded.
        if (SUCCEEDED(data->GetData(&f, &m))) {
            char path[MAX_PATH];
            DragQueryFileA(m.hGlobal, 0, path, MAX_PATH);
            gCalls.log.push_back(std::string("init ") + path);
            ReleaseStgMedium(&m);
        }
        return S_OK;
    }
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT flags) override {
        // The numbers are the insert position, the first command id and the flags, as in "Play
        // query 4 4096 4".
        gCalls.log.push_back(text_ + " query " + std::to_string(index) + " " + std::to_string(first) + " " +
                             std::to_string(flags));
        // Inserting by position pushes down what was there, so a later handler given the same
        // index ends up above this one.
        InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING, first, text_.c_str());
        // The code reports one command id used, so the next handler's range can begin one higher:
        // 4097 after 4096.
        return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 1);
    }
    STDMETHODIMP InvokeCommand(LPCMINVOKECOMMANDINFO info) override {
        // lpVerb carries an offset from the handler's own first id, not the menu id, so this
        // handler's single item is 0.
        gCalls.log.push_back(text_ + " invoke " + std::to_string(LOWORD(info->lpVerb)));
        return S_OK;
    }
    STDMETHODIMP GetCommandString(UINT_PTR, UINT type, UINT*, CHAR* buffer, UINT cch) override {
        gCalls.log.push_back(text_ + " help " + std::to_string(type));
        std::string help = "about " + text_;
        // For the wide kind the CHAR pointer really addresses WCHARs, and cch counts characters,
        // not bytes.
        if (type == GCS_HELPTEXTW) {
            auto* w = reinterpret_cast<WCHAR*>(buffer);
            size_t i = 0;
            // Stops at cch - 1 characters so that the terminator still fits.
            for (; i < help.size() && i + 1 < cch; ++i) w[i] = static_cast<WCHAR>(help[i]);
            w[i] = 0;
        } else {
            std::snprintf(buffer, cch, "%s", help.c_str());
        }
        return S_OK;
    }
    ~CAddOne() = default;

  private:
    std::string text_;
    ULONG refs_ = 0;
};

const CLSID kPlay = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
const CLSID kScan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

class CFactory final : public IClassFactory {
  public:
    explicit CFactory(const char* text) : text_(text) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* o = new CAddOne(text_);
        HRESULT hr = o->QueryInterface(riid, ppv);
        // The refused object has no reference yet, so it is deleted directly instead of released.
        if (FAILED(hr)) delete o;
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    ~CFactory() = default;

  private:
    const char* text_;
    ULONG refs_ = 0;
};

HRESULT STDAPICALLTYPE HandlersGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    auto* f = new CFactory(IsEqualCLSID(clsid, kPlay) ? "Play" : "Scan");
    // Needs no failure path, since this factory's QueryInterface accepts each interface id.
    return f->QueryInterface(riid, ppv);
}

// A failed ASSERT_EQ leaves only this function; the calling test records the failure and goes on.
void SetDefault(const std::string& path, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

std::string Text(REFCLSID c) {
    OLECHAR w[39];
    // 39 is exactly the 38 characters of the text form and the terminator; a smaller buffer would
    // get nothing.
    StringFromGUID2(c, w, 39);
    std::string s;
    for (int i = 0; w[i]; ++i) s += static_cast<char>(w[i]);
    return s;
}

// A plain class rather than a fixture, so that a test can build a new machine with another flavour
// on each pass of a loop.
class DriveMenuHost {
  public:
    explicit DriveMenuHost(OsFlavour os) : t(os) {
        // The log is global, so entries from the previous machine have to go first.
        gCalls = {};
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
        win32::HostFolderDrive::Options removable;
        // Makes E a removable drive, which is what brings the Eject item into its menu; C keeps
        // the default type.
        removable.driveType = DRIVE_REMOVABLE;
        t.system.MountDrive('E', std::make_shared<win32::HostFolderDrive>(t.folder / "e", removable));
        win32::ModuleImage image;
        image.fileName = "handlers.dll";
        image.exports["DllGetClassObject"] = win32::ExportOf(&HandlersGetClassObject);
        win32::RegisterModule(t.system, image);
        shell32::InstallShell32Module(t.system);
    }
    // Two keys are needed: one leads from the class to its module, the other lists the handler for
    // drives and holds the class id as text. classText is not checked here, so a test can register
    // a malformed one.
    void AddHandler(const std::string& name, const std::string& classText) {
        SetDefault("CLSID\\" + classText + "\\InProcServer32", "handlers.dll");
        SetDefault("Drive\\shellex\\ContextMenuHandlers\\" + name, classText);
    }
    std::vector<std::string> Texts(const shell32::CDriveContextMenu& m) {
        std::vector<std::string> texts;
        // Separators are written as "-", so one list of strings shows both the items and their
        // grouping.
        for (auto& i : m.Items()) texts.push_back(i.separator ? "-" : i.text);
        return texts;
    }
    win32::testing::TestSystem t;
};

TEST(DriveMenu, ExplorersItemsFollowTheFlavourAndTheDriveType) {
    using V = std::vector<std::string>;
    struct Case {
        OsFlavour os;
        char drive;
        V texts;
    };
    // The two E cases differ in more than wording: WinXP has sharing and renaming and puts Format
    // before Eject, while Win98 puts Eject first. The C case is the Win98 menu without Eject.
    const Case cases[] = {
        {OsFlavour::WinXP, 'E',
         V{"&Open", "E&xplore", "S&earch...", "-", "S&haring...", "-", "F&ormat...", "E&ject", "-", "&Copy",
           "-", "Create &Shortcut", "Rena&me", "-", "P&roperties"}},
        {OsFlavour::Win98, 'E',
         V{"&Open", "E&xplore", "S&earch...", "-", "E&ject", "F&ormat...", "-", "&Copy", "-",
           "Create &Shortcut", "-", "P&roperties"}},
        {OsFlavour::Win98, 'C',
         V{"&Open", "E&xplore", "S&earch...", "-", "F&ormat...", "-", "&Copy", "-", "Create &Shortcut", "-",
           "P&roperties"}},
    };
    for (const auto& c : cases) {
        DriveMenuHost h(c.os);
        std::unique_ptr<shell32::CDriveContextMenu> m;
        ASSERT_EQ(shell32::CDriveContextMenu::Create(c.drive, CMF_NORMAL, &m), S_OK);
        EXPECT_EQ(h.Texts(*m), c.texts) << win32::OsName(c.os) << " " << c.drive;
        // No drive Q is mounted. m still holds the menu from the call above, so the null check
        // below shows that a failed Create clears it.
        EXPECT_EQ(shell32::CDriveContextMenu::Create('Q', CMF_NORMAL, &m),
                  HRESULT_FROM_WIN32(ERROR_INVALID_DRIVE));
        EXPECT_EQ(m, nullptr);
    }
}

TEST(DriveMenu, EachHandlerGetsItsOwnCommandRangeAndIsAskedAsExplorerAsks) {
    for (OsFlavour os : {OsFlavour::WinXP, OsFlavour::Win98}) {
        DriveMenuHost h(os);
        h.AddHandler("Play", Text(kPlay));
        h.AddHandler("Scan", Text(kScan));
        // A handler with a malformed class id must be reported without keeping the others out of
        // the menu.
        h.AddHandler("Broken", "not a class");
        std::unique_ptr<shell32::CDriveContextMenu> m;
        ASSERT_EQ(shell32::CDriveContextMenu::Create('e', CMF_EXPLORE, &m), S_OK);
        // WinXP asks for the wide help text, kind 5, and Win98 for the ANSI one, kind 1.
        std::string help = std::to_string(os == OsFlavour::WinXP ? GCS_HELPTEXTW : GCS_HELPTEXTA);
        // Both handlers get index 4 and flags 4, which is CMF_EXPLORE. Play starts at id 4096 and
        // reports one id used, so Scan starts at 4097. Help is asked only after both have added
        // their items, and in menu order from the top.
        EXPECT_EQ(gCalls.log, (std::vector<std::string>{"init E:\\", "Play query 4 4096 4", "init E:\\",
                                                        "Scan query 4 4097 4", "Scan help " + help,
                                                        "Play help " + help}));  // Scan went in above Play
        ASSERT_EQ(m->HandlerErrors().size(), 1u);
        EXPECT_EQ(m->HandlerErrors()[0], "Broken: not a class id");

        // The stated return type is needed because one path returns an item's address and the
        // other nullptr.
        auto find = [&](const std::string& text) -> const shell32::DriveMenuItem* {
            for (auto& i : m->Items()) {
                if (i.text == text) return &i;
            }
            return nullptr;
        };
        ASSERT_TRUE(find("Play") && find("Scan"));
        EXPECT_EQ(find("Play")->owner, "Play");
        EXPECT_EQ(find("Play")->helpText, "about Play");
        EXPECT_EQ(find("Scan")->id, shell32::kFirstHandlerCommand + 1);
        EXPECT_EQ(find("F&ormat...")->owner, "shell");
        EXPECT_EQ(find("F&ormat...")->shellCommand, static_cast<UINT>(shell32::IDC_DRIVE_FORMAT));

        // Drops the entries made while the menu was built, so that only the invocation remains to
        // compare.
        gCalls.log.clear();
        shell32::ShellCommand own;
        EXPECT_EQ(m->Invoke(find("Scan")->id, nullptr, &own), S_OK);
        // Menu id 4097 is the first of Scan's own range, so the handler receives offset 0.
        EXPECT_EQ(gCalls.log, std::vector<std::string>{"Scan invoke 0"});
        // A handler's command leaves own empty; a command of the shell itself is passed back
        // through it with the drive, as the next call shows.
        EXPECT_EQ(own.id, 0u);
        EXPECT_EQ(m->Invoke(shell32::IDC_DRIVE_FORMAT, nullptr, &own), S_OK);
        EXPECT_EQ(own.id, static_cast<UINT>(shell32::IDC_DRIVE_FORMAT));
        EXPECT_EQ(own.drive, 'E');
        // 0x6000 is 24576, above the ids 4096 and 4097 given to the handlers here, so it belongs
        // to nobody.
        EXPECT_EQ(m->Invoke(0x6000, nullptr, &own), E_INVALIDARG);
    }
}

}  // namespace
