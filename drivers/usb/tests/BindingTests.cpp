// Which driver serves which player on which system, the unit table, and the recovery driver's chip id.
#include <cctype>

#include "DriverTestSupport.h"

namespace drvtest {
namespace {

using drivers::usb::IOCTL_KV_GET_CHIP_ID;
using drivers::usb::IOCTL_KV_GET_DEVICE_MODE;
using drivers::usb::IOCTL_KV_GET_USER_DATA;

// CaseName uses these values as indexes into its table of suffixes, so a new value needs an entry
// there at the same position.
enum class Download { None, Dcc, Recovery };

struct BindingCase {
    OsFlavour os;
    Boot boot;
    uint32_t chip;
    Download download;
    // What the player runs once the download, if there is one, and the restart it causes are over.
    player::Firmware running;
    const char* hardwareId;  // the id of the device the driver serves
    const char* service;
    // The bare name, without a directory. The test puts the kernel's and the system's link
    // prefixes before it.
    const char* deviceName;
    ULONG chipAnswer;  // I/O control 0x222020
    ULONG mode;        // I/O control 0x22201C
};

// GoogleTest prints the parameter of a failed case with this operator; without it the output would
// be the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BindingCase& c) {
    return os << win32::OsName(c.os) << " " << ToString(c.running) << " " << c.service;
}

class BindingTest : public testing::TestWithParam<BindingCase> {};

TEST_P(BindingTest, EachPersonalityGetsItsDriver) {
    const BindingCase& c = GetParam();
    Machine m(c.os);
    auto p = MakePlayer(c.boot, c.chip);
    m.Plug(p);
    if (c.download == Download::Dcc) {
        // The download goes through the device of this driver, so a wrong binding ends the test
        // here and not in a less clear failure later.
        ASSERT_EQ(m.ServiceOf("USB\\Vid_066F&Pid_3400"), drivers::usb::kKvusbService);
        DownloadImage("VOLA440u0", 20000, 16896);
    } else if (c.download == Download::Recovery) {
        ASSERT_EQ(m.ServiceOf("USB\\Vid_066F&Pid_3400&Rev_0000"), drivers::usb::kRecoveryService);
        DownloadImage("KvMp3RecDevice0", 8192, 4096);
    }
    // A mass-storage player on Windows 98 is switched to the vendor protocol; a download restarts the player.
    m.Settle(Milliseconds(800));
    EXPECT_EQ(p->Running(), c.running);
    EXPECT_EQ(m.ServiceOf(c.hardwareId), c.service);

    const std::string name = c.deviceName;
    PDEVICE_OBJECT device = m.kernel->LookupDevice("\\Device\\" + name);
    ASSERT_NE(device, nullptr);
    const bool dosDevices = c.os == OsFlavour::Win98 || c.os == OsFlavour::WinMe;
    EXPECT_EQ(m.kernel->LookupDevice((dosDevices ? "\\DosDevices\\" : "\\??\\") + name), device);
    {
        // The inner scope ends the channel's life before Finish examines the machine.
        UserChannel channel(name);
        ASSERT_TRUE(channel.IsOpen());
        EXPECT_EQ(channel.Word(IOCTL_KV_GET_CHIP_ID), c.chipAnswer);
        EXPECT_EQ(channel.Word(IOCTL_KV_GET_DEVICE_MODE), c.mode);
        EXPECT_EQ(channel.GetUserData().spare, 1u) << "started with its configuration active";
    }
    EXPECT_EQ(m.Finish(), "");
}

// In the table the Windows 98 rows find Kvusb's device by the id without a revision, even after a
// recovery download. The other systems' rows use the longer ids with a revision or an interface
// number.
const char* const kVendor = "USB\\Vid_066F&Pid_3400";
const char* const kRecovery = "USB\\Vid_066F&Pid_3400&Rev_0000";
const char* const kInterface = "USB\\Vid_066F&Pid_3400&Rev_0100&MI_01";
const char* const kFromMemory = "USB\\Vid_066F&Pid_3400&Rev_0001";
using player::Firmware;

std::vector<BindingCase> Cases() {
    std::vector<BindingCase> v = {
        {OsFlavour::Win98, Boot::VendorProtocol, 3400, Download::None, Firmware::DccLoader, kVendor, "Kvusb",
         "VOLA440u0", 0x066F3400, 0},
        {OsFlavour::Win98, Boot::VendorProtocol, 3400, Download::Dcc, Firmware::Dcc, kVendor, "Kvusb",
         "VOLA440u0", 0x066F3400, 1},
        {OsFlavour::Win98, Boot::MassStorage, 3400, Download::None, Firmware::DccLoader, kVendor, "Kvusb",
         "VOLA440u0", 0x066F3400, 0},
        {OsFlavour::Win98, Boot::BootRom, 3400, Download::None, Firmware::BootRom, kRecovery, "KvMp3Rec",
         "KvMp3RecDevice0", 3400, 0},
        {OsFlavour::Win98, Boot::BootRom, 3400, Download::Recovery, Firmware::DccFromMemory, kVendor, "Kvusb",
         "VOLA440u0", 0x066F3400, 1},
    };
    // These three systems share their expectations. A mass-storage player keeps its firmware here
    // and is served through its second interface, while Windows 98 switches the same player to the
    // vendor protocol.
    for (OsFlavour os : {OsFlavour::WinMe, OsFlavour::Win2000, OsFlavour::WinXP}) {
        v.push_back({os, Boot::MassStorage, 3400, Download::None, Firmware::MassStorage, kInterface,
                     "KvMscDrv", "VOLA440r0", 0x066F3400, 1});
        v.push_back({os, Boot::BootRom, 3400, Download::None, Firmware::BootRom, kRecovery, "KvMp3Rec",
                     "KvMp3RecDevice0", 3400, 0});
        v.push_back({os, Boot::BootRom, 3400, Download::Recovery, Firmware::DccFromMemory, kFromMemory,
                     "KvMscDrv", "VOLA440r0", 0x066F3400, 1});
    }
    // The other chip changes the product id and with it the answer: the vendor id 066F forms the
    // high word and the digits 3410, read as hexadecimal, the low word. The recovery driver
    // answers with the decimal number instead, such as 3400.
    v.push_back({OsFlavour::WinXP, Boot::MassStorage, 3410, Download::None, Firmware::MassStorage,
                 "USB\\Vid_066F&Pid_3410&Rev_0100&MI_01", "KvMscDrv", "VOLA440r0", 0x066F3410, 1});
    return v;
}

std::string CaseName(const testing::TestParamInfo<BindingCase>& info) {
    // The entries must stand in the order of the Boot enumerators, because the enum value is the
    // index.
    const char* const boots[] = {"VendorProtocol", "MassStorage", "BootRom"};
    const char* const downloads[] = {"", "_AfterDcc", "_AfterRecovery"};
    std::string name = std::string("Win") + win32::OsName(info.param.os) + "_" +
                       boots[static_cast<int>(info.param.boot)] +
                       downloads[static_cast<int>(info.param.download)] + "_" + info.param.service + "_" +
                       std::to_string(info.param.chip);
    for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores in test names. The cast is
        // needed because passing a negative char to isalnum is undefined.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, BindingTest, testing::ValuesIn(Cases()), CaseName);

TEST(BindingTest, VendorProtocolPlayerIsServedByKvusbOnEveryFlavour) {
    for (OsFlavour os : {OsFlavour::WinMe, OsFlavour::Win2000, OsFlavour::WinXP}) {
        Machine m(os);
        m.Plug(MakePlayer(Boot::VendorProtocol));
        auto info = m.kernel->Device(m.kernel->FindDevice(kVendor));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->service, "Kvusb") << win32::OsName(os);
        EXPECT_EQ(m.Finish(), "");
    }
}

TEST(BindingTest, MassStorageDiskGoesToTheSystemsStorageDriver) {
    Machine m(OsFlavour::WinXP);
    m.Plug(MakePlayer(Boot::MassStorage));
    // The composite player appears as one device per interface. This is interface 0, the disk,
    // while interface 1 is the one KvMscDrv serves in the table above.
    auto disk = m.kernel->Device(m.kernel->FindDevice("USB\\Vid_066F&Pid_3400&MI_00"));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->service, drivers::usb::kStorageService);
    EXPECT_FALSE(drivers::usb::InstallProductDrivers(*m.kernel, OsFlavour::Win98))
        << "another OS family's list";
    EXPECT_EQ(m.Finish(), "");
}

