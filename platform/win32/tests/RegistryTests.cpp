/*
 * Tests the emulated registry at two levels: the Win32 Reg functions, called with HKEY handles,
 * and the RegistryStore beneath them, used directly for kernel paths and REGEDIT4 text. The API
 * tests create keys, write raw bytes and read them back, checking sizes, enumeration order, access
 * rights and deleted keys for several Windows flavours. The file tests fill a store, save it, load
 * it into another and compare the two through DumpAll. Both levels see the same data, so some
 * tests write through one and read through the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Registry.h"
#include "TestSystem.h"
#include "windows.h"

namespace {

using win32::OsFlavour;
using win32::RegistryRoot;
using win32::RegistryStore;
using win32::RegistryValue;
using win32::testing::TestSystem;

// Embedded nulls survive only if the caller passes a std::string with an explicit length. A plain
// literal stops at its first null, so Bytes("abc") gives three bytes and no terminator.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Levels missing from the path are created as well. A failure is recorded but does not stop the
// test, and the caller then gets whatever the call left in key. The caller closes the handle.
HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, sam, nullptr, &key, nullptr), ERROR_SUCCESS) << path;
    return key;
}

// Hands back the status unchecked, because several tests expect a refusal. The size is exactly
// that of the vector, so no terminator is added for string types.
LONG SetBytes(HKEY key, const char* name, DWORD type, const std::vector<uint8_t>& data) {
    return RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Every key below a root with its values, in enumeration order, as one comparable text.
void Dump(RegistryStore& store, const win32::RegistryKeyPtr& key, const std::string& path, std::string* out) {
    *out += "[" + path + "]\n";
    // Values are written before subkeys and carry their type number, so equal bytes under
    // different types still differ. A value with no data shows nothing after its second bar.
    for (auto& v : store.Values(key)) {
        *out += v.name + "|" + std::to_string(v.type) + "|";
        for (uint8_t b : v.data) *out += std::to_string(b) + ",";
        *out += "\n";
    }
    for (auto& name : store.SubKeyNames(key)) {
        win32::RegistryKeyPtr child;
        // ASSERT returns from the function it stands in, which must be void. That is why the text
        // goes out through a pointer, and why a failure ends only this level of the recursion.
        ASSERT_EQ(store.OpenKey(key, name, &child), ERROR_SUCCESS);
        Dump(store, child, path + "\\" + name, out);
    }
}

// HKEY_CLASSES_ROOT is left out because it is a view of SOFTWARE\Classes under the local machine,
// which the dump already covers.
std::string DumpAll(RegistryStore& store) {
    std::string out;
    for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser, RegistryRoot::Users}) {
        Dump(store, store.Root(root), win32::RegistryRootName(root), &out);
    }
    return out;
}

class RegistryApi : public ::testing::Test {
  protected:
    TestSystem sys;
};

// Data is kept as raw bytes whatever the type says. A REG_SZ without a terminator comes back as
// its three bytes, REG_EXPAND_SZ is not expanded, and an empty value reports size 0.
TEST_F(RegistryApi, ValuesKeepTheirTypeAndBytes) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\Types");
    const struct {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"Install Folder", REG_SZ, Bytes(std::string("C:\\Program Files\\Vantrel\0", 26))},
        {"Path", REG_EXPAND_SZ, Bytes(std::string("%SystemRoot%\\x\0", 15))},
        {"Tag", REG_BINARY, {0x7F}},
        {"Empty", REG_BINARY, {}},
        {"TotalKiloBytesReserved", REG_DWORD, {0x00, 0x02, 0x00, 0x00}},
        {"Big", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}},
        {"Files", REG_MULTI_SZ, Bytes(std::string("a.s\0b.s\0\0", 9))},
        {"Nothing", REG_NONE, {1, 2}},
        {"Unterminated", REG_SZ, Bytes("abc")},
        {"", REG_SZ, Bytes(std::string("default\0", 8))},
    };
    // All values are set before the first is read, so a write that disturbed another value would
    // be noticed.
    for (auto& c : cases) ASSERT_EQ(SetBytes(key, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case uses. REG_NONE is 0, so a zero here would hide a call that
        // never wrote the type.
        DWORD type = 0xDEAD;
        BYTE buffer[64];
        // Holds the capacity on the way in and the byte count on the way out, so it has to be set
        // again for each query.
        DWORD size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.data);
    }
    // A null name is the default value; an overwrite changes type and data in place.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    // Matches the binary value "Tag" regardless of case and replaces it. The query below passes
    // neither buffer nor size, which is allowed when just the type is wanted.
    EXPECT_EQ(SetDword(key, "TAG", 5), ERROR_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "tag", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    RegCloseKey(key);
}

TEST_F(RegistryApi, QuerySizesAndShortBuffers) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\Params");
    ASSERT_EQ(SetDword(key, "TotalKiloBytesReserved", 0x1234), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, "Install Folder", REG_SZ, Bytes(std::string("C:\\V\0", 5))), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // With no buffer but a size pointer, the call succeeds and reports the bytes needed. This is
    // how callers learn what to allocate.
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    // One byte cannot take a 32-bit value: nothing is written and the size needed comes back.
    BYTE one[1] = {0xAA};
    size = 1;
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, &type, one, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(one[0], 0xAA);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));

    // String sizes count the terminator.
    char text[8];
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "install folder", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    // The failed call left size at 5, and that now serves as the capacity. "C:\V" is four
    // characters and a terminator, so it just fits.
    EXPECT_EQ(RegQueryValueExA(key, "INSTALL FOLDER", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "C:\\V");

    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size pointer is refused, because the call cannot know how much it may
    // write.
    EXPECT_EQ(
        RegQueryValueExA(key, "Install Folder", nullptr, nullptr, reinterpret_cast<BYTE*>(text), nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValueA(key, "install FOLDER"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "Install Folder"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryApi, OpenCreateAndDisposition) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Kvusb", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    // The same path in another case opens the existing key instead of making a second one, and the
    // disposition tells the two outcomes apart.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\KVUSB", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(SetDword(key, "Start", 3), ERROR_SUCCESS);
    RegCloseKey(key);

    // Any case and stray backslashes reach the key; the spelling of its creation stays.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SYSTEM\\CURRENTCONTROLSET\\Services\\kvusb\\", 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", &key), ERROR_SUCCESS);
    char name[16];
    EXPECT_EQ(RegEnumKeyA(key, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Kvusb");
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Before the failed open, key still held the value of a closed handle. The null shows that a
    // failure clears the output.
    EXPECT_EQ(key, nullptr);

    // The kernel reaches the same key by its object name.
    auto& store = sys.system.Registry();
    win32::RegistryKeyPtr kernelKey;
    // \Registry\Machine stands for the local machine root, and the rest of the path is matched
    // without regard to case, as in the API.
    ASSERT_EQ(
        store.OpenKernelPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Kvusb", &kernelKey),
        ERROR_SUCCESS);
    EXPECT_EQ(
        store.GetDword(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Kvusb", "start"),
        3u);
    // The key was opened through "System", yet the path shows "SYSTEM", the spelling used when it
    // was created.
    EXPECT_EQ(store.KeyPath(kernelKey), "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kvusb");
    EXPECT_EQ(store.OpenKernelPath("\\Registry\\Machine\\SYSTEM\\Nope", &kernelKey), ERROR_FILE_NOT_FOUND);
    // The root name must match as a whole path component. Comparing just the beginning would
    // accept MachineX as Machine.
    EXPECT_EQ(store.OpenKernelPath("\\Registry\\MachineX", &kernelKey), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, EnumerationOrderAndLimits) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
    // Subkeys come sorted by their upper-case names ('_' sorts after letters that way); values in the
    // order they were first set.
    for (const char* name : {"_x", "b", "A", "a1"}) RegCloseKey(Create(key, name));
    for (const char* name : {"z", "a", "M"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Z", 2), ERROR_SUCCESS);  // the same value: its place stays

    std::vector<std::string> keys;
    char name[8];
    DWORD i = 0;
    for (;; ++i) {
        // Reset on each pass because the call replaces it with the length of the name found. After
        // "A" it would be 1, too small for "a1" and its terminator.
        DWORD length = sizeof name;
        LONG e = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        EXPECT_EQ(length, std::strlen(name));
        keys.push_back(name);
    }
    // In upper case the order is A, A1, B, _X, since '_' (0x5F) comes after 'Z' (0x5A). Lower-case
    // sorting would put "_x" first, because 'a' is 0x61.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "a1", "b", "_x"}));

    std::vector<std::string> values;
    for (i = 0;; ++i) {
        DWORD length = sizeof name, type = 0, data = 0, size = sizeof data;
        LONG e = RegEnumValueA(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        values.push_back(name + std::string("=") + std::to_string(data));
    }
    // Setting "Z" changed the data of "z" to 2 but kept both its first place and its original
    // spelling.
    EXPECT_EQ(values, (std::vector<std::string>{"z=2", "a=1", "M=1"}));

    // A name buffer with no room for the terminator is too short.
    DWORD length = 2;
    // Index 1 is "a1", which needs three characters with its terminator. A length of 2 therefore
    // fails, and the next call succeeds with 3.
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyA(key, 1, name, 3), ERROR_SUCCESS);
    length = 1;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD subKeys = 0, maxSubKey = 0, valueCount = 0, maxValueName = 0, maxValue = 0;
    // The longest names are counted without terminators: 2 for "a1" and "_x", and 1 for the value
    // names. The largest data is the 4 bytes of a DWORD.
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &valueCount,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    EXPECT_EQ(maxSubKey, 2u);
    EXPECT_EQ(valueCount, 3u);
    EXPECT_EQ(maxValueName, 1u);
    EXPECT_EQ(maxValue, 4u);
    RegCloseKey(key);
}

TEST_F(RegistryApi, HandlesOfTheirOwnKind) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Test");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed handle is no longer valid, and neither is a number that was never handed out.
    // Predefined roots are different: closing one succeeds although nothing had opened it.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x1234})), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // An event handle is no key.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD size = 0;
    // The event handle is open and valid, so the lookup has to check the kind of object and not
    // just that the handle exists.
    EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(event), "x", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    CloseHandle(event);
    // The registry calls leave the thread's last error alone.
    SetLastError(1234);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Nope", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), 1234u);
}

// Deleting a key does not invalidate handles that are open on it. They stay in the table and must
// still be closed, but querying, setting and creating below them return ERROR_KEY_DELETED.
TEST_F(RegistryApi, DeletedKeyHandlesReportIt) {
    HKEY parent = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone");
    HKEY child = Create(parent, "Child");
    ASSERT_EQ(SetDword(child, "v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(parent, "CHILD"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(child, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(child, "v", 2), ERROR_KEY_DELETED);
    HKEY grandChild = nullptr;
    EXPECT_EQ(RegCreateKeyExA(child, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &grandChild, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    // A new key of that name is a different key.
    child = Create(parent, "Child");
    // The new key starts without values, so "v" is not found. ERROR_KEY_DELETED here would mean
    // that the old key's state had leaked into the new one.
    EXPECT_EQ(RegQueryValueExA(child, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(child);
    EXPECT_EQ(RegDeleteKeyA(parent, "Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // a root stays
    RegCloseKey(parent);
}

// Empty because the test body builds its own TestSystem from the flavour it is given.
class RegistryDeleteKey : public ::testing::TestWithParam<OsFlavour> {};

TEST_P(RegistryDeleteKey, TreeOn9xLeafOnlyOnNt) {
    TestSystem sys(GetParam());
    bool nt = win32::IsNtFamily(GetParam());
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Params\\3400"));
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Params\\3410"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Params has two subkeys. The 9x flavours remove the whole tree in one call, while NT refuses
    // as long as a subkey remains.
    EXPECT_EQ(RegDeleteKeyA(key, "params"), nt ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
    HKEY probe = nullptr;
    bool paramsLeft = RegOpenKeyExA(key, "Params\\3410", 0, KEY_READ, &probe) == ERROR_SUCCESS;
    EXPECT_EQ(paramsLeft, nt);
    RegCloseKey(key);
    if (nt) {
        // The probe opened only where the tree survived, so there is nothing to close on 9x.
        RegCloseKey(probe);
        // Leaf by leaf works everywhere.
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\params\\3400"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\params\\3410"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\params"), ERROR_SUCCESS);
    }
    // Both branches end here with Params gone, whether it went in one call or leaf by leaf.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Params", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
}

// The generator turns each flavour into a readable test name. GoogleTest needs these to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Os, RegistryDeleteKey,
                         ::testing::Values(OsFlavour::Win95, OsFlavour::Win98, OsFlavour::WinMe,
                                           OsFlavour::Win2000, OsFlavour::WinXP),
                         [](const auto& info) { return std::string("Win") + win32::OsName(info.param); });

TEST_F(RegistryApi, ReadHandlesCannotWrite) {
    RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Vantrel\\Params"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vantrel\\Params", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key, "x", 1), ERROR_ACCESS_DENIED);
    // There is no value "x" yet. Access denied instead of not found shows that the handle's rights
    // are checked before the lookup.
    EXPECT_EQ(RegDeleteValueA(key, "x"), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    // The rights asked for concern the new child, but creating it needs a right on the parent
    // handle, which KEY_READ does not include.
    EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // Write-only has no query right.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vantrel\\Params", 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key, "x", 1), ERROR_SUCCESS);
    // The value now exists, so the refusal can only come from the missing query right.
    EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

// One combination of flavour, user and root, with mayWrite as the expected answer for every write
// the test tries.
struct RightsCase {
    OsFlavour os;
    bool admin;
    HKEY root;
    bool mayWrite;
};

class RegistryRights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(RegistryRights, MachineWritesNeedAnAdministratorOnNt) {
    const auto& c = GetParam();
    TestSystem sys(c.os);
    // Each root gets the key through the store itself, before userIsAdmin takes its value, so the
    // setup does not depend on the rights under test.
    sys.system.Registry().Create(RegistryRoot::ClassesRoot, "SOFTWARE\\Existing");
    sys.system.Registry().Create(RegistryRoot::LocalMachine, "SOFTWARE\\Existing");
    sys.system.Registry().Create(RegistryRoot::CurrentUser, "SOFTWARE\\Existing");
    sys.system.Registry().Create(RegistryRoot::Users, "SOFTWARE\\Existing");
    sys.system.userIsAdmin = c.admin;
    // The expected result of each write: ERROR_SUCCESS if the case may write, ERROR_ACCESS_DENIED
    // if not.
    LONG denied = c.mayWrite ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(c.root, "SOFTWARE\\Existing", 0, KEY_ALL_ACCESS, &key), denied);
    // A refused open leaves key null, and then there is no handle to close.
    if (key) RegCloseKey(key);
    key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(c.root, "SOFTWARE\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              denied);
    if (key) RegCloseKey(key);
    // Writes straight to the predefined handle, which no open call has checked, so the rights must
    // apply there as well.
    EXPECT_EQ(SetDword(c.root, "value", 1), denied);
    // Reading is for everyone, also through RegOpenKey's maximum-allowed handle.
    ASSERT_EQ(RegOpenKeyExA(c.root, "SOFTWARE\\Existing", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD count = 0;
    EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // RegOpenKeyA takes no access mask and succeeds even for a user who may only read. The missing
    // right shows up later, at the write.
    ASSERT_EQ(RegOpenKeyA(c.root, "SOFTWARE\\Existing", &key), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key, "value", 1), denied);
    RegCloseKey(key);
    // Comes last because the opens above need the key. It has no subkeys, so the NT rule against
    // deleting trees does not affect the result.
    EXPECT_EQ(RegDeleteKeyA(c.root, "SOFTWARE\\Existing"), denied);
}

// On NT, a user who is no administrator may write to the current user root but not to the machine,
// classes or users roots. On Win98 and WinMe the same user may write to the roots tried.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryRights,
                         ::testing::Values(RightsCase{OsFlavour::WinXP, true, HKEY_LOCAL_MACHINE, true},
                                           RightsCase{OsFlavour::WinXP, false, HKEY_LOCAL_MACHINE, false},
                                           RightsCase{OsFlavour::Win2000, false, HKEY_CLASSES_ROOT, false},
                                           RightsCase{OsFlavour::WinXP, false, HKEY_USERS, false},
                                           RightsCase{OsFlavour::WinXP, false, HKEY_CURRENT_USER, true},
                                           RightsCase{OsFlavour::Win98, false, HKEY_LOCAL_MACHINE, true},
                                           RightsCase{OsFlavour::WinMe, false, HKEY_CLASSES_ROOT, true}));

// The two names lead to the same keys in both directions. A value written through
// HKEY_CLASSES_ROOT is read under SOFTWARE\Classes, and one written there is read through
// HKEY_CLASSES_ROOT.
TEST_F(RegistryApi, ClassesRootIsAViewOfMachineClasses) {
    HKEY key = Create(HKEY_CLASSES_ROOT, ".mp3");
    ASSERT_EQ(SetBytes(key, "", REG_SZ, Bytes(std::string("mp3file\0", 8))), ERROR_SUCCESS);
    RegCloseKey(key);
    auto& store = sys.system.Registry();
    EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, "SOFTWARE\\Classes\\.MP3", ""), "mp3file");
    store.SetDword(RegistryRoot::LocalMachine, "Software\\Classes\\CLSID\\{x}", "n", 7);
    DWORD value = 0, size = sizeof value;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "clsid\\{X}", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
    // The text lists the key under its real place in the local machine root. The value with the
    // empty name is written as a bare @.
    EXPECT_NE(store.ToRegText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.mp3]\r\n@=\"mp3file\"\r\n"),
              std::string::npos);
}

// ---------------------------------------------------------------- REGEDIT4 files

void FillTricky(RegistryStore& store) {
    // Each entry strains one rule of the text format: quoting, escapes, data that does not fit its
    // type, long data, odd key names and keys that must not be saved.
    const auto lm = RegistryRoot::LocalMachine;
    const std::string params = "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";
    store.SetString(lm, params, "Install Folder", "C:\\Program Files\\Vantrel \"440\"");
    store.SetDword(lm, params, "TotalKiloBytesReserved", 1024);
    store.SetDword(lm, params, "VID_066f&PID_3400", 3400);
    store.SetString(lm, params, "", "default");
    // The name is a real "@", so it must be written in quotes. A bare @ would be read back as the
    // default value.
    store.SetString(lm, params, "@", "a value named @");
    store.SetString(lm, params, "with \\ and \" and = and ]", "");
    store.SetString(lm, params, "Expand", "%ProgramFiles%\\x", REG_EXPAND_SZ);
    store.SetBinary(lm, params + "\\3400", "File1_Tag", std::vector<uint8_t>{0x01});
    std::vector<uint8_t> longData(300);
    // 7 is odd and 300 is more than 256, so every byte value occurs at least once. For example, i
    // = 37 gives 259, which is stored as 3. The length also forces continued lines.
    for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i * 7);
    store.SetBinary(lm, params + "\\3400", "Blob", longData);
    store.SetBinary(lm, params + "\\3400", "EmptyBinary", {});
    store.SetBinary(lm, params + "\\3400", "Multi", Bytes(std::string("dcc.s\0boot.s\0\0", 14)),
                    REG_MULTI_SZ);
    store.SetBinary(lm, params + "\\3400", "None", std::vector<uint8_t>{9}, REG_NONE);
    // Three bytes cannot be written as dword:, which stands for four. The writer falls back to
    // hex(4) to keep both type and length.
    store.SetBinary(lm, params + "\\3400", "ShortDword", std::vector<uint8_t>{1, 2, 3}, REG_DWORD);
    store.SetBinary(lm, params + "\\3400", "OddType", std::vector<uint8_t>{4, 5}, 0x1234abcd);
    // A quoted string implies one terminator at its end. Without one, or with a null inside as in
    // the next value, the text form would change the bytes, so hex(1) is needed.
    store.SetBinary(lm, params + "\\3400", "NoTerminator", Bytes("abc"), REG_SZ);
    store.SetBinary(lm, params + "\\3400", "InnerNul", Bytes(std::string("a\0b\0", 4)), REG_SZ);
    // A line break inside quotes would split the entry across two lines of the file, and the
    // reader takes entries line by line.
    store.SetBinary(lm, params + "\\3400", "Lines", Bytes(std::string("one\r\ntwo\0", 9)), REG_SZ);
    store.SetString(lm, params + "\\3400", "Latin", "caf\xe9");
    // The name contains ']' and '=', so the reader must take the last bracket on the line as the
    // end of the key.
    store.Create(lm, "SOFTWARE\\Empty Key\\Deeper [x] = y");
    store.Create(lm, "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR\\Disk&Ven_VRZ-OLA_&Prod_VRZ-OLA_440&Rev_1.00");
    store.SetDword(RegistryRoot::CurrentUser, "Software\\Vantrel", "DefaultQuickUpdate", 0);
    store.SetString(RegistryRoot::Users, ".DEFAULT\\Control Panel", "Name", "x");
    win32::RegistryKeyPtr key;
    // The last argument makes the key volatile. It and its value live in the store but must not
    // reach the file.
    store.CreateKey(store.Root(lm), "SYSTEM\\Volatile\\Below", &key, nullptr, true);
    store.SetDword(RegistryRoot::LocalMachine, "SYSTEM\\Volatile\\Below", "gone", 1);
}

TEST(RegistryFile, RoundTripIsExact) {
    auto folder = win32::testing::NewTempFolder("reg");
    RegistryStore first;
    FillTricky(first);
    ASSERT_TRUE(first.Save(folder / "registry.reg"));

    RegistryStore second;
    std::string error;
    ASSERT_TRUE(second.Load(folder / "registry.reg", &error)) << error;
    // Volatile keys are not saved; everything else comes back with the same names, types and bytes.
    first.DeleteTree(RegistryRoot::LocalMachine, "SYSTEM\\Volatile");
    // Compares the stores without using the text writer. Comparing only the two texts would miss
    // anything the writer leaves out both times.
    EXPECT_EQ(DumpAll(second), DumpAll(first));
    EXPECT_EQ(second.ToRegText(), first.ToRegText());

    // Binary mode keeps the CR LF pairs, which the expected lines below spell out.
    std::ifstream in(folder / "registry.reg", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string t = text.str();
    // A match at position 0 means that the text begins with this header. SOFTWARE has no values of
    // its own here but still gets a section.
    EXPECT_EQ(t.rfind("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n", 0), 0u);
    // Spot checks of the written form. 1024 is 0x400 and so appears as dword:00000400. The number
    // in hex(n) is the value's type, and the listed bytes include the string's terminator.
    for (const char* line : {
             "\"Install Folder\"=\"C:\\\\Program Files\\\\Vantrel \\\"440\\\"\"\r\n",
             "\"TotalKiloBytesReserved\"=dword:00000400\r\n",
             "@=\"default\"\r\n",
             "\"@\"=\"a value named @\"\r\n",
             "\"with \\\\ and \\\" and = and ]\"=\"\"\r\n",
             "\"Expand\"=hex(2):25,50,72,6f,67,72,61,6d,46,69,6c,65,73,25,5c,78,00\r\n",
             "\"File1_Tag\"=hex:01\r\n",
             "\"EmptyBinary\"=hex:\r\n",
             "\"Multi\"=hex(7):64,63,63,2e,73,00,62,6f,6f,74,2e,73,00,00\r\n",
             "\"None\"=hex(0):09\r\n",
             "\"ShortDword\"=hex(4):01,02,03\r\n",
             "\"OddType\"=hex(1234abcd):04,05\r\n",
             "\"NoTerminator\"=hex(1):61,62,63\r\n",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty Key\\Deeper [x] = y]\r\n\r\n",
             "[HKEY_CURRENT_USER\\Software\\Vantrel]\r\n\"DefaultQuickUpdate\"=dword:00000000\r\n",
             "[HKEY_USERS\\.DEFAULT\\Control Panel]\r\n",
         }) {
        EXPECT_NE(t.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(t.find("Volatile"), std::string::npos);
    // Long data is continued with a trailing backslash, each line within 80 columns.
    size_t blob = t.find("\"Blob\"=hex:");
    ASSERT_NE(blob, std::string::npos);
    // A continued line ends in a comma and a backslash, and the next one starts with two spaces.
    EXPECT_NE(t.find(",\\\r\n  ", blob), std::string::npos);
    std::istringstream lines(t.substr(blob));
    std::string line;
    // Walks the lines of Blob until one does not end in a backslash. getline removes the LF but
    // leaves the CR, so the test looks for both characters. The assertion stops the loop if the
    // text runs out.
    do {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_LE(line.size(), 81u) << line;  // 80 columns and the CR
    } while (line.ends_with("\\\r"));
    std::filesystem::remove_all(folder);
}

TEST(RegistryFile, ReadsWhatPeopleWrite) {
    RegistryStore store;
    std::string error;
    // Uses forms the writer does not produce: bare LF endings, a comment, spaces around '=' and
    // after commas, and a section opened twice. "name"=- removes a value, and a minus sign before
    // the key name removes the key with its subkeys.
    ASSERT_TRUE(
        store.FromRegText("REGEDIT4\n"
                          "; a comment\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                          "\"Keep\"=\"1\"\n"
                          "\"Drop\"=\"2\"\n"
                          "\"Bin\" = hex:01, 02,\\\n"
                          "   03\n"
                          "\"Num\"=dword:FFFFFFFF\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                          "\"Drop\"=-\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\Sub]\n"
                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n"
                          "[HKEY_CLASSES_ROOT\\.mp3]\r\n"
                          "@=\"mp3file\"\r\n",
                          &error))
        << error;
    const auto lm = RegistryRoot::LocalMachine;
    EXPECT_EQ(store.GetString(lm, "SOFTWARE\\A", "keep"), "1");
    // The second section for the same key adds to the first, so Drop goes while Keep stays.
    EXPECT_FALSE(store.GetValue(lm, "SOFTWARE\\A", "Drop"));
    EXPECT_EQ(store.GetValue(lm, "SOFTWARE\\A", "Bin")->data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(store.GetDword(lm, "SOFTWARE\\A", "Num"), 0xFFFFFFFFu);
    EXPECT_FALSE(store.Open(lm, "SOFTWARE\\Gone"));
    EXPECT_EQ(store.GetString(lm, "SOFTWARE\\Classes\\.mp3", ""), "mp3file");
}

TEST(RegistryFile, BadTextIsRefusedWithTheLineAndChangesNothing) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "line 1: not a REGEDIT4 file"},
        {"Windows Registry Editor Version 5.00\r\n", "line 1: not a REGEDIT4 file"},
        {"REGEDIT4\n\n\"a\"=\"b\"\n", "line 3: value outside a key"},
        {"REGEDIT4\n[HKEY_NOWHERE\\x]\n", "line 2: unknown root key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x\n", "line 2: expected ']'"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n", "line 2: empty key name"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=\"C:\\path\"\n", "line 3: a backslash in a string"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=\"open\n", "line 3: unterminated string"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=dword:123456789\n", "line 3: bad dword"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=hex:1g\n", "line 3: expected ','"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=hex(zz):00\n", "line 3: bad hex(type)"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=hex:01,\\", "line 3: continuation at the end"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"\"b\"\n", "line 3: expected '='"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=\"b\" junk\n", "line 3: text after the closing quote"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\x]\n\"a\"=str:1\n", "line 3: unknown value data"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        RegistryStore store;
        // Set before the bad text is read, so the check at the end can show that a refused load
        // leaves the earlier content alone, even when the error comes after valid lines.
        store.SetDword(RegistryRoot::LocalMachine, "SOFTWARE\\Before", "v", 1);
        std::string error;
        EXPECT_FALSE(store.FromRegText(c.text, &error));
        // Compares just the start of the message, which may continue with further detail.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_EQ(store.GetDword(RegistryRoot::LocalMachine, "SOFTWARE\\Before", "v"), 1u);
    }
    RegistryStore store;
    std::string error;
    EXPECT_FALSE(store.Load("/nonexistent/registry.reg", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(RegistryFile, LoadingReplacesTheContent) {
    RegistryStore store;
    // This pointer is held across the load. The key object stays usable, but it now counts as
    // deleted and queries on it say so. It does not turn into a key of the new content.
    auto old = store.Create(RegistryRoot::LocalMachine, "SOFTWARE\\Old");
    ASSERT_TRUE(store.FromRegText("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n\r\n"));
    EXPECT_FALSE(store.Open(RegistryRoot::LocalMachine, "SOFTWARE\\Old"));
    EXPECT_TRUE(store.Open(RegistryRoot::LocalMachine, "SOFTWARE\\New"));
    EXPECT_TRUE(store.IsDeleted(old));
    RegistryValue v;
    EXPECT_EQ(store.QueryValue(old, "x", &v), ERROR_KEY_DELETED);
}

TEST_F(RegistryApi, FlushWritesTheBackingFile) {
    auto& store = sys.system.Registry();
    auto file = sys.folder / "registry.reg";
    // The store needs a file before RegFlushKey has anywhere to write.
    store.SetBackingFile(file);
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Flushed");
    ASSERT_EQ(SetDword(key, "v", 9), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    // A separate store reads the file, so the value must have reached the disk and cannot come
    // from the first store's memory.
    RegistryStore reloaded;
    ASSERT_TRUE(reloaded.Load(file));
    EXPECT_EQ(reloaded.GetDword(RegistryRoot::LocalMachine, "SOFTWARE\\Flushed", "v"), 9u);
}

}  // namespace
