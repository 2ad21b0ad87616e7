// The player's NAND flash: physics, virtual timing, declared faults and raw image files.
//
// The model never sleeps: every operation returns what it would have taken, and the firmware waits that
// long on the machine's clock. It is not thread-safe; the firmware calls it from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FlashLayout.h"

namespace player {

enum class NandStatus {
    Ok,
    Failed,      // the chip reported a failed program or erase
    PowerLost,   // power was cut; nothing runs until RestorePower
    BadAddress,  // row, block or byte range outside the flash; nothing happened
};

struct [[nodiscard]] NandResult {
    NandStatus status = NandStatus::Ok;
    Ticks cost = 0;  // busy time of the chip for this operation
    bool Ok() const { return status == NandStatus::Ok; }
};

struct NandTiming {
    Ticks pageRead = 250;             // 25 us
    Ticks pageProgram = 2'000;        // 200 us
    Ticks blockErase = 20'000;        // 2 ms
    int64_t nanosecondsPerByte = 50;  // moving bytes between the host side and the page register
};

// ---- Declared faults. Plain data, seeded: the same plan on the same operations gives the same run.

inline constexpr uint32_t kAnyPage = UINT32_MAX;
inline constexpr uint32_t kAllBits = UINT32_MAX;

// Every erase of the block after the first afterErases ones fails; the block keeps its content.
struct EraseFault {
    uint32_t block = 0;
    uint32_t afterErases = 0;
};

// Programs of the page (or of any page of the block) after the first afterPrograms ones report success but
// leave bitsKept of the bits they should clear at 1 (a seeded choice; kAllBits: the page does not change).
struct ProgramFault {
    uint32_t block = 0;
    uint32_t page = kAnyPage;
    uint32_t afterPrograms = 0;
    uint32_t bitsKept = 1;
};

enum class FlipArea { Data, Spare, Page };

// Reads of the page (or of any page of the block) after the first afterReads ones return `bits` flipped
// bits at seeded positions of the area; `reads` limits how many reads do so (0: every one). The stored
// content is not changed.
struct ReadFlip {
    uint32_t block = 0;
    uint32_t page = kAnyPage;
    uint32_t bits = 1;
    uint32_t afterReads = 0;
    uint32_t reads = 0;
    FlipArea area = FlipArea::Data;
};

// A cell that always holds `value`, whatever erase or program try. bitOffset = byte * 8 + bit within the
// 528-byte stored page.
struct StuckBit {
    uint32_t block = 0;
    uint32_t page = 0;
    uint32_t bitOffset = 0;
    bool value = false;
};

struct NandFaultPlan {
    uint64_t seed = 0;
    // Marked (spare byte 5 of the first page = 0x00) whenever the flash is made factory-fresh.
    std::vector<uint32_t> factoryBadBlocks;
    std::vector<EraseFault> eraseFaults;
    std::vector<ProgramFault> programFaults;
    std::vector<ReadFlip> readFlips;
    std::vector<StuckBit> stuckBits;
    // The N-th program or erase (1-based, counted over the whole flash since the plan was set) loses power
    // part way: a seeded part of its effect happens. 0: never.
    uint64_t powerCutAt = 0;
};

enum class NandEventKind { EraseFailure, ProgramFailure, ReadFlip, StuckBit, PowerCut };
inline constexpr size_t kNandEventKinds = 5;

// One injected fault that took effect. Failures the physics cause (a page programmed too often, an address
// outside the flash) are not injected and are never logged here.
struct NandEvent {
    NandEventKind kind = NandEventKind::EraseFailure;
    uint32_t block = 0;
    uint32_t page = 0;       // kAnyPage for erase events
    uint64_t operation = 0;  // 1-based sequence number of the operation over the flash (reads included)
    uint32_t bits = 0;       // bits affected (0 for erase failures)
};

struct BlockCounters {
    uint64_t reads = 0;
    uint64_t programs = 0;
    uint64_t erases = 0;
};

struct NandConfig {
    uint32_t sizeCode = kLastFlashSizeCode;  // ignored when the flash comes from an image
    NandTiming timing;
    uint32_t programsPerPage = 4;  // programs a page takes between erases; the next one fails
    uint8_t maker = kMakerSamsung;
    NandFaultPlan faults;
};

class NandFlash {
  public:
    // A factory-fresh flash: all 0xFF except the factory bad blocks of the plan. Null (with the reason in
    // *error) for a size code that is not modelled.
    static std::unique_ptr<NandFlash> Create(const NandConfig& config, std::string* error = nullptr);
    // A flash holding a raw dump (pages in physical order, 512 data then 16 spare bytes each). The file's
    // size picks the size code; any other size is refused. Blocks that are all 0xFF take no memory.
    static std::unique_ptr<NandFlash> LoadImage(const std::filesystem::path& path, const NandConfig& config,
                                                std::string* error = nullptr);
    static std::unique_ptr<NandFlash> FromImage(std::span<const uint8_t> image, const NandConfig& config,
                                                std::string* error = nullptr);

    ~NandFlash();
    NandFlash(const NandFlash&) = delete;
    NandFlash& operator=(const NandFlash&) = delete;

