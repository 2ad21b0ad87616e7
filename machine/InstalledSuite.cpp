/*
 * Puts the suite on a machine's drive and into its registry, and tells whether that was done.
 * InstallSuite first checks both folders and builds both firmware sets in memory, then creates the
 * folders, writes the firmware and program files, and only then sets the registry values. The
 * helpers that can fail fill the caller's error string and return false, and InstallSuite stops at
 * the first such failure without undoing earlier writes.
 */
#include "InstalledSuite.h"
#include "SuitePrograms.h"

#include <cctype>
#include <cstdio>

#include "FileSystem.h"
#include "GolxhookSetup.h"
#include "InstallParams.h"
#include "Registry.h"

namespace machine {

namespace {

using win32::RegistryRoot;

// The installer support library reads both folders into 128-byte buffers.
constexpr size_t kFolderLimit = 127;

// Returns false so that a caller can set the message and leave in one return statement; error must
// not be null.
bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

bool CheckFolder(win32::System& system, const std::string& folder, const char* what, std::string* error) {
    const std::string name = std::string(what) + " \"" + folder + "\"";
    if (folder.size() < 4 || !std::isalpha(static_cast<unsigned char>(folder[0])) || folder[1] != ':' ||
        folder[2] != '\\')
        return Fail(error, name + " is not a full path");
    if (folder.back() == '\\') return Fail(error, name + " ends with a backslash");
    if (folder.size() > kFolderLimit)
        return Fail(error, name + " is longer than " + std::to_string(kFolderLimit) + " characters");
    if (!system.Drive(folder[0])) return Fail(error, name + " is on no drive of the machine");
    return true;
}

// Every folder along the path, as the setup program creates them.
bool CreateFolders(const std::string& folder, std::string* error) {
    // The search starts at 3 to step over the backslash of the drive root. For C:\Program
    // Files\Vantrel it finds position 16 and creates C:\Program Files, then finds no more, so at
    // is npos and substr returns the whole path as the last folder to create.
    for (size_t at = folder.find('\\', 3);; at = folder.find('\\', at + 1)) {
        const std::string part = folder.substr(0, at);
        // A folder that is already there counts as success, so installing over an earlier
        // installation works.
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return Fail(error, "cannot create " + part + " (error " + std::to_string(GetLastError()) + ")");
        if (at == std::string::npos) return true;
    }
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& contents, std::string* error) {
    // CREATE_ALWAYS empties an existing file, so nothing of a longer earlier one remains past the
    // new end.
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(error, "cannot create " + path + " (error " + std::to_string(GetLastError()) + ")");
    DWORD written = 0;
    BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != contents.size())
        return Fail(error, "cannot write " + path + " (error " + std::to_string(GetLastError()) + ")");
    return true;
}

std::string Numbered(const char* format, size_t k) {
    char name[64];
    std::snprintf(name, sizeof name, format, static_cast<int>(k));
    return name;
}

void WriteFileSet(win32::RegistryStore& registry, DWORD chipId) {
    const std::string key = ChipSubKeyPath(chipId);
    // A set left by an earlier installation may have had more files.
    registry.DeleteTree(RegistryRoot::LocalMachine, key);
    const DefaultBinaryFileSet& set = DefaultBinaryFiles(chipId);
    registry.SetDword(RegistryRoot::LocalMachine, key, kNumberOfBinaryFilesValue,
                      static_cast<DWORD>(set.files.size()));
    // Value names count from 1 and the vector from 0, so files[0] is written under the names
    // numbered 1, and the last number equals the count stored above.
    for (size_t k = 1; k <= set.files.size(); ++k) {
        const DefaultBinaryFile& f = set.files[k - 1];
        registry.SetString(RegistryRoot::LocalMachine, key, Numbered(kFileNameValueFormat, k), f.name);
        registry.SetString(RegistryRoot::LocalMachine, key, Numbered(kFileDescriptionValueFormat, k),
                           f.description);
        registry.SetBinary(RegistryRoot::LocalMachine, key, Numbered(kFileTagValueFormat, k),
                           std::span<const uint8_t>(&f.tag, 1));
        registry.SetDword(RegistryRoot::LocalMachine, key, Numbered(kFileFormatTypeValueFormat, k),
                          static_cast<DWORD>(f.formatType));
    }
    registry.SetDword(RegistryRoot::LocalMachine, key, kBootManagerFileNumberValue,
                      static_cast<DWORD>(set.bootManagerFileNumber));
    registry.SetDword(RegistryRoot::LocalMachine, key, kRecoveryFileNumberValue,
                      static_cast<DWORD>(set.recoveryFileNumber));
    registry.SetDword(RegistryRoot::LocalMachine, key, kPlayerFileNumberValue,
                      static_cast<DWORD>(set.playerFileNumber));
}

}  // namespace

