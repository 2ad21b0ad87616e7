// The descriptor fuzz target's seeds, replayed in every build: each seed reads as written next to it, and
// every seed of the corpus has its line here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "SeedReplay.h"

namespace usbfuzz {
std::string ReadDescriptors(std::span<const uint8_t> input);
}

namespace {

namespace fs = std::filesystem;

TEST(DescriptorSeeds, EachSeedReadsAsExpected) {
    const std::map<std::string, std::string> expected = {
        {"device_descriptor", "dev 066f:3400 cfg none usbd 0"},
        {"vendor_config", "dev none cfg 1 if 0.0 ff/01/00 ep 81 ep 02 usbd 1"},
        {"mass_storage_composite",
         "dev none cfg 1 if 0.0 08/06/50 ep 81 ep 02 if 1.0 ff/00/00 ep 83 ep 04 usbd 2"},
        {"alternate_settings", "dev none cfg 1 if 0.0 ff/00/00 if 0.1 ff/00/00 ep 81 usbd 2"},
        // The walk keeps what it read before the cut.
        {"truncated_endpoint", "dev none cfg 1 if 0.0 ff/01/00 ep 81 usbd 1"},
        {"zero_length_descriptor", "dev none cfg 1 if 0.0 ff/01/00 usbd 1"},
        {"total_length_short", "dev none cfg 1 usbd 0"},
        {"total_length_long", "dev none cfg 1 if 0.0 ff/01/00 ep 81 usbd 1"},
        {"endpoint_before_interface", "dev none cfg 1 if 0.0 ff/01/00 ep 02 usbd 1"},
        {"too_short", "dev none cfg none usbd 0"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_USB_DESCRIPTOR_CORPUS, expected,
                                       [](std::span<const uint8_t> bytes) { return usbfuzz::ReadDescriptors(bytes); });
}

}  // namespace
