// Music on the player's drive, as a person handles it: a new machine, the player brought up with its
// firmware, files put on its drive, then firmware updates; a quick one keeps every file, a full one leaves
// none.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "E2eSupport.h"
#include "HostTools.h"

namespace {

namespace fs = std::filesystem;

using e2e::CommandRun;

class PlayerFiles : public ::testing::Test {
  protected:
    CommandRun Ola(const std::vector<std::string>& words, bool quietErrors = false) {
        return e2e::Ola440(words, quietErrors);
    }
    CommandRun OnMachine(std::vector<std::string> words, bool quietErrors = false) {
        words.insert(words.begin(), {"-m", machineDir});
        return Ola(words, quietErrors);
    }
    // name -> size of a folder on the player, through files ls --json.
    std::map<std::string, uint64_t> Listing(const std::string& path) {
        auto run = OnMachine({"files", "ls", path, "--json"}, true);
        std::map<std::string, uint64_t> out;
        if (run.exitCode != 0) return out;
        for (auto& e : nlohmann::json::parse(run.out))
            out[e.at("name").get<std::string>()] = e.at("size").get<uint64_t>();
        return out;
    }
    std::string HostFile(const std::string& name, size_t size, char seed) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 31);
        auto p = folder.Path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string HostText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    e2e::ScratchFolder folder;
    std::string machineDir = (folder.Path() / "pc").string();
};

TEST_F(PlayerFiles, FilesSurviveAQuickUpdateByteForByteAndAFullOneLeavesNone) {
    ASSERT_EQ(Ola({"machine", "create", machineDir}).exitCode, 0);
    // A factory-fresh player: formatted, then given its firmware so that it comes up as a drive.
    auto format = OnMachine({"format"});
    ASSERT_EQ(format.exitCode, 0) << format.out;
    auto firmware = OnMachine({"update", "--full"});
    ASSERT_EQ(firmware.exitCode, 0) << firmware.out;
    // The player's drive: the letter the machine gave the removable volume.
    auto show = OnMachine({"machine", "show", "--json"}, true);
    ASSERT_EQ(show.exitCode, 0) << show.out;
    std::string drive;
    const auto described = nlohmann::json::parse(show.out);
    for (const auto& d : described.at("drives")) {
        if (d.get<std::string>() != "C:") drive = d.get<std::string>();
    }
    ASSERT_FALSE(drive.empty()) << show.out;
    const std::string root = drive + "\\";
    auto one = HostFile("First song.mp3", 300'000, 1);
    auto two = HostFile("second.mp3", 5'000, 2);
    ASSERT_EQ(OnMachine({"files", "mkdir", root + "Music"}).exitCode, 0);
    auto put = OnMachine({"files", "put", one, two, root + "Music"});
    ASSERT_EQ(put.exitCode, 0) << put.out;
    ASSERT_EQ(OnMachine({"files", "label", drive, "OLA440"}).exitCode, 0);
    const std::map<std::string, uint64_t> expected = {{"First song.mp3", 300'000}, {"second.mp3", 5'000}};
    EXPECT_EQ(Listing(root + "Music"), expected);

    auto quick = OnMachine({"update", "--quick"});
    ASSERT_EQ(quick.exitCode, 0) << quick.out;
    EXPECT_EQ(Listing(root + "Music"), expected);
    auto back = (folder.Path() / "back.mp3").string();
    ASSERT_EQ(OnMachine({"files", "get", root + "Music\\First song.mp3", back}).exitCode, 0);
    EXPECT_EQ(HostText(back), HostText(one));

    auto full = OnMachine({"update", "--full"});
    ASSERT_EQ(full.exitCode, 0) << full.out;
    EXPECT_TRUE(Listing(root).empty());
    auto gone = OnMachine({"files", "ls", root + "Music"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.out.find("The system cannot find the file specified."), std::string::npos) << gone.out;
}

}  // namespace
