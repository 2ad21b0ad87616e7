// The pass-through fuzz target's seeds, replayed in every build on one machine with a mass-storage player:
// each seed's requests give the errors, lengths and SCSI answers written next to it. 4D004 is
// IOCTL_SCSI_PASS_THROUGH, 4D014 the _DIRECT form; 87 is ERROR_INVALID_PARAMETER, 1306
// ERROR_REVISION_MISMATCH.
#include <gtest/gtest.h>

#include "PassThroughFuzz.h"
#include "SeedReplay.h"

namespace {

TEST(PassThroughSeeds, EachSeedGetsItsAnswers) {
    const seedreplay::Expected expected = {
        {"inquiry_32bit_record", "4D004:0/122 s=0 d=56 k=0"},
        {"inquiry_host_record", "4D004:0/136 s=0 d=56 k=0"},
        {"direct_read", "4D014:0/56 s=0 d=512 k=0"},
        {"data_past_output", "4D004:87/0"},
        {"sense_past_output", "4D004:87/0"},
        {"record_length_wrong", "4D004:1306/0"},
        {"cdb_length_zero", "4D004:87/0"},
        {"unknown_opcode_sense", "4D004:0/66 s=2 d=0 k=18"},
        {"write_data_past_input", "4D004:87/0"},
        {"short_record", "4D004:87/0"},
        {"sense_inside_the_record", "4D004:87/0"},
        {"two_requests", "4D004:0/122 s=0 d=56 k=0 4D014:0/56 s=0 d=512 k=0"},
    };
    ptfuzz::PassThroughWorld world;
    ASSERT_TRUE(world.Ready());
    seedreplay::ExpectEachSeedsOutcome(VOLA_PASS_THROUGH_CORPUS, expected,
                                       [&](std::span<const uint8_t> bytes) { return world.Run(bytes); });
}

}  // namespace
