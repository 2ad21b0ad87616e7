// "ola440 run" as a person types it, on machines made with "ola440 machine create".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Result {
    // Real exit codes are 0 to 255, so -1 matches no expected value: a command that never ran
    // fails its check.
    int exitCode = -1;
    std::string out;
};

// Runs the command line through the shell, so arguments are split at spaces and must carry their
// own quoting. Stderr is folded into the same pipe, which lets tests look for error messages and
// normal output in one string.
Result Ola(const std::string& arguments) {
    Result r;
    FILE* pipe = ::popen((std::string(OLA440_PATH) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    // Reached only after fread has drained the pipe to its end, so the child is not cut off in
    // mid-output. The raw wait status needs the macros below to give the exit code.
    int status = ::pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Run : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each gets its own machine directory. EXPECT is
    // used because ASSERT returns from the function, which a constructor does not allow.
    Run() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("vola-run-" + std::to_string(rd()));
        Result made = Ola("machine create " + dir.string());
        EXPECT_EQ(made.exitCode, 0) << made.out;
    }
    ~Run() override {
        // With an error_code, remove_all reports failure without throwing, as a destructor must
        // not throw.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Result RunOn(const std::string& arguments) { return Ola("-m " + dir.string() + " run " + arguments); }
    fs::path dir;
};

TEST_F(Run, RecoveryWindowOnABlankPlayer) {
    // A new machine's player has an empty flash: the formatter finds it in recovery mode.
    Result r = RunOn("KvUsbMscFormat.exe --answer ok");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Checks presence only, not order. The doubled backslashes match a printed backslash and n,
    // not a real line break.
    for (const char* expected :
         {"window \"Format\"",
          "text 1027: \"The formatter utility has detected your device in Media Recovery mode.  Portions of firmware "
          "are being loaded onto the device.\\n\\nPlease wait...\"",
          "progress 1028: 0 of 0..100", "progress 1028: 15 of 0..100", "progress 1028: 100 of 0..100",
          "text 1027: \"Currently, the drivers are loading on your system. Please wait until the drivers have "
          "completed loading, and then restart the formatter.\"",
          "exit code 0"}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
}

TEST_F(Run, UnansweredMessageBoxEndsTheRunNamingIt) {
    // After a recovery download the vendor-protocol updater asks to be started again.
    Result r = RunOn("KvMp3Upgrade.exe");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("ola440: no answer left for the message box \"Update\": \"Please start the firmware update "
                         "utility again to perform a firmware update.\""),
              std::string::npos)
        << r.out;
}

TEST_F(Run, ScriptedStepsAndTheirFailures) {
    struct Case {
        const char* arguments;
        int exitCode;
        const char* expected;
    } cases[] = {
        // After the download the vendor-protocol formatter opens its window; Close ends it.
        {"KvMp3Format.exe --click Close", 0, "> click Close"},
        {"KvMp3Format.exe --click 1012", 1, "ola440: cannot click 1012 in \"Format\""},  // Start is disabled
        {"KvMp3Format.exe --check 1008=2", 2, "--check takes ID[=0|1]"},
        {"NoSuchProgram.exe", 1, "ola440: cannot start NoSuchProgram.exe"},
    };
    // The rows share one machine, so a later row runs on whatever state the earlier ones left.
    for (auto& c : cases) {
        Result r = RunOn(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.arguments << "\n" << r.out;
    }
}

TEST_F(Run, JsonEventsAndScreenshots) {
    fs::path shots = dir / "shots";
    // Calls Ola directly because --json goes ahead of -m, where RunOn has no room for it.
    Result r = Ola("--json -m " + dir.string() + " run KvMp3Upgrade.exe --answer ok --screenshot " + shots.string());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Stderr text may precede the JSON, so parsing starts at the first brace; text after the
    // object would still make it fail.
    auto start = r.out.find('{');
    ASSERT_NE(start, std::string::npos) << r.out;
    // The false turns exceptions off: bad input gives a discarded value, caught by the next check.
    auto j = nlohmann::json::parse(r.out.substr(start), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["exitCode"], 0);
    bool sawBox = false, sawShot = false;
    // If "events" is absent, the lookup yields null and the loop runs zero times, leaving both
    // flags false.
    for (auto& e : j["events"]) {
        if (e["event"] == "messageBox") sawBox = e["caption"] == "Update";
        if (e["event"] == "screenshot") sawShot = fs::exists(e["file"].get<std::string>());
    }
    EXPECT_TRUE(sawBox);
    EXPECT_TRUE(sawShot);
}

}  // namespace
