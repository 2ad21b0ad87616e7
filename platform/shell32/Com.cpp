// COM's class lookup and the in-process servers a process has loaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Module.h"
#include "Win32System.h"
#include "objbase.h"
#include "shlobj.h"

// Finds a COM class through the registry, loads its DLL into the current process and asks the DLL
// for the object. CoCreateInstance goes through CoGetClassObject, which records each loaded server
// in the process's ComProcessState; CoFreeUnusedLibraries later walks the same list and unloads
// the servers that agree. The GUID text helpers serve both the registry lookup and callers that
// hold class ids as strings.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// One loaded server of a process, loaded once however many classes it serves.
struct LoadedServer {
    std::string path;  // lower case
    HMODULE module = nullptr;
};

// The process's module table lets go of the servers when the process ends.
struct ComProcessState {
    std::vector<LoadedServer> servers;
};

// The text is 38 characters with upper-case digits and leading zeros, so with its terminator it
// fits the 40-byte buffer.
std::string NarrowGuid(REFGUID g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

int HexDigit(OLECHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The class's server path from HKEY_CLASSES_ROOT\CLSID\{...}\InProcServer32, default value.
bool ReadInProcServer(REFCLSID clsid, std::string* path) {
    std::string keyPath = "CLSID\\" + NarrowGuid(clsid) + "\\InProcServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    char buffer[MAX_PATH + 1] = {};
    // One less than the buffer, which starts zeroed, so the path stays terminated even if the
    // stored value has no terminator.
    DWORD size = MAX_PATH;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // An empty default value counts as no server, and the caller then reports the class as not
    // registered.
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] == 0) return false;
    *path = buffer;
    return true;
}

}  // namespace

// The count returned includes the terminator: 39 on success. A buffer of 38 characters gets 0 and
// is left untouched.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    std::string text = NarrowGuid(rguid);
    if (!lpsz || cchMax < static_cast<int>(text.size()) + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!lpsz || !pclsid) return E_INVALIDARG;
    // {8-4-4-4-12}: 38 characters, the digits in the byte order of the text form.
    static const int kGroups[] = {8, 4, 4, 4, 12};
    if (lpsz[0] != '{') return E_INVALIDARG;
    std::vector<int> nibbles;
    size_t i = 1;
    // Checks digits and separators strictly from left to right. A string that ends early stops
    // here, because its terminator is neither a hex digit nor the expected separator, so nothing
    // behind it is read.
    for (int g = 0; g < 5; ++g) {
        for (int d = 0; d < kGroups[g]; ++d, ++i) {
            int v = HexDigit(lpsz[i]);
            if (v < 0) return E_INVALIDARG;
            nibbles.push_back(v);
        }
        OLECHAR expected = g < 4 ? '-' : '}';
        if (lpsz[i++] != expected) return E_INVALIDARG;
    }
    if (lpsz[i] != 0) return E_INVALIDARG;
    // Joins count hex digits starting at from, highest first: the digits 4, 6 give 4 << 4 | 6 =
    // 0x46.
    auto take = [&](size_t from, size_t count) {
        DWORD v = 0;
        for (size_t k = 0; k < count; ++k) v = (v << 4) | static_cast<DWORD>(nibbles[from + k]);
        return v;
    };
    CLSID c{};
    c.Data1 = take(0, 8);
    c.Data2 = static_cast<WORD>(take(8, 4));
    c.Data3 = static_cast<WORD>(take(12, 4));
    // The last 16 digits start at index 16 and fill one byte per pair, so b = 7 takes digits 30
    // and 31. The dash within them was already dropped while parsing.
    for (int b = 0; b < 8; ++b) c.Data4[b] = static_cast<BYTE>(take(16 + 2 * b, 2));
    *pclsid = c;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID) { return S_OK; }
void WINAPI CoUninitialize() {}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    win32::Process* process = win32::CurrentProcess();
    if (!process) return E_UNEXPECTED;
    // Only in-process servers exist on this machine.
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string path;
    if (!ReadInProcServer(rclsid, &path)) return REGDB_E_CLASSNOTREG;
    auto& state = process->Data<ComProcessState>();
    // Servers are matched by lower-cased path, so two classes that spell the same DLL path in
    // different case share one entry and one load.
    std::string key = win32::ToLower(path);
    LoadedServer* server = nullptr;
    for (auto& s : state.servers) {
        if (s.path == key) server = &s;
    }
    if (!server) {
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) return CO_E_DLLNOTFOUND;
        // The entry is recorded before the export is looked up, so a DLL without DllGetClassObject
        // is not loaded again on the next request.
        state.servers.push_back({key, module});
        // This pointer holds only until the vector grows. It is not used after the server is
        // called, so a server may itself ask for another class.
        server = &state.servers.back();
    }
    auto getClassObject = win32::ProcAs<HRESULT STDAPICALLTYPE(REFCLSID, REFIID, LPVOID*)>(
        GetProcAddress(server->module, "DllGetClassObject"));
    if (!getClassObject) return CO_E_ERRORINDLL;
    return getClassObject(rclsid, riid, ppv);
}

// Creates one object through the class factory. The factory is released whether or not creation
// worked, so the caller owns just the returned interface; if no factory is found, *ppv stays null.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void WINAPI CoFreeUnusedLibraries() {
    win32::Process* process = win32::CurrentProcess();
    if (!process) return;
    auto& servers = process->Data<ComProcessState>().servers;
    // The index moves on only when a server stays. Erasing shifts the next entry into the current
    // slot, and advancing then would skip it.
    for (size_t i = 0; i < servers.size();) {
        auto canUnload =
            win32::ProcAs<HRESULT STDAPICALLTYPE()>(GetProcAddress(servers[i].module, "DllCanUnloadNow"));
        // A server without the export stays loaded, as on Windows.
        if (canUnload && canUnload() == S_OK) {
            FreeLibrary(servers[i].module);
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// A request for zero bytes still allocates one, so null means that memory ran out.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }
