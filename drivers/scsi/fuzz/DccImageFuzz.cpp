// DCC files as they come from the install folder, through the miniport's image builder: it may not read
// outside the file, what it refuses leaves no image, and what it accepts is no longer than the file plus
// its framing and is taken whole by the player's own download check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "DownloadImage.h"
#include "KvScsi.h"

namespace dccfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "dcc image fuzz: %s\n", what);
    std::abort();
}

}  // namespace

// "refused" or "framed:N" with the framed image's length.
std::string BuildAndCheck(std::span<const uint8_t> file) {
    std::vector<uint8_t> framed;
    if (!drivers::scsi::BuildDccImage(file, framed)) {
        Require(framed.empty(), "a refused file left an image");
        return "refused";
    }
    Require(framed.size() <= file.size() + player::kFramingHeaderBytes && framed.size() >= 15,
            "framed length out of bounds");
    const player::DownloadImageCheck check = player::CheckDownloadImage(framed);
    Require(check.valid, "the player refuses the image");
    Require(check.framedLength == framed.size(), "the player ends the image elsewhere");
    Require(player::FrameDownloadImage(check.payload) == framed, "the player's image frames differently");
    return "framed:" + std::to_string(framed.size());
}

}  // namespace dccfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)dccfuzz::BuildAndCheck({data, size});
    return 0;
}
#endif
