// Recovery files as they come from an install folder, through the boot ROM's converter and framing: the
// converter may not read outside the text nor write outside the image it reports, a 3-to-1 buffer always
// has room, and what it accepts frames into an image whose framing undoes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "RecoveryLoad.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "recovery image fuzz: %s\n", what);
    std::abort();
}

std::uint32_t Word(std::span<const BYTE> bytes, std::size_t k) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 3 && 3 * k + i < bytes.size(); ++i)
        w |= std::uint32_t{bytes[3 * k + i]} << (8 * i);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const BYTE> text(data, size);
    // The loader's buffer, with a guard zone behind it that must stay as filled.
    std::vector<BYTE> work(3 * size + 64, kBootImageFill);
    size_t length = 0;
    const SRecordStatus status = ConvertSRecords(text, std::span<BYTE>(work).first(3 * size), &length);
    Require(status != SRecordStatus::NoRoom, "a 3-to-1 buffer was too small");
    if (status != SRecordStatus::Ok) {
        Require(length == 0, "a refused text reports a length");
        return 0;
    }
    // Every record is longer as text than as image.
    Require(length <= size, "image longer than the text");
    Require(std::all_of(work.begin() + static_cast<std::ptrdiff_t>(length), work.end(),
                        [](BYTE b) { return b == kBootImageFill; }),
            "written past the image");

    std::vector<BYTE> image(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(length));
    image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    std::vector<BYTE> framed;
    Require(PackBootImage(image, &framed), "framing");
    Require(framed.size() == image.size() + 9, "framed length is not n + 9");
    std::uint32_t sum = 0;
    for (std::size_t k = 0; 3 * k < image.size(); ++k) sum = (sum + Word(image, k)) & 0xFFFFFF;
    Require(Word(framed, 0) <= 1 && (Word(framed, 1) << 1 | Word(framed, 0)) == ((sum + 512) & 0xFFFFFF),
            "checksum words");
    for (std::size_t i = 0; i < image.size(); ++i)
        Require(static_cast<BYTE>(framed[8 + i] >> 7 | framed[9 + i] << 1) == image[i],
                "shifted image differs");
    return 0;
}
