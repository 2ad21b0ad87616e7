// The installation parameters of the suite: the registry layout every program and driver finds its
// installation through, the firmware file set of each chip revision, and their readers.
//
// The setup program writes these values; the suite only reads them, always with query access.
#pragma once

#include <span>
#include <string>

#include "KvMp3.h"
#include "windows.h"

// ---- registry layout

// Under HKEY_LOCAL_MACHINE.
inline constexpr char kParamsKeyPath[] = "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";
// The same key as the kernel-mode drivers open it.
inline constexpr char kKernelParamsKeyPath[] =
    "\\Registry\\Machine\\Software\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";

// Values directly under Params.
inline constexpr char kInstallFolderValue[] = "Install Folder";  // string, no trailing backslash
inline constexpr char kUninstallFolderValue[] = "Uninstall Folder";
inline constexpr char kTotalKiloBytesReservedValue[] = "TotalKiloBytesReserved";  // DWORD, kilobytes
inline constexpr char kDefaultQuickUpdateValue[] = "DefaultQuickUpdate";          // DWORD, 0 = unchecked
// A DWORD chip id named after the USB ids the player enumerates with ("VID_066f&PID_3400").
inline constexpr char kUsbIdsValueFormat[] = "VID_%04x&PID_%04x";

// The per-chip subkeys of Params and their values.
inline constexpr char kChip3400SubKey[] = "3400";
inline constexpr char kChip3410SubKey[] = "3410";
inline constexpr char kNumberOfBinaryFilesValue[] = "NumberOfBinaryFiles";   // DWORD, 0 to 12
inline constexpr char kFileNameValueFormat[] = "File%d_Name";                // string, relative to the folder
inline constexpr char kFileDescriptionValueFormat[] = "File%d_Description";  // string
inline constexpr char kFileTagValueFormat[] = "File%d_Tag";                  // binary, one byte
inline constexpr char kFileFormatTypeValueFormat[] = "File%d_FormatType";    // DWORD
inline constexpr char kBootManagerFileNumberValue[] = "BootManagerFileNumber";  // DWORD, 1-based
inline constexpr char kRecoveryFileNumberValue[] = "RecoveryFileNumber";        // DWORD, 1-based
inline constexpr char kPlayerFileNumberValue[] = "PlayerFileNumber";            // DWORD, 1-based

inline constexpr DWORD kChipId3400 = 3400;
inline constexpr DWORD kChipId3410 = 3410;
inline constexpr WORD kPlayerVendorId = 0x066F;
inline constexpr WORD kPlayerProductId3400 = 0x3400;
inline constexpr WORD kPlayerProductId3410 = 0x3410;

// FileFormatType values.
inline constexpr INT kFileFormatBinary = 0;
inline constexpr INT kFileFormatSRecord = 1;

// The callers' buffer for the install folder, terminator included.
inline constexpr DWORD kInstallFolderLength = MAX_PATH;

// The chip's subkey name: "3410" for chip id 3410 exactly, "3400" for every other id.
const char* ChipSubKeyName(DWORD chipId);
// kParamsKeyPath, a backslash and the chip's subkey name.
std::string ChipSubKeyPath(DWORD chipId);
// The value name for a player's USB ids, as kUsbIdsValueFormat spells it.
std::string UsbIdsValueName(WORD vendorId, WORD productId);

// ---- the built-in firmware file sets (used when the chip's subkey cannot be opened)

struct DefaultBinaryFile {
    const char* name;
    const char* description;
    BYTE tag;
    INT formatType;
};

struct DefaultBinaryFileSet {
    DWORD chipId;
    std::span<const DefaultBinaryFile> files;
    INT bootManagerFileNumber;
    INT recoveryFileNumber;
    INT playerFileNumber;
};

// The built-in set of the chip: 3410, or 3400 for any other id.
const DefaultBinaryFileSet& DefaultBinaryFiles(DWORD chipId);

// ---- readers

// Reads "Install Folder" into the caller's buffer (the callers pass kInstallFolderLength bytes). False, with
// the buffer unchanged, when the key or the value is missing or the value does not fit with its terminator.
bool ReadInstallFolder(char* buffer, DWORD size);

// Fills the file-set fields of the record for the chip from its subkey; true only when every value was read
// and the set is one the record and the media can hold. Otherwise the record holds the chip's whole
// built-in set: when the subkey is missing, a value cannot be read, NumberOfBinaryFiles is above 12, a file
// number lies outside 1 to 12, or the tags give a reserved block code (0, 1, 2 or 255) or two files the same
// code. The version fields are never touched.
bool ReadBinaryFilesInformation(DWORD chipId, _BinaryFilesInformation* files);

// Writes the chip's built-in set into the file-set fields of the record (entries past the set cleared).
bool SetDefaultBinaryFiles(DWORD chipId, _BinaryFilesInformation* files);

// Reads the DWORD value of that name under Params into *chipId. Without the key: *chipId = 3410 and false.
// Without the value: false, *chipId unchanged.
bool ReadChipIdForUsbIds(const char* valueName, DWORD* chipId);

// The full path of file number fileNumber (1-based) of a set: the install folder, one backslash and its
// name. False when the number is not one of the set's or the path does not fit in size bytes.
bool BinaryFilePath(const char* installFolder, const _BinaryFilesInformation& files, INT fileNumber,
                    char* path, DWORD size);
