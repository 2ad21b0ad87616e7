// A flash as a player image file may hold it, through what the player's firmware reads at power-on to find
// its boot copy: the CIS block, the three usable blocks after it and the image they carry. Whatever the
// content, the check only reads, names the first CIS candidate, and gives a reason for every refusal.
//
// Input: the records (FlashRecords.h) of an 8 MB flash (1024 blocks of 16 pages).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "FlashRecords.h"
#include "NandFlash.h"
#include "SystemArea.h"

namespace playerfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "boot area fuzz: %s\n", what);
    std::abort();
}

const char* RefusalName(player::BootRefusal refusal) {
    switch (refusal) {
        case player::BootRefusal::None:
            return "none";
        case player::BootRefusal::NoCis:
            return "no-cis";
        case player::BootRefusal::NoBootBlocks:
            return "no-boot-blocks";
        case player::BootRefusal::NotSystemBlocks:
            return "not-system-blocks";
        case player::BootRefusal::BadImage:
            return "bad-image";
        case player::BootRefusal::PowerLost:
            return "power-lost";
    }
    return "?";
}

}  // namespace

// "cis N" and the boot blocks when found, then "bootable" or "refused:<reason>".
std::string CheckBootFlash(std::span<const uint8_t> input) {
    player::NandConfig config;
    config.sizeCode = 3;
    auto flash = player::NandFlash::Create(config);
    Require(flash != nullptr, "flash");
    Require(fuzzsupport::ProgramFlashRecords(*flash, input), "program");
    flash->ResetCounters();
    const uint32_t blocks = flash->Geometry().physicalBlocks;

    const player::BootAreaCheck check = player::CheckBootArea(*flash);
    const player::BlockCounters counters = flash->TotalCounters();
    Require(counters.programs == 0 && counters.erases == 0, "the boot check wrote the flash");
    Require(check.bootable == (check.refusal == player::BootRefusal::None), "verdict and reason disagree");
    Require(check.refusal != player::BootRefusal::PowerLost, "power lost without a cut");
    Require((check.imageError != player::DownloadImageError::None) ==
                (check.refusal == player::BootRefusal::BadImage),
            "an image error without a bad image");

    std::string log;
    if (check.refusal == player::BootRefusal::NoCis) {
        Require(!check.cisBlock && check.bootBlocks.empty(), "no CIS block, yet blocks found");
    } else {
        Require(check.cisBlock && *check.cisBlock < blocks, "CIS block");
        // The first candidate is the CIS block: none before it qualifies.
        std::array<uint8_t, player::kPageSpareSize> spare;
        for (uint32_t b = 0; b <= *check.cisBlock; ++b) {
            Require(flash->Peek(flash->RowOf(b, 0), player::kPageDataSize, spare), "peek");
            Require(player::IsCisCandidate(spare) == (b == *check.cisBlock), "not the first CIS candidate");
        }
        uint32_t last = *check.cisBlock;
        for (uint32_t b : check.bootBlocks) {
            Require(b > last && b < blocks, "boot blocks out of order");
            last = b;
        }
        const bool all = check.bootBlocks.size() == player::kBootCopyBlocks;
        Require(all == (check.refusal != player::BootRefusal::NoBootBlocks), "boot block count");
        log = "cis " + std::to_string(*check.cisBlock);
        for (uint32_t b : check.bootBlocks)
            log += (b == check.bootBlocks.front() ? " boot " : ",") + std::to_string(b);
        log += " ";
    }
    log += check.bootable ? "bootable" : std::string("refused:") + RefusalName(check.refusal);
    return log;
}

}  // namespace playerfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)playerfuzz::CheckBootFlash({data, size});
    return 0;
}
#endif
