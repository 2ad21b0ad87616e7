/*
 * Sends host packets and data phases to a DccEngine on simulated flash, and checks the outcome of
 * each transfer, the reply bytes and what ends up in the flash. Everything from the host enters
 * through Out, and replies wait until TakeIn fetches them. A write command opens a data phase
 * instead of replying, and the following transfers are taken as page data until it ends. Refused
 * packets, short transfers, unread replies and a power cut are covered as well, and those tests
 * finish by asking for the device information to show that the channel has not lost its place.
 */
#include <gtest/gtest.h>

#include "DccEngine.h"
#include "PlayerTestSupport.h"

namespace {

using namespace player;
using namespace playertest;
using dcc::ReplyStatus;

// The engine works on the flash object it was built with. A test that replaces flash must call
// Make before using the engine again, and one that edits config needs Make or SetConfig for the
// change to count. The engine is declared after the flash so that it is destroyed first.
class DccEngineTest : public testing::Test {
  protected:
    std::unique_ptr<NandFlash> flash = MakeFlash(4);  // 16 MB: 32 pages per block, 1024 blocks
    DccConfig config;
    std::unique_ptr<DccEngine> engine;

    void SetUp() override { Make(); }
    void Make() { engine = std::make_unique<DccEngine>(*flash, config); }

    // One command and its fixed reply: exactly one 64-byte packet.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& packet) {
        // Only for commands that reply with a single packet. A write would leave nothing pending
        // here, and a page read would leave more than 64 bytes.
        engine->Out(packet);
        EXPECT_EQ(engine->PendingIn(), 64u) << "command " << int(packet[0]);
        return engine->TakeIn(4096);
    }
    // The channel still answers: the check that no refusal wedged it.
    void ExpectChannelWorks() {
        // This command needs no address, card or data. Were the engine still in a data phase, it
        // would take the packet for page data and no reply would come.
        const auto reply = Ask(DevicePacket(dcc::CMD_DEVICE_INFO));
        EXPECT_EQ(Word(reply, 0), 3u);
        EXPECT_FALSE(engine->InDataPhase());
    }
    // Reads the page from the flash directly, data and spare area together, so that checking a
    // write does not depend on the engine's own read command.
    std::vector<uint8_t> Stored(uint32_t row) {
        std::vector<uint8_t> bytes(kStoredPageSize);
        EXPECT_TRUE(flash->Peek(row, 0, bytes));
        return bytes;
    }
};

TEST_F(DccEngineTest, DeviceClassAnswers) {
    config.deviceVersion = 0x105;
    config.flashVersion = 0x102;
    config.cardVersion = 0x101;
    config.chipId = 3410;
    config.batteryLevel = 100;
    Make();
    auto info = Ask(DevicePacket(dcc::CMD_DEVICE_INFO));
    EXPECT_EQ(Word(info, 0), 3u);
    const uint32_t expected[3][2] = {{0, 0x105}, {1, 0x102}, {2, 0x101}};
    // Words lie three bytes apart. After the count come pairs of class and version, six bytes
    // each: for i = 2 the class is at byte 15 and the version at byte 18.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Word(info, 3 + 6 * i), expected[i][0]);
        EXPECT_EQ(Word(info, 6 + 6 * i), expected[i][1]);
    }
    // The decimal digits of the chip id reappear as hex digits, 3410 as 0x3410, above a low byte
    // that the shift discards.
    EXPECT_EQ(Word(Ask(DevicePacket(dcc::CMD_CHIP_REVISION)), 0) >> 8, 0x3410u);
    EXPECT_EQ(Word(Ask(DevicePacket(dcc::CMD_POWER_STATUS)), 0), 0u);

    config.chipId = 3400;
    config.batteryLevel = kMinimumBatteryLevel - 1;
    // Changes the running engine without rebuilding it. One step below the minimum battery level
    // is enough to turn the power status from zero to nonzero.
    engine->SetConfig(config);
    EXPECT_EQ(Word(Ask(DevicePacket(dcc::CMD_CHIP_REVISION)), 0) >> 8, 0x3400u);
    EXPECT_NE(Word(Ask(DevicePacket(dcc::CMD_POWER_STATUS)), 0), 0u);
}

