// The sweep as a person runs it: a few cut points of each operation on fresh machines, through the
// command line. The full sweep is scripts/sweep.sh; these keep a small sample of its cut points.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int exit = -1;
    std::string output;
    nlohmann::json json;
};

Result Ola440(const std::string& arguments) {
    Result r;
    const std::string command = std::string("'") + OLA440_PATH + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
    const int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.json = nlohmann::json::parse(r.output, nullptr, false);
    return r;
}

class SweepCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = fs::temp_directory_path() / ("ola440-sweep-test-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
    }
    void TearDown() override { fs::remove_all(work_); }
    std::string Work() const { return "--work '" + work_.string() + "'"; }
    fs::path work_;
};

// Every cut of a sample lands inside the operation, and nothing a user kept is lost. The points are spread
// over the operation by --every, so the sample follows the operation when its length changes.
void ExpectCleanSample(const Result& r, uint64_t cuts) {
    ASSERT_TRUE(r.json.is_object()) << r.output;
    const auto& t = r.json["table"];
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_GE(t["cutsTried"].get<uint64_t>(), cuts) << r.output;
    EXPECT_EQ(t["outcomes"]["notReached"], 0) << r.output;
    EXPECT_EQ(t["filesLost"], 0) << r.output;
    EXPECT_EQ(t["sectorsLost"], 0) << r.output;
    EXPECT_TRUE(t["clean"].get<bool>()) << r.output;
    EXPECT_GT(t["operationsCounted"].get<uint64_t>(), cuts);
}

TEST_F(SweepCommandLine, CopyOntoAVendorProtocolPlayerLosesNoKeptFile) {
    // The first write of the copy, cuts inside its blocks, and the directory and FAT updates at its end.
    ExpectCleanSample(Ola440("sweep copy --player vendor --every 700 --jobs 2 --json " + Work()), 3);
}

TEST_F(SweepCommandLine, CopyOntoAMassStoragePlayerLosesNoKeptFile) {
    ExpectCleanSample(Ola440("sweep copy --player msc --every 700 --jobs 2 --json " + Work()), 3);
}

TEST_F(SweepCommandLine, FullUpdateAlwaysComesBack) {
    // The first cut erases the boot copy: the player comes up in recovery mode and update --full brings it
    // back.
    const Result r = Ola440("sweep 'update --full' --every 2800 --jobs 2 --json " + Work());
    ExpectCleanSample(r, 3);
    EXPECT_GE(r.json["table"]["outcomes"]["recoveryBroughtBack"].get<int>(), 1) << r.output;
}

TEST_F(SweepCommandLine, QuickUpdateKeepsTheVolumesFilesButCanLeaveAMixedSet) {
    // Cut 1 leaves the player in recovery mode: its kept files are then read from the flash's volume. A cut
    // between two files of the set leaves the player booting old and new files side by side, which the
    // sweep reports apart; update --full brings every one of them back.
    const Result r = Ola440("sweep 'update --quick' --every 700 --jobs 2 --json " + Work());
    ASSERT_TRUE(r.json.is_object()) << r.output;
    const auto& t = r.json["table"];
    EXPECT_GE(t["cutsTried"].get<int>(), 3) << r.output;
    EXPECT_EQ(t["filesLost"], 0) << r.output;
    EXPECT_EQ(t["sectorsLost"], 0) << r.output;
    EXPECT_EQ(t["outcomes"]["notBroughtBack"], 0) << r.output;
    EXPECT_EQ(t["outcomes"]["recoveryBroughtBack"], 1) << r.output;
    EXPECT_GE(t["outcomes"]["mixedSetBroughtBack"].get<int>(), 1) << r.output;
    EXPECT_EQ(t["outcomes"]["damaged"], 0) << r.output;
    EXPECT_EQ(r.exit, 0) << r.output;
    bool mixed = false;
    for (const auto& run : r.json["runs"]) {
        mixed |=
            run["detail"].get<std::string>().find("neither the old set nor the new one") != std::string::npos;
    }
    EXPECT_TRUE(mixed) << r.output;
}

TEST_F(SweepCommandLine, EveryFormatPageLeavesThePlayerFormattable) {
    struct Case {
        const char* operation;
        const char* player;
    } cases[] = {
        {"format --disk", "msc"},
        {"format --quick", "vendor"},
        {"format --full", "vendor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        fs::remove_all(work_);
        ExpectCleanSample(Ola440(std::string("sweep '") + c.operation + "' --player " + c.player +
                                 " --every 600 --jobs 2 --json " + Work()),
                          2);
    }
}

TEST_F(SweepCommandLine, UnplugsAtBusTransactions) {
    const Result r =
        Ola440("sweep copy --player vendor --unplug --from 50 --every 150 --jobs 2 --json " + Work());
    ExpectCleanSample(r, 2);
    EXPECT_EQ(r.json["table"]["interruption"], "unplug");
}

TEST_F(SweepCommandLine, PrintsOneLinePerRunAndTheTable) {
    const Result r = Ola440("sweep copy --player msc --from 40 --to 41 " + Work());
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("copy, power cut at operation 40: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("copy, power cut at operation 41: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("| copy | flash program/erase (power cut) of "), std::string::npos) << r.output;
}

TEST_F(SweepCommandLine, RefusesWhatItCannotSweep) {
    for (const char* arguments :
         {"sweep 'files rm E:\\\\X'", "sweep 'update'", "sweep copy --every 0", "sweep"}) {
        const Result r = Ola440(std::string(arguments) + " " + Work());
        EXPECT_EQ(r.exit, 2) << arguments << "\n" << r.output;
    }
    // A machine that is not there is a failure of the run, not of its usage.
    EXPECT_EQ(Ola440("-m '" + (work_ / "none").string() + "' sweep copy " + Work()).exit, 1);
}

}  // namespace
