/*
 * Drives the storage stack through Win32 calls such as CreateFileA, ReadFile and DeviceIoControl,
 * then checks both the results and what happened underneath: the fake disk's command log and the
 * file system's mount, flush and invalidation counters. The first tests use a scripted disk
 * holding a partitioned image, where the medium can be swapped, removed or write-protected. The
 * later ones plug an emulated USB player into each of three Windows flavours and check registry
 * keys, SCSI pass-through and flash contents. In both worlds the disk under test is D:. Opening a
 * file or reading the label mounts the file system, so the order of those calls decides the
 * counter values expected later.
 */
#include "Registry.h"
#include "StorageTestWorld.h"

namespace storagetest {
namespace {

// Builds a test pattern in which neighbouring sectors differ. The term i * 7 alone repeats every
// 256 bytes, so all sectors would be equal; i / 512 adds the sector number. With seed 0x21, sector
// 0 starts with 0x21 and sector 1 with 0x22, so a swapped or repeated sector shows up in a
// comparison.
std::vector<uint8_t> Sectors(size_t count, uint8_t seed) {
    std::vector<uint8_t> d(count * 512);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return d;
}

// Sends a control code that carries no buffers, which suits lock, unlock and dismount.
// GetLastError is left as the call set it, for the caller to check.
BOOL Fsctl(HANDLE h, DWORD code) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

// Reading the label makes the system mount the volume if it is not mounted yet. A failure comes
// back as "error N", so a failed comparison prints the Windows error code.
std::string Label(char letter) {
    char label[32] = {};
    const std::string root = std::string(1, letter) + ":\\";
    if (!GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0))
        return "error " + std::to_string(GetLastError());
    return label;
}

// The tests use this both to force a mount and to probe whether files can be reached.
// OPEN_EXISTING means nothing is created on the volume. The caller closes the handle, and must do
// so before a lock can succeed.
HANDLE OpenFileOn(char letter) {
    const std::string path = std::string(1, letter) + ":\\settings.dat";
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// ---------------------------------------------------------------- the disk class and volumes

class FakeDiskTest : public ::testing::Test {
  protected:
    // The image holds 2048 sectors with the partition starting at sector 32. It is filled in
    // before the disk is added, so the partition is there when the system first looks.
    void SetUp() override {
        w.fake.data = PartitionedImage(2048, 32, "FIRST");
        w.AddFakeDisk();
    }
    World w;
};

TEST_F(FakeDiskTest, NewRemovableVolumeTakesTheFirstFreeLetterFromD) {
    // Bit 0 stands for A:, so 0x0C is bits 2 and 3.
    EXPECT_EQ(GetLogicalDrives(), 0x0Cu) << "C: and D:";
    EXPECT_EQ(GetDriveTypeA("D:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    char target[128] = {};
    ASSERT_GT(QueryDosDeviceA("D:", target, sizeof target), 0u);
    EXPECT_STREQ(target, "\\Device\\HarddiskVolume2");
    ASSERT_GT(QueryDosDeviceA("C:", target, sizeof target), 0u);
    EXPECT_STREQ(target, "\\Device\\HarddiskVolume1");
    auto volumes = storage::ListVolumes(*w.kernel);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[1].letter, 'D');
    EXPECT_EQ(volumes[1].vendor, "TESTVEND");
    // The size is that of the partition, not of the disk: 2016 sectors, or 1,032,192 bytes.
    EXPECT_EQ(volumes[1].bytes, (2048u - 32u) * 512u);
}

TEST_F(FakeDiskTest, RawSectorsCountFromThePartitionStart) {
    HANDLE h = w.OpenVolume('D');
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint8_t> buffer(512);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buffer.data(), 512, &got, nullptr)) << GetLastError();
    // The fake file system's mark sits at the start of the partition, with its 11-character label
    // right behind it at byte 6. Finding it at offset 0 of the handle shows that the partition
    // start was added.
    EXPECT_EQ(std::memcmp(buffer.data(), "FAKEFS", 6), 0);

    const auto data = Sectors(2, 0x21);
    ASSERT_TRUE(SetFilePointer(h, 5 * 512, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER);
    // No file on D: has been opened in this test, so no file system is mounted and the write needs
    // no lock, unlike in WritingAMountedVolumeNeedsTheLock.
    ASSERT_TRUE(WriteFile(h, data.data(), 1024, &got, nullptr)) << GetLastError();
    EXPECT_EQ(got, 1024u);
    // Sector 5 of the volume is sector 37 of the disk, byte 18,944 of the image.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), w.fake.data.begin() + (32 + 5) * 512));

    EXPECT_FALSE(ReadFile(h, buffer.data(), 100, &got, nullptr)) << "not whole sectors";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

// Builds its own World because the transfer limit has to be set before the disk is added, which
// the fixture's SetUp already does.
TEST(DiskSplit, ReadsLargerThanTheAdapterMaximumBecomeSeveralCommands) {
    World w;
    w.fake.data = PartitionedImage(2048, 32, "FIRST");
    w.fake.maximumTransfer = 4096;
    w.AddFakeDisk();
    // Commands sent while the disk was being added must not enter the counts below.
    w.fake.log.clear();
    HANDLE h = w.OpenVolume('D');
    std::vector<uint8_t> buffer(65536);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buffer.data(), 65536, &got, nullptr)) << GetLastError();
    CloseHandle(h);
    // The limit of 4096 bytes is 8 sectors, so 65536 bytes take 16 commands. The first starts at
    // disk sector 32 and the last at 32 + 15 * 8 = 152.
    EXPECT_EQ(w.fake.Count("READ "), 16u);
    EXPECT_EQ(w.fake.Count("READ 32 8"), 1u);
    EXPECT_EQ(w.fake.Count("READ 152 8"), 1u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), w.fake.data.begin() + 32 * 512));
}

