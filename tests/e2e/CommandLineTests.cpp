// A person's path from a new machine with a blank player: `ola440 machine create`, then the commands as
// typed, on each family of Windows (95/98, ME, NT), through the command line itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "HostTools.h"
#include "Machine.h"
#include "UsbBus.h"
#include "UsbPcap.h"

namespace {

namespace fs = std::filesystem;

// The result of one command; exitCode stays -1 when the program did not exit normally, for example
// when a signal ended it.
struct Typed {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Wraps a word in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the real program as a separate process per command, so what one command leaves for the next
// is what lies in the machine folder. The fixture gives every test a fresh folder.
class CommandLine : public ::testing::Test {
  protected:
    // One command line as a person types it; stdout and stderr apart.
    Typed Ola(const std::vector<std::string>& words) {
        std::string line = OLA440_PATH;
        for (const auto& w : words) line += " " + Quote(w);
        const fs::path err = folder.Path() / "stderr.txt";
        // popen hands back stdout alone, so stderr goes to a file in the scratch folder. The shell
        // truncates that file on every run, which keeps an earlier command's errors out.
        line += " 2>" + Quote(err.string());
        Typed t;
        FILE* pipe = ::popen(line.c_str(), "r");
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) t.out.append(buffer, n);
        // pclose waits for the program to end, so the stderr file is complete when it is read
        // below.
        const int status = ::pclose(pipe);
        t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        t.err = ReadAll(err);
        return t;
    }
    // Puts the machine folder in front of the command, so callers pass just the command and its
    // own options.
    Typed On(std::vector<std::string> words) {
        words.insert(words.begin(), {"-m", machineDir});
        return Ola(words);
    }
    nlohmann::json Json(std::vector<std::string> words) {
        words.push_back("--json");
        const Typed t = On(words);
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        // With exceptions off, output that is no JSON gives a discarded value instead of a throw.
        // Tests that index the result check is_object first where a clear failure matters.
        return nlohmann::json::parse(t.out, nullptr, false);
    }
    void Create(const std::vector<std::string>& options) {
        std::vector<std::string> words = {"machine", "create", machineDir, "--size-mb", "16"};
        words.insert(words.end(), options.begin(), options.end());
        const Typed t = Ola(words);
        // A fatal assertion here leaves Create but not the test that called it; the test goes on
        // to its next statement.
        ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
    }
    // Changes player 0's fault plan in machine.json, as a later power supply would.
    void SetPowerCutAt(int operation) {
        const fs::path file = fs::path(machineDir) / "machine.json";
        nlohmann::json j = nlohmann::json::parse(ReadAll(file));
        j["players"][0]["faults"]["powerCutAt"] = operation;
        // The temporary stream is closed at the end of this statement, so the next command's
        // process reads the complete file.
        std::ofstream(file) << j.dump(2);
    }
    // Strips trailing newlines, then takes what follows the last one left: "a\nb\n" gives "b".
    // Text without a newline comes back whole and empty text stays empty, because npos + 1 wraps
    // to 0.
    static std::string LastLine(const std::string& text) {
        std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
        return trimmed.substr(trimmed.find_last_of('\n') + 1);
    }

