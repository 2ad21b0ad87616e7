/*
 * Holds a registry in memory as three key trees, with HKEY_CLASSES_ROOT served from
 * SOFTWARE\Classes in the machine tree, and converts it to and from REGEDIT4 text. The store's
 * methods take mutex_ and then call free helpers such as OpenIn, CreateIn and SetIn, which do no
 * locking themselves. Callers hold shared pointers to keys, so a deleted key lives on as an empty,
 * marked object and later calls on it can report ERROR_KEY_DELETED. Loading parses into separate
 * roots and replaces the live ones only when the whole text was accepted.
 */
#include "Registry.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace win32 {

// A parent owns its children through subKeys, while the link upwards is a raw pointer. MarkDeleted
// clears that pointer when a key leaves the tree, so a handle kept by a caller never follows it to
// a freed parent.
class RegistryKey {
  public:
    // Keeps the spelling used at creation; lookups go through the upper-case map key in the
    // parent.
    std::string name;
    // Copied from the parent on creation, so keys reached through HKEY_CLASSES_ROOT carry
    // LocalMachine here.
    RegistryRoot root = RegistryRoot::LocalMachine;
    RegistryKey* parent = nullptr;                  // null for roots and deleted keys
    std::map<std::string, RegistryKeyPtr> subKeys;  // by upper-case name: NT's enumeration order
    std::vector<RegistryValue> values;              // in the order first set
    bool isRoot = false;
    // Keeps the key and its whole subtree out of the saved text.
    bool isVolatile = false;
    // Never goes back to false; creating the same path again makes a new object, and old handles
    // stay dead.
    bool deleted = false;
};

namespace {

constexpr std::string_view kClassesPath = "SOFTWARE\\Classes";

// Folds ASCII letters only and ignores the locale. Bytes above 0x7F compare exactly, so accented
// letters in different case are different names.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperName(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Upper(c);
    return r;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

// Names that a REGEDIT4 file can carry: key names have no control characters, value names no line breaks.
bool ValidKeyName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // rejected as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == '\\';
    });
}
bool ValidValueName(std::string_view name) { return name.find_first_of("\r\n") == std::string_view::npos; }