// ---------------------------------------------------------------- units

TEST(UnitTableTest, TenUnitsThenTheEleventhIsRefusedAndAFreedUnitIsGivenOutAgain) {
    Machine m(OsFlavour::Win98);
    std::vector<std::shared_ptr<player::Player>> players;
    std::vector<int> ports;
    // One more than the table holds: the first ten players get units 0 to 9 and the last one finds
    // no free unit.
    for (int i = 0; i < 11; ++i) {
        players.push_back(MakePlayer(Boot::VendorProtocol));
        ports.push_back(m.Plug(players.back()));
    }
    for (int unit : {0, 5, 9}) {
        EXPECT_NE(m.kernel->LookupDevice("\\Device\\VOLA440u" + std::to_string(unit)), nullptr) << unit;
    }
    EXPECT_EQ(m.kernel->LookupDevice("\\Device\\VOLA440u10"), nullptr);
    int refused = 0;
    for (const auto& d : m.kernel->Devices()) {
        // The refused player still has a device bound to Kvusb. Only its start failed, so it is
        // recognised by its start status and not by a missing device.
        if (d.deviceId == kVendor && d.service == "Kvusb" && d.startStatus == STATUS_INSUFFICIENT_RESOURCES)
            ++refused;
    }
    EXPECT_EQ(refused, 1);

    // Plugged one after another, the players took the units in order.
    m.bus->Unplug(ports[3]);
    m.Settle();
    // The name stays free after the unplug, which also shows that the refused eleventh player does
    // not move into the unit by itself.
    EXPECT_EQ(m.kernel->LookupDevice("\\Device\\VOLA440u3"), nullptr);
    // Unit 3 is the only free one of the ten, so the new player can get no other.
    m.Plug(MakePlayer(Boot::VendorProtocol));
    EXPECT_NE(m.kernel->LookupDevice("\\Device\\VOLA440u3"), nullptr);
    EXPECT_EQ(m.Finish(), "");
}

