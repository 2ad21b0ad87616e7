#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "InstallParams.h"
#include "InstallTestWorld.h"
#include "InstalledSuite.h"
#include "Kernel.h"
#include "KvInstallInternal.h"
#include "LegacyPlayers.h"
#include "kvinstall.h"
#include "setupapi.h"
#include "winsvc.h"

namespace {

using installtest::World;
using win32::OsFlavour;
using win32::RegistryRoot;

constexpr char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char kNtClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char k9xClass[] = "SYSTEM\\CurrentControlSet\\Services\\Class\\";
constexpr char kNtEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char kOwnClass[] = "{25A71044-734A-47FA-9A55-240DF00ADD65}";
constexpr char kVendorClass[] = "{FA95F0EB-ABCB-438F-9399-694893AE58FB}";
constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";

machine::LegacyRemnants Plant(World& w, size_t row) {
    machine::LegacyRemnants planted;
    std::string error;
    EXPECT_TRUE(w.Call([&] { return machine::PlantLegacyPlayer(w.M().System(), row, &planted, &error); }))
        << error;
    return planted;
}

std::string ProductKey(size_t, const std::string& name) {
    std::string company = name.substr(0, name.find(' '));
    return "SOFTWARE\\" + company + "\\" + name;
}

// A device record as the PnP manager leaves it for a device that is not plugged in.
void RecordDevice(World& w, const std::string& instance, const std::string& hardwareId,
                  const std::string& cls, const std::string& driver) {
    const std::string key = std::string(kNtEnum) + instance;
    w.Reg().SetString(RegistryRoot::LocalMachine, key, "HardwareID", hardwareId, REG_MULTI_SZ);
    w.Reg().SetString(RegistryRoot::LocalMachine, key, "ClassGUID", cls);
    w.Reg().SetString(RegistryRoot::LocalMachine, key, "Driver", driver);
    if (!driver.empty())
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(kNtClass) + driver, "DriverDesc", instance);
}

// The table is data FindLegacyPlayers and the removals trust: every id a GUID, every one of them once, the
// rows without an uninstall entry last, and each name replacement for a display name a row registers.
TEST(LegacyPlayerTable, RowsAreWellFormed) {
    std::set<std::string> uninstallIds, classes;
    for (size_t i = 0; i < kvinstall::kLegacyPlayerCount; ++i) {
        SCOPED_TRACE(i);
        const auto& row = kvinstall::kLegacyPlayers[i];
        GUID g;
        EXPECT_TRUE(setupapi::GuidFromString(row.uninstallId, &g));
        EXPECT_TRUE(setupapi::GuidFromString(row.deviceClass, &g));
        const bool noEntry = std::string(row.uninstallId) == kvinstall::kNoUninstallId;
        EXPECT_EQ(noEntry, i >= kvinstall::kLegacyPlayerCount - 4);
        if (!noEntry) {
            EXPECT_TRUE(uninstallIds.insert(row.uninstallId).second);
        }
        EXPECT_TRUE(classes.insert(row.deviceClass).second);
        EXPECT_EQ(std::strlen(row.scsiVendor), 8u);
        EXPECT_NE(std::strlen(row.scsiProduct), 0u);
        EXPECT_LE(std::strlen(row.scsiProduct), 11u);
    }
    for (const auto& r : kvinstall::kLegacyNameReplacements) {
        bool registered = false;
        for (size_t i = 0; i < kvinstall::kLegacyPlayerCount; ++i)
            registered = registered || kvinstall::LegacyDisplayName(i) == r.displayName;
        EXPECT_TRUE(registered) << r.displayName;
        EXPECT_LT(std::strlen(r.productName), kvinstall::kLegacyNameSize);
    }
}

TEST(KvinstallPlatformTests, EachFlavourAnswersExactlyOne) {
    struct Case {
        OsFlavour os;
        bool nt, me, nineX;
    };
    const Case cases[] = {
        {OsFlavour::Win95, false, false, true}, {OsFlavour::Win98, false, false, true},
        {OsFlavour::WinMe, false, true, false}, {OsFlavour::Win2000, true, false, false},
        {OsFlavour::WinXP, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::OsName(c.os));
        World w(c.os);
        EXPECT_EQ(w.Call([] { return kvinstall::IsWindowsNT(); }), c.nt);
        EXPECT_EQ(w.Call([] { return kvinstall::IsWindowsMe(); }), c.me);
        EXPECT_EQ(w.Call([] { return kvinstall::IsWindows9x(); }), c.nineX);
    }
}