// Empty parts are dropped, so "\A\\B\" gives A and B, and an empty path gives no parts at all. The
// views point into path and must not outlive it.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The bound includes path.size(), which is harmless: the last round sets j to the size and i
    // to one past it, ending the loop.
    while (i <= path.size()) {
        size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

RegistryKeyPtr NewRoot(RegistryRoot root) {
    auto key = std::make_shared<RegistryKey>();
    key->name = RegistryRootName(root);
    key->root = root;
    key->isRoot = true;
    return key;
}

// Empties a whole subtree for the benefit of handles that outlive it. The caller must hold a
// reference to the key and remove it from its parent's map itself.
void MarkDeleted(RegistryKey& key) {
    key.deleted = true;
    key.parent = nullptr;
    // The children are marked before the map is cleared, since clearing may free those that no
    // handle holds.
    for (auto& [n, child] : key.subKeys) MarkDeleted(*child);
    key.subKeys.clear();
    key.values.clear();
}

RegistryKeyPtr FindChildPtr(const RegistryKey& key, std::string_view name) {
    auto it = key.subKeys.find(UpperName(name));
    return it == key.subKeys.end() ? nullptr : it->second;
}

// An empty path yields base itself. The output is written only on success, so a failed open leaves
// the caller's pointer as it was.
LONG OpenIn(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key) {
    if (!base) return ERROR_INVALID_HANDLE;
    if (base->deleted) return ERROR_KEY_DELETED;
    RegistryKeyPtr cur = base;
    for (auto part : SplitPath(path)) {
        cur = FindChildPtr(*cur, part);
        if (!cur) return ERROR_FILE_NOT_FOUND;
    }
    *key = cur;
    return ERROR_SUCCESS;
}

// Opens the path and creates whatever levels are missing. An existing key is returned as it is,
// and isVolatile then has no effect on it.
LONG CreateIn(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key, bool* created,
              bool isVolatile) {
    if (created) *created = false;
    if (!base) return ERROR_INVALID_HANDLE;
    if (base->deleted) return ERROR_KEY_DELETED;
    auto parts = SplitPath(path);
    // All names are checked before anything is created, so a bad last part cannot leave the first
    // half of the path behind.
    for (auto part : parts) {
        if (!ValidKeyName(part)) return ERROR_INVALID_PARAMETER;
    }
    RegistryKeyPtr cur = base;
    for (auto part : parts) {
        RegistryKeyPtr next = FindChildPtr(*cur, part);
        if (!next) {
            next = std::make_shared<RegistryKey>();
            next->name = std::string(part);
            next->root = cur->root;
            next->parent = cur.get();
            // A volatile parent forces volatile children, because AppendKey stops at the parent
            // and would never write them.
            next->isVolatile = isVolatile || cur->isVolatile;
            cur->subKeys.emplace(UpperName(part), next);
            // True when at least one level was new: with A present, creating A\B\C reports true,
            // and creating A alone reports false.
            if (created) *created = true;
        }
        cur = next;
    }
    *key = cur;
    return ERROR_SUCCESS;
}

// An empty name finds the default value. The pointer goes stale as soon as the key's value list
// changes.
const RegistryValue* FindValue(const RegistryKey& key, std::string_view name) {
    for (auto& v : key.values) {
        if (SameName(v.name, name)) return &v;
    }
    return nullptr;
}

// Replacing a value keeps its place in the list and the spelling of its name; only type and data
// change.
LONG SetIn(RegistryKey& key, std::string_view name, DWORD type, std::span<const uint8_t> data) {
    if (key.deleted) return ERROR_KEY_DELETED;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    if (auto* existing = const_cast<RegistryValue*>(FindValue(key, name))) {
        existing->type = type;
        existing->data.assign(data.begin(), data.end());
        return ERROR_SUCCESS;
    }
    key.values.push_back(RegistryValue{std::string(name), type, {data.begin(), data.end()}});
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- REGEDIT4 writing

void AppendEscaped(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        // These are the two escapes that ParseQuoted accepts. C:\a becomes "C:\\a" in the text.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

// A REG_SZ goes out as "text" only when reading it back gives the same bytes: one terminating NUL, no NUL
// inside and no line break.
bool WritableAsString(const RegistryValue& v) {
    // The empty check must come first, as back() and end() - 1 need at least one byte. The bytes
    // 41 00 go out as "A", but 41 00 00 fails the test and goes out as hex(1):41,00,00.
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    return std::none_of(v.data.begin(), v.data.end() - 1,
                        [](uint8_t b) { return b == 0 || b == '\r' || b == '\n'; });
}

// Counts the backslash at the end of a broken line, but not the line break.
constexpr size_t kLineWidth = 79;

// Picks the most readable form that loses nothing: quoted text, then dword, then a hex list that
// can carry any type and length.
void AppendValue(std::string& out, const RegistryValue& v) {
    std::string line;
    if (v.name.empty()) {
        line = "@";
    } else {
        AppendEscaped(line, v.name);
    }
    line += '=';
    if (WritableAsString(v)) {
        AppendEscaped(line,
                      std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
        out += line + "\r\n";
        return;
    }
    char buf[32];
    // A REG_DWORD of another length falls through to hex(4): so that its bytes survive.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        // The bytes are little-endian: 78 56 34 12 prints as dword:12345678. The cast on the top
        // byte keeps the shift out of a signed int's sign bit.
        DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + buf + "\r\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    // Long data continues on lines indented by two blanks, each broken line ending in ",\".
    size_t onLine = 0;
    // Empty data skips the loop and leaves just "hex:" or "hex(N):", which reads back as an empty
    // value.
    for (size_t i = 0; i < v.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x%s", v.data[i], i + 1 < v.data.size() ? "," : "");
        // The extra 1 leaves room for the backslash. Testing onLine puts at least one byte on each
        // line even after a very long name. A full continuation line takes 25 bytes: 2 blanks, 75
        // characters and the backslash make 78, and one more byte would not fit.
        if (onLine > 0 && line.size() + std::char_traits<char>::length(buf) + 1 > kLineWidth) {
            out += line + "\\\r\n";
            line = "  ";
            onLine = 0;
        }
        line += buf;
        ++onLine;
    }
    out += line + "\r\n";
}

// Writes a key before its children, so reading the text back meets parents first. Names go out as
// spelled, in the order of their upper-case forms.
void AppendKey(std::string& out, const RegistryKey& key, const std::string& path) {
    if (key.isVolatile) return;
    // A key without values still gets its header, or it would vanish on reload. An empty root
    // needs none, since loading always makes the roots.
    if (!key.isRoot || !key.values.empty()) {
        out += "[" + path + "]\r\n";
        for (auto& v : key.values) AppendValue(out, v);
        out += "\r\n";
    }
    for (auto& [n, child] : key.subKeys) AppendKey(out, *child, path + "\\" + child->name);
}

// ---------------------------------------------------------------- REGEDIT4 reading

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Reads a quoted string with \\ and \" escapes from the front of s.
bool ParseQuoted(std::string_view& s, std::string* out, std::string* why) {
    // On success s is moved past the closing quote, and the caller must check what follows. On
    // failure s is untouched and why holds the reason.
    if (s.empty() || s.front() != '"') {
        *why = "expected '\"'";
        return false;
    }
    out->clear();
    size_t i = 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') break;
        // No escape but these two is known, so a path written with single backslashes, such as
        // "C:\temp", is an error and not silently changed.
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                *why = "a backslash in a string must be written \\\\";
                return false;
            }
            c = s[++i];
        }
        *out += c;
    }
    if (i >= s.size()) {
        *why = "unterminated string";
        return false;
    }
    s.remove_prefix(i + 1);
    return true;
}

// Takes one or two digits per byte: "1,02" gives 01 02. An empty list is valid and gives no bytes.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>* out, std::string* why) {
    out->clear();
    s = TrimBlanks(s);
    if (s.empty()) return true;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsBlank(s[i])) ++i;
        if (i >= s.size()) break;  // tolerate a trailing comma
        int hi = HexDigit(s[i]);
        if (hi < 0) {
            *why = "bad hex byte";
            return false;
        }
        int value = hi;
        ++i;
        // A third digit is left for the comma check below, so "123" is rejected.
        if (i < s.size() && HexDigit(s[i]) >= 0) value = value * 16 + HexDigit(s[i++]);
        out->push_back(static_cast<uint8_t>(value));
        while (i < s.size() && IsBlank(s[i])) ++i;
        if (i < s.size()) {
            if (s[i] != ',') {
                *why = "expected ',' between hex bytes";
                return false;
            }
            ++i;
        }
    }
    return true;
}