bool InstallSuite(win32::System& system, const InstallOptions& options, std::string* error) {
    if (!CheckFolder(system, options.installFolder, "install folder", error) ||
        !CheckFolder(system, options.uninstallFolder, "uninstall folder", error))
        return false;
    // Index i pairs sets[i] with chips[i]. Both sets are built and checked before the first folder
    // is made, so a set that does not fit leaves the disk untouched.
    firmware::FirmwareSet sets[2];
    const DWORD chips[2] = {kChipId3400, kChipId3410};
    for (int i = 0; i < 2; ++i) {
        if (!firmware::BuildFirmwareSet(static_cast<int>(chips[i]), options.firmwareVersion,
                                        options.firmwareKiloBytes, &sets[i], error) ||
            !firmware::FitsReservedArea(sets[i], options.totalKiloBytesReserved, error)) {
            *error = "firmware set for chip " + std::to_string(chips[i]) + ": " + *error;
            return false;
        }
        for (const firmware::FirmwareFile& f : sets[i].files) {
            // The two ones stand for the joining backslash and the terminating zero. The default
            // folder has 36 characters, so a 12-character file name needs 36 + 1 + 12 + 1 = 50.
            if (options.installFolder.size() + 1 + f.name.size() + 1 > kInstallFolderLength)
                return Fail(error,
                            "the path of " + f.name + " in the install folder is longer than MAX_PATH");
        }
    }

    if (!CreateFolders(options.installFolder, error) || !CreateFolders(options.uninstallFolder, error))
        return false;
    for (const firmware::FirmwareSet& set : sets) {
        for (const firmware::FirmwareFile& f : set.files) {
            if (!WriteWholeFile(options.installFolder + "\\" + f.name, f.contents, error)) return false;
        }
    }
    // The programs' and libraries' files; what runs is the machine's image of the same name.
    for (const std::string& name : SuiteImageFiles()) {
        // Two bytes, the signature that opens a DOS or Windows executable, are enough to make the
        // name exist in the folder.
        if (!WriteWholeFile(options.installFolder + "\\" + name, {'M', 'Z'}, error)) return false;
    }

    win32::RegistryStore& registry = system.Registry();
    // SuiteInstalled looks for this value. It is written after the firmware and program files, so
    // a failure before this point does not make a fresh machine look installed.
    registry.SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue,
                       options.installFolder);
    registry.SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kUninstallFolderValue,
                       options.uninstallFolder);
    registry.SetDword(RegistryRoot::LocalMachine, kParamsKeyPath, kTotalKiloBytesReservedValue,
                      options.totalKiloBytesReserved);
    registry.SetDword(RegistryRoot::LocalMachine, kParamsKeyPath, kDefaultQuickUpdateValue,
                      options.defaultQuickUpdate);
    registry.SetDword(RegistryRoot::LocalMachine, kParamsKeyPath,
                      UsbIdsValueName(kPlayerVendorId, kPlayerProductId3400), kChipId3400);
    registry.SetDword(RegistryRoot::LocalMachine, kParamsKeyPath,
                      UsbIdsValueName(kPlayerVendorId, kPlayerProductId3410), kChipId3410);
    for (DWORD chip : chips) WriteFileSet(registry, chip);

    // The shell extension: its module file and its class as setup registers it.
    if (!WriteWholeFile(options.installFolder + "\\" + golxhook::kModuleFileName, {'M', 'Z'}, error))
        return false;
    for (const auto& v : golxhook::SetupRegistration(options.installFolder))
        registry.SetString(RegistryRoot::ClassesRoot, v.keyPath, v.valueName, v.text);
    return true;
}

bool SuiteInstalled(win32::System& system) {
    // Only the presence of the value counts: neither its text nor the files on disk are looked at.
    return system.Registry()
        .GetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue)
        .has_value();
}

}  // namespace machine