TEST(FindLegacyPlayers, FindsTheFirstOfTheTableOrderUnderItsLongerName) {
    World w;
    WORD index = 99;
    char name[kvinstall::kLegacyNameSize] = {};
    EXPECT_EQ(w.Call([&] { return FindLegacyPlayers(&index, name); }), 0);
    Plant(w, 10);
    Plant(w, 1);
    EXPECT_EQ(w.Call([&] { return FindLegacyPlayers(&index, name); }), 1);
    EXPECT_EQ(index, 1);
    EXPECT_STREQ(name, kvinstall::kLegacyNameReplacements[0].productName);
    EXPECT_TRUE(w.Logged(std::string("\nFound ") + name + "\n"));
}

TEST(RemoveInstalledLegacyPlayer, RemovesOnlyWhatItsEntryNames) {
    World w;
    auto mine = Plant(w, 3);
    auto other = Plant(w, 8);
    // Another product of the same company, and this product's own folders.
    const std::string sibling = "SOFTWARE\\Dunmore\\Dunmore Voice Recorder\\Params";
    w.Reg().SetString(RegistryRoot::LocalMachine, sibling, "Install Folder",
                      "C:\\Program Files\\Dunmore\\Voice");
    w.PutFile("C:\\Program Files\\Dunmore\\Voice\\voice.exe");
    WORD index = 0;
    char name[kvinstall::kLegacyNameSize] = {};
    ASSERT_EQ(w.Call([&] { return FindLegacyPlayers(&index, name); }), 1);
    ASSERT_EQ(index, 3);
    EXPECT_EQ(w.Call([&] { return RemoveInstalledLegacyPlayer(index, name); }), 1);

    EXPECT_FALSE(w.HasKey(std::string(kUninstall) + kvinstall::kLegacyPlayers[3].uninstallId));
    EXPECT_FALSE(w.HasKey(ProductKey(3, name)));
    EXPECT_TRUE(w.HasKey(sibling));
    EXPECT_TRUE(w.HasKey("SOFTWARE\\Dunmore"));
    EXPECT_TRUE(w.Exists("C:\\Program Files\\Dunmore\\Voice\\voice.exe"));
    for (const std::string& f : mine.files) {
        if (f.find("\\Program Files\\") != std::string::npos || f.find("Start Menu") != std::string::npos) {
            EXPECT_FALSE(w.Exists(f)) << f;
        }
    }
    for (const std::string& f : other.files) {
        if (f.find("Istra") != std::string::npos) {
            EXPECT_TRUE(w.Exists(f)) << f;
        }
    }
    EXPECT_TRUE(w.HasKey(std::string(kUninstall) + kvinstall::kLegacyPlayers[8].uninstallId));
    EXPECT_TRUE(w.HasKey(ProductKey(8, kvinstall::LegacyDisplayName(8))));
}

TEST(RemoveInstalledLegacyPlayer, ItsKeysGoEvenWhenItsFoldersAreGone) {
    World w;
    Plant(w, 4);
    w.Call([] {
        for (const char* f : {"C:\\Program Files\\Elvaro\\EV-3400\\Setup\\setup.exe",
                              "C:\\Program Files\\Elvaro\\EV-3400\\Kvmp3format.exe",
                              "C:\\Program Files\\Elvaro\\EV-3400\\Booty.s"})
            DeleteFileA(f);
        RemoveDirectoryA("C:\\Program Files\\Elvaro\\EV-3400\\Setup");
        RemoveDirectoryA("C:\\Program Files\\Elvaro\\EV-3400");
    });
    const std::string name = kvinstall::LegacyDisplayName(4);
    EXPECT_EQ(w.Call([&] { return RemoveInstalledLegacyPlayer(4, name.c_str()); }), 1);
    EXPECT_FALSE(w.HasKey(ProductKey(4, name)));
    EXPECT_FALSE(w.HasKey("SOFTWARE\\Elvaro"));
    // This row's product kept a further key pair.
    EXPECT_FALSE(w.HasKey(kvinstall::kLegacyExtraKey));
    EXPECT_FALSE(w.HasKey(kvinstall::kLegacyExtraKeyParent));
}

