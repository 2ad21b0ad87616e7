#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SetupTestWorld.h"
#include "setupapi.h"

namespace {

using setuptest::SetupWorld;
using win32::RegistryRoot;

constexpr char kDiskClass[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";

// Returns an all-zero GUID and records a test failure when the text doesn't parse, since
// EXPECT_TRUE doesn't stop the caller.
GUID Guid(const char* text) {
    GUID g{};
    EXPECT_TRUE(setupapi::GuidFromString(text, &g));
    return g;
}

// A root-enumerated device the PnP manager records and starts (no image: it stays enumerated, but present).
PDEVICE_OBJECT AddDevice(SetupWorld& w, const std::string& id, const std::string& instance,
                         const std::string& classGuid, const std::string& className) {
    // The driver is installed before the device is added, under the same id as the device's first
    // hardware id, so it is already known when the device appears.
    nt::InstalledDriver driver;
    driver.id = id;
    // No image is registered under this name, which is why the device stays enumerated instead of
    // getting a running driver.
    driver.service = "none_" + instance;
    driver.deviceClass = {className, classGuid};
    w.kernel->InstallDriver(driver);
    nt::RootDeviceDescription d;
    d.deviceId = id;
    d.instanceId = instance;
    // Two ids, the exact one first and a generic one after it, so that the hardware id property is
    // a real list.
    d.hardwareIds = {id, id + "&GEN"};
    d.description = "Device " + instance;
    return w.kernel->AddRootDevice(d);
}

// Instance paths of a device list, in its order; checks the list ends with ERROR_NO_MORE_ITEMS.
std::vector<std::string> List(const GUID* guid, const char* enumerator, DWORD flags) {
    // Null for guid or enumerator means no filter on that point; the flags go through unchanged.
    HDEVINFO set = SetupDiGetClassDevsA(guid, enumerator, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    DWORD i = 0;
    // The loop ends on the first FALSE, whatever the reason. The check after it tells a normal end
    // from a failed enumeration.
    for (; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        // Zeroed for each device, so one without a description gives an empty name and not the
        // text of the device before it.
        char desc[64] = {};
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(desc), sizeof desc, nullptr);
        names.push_back(desc);
    }
    // Has to stay ahead of the destroy call, which could replace the last error left by the
    // enumeration.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return names;
}

// Three devices cover the filters: a present disk, a present USB hub and an absent disk. Each list
// below differs from another in one filter or flag, so a wrong result points to the filter at
// fault.
TEST(DeviceListTests, ClassEnumeratorAndPresenceSelectTheDevices) {
    SetupWorld w;
    AddDevice(w, "ROOT\\DISKA", "0000", kDiskClass, "DiskDrive");
    AddDevice(w, "ROOT\\HUB", "0001", kUsbClass, "USB");
    // Presence is judged from the state of the device tree, so the started devices must have
    // settled before the first list is taken.
    w.kernel->WaitForPnpIdle();
    // A disk recorded from an earlier plug-in, not present now.
    std::string gone = "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR\\Disk&Ven_X\\7";
    // The bytes are one id, "X", with its terminator, followed by the terminator that ends the
    // multi-string.
    w.Registry().SetBinary(RegistryRoot::LocalMachine, gone, "HardwareID", std::vector<uint8_t>{'X', 0, 0},
                           REG_MULTI_SZ);
    w.Registry().SetString(RegistryRoot::LocalMachine, gone, "ClassGUID", kDiskClass);
    w.Registry().SetString(RegistryRoot::LocalMachine, gone, "DeviceDesc", "Old disk");

    GUID disk = Guid(kDiskClass);
    EXPECT_EQ(List(&disk, nullptr, DIGCF_PRESENT), (std::vector<std::string>{"Device 0000"}));
    // Same class without DIGCF_PRESENT: the disk known just from its registry key joins the list.
    EXPECT_EQ(List(&disk, nullptr, 0), (std::vector<std::string>{"Device 0000", "Old disk"}));
    EXPECT_EQ(List(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT),
              (std::vector<std::string>{"Device 0000", "Device 0001"}));
    // The key is spelled USBSTOR, so this also checks that the enumerator is compared without
    // regard to case.
    EXPECT_EQ(List(nullptr, "usbstor", DIGCF_ALLCLASSES), (std::vector<std::string>{"Old disk"}));
    // The enumerator is the first part of the instance path, not the class name. The present disk
    // is below ROOT, so asking for USB leaves nothing, and an empty set is still a valid handle.
    EXPECT_TRUE(List(&disk, "USB", DIGCF_PRESENT).empty());

    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Reads one present disk through the two-step size query, then covers single strings, a property
// that isn't there, a wrong structure size and a destroyed set.
TEST(DeviceListTests, PropertiesWithTheSizeAShortBufferNeeds) {
    SetupWorld w;
    AddDevice(w, "ROOT\\DISKA", "0000", kDiskClass, "DiskDrive");
    w.kernel->WaitForPnpIdle();
    GUID disk = Guid(kDiskClass);
    HDEVINFO set = SetupDiGetClassDevsA(&disk, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(setupapi::GuidToString(data.ClassGuid), kDiskClass);

    // "ROOT\DISKA" takes 11 bytes with its terminator and "ROOT\DISKA&GEN" takes 15. The literal's
    // implicit zero ends the list, so sizeof gives 27.
    const char expected[] = "ROOT\\DISKA\0ROOT\\DISKA&GEN\0";  // and the final terminator
    // Eight bytes can't hold even the first id, which forces the failure that reports the size.
    BYTE small[8];
    DWORD type = 0, needed = 0;
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, sizeof expected);
    std::vector<BYTE> ids(needed);
    ASSERT_TRUE(
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, ids.data(), needed, &needed));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(std::memcmp(ids.data(), expected, sizeof expected), 0);

    char text[64];
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DRIVER, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text, nullptr));
    // The driver key is named by the class GUID and a four-digit number; the first disk gets 0000.
    EXPECT_EQ(std::string(text), std::string(kDiskClass) + "\\0000");
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_CLASSGUID, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text, nullptr));
    EXPECT_STREQ(text, kDiskClass);
    // The device was added without a friendly name. A missing property gives ERROR_INVALID_DATA,
    // which a caller can tell from a buffer that is too small.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_FRIENDLYNAME, &type,
                                                   reinterpret_cast<PBYTE>(text), sizeof text, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

    SP_DEVINFO_DATA wrong{};
    wrong.cbSize = 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &wrong));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    SetupDiDestroyDeviceInfoList(set);
    // data still has the correct cbSize here, so the failure can come just from the handle of the
    // destroyed set.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Windows 98 keeps the ids as one comma-separated string; the list gives them as a multi-string.
