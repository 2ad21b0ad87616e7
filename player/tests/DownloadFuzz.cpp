// Bulk OUT transfers into the player's download loaders (the pre-DCC state and the boot ROM): pieces of any
// length, framed images whole or with a bit turned, padding, quiet times and resets. A refusal drops
// everything it took, an image is taken only when its framing holds over what the host sent, and an image
// the host framed correctly and sent whole into an idle loader is always taken.
//
// Input: byte 0 picks the loader (bit 0: the boot ROM, else the DCC loader). Then steps, each an opcode:
//   0 len16 k pattern[k]   one transfer of len bytes, the pattern repeated (zeros when k is 0)
//   1 len16 k pattern[k] flip16 mode
//                          an image body of len bytes (modulo 40000) as above, the terminator added and
//                          framed; flip, when not 0, turns bit flip-1 (modulo its bits) of the framed bytes;
//                          sent in whole pieces, the last one short unless mode bit 0 pads it with zeros;
//                          mode bit 1 sends an empty transfer after it
//   2 n fill               (n modulo 16) + 1 whole pieces of the fill byte (the loader checks all it holds
//                          after each piece, so longer runs only make an input slow)
//   3                      a quiet time: the loader abandons an unfinished download
//   4                      a bus reset
// Anything else ends the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "DownloadImage.h"
#include "DownloadReceiver.h"

namespace playerfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "download fuzz: %s\n", what);
    std::abort();
}

constexpr size_t kMaxBody = 40000;
constexpr size_t kCommandPacketLimit = 64;  // the DCC loader takes shorter transfers for command packets

const char* RefusalName(player::DownloadRefusal refusal) {
    switch (refusal) {
        case player::DownloadRefusal::None:
            return "none";
        case player::DownloadRefusal::BadImage:
            return "bad-image";
        case player::DownloadRefusal::OversizedPiece:
            return "oversized";
        case player::DownloadRefusal::TooLong:
            return "too-long";
    }
    return "?";
}

const char* ImageErrorName(player::DownloadImageError error) {
    switch (error) {
        case player::DownloadImageError::None:
            return "none";
        case player::DownloadImageError::TooShort:
            return "too-short";
        case player::DownloadImageError::BadHeader:
            return "bad-header";
        case player::DownloadImageError::NoTerminator:
            return "no-terminator";
        case player::DownloadImageError::BadLastBit:
            return "bad-last-bit";
    }
    return "?";
}

// Takes a 16-bit length, a pattern length and the pattern; false when the input ends first.
bool TakePattern(std::span<const uint8_t>& input, size_t modulo, std::vector<uint8_t>& bytes) {
    if (input.size() < 3) return false;
    const size_t length = (size_t{input[0]} | size_t{input[1]} << 8) % modulo;
    const size_t k = input[2];
    input = input.subspan(3);
    if (input.size() < k) return false;
    bytes.assign(length, 0);
    for (size_t i = 0; k != 0 && i < length; ++i) bytes[i] = input[i % k];
    input = input.subspan(k);
    return true;
}

// Sends transfers and checks what each outcome promises; "sent" holds what the current download took.
class Host {
  public:
    explicit Host(player::DownloadKind kind) : receiver_(kind) {}

    player::DownloadReceiver& Receiver() { return receiver_; }

    player::DownloadOutcome Send(std::span<const uint8_t> transfer) {
        player::DownloadReceiver& r = receiver_;
        const bool wasComplete = r.Complete();
        const bool wasStarted = r.Started();
        const size_t before = r.ReceivedBytes();
        const uint32_t rejectedBefore = r.RejectedCount();
        const std::vector<uint8_t> imageBefore = wasComplete ? r.Image() : std::vector<uint8_t>{};
        const player::DownloadOutcome outcome = r.Out(transfer);

        Require(r.ReceivedBytes() <= player::kMaxDownloadBytes, "took more than the loader holds");
        if (wasComplete) {
            Require(outcome == player::DownloadOutcome::Complete && r.Image() == imageBefore,
                    "a transfer after a complete image changed it");
            return outcome;
        }
        switch (outcome) {
            case player::DownloadOutcome::Ignored:
                Require(!wasStarted && !r.Started(), "ignored a transfer of a download under way");
                Require(transfer.empty() ||
                            (r.Kind() == player::DownloadKind::Dcc && transfer.size() <= kCommandPacketLimit),
                        "ignored a transfer that starts a download");
                break;
            case player::DownloadOutcome::Piece:
                Require(transfer.size() == r.PieceSize(), "a short transfer taken as a middle piece");
                Require(r.ReceivedBytes() == before + transfer.size() && !r.Complete(), "piece not kept");
                sent_.insert(sent_.end(), transfer.begin(), transfer.end());
                break;
            case player::DownloadOutcome::Complete: {
                sent_.insert(sent_.end(), transfer.begin(), transfer.end());
                Require(r.Complete(), "complete without an image");
                const std::vector<uint8_t>& image = r.Image();
                Require(image.size() >= player::kImageTerminator.size() &&
                            std::equal(player::kImageTerminator.begin(), player::kImageTerminator.end(),
                                       image.end() - player::kImageTerminator.size()),
                        "an image without its terminator");
                const std::vector<uint8_t> framed = player::FrameDownloadImage(image);
                Require(
                    framed.size() <= sent_.size() && std::equal(framed.begin(), framed.end(), sent_.begin()),
                    "the image does not frame back to what the host sent");
                break;
            }
            case player::DownloadOutcome::Rejected:
                Require(!r.Started() && !r.Complete(), "a refusal kept bytes");
                Require(r.RejectedCount() == rejectedBefore + 1, "a refusal not counted");
                switch (r.LastRefusal()) {
                    case player::DownloadRefusal::BadImage:
                        Require(transfer.size() < r.PieceSize(), "a whole piece ended a download");
                        Require(r.LastImageError() != player::DownloadImageError::None,
                                "a bad image without why");
                        break;
                    case player::DownloadRefusal::OversizedPiece:
                        Require(transfer.size() > r.PieceSize(), "a piece refused as oversized");
                        break;
                    case player::DownloadRefusal::TooLong:
                        Require(before + transfer.size() > player::kMaxDownloadBytes, "refused as too long");
                        break;
                    case player::DownloadRefusal::None:
                        Require(false, "a refusal without a reason");
                }
                sent_.clear();
                break;
        }
        return outcome;
    }

