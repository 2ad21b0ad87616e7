// The updaters' commands on a new XP machine with a factory-fresh mass-storage player: full and quick
// downloads of the installed firmware set, the versions read back, and the refusals that write nothing.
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
    "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up all the files you "
    "want to keep.";

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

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
                         {{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", 7}, {"batteryLevel", batteryLevel}});
        ASSERT_TRUE(m_);
    }

    CommandRun Update(int mode) { return Capture([&] { return cli::Update(*m_, mode, false); }); }

    nlohmann::json Versions() {
        CommandRun r = Capture([&] { return cli::Versions(*m_, true); });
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
        ASSERT_TRUE(firmware::BuildFirmwareSet(3410, version, firmware::kDefaultFirmwareKiloBytes, &set, &error))
            << error;
        m_->Call([&] {
            for (const auto& file : set.files) {
                std::string path = std::string(machine::kDefaultInstallFolder) + "\\" + file.name;
                HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
                DWORD n = 0;
                EXPECT_TRUE(WriteFile(h, file.contents.data(), static_cast<DWORD>(file.contents.size()), &n, nullptr));
                CloseHandle(h);
            }
        });
    }

    void SetDefaultQuickUpdate(DWORD value) {
        m_->Call([&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                      nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueExA(key, kDefaultQuickUpdateValue, 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value), sizeof value),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        });
    }

    // Every file of the set shows these main and detail texts, on the player and on disk.
    static void ExpectAllVersions(const nlohmann::json& v, const std::string& main, const std::string& detail) {
        ASSERT_TRUE(v.is_object());
        ASSERT_FALSE(v["files"].empty());
        for (const auto& file : v["files"]) {
            SCOPED_TRACE(file["description"].get<std::string>());
            for (const char* which : {"current", "upgrade"}) {
                EXPECT_EQ(file[which]["main"], main) << which;
                EXPECT_EQ(file[which]["detail"], detail) << which;
            }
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
    EXPECT_NE(full.out.find(kFullUpdateWarning), std::string::npos);
    EXPECT_NE(full.out.find("Current firmware version: No version available\n"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("Copying boot files"), std::string::npos);
    EXPECT_NE(full.out.find("Full update complete."), std::string::npos);
    ExpectAllVersions(Versions(), "  1.020", "  3.001");

    const std::vector<char> volume = Volume();
    ASSERT_FALSE(volume.empty());
    InstallFirmware({{2, 5, 1000, 7}});
    CommandRun quick = Update(cli::kUpdateQuick);
    ASSERT_EQ(quick.exitCode, 0) << quick.err;
    EXPECT_EQ(quick.out.find(kFullUpdateWarning), std::string::npos);
    EXPECT_NE(quick.out.find("Upgrade firmware version:   2.005\n"), std::string::npos) << quick.out;
    EXPECT_NE(quick.out.find("Quick update complete."), std::string::npos);
    EXPECT_TRUE(Volume() == volume) << "the quick update changed the FAT volume";
    ExpectAllVersions(Versions(), "  2.005", "Invalid version");
}

// Refusals before anything is written: the flash is left byte for byte as it was.
TEST_F(UpdateCommand, QuickUpdateWithoutSystemAreaAsksForAFullOne) {
    Boot();
    // Run the recovery download first, so that the flash seen before the update is the one it starts on.
    nlohmann::json before = Versions();
    ASSERT_TRUE(before.is_object());
    EXPECT_EQ(before["files"][0]["current"]["main"], "No version available");
    const std::vector<uint8_t> flash = Flash();
    CommandRun r = Update(cli::kUpdateDefault);  // no "DefaultQuickUpdate": quick
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(kNotBootMediaQuestion), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--full"), std::string::npos);
    EXPECT_TRUE(Flash() == flash);
}

TEST_F(UpdateCommand, LowBatteryIsRefused) {
    Boot(5);
    CommandRun r = Update(cli::kUpdateFull);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Battery is low, replace it before formatting."), std::string::npos) << r.err;
    EXPECT_EQ(Versions()["files"][0]["current"]["main"], "No version available");
}

// "DefaultQuickUpdate" 0 makes the default a full update, without the warning that --full prints.
TEST_F(UpdateCommand, DefaultQuickUpdateOffGivesAFullUpdate) {
    Boot();
    SetDefaultQuickUpdate(0);
    CommandRun r = Update(cli::kUpdateDefault);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(kFullUpdateWarning), std::string::npos);
    EXPECT_NE(r.out.find("Full update complete."), std::string::npos);
}

}  // namespace
}  // namespace e2e
