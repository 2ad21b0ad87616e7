/*
 * Checks COM's class lookup and the text form of GUIDs against a small server built into the test.
 * The fixture mounts a drive, registers a module whose exports are two local functions, and
 * RegisterClass writes the registry key that leads to it. CoCreateInstance then goes from the key
 * to the module, to TestGetClassObject, to a factory and to an object. Objects and factories both
 * count themselves in gLive, which decides whether the server may unload and shows whether a
 * failed call left something behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FileSystem.h"
#include "Module.h"
#include "TestSystem.h"
#include "objbase.h"

namespace {

using win32::testing::TestSystem;

// The text form prints the first three fields as numbers and the last eight bytes in order, two in
// the fourth group and six in the fifth. kClassText must be changed together with this value.
const CLSID kClass = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const char kClassText[] = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

// A small in-process server: a factory whose objects count themselves, as servers do.
LONG gLive = 0;
// Counts requests for a factory, refused ones included, so a test can tell them apart from loads
// of the module.
LONG gGetClassObjectCalls = 0;

class CObject final : public IUnknown {
  public:
    // A new object has no reference yet; the first one comes from the AddRef inside
    // QueryInterface.
    CObject() { ++gLive; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is copied first because refs_ no longer exists after delete this.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    ~CObject() { --gLive; }

  private:
    ULONG refs_ = 0;
};

class CFactory final : public IClassFactory {
  public:
    // Factories count as well, so a factory that was not released would keep the server loaded and
    // show up in gLive.
    CFactory() { ++gLive; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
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
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* o = new CObject;
        HRESULT hr = o->QueryInterface(riid, ppv);
        // A refused QueryInterface took no reference, so refs_ is still 0. Release would wrap the
        // unsigned count and never delete the object, hence the direct delete.
        if (FAILED(hr)) delete o;
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    ~CFactory() { --gLive; }

  private:
    ULONG refs_ = 0;
};

HRESULT STDAPICALLTYPE TestGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    ++gGetClassObjectCalls;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kClass)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new CFactory;
    HRESULT hr = f->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete f;
    return hr;
}
HRESULT STDAPICALLTYPE TestCanUnloadNow() { return gLive == 0 ? S_OK : S_FALSE; }

class Com : public ::testing::Test {
  protected:
    Com() {
        // These globals outlive a fixture, so each test has to start them from zero.
        gLive = 0;
        gGetClassObjectCalls = 0;
        std::filesystem::create_directories(t.folder / "c" / "srv");
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
        // The folder has to exist by now, as ofstream creates none. This gives C:\srv\test.dll a
        // file on the drive; the callable code comes from the image's exports, not from these
        // bytes.
        std::ofstream(t.folder / "c" / "srv" / "test.dll") << "MZ";
        win32::ModuleImage image;
        image.fileName = "test.dll";
        image.folder = "C:\\srv";
        image.exports["DllGetClassObject"] = win32::ExportOf(&TestGetClassObject);
        image.exports["DllCanUnloadNow"] = win32::ExportOf(&TestCanUnloadNow);
        win32::RegisterModule(t.system, image);
    }
    void RegisterClass(const char* serverPath) {
        HKEY key = nullptr;
        std::string path = std::string("CLSID\\") + kClassText + "\\InProcServer32";
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value includes its terminator: the 15 characters of C:\srv\test.dll
        // are stored as 16 bytes.
        RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(serverPath),
                       static_cast<DWORD>(strlen(serverPath) + 1));
        RegCloseKey(key);
    }
    // GetModuleHandleA takes no reference on the module, so asking does not keep it loaded.
    bool Loaded() { return GetModuleHandleA("test.dll") != nullptr; }
    TestSystem t;
};

TEST_F(Com, CreatesThroughTheRegisteredServerAndLoadsItOnce) {
    RegisterClass("C:\\srv\\test.dll");
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(
        CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&a)),
        S_OK);
    ASSERT_EQ(
        CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&b)),
        S_OK);
    // Each creation asks the server for a factory again, even when the module is already loaded.
    EXPECT_EQ(gGetClassObjectCalls, 2);
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(gLive, 2);  // the factories are gone, the two objects live

    // Freed only once the server says it may go.
    CoFreeUnusedLibraries();
    // gLive is 2, so TestCanUnloadNow answered S_FALSE.
    EXPECT_TRUE(Loaded());
    a->Release();
    b->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded());
}

TEST_F(Com, FailuresOfTheLookup) {
    // Starts non-null so that the check below proves the failed call cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);

    // The file name matches the registered module but the folder does not, so the lookup must go
    // by the full path.
    RegisterClass("C:\\elsewhere\\test.dll");
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_DLLNOTFOUND);

    RegisterClass("C:\\srv\\test.dll");
    // The class has only an in-process server, which does not satisfy a request limited to local
    // servers.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    // The factory's own answers come through unchanged, and nothing is left alive.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &p), E_NOINTERFACE);
    // Serves only as a non-null outer pointer; the factory compares it with null and returns
    // without calling through it.
    int notAnObject = 0;
    EXPECT_EQ(CoCreateInstance(kClass, reinterpret_cast<IUnknown*>(&notAnObject), CLSCTX_INPROC_SERVER,
                               IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);
    // The refused interface had already created a CObject, so zero shows that both it and the
    // factories were destroyed.
    EXPECT_EQ(gLive, 0);
}

TEST(Guids, TextFormRoundTripsAndMalformedTextIsRefused) {
    // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(kClass, text, 39), 39);
    std::string narrow;
    for (int i = 0; text[i]; ++i) narrow += static_cast<char>(text[i]);
    EXPECT_EQ(narrow, kClassText);
    EXPECT_EQ(StringFromGUID2(kClass, text, 38), 0);

    CLSID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualCLSID(back, kClass));
    // The last entry has the right total length but groups of 7 and 5 digits, so a check of the
    // length alone would accept it.
    for (const char* bad :
         {"", "12345678-9ABC-DEF0-0123-456789ABCDEF", "{12345678-9ABC-DEF0-0123-456789ABCDEG}",
          "{12345678-9ABC-DEF0-0123-456789ABCDEF", "{12345678-9ABC-DEF0-0123-456789ABCDEF}x",
          "{1234567-89ABC-DEF0-0123-456789ABCDEF}"}) {
        std::u16string w(bad, bad + strlen(bad));
        EXPECT_EQ(CLSIDFromString(w.c_str(), &back), E_INVALIDARG) << bad;
    }
}

}  // namespace
