// The module's exports, its object count and its string table.
#include <new>
#include <string>

#include "ShellExt.h"
#include "Win32System.h"

namespace golxhook {

// Must stay the same number as kClassIdText: setup registers the text, and DllGetClassObject
// refuses a class that differs from this value.
const CLSID CLSID_ShellExtension = {
    0xF50131FD, 0x9590, 0x4537, {0xB0, 0xCE, 0xA0, 0xF3, 0xE2, 0xCE, 0x25, 0xFC}};

namespace {
// The module's data segment: one per process that loaded it.
struct ModuleData {
    // Counts living factories and handlers together; their constructors and destructors keep it
    // through ModuleAddRef and ModuleRelease.
    LONG objectCount = 0;
};
// Stands in when no process is current, so the counting functions need no null check.
ModuleData gNoProcess;

ModuleData& Data() {
    win32::Process* p = win32::CurrentProcess();
    return p ? p->Data<ModuleData>() : gNoProcess;
}
}  // namespace

void ModuleAddRef() { InterlockedIncrement(&Data().objectCount); }
void ModuleRelease() { InterlockedDecrement(&Data().objectCount); }
LONG ObjectCount() { return Data().objectCount; }
void Trace(const char* text) { OutputDebugStringA(text); }

// The factory starts with a count of zero and its QueryInterface takes the caller's reference.
// After a failure the count is still zero, so Release could not free it and a plain delete does.
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    Trace("In DllGetClassObject\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_ShellExtension)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) CShellExtClassFactory;
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // Nobody holds a factory that answered no interface.
    if (FAILED(hr)) delete factory;
    return hr;
}

// S_FALSE keeps the module loaded while an object lives, since its code would vanish under the
// object's methods.
HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    Trace("In DllCanUnloadNow\r\n");
    return ObjectCount() == 0 ? S_OK : S_FALSE;
}

namespace {
// Creates the key or opens one already there, so running setup again overwrites the value.
bool SetDefault(const std::string& path, const char* valueName, const std::string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The size of a REG_SZ value includes its terminating null, hence the + 1.
    LONG rc = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
}  // namespace

// The handler key holds just the class id; the shell finds the module through that id's
// InProcServer32 key.
std::vector<ClassesRootValue> SetupRegistration(const std::string& installFolder) {
    std::string classKey = std::string("CLSID\\") + kClassIdText;
    std::string server = classKey + "\\InProcServer32";
    return {{classKey, "", "golxhook"},
            {server, "", installFolder + "\\" + kModuleFileName},
            {server, "ThreadingModel", "Apartment"},
            {std::string("Drive\\shellex\\ContextMenuHandlers\\") + kHandlerKeyName, "", kClassIdText}};
}

// Stops at the first failure and leaves the values written before it in place.
bool WriteSetupRegistration(const char* installFolder) {
    for (const auto& v : SetupRegistration(installFolder)) {
        if (!SetDefault(v.keyPath, v.valueName.c_str(), v.text)) return false;
    }
    return true;
}

// The string numbers must match those LoadText asks for; a number not found there falls back to
// the text built into the handler.
win32::ModuleImage ModuleImage(const std::string& folder) {
    win32::ModuleImage image;
    image.fileName = kModuleFileName;
    image.folder = folder;
    image.exports["DllGetClassObject"] = win32::ExportOf(&DllGetClassObject);
    image.exports["DllCanUnloadNow"] = win32::ExportOf(&DllCanUnloadNow);
    image.resources.strings[IDS_EJECT_SAFE] = "It is safe to eject the media.";
    image.resources.strings[IDS_EJECT_BUSY] =
        "The media is busy, close all windows that use the media\nor wait for the transfer to complete.";
    image.resources.strings[IDS_FORMAT_HELP] = "Formats the selected drive.";
    image.resources.strings[IDS_EJECT_HELP] = "Makes sure the drive can be safely removed.";
    image.resources.strings[IDS_EJECT_CAPTION] = "VRZ-OLA 440 Media Eject";
    return image;
}

}  // namespace golxhook
