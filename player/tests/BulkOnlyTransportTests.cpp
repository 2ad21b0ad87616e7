/*
 * Plays the host's side of USB Bulk-Only Transport against a disk mounted on simulated flash, and
 * checks that data, stalls, halts, status and residue come out as expected. Run wraps a SCSI
 * command in a CBW, moves the data stage and unpacks the closing CSW into an Exchange; only the
 * invalid-CBW test talks to the transport directly. A table of cases covers hosts and devices that
 * agree or disagree on direction and length. The other tests follow sequences in which one command
 * changes the outcome of the next, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BulkOnlyTransport.h"
#include "PlayerTestSupport.h"

namespace {

using namespace player;
using namespace playertest;

// The struct is copied byte for byte into the transfer, so its memory layout has to match the wire
// layout. The length and direction are taken as given and need not fit the cdb, which lets a case
// declare a transfer the command does not agree with.
std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb, uint8_t lun = 0) {
    CommandBlockWrapper cbw{};
    cbw.signature = kCbwSignature;
    cbw.tag = tag;
    cbw.dataTransferLength = length;
    cbw.flags = in ? 0x80 : 0x00;
    cbw.lun = lun;
    cbw.cbLength = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), cbw.cb);
    std::vector<uint8_t> bytes(kCbwLength);
    std::memcpy(bytes.data(), &cbw, kCbwLength);
    return bytes;
}

// Builds a ten-byte read or write command with a big-endian address in bytes 2 to 5 and a
// big-endian sector count in bytes 7 and 8. For lba 10 and count 2, byte 5 is 10, byte 8 is 2 and
// the rest after the opcode is 0.
std::vector<uint8_t> Rw(uint8_t opcode, uint32_t lba, uint16_t count) {
    return {opcode,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(count),
            0};
}

struct Exchange {
    std::vector<uint8_t> data;
    bool stalled = false;
    bool outStalled = false;
    // Halt bits collected right after the CBW, before any data moves, so they show how the device
    // answered the command itself.
    uint32_t halts = 0;
    CommandStatusWrapper csw{};
};

// Each layer holds on to the one declared above it, so the members must stay in this order:
// construction runs from the flash up to the transport, and destruction runs back down.
class BulkOnlyTest : public testing::Test {
  protected:
    std::unique_ptr<NandFlash> flash = MakeFlash(4);
    SmartMediaDisk disk{*flash};
    ScsiTarget target{disk};
    BulkOnlyTransport transport{target};
    // Incremented before use, so the first command carries 101. Run compares the CSW against it,
    // which catches a status left over from an earlier command.
    uint32_t tag = 100;

    void SetUp() override {
        // The content has to be in the flash before Mount reads it. If the mount fails, the fatal
        // assertion keeps the test body from running.
        MakeBootable(*flash, 4);
        ASSERT_TRUE(disk.Mount().mounted);
    }

    // One command as a host runs it: CBW, the data stage, then everything the device sends up to the status.
    Exchange Run(uint32_t length, bool in, std::vector<uint8_t> cdb, std::vector<uint8_t> out = {},
                 uint8_t lun = 0) {
        Exchange x;
        x.outStalled = transport.Out(Cbw(++tag, length, in, cdb, lun)) == OutAnswer::Stall;
        x.halts = transport.TakeHaltRequests();
        // A host may not send data into a halted endpoint. In the ReadHostSends case the device
        // halts bulk OUT at the CBW, so the 1024 bytes stay unsent and the status is fetched
        // straight away.
        if (!in && length != 0 && !(x.halts & kHaltBulkOut)) {
            for (size_t at = 0; at < out.size(); at += 16384) {
                transport.Out(std::span(out).subspan(at, std::min<size_t>(16384, out.size() - at)));
            }
        }
        // Drains the IN side completely. The last segment must be the CSW, and whatever comes
        // before it is the data stage.
        std::vector<InSegment> segments;
        while (auto s = transport.TakeIn(65536)) segments.push_back(std::move(*s));
        EXPECT_FALSE(segments.empty());
        // The checks here do not stop the function, since a gtest ASSERT cannot be used where a
        // value is returned. Without this return, back() would be called on an empty vector.
        if (segments.empty()) return x;
        EXPECT_EQ(segments.back().bytes.size(), kCswLength);
        std::memcpy(&x.csw, segments.back().bytes.data(), kCswLength);
        EXPECT_EQ(x.csw.signature, kCswSignature);
        EXPECT_EQ(x.csw.tag, tag);
        // With the CSW removed, the loop below sees only data and stalls, and the status bytes do
        // not count as data.
        segments.pop_back();
        for (const InSegment& s : segments) {
            if (s.stall) {
                x.stalled = true;
            } else {
                // A stall ends the data stage early, so only the CSW may follow it.
                EXPECT_FALSE(x.stalled) << "data after the stall";
                x.data.insert(x.data.end(), s.bytes.begin(), s.bytes.end());
            }
        }
        return x;
    }
    // Runs as an ordinary command with its own tag and picks the key, code and qualifier out of
    // fixed-format sense data: the low four bits of byte 2, then bytes 12 and 13. Call it straight
    // after the failure, because sense belongs to the latest command. A reply of another size
    // fails the check and gives an empty Sense.
    Sense RequestSense() {
        const Exchange x = Run(18, true, {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0});
        EXPECT_EQ(x.data.size(), 18u);
        return x.data.size() == 18 ? Sense{static_cast<uint8_t>(x.data[2] & 0x0F), x.data[12], x.data[13]}
                                   : Sense{};
    }
};

// Bytes step by 5 and wrap at 256: Pattern(4, 3) is 3, 8, 13, 18.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 5);
    return v;
}

// One row of the table: what the host declares and sends, then what it must see. The length is the
// one in the CBW and may differ from what the cdb asks for; dataBytes counts only what the device
// delivers.
struct BotCase {
    const char* name;
    uint32_t length;
    bool in;
    std::vector<uint8_t> cdb;
    size_t outBytes;  // host data for OUT cases
    size_t dataBytes;
    bool stall;
    bool haltOut;
    CswStatus status;
    uint32_t residue;
    Sense sense;  // after a failed command
};

class BulkOnlyCases : public BulkOnlyTest, public testing::WithParamInterface<BotCase> {};

TEST_P(BulkOnlyCases, HostAndDeviceAgree) {
    const BotCase& c = GetParam();
    const Exchange x = Run(c.length, c.in, c.cdb, Pattern(c.outBytes, 3));
    EXPECT_EQ(x.data.size(), c.dataBytes);
    EXPECT_EQ(x.stalled, c.stall);
    EXPECT_EQ((x.halts & kHaltBulkOut) != 0, c.haltOut);
    EXPECT_EQ(x.csw.status, static_cast<uint8_t>(c.status));
    // The residue means nothing after a phase error, so those rows just carry 0 in that column.
    if (c.status != CswStatus::PhaseError) {
        EXPECT_EQ(x.csw.dataResidue, c.residue);
    }
    // Sense has to be read before the closing Test Unit Ready, which is a new command. That last
    // command is sent without a reset, even after a phase error.
    if (c.status == CswStatus::Failed) {
        EXPECT_EQ(RequestSense(), c.sense);
    }
    // Whatever happened, the next command goes through.
    EXPECT_EQ(Run(0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).csw.status, 0);
}

// Allows a reply of up to 96 bytes, while the player has 56 to give. A CBW length of 56 therefore
// matches exactly, and one of 96 ends in a stall with residue 96 - 56 = 40.
const std::vector<uint8_t> kInquiry96 = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};

// Residue is the declared length minus what was really used. ReadHostWantsMore declares 2048 for
// two sectors, gets 1024 and a stall, and is left with 1024; WriteHostSendsMore declares 1536, of
// which 1024 is written and 512 remains. When the host declares too little or the wrong direction,
// the result is a phase error instead. The name column becomes the test name, so it must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkOnlyCases,
    testing::Values(BotCase{"TestUnitReady",
                            0,
                            false,
                            {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0},
                            0,
                            0,
                            false,
                            false,
                            CswStatus::Passed,
                            0},
                    BotCase{"InquiryExact", 56, true, kInquiry96, 0, 56, false, false, CswStatus::Passed, 0},
                    BotCase{"InquiryShortRead", 96, true, kInquiry96, 0, 56, true, false, CswStatus::Passed,
                            40},
                    BotCase{"ReadCapacity",
                            8,
                            true,
                            {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                            0,
                            8,
                            false,
                            false,
                            CswStatus::Passed,
                            0},
                    BotCase{"ReadTwoSectors", 1024, true, Rw(SCSIOP_READ, 10, 2), 0, 1024, false, false,
                            CswStatus::Passed, 0},
                    BotCase{"ReadHostWantsMore", 2048, true, Rw(SCSIOP_READ, 10, 2), 0, 1024, true, false,
                            CswStatus::Passed, 1024},
                    BotCase{"ReadHostWantsLess", 512, true, Rw(SCSIOP_READ, 10, 2), 0, 512, false, false,
                            CswStatus::PhaseError, 0},
                    BotCase{"ReadHostExpectsNoData", 0, true, Rw(SCSIOP_READ, 10, 2), 0, 0, false, false,
                            CswStatus::PhaseError, 0},
                    BotCase{"ReadHostSends", 1024, false, Rw(SCSIOP_READ, 10, 2), 1024, 0, false, true,
                            CswStatus::PhaseError, 0},
                    BotCase{"WriteTwoSectors", 1024, false, Rw(SCSIOP_WRITE, 40, 2), 1024, 0, false, false,
                            CswStatus::Passed, 0},
                    BotCase{"WriteHostSendsMore", 1536, false, Rw(SCSIOP_WRITE, 40, 2), 1536, 0, false, false,
                            CswStatus::Passed, 512},
                    BotCase{"WriteHostSendsLess", 512, false, Rw(SCSIOP_WRITE, 40, 2), 512, 0, false, false,
                            CswStatus::PhaseError, 0},
                    BotCase{"WriteHostReads", 1024, true, Rw(SCSIOP_WRITE, 40, 2), 0, 0, true, false,
                            CswStatus::PhaseError, 0},
                    BotCase{"UnknownOpcode",
                            18,
                            true,
                            {0xEE, 0, 0, 0, 0, 0},
                            0,
                            0,
                            true,
                            false,
                            CswStatus::Failed,
                            18,
                            kSenseInvalidOpcode},
                    BotCase{"ReadPastTheEnd", 512, true, Rw(SCSIOP_READ, 0xFFFFFF, 1), 0, 0, true, false,
                            CswStatus::Failed, 512, kSenseLbaOutOfRange},
                    BotCase{"WritePastTheEnd", 512, false, Rw(SCSIOP_WRITE, 0xFFFFFF, 1), 512, 0, false,
                            false, CswStatus::Failed, 512, kSenseLbaOutOfRange},
                    BotCase{"ModeSensePageNotThere",
                            192,
                            true,
                            {SCSIOP_MODE_SENSE, 0, 0x08, 0, 192, 0},
                            0,
                            0,
                            true,
                            false,
                            CswStatus::Failed,
                            192,
                            kSenseInvalidField}),
    [](const testing::TestParamInfo<BotCase>& info) { return std::string(info.param.name); });

TEST_F(BulkOnlyTest, InquiryIdentifiesThePlayer) {
    const Exchange x = Run(96, true, kInquiry96);
    // Fatal, because the lines below index as far as byte 42.
    ASSERT_EQ(x.data.size(), 56u);
    EXPECT_EQ(std::string(x.data.begin() + 8, x.data.begin() + 16), "ZOLTA   ");
    EXPECT_EQ(std::string(x.data.begin() + 16, x.data.begin() + 32), "OLA 440 Player  ");
    EXPECT_EQ(x.data[1] & 0x80, 0x80);  // removable
    EXPECT_EQ(x.data[39], kInquiryFlag);
    EXPECT_EQ(x.data[40], 1);
    EXPECT_EQ(x.data[41] << 8 | x.data[42], 16);  // 16 MB, big-endian

    const Exchange capacity = Run(8, true, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const uint32_t last =
        uint32_t{capacity.data[0]} << 24 | capacity.data[1] << 16 | capacity.data[2] << 8 | capacity.data[3];
    // The command returns the last address, not the count: 996 blocks of 32 sectors make 31872
    // sectors, so last is 31871.
    EXPECT_EQ(last + 1, (1000u - 4) * 32);
    EXPECT_EQ(capacity.data[6] << 8 | capacity.data[7], 512);
}

TEST_F(BulkOnlyTest, WrittenSectorsReadBackAndAPhaseErrorWritesNothing) {
    const auto data = Pattern(3 * 512, 9);
    // Sectors 30, 31 and 32: with 32 sectors to a block, the third one falls into the next block.
    ASSERT_EQ(Run(3 * 512, false, Rw(SCSIOP_WRITE, 30, 3), data).csw.status, 0);  // across a block boundary
    EXPECT_EQ(Run(3 * 512, true, Rw(SCSIOP_READ, 30, 3)).data, data);

    // The CBW announces 512 bytes for a two-sector write. The program counter must not move at
    // all, so even the one sector the host did send is not written.
    const auto before = flash->TotalCounters().programs;
    EXPECT_EQ(Run(512, false, Rw(SCSIOP_WRITE, 100, 2), Pattern(512, 1)).csw.status, 2);
    EXPECT_EQ(flash->TotalCounters().programs, before);
}

// An invalid CBW halts both endpoints until a reset; clearing a halt alone does not help.
TEST_F(BulkOnlyTest, InvalidCbwNeedsResetRecovery) {
    auto bad = Cbw(1, 0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // Spoils the first byte of the signature and leaves the size and everything else valid.
    bad[0] ^= 0xFF;
    EXPECT_EQ(transport.Out(bad), OutAnswer::Stall);
    EXPECT_EQ(transport.TakeHaltRequests(), kHaltBulkIn | kHaltBulkOut);
    EXPECT_EQ(transport.Phase(), BulkOnlyPhase::NeedReset);
    // Only the IN halt is cleared, and it is requested again at once. A valid CBW is still stalled
    // and no status is queued.
    transport.HaltCleared(kHaltBulkIn);
    EXPECT_EQ(transport.TakeHaltRequests(), kHaltBulkIn);
    EXPECT_EQ(transport.Out(Cbw(2, 0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0})), OutAnswer::Stall);
    EXPECT_FALSE(transport.TakeIn(64));

    // The reset comes first, then the clearing of the halts. In the other order the halts would
    // come back, as shown above.
    transport.Reset();
    transport.HaltCleared(kHaltBulkIn | kHaltBulkOut);
    EXPECT_EQ(transport.TakeHaltRequests(), 0u);
    EXPECT_EQ(Run(0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).csw.status, 0);
    // A CBW of the wrong size is just as invalid.
    EXPECT_EQ(transport.Out(std::vector<uint8_t>(32, 0)), OutAnswer::Stall);
    EXPECT_EQ(transport.Phase(), BulkOnlyPhase::NeedReset);
}

TEST_F(BulkOnlyTest, EjectIsRefusedWhileRemovalIsPrevented) {
    const std::vector<uint8_t> prevent = {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 1, 0};
    // Byte 4 holds the action: 0x02 ejects, and 0x03 further down loads the medium again.
    const std::vector<uint8_t> eject = {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0};
    const std::vector<uint8_t> tur = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(Run(0, false, prevent).csw.status, 0);
    EXPECT_EQ(Run(0, false, eject).csw.status, 1);
    EXPECT_EQ(RequestSense(), kSenseRemovalPrevented);
    EXPECT_EQ(Run(0, false, {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 0, 0}).csw.status, 0);
    EXPECT_EQ(Run(0, false, eject).csw.status, 0);
    // The eject itself passes, and its effect shows only at the next command that needs the
    // medium.
    EXPECT_EQ(Run(0, false, tur).csw.status, 1);
    EXPECT_EQ(RequestSense(), kSenseMediumNotPresent);
    EXPECT_EQ(Run(96, true, kInquiry96).csw.status, 0);  // still answered
    EXPECT_EQ(Run(0, false, {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x03, 0}).csw.status, 0);
    EXPECT_EQ(Run(0, false, tur).csw.status, 0);
}

// When the flash changes under the disk, the host hears about it once, then sees the new content.
TEST_F(BulkOnlyTest, MediumChangeIsReportedOnce) {
    // The call alone raises the notice; the flash content is not altered here. The first command
    // fails, its sense names the change, and the second command passes.
    target.MediumChanged();
    const std::vector<uint8_t> tur = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(Run(0, false, tur).csw.status, 1);
    EXPECT_EQ(RequestSense(), kSenseMediumChanged);
    EXPECT_EQ(Run(0, false, tur).csw.status, 0);
}

}  // namespace
