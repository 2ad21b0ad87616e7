// A person's file work on a machine, as typed: ola440 machine create, then the files commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "E2eSupport.h"

namespace {

namespace fs = std::filesystem;

using e2e::CommandRun;

// Types the files commands against a machine that SetUp creates anew for each test. Files puts the
// machine's folder and the word "files" in front of the arguments and passes them to Ola, which
// runs the program. HostFile makes the host-side sources, and the test follows them into drive C,
// back out and through removal, checking exit codes and texts on the way.
class FilesCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        machineDir = (folder.Path() / "pc").string();
        auto run = Ola({"machine", "create", machineDir});
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }

    CommandRun Ola(const std::vector<std::string>& words, bool separateErrors = false) {
        return e2e::Ola440(words, separateErrors);
    }

    CommandRun Files(std::vector<std::string> words, bool separateErrors = false) {
        words.insert(words.begin(), {"-m", machineDir, "files"});
        return Ola(words, separateErrors);
    }

    std::string HostFile(const std::string& name, const std::string& content) {
        auto p = folder.Path() / name;
        // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
        // statement, so the file is complete before a command reads it.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    e2e::ScratchFolder folder;
    std::string machineDir;
};

TEST_F(FilesCommands, APersonPutsListsGetsAndRemovesFilesOnC) {
    std::string song(100'000, 's');
    // Steps of 7 run through all 256 byte values before repeating (i = 37 gives 259, stored as 3),
    // so zeros and line ends would show any text conversion on the way.
    for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 7);
    auto one = HostFile("Song one.mp3", song);
    auto two = HostFile("notes.txt", "notes");
    ASSERT_EQ(Files({"mkdir", "C:\\Music"}).exitCode, 0);
    auto put = Files({"put", one, two, "C:\\Music"});
    ASSERT_EQ(put.exitCode, 0) << put.out;

    // Errors are kept apart here because the output must parse as JSON; the runs that look for the
    // system's error text leave them together.
    auto ls = Files({"ls", "C:\\Music", "--json"}, true);
    ASSERT_EQ(ls.exitCode, 0) << ls.out;
    auto entries = nlohmann::json::parse(ls.out);
    ASSERT_TRUE(entries.is_array());
    std::map<std::string, uint64_t> sizes;
    for (auto& e : entries) {
        EXPECT_FALSE(e.at("dir").get<bool>());
        sizes[e.at("name").get<std::string>()] = e.at("size").get<uint64_t>();
    }
    // Comparing maps ignores the listing's order but still catches a missing or an extra name.
    EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"Song one.mp3", song.size()}, {"notes.txt", 5}}));

    auto back = (folder.Path() / "back.mp3").string();
    ASSERT_EQ(Files({"get", "C:\\Music\\Song one.mp3", back}).exitCode, 0);
    std::ifstream in(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), song);

    // A folder that is not empty stays, with the system's text; usage mistakes exit 2.
    auto rmdir = Files({"rmdir", "C:\\Music"});
    EXPECT_EQ(rmdir.exitCode, 1);
    EXPECT_NE(rmdir.out.find("The directory is not empty."), std::string::npos) << rmdir.out;
    // A single path leaves put without a destination.
    EXPECT_EQ(Files({"put", one}).exitCode, 2);
    EXPECT_EQ(Files({"rm", "C:\\Music\\Song one.mp3"}).exitCode, 0);
    EXPECT_EQ(Files({"rm", "C:\\Music\\notes.txt"}).exitCode, 0);
    auto missing = Files({"rm", "C:\\Music\\notes.txt"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.out.find("The system cannot find the file specified."), std::string::npos)
        << missing.out;
    // The same rmdir that failed above succeeds now that both files are gone.
    EXPECT_EQ(Files({"rmdir", "C:\\Music"}).exitCode, 0);

    auto df = Files({"df", "C:", "--json"}, true);
    ASSERT_EQ(df.exitCode, 0) << df.out;
    EXPECT_GT(nlohmann::json::parse(df.out).at("totalBytes").get<uint64_t>(), 0u);
    EXPECT_EQ(Files({"label", "Q:"}).exitCode, 1);
}

}  // namespace
