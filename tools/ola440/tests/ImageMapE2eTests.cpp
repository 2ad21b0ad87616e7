// `ola440 image map` as a person runs it: on a new machine's blank player, then after the formatter and a
// full update, next to what `image info` says of the same image.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "HostTools.h"

namespace {

namespace fs = std::filesystem;

// Runs the built command-line program as a child process and checks its exit codes, its JSON and
// the files it writes. Each test gets a fresh temporary folder with a newly created machine in it,
// and the commands of a test affect each other only through that folder. The first test compares
// two reports of the same image with each other after a format and an update; the second covers
// the failing and help paths. The exit code starts at -1, so a program that could not be run never
// looks like a success.
struct CliRun {
    int exitCode = -1;
    std::string output;
};

// The line goes through a shell, so callers must quote paths themselves. Because stderr is merged
// into the output, error messages can be checked, but a stray warning would also end up in the
// text that Json parses.
CliRun Ola440(const std::string& arguments) {
    CliRun run;
    FILE* pipe = popen((std::string(VOLA_OLA440) + " " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk;
    // Reads until fread returns 0 before closing the pipe, so a child with much output is not cut
    // off or left blocked on a full pipe.
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        run.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

nlohmann::json Json(const CliRun& run) {
    // The third argument turns exceptions off: bad JSON gives a discarded value, and the check
    // below then fails with the program's full output in the message.
    const auto j = nlohmann::json::parse(run.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.output;
    return j;
}

class ImageMapCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vola-map-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it needs the string's writable
        // data and why the folder is read from pattern only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        machine_ = folder_ / "pc";
        const CliRun create = Ola440("machine create '" + machine_.string() + "'");
        ASSERT_EQ(create.exitCode, 0) << create.output;
        image_ = machine_ / "player0.nand";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form does not throw, so a file that cannot be removed does not fail the
        // test.
        fs::remove_all(folder_, ignored);
    }
    std::string Map(const fs::path& svg) {
        return "--json -m '" + machine_.string() + "' image map '" + image_.string() + "' --svg '" +
               svg.string() + "'";
    }
    void ExpectSvgParses(const fs::path& svg) {
        const std::string python = hosttools::Require("python3", "python3");
        // An empty path ends the check here, so the SVG is parsed only where Python is available.
        if (python.empty()) return;
        const std::string check =
            python + " -c \"import sys, xml.dom.minidom as m; m.parse(sys.argv[1])\" '" + svg.string() + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << svg;
    }

    fs::path folder_, machine_, image_;
};

TEST_F(ImageMapCommand, BlankPlayerThenFormattedAndUpdated) {
    const fs::path blankSvg = folder_ / "blank.svg";
    const CliRun blank = Ola440(Map(blankSvg));
    ASSERT_EQ(blank.exitCode, 0) << blank.output;
    const nlohmann::json b = Json(blank)["blocks"];
    // A factory-fresh 64 MB flash: its first block passes for the CIS, the rest is free.
    EXPECT_EQ(b["cis"], 1);
    // With the one CIS block this makes 4096 blocks, which for 64 MB is 16 KB a block. The zero
    // checks below then account for every other kind.
    EXPECT_EQ(b["free"], 4095);
    for (const char* kind : {"system", "fatHead", "data", "stale", "bad", "unreadable"})
        EXPECT_EQ(b[kind], 0) << kind;
    ExpectSvgParses(blankSvg);

    const std::string m = "-m '" + machine_.string() + "' ";
    // Format and update are separate runs, so the map drawn later shows what reached the image
    // file on disk.
    const CliRun format = Ola440(m + "format");
    ASSERT_EQ(format.exitCode, 0) << format.output;
    const CliRun update = Ola440(m + "update --full");
    ASSERT_EQ(update.exitCode, 0) << update.output;

    const fs::path svg = folder_ / "updated.svg";
    const CliRun drawn = Ola440(Map(svg));
    ASSERT_EQ(drawn.exitCode, 0) << drawn.output;
    const nlohmann::json d = Json(drawn)["blocks"];
    const CliRun info = Ola440("--json -m '" + machine_.string() + "' image info '" + image_.string() + "'");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    const nlohmann::json i = Json(info);

    // Both read the same block map.
    EXPECT_EQ(d["cis"], 1);
    // The two commands report differently: map gives plain counts, while info gives a count for
    // free blocks and lists for system and bad blocks, so the list sizes are compared.
    EXPECT_EQ(d["free"], i["freeBlocks"]["count"]);
    EXPECT_EQ(d["system"], i["systemBlocks"].size());
    EXPECT_EQ(d["bad"], i["badBlocks"].size());
    // The system area is the reserve at the top and the boot copy after the CIS block.
    EXPECT_EQ(d["system"], i["reservedArea"]["reservedBlocks"].get<int>() + 3);
    EXPECT_TRUE(i["reservedArea"]["systemAreaMatches"].get<bool>());
    // The formatted volume's head is there and readable.
    EXPECT_GE(d["fatHead"].get<int>(), 1);
    EXPECT_EQ(d["unreadable"], 0);
    // Head and data together must cover the logical blocks in use, so a block counted twice or
    // left out of the map would break the sum.
    EXPECT_EQ(d["fatHead"].get<int>() + d["data"].get<int>(), i["logicalBlocksInUse"]);
    ExpectSvgParses(svg);
}

TEST_F(ImageMapCommand, UsageAndMissingImage) {
    // Refused while parsing, before the image is opened, hence 2 and not the 1 of a failed
    // command.
    EXPECT_EQ(Ola440("image map '" + image_.string() + "'").exitCode, 2);  // --svg is required
    const fs::path svg = folder_ / "none.svg";
    // Without -m no machine is read, so the failure has to come from the missing image itself.
    const CliRun missing =
        Ola440("image map '" + (folder_ / "nothing.nand").string() + "' --svg '" + svg.string() + "'");
    EXPECT_EQ(missing.exitCode, 1);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the program's error prefix.
    EXPECT_EQ(missing.output.rfind("ola440: ", 0), 0u) << missing.output;
    EXPECT_FALSE(fs::exists(svg));
    const CliRun help = Ola440("image map --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--svg"), std::string::npos);
}

}  // namespace