TEST(RemoveInstalledLegacyPlayer, RefusesFoldersItMustNotEmpty) {
    struct Case {
        const char* folder;  // the "Install Folder" the product key names
        const char* file;    // a file that must stay
    };
    const Case cases[] = {
        {"", "C:\\keep.dat"},
        {"Temp\\Auralis", "C:\\Temp\\Auralis\\keep.dat"},
        {"C:\\", "C:\\keep.dat"},
        {"C:\\WINDOWS", "C:\\WINDOWS\\keep.dat"},
        {"C:\\WINDOWS\\system32", "C:\\WINDOWS\\system32\\keep.dat"},
        {"C:\\Program Files", "C:\\Program Files\\keep.dat"},
        {"C:\\Program Files\\Auralis\\..\\Common", "C:\\Program Files\\Common\\keep.dat"},
        {"C:\\Program Files\\Vantrel\\VRZ-OLA 440", "C:\\Program Files\\Vantrel\\VRZ-OLA 440\\KvMp3.dll"},
        {"C:\\Program Files\\Vantrel", "C:\\Program Files\\Vantrel\\readme.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        World w;
        w.Reg().SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kInstallFolderValue,
                          "C:\\Program Files\\Vantrel\\VRZ-OLA 440");
        const std::string name = kvinstall::LegacyDisplayName(0);
        w.Reg().SetString(RegistryRoot::LocalMachine, ProductKey(0, name) + "\\Params", "Install Folder",
                          c.folder);
        w.PutFile(c.file);
        EXPECT_EQ(w.Call([&] { return RemoveInstalledLegacyPlayer(0, name.c_str()); }), 1);
        EXPECT_TRUE(w.Exists(c.file));
        EXPECT_FALSE(w.HasKey(ProductKey(0, name)));
    }
}

TEST(RemoveInstalledLegacyPlayer, AnEmptyNameOrAnUnknownRowRemovesNoProductKey) {
    World w;
    Plant(w, 0);
    const std::string name = kvinstall::LegacyDisplayName(0);
    w.Reg().SetString(RegistryRoot::LocalMachine, "SOFTWARE\\Other\\Program", "Value", "stays");
    EXPECT_EQ(w.Call([] { return RemoveInstalledLegacyPlayer(0, ""); }), 1);
    EXPECT_TRUE(w.HasKey("SOFTWARE\\Other\\Program"));
    EXPECT_TRUE(w.HasKey(ProductKey(0, name)));
    EXPECT_EQ(
        w.Call([&] { return RemoveInstalledLegacyPlayer(kvinstall::kLegacyPlayerCount, name.c_str()); }), 0);
    EXPECT_TRUE(w.HasKey(ProductKey(0, name)));
    EXPECT_TRUE(w.Exists("C:\\Program Files\\Auralis\\AX-3400\\Booty.s"));
}

TEST(RemoveLegacyPlayerHook, TakesTheDriveMenuHandlerOnlyWhenItIsTheLegacyOne) {
    const char* const kMenu = "Drive\\shellex\\ContextMenuHandlers\\Menu";
    const char* const kLegacy = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
    for (const char* handler : {kLegacy, "{0D2E74C4-3C34-11D2-A27E-00C04FC30871}"}) {
        SCOPED_TRACE(handler);
        World w;
        w.Reg().SetString(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacy + "\\InProcServer32",
                          "", "C:\\WINDOWS\\system32\\golxhook.dll");
        w.Reg().SetString(RegistryRoot::ClassesRoot, kMenu, "", handler);
        EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerHook(); }), 1);
        EXPECT_FALSE(w.HasKey(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kLegacy));
        const bool legacy = std::string(handler) == kLegacy;
        EXPECT_EQ(w.HasKey(RegistryRoot::ClassesRoot, kMenu), !legacy);
        EXPECT_FALSE(w.Reg().GetValue(RegistryRoot::ClassesRoot, kMenu, "Default"));
    }
}

