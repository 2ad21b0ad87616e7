// Volumes shared with the host's FAT tools both ways: what mtools wrote is read here, and a long workload
// written here is seen by mtools and fsck.fat exactly as a model of it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FatFileSystem.h"
#include "FatTestSupport.h"
#include "windows.h"

namespace {

using namespace storage;
using namespace storage::testing;

// tolower is undefined for negative values other than EOF, so each char goes through unsigned char
// first.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The same size and seed give the same bytes, since mt19937's output is fixed by the standard. The
// bytes can include zeros, so callers must go by size, not by a terminator.
std::string Content(size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 r(seed);
    for (auto& c : s) c = static_cast<char>(r());
    return s;
}

// A failed open gives nullopt, while an empty file gives an empty string, so a comparison with the
// expected content tells the two apart.
std::optional<std::string> ReadAll(const std::string& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buffer[8192];
    // At end of file ReadFile succeeds with a count of zero, so the loop tests both the result and
    // the count.
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

// CREATE_ALWAYS truncates an existing file, so this serves for new files and for rewrites,
// including to a shorter length. A short write counts as failure.
bool WriteAll(const std::string& name, const std::string& content) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok =
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size();
    // CloseHandle comes first in the condition so that the handle is closed even when the write
    // failed.
    return CloseHandle(h) && ok;
}

// The names and kinds in a folder of E:, through FindFirstFile.
std::map<std::string, bool> ListFolder(const std::string& folder) {
    // A failed search returns an empty map, the same as a folder with no entries.
    std::map<std::string, bool> names;
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstFile has already filled in the first entry, so it is handled before FindNextFile is
    // called.
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names[n] = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    return names;
}

TEST(FatImages, AVolumeMtoolsWroteReadsBackExactly) {
    ASSERT_TRUE(HaveFatTools());
    auto dir = TempFolder("mtools");
    auto image = dir / "volume.img";
    // mkfs.fat counts in 1,024-byte blocks, so this is a 20 MiB volume. Four 512-byte sectors make
    // a 2,048-byte cluster, which gives about 10,000 clusters, within FAT16's range.
    ASSERT_EQ(RunTool("mkfs.fat -C -F 16 -s 4 " + image.string() + " 20480").exitCode, 0);
    // The sizes sit around the 2,048-byte cluster: none, part of one, exactly one, two for 3,000
    // bytes, and 35 for 70,000 bytes.
    std::map<std::string, std::string> files = {
        {"Music/First song of the album.mp3", Content(70'000, 1)},
        {"Music/Deeper/Another one with a long name.mp3", Content(3'000, 2)},
        {"SHORT.TXT", Content(512, 3)},
        {"empty file", ""},
        {"Music/exactly one cluster.bin", Content(2048, 4)},
    };
    std::string env = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 ";
    // The folders must exist before the copies below, because mcopy does not create missing
    // parents.
    RunTool(env + "mmd -i " + image.string() + " ::/Music ::/Music/Deeper");
    for (auto& [name, content] : files) {
        // One host file is overwritten for each entry; the name in the volume comes only from the
        // quoted target, which may hold spaces.
        auto host = dir / "source";
        WriteHostFile(host, std::vector<uint8_t>(content.begin(), content.end()));
        auto run = RunTool(env + "mcopy -i " + image.string() + " " + host.string() + " \"::/" + name + "\"");
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    RunTool(env + "mattrib -i " + image.string() + " +r ::/SHORT.TXT");
    RunTool(env + "mlabel -i " + image.string() + " ::TUNES");

    TestMachine machine;
    // The image is loaded only after the last mtools command, so the device holds the finished
    // volume.
    auto device = std::make_shared<MemoryDevice>(ReadHostFile(image));
    NTSTATUS status = -1;
    auto fat = MountFat(device, {}, &status);
    ASSERT_TRUE(fat) << std::hex << status;
    machine.system.MountDrive('E', fat);
    for (auto& [name, content] : files) {
        std::string path = "E:\\" + name;
        std::replace(path.begin(), path.end(), '/', '\\');
        // A nullopt never equals a string, so a file that can't be opened fails here, even the
        // empty one.
        EXPECT_EQ(ReadAll(path), content) << name;
    }
    EXPECT_EQ(ListFolder("E:\\Music"), (std::map<std::string, bool>{{"Deeper", true},
                                                                    {"First song of the album.mp3", false},
                                                                    {"exactly one cluster.bin", false}}));
    // Only the read-only bit is compared, so other attributes such as archive don't matter.
    EXPECT_EQ(GetFileAttributesA("E:\\SHORT.TXT") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    char label[16] = {};
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "TUNES");
    EXPECT_EQ(device->writes, 0u);  // reading writes nothing back
    std::filesystem::remove_all(dir);
}

// A seeded workload of a few hundred operations against a model of what the volume must hold.
class Workload {
  public:
    explicit Workload(unsigned seed) : random_(seed) {}

    // The empty string stands for the root. It has to be in the set before the first step, because
    // Pick needs something to choose from.
    void Run(int steps) {
        folders_.insert("");
        for (int i = 0; i < steps; ++i) Step(i);
    }

    // Full path in the volume ('\'-separated, no drive) to content; folders separately.
    std::map<std::string, std::string> files;
    const std::set<std::string>& Folders() const { return folders_; }
    // ADD_FAILURE lets the run go on, so this count is how the caller learns that some operation
    // failed.
    int failures = 0;

  private:
    // The set must not be empty, or the modulo divides by zero. The root entry, which is never
    // removed, guarantees that for folders_.
    std::string Pick(const std::set<std::string>& from) {
        auto it = from.begin();
        std::advance(it, random_() % from.size());
        return *it;
    }

    // Each name takes a fresh counter value, so no two are alike even when case is ignored, and
    // creates and moves never hit an existing name.
    std::string NewName(bool folder) {
        static const char* const kWords[] = {"Song",
                                             "track",
                                             "Live at the Hall",
                                             "b-side",
                                             "Intro",
                                             "README",
                                             "mix",
                                             "A very long title that goes on and on"};
        std::string name;
        switch (random_() % 3) {
            case 0:  // an 8.3 name, upper or lower case
                name = "F" + std::to_string(counter_++);
                if (!folder) name += ".MP3";
                if (random_() % 2) name = Lower(name);
                break;
            default:
                // The space before the number keeps these from being plain 8.3 names, so they need
                // long-name entries. The 8 must match the size of kWords.
                name = std::string(kWords[random_() % 8]) + " " + std::to_string(counter_++);
                if (!folder) name += random_() % 2 ? ".mp3" : ".Wma";
        }
        return name;
    }

    // A root entry gets no leading separator, so putting "E:\" in front gives a well-formed path
    // in both cases.
    static std::string Join(const std::string& folder, const std::string& name) {
        return folder.empty() ? name : folder + "\\" + name;
    }

    // Callers update the model whatever the outcome, so after one failure the model and the volume
    // may differ and later failures can follow from it.
    void Expect(bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what << " failed with " << GetLastError();
        }
    }

    // Four kinds in ten create a file and the rest have one each, but kind 7 turns into a rewrite
    // once there are 30 folders. With no files every step creates one, so the later branches can
    // take a modulo of files.size().
    void Step(int i) {
        int kind = static_cast<int>(random_() % 10);
        if (kind <= 3 || files.empty()) {  // create a file
            std::string path = Join(Pick(folders_), NewName(false));
            // About one file in four may reach 59,999 bytes and the others stay under 3,000, so
            // both short and long cluster chains occur. Zero is possible too.
            size_t size = random_() % 4 == 0 ? random_() % 60'000 : random_() % 3000;
            std::string content = Content(size, static_cast<unsigned>(i));
            Expect(WriteAll("E:\\" + path, content), "write " + path);
            files[path] = content;
        } else if (kind == 4) {  // read one back
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            auto got = ReadAll("E:\\" + it->first);
            Expect(got == it->second, "read " + it->first);
        } else if (kind == 5) {  // rename, possibly into another folder
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            std::string to = Join(Pick(folders_), NewName(false));
            Expect(MoveFileA(("E:\\" + it->first).c_str(), ("E:\\" + to).c_str()), "move " + it->first);
            // Inserting into a map leaves its iterators valid, so the content can be copied to the
            // new key before the old entry is erased.
            files[to] = it->second;
            files.erase(it);
        } else if (kind == 6) {  // delete
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            Expect(DeleteFileA(("E:\\" + it->first).c_str()), "delete " + it->first);
            files.erase(it);
        } else if (kind == 7 && folders_.size() < 30) {  // a new folder
            std::string parent = Pick(folders_);
            // A parent "a\b\c" has two separators and may get a child; "a\b\c\d" has three and may
            // not. Folders are thus at most four deep, and the step does nothing when the limit is
            // met.
            if (std::count(parent.begin(), parent.end(), '\\') < 3) {
                std::string path = Join(parent, NewName(true));
                Expect(CreateDirectoryA(("E:\\" + path).c_str(), nullptr), "mkdir " + path);
                folders_.insert(path);
            }
        } else if (kind == 8) {  // remove an empty folder
            for (const auto& folder : folders_) {
                // The root can't be removed, and Pick relies on it staying in the set.
                if (folder.empty()) continue;
                // The added separator matters: without it "Intro 1" would seem to contain what
                // lies in "Intro 12".
                bool empty =
                    std::none_of(files.begin(), files.end(),
                                 [&](const auto& f) { return f.first.starts_with(folder + "\\"); }) &&
                    std::none_of(folders_.begin(), folders_.end(),
                                 [&](const auto& d) { return d.starts_with(folder + "\\"); });
                if (empty) {
                    Expect(RemoveDirectoryA(("E:\\" + folder).c_str()), "rmdir " + folder);
                    folders_.erase(folder);
                    // The erase has invalidated the loop's iterator, so the loop must end here.
                    break;
                }
            }
        } else {  // rewrite a file shorter or longer
            // The new length, up to 19,999 bytes, doesn't depend on the old one, so clusters are
            // both freed and added over the run.
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            std::string content = Content(random_() % 20'000, static_cast<unsigned>(i) + 7);
            Expect(WriteAll("E:\\" + it->first, content), "rewrite " + it->first);
            it->second = content;
        }
    }

    std::mt19937 random_;
    // Paths without the drive, as in files, plus the empty string for the root.
    std::set<std::string> folders_;
    // It only grows, so names of deleted files and folders are not used again.
    int counter_ = 0;
};

TEST(FatImages, AWorkloadLeavesExactlyTheModelAsMtoolsAndFsckSeeIt) {
    ASSERT_TRUE(HaveFatTools());
    auto dir = TempFolder("workload");
    auto bytes = MakeFatImage("-F 12 -s 8", 12 * 1024);
    ASSERT_TRUE(bytes);
    TestMachine machine;
    auto device = std::make_shared<MemoryDevice>(std::move(*bytes));
    FatMountOptions options;
    options.dirtyLimit = 64 * 1024;  // write back often along the way
    auto fat = MountFat(device, options, nullptr);
    ASSERT_TRUE(fat);
    machine.system.MountDrive('E', fat);
    Workload w(20261218);
    w.Run(400);
    // Comparing the volume with the model means little once an operation has failed, so the test
    // stops here.
    ASSERT_EQ(w.failures, 0);
    // Written data may still be held in memory below the dirty limit, so it must be flushed before
    // the device's bytes are saved for the tools.
    ASSERT_EQ(fat->Flush(), 0);
    auto image = dir / "volume.img";
    WriteHostFile(image, device->Bytes());

    // With -n fsck.fat only checks and changes nothing, so mtools below reads the same image. Exit
    // code 0 means it found no errors.
    auto fsck = RunTool("fsck.fat -n " + image.string());
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // Every file by its long name, with its bytes; nothing else.
    std::string env = "MTOOLS_SKIP_CHECK=1 ";
    auto listing = RunTool(env + "mdir -/ -b -i " + image.string() + " ::").output;
    std::set<std::string> seen;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The expected set holds only file paths, so folder lines are left out.
        if (line.empty() || line.back() == '/') continue;  // folders end in '/'
        // "::/Intro 3/F4.MP3" becomes "Intro 3\F4.MP3", the form of the model's keys.
        if (line.starts_with("::/")) line = line.substr(3);
        std::replace(line.begin(), line.end(), '/', '\\');
        seen.insert(line);
    }
    std::set<std::string> expected;
    for (auto& [path, content] : w.files) expected.insert(path);
    // Set equality catches lost files, leftovers of deleted or moved ones, and names whose case
    // changed.
    EXPECT_EQ(seen, expected) << listing;
    int compared = 0;
    for (auto& [path, content] : w.files) {
        std::string unix = path;
        std::replace(unix.begin(), unix.end(), '\\', '/');
        auto copy = dir / "copy.bin";
        // With the previous copy gone, a failed mcopy can't leave old bytes to be compared with
        // this file's content.
        std::filesystem::remove(copy);
        RunTool(env + "mcopy -n -i " + image.string() + " \"::/" + unix + "\" " + copy.string());
        auto got = ReadHostFile(copy);
        EXPECT_EQ(std::string(got.begin(), got.end()), content) << path;
        ++compared;
    }
    // This guards against a workload that ends with few files, where the loop above would prove
    // little.
    EXPECT_GT(compared, 50);
    std::filesystem::remove_all(dir);
}

}  // namespace