bool ParseHexNumber(std::string_view s, DWORD* value) {
    // Eight hex digits fill a DWORD exactly, so the limit is what keeps the sum below from
    // overflowing.
    if (s.empty() || s.size() > 8) return false;
    DWORD v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<DWORD>(d);
    }
    *value = v;
    return true;
}

// The data after '=': "string", dword:, hex:, hex(N): or - (delete). Returns false with a reason.
bool ParseData(std::string_view s, std::optional<RegistryValue>* value, std::string* why) {
    RegistryValue v;
    // An empty optional with a true result means "delete this value"; false is kept for bad text.
    if (s == "-") {
        value->reset();
        return true;
    }
    if (!s.empty() && s.front() == '"') {
        std::string text;
        if (!ParseQuoted(s, &text, why)) return false;
        if (!TrimBlanks(s).empty()) {
            *why = "text after the closing quote";
            return false;
        }
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        // The quoted form leaves out the terminating NUL, so it is put back here to restore the
        // bytes that AppendValue was given.
        v.data.push_back(0);
    } else if (s.starts_with("dword:")) {
        DWORD d = 0;
        if (!ParseHexNumber(TrimBlanks(s.substr(6)), &d)) {
            *why = "bad dword";
            return false;
        }
        v.type = REG_DWORD;
        // Splits the number into little-endian bytes, the reverse of what AppendValue does.
        v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
                  static_cast<uint8_t>(d >> 24)};
    } else if (s.starts_with("hex:")) {
        v.type = REG_BINARY;
        if (!ParseHexBytes(s.substr(4), &v.data, why)) return false;
    } else if (s.starts_with("hex(")) {
        size_t close = s.find("):");
        // The type is the hex number between the brackets: in "hex(2):" close is 5, so one
        // character is taken and the type is 2. "hex():" fails because an empty number is refused.
        if (close == std::string_view::npos || !ParseHexNumber(s.substr(4, close - 4), &v.type)) {
            *why = "bad hex(type)";
            return false;
        }
        if (!ParseHexBytes(s.substr(close + 2), &v.data, why)) return false;
    } else {
        *why = "unknown value data";
        return false;
    }
    *value = std::move(v);
    return true;
}

}  // namespace

