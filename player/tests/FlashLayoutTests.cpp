/*
 * Pins the flash size codes to their geometry, their image size and the id the flash reports. A
 * table of known rows is checked in both directions, from code to geometry and from image size
 * back to code, and the codes at both edges of the range must be refused. HostSizeCode models the
 * host's reading of an id, so that each reported id can be shown to lead back to the code it came
 * from.
 */
#include <gtest/gtest.h>

#include "FlashLayout.h"
#include "NandFlash.h"

namespace {

using namespace player;

struct GeometryRow {
    uint32_t code, megabytes, pagesPerBlock, physicalBlocks, logicalBlocks;
    uint64_t imageBytes;
};

// Image sizes count 528 bytes a page, spare area included: code 3 has 1024 * 16 = 16384 pages, and
// 16384 * 528 = 8650752. Every row keeps 1000 logical blocks per 1024 physical ones.
constexpr GeometryRow kGeometry[] = {
    {3, 8, 16, 1024, 1000, 8'650'752},      {4, 16, 32, 1024, 1000, 17'301'504},
    {5, 32, 32, 2048, 2000, 34'603'008},    {6, 48, 32, 3072, 3000, 51'904'512},
    {7, 64, 32, 4096, 4000, 69'206'016},    {8, 80, 32, 5120, 5000, 86'507'520},
    {11, 128, 32, 8192, 8000, 138'412'032}, {35, 512, 32, 32768, 32000, 553'648'128},
};

TEST(FlashGeometry, RowsOfTheTable) {
    for (const GeometryRow& row : kGeometry) {
        SCOPED_TRACE("size code " + std::to_string(row.code));
        const std::optional<FlashGeometry> g = GeometryForSizeCode(row.code);
        // Stops the test on an empty result, because the lines below dereference it.
        ASSERT_TRUE(g);
        EXPECT_EQ(g->sizeMegabytes, row.megabytes);
        EXPECT_EQ(g->pagesPerBlock, row.pagesPerBlock);
        EXPECT_EQ(g->physicalBlocks, row.physicalBlocks);
        EXPECT_EQ(g->logicalBlocks, row.logicalBlocks);
        EXPECT_EQ(g->TotalPages() * kPageDataSize, uint64_t{row.megabytes} << 20);
        EXPECT_EQ(g->ImageBytes(), row.imageBytes);
        EXPECT_EQ(SizeCodeForImageBytes(row.imageBytes), row.code);
    }
}

TEST(FlashGeometry, EveryCodeFrom3To35AndNoOther) {
    for (uint32_t code = 0; code <= 40; ++code) {
        const bool modelled = code >= 3 && code <= 35;
        EXPECT_EQ(GeometryForSizeCode(code).has_value(), modelled) << code;
        EXPECT_EQ(FlashIdForSizeCode(code).has_value(), modelled) << code;
        if (modelled) {
            // Code 3 needs its own case, as the formula would give 0. It has as many blocks as
            // code 4 but half the pages in each.
            EXPECT_EQ(GeometryForSizeCode(code)->physicalBlocks, code == 3 ? 1024u : 1024 * (code - 3));
        }
    }
    EXPECT_FALSE(SizeCodeForImageBytes(0));
    // One page too many: the size must match exactly and is not rounded to the nearest code.
    EXPECT_FALSE(SizeCodeForImageBytes(8'650'752 + 528));
    EXPECT_FALSE(SizeCodeForImageBytes(uint64_t{8} << 20));  // a dump without spare areas
}

TEST(FlashGeometry, SmallPageAndUnknownCodesAreRefused) {
    for (uint32_t code : {0u, 1u, 2u, 36u}) {
        std::string error;
        NandConfig config;
        config.sizeCode = code;
        EXPECT_EQ(NandFlash::Create(config, &error), nullptr) << code;
        EXPECT_EQ(error, "size code " + std::to_string(code) +
                             " is not modelled; the flash supports size codes 3 to 35");
    }
}

// What the host makes of a flash-information reply (status 0): the size code it will use.
uint32_t HostSizeCode(FlashId id) {
    if (id.maker != 0) {
        switch (id.device) {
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
                // 36 lies just past the last modelled code, so an unknown id can never equal a
                // code under test.
                return 36;
        }
    }
    const uint32_t units = id.device;
    if (units == 2) return 3;
    if (units == 4) return 4;
    if (units == 8) return 5;
    // A unit is 4 MB here: 12 units are 48 MB and give 12 / 4 + 3 = 6, and 128 units give 35. The
    // 8 MB size, 2 units, does not fit the formula and is handled above.
    if (units % 4 == 0 && units >= 12 && units <= 128) return units / 4 + 3;
    return 36;
}

TEST(FlashId, HostMapsEveryReportedIdBackToItsSizeCode) {
    // With maker 0 even sizes that have a device code must arrive as units: code 11 only comes
    // back from 32, as 32 / 4 + 3.
    for (uint8_t maker : {kMakerSamsung, kMakerToshiba, uint8_t{0}}) {
        for (uint32_t code = kFirstFlashSizeCode; code <= kLastFlashSizeCode; ++code) {
            const FlashId id = *FlashIdForSizeCode(code, maker);
            EXPECT_EQ(HostSizeCode(id), code) << "maker " << int{maker} << " code " << code;
        }
    }
}

// Sizes without a device code of their own (6, 8, 9 and 35 here) are reported with maker 0 and a
// count of units, even though the default maker is not 0.
TEST(FlashId, StandardDeviceCodesAndSizeUnits) {
    const struct {
        uint32_t code;
        FlashId id;
    } rows[] = {
        {3, {0xEC, 0xE6}}, {4, {0xEC, 0x73}}, {5, {0xEC, 0x75}}, {7, {0xEC, 0x76}}, {11, {0xEC, 0x79}},
        {6, {0x00, 12}},   {8, {0x00, 20}},   {9, {0x00, 24}},   {35, {0x00, 128}},
    };
    for (const auto& row : rows) EXPECT_EQ(FlashIdForSizeCode(row.code), row.id) << row.code;
    EXPECT_EQ(FlashIdForSizeCode(7, kMakerToshiba), (FlashId{0x98, 0x76}));

    NandConfig config;
    config.sizeCode = 11;
    // The configured maker must reach the id that the created flash reports.
    config.maker = kMakerToshiba;
    EXPECT_EQ(NandFlash::Create(config)->Id(), (FlashId{0x98, 0x79}));
}

}  // namespace