    void Abandon() {
        const bool wasComplete = receiver_.Complete();
        receiver_.Abandon();
        Require(receiver_.Complete() == wasComplete, "a quiet time changed a complete image");
        if (!wasComplete) {
            Require(!receiver_.Started(), "an abandoned download kept bytes");
            sent_.clear();
        }
    }

    void Reset() {
        receiver_.Reset();
        Require(!receiver_.Started() && !receiver_.Complete(), "a reset kept a download");
        sent_.clear();
    }

  private:
    player::DownloadReceiver receiver_;
    std::vector<uint8_t> sent_;
};

std::string OutcomeText(const player::DownloadReceiver& r, player::DownloadOutcome outcome) {
    switch (outcome) {
        case player::DownloadOutcome::Ignored:
            return "ignored";
        case player::DownloadOutcome::Piece:
            return "piece";
        case player::DownloadOutcome::Complete:
            return "complete:" + std::to_string(r.Image().size());
        case player::DownloadOutcome::Rejected: {
            std::string text = std::string("rejected:") + RefusalName(r.LastRefusal());
            if (r.LastRefusal() == player::DownloadRefusal::BadImage)
                text += std::string("/") + ImageErrorName(r.LastImageError());
            return text;
        }
    }
    return "?";
}

// Outcomes of one step, runs of the same written once with their count ("piece*3").
class StepLog {
  public:
    void Add(const std::string& text) {
        if (text == last_) {
            ++count_;
            return;
        }
        Flush();
        last_ = text;
        count_ = 1;
    }
    std::string Take() {
        Flush();
        last_.clear();
        count_ = 0;
        std::string out;
        out.swap(text_);
        return out;
    }

  private:
    void Flush() {
        if (count_ == 0) return;
        if (!text_.empty()) text_ += ",";
        text_ += last_;
        if (count_ > 1) text_ += "*" + std::to_string(count_);
    }
    std::string text_, last_;
    size_t count_ = 0;
};

}  // namespace

// One entry per step: the outcomes of its transfers, "abandon" and "reset".
std::string RunDownloads(std::span<const uint8_t> input) {
    if (input.empty()) return "";
    const player::DownloadKind kind =
        input[0] & 1 ? player::DownloadKind::Recovery : player::DownloadKind::Dcc;
    input = input.subspan(1);
    Host host(kind);
    player::DownloadReceiver& r = host.Receiver();
    const size_t piece = r.PieceSize();

    std::string log;
    const auto note = [&](const std::string& text) { log += (log.empty() ? "" : " ") + text; };
    StepLog step;
    std::vector<uint8_t> bytes;
    while (!input.empty()) {
        const uint8_t op = input[0];
        input = input.subspan(1);
        if (op == 0) {
            if (!TakePattern(input, 1u << 16, bytes)) break;
            step.Add(OutcomeText(r, host.Send(bytes)));
        } else if (op == 1) {
            if (!TakePattern(input, kMaxBody, bytes) || input.size() < 3) break;
            const size_t flip = size_t{input[0]} | size_t{input[1]} << 8;
            const uint8_t mode = input[2];
            input = input.subspan(3);
            bytes.insert(bytes.end(), player::kImageTerminator.begin(), player::kImageTerminator.end());
            std::vector<uint8_t> framed = player::FrameDownloadImage(bytes);
            Require(framed.size() == bytes.size() + player::kFramingHeaderBytes, "framing length");
            if (flip != 0) {
                const size_t bit = (flip - 1) % (8 * framed.size());
                framed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            if (mode & 1) framed.resize((framed.size() + piece - 1) / piece * piece, 0);
            const bool idle = !r.Started() && !r.Complete();
            player::DownloadOutcome last = player::DownloadOutcome::Ignored;
            for (size_t at = 0; at < framed.size(); at += piece) {
                last = host.Send(std::span(framed).subspan(at, std::min(piece, framed.size() - at)));
                step.Add(OutcomeText(r, last));
            }
            if (mode & 2) step.Add(OutcomeText(r, host.Send({})));
            // A lone command-sized image is taken for a packet by the DCC loader; anything else must land.
            const bool taken = kind == player::DownloadKind::Recovery || framed.size() > kCommandPacketLimit;
            if (flip == 0 && idle && taken) {
                Require(last == player::DownloadOutcome::Complete, "a correctly framed image was refused");
                Require(std::equal(r.Image().begin(), r.Image().end(), bytes.begin()),
                        "the image taken is not the start of the one sent");
            }
        } else if (op == 2) {
            if (input.size() < 2) break;
            const size_t pieces = size_t{input[0] & 0x0Fu} + 1;
            bytes.assign(piece, input[1]);
            input = input.subspan(2);
            for (size_t i = 0; i < pieces; ++i) step.Add(OutcomeText(r, host.Send(bytes)));
        } else if (op == 3) {
            host.Abandon();
            step.Add("abandon");
        } else if (op == 4) {
            host.Reset();
            step.Add("reset");
        } else {
            break;
        }
        note(step.Take());
    }
    return log;
}

}  // namespace playerfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)playerfuzz::RunDownloads({data, size});
    return 0;
}
#endif