TEST_F(FakeDiskTest, WritingAMountedVolumeNeedsTheLock) {
    HANDLE file = OpenFileOn('D');
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // Closing the file leaves the file system mounted but takes away the open handle, which would
    // otherwise make the lock below fail.
    CloseHandle(file);
    ASSERT_EQ(w.fs.mounts, 1);

    HANDLE h = w.OpenVolume('D');
    const auto data = Sectors(1, 0x33);
    DWORD got = 0;
    EXPECT_FALSE(WriteFile(h, data.data(), 512, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(Fsctl(h, FSCTL_LOCK_VOLUME)) << GetLastError();
    EXPECT_EQ(w.fs.flushes, 1) << "the lock writes the file system back";
    EXPECT_TRUE(WriteFile(h, data.data(), 512, &got, nullptr)) << GetLastError();
    // While locked, the drive's files are the locker's business.
    EXPECT_EQ(OpenFileOn('D'), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Fsctl(h, FSCTL_UNLOCK_VOLUME));
    // The first unlock already ended the lock, so a second one on the same handle has nothing to
    // release.
    EXPECT_FALSE(Fsctl(h, FSCTL_UNLOCK_VOLUME));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    CloseHandle(h);
}

// Both kinds of open handle must block the lock: one that goes through the file system and one
// that goes to the raw volume.
TEST_F(FakeDiskTest, LockIsRefusedWhileAFileOrAnotherHandleIsOpen) {
    struct Case {
        const char* what;
        bool file;
    };
    for (const Case& c : {Case{"a file on the drive", true}, Case{"a second volume handle", false}}) {
        SCOPED_TRACE(c.what);
        HANDLE other = c.file ? OpenFileOn('D') : w.OpenVolume('D', GENERIC_READ);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE h = w.OpenVolume('D');
        EXPECT_FALSE(Fsctl(h, FSCTL_LOCK_VOLUME));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(other);
        // The same handle that was just refused now gets the lock, so the refusal came from the
        // other handle alone and left nothing behind.
        EXPECT_TRUE(Fsctl(h, FSCTL_LOCK_VOLUME)) << GetLastError();
        // Opening the locked volume again is refused.
        EXPECT_EQ(w.OpenVolume('D', GENERIC_READ), INVALID_HANDLE_VALUE);
        CloseHandle(h);  // closing the locker's handle ends the lock
        HANDLE again = w.OpenVolume('D');
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        CloseHandle(again);
    }
}

TEST_F(FakeDiskTest, DismountDropsTheFileSystemAndTheNextAccessMountsAfresh) {
    // Labels come back padded with spaces to 11 characters. This call also causes the first mount.
    EXPECT_EQ(Label('D'), "FIRST      ");
    // The medium's content changes behind the file system's back (a raw writer would do this).
    std::memcpy(&w.fake.data[32 * 512 + 6], "SECOND     ", 11);
    // The bytes were altered directly in the image, without Change, so the disk reports no new
    // medium and the label comes from what was read at mount time.
    EXPECT_EQ(Label('D'), "FIRST      ") << "still the mounted state";
    HANDLE h = w.OpenVolume('D');
    ASSERT_TRUE(Fsctl(h, FSCTL_LOCK_VOLUME));
    ASSERT_TRUE(Fsctl(h, FSCTL_DISMOUNT_VOLUME));
    EXPECT_EQ(w.fs.invalidations, 1);
    // The lock already flushes once; the lower bound leaves room for the dismount to flush as
    // well.
    EXPECT_GE(w.fs.flushes, 1);
    // The lock ends with this handle. Until then the label could not be read, because opening
    // anything on the locked volume is refused.
    CloseHandle(h);
    EXPECT_EQ(Label('D'), "SECOND     ");
    // One mount came from the first label and one from the label after the dismount; the middle
    // one used the mounted state.
    EXPECT_EQ(w.fs.mounts, 2);
}

TEST_F(FakeDiskTest, UnitAttentionAfterAMediumChangeRemountsTheNewMedium) {
    EXPECT_EQ(Label('D'), "FIRST      ");
    // Opened before the swap on purpose: the handle must survive it and later read from the new
    // partition.
    HANDLE raw = w.OpenVolume('D', GENERIC_READ);
    // The new partition starts at sector 63 instead of 32, so a partition start remembered from
    // the old medium would give wrong data.
    w.fake.Change(PartitionedImage(4096, 63, "NEWMEDIUM"));
    // The file system's next read meets the unit attention; the open is carried out on a new mount.
    HANDLE file = OpenFileOn('D');
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    EXPECT_EQ(w.fs.mounts, 2);
    EXPECT_EQ(w.fs.invalidations, 1);
    // The attention is reported once and absorbed below the API: the caller's open succeeds
    // without a retry of its own.
    EXPECT_EQ(w.fake.Count("UA"), 1u);
    EXPECT_EQ(Label('D'), "NEWMEDIUM  ");
    // A raw handle from before reads the new medium's partition.
    std::vector<uint8_t> sector(512);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(raw, sector.data(), 512, &got, nullptr)) << GetLastError();
    EXPECT_EQ(std::memcmp(&sector[6], "NEWMEDIUM", 9), 0);
    CloseHandle(raw);
    // The volume list follows the new partition: 4033 sectors, or 2,064,896 bytes.
    EXPECT_EQ(storage::ListVolumes(*w.kernel)[1].bytes, (4096u - 63u) * 512u);
}

TEST_F(FakeDiskTest, NoMediumFailsNotReadyAndKeepsTheLetter) {
    EXPECT_EQ(Label('D'), "FIRST      ");
    w.fake.present = false;
    // The wait runs on the simulated scheduler. Without it the earlier successful look at the
    // medium could still count, and the open might not notice that the medium is gone.
    w.scheduler.Sleep(sim::Seconds(2));  // past the time a look at the medium counts
    EXPECT_EQ(OpenFileOn('D'), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(w.fs.invalidations, 1);
    // Opening the raw volume needs no medium. The read is what fails, and the same handle works
    // again once a medium is back.
    HANDLE raw = w.OpenVolume('D', GENERIC_READ);
    std::vector<uint8_t> sector(512);
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(raw, sector.data(), 512, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_TRUE(GetLogicalDrives() & 0x08) << "a removable drive keeps its letter";
    w.fake.Change(PartitionedImage(2048, 32, "BACK"));
    EXPECT_TRUE(ReadFile(raw, sector.data(), 512, &got, nullptr)) << GetLastError();
    CloseHandle(raw);
    EXPECT_EQ(Label('D'), "BACK       ");
}

TEST_F(FakeDiskTest, EjectStopsTheUnitAndDropsTheFileSystem) {
    EXPECT_EQ(Label('D'), "FIRST      ");
    HANDLE h = w.OpenVolume('D');
    // FALSE means removal is allowed; it shows up in the disk's log as "PREVENT 0".
    PREVENT_MEDIA_REMOVAL allow{FALSE};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &allow, sizeof allow, nullptr, 0, &returned,
                                nullptr));
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(w.fake.Count("PREVENT 0"), 1u);
    EXPECT_EQ(w.fake.Count("START STOP 2"), 1u);
    // The eject drops the mounted file system by itself; this test never locks or dismounts the
    // volume.
    EXPECT_EQ(w.fs.invalidations, 1);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    CloseHandle(h);
    EXPECT_EQ(OpenFileOn('D'), INVALID_HANDLE_VALUE);
}

TEST_F(FakeDiskTest, WriteProtectShowsInIsWritableAndRefusesWrites) {
    HANDLE h = w.OpenVolume('D');
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr));
    w.fake.writeProtected = true;
    // The same contents go in again as a changed medium, now protected. The handle opened before
    // the change has to see the new state.
    w.fake.Change(w.fake.data);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    const auto data = Sectors(1, 1);
    DWORD got = 0;
    EXPECT_FALSE(WriteFile(h, data.data(), 512, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    CloseHandle(h);
}

TEST_F(FakeDiskTest, AVolumeWithoutAKnownFileSystemIsUnrecognised) {
    // Clears the first sector of the partition, and with it the file system's mark. The partition
    // itself stays, so D: still exists and the error is about its contents, not about a missing
    // drive.
    std::memset(&w.fake.data[32 * 512], 0, 512);
    w.fake.Change(w.fake.data);
    EXPECT_EQ(OpenFileOn('D'), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME));
}

