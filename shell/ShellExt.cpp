// CShellExtClassFactory and CShellExt: the drive context menu handler.
#include "ShellExt.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "InstallParams.h"
#include "PlatformTests.h"

namespace golxhook {

namespace {

// Negative never fails. A positive count drops by one per allocation, and once at zero every
// further allocation fails until it is set again.
int gAllocationsBeforeFailure = -1;

// Three characters hold a letter, a colon and the terminator.
char* AllocateDriveString() {
    if (gAllocationsBeforeFailure == 0) return nullptr;
    if (gAllocationsBeforeFailure > 0) --gAllocationsBeforeFailure;
    return new (std::nothrow) char[3];
}

// The module's string, or the built-in text when the table cannot give it.
void LoadText(UINT id, const char* fallback, char* buffer, int size) {
    // Asks for the DLL by name because a null module would mean the program that loaded it, whose
    // string table is a different one.
    HINSTANCE self = GetModuleHandleA(kModuleFileName);
    if (!self || LoadStringA(self, id, buffer, size) <= 0) {
        std::snprintf(buffer, static_cast<size_t>(size), "%s", fallback);
    }
}

// The cast matters because toupper is undefined for negative values, which a plain char above 0x7F
// may be.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// "E:" or "E:\": a drive, not a folder or file on one.
bool IsDriveRoot(const char* path) {
    // The tests run left to right and stop at the first mismatch, so path[3] is read only after a
    // backslash and a short string is not read past its end.
    return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == 0 || (path[2] == '\\' && path[3] == 0));
}

}  // namespace

namespace testing {
void FailDriveStringAllocationAfter(int n) { gAllocationsBeforeFailure = n; }
}  // namespace testing

// ---------------------------------------------------------------- class factory

CShellExtClassFactory::CShellExtClassFactory() {
    Trace("CShellExtClassFactory::CShellExtClassFactory()\r\n");
    ModuleAddRef();
}

CShellExtClassFactory::~CShellExtClassFactory() { ModuleRelease(); }