TEST(RemoveLegacyPlayerDrivers, Windows98KeepsTheSystemsClassesAndWhatHasAnInf) {
    World w(OsFlavour::Win98);
    auto& reg = w.Reg();
    const auto hklm = RegistryRoot::LocalMachine;
    const std::string scsi = std::string(k9xClass) + "SCSIAdapter\\";
    reg.SetString(hklm, scsi + "0000", "PortDriver", "ESDI_506.pdr");
    reg.SetString(hklm, scsi + "0001", "PortDriver", "kvscsi.mpd");
    const auto& rows = kvinstall::kLegacyPlayers;
    // Row 0: a class of its own; row 1: its class names a system class; row 2: an empty class name; row 3:
    // the class keeps its INF.
    reg.SetString(hklm, k9xClass + std::string(rows[0].deviceClass), "Class", "AuralisMP3");
    reg.SetString(hklm, k9xClass + std::string("AuralisMP3\\0000"), "DriverDesc", "player");
    reg.SetString(hklm, k9xClass + std::string(rows[1].deviceClass), "Class", "SCSIAdapter");
    reg.SetString(hklm, k9xClass + std::string(rows[2].deviceClass), "Class", "");
    reg.SetString(hklm, k9xClass + std::string(rows[3].deviceClass), "Class", "DunmoreMP3");
    reg.SetString(hklm, k9xClass + std::string("DunmoreMP3"), "InfPath", "OEM3.INF");
    reg.SetString(hklm, k9xClass + std::string("DunmoreMP3\\0000"), "DriverDesc", "player");
    reg.SetString(hklm, k9xClass + std::string("DiskDrive\\0000"), "DriverDesc", "disk");

    EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerDrivers(); }), 1);
    EXPECT_TRUE(w.HasKey(scsi + "0000"));
    EXPECT_FALSE(w.HasKey(scsi + "0001"));
    EXPECT_FALSE(w.HasKey(k9xClass + std::string(rows[0].deviceClass)));
    EXPECT_FALSE(w.HasKey(k9xClass + std::string("AuralisMP3")));
    EXPECT_TRUE(w.HasKey(k9xClass + std::string("DiskDrive\\0000")));
    EXPECT_TRUE(w.HasKey(k9xClass + std::string("DunmoreMP3\\0000")));
}

TEST(RemoveLegacyPlayerDrivers, NtDeletesAClassOnlyWhenNothingOfItIsLeft) {
    World w;
    auto& reg = w.Reg();
    const auto hklm = RegistryRoot::LocalMachine;
    const auto& rows = kvinstall::kLegacyPlayers;
    reg.SetString(hklm, kNtClass + std::string(rows[0].deviceClass) + "\\0000", "DriverDesc", "player");
    reg.SetString(hklm, kNtClass + std::string(rows[0].deviceClass), "Class", "AuralisMP3");
    reg.SetString(hklm, kNtClass + std::string(rows[3].deviceClass) + "\\0000", "DriverDesc", "player");
    reg.SetString(hklm, kNtClass + std::string(rows[3].deviceClass), "InfPath", "oem3.inf");
    // Row 5's product is still installed.
    reg.SetString(hklm, kNtClass + std::string(rows[5].deviceClass) + "\\0000", "DriverDesc", "player");
    reg.SetString(hklm, kUninstall + std::string(rows[5].uninstallId), "DisplayName",
                  "Fennick FN-3410 MP3 Player");
    reg.SetString(hklm, "SYSTEM\\CurrentControlSet\\Services\\Kvscsi\\Parameters\\Device", "NumberOfRequests",
                  "1");
    EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerDrivers(); }), 1);
    EXPECT_FALSE(w.HasKey(kNtClass + std::string(rows[0].deviceClass)));
    EXPECT_TRUE(w.HasKey(kNtClass + std::string(rows[3].deviceClass) + "\\0000"));
    EXPECT_TRUE(w.HasKey(kNtClass + std::string(rows[5].deviceClass) + "\\0000"));
    EXPECT_FALSE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\Kvscsi"));
}