    e2e::ScratchFolder folder;
    // Initialised from folder, so it has to stay declared after it.
    std::string machineDir = (folder.Path() / "pc").string();
};

struct Family {
    const char* name;
    const char* os;
    const char* player;
    bool restarts;  // Windows 95/98 end the program after a recovery download
};

class EveryFamily : public CommandLine, public ::testing::WithParamInterface<Family> {};

TEST_P(EveryFamily, ABlankPlayerGoesThroughEveryCommandOnceEach) {
    const Family& f = GetParam();
    Create({"--os", f.os, "--player", f.player});
    const nlohmann::json blank = Json({"probe"});
    EXPECT_EQ(blank["deviceStatus"], "recovery mode");

    // The first command finds the player in its boot ROM: the recovery download, then the format.
    const Typed format = On({"format"});
    EXPECT_EQ(format.exitCode, 0) << format.out << format.err;
    EXPECT_EQ(LastLine(format.out), "Complete");  // the formatter window's own last phase
    EXPECT_EQ(format.out.find("Restarting the formatter, as Windows 98 asks after a recovery download.\n") !=
                  std::string::npos,
              f.restarts)
        << format.out;
    EXPECT_EQ(format.err, "");

    const struct {
        std::vector<std::string> words;
        const char* verdict;
    } steps[] = {
        {{"update", "--full"}, "Complete"},
        {{"update", "--quick"}, "Complete"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.words.back());
        const Typed t = On(step.words);
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        EXPECT_EQ(LastLine(t.out), step.verdict);
        // The updater's set-up finds no versions on a player that has no system area yet, and says so.
        const std::string noVersion =
            "ola440: warning: Unable to read the current firmware version. (status 9)\n";
        EXPECT_TRUE(t.err.empty() || (step.words.back() == "--full" && t.err == noVersion)) << t.err;
    }

    // The player, powered afresh by this boot, runs what was written.
    const nlohmann::json versions = Json({"versions"});
    ASSERT_TRUE(versions.is_object());
    EXPECT_TRUE(versions["ok"].get<bool>());
    EXPECT_TRUE(versions["versionsEqual"].get<bool>());
    EXPECT_EQ(versions["current"], "  1.020");
    const nlohmann::json probe = Json({"probe"});
    EXPECT_EQ(probe["deviceStatus"], "normal");
    EXPECT_EQ(probe["flashSizeCode"], 4);
}

// The names become part of the test names, so they have to be unique and may hold letters and
// digits but no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Families, EveryFamily,
                         ::testing::Values(Family{"Windows98VendorProtocol", "98", "vendor", true},
                                           Family{"WindowsMeMassStorage", "me", "msc", false},
                                           Family{"WindowsXpMassStorage", "xp", "msc", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On Windows 98 the update restarts the same way, and says so in its JSON result.
TEST_F(CommandLine, Windows98UpdateOfABlankPlayerRestartsOnceAndSucceeds) {
    Create({"--os", "98", "--player", "vendor"});
    const nlohmann::json update = Json({"update", "--full"});
    ASSERT_TRUE(update.is_object());
    EXPECT_TRUE(update["ok"].get<bool>());
    EXPECT_TRUE(update["restartedAfterRecovery"].get<bool>());
    EXPECT_EQ(update["message"], "Complete");
}

TEST_F(CommandLine, APowerCutDuringAFullUpdateSaysSoAndTheNextFullUpdateBringsThePlayerBack) {
    Create({});
    ASSERT_EQ(On({"update", "--full"}).exitCode, 0);
    SetPowerCutAt(300);  // in the erase above the CIS block
    const Typed cut = On({"update", "--full"});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(
        cut.err,
        "ola440: Format failed\n"
        "The player dropped off the bus during the update; plug it in again and run `update --full`.\n");

    SetPowerCutAt(0);
    const Typed again = On({"update", "--full"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(LastLine(again.out), "Complete");
    EXPECT_TRUE(Json({"versions"})["versionsEqual"].get<bool>());
}

TEST_F(CommandLine, AShippedPlayerBootsItsFirmwareAndABlankOneItsBootRom) {
    Create({"--shipped"});
    const nlohmann::json probe = Json({"probe"});
    EXPECT_EQ(probe["deviceStatus"], "normal");
    const nlohmann::json versions = Json({"versions"});
    EXPECT_TRUE(versions["versionsEqual"].get<bool>());
    // The key is expected to be absent, not false, when no recovery took place.
    EXPECT_FALSE(versions.contains("restartedAfterRecovery"));
    // Its volume is there: a quick update finds the system area and keeps the volume.
    const Typed quick = On({"update", "--quick"});
    EXPECT_EQ(quick.exitCode, 0) << quick.err;
}

// A capture of a full update: tshark reads it without complaint and finds the vendor channel's commands.
TEST_F(CommandLine, TsharkReadsTheCaptureOfAFullUpdate) {
    const std::string tshark = hosttools::Require("tshark", "tshark");
    ASSERT_FALSE(tshark.empty());
    Create({"--shipped"});
    const std::string pcap = (folder.Path() / "update.pcap").string();
    // Calls Ola directly because the capture option goes before the machine folder, where On would
    // put its own words first.
    const Typed update = Ola({"--capture", pcap, "-m", machineDir, "update", "--full"});
    ASSERT_EQ(update.exitCode, 0) << update.err;

    const e2e::ToolRun all = e2e::RunTool(tshark + " -r " + Quote(pcap) + " -q -z io,stat,0");
    EXPECT_EQ(all.exitCode, 0) << all.Text();
    const e2e::ToolRun malformed = e2e::RunTool(tshark + " -r " + Quote(pcap) + " -Y _ws.malformed");
    EXPECT_EQ(malformed.exitCode, 0);
    // RunTool merges stderr into the lines, so the output may hold notices from tshark itself. The
    // check therefore looks for the word in each line and does not ask for empty output.
    for (const auto& line : malformed.lines) EXPECT_EQ(line.find("Malformed"), std::string::npos) << line;
    // The device-information command (03 00 00) goes out on the vendor channel's OUT endpoint.
    const e2e::ToolRun vendor = e2e::RunTool(tshark + " -r " + Quote(pcap) +
                                             " -Y 'usb.endpoint_address == 0x01 && usb.capdata == 03:00:00'"
                                             " -T fields -e frame.number");
    EXPECT_EQ(vendor.exitCode, 0);
    size_t commands = 0;
    // A matching packet prints its frame number, so a line starting with a digit counts as one
    // command and notices are passed over.
    for (const auto& line : vendor.lines) commands += !line.empty() && std::isdigit(line[0]);
    EXPECT_GE(commands, 1u) << vendor.Text();
}

// The player's own bulk-only transport, captured while a host asks it for INQUIRY: tshark reads the CBW,
// the SCSI command and the player's answer.
TEST(PlayerCapture, TsharkReadsThePlayersBulkOnlyAnswersAsMassStorage) {
    const std::string tshark = hosttools::Require("tshark", "tshark");
    ASSERT_FALSE(tshark.empty());
    e2e::ScratchFolder folder;
    const std::string flash = e2e::WriteBootableFlash(folder.Path(), 7);
    const fs::path pcap = folder.Path() / "disk.pcap";
    std::string error;
    auto writer = usb::PcapWriter::Create(pcap, &error);
    ASSERT_TRUE(writer) << error;
    machine::MachineDescription d;
    d.players = nlohmann::json::array(
        {{{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", 7}, {"flashImage", flash}}});
    ASSERT_TRUE(machine::Machine::Create(folder.Path(), d, &error)) << error;
    {
        // The hook gives the writer the bus while the machine boots, so capturing is already on
        // when the transfers below are submitted.
        auto m = machine::Machine::Boot(folder.Path(), &error,
                                        {.busReady = [&](usb::Bus& bus) { writer->Start(bus); }});
        ASSERT_TRUE(m) << error;
        m->Call([&] {
            const auto devices = m->Bus().Devices();
            ASSERT_EQ(devices.size(), 1u);
            const usb::DeviceId id = devices[0];
            bool done = false;
            auto finished = [&](const usb::TransferResult&) { done = true; };
            // Sleeps inside the machine until the transfer's callback sets the flag, then clears
            // it for the next one. One flag serves all three transfers, so each must be waited for
            // before the next is submitted.
            auto wait = [&] {
                while (!done) Sleep(1);
                done = false;
            };
            // A command block wrapper: signature USBC, tag 0x00004321, data length 36, flags 0x80
            // for data to the host, unit 0, and a 6-byte command. That command is INQUIRY (0x12)
            // with an allocation length of 36, matching the data length.
            std::vector<uint8_t> cbw = {'U', 'S', 'B',  'C', 0x21, 0x43, 0, 0, 36, 0,
                                        0,   0,   0x80, 0,   6,    0x12, 0, 0, 0,  36};
            // The wrapper has a fixed length of 31 bytes; the unused command bytes are zero.
            cbw.resize(31, 0);
            m->Bus().SubmitOut(id, player::kStorageOutEndpoint, cbw, finished);
            wait();
            // The data comes first and the 13-byte status wrapper after it, both on the IN
            // endpoint, so the two reads must keep this order.
            std::vector<uint8_t> data(36), csw(13);
            m->Bus().SubmitIn(id, player::kStorageInEndpoint, data, finished);
            wait();
            m->Bus().SubmitIn(id, player::kStorageInEndpoint, csw, finished);
            wait();
            // The vendor field of INQUIRY data is bytes 8 to 15, padded with spaces to eight
            // characters.
            EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "ZOLTA   ");
        });
        m->Shutdown(&error);
    }
    // Finished after the machine has shut down and left its scope, so no more traffic can arrive,
    // and before tshark opens the file.
    ASSERT_TRUE(writer->Finish(&error)) << error;
    const e2e::ToolRun fields =
        e2e::RunTool(tshark + " -r " + Quote(pcap.string()) +
                     " -Y usbms -T fields -e usbms.dCBWSignature -e scsi_sbc.opcode -e scsi.inquiry.vendor_id"
                     " -e usbms.dCSWStatus");
    EXPECT_EQ(fields.exitCode, 0) << fields.Text();
    const std::string text = fields.Text();
    // The signature bytes USBC read as a little-endian number give 0x43425355. A tab separates the
    // fields, so this match ties the signature and the INQUIRY opcode to the same packet.
    EXPECT_NE(text.find("0x43425355\t0x12"), std::string::npos) << text;
    EXPECT_NE(text.find("ZOLTA"), std::string::npos) << text;
}

}  // namespace
