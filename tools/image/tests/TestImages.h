// Small flash images built page by page for the image tools' tests, a scratch folder, and a runner for the
// dosfstools and mtools programs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BlockAddress.h"
#include "FatLayout.h"
#include "NandFlash.h"
#include "SpareArea.h"

namespace imagetools::fixtures {

namespace fs = std::filesystem;
using Page = std::array<uint8_t, player::kStoredPageSize>;

inline std::span<uint8_t, player::kPageDataSize> DataOf(Page& page) {
    return std::span<uint8_t, player::kPageDataSize>(page.data(), player::kPageDataSize);
}
inline std::span<uint8_t, player::kPageSpareSize> SpareOf(Page& page) {
    return std::span<uint8_t, player::kPageSpareSize>(page.data() + player::kPageDataSize,
                                                      player::kPageSpareSize);
}

// Sector contents no FAT structure would hold: a different non-zero pattern per sector.
inline std::array<uint8_t, player::kPageDataSize> PatternSector(uint64_t sector) {
    std::array<uint8_t, player::kPageDataSize> data;
    uint32_t x = static_cast<uint32_t>(sector) * 2654435761u + 1;
    for (uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x | 1);
    }
    return data;
}

class ImageBuilder {
  public:
    explicit ImageBuilder(uint32_t sizeCode, std::vector<uint32_t> factoryBadBlocks = {}) {
        player::NandConfig config;
        config.sizeCode = sizeCode;
        config.faults.factoryBadBlocks = std::move(factoryBadBlocks);
        std::string error;
        flash_ = player::NandFlash::Create(config, &error);
        EXPECT_NE(flash_, nullptr) << error;
    }

    player::NandFlash& Flash() { return *flash_; }
    const player::FlashGeometry& Geometry() const { return flash_->Geometry(); }
    uint32_t PagesPerBlock() const { return Geometry().pagesPerBlock; }

    void Program(uint32_t block, uint32_t page, const Page& bytes) {
        ASSERT_TRUE(flash_->ProgramPage(flash_->RowOf(block, page), 0, bytes).Ok()) << block << "/" << page;
    }

    // A good data page whose address fields carry this block number within the zone.
    static Page DataPage(std::span<const uint8_t, player::kPageDataSize> data, uint32_t zoneAddress) {
        Page page;
        std::copy(data.begin(), data.end(), page.begin());
        kvmp3::BuildDataPageSpare(DataOf(page), kvmp3::EncodeBlockAddress(static_cast<uint16_t>(zoneAddress)),
                                  SpareOf(page));
        return page;
    }

    // Changes a page after its spare area was built: flipped bits, other status bytes.
    using Damage = std::function<void(uint32_t page, Page& bytes)>;

    void WriteCis(uint32_t block) {
        Page page;
        kvmp3::BuildCisPage(DataOf(page));
        kvmp3::BuildDataPageSpare(DataOf(page), kvmp3::kNoBlockAddress, SpareOf(page));
        Program(block, 0, page);
    }

    // Every page of the block with the pattern of the logical block's sectors.
    void WritePatternBlock(uint32_t block, uint32_t logicalBlock, const Damage& damage = {}) {
        for (uint32_t p = 0; p < PagesPerBlock(); ++p) {
            const auto data = PatternSector(uint64_t{logicalBlock} * PagesPerBlock() + p);
            Page page = DataPage(data, logicalBlock % 1000);
            if (damage) damage(p, page);
            Program(block, p, page);
        }
    }

    // The volume head's sectors of one logical block, as the quick format writes them (pages past the last
    // head sector stay erased).
    void WriteHeadBlock(uint32_t block, uint32_t logicalBlock, uint32_t partitionSectors,
                        const Damage& damage = {}) {
        const kvmp3::FatLayout layout = *kvmp3::GetFatLayout(Geometry().sizeCode);
        for (uint32_t p = 0; p < PagesPerBlock(); ++p) {
            const uint32_t sector = logicalBlock * PagesPerBlock() + p;
            if (sector > layout.lastHeadSector) break;
            std::array<uint8_t, player::kPageDataSize> data;
            ASSERT_TRUE(kvmp3::BuildHeadSector(Geometry().sizeCode, partitionSectors, sector, data));
            Page page = DataPage(data, logicalBlock % 1000);
            if (damage) damage(p, page);
            Program(block, p, page);
        }
    }

    // A block of the player's system area: pages 0 and 1 with the marks of the file with this tag.
    void WriteSystemBlock(uint32_t block, uint8_t tag) {
        for (uint32_t p = 0; p < 2; ++p) {
            Page page;
            page.fill(0xFF);
            auto spare = SpareOf(page);
            spare[kvmp3::kSpareDataStatusOffset] = 0x00;
            spare[kvmp3::kSpareBlockStatusOffset] = 0x00;
            spare[6] = p == 0 ? 'K' : 'M';
            spare[7] = p == 0 ? 'V' : tag;
            Program(block, p, page);
        }
    }

    // The scan's zero-marking of a block: zero data and zero spare areas.
    void WriteZeroBlock(uint32_t block) {
        Page page{};
        for (uint32_t p = 0; p < PagesPerBlock(); ++p) Program(block, p, page);
    }

    fs::path Save(const fs::path& file) {
        std::string error;
        EXPECT_TRUE(flash_->SaveImage(file, &error)) << error;
        return file;
    }

  private:
    std::unique_ptr<player::NandFlash> flash_;
};

class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vola-image-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& Path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string Text() const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
};

inline ToolRun RunTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen(("MTOOLSRC=/dev/null " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::string output;
    std::array<char, 4096> chunk;
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        output.append(chunk.data(), got);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
    return run;
}

inline std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace imagetools::fixtures