TEST(RemoveLegacyPlayerRemnants, TakesTheLegacyInstancesAndKeepsThisProductsDevice) {
    World w;
    Plant(w, 2);
    RecordDevice(w, "USB\\Vid_066F&Pid_3400\\5&ours&0&1", "USB\\Vid_066F&Pid_3400", kOwnClass,
                 std::string(kOwnClass) + "\\0000");
    EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerRemnants(2); }), 0);
    EXPECT_FALSE(w.HasKey(std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\legacy&2"));
    EXPECT_TRUE(w.HasKey(std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\5&ours&0&1"));
    EXPECT_TRUE(w.HasKey(std::string(kNtClass) + kOwnClass + "\\0000"));
    EXPECT_FALSE(w.HasKey(std::string(kNtEnum) + "CT-3400"));
    EXPECT_FALSE(
        w.HasKey("SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\CT-3400#ven_066f&dev_3400"));

    Plant(w, 6);
    EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerRemnants(kvinstall::kLegacyPlayerCount); }), 1);
    EXPECT_TRUE(w.HasKey(std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\legacy&6"));
}

// The device-removal search reads id lists longer than its first buffer, up to its limit.
TEST(RemoveLegacyPlayerRemnants, ReadsLongIdListsUpToTheLimit) {
    struct Case {
        size_t padding;  // bytes of other ids before the matching one
        bool removed;
    };
    const Case cases[] = {{0, true}, {700, true}, {4900, true}, {5200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        World w;
        const auto& row = kvinstall::kLegacyPlayers[2];
        std::string ids;
        while (ids.size() < c.padding)
            ids += "USB\\Class_FF&SubClass_00&Prot_00&Other" + std::to_string(ids.size()) + '\0';
        ids += std::string("USB\\Vid_066F&Pid_3400") + '\0';
        const std::string key = std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\long";
        w.Reg().SetBinary(RegistryRoot::LocalMachine, key, "HardwareID",
                          std::vector<uint8_t>(ids.begin(), ids.end()), REG_MULTI_SZ);
        w.Reg().SetString(RegistryRoot::LocalMachine, key, "ClassGUID", row.deviceClass);
        EXPECT_EQ(w.Call([] { return RemoveLegacyPlayerRemnants(2); }), 0);
        EXPECT_EQ(w.Logged("Trying to remove: USB\\Vid_066F&Pid_3400\n"), c.removed);
    }
}

TEST(RemoveDeviceForDeviceType, SelectsByPrefixAndSaysWhatHappened) {
    struct Case {
        const char* what;
        OsFlavour os;
        const char* prefix;
        INT type;
        INT result;
        bool interfaceGoes;
    };
    const Case cases[] = {
        {"the vendor interface on XP", OsFlavour::WinXP, "USB\\Vid_066F&Pid_34", 4, 0, true},
        {"no device has the prefix", OsFlavour::WinXP, "USB\\Vid_066F&Pid_99", 4, 0, false},
        {"an empty prefix", OsFlavour::WinXP, "", 0, 1, false},
        {"an empty prefix for the interface class", OsFlavour::WinXP, "", 4, 1, false},
        {"the vendor interface type on Windows 98", OsFlavour::Win98, "USB\\Vid_066F&Pid_34", 4, 1, false},
        {"a type beyond the table", OsFlavour::WinXP, "USB\\Vid_066F&Pid_34", 7, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.os);
        const std::string enumRoot = c.os == OsFlavour::WinXP ? kNtEnum : "Enum\\";
        auto record = [&](const std::string& instance, const std::string& id, const std::string& cls) {
            w.Reg().SetString(RegistryRoot::LocalMachine, enumRoot + instance, "HardwareID", id,
                              REG_MULTI_SZ);
            w.Reg().SetString(RegistryRoot::LocalMachine, enumRoot + instance, "ClassGUID", cls);
        };
        record("USB\\ROOT_HUB\\4&1", "USB\\ROOT_HUB", kUsbClass);
        record("USB\\Vid_066F&Pid_3410&MI_01\\6&1", "USB\\Vid_066F&Pid_3410&MI_01", kVendorClass);
        EXPECT_EQ(w.Call([&] { return RemoveDeviceForDeviceType(c.prefix, c.type); }), c.result);
        EXPECT_TRUE(w.HasKey(enumRoot + "USB\\ROOT_HUB\\4&1"));
        EXPECT_EQ(w.HasKey(enumRoot + "USB\\Vid_066F&Pid_3410&MI_01\\6&1"), !c.interfaceGoes);
        if (c.type == 7) {
            EXPECT_TRUE(w.Logged("GetClassDevs failed\n"));
        }
    }
}

TEST(RemoveDeviceForDeviceType, ADriverNameThatIsNoDriverKeyLeavesTheClassBranches) {
    for (const std::string& driver :
         {std::string(), std::string(kUsbClass), std::string(kUsbClass) + "\\.."}) {
        SCOPED_TRACE(driver);
        World w;
        RecordDevice(w, "USB\\Vid_066F&Pid_3400\\5&1", "USB\\Vid_066F&Pid_3400", kUsbClass, "");
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\5&1",
                          "Driver", driver);
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(kNtClass) + kUsbClass + "\\0000",
                          "DriverDesc", "hub");
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(kNtClass) + kOwnClass + "\\0000",
                          "DriverDesc", "x");
        EXPECT_EQ(w.Call([] { return RemoveDeviceForDeviceType("USB\\Vid_066F&Pid_34", 0); }), 0);
        EXPECT_FALSE(w.HasKey(std::string(kNtEnum) + "USB\\Vid_066F&Pid_3400\\5&1"));
        EXPECT_TRUE(w.HasKey(std::string(kNtClass) + kUsbClass + "\\0000"));
        EXPECT_TRUE(w.HasKey(std::string(kNtClass) + kOwnClass + "\\0000"));
    }
}

