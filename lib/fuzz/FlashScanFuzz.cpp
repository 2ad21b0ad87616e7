// A player's flash as an earlier owner, a damaged chip or another tool may have left it, through what the
// library reads of it: the block scan with its tagging pass and the firmware version read of the system
// area. Whatever the spare areas hold, the scan's table has one known status per block and one CIS block,
// only the blocks before the CIS block are zero-marked, nothing else is written, and every buffer comes
// back when the media is freed.
//
// Input: byte 0: bit 0 reads the versions of a two-file set ('P' and 'B'), bit 1 sets the registry's
// reserve to byte 1 x 64 KB. Then the records (FlashRecords.h) of an 8 MB flash (1024 blocks of 16 pages).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "BlockStatus.h"
#include "FlashBackedPlayer.h"
#include "FlashRecords.h"

namespace libfuzz {

namespace {

using namespace kvmp3;
using namespace kvmp3::testing;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "flash scan fuzz: %s\n", what);
    std::abort();
}

constexpr std::uint32_t kSizeCode = 3;
constexpr std::uint8_t kTags[] = {'P', 'B'};

std::vector<std::uint8_t> BlockBytes(player::NandFlash& flash, std::uint32_t block) {
    const std::uint32_t pages = flash.Geometry().pagesPerBlock;
    std::vector<std::uint8_t> bytes(std::size_t{pages} * player::kStoredPageSize);
    for (std::uint32_t page = 0; page < pages; ++page)
        Require(flash.Peek(flash.RowOf(block, page), 0,
                           std::span(bytes).subspan(std::size_t{page} * player::kStoredPageSize,
                                                    player::kStoredPageSize)),
                "peek");
    return bytes;
}

bool AllZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// "scan S" with the scan's status, then "cis N sys M free F bad B" from its table and "versions V" when
// asked for (V the status, then "P a.b.c.d" per file read).
std::string ScanFlash(std::span<const std::uint8_t> input) {
    if (input.size() < 2) return "short";
    const std::uint8_t options = input[0];
    const DWORD reserveKiloBytes = DWORD{input[1]} * 64;
    input = input.subspan(2);

    FlashBench bench;
    player::NandConfig nand;
    nand.sizeCode = kSizeCode;
    auto device = bench.Plug(nand);
    Require(device != nullptr, "flash");
    player::NandFlash& flash = device->Flash();
    Require(fuzzsupport::ProgramFlashRecords(flash, input), "program");
    flash.ResetCounters();
    const std::uint32_t blocks = flash.Geometry().physicalBlocks;

    if (options & 2) {
        HKEY key = nullptr;
        Require(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallParamsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS,
                "registry");
        RegSetValueExA(key, kTotalKiloBytesReservedValue, 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&reserveKiloBytes), sizeof reserveKiloBytes);
        RegCloseKey(key);
    }

    win32::Process& process = *bench.System().process;
    const std::size_t livePages = process.LivePageAllocations();
    Require(KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL) != FALSE, "open");
    DWORD sizeCodes[1] = {kSizeCodeNoMedia};
    DWORD failed = 1;
    Require(KvMp3GetFlashSizes(sizeCodes, &failed) == ACCESS_DEVICE_OK && sizeCodes[0] == kSizeCode,
            "size query");
    device->packets.clear();

    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = std::size(kTags);
    std::copy(std::begin(kTags), std::end(kTags), files.FileTag);
    const PROGRAM_MEDIA_STATUS scan = KvMp3BuildBlockStatus(sizeCodes, 0, 1, &files, nullptr);
    std::string log = "scan " + std::to_string(scan);
    const MediaState& media = CurrentLibraryState()->mediaStates[0];
    if (scan == PROGRAM_MEDIA_OK) {
        Require(media.HasTable() && media.Blocks().size() == blocks, "a scan without its table");
        Require(media.cisBlock < blocks && media.Blocks()[media.cisBlock] == BLOCK_CIS, "CIS block");
        Require(media.firstReservedBlock <= blocks, "reserved area");
        std::uint32_t counts[4] = {};  // system (and file codes), free, bad, CIS
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const std::uint8_t s = media.Blocks()[b];
            Require(s != BLOCK_TAKEN, "a block taken by a scan");
            if (s == BLOCK_CIS) {
                Require(b == media.cisBlock, "a second CIS block");
                ++counts[3];
            } else if (s == BLOCK_FREE) {
                ++counts[1];
            } else if (s == BLOCK_BAD) {
                ++counts[2];
            } else {
                ++counts[0];
            }
            if (b < media.cisBlock) Require(s == BLOCK_BAD, "a block before the CIS block in use");
        }
        log += " cis " + std::to_string(media.cisBlock) + " sys " + std::to_string(counts[0]) + " free " +
               std::to_string(counts[1]) + " bad " + std::to_string(counts[2]);
    }
    // The scan zero-marks the blocks before the CIS block and touches nothing else.
    const std::uint32_t marked = scan == PROGRAM_MEDIA_OK ? media.cisBlock : 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (b < marked) {
            Require(AllZero(BlockBytes(flash, b)), "a block before the CIS block not zero-marked");
        } else {
            const player::BlockCounters& c = flash.Counters(b);
            Require(c.programs == 0 && c.erases == 0, "the scan wrote a block it may not touch");
        }
    }
    for (std::uint32_t b : device->ErasedBlocks()) Require(b < marked, "an erase outside the zero-marking");

    if (options & 1) {
        device->packets.clear();
        const PROGRAM_MEDIA_STATUS versions = KvMp3GetFirmwareVersion(sizeCodes, 0, &files);
        log += " versions " + std::to_string(versions);
        if (versions == PROGRAM_MEDIA_OK) {
            for (std::size_t k = 0; k < std::size(kTags); ++k) {
                log += " " + std::string(1, static_cast<char>(kTags[k])) + " " +
                       std::to_string(files.CurrentVersionSecond[k][0]) + "." +
                       std::to_string(files.CurrentVersionSecond[k][1]) + "." +
                       std::to_string(files.CurrentVersionFirst[k][0]) + "." +
                       std::to_string(files.CurrentVersionFirst[k][1]);
            }
        }
        // Its own scan finds the same CIS block, so nothing after it is written either.
        for (std::uint32_t b = marked; b < blocks; ++b) {
            const player::BlockCounters& c = flash.Counters(b);
            Require(c.programs == 0 && c.erases == 0, "the version read wrote a block");
        }
    }

    Require(KvMp3FreeMemoryDevice(0) != FALSE, "free");
    Require(KvMp3CloseDriver() != FALSE, "close");
    Require(process.LivePageAllocations() == livePages, "page allocations left behind");
    return log;
}

}  // namespace libfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)libfuzz::ScanFlash({data, size});
    return 0;
}
#endif