STDMETHODIMP CShellExtClassFactory::QueryInterface(REFIID riid, void** ppv) {
    Trace("CShellExtClassFactory::QueryInterface()\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CShellExtClassFactory::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) CShellExtClassFactory::Release() {
    // The result is kept in a local because m_cRef is gone once the object has deleted itself.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CShellExtClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    Trace("CShellExtClassFactory::CreateInstance()\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    auto* ext = new (std::nothrow) CShellExt;
    if (!ext) return E_OUTOFMEMORY;
    // Must come before the object is handed out: IsPlayerDrive reads the first character of every
    // slot without a null check. On failure the destructor frees the strings that were made.
    if (!ext->AllocateDriveStrings()) {
        delete ext;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = ext->QueryInterface(riid, ppv);
    // The count is still zero after a refused interface, so nobody else holds the object.
    if (FAILED(hr)) delete ext;
    return hr;
}

STDMETHODIMP CShellExtClassFactory::LockServer(BOOL) { return S_OK; }

// ---------------------------------------------------------------- the handler object

CShellExt::CShellExt() {
    Trace("CShellExt::CShellExt()\r\n");
    ModuleAddRef();
}

CShellExt::~CShellExt() {
    // Slots start as null and delete[] accepts null, so a half-filled array from a failed
    // AllocateDriveStrings is handled too.
    for (char*& s : m_driveStrings) {
        delete[] s;
        s = nullptr;
    }
    if (m_dataObject) m_dataObject->Release();
    ModuleRelease();
}

bool CShellExt::AllocateDriveStrings() {
    for (char*& s : m_driveStrings) {
        s = AllocateDriveString();
        if (!s) return false;
        // The question mark marks an empty slot; IsPlayerDrive skips such slots. Three bytes
        // include the terminator.
        std::memcpy(s, "?:", 3);
    }
    return true;
}

STDMETHODIMP CShellExt::QueryInterface(REFIID riid, void** ppv) {
    Trace("CShellExt::QueryInterface()\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both base interfaces contain an IUnknown. COM compares that pointer to identify objects, so
    // it must be the same base on every request.
    if (IsEqualIID(riid, IID_IShellExtInit) || IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IShellExtInit*>(this);
    } else if (IsEqualIID(riid, IID_IContextMenu)) {
        *ppv = static_cast<IContextMenu*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CShellExt::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CShellExt::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Records the drive the menu is for. It returns S_OK even when the selection does not suit; the
// letter then stays 0 and QueryContextMenu adds nothing.
STDMETHODIMP CShellExt::Initialize(LPCITEMIDLIST, IDataObject* pdtobj, HKEY) {
    Trace("CShellExt::Initialize()\r\n");
    // What an earlier selection said no longer counts.
    m_driveLetter = 0;
    m_actionCount = 0;
    if (m_dataObject) {
        m_dataObject->Release();
        m_dataObject = nullptr;
    }
    if (!pdtobj) return S_OK;
    m_dataObject = pdtobj;
    // The reference is held until the next Initialize or the destructor.
    m_dataObject->AddRef();

    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    // No medium was delivered on failure, so there is none to release.
    if (FAILED(m_dataObject->GetData(&format, &medium))) return S_OK;
    if (medium.tymed == TYMED_HGLOBAL) {
        auto drop = static_cast<HDROP>(medium.hGlobal);
        // Only a selection of exactly one drive is taken over.
        if (DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
            char path[MAX_PATH] = {};
            // The letter goes on the formatter's command line as Explorer spells drives.
            if (DragQueryFileA(drop, 0, path, MAX_PATH) > 0 && IsDriveRoot(path))
                m_driveLetter = Upper(path[0]);
        }
    }
    // Frees the drop data, so the path must be read before this.
    ReleaseStgMedium(&medium);
    // An empty folder makes InstallFolderUsable false, which disables Format but leaves Eject
    // possible.
    if (!ReadInstallFolder(m_installFolder, sizeof m_installFolder)) m_installFolder[0] = 0;
    return S_OK;
}

// Windows 95 and 98 list the player drives into the slots and the letter is looked up there; NT
// and ME ask the mass-storage finder about the one letter.
bool CShellExt::IsPlayerDrive() {
    PlayerServices& services = Services();
    if (!IsWindowsNT() && !IsWindowsMe()) {
        services.findPlayerDrivesBySetup(m_driveStrings, m_mediaNumbers, m_deviceNumbers,
                                         kPlayerDriveSlotCount);
        for (char* s : m_driveStrings) {
            if (s[0] != '?' && Upper(s[0]) == Upper(m_driveLetter)) return true;
        }
        return false;
    }
    return services.isScsiPlayerDrive(m_driveLetter, IsWindowsMe() ? TRUE : FALSE) != FALSE;
}

// The formatter's path is quoted on its command line, so the folder must be there and hold no quote.
bool CShellExt::InstallFolderUsable() const {
    return m_installFolder[0] != 0 && std::strchr(m_installFolder, '"') == nullptr;
}

// Replaces the shell's own Format and Eject items with items of the same text under this handler's
// ids. The shell then sends those commands to InvokeCommand as offsets from idCmdFirst. The return
// value tells it how many ids were used.
STDMETHODIMP CShellExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                         UINT uFlags) {
    Trace("CShellExt::QueryContextMenu()\r\n");
    // The command offsets of an earlier menu mean nothing in this one.
    m_actionCount = 0;
    if (!m_driveLetter || !IsPlayerDrive()) return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);

    // CMF_DEFAULTONLY rules a takeover out. Otherwise the low four flag bits must all be zero, or
    // the verbs-only or explore flag must be set.
    bool takeOver = !(uFlags & CMF_DEFAULTONLY) &&
                    ((uFlags & 0xF) == CMF_NORMAL || (uFlags & (CMF_VERBSONLY | CMF_EXPLORE)) != 0);

    char formatText[64] = {};
    char ejectText[64] = {};
    // The captions come from shell32 itself, so matching does not depend on texts fixed in one
    // language. They are copied into the local buffers, so menu and library can be released before
    // the search.
    HMODULE shell = LoadLibraryA("shell32.dll");
    if (!shell) {
        Trace("Could not load shel32.dll.\n");
    } else {
        HMENU menu = LoadMenuA(shell, MAKEINTRESOURCEA(kShellDriveMenu));
        if (!menu) {
            Trace("Could not load menu.\n");
        } else {
            if (GetMenuStringA(menu, kShellFormatCommand, formatText, sizeof formatText, MF_BYCOMMAND) <= 0) {
                Trace("Could not GetMenuString(Format).\n");
                // An empty caption switches off the matching of that item below.
                formatText[0] = 0;
            }
            if (GetMenuStringA(menu, kShellEjectCommand, ejectText, sizeof ejectText, MF_BYCOMMAND) <= 0) {
                Trace("Could not GetMenuString(Eject).\n");
                ejectText[0] = 0;
            }
            if (!DestroyMenu(menu)) Trace("Could not Destroy Menu.\n");
        }
        if (!FreeLibrary(shell)) Trace("Could not free shel32.dll.\n");
    }
    if (!takeOver) return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);

    bool mayFormat = InstallFolderUsable();
    UINT nextId = idCmdFirst;
    UINT position = indexMenu;
    // The id range only limits how many positions are looked at: ids 100 to 200 allow 100 of them,
    // starting at indexMenu. The position moves on after a skipped item too, while nextId advances
    // only for an item taken over.
    for (UINT id = idCmdFirst; id < idCmdLast && m_actionCount < 2 && nextId < idCmdLast; ++id, ++position) {
        if (static_cast<int>(position) >= GetMenuItemCount(hmenu)) break;
        char text[64] = {};
        // Items without text must be skipped here, because strstr finds an empty string in any
        // caption.
        if (GetMenuStringA(hmenu, position, text, sizeof text, MF_BYPOSITION) <= 0) continue;
        UINT state = GetMenuState(hmenu, position, MF_BYPOSITION);
        // 0xFFFFFFFF means the state could not be read. Separators and submenus are no commands to
        // replace.
        if (state == 0xFFFFFFFF || (state & (MF_SEPARATOR | MF_POPUP))) continue;
        Action action;
        // The search is for the item's text within shell32's caption, not the other way round.
        if (IsWindows9x() && ejectText[0] && std::strstr(ejectText, text)) {
            action = Action::Eject;
        } else if (mayFormat && formatText[0] && std::strstr(formatText, text)) {
            action = Action::Format;
        } else {
            continue;
        }
        // If removal fails the shell's item stays, and no id is spent on it.
        if (!RemoveMenu(hmenu, position, MF_BYPOSITION)) continue;
        InsertMenuA(hmenu, position, MF_BYPOSITION | MF_STRING, nextId, text);
        // The index equals m_actionCount before the increment, so actions and command offsets stay
        // in step, and the loop's limit of two keeps it within m_actions.
        m_actions[nextId - idCmdFirst] = action;
        ++m_actionCount;
        ++nextId;
    }
    // With both items taken over this returns 2, and the valid offsets are 0 and 1.
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, nextId - idCmdFirst);
}

STDMETHODIMP CShellExt::InvokeCommand(LPCMINVOKECOMMANDINFO pici) {
    Trace("CShellExt::InvokeCommand()\r\n");
    // A nonzero high word means lpVerb points to a verb string; only numeric offsets are handled.
    if (!pici || HIWORD(pici->lpVerb) != 0) return E_INVALIDARG;
    UINT offset = LOWORD(pici->lpVerb);
    // Only the offsets of the items this object's last menu took over.
    if (offset >= m_actionCount) return E_INVALIDARG;
    if (m_actions[offset] == Action::Format) return FormatDrive();
    // EjectDrive tells the user the result itself, so the shell gets S_OK even when the volume was
    // busy.
    EjectDrive(pici->hwnd);
    return S_OK;
}

STDMETHODIMP CShellExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT*, CHAR* pszName, UINT cchMax) {
    Trace("CShellExt::GetCommandString()\r\n");
    if (idCmd >= m_actionCount) return E_INVALIDARG;
    // Masking out the Unicode bit lets both forms of the help text request through and turns other
    // requests away.
    if ((uType & ~GCS_UNICODE) != GCS_HELPTEXTA) return E_NOTIMPL;
    if (!pszName || cchMax == 0) return E_INVALIDARG;
    char text[256];
    if (m_actions[idCmd] == Action::Format) {
        LoadText(IDS_FORMAT_HELP, "Formats the selected drive.", text, sizeof text);
    } else {
        LoadText(IDS_EJECT_HELP, "Makes sure the drive can be safely removed.", text, sizeof text);
    }
    // Leaves room for the terminator: a cchMax of 10 copies at most 9 characters.
    size_t n = std::min<size_t>(std::strlen(text), cchMax - 1);
    // cchMax counts characters of the kind the caller asked for.
    if (uType & GCS_UNICODE) {
        auto* wide = reinterpret_cast<WCHAR*>(pszName);
        // The unsigned cast prevents sign extension, which could turn a byte 0xE9 into 0xFFE9.
        for (size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
        wide[n] = 0;
    } else {
        std::memcpy(pszName, text, n);
        pszName[n] = 0;
    }
    return S_OK;
}

// Starts the formatter for this Windows family with the drive as its argument, and returns without
// waiting for it to finish.
HRESULT CShellExt::FormatDrive() {
    if (!InstallFolderUsable()) return E_FAIL;
    const char* program = (IsWindowsNT() || IsWindowsMe()) ? "kvusbmscformat.exe" : "kvmp3format.exe";
    char commandLine[MAX_PATH + 32];
    // Quoted: the install folder holds blanks, and an unquoted path would start "C:\Program.exe" if one
    // exists.
    int n = std::snprintf(commandLine, sizeof commandLine, "\"%s\\%s\" %c:", m_installFolder, program,
                          m_driveLetter);
    // snprintf returns the length it needed, so a value at or above the buffer size means the line
    // was cut. A cut command could name another program or lose the drive.
    if (n < 0 || static_cast<size_t>(n) >= sizeof commandLine) return E_FAIL;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // With no separate program name, Windows takes the program from the quoted start of the
    // command line.
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        DWORD error = GetLastError();
        // An error of 0 would convert to S_OK and hide the failure.
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // Closing the handles does not end the formatter; keeping them would leak two handles per
    // format.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return S_OK;
}

// Releases the volume with the eject flag off, then shows the outcome in a message box that also
// picks its icon by the result.
void CShellExt::EjectDrive(HWND owner) {
    PlayerServices& services = Services();
    BOOL released = IsWindowsNT() ? services.ejectVolumeNt(m_driveLetter, FALSE)
                                  : services.ejectVolume9x(m_driveLetter, FALSE);
    char text[256];
    char caption[128];
    if (released) {
        LoadText(IDS_EJECT_SAFE, "It is safe to eject the media!", text, sizeof text);
    } else {
        LoadText(IDS_EJECT_BUSY, "The smartmedia is busy, wait!", text, sizeof text);
    }
    LoadText(IDS_EJECT_CAPTION, "Golx", caption, sizeof caption);
    MessageBoxA(owner, text, caption, MB_OK | (released ? MB_ICONINFORMATION : MB_ICONWARNING));
}

}  // namespace golxhook