TEST(DeviceListTests, NineXIdListsBecomeMultiStrings) {
    // The keys are written by hand below "Enum", the Windows 9x root, and no device is started.
    // The set is therefore opened without DIGCF_PRESENT.
    SetupWorld w(win32::OsFlavour::Win98);
    std::string key = "Enum\\SCSI\\VRZ-OLA_VRZ-OLA_440U0_D0_\\PNP0";
    w.Registry().SetString(RegistryRoot::LocalMachine, key, "HardwareID",
                           "VRZ-OLA_VRZ-OLA_440U0_D0_,GenDisk");
    w.Registry().SetString(RegistryRoot::LocalMachine, key, "ClassGUID", kDiskClass);
    GUID disk = Guid(kDiskClass);
    HDEVINFO set = SetupDiGetClassDevsA(&disk, nullptr, nullptr, 0);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    BYTE ids[64];
    DWORD needed = 0;
    ASSERT_TRUE(
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, ids, sizeof ids, &needed));
    // 25 characters and a terminator, 7 and a terminator, then the final zero: 35 bytes. The comma
    // has become a terminator, so the list is one byte longer than the stored string with its own
    // terminator.
    const char expected[] = "VRZ-OLA_VRZ-OLA_440U0_D0_\0GenDisk\0";
    EXPECT_EQ(needed, sizeof expected);
    EXPECT_EQ(std::memcmp(ids, expected, sizeof expected), 0);
    char id[64];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, &needed));
    // The instance id is the path below the Enum root, without "Enum" itself.
    EXPECT_STREQ(id, "SCSI\\VRZ-OLA_VRZ-OLA_440U0_D0_\\PNP0");
    SetupDiDestroyDeviceInfoList(set);
}

