// The I/O-control fuzz target's seeds, replayed in every build on one booted machine: each seed's requests
// give the errors and lengths written next to it, and the machine ends without a pool leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "IoctlFuzz.h"

#include "SeedReplay.h"

namespace {

namespace fs = std::filesystem;

// Per request "code:Win32 error/bytes returned"; 87 is ERROR_INVALID_PARAMETER, 1 ERROR_INVALID_FUNCTION.
TEST(IoctlSeeds, EachSeedGetsItsAnswers) {
    const std::map<std::string, std::string> expected = {
        // Not locked out, no medium change, removal allowed, the device started.
        {"status_each_driver", "222000:0/16=0,0,1,1 222000:0/16=0,0,1,1 222000:0/16=0,0,1,1"},
        {"status_short_buffer", "222000:87/0"},
        {"set_status_then_read", "222004:0/0 222000:0/16=1,1,0,1"},
        {"set_status_short", "222004:87/0"},
        // Release number, subclass and chip id of Kvusb (the USB ids), KvMp3Rec's chip id, a 3-byte buffer.
        {"words", "222018:0/4=100 22201C:0/4=0 222020:0/4=66F3400 222020:0/4=D48 222020:87/0"},
        {"kernel_codes_from_user", "22200C:87/0 222010:87/0 222014:87/0"},
        {"unknown_code", "222024:87/0 70000:87/0"},
        {"method_neither_code", "222003:87/0"},
        {"reconfigure", "222008:0/0 222000:0/16=0,0,1,1"},
        {"big_buffers", "222000:0/16=0,0,1,1"},
    };
    drvfuzz::IoctlWorld world;
    ASSERT_TRUE(world.Ready());
    seedreplay::ExpectEachSeedsOutcome(VOLA_IOCTL_CORPUS, expected,
                                       [&](std::span<const uint8_t> bytes) { return world.Run(bytes); });
    EXPECT_EQ(world.Finish(), "");
}

}  // namespace