TEST(RemoveVolumeRegEntries, TakesThePlayersMediaKeysAndOnlyDriverKeysTheyName) {
    World w;
    auto& reg = w.Reg();
    const auto hklm = RegistryRoot::LocalMachine;
    const std::string usbstor = std::string(kNtEnum) + "USBSTOR\\";
    const std::string media = std::string(kNtEnum) + "STORAGE\\RemovableMedia\\";
    const std::string volumeClass = std::string(kNtClass) + "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
    reg.SetString(hklm, volumeClass + "\\0003", "DriverDesc", "player volume");
    reg.SetString(hklm, volumeClass + "\\0001", "DriverDesc", "other volume");
    struct Disk {
        const char* disk;    // below USBSTOR
        const char* prefix;  // its ParentIdPrefix
        const char* driver;  // the media key's "Driver"
        bool mediaGoes;
    };
    const Disk disks[] = {
        {"Disk&Ven_VRZ-OLA_&Prod_VRZ-OLA_440&Rev_1.00\\0001", "7&1a&0",
         "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0003", true},
        // A driver value that names the class itself, and one that climbs out of the class root.
        {"Disk&Ven_VRZ-OLA_&Prod_VRZ-OLA_440&Rev_1.00\\0002", "7&2b&0",
         "{71A27CDD-812A-11D0-BEC7-08002BE2092F}", true},
        {"Disk&Ven_VRZ-OLA_&Prod_VRZ-OLA_440&Rev_1.00\\0003", "7&3c&0", "..\\..", true},
        {"Disk&Ven_Other&Prod_Stick&Rev_2.00\\0001", "7&4d&0", "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0001",
         false},
    };
    for (const Disk& d : disks) {
        reg.SetString(hklm, usbstor + d.disk, "ParentIdPrefix", d.prefix);
        reg.SetString(hklm, media + d.prefix + "&RM", "Driver", d.driver);
        reg.SetString(hklm, media + d.prefix + "&RM\\Control", "ActiveService", "volume");
        reg.SetString(hklm, media + d.prefix + "&RM\\LogConf", "x", "y");
    }
    EXPECT_EQ(w.Call([] { return RemoveVolumeRegEntries(); }), 0);
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.disk);
        EXPECT_EQ(w.HasKey(media + d.prefix + "&RM"), !d.mediaGoes);
        EXPECT_TRUE(w.HasKey(usbstor + d.disk));
    }
    EXPECT_FALSE(w.HasKey(volumeClass + "\\0003"));
    EXPECT_TRUE(w.HasKey(volumeClass + "\\0001"));
    EXPECT_TRUE(w.HasKey("SYSTEM\\CurrentControlSet\\Control\\Class"));
    EXPECT_TRUE(w.HasKey("SYSTEM\\CurrentControlSet\\Enum\\USBSTOR"));
}

