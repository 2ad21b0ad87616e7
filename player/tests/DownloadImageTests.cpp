/*
 * Builds synthetic download images, frames them with FrameDownloadImage and checks what
 * CheckDownloadImage makes of the bytes. Image lays out plain bytes for the cases; a good image
 * must come back unchanged with its framed length, even with padding behind it. The refusal tests
 * damage a good framed image by one bit or cut it short, and expect it to be invalid or to give a
 * particular error. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DownloadImage.h"

namespace {

using namespace player;
using Bytes = std::vector<uint8_t>;

void Append(Bytes& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }

// An unframed image as the host builds it: an optional companion, records of a 6-byte header and data,
// then the terminator.
Bytes Image(size_t companionWords, size_t recordDataBytes, uint8_t headerByte5 = 0x00) {
    Bytes image;
    for (size_t i = 0; i < companionWords; ++i) {
        // A terminator-like run inside the companion must not end the image.
        if (i == 1 && i + 1 < companionWords) {
            // These six bytes take the place of words 1 and 2, hence the extra ++i, so the
            // companion stays 3 * companionWords bytes long. With fewer than three words the run
            // is left out.
            Append(image, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
            ++i;
            continue;
        }
        Append(image, {static_cast<uint8_t>(i), 0xA5, static_cast<uint8_t>(i * 7)});
    }
    const uint8_t memoryCodes[] = {0x20, 0x10, 0x30, 0x40, 0x70};
    size_t record = 0;
    for (size_t written = 0; written < recordDataBytes; ++record) {
        const size_t length = std::min<size_t>(recordDataBytes - written, 30);
        // The fourth header byte counts whole 3-byte words: 30 data bytes give 10, a last record
        // of 1 or 2 bytes gives 0.
        Append(image, {static_cast<uint8_t>(record * 16), 0x01, memoryCodes[record % 5],
                       static_cast<uint8_t>(length / 3), 0x00, headerByte5});
        // Neighbouring bytes differ by 31 modulo 256, so the data of a record cannot hold FF FF FF
        // by chance.
        for (size_t i = 0; i < length; ++i) image.push_back(static_cast<uint8_t>(written + i * 31 + record));
        written += length;
    }
    Append(image, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    return image;
}

// 8183 unframed bytes (2 companion words, 227 records) frame to exactly two pieces of 4096 bytes.
Bytes TwoPieceImage() { return Image(2, 30 * 226 + 29); }

TEST(DownloadImage, FramingFollowsTheWordFormula) {
    // The smallest image, the terminator alone: S = 0xFFFFFF, T = 511.
    const Bytes framed = FrameDownloadImage(Image(0, 0));
    // The payload starts at bit 7 of byte 8, so FF FF FF becomes that 0x80 bit followed by FF FF
    // 7F. This leaves the top bit of the last byte over, and it must be zero.
    const Bytes expected = {0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01,
                            0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00};
    EXPECT_EQ(framed, expected);
    const DownloadImageCheck check = CheckDownloadImage(framed);
    EXPECT_TRUE(check.valid);
    EXPECT_EQ(check.payload, Image(0, 0));
    EXPECT_EQ(check.framedLength, 15u);
}

struct GoodCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes image;
    size_t padding;  // bytes after the framed image, up to a whole piece
    uint8_t padValue;
};

class GoodImage : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodImage, IsAcceptedWithItsPayload) {
    const GoodCase& c = GetParam();
    Bytes received = FrameDownloadImage(c.image);
    ASSERT_EQ(received.size(), c.image.size() + 9);
    // Padding is added after framing, so it must show up neither in the payload nor in
    // framedLength.
    received.insert(received.end(), c.padding, c.padValue);
    const DownloadImageCheck check = CheckDownloadImage(received);
    ASSERT_TRUE(check.valid) << static_cast<int>(check.error);
    EXPECT_EQ(check.payload, c.image);
    EXPECT_EQ(check.framedLength, c.image.size() + 9);
}

// In the last case 0xFFFFFF + 1 wraps to 0 in 24 bits, so all 15 bytes sum to the same value as
// the first six. The two length cases are 49 and 50 bytes, one and two more than 16 words of 3.
INSTANTIATE_TEST_SUITE_P(Cases, GoodImage,
                         ::testing::Values(GoodCase{"RecordsOnly", Image(0, 300), 0, 0},
                                           GoodCase{"CompanionWithTerminatorLikeRun", Image(40, 90), 0, 0},
                                           GoodCase{"RecoveryHeadersOf0x30", Image(0, 120, 0x30), 1000, 0x30},
                                           GoodCase{"PaddedWithOnes", Image(3, 60), 500, 0xFF},
                                           GoodCase{"LengthOneMoreThanWords", Image(0, 31), 7, 0},
                                           GoodCase{"LengthTwoMoreThanWords", Image(0, 32), 0, 0},
                                           GoodCase{"ExactlyTwoPieces", TwoPieceImage(), 0, 0},
                                           // The first run's sum holds, but the bit after it is set.
                                           GoodCase{"TerminatorWithItsSumInside",
                                                    {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                                     0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
                                                    0,
                                                    0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadImage, ExactlyTwoPiecesIs8192Bytes) {
    // 2 * 3 companion bytes, 227 * 6 header bytes, 6809 data bytes and the 6-byte terminator make
    // 8183; framing adds 9.
    ASSERT_EQ(TwoPieceImage().size(), 8183u);
    EXPECT_EQ(FrameDownloadImage(TwoPieceImage()).size(), 8192u);
}

TEST(DownloadImage, EveryFlippedBitIsRefused) {
    const Bytes good = FrameDownloadImage(Image(4, 45, 0x30));
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes received = good;
        received[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // The zeros let the check read on past the image, and they must not complete a damaged
        // terminator.
        received.resize(received.size() + 64, 0x00);
        ASSERT_FALSE(CheckDownloadImage(received).valid) << "byte " << bit / 8 << " bit " << bit % 8;
    }
    // Padding after the image is not part of it.
    Bytes padded = good;
    padded.resize(good.size() + 64, 0x00);
    padded[good.size() + 10] ^= 0x04;
    EXPECT_TRUE(CheckDownloadImage(padded).valid);
}

TEST(DownloadImage, RefusalReasons) {
    const Bytes good = FrameDownloadImage(Image(0, 30));
    // 14 bytes is one less than the smallest framed image, 9 header bytes and the terminator.
    EXPECT_EQ(CheckDownloadImage(Bytes(good.begin(), good.begin() + 14)).error, DownloadImageError::TooShort);
    Bytes header = good;
    header[7] ^= 0x02;  // header word 2 must read 256 in its low 23 bits
    EXPECT_EQ(CheckDownloadImage(header).error, DownloadImageError::BadHeader);
    Bytes checksum = good;
    // A wrong check value is reported as NoTerminator, because a terminator run counts as the end
    // only when the sum holds there.
    checksum[3] ^= 0x01;
    EXPECT_EQ(CheckDownloadImage(checksum).error, DownloadImageError::NoTerminator);
    Bytes truncated(good.begin(), good.end() - 1);  // the terminator's last byte is missing
    EXPECT_EQ(CheckDownloadImage(truncated).error, DownloadImageError::NoTerminator);
    Bytes lastBit = good;
    // Sets the bit left over after the one-bit shift; the sum and terminator still hold, so this
    // error is told apart from NoTerminator.
    lastBit.back() |= 0x80;
    EXPECT_EQ(CheckDownloadImage(lastBit).error, DownloadImageError::BadLastBit);
}

}  // namespace
