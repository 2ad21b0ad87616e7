// The framed download image the boot ROM and the pre-DCC state accept.
//
// Unframed, the image is a run of bytes ending in the terminator FF FF FF 00 00 00. Read as 24-bit
// little-endian words w0 .. w(m-1) (a last partial word padded with zero bytes), S is their sum and
// T = (S + 512) mod 2^24. Framed, it is three header words (T & 1, T >> 1, 256 | (w0 & 1) << 23) and then the
// image shifted right by one bit, n + 9 bytes in all: the 9 header bytes and the bit stream 512, w0, w1, ...
// shifted right by one bit, with the bit shifted out of T kept in header word 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace player {

inline constexpr size_t kFramingHeaderBytes = 9;
inline constexpr std::array<uint8_t, 6> kImageTerminator = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

enum class DownloadImageError {
    None,
    TooShort,      // not even the header and a terminator
    BadHeader,     // the header words do not have the framing's fixed bits
    NoTerminator,  // no terminator at which the checksum holds
    BadLastBit,    // the bit shifted in after the image's last bit is not 0
};

struct DownloadImageCheck {
    bool valid = false;
    DownloadImageError error = DownloadImageError::None;
    std::vector<uint8_t> payload;  // the unframed image, terminator included
    size_t framedLength = 0;       // payload.size() + 9: what the host sent; the rest is padding
};

// Undoes the framing of what the host sent (possibly followed by padding to a whole piece). The image
// ends at the first terminator at which the checksum holds, so a terminator-like run earlier in the data
// (in a companion image or in record data) does not end it.
DownloadImageCheck CheckDownloadImage(std::span<const uint8_t> received);

// Frames an unframed image (which should end with the terminator): n bytes in, n + 9 out.
std::vector<uint8_t> FrameDownloadImage(std::span<const uint8_t> image);

}  // namespace player