TEST_F(FakeDiskTest, OpeningAVolumeForItsDataNeedsAnAdministratorOnNt) {
    w.system->userIsAdmin = false;
    // The rule holds for the system's own disk as well as for the removable one.
    for (char letter : {'C', 'D'}) {
        EXPECT_EQ(w.OpenVolume(letter), INVALID_HANDLE_VALUE) << letter;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    HANDLE query = w.OpenVolume('D', 0);  // no data access: the storage queries only
    EXPECT_NE(query, INVALID_HANDLE_VALUE);
    CloseHandle(query);
    w.system->userIsAdmin = true;
    HANDLE c = w.OpenVolume('C');
    EXPECT_NE(c, INVALID_HANDLE_VALUE) << "the administrator test opens \\\\.\\c:";
    CloseHandle(c);
}

TEST(DiskRemoval, OpenHandlesFailCleanlyOnceTheDiskIsGone) {
    World w;
    w.fake.data = PartitionedImage(2048, 32, "FIRST");
    // The returned root device is what RemoveRootDevice needs later, which is why this test does
    // not use the fixture.
    PDEVICE_OBJECT root = w.AddFakeDisk();
    HANDLE raw = w.OpenVolume('D', GENERIC_READ);
    HANDLE file = OpenFileOn('D');
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    w.kernel->RemoveRootDevice(root);
    // Removal goes through Plug and Play, so its effects can be checked only after that work has
    // finished.
    w.kernel->WaitForPnpIdle();
    EXPECT_FALSE(GetLogicalDrives() & 0x08) << "the letter goes with the disk";
    EXPECT_EQ(w.fs.invalidations, 1);
    std::vector<uint8_t> sector(512);
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(raw, sector.data(), 512, &got, nullptr));
    // A read on a removed disk fails, but closing must still succeed, both for the raw handle and
    // for the file.
    EXPECT_TRUE(CloseHandle(raw));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(w.OpenVolume('D'), INVALID_HANDLE_VALUE);
}

