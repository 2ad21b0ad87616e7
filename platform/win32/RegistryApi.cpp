// The Win32 registry calls over the machine's RegistryStore. They return their error (LONG) and leave the
// thread's last error alone, as Windows does. Opened keys are objects in the process's handle table; the
// predefined roots are the HKEY_* constants and need no opening.
//
// Rights: each handle carries the access it was opened with. On the NT family only an administrator may
// write below HKEY_LOCAL_MACHINE (HKEY_CLASSES_ROOT included) or HKEY_USERS; every user may read there and
// write HKEY_CURRENT_USER. Windows 9x has no such rule.

#include <algorithm>
#include <cstring>

#include "Registry.h"
#include "Win32System.h"
#include "windows.h"

namespace win32 {
namespace {

// Registry calls that translate handles, rights and caller buffers into operations on the
// machine's RegistryStore. A typical call has Resolve turn the HKEY into a KeyRef, checks rights
// with Require or Grant, asks the store, and copies the result out through CopyData or CopyName.
// Access is decided twice: when a key is opened and its handle receives a mask, and again when a
// checked operation uses the handle. Errors are passed back as return values, and the first
// failing step ends the call.
constexpr ACCESS_MASK kWriteDac = 0x00040000;
constexpr ACCESS_MASK kWriteOwner = 0x00080000;
constexpr ACCESS_MASK kWow64Flags = 0x0300;  // KEY_WOW64_64KEY, KEY_WOW64_32KEY: no meaning here
// Grant and Require treat a request as a write when it touches one of these bits. A writing right
// missing from this set would escape the administrator rule.
constexpr ACCESS_MASK kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | kWriteDac | kWriteOwner;

// The access mask is settled when the handle is made, so two handles to the same key can carry
// different rights.
class KeyObject : public Object {
  public:
    KeyObject(RegistryKeyPtr k, ACCESS_MASK a) : key(std::move(k)), access(a) {}
    const char* TypeName() const override { return "Key"; }
    RegistryKeyPtr key;
    ACCESS_MASK access;
};

// Resolve must have succeeded before this is used: Grant and Require dereference system without a
// check, and the callers do the same with store.
struct KeyRef {
    RegistryStore* store = nullptr;
    System* system = nullptr;
    RegistryKeyPtr key;
    ACCESS_MASK access = 0;
    RegistryRoot root = RegistryRoot::LocalMachine;  // the tree, for the administrator rule
};

// The roots are recognized by their constant values, without the handle table. When h is something
// else, *root is left unwritten, so it may be read only after a true result.
bool PredefinedRoot(HKEY h, RegistryRoot* root) {
    if (h == HKEY_LOCAL_MACHINE) {
        *root = RegistryRoot::LocalMachine;
    } else if (h == HKEY_CURRENT_USER) {
        *root = RegistryRoot::CurrentUser;
    } else if (h == HKEY_USERS) {
        *root = RegistryRoot::Users;
    } else if (h == HKEY_CLASSES_ROOT) {
        *root = RegistryRoot::ClassesRoot;
    } else {
        return false;
    }
    return true;
}

// On WinXP a user who is no administrator gets true for CurrentUser and false for the other trees;
// on Win98 the result is true for each tree.
bool MayWrite(const System& system, RegistryRoot tree) {
    return !system.IsNt() || system.userIsAdmin || tree == RegistryRoot::CurrentUser;
}

ACCESS_MASK MapAccess(REGSAM sam, bool mayWrite) {
    // The WOW64 bits are dropped first so that they do not end up in the mask a handle carries.
    ACCESS_MASK a = sam & ~kWow64Flags;
    if (a & GENERIC_READ) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
    if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
    // This request adapts to the user and does not fail: without write permission it becomes
    // KEY_READ, which holds no bit of kWriteRights, so Grant lets it through.
    if (a & MAXIMUM_ALLOWED) a |= mayWrite ? KEY_ALL_ACCESS : KEY_READ;
    // The generic bits are removed once unfolded, leaving specific rights that Require can test
    // bit by bit. GENERIC_READ alone thus ends up as KEY_READ.
    return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// The access a new handle gets, or ERROR_ACCESS_DENIED when it asks for rights the user lacks.
LONG Grant(const KeyRef& parent, REGSAM sam, ACCESS_MASK* granted) {
    bool mayWrite = MayWrite(*parent.system, parent.root);
    ACCESS_MASK a = MapAccess(sam, mayWrite);
    // Asking outright for a write right is refused as a whole, not cut down to reading; *granted
    // is then left unset.
    if ((a & kWriteRights) && !mayWrite) return ERROR_ACCESS_DENIED;
    *granted = a;
    return ERROR_SUCCESS;
}

LONG Resolve(HKEY h, KeyRef* ref) {
    System* system = CurrentSystem();
    if (!system) return ERROR_INVALID_HANDLE;
    ref->system = system;
    ref->store = &system->Registry();
    RegistryRoot root;
    if (PredefinedRoot(h, &root)) {
        // HKEY_CLASSES_ROOT falls under the same administrator rule as HKEY_LOCAL_MACHINE, so only
        // the tree is changed here. The key below is still fetched with the unchanged root.
        ref->root = root == RegistryRoot::ClassesRoot ? RegistryRoot::LocalMachine : root;
        ref->key = ref->store->Root(root);
        // A predefined root was never opened with a chosen access, so it gets the most the user
        // may have.
        ref->access = MayWrite(*system, ref->root) ? KEY_ALL_ACCESS : KEY_READ;
        return ERROR_SUCCESS;
    }
    Process* process = CurrentProcess();
    auto object = process ? process->Handles().GetAs<KeyObject>(reinterpret_cast<HANDLE>(h)) : nullptr;
    if (!object) return ERROR_INVALID_HANDLE;
    ref->key = object->key;
    ref->access = object->access;
    // The tree is worked out from the key because the handle object does not store it; MayWrite
    // needs it for later checks.
    ref->root = ref->store->RootOf(object->key);
    return ERROR_SUCCESS;
}

LONG Require(const KeyRef& ref, ACCESS_MASK right) {
    // Each requested bit has to be present, not just one of them.
    if ((ref.access & right) != right) return ERROR_ACCESS_DENIED;
    // The user rule is applied again at the time of use. If userIsAdmin turns false after a key
    // was opened for writing, that handle stops writing on the NT family even though its mask
    // still has the right.
    if ((right & kWriteRights) && !MayWrite(*ref.system, ref.root)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The new handle belongs to the calling process, and *result is written only on success; the open
// and create calls have already set it to null.
LONG NewHandle(RegistryKeyPtr key, ACCESS_MASK access, PHKEY result) {
    Process* process = CurrentProcess();
    if (!process) return ERROR_INVALID_HANDLE;
    HANDLE h = process->Handles().Insert(std::make_shared<KeyObject>(std::move(key), access));
    *result = reinterpret_cast<HKEY>(h);
    return ERROR_SUCCESS;
}

// Copies data the way RegQueryValueEx does: no buffer gives the size; a short buffer gives ERROR_MORE_DATA
// with the size needed.
LONG CopyData(const RegistryValue& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(v.data.size());
    // Nothing is copied in part. For 10 bytes of data and a 4-byte buffer the type is set,
    // *lpcbData becomes 10 and the buffer stays as it was, so the caller can retry with the right
    // size.
    if (lpData && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // Empty data skips the copy, since an empty container may hand out a null pointer.
    if (lpData && size) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a buffer of *capacity characters (terminator included); on success *capacity is the
// length without the terminator.
LONG CopyName(const std::string& name, LPSTR buffer, DWORD* capacity) {
    // The name "Run" needs a capacity of 4 and sets it to 3. On ERROR_MORE_DATA the capacity is
    // left as it was, so unlike CopyData this does not tell the caller the size needed.
    if (name.size() + 1 > *capacity) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG EnumKey(HKEY hKey, DWORD index, LPSTR lpName, DWORD* capacity) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_ENUMERATE_SUB_KEYS)) return e;
    if (!lpName || !capacity) return ERROR_INVALID_PARAMETER;
    std::string name;
    if (LONG e = ref.store->EnumKey(ref.key, index, &name)) return e;
    return CopyName(name, lpName, capacity);
}

}  // namespace
}  // namespace win32

using namespace win32;

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef parent;
    if (LONG e = Resolve(hKey, &parent)) return e;
    RegistryKeyPtr key;
    // The key is looked up before the rights are checked, so a missing key reports the store's
    // error even to a user who would have been refused. A null name is passed as the empty one.
    if (LONG e = parent.store->OpenKey(parent.key, lpSubKey ? lpSubKey : "", &key)) return e;
    ACCESS_MASK access;
    // The rights depend on the user and the tree, not on the parent handle's own mask: a parent
    // opened for reading can still yield a writable subkey.
    if (LONG e = Grant(parent, samDesired, &access)) return e;
    return NewHandle(std::move(key), access, phkResult);
}

LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) {
        // The same handle comes back.
        KeyRef ref;
        // Resolve serves only to reject a bad handle. No new entry is made, so closing the
        // returned handle closes the one passed in, unless it is a predefined root.
        if (LONG e = Resolve(hKey, &ref)) return e;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExA(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                            LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef parent;
    if (LONG e = Resolve(hKey, &parent)) return e;
    ACCESS_MASK access;
    RegistryKeyPtr key;
    // Opening is tried first so that an existing key does not require KEY_CREATE_SUB_KEY on the
    // parent; only ERROR_FILE_NOT_FOUND leads on to creation.
    LONG e = parent.store->OpenKey(parent.key, lpSubKey, &key);
    if (e == ERROR_SUCCESS) {
        if (LONG g = Grant(parent, samDesired, &access)) return g;
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return NewHandle(std::move(key), access, phkResult);
    }
    if (e != ERROR_FILE_NOT_FOUND) return e;
    // Both checks come before CreateKey, so a refused request leaves no new key behind. The first
    // needs the create right on the parent handle, the second tests the rights wanted on the new
    // key.
    if (LONG g = Require(parent, KEY_CREATE_SUB_KEY)) return g;
    if (LONG g = Grant(parent, samDesired, &access)) return g;
    bool created = false;
    if (LONG c = parent.store->CreateKey(parent.key, lpSubKey, &key, &created,
                                         (dwOptions & REG_OPTION_VOLATILE) != 0)) {
        return c;
    }
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(std::move(key), access, phkResult);
}

LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) return RegOpenKeyA(hKey, lpSubKey, phkResult);
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr,
                           phkResult, nullptr);
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_QUERY_VALUE)) return e;
    // CopyData makes the same check, but doing it here reports the bad arguments even when the
    // value does not exist.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    RegistryValue v;
    if (LONG e = ref.store->QueryValue(ref.key, lpValueName ? lpValueName : "", &v)) return e;
    return CopyData(v, lpType, lpData, lpcbData);
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                           DWORD cbData) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_SET_VALUE)) return e;
    // A null pointer is accepted only with a count of 0, which stores a value with empty data.
    if (!lpData && cbData) return ERROR_NOACCESS;
    std::span<const uint8_t> data(lpData, lpData ? cbData : 0);
    return ref.store->SetValue(ref.key, lpValueName ? lpValueName : "", dwType, data);
}

LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                          LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (LONG e = EnumKey(hKey, dwIndex, lpName, lpcchName)) return e;
    // No class names or write times are reported: the class comes back empty with length 0 and the
    // time as zero.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    // The capacity passed on is the address of this call's own copy, so the caller gets the name
    // but not its length.
    return EnumKey(hKey, dwIndex, lpName, &cchName);
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_QUERY_VALUE)) return e;
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    RegistryValue v;
    if (LONG e = ref.store->EnumValue(ref.key, dwIndex, &v)) return e;
    // The name is written before the data, so a short data buffer returns ERROR_MORE_DATA with
    // *lpcchValueName already changed. A name "Path" turns a capacity of 16 into 4, and a retry
    // needs 5, so the caller must reset the capacity before each call.
    if (LONG e = CopyName(v.name, lpValueName, lpcchValueName)) return e;
    return CopyData(v, lpType, lpData, lpcbData);
}

LONG WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                             LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                             LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                             LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_QUERY_VALUE)) return e;
    RegistryKeyInfo info;
    // The outputs are filled only after this succeeds, and each pointer may be null when the
    // caller does not want that figure.
    if (LONG e = ref.store->QueryInfo(ref.key, &info)) return e;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyLength;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLength;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueLength;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    // Only the user and tree decide here; the handle's own mask is not consulted, so a key opened
    // for reading can be used to delete a subkey.
    if (!MayWrite(*ref.system, ref.root)) return ERROR_ACCESS_DENIED;
    // Windows 9x removes the whole tree; the NT family only a key without subkeys.
    return ref.store->DeleteKey(ref.key, lpSubKey, Is9xFamily(ref.system->Os()));
}

LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    KeyRef ref;
    if (LONG e = Resolve(hKey, &ref)) return e;
    if (LONG e = Require(ref, KEY_SET_VALUE)) return e;
    // A null name stands for the empty one, as in RegSetValueExA, so both calls reach the same
    // value.
    return ref.store->DeleteValue(ref.key, lpValueName ? lpValueName : "");
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    RegistryRoot root;
    // Closing a predefined root succeeds and does nothing, so callers need not tell roots from
    // opened keys.
    if (PredefinedRoot(hKey, &root)) return ERROR_SUCCESS;
    Process* process = CurrentProcess();
    HANDLE h = reinterpret_cast<HANDLE>(hKey);
    // The table also holds thread and process handles, so the type is checked before Close; this
    // call must not close one of those.
    if (!process || !process->Handles().GetAs<KeyObject>(h)) return ERROR_INVALID_HANDLE;
    process->Handles().Close(h);
    return ERROR_SUCCESS;
}

LONG WINAPI RegFlushKey(HKEY hKey) {
    KeyRef ref;
    // The handle is only checked for validity, with no particular right required; the flush then
    // covers the whole store, not just this key.
    if (LONG e = Resolve(hKey, &ref)) return e;
    return ref.store->Flush() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}
