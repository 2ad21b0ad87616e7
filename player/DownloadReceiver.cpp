/*
 * Collects a framed download and decides after each accepted piece whether the image is complete.
 * Out() appends the piece and runs CheckDownloadImage() over all the bytes so far; a good result
 * stays in check_ and later transfers are not stored until Reset(). Failures go through Reject(),
 * which drops the bytes so that the next transfer starts afresh.
 */
#include "DownloadReceiver.h"

namespace player {

namespace {
constexpr size_t kCommandPacketLimit = 64;
}

DownloadOutcome DownloadReceiver::Out(std::span<const uint8_t> transfer) {
    // Padding after a complete image (a host that fills its last piece) changes nothing.
    if (check_.valid) return DownloadOutcome::Complete;
    const bool commandPacket = kind_ == DownloadKind::Dcc && transfer.size() <= kCommandPacketLimit;
    // This applies only before the first piece; once a download runs, a 64-byte transfer counts as
    // its short last piece.
    if (received_.empty() && (transfer.empty() || commandPacket)) return DownloadOutcome::Ignored;
    if (transfer.size() > PieceSize()) return Reject(DownloadRefusal::OversizedPiece);
    if (received_.size() + transfer.size() > kMaxDownloadBytes) return Reject(DownloadRefusal::TooLong);
    received_.insert(received_.end(), transfer.begin(), transfer.end());

    DownloadImageCheck check = CheckDownloadImage(received_);
    if (check.valid) {
        check_ = std::move(check);
        return DownloadOutcome::Complete;
    }
    if (transfer.size() < PieceSize())
        return Reject(DownloadRefusal::BadImage, check.error);  // the last piece
    return DownloadOutcome::Piece;
}

void DownloadReceiver::Abandon() {
    if (check_.valid || received_.empty()) return;
    // The check runs before Reject() clears the bytes, so its error describes what had arrived.
    Reject(DownloadRefusal::BadImage, CheckDownloadImage(received_).error);
}

void DownloadReceiver::Reset() {
    received_.clear();
    received_.shrink_to_fit();
    check_ = {};
}

DownloadOutcome DownloadReceiver::Reject(DownloadRefusal refusal, DownloadImageError error) {
    lastRefusal_ = refusal;
    lastImageError_ = error;
    ++rejected_;
    received_.clear();
    received_.shrink_to_fit();
    return DownloadOutcome::Rejected;
}

}  // namespace player
