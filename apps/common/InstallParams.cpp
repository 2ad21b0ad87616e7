/*
 * Finds out which firmware files belong to a chip and where they are installed, from the registry
 * or from built-in tables. A file set is read into a private record and checked as a whole; only
 * then is it copied to the caller, and any failure puts the complete built-in set there instead.
 * Both routes end in CopyFileSet, so the remaining fields of the caller's record survive. File
 * numbers count from 1 while the arrays count from 0, and BinaryFilePath turns such a number and
 * the install folder into a path.
 */
#include "InstallParams.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BlockStatus.h"

namespace {

// The order matters: the file numbers in the set below are 1-based positions in this table. The
// tags must also keep giving distinct block codes, since the built-in sets do not pass through
// TagsGiveDistinctFileCodes.
constexpr DefaultBinaryFile kFiles3400[] = {
    {"Booty.s", "Boot Manager", 0x50, kFileFormatSRecord},
    {"Golxsys.s", "Player", 0, kFileFormatSRecord},
    {"dcc.s", "Recovery", 1, kFileFormatSRecord},
    {"resource.bin", "Resource", 2, kFileFormatBinary},
};

constexpr DefaultBinaryFile kFiles3410[] = {
    {"Booty_3410.s", "Boot Manager", 0x50, kFileFormatSRecord},
    {"Golxsys_3410.s", "Player", 0, kFileFormatSRecord},
    {"usbmsc.s", "USB MSC", 1, kFileFormatSRecord},
    {"resource_3410.bin", "Resource", 2, kFileFormatBinary},
    {"dcc_3410.s", "Recovery", 3, kFileFormatSRecord},
};

// The three numbers are boot manager, recovery and player. Here 1, 3, 2 select Booty.s, dcc.s and
// Golxsys.s.
constexpr DefaultBinaryFileSet kSet3400 = {kChipId3400, kFiles3400, 1, 3, 2};
// Recovery is number 5 in this set, because the USB MSC and resource files come before dcc_3410.s.
constexpr DefaultBinaryFileSet kSet3410 = {kChipId3410, kFiles3410, 1, 5, 2};

// A key opened for reading only; closed when it goes.
class QueryKey {
  public:
    // A failed open leaves the key null, which is what the bool test and the destructor go by.
    // Callers must make that test before reading values.
    explicit QueryKey(const char* path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~QueryKey() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    QueryKey(const QueryKey&) = delete;
    QueryKey& operator=(const QueryKey&) = delete;

    explicit operator bool() const { return key_ != nullptr; }

    // A string of at most capacity bytes with its terminator. The data need not carry the terminator, but
    // the copy always does; a value with no room left for it cannot be read.
    bool String(const char* name, char* out, DWORD capacity) const {
        if (capacity == 0) return false;
        // Reading into a buffer of its own keeps out unchanged when the value is missing or too
        // long.
        std::vector<char> data(capacity);
        DWORD length = capacity;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &length) !=
            ERROR_SUCCESS)
            return false;
        // With capacity 4, the bytes "abc" without a terminator give text = 3 and are copied with
        // one added; "abcd" gives 4 and is refused, as the terminator would have no room.
        size_t text = strnlen(data.data(), length);
        if (text >= capacity) return false;
        std::memcpy(out, data.data(), text);
        out[text] = '\0';
        return true;
    }

    bool Dword(const char* name, DWORD* value) const {
        // Starting from zero matters for a value shorter than four bytes: the bytes it does not
        // supply stay zero. A longer one fails the query, and *value keeps its old content.
        DWORD v = 0, length = sizeof v;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &length) !=
            ERROR_SUCCESS)
            return false;
        *value = v;
        return true;
    }

    bool Byte(const char* name, BYTE* value) const {
        BYTE v = 0;
        // A length of one makes the query fail for a value with more than one byte, so a tag of
        // the wrong size rejects the set.
        DWORD length = sizeof v;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, &v, &length) != ERROR_SUCCESS) return false;
        *value = v;
        return true;
    }

  private:
    HKEY key_ = nullptr;
};

// The format must hold exactly one %d: "File%d_Name" with 3 gives "File3_Name".
std::string Numbered(const char* format, DWORD k) {
    char name[64];
    std::snprintf(name, sizeof name, format, static_cast<int>(k));
    return name;
}

