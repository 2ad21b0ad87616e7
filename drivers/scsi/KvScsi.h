// kvscsi: the SCSI miniport that presents the vendor-protocol player's flash (and a memory card) as a
// removable disk, on the adapter device Kvusb creates. What the rest of the system sees.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Kernel.h"
#include "wdm.h"

namespace drivers::scsi {

inline constexpr const char* kKvScsiService = "kvscsi";

DRIVER_INITIALIZE KvScsiDriverEntry;

// Registers the image with the kernel under its service name.
void RegisterDriverImage(nt::Kernel& kernel);

// The DCC file may not be larger than this.
inline constexpr uint64_t kMaxDccFileBytes = 1u << 20;

// The framed download image of a DCC S-record file (no companion image). False when the file is refused:
// too large, a record malformed or with a wrong checksum, or an image longer than the file.
bool BuildDccImage(std::span<const uint8_t> file, std::vector<uint8_t>& framed);

// The lengths the download image goes in: pieces of the USB driver's largest transfer (16896 bytes), the
// last one holding the rest.
std::vector<uint32_t> DccDownloadPieces(uint64_t imageBytes);

}  // namespace drivers::scsi
