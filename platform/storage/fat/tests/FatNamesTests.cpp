/*
 * Checks the rules that turn file names into FAT directory names and back, with no volume
 * involved. Tables of names run through the short-name test, the basis generator and the numeric
 * tail, and the 11-byte results are compared whole, blanks included. The tail is applied to the
 * same buffer that was just checked as the basis, so the order of those two calls matters. The
 * other cases cover the checksum, the way back to text, the limits on long names and labels, and
 * the conversion between narrow and wide text.
 */
#include <gtest/gtest.h>

#include <string>

#include "FatFormat.h"
#include "FatNames.h"
#include "windows.h"

namespace {

using namespace storage::fat;

// Stored names are 11 bytes without a terminator, so the length has to be given.
std::string Eleven(const char* name) { return std::string(name, 11); }

TEST(FatNames, PlainShortNamesNeedNoLongEntriesAndKeepTheirCase) {
    struct Case {
        const char* name;
        bool fits;
        const char* stored;
        uint8_t flags;
    } cases[] = {
        {"README.TXT", true, "README  TXT", 0},
        {"readme.txt", true, "README  TXT", kCaseLowerBase | kCaseLowerExtension},
        {"readme.TXT", true, "README  TXT", kCaseLowerBase},
        {"SETTINGS.DAT", true, "SETTINGSDAT", 0},
        {"A", true, "A          ", 0},
        {"Readme.txt", false, "", 0},      // mixed case keeps a long name
        {"LONGERNAME.TXT", false, "", 0},  // base beyond 8
        {"A.TEXT", false, "", 0},          // extension beyond 3
        {"A.B.C", false, "", 0},           // two dots
        {"SONG ONE.MP3", false, "", 0},    // blank
        {"A+B.TXT", false, "", 0},         // '+' is not a short-name character
        {".PROFILE", false, "", 0},
    };
    for (const auto& c : cases) {
        char stored[11];
        // Starts at a value no case expects, so a call that leaves the flags unset is caught.
        uint8_t flags = 0xFF;
        ASSERT_EQ(FitsShortName(c.name, stored, &flags), c.fits) << c.name;
        // For a name that does not fit only the refusal counts; the buffer and the flags are not
        // looked at.
        if (!c.fits) continue;
        EXPECT_EQ(Eleven(stored), c.stored) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
    }
}

TEST(FatNames, GeneratedShortNamesFollowTheBasisAndTailRules) {
    struct Case {
        const char* name;
        const char* basis;
        bool lossy;
        const char* withTail1;
    } cases[] = {
        {"Song one.mp3", "SONGONE MP3", true, "SONGON~1MP3"},
        {"Readme.txt", "README  TXT", false, "README~1TXT"},
        {"My Very Long Name.mpeg", "MYVERYLOMPE", true, "MYVERY~1MPE"},
        {".bashrc", "BASHRC     ", true, "BASHRC~1   "},
        {"a+b[c].txt", "A_B_C_  TXT", true, "A_B_C_~1TXT"},
        {"archive.tar.gz", "ARCHIVETGZ ", true, "ARCHIV~1GZ "},
    };
    for (const auto& c : cases) {
        char stored[11];
        bool lossy = false;
        MakeShortBasis(c.name, stored, &lossy);
        EXPECT_EQ(Eleven(stored), c.basis) << c.name;
        EXPECT_EQ(lossy, c.lossy) << c.name;
        ApplyNumericTail(stored, 1);
        EXPECT_EQ(Eleven(stored), c.withTail1) << c.name;
    }
    char stored[11];
    bool lossy;
    MakeShortBasis("Some long file name.txt", stored, &lossy);
    // The basis is SOMELONG; "~12345" takes six of the eight base characters and leaves only SO.
    ApplyNumericTail(stored, 12345);
    EXPECT_EQ(Eleven(stored), "SO~12345TXT");
    EXPECT_EQ(ShortNameText(stored), "SO~12345.TXT");
}

TEST(FatNames, ChecksumAndTextOfShortNames) {
    // The checksum every long-name piece of "README  TXT" carries.
    EXPECT_EQ(ShortNameChecksum("README  TXT"), 0x73);
    EXPECT_EQ(ShortNameText("README  TXT", kCaseLowerBase), "readme.TXT");
    EXPECT_EQ(ShortNameText("NOEXT      "), "NOEXT");
    // 0xE5 in the first byte marks a deleted directory entry, so a name that really begins with it
    // is stored with 0x05 and turned back here.
    char e5[11] = {0x05, 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(ShortNameText(e5), std::string("\xE5") + "A");
}

TEST(FatNames, StoredLongNamesAndLabels) {
    std::string stored;
    EXPECT_EQ(CleanLongName("name. . ", &stored), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(stored, "name");
    // Stripping the trailing dots leaves nothing, which is refused as an invalid name.
    EXPECT_EQ(CleanLongName("...", &stored), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CleanLongName(std::string(255, 'x'), &stored), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(CleanLongName(std::string(256, 'x'), &stored), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(CleanLongName("a|b", &stored), static_cast<DWORD>(ERROR_INVALID_NAME));

    char label[11];
    EXPECT_EQ(MakeLabel("Music 2", label), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Eleven(label), "MUSIC 2    ");
    // Twelve characters, one more than the 11 a label holds.
    EXPECT_EQ(MakeLabel("TWELVE CHARS", label), static_cast<DWORD>(ERROR_LABEL_TOO_LONG));
    EXPECT_EQ(MakeLabel("A.B", label), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(NarrowFromWide(u"a\u20ACb"), "a?b");
    EXPECT_EQ(WideFromNarrow("\xE9"), u"\u00E9");
}

}  // namespace
