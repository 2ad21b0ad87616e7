// The card in the player's slot, through the DCC engine's card class as the host drives it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DccEngine.h"
#include "MemoryCard.h"
#include "PlayerSettings.h"
#include "PlayerTestSupport.h"

namespace {

using namespace player;
using namespace playertest;
using dcc::ReplyStatus;

// Both tables are indexed by the command byte without a check, so the command must be below 12.
// The lengths include the 6 bytes that come before the operands.
std::vector<uint8_t> CardCommand(uint8_t command) {
    static constexpr uint8_t kDirections[12] = {0x00, 0x00, 0x80, 0x80, 0x80, 0x40,
                                                0x80, 0x80, 0x40, 0x40, 0x40, 0x00};
    static constexpr size_t kLengths[12] = {6, 6, 6, 6, 6, 24, 12, 15, 12, 15, 18, 6};
    return CardPacket(command, kDirections[command], kLengths[command]);
}

// Builds a read or write packet. Only the 15-byte packets have room for a sector count, so the
// length decides whether count is stored; for a 12-byte single-sector command it is dropped. The
// address is in bytes, not sectors, which lets tests pass unaligned ones.
std::vector<uint8_t> TransferPacket(uint8_t command, uint64_t byteAddress, uint32_t count = 0) {
    auto p = CardCommand(command);
    Put(p, 6, byteAddress, 4);
    if (p.size() == 15) Put(p, 12, count, 2);
    return p;
}

// Both ends are sector numbers and last is included, so ErasePacket(50, 50) names one sector. The
// product is widened to 64 bits before it is cut to the 4-byte field.
std::vector<uint8_t> ErasePacket(uint32_t first, uint32_t last) {
    auto p = CardCommand(dcc::CMD_CARD_ERASE);
    Put(p, 6, uint64_t{first} * 512, 4);
    Put(p, 12, uint64_t{last} * 512, 4);
    return p;
}

std::vector<uint8_t> Sectors(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(size_t{count} * 512);
    // i * 7 repeats every 256 bytes, so without i >> 9 all sectors would be alike and a misplaced
    // one would go unnoticed. With seed 3, sector 0 starts with 3 and sector 1 with 4. No sector
    // is all zeros, which the StoredSectors counts rely on.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

uint32_t Le32(std::span<const uint8_t> b, size_t at) { return dcc::U32(b, at); }

// Joins a small flash, a card and the engine, and gives the tests host-side helpers. The engine
// gets a raw pointer to the card, so the fixture owns both and declares the engine last, which
// destroys it first.
class MemoryCardTest : public testing::Test {
  protected:
    std::unique_ptr<NandFlash> flash = MakeFlash(4);
    MemoryCardConfig cardConfig{
        .present = true, .sectors = 32768, .eraseGroup = 32, .serialNumber = 0x1234ABCD};
    std::unique_ptr<MemoryCard> card;
    DccConfig config;
    std::unique_ptr<DccEngine> engine;

    void SetUp() override { Make(); }
    // Builds a new card and a new engine from the current settings. A test that edits cardConfig
    // must call this before the change takes effect, and whatever was written to the old card is
    // gone.
    void Make() {
        card = std::make_unique<MemoryCard>(cardConfig);
        engine = std::make_unique<DccEngine>(*flash, config);
        engine->AttachCard(card.get());
    }
    // Sends one packet and takes its whole reply, after checking that exactly length bytes are
    // waiting. Fixed replies are 64 bytes, while sector reads pass their own length. It uses
    // EXPECT because gtest's ASSERT macros work only in functions that return void.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& packet, size_t length = 64) {
        engine->Out(packet);
        EXPECT_EQ(engine->PendingIn(), length) << "command " << int(packet[0]);
        return engine->TakeIn(length);
    }
    // Writes whole sectors: the count is the data size divided by 512, and a single sector goes
    // out with the single-sector command. The engine must have left its data phase once the last
    // declared byte has arrived.
    void Write(uint32_t sector, const std::vector<uint8_t>& data) {
        const uint32_t count = static_cast<uint32_t>(data.size() / 512);
        ASSERT_EQ(
            engine->Out(count == 1 ? TransferPacket(dcc::CMD_CARD_WRITE_BLOCK, sector * 512ull)
                                   : TransferPacket(dcc::CMD_CARD_WRITE_BLOCKS, sector * 512ull, count)),
            DccOutcome::Command);
        // In the host's largest pieces.
        for (size_t at = 0; at < data.size(); at += 16896) {
            // 16896 bytes are 33 sectors, so 70 sectors go out as 33, 33 and 4.
            const size_t n = std::min<size_t>(16896, data.size() - at);
            engine->Out(std::span(data).subspan(at, n));
        }
        EXPECT_FALSE(engine->InDataPhase());
    }
    std::vector<uint8_t> Read(uint32_t sector, uint32_t count) {
        return Ask(TransferPacket(dcc::CMD_CARD_READ_BLOCKS, sector * 512ull, count), size_t{count} * 512);
    }
    // Byte 0 is the status in most fixed replies, but not in those of CMD_CARD_STATUS and
    // CMD_CARD_SERIAL, so do not use this for them.
    uint8_t Status(const std::vector<uint8_t>& packet) { return Ask(packet)[0]; }
};

// The registers say what the card is: the CSD's capacity is the largest it can state within the card, its
// erase group is the one card detect reports, and both registers end in their CRC7.
TEST_F(MemoryCardTest, RegistersDescribeTheCard) {
    struct Case {
        uint32_t sectors;
        uint32_t eraseGroup;
        uint64_t csdBytes;
    };
    const Case cases[] = {
        {32768, 32, 16ull << 20},
        {131072, 48, 64ull << 20},
        {100, 0, 100 * 512},
        {4194304, 32, 2ull << 30},
        {kMaxCardSectors, 16, 4ull << 30},
        {130765, 1, 130752ull * 512},  // not a size the CSD can state: 4086 steps of 32 sectors
    };
    // In the last case 130765 / 32 is 4086.4, so the CSD states 4086 steps and 13 sectors stay
    // unstated. Each case needs Make, since the registers are read from a newly built card.
    for (const Case& c : cases) {
        cardConfig.sectors = c.sectors;
        cardConfig.eraseGroup = c.eraseGroup;
        ASSERT_TRUE(ValidateCardConfig(cardConfig, nullptr));
        Make();
        const auto csd = card->Csd();
        EXPECT_EQ(CsdCapacityBytes(csd), c.csdBytes) << c.sectors;
        EXPECT_EQ(CsdEraseGroupSectors(csd), c.eraseGroup) << c.sectors;
        for (const auto& reg : {card->Cid(), card->Csd()}) {
            // The CRC covers the first 15 bytes and sits in the upper seven bits of the last one,
            // above an end bit that is always 1.
            EXPECT_EQ(reg[15], RegisterCrc7(std::span(reg).first(15)) << 1 | 1);
        }
    }
    // The SD/MMC command CRC vectors: CMD0 and CMD8 with argument 0x1AA.
    EXPECT_EQ(RegisterCrc7(std::vector<uint8_t>{0x40, 0, 0, 0, 0}), 0x4A);
    // Shifted and with the end bit set, as above, 0x4A and 0x43 give the familiar closing bytes
    // 0x95 and 0x87.
    EXPECT_EQ(RegisterCrc7(std::vector<uint8_t>{0x48, 0, 0, 0x01, 0xAA}), 0x43);
}

TEST_F(MemoryCardTest, FixedRepliesCarryTheRegisters) {
    const auto detect = Ask(CardCommand(dcc::CMD_CARD_DETECT));
    EXPECT_EQ(detect[0], 0);
    EXPECT_EQ(Le32(detect, 3), 32768u);
    EXPECT_EQ(detect[9], CsdSpecVersion(card->Csd()));
    EXPECT_EQ(detect[12], 32);
    // Must be read before the serial command further down, which sets this byte.
    EXPECT_EQ(detect[15], 0);  // not identified yet

    // This reply has no leading status byte: the card's 16-bit status word starts at byte 0.
    EXPECT_EQ(dcc::U16(Ask(CardCommand(dcc::CMD_CARD_STATUS)), 0),
              kCardStatusReadyForData | kCardStatusTransferState);
    const auto cid = Ask(CardCommand(dcc::CMD_CARD_CID));
    EXPECT_EQ(cid[0], 0);
    EXPECT_TRUE(std::equal(card->Cid().begin(), card->Cid().end(), cid.begin() + 3));
    // The 16 register bytes fill 3 to 18, so these are the first two bytes after them. The serial
    // number, at byte 10 of the CID, is found at 13 for the same reason.
    EXPECT_EQ(cid[19] | cid[20], 0);
    EXPECT_EQ(std::vector<uint8_t>(cid.begin() + 13, cid.begin() + 17),
              (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));  // the serial number, most significant first
    const auto ocr = Ask(CardCommand(dcc::CMD_CARD_OCR));
    EXPECT_EQ(Le32(ocr, 3), kCardOcr);
    const auto csd = Ask(CardCommand(dcc::CMD_CARD_CSD));
    EXPECT_TRUE(std::equal(card->Csd().begin(), card->Csd().end(), csd.begin() + 3));

    const auto serial = Ask(CardCommand(dcc::CMD_CARD_SERIAL));
    // Byte 0 is 8 on success here, not 0, and the eight hex digits follow from byte 3.
    EXPECT_EQ(serial[0], 8);
    EXPECT_EQ(std::string(serial.begin() + 3, serial.begin() + 11), "1234ABCD");
}

// Byte 15 of card detect tells the firmware's reader whether this card's serial has been reported since
// it was inserted and the firmware started.
TEST_F(MemoryCardTest, DetectByte15FollowsTheSerialOfThisCard) {
    // Each call sends a new card detect. Asking does not set the byte itself; only the serial
    // command does, and removing the card or resetting the engine clears it.
    const auto byte15 = [&] { return Ask(CardCommand(dcc::CMD_CARD_DETECT))[15]; };
    EXPECT_EQ(byte15(), 0);
    Ask(CardCommand(dcc::CMD_CARD_SERIAL));
    EXPECT_EQ(byte15(), 1);
    card->Remove();
    EXPECT_EQ(Status(CardCommand(dcc::CMD_CARD_DETECT)), static_cast<uint8_t>(ReplyStatus::NoCard));
    card->Insert();
    EXPECT_EQ(byte15(), 0);
    Ask(CardCommand(dcc::CMD_CARD_SERIAL));
    engine->Reset();
    EXPECT_EQ(byte15(), 0);

    // Card protocol 0x100 has no serial command.
    config.cardVersion = 0x100;
    engine->SetConfig(config);
    EXPECT_EQ(engine->Out(CardCommand(dcc::CMD_CARD_SERIAL)), DccOutcome::Refused);
    EXPECT_EQ(engine->LastStatus(), ReplyStatus::UnknownCommand);
}

TEST_F(MemoryCardTest, SectorsReadBackAndZerosCostNothing) {
    const auto data = Sectors(70, 3);  // more than one host piece
    Write(100, data);
    Write(99, Sectors(1, 9));
    EXPECT_EQ(Read(100, 70), data);
    EXPECT_EQ(Ask(TransferPacket(dcc::CMD_CARD_READ_BLOCK, 99 * 512), 512), Sectors(1, 9));
    EXPECT_EQ(Read(0, 2), std::vector<uint8_t>(1024, 0));  // a fresh card reads as zeros
    // 70 sectors plus sector 99; reading the untouched sectors 0 and 1 added none. Overwriting the
    // 70 with zeros then gives their storage back and leaves only sector 99.
    EXPECT_EQ(card->StoredSectors(), 71u);
    Write(100, std::vector<uint8_t>(70 * 512, 0));
    EXPECT_EQ(card->StoredSectors(), 1u);
    // The last sector is there; one past it is not.
    Write(32767, Sectors(1, 5));
    EXPECT_EQ(Read(32767, 1), Sectors(1, 5));
}

// A group erase clears every erase group the range touches, so a host that erases less than a group loses
// the rest of it.
TEST_F(MemoryCardTest, EraseClearsWholeGroups) {
    cardConfig.eraseGroup = 48;
    Make();
    const auto data = Sectors(150, 1);
    Write(0, data);
    // Groups start at multiples of 48, so erasing sector 50 alone clears 48 to 95. The checks
    // below take the sectors on both sides to show that the erase stopped there.
    EXPECT_EQ(Status(ErasePacket(50, 50)), 0);
    const auto after = Read(0, 150);
    const auto part = [](const std::vector<uint8_t>& v, uint32_t first, uint32_t end) {
        return std::vector<uint8_t>(v.begin() + first * 512, v.begin() + end * 512);
    };
    EXPECT_EQ(part(after, 0, 48), part(data, 0, 48));
    EXPECT_EQ(part(after, 48, 96), std::vector<uint8_t>(48 * 512, 0));
    EXPECT_EQ(part(after, 96, 150), part(data, 96, 150));
    EXPECT_EQ(card->EraseCount(), 1u);

    // The last group is cut short by the end of the card.
    Write(32767, Sectors(1, 2));
    // 32768 is not a multiple of 48: the last group starts at 682 * 48 = 32736 and has only 32
    // sectors.
    EXPECT_EQ(Status(ErasePacket(32767, 32767)), 0);
    EXPECT_EQ(Read(32767, 1), std::vector<uint8_t>(512, 0));

    // A card without an erase class refuses every erase.
    cardConfig.eraseGroup = 0;
    Make();
    EXPECT_EQ(CsdEraseGroupSectors(card->Csd()), 0u);
    EXPECT_EQ(Status(ErasePacket(0, 31)), static_cast<uint8_t>(ReplyStatus::Failed));
}

// Only CSD byte 14 can be programmed; its write-protect bits then stop writes (their data phase is taken
// and dropped) and erases, and a one-time bit cannot be cleared again.
TEST_F(MemoryCardTest, ProgramCsdSetsWriteProtection) {
    const auto program = [&](std::array<uint8_t, kCardRegisterSize> csd) {
        auto p = CardCommand(dcc::CMD_CARD_PROGRAM_CSD);
        std::copy(csd.begin(), csd.end(), p.begin() + 6);
        return Status(p);
    };
    Write(5, Sectors(1, 4));
    auto changedSize = card->Csd();
    // Byte 7 lies outside the one programmable byte, so the whole request fails.
    changedSize[7] ^= 0x10;
    EXPECT_EQ(program(changedSize), static_cast<uint8_t>(ReplyStatus::Failed));

    auto protectedCsd = card->Csd();
    // The CRC in byte 15 is not recomputed, and the command is still expected to succeed.
    protectedCsd[kCsdWritableByte] |= kCsdTemporaryWriteProtect | 0x40;  // and COPY
    EXPECT_EQ(program(protectedCsd), 0);
    EXPECT_TRUE(CsdWriteProtected(card->Csd()));
    EXPECT_EQ(engine->Out(TransferPacket(dcc::CMD_CARD_WRITE_BLOCK, 5 * 512)), DccOutcome::Refused);
    // The refused write still takes its 512 bytes as data. Otherwise they would be read as the
    // next packet, and the erase below would not get its answer.
    EXPECT_EQ(engine->Out(Sectors(1, 8)), DccOutcome::DataEnd);
    EXPECT_EQ(Status(ErasePacket(0, 31)), static_cast<uint8_t>(ReplyStatus::Failed));
    EXPECT_EQ(Read(5, 1), Sectors(1, 4));

    // Clears only the one-time 0x40 bit and keeps the temporary protection, so the failure can
    // come only from that bit. The next attempt does the opposite and is accepted.
    auto copyCleared = protectedCsd;
    copyCleared[kCsdWritableByte] &= static_cast<uint8_t>(~0x40);
    EXPECT_EQ(program(copyCleared), static_cast<uint8_t>(ReplyStatus::Failed));
    auto writable = protectedCsd;
    writable[kCsdWritableByte] &= static_cast<uint8_t>(~kCsdTemporaryWriteProtect);
    EXPECT_EQ(program(writable), 0);
    Write(5, Sectors(1, 8));
    EXPECT_EQ(Read(5, 1), Sectors(1, 8));
}

// dataPhase is the number of bytes the host still sends after a refused write, in whole sectors.
// Zero means the refusal is answered at once with a 64-byte reply.
struct CardRefusal {
    const char* name;
    std::vector<uint8_t> packet;
    ReplyStatus status;
    size_t dataPhase = 0;
};

class MemoryCardRefusal : public MemoryCardTest, public testing::WithParamInterface<CardRefusal> {};

TEST_P(MemoryCardRefusal, AnswersAndKeepsTheChannel) {
    const CardRefusal& c = GetParam();
    EXPECT_EQ(engine->Out(c.packet), DccOutcome::Refused);
    EXPECT_EQ(engine->LastStatus(), c.status);
    if (c.dataPhase == 0) {
        ASSERT_EQ(engine->PendingIn(), 64u);
        EXPECT_EQ(engine->TakeIn(64)[0], static_cast<uint8_t>(c.status));
    } else {
        // A refused write leaves its answer to LastStatus and swallows the data, none of which may
        // reach the card. The card detect at the end shows that the channel is back to taking
        // commands.
        EXPECT_EQ(engine->Out(Sectors(static_cast<uint32_t>(c.dataPhase / 512), 1)), DccOutcome::DataEnd);
        EXPECT_EQ(card->WriteCount(), 0u);
    }
    EXPECT_EQ(Ask(CardCommand(dcc::CMD_CARD_DETECT))[0], 0);
}

// The packets are built before any fixture exists, so their addresses assume its default of 32768
// sectors: change that and they must change too. The read starts on the last sector and runs one
// past it, the write would end at 32770, and the erase names 32768, one beyond the last valid
// sector. A count of zero is a bad packet, not a bad address.
INSTANTIATE_TEST_SUITE_P(
    Packets, MemoryCardRefusal,
    testing::Values(
        CardRefusal{"ReadPastTheEnd", TransferPacket(dcc::CMD_CARD_READ_BLOCKS, 32767 * 512, 2),
                    ReplyStatus::BadAddress},
        CardRefusal{"ReadUnaligned", TransferPacket(dcc::CMD_CARD_READ_BLOCK, 100), ReplyStatus::BadAddress},
        CardRefusal{"ReadNoSectors", TransferPacket(dcc::CMD_CARD_READ_BLOCKS, 0, 0), ReplyStatus::BadPacket},
        CardRefusal{"EraseBackwards", ErasePacket(10, 9), ReplyStatus::BadAddress},
        CardRefusal{"ErasePastTheEnd", ErasePacket(0, 32768), ReplyStatus::BadAddress},
        CardRefusal{"WritePastTheEnd", TransferPacket(dcc::CMD_CARD_WRITE_BLOCKS, 32766 * 512, 4),
                    ReplyStatus::BadAddress, 4 * 512},
        CardRefusal{"WriteUnaligned", TransferPacket(dcc::CMD_CARD_WRITE_BLOCK, 512 + 64),
                    ReplyStatus::BadAddress, 512}),
    [](const testing::TestParamInfo<CardRefusal>& info) { return std::string(info.param.name); });

TEST(MemoryCardSettings, JsonCarriesTheCardAndRefusesBadOnes) {
    PlayerSettings s;
    s.card = {.present = true, .sectors = 131072, .eraseGroup = 48, .serialNumber = 77};
    const auto back = PlayerSettingsFromJson(PlayerSettingsToJson(s), nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->card, s.card);
    // Settings without a card entry load as an empty slot.
    EXPECT_FALSE(PlayerSettingsFromJson(nlohmann::json::parse("{}"), nullptr)->card.present);

    // The key that each message must mention is the one at fault. 8388609 is one sector above the
    // 4 GB limit, and 37 is refused although 48 is accepted, so being within range is not enough
    // for an erase group.
    const struct {
        const char* text;
        const char* mentions;
    } cases[] = {
        {R"({"card": {"present": true, "size": 5}})", "card.size"},
        {R"({"card": {"sectors": 0}})", "card.sectors"},
        {R"({"card": {"sectors": 8388609}})", "card.sectors"},
        {R"({"card": {"eraseGroup": 37}})", "card.eraseGroup"},
        {R"({"card": {"eraseGroup": 256}})", "card.eraseGroup"},
        {R"({"card": {"present": 1}})", "card.present"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(PlayerSettingsFromJson(nlohmann::json::parse(c.text), &error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << ": " << error;
    }
}

}  // namespace
