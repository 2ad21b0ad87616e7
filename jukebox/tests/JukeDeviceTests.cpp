/*
 * Drives the plug-in through the jukebox host on a simulated Windows system whose drives are
 * folders of the real disk, so results can be checked with std::filesystem. JukeWorld sets up the
 * drives, plants the drive finders, registers the module and loads it; its helpers then enumerate,
 * list and fetch records for the tests. Enumerating or listing again makes the earlier records
 * stale, so the tests must fetch pointers in the right order. FailingDrive stands in for the plain
 * drive where reads or writes have to break off partway. The finders are shared by the whole
 * process and are therefore restored after use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "InstallParams.h"
#include "JukeDevice.h"
#include "JukeboxHost.h"
#include "PlayerDriveSlots.h"
#include "TestSystem.h"
#include "kvjuke.h"

namespace {

namespace fs = std::filesystem;
using R = CPortDevIF;

// One player at E: (device 1, media 0).
BOOL PlantedFinder(char** drives, BYTE* media, BYTE* devices, int slotCount) {
    // Marks each slot as empty first, because the caller's arrays may hold anything; only slot 0
    // is then overwritten with the planted player.
    for (int i = 0; i < slotCount; ++i) {
        std::strcpy(drives[i], "?:");
        devices[i] = kNoPlayerDevice;
        media[i] = 0;
    }
    std::strcpy(drives[0], "E:");
    devices[0] = 1;
    return TRUE;
}
bool NoRawAccess() { return false; }

// A drive whose files fail to read or write once that many bytes went through a handle: a full player, a
// source that breaks off.
class FailingDrive : public win32::HostFolderDrive {
  public:
    class File : public win32::FileObject {
      public:
        // Keeps a reference to the drive, not a copy of its limits, so the limits are looked up at
        // each call and the drive must outlive its open files.
        File(std::shared_ptr<win32::FileObject> inner, FailingDrive& drive)
            : inner_(std::move(inner)), drive_(drive) {}
        BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* o) override {
            // The test comes before the read, so the call that reaches the limit still succeeds
            // and the next one fails. With a limit of 10240, the first chunk of 10240 bytes is
            // delivered and the second read reports ERROR_CRC.
            if (drive_.failReadsAfter >= 0 && moved_ >= static_cast<uint64_t>(drive_.failReadsAfter)) {
                SetLastError(ERROR_CRC);
                return FALSE;
            }
            BOOL ok = inner_->Read(buffer, length, transferred, o);
            if (ok && transferred) moved_ += *transferred;
            return ok;
        }
        BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* o) override {
            // With a quota of 15000, the first chunk of 10240 passes. The second would reach
            // 20480, so 4760 bytes are written and the call fails. With a quota of 20480, two
            // chunks pass and the third fails with nothing written.
            if (drive_.writeQuota >= 0 && moved_ + length > static_cast<uint64_t>(drive_.writeQuota)) {
                // What still fits is written, as a full disk does.
                DWORD fits = static_cast<DWORD>(drive_.writeQuota - static_cast<int64_t>(moved_));
                DWORD put = 0;
                if (fits) inner_->Write(buffer, fits, &put, o);
                // Counting the partial write brings moved_ up to the quota, so a retry on this
                // handle finds no room left.
                moved_ += put;
                if (transferred) *transferred = put;
                SetLastError(ERROR_DISK_FULL);
                return FALSE;
            }
            BOOL ok = inner_->Write(buffer, length, transferred, o);
            if (ok && transferred) moved_ += *transferred;
            return ok;
        }
        BOOL Flush() override { return inner_->Flush(); }
        BOOL GetSize(uint64_t* size) override { return inner_->GetSize(size); }
        BOOL Seek(int64_t distance, DWORD method, uint64_t* position) override {
            return inner_->Seek(distance, method, position);
        }
        BOOL SetEnd() override { return inner_->SetEnd(); }

      private:
        std::shared_ptr<win32::FileObject> inner_;
        FailingDrive& drive_;
        // Counted per handle, with reads and writes in one sum; a file opened again starts from
        // zero.
        uint64_t moved_ = 0;
    };

    using HostFolderDrive::HostFolderDrive;
    std::shared_ptr<win32::FileObject> Open(const std::string& path, DWORD access, DWORD share,
                                            DWORD disposition, DWORD flags, DWORD* error) override {
        auto inner = HostFolderDrive::Open(path, access, share, disposition, flags, error);
        // A failed open stays null, with the error the base class reported, instead of being
        // wrapped in a File without an inner object.
        return inner ? std::make_shared<File>(inner, *this) : nullptr;
    }
    // A negative value switches the limit off; 0 would make the first read fail.
    int64_t failReadsAfter = -1;
    int64_t writeQuota = -1;
};

constexpr char kInstall[] = "C:\\Program Files\\Vantrel\\VRZ-OLA 440";

// A PC with the player's drive E: (a folder of the host) and the plug-in loaded by the jukebox host.
class JukeWorld {
  public:
    explicit JukeWorld(win32::OsFlavour os = win32::OsFlavour::WinXP, bool planted = true) : t(os) {
        // The finders are process-wide, so each world starts from the common-layer ones, whatever
        // ran before it.
        kvjuke::Finders() = kvjuke::CommonLayerFinders();
        // The same finder is planted in all three places, so the tests get the player at E:
        // whichever of them the enumeration picks.
        if (planted) kvjuke::Finders() = {PlantedFinder, PlantedFinder, PlantedFinder, NoRawAccess};
        c = t.folder / "c";
        e = t.folder / "e";
        fs::create_directories(c);
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(c));
        win32::HostFolderDrive::Options removable;
        removable.driveType = DRIVE_REMOVABLE;
        removable.fileSystem = "FAT";
        t.system.MountDrive('E', std::make_shared<win32::HostFolderDrive>(e, removable));
        win32::RegisterModule(t.system, kvjuke::ModuleImage(kInstall));
        EXPECT_TRUE(host.Load(kvjuke::kModuleFileName));
    }
    ~JukeWorld() {
        // Unloading comes first, while the simulated system and its drives still exist, because
        // ending the device may have to close files and delete a partial copy.
        host.Unload();
        kvjuke::Finders() = kvjuke::CommonLayerFinders();
    }

    CPortDevIF2* Dev() { return host.Device(); }
    // The cast holds because CreateIF, the factory behind the module's exports, makes nothing but
    // JukeDevice objects.
    kvjuke::JukeDevice* Juke() { return static_cast<kvjuke::JukeDevice*>(host.Device()); }
    // Each call enumerates anew, so a device pointer returned by an earlier call is stale
    // afterwards.
    CPortDevIF2::DeviceInfo2* Player() {
        std::vector<CPortDevIF2::DeviceInfo2*> devices;
        EXPECT_EQ(host.Enumerate(&devices), R::PDR_OK);
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : devices[0];
    }
    // Each call rebuilds the tree on the device side. FileInfo pointers kept from an earlier call,
    // the root's included, must not be used after it.
    std::vector<jukebox::ListedItem> List(CPortDevIF2::DeviceInfo2* d,
                                          CPortDevIF::StorageInfo** s = nullptr) {
        CPortDevIF::StorageInfo* storage = nullptr;
        std::vector<jukebox::ListedItem> items;
        EXPECT_EQ(host.List(d, &storage, &items), R::PDR_OK);
        if (s) *s = storage;
        return items;
    }
    CPortDevIF::FileInfo* Root(CPortDevIF2::DeviceInfo2* d) {
        CPortDevIF::StorageInfo* s = nullptr;
        List(d, &s);
        return s ? s->root : nullptr;
    }
    void Write(const fs::path& p, size_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        // Neighbouring bytes differ (3, 10, 17 and so on), so a copy shifted by one byte does not
        // compare equal.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void SetInstallFolder(const char* folder) {
        HKEY key = nullptr;
        // A failing ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, kInstallFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                       static_cast<DWORD>(std::strlen(folder) + 1));
        RegCloseKey(key);
    }

    // Declared first and so destroyed last: the host member goes before the system it runs on.
    win32::testing::TestSystem t;
    fs::path c, e;
    jukebox::JukeboxHost host;
};

TEST(KvJuke, EnumerationNamesThePlayerPerFlavourAndFindsNothingWithoutAPlayer) {
    for (auto [os, name] : std::vector<std::pair<win32::OsFlavour, std::string>>{
             {win32::OsFlavour::WinXP, "VRZ-OLA_440U1_D0"},
             {win32::OsFlavour::Win98, "VRZ-OLA_VRZ-OLA_440U1_D0"}}) {
        JukeWorld w(os);
        auto* d = w.Player();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->name), name);
        EXPECT_EQ(std::string(d->formats), "mp3,wma");
        ASSERT_EQ(d->storageCount, 1);
        EXPECT_EQ(std::string(d->storage->name), "E:");
        EXPECT_EQ(std::string(w.Dev()->GetDeviceName()), "Vantrel VRZ-OLA 440 Mini-MP3-Player");
    }
    // With the common-layer finders and no planted player, the enumeration succeeds with an empty
    // result. count starts at -1 so that the 0 has to come from the call.
    JukeWorld bare(win32::OsFlavour::WinXP, false);
    int count = -1;
    CPortDevIF2::DeviceInfo2* list = nullptr;
    EXPECT_EQ(bare.Dev()->EnumerateDevices(&count, &list), R::PDR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
}

TEST(KvJuke, ListingKeepsMp3FilesOfAnyCaseAndStopsBeforeFoldersAtDepthThree) {
    JukeWorld w;
    // "mp3" has no dot and "c.mp3x" only begins like the extension, so both are left out. Items
    // directly in the root have depth 1, which puts x.mp3 at depth 3, where files are kept. The
    // folder "three" would also be at depth 3 and is dropped together with deep.mp3.
    for (const char* f : {"a.MP3", "b.mp3", "c.mp3x", "d.wav", "noext", "mp3", "one/two/x.mp3",
                          "one/two/three/deep.mp3", "one/y.Mp3"})
        w.Write(w.e / f, 10);
    auto items = w.List(w.Player());
    std::map<std::string, int> depth;
    for (auto& i : items) depth[i.name] = i.depth;
    EXPECT_EQ(depth, (std::map<std::string, int>{
                         {"a.MP3", 1}, {"b.mp3", 1}, {"one", 1}, {"two", 2}, {"x.mp3", 3}, {"y.Mp3", 2}}));
}

TEST(KvJuke, ACopyArrivesWholeInChunksAndAPollAfterTheEndAnswersHundred) {
    JukeWorld w;
    // The size is 30737 bytes. After one, two and three chunks the share is 33.3, 66.6 and 99.9
    // percent, cut to 33, 66 and 99; the last 17 bytes bring 100. The odd tail also covers a final
    // chunk that is not full.
    w.Write(w.c / "song.mp3", 3 * kvjuke::kChunkSize + 17);
    auto* root = w.Root(w.Player());
    std::vector<int> seen;
    EXPECT_EQ(w.host.CopyToDevice(root, "C:\\song.mp3", "Song.mp3", [&](int p) { seen.push_back(p); }),
              R::PDR_OK);
    EXPECT_EQ(seen, (std::vector<int>{33, 66, 99, 100}));
    EXPECT_EQ(JukeWorld::Read(w.e / "Song.mp3"), JukeWorld::Read(w.c / "song.mp3"));
    int percent = 0;
    EXPECT_EQ(w.Dev()->PollTransfer(&percent), R::PDR_OK);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(w.Juke()->State(), kvjuke::kTransferIdle);
    EXPECT_TRUE(w.Dev()->CancelTransfer());  // nothing to cancel
}

TEST(KvJuke, CopiesThatCannotStartAreRefusedWithoutTouchingAnyFile) {
    JukeWorld w;
    w.Write(w.c / "empty.mp3", 0);
    w.Write(w.e / "keep.mp3", 5000);
    auto* root = w.Root(w.Player());
    struct Case {
        const char* source;
        const char* name;
        R::Result result;
    };
    // Longer than MAX_PATH (260), so no destination path can be formed. It is a named string
    // because the table keeps only the pointer from c_str().
    const std::string tooLong(300, 'a');
    // The E: rows with a keep.mp3 name give source and destination as the same file, differing in
    // case or slash direction. Opening such a destination for writing could empty the source,
    // hence the size check after the loop. The other E: rows have names that leave the folder, are
    // null or are too long.
    for (const Case& k :
         std::vector<Case>{{"C:\\empty.mp3", "e.mp3", R::PDR_NOSOURCE},
                           {"C:\\missing.mp3", "m.mp3", R::PDR_NOSOURCE},
                           {nullptr, "n.mp3", R::PDR_NOSOURCE},
                           {"E:\\keep.mp3", "KEEP.MP3", R::PDR_NORESOURCE},
                           {"e:/keep.mp3", "keep.mp3", R::PDR_NORESOURCE},
                           {"E:\\keep.mp3", "..\\x.mp3", R::PDR_NORESOURCE},
                           {"E:\\keep.mp3", nullptr, R::PDR_NORESOURCE},
                           {"E:\\keep.mp3", tooLong.c_str(), R::PDR_NORESOURCE}}) {
        EXPECT_EQ(w.Dev()->BeginCopyToDevice(root, k.source, k.name), k.result)
            << (k.source ? k.source : "null");
        EXPECT_EQ(w.Juke()->State(), kvjuke::kTransferIdle);
    }
    EXPECT_EQ(fs::file_size(w.e / "keep.mp3"), 5000u);
    EXPECT_FALSE(fs::exists(w.e / "e.mp3"));
    EXPECT_EQ(w.Dev()->BeginCopyToDevice(nullptr, "E:\\keep.mp3", "a.mp3"), R::PDR_BADRECORD);
}

TEST(KvJuke, OneCopyAtATimeAndNothingHalfWrittenWhenTheCopyIsCutShort) {
    JukeWorld w;
    w.Write(w.c / "song.mp3", 5 * kvjuke::kChunkSize);
    w.SetInstallFolder(kInstall);
    auto* d = w.Player();
    auto* root = w.Root(d);
    int percent = 0;
    ASSERT_EQ(w.Dev()->BeginCopyToDevice(root, "C:\\song.mp3", "a.mp3"), R::PDR_OK);
    EXPECT_EQ(w.Dev()->PollTransfer(&percent), R::PDR_OK);
    EXPECT_EQ(w.Dev()->BeginCopyToDevice(root, "C:\\song.mp3", "b.mp3"), R::PDR_BUSY);
    // Once the copy is over, this format would answer PDR_NORESOURCE, since no formatter program
    // exists here. PDR_BUSY shows that the running copy is looked at first.
    EXPECT_EQ(w.Dev()->FormatDevice(d), R::PDR_BUSY);
    EXPECT_FALSE(fs::exists(w.e / "b.mp3"));

    // A cancel removes the partial file, and the next copy is not cancelled by it.
    EXPECT_FALSE(w.Dev()->CancelTransfer());
    EXPECT_EQ(w.Dev()->PollTransfer(&percent), R::PDR_OK);
    EXPECT_EQ(percent, 100);
    EXPECT_FALSE(fs::exists(w.e / "a.mp3"));
    ASSERT_EQ(w.Dev()->BeginCopyToDevice(root, "C:\\song.mp3", "a.mp3"), R::PDR_OK);
    // This time the cancel arrives before the first poll. The copy still counts as running until a
    // poll has ended it, so the next start is refused.
    EXPECT_FALSE(w.Dev()->CancelTransfer());
    ASSERT_EQ(w.Dev()->BeginCopyToDevice(root, "C:\\song.mp3", "c.mp3"), R::PDR_BUSY);
    EXPECT_EQ(w.Dev()->PollTransfer(&percent), R::PDR_OK);  // the cancel
    EXPECT_EQ(w.host.CopyToDevice(root, "C:\\song.mp3", "c.mp3"), R::PDR_OK);
    EXPECT_EQ(fs::file_size(w.e / "c.mp3"), 5 * kvjuke::kChunkSize);

    // The host going away in the middle of a copy.
    ASSERT_EQ(w.Dev()->BeginCopyToDevice(root, "C:\\song.mp3", "d.mp3"), R::PDR_OK);
    EXPECT_EQ(w.Dev()->PollTransfer(&percent), R::PDR_OK);
    // Unloading destroys the device in mid-copy, after one of five chunks, so its destructor has
    // to clean up what no further poll will.
    w.host.Unload();
    EXPECT_FALSE(fs::exists(w.e / "d.mp3"));
    // Every handle was closed: the files can be opened exclusively again.
    HANDLE h =
        CreateFileA("C:\\song.mp3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(KvJuke, ACopyThatCannotReadOrWriteFailsAndLeavesNoPartialFile) {
    struct Case {
        const char* what;
        int64_t failReadsAfter, writeQuota;
    };
    // The source has 40000 bytes, three full chunks and one of 9280. The first case fails inside
    // the second chunk, the second exactly between the second and third, and the last on the
    // second read.
    for (const Case& k : std::vector<Case>{{"player full", -1, 15000},
                                           {"player full at a chunk's end", -1, 20480},
                                           {"source breaks off", 10240, -1}}) {
        // Set up by hand instead of through JukeWorld, because both drives must be FailingDrive
        // objects with limits chosen per case.
        win32::testing::TestSystem t;
        auto c = std::make_shared<FailingDrive>(t.folder / "c");
        auto e = std::make_shared<FailingDrive>(t.folder / "e");
        c->failReadsAfter = k.failReadsAfter;
        e->writeQuota = k.writeQuota;
        t.system.MountDrive('C', c);
        t.system.MountDrive('E', e);
        kvjuke::Finders() = {PlantedFinder, PlantedFinder, PlantedFinder, NoRawAccess};
        win32::RegisterModule(t.system, kvjuke::ModuleImage(kInstall));
        {
            // The inner scope closes the stream, so the data is on disk before the copy opens the
            // file.
            std::ofstream out(t.folder / "c" / "song.mp3", std::ios::binary);
            out << std::string(40000, 's');
        }
        jukebox::JukeboxHost host;
        ASSERT_TRUE(host.Load(kvjuke::kModuleFileName));
        int count = 0;
        CPortDevIF2::DeviceInfo2* list = nullptr;
        ASSERT_EQ(host.Device()->EnumerateDevices(&count, &list), R::PDR_OK);
        ASSERT_EQ(count, 1);
        int n = 0;
        CPortDevIF::StorageInfo* s = nullptr;
        ASSERT_EQ(host.Device()->GetStorage(list, &n, &s), R::PDR_OK);
        std::vector<int> seen;
        EXPECT_EQ(host.CopyToDevice(s->root, "C:\\song.mp3", "song.mp3", [&](int p) { seen.push_back(p); }),
                  R::PDR_FILEERROR)
            << k.what;
        // A failed copy also reports 100. The figure says only that polling can stop; success or
        // failure is read from the result.
        EXPECT_EQ(seen.back(), 100) << k.what;  // the host's loop ends
        EXPECT_FALSE(fs::exists(t.folder / "e" / "song.mp3")) << k.what;
        EXPECT_EQ(static_cast<kvjuke::JukeDevice*>(host.Device())->State(), kvjuke::kTransferIdle) << k.what;
        host.Unload();
        kvjuke::Finders() = kvjuke::CommonLayerFinders();
    }
}

TEST(KvJuke, ProgressOfALargeCopyNeverWrapsPast32Bits) {
    JukeWorld w;
    {
        std::ofstream(w.c / "big.mp3").put('x');
        // Stretching a one-byte file gives it the size without writing 50 MiB by hand.
        fs::resize_file(w.c / "big.mp3", 50u << 20);
    }
    auto* root = w.Root(w.Player());
    int last = -1, polls = 0;
    bool monotonic = true;
    EXPECT_EQ(w.host.CopyToDevice(root, "C:\\big.mp3", "big.mp3",
                                  [&](int p) {
                                      // If copied times 100 were held in 32 bits, it would wrap
                                      // after 42949672 bytes, near 82 percent, and the figure
                                      // would drop back towards 0. This comparison would catch
                                      // that.
                                      if (p < last) monotonic = false;
                                      if (p < 100 && p > 99) monotonic = false;
                                      last = p;
                                      ++polls;
                                  }),
              R::PDR_OK);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last, 100);
    // 50 MiB is 5120 chunks of 10240 bytes, one per poll.
    EXPECT_GT(polls, 5000);
    EXPECT_EQ(fs::file_size(w.e / "big.mp3"), 50u << 20);
}

TEST(KvJuke, DeleteRemovesTreesButRefusesTheRootAndRecordsOfAnEarlierListing) {
    JukeWorld w;
    w.Write(w.e / "album/one.mp3", 10);
    w.Write(w.e / "album/two.mp3", 10);
    w.Write(w.e / "loose.mp3", 10);
    auto* d = w.Player();
    CPortDevIF::StorageInfo* s = nullptr;
    auto items = w.List(d, &s);
    // The root's record is current, but it stands for the whole drive, so it is refused like an
    // unknown one.
    EXPECT_EQ(w.Dev()->DeleteItem(s->root), R::PDR_BADRECORD);
    EXPECT_EQ(w.Dev()->DeleteItem(nullptr), R::PDR_BADRECORD);
    CPortDevIF::FileInfo* loose = nullptr;
    CPortDevIF::FileInfo* album = nullptr;
    for (auto& i : items) {
        if (i.name == "loose.mp3") loose = i.record;
        if (i.name == "album") album = i.record;
    }
    ASSERT_TRUE(loose && album);
    w.List(d);  // the tree is rebuilt: the records held from before are stale
    EXPECT_EQ(w.Dev()->DeleteItem(loose), R::PDR_BADRECORD);
    EXPECT_EQ(w.Dev()->CreateFolder(album, "x"), R::PDR_BADRECORD);
    EXPECT_TRUE(fs::exists(w.e / "loose.mp3"));
    // A fresh listing supplies a current record for the same folder, and the delete that was
    // refused with the old one can go ahead.
    for (auto& i : w.List(d)) {
        if (i.name == "album") album = i.record;
    }
    EXPECT_EQ(w.Dev()->DeleteItem(album), R::PDR_OK);
    EXPECT_FALSE(fs::exists(w.e / "album"));
    EXPECT_TRUE(fs::exists(w.e / "loose.mp3"));
    // Records of the device list before a new enumeration are refused too.
    w.Player();
    int count = 0;
    CPortDevIF::StorageInfo* old = nullptr;
    EXPECT_EQ(w.Dev()->GetStorage(d, &count, &old), R::PDR_BADRECORD);
}

TEST(KvJuke, CreateFolderMakesItUnderTheFolderAndRefusesNamesThatLeaveIt) {
    JukeWorld w;
    auto* d = w.Player();
    auto* root = w.Root(d);
    EXPECT_EQ(w.Dev()->CreateFolder(root, "Rock"), R::PDR_OK);
    EXPECT_TRUE(fs::is_directory(w.e / "Rock"));
    // The new folder appears under the root record at once, without a new listing, so root itself
    // stays usable.
    ASSERT_NE(root->firstChild, nullptr);
    EXPECT_STREQ(root->firstChild->name, "Rock");
    EXPECT_EQ(w.Dev()->CreateFolder(root, "Rock"), R::PDR_FILEERROR);
    // An empty name, the parent folder, a path separator and a drive colon: none of them names a
    // single new folder directly below the given one.
    for (const char* bad : {"", "..", "a\\b", "C:x"})
        EXPECT_EQ(w.Dev()->CreateFolder(root, bad), R::PDR_FILEERROR);
    EXPECT_EQ(w.Dev()->CreateFolder(root, nullptr), R::PDR_FILEERROR);
}

TEST(KvJuke, MakeFileNamePadsCutsAndKeepsOnlyCharactersANameCanHold) {
    JukeWorld w;
    struct Case {
        const char *t2, *t3, *t4, *expected;
    };
    // The fields come out in the order text4, text2, text3, and text1 does not appear. Each is
    // padded or cut to 16 characters, with a space between fields, so the 19-character title loses
    // "XYZ". A character that a file name cannot hold becomes one underscore, which keeps the
    // columns aligned; null counts as empty.
    for (const Case& k : std::vector<Case>{
             {"Title", "Album", "Artist", "Artist           Title            Album           .mp3"},
             {nullptr, nullptr, nullptr, "                                                  .mp3"},
             {"A/B:C", "x*?\"<>|", "AC\\DC\t", "AC_DC_           A_B_C            x______         .mp3"},
             {"0123456789abcdefXYZ", "", "", "                 0123456789abcdef                 .mp3"}}) {
        const char* name = nullptr;
        EXPECT_EQ(w.Dev()->MakeFileName("ignored", k.t2, k.t3, k.t4, &name), R::PDR_OK);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, k.expected);
    }
}

TEST(KvJuke, FormatStartsTheQuotedFormatterWithTheDriveAndWaitsForIt) {
    JukeWorld w;
    auto* d = w.Player();
    EXPECT_EQ(w.Dev()->FormatDevice(d), R::PDR_NORESOURCE);  // no install folder
    w.SetInstallFolder("");
    EXPECT_EQ(w.Dev()->FormatDevice(d), R::PDR_NORESOURCE);
    w.SetInstallFolder(kInstall);
    EXPECT_EQ(w.Dev()->FormatDevice(d), R::PDR_NORESOURCE);  // the formatter is not there
    fs::create_directories(w.c / "Program Files" / "Vantrel" / "VRZ-OLA 440");
    // The file must exist on the drive as well as being registered below, since the call just
    // before was refused for lack of it.
    std::ofstream(w.c / "Program Files" / "Vantrel" / "VRZ-OLA 440" / "KvMp3Format.exe") << "MZ";
    std::vector<std::string> started;
    bool ended = false;
    w.t.system.RegisterProgram("KvMp3Format.exe", [&](const std::string& arguments) -> DWORD {
        // The bar separates the command line from the arguments; it cannot occur in a Windows
        // path, so the check below can cut at the first one.
        started.push_back(std::string(GetCommandLineA()) + "|" + arguments);
        // If FormatDevice returned without waiting for the program, ended would still be false
        // when it is checked.
        Sleep(5000);
        ended = true;
        return 0;
    });
    EXPECT_EQ(w.Dev()->FormatDevice(d), R::PDR_OK);
    EXPECT_TRUE(ended);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].substr(0, started[0].find('|')),
              "\"C:\\Program Files\\Vantrel\\VRZ-OLA 440\\kvmp3format.exe\" E:");
    EXPECT_EQ(w.Dev()->FormatDevice(nullptr), R::PDR_BADRECORD);
}

}  // namespace
