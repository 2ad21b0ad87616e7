/*
 * Models a NAND chip page by page: programs can only clear bits, and an erase returns a whole
 * block to 0xFF. A block takes memory once something is written into it; a null slot stands for an
 * erased block, and the read, save and export paths fill in 0xFF for it. The factories check the
 * fault plan against the geometry first, so the chip operations index by it without further
 * checks. Reads, programs and erases then share one set of counters, which decide when planned
 * faults and the power cut strike. Fault positions come from seeded streams, so the same calls
 * with the same plan give the same damage.
 */
#include "NandFlash.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <initializer_list>

namespace player {

namespace {

// splitmix64: small, well mixed, and the same on every platform, so a seed replays exactly.
uint64_t Finalize(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class SeededStream {
  public:
    SeededStream(std::initializer_list<uint64_t> keys) {
        // Each key is folded into the hash of the ones before it, so order matters: {1, 2} and {2,
        // 1} start different streams. The added constant keeps a zero key from leaving the state
        // at zero.
        for (uint64_t k : keys) state_ = Finalize(state_ ^ k) + 0x9E3779B97F4A7C15ull;
    }
    uint64_t Next() {
        state_ += 0x9E3779B97F4A7C15ull;
        return Finalize(state_);
    }
    // n must not be zero. The modulo favours low results very slightly, which is negligible for
    // the few thousand bits of a page.
    uint64_t Below(uint64_t n) { return Next() % n; }

  private:
    uint64_t state_ = 0;
};

// Stream keys, so that different fault kinds on the same page draw different positions.
enum StreamKind : uint64_t {
    // These values are hashed into the streams, so reordering or renumbering them changes the
    // damage an existing seed produces.
    kProgramFaultStream = 1,
    kReadFlipStream,
    kPowerCutProgramStream,
    kPowerCutEraseStream
};

// Picks `count` distinct entries of `candidates` (all of them when there are fewer), in seeded order.
std::vector<uint32_t> PickSubset(std::vector<uint32_t> candidates, uint32_t count, SeededStream& rng) {
    const size_t take = std::min<size_t>(count, candidates.size());
    // A partial Fisher-Yates shuffle: the first i entries are the picks so far, and the next is
    // swapped in from the rest. With 5 candidates and a count of 2, j is drawn from 0 to 4 and
    // then from 1 to 4. No entry can be picked twice, and Below gets at least 1.
    for (size_t i = 0; i < take; ++i) {
        const size_t j = i + rng.Below(candidates.size() - i);
        std::swap(candidates[i], candidates[j]);
    }
    candidates.resize(take);
    return candidates;
}

bool AllErased(const uint8_t* bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xFF; });
}

bool PageMatches(uint32_t faultPage, uint32_t page) { return faultPage == kAnyPage || faultPage == page; }

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

// Storage of a block that is not plainly erased. Materialize sizes both vectors, and they go away
// together on an erase, which also returns the program counts to zero.
struct NandFlash::Block {
    std::vector<uint8_t> bytes;           // pagesPerBlock stored pages
    std::vector<uint32_t> programCounts;  // per page, since the last erase
};

// Leaves the flash erased and without a fault plan. The factories set plan_ afterwards and then
// reset the state, which sizes the per-fault progress counters to match.
NandFlash::NandFlash(const FlashGeometry& geometry, const NandConfig& config)
    : geometry_(geometry),
      timing_(config.timing),
      programsPerPage_(config.programsPerPage),
      maker_(config.maker),
      blocks_(geometry.physicalBlocks),
      counters_(geometry.physicalBlocks) {}

NandFlash::~NandFlash() = default;

namespace {

// Stops at the first entry that does not fit and names its block in the error. The chip operations
// rely on this check having passed.
bool ValidatePlan(const NandFaultPlan& plan, const FlashGeometry& g, std::string* error) {
    const auto refuse = [&](const char* what, uint32_t block) {
        SetError(error, std::string(what) + " in block " + std::to_string(block) + " lies outside the flash");
        return false;
    };
    const auto blockOk = [&](uint32_t block) { return block < g.physicalBlocks; };
    const auto pageOk = [&](uint32_t page) { return page == kAnyPage || page < g.pagesPerBlock; };
    for (uint32_t block : plan.factoryBadBlocks) {
        if (!blockOk(block)) return refuse("factory bad block", block);
    }
    for (const EraseFault& f : plan.eraseFaults) {
        if (!blockOk(f.block)) return refuse("erase fault", f.block);
    }
    for (const ProgramFault& f : plan.programFaults) {
        if (!blockOk(f.block) || !pageOk(f.page)) return refuse("program fault", f.block);
    }
    for (const ReadFlip& f : plan.readFlips) {
        if (!blockOk(f.block) || !pageOk(f.page)) return refuse("read flip", f.block);
    }
    for (const StuckBit& b : plan.stuckBits) {
        // A stuck bit needs a real page, so kAnyPage gets no exemption here. Bit offsets run from
        // 0 to 4223, since the 528 stored bytes include the spare area.
        if (!blockOk(b.block) || b.page >= g.pagesPerBlock || b.bitOffset >= kStoredPageSize * 8) {
            return refuse("stuck bit", b.block);
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<NandFlash> NandFlash::Create(const NandConfig& config, std::string* error) {
    const std::optional<FlashGeometry> g = GeometryForSizeCode(config.sizeCode);
    if (!g) {
        SetError(error, "size code " + std::to_string(config.sizeCode) +
                            " is not modelled; the flash supports size codes " +
                            std::to_string(kFirstFlashSizeCode) + " to " +
                            std::to_string(kLastFlashSizeCode));
        return nullptr;
    }
    if (!ValidatePlan(config.faults, *g, error)) return nullptr;
    std::unique_ptr<NandFlash> flash(new NandFlash(*g, config));
    // The plan has to be in place before Reset, which sizes the progress counters from it and
    // writes its factory marks and stuck bits.
    flash->plan_ = config.faults;
    flash->Reset();
    return flash;
}

std::unique_ptr<NandFlash> NandFlash::MakeForImage(uint64_t bytes, const std::string& what,
                                                   const NandConfig& config, std::string* error) {
    // The image length alone picks the geometry; config.sizeCode is not consulted. The flash
    // returned is still erased, so the caller must store the blocks and then apply the stuck bits.
    const std::optional<uint32_t> code = SizeCodeForImageBytes(bytes);
    if (!code) {
        SetError(error, what + " is " + std::to_string(bytes) +
                            " bytes, which is not the size of a flash image; expected exactly one of: " +
                            ExpectedImageSizesText());
        return nullptr;
    }
    const FlashGeometry g = *GeometryForSizeCode(*code);
    if (!ValidatePlan(config.faults, g, error)) return nullptr;
    std::unique_ptr<NandFlash> flash(new NandFlash(g, config));
    flash->plan_ = config.faults;
    flash->ResetState();  // no factory marks: the image carries its own
    return flash;
}

std::unique_ptr<NandFlash> NandFlash::FromImage(std::span<const uint8_t> image, const NandConfig& config,
                                                std::string* error) {
    std::unique_ptr<NandFlash> flash = MakeForImage(image.size(), "the image", config, error);
    if (!flash) return nullptr;
    const size_t blockBytes = flash->geometry_.StoredBlockBytes();
    for (uint32_t block = 0; block < flash->geometry_.physicalBlocks; ++block) {
        // MakeForImage accepted only an exact image size, so the last subspan ends exactly at the
        // end of the image.
        flash->StoreLoadedBlock(block, image.subspan(block * blockBytes, blockBytes));
    }
    // Stuck bits go in after the copy, which would otherwise overwrite them.
    flash->ApplyAllStuckBits();
    return flash;
}

std::unique_ptr<NandFlash> NandFlash::LoadImage(const std::filesystem::path& path, const NandConfig& config,
                                                std::string* error) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        SetError(error, "cannot read flash image " + path.string() + ": " + ec.message());
        return nullptr;
    }
    std::unique_ptr<NandFlash> flash = MakeForImage(size, "flash image " + path.string(), config, error);
    if (!flash) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        SetError(error, "cannot open flash image " + path.string());
        return nullptr;
    }
    // One block at a time, so an image of mostly erased blocks never needs its full size in memory.
    const size_t blockBytes = flash->geometry_.StoredBlockBytes();
    std::vector<uint8_t> buffer(blockBytes);
    for (uint32_t block = 0; block < flash->geometry_.physicalBlocks; ++block) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(blockBytes));
        // The size was taken before the file was opened, so a file that shrank since then shows up
        // here as a short read.
        if (static_cast<size_t>(in.gcount()) != blockBytes) {
            SetError(error,
                     "flash image " + path.string() + " ended early at block " + std::to_string(block));
            return nullptr;
        }
        flash->StoreLoadedBlock(block, buffer);
    }
    flash->ApplyAllStuckBits();
    return flash;
}

