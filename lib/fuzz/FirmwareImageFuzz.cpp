// Firmware files as they come from an install folder, through the image builders and the version readers:
// none may read outside the file, and what they accept must hold together.
//
// Input: the first byte gives the companion's share (that many bytes after it), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "FirmwareImage.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "firmware image fuzz: %s\n", what);
    std::abort();
}

// Undoes the framing: the checksum words and the image shifted back by one bit.
void CheckFraming(std::span<const std::uint8_t> framed, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    Require(framed.size() == n + kvmp3::kFramingBytes, "framed length is not n + 9");
    const auto word = [](std::span<const std::uint8_t> bytes, std::size_t k) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < 3 && 3 * k + i < bytes.size(); ++i)
            w |= std::uint32_t{bytes[3 * k + i]} << (8 * i);
        return w;
    };
    std::uint32_t sum = 0;
    for (std::size_t k = 0; 3 * k < n; ++k) sum = (sum + word(payload, k)) & 0xFFFFFF;
    const std::uint32_t checksum = word(framed, 1) << 1 | word(framed, 0);
    Require(word(framed, 0) <= 1 && checksum == ((sum + 512) & 0xFFFFFF), "checksum words");
    Require((word(framed, 2) & 0x7FFFFF) == 256, "marker word");
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<std::uint8_t>(framed[8 + i] >> 7 | framed[9 + i] << 1);
        Require(byte == payload[i], "shifted image differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t companionBytes = size ? std::min<std::size_t>(input[0], size - 1) : 0;
    const std::span<const std::uint8_t> companion = size ? input.subspan(1, companionBytes) : input;
    const std::span<const std::uint8_t> text = size ? input.subspan(1 + companionBytes) : input;

    std::vector<std::uint8_t> payload;
    kvmp3::VersionWords version{};
    const kvmp3::ImageStatus built = kvmp3::BuildSRecordPayload(text, companion, payload, version);
    if (built == kvmp3::ImageStatus::Ok) {
        Require(payload.size() >= companion.size() + kvmp3::kEndRecord.size() && payload.size() % 3 == 0,
                "payload length");
        std::vector<std::uint8_t> framed;
        Require(kvmp3::FrameImage(payload, framed) == kvmp3::ImageStatus::Ok, "framing");
        CheckFraming(framed, payload);
        // Every record the builder accepted is one the version reader accepts, with the same last S9.
        std::optional<kvmp3::VersionWords> read;
        Require(kvmp3::ReadSRecordVersion(text, read) == kvmp3::ImageStatus::Ok, "version reader refused");
        Require(read.value_or(kvmp3::VersionWords{}) == version, "versions differ");
    }
    std::optional<kvmp3::VersionWords> whole;
    (void)kvmp3::ReadSRecordVersion(input, whole);

    kvmp3::FirmwareImage binary;
    Require(kvmp3::BuildBinaryImage(input, binary) == kvmp3::ImageStatus::Ok, "binary image");
    Require(binary.bytes.size() == (size + 509) / 510 * 512, "binary image length");
    for (std::size_t i = 0; i < size; ++i)
        Require(binary.bytes[i / 510 * 512 + i % 510] == input[i], "binary piece differs");
    for (std::size_t unit = 510; unit < binary.bytes.size(); unit += 512)
        Require(binary.bytes[unit] == 0 && binary.bytes[unit + 1] == 0, "unit tail not zero");
    Require(binary.version == kvmp3::ReadBinaryVersion(input), "binary version");
    return 0;
}
