// The handler's classes: CShellExtClassFactory makes one CShellExt per context menu.
#pragma once

#include "PlayerServices.h"
#include "golxhook.h"
#include "shlobj.h"

namespace golxhook {

// String table numbers.
inline constexpr UINT IDS_EJECT_SAFE = 18;
inline constexpr UINT IDS_EJECT_BUSY = 20;
inline constexpr UINT IDS_FORMAT_HELP = 22;
inline constexpr UINT IDS_EJECT_HELP = 23;
inline constexpr UINT IDS_EJECT_CAPTION = 24;

// Shell32's menu with Explorer's drive items, and the commands of its Format and Eject items.
inline constexpr UINT kShellDriveMenu = 247;
inline constexpr UINT kShellFormatCommand = 8;
inline constexpr UINT kShellEjectCommand = 10;

void ModuleAddRef();
void ModuleRelease();
void Trace(const char* text);

class CShellExtClassFactory final : public IClassFactory {
  public:
    CShellExtClassFactory();
    ~CShellExtClassFactory();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

  private:
    LONG m_cRef = 0;
};

class CShellExt final : public IContextMenu, public IShellExtInit {
  public:
    enum class Action { Format, Eject };

    CShellExt();
    ~CShellExt();
    // The 10 drive strings; false when one could not be had.
    bool AllocateDriveStrings();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                  UINT uFlags) override;
    STDMETHODIMP InvokeCommand(LPCMINVOKECOMMANDINFO pici) override;
    STDMETHODIMP GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                  UINT cchMax) override;

    STDMETHODIMP Initialize(LPCITEMIDLIST pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) override;

  private:
    bool IsPlayerDrive();
    bool InstallFolderUsable() const;
    HRESULT FormatDrive();
    void EjectDrive(HWND owner);

    char* m_driveStrings[kPlayerDriveSlotCount] = {};
    BYTE m_mediaNumbers[kPlayerDriveSlotCount] = {};
    BYTE m_deviceNumbers[kPlayerDriveSlotCount] = {};
    LONG m_cRef = 0;
    IDataObject* m_dataObject = nullptr;
    char m_installFolder[MAX_PATH] = {};
    char m_driveLetter = 0;
    Action m_actions[2] = {};
    UINT m_actionCount = 0;
};

namespace testing {
// Lets the next n allocations of drive strings succeed and fails the one after (-1: never fail).
void FailDriveStringAllocationAfter(int n);
}  // namespace testing

}  // namespace golxhook