void NandFlash::StoreLoadedBlock(uint32_t block, std::span<const uint8_t> bytes) {
    // Expects a newly made flash: a block of nothing but 0xFF leaves its slot untouched, which
    // means erased only if the slot was still null. An image does not carry program counts, so a
    // page programmed twice before saving comes back with a count of 1.
    if (AllErased(bytes.data(), bytes.size())) return;
    Block& b = Materialize(block);
    std::copy(bytes.begin(), bytes.end(), b.bytes.begin());
    for (uint32_t page = 0; page < geometry_.pagesPerBlock; ++page) {
        // A page holding data has been programmed at least once since its last erase.
        b.programCounts[page] =
            AllErased(bytes.data() + size_t{page} * kStoredPageSize, kStoredPageSize) ? 0 : 1;
    }
}

bool NandFlash::SaveImage(const std::filesystem::path& path, std::string* error) const {
    // A machine saves over the image it booted from, and a large player's image is mostly blocks that did
    // not change: reading costs far less than writing them again.
    std::error_code ec;
    // Updating in place needs a file of exactly the right length. If that fails part way, control
    // falls through to the full rewrite, by which time the stream in this scope has been closed.
    if (std::filesystem::file_size(path, ec) == geometry_.ImageBytes() && !ec) {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        if (file && UpdateImage(file)) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        SetError(error, "cannot create flash image " + path.string());
        return false;
    }
    const size_t blockBytes = geometry_.StoredBlockBytes();
    const std::vector<uint8_t> erased(blockBytes, 0xFF);
    for (const auto& block : blocks_) {
        const std::vector<uint8_t>& bytes = block ? block->bytes : erased;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(blockBytes));
    }
    out.close();
    // Checked after close, because buffered bytes may not reach the file until then.
    if (!out) {
        SetError(error, "cannot write flash image " + path.string());
        return false;
    }
    return true;
}