// ---------------------------------------------------------------- the player over USBSTOR

// A pass-through block as the drive finder lays it out: the 32-bit record of 44 bytes, sense at 48, data
// at 66; or the same request in this host's record, with sense and data after it.
struct PassThroughBlock {
    std::vector<uint8_t> bytes;
    size_t dataOffset;
    // One accessor serves both layouts: the status byte directly follows the 16-bit Length in
    // either record, so its offset is the same.
    UCHAR ScsiStatus() const { return bytes[offsetof(SCSI_PASS_THROUGH32, ScsiStatus)]; }
};

// Builds an INQUIRY request. dataLength is what the host expects to receive and allocation is what
// the device is told it may send; they are separate so that a test can make them disagree.
PassThroughBlock InquiryBlock(ULONG dataLength, UCHAR allocation, bool hostLayout = false) {
    // In the 32-bit layout the 18 sense bytes at 48 end exactly at 66, where the data starts. In
    // the host layout the sense follows the record, with 24 bytes kept for it.
    const size_t senseOffset = hostLayout ? sizeof(SCSI_PASS_THROUGH) : 48;
    const size_t dataOffset = hostLayout ? senseOffset + 24 : 66;
    PassThroughBlock b{std::vector<uint8_t>(dataOffset + dataLength, 0), dataOffset};
    UCHAR* cdb;
    if (hostLayout) {
        auto& r = *reinterpret_cast<SCSI_PASS_THROUGH*>(b.bytes.data());
        r.Length = sizeof r;
        r.CdbLength = 6;
        r.SenseInfoLength = 18;
        r.DataIn = SCSI_IOCTL_DATA_IN;
        r.DataTransferLength = dataLength;
        r.TimeOutValue = 20;
        r.DataBufferOffset = dataOffset;
        r.SenseInfoOffset = static_cast<ULONG>(senseOffset);
        cdb = r.Cdb;
    } else {
        auto& r = *reinterpret_cast<SCSI_PASS_THROUGH32*>(b.bytes.data());
        r.Length = 44;
        r.CdbLength = 6;
        r.SenseInfoLength = 18;
        r.DataIn = SCSI_IOCTL_DATA_IN;
        r.DataTransferLength = dataLength;
        r.TimeOutValue = 20;
        r.DataBufferOffset = static_cast<ULONG>(dataOffset);
        r.SenseInfoOffset = static_cast<ULONG>(senseOffset);
        cdb = r.Cdb;
    }
    cdb[0] = SCSIOP_INQUIRY;
    // In a six-byte INQUIRY, byte 4 holds the allocation length, so the device can be offered at
    // most 255 bytes.
    cdb[4] = allocation;
    return b;
}

