#include <gtest/gtest.h>

#include "DownloadReceiver.h"
#include "PlayerTestSupport.h"

namespace {

using namespace player;
using namespace playertest;

// Sends an image the way the host does: whole pieces, the last one holding the rest.
std::vector<DownloadOutcome> Send(DownloadReceiver& r, std::span<const uint8_t> image) {
    std::vector<DownloadOutcome> outcomes;
    for (size_t at = 0; at < image.size(); at += r.PieceSize()) {
        outcomes.push_back(r.Out(image.subspan(at, std::min(r.PieceSize(), image.size() - at))));
    }
    return outcomes;
}

TEST(DownloadReceiver, ImageFillingTwoWholePiecesIsFoundWithoutAShortPiece) {
    DownloadReceiver r(DownloadKind::Recovery);
    const auto image = FramedImage(8192);
    EXPECT_EQ(Send(r, image), (std::vector{DownloadOutcome::Piece, DownloadOutcome::Complete}));
    EXPECT_TRUE(r.Complete());
    EXPECT_EQ(r.Image().size(), 8192 - kFramingHeaderBytes);
}

// One wrong bit anywhere (header, body, terminator) keeps the image from being taken.
TEST(DownloadReceiver, OneWrongBitIsRefused) {
    const auto good = FramedImage(10000);
    for (size_t bit :
         {size_t{0}, size_t{3 * 8 + 5}, size_t{8 * 100 + 2}, size_t{8 * 4500}, size_t{8 * 9995 + 7}}) {
        SCOPED_TRACE(bit);
        auto image = good;
        image[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        DownloadReceiver r(DownloadKind::Recovery);
        const auto outcomes = Send(r, image);
        EXPECT_EQ(outcomes.back(), DownloadOutcome::Rejected);
        EXPECT_EQ(r.LastRefusal(), DownloadRefusal::BadImage);
        EXPECT_FALSE(r.Complete());
        EXPECT_FALSE(r.Started());  // ready for the next try
        EXPECT_EQ(Send(r, good).back(), DownloadOutcome::Complete);
    }
    // A bad image that fills its pieces exactly has no short piece to end it: it waits, then is dropped.
    auto exact = FramedImage(8192);
    exact[5000] ^= 0x10;
    DownloadReceiver r(DownloadKind::Recovery);
    EXPECT_EQ(Send(r, exact).back(), DownloadOutcome::Piece);
    r.Abandon();
    EXPECT_FALSE(r.Started());
    EXPECT_EQ(r.RejectedCount(), 1u);
}

TEST(DownloadReceiver, DccLoaderIgnoresPacketsBeforeTheDownload) {
    DownloadReceiver r(DownloadKind::Dcc);
    const std::vector<uint8_t> packet = {0x03, 0x00, 0x00};
    EXPECT_EQ(r.Out(packet), DownloadOutcome::Ignored);
    EXPECT_EQ(r.Out(std::vector<uint8_t>(64, 1)), DownloadOutcome::Ignored);
    EXPECT_FALSE(r.Started());
    // 40000 bytes: 16896, 16896 and 6208, as the miniport sends them.
    const auto image = FramedImage(40000);
    EXPECT_EQ(Send(r, image),
              (std::vector{DownloadOutcome::Piece, DownloadOutcome::Piece, DownloadOutcome::Complete}));
    // After the image, more data changes nothing.
    EXPECT_EQ(r.Out(packet), DownloadOutcome::Complete);

    // A last piece of at most 64 bytes still belongs to the download.
    DownloadReceiver small(DownloadKind::Dcc);
    const auto tail = FramedImage(16896 + 40);
    EXPECT_EQ(Send(small, tail).back(), DownloadOutcome::Complete);
}

TEST(DownloadReceiver, PiecesLongerThanThePieceSizeAreRefused) {
    DownloadReceiver r(DownloadKind::Recovery);
    const auto image = FramedImage(8192);
    EXPECT_EQ(r.Out(image), DownloadOutcome::Rejected);
    EXPECT_EQ(r.LastRefusal(), DownloadRefusal::OversizedPiece);
    // The boot ROM takes even a tiny image (no records: header and terminator only).
    EXPECT_EQ(r.Out(FramedImage(15)), DownloadOutcome::Complete);
}

}  // namespace