// Compares every block with the file and writes those that differ. On false some blocks may
// already have been replaced, so the caller has to write the whole image.
bool NandFlash::UpdateImage(std::fstream& file) const {
    const size_t blockBytes = geometry_.StoredBlockBytes();
    const std::vector<uint8_t> erased(blockBytes, 0xFF);
    std::vector<uint8_t> stored(blockBytes);
    for (size_t b = 0; b < blocks_.size(); ++b) {
        const auto at = static_cast<std::streamoff>(b * blockBytes);
        const std::vector<uint8_t>& bytes = blocks_[b] ? blocks_[b]->bytes : erased;
        file.seekg(at);
        if (!file.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(blockBytes)))
            return false;
        if (stored == bytes) continue;
        // The read left the position at the next block. A file stream also needs a seek when it
        // switches between reading and writing, which the seekg at the top of the loop provides
        // for the other direction.
        file.seekp(at);
        if (!file.write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(blockBytes)))
            return false;
    }
    file.close();
    return !file.fail();
}

// Gives the layout SaveImage writes, with erased blocks spelled out as 0xFF, so FromImage accepts
// the result.
std::vector<uint8_t> NandFlash::ExportImage() const {
    std::vector<uint8_t> image;
    image.reserve(geometry_.ImageBytes());
    const size_t blockBytes = geometry_.StoredBlockBytes();
    for (const auto& block : blocks_) {
        if (block) {
            image.insert(image.end(), block->bytes.begin(), block->bytes.end());
        } else {
            image.insert(image.end(), blockBytes, 0xFF);
        }
    }
    return image;
}

// Back to a new chip with the power on. The fault plan stays and its progress starts over, so a
// planned power cut can strike again.
void NandFlash::Reset() {
    ResetState();
    MakeFactoryFresh();
}

void NandFlash::ResetState() {
    std::fill(counters_.begin(), counters_.end(), BlockCounters{});
    // The progress vectors run parallel to the plan's lists, with entry i counting for fault i.
    // They must be resized whenever plan_ changes.
    progress_.erases.assign(plan_.eraseFaults.size(), 0);
    progress_.programs.assign(plan_.programFaults.size(), 0);
    progress_.reads.assign(plan_.readFlips.size(), 0);
    powerLost_ = false;
    operations_ = 0;
    modifyingOperations_ = 0;
    busyTime_ = 0;
    ClearInjectedEvents();
}

