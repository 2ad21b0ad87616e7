/*
 * Turns what a flash chip or memory card reports about itself into a size code, and size codes
 * into the figures that formatting works with. The functions share no state. A size code picks a
 * row of the geometry table, while the first-zone size comes from fixed thresholds. Unrecognised
 * media yield kSizeCodeNoMedia.
 */
#include "MediaGeometry.h"

namespace kvmp3 {

std::optional<MediaGeometry> GetMediaGeometry(SizeCode code) {
    // The code indexes the table directly, so this check must come first.
    if (!IsValidSizeCode(code)) {
        return std::nullopt;
    }
    return kMediaGeometryTable[code];
}

// The code is not validated, and the zone may exceed the media's block count, so EraseFirstZone
// caps it.
std::uint32_t FirstZoneBlocks(SizeCode code) {
    if (code <= 1) {
        return 256;
    }
    if (code == 2) {
        return 512;
    }
    return 1024;
}

SizeCode SizeCodeFromFlashInfo(std::uint32_t statusWord, std::uint8_t makerCode, std::uint8_t deviceCode) {
    if (statusWord != 0) {
        return kSizeCodeNoMedia;
    }
    // The maker's value is not looked at further: the device code alone decides.
    if (makerCode != 0) {
        switch (deviceCode) {
            case 0xE6:
                return 3;
            case 0x73:
                return 4;
            case 0x75:
                return 5;
            case 0x76:
                return 7;
            case 0x79:
                return 11;
            default:
                return kSizeCodeNoMedia;
        }
    }
    // Maker 0: the firmware reports the size itself, in 4 MB units.
    switch (deviceCode) {
        case 2:
            return 3;
        case 4:
            return 4;
        case 8:
            return 5;
        default:
            break;
    }
    // For example, 16 units are 64 MB and give 16 / 4 + 3 = 7, the code a 64 MB card gets.
    if (deviceCode >= 12 && deviceCode <= 128 && deviceCode % 4 == 0) {
        return deviceCode / 4 + 3;
    }
    return kSizeCodeNoMedia;
}

std::uint32_t FlashMakerClass(std::uint8_t makerCode) {
    switch (makerCode) {
        case 0x98:
            return 0;
        case 0xEC:
            return 1;
        default:
            return 2;
    }
}

SizeCode SizeCodeFromCardSize(std::uint32_t sectors) {
    if (sectors == 0) {
        return kSizeCodeNoMedia;
    }
    // Megabytes from the full sector count: a card of 4 GB or more must not wrap around to a small size.
    const std::uint32_t megaBytes = sectors >> 11;
    // The shift dropped any part megabyte, so 250000 sectors count as 122 and give code 11.
    if (megaBytes <= 1) return 0;
    if (megaBytes == 2) return 1;
    if (megaBytes <= 4) return 2;
    if (megaBytes <= 8) return 3;
    if (megaBytes <= 16) return 4;
    if (megaBytes <= 32) return 5;
    if (megaBytes <= 64) return 7;
    if (megaBytes <= 128) return 11;
    if (megaBytes <= 256) return 19;
    if (megaBytes <= 512) return 35;
    return kSizeCodeNoMedia;
}

std::uint32_t ReservedBlocks(std::uint32_t totalKiloBytesReserved, std::uint32_t pagesPerBlock) {
    if (totalKiloBytesReserved == 0 || pagesPerBlock == 0) {
        return 0;
    }
    // 64-bit so that a large registry value cannot wrap to a small reserve.
    const std::uint64_t bytes = std::uint64_t{totalKiloBytesReserved} * 1024;
    const std::uint64_t blockBytes = std::uint64_t{kPageDataSize} * pagesPerBlock;
    // Rounds up to whole blocks: 100 KB in 16 KB blocks takes 7.
    return static_cast<std::uint32_t>((bytes + blockBytes - 1) / blockBytes);
}

}  // namespace kvmp3