// Only the file-set fields: the version tables behind them belong to the library.
void CopyFileSet(const _BinaryFilesInformation& from, _BinaryFilesInformation* to) {
    to->NumberOfBinaryFiles = from.NumberOfBinaryFiles;
    // The arrays are copied whole, not just the entries in use. Both sources start zeroed, so
    // names left in the caller's record by a longer set are cleared.
    std::memcpy(to->FileName, from.FileName, sizeof to->FileName);
    std::memcpy(to->FileDescription, from.FileDescription, sizeof to->FileDescription);
    to->BootManagerFileNumber = from.BootManagerFileNumber;
    to->RecoveryFileNumber = from.RecoveryFileNumber;
    to->PlayerFileNumber = from.PlayerFileNumber;
    std::memcpy(to->FileTag, from.FileTag, sizeof to->FileTag);
    std::memcpy(to->FileFormatType, from.FileFormatType, sizeof to->FileFormatType);
}

// Checks against the capacity of the record, not the size of the set: with four files, 5 passes
// here and is refused later by BinaryFilePath.
bool IsFileNumber(INT number) { return number >= 1 && number <= static_cast<INT>(kMaxBinaryFiles); }

// Each file's blocks carry the block code of its tag. A code the block table uses for itself would make the
// file's blocks look bad, taken, the CIS or free, and two files with one code would overwrite each other.
bool TagsGiveDistinctFileCodes(const _BinaryFilesInformation& files) {
    // The code is a uint8_t, so 256 flags cover every possible index.
    std::array<bool, 256> used{};
    for (DWORD k = 0; k < files.NumberOfBinaryFiles; ++k) {
        uint8_t code = kvmp3::FileCodeFromTag(files.FileTag[k]);
        if (code == kvmp3::BLOCK_BAD || code == kvmp3::BLOCK_TAKEN || code == kvmp3::BLOCK_CIS ||
            code == kvmp3::BLOCK_FREE || used[code])
            return false;
        used[code] = true;
    }
    return true;
}

// Reads the whole set in the setup program's order, stopping at the first value that cannot be read.
bool ReadFileSet(DWORD chipId, _BinaryFilesInformation* files) {
    QueryKey key(ChipSubKeyPath(chipId).c_str());
    if (!key) return false;
    DWORD count = 0;
    // The count bounds the writes into the record's arrays, so it is checked before the loop. Zero
    // is accepted and skips the loop, but the three file numbers must still be there.
    if (!key.Dword(kNumberOfBinaryFilesValue, &count) || count > kMaxBinaryFiles) return false;
    files->NumberOfBinaryFiles = count;
    for (DWORD k = 1; k <= count; ++k) {
        DWORD formatType = 0;
        if (!key.String(Numbered(kFileNameValueFormat, k).c_str(), files->FileName[k - 1],
                        kBinaryFileNameLength) ||
            !key.String(Numbered(kFileDescriptionValueFormat, k).c_str(), files->FileDescription[k - 1],
                        kBinaryFileNameLength) ||
            !key.Byte(Numbered(kFileTagValueFormat, k).c_str(), &files->FileTag[k - 1]) ||
            !key.Dword(Numbered(kFileFormatTypeValueFormat, k).c_str(), &formatType))
            return false;
        files->FileFormatType[k - 1] = static_cast<INT>(formatType);
    }
    DWORD boot = 0, recovery = 0, player = 0;
    if (!key.Dword(kBootManagerFileNumberValue, &boot) || !key.Dword(kRecoveryFileNumberValue, &recovery) ||
        !key.Dword(kPlayerFileNumberValue, &player))
        return false;
    // A huge DWORD turns negative here, 0xFFFFFFFF becoming -1, and the range check below rejects
    // it.
    files->BootManagerFileNumber = static_cast<INT>(boot);
    files->RecoveryFileNumber = static_cast<INT>(recovery);
    files->PlayerFileNumber = static_cast<INT>(player);
    // The programs index the record with these numbers.
    if (!IsFileNumber(files->BootManagerFileNumber) || !IsFileNumber(files->RecoveryFileNumber) ||
        !IsFileNumber(files->PlayerFileNumber))
        return false;
    return TagsGiveDistinctFileCodes(*files);
}

}  // namespace