class PlayerDiskTest : public ::testing::TestWithParam<OsFlavour> {
  protected:
    // The player is plugged in during construction, so each test body starts with the disk in
    // place under the flavour given as parameter.
    PlayerDiskTest() : w(GetParam()) { w.PlugPlayer(); }
    World w;
};

TEST_P(PlayerDiskTest, DiskHasWindowsIdsAndItsLetterIsWhereTheFindersLook) {
    auto& reg = w.system->Registry();
    const auto hklm = win32::RegistryRoot::LocalMachine;
    ASSERT_TRUE(GetLogicalDrives() & 0x08);
    // The identifier pads the vendor to 8 characters and the product to 16, with underscores for
    // spaces, and then adds the revision. The NT key below joins the same names without padding.
    PDEVICE_OBJECT disk = w.kernel->FindDevice("USBSTOR\\DiskZOLTA___OLA_440_Player__1.00");
    ASSERT_TRUE(disk);
    auto info = w.kernel->Device(disk);
    EXPECT_EQ(info->service, storage::kDiskService);
    EXPECT_EQ(info->compatibleIds.back(), "GenDisk");
    const std::string key = w.kernel->EnumKeyPath(disk);
    if (w.kernel->IsNt()) {
        EXPECT_EQ(
            key.rfind(
                "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR\\Disk&Ven_ZOLTA&Prod_OLA_440_Player&Rev_1.00\\", 0),
            0u)
            << key;
        EXPECT_TRUE(reg.Open(hklm, key + "\\Control"));
        auto prefix = reg.GetString(hklm, key, "ParentIdPrefix");
        ASSERT_TRUE(prefix);
        auto mounted = reg.GetValue(hklm, "SYSTEM\\MountedDevices", "\\DosDevices\\D:");
        ASSERT_TRUE(mounted);
        std::string narrow;
        // The value holds 16-bit characters, so the low byte of each pair gives plain text to
        // search. The disk's ParentIdPrefix inside it ties the letter D: to this device.
        for (size_t i = 0; i + 1 < mounted->data.size(); i += 2)
            narrow.push_back(static_cast<char>(mounted->data[i]));
        EXPECT_NE(narrow.find(*prefix), std::string::npos) << narrow;
    } else {
        // The 9x key keeps the padded names but only the first character of the revision "1.00".
        EXPECT_EQ(key.rfind("Enum\\SCSI\\ZOLTA___OLA_440_Player__1\\", 0), 0u) << key;
        EXPECT_EQ(reg.GetString(hklm, key, "CurrentDriveLetterAssignment"), "D");
        EXPECT_TRUE(reg.GetValue(hklm, key, "Int13"));
        EXPECT_TRUE(reg.GetValue(hklm, key, "PModeInt13"));
        auto driver = reg.GetString(hklm, key, "Driver");
        ASSERT_TRUE(driver);
        // The system's own disk has DiskDrive\0000, which the 9x finder never takes.
        EXPECT_EQ(*driver, "DiskDrive\\0001");
    }
}