// Removes one present and one absent disk through the same call. The Enum key and the class driver
// key must go for both, and the present one must leave the device tree too.
TEST(ClassInstallerTests, RemoveTakesAPresentDeviceAwayAndForgetsItsKeys) {
    SetupWorld w;
    PDEVICE_OBJECT pdo = AddDevice(w, "ROOT\\DISKA", "0000", kDiskClass, "DiskDrive");
    w.kernel->WaitForPnpIdle();
    std::string gone = "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR\\Disk&Ven_X\\7";
    w.Registry().SetBinary(RegistryRoot::LocalMachine, gone, "HardwareID", std::vector<uint8_t>{'X', 0, 0},
                           REG_MULTI_SZ);
    w.Registry().SetString(RegistryRoot::LocalMachine, gone, "ClassGUID", kDiskClass);
    // Links the absent disk to its class key, which is how the removal can find the 0007 key
    // below.
    w.Registry().SetString(RegistryRoot::LocalMachine, gone, "Driver", std::string(kDiskClass) + "\\0007");
    w.Registry().SetString(RegistryRoot::LocalMachine,
                           std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kDiskClass + "\\0007",
                           "DriverDesc", "old");
    // Writing a value makes sure the 0000 key exists, so the check that it is gone can't pass for
    // want of a key.
    w.Registry().SetString(RegistryRoot::LocalMachine,
                           std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kDiskClass + "\\0000",
                           "DriverDesc", "disk");

    GUID disk = Guid(kDiskClass);
    HDEVINFO set = SetupDiGetClassDevsA(&disk, nullptr, nullptr, 0);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // The index goes on rising while devices are removed, so the set has to keep its elements. If
    // a removal shortened it, index 1 would find nothing and the second disk would stay.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data)) << i;
    }
    SetupDiDestroyDeviceInfoList(set);

    // The kernel still answers for the removed device object, with the state Removed.
    EXPECT_EQ(w.kernel->Device(pdo)->state, nt::DeviceState::Removed);
    auto& reg = w.Registry();
    EXPECT_FALSE(reg.Open(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\DISKA\\0000"));
    EXPECT_FALSE(reg.Open(RegistryRoot::LocalMachine, gone));
    EXPECT_FALSE(
        reg.Open(RegistryRoot::LocalMachine,
                 std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kDiskClass + "\\0007"));
    EXPECT_FALSE(
        reg.Open(RegistryRoot::LocalMachine,
                 std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kDiskClass + "\\0000"));
    EXPECT_TRUE(List(&disk, nullptr, 0).empty());
}

// The driver key goes only when the device's "Driver" value names one; a value that names a class branch
// or leaves the class root leaves everything but the device's own Enum key.
TEST(ClassInstallerTests, ADriverValueThatIsNoDriverKeyDeletesNothingElse) {
    const std::string classRoot = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
    const std::string drivers[] = {kUsbClass, std::string(kUsbClass) + "\\", std::string(kUsbClass) + "\\..",
                                   std::string(kUsbClass) + "\\0000\\..", "..\\Services"};
    for (const std::string& driver : drivers) {
        SCOPED_TRACE(driver);
        SetupWorld w;
        auto& reg = w.Registry();
        const std::string device = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_0001\\5&1";
        reg.SetBinary(RegistryRoot::LocalMachine, device, "HardwareID", std::vector<uint8_t>{'X', 0, 0},
                      REG_MULTI_SZ);
        reg.SetString(RegistryRoot::LocalMachine, device, "ClassGUID", kUsbClass);
        reg.SetString(RegistryRoot::LocalMachine, device, "Driver", driver);
        reg.SetString(RegistryRoot::LocalMachine, classRoot + kUsbClass + "\\0000", "DriverDesc", "hub");
        reg.SetString(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Services\\Kept",
                      "Type", "1");
        GUID usb = Guid(kUsbClass);
        HDEVINFO set = SetupDiGetClassDevsA(&usb, nullptr, nullptr, 0);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
        EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data));
        SetupDiDestroyDeviceInfoList(set);
        EXPECT_FALSE(reg.Open(RegistryRoot::LocalMachine, device));
        EXPECT_TRUE(reg.Open(RegistryRoot::LocalMachine, classRoot + kUsbClass + "\\0000"));
        EXPECT_TRUE(
            reg.Open(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Services\\Kept"));
    }
}

TEST(ClassInstallerTests, AStandardUserCannotRemoveDevices) {
    SetupWorld w;
    AddDevice(w, "ROOT\\DISKA", "0000", kDiskClass, "DiskDrive");
    w.kernel->WaitForPnpIdle();
    // Rights are dropped after the device is in place, so just the calls under test run as a
    // standard user.
    w.System().userIsAdmin = false;
    GUID disk = Guid(kDiskClass);
    HDEVINFO set = SetupDiGetClassDevsA(&disk, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetupDiDestroyDeviceInfoList(set);
    // The refusal must leave the device untouched; listing still works without administrator
    // rights.
    EXPECT_EQ(List(&disk, nullptr, DIGCF_PRESENT).size(), 1u);
}

}  // namespace
