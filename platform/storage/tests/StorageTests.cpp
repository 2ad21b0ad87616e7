#include "StorageTestWorld.h"

namespace storagetest {
namespace {

TEST(StorageSmoke, FakeDiskGetsALetter) {
    World w;
    w.fake.data = PartitionedImage(2048, 32, "FIRST");
    w.AddFakeDisk();
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('D' - 'A')));
    EXPECT_EQ(GetDriveTypeA("D:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    HANDLE h = w.OpenVolume('D');
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint8_t> buf(512);
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf.data(), 512, &got, nullptr)) << GetLastError();
    EXPECT_EQ(0, std::memcmp(buf.data(), "FAKEFS", 6));
    CloseHandle(h);
}

TEST(StorageSmoke, PlayerGetsALetter) {
    World w;
    w.PlugPlayer();
    for (auto& d : w.kernel->Devices()) std::printf("%s %s %d\n", d.instancePath.c_str(), d.service.c_str(), (int)d.state);
    auto v = storage::ListVolumes(*w.kernel);
    for (auto& s : v) std::printf("%c %s %s %llu\n", s.letter, s.vendor.c_str(), s.product.c_str(), (unsigned long long)s.bytes);
    std::printf("%s\n", w.system->DebugText().c_str());
    for (auto& l : w.kernel->PnpLog()) if (l.find("USBSTOR") != std::string::npos || l.find("FAKE") != std::string::npos) std::printf("%s\n", l.c_str());
}

}  // namespace
}  // namespace storagetest
