// The jukebox's view of the player, through the commands a person types: a machine made by
// "ola440 machine create", the player formatted and updated, then "music list", "music copy" and the rest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "E2eSupport.h"
#include "HostTools.h"

namespace {

namespace fs = std::filesystem;

// Standard output and standard error are kept apart so that a test can parse the first as JSON and
// look for the failure message in the second.
struct CliRun {
    // Stays -1 when the shell did not exit normally, a value that matches none of the exit codes
    // the tests expect.
    int rc = -1;
    std::string out;
    std::string err;
};

// Appends its own redirections to the end of the command, so in a list such as "a; b" they apply
// to the last part only. The two capture files have fixed names and are overwritten by the next
// run; their text is therefore copied into the result before returning.
CliRun RunShell(const fs::path& scratch, const std::string& command) {
    fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    int status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
    CliRun r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
}

// Each argument is wrapped in single quotes, which keeps spaces and the backslashes of drive paths
// as they are in the shell. An argument must not hold a single quote itself, since that would end
// the quoting.
CliRun Ola440(const fs::path& scratch, const std::vector<std::string>& args) {
    std::string command = "'" OLA440_PATH "'";
    for (auto& a : args) command += " '" + a + "'";
    return RunShell(scratch, command);
}

// A file that cannot be opened reads as an empty string, so a comparison proves something only
// when the expected content is not empty.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shifted term makes neighbouring 256-byte blocks differ: byte 0 is 0, byte 256 is 1 and byte
// 512 is 2, where the product alone would give 0 each time. Swapped or repeated blocks thus show
// up in a comparison, though the pattern starts again after 64 KiB. Size 0 still creates the file.
void WriteFile(const fs::path& p, size_t size) {
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131) ^ (i >> 8)));
}

// The name expected for artist "AC/DC", title "Back in Black" and album "Back": the fields in that
// order, each padded with spaces to 16 characters, with one more space between them. The slash,
// which a file name cannot hold, becomes an underscore.
constexpr char kTaggedName[] = "AC_DC            Back in Black    Back            .mp3";

class Music : public ::testing::Test {
  protected:
    fs::path Machine() const { return scratch.Path() / "m"; }
    CliRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"-m", Machine().string()});
        return Ola440(scratch.Path(), args);
    }
    // Parses without exceptions: bad output records a non-fatal failure showing both streams, and
    // the caller goes on with a discarded value.
    nlohmann::json Json(const CliRun& r) {
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return j;
    }
    // A vendor-protocol player, formatted and given its firmware through the command line.
    void MakeMachineWithPlayer(const std::string& os = "xp") {
        // The vendor-protocol formatter cannot reach its player on XP (the library opens "VOLA440r"): there
        // the player comes prepared from the factory.
        const bool shipped = os == "xp";
        std::vector<std::string> create = {"machine", "create", Machine().string(), "--os", os, "--player",
                                           "vendor", "--size-mb", "8"};
        if (shipped) create.push_back("--shipped");
        ASSERT_EQ(Ola440(scratch.Path(), create).rc, 0);
        // The format has to come before the update, which puts the firmware on the formatted
        // player.
        for (auto step :
             {std::vector<std::string>{"format", "--quick"}, std::vector<std::string>{"update", "--full"}}) {
            if (shipped) break;
            CliRun r = Cli(step);
            ASSERT_EQ(r.rc, 0) << "the player cannot be prepared: " << r.out << r.err;
        }
        // This first listing is the baseline: later checks compare free space with it, and its
        // storage field is the prefix for drive paths.
        CliRun list = Cli({"music", "list", "--json"});
        ASSERT_EQ(list.rc, 0) << list.out << list.err;
        before = Json(list);
        drive = before["device"]["storage"];
        // Windows 9x names the device with the vendor field in front.
        ASSERT_EQ(before["device"]["name"], os == "98" ? "VRZ-OLA_VRZ-OLA_440U0_D0" : "VRZ-OLA_440U0_D0");
    }
    // The result points into the list passed in, so that list must be a named object that outlives
    // the pointer. It must also have a "files" entry, because reading a missing key of a constant
    // JSON object is undefined.
    static const nlohmann::json* FileNamed(const nlohmann::json& list, const std::string& name) {
        for (auto& f : list["files"]) {
            if (f["name"] == name) return &f;
        }
        return nullptr;
    }
    e2e::ScratchFolder scratch;
    nlohmann::json before;
    std::string drive;
};

// Adds the parameter to the plain fixture by a second base, so the same helpers serve both the
// TEST_P and the TEST_F cases.
class MusicOnEachFlavour : public Music, public ::testing::WithParamInterface<const char*> {};

