// The vendor-protocol player's drive as a person reaches it: ola440 machine create, format, update --full,
// then files put and get on its drive letter, and the exported flash checked with fsck.fat and mtools.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The outcome of one shell line, with standard output and standard error mixed in out. An exitCode
// of -1 means the process did not exit normally, for instance because a signal ended it.
struct Run {
    int exitCode = -1;
    std::string out;
};

// Single quotes keep the shell from expanding anything inside. An embedded quote closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The redirection is appended to the end of the line, so in a pipeline it covers the last command
// only.
Run Shell(const std::string& line) {
    Run r;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    // pclose gives a wait status, not an exit code, so it has to be unpacked before tests can
    // compare it.
    const int status = ::pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Input, when given, comes through echo and so ends with a newline. The exit code is still that of
// ola440, because a pipeline reports its last command.
Run Ola(const std::vector<std::string>& words, const std::string& input = "") {
    std::string line = input.empty() ? "" : "echo " + Quote(input) + " | ";
    line += OLA440_PATH;
    for (const auto& w : words) line += " " + Quote(w);
    return Shell(line);
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto& c : v) c = static_cast<char>(rng());
    return v;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<char> Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class VendorPlayerDrive : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps runs at the same time out of each other's folders.
        root = fs::temp_directory_path() / ("vola-scsi-drive-" + std::to_string(rd()));
        fs::create_directories(root);
        // Only the parent folder is made here; machine create is handed the path of pc itself.
        dir = (root / "pc").string();
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::string dir;
};

TEST_P(VendorPlayerDrive, FilesOnItsDriveLetterAreSoundOnTheFlash) {
    // The vendor-protocol formatter cannot reach its player on XP (the library opens "VOLA440r"): there
    // the player comes prepared from the factory.
    const bool shipped = std::string(GetParam()) == "xp";
    std::vector<std::string> create = {"machine", "create", dir, "--os", GetParam(), "--player", "vendor",
                                       "--size-mb", "16"};
    if (shipped) create.push_back("--shipped");
    ASSERT_EQ(Ola(create).exitCode, 0);
    if (!shipped) {
        auto format = Ola({"-m", dir, "format"});
        ASSERT_EQ(format.exitCode, 0) << format.out;
        auto update = Ola({"-m", dir, "update", "--full"}, "y");
        ASSERT_EQ(update.exitCode, 0) << update.out;
    }

    auto show = Ola({"-m", dir, "--json", "machine", "show"});
    ASSERT_EQ(show.exitCode, 0) << show.out;
    // The output also holds standard error, so parsing starts at the first brace. Bad JSON comes
    // back as a discarded value, which the next check reports.
    const auto drives = nlohmann::json::parse(show.out.substr(show.out.find('{')), nullptr, false);
    ASSERT_FALSE(drives.is_discarded()) << show.out;
    ASSERT_NE(std::find(drives["drives"].begin(), drives["drives"].end(), "D:"), drives["drives"].end())
        << show.out;

    // A file set: one of 1 MB, a few small ones.
    std::vector<std::pair<std::string, std::vector<char>>> files = {{"track01.mp3", RandomBytes(1 << 20, 1)},
                                                                    {"small.txt", RandomBytes(1000, 2)},
                                                                    {"empty.dat", {}},
                                                                    {"odd.bin", RandomBytes(70001, 3)}};
    for (const auto& [name, bytes] : files) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are on the
        // host before put reads them.
        std::ofstream(root / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        auto put = Ola({"-m", dir, "files", "put", (root / name).string(), "D:\\"});
        ASSERT_EQ(put.exitCode, 0) << put.out;
    }
    // Reading back starts only after every put, so a later file that overwrote an earlier one
    // would show here.
    for (const auto& [name, bytes] : files) {
        const fs::path back = root / (name + ".back");
        auto get = Ola({"-m", dir, "files", "get", "D:\\" + name, back.string()});
        ASSERT_EQ(get.exitCode, 0) << get.out;
        EXPECT_EQ(Slurp(back), bytes) << name;
    }

    // The flash as the player's firmware would read it: the partition checked by the independent tools.
    const std::string image = (root / "disk.img").string();
    auto exported = Ola({"image", "export", dir + "/player0.nand", image});
    ASSERT_EQ(exported.exitCode, 0) << exported.out;
    const auto at = exported.out.find("start sector ");
    ASSERT_NE(at, std::string::npos) << exported.out;
    // The searched text is 13 characters long, so the number begins right after it, and stol stops
    // at the first character that is no digit.
    const long start = std::stol(exported.out.substr(at + 13));
    const std::string partition = (root / "part.img").string();
    // With 512-byte blocks, skip counts sectors: a start of 63 would pass over 32256 bytes. The
    // copy then runs to the end of the image.
    ASSERT_EQ(Shell("dd if=" + Quote(image) + " of=" + Quote(partition) +
                    " bs=512 skip=" + std::to_string(start) + " status=none")
                  .exitCode,
              0);
    // The formatter leaves an all-zero boot-sector label, which fsck.fat names; anything else is damage.
    auto fsck = Shell("/usr/sbin/fsck.fat -n " + Quote(partition));
    std::istringstream lines(fsck.out);
    for (std::string line; std::getline(lines, line);) {
        // The prefix test accepts the version banner, and the clusters test the closing summary;
        // any other unlisted line fails the test with the whole output.
        const bool known = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                           line == "Label '' stored in boot sector is not valid." ||
                           line == "  Auto-removing label from boot sector." ||
                           line == "Leaving filesystem unchanged." ||
                           line.find(" clusters") != std::string::npos;
        EXPECT_TRUE(known) << line << "\n" << fsck.out;
    }
    EXPECT_NE(fsck.out.find("4 files"), std::string::npos) << fsck.out;
    auto mdir = Shell("mdir -i " + Quote(partition) + " ::");
    // mdir prints name and extension in separate columns, and 1048576 is the 1 << 20 bytes written
    // above.
    EXPECT_NE(mdir.out.find("track01  mp3   1048576"), std::string::npos) << mdir.out;
    auto mcopy =
        Shell("mcopy -n -i " + Quote(partition) + " ::track01.mp3 " + Quote((root / "mt.bin").string()));
    EXPECT_EQ(mcopy.exitCode, 0) << mcopy.out;
    // Here mtools followed the FAT chain on its own, so a match does not depend on ola440 reading
    // back its own writes.
    EXPECT_EQ(Slurp(root / "mt.bin"), files[0].second);
}

// The two values take both branches: 98 formats and updates the player first, xp starts from a
// shipped one.
INSTANTIATE_TEST_SUITE_P(Flavours, VendorPlayerDrive, testing::Values("98", "xp"));

}  // namespace
