/*
 * Turns a size code into the flash geometry, and finds dump sizes and ID bytes with its help.
 * GeometryForSizeCode() is the base: the other functions call it, and its empty result marks an
 * unsupported code. No state is kept, so calls can come in any order.
 */
#include "FlashLayout.h"

namespace player {

namespace {

struct DeviceCode {
    uint32_t sizeCode;
    uint8_t device;
};

// The standard SmartMedia device codes the host recognises under a nonzero maker.
constexpr std::array<DeviceCode, 5> kDeviceCodes = {{
    {3, 0xE6},   // 8 MB
    {4, 0x73},   // 16 MB
    {5, 0x75},   // 32 MB
    {7, 0x76},   // 64 MB
    {11, 0x79},  // 128 MB
}};

}  // namespace

std::optional<FlashGeometry> GeometryForSizeCode(uint32_t sizeCode) {
    if (sizeCode < kFirstFlashSizeCode || sizeCode > kLastFlashSizeCode) return std::nullopt;
    FlashGeometry g;
    g.sizeCode = sizeCode;
    if (sizeCode == 3) {
        g.sizeMegabytes = 8;
        g.pagesPerBlock = 16;
        g.physicalBlocks = 1024;
        g.logicalBlocks = 1000;
    } else {
        // From 16 MB up every 16 MB is one zone of 1024 physical and 1000 logical blocks of 32 pages.
        const uint32_t zones = sizeCode - 3;
        // Size code 5 gives 2 zones: 32 MB with 2048 physical and 2000 logical blocks.
        g.sizeMegabytes = 16 * zones;
        g.pagesPerBlock = 32;
        g.physicalBlocks = 1024 * zones;
        g.logicalBlocks = 1000 * zones;
    }
    return g;
}

std::optional<uint32_t> SizeCodeForImageBytes(uint64_t bytes) {
    for (uint32_t code = kFirstFlashSizeCode; code <= kLastFlashSizeCode; ++code) {
        // The loop stays within the supported codes, so the result can be dereferenced. Dump sizes
        // grow with the code, so at most one code matches.
        if (GeometryForSizeCode(code)->ImageBytes() == bytes) return code;
    }
    return std::nullopt;
}

std::string ExpectedImageSizesText() {
    std::string text;
    for (uint32_t code = kFirstFlashSizeCode; code <= kLastFlashSizeCode; ++code) {
        const FlashGeometry g = *GeometryForSizeCode(code);
        if (!text.empty()) text += ", ";
        text += std::to_string(g.ImageBytes()) + " (size code " + std::to_string(code) + ", " +
                std::to_string(g.sizeMegabytes) + " MB)";
    }
    return text;
}

std::optional<FlashId> FlashIdForSizeCode(uint32_t sizeCode, uint8_t maker) {
    const std::optional<FlashGeometry> g = GeometryForSizeCode(sizeCode);
    if (!g) return std::nullopt;
    if (maker != 0) {
        for (const DeviceCode& d : kDeviceCodes) {
            if (d.sizeCode == sizeCode) return FlashId{maker, d.device};
        }
    }
    // Reached for maker 0 and for sizes without a table entry: size code 6 is 48 MB and reports
    // 12. The largest, 512 MB, gives 128 and still fits the byte.
    return FlashId{0, static_cast<uint8_t>(g->sizeMegabytes / 4)};
}

}  // namespace player
