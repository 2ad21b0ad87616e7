// The Win32 file calls on a FAT volume mounted on E:, over volumes mkfs.fat made, checked afterwards by
// fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FatFileSystem.h"
#include "FatTestSupport.h"
#include "windows.h"

namespace {

using namespace storage;
using namespace storage::testing;

// One volume layout the FatDrive tests run on. Mount compares fatBits with what the driver found,
// so an image that came out as the other FAT type stops the test during set-up.
struct ImageKind {
    const char* name;
    const char* mkfsArguments;
    uint32_t kilobytes;
    ULONG fatBits;
};

// The cluster count decides the FAT type. With 512-byte sectors, 8 MiB in 2 KiB clusters is 4096
// before the FATs and the root are taken off, just around the FAT12 limit of 4084; 48 MiB in 4 KiB
// clusters is about 12,000, well inside FAT16. Changing a size or -s can change the type.
const ImageKind kImages[] = {
    {"Fat12", "-F 12 -s 4 -n PLAYER", 8 * 1024, 12},
    {"Fat16", "-F 16 -s 8 -n PLAYER", 48 * 1024, 16},
};

// Gives each test a freshly made volume on E:, held in memory by device and served by fs. Tests
// act through the Win32 calls, switch failures on and off in device, and ask fs directly about its
// cache and open files.
class FatDrive : public ::testing::TestWithParam<ImageKind> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(HaveFatTools());
        auto image = MakeFatImage(GetParam().mkfsArguments, GetParam().kilobytes);
        ASSERT_TRUE(image);
        device = std::make_shared<MemoryDevice>(std::move(*image));
        Mount();
    }

    // Takes the current options and device, so a test can change an option and call this again to
    // put a new file system over the same sectors on E:.
    void Mount() {
        NTSTATUS status = -1;
        fs = MountFat(device, options, &status);
        ASSERT_TRUE(fs) << std::hex << status;
        ASSERT_EQ(fs->FatBits(), GetParam().fatBits);
        machine.system.MountDrive('E', fs);
    }

    // Static, like the other helpers, so that the lambdas in the case tables can call it without
    // capturing the fixture.
    static HANDLE Open(const std::string& name, DWORD access = GENERIC_READ, DWORD share = FILE_SHARE_READ,
                       DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
        return CreateFileA(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
    }

    // Replaces the whole file and reports success only when every byte was accepted. It does not
    // flush, so the content may still be in the cache alone.
    static bool Put(const std::string& name, const std::string& content) {
        HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD n = 0;
        bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
                  n == content.size();
        CloseHandle(h);
        return ok;
    }

    // Null means the file could not be opened, which keeps it apart from an empty file. A read
    // that fails ends the loop like the end of the file does, and then shows as content that is
    // too short.
    static std::optional<std::string> Get(const std::string& name) {
        HANDLE h = Open(name);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        std::string out;
        // 7000 is no multiple of 512, so successive reads of a longer file start and end inside
        // sectors.
        char buffer[7000];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
        CloseHandle(h);
        return out;
    }

    // The same size and seed always give the same bytes, so a test can rebuild the expected
    // content instead of keeping it. Bits 16 to 23 are used because the lowest bits of such a
    // generator repeat after a short period.
    static std::string Pattern(size_t size, unsigned seed) {
        std::string s(size, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return s;
    }

    uint64_t FreeClusters() {
        DWORD spc = 0, bps = 0, free = 0, total = 0;
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning
        // void. After a failure the result is 0.
        EXPECT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
        return free;
    }

    // Writes the volume back and into a host file for the FAT tools.
    std::filesystem::path Export() {
        // The device holds only what was written back, so without this flush the tools would see
        // an older volume. As a side effect the cache is clean afterwards, which matters to a test
        // that looks at dirty sectors.
        EXPECT_EQ(fs->Flush(), 0);
        if (exportDir.empty()) exportDir = TempFolder("fatcheck");
        auto file = exportDir / "volume.img";
        WriteHostFile(file, device->Bytes());
        return file;
    }

    // With -n fsck.fat changes nothing and exits with 0 only when it finds no errors, so a lost
    // cluster or a broken chain fails the test with the tool's output as the message.
    void ExpectFsckClean() {
        auto file = Export();
        auto run = RunTool("fsck.fat -n " + file.string());
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }

    // The command names its target as "::", which stands for the image given with -i. The exit
    // code is not checked; error text is merged into the output instead, so it appears when a
    // caller's search for a string fails.
    std::string Mtools(const std::string& command) {
        auto file = Export();
        auto run = RunTool("MTOOLS_SKIP_CHECK=1 " + command + " -i " + file.string() + " 2>&1");
        return run.output;
    }

    void TearDown() override {
        // exportDir stays empty in a test that never exported, and then there is nothing to
        // remove.
        if (!exportDir.empty()) std::filesystem::remove_all(exportDir);
    }

    TestMachine machine;
    FatMountOptions options;
    std::shared_ptr<MemoryDevice> device;
    std::shared_ptr<FatFileSystem> fs;
    std::filesystem::path exportDir;
};

TEST_P(FatDrive, DataAcrossClustersWithSeeksTruncationAndGrowth) {
    std::string data = Pattern(100'000, 1);
    HANDLE h = Open("E:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Odd-sized pieces cross sector and cluster boundaries.
    for (size_t at = 0; at < data.size();) {
        // 777 goes into 100,000 128 times, so the last piece is 544 bytes.
        DWORD part = static_cast<DWORD>(std::min<size_t>(777, data.size() - at)), n = 0;
        ASSERT_TRUE(WriteFile(h, data.data() + at, part, &n, nullptr));
        at += n;
    }
    EXPECT_EQ(GetFileSize(h, nullptr), 100'000u);
    // Overwrite in the middle, then read across it.
    EXPECT_EQ(SetFilePointer(h, 4000, nullptr, FILE_BEGIN), 4000u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "XYZ", 3, &n, nullptr));
    data.replace(4000, 3, "XYZ");
    // The 20 bytes from 3990 take in 10 old bytes, the 3 new ones and 7 old ones, so damage on
    // either side of the overwrite shows.
    SetFilePointer(h, 3990, nullptr, FILE_BEGIN);
    char buffer[20];
    ASSERT_TRUE(ReadFile(h, buffer, 20, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), data.substr(3990, 20));
    // Cut to 5000, then grow with a write past the end: the gap reads as zeros.
    SetFilePointer(h, 5000, nullptr, FILE_BEGIN);
    // SetEndOfFile cuts at the file pointer, hence the seek before it. Moving the pointer to
    // 70,000 afterwards does not change the size; the write there does.
    ASSERT_TRUE(SetEndOfFile(h));
    SetFilePointer(h, 70'000, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, "end", 3, &n, nullptr));
    CloseHandle(h);
    // 5000 bytes stay, 65,000 zeros fill the gap up to 70,000, and "end" makes 70,003. The old
    // pattern reached past 5000, so the rest of the last kept cluster must be cleared as well as
    // the clusters added later.
    std::string expected = data.substr(0, 5000) + std::string(65'000, '\0') + "end";
    EXPECT_EQ(Get("E:\\data.bin"), expected);
    // The medium holds the same, as the host's tools read it.
    auto file = Export();
    auto copy = exportDir / "copy.bin";
    // mcopy follows the directory entry and the cluster chain on its own, so an error that the
    // driver makes alike in writing and reading still shows here.
    RunTool("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + file.string() + " ::/data.bin " + copy.string());
    auto bytes = ReadHostFile(copy);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    ExpectFsckClean();
}

TEST_P(FatDrive, LongAndShortNamesAsWindowsKeepsThem) {
    ASSERT_TRUE(Put("E:\\Song one.mp3", "one"));
    ASSERT_TRUE(Put("E:\\readme.txt", "lower"));
    ASSERT_TRUE(Put("E:\\Song two.mp3", "two"));
    ASSERT_TRUE(Put("E:\\Song one (live).mp3", "live"));
    // The longest name allowed. At 13 characters per piece it takes 20 long-name entries besides
    // the short one, 21 slots in a row.
    std::string longest(255, 'n');
    ASSERT_TRUE(Put("E:\\" + longest, "long"));
    // Names compare without case and by their short form.
    EXPECT_EQ(Open("E:\\README.TXT", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // "Song one.mp3" loses its blank and becomes SONGONE, cut to SONGON for the tail. "Song one
    // (live).mp3" is cut to the same six letters and so gets ~2, while "Song two.mp3" starts its
    // own series as SONGTW~1.
    EXPECT_EQ(Get("E:\\SONGON~1.MP3"), "one");
    EXPECT_EQ(Get("E:\\songtw~1.mp3"), "two");
    EXPECT_EQ(Get("E:\\songon~2.mp3"), "live");  // the next free tail
    EXPECT_EQ(Get("E:\\" + longest), "long");

    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA("E:\\*.mp3", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Keyed by long name, so the comparison does not depend on the order in which the directory
    // lists its entries.
    std::map<std::string, std::string> found;
    // FindFirstFileA has already delivered the first match, so it is stored before the next one is
    // asked for.
    do found[fd.cFileName] = fd.cAlternateFileName;
    while (FindNextFileA(find, &fd));
    FindClose(find);
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"Song one.mp3", "SONGON~1.MP3"},
                                                         {"Song one (live).mp3", "SONGON~2.MP3"},
                                                         {"Song two.mp3", "SONGTW~1.MP3"}}));
    find = FindFirstFileA("E:\\readme.*", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "readme.txt");
    EXPECT_STREQ(fd.cAlternateFileName, "");  // an 8.3 name in lower case keeps no long name
    FindClose(find);

    auto listing = Mtools("mdir -a -/ ::");
    EXPECT_NE(listing.find("Song one.mp3"), std::string::npos) << listing;
    // mdir prints the short name in columns of 8 and 3 with a blank in place of the dot.
    EXPECT_NE(listing.find("SONGON~1 MP3"), std::string::npos) << listing;
    EXPECT_NE(listing.find(longest), std::string::npos) << listing;
    // Two blanks pad "readme" to 8 columns and one separates the extension. The lower case shows
    // that the tool found the NT case flags, as there is no long name to take it from.
    EXPECT_NE(listing.find("readme   txt"), std::string::npos) << listing;
    ExpectFsckClean();
}

TEST_P(FatDrive, DirectoriesGrowMoveAndOnlyEmptyOnesGo) {
    ASSERT_TRUE(CreateDirectoryA("E:\\Music", nullptr));
    ASSERT_TRUE(CreateDirectoryA("E:\\Music\\Albums", nullptr));
    // The name differs from the existing folder only in case, and that counts as the same name.
    EXPECT_FALSE(CreateDirectoryA("E:\\music", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Enough long names that the directory takes several clusters.
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(Put("E:\\Music\\Albums\\Track number " + std::to_string(i) + ".mp3", std::to_string(i)));
    // Each name has 18 to 20 characters and takes two long entries and a short one. With "." and
    // ".." that makes 362 slots or 11,584 bytes: six clusters of 2 KiB or three of 4 KiB. The last
    // file is found only if the search follows the directory's chain to its end.
    EXPECT_EQ(Get("E:\\Music\\Albums\\Track number 119.mp3"), "119");
    EXPECT_FALSE(RemoveDirectoryA("E:\\Music"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // The path exists but is a file, which has an error of its own, apart from a folder that is
    // not empty.
    EXPECT_FALSE(RemoveDirectoryA("E:\\Music\\Albums\\Track number 1.mp3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // A directory moves with what it holds; it cannot move below itself.
    ASSERT_TRUE(CreateDirectoryA("E:\\Archive", nullptr));
    ASSERT_TRUE(MoveFileA("E:\\Music\\Albums", "E:\\Archive\\Old albums"));
    EXPECT_EQ(Get("E:\\Archive\\Old albums\\Track number 7.mp3"), "7");
    // Allowing this would leave Archive reachable only from inside itself, cut off from the root.
    EXPECT_FALSE(MoveFileA("E:\\Archive", "E:\\Archive\\Old albums\\Inner"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(MoveFileA("E:\\Archive\\Old albums\\Track number 7.mp3", "E:\\track seven.MP3"));
    // The target name matches the file being renamed, so the check for an existing target must not
    // take the file for its own obstacle.
    EXPECT_TRUE(MoveFileA("E:\\track seven.MP3", "E:\\Track Seven.mp3"));  // a change of case only
    EXPECT_EQ(Get("E:\\TRACK SEVEN.MP3"), "7");
    EXPECT_EQ(GetFileAttributesA("E:\\Archive\\Old albums\\Track number 7.mp3"), INVALID_FILE_ATTRIBUTES);
    // Refused above while it held Albums; the move has emptied it, so now it goes.
    EXPECT_TRUE(RemoveDirectoryA("E:\\Music"));
    // TRUE makes the copy fail if the target exists. The source is open for reading while the copy
    // is written to the same volume.
    ASSERT_TRUE(CopyFileA("E:\\Track Seven.mp3", "E:\\Archive\\copy.mp3", TRUE));
    EXPECT_EQ(Get("E:\\Archive\\copy.mp3"), "7");
    auto listing = Mtools("mdir -/ -a ::");
    EXPECT_NE(listing.find("Track number 119.mp3"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Track Seven.mp3"), std::string::npos) << listing;
    ExpectFsckClean();
}

TEST_P(FatDrive, RefusalsGiveTheWindowsErrors) {
    ASSERT_TRUE(Put("E:\\locked.txt", "x"));
    // Sets up the first two cases. The handle held below serves the sharing cases and must stay
    // open until the loop has ended.
    ASSERT_TRUE(SetFileAttributesA("E:\\locked.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(Put("E:\\open.txt", "x"));
    ASSERT_TRUE(CreateDirectoryA("E:\\dir", nullptr));
    HANDLE held = Open("E:\\open.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Each call returns true if the operation went through, so each must return false and leave
    // the given error. The length cases sit at or beyond the limits: 256 characters against 255
    // for a file name, 12 against 11 for the label.
    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    } cases[] = {
        {"delete read-only", [] { return DeleteFileA("E:\\locked.txt") != FALSE; }, ERROR_ACCESS_DENIED},
        {"write read-only", [] { return Open("E:\\locked.txt", GENERIC_WRITE) != INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"delete open file", [] { return DeleteFileA("E:\\open.txt") != FALSE; }, ERROR_SHARING_VIOLATION},
        {"write-open a file others only read",
         [] {
             // This open shares both reading and writing, so the refusal can only come from the
             // held handle, which lets others read but not write.
             return Open("E:\\open.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE) !=
                    INVALID_HANDLE_VALUE;
         },
         ERROR_SHARING_VIOLATION},
        {"rename open file", [] { return MoveFileA("E:\\open.txt", "E:\\moved.txt") != FALSE; },
         ERROR_SHARING_VIOLATION},
        {"open missing", [] { return Open("E:\\none.txt") != INVALID_HANDLE_VALUE; }, ERROR_FILE_NOT_FOUND},
        {"missing folder",
         [] { return Open("E:\\none\\a.txt", GENERIC_WRITE, 0, CREATE_ALWAYS) != INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"open a directory", [] { return Open("E:\\dir") != INVALID_HANDLE_VALUE; }, ERROR_ACCESS_DENIED},
        {"delete a directory", [] { return DeleteFileA("E:\\dir") != FALSE; }, ERROR_ACCESS_DENIED},
        {"name too long",
         [] {
             return Open("E:\\" + std::string(256, 'a'), GENERIC_WRITE, 0, CREATE_NEW) !=
                    INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_NAME},
        {"folder name too long",
         [] { return CreateDirectoryA(("E:\\" + std::string(300, 'd')).c_str(), nullptr) != FALSE; },
         ERROR_INVALID_NAME},
        {"label too long", [] { return SetVolumeLabelA("E:\\", "TWELVE CHARS") != FALSE; },
         ERROR_LABEL_TOO_LONG},
        {"remove root", [] { return RemoveDirectoryA("E:\\") != FALSE; }, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // Neighbouring cases expect the same code, so without the reset a call that set no error
        // could pass on the one before it.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    CloseHandle(held);
    // Succeeds once the handle is closed, which also shows that the refused delete and rename left
    // the file in place.
    EXPECT_TRUE(DeleteFileA("E:\\open.txt"));
    EXPECT_EQ(GetFileAttributesA("E:\\locked.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    ExpectFsckClean();
}

TEST_P(FatDrive, FullVolumeRefusesTheWholeWriteAndKeepsNothingHalfAllocated) {
    DWORD spc = 0, bps = 0, free = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
    // Whole clusters per write keep each chunk starting on a cluster boundary, so each takes
    // exactly 16 new clusters.
    const size_t clusterBytes = size_t{spc} * bps;
    HANDLE h = Open("E:\\big.bin", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string chunk = Pattern(clusterBytes * 16, 2);
    DWORD n = 0;
    uint64_t written = 0;
    while (WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) written += n;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // A chunk that does not fit whole is refused whole: no bytes are reported and the size stays
    // at the sum of the successful writes.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetFileSize(h, nullptr), written);
    uint64_t left = FreeClusters();
    // The loop ends only when 16 clusters can no longer be had, so 15 at most remain.
    EXPECT_LT(left, 16u);
    // What still fits goes in; one byte more does not, and leaves the size and the space as they were.
    ASSERT_TRUE(WriteFile(h, chunk.data(), static_cast<DWORD>(left * clusterBytes), &n, nullptr));
    written += n;
    EXPECT_EQ(FreeClusters(), 0u);
    // The file now ends on a cluster boundary, so even one byte needs another cluster.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(GetFileSize(h, nullptr), written);
    CloseHandle(h);
    // A new folder needs a cluster of its own for its entries, even where the root still has a
    // slot for its name.
    EXPECT_FALSE(CreateDirectoryA("E:\\no room", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    ExpectFsckClean();
    ASSERT_TRUE(DeleteFileA("E:\\big.bin"));
    // The count from before the file was created must return exactly, so a cluster kept by any of
    // the refused writes would show here.
    EXPECT_EQ(FreeClusters(), free);
    ExpectFsckClean();
}

TEST_P(FatDrive, DeleteOnCloseAndDeletePending) {
    HANDLE temp = Open("E:\\temp.tmp", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(temp, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(temp, "scratch", 7, &n, nullptr));
    // The name stays visible while the handle is open; only the close removes it.
    EXPECT_NE(GetFileAttributesA("E:\\temp.tmp"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(temp);
    EXPECT_EQ(GetFileAttributesA("E:\\temp.tmp"), INVALID_FILE_ATTRIBUTES);
    // A file open with FILE_SHARE_DELETE can be deleted: it goes at its last close, and is gone for new
    // opens.
    ASSERT_TRUE(Put("E:\\shared.txt", "s"));
    HANDLE h = Open("E:\\shared.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_TRUE(DeleteFileA("E:\\shared.txt"));
    EXPECT_EQ(Open("E:\\shared.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Only the first handle counts; the refused open has left nothing behind.
    EXPECT_EQ(fs->OpenFileCount(), 1u);
    CloseHandle(h);
    EXPECT_EQ(fs->OpenFileCount(), 0u);
    EXPECT_EQ(GetFileAttributesA("E:\\shared.txt"), INVALID_FILE_ATTRIBUTES);
    ExpectFsckClean();
}

TEST_P(FatDrive, WritesStayCachedUntilFlushAndAFailedWriteBackIsNoSuccess) {
    // Counts from here on, leaving out anything before the file is written.
    device->sectorsWritten = 0;
    // 20,000 bytes are far below the default dirtyLimit of 1 MiB, so the write has no reason to
    // write back.
    ASSERT_TRUE(Put("E:\\song.mp3", Pattern(20'000, 3)));
    EXPECT_EQ(device->sectorsWritten, 0u);
    EXPECT_GT(fs->DirtySectorCount(), 0u);
    // The medium fails: neither the flush nor FlushFileBuffers report success, and nothing is lost.
    device->writeFailure = kStatusIoDeviceError;
    EXPECT_EQ(fs->Flush(), kStatusIoDeviceError);
    // Opening still works because only writes fail on the device. FlushFileBuffers needs a handle
    // with write access.
    HANDLE h = Open("E:\\song.mp3", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    device->writeFailure = 0;
    // The sectors that failed were still dirty, so the same call succeeds once the medium works,
    // and it leaves none of the volume's sectors dirty.
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(fs->DirtySectorCount(), 0u);
    CloseHandle(h);
    auto file = Export();
    auto copy = exportDir / "song.mp3";
    RunTool("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + file.string() + " ::/song.mp3 " + copy.string());
    auto bytes = ReadHostFile(copy);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Pattern(20'000, 3));
}

TEST_P(FatDrive, AWriteThatMustWriteBackFailsWithTheMedium) {
    options.dirtyLimit = 8 * 1024;
    // The options are handed over at mounting, so the smaller limit needs a new mount.
    Mount();
    HANDLE h = Open("E:\\a.bin", GENERIC_WRITE, 0, CREATE_NEW);
    std::string chunk = Pattern(16 * 1024, 4);
    DWORD n = 0;
    // Set after the file was created, so that the failure meets the write. Its 16 KiB exceed the 8
    // KiB limit, so it has to write back within the call and must report the failure with no bytes
    // written.
    device->writeFailure = kStatusNoMedia;
    EXPECT_FALSE(WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(n, 0u);
    device->writeFailure = 0;
    CloseHandle(h);
}

TEST_P(FatDrive, InvalidateDropsTheCacheAndOpenFilesFail) {
    ASSERT_TRUE(Put("E:\\kept.txt", "kept"));
    // Puts "kept" on the medium. The "lost" written over it below and the second file exist only
    // in the cache.
    ASSERT_EQ(fs->Flush(), 0);
    HANDLE h = Open("E:\\kept.txt", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "lost", 4, &n, nullptr));
    ASSERT_TRUE(Put("E:\\unwritten.txt", "never"));
    device->sectorsWritten = 0;
    fs->Invalidate();
    EXPECT_EQ(device->sectorsWritten, 0u);
    char buffer[4];
    // The handle fails although the file still exists on the medium: Invalidate ends open files
    // and does not reconnect them.
    EXPECT_FALSE(ReadFile(h, buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(fs->OpenFileCount(), 0u);
    CloseHandle(h);
    // The next call mounts what the medium holds.
    EXPECT_EQ(Get("E:\\kept.txt"), "kept");
    EXPECT_EQ(GetFileAttributesA("E:\\unwritten.txt"), INVALID_FILE_ATTRIBUTES);
    // A medium that changed under the cache is read afresh and the cache's writes are not put on it.
    ASSERT_TRUE(Put("E:\\other.txt", "other"));
    device->readFailure = kStatusVerify;
    device->writeFailure = kStatusVerify;
    // Unlike the I/O error in the caching test, a changed medium makes the flush drop the cache,
    // since its sectors belong to another volume. other.txt was never flushed and so is gone.
    EXPECT_EQ(fs->Flush(), kStatusVerify);
    device->readFailure = device->writeFailure = 0;
    EXPECT_EQ(GetFileAttributesA("E:\\other.txt"), INVALID_FILE_ATTRIBUTES);
    ExpectFsckClean();
}

TEST_P(FatDrive, LabelAndFreeSpaceAsTheToolsSeeThem) {
    char label[32] = {}, fsName[16] = {};
    DWORD serial = 0, maxLength = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, &serial, &maxLength, &flags, fsName,
                                      sizeof fsName));
    EXPECT_STREQ(label, "PLAYER");
    EXPECT_STREQ(fsName, "FAT");
    EXPECT_EQ(maxLength, 255u);
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "My music"));
    // Only the label is asked for; the other outputs may be null.
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "MY MUSIC");
    // Takes five clusters of 2 KiB or three of 4 KiB, so the free space compared below is that of
    // a volume in use.
    ASSERT_TRUE(Put("E:\\one.bin", Pattern(10'000, 5)));
    DWORD spc = 0, bps = 0, free = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
    auto info = Mtools("mlabel -s ::");
    EXPECT_NE(info.find("MY MUSIC"), std::string::npos) << info;
    auto dir = Mtools("mdir ::");
    uint64_t freeBytes = uint64_t{free} * spc * bps;
    std::string text = std::to_string(freeBytes);
    // mdir prints the free bytes with blanks between groups of three digits.
    std::string grouped;
    for (size_t i = 0; i < text.size(); ++i) {
        // A blank goes wherever the number of digits left is a multiple of three, but not in
        // front: 8325120 becomes "8 325 120".
        if (i && (text.size() - i) % 3 == 0) grouped += ' ';
        grouped += text[i];
    }
    EXPECT_NE(dir.find(grouped + " bytes free"), std::string::npos) << dir << " expected " << grouped;
    ExpectFsckClean();
    ASSERT_TRUE(SetVolumeLabelA("E:\\", ""));
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "");
}

// Names the runs Fat12 and Fat16 after the image kind; gtest takes only letters, digits and
// underscores here.
INSTANTIATE_TEST_SUITE_P(Volumes, FatDrive, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- limits and the clock

TEST(FatVolume, AFullRootDirectoryRefusesNewNamesAndTimesComeFromTheClock) {
    ASSERT_TRUE(HaveFatTools());
    // No -n is given, so no label entry takes up one of the 32 slots.
    auto image = MakeFatImage("-F 12 -r 32", 2048);  // a root of 32 entries, as small as it gets
    ASSERT_TRUE(image);
    TestMachine machine;
    FatMountOptions options;
    // 2026-12-18 21:30:10 (local time as the machine keeps it).
    const uint64_t ticks = uint64_t{13442103010} * 10'000'000;
    // FILETIME counts 100 ns steps from 1601 in two halves, the low one first, hence the factor of
    // ten million on the seconds.
    options.clock = [&] { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; };
    auto device = std::make_shared<MemoryDevice>(*image);
    auto fat = MountFat(device, options, nullptr);
    ASSERT_TRUE(fat);
    machine.system.MountDrive('E', fat);
    int made = 0;
    // The bound lies above 32, so the loop is meant to end by refusal. The names are plain
    // upper-case 8.3 names of one slot each, and the break leaves the failed call's error for the
    // check below.
    for (; made < 40; ++made) {
        HANDLE h = CreateFileA(("E:\\F" + std::to_string(made) + ".TXT").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) break;
        CloseHandle(h);
    }
    EXPECT_EQ(made, 32);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_MAKE));
    // A mixed-case name takes two slots; directories still grow: they live in clusters.
    ASSERT_TRUE(DeleteFileA("E:\\F0.TXT"));
    // "Deep" mixes its case and needs a long entry directly before the short one. The single slot
    // freed by F0.TXT is not enough; F1.TXT, created right after it, frees the second.
    EXPECT_FALSE(CreateDirectoryA("E:\\Deep", nullptr));
    ASSERT_TRUE(DeleteFileA("E:\\F1.TXT"));
    ASSERT_TRUE(CreateDirectoryA("E:\\Deep", nullptr));
    // Names of 25 or 26 characters take three slots each, 180 in all, far more than the fixed root
    // could hold.
    for (int i = 0; i < 60; ++i) {
        HANDLE h = CreateFileA(("E:\\Deep\\A file with a long name " + std::to_string(i)).c_str(),
                               GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        CloseHandle(h);
    }
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA("E:\\Deep\\*59", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    uint64_t written = (uint64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written, ticks);  // an even second: FAT keeps two-second steps
}

// ---------------------------------------------------------------- mounting

TEST(FatMount, BootSectorsThatDescribeNoSaneVolumeAreNotMountedAndNothingIsWritten) {
    ASSERT_TRUE(HaveFatTools());
    auto good = MakeFatImage("-F 16", 32 * 1024);
    ASSERT_TRUE(good);
    // Bytes to put over a good boot sector, at the offsets of the BiosParameterBlock fields.
    // Values are little-endian: E8 03 at offset 11 reads as 0x03E8, 1000 bytes per sector.
    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no signature", 510, {0, 0}},
        {"no jump", 0, {0, 0, 0}},
        {"bytes per sector 0", 11, {0, 0}},
        {"bytes per sector 1000", 11, {0xE8, 0x03}},
        {"3 sectors per cluster", 13, {3}},
        {"no FAT", 16, {0}},
        {"no root entries (FAT32)", 17, {0, 0}},
        {"FAT too small", 22, {1, 0}},
        {"more sectors than the device", 19, {0, 0}},  // with the 32-bit count below
        {"media byte", 21, {0x12}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that a refusal is due to this change alone.
        auto bytes = *good;
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
        // Zero in the 16-bit count makes the 32-bit count at offset 32 apply, and 0x7FFFFFFF
        // sectors are far more than the 32 MiB image has.
        if (std::string(c.what).starts_with("more sectors")) {
            uint32_t total = 0x7FFFFFFF;
            std::memcpy(bytes.data() + 32, &total, 4);
        }
        auto device = std::make_shared<MemoryDevice>(bytes);
        // Starts as success, so a mount that fails without setting a status is caught.
        NTSTATUS status = 0;
        EXPECT_EQ(MountFat(device, {}, &status), nullptr) << c.what;
        EXPECT_EQ(status, kStatusUnrecognized) << c.what;
        EXPECT_EQ(device->writes, 0u) << c.what;
    }
    auto fat32 = MakeFatImage("-F 32", 64 * 1024);
    ASSERT_TRUE(fat32);
    NTSTATUS status = 0;
    EXPECT_EQ(MountFat(std::make_shared<MemoryDevice>(*fat32), {}, &status), nullptr);
    EXPECT_EQ(status, kStatusUnrecognized);
    // A device that fails gives its own status.
    auto device = std::make_shared<MemoryDevice>(*good);
    // A boot sector that cannot be read says nothing about the volume, so the device's own status
    // must come through and not the one for an unrecognized volume.
    device->readFailure = kStatusNoMedia;
    EXPECT_EQ(MountFat(device, {}, &status), nullptr);
    EXPECT_EQ(status, kStatusNoMedia);
}

TEST(FatMount, AMediumThatTurnsBlankReportsUnrecognisedMedia) {
    ASSERT_TRUE(HaveFatTools());
    TestMachine machine;
    auto image = MakeFatImage("-F 12", 1024);
    ASSERT_TRUE(image);
    auto device = std::make_shared<MemoryDevice>(*image);
    auto fat = MountFat(device, {}, nullptr);
    ASSERT_TRUE(fat);
    machine.system.MountDrive('E', fat);
    // Blanks only the boot sector behind the mounted file system. The Invalidate that follows
    // makes the next call read it again; otherwise the mounted state would still be in use.
    std::fill(device->Bytes().begin(), device->Bytes().begin() + 512, 0);
    fat->Invalidate();
    DWORD spc, bps, free, total;
    EXPECT_FALSE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
    EXPECT_EQ(CreateFileA("E:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
    // Neither the query nor the attempt to create a file may write to a medium that is not
    // recognized.
    EXPECT_EQ(device->writes, 0u);
}

}  // namespace