void NandFlash::MakeFactoryFresh() {
    for (auto& block : blocks_) block.reset();
    allocatedBlocks_ = 0;
    for (uint32_t bad : plan_.factoryBadBlocks) {
        // Byte 517 of the block's first page, 512 data bytes plus offset 5. It is an ordinary
        // stored byte: a successful erase clears the mark like the rest of the block.
        Materialize(bad).bytes[kPageDataSize + kSpareBlockStatus] = 0x00;
    }
    // Last, so that a stuck bit wins over a factory mark in the same byte.
    ApplyAllStuckBits();
}

FlashId NandFlash::Id() const { return *FlashIdForSizeCode(geometry_.sizeCode, maker_); }

bool NandFlash::SetFaults(const NandFaultPlan& plan, std::string* error) {
    // A refused plan leaves the old one and its progress untouched.
    if (!ValidatePlan(plan, geometry_, error)) return false;
    plan_ = plan;
    progress_.erases.assign(plan_.eraseFaults.size(), 0);
    progress_.programs.assign(plan_.programFaults.size(), 0);
    progress_.reads.assign(plan_.readFlips.size(), 0);
    // powerCutAt counts from the moment the plan is set. Contents, block counters, logged events
    // and a lost power state stay as they are, and new factory bad blocks are not marked until
    // Reset.
    modifyingOperations_ = 0;
    ApplyAllStuckBits();
    return true;
}

void NandFlash::ClearInjectedEvents() {
    events_.clear();
    injectedCounts_.fill(0);
}

BlockCounters NandFlash::TotalCounters() const {
    BlockCounters total;
    for (const BlockCounters& c : counters_) {
        total.reads += c.reads;
        total.programs += c.programs;
        total.erases += c.erases;
    }
    return total;
}

// Fault progress is kept apart from these counters, so clearing them does not delay or repeat a
// planned fault.
void NandFlash::ResetCounters() { std::fill(counters_.begin(), counters_.end(), BlockCounters{}); }

uint32_t NandFlash::ProgramsSinceErase(uint32_t row) const {
    if (row >= geometry_.TotalPages()) return 0;
    const auto& block = blocks_[row / geometry_.pagesPerBlock];
    return block ? block->programCounts[row % geometry_.pagesPerBlock] : 0;
}

const BlockCounters& NandFlash::Counters(uint32_t block) const {
    // A static zero entry gives an out-of-range block something valid to refer to.
    static const BlockCounters kNone;
    return block < counters_.size() ? counters_[block] : kNone;
}

bool NandFlash::IsBlockAllocated(uint32_t block) const { return block < blocks_.size() && blocks_[block]; }

size_t NandFlash::AllocatedBytes() const {
    const size_t perBlock =
        sizeof(Block) + geometry_.StoredBlockBytes() + geometry_.pagesPerBlock * sizeof(uint32_t);
    return sizeof(*this) + blocks_.capacity() * sizeof(blocks_[0]) +
           counters_.capacity() * sizeof(BlockCounters) + allocatedBlocks_ * perBlock +
           (progress_.erases.capacity() + progress_.programs.capacity() + progress_.reads.capacity()) *
               sizeof(uint64_t) +
           events_.capacity() * sizeof(NandEvent);
}

bool NandFlash::Peek(uint32_t row, uint32_t column, std::span<uint8_t> out) const {
    // Works with the power lost too, and touches no counter, busy time or fault. ReadPage builds
    // on it and adds those effects.
    if (!ValidRange(row, column, out.size())) return false;
    const uint8_t* page = PageBytes(row);
    if (page) {
        std::copy(page + column, page + column + out.size(), out.begin());
    } else {
        std::fill(out.begin(), out.end(), 0xFF);
    }
    return true;
}

// ---- Chip operations

