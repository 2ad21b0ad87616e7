/*
 * Checks where an OEM INF lands in the INF store and when a copy already there is kept or
 * replaced. Each test boots a simulated system with a drive C backed by a host folder, writes a
 * source INF with the Win32 file calls and copies it through one helper. The results are read from
 * the returned path, the last error and the text of the stored file. Boot has to come first,
 * because the file calls need the mounted drive.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FileSystem.h"
#include "TestSystem.h"
#include "setupapi.h"

namespace {

using win32::OsFlavour;

// CREATE_ALWAYS empties an existing file, so a test can offer a new version under the same path. A
// failed ASSERT leaves just this helper, not the test that called it.
void WriteText(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD put = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(h);
}

// A missing file gives the marker "<missing>", so a comparison fails with readable text. At most
// 1024 bytes are read, which is ample for the short INFs here.
std::string ReadText(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[1024];
    DWORD got = 0;
    ReadFile(h, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(h);
    return std::string(buffer, got);
}

// The DriverVer line is the one part that varies, so comparing whole texts shows which version is
// in the store.
std::string Inf(const char* driverVer) {
    return std::string("[Version]\r\nSignature=\"$CHICAGO$\"\r\nDriverVer=") + driverVer +
           "\r\n[Manufacturer]\r\n";
}

class InfStoreTests : public ::testing::Test {
  protected:
    // The drive is mounted before the directory is created, since the path on C: has nowhere to go
    // until then.
    void Boot(OsFlavour os) {
        ts.emplace(os);
        ts->system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(ts->folder / "c"));
        CreateDirectoryA("C:\\setup", nullptr);
    }
    // Hands back whatever the call left in the name buffer, on failure too, because a refused copy
    // can still report the existing file. The buffer starts zeroed, so an untouched one gives an
    // empty string.
    BOOL Copy(const char* source, DWORD style, std::string* destination) {
        char name[MAX_PATH] = {};
        PSTR component = nullptr;
        DWORD needed = 0;
        BOOL ok =
            SetupCopyOEMInfA(source, "C:\\setup", SPOST_PATH, style, name, sizeof name, &needed, &component);
        *destination = name;
        if (ok) {
            // The size counts the terminator: "C:\WINDOWS\INF\oem0.inf" has 23 characters and
            // needs 24.
            EXPECT_EQ(needed, destination->size() + 1);
            EXPECT_STREQ(component, destination->substr(destination->find_last_of('\\') + 1).c_str());
        }
        return ok;
    }
    std::optional<win32::testing::TestSystem> ts;
};

// The third copy must find oem0.inf from the name kvusb.inf. The two INFs have the same text, so
// the content alone couldn't tell them apart.
TEST_F(InfStoreTests, NtNumbersCopiesAndFindsThemAgainByTheirOriginalName) {
    Boot(OsFlavour::WinXP);
    WriteText("C:\\setup\\kvusb.inf", Inf("01/02/2004,1.0.0.1"));
    WriteText("C:\\setup\\kvmsc.inf", Inf("01/02/2004,1.0.0.1"));
    std::string first, second, again;
    ASSERT_TRUE(Copy("C:\\setup\\kvusb.inf", SP_COPY_NOOVERWRITE, &first));
    EXPECT_EQ(first, "C:\\WINDOWS\\INF\\oem0.inf");
    ASSERT_TRUE(Copy("C:\\setup\\kvmsc.inf", SP_COPY_NOOVERWRITE, &second));
    EXPECT_EQ(second, "C:\\WINDOWS\\INF\\oem1.inf");
    // No overwrite: refused with the name of the copy already there.
    EXPECT_FALSE(Copy("C:\\setup\\kvusb.inf", SP_COPY_NOOVERWRITE, &again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(again, first);
    EXPECT_EQ(ReadText(first), Inf("01/02/2004,1.0.0.1"));
}

struct NewerCase {
    const char* present;
    const char* offered;
    bool replaced;
};

class NewerOnlyTests : public InfStoreTests, public ::testing::WithParamInterface<NewerCase> {};

TEST_P(NewerOnlyTests, ReplacesOnlyAnOlderCopy) {
    Boot(OsFlavour::Win2000);
    WriteText("C:\\setup\\kvusb.inf", Inf(GetParam().present));
    std::string name;
    // Style 0 puts the first version into an empty store, as the base for the NEWER_ONLY copy.
    ASSERT_TRUE(Copy("C:\\setup\\kvusb.inf", 0, &name));
    EXPECT_EQ(name, "C:\\WINNT\\INF\\oem0.inf");
    WriteText("C:\\setup\\kvusb.inf", Inf(GetParam().offered));
    EXPECT_EQ(Copy("C:\\setup\\kvusb.inf", SP_COPY_NEWER_ONLY, &name), GetParam().replaced ? TRUE : FALSE);
    // The name is oem0.inf whether the copy was replaced or refused; a new version doesn't take a
    // new number.
    EXPECT_EQ(name, "C:\\WINNT\\INF\\oem0.inf");
    EXPECT_EQ(ReadText(name), Inf(GetParam().replaced ? GetParam().offered : GetParam().present));
}

// The date decides first and the version breaks a tie. 12/31/2003 against 01/01/2004 fails if
// dates are compared as text, and the last case shows that a higher version doesn't make up for an
// older date.
INSTANTIATE_TEST_SUITE_P(DriverVer, NewerOnlyTests,
                         ::testing::Values(NewerCase{"01/02/2004,1.0.0.1", "01/03/2004,1.0.0.1", true},
                                           NewerCase{"01/02/2004,1.0.0.1", "01/02/2004,1.0.0.2", true},
                                           NewerCase{"12/31/2003,9.0.0.0", "01/01/2004,1.0.0.0", true},
                                           NewerCase{"01/02/2004,1.0.0.1", "01/02/2004,1.0.0.1", false},
                                           NewerCase{"01/03/2004,1.0.0.1", "01/02/2004,1.0.0.9", false}));

TEST_F(InfStoreTests, NineXCopiesKeepTheirNameInOther) {
    Boot(OsFlavour::Win98);
    WriteText("C:\\setup\\kvusb.inf", Inf("01/02/2004"));
    std::string name;
    ASSERT_TRUE(Copy("C:\\setup\\kvusb.inf", SP_COPY_NOOVERWRITE, &name));
    EXPECT_EQ(name, "C:\\WINDOWS\\INF\\OTHER\\kvusb.inf");
    EXPECT_FALSE(Copy("C:\\setup\\kvusb.inf", SP_COPY_NOOVERWRITE, &name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST_F(InfStoreTests, MissingSourceAndStandardUserFail) {
    Boot(OsFlavour::WinXP);
    std::string name;
    EXPECT_FALSE(Copy("C:\\setup\\none.inf", 0, &name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    WriteText("C:\\setup\\kvusb.inf", Inf("01/02/2004"));
    // The source exists by now, so the failure is about rights and not a missing file.
    ts->system.userIsAdmin = false;
    EXPECT_FALSE(Copy("C:\\setup\\kvusb.inf", 0, &name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
