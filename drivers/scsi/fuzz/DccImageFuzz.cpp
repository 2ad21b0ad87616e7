// DCC files as they come from the install folder, through the miniport's image builder: it may not read
// outside the file, and what it accepts is no longer than the file plus its framing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "KvScsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> framed;
    if (drivers::scsi::BuildDccImage({data, size}, framed)) {
        if (framed.size() > size + 9 || framed.size() < 15) {
            std::fprintf(stderr, "dcc image fuzz: %zu bytes framed from %zu\n", framed.size(), size);
            std::abort();
        }
    } else if (!framed.empty()) {
        std::fprintf(stderr, "dcc image fuzz: a refused file left an image\n");
        std::abort();
    }
    return 0;
}
