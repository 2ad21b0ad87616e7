/*
 * Checks how the player's drives are found and given letters, on an emulated Windows whose disks,
 * registry and devices each test sets up first. A test builds the system, adds fake volumes,
 * registry keys or PnP devices, runs one finder and then compares the letters, the slots and the
 * debug text with what was set up. The finders differ in their evidence: INQUIRY data through SCSI
 * pass-through, the storage property's product id, registry keys, the setup device list, or ASPI
 * adapters. The vendor-protocol finders fill parallel slot arrays, where "?:" and device 255 mark
 * an empty slot. Decoys such as foreign disks and stale records stand beside the real players, so
 * a finder that matches too loosely fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FakeDisks.h"
#include "Kernel.h"
#include "PlayerDriveSlots.h"
#include "Registry.h"
#include "ScsiDriveAccess.h"
#include "TestSystem.h"
#include "Win9xDiskServices.h"

namespace {

using fakedisk::Volume;
using fakedisk::Volumes;
using win32::OsFlavour;
using win32::RegistryRoot;

// ---------------------------------------------------------------- the NT mass-storage finder

TEST(NtScsiDriveAccessTests, FindsThePlayerFromDOnwardWhateverTheCaseOfItsInquiry) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    // C: carries the default player INQUIRY data, so it would be found if the search did not start
    // at D:.
    volumes.Add('C');
    Volume lower;
    lower.vendor = "zolta   ";
    // Vendor and product keep their full widths of 8 and 16 characters, blanks included, because
    // the fake copies exactly that many bytes into the INQUIRY answer.
    lower.product = "ola 440 player  ";
    volumes.Add('E', lower);
    Volume other;
    other.vendor = "IOMEGA  ";
    volumes.Add('F', other);
    volumes.Add('H');

    NtScsiDriveAccess access;
    access.EnumeratePlayerDrives();
    EXPECT_EQ(access.Type(), 1);
    // E: and H: count; F: answers with another vendor, and the other letters from D: to Z: have no
    // volume.
    ASSERT_EQ(access.Count(), 2);
    EXPECT_EQ(volumes.opened.front(), "D:");
    // The fake records a name before it looks it up, so letters without a volume count too: 26
    // letters less A, B and C make 23.
    EXPECT_EQ(volumes.opened.size(), 23u);  // D to Z, never A, B or C
    EXPECT_TRUE(access.IsPlayerDrive("e"));
    EXPECT_TRUE(access.IsPlayerDrive("H"));
    EXPECT_FALSE(access.IsPlayerDrive("F"));
    EXPECT_FALSE(access.IsPlayerDrive("C"));

    BYTE entry[22];
    // The lookup takes a lower-case letter, while the entry holds the upper-case one.
    ASSERT_TRUE(access.GetDriveEntry('h', entry));
    EXPECT_EQ(entry[0], 'H');
    EXPECT_EQ(entry[1], 0);
    EXPECT_EQ(entry[5], 0x80);  // flag, INQUIRY byte 39
    EXPECT_EQ(entry[6], 1);     // media type, byte 40
    WORD megabytes;
    // The field starts at the odd offset 7, so it is copied out instead of read through a WORD
    // pointer. INQUIRY gives 00 40 with the high byte first, which is 0x0040, or 64.
    std::memcpy(&megabytes, entry + 7, 2);  // bytes 41 and 42 turned to host order
    EXPECT_EQ(megabytes, 64);
    EXPECT_FALSE(access.GetDriveEntry('F', entry));
    // Error 2 is ERROR_FILE_NOT_FOUND, which the fake gives for a letter without a volume, such as
    // D:, the first one tried.
    EXPECT_NE(ts.system.DebugText().find("CreateFile failed with error: 2\n"), std::string::npos);
}

TEST(NtScsiDriveAccessTests, PassThroughBlockAndCommands) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume& v = volumes.Add('E');
    // The test opens the volume itself, since the command methods take the caller's handle and
    // need no enumeration before them.
    HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    NtScsiDriveAccess access;

    DWORD blocks = 0, length = 0;
    ASSERT_EQ(access.ReadCapacity(h, 0, &blocks, &length), 0u);
    // READ CAPACITY returns the last block's address, here 31999, so the method has to add one to
    // reach 32000.
    EXPECT_EQ(blocks, 32000u);
    EXPECT_EQ(length, 512u);

    // The 0xA5 filling makes the payload recognisable at the end of the recorded buffer.
    std::vector<BYTE> sectors(2 * 512, 0xA5);
    ASSERT_EQ(access.WriteSectors(h, 'E', 0x01020304, 2, 512, sectors.data()), 0u);
    // This reference points into a vector that grows with each request and may move its elements,
    // so the write is checked completely before the next command is sent.
    const auto& block = v.passThroughBlocks.back();
    const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH*>(block.data());
    EXPECT_EQ(spt->Length, sizeof(SCSI_PASS_THROUGH));
    EXPECT_EQ(spt->CdbLength, 10);
    EXPECT_EQ(spt->SenseInfoLength, 18);
    EXPECT_EQ(spt->DataIn, SCSI_IOCTL_DATA_OUT);
    EXPECT_EQ(spt->TimeOutValue, 20u);
    EXPECT_EQ(spt->DataTransferLength, 1024u);
    // The buffer is laid out as the header, 4 bytes, 18 bytes of sense data and then the sector
    // data, without a gap between the last two.
    EXPECT_EQ(spt->SenseInfoOffset, sizeof(SCSI_PASS_THROUGH) + 4);
    EXPECT_EQ(spt->DataBufferOffset, spt->SenseInfoOffset + 18u);
    EXPECT_EQ(block.size(), spt->DataBufferOffset + 1024);
    // WRITE(10) is 2A, a flag byte, the block address with its high byte first (01 02 03 04), a
    // reserved byte, the block count 00 02 and a control byte.
    const BYTE write10[10] = {0x2A, 0, 1, 2, 3, 4, 0, 0, 2, 0};
    EXPECT_EQ(std::memcmp(spt->Cdb, write10, 10), 0);
    // Offset 1023 is the last of the 2 * 512 data bytes, so this shows that the second sector was
    // copied to its end.
    EXPECT_EQ(block[spt->DataBufferOffset + 1023], 0xA5);

    struct ModeCase {
        BYTE mode, bits;
    };
    // In byte 4 of START STOP UNIT bit 0 is start and bit 1 is load/eject. Mode 0 gives 1 (start),
    // 2 gives 3 (load and start) and 3 gives 2 (eject); mode 1 and the unknown mode 7 both give 0
    // (stop).
    for (ModeCase c : {ModeCase{0, 1}, ModeCase{2, 3}, ModeCase{3, 2}, ModeCase{1, 0}, ModeCase{7, 0}}) {
        ASSERT_EQ(access.StartStopUnit(h, c.mode), 0u);
        const auto* s = reinterpret_cast<const SCSI_PASS_THROUGH*>(v.passThroughBlocks.back().data());
        EXPECT_EQ(s->Cdb[0], 0x1B);
        EXPECT_EQ(s->Cdb[4], c.bits) << int(c.mode);
        EXPECT_EQ(s->DataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
    }

    // A CHECK CONDITION is 1; a device type of 32 or more fails the INQUIRY; a refused request its error.
    v.scsiStatus = 2;
    // The control request itself succeeds here; the failure shows only in the SCSI status inside
    // the returned block, which the method must look at.
    EXPECT_EQ(access.TestUnitReady(h), 1u);
    // The status goes back to good first, so that the INQUIRY below can fail only through its
    // device type.
    v.scsiStatus = 0;
    v.deviceType = 0x7F;
    BYTE inquiry[96];
    EXPECT_EQ(access.Inquiry(h, 0, inquiry), 1u);
    CloseHandle(h);
    // No open file stands behind this handle value, so the request fails before any SCSI status
    // exists and the Windows error comes back instead of 1.
    EXPECT_EQ(access.TestUnitReady(reinterpret_cast<HANDLE>(0x7777)),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Locking reports success here even with a null handle, so this call does not depend on an
    // open volume.
    EXPECT_EQ(access.LockVolume(nullptr, 5, 0, 0), 0u);
}

// ---------------------------------------------------------------- the vendor-protocol finders

TEST(PlayerDriveSlotsTests, ProductIdFinderTakesMediaZeroFromCAndClosesEveryHandle) {
    win32::testing::TestSystem ts;
    Volumes volumes(ts.system);
    Volume player;
    // The digits in the product id carry the result: U3 becomes device 3 and D0 becomes media 0.
    player.productId = "VRZ-OLA_440U3_D0";
    Volume card;
    card.productId = "VRZ-OLA_440U3_D1";
    Volume broken;
    // The failed query is set on a volume between two players, so the search must go on past it to
    // reach K:.
    broken.propertyQueryFails = true;
    Volume& c = volumes.Add('C', player);
    Volume& f = volumes.Add('F', broken);
    volumes.Add('G', card);
    volumes.Add('K', player);

    PlayerDriveSlots slots;
    ASSERT_TRUE(FindPlayerDrivesByProductId(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount));
    EXPECT_STREQ(slots.drive[0], "C:");
    // Slots fill in the order of discovery: K: directly follows C:, because F: gave no product id
    // and G: is media 1, which this finder leaves out.
    EXPECT_STREQ(slots.drive[1], "K:");
    EXPECT_STREQ(slots.drive[2], "?:");
    EXPECT_EQ(slots.device[0], 3);
    EXPECT_EQ(slots.media[1], 0);
    EXPECT_EQ(slots.device[2], 255);
    // Unlike the mass-storage finder, this one begins at C:.
    EXPECT_EQ(volumes.opened.front(), "C:");
    // The skipped drive's handle is closed too, so the drive can still be locked afterwards.
    EXPECT_EQ(f.openHandles, 0);
    EXPECT_EQ(c.openHandles, 0);
    // The 1 is ERROR_INVALID_FUNCTION, the error the fake sets for F: when its property query
    // fails.
    EXPECT_NE(ts.system.DebugText().find("IOCTL failed with error code1.\n\n"), std::string::npos);
    EXPECT_NE(ts.system.DebugText().find("Product ID: VRZ-OLA_440U3_D0Got one!\n"), std::string::npos);
}

// Builds the two registry areas that the finder joins: the SCSI enum keys, which give each
// player's unit and ParentIdPrefix, and MountedDevices, whose data contains that prefix and whose
// value name gives the letter.
class RegistryFinderTests : public ::testing::Test {
  protected:
    void AddPlayer(int unit, const std::string& instance, bool present, const std::string& prefix) {
        std::string key = "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_VRZ-OLA__&Prod_VRZ-OLA_440U" +
                          std::to_string(unit) + "_D0&Rev_\\" + instance;
        reg().SetString(RegistryRoot::LocalMachine, key, "ParentIdPrefix", prefix);
        // The Control subkey is what marks an instance as present; without it the record stands
        // for a player that is no longer plugged in.
        if (present) reg().Create(RegistryRoot::LocalMachine, key + "\\Control");
    }
    void Mount(const std::string& name, const std::string& target) {
        std::vector<uint8_t> data;
        // MountedDevices data is UTF-16 in little-endian order, so each ASCII character is
        // followed by a zero byte.
        for (char ch : target) {
            data.push_back(static_cast<uint8_t>(ch));
            data.push_back(0);
        }
        reg().SetBinary(RegistryRoot::LocalMachine, "SYSTEM\\MountedDevices", name, data);
    }
    win32::RegistryStore& reg() { return ts.system.Registry(); }
    win32::testing::TestSystem ts;
};

TEST_F(RegistryFinderTests, EachPresentPlayerTakesTwoSlotsAndOnlyExactDosDeviceNamesCount) {
    AddPlayer(0, "5&1&0&0", false, "7&old&0");  // stale: unplugged
    AddPlayer(0, "5&2&0&0", true, "7&aaa&0");
    AddPlayer(2, "5&3&0&0", true, "7&bbb&0");
    Mount("\\DosDevices\\F:", "\\??\\STORAGE#RemovableMedia#7&old&0&RM#{53f56307}");
    // This name has no letter, yet its data matches the second player, so the finder must pass
    // over it and take G: from the right one.
    Mount("\\DosDevices", "\\??\\STORAGE#RemovableMedia#7&bbb&0&RM#{53f56307}");  // too short a name
    Mount("\\DosDevices\\E:", "\\??\\STORAGE#RemovableMedia#7&aaa&0&RM#{53f56307}");
    Mount("\\DosDevices\\G:", "\\??\\STORAGE#RemovableMedia#7&bbb&0&RM#{53f56307}");

    PlayerDriveSlots slots;
    ASSERT_TRUE(FindPlayerDrivesByRegistry(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount));
    // The first present player owns slots 0 and 1, one for each media. Only its first is filled,
    // so slot 1 stays "?:" with device 255.
    EXPECT_STREQ(slots.drive[0], "E:");
    EXPECT_EQ(slots.device[0], 0);
    EXPECT_STREQ(slots.drive[1], "?:");
    EXPECT_EQ(slots.device[1], 255);
    // Pairs follow the order of the present players, not the unit number: unit 2 is the second
    // player found and so starts at slot 2. The stale instance of unit 0 uses up no pair.
    EXPECT_STREQ(slots.drive[2], "G:");
    EXPECT_EQ(slots.device[2], 2);
    EXPECT_EQ(slots.media[2], 0);
    EXPECT_STREQ(slots.drive[4], "?:");
}

TEST_F(RegistryFinderTests, NothingPresentFindsNothing) {
    AddPlayer(1, "5&1&0&0", false, "7&old&0");
    // The prefix matches this mount, so only the missing Control subkey can keep F: out of the
    // result.
    Mount("\\DosDevices\\F:", "\\??\\STORAGE#RemovableMedia#7&old&0&RM#{53f56307}");
    PlayerDriveSlots slots;
    EXPECT_FALSE(FindPlayerDrivesByRegistry(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount));
    EXPECT_NE(ts.system.DebugText().find("No device\n"), std::string::npos);
}

TEST(PlayerDriveSlotsTests, DosDeviceNamesMustHaveTheExactForm) {
    struct Case {
        const char* name;
        char letter;
    };
    // A result of 0 means that the name is no drive letter. A lower-case letter is accepted and
    // comes back in upper case, while a missing colon, text after the colon or a digit is refused.
    for (Case c : {Case{"\\DosDevices\\E:", 'E'}, Case{"\\DosDevices\\e:", 'E'}, Case{"\\DosDevices", 0},
                   Case{"\\DosDevices\\", 0}, Case{"\\DosDevices\\E", 0}, Case{"\\DosDevices\\E:\\x", 0},
                   Case{"\\DosDevices\\1:", 0}, Case{"\\??\\Volume{1234}", 0}}) {
        EXPECT_EQ(DosDeviceLetter(c.name), c.letter) << c.name;
    }
}

TEST(PlayerDriveSlotsTests, DescriptionsMustGiveAUnitAndAMediaInRange) {
    struct Case {
        const char* text;
        bool ok;
        int unit, media;
    };
    // The unit has to be a single digit from 0 to 9 and the media 0 or 1, so U12, U-1 and D2 are
    // refused, as is a text without the media part.
    for (Case c :
         {Case{"VRZ-OLA_ VRZ-OLA_440U0_D0", true, 0, 0}, Case{"VRZ-OLA_ VRZ-OLA_440U9_D1", true, 9, 1},
          Case{"VRZ-OLA_ VRZ-OLA_440U12_D0", false, 0, 0}, Case{"VRZ-OLA_ VRZ-OLA_440U3_D2", false, 0, 0},
          Case{"VRZ-OLA_ VRZ-OLA_440U-1_D0", false, 0, 0}, Case{"VRZ-OLA_ VRZ-OLA_440U3", false, 0, 0},
          Case{"Generic disk", false, 0, 0}}) {
        // The value -7 lies outside both ranges, so a call that reports success without setting
        // its outputs fails the comparison.
        int unit = -7, media = -7;
        EXPECT_EQ(ParsePlayerDescription(c.text, &unit, &media), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(unit, c.unit);
            EXPECT_EQ(media, c.media);
        }
    }
}

// The Windows 98 finder over the setup list: present disks come from the PnP manager.
class SetupFinderTests : public ::testing::Test {
  protected:
    // The kernel is built on the scheduler and system inside ts, so ts has to be filled first.
    SetupFinderTests() {
        ts.emplace(OsFlavour::Win98);
        kernel = std::make_unique<nt::Kernel>(ts->scheduler, ts->system);
    }
    ~SetupFinderTests() override {
        // Shutdown comes while the system the kernel works on still exists; after it the system
        // goes, and the kernel object last.
        kernel->Shutdown();
        ts.reset();
        kernel.reset();
    }
    // A disk of the player's miniport as Windows 98 records it, with its ENUM\SCSI instances.
    void AddDisk(const std::string& hardwareId, const std::string& description,
                 const std::vector<std::pair<std::string, std::string>>& instances) {
        nt::RootDeviceDescription d;
        d.deviceId = "SCSI\\" + hardwareId;
        // The counter gives each disk its own instance id, so disks with equal hardware ids would
        // not share a key.
        d.instanceId = "DISK" + std::to_string(next++);
        d.hardwareIds = {hardwareId, "GenDisk"};
        d.description = description;
        kernel->AddRootDevice(d);
        kernel->WaitForPnpIdle();
        // No driver serves it here; the class is what the disk class installer would have written.
        ts->system.Registry().SetString(RegistryRoot::LocalMachine,
                                        "Enum\\" + d.deviceId + "\\" + d.instanceId, "ClassGUID",
                                        "{4D36E967-E325-11CE-BFC1-08002BE10318}");
        for (const auto& [driverKey, letter] : instances) {
            // The instance name is "I" and the last four characters of the driver key:
            // "DiskDrive\0004" gives "I0004". The driver key must therefore have at least four
            // characters.
            std::string key = "ENUM\\SCSI\\" + hardwareId + "\\I" + driverKey.substr(driverKey.size() - 4);
            ts->system.Registry().SetString(RegistryRoot::LocalMachine, key, "Driver", driverKey);
            ts->system.Registry().SetString(RegistryRoot::LocalMachine, key, "CurrentDriveLetterAssignment",
                                            letter);
        }
    }
    std::optional<win32::testing::TestSystem> ts;
    std::unique_ptr<nt::Kernel> kernel;
    int next = 0;
};

TEST_F(SetupFinderTests, TakesTheNewestInstanceIncludingOneNumberedZero) {
    // Instance number 0000 is the only one for this disk, so a finder that took 0 to mean "none
    // found" would lose E:.
    AddDisk("VRZ-OLA_VRZ-OLA_440U0_D0_", "VRZ-OLA_ VRZ-OLA_440U0_D0", {{"DiskDrive\\0000", "E"}});
    AddDisk("VRZ-OLA_VRZ-OLA_440U0_D1_", "VRZ-OLA_ VRZ-OLA_440U0_D1",
            {{"DiskDrive\\0001", "F"}, {"DiskDrive\\0004", "H"}});
    AddDisk("VRZ-OLA_VRZ-OLA_440U7_D3_", "VRZ-OLA_ VRZ-OLA_440U7_D3",
            {{"DiskDrive\\0002", "J"}});  // media out of range
    AddDisk("IOMEGA__ZIP_100_________", "IOMEGA ZIP 100", {{"DiskDrive\\0003", "K"}});

    PlayerDriveSlots slots;
    ASSERT_TRUE(FindPlayerDrivesBySetup(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount));
    EXPECT_STREQ(slots.drive[0], "E:");
    EXPECT_EQ(slots.media[0], 0);
    EXPECT_EQ(slots.device[0], 0);
    // This disk has instances 0001 (F:) and 0004 (H:), and the higher number wins.
    EXPECT_STREQ(slots.drive[1], "H:");
    EXPECT_EQ(slots.media[1], 1);
    EXPECT_STREQ(slots.drive[2], "?:");
    // Reaching the end of the device list is the normal way out of the loop and must not be
    // reported as a failure.
    EXPECT_EQ(ts->system.DebugText().find("EnumDeviceInfo failed"), std::string::npos);
}

TEST_F(SetupFinderTests, NoPlayerDiskFindsNothing) {
    AddDisk("IOMEGA__ZIP_100_________", "IOMEGA ZIP 100", {{"DiskDrive\\0003", "K"}});
    PlayerDriveSlots slots;
    EXPECT_FALSE(FindPlayerDrivesBySetup(slots.drives, slots.media, slots.device, kPlayerDriveSlotCount));
    EXPECT_STREQ(slots.drive[0], "?:");
}

}  // namespace

// ---------------------------------------------------------------- the ASPI mass-storage finder

namespace aspi {

using win32::OsFlavour;
using win32::RegistryRoot;

// Sets up both sources the ASPI finder combines: the adapters served from targets, and the
// ENUM\SCSI instances that give the letters. The tests fill targets after the constructor has run,
// which works because the served namespace keeps a pointer to the vector and reads it at each
// open.
class AspiFinderTests : public ::testing::Test {
  protected:
    AspiFinderTests() {
        ts.emplace(OsFlavour::Win98);
        kernel = std::make_unique<nt::Kernel>(ts->scheduler, ts->system);
        fakedisk::ServeAdapters(ts->system, &targets);
    }
    ~AspiFinderTests() override {
        kernel->Shutdown();
        // The system holds a pointer to targets, so it is destroyed here in the body, before the
        // members themselves are.
        ts.reset();
        kernel.reset();
    }
    // An ENUM\SCSI instance of the player's disk with its letter, plugged in or only recorded.
    void AddInstance(const std::string& instance, const char* letter, bool present) {
        std::string key = "ENUM\\SCSI\\ZOLTA___OLA_440_Player__1\\" + instance;
        auto& reg = ts->system.Registry();
        reg.SetBinary(RegistryRoot::LocalMachine, key, "Int13", std::vector<uint8_t>{1});
        reg.SetBinary(RegistryRoot::LocalMachine, key, "PModeInt13", std::vector<uint8_t>{1});
        reg.SetString(RegistryRoot::LocalMachine, key, "CurrentDriveLetterAssignment", letter);
        // An instance that is not present leaves only its registry values behind, letter included,
        // and the PnP manager does not learn of it.
        if (!present) return;
        nt::RootDeviceDescription d;
        d.deviceId = "SCSI\\ZOLTA___OLA_440_Player__1";
        // The device gets the same device and instance id as the key above, which is how a present
        // device leads to its recorded letter.
        d.instanceId = instance;
        d.hardwareIds = {"ZOLTA___OLA_440_Player__1"};
        kernel->AddRootDevice(d);
        kernel->WaitForPnpIdle();
    }
    std::optional<win32::testing::TestSystem> ts;
    std::unique_ptr<nt::Kernel> kernel;
    std::vector<fakedisk::ScsiTarget> targets;
};

TEST_F(AspiFinderTests, LettersComeOnlyFromPresentInstancesAndNoMoreThanAspiSaw) {
    targets.resize(3);
    // The foreign disk sits between two players, so adapter numbers and entry numbers differ:
    // entries 0 and 1 belong to adapters 0 and 2.
    targets[1].vendorProduct = "IOMEGA  ZIP 100         ";
    win9x::RegisterAspiModule(ts->system);
    AddInstance("0000", "X", false);  // stale: the player once had X:
    AddInstance("0001", "E", true);
    AddInstance("0002", "F", true);
    AddInstance("0003", "G", true);  // a third present instance, but ASPI sees two players

    AspiScsiDriveAccess access;
    ASSERT_TRUE(access.HasAspi());
    access.EnumeratePlayerDrives();
    EXPECT_EQ(access.Type(), 0);
    ASSERT_EQ(access.Count(), 2);
    // E: is the first letter of a present instance; X: comes earlier in the registry but belongs
    // to a stale one.
    EXPECT_EQ(access.Entry(0).letter, 'E');
    EXPECT_EQ(access.Entry(0).hostAdapter, 0);
    EXPECT_EQ(access.Entry(1).letter, 'F');
    EXPECT_EQ(access.Entry(1).hostAdapter, 2);
    EXPECT_FALSE(access.IsPlayerDrive("X"));
    EXPECT_FALSE(access.IsPlayerDrive("G"));
    DWORD blocks = 0, length = 0;
    // The target is chosen by host adapter number here, so the handle may be null; 2 is the
    // adapter of the second player.
    EXPECT_EQ(access.ReadCapacity(nullptr, 2, &blocks, &length), 0u);
    EXPECT_EQ(blocks, 32000u);
}

TEST_F(AspiFinderTests, WithoutTheAspiLayerNothingIsFound) {
    targets.resize(1);
    // Disk and letter are both there, so the missing ASPI module is the only reason for finding
    // nothing.
    AddInstance("0001", "E", true);
    AspiScsiDriveAccess access;
    EXPECT_FALSE(access.HasAspi());
    access.EnumeratePlayerDrives();
    EXPECT_EQ(access.Count(), 0);
    EXPECT_FALSE(access.IsPlayerDrive("E"));
    // Commands have a result of their own for the missing layer, so a caller can tell it from a
    // SCSI failure.
    EXPECT_EQ(access.TestUnitReady(nullptr), kScsiNotSupported);
    BYTE writable = 0;
    EXPECT_EQ(access.IsWritable(nullptr, &writable), kScsiNotSupported);
}

TEST_F(AspiFinderTests, APlayerWithoutAnEnumInstanceHasNoLetter) {
    targets.resize(1);
    win9x::RegisterAspiModule(ts->system);
    AspiScsiDriveAccess access;
    access.EnumeratePlayerDrives();
    EXPECT_EQ(access.Count(), 1);
    // The player still counts, as ASPI saw it; letter 0 says that no drive letter is known for it.
    EXPECT_EQ(access.Entry(0).letter, 0);
    EXPECT_NE(ts->system.DebugText().find("No key\n"), std::string::npos);
}

}  // namespace aspi
