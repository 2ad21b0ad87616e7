/*
 * Converts names between the narrow text of callers and the forms a FAT volume stores, by string
 * work alone, with no state kept between calls. A name that CleanLongName accepts can go to
 * FitsShortName; where that returns false, MakeShortBasis cuts it to an 8.3 basis, which
 * ApplyNumericTail can make distinct. ShortNameText goes the other way, from the 11 stored bytes
 * to text. Case folding covers ASCII letters only, so bytes from 0x80 up pass through unchanged.
 */
#include "FatNames.h"

#include <algorithm>
#include <cstring>

#include "FatFormat.h"
#include "windows.h"

namespace storage::fat {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }

bool ValidLongChar(unsigned char c) {
    // Refusing control characters first also keeps a zero byte away from strchr, which would match
    // it against the terminator of the list.
    if (c < 0x20) return false;
    return std::strchr("\"*/:<>?\\|", c) == nullptr;
}

// Characters an 8.3 name may hold after upper-casing (the OEM set without + , ; = [ ] and blanks).
bool ValidShortChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

// Case of the letters of one part: 0 none, 1 upper only, 2 lower only, 3 mixed.
int CaseOf(std::string_view part) {
    int result = 0;
    for (char c : part) {
        if (IsUpperLetter(c)) result |= 1;
        if (IsLowerLetter(c)) result |= 2;
    }
    return result;
}

}  // namespace

std::u16string WideFromNarrow(std::string_view narrow) {
    std::u16string wide;
    wide.reserve(narrow.size());
    // The step through unsigned char matters where char is signed: byte 0xE9 must become 0x00E9,
    // not 0xFFE9.
    for (char c : narrow) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
}

std::string NarrowFromWide(std::u16string_view wide) {
    std::string narrow;
    narrow.reserve(wide.size());
    for (char16_t c : wide) narrow.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return narrow;
}

bool SameName(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

DWORD CleanLongName(std::string_view name, std::string* stored) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    // The length counts after trimming, so "..." is refused as empty while 255 characters followed
    // by a dot still pass. *stored is written only on success.
    if (name.empty() || name.size() > kMaxLongName) return ERROR_INVALID_NAME;
    for (char c : name) {
        if (!ValidLongChar(static_cast<unsigned char>(c))) return ERROR_INVALID_NAME;
    }
    stored->assign(name);
    return ERROR_SUCCESS;
}

bool FitsShortName(std::string_view name, char shortName[11], uint8_t* caseFlags) {
    size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    // A dot needs an extension behind it, and the next check refuses a second dot, so "NAME." and
    // "A.B.C" both return false.
    if (dot != std::string_view::npos && ext.empty()) return false;
    if (ext.find('.') != std::string_view::npos) return false;
    for (char c : name.substr(0, dot)) {
        if (!ValidShortChar(static_cast<unsigned char>(Upper(c)))) return false;
    }
    for (char c : ext) {
        if (!ValidShortChar(static_cast<unsigned char>(Upper(c)))) return false;
    }
    // One flag covers a whole part. "readme.TXT" gives 2 and 1, so only the base flag is set;
    // "Song.mp3" has a mixed base (3) and cannot be kept this way. The outputs are untouched until
    // this check has passed.
    int baseCase = CaseOf(base), extCase = CaseOf(ext);
    if (baseCase == 3 || extCase == 3) return false;
    std::memset(shortName, ' ', 11);
    for (size_t i = 0; i < base.size(); ++i) shortName[i] = Upper(base[i]);
    for (size_t i = 0; i < ext.size(); ++i) shortName[8 + i] = Upper(ext[i]);
    // 0xE5 in the first byte marks a free slot; 0x05 stands for it.
    if (static_cast<unsigned char>(shortName[0]) == kSlotFree) shortName[0] = 0x05;
    *caseFlags =
        static_cast<uint8_t>((baseCase == 2 ? kCaseLowerBase : 0) | (extCase == 2 ? kCaseLowerExtension : 0));
    return true;
}