TEST(CheckServiceName, RemovesAServiceWhateverItsDisplayNameAndSaysWhenItCannot) {
    World w;
    const std::string longName(150, 'K');
    SC_HANDLE manager = w.Call([] { return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); });
    ASSERT_NE(manager, nullptr);
    w.Call([&] {
        for (const char* name : {"OldFilter", "Kept"}) {
            SC_HANDLE s = CreateServiceA(
                manager, name, name == std::string("OldFilter") ? longName.c_str() : name, SERVICE_ALL_ACCESS,
                SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                "System32\\DRIVERS\\old.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager);
    });
    EXPECT_EQ(w.Call([] { return CheckServiceName("OldFilter"); }), 0);
    EXPECT_FALSE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\OldFilter"));
    EXPECT_EQ(w.Call([] { return CheckServiceName("NoSuchService"); }), 0);
    w.M().System().userIsAdmin = false;
    EXPECT_EQ(w.Call([] { return CheckServiceName("Kept"); }), 1);
    EXPECT_TRUE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\Kept"));
    // A manager that cannot be opened has removed nothing.
    w.M().System().userIsAdmin = true;
    setupapi::SetServiceManagerRunning(w.M().Kernel(), false);
    EXPECT_EQ(w.Call([] { return CheckServiceName("Kept"); }), 1);
    EXPECT_TRUE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\Kept"));
    EXPECT_TRUE(w.Logged("OpenSCManager failed\n"));
}

TEST(CheckServiceName, Windows98RemovesTheOldClassAndTheClassItNames) {
    // Only a class name of the old product's own names a key to remove.
    for (const char* name : {"OldPlayer", "", "DiskDrive"}) {
        SCOPED_TRACE(name);
        World w(OsFlavour::Win98);
        const std::string old = std::string(k9xClass) + "{76959a3f-2c28-46d4-a0cf-bb2fa8fd5380}";
        w.Reg().SetString(RegistryRoot::LocalMachine, old, "Class", name);
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(k9xClass) + "OldPlayer\\0000", "DriverDesc",
                          "x");
        w.Reg().SetString(RegistryRoot::LocalMachine, std::string(k9xClass) + "DiskDrive\\0000", "DriverDesc",
                          "d");
        EXPECT_EQ(w.Call([] { return CheckServiceName("ignored"); }), 1);
        EXPECT_FALSE(w.HasKey(old));
        EXPECT_EQ(w.HasKey(std::string(k9xClass) + "OldPlayer"), std::string(name) != "OldPlayer");
        EXPECT_TRUE(w.HasKey(std::string(k9xClass) + "DiskDrive\\0000"));
        EXPECT_EQ(w.Call([] { return CheckServiceName("ignored"); }), 0);
    }
}

TEST(InstallFilter, AReinstallKeepsTheRunningFilter) {
    World w;
    w.M().Kernel().RegisterDriverImage("Kvfilter",
                                       [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; });
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Kvfilter";
    const char* path = "C:\\WINDOWS\\system32\\drivers\\kvfilter.sys";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(w.Call([&] { return InstallFilter("Kvfilter", path); }), 0);
        EXPECT_TRUE(w.HasKey(key));
        EXPECT_FALSE(w.Reg().GetValue(RegistryRoot::LocalMachine, key, "ImagePath"));
        EXPECT_FALSE(w.Reg().GetValue(RegistryRoot::LocalMachine, key, "DeleteFlag"));
        EXPECT_NE(w.M().Kernel().Driver("Kvfilter"), nullptr);
    }
    EXPECT_TRUE(w.Logged("Driver successfully installed.\n\n"));
    EXPECT_EQ(w.Call([] { return RemoveFilter("Kvfilter", nullptr); }), 0);
    EXPECT_EQ(w.Call([] { return RemoveFilter("Kvfilter", nullptr); }),
              static_cast<INT>(ERROR_SERVICE_MARKED_FOR_DELETE));
}

TEST(InstallFilter, AFailedStartReturnsItsErrorAndDeletesOnlyAServiceItMade) {
    World w;
    const std::string existing = "SYSTEM\\CurrentControlSet\\Services\\Present";
    w.Call([] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        CloseServiceHandle(CreateServiceA(
            manager, "Present", "Present", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START,
            SERVICE_ERROR_NORMAL, "System32\\DRIVERS\\p.sys", "filter", nullptr, nullptr, nullptr, nullptr));
        CloseServiceHandle(manager);
    });
    // Neither service has a driver image: the start fails.
    INT made = w.Call([] { return InstallFilter("Fresh", "C:\\WINDOWS\\system32\\drivers\\fresh.sys"); });
    EXPECT_NE(made, 0);
    EXPECT_FALSE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\Fresh"));
    EXPECT_EQ(w.Call([] { return InstallFilter("Present", "C:\\WINDOWS\\system32\\drivers\\p.sys"); }), made);
    EXPECT_TRUE(w.HasKey(existing));
    EXPECT_FALSE(w.Reg().GetValue(RegistryRoot::LocalMachine, existing, "DeleteFlag"));
    EXPECT_TRUE(w.Logged("Kvfilter could not be installed.\n"));
}