// These names also serve as the root keys' own names and as the prefixes that ParseRootPath looks
// for, so written files can be read back only while all three agree.
const char* RegistryRootName(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::LocalMachine:
            return "HKEY_LOCAL_MACHINE";
        case RegistryRoot::CurrentUser:
            return "HKEY_CURRENT_USER";
        case RegistryRoot::Users:
            return "HKEY_USERS";
        case RegistryRoot::ClassesRoot:
            return "HKEY_CLASSES_ROOT";
    }
    return "?";
}

namespace {
// RootLocked uses fixed positions in this array and FromRegText casts the enum to an index, so the
// order must match both. ClassesRoot has no slot of its own.
std::array<RegistryKeyPtr, 3> NewRoots() {
    return {NewRoot(RegistryRoot::LocalMachine), NewRoot(RegistryRoot::CurrentUser),
            NewRoot(RegistryRoot::Users)};
}

// HKEY_CLASSES_ROOT's backing key exists on every machine.
void EnsureClasses(const std::array<RegistryKeyPtr, 3>& roots) {
    RegistryKeyPtr classes;
    CreateIn(roots[0], kClassesPath, &classes, nullptr, false);
}
}  // namespace

RegistryStore::RegistryStore() : roots_(NewRoots()) { EnsureClasses(roots_); }

// Handles may outlive the store. Marking the trees clears their raw parent pointers and makes such
// handles report a deleted key.
RegistryStore::~RegistryStore() {
    for (auto& root : roots_) MarkDeleted(*root);
}

// The caller must hold mutex_. Although const, it can add keys to the machine tree when
// ClassesRoot is asked for.
RegistryKeyPtr RegistryStore::RootLocked(RegistryRoot root) const {
    switch (root) {
        case RegistryRoot::LocalMachine:
            return roots_[0];
        case RegistryRoot::CurrentUser:
            return roots_[1];
        case RegistryRoot::Users:
            return roots_[2];
        case RegistryRoot::ClassesRoot: {
            // HKEY_CLASSES_ROOT always exists, even after someone removed its backing key.
            RegistryKeyPtr classes;
            CreateIn(roots_[0], kClassesPath, &classes, nullptr, false);
            return classes;
        }
    }
    return nullptr;
}

RegistryKeyPtr RegistryStore::Root(RegistryRoot root) {
    std::lock_guard lock(mutex_);
    return RootLocked(root);
}

LONG RegistryStore::OpenKey(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key) const {
    std::lock_guard lock(mutex_);
    return OpenIn(base, path, key);
}

LONG RegistryStore::CreateKey(const RegistryKeyPtr& base, std::string_view path, RegistryKeyPtr* key,
                              bool* created, bool isVolatile) {
    std::lock_guard lock(mutex_);
    return CreateIn(base, path, key, created, isVolatile);
}

// A key with children is refused unless tree is set; then the whole subtree goes. An empty path
// names base itself.
LONG RegistryStore::DeleteKey(const RegistryKeyPtr& base, std::string_view path, bool tree) {
    std::lock_guard lock(mutex_);
    RegistryKeyPtr key;
    if (LONG e = OpenIn(base, path, &key); e != ERROR_SUCCESS) return e;
    // Comparing pointers protects the classes key by whichever path it was reached, through
    // HKEY_CLASSES_ROOT or through SOFTWARE\Classes.
    if (key->isRoot || key == RootLocked(RegistryRoot::ClassesRoot)) return ERROR_ACCESS_DENIED;
    if (!tree && !key->subKeys.empty()) return ERROR_ACCESS_DENIED;
    // Read before MarkDeleted sets it to null. It cannot be null yet, because roots and deleted
    // keys have been turned away above.
    RegistryKey* parent = key->parent;
    // The local shared pointer keeps the key alive after the map lets go of it, so it can still be
    // marked.
    parent->subKeys.erase(UpperName(key->name));
    MarkDeleted(*key);
    return ERROR_SUCCESS;
}