void MakeShortBasis(std::string_view name, char shortName[11], bool* lossy) {
    *lossy = false;
    std::string cleaned;
    for (char c : name) {
        if (c == ' ') {
            *lossy = true;
            continue;
        }
        char u = Upper(c);
        if (u != '.' && !ValidShortChar(static_cast<unsigned char>(u))) {
            u = '_';
            *lossy = true;
        }
        cleaned.push_back(u);
    }
    // Leading dots go before the split, so that ".profile" becomes the base PROFILE and not an
    // extension without a base.
    size_t leading = cleaned.find_first_not_of('.');
    if (leading == std::string::npos) leading = cleaned.size();
    if (leading > 0) *lossy = true;
    cleaned.erase(0, leading);
    // The last dot splits off the extension and earlier ones vanish from the base: "a.b.c" gives
    // base AB and extension C, marked lossy. Upper-casing alone does not count as lossy.
    size_t lastDot = cleaned.rfind('.');
    std::string base = cleaned.substr(0, lastDot), ext;
    if (lastDot != std::string::npos) ext = cleaned.substr(lastDot + 1);
    size_t before = base.size();
    base.erase(std::remove(base.begin(), base.end(), '.'), base.end());
    if (base.size() != before) *lossy = true;
    if (base.size() > 8) {
        base.resize(8);
        *lossy = true;
    }
    if (ext.size() > 3) {
        ext.resize(3);
        *lossy = true;
    }
    if (base.empty()) {
        base = "_";
        *lossy = true;
    }
    std::memset(shortName, ' ', 11);
    std::memcpy(shortName, base.data(), base.size());
    std::memcpy(shortName + 8, ext.data(), ext.size());
    if (static_cast<unsigned char>(shortName[0]) == kSlotFree) shortName[0] = 0x05;
}

void ApplyNumericTail(char shortName[11], uint32_t n) {
    std::string tail = "~" + std::to_string(n);
    // With n = 1, "SONGONE" keeps min(7, 6) = 6 characters and becomes "SONGON~1"; with n = 10 it
    // keeps 5, giving "SONGO~10". Start each try from the untouched basis, or "A~1" would turn
    // into "A~1~2". n may have seven digits at most, so that the tail fits the 8 bytes.
    size_t baseLength = 8;
    while (baseLength > 0 && shortName[baseLength - 1] == ' ') --baseLength;
    size_t keep = std::min(baseLength, 8 - tail.size());
    std::memset(shortName + keep, ' ', 8 - keep);
    std::memcpy(shortName + keep, tail.data(), tail.size());
}

std::string ShortNameText(const char shortName[11], uint8_t caseFlags) {
    std::string text;
    for (int i = 0; i < 8 && shortName[i] != ' '; ++i) {
        // A stored first byte of 0x05 stands for 0xE5, which would otherwise read as a free slot.
        char c = i == 0 && shortName[0] == 0x05 ? static_cast<char>(kSlotFree) : shortName[i];
        text.push_back(caseFlags & kCaseLowerBase ? Lower(c) : c);
    }
    std::string ext;
    for (int i = 8; i < 11 && shortName[i] != ' '; ++i)
        ext.push_back(caseFlags & kCaseLowerExtension ? Lower(shortName[i]) : shortName[i]);
    if (!ext.empty()) text += "." + ext;
    return text;
}

DWORD MakeLabel(std::string_view label, char stored[11]) {
    while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    // Trailing blanks do not count towards the 11. An empty label succeeds and gives 11 blanks;
    // after ERROR_INVALID_NAME stored may be partly filled.
    if (label.size() > 11) return ERROR_LABEL_TOO_LONG;
    std::memset(stored, ' ', 11);
    for (size_t i = 0; i < label.size(); ++i) {
        auto c = static_cast<unsigned char>(label[i]);
        if (c < 0x20 || std::strchr("*?/\\|.,;:+=[]<>\"", c)) return ERROR_INVALID_NAME;
        stored[i] = Upper(static_cast<char>(c));
    }
    return ERROR_SUCCESS;
}

}  // namespace storage::fat
