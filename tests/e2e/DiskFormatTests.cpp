// The disk formatter on a machine made with `ola440 machine create`: the mass-storage player's volume head
// written through the system's own disk (SCSI pass-through on NT, ASPI and VWIN32 on 9x) in the formatter's
// process, then used through the command line and checked on the exported flash with dosfstools and mtools.
// And `card info`, the memory card as the library's card calls report it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DiskFormatter.h"
#include "E2eSupport.h"
#include "HostTools.h"
#include "Machine.h"
#include "PlatformTests.h"
#include "ScsiDriveAccess.h"
#include "VolumeLock.h"

namespace {

namespace fs = std::filesystem;

// The player's letter as `ola440 drives` shows it, "D:".
std::string PlayerLetter(const std::string& dir) {
    const e2e::CommandRun drives = e2e::Ola440({"-m", dir, "--json", "drives"});
    EXPECT_EQ(drives.exitCode, 0) << drives.out;
    // Parsing runs with exceptions off, so output that is not JSON gives a discarded value, which
    // fails is_array and ends in the failure below with the raw text. Error output is merged into
    // drives.out, so a stray message there has the same result.
    const nlohmann::json list = nlohmann::json::parse(drives.out, nullptr, false);
    if (list.is_array()) {
        for (const auto& d : list)
            if (!d["player"].is_null()) return d["letter"].get<std::string>();
    }
    ADD_FAILURE() << "no player drive in\n" << drives.out;
    // Still two characters long, so a caller can take drive[0] and go on to fail in its own
    // checks.
    return "?:";
}

// Carries the worker's results out of the formatter's process to the test. The flags start as
// failure, so a step that did not run cannot pass.
struct Formatted {
    bool init = false;
    BOOL written = FALSE;
    DriveParameters parameters{};
    FormatPlan plan{};
};

// What the Media Format page's worker does around the writer, in the formatter's process: find the drives,
// release the volume, determine the parameters, write.
Formatted FormatPlayerDrive(machine::Machine& m, const std::string& drive) {
    m.Settle(sim::Seconds(3));
    return m.CallInNewProcess("KvUsbMscFormat.exe", [&] {
        Formatted f;
        const std::unique_ptr<ScsiDriveAccess> access = MakeScsiDriveAccess();
        access->EnumeratePlayerDrives();
        EXPECT_TRUE(access->IsPlayerDrive(drive.substr(0, 1).c_str())) << drive;
        // The choice is made inside the simulated process, so it follows the machine's system:
        // "2000" and "xp" take the NT call, "me" the 9x one. The volume has to be released before
        // the sectors under it are rewritten.
        const BOOL released = IsWindowsNT() ? EjectVolumeNt(drive[0], FALSE) : EjectVolume9x(drive[0], FALSE);
        EXPECT_TRUE(released);
        // The pointer is only lent: access stays alive until the lambda returns, after the write,
        // and the caller then reads nothing but numbers from the parameters.
        f.init = InitDriveParameters(f.parameters, drive.c_str(), access.get());
        PlanFatVolume(f.parameters, f.plan);
        f.written = WriteFatVolume(f.parameters, nullptr);
        return f;
    });
}

class DiskFormatOnEachFlavour : public ::testing::TestWithParam<const char*> {};

TEST_P(DiskFormatOnEachFlavour, TheWrittenVolumeIsEmptySoundAndUsable) {
    const std::string fsck = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdir = hosttools::Require("mdir", "mtools");
    // Either tool missing ends the test here, before a machine is made.
    ASSERT_FALSE(fsck.empty() || mdir.empty());
    e2e::ScratchFolder folder;
    const std::string dir = (folder.Path() / "pc").string();
    // The 64 MB size fixes the layout numbers expected below; a flash of another size gets another
    // start sector.
    ASSERT_EQ(e2e::Ola440({"machine", "create", dir, "--os", GetParam(), "--player", "msc", "--size-mb", "64",
                           "--shipped"})
                  .exitCode,
              0);
    const std::string drive = PlayerLetter(dir);
    const fs::path song = folder.Path() / "old.mp3";
    // The unnamed stream closes at the semicolon, so the text is on disk before the next command
    // reads the file. Without this song on the old volume, finding it gone later would prove
    // nothing.
    std::ofstream(song) << "an old song";
    ASSERT_EQ(e2e::Ola440({"-m", dir, "files", "put", song.string(), drive + "\\"}).exitCode, 0);

    {
        std::string error;
        // This boots the machine in the test's own process. It is shut down and destroyed within
        // these braces, before the commands below, each a process of its own, open the same
        // folder.
        auto m = machine::Machine::Boot(dir, &error);
        ASSERT_TRUE(m) << error;
        const Formatted f = FormatPlayerDrive(*m, drive);
        EXPECT_TRUE(f.init);
        EXPECT_EQ(f.parameters.SizeIndex, 4);
        EXPECT_EQ(f.parameters.MediaClass, kMediaClassInternal);
        // Positions are sectors of the whole disk: the boot sector at 55, the first FAT right
        // behind it at 56, the second 12 sectors later at 68. The 55 returns below in the
        // partition table, the mtools offset and dd's skip, so they change together.
        EXPECT_EQ(f.parameters.bootSector, 55u);
        EXPECT_EQ(f.parameters.firstFat, 56u);
        EXPECT_EQ(f.parameters.secondFat, 68u);
        EXPECT_EQ(f.parameters.end, 127u);
        EXPECT_TRUE(f.written);
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }

    // The system mounts the new volume: the old song is gone, a new one goes in and comes back.
    const e2e::CommandRun listed = e2e::Ola440({"-m", dir, "files", "ls", drive + "\\"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out;
    // The listing could show the name in 8.3 capitals or as it was typed, so both spellings must
    // be absent.
    EXPECT_EQ(listed.out.find("OLD.MP3"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("old.mp3"), std::string::npos) << listed.out;
    const fs::path fresh = folder.Path() / "new.mp3";
    std::ofstream(fresh) << "a new song";
    ASSERT_EQ(e2e::Ola440({"-m", dir, "files", "put", fresh.string(), drive + "\\"}).exitCode, 0);
    const fs::path back = folder.Path() / "back.mp3";
    ASSERT_EQ(e2e::Ola440({"-m", dir, "files", "get", drive + "\\new.mp3", back.string()}).exitCode, 0);
    std::ifstream in(back);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a new song");

    // The flash itself, through tools that are not ours.
    const fs::path disk = folder.Path() / "disk.img";
    const e2e::CommandRun exported =
        e2e::Ola440({"image", "export", (fs::path(dir) / "player0.nand").string(), disk.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.out;
    EXPECT_NE(exported.out.find("Partition table: start sector 55"), std::string::npos) << exported.out;
    // mtools takes the volume's place in an image as bytes after "@@": 55 * 512 = 28160.
    const std::string offset = std::to_string(55 * 512);
    // Pointing MTOOLSRC at an empty file keeps a user's own mtools settings from changing the
    // result.
    const e2e::CommandRun list =
        e2e::RunShell("MTOOLSRC=/dev/null " + mdir + " -i '" + disk.string() + "@@" + offset + "' :: 2>&1");
    EXPECT_EQ(list.exitCode, 0) << list.out;
    // mdir pads the name to eight characters and shows the size in bytes; 10 is the length of "a
    // new song", so that text and this line change together.
    EXPECT_NE(list.out.find("new      mp3        10"), std::string::npos) << list.out;
    // fsck.fat takes the partition alone.
    const fs::path volume = folder.Path() / "volume.img";
    const e2e::CommandRun cut = e2e::RunShell("dd if='" + disk.string() + "' of='" + volume.string() +
                                              "' bs=512 skip=55 conv=sparse status=none 2>&1");
    ASSERT_EQ(cut.exitCode, 0) << cut.out;
    const e2e::CommandRun check = e2e::RunShell(fsck + " -n '" + volume.string() + "' 2>&1");
    // fsck.fat also exits with 1 for findings it could repair, so 1 is let through and the text
    // checks below decide. With -n it leaves the image unchanged.
    EXPECT_LE(check.exitCode, 1) << check.out;
    // One file in one cluster: ten bytes need no second one, and a leftover of the old song would
    // raise the counts.
    EXPECT_NE(check.out.find(": 1 files, 1/"), std::string::npos) << check.out;
    for (const char* complaint : {"FATs differ", "Bad", "Unable", "invalid", "Free cluster summary wrong"})
        EXPECT_EQ(check.out.find(complaint), std::string::npos) << check.out;
}

// Windows 98 has no mass-storage class driver of its own: there the player's disk is the miniport's, which
// this formatter does not serve. ME stands for the VWIN32 path.
INSTANTIATE_TEST_SUITE_P(Flavours, DiskFormatOnEachFlavour, ::testing::Values("me", "2000", "xp"),
                         [](const auto& info) { return std::string("Win") + info.param; });

// ---------------------------------------------------------------- card info

void PutCard(const std::string& dir, const nlohmann::json& card) {
    // Changes the card by editing the machine's settings between commands, while no machine is
    // running from the folder. update overwrites the keys it is given and keeps the card's others.
    const fs::path file = fs::path(dir) / "machine.json";
    std::ifstream in(file);
    nlohmann::json machine = nlohmann::json::parse(in);
    // The same path is opened for writing below, which empties it, so reading has to be finished
    // first.
    in.close();
    machine["players"][0]["card"].update(card);
    std::ofstream(file) << machine.dump(2);
}

struct CardCase {
    const char* os;
    const char* player;
};

class CardInfoTests : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardInfoTests, AbsentThenTheInsertedCardsRegisters) {
    e2e::ScratchFolder folder;
    const std::string dir = (folder.Path() / "pc").string();
    ASSERT_EQ(e2e::Ola440({"machine", "create", dir, "--os", GetParam().os, "--player", GetParam().player,
                           "--size-mb", "16", "--shipped"})
                  .exitCode,
              0);
    const e2e::CommandRun none = e2e::Ola440({"-m", dir, "card", "info"});
    EXPECT_EQ(none.exitCode, 0) << none.out;
    // Errors are merged into the output here, so the exact match also proves that nothing else was
    // printed. An empty slot is a normal answer with exit code 0.
    EXPECT_EQ(none.out, "No memory card in the player\n");

    struct Card {
        unsigned sectors, eraseGroup, serial;
    };
    // The order matters: the second card replaces the first and is the one the text checks after
    // the loop expect. It also covers an erase group of 0.
    for (const Card c : {Card{131072, 48, 0x1234ABCD}, Card{32768, 0, 7}}) {
        PutCard(dir, {{"present", true},
                      {"sectors", c.sectors},
                      {"eraseGroup", c.eraseGroup},
                      {"serialNumber", c.serial}});
        const e2e::CommandRun info = e2e::Ola440({"-m", dir, "card", "info", "--json"}, true);
        ASSERT_EQ(info.exitCode, 0) << info.out;
        const nlohmann::json j = nlohmann::json::parse(info.out);
        EXPECT_TRUE(j["present"].get<bool>());
        EXPECT_EQ(j["sectors"], c.sectors);
        EXPECT_EQ(j["eraseGroup"], c.eraseGroup);
        // Widened before multiplying, so that a larger sector count could not wrap in 32 bits.
        // 131072 sectors give 67108864 bytes, 32768 give 16777216.
        EXPECT_EQ(j["csd"]["capacityBytes"], std::uint64_t{c.sectors} * 512);
        EXPECT_EQ(j["csd"]["eraseGroupSectors"], c.eraseGroup);
        EXPECT_EQ(j["cid"]["serialNumber"], c.serial);
        EXPECT_EQ(j["cid"]["productName"], "OLA MC");
        EXPECT_EQ(j["cid"]["year"], 2004);
    }
    const e2e::CommandRun text = e2e::Ola440({"-m", dir, "card", "info"});
    EXPECT_NE(text.out.find("serial 0x00000007"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("16777216 bytes"), std::string::npos) << text.out;

    // An incomplete command is a usage error, exit code 2; a well-formed one on a folder that does
    // not exist fails with 1.
    EXPECT_EQ(e2e::Ola440({"-m", dir, "card"}, true).exitCode, 2);
    EXPECT_EQ(e2e::Ola440({"-m", (folder.Path() / "none").string(), "card", "info"}, true).exitCode, 1);
}

// The names become "xpmsc" and "98vendor"; googletest needs them unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Players, CardInfoTests,
                         ::testing::Values(CardCase{"xp", "msc"}, CardCase{"98", "vendor"}),
                         [](const auto& info) { return std::string(info.param.os) + info.param.player; });

}  // namespace
