// Receives a framed download image in pieces: the DCC download of a player whose DCC does not run yet, and
// the recovery download of the boot ROM.
//
// The length is never announced. A piece shorter than the piece size is the last one; after every piece
// the framing check looks for the image's end, so an image that fills its last piece exactly is found too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "DownloadImage.h"

namespace player {

enum class DownloadKind {
    Dcc,       // 16896-byte pieces; short transfers before the first piece are command packets, ignored
    Recovery,  // 4096-byte pieces
};

inline constexpr size_t kDccPieceSize = 16896;
inline constexpr size_t kRecoveryPieceSize = 4096;
// What the loader's memory holds; a longer download is refused.
inline constexpr size_t kMaxDownloadBytes = 1024 * 1024;

enum class DownloadOutcome {
    Ignored,   // nothing started: a short packet before any download
    Piece,     // taken; the image is not complete yet
    Complete,  // the framing check passed (now or earlier): the image is ready to run
    Rejected,  // the download ended without a good image, or broke the piece rule; it is dropped
};

enum class DownloadRefusal {
    None,
    BadImage,        // the download ended and the framing check failed (see LastImageError)
    OversizedPiece,  // a transfer longer than a piece
    TooLong,         // more than the loader's memory
};

class DownloadReceiver {
  public:
    explicit DownloadReceiver(DownloadKind kind) : kind_(kind) {}

    DownloadOutcome Out(std::span<const uint8_t> transfer);
    // Drops a download in progress (a quiet time without the end, a bus reset). A complete image stays.
    void Abandon();
    void Reset();

    DownloadKind Kind() const { return kind_; }
    size_t PieceSize() const { return kind_ == DownloadKind::Dcc ? kDccPieceSize : kRecoveryPieceSize; }
    bool Started() const { return !received_.empty(); }
    bool Complete() const { return check_.valid; }
    size_t ReceivedBytes() const { return received_.size(); }
    // The unframed image once Complete.
    const std::vector<uint8_t>& Image() const { return check_.payload; }
    // Why the last download was refused.
    DownloadRefusal LastRefusal() const { return lastRefusal_; }
    DownloadImageError LastImageError() const { return lastImageError_; }
    uint32_t RejectedCount() const { return rejected_; }

  private:
    DownloadOutcome Reject(DownloadRefusal refusal, DownloadImageError error = DownloadImageError::None);

    DownloadKind kind_;
    std::vector<uint8_t> received_;
    DownloadImageCheck check_;
    DownloadRefusal lastRefusal_ = DownloadRefusal::None;
    DownloadImageError lastImageError_ = DownloadImageError::None;
    uint32_t rejected_ = 0;
};

}  // namespace player
