// The DCC download image: the S-record conversion and framing of the firmware image format, from the DCC
// file alone.
#include <algorithm>

#include "FirmwareImage.h"
#include "KvScsi.h"

namespace drivers::scsi {

bool BuildDccImage(std::span<const uint8_t> file, std::vector<uint8_t>& framed) {
    framed.clear();
    if (file.empty() || file.size() > kMaxDccFileBytes) return false;
    std::vector<uint8_t> payload;
    kvmp3::VersionWords version{};
    // The DCC loader looks for S0, S1 and S9 records only, and gives records of another memory space code 0
    // rather than refusing the file.
    const kvmp3::SRecordRules rules{.otherMemoryCode = 0, .onlyUsedRecords = true};
    if (kvmp3::BuildSRecordPayload(file, {}, payload, version, rules) != kvmp3::ImageStatus::Ok) return false;
    // An image longer than its text cannot come from a sound file.
    if (payload.size() > file.size()) return false;
    return kvmp3::FrameImage(payload, framed) == kvmp3::ImageStatus::Ok;
}

std::vector<uint32_t> DccDownloadPieces(uint64_t imageBytes) {
    constexpr uint64_t kPiece = 0x4200;
    std::vector<uint32_t> pieces;
    for (uint64_t at = 0; at < imageBytes; at += kPiece)
        pieces.push_back(static_cast<uint32_t>(std::min(kPiece, imageBytes - at)));
    return pieces;
}

}  // namespace drivers::scsi
