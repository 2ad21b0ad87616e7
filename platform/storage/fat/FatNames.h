// Names on a FAT volume: the narrow names of the Win32 calls against the UTF-16 long names, 8.3 short names
// with the OEM rules and the NT case flags, numeric tails, and volume labels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windef.h"

namespace storage::fat {

// The ANSI code page of the calls is taken as Latin-1: each byte is one UTF-16 unit. Units above 0xFF read
// back as '?', as the ANSI calls show names they cannot spell.
std::u16string WideFromNarrow(std::string_view narrow);
std::string NarrowFromWide(std::u16string_view wide);

// Case-insensitive comparison as the file system compares names (ASCII letters only).
bool SameName(std::string_view a, std::string_view b);

// A name as it is stored: trailing dots and spaces dropped, as Windows does. ERROR_INVALID_NAME for a name
// with nothing left, with characters FAT cannot hold or of more than 255 UTF-16 units.
DWORD CleanLongName(std::string_view name, std::string* stored);

// Whether a name is a plain 8.3 name that needs no long-name entries: one optional dot, a base of 1 to 8
// and an extension of up to 3 valid characters, each part either all upper or all lower case (the case
// flags say which). Fills the 11-byte blank-padded form.
bool FitsShortName(std::string_view name, char shortName[11], uint8_t* caseFlags);

// The basis of a generated short name (upper case, invalid characters replaced, spaces and extra dots
// dropped, cut to 8.3). *lossy tells that the basis does not give the name back, so a numeric tail is due.
void MakeShortBasis(std::string_view name, char shortName[11], bool* lossy);

// Puts "~n" at the end of the basis' base part, cutting it so that the base stays 8 characters at most.
void ApplyNumericTail(char shortName[11], uint32_t n);

// "NAME.EXT" from the 11-byte form, lowered where the case flags say so.
std::string ShortNameText(const char shortName[11], uint8_t caseFlags = 0);

// A volume label as FAT keeps it: upper case, blank padded to 11. ERROR_LABEL_TOO_LONG beyond 11
// characters, ERROR_INVALID_NAME for characters a label may not hold.
DWORD MakeLabel(std::string_view label, char stored[11]);

}  // namespace storage::fat