    // Writes the raw dump byte for byte; erased blocks come out as 0xFF. Over an image of the same size only
    // the blocks that differ are written.
    bool SaveImage(const std::filesystem::path& path, std::string* error = nullptr) const;
    std::vector<uint8_t> ExportImage() const;

    // Back to the state Create gives: factory-fresh content, counters, fault progress and the event log
    // cleared, power on. The fault plan stays.
    void Reset();

    const FlashGeometry& Geometry() const { return geometry_; }
    FlashId Id() const;
    const NandTiming& Timing() const { return timing_; }
    void SetTiming(const NandTiming& timing) { timing_ = timing; }
    uint32_t RowOf(uint32_t block, uint32_t page) const { return block * geometry_.pagesPerBlock + page; }

    // ---- Chip operations. row = block * pagesPerBlock + page; column = byte offset in the stored page.
    NandResult ReadPage(uint32_t row, uint32_t column, std::span<uint8_t> out);
    // new = old AND data over the bytes given; the other bytes of the page stay as they are.
    NandResult ProgramPage(uint32_t row, uint32_t column, std::span<const uint8_t> data);
    NandResult EraseBlock(uint32_t block);

    // ---- Power. After a cut every operation returns PowerLost (at no cost) until the owner restores it.
    bool IsPowerLost() const { return powerLost_; }
    void RestorePower() { powerLost_ = false; }
    // Called once when a cut happens, after the cut operation's partial effect.
    void SetPowerLostHandler(std::function<void()> handler) { powerLostHandler_ = std::move(handler); }

    // ---- Faults. Setting a plan restarts its progress and applies its stuck bits to the content at once.
    // A plan naming blocks, pages or bits outside the flash is refused and the old one stays.
    bool SetFaults(const NandFaultPlan& plan, std::string* error = nullptr);
    const NandFaultPlan& Faults() const { return plan_; }
    const std::vector<NandEvent>& InjectedEvents() const { return events_; }  // first kMaxLoggedEvents
    uint64_t InjectedCount(NandEventKind kind) const { return injectedCounts_[static_cast<size_t>(kind)]; }
    void ClearInjectedEvents();
    static constexpr size_t kMaxLoggedEvents = 10'000;

    // ---- Observation.
    const BlockCounters& Counters(uint32_t block) const;  // zeros for a block outside the flash
    BlockCounters TotalCounters() const;
    void ResetCounters();
    Ticks BusyTime() const { return busyTime_; }
    uint32_t ProgramsSinceErase(uint32_t row) const;
    bool IsBlockAllocated(uint32_t block) const;  // false: erased, holding no memory
    // Rough host memory held by the model (page storage and per-block bookkeeping).
    size_t AllocatedBytes() const;

    // Reads stored content without cost, counters or faults (tools and tests). False for a bad range.
    bool Peek(uint32_t row, uint32_t column, std::span<uint8_t> out) const;

  private:
    struct Block;
    struct FaultProgress {
        std::vector<uint64_t> erases, programs, reads;
    };

    NandFlash(const FlashGeometry& geometry, const NandConfig& config);
    static std::unique_ptr<NandFlash> MakeForImage(uint64_t bytes, const std::string& what,
                                                   const NandConfig& config, std::string* error);

    void ResetState();
    void MakeFactoryFresh();
    Block& Materialize(uint32_t block);
    uint8_t* PageBytes(uint32_t row);  // null when the block is erased
    const uint8_t* PageBytes(uint32_t row) const;
    bool ValidRange(uint32_t row, uint32_t column, size_t length) const;
    void StoreLoadedBlock(uint32_t block, std::span<const uint8_t> bytes);
    // Rewrites the blocks of an image file of this flash's size that differ from the flash. False when a
    // read or write fails (the caller then writes the whole image).
    bool UpdateImage(std::fstream& file) const;
    void ApplyStuckBits(uint32_t block, bool logChanges);
    void ApplyAllStuckBits();
    bool TakePowerCut();
    void CutPower(uint32_t block, uint32_t page, uint32_t bits);
    void Log(NandEventKind kind, uint32_t block, uint32_t page, uint32_t bits);
    Ticks ByteTime(size_t bytes) const;

    FlashGeometry geometry_;
    NandTiming timing_;
    uint32_t programsPerPage_ = 4;
    uint8_t maker_ = kMakerSamsung;
    NandFaultPlan plan_;
    FaultProgress progress_;

    std::vector<std::unique_ptr<Block>> blocks_;  // null: erased (all 0xFF, never programmed since)
    std::vector<BlockCounters> counters_;
    size_t allocatedBlocks_ = 0;

    bool powerLost_ = false;
    std::function<void()> powerLostHandler_;
    uint64_t operations_ = 0;           // every accepted operation, for event sequence numbers
    uint64_t modifyingOperations_ = 0;  // programs and erases since the plan was set, for the power cut
    Ticks busyTime_ = 0;
    std::vector<NandEvent> events_;
    std::array<uint64_t, kNandEventKinds> injectedCounts_{};
};

}  // namespace player
