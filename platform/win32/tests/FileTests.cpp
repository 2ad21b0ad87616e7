/*
 * Checks the Win32 file calls against drives that stand on host folders: opens and their errors,
 * reads and writes, name resolution, wildcard searches, sharing, attributes, volumes and device
 * names. The Files fixture gives each test its own TestSystem and mounts drive C on a folder in
 * it. Tests prepare files on the host and reach them through the Windows calls, or act through the
 * calls and look at the result on the host, so both sides of the mapping are seen. Some host-side
 * checks rely on a host that tells upper from lower case. The normalizing of paths is tested
 * directly, without a drive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "TestSystem.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;
using win32::HostFolderDrive;
using win32::testing::TestSystem;

// GoogleTest builds a new fixture object for each test, so each starts with its own sys and its
// own drive C. The member order counts: sys is declared before c because c is computed from
// sys.folder.
class Files : public ::testing::Test {
  protected:
    Files() : c(sys.folder / "c") { sys.system.MountDrive('C', std::make_shared<HostFolderDrive>(c)); }

    // Writes straight to the host, past the drive, so a test can start from files that the calls
    // under test did not make. The temporary stream closes at the end of its statement, so the
    // content is written out before Put returns.
    void Put(const std::string& relative, const std::string& content) {
        fs::create_directories((c / relative).parent_path());
        std::ofstream(c / relative, std::ios::binary) << content;
    }
    static std::string HostText(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static HANDLE Open(const char* name, DWORD access = GENERIC_READ, DWORD share = FILE_SHARE_READ,
                       DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
        return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
    }
    // Reads 256 bytes at a time until a read yields nothing. A failed read ends the loop as well,
    // so an error shows up as a short result.
    static std::string ReadAll(HANDLE h) {
        std::string out;
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
        return out;
    }

    TestSystem sys;
    fs::path c;
};

TEST_F(Files, CreateWriteSeekReadAndSize) {
    HANDLE h = Open("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // Preset to something other than 0, so the check below shows that the high half is really
    // written.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 11u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    EXPECT_EQ(ReadAll(h), "world");
    // At the end a plain read succeeds with nothing.
    char byte;
    EXPECT_TRUE(ReadFile(h, &byte, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Counted from the end, 11 - 5 = 6, which is the "w" of "world". The one-byte write moves the
    // position to 7, which a move by 0 from the current position then reads back. From there a
    // move by -8 would land at -1, so it is refused.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    ASSERT_TRUE(WriteFile(h, "W", 1, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 7u);
    EXPECT_EQ(SetFilePointer(h, -8, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    // Past the end writes fill the gap with zeros; SetEndOfFile cuts at the position.
    EXPECT_EQ(SetFilePointer(h, 13, nullptr, FILE_BEGIN), 13u);
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
    // The file had 11 bytes, so writing at 13 leaves bytes 11 and 12 as zeros and makes 14 in all.
    // The length is passed because a plain literal would end at its first zero. The handle is
    // still open, so the writes must reach the host without waiting for a close.
    EXPECT_EQ(HostText(c / "data.bin"), std::string("hello World\0\0!", 14));
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    EXPECT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(HostText(c / "data.bin"), "hello");
}

TEST_F(Files, DispositionsAndAccess) {
    Put("old.txt", "old");
    // Cleared first, so that ERROR_ALREADY_EXISTS has to come from the open, which succeeds and
    // sets it all the same.
    SetLastError(0);
    HANDLE h = Open("C:\\old.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    DWORD n = 0;
    // The file itself may be written; the refusal comes from the handle, which was opened for
    // reading alone.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);

    // Opens that must fail, with the error each one leaves. A missing last name gives
    // ERROR_FILE_NOT_FOUND, while a missing folder, a file in the place of a folder or an
    // unmounted drive gives ERROR_PATH_NOT_FOUND. No row may remove old.txt, since the step after
    // the loop expects it to exist.
    const struct {
        const char* name;
        DWORD disposition;
        DWORD error;
    } failures[] = {
        {"C:\\old.txt", CREATE_NEW, ERROR_FILE_EXISTS},
        {"C:\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\missing.txt", TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\nodir\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"C:\\old.txt\\x.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"C:\\bad|name", CREATE_ALWAYS, ERROR_INVALID_NAME},
        {"C:\\what?", CREATE_ALWAYS, ERROR_INVALID_NAME},
        {"Q:\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\old.txt", 9, ERROR_INVALID_PARAMETER},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Open(f.name, GENERIC_READ | GENERIC_WRITE, 0, f.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), f.error);
    }

    // CREATE_ALWAYS on an existing file succeeds, cuts it from 3 bytes to 0 and still reports
    // ERROR_ALREADY_EXISTS.
    h = Open("C:\\old.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    char byte;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
    h = Open("C:\\new.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The refused read above left ERROR_ACCESS_DENIED, so 0 here shows that making a new file with
    // OPEN_ALWAYS clears the last error.
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(h);

    // Calls on handles that are no files.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(event, &byte, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeviceIoControl(event, 0x2d1400, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST_F(Files, OverlappedReadsNameTheirOffset) {
    Put("o.bin", "0123456789");
    HANDLE h = Open("C:\\o.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.Offset = 6;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[8] = {};
    DWORD n = 0;
    // Offset 6 in a file of 10 bytes leaves 4, so a request for 8 succeeds with "6789" and a count
    // of 4. The event is already signaled when the call returns, as the wait with a timeout of 0
    // shows.
    ASSERT_TRUE(ReadFile(h, buffer, 8, &n, &ov));
    EXPECT_EQ(std::string(buffer, n), "6789");
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
    // Offset 10 is exactly the end. A plain read there succeeds with 0 bytes, but an overlapped
    // one fails with ERROR_HANDLE_EOF, and GetOverlappedResult gives the same error again.
    ov.Offset = 10;
    EXPECT_FALSE(ReadFile(h, buffer, 8, &n, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // A request still pending, and one that ended cancelled.
    ov.Internal = 0x103;
    // With FALSE as the last argument a pending request is reported as ERROR_IO_INCOMPLETE instead
    // of being waited for. The status is set by hand because the reads in this test finish before
    // they return.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    ov.Internal = 0xC0000120;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

DWORD gRoutineBytes = 0;
// 0xFFFF stands for "not run yet", since a successful completion reports 0.
DWORD gRoutineError = 0xFFFF;
// A completion routine is a plain function pointer, so it passes its arguments to the test through
// globals, which the test resets before use.
void WINAPI Routine(DWORD error, DWORD bytes, LPOVERLAPPED) {
    gRoutineError = error;
    gRoutineBytes = bytes;
}

// WriteFileEx queues the routine without calling it, which the unchanged 0xFFFF shows. The
// alertable SleepEx on the same thread then runs it and returns WAIT_IO_COMPLETION instead of 0.
TEST_F(Files, ExCompletionRunsInTheNextAlertableWait) {
    HANDLE h = Open("C:\\ex.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    gRoutineBytes = 0;
    gRoutineError = 0xFFFF;
    ASSERT_TRUE(WriteFileEx(h, "abc", 3, &ov, Routine));
    EXPECT_EQ(gRoutineError, 0xFFFFu);
    EXPECT_EQ(SleepEx(0, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(gRoutineError, 0u);
    EXPECT_EQ(gRoutineBytes, 3u);
    CloseHandle(h);
    EXPECT_EQ(HostText(c / "ex.bin"), "abc");
}

// Each spelling must reach the one host file Dir/File.TXT: other case, forward or doubled slashes,
// "." and "..", no drive letter, a drive letter without a slash, and the "\\?\" prefix. The folder
// Other does not exist, so "Other\.." has to be dropped from the text of the name without a look
// at the disk.
TEST_F(Files, NamesResolveWithoutCase) {
    Put("Dir/File.TXT", "content");
    for (const char* name : {
             "C:\\Dir\\File.TXT",
             "c:\\dir\\file.txt",
             "C:/DIR/FILE.txt",
             "C:\\\\Dir\\\\\\File.TXT",
             "C:\\Dir\\.\\File.TXT",
             "C:\\Other\\..\\Dir\\File.TXT",
             "c:dir\\file.txt",
             "Dir\\File.TXT",
             "\\dir\\file.txt",
             "/dir/file.txt",
             "\\\\?\\C:\\Dir\\File.txt",
         }) {
        SCOPED_TRACE(name);
        HANDLE h = Open(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(ReadAll(h), "content");
        CloseHandle(h);
        EXPECT_EQ(GetFileAttributesA(name), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    }
    // A new name keeps the caller's spelling, inside the directory as the host spells it.
    HANDLE h = Open("C:\\DIR\\NewName.Txt", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(c / "Dir" / "NewName.Txt"));
    // Holds just on a host that tells case apart; elsewhere "DIR" would find "Dir".
    EXPECT_FALSE(fs::exists(c / "DIR"));
}

TEST_F(Files, NoNameLeavesTheFolder) {
    // The link targets lie outside the drive's folder. A relative target counts from the folder
    // that holds the link, so "../secret.txt" planted in c means the file beside c.
    std::ofstream(sys.folder / "secret.txt") << "secret";
    fs::create_directories(sys.folder / "outside");
    fs::create_symlink("../secret.txt", c / "link.txt");
    fs::create_directory_symlink("../outside", c / "dirlink");
    fs::create_directory_symlink("/etc", c / "etc");
    fs::create_directory_symlink(sys.folder, c / "machine");

    // Names that climb out end at the root, where there is no such file; names through a planted link are
    // refused whatever the call.
    const struct {
        const char* name;
        DWORD error;
    } cases[] = {
        {"C:\\..\\secret.txt", ERROR_FILE_NOT_FOUND},
        {"..\\..\\..\\secret.txt", ERROR_FILE_NOT_FOUND},
        {"..\\..\\..\\..\\..\\..\\tmp", ERROR_FILE_NOT_FOUND},
        {"C:\\machine\\..\\secret.txt", ERROR_FILE_NOT_FOUND},
        {"C:\\c.attributes", ERROR_FILE_NOT_FOUND},
        {"C:\\..\\..\\..\\etc\\passwd", ERROR_ACCESS_DENIED},
        {"C:\\link.txt", ERROR_ACCESS_DENIED},
        {"C:\\LINK.TXT", ERROR_ACCESS_DENIED},
        {"C:\\dirlink\\x.txt", ERROR_ACCESS_DENIED},
        {"C:\\machine\\secret.txt", ERROR_ACCESS_DENIED},
    };
    // "C:\machine\..\secret.txt" shrinks to "secret.txt" before a link is met, hence not found.
    // "C:\..\..\..\etc\passwd" shrinks to "etc\passwd", whose first part is a planted link, hence
    // denied.
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Open(k.name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.error);
        // Rows that end inside the drive are skipped: CREATE_ALWAYS would succeed there and make
        // the file, upsetting the checks that follow.
        if (k.error != ERROR_ACCESS_DENIED) continue;
        EXPECT_EQ(Open(k.name, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), k.error);
        EXPECT_FALSE(DeleteFileA(k.name));
        EXPECT_FALSE(SetFileAttributesA(k.name, FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(GetFileAttributesA(k.name), INVALID_FILE_ATTRIBUTES);
    }
    // Writes aimed outside land inside: ".." stops at the root.
    HANDLE h = Open("C:\\..\\..\\secret.txt", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The new file also serves further down, as the source of the refused move and as the one
    // entry in the listing.
    EXPECT_TRUE(fs::exists(c / "secret.txt"));
    EXPECT_FALSE(CreateDirectoryA("C:\\dirlink\\made", nullptr));
    EXPECT_FALSE(MoveFileA("C:\\secret.txt", "C:\\dirlink\\moved.txt"));
    EXPECT_FALSE(CopyFileA("C:\\link.txt", "C:\\copy.txt", FALSE));
    EXPECT_FALSE(RemoveDirectoryA("C:\\dirlink"));

    // The refused calls must not act before they refuse: the target keeps its text and the outside
    // folder stays empty.
    EXPECT_EQ(HostText(sys.folder / "secret.txt"), "secret");
    EXPECT_TRUE(fs::is_empty(sys.folder / "outside"));
    EXPECT_TRUE(fs::is_symlink(c / "link.txt"));
    EXPECT_FALSE(fs::exists(c / "copy.txt"));
    // Listings leave the links out.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::string> names{data.cFileName};
    while (FindNextFileA(find, &data)) names.push_back(data.cFileName);
    FindClose(find);
    // The folder also holds link.txt, dirlink, etc and machine, which are all links. The root
    // lists no "." or ".." either.
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
}

TEST_F(Files, FindFirstFileMatchesWildcardsWithoutCase) {
    Put("a.txt", "12345");
    Put("B.TXT", "");
    Put("readme", "");
    Put("sub/x.dat", "");
    // The names are expected sorted without regard to case, "a.txt" before "B.TXT". "*.*" and
    // "readme.*" also match a name without a dot, and "." and ".." appear in sub but not in the
    // root. "r?a*e" takes readme as r, e, a, "dm", e. A wildcard is accepted in the last part
    // alone, so "s*\*" is an invalid name.
    const struct {
        const char* pattern;
        std::vector<std::string> names;
        DWORD error;
    } cases[] = {
        {"C:\\*", {"a.txt", "B.TXT", "readme", "sub"}, 0},
        {"C:\\*.*", {"a.txt", "B.TXT", "readme", "sub"}, 0},
        {"C:\\*.TXT", {"a.txt", "B.TXT"}, 0},
        {"c:/?.txt", {"a.txt", "B.TXT"}, 0},
        {"C:\\READ*", {"readme"}, 0},
        {"C:\\readme.*", {"readme"}, 0},
        {"C:\\r?a*e", {"readme"}, 0},
        {"C:\\a.txt", {"a.txt"}, 0},
        {"C:\\SUB", {"sub"}, 0},
        {"C:\\sub\\*", {".", "..", "x.dat"}, 0},
        {"C:\\SUB\\*.DAT", {"x.dat"}, 0},
        {"C:\\sub\\..\\b*", {"B.TXT"}, 0},
        {"C:\\nothing*", {}, ERROR_FILE_NOT_FOUND},
        {"C:\\", {}, ERROR_FILE_NOT_FOUND},
        {"C:\\missing\\*", {}, ERROR_PATH_NOT_FOUND},
        {"C:\\a.txt\\*", {}, ERROR_PATH_NOT_FOUND},
        {"C:\\s*\\*", {}, ERROR_INVALID_NAME},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.pattern);
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(k.pattern, &data);
        if (k.error) {
            EXPECT_EQ(find, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), k.error);
            continue;
        }
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        std::vector<std::string> names{data.cFileName};
        while (FindNextFileA(find, &data)) names.push_back(data.cFileName);
        // Running out of names is a failure with its own code, which tells it from a real error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(find));
        EXPECT_EQ(names, k.names);
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "a.txt");
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    while (std::strcmp(data.cFileName, "sub") != 0) ASSERT_TRUE(FindNextFileA(find, &data));
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

struct ShareCase {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
};

class FileSharing : public Files, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(FileSharing, SecondOpenFollowsTheShareModes) {
    const auto& k = GetParam();
    Put("shared.bin", "x");
    HANDLE first = Open("C:\\shared.bin", k.firstAccess, k.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The name differs in case from the first open, so the share modes have to be kept for the
    // file and not for a spelling.
    HANDLE second = Open("c:\\SHARED.bin", k.secondAccess, k.secondShare);
    if (k.allowed) {
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        CloseHandle(second);
    } else {
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Deleting or renaming needs every handle to share delete.
    EXPECT_FALSE(DeleteFileA("C:\\shared.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileA("C:\\shared.bin", "C:\\moved.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(first);
    // Closed handles hold nothing back.
    second = Open("C:\\shared.bin", k.secondAccess, k.secondShare);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
    EXPECT_TRUE(DeleteFileA("C:\\shared.bin"));
}

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Sharing is checked in both directions: the second access has to be within the first share, and
// the first access within the second share. In the fourth row a reader that shares reading and
// writing may join a handle that reads and writes; in the fifth it shares reading alone and is
// refused, because the first handle can write.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileSharing,
    ::testing::Values(ShareCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRW, false},
                      ShareCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
                      ShareCase{GENERIC_READ, kShareRW, kRW, kShareRW, true},
                      ShareCase{kRW, FILE_SHARE_READ, GENERIC_READ, kShareRW, true},
                      ShareCase{kRW, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
                      ShareCase{GENERIC_READ, 0, GENERIC_READ, kShareRW, false},
                      ShareCase{kRW, kShareRW, kRW, 0, false},
                      // An open for no data (attributes only) meets no share mode.
                      ShareCase{kRW, 0, 0, 0, true}));

TEST_F(Files, ReadOnlyFilesRefuseWritesAndDeletes) {
    Put("ro.txt", "keep");
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // Setting replaces the whole value: ARCHIVE is not named here and is gone in the next check.
    ASSERT_TRUE(SetFileAttributesA("C:\\RO.TXT", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // CREATE_ALWAYS and TRUNCATE_EXISTING would empty the file, so the refusal has to come before
    // any cutting; the "keep" read back below shows that it does.
    for (DWORD disposition : {DWORD{OPEN_EXISTING}, DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}}) {
        EXPECT_EQ(Open("C:\\ro.txt", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE h = Open("C:\\ro.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "keep");
    CloseHandle(h);

    // The attributes live beside the folder, and a new drive on the folder sees them.
    EXPECT_TRUE(fs::exists(sys.folder / "c.attributes"));
    // A second drive object made on the same folder has to take the values from what the first one
    // left on the host, not from the first one's memory.
    auto again = std::make_shared<HostFolderDrive>(c);
    DWORD error = 0;
    EXPECT_EQ(again->GetAttributes("RO.txt", &error),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    // Renaming carries them; clearing them makes the file writable again.
    ASSERT_TRUE(MoveFileA("C:\\ro.txt", "C:\\Renamed.txt"));
    EXPECT_EQ(GetFileAttributesA("C:\\renamed.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // An explicit FILE_ATTRIBUTE_NORMAL is reported back as NORMAL, not as the ARCHIVE of a file
    // whose attributes were never set.
    ASSERT_TRUE(SetFileAttributesA("C:\\renamed.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\renamed.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    h = Open("C:\\renamed.txt", GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileA("C:\\renamed.txt"));
    // A file made later under the old name starts plain.
    h = Open("C:\\ro.txt", GENERIC_WRITE, 0, CREATE_NEW);
    CloseHandle(h);
    // The rename and the delete must leave no record under the old name; otherwise the new ro.txt
    // would start read-only and hidden.
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // Once no file has attributes of its own, the record beside the folder is gone too.
    EXPECT_FALSE(fs::exists(sys.folder / "c.attributes"));
}

TEST_F(Files, DirectoriesCopyAndMove) {
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files", nullptr));
    EXPECT_FALSE(CreateDirectoryA("c:\\PROGRAM FILES", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // One call makes one level: C:\a is missing, so C:\a\b is refused.
    EXPECT_FALSE(CreateDirectoryA("C:\\a\\b", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA("C:\\program files"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesA("C:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesA("C:\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Put("Program Files/dcc.s", "S0");

    EXPECT_FALSE(RemoveDirectoryA("C:\\Program Files"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // Each removing call refuses the other's kind: a file given to RemoveDirectoryA is
    // ERROR_DIRECTORY, a folder given to DeleteFileA is ERROR_ACCESS_DENIED.
    EXPECT_FALSE(RemoveDirectoryA("C:\\Program Files\\dcc.s"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_FALSE(DeleteFileA("C:\\Program Files"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    ASSERT_TRUE(SetFileAttributesA("C:\\Program Files\\dcc.s", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CopyFileA("C:\\Program Files\\dcc.s", "C:\\copy.s", TRUE));
    EXPECT_EQ(HostText(c / "copy.s"), "S0");
    // The copy takes over the read-only flag and gains ARCHIVE, which its source, set to READONLY
    // alone, lacks.
    EXPECT_EQ(GetFileAttributesA("C:\\copy.s"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_FALSE(CopyFileA("C:\\Program Files\\dcc.s", "C:\\copy.s", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(CopyFileA("C:\\Program Files\\dcc.s", "C:\\copy.s", FALSE));  // the copy is read-only now
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileA("C:\\nothing", "C:\\x", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Renames: a change of case, a move into a directory, a refused overwrite, a whole directory.
    ASSERT_TRUE(MoveFileA("C:\\copy.s", "C:\\COPY.S"));
    // The old and new names resolve to the same file, so a change of case must not be refused as
    // an overwrite.
    EXPECT_TRUE(fs::exists(c / "COPY.S"));
    EXPECT_FALSE(fs::exists(c / "copy.s"));
    // A move does not overwrite: DCC.S meets the dcc.s already in that folder, though the case
    // differs.
    EXPECT_FALSE(MoveFileA("C:\\COPY.S", "C:\\program files\\DCC.S"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileA("C:\\COPY.S", "C:\\program files\\second.s"));
    ASSERT_TRUE(MoveFileA("C:\\Program Files", "C:\\Vantrel"));
    EXPECT_EQ(HostText(c / "Vantrel" / "second.s"), "S0");
    // Attributes of a file inside have to follow when the folder above it is renamed.
    EXPECT_EQ(GetFileAttributesA("C:\\Vantrel\\dcc.s"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MoveFileA("C:\\missing", "C:\\x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, DeleteOnCloseRemovesTheFile) {
    HANDLE h = Open("C:\\temp.tmp", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs::exists(c / "temp.tmp"));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(c / "temp.tmp"));
}

TEST_F(Files, DrivesAndVolumes) {
    EXPECT_EQ(GetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeA("c:/"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeA(nullptr), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    EXPECT_EQ(GetDriveTypeA("C:\\Windows\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    // One bit per letter, counted from A: C is bit 2, so the mask is 4, and with E at bit 4 it
    // becomes 20.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);

    HostFolderDrive::Options removable;
    removable.driveType = DRIVE_REMOVABLE;
    removable.label = "OLA440";
    removable.serialNumber = 0x12345678;
    removable.fileSystem = "FAT";
    sys.system.MountDrive('E', std::make_shared<HostFolderDrive>(sys.folder / "e", removable));
    EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));

    char strings[16];
    // Each root takes 4 bytes with its own zero, so C and E make 8. The closing zero is not
    // counted when the list fits, but it belongs to the size needed, hence 9 for a buffer of 8.
    EXPECT_EQ(GetLogicalDriveStringsA(sizeof strings, strings), 8u);
    EXPECT_EQ(std::string(strings, 9), std::string("C:\\\0E:\\\0\0", 9));
    EXPECT_EQ(GetLogicalDriveStringsA(8, strings), 9u);  // too short: the size needed

    char label[16], fileSystem[16];
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, &serial, &maxComponent, &flags, fileSystem,
                                      sizeof fileSystem));
    EXPECT_STREQ(label, "OLA440");
    EXPECT_EQ(serial, 0x12345678u);
    EXPECT_STREQ(fileSystem, "FAT");
    EXPECT_EQ(maxComponent, 255u);
    // "OLA440" needs 7 bytes with its terminator, so a size of 3 is refused.
    EXPECT_FALSE(GetVolumeInformationA("E:\\", label, 3, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    EXPECT_FALSE(GetVolumeInformationA("F:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The root has to be written with its backslash: a bare "E:" is an invalid name, while an
    // unmounted letter is a missing path.
    EXPECT_FALSE(GetVolumeInformationA("E:", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(
        GetDiskFreeSpaceA("C:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters));
    EXPECT_EQ(bytesPerSector, 512u);
    EXPECT_GT(totalClusters, 0u);
    EXPECT_LE(freeClusters, totalClusters);

    // Files reach the drive their letter names; moving a file between drives copies it.
    HANDLE h = Open("e:\\song.mp3", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(sys.folder / "e" / "song.mp3"));
    ASSERT_TRUE(MoveFileA("E:\\song.mp3", "C:\\song.mp3"));
    EXPECT_FALSE(fs::exists(sys.folder / "e" / "song.mp3"));
    EXPECT_TRUE(fs::exists(c / "song.mp3"));
    ASSERT_TRUE(CreateDirectoryA("E:\\dir", nullptr));
    // Files can move between drives, but a folder is refused with ERROR_NOT_SAME_DEVICE.
    EXPECT_FALSE(MoveFileA("E:\\dir", "C:\\dir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    sys.system.UnmountDrive('E');
    EXPECT_EQ(Open("E:\\dir\\x", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A device file that records how it was reached.
class FakeDevice : public win32::FileObject {
  public:
    // Echoes the control code into the output buffer, so a test can see that it arrived unchanged.
    // The buffer has to hold the 4 bytes of a DWORD, and returned must point to one as well.
    BOOL IoControl(DWORD code, void*, DWORD, void* out, DWORD outLength, DWORD* returned,
                   OVERLAPPED*) override {
        if (outLength < 4) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(out, &code, 4);
        *returned = 4;
        return TRUE;
    }
};

TEST_F(Files, DeviceNamesGoToTheDeviceNamespaces) {
    std::vector<std::string> asked;
    // The callback gets the name without its "\\.\" prefix. It answers with a file object, or with
    // null and an error that the caller of CreateFileA sees as the last error.
    sys.system.AddDeviceNamespace([&](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                      DWORD* error) -> std::shared_ptr<win32::FileObject> {
        asked.push_back(name);
        if (name == "VOLA440r0" || name == "E:") return std::make_shared<FakeDevice>();
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    });
    HANDLE h = Open("\\\\.\\VOLA440r0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD out = 0, returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, 0x222004, nullptr, 0, &out, sizeof out, &returned, nullptr));
    EXPECT_EQ(out, 0x222004u);
    EXPECT_EQ(returned, 4u);
    // What a device does not do, it refuses.
    char byte;
    // FakeDevice overrides IoControl alone, so the read falls to its FileObject base, which
    // refuses it.
    EXPECT_FALSE(ReadFile(h, &byte, 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
    h = Open("\\\\.\\E:");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Open("\\\\.\\D:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // One entry per open, in order: the callback is asked once for each name, the refused one
    // included.
    EXPECT_EQ(asked, (std::vector<std::string>{"VOLA440r0", "E:", "D:"}));
}

TEST(FileNames, NormalizeStaysBelowTheRoot) {
    // A ".." at the root is dropped: in "a\..\..\..\b" the first one removes a, the other two do
    // nothing, and b is left. Three dots are an ordinary name, and an empty path, the root itself,
    // is accepted.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"\\", ""},
        {"a\\b", "a\\b"},
        {"/a//b/", "a\\b"},
        {"a\\.\\b\\..\\c", "a\\c"},
        {"..\\..\\a", "a"},
        {"a\\..\\..\\..\\b", "b"},
        {"...", "..."},
        {"name with spaces.txt", "name with spaces.txt"},
    };
    for (auto& k : cases) {
        std::string out;
        DWORD error = 0;
        ASSERT_TRUE(win32::NormalizeDrivePath(k.in, &out, &error)) << k.in;
        EXPECT_EQ(out, k.out) << k.in;
    }
    std::string out;
    DWORD error = 0;
    // A colon is refused as well, so a drive letter has to be taken off before the call.
    for (const char* bad : {"a:b", "a<b", "a\"b", "a|b", "a*b", "a?b", "a\tb"}) {
        EXPECT_FALSE(win32::NormalizeDrivePath(bad, &out, &error)) << bad;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    // The last argument lets wildcards through, as a search pattern needs; without it the same
    // characters were refused above.
    EXPECT_TRUE(win32::NormalizeDrivePath("dir\\*.txt", &out, &error, true));
}

}  // namespace