// The flash-information reply turns into the player's size code by the host's rule.
TEST_F(DccEngineTest, FlashInfoGivesTheSizeCodeAndSerialFlag) {
    struct Case {
        uint32_t sizeCode;
        uint8_t maker;
        uint8_t device;
    };
    // For the first three size codes the reply carries a maker and a device id. For the others the
    // maker is 0 and the device byte is a different number, such as 12 for size code 6.
    const Case cases[] = {{3, kMakerSamsung, 0xE6},
                          {4, kMakerSamsung, 0x73},
                          {7, kMakerSamsung, 0x76},
                          {6, 0, 12},
                          {9, 0, 24},
                          {35, 0, 128}};
    for (const Case& c : cases) {
        flash = MakeFlash(c.sizeCode);
        config.mediaSerial = "SN0001";
        // Needed in every round, because the previous engine still refers to the flash that was
        // just replaced.
        Make();
        const auto reply = Ask(FlashPacket(dcc::CMD_FLASH_INFO, 6));
        EXPECT_EQ(Word(reply, 0), 0u);
        EXPECT_EQ(reply[3], c.maker) << c.sizeCode;
        EXPECT_EQ(reply[4], c.device) << c.sizeCode;
        EXPECT_EQ(reply[6], 1) << c.sizeCode;
    }
    config.mediaSerial.clear();
    Make();
    // Byte 6 tells whether there is a media serial: 1 in the loop above, 0 once the serial is
    // cleared.
    EXPECT_EQ(Ask(FlashPacket(dcc::CMD_FLASH_INFO, 6))[6], 0);

    config.mediaSerial = "SN0001";
    Make();
    const auto serial = Ask(FlashPacket(dcc::CMD_MEDIA_SERIAL, 6));
    // The first word is the length of the serial, and the text starts after it at byte 3.
    ASSERT_EQ(serial[0], 6);
    EXPECT_EQ(std::string(serial.begin() + 3, serial.begin() + 9), "SN0001");
}

TEST_F(DccEngineTest, WrittenPagesReadBackInWholePackets) {
    for (uint32_t count : {1u, 3u, 32u}) {
        SCOPED_TRACE(count);
        // Gives rows 64, 192 and 2048, the starts of blocks 2, 6 and 64 at 32 pages per block, so
        // no round programs a page twice.
        const uint32_t first = 64 * count;  // a fresh block each time
        const auto data = StoredPages(count, static_cast<uint8_t>(count));
        ASSERT_EQ(engine->Out(PagesPacket(dcc::CMD_WRITE_PAGES, first, count)), DccOutcome::Command);
        EXPECT_EQ(engine->Out(data), DccOutcome::DataEnd);  // count x 528 bytes in one transfer
        EXPECT_EQ(engine->PendingIn(), 0u);
        ASSERT_EQ(engine->Out(PagesPacket(dcc::CMD_READ_PAGES, first, count)), DccOutcome::Command);
        // Replies are rounded up to whole 64-byte units and padded with zeros. One page of 528
        // bytes takes 9 units, or 576 bytes with 48 of padding; three pages take 25 units with 16
        // of padding; 32 pages fill 264 units exactly.
        const size_t units = dcc::UnitsFor(uint64_t{count} * kStoredPageSize);
        EXPECT_EQ(engine->PendingIn(), units * 64);
        auto reply = engine->TakeIn(units * 64);
        ASSERT_EQ(reply.size(), units * 64);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), reply.begin()));
        EXPECT_TRUE(std::all_of(reply.begin() + static_cast<ptrdiff_t>(data.size()), reply.end(),
                                [](uint8_t b) { return b == 0; }));
    }
    // One page through the single-page command, the data phase split in two transfers.
    const auto page = StoredPages(1, 0x77);
    ASSERT_EQ(engine->Out(WritePagePacket(5)), DccOutcome::Command);
    // 512 bytes are eight full packets, so this does not count as a short transfer and the phase
    // stays open for the 16 spare bytes.
    EXPECT_EQ(engine->Out(std::span(page).first(512)), DccOutcome::Data);
    EXPECT_EQ(engine->Out(std::span(page).subspan(512)), DccOutcome::DataEnd);
    EXPECT_EQ(Stored(5), page);
    ExpectChannelWorks();
}