NandResult NandFlash::ReadPage(uint32_t row, uint32_t column, std::span<uint8_t> out) {
    // A call refused here or for its range is neither counted nor charged any time.
    if (powerLost_) return {NandStatus::PowerLost, 0};
    if (!ValidRange(row, column, out.size())) return {NandStatus::BadAddress, 0};
    ++operations_;
    const uint32_t block = row / geometry_.pagesPerBlock;
    const uint32_t page = row % geometry_.pagesPerBlock;
    ++counters_[block].reads;
    (void)Peek(row, column, out);

    for (size_t i = 0; i < plan_.readFlips.size(); ++i) {
        const ReadFlip& f = plan_.readFlips[i];
        if (f.block != block || !PageMatches(f.page, page)) continue;
        // Counted per fault entry, for a read of any part of a matching page. An entry for
        // kAnyPage shares one count among all pages of its block.
        const uint64_t n = ++progress_.reads[i];
        // With afterReads 2 and reads 3, the matching reads 3, 4 and 5 are hit; with reads 0 every
        // one from the third on is. The sum is widened to 64 bits so it cannot wrap.
        if (n <= f.afterReads || (f.reads != 0 && n > uint64_t{f.afterReads} + f.reads)) continue;
        // Bit offsets within the stored page: 0 to 4095 are data, 4096 to 4223 spare.
        uint32_t first = 0;
        uint32_t end = kStoredPageSize * 8;
        if (f.area == FlipArea::Data) end = kPageDataSize * 8;
        if (f.area == FlipArea::Spare) first = kPageDataSize * 8;
        std::vector<uint32_t> candidates;
        for (uint32_t bit = first; bit < end; ++bit) candidates.push_back(bit);
        SeededStream rng{plan_.seed, kReadFlipStream, i, row, n};
        uint32_t flipped = 0;
        // Positions are drawn over the whole area and filtered afterwards, so a partial read sees
        // the flips that a full read with the same count would. They change the caller's buffer
        // and not the stored page, so a later read may come back correct.
        for (uint32_t bit : PickSubset(std::move(candidates), f.bits, rng)) {
            const uint32_t byte = bit / 8;
            if (byte < column || byte >= column + out.size()) continue;  // not part of this read
            out[byte - column] ^= static_cast<uint8_t>(1u << (bit % 8));
            ++flipped;
        }
        if (flipped != 0) Log(NandEventKind::ReadFlip, block, page, flipped);
    }

    const NandResult result{NandStatus::Ok, timing_.pageRead + ByteTime(out.size())};
    busyTime_ += result.cost;
    return result;
}

