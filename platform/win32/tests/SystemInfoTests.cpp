/*
 * Checks two kinds of text the system layer hands out: the Windows and system folder paths, which
 * depend on the OS flavour, and the messages for error codes. A TestSystem booted with the wanted
 * flavour must exist before the calls are made. Both groups also pin down the buffer rules: what
 * is returned on success, and what the caller learns when the buffer is too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSystem.h"
#include "windows.h"

namespace {

using win32::OsFlavour;

struct FolderCase {
    OsFlavour os;
    const char* windows;
    const char* system;
};

class WindowsFolderTests : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WindowsFolderTests, NamesTheFlavoursFolder) {
    win32::testing::TestSystem ts(GetParam().os);
    char buffer[MAX_PATH];
    UINT n = GetWindowsDirectoryA(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, GetParam().windows);
    // On success the returned length leaves out the terminator.
    EXPECT_EQ(n, std::strlen(GetParam().windows));
    GetSystemDirectoryA(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, GetParam().system);
}

// The comparison is case-sensitive, so SYSTEM on the 9x flavours and system32 on the NT ones are
// distinct results.
INSTANTIATE_TEST_SUITE_P(Flavours, WindowsFolderTests,
                         ::testing::Values(FolderCase{OsFlavour::Win98, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
                                           FolderCase{OsFlavour::WinMe, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"},
                                           FolderCase{OsFlavour::Win2000, "C:\\WINNT", "C:\\WINNT\\system32"},
                                           FolderCase{OsFlavour::WinXP, "C:\\WINDOWS",
                                                      "C:\\WINDOWS\\system32"}));

// "C:\WINNT" has 8 characters. A 4-byte buffer is left untouched and the call returns 9, the size
// including the terminator; a buffer of exactly 9 fits and the call returns 8.
TEST(WindowsFolderTests, TooSmallABufferGetsTheSizeWithTerminator) {
    win32::testing::TestSystem ts(OsFlavour::Win2000);
    char small[4] = "xyz";
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 9u);
    EXPECT_STREQ(small, "xyz");
    char exact[9];
    EXPECT_EQ(GetWindowsDirectoryA(exact, sizeof exact), 8u);
}

TEST(FormatMessageTests, SystemTextsIntoACallersBufferOrALocalOne) {
    win32::testing::TestSystem ts;
    char buffer[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer,
                             sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "Access is denied.\r\n");
    EXPECT_EQ(n, std::strlen(buffer));

    LPSTR allocated = nullptr;
    // With the allocate flag the buffer argument is really the address of a pointer that receives
    // the new block, hence the cast. The caller owns the block and frees it with LocalFree.
    n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        1073, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "The specified service already exists.\r\n");
    LocalFree(allocated);

    char tiny[5];
    // Zero means failure, so the last error has to tell a short buffer from a code that has no
    // message, as with the next call.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, tiny, sizeof tiny,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buffer, sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

}  // namespace
