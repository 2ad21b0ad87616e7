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
std::string RunDownloads(std::span<const uint8_t> input);
std::string CheckBootFlash(std::span<const uint8_t> input);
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

// Per step, the outcome of each transfer ("piece*3" for a run), "abandon" and "reset"; "complete:N" gives the
// image's length, terminator included.
TEST(PlayerFuzzSeeds, Downloads) {
    const Expected expected = {
        {"recovery_one_piece", "complete:106"},
        {"recovery_exact_pieces", "piece,complete:8183"},
        // Padding to a whole piece and an empty transfer after the image change nothing.
        {"recovery_padded_then_empty", "piece,complete:5006*2"},
        // Command packets before the download are not part of it.
        {"dcc_packets_then_image", "ignored ignored piece*2,complete:39991"},
        {"dcc_small_image_is_a_packet", "ignored"},
        {"flipped_header_bit", "rejected:bad-image/no-terminator"},
        {"flipped_body_bit", "rejected:bad-image/no-terminator"},
        {"oversized_piece", "rejected:oversized"},
        // 62 pieces of 16896 bytes fit the loader's megabyte; the 63rd does not.
        {"dcc_too_long", "piece*16 piece*16 piece*16 piece*14 rejected:too-long"},
        // A terminator inside the image whose checksum holds but whose next bit is set is not its end.
        {"terminator_inside_image", "complete:15"},
        // A whole piece of garbage waits for more; the quiet time drops it, and the next image lands.
        {"abandoned_then_whole", "piece abandon piece,complete:6006"},
        {"complete_survives_padding", "complete:16 complete:16 abandon"},
        {"reset_then_second_image", "piece,complete:17006 reset complete:306"},
        {"short_garbage_ends_download", "rejected:bad-image/too-short"},
    };
    seedreplay::ExpectEachSeedsOutcome(fs::path(VOLA_PLAYER_CORPUS) / "download", expected,
                                       playerfuzz::RunDownloads);
}

// "cis N boot a,b,c" and the verdict of the power-on check.
TEST(PlayerFuzzSeeds, BootArea) {
    const Expected expected = {
        // A fresh flash: block 0 is the CIS block, the next three carry no firmware.
        {"fresh_flash", "cis 0 boot 1,2,3 refused:not-system-blocks"},
        {"boot_copy", "cis 0 boot 1,2,3 bootable"},
        // A block with a bad status between the system blocks is passed over.
        {"bad_block_skipped", "cis 0 boot 1,3,4 bootable"},
        {"image_damaged", "cis 0 boot 1,2,3 refused:bad-image"},
        {"cis_after_bad_blocks", "cis 2 boot 3,4,5 bootable"},
        // A good block is usable, so it is one of the three, and it carries no firmware.
        {"one_good_block_among_system", "cis 0 boot 1,2,3 refused:not-system-blocks"},
    };
    seedreplay::ExpectEachSeedsOutcome(fs::path(VOLA_PLAYER_CORPUS) / "boot_area", expected,
                                       playerfuzz::CheckBootFlash);
}

}  // namespace
