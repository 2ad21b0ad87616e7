// The fuzz targets' seeds, replayed in every build: each seed gives the outcome written next to it, and
// every seed in a corpus folder has one.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "SeedReplay.h"

namespace playerfuzz {
std::string RunDccTransfers(std::span<const uint8_t> input);
std::string RunMassStorage(std::span<const uint8_t> input);
}  // namespace playerfuzz

namespace {

namespace fs = std::filesystem;
using seedreplay::Expected;

// "cmd", "refused:<status>", "data", "end", "dropped" per transfer; "+N": the bytes the host read back.
TEST(PlayerFuzzSeeds, DccTransfers) {
    const Expected expected = {
        {"device_class", "cmd+64 cmd+64 cmd+64"},
        {"device_bad_length", "refused:1+64"},
        {"unknown_class", "refused:2+64"},
        {"write_then_read_page", "cmd end cmd+576"},
        // The refused write still swallows its page, and the channel answers the next packet.
        {"write_beyond_flash", "refused:4 end cmd+64"},
        {"erase_and_flags", "cmd+64 cmd+1536 cmd+1536"},
        {"flags_unaligned", "refused:4+64"},
        {"flash_info_v100", "cmd+64 refused:1+64"},
        {"media_serial", "cmd+64"},
        {"serial_before_v102", "refused:2+64"},
        {"card_detect", "cmd+64"},
        {"card_slot_empty", "refused:6+64 refused:6 end"},
        {"oversized_transfer", "dropped cmd+64"},
        // The host reads 64 KB of a 200-page read, then a new packet abandons the rest.
        {"long_read_abandoned", "cmd+65536 cmd+64"},
    };
    seedreplay::ExpectEachSeedsOutcome(fs::path(VOLA_PLAYER_CORPUS) / "dcc", expected, playerfuzz::RunDccTransfers);
}

// "status/residue+data bytes" per status wrapper, "stall" for a halted IN endpoint, "stall-out" for a
// refused OUT transfer, "reset" for a mass storage reset.
TEST(PlayerFuzzSeeds, MassStorage) {
    const Expected expected = {
        {"inquiry", "0/0+36"},
        {"test_unit_ready", "0/0"},
        {"read_capacity", "0/0+8"},
        {"write_then_read", "0/0 0/0+512"},
        {"read_beyond_disk", "stall 1/512 0/0+18"},
        {"bad_signature_then_reset", "stall-out reset 0/0"},
        {"host_expects_no_data", "2/0"},
        {"unknown_opcode", "1/0 0/0+18"},
        {"lun_not_supported", "1/0"},
        {"host_asks_more", "stall 0/28+36"},
        {"opposite_directions", "2/36 stall 2/512"},
        {"cbw_before_status", "stall-out reset 0/0"},
    };
    seedreplay::ExpectEachSeedsOutcome(fs::path(VOLA_PLAYER_CORPUS) / "mass_storage", expected, playerfuzz::RunMassStorage);
}

}  // namespace