TEST_P(MusicOnEachFlavour, ACopiedSongIsListedReadBackAndSeenByMtoolsUntilItIsDeleted) {
    const std::string mtype = hosttools::Require("mtype", "mtools");
    ASSERT_FALSE(mtype.empty());
    MakeMachineWithPlayer(GetParam());
    // A fatal assertion in the helper returns from the helper alone; without this check the test
    // would go on with no baseline and no drive.
    if (HasFatalFailure()) return;
    fs::path song = scratch.Path() / "song.mp3";
    // 31719 bytes is not a multiple of 512, so the last sector is only partly used and a length
    // rounded to sectors would be noticed.
    WriteFile(song, 3 * 10240 + 999);
    CliRun copy = Cli(
        {"music", "copy", song.string(), "--artist", "AC/DC", "--title", "Back in Black", "--album", "Back"});
    ASSERT_EQ(copy.rc, 0) << copy.out << copy.err;
    EXPECT_NE(copy.out.find("100%"), std::string::npos) << copy.out;

    auto listed = Json(Cli({"music", "list", "--json"}));
    const nlohmann::json* f = FileNamed(listed, kTaggedName);
    ASSERT_NE(f, nullptr) << listed.dump(2);
    EXPECT_EQ((*f)["size"], 3 * 10240 + 999);
    EXPECT_EQ((*f)["depth"], 1);
    EXPECT_LT(listed["device"]["freeBytes"].get<uint64_t>(), before["device"]["freeBytes"].get<uint64_t>());

    fs::path back = scratch.Path() / "back.mp3";
    ASSERT_EQ(Cli({"files", "get", drive + "\\" + kTaggedName, back.string()}).rc, 0);
    EXPECT_EQ(ReadAll(back), ReadAll(song));

    fs::path image = scratch.Path() / "volume.img";
    CliRun exported =
        Ola440(scratch.Path(), {"image", "export", (Machine() / "player0.nand").string(), image.string()});
    ASSERT_EQ(exported.rc, 0) << exported.err;
    size_t at = exported.out.find("at byte offset ");
    ASSERT_NE(at, std::string::npos) << exported.out;
    // The marker text is 15 characters long; the conversion stops at the first character after the
    // digits.
    std::string offset = std::to_string(std::stoull(exported.out.substr(at + 15)));
    fs::path viaMtools = scratch.Path() / "mtools.mp3";
    // The "@@" suffix tells mtools where in the image the volume begins. The closing "true"
    // receives the redirections that RunShell appends; otherwise they would override this one and
    // leave the target file empty. The exit code is then that of "true", so the comparison of
    // contents decides.
    CliRun typed = RunShell(scratch.Path(), mtype + " -i '" + image.string() + "@@" + offset + "' '::/" +
                                                kTaggedName + "' >'" + viaMtools.string() + "'; true");
    EXPECT_EQ(ReadAll(viaMtools), ReadAll(song)) << typed.err;

    CliRun del = Cli({"music", "delete", kTaggedName});
    EXPECT_EQ(del.rc, 0) << del.out << del.err;
    auto after = Json(Cli({"music", "list", "--json"}));
    EXPECT_EQ(FileNamed(after, kTaggedName), nullptr);
    // Equality, not just an increase, shows that the delete gave back all the space the copy took.
    EXPECT_EQ(after["device"]["freeBytes"], before["device"]["freeBytes"]);
    EXPECT_EQ(Cli({"music", "delete", kTaggedName}).rc, 1);
}

INSTANTIATE_TEST_SUITE_P(Flavours, MusicOnEachFlavour, ::testing::Values("98", "xp"),
                         [](const auto& info) { return std::string("Win") + info.param; });

TEST_F(Music, ACopyOntoANearlyFullPlayerFailsAndLeavesNoFileAndTheFreeSpaceAsItWas) {
    MakeMachineWithPlayer();
    if (HasFatalFailure()) return;
    uint64_t free = before["device"]["freeBytes"];
    fs::path filler = scratch.Path() / "filler.bin";
    // Leaves about 16 KiB, less what rounding to clusters takes.
    WriteFile(filler, free - 16 * 1024);
    CliRun put = Cli({"files", "put", filler.string(), drive + "\\filler.bin"});
    ASSERT_EQ(put.rc, 0) << put.out << put.err;
    auto full = Json(Cli({"music", "list", "--json"}));
    uint64_t left = full["device"]["freeBytes"];
    // With less than 64 KiB left, the 100 KiB song below cannot fit.
    ASSERT_LT(left, 64u * 1024);

    fs::path song = scratch.Path() / "big.mp3";
    WriteFile(song, 100 * 1024);
    CliRun copy = Cli({"music", "copy", song.string(), "--title", "Too big"});
    EXPECT_EQ(copy.rc, 1) << copy.out;
    EXPECT_NE(copy.err.find("the plug-in answered 3"), std::string::npos) << copy.err;
    auto after = Json(Cli({"music", "list", "--json"}));
    // The filler lies in the drive's root, yet the jukebox does not list it, so zero files here
    // means that no part of the song is left.
    EXPECT_EQ(after["files"].size(), 0u) << after.dump(2);
    EXPECT_EQ(after["device"]["freeBytes"], left);
}