const char* ChipSubKeyName(DWORD chipId) { return chipId == kChipId3410 ? kChip3410SubKey : kChip3400SubKey; }

std::string ChipSubKeyPath(DWORD chipId) {
    return std::string(kParamsKeyPath) + "\\" + ChipSubKeyName(chipId);
}

std::string UsbIdsValueName(WORD vendorId, WORD productId) {
    char name[32];
    // Each WORD prints as four hex digits, so the name has 17 characters and fits easily.
    std::snprintf(name, sizeof name, kUsbIdsValueFormat, static_cast<unsigned>(vendorId),
                  static_cast<unsigned>(productId));
    return name;
}

const DefaultBinaryFileSet& DefaultBinaryFiles(DWORD chipId) {
    return chipId == kChipId3410 ? kSet3410 : kSet3400;
}

bool ReadInstallFolder(char* buffer, DWORD size) {
    QueryKey key(kParamsKeyPath);
    // The key is tested first, so no value is queried through a key that did not open.
    return key && key.String(kInstallFolderValue, buffer, size);
}

bool ReadBinaryFilesInformation(DWORD chipId, _BinaryFilesInformation* files) {
    // Read into a record of our own: a set that is not read whole never reaches the caller, so the player
    // never gets registry entries mixed with defaults.
    auto read = std::make_unique<_BinaryFilesInformation>();
    // The false returned after the defaults are written tells the caller that the set is the
    // built-in one; the record is complete either way.
    if (!ReadFileSet(chipId, read.get())) {
        SetDefaultBinaryFiles(chipId, files);
        return false;
    }
    CopyFileSet(*read, files);
    return true;
}

bool SetDefaultBinaryFiles(DWORD chipId, _BinaryFilesInformation* files) {
    const DefaultBinaryFileSet& set = DefaultBinaryFiles(chipId);
    auto defaults = std::make_unique<_BinaryFilesInformation>();
    defaults->NumberOfBinaryFiles = static_cast<DWORD>(set.files.size());
    for (size_t k = 0; k < set.files.size(); ++k) {
        // snprintf cuts a name that is too long and still terminates it, so a table entry cannot
        // overrun its field.
        std::snprintf(defaults->FileName[k], kBinaryFileNameLength, "%s", set.files[k].name);
        std::snprintf(defaults->FileDescription[k], kBinaryFileNameLength, "%s", set.files[k].description);
        defaults->FileTag[k] = set.files[k].tag;
        defaults->FileFormatType[k] = set.files[k].formatType;
    }
    defaults->BootManagerFileNumber = set.bootManagerFileNumber;
    defaults->RecoveryFileNumber = set.recoveryFileNumber;
    defaults->PlayerFileNumber = set.playerFileNumber;
    CopyFileSet(*defaults, files);
    return true;
}

bool ReadChipIdForUsbIds(const char* valueName, DWORD* chipId) {
    QueryKey key(kParamsKeyPath);
    if (!key) {
        *chipId = kChipId3410;
        return false;
    }
    // Without the value *chipId is not written, so the caller should set it before the call.
    return key.Dword(valueName, chipId);
}

bool BinaryFilePath(const char* installFolder, const _BinaryFilesInformation& files, INT fileNumber,
                    char* path, DWORD size) {
    // The second half of the test guards the index: a damaged count above the capacity would
    // otherwise let fileNumber reach past FileName.
    if (fileNumber < 1 || static_cast<DWORD>(fileNumber) > files.NumberOfBinaryFiles ||
        files.NumberOfBinaryFiles > kMaxBinaryFiles)
        return false;
    const char* name = files.FileName[fileNumber - 1];
    size_t folderLength = std::strlen(installFolder);
    // A name that fills its field without a terminator gives the full length and is refused below.
    size_t nameLength = strnlen(name, kBinaryFileNameLength);
    // The two ones are the backslash and the terminator: "C:\Golx" and "dcc.s" need 7 + 1 + 5 + 1
    // = 14 bytes. Nothing is written to path before this test passes.
    if (nameLength == kBinaryFileNameLength || folderLength + 1 + nameLength + 1 > size) return false;
    std::memcpy(path, installFolder, folderLength);
    path[folderLength] = '\\';
    std::memcpy(path + folderLength + 1, name, nameLength);
    path[folderLength + 1 + nameLength] = '\0';
    return true;
}
