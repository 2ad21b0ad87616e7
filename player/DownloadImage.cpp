#include "DownloadImage.h"

#include <algorithm>

namespace player {

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;

uint32_t WordAt(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16;
}

}  // namespace

DownloadImageCheck CheckDownloadImage(std::span<const uint8_t> received) {
    DownloadImageCheck check;
    if (received.size() < kFramingHeaderBytes + kImageTerminator.size()) {
        check.error = DownloadImageError::TooShort;
        return check;
    }
    const uint32_t low = WordAt(received, 0);
    const uint32_t high = WordAt(received, 3);
    const uint32_t marker = WordAt(received, 6);
    if (low > 1 || high > (kWordMask >> 1) || (marker & 0x7FFFFF) != 256) {
        check.error = DownloadImageError::BadHeader;
        return check;
    }
    const uint32_t expected = (high << 1) | low;

    // Undo the shift: image bit j sits at bit 23 + j of the stream that starts at header word 2, so image
    // byte i is the top bit of received byte 8 + i and the low seven bits of received byte 9 + i.
    const size_t available = received.size() - kFramingHeaderBytes;
    std::vector<uint8_t> image(available);
    for (size_t i = 0; i < available; ++i) {
        image[i] = static_cast<uint8_t>((received[8 + i] >> 7) | ((received[9 + i] << 1) & 0xFE));
    }

    // Walk the image a byte at a time, keeping the word sum of what lies before; a byte at offset i adds
    // its value at byte position i mod 3 of its word.
    uint32_t sum = 0;
    bool lastBitSet = false;
    for (size_t length = 1; length <= available; ++length) {
        const size_t i = length - 1;
        sum = (sum + (static_cast<uint32_t>(image[i]) << (8 * (i % 3)))) & kWordMask;
        if (length < kImageTerminator.size()) continue;
        if (!std::equal(kImageTerminator.begin(), kImageTerminator.end(), image.begin() + (length - 6)))
            continue;
        if (((sum + 512) & kWordMask) != expected) continue;
        // The bit shifted in after the last one came from the zero word (or padding byte) past the end, so
        // a set bit means this run is inside the image (its sum holding there by chance), not its end.
        if (received[8 + length] & 0x80) {
            lastBitSet = true;
            continue;
        }
        image.resize(length);
        check.valid = true;
        check.payload = std::move(image);
        check.framedLength = length + kFramingHeaderBytes;
        return check;
    }
    check.error = lastBitSet ? DownloadImageError::BadLastBit : DownloadImageError::NoTerminator;
    return check;
}

std::vector<uint8_t> FrameDownloadImage(std::span<const uint8_t> image) {
    const size_t n = image.size();
    const size_t m = (n + 2) / 3;
    std::vector<uint32_t> words(m + 1, 0);  // words[m] = 0: what shifts into the last word
    for (size_t i = 0; i < n; ++i) words[i / 3] |= static_cast<uint32_t>(image[i]) << (8 * (i % 3));
    uint32_t sum = 0;
    for (size_t k = 0; k < m; ++k) sum = (sum + words[k]) & kWordMask;
    const uint32_t checksum = (sum + 512) & kWordMask;

    std::vector<uint32_t> framed = {checksum & 1, checksum >> 1, 256 | ((words[0] & 1) << 23)};
    for (size_t k = 0; k < m; ++k) framed.push_back((words[k] >> 1) | ((words[k + 1] & 1) << 23));

    std::vector<uint8_t> out;
    out.reserve(framed.size() * 3);
    for (uint32_t w : framed) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w >> 16));
    }
    out.resize(n + kFramingHeaderBytes);  // a last partial word keeps only the bytes the image has
    return out;
}

}  // namespace player
