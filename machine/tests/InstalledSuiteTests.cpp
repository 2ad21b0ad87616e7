/*
 * Runs the suite's installer on freshly made machines and checks what it leaves in the registry
 * and on the drive, what a second run replaces, and what it refuses. Each test boots a machine
 * without the suite, then calls InstallSuite and the file functions through Machine::Call, so that
 * they act as the machine's host process. Registry checks go straight to the system object
 * instead. The temporary folder is declared before the machine, so the machine is destroyed first
 * and its folder is removed last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "InstallParams.h"
#include "InstalledSuite.h"
#include "Machine.h"
#include "Registry.h"

namespace {

namespace fs = std::filesystem;
using win32::RegistryRoot;

// The random suffix keeps test runs from sharing a folder. Removal takes an error_code so that a
// failure to delete does not throw out of the destructor.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("vola-suite-" + std::to_string(std::random_device{}()));
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Uses EXPECT because ASSERT needs a function returning void; a failed boot therefore comes back
// as null, and each caller has to assert on the pointer before using it.
std::unique_ptr<machine::Machine> Boot(const fs::path& folder, bool admin) {
    machine::MachineDescription d;
    d.userIsAdmin = admin;
    std::string error;
    EXPECT_TRUE(machine::Machine::Create(folder, d, &error, /*installSuite=*/false)) << error;
    auto m = machine::Machine::Boot(folder, &error);
    EXPECT_TRUE(m) << error;
    return m;
}

// Has to run inside Machine::Call to see the machine's drives. A file that cannot be opened and an
// empty file both give an empty vector, so a check for "not empty" covers existence as well.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::vector<uint8_t> bytes(GetFileSize(h, nullptr));
    DWORD n = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return bytes;
}

