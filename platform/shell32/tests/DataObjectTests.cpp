/*
 * Checks the shell's data transfer: reading CF_HDROP blocks, the data object that offers them,
 * ownership of storage media, global memory, and recorded change notifications. MakeDrop builds
 * blocks byte by byte so that malformed ones can be tried as well. The data object tests follow a
 * block from GetData through DragQueryFileA to ReleaseStgMedium, and compare the number of live
 * blocks before and after. Blocks made directly with GlobalAlloc are freed by the test itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ShellHost.h"
#include "TestSystem.h"
#include "shlobj.h"

namespace {

using win32::testing::TestSystem;

// A CF_HDROP block laid out by hand: header, then the raw path bytes as given.
HGLOBAL MakeDrop(DWORD pFiles, const std::string& list, BOOL wide = FALSE) {
    // The block ends exactly where the list does, so a list without its final terminator has
    // nothing of its own after it.
    HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size());
    auto* base = static_cast<BYTE*>(GlobalLock(h));
    DROPFILES header{};
    header.pFiles = pFiles;
    header.fWide = wide;
    std::memcpy(base, &header, sizeof header);
    // The size comes from the string object, because the list contains zero bytes at which a C
    // string function would stop.
    std::memcpy(base + sizeof header, list.data(), list.size());
    GlobalUnlock(h);
    return h;
}

TEST(DragQueryFile, CountsLengthsAndCutsToTheBuffer) {
    // The explicit length keeps the embedded zeros. The paths take 4 and 14 bytes with their
    // terminators, the list's end is byte 19, and the literal's own terminator is byte 20.
    HGLOBAL h = MakeDrop(sizeof(DROPFILES), std::string("E:\\\0C:\\docs\\a.txt\0\0", 20));
    EXPECT_EQ(DragQueryFileA(h, 0xFFFFFFFF, nullptr, 0), 2u);
    EXPECT_EQ(DragQueryFileA(h, 1, nullptr, 0), 13u);
    char buffer[64];
    EXPECT_EQ(DragQueryFileA(h, 0, buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "E:\\");
    // Room for 5 leaves 4 characters and the terminator, and the return value counts what was
    // copied, not the full 13.
    EXPECT_EQ(DragQueryFileA(h, 1, buffer, 5), 4u);
    EXPECT_STREQ(buffer, "C:\\d");
    EXPECT_EQ(DragQueryFileA(h, 2, buffer, sizeof buffer), 0u);
    GlobalFree(h);
}

TEST(DragQueryFile, NeverReadsOutsideTheBlock) {
    struct Case {
        const char* what;
        DWORD pFiles;
        std::string list;
        UINT count;
    };
    // The first two blocks are 25 bytes long, so offset 4096 lies outside and offset 4 lies within
    // the 20-byte header; both count as no paths. In the third, length 5 cuts the list after the
    // F, and that unfinished path still counts, giving 2.
    const Case cases[] = {
        {"offset past the end", 4096, std::string("E:\\\0\0", 5), 0},
        {"offset inside the header", 4, std::string("E:\\\0\0", 5), 0},
        {"list without its final terminator", sizeof(DROPFILES), std::string("E:\\\0F:", 5), 2},
        {"empty list", sizeof(DROPFILES), std::string("\0", 1), 0},
    };
    for (const auto& c : cases) {
        HGLOBAL h = MakeDrop(c.pFiles, c.list);
        EXPECT_EQ(DragQueryFileA(h, 0xFFFFFFFF, nullptr, 0), c.count) << c.what;
        GlobalFree(h);
    }
    // Ten bytes are five little-endian WCHARs: three for the path, its terminator and the end of
    // the list. The ANSI call must return the path as 3 narrow characters.
    HGLOBAL wide = MakeDrop(sizeof(DROPFILES), std::string("E\0:\0\\\0\0\0\0\0", 10), TRUE);
    char buffer[8];
    EXPECT_EQ(DragQueryFileA(wide, 0, buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "E:\\");
    GlobalFree(wide);
}

TEST(DataObject, OffersOnlyTheFileDropInGlobalMemoryAndReleasesIt) {
    // The count covers the whole host, so only the difference from this starting value means
    // something.
    size_t before = shell32::LiveGlobalBlocks();
    IDataObject* data = shell32::CreateHDropDataObject({"E:\\"});
    struct Case {
        FORMATETC f;
        HRESULT expected;
    };
    // Each refused request differs from the first in one field, which ties each error code to that
    // field. The second shows that one acceptable medium among several is enough.
    const Case cases[] = {
        {{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, S_OK},
        {{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_ISTREAM}, S_OK},
        {{CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
        {{CF_HDROP, nullptr, DVASPECT_ICON, -1, TYMED_HGLOBAL}, DV_E_DVASPECT},
        {{CF_HDROP, nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL}, DV_E_LINDEX},
        {{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_TYMED},
    };
    for (const auto& c : cases) {
        // GetData takes a pointer to non-const, so it gets a copy of the const case.
        FORMATETC f = c.f;
        STGMEDIUM medium{};
        EXPECT_EQ(data->GetData(&f, &medium), c.expected)
            << f.cfFormat << " " << f.dwAspect << " " << f.lindex;
        if (c.expected == S_OK) {
            // The answer names the single medium used, even where the request allowed two.
            EXPECT_EQ(medium.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
            char path[8];
            EXPECT_EQ(DragQueryFileA(medium.hGlobal, 0, path, sizeof path), 3u);
            ReleaseStgMedium(&medium);
            EXPECT_EQ(medium.tymed, static_cast<DWORD>(TYMED_NULL));
        }
    }
    // Compared while the object is still alive, so the object itself must not hold on to a block
    // between calls.
    EXPECT_EQ(shell32::LiveGlobalBlocks(), before);
    EXPECT_EQ(data->Release(), 0u);
}

TEST(DataObject, AMediumWithAnOwnerIsReleasedThroughTheOwner) {
    IDataObject* owner = shell32::CreateHDropDataObject({});
    // This reference belongs to the medium. ReleaseStgMedium gives it up, which leaves one for the
    // final Release to bring to 0.
    owner->AddRef();
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, 16);
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    medium.pUnkForRelease = owner;
    ReleaseStgMedium(&medium);
    EXPECT_NE(GlobalSize(h), 0u);  // the owner's to free
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(owner->Release(), 0u);
}

TEST(GlobalMemory, MoveableBlocksCountLocksAndFixedOnesAreTheirAddress) {
    HGLOBAL m = GlobalAlloc(GHND, 10);
    ASSERT_NE(m, nullptr);
    auto* p = static_cast<BYTE*>(GlobalLock(m));
    EXPECT_EQ(p[9], 0);
    // The second lock returns the same address and raises the count to 2, so the first unlock
    // below is TRUE and the second FALSE.
    EXPECT_EQ(GlobalLock(m), p);
    EXPECT_TRUE(GlobalUnlock(m));
    // An arbitrary earlier error, so that NO_ERROR below must have been set by GlobalUnlock.
    SetLastError(1234);
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), NO_ERROR);  // unlocked for good, not a failure
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    EXPECT_EQ(GlobalFree(m), nullptr);
    // The block is already gone, so the handle comes back as the sign of failure.
    EXPECT_EQ(GlobalFree(m), m);

    HGLOBAL f = GlobalAlloc(GPTR, 4);
    EXPECT_EQ(GlobalLock(f), static_cast<void*>(f));
    EXPECT_EQ(GlobalSize(f), 4u);
    GlobalFree(f);
}

TEST(ChangeNotify, RecordsPathsOfEitherWidthPerMachine) {
    TestSystem t;
    shell32::ClearChangeNotifications(t.system);
    // The flush bit is outside SHCNF_TYPE, so it must not disturb how the item is read, yet it
    // stays in the recorded flags.
    SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHA | SHCNF_FLUSH, "E:\\", nullptr);
    const WCHAR wide[] = u"F:\\";
    SHChangeNotify(SHCNE_FREESPACE, SHCNF_PATHW, wide, nullptr);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    auto seen = shell32::ChangeNotifications(t.system);
    // Stops the test here on a wrong count, since the lines below index the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].eventId, SHCNE_MEDIAREMOVED);
    EXPECT_EQ(seen[0].flags, static_cast<UINT>(SHCNF_PATHA | SHCNF_FLUSH));
    EXPECT_EQ(seen[0].item1, "E:\\");
    EXPECT_EQ(seen[1].item1, "F:\\");
    EXPECT_EQ(seen[2].eventId, SHCNE_ASSOCCHANGED);
    EXPECT_EQ(seen[0].processId, GetCurrentProcessId());
}

}  // namespace