// A null handle counts as deleted.
bool RegistryStore::IsDeleted(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    return !key || key->deleted;
}

// Also works on a deleted key, as MarkDeleted leaves root and name alone.
RegistryRoot RegistryStore::RootOf(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    return key->root;
}

std::string RegistryStore::KeyName(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    return key->name;
}

// Walks up the parent links, so a key opened through HKEY_CLASSES_ROOT reports
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. A deleted key has lost its parent and gives only its own
// name.
std::string RegistryStore::KeyPath(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    std::string path = key->name;
    for (const RegistryKey* k = key->parent; k; k = k->parent) path = k->name + "\\" + path;
    return path;
}

// The value is copied out under the lock, so the caller's copy is unaffected by later changes. The
// key must not be null.
LONG RegistryStore::QueryValue(const RegistryKeyPtr& key, std::string_view name, RegistryValue* value) const {
    std::lock_guard lock(mutex_);
    if (key->deleted) return ERROR_KEY_DELETED;
    const RegistryValue* v = FindValue(*key, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    *value = *v;
    return ERROR_SUCCESS;
}

LONG RegistryStore::SetValue(const RegistryKeyPtr& key, std::string_view name, DWORD type,
                             std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    return SetIn(*key, name, type, data);
}

LONG RegistryStore::DeleteValue(const RegistryKeyPtr& key, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (key->deleted) return ERROR_KEY_DELETED;
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const RegistryValue& v) { return SameName(v.name, name); });
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    key->values.erase(it);
    return ERROR_SUCCESS;
}

// The index is a position in the current map, not a stable id. After the key at 0 is deleted, the
// former 1 becomes 0, so a caller that deletes while enumerating should keep asking for 0 or go
// from the end down.
LONG RegistryStore::EnumKey(const RegistryKeyPtr& key, DWORD index, std::string* name) const {
    std::lock_guard lock(mutex_);
    if (key->deleted) return ERROR_KEY_DELETED;
    if (index >= key->subKeys.size()) return ERROR_NO_MORE_ITEMS;
    *name = std::next(key->subKeys.begin(), index)->second->name;
    return ERROR_SUCCESS;
}

LONG RegistryStore::EnumValue(const RegistryKeyPtr& key, DWORD index, RegistryValue* value) const {
    std::lock_guard lock(mutex_);
    if (key->deleted) return ERROR_KEY_DELETED;
    if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    *value = key->values[index];
    return ERROR_SUCCESS;
}

// Lengths are in bytes. Name lengths have no terminator, while a string value's length includes
// the NUL stored with its data. With no subkeys or values the maxima stay at zero.
LONG RegistryStore::QueryInfo(const RegistryKeyPtr& key, RegistryKeyInfo* info) const {
    std::lock_guard lock(mutex_);
    if (key->deleted) return ERROR_KEY_DELETED;
    *info = {};
    info->subKeys = static_cast<DWORD>(key->subKeys.size());
    for (auto& [n, child] : key->subKeys) {
        info->maxSubKeyLength = std::max(info->maxSubKeyLength, static_cast<DWORD>(child->name.size()));
    }
    info->values = static_cast<DWORD>(key->values.size());
    for (auto& v : key->values) {
        info->maxValueNameLength = std::max(info->maxValueNameLength, static_cast<DWORD>(v.name.size()));
        info->maxValueLength = std::max(info->maxValueLength, static_cast<DWORD>(v.data.size()));
    }
    return ERROR_SUCCESS;
}

// A deleted key gives an empty list and not an error, since its children were cleared.
std::vector<std::string> RegistryStore::SubKeyNames(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [n, child] : key->subKeys) names.push_back(child->name);
    return names;
}

std::vector<RegistryValue> RegistryStore::Values(const RegistryKeyPtr& key) const {
    std::lock_guard lock(mutex_);
    return key->values;
}