TEST_F(DccEngineTest, BlockFlagsCarryBothAddressFieldsAndEndPastTheLastBlock) {
    std::vector<uint8_t> data(512, 0x42);
    StoredPage page = DataPage(7, data);
    // Gives block 1000 a page with a known logical address, so that its entry in the reply can be
    // compared with the page's spare area.
    ProgramPage(*flash, 1000, 0, {reinterpret_cast<const uint8_t*>(&page), sizeof page});
    const auto bad = std::vector<uint8_t>{0x00};
    // Clears just the block status byte in the spare area of the first page, which marks block
    // 1001 as bad.
    ASSERT_TRUE(flash->ProgramPage(flash->RowOf(1001, 0), kPageDataSize + kSpareBlockStatus, bad).Ok());

    engine->Out(BlockFlagsPacket(1000, 32));
    // Six bytes for each of 256 blocks, starting at block 1000. Blocks 1000 to 1023 exist and fill
    // the first 24 entries; from byte 144 on the reply must be all 0xFF.
    ASSERT_EQ(engine->PendingIn(), 1536u);
    const auto flags = engine->TakeIn(1536);
    const std::vector<uint8_t> first(flags.begin(), flags.begin() + 6);
    EXPECT_EQ(first,
              (std::vector<uint8_t>{0xFF, 0xFF, page.spare.blockAddress1[0], page.spare.blockAddress1[1],
                                    page.spare.blockAddress2[0], page.spare.blockAddress2[1]}));
    EXPECT_EQ(flags[6 + 1], 0x00);  // block 1001: bad
    // Blocks 1024 and up do not exist.
    EXPECT_TRUE(
        std::all_of(flags.begin() + 24 * 6, flags.begin() + 256 * 6, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(DccEngineTest, EraseReportsItsOutcome) {
    NandFaultPlan faults;
    faults.eraseFaults = {{9, 0}};
    flash = MakeFlash(4, faults);
    Make();
    const auto data = StoredPages(1, 1);
    // Puts a page into block 8 first, at row 256. Otherwise the block would count as unallocated
    // even if the erase did nothing.
    engine->Out(PagesPacket(dcc::CMD_WRITE_PAGES, 8 * 32, 1));
    engine->Out(data);
    EXPECT_EQ(Word(Ask(ErasePacket(8, 32)), 0), 0u);
    EXPECT_FALSE(flash->IsBlockAllocated(8));
    // A failed erase still sends its one-packet reply, with the failure as the status word.
    EXPECT_EQ(Word(Ask(ErasePacket(9, 32)), 0), static_cast<uint32_t>(ReplyStatus::EraseFailed));
}

// Every packet the player refuses gets one error reply (or, for a write, its data phase is taken and
// dropped), and the channel goes on answering.
struct RefusalCase {
    const char* name;
    std::vector<uint8_t> packet;
    ReplyStatus status;
    // Zero means that the case expects an error reply; any other value means that it expects none.
    size_t dataPhase = 0;  // bytes the host sends after a refused write
};

class DccRefusal : public DccEngineTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DccRefusal, AnswersAndKeepsTheChannel) {
    const RefusalCase& c = GetParam();
    const auto before = flash->TotalCounters();
    EXPECT_EQ(engine->Out(c.packet), DccOutcome::Refused);
    EXPECT_EQ(engine->LastStatus(), c.status);
    if (c.dataPhase == 0) {
        ASSERT_EQ(engine->PendingIn(), 64u);
        const auto reply = engine->TakeIn(64);
        EXPECT_EQ(Word(reply, 0), static_cast<uint32_t>(c.status));
        // The failure must already show in the first byte of the reply, not just in the whole
        // word.
        EXPECT_NE(reply[0], 0);
    } else {
        // After a refused write the host still sends its pages, so no error packet is queued. The
        // reason can be read from LastStatus only.
        EXPECT_EQ(engine->PendingIn(), 0u);
        // 32 pages is the longest data phase in the table. A longer case would need more data
        // here, as first() must not reach past the end.
        const auto data = StoredPages(32, 9);
        EXPECT_EQ(engine->Out(std::span(data).first(c.dataPhase)), DccOutcome::DataEnd);
        EXPECT_EQ(flash->TotalCounters().programs, before.programs);  // nothing written
    }
    ExpectChannelWorks();
}

// Takes the packet by value and returns the altered copy. The position must lie inside the packet.
std::vector<uint8_t> With(std::vector<uint8_t> p, size_t at, uint8_t value) {
    p[at] = value;
    return p;
}

// Most rows start from a valid packet and spoil one thing. The flash has 1024 x 32 = 32768 pages,
// so row 32767 is the last and any longer run from there must be refused as a whole.
// ReadPagesWrongUnits asks for 24 units where three pages need 25. WritePageOddLength replaces the
// low byte of 528 (0x210) and so announces 0x208 = 520 bytes, and that is what the engine must
// then swallow.
INSTANTIATE_TEST_SUITE_P(
    Packets, DccRefusal,
    testing::Values(
        RefusalCase{"DeviceInfoLong", {dcc::CMD_DEVICE_INFO, 0, 0, 0}, ReplyStatus::BadPacket},
        RefusalCase{"DeviceInfoWithFlag", {dcc::CMD_DEVICE_INFO, 0, 0x80}, ReplyStatus::BadPacket},
        RefusalCase{"UnknownDeviceCommand", DevicePacket(0x05), ReplyStatus::UnknownCommand},
        RefusalCase{"UnknownClass", {0x03, 0x07, 0x00}, ReplyStatus::UnknownCommand},
        RefusalCase{"TooShort", {0x03, 0x00}, ReplyStatus::BadPacket},
        RefusalCase{"UnknownFlashCommand", FlashPacket(0x02, 21), ReplyStatus::UnknownCommand},
        RefusalCase{"FlashInfoOldFlag", FlashPacket(dcc::CMD_FLASH_INFO, 6, 0x100), ReplyStatus::BadPacket},
        RefusalCase{"FlashInfoMedia1", With(FlashPacket(dcc::CMD_FLASH_INFO, 6), 3, 1), ReplyStatus::NoMedia},
        RefusalCase{"FlashInfoUnusedByte", With(FlashPacket(dcc::CMD_FLASH_INFO, 6), 5, 1),
                    ReplyStatus::BadPacket},
        RefusalCase{"SerialWithFlag", With(FlashPacket(dcc::CMD_MEDIA_SERIAL, 6), 2, 0x80),
                    ReplyStatus::BadPacket},
        RefusalCase{"ReadPagesWrongUnits", With(PagesPacket(dcc::CMD_READ_PAGES, 0, 3), 15, 24),
                    ReplyStatus::BadPacket},
        RefusalCase{"ReadPagesPastTheEnd", PagesPacket(dcc::CMD_READ_PAGES, 32767, 2),
                    ReplyStatus::BadAddress},
        RefusalCase{"ReadPagesUnaligned", With(PagesPacket(dcc::CMD_READ_PAGES, 4, 1), 3, 1),
                    ReplyStatus::BadAddress},
        RefusalCase{"ReadPagesHighAddressByte", With(PagesPacket(dcc::CMD_READ_PAGES, 4, 1), 7, 1),
                    ReplyStatus::BadPacket},
        RefusalCase{"EraseWrongPagesPerBlock", ErasePacket(3, 16), ReplyStatus::BadPacket},
        RefusalCase{"EraseMidBlock", With(ErasePacket(3, 32), 4, 0x02), ReplyStatus::BadAddress},
        RefusalCase{"BlockFlags128", With(BlockFlagsPacket(0, 32), 12, 128), ReplyStatus::BadPacket},
        RefusalCase{"BlockFlagsPastTheEnd", BlockFlagsPacket(1024, 32), ReplyStatus::BadAddress},
        RefusalCase{"CardDetectNoCard", CardPacket(dcc::CMD_CARD_DETECT, 0x00, 6), ReplyStatus::NoCard},
        RefusalCase{"CardCidNoCard", CardPacket(dcc::CMD_CARD_CID, 0x80, 6), ReplyStatus::NoCard},
        RefusalCase{"CardReadNoCard", CardPacket(dcc::CMD_CARD_READ_BLOCK, 0x80, 12), ReplyStatus::NoCard},
        RefusalCase{"CardCidNoFlag", CardPacket(dcc::CMD_CARD_CID, 0x00, 6), ReplyStatus::BadPacket},
        RefusalCase{"CardSlot1", With(CardPacket(dcc::CMD_CARD_DETECT, 0x00, 6), 3, 1), ReplyStatus::NoMedia},
        RefusalCase{"UnknownCardCommand", CardPacket(12, 0x00, 6), ReplyStatus::UnknownCommand},
        // Writes: the data phase is taken and nothing is written.
        RefusalCase{"WritePagesOldFlag", PagesPacket(dcc::CMD_WRITE_PAGES, 0, 2, 0x100),
                    ReplyStatus::BadPacket, 2 * kStoredPageSize},
        RefusalCase{"WritePagesPastTheEnd", PagesPacket(dcc::CMD_WRITE_PAGES, 32767, 4),
                    ReplyStatus::BadAddress, 4 * kStoredPageSize},
        RefusalCase{"WritePagesMedia1", With(PagesPacket(dcc::CMD_WRITE_PAGES, 0, 32), 18, 1),
                    ReplyStatus::NoMedia, 32 * kStoredPageSize},
        RefusalCase{"WritePageOddLength", With(WritePagePacket(0), 9, 0x08), ReplyStatus::BadPacket, 520},
        RefusalCase{"CardWriteNoCard", CardPacket(dcc::CMD_CARD_WRITE_BLOCK, 0x40, 12), ReplyStatus::NoCard,
                    512}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// With flash protocol 0x100 the flash packets carry no direction flag; from 0x101 on they must.
TEST_F(DccEngineTest, DirectionFlagsFollowTheFlashProtocolVersion) {
    // Each version accepts packets built for itself and refuses those built for the other. The
    // last round leaves an engine with 0x101 behind, which the media-serial check after the loop
    // relies on.
    for (uint32_t version : {0x100u, 0x101u}) {
        config.flashVersion = version;
        Make();
        EXPECT_EQ(engine->Out(PagesPacket(dcc::CMD_READ_PAGES, 0, 1, version)), DccOutcome::Command)
            << version;
        engine->TakeIn(1024);
        const uint32_t other = version == 0x100 ? 0x101 : 0x100;
        EXPECT_EQ(engine->Out(PagesPacket(dcc::CMD_READ_PAGES, 0, 1, other)), DccOutcome::Refused) << version;
        engine->TakeIn(1024);
    }
    // Before 0x102 there is no media-serial command.
    EXPECT_EQ(engine->Out(FlashPacket(dcc::CMD_MEDIA_SERIAL, 6, 0x101)), DccOutcome::Refused);
    EXPECT_EQ(engine->LastStatus(), ReplyStatus::UnknownCommand);
}

// A reply the host did not read is dropped by the next packet; a long transfer outside a data phase is not
// a packet at all.
TEST_F(DccEngineTest, StaleRepliesAndStrayDataDoNotShiftTheReplies) {
    engine->Out(PagesPacket(dcc::CMD_READ_PAGES, 0, 32));
    // Leaves 16896 - 64 = 16832 bytes of page data waiting. If the next packet did not drop them,
    // the host would read them as the reply to its new command.
    engine->TakeIn(64);  // the host gave up after one packet
    const auto reply = Ask(DevicePacket(dcc::CMD_CHIP_REVISION));
    EXPECT_EQ(Word(reply, 0), 0x340000u);
    // No write was announced, so these 528 bytes must neither be stored nor answered, not even
    // with an error reply.
    EXPECT_EQ(engine->Out(StoredPages(1, 0)), DccOutcome::Dropped);
    EXPECT_EQ(engine->PendingIn(), 0u);
    ExpectChannelWorks();
}

// A data phase ends at its announced length or at a short transfer, whichever comes first: a host that
// stops early loses the pages it did not finish, and the next packet is a packet again.
TEST_F(DccEngineTest, ShortDataPhaseWritesOnlyWholePages) {
    const auto data = StoredPages(4, 3);
    engine->Out(PagesPacket(dcc::CMD_WRITE_PAGES, 0, 4));
    // 628 of the 2112 announced bytes. The last packet is not full, so the phase ends here: page 0
    // is complete and stored, while the 100 bytes of page 1 are discarded and that page stays
    // erased.
    EXPECT_EQ(engine->Out(std::span(data).first(kStoredPageSize + 100)), DccOutcome::DataEnd);
    EXPECT_EQ(Stored(0), std::vector<uint8_t>(data.begin(), data.begin() + kStoredPageSize));
    EXPECT_EQ(Stored(1), std::vector<uint8_t>(kStoredPageSize, 0xFF));
    ExpectChannelWorks();
}

TEST_F(DccEngineTest, PowerCutInTheMiddleOfAWrite) {
    NandFaultPlan faults;
    faults.powerCutAt = 5;
    flash = MakeFlash(4, faults);
    Make();
    engine->Out(PagesPacket(dcc::CMD_WRITE_PAGES, 0, 32));
    EXPECT_EQ(engine->Out(StoredPages(32, 5)), DccOutcome::PowerLost);
    EXPECT_TRUE(flash->IsPowerLost());
    // Five of the 32 pages were programmed before the power went.
    EXPECT_EQ(flash->Counters(0).programs, 5u);
    // Even a command that needs nothing from the flash reports the power loss until the power is
    // restored.
    EXPECT_EQ(engine->Out(DevicePacket(dcc::CMD_DEVICE_INFO)), DccOutcome::PowerLost);
    flash->RestorePower();
    // The cut came in the middle of a data phase, and the reset returns the engine to waiting for
    // a packet.
    engine->Reset();
    ExpectChannelWorks();
}

}  // namespace