// ANDs the data into the stored page, since programming cannot raise a bit. The order is power
// cut, program limit, planned faults, stuck bits; each of the first two ends the call.
NandResult NandFlash::ProgramPage(uint32_t row, uint32_t column, std::span<const uint8_t> data) {
    if (powerLost_) return {NandStatus::PowerLost, 0};
    if (!ValidRange(row, column, data.size())) return {NandStatus::BadAddress, 0};
    ++operations_;
    // A program that turns out to be refused still counts here and is charged its full time, so it
    // also moves a planned power cut closer.
    ++modifyingOperations_;
    const uint32_t block = row / geometry_.pagesPerBlock;
    const uint32_t page = row % geometry_.pagesPerBlock;
    ++counters_[block].programs;
    NandResult result{NandStatus::Ok, timing_.pageProgram + ByteTime(data.size())};
    busyTime_ += result.cost;

    Block& b = Materialize(block);
    uint8_t* bytes = b.bytes.data() + size_t{page} * kStoredPageSize + column;

    // The bits this program clears, as bit offsets within the stored page: only a power cut or a program
    // fault needs them one by one, so a plain program does not list them.
    const auto clearingBits = [&] {
        std::vector<uint32_t> clearing;
        for (size_t i = 0; i < data.size(); ++i) {
            // Bits now 1 that the data wants 0. Stored 0xF0 with data 0x3C gives 0xC0, so bits 6
            // and 7 fall and 0x30 remains. This must run before the page is changed.
            const uint8_t falling = bytes[i] & static_cast<uint8_t>(~data[i]);
            for (uint32_t bit = 0; bit < 8; ++bit) {
                if (falling & (1u << bit)) clearing.push_back(static_cast<uint32_t>((column + i) * 8 + bit));
            }
        }
        return clearing;
    };
    const auto clearAllBut = [&](const std::vector<uint32_t>& kept) {
        if (kept.empty()) {
            for (size_t i = 0; i < data.size(); ++i) bytes[i] &= data[i];
            return;
        }
        std::vector<uint8_t> keepMask(data.size(), 0);
        // Kept bits are offsets within the page, and subtracting column turns them into data
        // indexes. With column 512, bit 4100 lies in byte 512 and becomes mask 0x10 for data byte
        // 0. ORing the mask into the data lets the AND leave that bit alone.
        for (uint32_t bit : kept) keepMask[bit / 8 - column] |= static_cast<uint8_t>(1u << (bit % 8));
        for (size_t i = 0; i < data.size(); ++i) bytes[i] &= static_cast<uint8_t>(data[i] | keepMask[i]);
    };

    // A page programmed as often as it takes refuses further programs until its block is erased.
    const bool refused = b.programCounts[page] >= programsPerPage_;
    // Tested before the refusal, so the cut also strikes on a program the page would not take;
    // such a page then keeps its contents.
    if (TakePowerCut()) {
        uint32_t cleared = 0;
        if (!refused) {
            // Each bit the program would clear has had time to clear or not.
            const std::vector<uint32_t> clearing = clearingBits();
            SeededStream rng{plan_.seed, kPowerCutProgramStream, row, modifyingOperations_};
            std::vector<uint32_t> kept;
            for (uint32_t bit : clearing) {
                if (rng.Next() & 1) kept.push_back(bit);
            }
            clearAllBut(kept);
            // An interrupted program uses up one of the page's programs as well.
            ++b.programCounts[page];
            ApplyStuckBits(block, true);
            cleared = static_cast<uint32_t>(clearing.size() - kept.size());
        }
        CutPower(block, page, cleared);
        result.status = NandStatus::PowerLost;
        return result;
    }
    if (refused) {
        result.status = NandStatus::Failed;
        return result;
    }
    ++b.programCounts[page];

    std::vector<uint32_t> kept;
    bool faulted = false;
    for (size_t i = 0; i < plan_.programFaults.size(); ++i) {
        const ProgramFault& f = plan_.programFaults[i];
        if (f.block != block || !PageMatches(f.page, page)) continue;
        const uint64_t n = ++progress_.programs[i];
        // Strikes on each matching program after the first afterPrograms. The count advances even
        // when an earlier entry has already struck, but at most one entry damages a given program.
        if (n <= f.afterPrograms || faulted) continue;
        faulted = true;
        SeededStream rng{plan_.seed, kProgramFaultStream, i, row, n};
        kept = PickSubset(clearingBits(), f.bitsKept, rng);
        Log(NandEventKind::ProgramFailure, block, page, static_cast<uint32_t>(kept.size()));
    }
    clearAllBut(kept);
    ApplyStuckBits(block, true);
    return result;  // a faulted program still reports success: only reading back shows it
}

NandResult NandFlash::EraseBlock(uint32_t block) {
    if (powerLost_) return {NandStatus::PowerLost, 0};
    if (block >= geometry_.physicalBlocks) return {NandStatus::BadAddress, 0};
    ++operations_;
    ++modifyingOperations_;
    ++counters_[block].erases;
    NandResult result{NandStatus::Ok, timing_.blockErase};
    busyTime_ += result.cost;

    if (TakePowerCut()) {
        // Each cleared bit of the block has had time to return to 1 or not.
        uint32_t raised = 0;
        // Each 0 bit rises with even odds, one draw per byte. The program counts are left alone,
        // so a page at its limit still refuses programs until an erase completes. An erased block
        // has nothing to raise.
        if (blocks_[block]) {
            SeededStream rng{plan_.seed, kPowerCutEraseStream, block, modifyingOperations_};
            for (uint8_t& byte : blocks_[block]->bytes) {
                const uint8_t rising = static_cast<uint8_t>(~byte & rng.Next());
                raised += static_cast<uint32_t>(std::popcount(rising));
                byte |= rising;
            }
            ApplyStuckBits(block, true);
        }
        CutPower(block, kAnyPage, raised);
        result.status = NandStatus::PowerLost;
        return result;
    }

    bool failed = false;
    // No early exit: every entry for this block must count the erase. With afterErases 2, the
    // first two erases succeed and the third and later ones fail.
    for (size_t i = 0; i < plan_.eraseFaults.size(); ++i) {
        const EraseFault& f = plan_.eraseFaults[i];
        if (f.block != block) continue;
        if (++progress_.erases[i] > f.afterErases) failed = true;
    }
    // A failed erase leaves the contents and program counts as they were.
    if (failed) {
        Log(NandEventKind::EraseFailure, block, kAnyPage, 0);
        result.status = NandStatus::Failed;
        return result;
    }

    // Dropping the storage is the erase. It has to come before the stuck bits, because a bit stuck
    // at 0 allocates the block again.
    if (blocks_[block]) {
        blocks_[block].reset();
        --allocatedBlocks_;
    }
    ApplyStuckBits(block, true);
    return result;
}