// What the programs find on a machine after setup, read as they read it, by a standard user.
TEST(MachineInstalledSuite, LeavesWhatTheProgramsRead) {
    Folder f;
    auto m = Boot(f.path, false);
    ASSERT_TRUE(m);
    std::string error;
    ASSERT_TRUE(m->Call([&] { return machine::InstallSuite(m->System(), {}, &error); })) << error;
    EXPECT_TRUE(machine::SuiteInstalled(m->System()));

    // A failed ASSERT in here leaves only the lambda; the registry checks after the call still
    // run.
    m->Call([&] {
        char folder[kInstallFolderLength] = {};
        ASSERT_TRUE(ReadInstallFolder(folder, sizeof folder));
        EXPECT_STREQ(folder, machine::kDefaultInstallFolder);
        for (DWORD chip : {kChipId3400, kChipId3410}) {
            SCOPED_TRACE(chip);
            // make_unique value-initialises both structures, so bytes that neither function writes
            // compare equal in the memcmp below.
            auto read = std::make_unique<_BinaryFilesInformation>();
            auto defaults = std::make_unique<_BinaryFilesInformation>();
            ASSERT_TRUE(ReadBinaryFilesInformation(chip, read.get()));
            SetDefaultBinaryFiles(chip, defaults.get());
            // The comparison stops at the offset of CurrentVersionFirst; that field and those
            // behind it may differ from the defaults.
            EXPECT_EQ(std::memcmp(read.get(), defaults.get(),
                                  offsetof(_BinaryFilesInformation, CurrentVersionFirst)),
                      0);

            firmware::FirmwareSet set;
            // Rebuilt with the default version and size because the install above ran with default
            // options. Other options there would need the same values here for the bytes to match.
            ASSERT_TRUE(firmware::BuildFirmwareSet(static_cast<int>(chip), firmware::kDefaultFirmwareVersion,
                                                   firmware::kDefaultFirmwareKiloBytes, &set, &error));
            for (const auto& file : set.files)
                EXPECT_EQ(ReadWholeFile(std::string(folder) + "\\" + file.name), file.contents) << file.name;
            char path[MAX_PATH];
            // The path comes from the record just read from the registry, not from the rebuilt
            // set, so this ties the stored file number to a file that exists.
            ASSERT_TRUE(BinaryFilePath(folder, *read, read->RecoveryFileNumber, path, sizeof path));
            EXPECT_FALSE(ReadWholeFile(path).empty());

            DWORD id = 0;
            WORD product = chip == kChipId3400 ? kPlayerProductId3400 : kPlayerProductId3410;
            EXPECT_TRUE(ReadChipIdForUsbIds(UsbIdsValueName(kPlayerVendorId, product).c_str(), &id));
            EXPECT_EQ(id, chip);
        }
        DWORD attributes = GetFileAttributesA(machine::kDefaultUninstallFolder);
        // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so the next check
        // alone would pass for a missing folder.
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    });
    auto& registry = m->System().Registry();
    EXPECT_EQ(registry.GetDword(RegistryRoot::LocalMachine, kParamsKeyPath, kTotalKiloBytesReservedValue),
              1024u);
    EXPECT_EQ(registry.GetDword(RegistryRoot::LocalMachine, kParamsKeyPath, kDefaultQuickUpdateValue), 1u);
    EXPECT_EQ(registry.GetString(RegistryRoot::LocalMachine, kParamsKeyPath, kUninstallFolderValue),
              machine::kDefaultUninstallFolder);
    auto tag = registry.GetValue(RegistryRoot::LocalMachine, ChipSubKeyPath(3410), "File1_Tag");
    ASSERT_TRUE(tag);
    // Type and bytes both matter: a REG_DWORD of 0x50 would hold four bytes, 50 00 00 00, and fail
    // both checks.
    EXPECT_EQ(tag->type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(tag->data, std::vector<uint8_t>{0x50});

    // The machine keeps it.
    ASSERT_TRUE(m->Shutdown(&error)) << error;
    // Destroys the old machine before the folder is booted again; plain assignment would run Boot
    // while it still existed. The registry reference above points into the old machine and must
    // not be used from here on.
    m.reset();
    m = machine::Machine::Boot(f.path, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_TRUE(machine::SuiteInstalled(m->System()));
}

TEST(MachineInstalledSuite, ReplacesAnEarlierInstallation) {
    Folder f;
    auto m = Boot(f.path, true);
    ASSERT_TRUE(m);
    auto& registry = m->System().Registry();
    // Plants the remains of a longer file list. The install writes four files, so overwriting the
    // first four entries is not enough: the count must drop from 6 to 4 and File6_Name must be
    // gone.
    registry.SetDword(RegistryRoot::LocalMachine, ChipSubKeyPath(3400), kNumberOfBinaryFilesValue, 6);
    registry.SetString(RegistryRoot::LocalMachine, ChipSubKeyPath(3400), "File6_Name", "old.s");
    std::string error;
    machine::InstallOptions options;
    ASSERT_TRUE(m->Call([&] { return machine::InstallSuite(m->System(), options, &error); })) << error;
    const std::string booty = std::string(machine::kDefaultInstallFolder) + "\\Booty.s";
    auto before = m->Call([&] { return ReadWholeFile(booty); });

    // Only the version and the reserve change between the two installs, so the differing bytes of
    // Booty.s come from the new version.
    options.firmwareVersion = {{1, 21, 0, 0}};
    options.totalKiloBytesReserved = 2048;
    ASSERT_TRUE(m->Call([&] { return machine::InstallSuite(m->System(), options, &error); })) << error;
    EXPECT_NE(m->Call([&] { return ReadWholeFile(booty); }), before);
    EXPECT_EQ(registry.GetDword(RegistryRoot::LocalMachine, ChipSubKeyPath(3400), kNumberOfBinaryFilesValue),
              4u);
    EXPECT_FALSE(registry.GetValue(RegistryRoot::LocalMachine, ChipSubKeyPath(3400), "File6_Name"));
    EXPECT_EQ(registry.GetDword(RegistryRoot::LocalMachine, kParamsKeyPath, kTotalKiloBytesReservedValue),
              2048u);
}

TEST(MachineInstalledSuite, RefusesBeforeWritingAnything) {
    struct Case {
        const char* what;
        void (*change)(machine::InstallOptions&);
        const char* message;
    };
    // Every case spoils one field of otherwise default options. The second shows the boundary: the
    // default reserve is 1024 KB, so a set of 1024 KB is already refused and must be smaller than
    // the reserve.
    const Case cases[] = {
        {"reserve too small", [](auto& o) { o.totalKiloBytesReserved = 256; }, "reserved 256 KB"},
        {"set as large as the reserve", [](auto& o) { o.firmwareKiloBytes = 1024; }, "reserved 1024 KB"},
        {"no reserve", [](auto& o) { o.totalKiloBytesReserved = 0; }, "reserved 0 KB"},
        {"trailing backslash", [](auto& o) { o.installFolder += "\\"; }, "ends with a backslash"},
        {"drive not there", [](auto& o) { o.installFolder = "Q:\\Vola"; }, "no drive"},
        {"relative folder", [](auto& o) { o.uninstallFolder = "Setup"; }, "not a full path"},
        {"folder too long", [](auto& o) { o.installFolder = "C:\\" + std::string(130, 'v'); }, "longer than"},
    };
    // A new folder and machine for each case keeps one case's result from hiding another's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        auto m = Boot(f.path, true);
        ASSERT_TRUE(m);
        machine::InstallOptions options;
        c.change(options);
        std::string error;
        EXPECT_FALSE(m->Call([&] { return machine::InstallSuite(m->System(), options, &error); }));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(machine::SuiteInstalled(m->System()));
        // The host folder "c" backs the machine's drive C:, so this also catches a folder created
        // before the refusal.
        EXPECT_TRUE(fs::is_empty(f.path / "c"));
    }
}

}  // namespace
