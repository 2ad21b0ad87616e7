// Commands on the wire: packet bytes as the player expects them, data phases and replies.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "Commands.h"
#include "ScriptedPlayer.h"

namespace kvmp3::testing {
namespace {

// Opens the driver with DEVICE_STATUS_UNAVAILABLE, which leaves the version to be set by hand
// through Reset. The sample page has 512 data bytes and 16 spare bytes, the latter running from
// 0xB0 to 0xBF so that a moved spare byte shows.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        player = bench.Plug("VOLA440r0");
        ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
        for (std::size_t i = 0; i < kPageDataSize; ++i) page[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < kSpareSize; ++i)
            page[kPageDataSize + i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    LibraryState& State() { return bench.State(); }
    // Sets the version that decides the direction byte and drops recorded traffic and unused
    // answers, so that index 0 belongs to the next command. It leaves writeCompletions alone: an
    // entry queued there but not used would remain.
    void Reset(DWORD dccVersion) {
        State().dccVersion = dccVersion;
        player->writes.clear();
        player->reads.clear();
        player->answers.clear();
    }

    Bench bench;
    std::shared_ptr<ScriptedPlayer> player;
    std::array<std::uint8_t, kStoredPageSize> page{};
};

TEST_F(Commands, FlashPacketsOnTheWire) {
    std::vector<std::uint8_t> pages(32 * kStoredPageSize, 0x5A);
    // Three stored pages are 1584 bytes, or 24.75 units of 64, so the length rounds up to 25
    // units, 1600 bytes.
    std::vector<std::uint8_t> readBuffer(PagesReadLength(3));
    std::array<std::uint8_t, kBlockFlagsReplyLength> flags{};
    struct Case {
        const char* name;
        DWORD dccVersion;
        // The call is stored, not run, while the table is built, because it needs the version and
        // the answer that the loop sets up for its row.
        std::function<bool()> op;
        Bytes packet;
        std::optional<std::size_t> dataPhase;  // bytes written after the packet
        // Short replies are read as one full unit of 64 bytes; block flags take 256 records of 6
        // bytes, 1536 in all.
        std::optional<DWORD> readLength;       // what the driver is asked for
    };
    // Page numbers go out doubled: 0x1234 becomes 68 24, and block 5 of 32 pages starts at page
    // 160, sent as 0x140. The bytes 10 02 are the stored page size, 528. Multi-page commands also
    // carry their length in 64-byte units: 32 pages make 16896 bytes or 264 units, sent as 08 01.
    // For block flags, block 256 with 32 pages a block gives address 0x4000 and a step of 0x40
    // between blocks; with 16 pages both halve.
    const Case cases[] = {
        {"write page",
         0x101,
         [&] { return WriteStoredPage(State(), 5, 3, 0x1234, page); },
         {0x00, 0x01, 0x40, 0x00, 0x68, 0x24, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x03, 0x00, 0x00},
         528,
         {}},
        {"write page, protocol 0x100",
         0x100,
         [&] { return WriteStoredPage(State(), 5, 3, 0x1234, page); },
         {0x00, 0x01, 0x00, 0x00, 0x68, 0x24, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x03, 0x00, 0x00},
         528,
         {}},
        {"spare-only write",
         0x101,
         [&] { return WriteSpareOnly(State(), 5, 0, 7, 0x1234); },
         {0x00, 0x01, 0x40, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00},
         528,
         {}},
        {"write 32 pages",
         0x101,
         [&] { return WritePages(State(), 1, 0x20, 32, pages); },
         {0x01, 0x01, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02,
          0x00, 0x20, 0x00, 0x00, 0x08, 0x01, 0x00, 0x01, 0x00, 0x00},
         16896,
         {}},
        {"read 3 pages asks for 25 units",
         0x101,
         [&] { return ReadPages(State(), 0, 2, 3, readBuffer); },
         {0x03, 0x01, 0x80, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02,
          0x00, 0x03, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00},
         {},
         1600},
        {"read 3 pages, protocol 0x100",
         0x100,
         [&] { return ReadPages(State(), 0, 2, 3, readBuffer); },
         {0x03, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02,
          0x00, 0x03, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00},
         {},
         1600},
        {"erase block",
         0x101,
         [&] { return EraseBlock(State(), 2, 5, 32).has_value(); },
         {0x04, 0x01, 0x40, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x02, 0x00, 0x00},
         {},
         64},
        {"flash information",
         0x101,
         [&] { return ReadFlashInformation(State(), 0).has_value(); },
         {0x06, 0x01, 0x80, 0x00, 0x00, 0x00},
         {},
         64},
        {"flash information, protocol 0x100",
         0x100,
         [&] { return ReadFlashInformation(State(), 1).has_value(); },
         {0x06, 0x01, 0x00, 0x01, 0x00, 0x00},
         {},
         64},
        {"block flags",
         0x101,
         [&] { return ReadBlockFlags(State(), 1, 256, 32, flags); },
         {0x0C, 0x01, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
          0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x01, 0x00, 0x00},
         {},
         1536},
        {"block flags, 16 pages a block, protocol 0x100",
         0x100,
         [&] { return ReadBlockFlags(State(), 0, 256, 16, flags); },
         {0x0C, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
          0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00},
         {},
         1536},
        {"power status",
         0x101,
         [&] { return ReadPowerStatus(State()).has_value(); },
         {0x0A, 0x00, 0x00},
         {},
         64},
        {"device information",
         0x101,
         [&] { return ReadDeviceInformation(State()).has_value(); },
         {0x03, 0x00, 0x00},
         {},
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.dccVersion);
        // The answer has the full length asked for, so that the command can succeed; zeros will
        // do, as the decoded content is not examined here.
        if (c.readLength) player->answers.push_back({Bytes(*c.readLength, 0)});
        EXPECT_TRUE(c.op());
        ASSERT_GE(player->writes.size(), 1u);
        EXPECT_EQ(player->writes[0], c.packet);
        ASSERT_EQ(player->writes.size(), c.dataPhase ? 2u : 1u);
        if (c.dataPhase) {
            EXPECT_EQ(player->writes[1].size(), *c.dataPhase);
        }
        ASSERT_EQ(player->reads.size(), c.readLength ? 1u : 0u);
        if (c.readLength) {
            EXPECT_EQ(player->reads[0].length, *c.readLength);
        }
    }
}

TEST_F(Commands, SpareOnlyWriteCarriesTheMarksAndTheValue) {
    Reset(0x101);
    EXPECT_TRUE(WriteSpareOnly(State(), 5, 0, 7, 0x1234));
    // The data area stays 0xFF, which leaves erased flash bits as they are. In the spare area only
    // bytes 4 and 5, the marks, and 6 and 7, the value in little-endian order, differ.
    Bytes expected(kStoredPageSize, 0xFF);
    expected[516] = 0x00;
    expected[517] = 0x00;
    expected[518] = 0x34;
    expected[519] = 0x12;
    ASSERT_EQ(player->writes.size(), 2u);
    EXPECT_EQ(player->writes[1], expected);

    Reset(0x101);
    EXPECT_TRUE(WriteSpareOnly(State(), 2, 0, 7, 0x1234));  // small pages: nothing to do
    // A true result therefore does not mean that anything was sent.
    EXPECT_TRUE(player->writes.empty());
}

TEST_F(Commands, SmallPageMediaWriteASectorAsTwoDevicePages) {
    Reset(0x101);
    // Sector 3 becomes device pages 6 and 7, each with its own packet and data, which makes four
    // writes. The page size in these packets is 264, sent as 08 01, instead of 528.
    EXPECT_TRUE(WriteStoredPage(State(), 1, 0, 3, page));
    ASSERT_EQ(player->writes.size(), 4u);
    EXPECT_EQ(player->writes[0], (Bytes{0x00, 0x01, 0x40, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01,
                                        0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(player->writes[2], (Bytes{0x00, 0x01, 0x40, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01,
                                        0x00, 0x00, 0x00, 0x00}));
    // Each device page takes 256 data bytes and 8 spare bytes, so the spare area is split between
    // them instead of following the second half whole.
    Bytes first(page.begin(), page.begin() + 256);
    first.insert(first.end(), page.begin() + 512, page.begin() + 520);
    Bytes second(page.begin() + 256, page.begin() + 512);
    second.insert(second.end(), page.begin() + 520, page.end());
    EXPECT_EQ(player->writes[1], first);
    EXPECT_EQ(player->writes[3], second);
}

TEST_F(Commands, AFailedTransferEndsTheCommand) {
    std::vector<std::uint8_t> pages(kStoredPageSize);
    Reset(0x101);
    player->writeCompletions.push_back({.error = ERROR_GEN_FAILURE});
    EXPECT_FALSE(WritePages(State(), 0, 0, 1, pages));
    EXPECT_EQ(player->writes.size(), 1u);  // no data phase after a failed packet

    Reset(0x101);
    player->writeCompletions.push_back({.error = ERROR_GEN_FAILURE});
    EXPECT_FALSE(WriteStoredPage(State(), 1, 0, 0, page));
    EXPECT_EQ(player->writes.size(), 1u);  // the second half is not sent either

    Reset(0x101);
    // Only 10 of the 64 bytes asked for arrive, and a short reply counts as a failure instead of
    // being decoded in part.
    player->answers.push_back({Bytes{}, {.transferred = 10}});
    EXPECT_FALSE(EraseBlock(State(), 0, 1, 32).has_value());

    Reset(0x101);
    // Two pages need 1056 bytes, rounded up to 1088. With 1087 the call must refuse before it
    // sends a packet, as no reply could be stored.
    std::vector<std::uint8_t> tooSmall(PagesReadLength(2) - 1);
    EXPECT_FALSE(ReadPages(State(), 0, 0, 2, tooSmall));
    EXPECT_TRUE(player->writes.empty());
}

TEST_F(Commands, RepliesReachTheCaller) {
    Reset(0x101);
    player->answers.push_back({Bytes{0x02, 0x00, 0x00, 0x9C, 0x00, 0x00}});
    auto erase = EraseBlock(State(), 0, 1, 32);
    ASSERT_TRUE(erase.has_value());
    EXPECT_EQ(erase->status, 2u);
    EXPECT_EQ(erase->extra, 0x9C);

    player->answers.push_back({Bytes{0x00, 0x00, 0x00, 0x00, 0x18, 0x00}});
    auto info = ReadFlashInformation(State(), 0);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->status, 0u);
    EXPECT_EQ(info->makerCode, 0x00);
    EXPECT_EQ(info->deviceCode, 0x18);

    Bytes flagsReply(kBlockFlagsReplyLength);
    // The mark sits in the last of 256 records, at offset 1530, so the check fails if the tail of
    // the reply is not copied.
    flagsReply[6 * 255] = 0xF8;
    player->answers.push_back({flagsReply});
    std::array<std::uint8_t, kBlockFlagsReplyLength> flags{};
    EXPECT_TRUE(ReadBlockFlags(State(), 0, 0, 32, flags));
    EXPECT_EQ(flags[6 * 255], 0xF8);
}

TEST_F(Commands, PowerStatusStoresTheValueOnlyWhenAnswered) {
    player->powerValue = 0x123456;
    DWORD value = 7;
    EXPECT_EQ(KvMp3GetPowerStatus(&value), ACCESS_DEVICE_OK);
    EXPECT_EQ(value, 0x123456u);
    EXPECT_EQ(player->writes.back(), (Bytes{0x0A, 0x00, 0x00}));

    // This time no reply comes, and the 7 must survive because the caller's variable is written
    // only on success.
    player->answers.push_back({Bytes{}, {.never = true}});
    value = 7;
    EXPECT_EQ(KvMp3GetPowerStatus(&value), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(value, 7u);
}

TEST_F(Commands, ChipIdByCommand) {
    using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* name;
        std::optional<Records> info;            // empty: not answered
        std::optional<std::uint32_t> revision;  // empty: not answered
        DWORD expected;
        std::size_t packets;
    };
    // The revision is asked for only if a type-0 record reports more than 0x100; a type-1 record
    // of 0x101 does not count. Otherwise the result is 3410 after one packet. Once asked, the
    // upper 16 bits of the answer decide, and a missing answer gives 3400, so the two fallbacks
    // differ.
    const Case cases[] = {
        {"protocol 0x100 knows no revision command", Records{{0, 0x100}}, 0x340000, 3410, 1},
        {"no device-protocol record", Records{{1, 0x101}}, 0x340000, 3410, 1},
        {"3410 revision", Records{{1, 0x100}, {0, 0x101}}, 0x341000, 3410, 2},
        {"3400 revision", Records{{0, 0x102}}, 0x340012, 3400, 2},
        {"information not answered", std::nullopt, 0x340000, 3410, 1},
        {"revision not answered", Records{{0, 0x101}}, std::nullopt, 3400, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(0);
        if (c.info) {
            player->answers.push_back(
                {ScriptedPlayer::DeviceInfoReply(static_cast<std::uint32_t>(c.info->size()), *c.info)});
        } else {
            player->answers.push_back({Bytes{}, {.never = true}});
        }
        // Queued even for rows that stop after the first packet; the next Reset removes what was
        // not used.
        if (c.revision) {
            player->answers.push_back({ScriptedPlayer::Words({*c.revision})});
        } else {
            player->answers.push_back({Bytes{}, {.never = true}});
        }
        EXPECT_EQ(KvMp3GetChipId(1), c.expected);
        ASSERT_EQ(player->writes.size(), c.packets);
        EXPECT_EQ(player->writes[0], (Bytes{0x03, 0x00, 0x00}));
        if (c.packets == 2) {
            EXPECT_EQ(player->writes[1], (Bytes{0x0C, 0x00, 0x00}));
        }
    }
}

// Does without the fixture because the normal open is itself under test: it sends the device
// information command and takes the version from the type-1 record. If the record or the whole
// answer is missing, the version is 0 and the open still succeeds.
TEST(NormalOpen, KeepsTheFlashProtocolVersionAndTellsTheDebugger) {
    using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Nine other records put the flash one at index 9, the last that a 64-byte reply can hold.
    Records tenthIsFlash(9, {2, 0x100});
    tenthIsFlash.push_back({1, 0x1AB});
    struct Case {
        const char* name;
        std::optional<Bytes> reply;  // empty: not answered
        DWORD expected;
        const char* text;
    };
    // The text shows the version in lower-case hexadecimal without a prefix, so 0x1AB reads 1ab. A
    // claimed count of 200 does not keep the tenth record from being found.
    const Case cases[] = {
        {"flash record", ScriptedPlayer::DeviceInfoReply(3, {{0, 0x101}, {1, 0x102}, {2, 0x100}}), 0x102,
         "Smartmedia DCC Version: 102\n"},
        {"no flash record", ScriptedPlayer::DeviceInfoReply(1, {{0, 0x101}}), 0,
         "Smartmedia DCC Version: 0\n"},
        {"200 records claimed, the tenth is the flash one",
         ScriptedPlayer::DeviceInfoReply(200, tenthIsFlash), 0x1AB, "Smartmedia DCC Version: 1ab\n"},
        {"not answered", std::nullopt, 0, "Smartmedia DCC Version: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        // Must be queued before the open, which sends its command and reads the reply within the
        // same call.
        player->answers.push_back(c.reply ? ReadAnswer{*c.reply} : ReadAnswer{{}, {.never = true}});
        EXPECT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
        EXPECT_EQ(player->writes, std::vector<Bytes>{(Bytes{0x03, 0x00, 0x00})});
        ASSERT_EQ(player->reads.size(), 1u);
        EXPECT_EQ(player->reads[0].length, 64u);
        EXPECT_EQ(bench.State().dccVersion, c.expected);
        EXPECT_NE(bench.System().system.DebugText().find(c.text), std::string::npos);
        EXPECT_TRUE(KvMp3CloseDriver());
    }

    // These two modes open without asking the player anything, so no version text appears either.
    for (DEVICE_STATUS mode : {DEVICE_STATUS_UNAVAILABLE, DEVICE_STATUS_NO_ANSWER}) {
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        EXPECT_TRUE(KvMp3OpenDriver(mode));
        EXPECT_TRUE(player->writes.empty());
        EXPECT_EQ(bench.System().system.DebugText().find("Smartmedia"), std::string::npos);
        EXPECT_TRUE(KvMp3CloseDriver());
    }
}

}  // namespace
}  // namespace kvmp3::testing