TEST_P(PlayerDiskTest, PassThroughInquiryAndThePropertyQueryNameThePlayer) {
    HANDLE h = w.OpenVolume('D');
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD returned = 0;
    for (bool hostLayout : {false, true}) {
        SCOPED_TRACE(hostLayout ? "host record" : "32-bit record");
        auto block = InquiryBlock(96, 96, hostLayout);
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, block.bytes.data(),
                                    static_cast<DWORD>(block.bytes.size()), block.bytes.data(),
                                    static_cast<DWORD>(block.bytes.size()), &returned, nullptr))
            << GetLastError();
        const uint8_t* q = &block.bytes[block.dataOffset];
        EXPECT_EQ(block.ScsiStatus(), SCSISTAT_GOOD);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q + 8), 8), "ZOLTA   ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q + 16), 16), "OLA 440 Player  ");
        // The two bytes are read high byte first, so 16 megabytes arrive as 0 and 16.
        EXPECT_EQ(q[41] << 8 | q[42], 16) << "the size in megabytes";
    }

    // Data that would not fit the buffer given is refused before anything is sent.
    auto shortBlock = InquiryBlock(96, 96);
    // The block really has 162 bytes, but the call declares only 76 while the record still asks
    // for 96 bytes at offset 66.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, shortBlock.bytes.data(), 66 + 10,
                                 shortBlock.bytes.data(), 66 + 10, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    std::vector<uint8_t> out(512);
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, out.data(), 512, &returned, nullptr));
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(out.data());
    EXPECT_TRUE(d->RemovableMedia);
    EXPECT_EQ(d->BusType, BusTypeUsb);
    // The descriptor gives offsets from its own start to terminated strings. The padding spaces
    // seen in the INQUIRY data are gone here.
    EXPECT_STREQ(reinterpret_cast<char*>(&out[d->VendorIdOffset]), "ZOLTA");
    EXPECT_STREQ(reinterpret_cast<char*>(&out[d->ProductIdOffset]), "OLA 440 Player");
    CloseHandle(h);
}

TEST_P(PlayerDiskTest, RawSectorsWrittenThroughTheVolumeLandInTheFlash) {
    HANDLE h = w.OpenVolume('D');
    ASSERT_TRUE(Fsctl(h, FSCTL_LOCK_VOLUME)) << GetLastError();
    const auto data = Sectors(40, 0x5A);  // crosses a flash block of 32 sectors
    DWORD got = 0;
    ASSERT_TRUE(SetFilePointer(h, 100 * 512, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER);
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr)) << GetLastError();
    CloseHandle(h);
    // Power the player off and on: what it reads now comes from its flash.
    w.bus->Unplug(1);
    // Lets the removal run its course before the drive letters are checked.
    w.Settle();
    EXPECT_FALSE(GetLogicalDrives() & 0x08) << "the letter goes with the disk";
    // This is the same device object, so its flash keeps what was written. The disk is set up
    // anew, so a new handle is opened below.
    w.bus->Plug(w.playerDevice);
    w.Settle(sim::Milliseconds(200));
    h = w.OpenVolume('D');
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(SetFilePointer(h, 100 * 512, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER);
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &got, nullptr)) << GetLastError();
    EXPECT_EQ(back, data);
    CloseHandle(h);
}

TEST_P(PlayerDiskTest, APhaseErrorIsRecoveredByAReset) {
    HANDLE h = w.OpenVolume('D');
    // The device has 56 bytes to send where the host asks for 8: the bulk-only phase error.
    auto block = InquiryBlock(8, 56);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, block.bytes.data(),
                                 static_cast<DWORD>(block.bytes.size()), block.bytes.data(),
                                 static_cast<DWORD>(block.bytes.size()), &returned, nullptr));
    // The test sends no reset itself: recovery has to happen inside the failed call, or the device
    // would still be waiting in another phase.
    EXPECT_EQ(w.playerDevice->BulkOnly().Phase(), player::BulkOnlyPhase::Command)
        << "reset back to a command";
    // A request whose lengths agree must now work on the same handle, and so must an ordinary
    // sector read.
    auto good = InquiryBlock(96, 96);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, good.bytes.data(),
                                static_cast<DWORD>(good.bytes.size()), good.bytes.data(),
                                static_cast<DWORD>(good.bytes.size()), &returned, nullptr))
        << GetLastError();
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(ReadFile(h, sector.data(), 512, &returned, nullptr)) << GetLastError();
    CloseHandle(h);
}

// WinXP and Win2000 take the NT branch of the registry test and WinMe the other. The last argument
// builds the name suffix shown for each flavour.
INSTANTIATE_TEST_SUITE_P(Flavours, PlayerDiskTest,
                         ::testing::Values(OsFlavour::WinXP, OsFlavour::Win2000, OsFlavour::WinMe),
                         [](const auto& info) { return std::string("Win") + win32::OsName(info.param); });

}  // namespace
}  // namespace storagetest
