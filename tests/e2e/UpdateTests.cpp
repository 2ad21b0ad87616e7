// The updaters' commands on a new XP machine with a factory-fresh mass-storage player: full and quick
// downloads of the installed firmware set, the versions read back, and the refusals that write nothing.
// The commands run the mass-storage updater headless and report what its windows show.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "FirmwareSet.h"
#include "FlashImage.h"
#include "InstallParams.h"
#include "InstalledSuite.h"
#include "KvMp3.h"
#include "UpdateCommands.h"

namespace e2e {
namespace {

constexpr char kNotBootMediaQuestion[] =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";
constexpr char kFullUpdateWarning[] =
    "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up all the files "
    "you "
    "want to keep.";

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A box's text as the command prints it.
std::string Shown(const std::string& text) { return nlohmann::json(text).dump(); }

std::string LastLine(const std::string& text) {
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

template <class F>
CommandRun Capture(F&& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CommandRun r;
    r.exitCode = command();
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

class UpdateCommand : public testing::Test {
  protected:
    void Boot(uint32_t batteryLevel = 100) {
        m_ = BootMachine(folder_.Path(), win32::OsFlavour::WinXP,
                         {{"chip", 3410},
                          {"personality", "massStorage"},
                          {"sizeCode", 7},
                          {"batteryLevel", batteryLevel}});
        ASSERT_TRUE(m_);
    }

    CommandRun Update(int mode) {
        return Capture([&] { return cli::Update(*m_, mode, false); });
    }

    nlohmann::json Versions() {
        CommandRun r = Capture([&] { return cli::Versions(*m_, true, true); });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // The FAT volume as the host's media layer reads it off the flash: head and data.
    std::vector<char> Volume() {
        const fs::path out = folder_.Path() / "volume.img";
        imagetools::ExportReport report;
        std::string error;
        EXPECT_TRUE(imagetools::ExportVolume(m_->Player(0)->Flash(), out, &report, &error)) << error;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::vector<uint8_t> Flash() { return m_->Player(0)->Flash().ExportImage(); }

    // Replaces the installed set for the player's chip, as a newer setup would.
    void InstallFirmware(const firmware::FirmwareVersion& version) {
        firmware::FirmwareSet set;
        std::string error;
        ASSERT_TRUE(
            firmware::BuildFirmwareSet(3410, version, firmware::kDefaultFirmwareKiloBytes, &set, &error))
            << error;
        m_->Call([&] {
            for (const auto& file : set.files) {
                std::string path = std::string(machine::kDefaultInstallFolder) + "\\" + file.name;
                HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
                DWORD n = 0;
                EXPECT_TRUE(WriteFile(h, file.contents.data(), static_cast<DWORD>(file.contents.size()), &n,
                                      nullptr));
                CloseHandle(h);
            }
        });
    }

    void SetDefaultQuickUpdate(DWORD value) {
        m_->Call([&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, nullptr, 0, KEY_SET_VALUE,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueExA(key, kDefaultQuickUpdateValue, 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value), sizeof value),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        });
    }

    // The main window shows the player file's version, the details window every file's, on the player and
    // on disk alike.
    static void ExpectAllVersions(const nlohmann::json& v, const std::string& main,
                                  const std::string& detail) {
        ASSERT_TRUE(v.is_object());
        EXPECT_EQ(v["current"], main);
        EXPECT_EQ(v["upgrade"], main);
        ASSERT_EQ(v["details"].size(), 5u) << v.dump();
        for (const auto& row : v["details"]) {
            SCOPED_TRACE(row["file"].get<std::string>());
            EXPECT_EQ(row["current"], detail);
            EXPECT_EQ(row["upgrade"], detail);
        }
        EXPECT_TRUE(v["versionsEqual"].get<bool>());
    }

    ScratchFolder folder_;
    std::unique_ptr<machine::Machine> m_;
};

// A fresh player has no versions; a full update writes the set's, and a quick one with a newer set
// replaces them while every byte of the FAT volume stays as it was.
TEST_F(UpdateCommand, FullThenQuickUpdateWritesVersionsAndKeepsTheVolume) {
    Boot();
    CommandRun full = Update(cli::kUpdateFull);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    EXPECT_NE(full.out.find(Shown(kFullUpdateWarning)), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("Current firmware version: No version available\n"), std::string::npos)
        << full.out;
    EXPECT_NE(full.out.find("Copying boot files"), std::string::npos);
    EXPECT_EQ(LastLine(full.out), "Complete");
    ExpectAllVersions(Versions(), "  1.020", "  3.001");

    const std::vector<char> volume = Volume();
    ASSERT_FALSE(volume.empty());
    InstallFirmware({{2, 5, 1000, 7}});
    CommandRun quick = Update(cli::kUpdateQuick);
    ASSERT_EQ(quick.exitCode, 0) << quick.err;
    EXPECT_EQ(quick.out.find(Shown(kFullUpdateWarning)), std::string::npos);
    EXPECT_NE(quick.out.find("Upgrade firmware version:   2.005\n"), std::string::npos) << quick.out;
    EXPECT_EQ(LastLine(quick.out), "Complete");
    EXPECT_TRUE(Volume() == volume) << "the quick update changed the FAT volume";
    // The mass-storage updater's details window writes the numbers as they are.
    ExpectAllVersions(Versions(), "  2.005", "1000.007");
}

// Refusals before anything is written: the flash is left byte for byte as it was. The not-a-boot-media
// question answered No is the quick download's failure, not a success.
TEST_F(UpdateCommand, QuickUpdateWithoutSystemAreaAsksForAFullOne) {
    Boot();
    // Run the recovery download first, so that the flash seen before the update is the one it starts on.
    nlohmann::json before = Versions();
    ASSERT_TRUE(before.is_object());
    EXPECT_EQ(before["current"], "No version available");
    const std::vector<uint8_t> flash = Flash();
    CommandRun r = Update(cli::kUpdateDefault);  // no "DefaultQuickUpdate": quick
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(Shown(kNotBootMediaQuestion)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("> answer no"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "ola440: Quick download failed, uncheck the quick download option.\n");
    EXPECT_EQ(r.out.find("Complete"), std::string::npos) << r.out;
    EXPECT_TRUE(Flash() == flash);
}

TEST_F(UpdateCommand, LowBatteryIsRefused) {
    Boot(5);
    CommandRun r = Update(cli::kUpdateFull);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Battery is low, replace it before formatting."), std::string::npos) << r.err;
    EXPECT_EQ(Versions()["current"], "No version available");
}

// With neither version read (a firmware file missing, no system area on the player) the empty tables must
// not count as equal versions: no question about a full update comes, and the missing file ends the update.
TEST_F(UpdateCommand, VersionsThatWereNotReadAreNotEqual) {
    Boot();
    m_->Call([] {
        EXPECT_TRUE(DeleteFileA((std::string(machine::kDefaultInstallFolder) + "\\Booty_3410.s").c_str()));
    });
    CommandRun r = Update(cli::kUpdateQuick);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(Shown("Could not find DSP file")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Shown("Unable to read the current firmware version.")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("are the same"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "ola440: Could not find DSP file\n");
}

// "DefaultQuickUpdate" 0 makes the default a full update, without the warning that --full prints.
TEST_F(UpdateCommand, DefaultQuickUpdateOffGivesAFullUpdate) {
    Boot();
    SetDefaultQuickUpdate(0);
    CommandRun r = Update(cli::kUpdateDefault);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(Shown(kFullUpdateWarning)), std::string::npos);
    EXPECT_NE(r.out.find("  Creating FAT\n"), std::string::npos) << r.out;
    EXPECT_EQ(LastLine(r.out), "Complete");
}

}  // namespace
}  // namespace e2e