// ---------------------------------------------------------------- the recovery driver's chip id

TEST(ChipIdTest, FromTheProductIdOnceReadElseFromTheHardwareId) {
    struct Case {
        const char* name;
        bool rootDevice;  // no USB device behind it: the descriptor cannot be read
        uint32_t chip;
        const char* hardwareId;
        ULONG expected;
        // Expected in the spare field of the user data: 1 for a real player, 0 when the device
        // behind the driver could not be read.
        ULONG ready;
    };
    const Case cases[] = {
        {"player 3400", false, 3400, nullptr, 3400, 1},
        {"player 3410", false, 3410, nullptr, 3410, 1},
        {"hardware id 3410", true, 0, "USB\\Vid_066F&Pid_3410&Rev_0000", 3410, 0},
        {"hardware id 3400", true, 0, "USB\\Vid_066F&Pid_3400&Rev_0000", 3400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Windows 98 keeps a device whose start failed, so its device file can still be opened.
        Machine m(OsFlavour::Win98);
        if (c.rootDevice) {
            // The device id contains 34x0, which names neither chip, so the number in the answer
            // can only come from the hardware id given in the list.
            m.kernel->AddRootDevice({"USB\\Vid_066F&Pid_34x0", "0000", {c.hardwareId}, {}, "test"});
        } else {
            m.Plug(MakePlayer(Boot::BootRom, c.chip));
        }
        {
            UserChannel channel("KvMp3RecDevice0");
            ASSERT_TRUE(channel.IsOpen());
            EXPECT_EQ(channel.Word(IOCTL_KV_GET_CHIP_ID), c.expected);
            _USER_DATA u;
            // Filled with a pattern that is neither 0 nor 1, so that each field checked below must
            // have been written by the driver.
            std::memset(&u, 0xAB, sizeof u);
            EXPECT_EQ(channel.Ioctl(IOCTL_KV_GET_USER_DATA, nullptr, 0, &u, sizeof u), 0u);
            EXPECT_EQ(u.lockOut, 0u);
            EXPECT_EQ(u.removalAllowed, 1u);
            EXPECT_EQ(u.spare, c.ready);
        }
        EXPECT_EQ(m.Finish(), "");
    }
}

}  // namespace
}  // namespace drvtest