// ---- Internals

NandFlash::Block& NandFlash::Materialize(uint32_t block) {
    // The new block reads just as the null slot did, so allocating alone changes nothing a reader
    // sees. The reference holds until the slot is reset.
    auto& slot = blocks_[block];
    if (!slot) {
        slot = std::make_unique<Block>();
        slot->bytes.assign(geometry_.StoredBlockBytes(), 0xFF);
        slot->programCounts.assign(geometry_.pagesPerBlock, 0);
        ++allocatedBlocks_;
    }
    return *slot;
}

// Null means the page's block is erased. The row is not checked here; callers must have validated
// it.
uint8_t* NandFlash::PageBytes(uint32_t row) {
    const auto& block = blocks_[row / geometry_.pagesPerBlock];
    return block ? block->bytes.data() + size_t{row % geometry_.pagesPerBlock} * kStoredPageSize : nullptr;
}

const uint8_t* NandFlash::PageBytes(uint32_t row) const {
    const auto& block = blocks_[row / geometry_.pagesPerBlock];
    return block ? block->bytes.data() + size_t{row % geometry_.pagesPerBlock} * kStoredPageSize : nullptr;
}

bool NandFlash::ValidRange(uint32_t row, uint32_t column, size_t length) const {
    // The column is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. Column 512 allows 16 bytes, and column 528 allows an empty range.
    return row < geometry_.TotalPages() && column <= kStoredPageSize && length <= kStoredPageSize - column;
}

void NandFlash::ApplyStuckBits(uint32_t block, bool logChanges) {
    for (const StuckBit& s : plan_.stuckBits) {
        if (s.block != block) continue;
        const uint8_t mask = static_cast<uint8_t>(1u << (s.bitOffset % 8));
        const uint32_t row = RowOf(block, s.page);
        uint8_t* page = PageBytes(row);
        // Skipping this case keeps a bit stuck at 1 from allocating an erased block.
        if (!page && s.value) continue;  // an erased block already reads 1 there
        page = page ? page : Materialize(block).bytes.data() + size_t{s.page} * kStoredPageSize;
        uint8_t& byte = page[s.bitOffset / 8];
        const uint8_t wanted =
            s.value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
        // Only a real change is logged, so running over the whole block after each operation does
        // not repeat events for bits already in place.
        if (wanted == byte) continue;
        byte = wanted;
        if (logChanges) Log(NandEventKind::StuckBit, block, s.page, 1);
    }
}

void NandFlash::ApplyAllStuckBits() {
    // A block with several stuck bits is visited several times, which is harmless because later
    // passes find nothing to change. Nothing is logged, since this sets a starting state.
    for (const StuckBit& s : plan_.stuckBits) ApplyStuckBits(s.block, false);
}

// Must run after the counter is raised: powerCutAt 3 strikes on the third program or erase, and 0
// means no cut. As an exact match, it cannot strike again until the counter is restarted.
bool NandFlash::TakePowerCut() { return plan_.powerCutAt != 0 && modifyingOperations_ == plan_.powerCutAt; }

void NandFlash::CutPower(uint32_t block, uint32_t page, uint32_t bits) {
    // Set and logged before the handler runs, so a handler that calls back in finds the power
    // already lost and the event recorded.
    powerLost_ = true;
    Log(NandEventKind::PowerCut, block, page, bits);
    if (powerLostHandler_) powerLostHandler_();
}

void NandFlash::Log(NandEventKind kind, uint32_t block, uint32_t page, uint32_t bits) {
    ++injectedCounts_[static_cast<size_t>(kind)];
    // The list stops growing at kMaxLoggedEvents while the counts go on. The operation number
    // stored with an event includes reads.
    if (events_.size() < kMaxLoggedEvents) events_.push_back({kind, block, page, operations_, bits});
}

Ticks NandFlash::ByteTime(size_t bytes) const {
    // Rounds up to whole 100 ns ticks: at 25 ns per byte, 528 bytes take 132 ticks and a single
    // byte takes 1.
    return static_cast<Ticks>((static_cast<int64_t>(bytes) * timing_.nanosecondsPerByte + 99) / 100);
}

}  // namespace player
