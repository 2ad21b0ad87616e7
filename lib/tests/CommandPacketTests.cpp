// Packet layouts against the bytes the player expects, written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "CommandPackets.h"

namespace kvmp3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The copy lets EXPECT_EQ compare and print a packet as a plain vector. One iterator comes from
// each View call, so both views must cover the same storage.
Bytes Of(const CommandPacket& p) { return Bytes(p.View().begin(), p.View().end()); }

TEST(CommandPackets, CardAndSerialPacketsCarryTheirFixedLayout) {
    _MMC_CSD csd;
    std::array<std::uint8_t, 16> csdBytes;
    for (int i = 0; i < 16; ++i) csdBytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Sixteen different bytes make a swapped or dropped one show up in the program csd packet. The
    // length comes from the structure, which must not exceed the 16-byte source.
    std::memcpy(&csd, csdBytes.data(), sizeof csd);

    struct Case {
        const char* name;
        CommandPacket packet;
        Bytes expected;
    };
    // The third byte gives the direction, 0x80 for reading, 0x40 for writing or zero, and the
    // fourth the card. Sector numbers go out as byte addresses in two 24-bit little-endian words:
    // sector 0x12345 times 512 is 0x2468A00, sent as 00 8A 46 and 02 00 00. An erase packet
    // carries the first and last sector, not a count: three sectors from 4 end at sector 6,
    // address 0xC00.
    const Case cases[] = {
        {"detect", CardPacket(CMD_CARD_DETECT, 1), {0x00, 0x02, 0x00, 0x01, 0x00, 0x00}},
        {"status", CardPacket(CMD_CARD_STATUS, 1), {0x01, 0x02, 0x00, 0x01, 0x00, 0x00}},
        {"cid", CardPacket(CMD_CARD_CID, 1), {0x02, 0x02, 0x80, 0x01, 0x00, 0x00}},
        {"ocr", CardPacket(CMD_CARD_OCR, 0), {0x03, 0x02, 0x80, 0x00, 0x00, 0x00}},
        {"csd", CardPacket(CMD_CARD_CSD, 2), {0x04, 0x02, 0x80, 0x02, 0x00, 0x00}},
        {"card serial", CardPacket(CMD_CARD_SERIAL, 1), {0x0B, 0x02, 0x00, 0x01, 0x00, 0x00}},
        {"program csd", CardProgramCsdPacket(1, csd), {0x05, 0x02, 0x40, 0x01, 0x00, 0x00, 0xA0, 0xA1,
                                                       0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                                       0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x00, 0x00}},
        {"read block",
         CardReadBlockPacket(1, 3),
         {0x06, 0x02, 0x80, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}},
        {"read blocks",
         CardReadBlocksPacket(1, 0x12345, 0x0102),
         {0x07, 0x02, 0x80, 0x01, 0x00, 0x00, 0x00, 0x8A, 0x46, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00}},
        {"write block",
         CardWriteBlockPacket(0, 1),
         {0x08, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {"write blocks",
         CardWriteBlocksPacket(1, 2, 16),
         {0x09, 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}},
        {"erase one sector ends where it starts",
         CardErasePacket(1, 4, 1),
         {0x0A, 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
          0x00, 0x00}},
        {"erase three sectors",
         CardErasePacket(1, 4, 3),
         {0x0A, 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
          0x00, 0x00}},
        {"media serial never carries a direction",
         MediaSerialPacket(2),
         {0x0D, 0x01, 0x00, 0x02, 0x00, 0x00}},
    };
    for (const Case& c : cases) EXPECT_EQ(Of(c.packet), c.expected) << c.name;
}

TEST(CommandPackets, FlashDirectionFollowsTheProtocolVersion) {
    // Built straight, not through the channel: every flash command at both sides of 0x100.
    struct Case {
        std::uint8_t command;
        std::uint8_t above;
    };
    // The direction appears only above protocol 0x100, so 0x100 itself still gives zero.
    // CMD_MEDIA_SERIAL stays at zero on both sides.
    const Case cases[] = {{CMD_WRITE_PAGE, 0x40},  {CMD_WRITE_PAGES, 0x40}, {CMD_ERASE_BLOCK, 0x40},
                          {CMD_READ_PAGES, 0x80},  {CMD_FLASH_INFO, 0x80},  {CMD_READ_BLOCK_FLAGS, 0x80},
                          {CMD_MEDIA_SERIAL, 0x00}};
    for (const Case& c : cases) {
        EXPECT_EQ(FlashDirection(c.command, 0x000), 0x00) << int{c.command};
        EXPECT_EQ(FlashDirection(c.command, 0x100), 0x00) << int{c.command};
        EXPECT_EQ(FlashDirection(c.command, 0x101), c.above) << int{c.command};
    }
}

TEST(CommandPackets, DeviceInformationHoldsAtMostTenRecords) {
    // A 128-byte buffer of which only the first 64 are the reply: a record past offset 62 must stay unseen.
    auto reply = [](std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> records) {
        std::array<std::uint8_t, 128> b{};
        auto put = [&](std::size_t at, std::uint32_t w) {
            b[at] = static_cast<std::uint8_t>(w);
            b[at + 1] = static_cast<std::uint8_t>(w >> 8);
            b[at + 2] = static_cast<std::uint8_t>(w >> 16);
        };
        // The count fills bytes 0 to 2 and record i starts at 3 + 6 * i, with the type first and
        // the value three bytes later. Record 9 thus covers bytes 57 to 62 and is the last to fit
        // into 64; record 10 would start at 63.
        put(0, count);
        for (std::size_t i = 0; i < records.size(); ++i) {
            put(3 + 6 * i, records[i].first);
            put(6 + 6 * i, records[i].second);
        }
        return b;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nineOthers(9, {2, 0x100});
    // Puts the type-1 record at a zero-based index behind type-2 records. Index 9 keeps the nine
    // fillers; index 10 makes resize add one more.
    auto typeOneAt = [&](std::size_t index) {
        auto r = nineOthers;
        r.resize(index, {2, 0x100});
        r.push_back({1, 0x105});
        return r;
    };
    struct Case {
        const char* name;
        std::array<std::uint8_t, 128> bytes;
        std::optional<std::uint32_t> expected;
    };
    // The lookup is bounded by the claimed count and by ten records. A count of 11 or 0xFFFFFF
    // therefore does not reach the eleventh, and a count of 9 hides a tenth record that is present
    // in the bytes. With two matches the first wins.
    const Case cases[] = {
        {"second of two", reply(2, {{0, 0x101}, {1, 0x102}}), 0x102},
        {"the first of two type-1 records", reply(3, {{1, 0x111}, {1, 0x222}, {0, 1}}), 0x111},
        {"tenth record of ten", reply(10, typeOneAt(9)), 0x105},
        {"tenth record, count claims 11", reply(11, typeOneAt(9)), 0x105},
        {"eleventh record lies outside the reply", reply(11, typeOneAt(10)), std::nullopt},
        {"huge claimed count", reply(0xFFFFFF, typeOneAt(10)), std::nullopt},
        {"count below the record", reply(9, typeOneAt(9)), std::nullopt},
        {"no records", reply(0, {{1, 0x101}}), std::nullopt},
    };
    for (const Case& c : cases) {
        std::span<const std::uint8_t, kDeviceInfoReplyLength> view(c.bytes.data(), kDeviceInfoReplyLength);
        EXPECT_EQ(DeviceInfoValue(view, 1), c.expected) << c.name;
    }
}

TEST(CommandPackets, RepliesDecodeTheirFields) {
    const std::array<std::uint8_t, 6> erase = {0x01, 0x00, 0x00, 0x5A, 0x00, 0x00};
    EXPECT_EQ(DecodeEraseReply(erase).status, 1u);
    EXPECT_EQ(DecodeEraseReply(erase).extra, 0x5A);

    // The 0xEE after the device code must not end up in either field.
    const std::array<std::uint8_t, 6> info = {0x00, 0x00, 0x00, 0x98, 0x76, 0xEE};
    const FlashInformation flash = DecodeFlashInfoReply(info);
    EXPECT_EQ(flash.status, 0u);
    EXPECT_EQ(flash.makerCode, 0x98);
    EXPECT_EQ(flash.deviceCode, 0x76);

    // The sector count starts at byte 3, where 00 00 01 is 0x10000 or 65536. The card byte is at 9
    // and the erase group at 12.
    const std::array<std::uint8_t, 15> detect = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                                 0x00, 0x7C, 0x00, 0x00, 0x20, 0x00, 0x00};
    const CardDetectReply card = DecodeCardDetectReply(detect);
    EXPECT_EQ(card.status, 0);
    EXPECT_EQ(card.sectors, 65536u);
    EXPECT_EQ(card.cardByte, 0x7C);
    EXPECT_EQ(card.eraseGroup, 32);

    const std::array<std::uint8_t, 3> status = {0x34, 0x12, 0x00};
    EXPECT_EQ(DecodeCardStatusReply(status), 0x1234);

    std::array<std::uint8_t, 21> cidReply{};
    // The CID starts after a 3-byte word and holds 1 to 18, so its first word is 0x04030201 and
    // its last two bytes give the tail 0x1211.
    for (int i = 0; i < 18; ++i) cidReply[3 + i] = static_cast<std::uint8_t>(i + 1);
    const _MMC_CID cid = DecodeCardCid(cidReply);
    EXPECT_EQ(cid.Words[0], 0x04030201u);
    EXPECT_EQ(cid.Tail, 0x1211);

    // After the leading word, 00 80 FF gives the low 24 bits, 0xFF8000, and the next word supplies
    // 0x80 as the top byte.
    const std::array<std::uint8_t, 9> ocr = {0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x80, 0x00, 0x00};
    EXPECT_EQ(DecodeCardOcr(ocr), 0x80FF8000u);

    // Only the upper 16 bits of the 24-bit word count: 0x3410FF matches, but 0x3410 has those
    // digits too low and does not.
    for (auto [word, is3410] :
         {std::pair{0x341000u, true}, {0x3410FFu, true}, {0x340000u, false}, {0x3410u, false}}) {
        const std::array<std::uint8_t, 3> r = {static_cast<std::uint8_t>(word),
                                               static_cast<std::uint8_t>(word >> 8),
                                               static_cast<std::uint8_t>(word >> 16)};
        EXPECT_EQ(IsChip3410Revision(r), is3410) << std::hex << word;
    }
}

}  // namespace
}  // namespace kvmp3