TEST_F(Music, FoldersGoThreeLevelsDeepAndADeleteTakesWhatTheyHold) {
    MakeMachineWithPlayer();
    if (HasFatalFailure()) return;
    // Parents come first, because mkdir does not create missing ones. Both kinds of slash are
    // accepted, and the copy below also finds the folder in lower case.
    for (auto folder : {"Rock", "Rock\\Live", "Rock/Live/Deep"}) {
        CliRun r = Cli({"music", "mkdir", folder});
        EXPECT_EQ(r.rc, 0) << folder << r.err;
    }
    fs::path song = scratch.Path() / "live.mp3";
    WriteFile(song, 5000);
    CliRun copy = Cli({"music", "copy", song.string(), "--to", "rock/live", "--title", "Live", "--json"});
    ASSERT_EQ(copy.rc, 0) << copy.out << copy.err;
    std::string name = Json(copy)["name"];
    // Lists the player anew on each call, so the same lambda serves before and after the delete.
    auto depths = [&] {
        std::map<std::string, int> depth;
        auto listed = Json(Cli({"music", "list", "--json"}));
        for (auto& f : listed["files"]) depth[f["path"]] = f["depth"];
        return depth;
    };
    // The folder at depth 3 exists on the drive but the jukebox does not show it.
    EXPECT_EQ(depths(),
              (std::map<std::string, int>{{"Rock", 1}, {"Rock\\Live", 2}, {"Rock\\Live\\" + name, 3}}));
    EXPECT_EQ(Cli({"files", "ls", drive + "\\Rock\\Live\\Deep"}).rc, 0);
    EXPECT_EQ(Cli({"music", "mkdir", "Nowhere\\x"}).rc, 1);
    EXPECT_EQ(Cli({"music", "mkdir", "Rock"}).rc, 1);

    // The hidden folder is not the jukebox's to remove: the delete takes what it shows, depth first, and
    // then says it could not finish.
    CliRun del = Cli({"music", "delete", "Rock"});
    EXPECT_EQ(del.rc, 1);
    EXPECT_NE(del.err.find("the plug-in answered 3"), std::string::npos) << del.err;
    // The song is gone, but both folders remain: Live still holds Deep, and Rock still holds Live.
    EXPECT_EQ(depths(), (std::map<std::string, int>{{"Rock", 1}, {"Rock\\Live", 2}}));

    CliRun format = Cli({"music", "format", "--json"});
    EXPECT_EQ(format.rc, 0) << format.out << format.err;
    EXPECT_NE(format.out.find("Format"), std::string::npos) << format.out;
}

TEST_F(Music, RefusalsEndWithThePluginsResultAndUsageErrorsWithTwo) {
    MakeMachineWithPlayer();
    if (HasFatalFailure()) return;
    fs::path empty = scratch.Path() / "empty.mp3";
    WriteFile(empty, 0);
    CliRun copy = Cli({"music", "copy", empty.string()});
    EXPECT_EQ(copy.rc, 1);
    EXPECT_NE(copy.err.find("the plug-in answered 4"), std::string::npos) << copy.err;
    // The file is empty and the folder is missing, so this checks only that the command fails with
    // 1, not which of the two is reported.
    EXPECT_EQ(Cli({"music", "copy", empty.string(), "--to", "Nowhere"}).rc, 1);
    EXPECT_EQ(Cli({"music", "copy"}).rc, 2);
    EXPECT_EQ(Cli({"music"}).rc, 2);
    auto list = Json(Cli({"music", "list", "--json"}));
    EXPECT_EQ(list["files"].size(), 0u);
}

// Creates the machine directly, as MakeMachineWithPlayer requires a listing that succeeds. The
// failed listing must still print valid JSON, with a count of 0.
TEST_F(Music, WithoutAVendorProtocolPlayerTheJukeboxFindsNone) {
    ASSERT_EQ(
        Ola440(scratch.Path(), {"machine", "create", Machine().string(), "--os", "xp", "--player", "msc"}).rc,
        0);
    CliRun list = Cli({"music", "list", "--json"});
    EXPECT_EQ(list.rc, 1);
    auto j = Json(list);
    EXPECT_EQ(j["count"], 0);
}

}  // namespace