// The caller must hold mutex_. Every failure comes back as null, so a missing key and a bad base
// look alike.
RegistryKeyPtr RegistryStore::OpenLocked(RegistryRoot root, std::string_view path) const {
    RegistryKeyPtr key;
    return OpenIn(RootLocked(root), path, &key) == ERROR_SUCCESS ? key : nullptr;
}

RegistryKeyPtr RegistryStore::Open(RegistryRoot root, std::string_view path) {
    std::lock_guard lock(mutex_);
    return OpenLocked(root, path);
}

// Returns the existing key if there is one, and null when a part of the path is not a valid key
// name.
RegistryKeyPtr RegistryStore::Create(RegistryRoot root, std::string_view path) {
    std::lock_guard lock(mutex_);
    RegistryKeyPtr key;
    return CreateIn(RootLocked(root), path, &key, nullptr, false) == ERROR_SUCCESS ? key : nullptr;
}

// A missing key and a missing value both give nullopt. The result is a copy and stays valid after
// the lock is released.
std::optional<RegistryValue> RegistryStore::GetValue(RegistryRoot root, std::string_view path,
                                                     std::string_view name) {
    std::lock_guard lock(mutex_);
    RegistryKeyPtr key = OpenLocked(root, path);
    if (!key) return std::nullopt;
    const RegistryValue* v = FindValue(*key, name);
    return v ? std::optional<RegistryValue>(*v) : std::nullopt;
}

std::optional<std::string> RegistryStore::GetString(RegistryRoot root, std::string_view path,
                                                    std::string_view name) {
    auto v = GetValue(root, path, name);
    // REG_EXPAND_SZ is returned as stored, with its %variables% not expanded.
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::string s(v->data.begin(), v->data.end());
    // Cuts at the first NUL; data without one is returned whole, because substr accepts npos as
    // the length.
    return s.substr(0, s.find('\0'));
}

std::optional<DWORD> RegistryStore::GetDword(RegistryRoot root, std::string_view path,
                                             std::string_view name) {
    auto v = GetValue(root, path, name);
    // The length test guards the four byte reads below, as SetValue stores whatever length it is
    // given under any type.
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (static_cast<DWORD>(v->data[3]) << 24);
}

LONG RegistryStore::SetString(RegistryRoot root, std::string_view path, std::string_view name,
                              std::string_view text, DWORD type) {
    std::vector<uint8_t> data(text.begin(), text.end());
    // The NUL is part of the stored data: "ab" is kept as 61 62 00, the form WritableAsString
    // expects.
    data.push_back(0);
    return SetBinary(root, path, name, data, type);
}

LONG RegistryStore::SetDword(RegistryRoot root, std::string_view path, std::string_view name, DWORD value) {
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SetBinary(root, path, name, data, REG_DWORD);
}

// Creates missing keys on the way. Creation and setting share one lock, so no other thread can
// delete the key in between.
LONG RegistryStore::SetBinary(RegistryRoot root, std::string_view path, std::string_view name,
                              std::span<const uint8_t> data, DWORD type) {
    std::lock_guard lock(mutex_);
    RegistryKeyPtr key;
    if (LONG e = CreateIn(RootLocked(root), path, &key, nullptr, false); e != ERROR_SUCCESS) return e;
    return SetIn(*key, name, type, data);
}

LONG RegistryStore::DeleteTree(RegistryRoot root, std::string_view path) {
    // Root releases mutex_ before DeleteKey takes it again, so the lock is never nested.
    RegistryKeyPtr base = Root(root);
    return DeleteKey(base, path, true);
}

namespace {
bool StripPrefix(std::string_view path, std::string_view prefix, std::string* rest) {
    if (path.size() < prefix.size() || !SameName(path.substr(0, prefix.size()), prefix)) return false;
    std::string_view tail = path.substr(prefix.size());
    // The prefix must end at a separator: "\Registry\MachineX" does not count as
    // "\Registry\Machine". What remains keeps its leading backslash, which SplitPath later drops.
    if (!tail.empty() && tail.front() != '\\') return false;
    *rest = std::string(tail);
    return true;
}
}  // namespace

