// The machine-wide registry: one store shared by the user-mode API (RegOpenKeyEx and friends) and the kernel
// (\Registry\Machine\...), saved as a REGEDIT4 file in the machine folder.
//
// Key and value names compare without case and keep their spelling. Subkeys enumerate sorted without case
// (upper-case order, as NT does); values enumerate in the order they were first set, as on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace win32 {

// HKEY_CLASSES_ROOT is no tree of its own: it is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
enum class RegistryRoot { LocalMachine, CurrentUser, Users, ClassesRoot };

// "HKEY_LOCAL_MACHINE" and so on.
const char* RegistryRootName(RegistryRoot root);

struct RegistryValue {
    std::string name;  // "" is the key's default value
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

struct RegistryKeyInfo {
    DWORD subKeys = 0;
    DWORD maxSubKeyLength = 0;  // characters, without terminator
    DWORD values = 0;
    DWORD maxValueNameLength = 0;  // characters, without terminator
    DWORD maxValueLength = 0;      // bytes
};

// A key of the store. Opaque: every operation goes through the store, which holds the lock. A reference
// outlives the key's deletion; operations on a deleted key give ERROR_KEY_DELETED.
class RegistryKey;
using RegistryKeyPtr = std::shared_ptr<RegistryKey>;

class RegistryStore {
  public:
    RegistryStore();
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // ---- keys. Paths are relative to a key: names separated by backslashes ("SYSTEM\CurrentControlSet");
    // empty names (a leading, doubled or trailing backslash) are skipped, so "" names the key itself.
    RegistryKeyPtr Root(RegistryRoot root);
    // ERROR_FILE_NOT_FOUND when a name along the path is missing.
    LONG OpenKey(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key) const;
    // Creates the missing keys along the path. A volatile key is not saved (nor are its subkeys).
    LONG CreateKey(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key,
                   bool* created = nullptr, bool isVolatile = false);
    // Without tree, a key that has subkeys is refused with ERROR_ACCESS_DENIED (the NT rule). Roots and the
    // classes root cannot be deleted (ERROR_ACCESS_DENIED).
    LONG DeleteKey(const RegistryKeyPtr& base, std::string_view path, bool tree);
    bool IsDeleted(const RegistryKeyPtr& key) const;
    // The tree the key belongs to (LocalMachine for the classes root and its keys).
    RegistryRoot RootOf(const RegistryKeyPtr& key) const;
    std::string KeyName(const RegistryKeyPtr& key) const;
    // "HKEY_LOCAL_MACHINE\SOFTWARE\..." for messages.
    std::string KeyPath(const RegistryKeyPtr& key) const;

    // ---- values (name "" is the default value)
    LONG QueryValue(const RegistryKeyPtr& key, std::string_view name, RegistryValue* value) const;
    LONG SetValue(const RegistryKeyPtr& key, std::string_view name, DWORD type,
                  std::span<const uint8_t> data);
    LONG DeleteValue(const RegistryKeyPtr& key, std::string_view name);

    // ---- enumeration by index, as RegEnumKeyEx and RegEnumValue do it (ERROR_NO_MORE_ITEMS past the end)
    LONG EnumKey(const RegistryKeyPtr& key, DWORD index, std::string* name) const;
    LONG EnumValue(const RegistryKeyPtr& key, DWORD index, RegistryValue* value) const;
    LONG QueryInfo(const RegistryKeyPtr& key, RegistryKeyInfo* info) const;
    std::vector<std::string> SubKeyNames(const RegistryKeyPtr& key) const;
    std::vector<RegistryValue> Values(const RegistryKeyPtr& key) const;

    // ---- by path under a root (null or nullopt when missing)
    RegistryKeyPtr Open(RegistryRoot root, std::string_view path);
    RegistryKeyPtr Create(RegistryRoot root, std::string_view path);
    std::optional<RegistryValue> GetValue(RegistryRoot root, std::string_view path, std::string_view name);
    // REG_SZ or REG_EXPAND_SZ data up to its first NUL.
    std::optional<std::string> GetString(RegistryRoot root, std::string_view path, std::string_view name);
    // A REG_DWORD of 4 bytes.
    std::optional<DWORD> GetDword(RegistryRoot root, std::string_view path, std::string_view name);
    // These create the key when missing. Strings are stored with their terminating NUL.
    LONG SetString(RegistryRoot root, std::string_view path, std::string_view name, std::string_view text,
                   DWORD type = REG_SZ);
    LONG SetDword(RegistryRoot root, std::string_view path, std::string_view name, DWORD value);
    LONG SetBinary(RegistryRoot root, std::string_view path, std::string_view name,
                   std::span<const uint8_t> data, DWORD type = REG_BINARY);
    LONG DeleteTree(RegistryRoot root, std::string_view path);

    // ---- the kernel's names: "\Registry\Machine\..." (HKEY_LOCAL_MACHINE) and "\Registry\User\..."
    // (HKEY_USERS), without case. False for any other name.
    static bool ParseKernelPath(std::string_view path, RegistryRoot* root, std::string* rest);
    // "HKEY_LOCAL_MACHINE\..." and the other root names of the .reg file.
    static bool ParseRootPath(std::string_view path, RegistryRoot* root, std::string* rest);
    LONG OpenKernelPath(std::string_view path, RegistryKeyPtr* key);
    LONG CreateKernelPath(std::string_view path, RegistryKeyPtr* key, bool* created = nullptr,
                          bool isVolatile = false);

    // ---- REGEDIT4 text. Loading replaces the whole content only when the text parses; keys referenced
    // from before count as deleted afterwards. Saving then loading gives the same keys, names, types and
    // bytes, and saving again gives the same text.
    std::string ToRegText() const;
    bool FromRegText(std::string_view text, std::string* error = nullptr);
    bool Save(const std::filesystem::path& path) const;
    bool Load(const std::filesystem::path& path, std::string* error = nullptr);
    // The file RegFlushKey writes (none by default).
    void SetBackingFile(std::filesystem::path path);
    bool Flush() const;

  private:
    using Roots = std::array<RegistryKeyPtr, 3>;  // LocalMachine, CurrentUser, Users
    RegistryKeyPtr RootLocked(RegistryRoot root) const;
    RegistryKeyPtr OpenLocked(RegistryRoot root, std::string_view path) const;

    mutable std::mutex mutex_;
    Roots roots_;
    std::filesystem::path backingFile_;
};

}  // namespace win32