TEST(InstallFilter, AStoppedServiceThatExistsIsOpenedAndStarted) {
    World w;
    w.M().Kernel().RegisterDriverImage("Kvfilter",
                                       [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; });
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Kvfilter";
    w.Call([] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        CloseServiceHandle(CreateServiceA(manager, "Kvfilter", "Kvfilter", SERVICE_ALL_ACCESS,
                                          SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START,
                                          SERVICE_ERROR_NORMAL, "System32\\DRIVERS\\kvfilter.sys", "filter",
                                          nullptr, nullptr, nullptr, nullptr));
        CloseServiceHandle(manager);
    });
    ASSERT_TRUE(w.Reg().GetValue(RegistryRoot::LocalMachine, key, "ImagePath"));
    ASSERT_EQ(w.M().Kernel().Driver("Kvfilter"), nullptr);
    EXPECT_EQ(
        w.Call([] { return InstallFilter("Kvfilter", "C:\\WINDOWS\\system32\\drivers\\kvfilter.sys"); }), 0);
    EXPECT_FALSE(w.Reg().GetValue(RegistryRoot::LocalMachine, key, "ImagePath"));
    EXPECT_NE(w.M().Kernel().Driver("Kvfilter"), nullptr);
}

TEST(InstallFilter, WithoutAServiceManagerTheErrorAndItsTextAreReported) {
    struct Case {
        const char* what;
        OsFlavour os;
        bool managerRunning;
        DWORD error;
        const char* text;
    };
    const Case cases[] = {
        {"Windows 98", OsFlavour::Win98, true, ERROR_CALL_NOT_IMPLEMENTED,
         "This function is not supported on this system.\r\n"},
        {"a stopped manager", OsFlavour::WinXP, false, 1722, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.os);
        setupapi::SetServiceManagerRunning(w.M().Kernel(), c.managerRunning);
        EXPECT_EQ(w.Call([] { return InstallFilter("Kvfilter", "C:\\WINDOWS\\SYSTEM\\kvfilter.sys"); }),
                  static_cast<INT>(c.error));
        EXPECT_EQ(w.Call([] { return RemoveFilter("Kvfilter", nullptr); }), static_cast<INT>(c.error));
        EXPECT_TRUE(w.Logged("Kvfilter could not be installed.\n"));
        if (c.text) {
            EXPECT_TRUE(w.Logged(c.text));
        }
        EXPECT_FALSE(w.HasKey("SYSTEM\\CurrentControlSet\\Services\\Kvfilter"));
    }
}

TEST(RegisterInf, AReinstallFindsItsOwnCopyAndADifferentOneIsRefused) {
    World w;
    const std::string inf = "[Version]\nSignature=\"$Windows NT$\"\nDriverVer=03/14/2003,1.0.2.0\n";
    w.PutFile("C:\\Media\\vola440.inf", inf);
    EXPECT_EQ(w.Call([] { return RegisterInf("C:\\Media", "vola440.inf"); }), 0);
    EXPECT_EQ(w.Call([] { return RegisterInf("C:\\Media", "vola440.inf"); }), 0);
    EXPECT_EQ(w.Call([] { return UpdateInf("C:\\Media", "vola440.inf"); }), 0);
    EXPECT_TRUE(w.Exists("C:\\WINDOWS\\INF\\oem0.inf"));
    EXPECT_FALSE(w.Exists("C:\\WINDOWS\\INF\\oem1.inf"));
    w.PutFile("C:\\Media\\vola440.inf", inf + "; changed\n");
    EXPECT_EQ(w.Call([] { return RegisterInf("C:\\Media", "vola440.inf"); }), -1);
    EXPECT_EQ(w.Call([] { return RegisterInf("C:\\Media", "missing.inf"); }), -1);
    w.PutFile("C:\\Media\\vola440.inf", "[Version]\nDriverVer=05/01/2004,1.1.0.0\n");
    EXPECT_EQ(w.Call([] { return UpdateInf("C:\\Media", "vola440.inf"); }), 0);
}

TEST(KvinstallModule, ExportsItsFourteenFunctionsByName) {
    World w;
    const char* const names[] = {"RegisterInf",
                                 "UpdateInf",
                                 "CheckServiceName",
                                 "FindLegacyPlayers",
                                 "RemoveInstalledLegacyPlayer",
                                 "RemoveLegacyPlayerHook",
                                 "RemoveLegacyPlayerDrivers",
                                 "RemoveLegacyPlayerRemnants",
                                 "RemoveDeviceRegEntries",
                                 "RemoveDeviceForDeviceType",
                                 "RemoveVolumeRegEntries",
                                 "RemovePlayerRemnants",
                                 "InstallFilter",
                                 "RemoveFilter"};
    w.Call([&] {
        HMODULE module = LoadLibraryA(kvinstall::kModuleFileName);
        ASSERT_NE(module, nullptr);
        for (const char* name : names) EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
        FreeLibrary(module);
    });
}

}  // namespace