// Accepts only the machine and user branches, in any letter case. For "\Registry\Machine\SOFTWARE"
// root is LocalMachine and rest is "\SOFTWARE".
bool RegistryStore::ParseKernelPath(std::string_view path, RegistryRoot* root, std::string* rest) {
    if (StripPrefix(path, "\\Registry\\Machine", rest)) {
        *root = RegistryRoot::LocalMachine;
        return true;
    }
    if (StripPrefix(path, "\\Registry\\User", rest)) {
        *root = RegistryRoot::Users;
        return true;
    }
    return false;
}

// Needs the full root name; short forms such as HKLM are not recognised.
bool RegistryStore::ParseRootPath(std::string_view path, RegistryRoot* root, std::string* rest) {
    for (RegistryRoot r : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser, RegistryRoot::Users,
                           RegistryRoot::ClassesRoot}) {
        if (StripPrefix(path, RegistryRootName(r), rest)) {
            *root = r;
            return true;
        }
    }
    return false;
}

LONG RegistryStore::OpenKernelPath(std::string_view path, RegistryKeyPtr* key) {
    RegistryRoot root;
    std::string rest;
    // Parsing touches no shared state, so it is done before the lock. An unknown prefix is
    // reported like a missing key.
    if (!ParseKernelPath(path, &root, &rest)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(mutex_);
    return OpenIn(RootLocked(root), rest, key);
}

LONG RegistryStore::CreateKernelPath(std::string_view path, RegistryKeyPtr* key, bool* created,
                                     bool isVolatile) {
    RegistryRoot root;
    std::string rest;
    if (!ParseKernelPath(path, &root, &rest)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(mutex_);
    return CreateIn(RootLocked(root), rest, key, created, isVolatile);
}

// ---------------------------------------------------------------- REGEDIT4 files

std::string RegistryStore::ToRegText() const {
    std::lock_guard lock(mutex_);
    std::string out = "REGEDIT4\r\n\r\n";
    // The classes keys appear once, under the machine root, because roots_ has no separate entry
    // for them.
    for (auto& root : roots_) AppendKey(out, *root, root->name);
    return out;
}

// Replaces the entire registry and does not merge. Any error returns before the swap, leaving the
// live keys as they were.
bool RegistryStore::FromRegText(std::string_view text, std::string* error) {
    // Empty roots, so that the loaded keys keep the text's spelling (Classes included).
    auto roots = NewRoots();
    auto fail = [&](size_t line, const std::string& why) {
        if (error) *error = "line " + std::to_string(line) + ": " + why;
        return false;
    };

    // Physical lines, then logical lines joined at a trailing backslash.
    std::vector<std::string_view> lines;
    // At least one line always results, even from empty text, which is what makes lines.size() - 1
    // valid below.
    for (size_t i = 0; i <= text.size();) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        i = j + 1;
    }
    size_t first = 0;
    while (first < lines.size() && TrimBlanks(lines[first]).empty()) ++first;
    if (first >= lines.size() || TrimBlanks(lines[first]) != "REGEDIT4") {
        // If all lines are blank, first is one past the end; min brings the reported number back
        // to the last line.
        return fail(std::min(first, lines.size() - 1) + 1, "not a REGEDIT4 file");
    }

    RegistryKeyPtr current;
    bool inDeletedSection = false;
    for (size_t n = first + 1; n < lines.size(); ++n) {
        // Fixed before lines are joined, so an error in a continued value points to the line where
        // it starts.
        size_t lineNumber = n + 1;
        std::string logical(TrimBlanks(lines[n]));
        if (logical.empty() || logical.front() == ';') continue;
        // A line of just a backslash continues onto the next one and may leave nothing.
        while (!logical.empty() && logical.front() != '[' && logical.back() == '\\') {
            logical.pop_back();
            if (++n >= lines.size()) return fail(lineNumber, "continuation at the end of the file");
            logical += TrimBlanks(lines[n]);
        }
        if (logical.empty()) continue;
        std::string_view line = logical;
        if (line.front() == '[') {
            if (line.back() != ']') return fail(lineNumber, "expected ']'");
            std::string_view path = line.substr(1, line.size() - 2);
            bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            RegistryRoot root;
            std::string rest;
            if (!ParseRootPath(path, &root, &rest)) return fail(lineNumber, "unknown root key");
            // SplitPath would silently skip empty names, so doubled and trailing backslashes must
            // be caught here.
            if (rest.find("\\\\") != std::string::npos || (!rest.empty() && rest.back() == '\\')) {
                return fail(lineNumber, "empty key name");
            }
            // ClassesRoot has no slot in the array and must not be used as an index; the null
            // leads to the lookup of its backing key.
            RegistryKeyPtr base = root == RegistryRoot::ClassesRoot ? nullptr : roots[static_cast<int>(root)];
            if (!base) {
                CreateIn(roots[0], kClassesPath, &base, nullptr, false);
            }
            if (remove) {
                RegistryKeyPtr victim;
                // Deleting a key that does not exist is not an error, and a root is left in place.
                if (OpenIn(base, rest, &victim) == ERROR_SUCCESS && !victim->isRoot) {
                    victim->parent->subKeys.erase(UpperName(victim->name));
                    MarkDeleted(*victim);
                }
                // The old current key may have been inside the deleted subtree, so no value may
                // follow until a new header is read.
                current = nullptr;
                inDeletedSection = true;
                continue;
            }
            // With nothing after the root name this selects the root itself, so values directly
            // under a root can be loaded.
            if (CreateIn(base, rest, &current, nullptr, false) != ERROR_SUCCESS) {
                return fail(lineNumber, "bad key name");
            }
            inDeletedSection = false;
            continue;
        }
        if (!current)
            return fail(lineNumber, inDeletedSection ? "value in a deleted key" : "value outside a key");
        std::string name;
        std::string why;
        // The name stays empty for "@", which is how the default value is stored.
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (!ParseQuoted(line, &name, &why)) {
            return fail(lineNumber, why);
        }
        line = TrimBlanks(line);
        if (line.empty() || line.front() != '=') return fail(lineNumber, "expected '='");
        line = TrimBlanks(line.substr(1));
        std::optional<RegistryValue> value;
        if (!ParseData(line, &value, &why)) return fail(lineNumber, why);
        if (!value) {
            // Removing a value that is not there is accepted quietly.
            auto& values = current->values;
            values.erase(std::remove_if(values.begin(), values.end(),
                                        [&](const RegistryValue& v) { return SameName(v.name, name); }),
                         values.end());
            continue;
        }
        if (SetIn(*current, name, value->type, value->data) != ERROR_SUCCESS)
            return fail(lineNumber, "bad value name");
    }
    // Runs after parsing, so it only adds the classes key if the text did not create it or deleted
    // it again.
    EnsureClasses(roots);

    // Taken only for the swap. The parsing above works on private roots, so other threads can go
    // on using the old ones meanwhile.
    std::lock_guard lock(mutex_);
    // Handles opened before the load now report ERROR_KEY_DELETED, even for paths that exist in
    // the new tree; callers must open them again.
    for (auto& root : roots_) MarkDeleted(*root);
    roots_ = std::move(roots);
    return true;
}

bool RegistryStore::Save(const std::filesystem::path& path) const {
    std::string text = ToRegText();
    // Write beside and rename, so that a failed save never leaves half a registry behind.
    std::filesystem::path temp = path;
    // The suffix keeps the temporary file in the target's own directory, so the rename stays on
    // one volume.
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Forces buffered data out so that a failed write, such as on a full disk, shows in the
        // stream before the good file is replaced.
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    // The block above has closed the stream by now, which matters because Windows may refuse to
    // rename a file that is open.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

// A file that cannot be opened or parsed leaves the registry unchanged, with the path included in
// the error text.
bool RegistryStore::Load(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path.string();
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    // why is always passed, so the message can be built even though the caller's error pointer may
    // be null.
    if (!FromRegText(text.str(), &why)) {
        if (error) *error = path.string() + " " + why;
        return false;
    }
    return true;
}

void RegistryStore::SetBackingFile(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    backingFile_ = std::move(path);
}

// Without a backing file there is nothing to write, and that counts as success.
bool RegistryStore::Flush() const {
    std::filesystem::path path;
    {
        std::lock_guard lock(mutex_);
        // The path is copied so that the lock is free again before Save, which takes it through
        // ToRegText.
        path = backingFile_;
    }
    return path.empty() || Save(path);
}

}  // namespace win32
