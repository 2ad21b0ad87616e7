// The kernel's file access (ZwCreateFile and friends on \??\X:\...) reaches the FAT volume on a drive letter,
// as the miniport reads its firmware file.
#include <gtest/gtest.h>

#include <string>

#include "FatFileSystem.h"
#include "FatTestSupport.h"
#include "Kernel.h"
#include "windows.h"

namespace {

using namespace storage;
using namespace storage::testing;

// Win32 calls write a file on E: and the Zw calls read it back, which shows that both routes end
// at the same mounted volume.
TEST(FatKernelAccess, ZwCallsReadAndCreateFilesOnTheVolume) {
    ASSERT_TRUE(HaveFatTools());
    auto image = MakeFatImage("-F 12", 2048);
    ASSERT_TRUE(image);
    TestMachine machine;
    auto kernel = std::make_shared<nt::Kernel>(machine.scheduler, machine.system);
    // The machine keeps a reference too, so the kernel outlives the local pointer and is destroyed
    // only after TestMachine's destructor has shut the scheduler down.
    machine.kernel = kernel;
    auto device = std::make_shared<MemoryDevice>(*image);
    auto fat = MountFat(device, {}, nullptr);
    ASSERT_TRUE(fat);
    machine.system.MountDrive('E', fat);
    ASSERT_TRUE(CreateDirectoryA("E:\\Vola", nullptr));
    HANDLE h = CreateFileA("E:\\Vola\\Player firmware.s", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    std::string text(3000, 'S');
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
    CloseHandle(h);
    // Without a clock of its own the volume stamps the machine's system time.
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA("E:\\Vola\\*.s", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    auto stamped = static_cast<LONGLONG>((uint64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) |
                                         fd.ftLastWriteTime.dwLowDateTime);
    EXPECT_LE(stamped, now.QuadPart);
    // The two FILETIME halves form one count of 100 ns units, so 2 * 10'000'000 is two seconds.
    // FAT keeps write times in two-second steps, and a stamp rounded down may lie almost that far
    // behind the clock.
    EXPECT_GT(stamped, now.QuadPart - 2 * 10'000'000);

    UNICODE_STRING name;
    // Opens the file by its generated short name: "Player firmware.s" loses its blank, keeps six
    // characters and gets the tail ~1. The folder is spelled in another letter case than it was
    // created with.
    RtlInitUnicodeString(&name, u"\\??\\E:\\vola\\PLAYER~1.S");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                           FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION standard;
    ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &standard, sizeof standard, FileStandardInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 3000);
    std::string got(4000, '\0');
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    // Asks for 4000 bytes of a 3000-byte file; the read still succeeds, and iosb.Information tells
    // how much arrived.
    ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, got.data(), 4000, &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(got.substr(0, iosb.Information), text);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    EXPECT_EQ(fat->OpenFileCount(), 0u);

    // A medium without a file system says so to the kernel too.
    std::fill(device->Bytes().begin(), device->Bytes().begin() + 512, 0);
    // The sector was zeroed directly in the device's memory, past the file system, so the mount
    // must be told that what it knows is stale.
    fat->Invalidate();
    EXPECT_EQ(
        ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
        kStatusUnrecognized);
    kernel->Shutdown();
}

}  // namespace
