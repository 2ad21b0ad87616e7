// The SRB fuzz target's seeds, replayed in every build on one machine: each seed's requests give the SRB
// status, SCSI status, length and sense written next to it (SRB status 1 success, 6 invalid request, 84 an
// error with sense; key 5 ILLEGAL REQUEST).
#include <gtest/gtest.h>

#include "ScsiRequestFuzz.h"
#include "SeedReplay.h"

namespace {

TEST(ScsiRequestSeeds, EachSeedGetsItsAnswers) {
    const seedreplay::Expected expected = {
        {"inquiry_both_targets", "0/12:1/0/36 0/12:1/0/36"},
        {"capacity_each_target", "0/25:1/0/8=29952 0/25:1/0/8=32768"},
        {"read_each_target", "0/28:1/0/512 0/28:1/0/512"},
        {"card_write_then_read", "0/2A:1/0/512 0/28:1/0/512"},
        {"mode_sense_each_target", "0/1A:1/0/52=29952 0/1A:1/0/52=32768"},
        {"card_read_at_the_end", "0/28:1/0/512 0/28:6/0/0"},
        {"read_into_a_short_buffer", "0/28:6/0/0"},
        {"sense_kept_without_a_buffer", "0/4:4/2/0 0/3:1/0/18=5/20"},
        {"other_functions", "10/0:3/0/0 12/0:1/0/0 13/0:6/0/0 14/0:6/0/0 8/0:1/0/0 7/0:1/0/0 2/0:6/0/0"},
        {"cdb_of_sixteen_bytes", "0/28:6/0/512"},
        {"transfer_past_the_staging_buffer", "0/28:6/0/66048"},
        {"flush_with_a_data_length", "8/12:1/0/10"},
        {"write_into_a_longer_buffer", "0/2A:1/0/512 0/2A:1/0/512"},
        {"serial_number_page", "0/12:1/0/4 0/12:84/2/0/5/24"},
    };
    srbfuzz::SrbWorld world;
    ASSERT_TRUE(world.Ready());
    seedreplay::ExpectEachSeedsOutcome(VOLA_SRB_CORPUS, expected,
                                       [&](std::span<const uint8_t> bytes) { return world.Run(bytes); });
}

}  // namespace
