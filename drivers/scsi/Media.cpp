// The internal-media chain: media info, the scan that builds the block map, sector reads with ECC
// correction, sector writes, the power check and the set-status step. Every step sends one packet and its
// data phase through the link; the chain resumes in the link's continuation DPC.
//
// A write never erases a block that holds data before its replacement is complete: the merged block goes
// into a free block of the same zone with the same address fields, and only then is the old block erased.
// A scan that finds two blocks for one logical block keeps the one that reads back whole.
#include <algorithm>
#include <bit>

#include "BlockAddress.h"
#include "KvScsiInternal.h"
#include "SpareArea.h"

namespace drivers::scsi::detail {

namespace {

// The value in m->step names the reply being waited for. Numbering starts at 1 because the End
// functions store 0 for an idle chain. kReadPages serves both reads and the read before a partial
// write; m->op tells them apart.
enum Step : UCHAR {
    kInfoReply = 1,
    kInfoSerial,
    kScanFlags,
    kCheckField2,
    kCheckReadA,
    kCheckReadB,
    kCheckErase,
    kCheckRetire,
    kReadPages,
    kEraseTarget,
    kRetireTarget,
    kProgram,
    kEraseOld,
    kRetireOld,
    kPowerReply,
    kStatusGet,
    kStatusSet,
};

ULONG Version(const KV_MEDIA* m) { return m->adapter->versions[1]; }

VOID Send(KV_MEDIA* m, UCHAR step, ULONG packetLength, PUCHAR data, ULONG dataLength, BOOLEAN in) {
    // The step is recorded before the link starts, since MediaResume picks the handler by it. The
    // packet itself is already in m->command: the builders fill it and return its length while the
    // arguments are evaluated.
    m->step = step;
    LinkTransact(m->link, ChainOwner::Media, m->command, packetLength, data, dataLength, in);
}

// Counts cleared bits, so a status byte with a few flipped bits still passes. Callers accept fewer
// than 4: 0xF8 has 3 and is good, 0xF0 has 4 and is not.
int ZeroBits(UCHAR value) { return 8 - std::popcount(static_cast<unsigned>(value)); }

ULONG ZoneOf(ULONG physical) { return physical / kZonePhysical; }

// The in-zone logical number of a field, when its frame and parity hold and it has a map entry.
bool FieldNumber(USHORT field, USHORT* number) {
    const kvmp3::DecodedBlockAddress d = kvmp3::DecodeBlockAddress(field);
    // A valid frame is not enough: a number of kZoneLogical or more has no place in the zone's
    // part of the map. On false, the output is left unset.
    if (d.status != kvmp3::BlockAddressStatus::Valid || d.logicalBlock >= kZoneLogical) return false;
    *number = d.logicalBlock;
    return true;
}

// ---------------------------------------------------------------- ends

VOID EndInfo(KV_MEDIA* m, UCHAR code) {
    m->op = MediaOp::None;
    m->step = 0;
    // The flag is copied before it changes, so the callback learns that the medium was new even
    // though a good reply has just cleared the flag. A changed-medium code sets it again for the
    // next query.
    const UCHAR newMedium = m->firstTime;
    if (m->infoOk) m->firstTime = 0;
    if (code == kCodeChanged) m->firstTime = 1;
    OnMediaInfo(m->adapter, code, m->infoOk, m->infoSizeIndex, newMedium);
}

VOID EndScan(KV_MEDIA* m, UCHAR code) {
    m->op = MediaOp::None;
    m->step = 0;
    if (code == kCodeChanged) m->firstTime = 1;
    OnScan(m->adapter, code, m->reservedArea);
}

VOID EndTransfer(KV_MEDIA* m, UCHAR code) {
    m->op = MediaOp::None;
    m->step = 0;
    if (code == kCodeChanged) m->firstTime = 1;
    OnReadWrite(m->adapter, code, FALSE);
}

// ---------------------------------------------------------------- media info

VOID InfoReply(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    if (code != kCodeOk) return EndInfo(m, code);
    // Byte 6 is read below, so at least 7 bytes must have arrived; the rest of m->work is only the
    // zeros put there before the request.
    if (transferred < 7) return EndInfo(m, kCodeTransport);
    const PUCHAR r = m->work;
    const ULONG word = Word24(r);
    m->infoOk = word == 0;
    const kvmp3::SizeCode sizeCode = kvmp3::SizeCodeFromFlashInfo(word, r[3], r[4]);
    // Size codes start at 3 and indexes at 0: code 3 becomes index 0, and GeometryOf adds the 3
    // back. Codes outside the range become the unknown index, which GeometryOf rejects.
    m->infoSizeIndex = sizeCode >= 3 && sizeCode <= kvmp3::kLastSizeCode ? sizeCode - 3 : kUnknownSizeIndex;
    m->makerIndex = static_cast<UCHAR>(kvmp3::FlashMakerClass(r[3]));
    if (m->infoOk && Version(m) >= 258 && (r[6] == 1 || m->firstTime)) {
        RtlZeroMemory(m->work2, kReplyBytes);
        return Send(m, kInfoSerial, MediaSerialPacket(m->command, 0), m->work2, kReplyBytes, TRUE);
    }
    EndInfo(m, kCodeOk);
}

VOID InfoSerial(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    // The test for 3 bytes also keeps the subtraction below from wrapping. If the device claims 20
    // characters and 13 bytes arrive, at most 10 are copied. A failed serial request leaves the
    // stored serial as it was, and the media info still ends as OK.
    if (NT_SUCCESS(status) && transferred >= 3) {
        // The length the device claims, no more than the field and what arrived.
        const ULONG n = std::min<ULONG>({m->work2[0], kMaxSerial, static_cast<ULONG>(transferred) - 3});
        KV_ADAPTER* a = m->adapter;
        RtlCopyMemory(a->serial[m->target], m->work2 + 3, n);
        a->serialLength[m->target] = n;
    }
    EndInfo(m, kCodeOk);
}

// ---------------------------------------------------------------- scan

VOID AddCheck(KV_MEDIA* m, ULONG physical, ULONG other, USHORT logical) {
    if (m->checkCount < kMaxChecks) {
        m->checks[m->checkCount++] = {physical, other, logical};
    } else {
        m->usage[physical] = kUsageUnusable;
    }
}

VOID EnterMap(KV_MEDIA* m, ULONG physical, USHORT number) {
    // Fields hold numbers within a zone, while the map covers the whole medium: number 5 in zone 2
    // becomes 2 * kZoneLogical + 5.
    const ULONG logical = ZoneOf(physical) * kZoneLogical + number;
    if (logical >= m->logicalBlocks) {
        m->usage[physical] = kUsageUnusable;
        return;
    }
    if (m->map[logical] != kUnmapped) {
        // The usage is set before AddCheck, because AddCheck may overwrite it with unusable when
        // the list is full.
        m->usage[physical] = kUsageUsed;
        AddCheck(m, physical, m->map[logical], static_cast<USHORT>(logical));
        return;
    }
    m->map[logical] = static_cast<USHORT>(physical);
    m->usage[physical] = kUsageUsed;
}

// Sorts one block by its 6-byte flag record. It must see the blocks in ascending order, because
// everything before the first good block is set aside and that first good block is taken as the
// CIS.
VOID Classify(KV_MEDIA* m, ULONG physical, const UCHAR* record) {
    const UCHAR dataStatus = record[0];
    const UCHAR blockStatus = record[1];
    // The field is stored low byte first: bytes 0x34, 0x12 give 0x1234.
    const USHORT field = static_cast<USHORT>(record[2] | record[3] << 8);
    if (!m->cisFound) {
        if (blockStatus == 0xFF && ZeroBits(dataStatus) < 4) {
            m->usage[physical] = kUsageCis;
            m->cisFound = 1;
        } else {
            m->usage[physical] = kUsageUnusable;
        }
        return;
    }
    if (blockStatus != 0xFF) {
        m->usage[physical] = kUsageUnusable;
        // Blocks with these signatures are counted as well as set aside. Each one lets FinishScan
        // accept one logical block for which the zone has no physical block left.
        if (blockStatus == 0x00 &&
            ((record[2] == 'K' && record[3] == 'V') || (record[2] == 'L' && record[3] == 'X') ||
             (record[2] == 'M' && record[3] == '/'))) {
            ++m->systemBlocks;
        }
        return;
    }
    if (field == kvmp3::kErasedBlockAddress) {
        // Free but not known to be erased: only an erase done by this code gives kUsageFreeErased.
        // ChooseTarget therefore erases such a block before programming it.
        m->usage[physical] = kUsageFree;
        return;
    }
    USHORT number;
    if (FieldNumber(field, &number)) return EnterMap(m, physical, number);
    // The first field is damaged or out of range: the second one decides, after a read of the first page.
    // `logical` tells a well-formed field (a block to leave alone) from a broken one.
    m->usage[physical] = kUsageUnusable;
    // FieldNumber has already refused the field, so a valid decode here means that its number is
    // too large for a zone.
    const bool wellFormed = kvmp3::DecodeBlockAddress(field).status == kvmp3::BlockAddressStatus::Valid;
    // kUnmapped as the other block marks this entry as a second-field check; RunChecks tells it
    // from a pair of duplicates by that.
    AddCheck(m, physical, kUnmapped, wellFormed ? 1 : 0);
}

VOID ScanRead(KV_MEDIA* m);
VOID RunChecks(KV_MEDIA* m);

VOID ScanFlags(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    if (code != kCodeOk) return EndScan(m, code);
    // The last batch may be smaller than the request. The full length is always asked for, but
    // only the records of real blocks must arrive and are classified.
    const ULONG n = std::min(kFlagsPerRead, m->physicalBlocks - m->scanNext);
    if (transferred < n * 6) return EndScan(m, kCodeMedium);
    for (ULONG i = 0; i < n; ++i) Classify(m, m->scanNext + i, m->flags + 6 * i);
    // This may step past the last block, so ScanRead compares with >= and not with equality.
    m->scanNext += kFlagsPerRead;
    ScanRead(m);
}

VOID ScanRead(KV_MEDIA* m) {
    if (m->scanNext >= m->physicalBlocks) {
        m->checkAt = 0;
        return RunChecks(m);
    }
    // Flash addresses are in bytes of page data, without the spare area: with 32 pages per block,
    // block 3 starts at 3 * 32 * 512 = 49152.
    const ULONG address = 512 * m->pagesPerBlock * m->scanNext;
    Send(m, kScanFlags, ReadBlockFlagsPacket(m->command, Version(m), address, m->pagesPerBlock, 0), m->flags,
         kFlagsPerRead * 6, TRUE);
}

VOID ReadWholeBlock(KV_MEDIA* m, UCHAR step, ULONG physical) {
    const ULONG address = physical * m->pagesPerBlock * 512;
    Send(m, step, PagesPacket(m->command, 0x03, Version(m), address, m->pagesPerBlock, 0), m->pages,
         PageReadLength(m->pagesPerBlock), TRUE);
}

// A block that read back whole: every page good, carrying the logical number, and correctable.
bool BlockComplete(KV_MEDIA* m, ULONG_PTR transferred, USHORT logical) {
    if (transferred < PageReadLength(m->pagesPerBlock)) return false;
    // The caller passes a number for the whole medium, while the pages carry the one within the
    // zone.
    const USHORT number = static_cast<USHORT>(logical % kZoneLogical);
    for (ULONG p = 0; p < m->pagesPerBlock; ++p) {
        PUCHAR page = m->pages + p * kStoredPage;
        kvmp3::MutablePageData data(page, kvmp3::kPageDataSize);
        kvmp3::PageSpare spare(page + 512, kvmp3::kSpareSize);
        if (spare[kvmp3::kSpareBlockStatusOffset] != 0xFF ||
            ZeroBits(spare[kvmp3::kSpareDataStatusOffset]) >= 4)
            return false;
        USHORT n1 = 0, n2 = 0;
        const bool ok1 = FieldNumber(kvmp3::BlockAddressField1(spare), &n1) && n1 == number;
        const bool ok2 = FieldNumber(kvmp3::BlockAddressField2(spare), &n2) && n2 == number;
        // One intact field with the right number is enough, so damage to a single copy does not
        // condemn the block.
        if (!ok1 && !ok2) return false;
        if (kvmp3::CorrectPage(data, spare) == kvmp3::EccResult::Uncorrectable) return false;
    }
    return true;
}

// Finds a block in one zone that can be written. A block already erased wins at once; otherwise
// the first merely free one is returned, and kUnmapped if the zone has neither.
ULONG SearchFree(const KV_MEDIA* m, ULONG zone, bool cyclic) {
    const ULONG base = zone * kZonePhysical;
    const ULONG end = std::min(base + kZonePhysical, m->physicalBlocks);
    const ULONG span = end - base;
    ULONG start = 0;
    if (cyclic) {
        const USHORT first = m->map[0];
        // The cyclic search begins just after the block of logical 0 and wraps around. With zone 0
        // and map[0] = 2 it tries 3, 4 and so on to the end, then 0, 1, 2. If logical 0 is not in
        // this zone, it begins at the zone's second block.
        start = (first != kUnmapped && ZoneOf(first) == zone ? first - base : 0) + 1;
    }
    ULONG fallback = kUnmapped;
    for (ULONG i = 0; i < span; ++i) {
        const ULONG b = base + (start + i) % span;
        if (m->usage[b] == kUsageFreeErased) return b;
        if (m->usage[b] == kUsageFree && fallback == kUnmapped) fallback = b;
    }
    return fallback;
}

VOID FinishScan(KV_MEDIA* m) {
    // Taken before the loop, which may count systemBlocks down to zero.
    m->reservedArea = m->systemBlocks > 0;
    for (ULONG logical = 0; logical < m->logicalBlocks; ++logical) {
        if (m->map[logical] != kUnmapped) continue;
        const ULONG zone = logical / kZoneLogical;
        const ULONG f = SearchFree(m, zone, zone == 0 || m->sizeIndex <= 1);
        if (f != kUnmapped) {
            m->map[logical] = static_cast<USHORT>(f);
            // Marked at once so that the next search cannot hand out the same block again.
            m->usage[f] = kUsageUsed;
        } else if (m->systemBlocks) {
            // This logical block stays unmapped, and a later read or write of it ends with
            // kCodeMedium. When the count is used up, the whole scan fails.
            --m->systemBlocks;
        } else {
            return EndScan(m, kCodeMedium);
        }
    }
    EndScan(m, kCodeOk);
}

// Marks a block bad in its first page (block status 0), as a factory-bad block is marked.
VOID Retire(KV_MEDIA* m, UCHAR step, ULONG physical) {
    // Marked first, so SearchFree no longer offers the block when the chain goes on.
    m->usage[physical] = kUsageUnusable;
    // Programming can only clear bits, so the 0xFF bytes leave the rest of the page alone. This
    // overwrites m->pages in the middle of a write, which is harmless because Program rebuilds
    // every page from m->source.
    RtlFillMemory(m->pages, kStoredPage, 0xFF);
    m->pages[512 + kvmp3::kSpareBlockStatusOffset] = 0x00;
    Send(m, step, PagesPacket(m->command, 0x01, Version(m), physical * m->pagesPerBlock * 512, 1, 0),
         m->pages, kStoredPage, FALSE);
}

VOID Erase(KV_MEDIA* m, UCHAR step, ULONG physical) {
    // With the buffer zeroed, a missing reply would look like the success word 0. That is why
    // those who check the result also require at least 3 bytes transferred.
    RtlZeroMemory(m->work, kReplyBytes);
    Send(m, step, ErasePacket(m->command, Version(m), physical * m->pagesPerBlock * 512, m->pagesPerBlock, 0),
         m->work, kReplyBytes, TRUE);
}

VOID RunChecks(KV_MEDIA* m) {
    // The count is read afresh each time, because a second-field check may add a duplicate check
    // to the end of the list while it is being worked through. The scan is finished only when
    // those are done too.
    if (m->checkAt >= m->checkCount) return FinishScan(m);
    const KV_CHECK& c = m->checks[m->checkAt];
    if (c.other == kUnmapped) {
        Send(m, kCheckField2,
             PagesPacket(m->command, 0x03, Version(m), c.physical * m->pagesPerBlock * 512, 1, 0), m->pages,
             PageReadLength(1), TRUE);
        return;
    }
    ReadWholeBlock(m, kCheckReadA, c.physical);
}

VOID NextCheck(KV_MEDIA* m) {
    ++m->checkAt;
    RunChecks(m);
}

// Handles each reply of the check phase. A failed transaction ends the scan, while a block that
// reads badly or will not erase only changes what becomes of that block.
VOID CheckStep(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    if (code != kCodeOk) return EndScan(m, code);
    KV_CHECK& c = m->checks[m->checkAt];
    switch (m->step) {
        case kCheckField2: {
            USHORT number;
            kvmp3::PageSpare spare(m->pages + 512, kvmp3::kSpareSize);
            if (transferred >= PageReadLength(1) && FieldNumber(kvmp3::BlockAddressField2(spare), &number)) {
                // The block now counts as if its first field had been good. If its logical number
                // is already taken, EnterMap queues the pair for comparison.
                EnterMap(m, c.physical, number);
                return NextCheck(m);
            }
            // A well-formed number outside the map: a block that is not ours to use or change.
            if (c.logical) return NextCheck(m);
            // Neither field holds: what a write cut short in its first page leaves. Reclaimed, so that such
            // blocks do not use up the free blocks the writes need.
            return Erase(m, kCheckErase, c.physical);
        }
        case kCheckReadA:
            // The verdict must be saved now, because reading the second block overwrites m->pages.
            m->checkWholeA = BlockComplete(m, transferred, c.logical);
            return ReadWholeBlock(m, kCheckReadB, c.other);
        case kCheckReadB: {
            const bool wholeB = BlockComplete(m, transferred, c.logical);
            // The later block in physical order wins a tie.
            const bool keepA = m->checkWholeA || !wholeB;
            // c.other is kept only when it alone is whole. If both are whole or both are damaged,
            // c.physical stays.
            const ULONG keep = keepA ? c.physical : c.other;
            const ULONG drop = keepA ? c.other : c.physical;
            m->map[c.logical] = static_cast<USHORT>(keep);
            m->usage[keep] = kUsageUsed;
            // The erase and retire steps act on c.physical, so the entry is changed to name the
            // block being dropped, whichever of the two it was.
            c.physical = drop;
            return Erase(m, kCheckErase, drop);
        }
        case kCheckErase:
            if (transferred < 3 || Word24(m->work) != 0) return Retire(m, kCheckRetire, c.physical);
            // A reclaimed block is free again before FinishScan runs, so it can serve a logical
            // block that has none.
            m->usage[c.physical] = kUsageFreeErased;
            return NextCheck(m);
        case kCheckRetire:
            return NextCheck(m);
        default:
            return EndScan(m, kCodeTransport);
    }
}

// ---------------------------------------------------------------- read

VOID ReadNextBlock(KV_MEDIA* m) {
    if (m->sectorsDone >= m->count) return EndTransfer(m, kCodeOk);
    // Only the first block can start in the middle. With 32 pages per block, firstPage 30 and
    // count 40, the reads take 2, 32 and 6 pages.
    const ULONG from = m->sectorsDone ? 0 : m->firstPage;
    const ULONG n = std::min(m->pagesPerBlock - from, m->count - m->sectorsDone);
    const USHORT physical = m->logical < m->logicalBlocks ? m->map[m->logical] : kUnmapped;
    if (physical == kUnmapped || physical >= m->physicalBlocks) return EndTransfer(m, kCodeMedium);
    // Kept so that ReadPages knows how many bytes must arrive and how many pages to copy.
    m->pageCount = n;
    RtlZeroMemory(m->pages, PageReadLength(n));
    Send(m, kReadPages,
         PagesPacket(m->command, 0x03, Version(m), (physical * m->pagesPerBlock + from) * 512, n, 0),
         m->pages, PageReadLength(n), TRUE);
}

VOID WriteMerge(KV_MEDIA* m);

// Serves both chains. A read copies to the caller's buffer and goes on to the next block; a
// partial write collects the old block in m->block and goes on to the merge. A bad page there ends
// the write before a target is chosen, with the old block untouched.
VOID ReadPages(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    const bool forWrite = m->op == MediaOp::Write;
    auto fail = [&](UCHAR c) { return EndTransfer(m, c); };
    if (code != kCodeOk) return fail(code);
    // A short read must not leave pages of an earlier read behind.
    if (transferred < PageReadLength(m->pageCount)) return fail(kCodeMedium);
    PUCHAR out = forWrite ? m->block : m->buffer + ULONGLONG(m->sectorsDone) * 512;
    for (ULONG p = 0; p < m->pageCount; ++p) {
        PUCHAR page = m->pages + p * kStoredPage;
        kvmp3::MutablePageData data(page, kvmp3::kPageDataSize);
        kvmp3::PageSpare spare(page + 512, kvmp3::kSpareSize);
        if (spare[kvmp3::kSpareBlockStatusOffset] != 0xFF ||
            ZeroBits(spare[kvmp3::kSpareDataStatusOffset]) >= 4)
            return fail(kCodeNoMedium);
        if (kvmp3::CorrectPage(data, spare) == kvmp3::EccResult::Uncorrectable) return fail(kCodeMedium);
        // Copied only after the correction, which works on the page inside m->pages.
        RtlCopyMemory(out + p * 512, page, 512);
    }
    if (forWrite) return WriteMerge(m);
    m->sectorsDone += m->pageCount;
    ++m->logical;
    ReadNextBlock(m);
}

// ---------------------------------------------------------------- write

ULONG WriteFrom(const KV_MEDIA* m) { return m->sectorsDone ? 0 : m->firstPage; }
ULONG WriteCount(const KV_MEDIA* m) {
    return std::min(m->pagesPerBlock - WriteFrom(m), m->count - m->sectorsDone);
}

VOID Program(KV_MEDIA* m) {
    // The field holds the number within the zone, so logical block kZoneLogical + 7 is written as
    // 7. The scan adds the zone back from the block's physical position.
    const USHORT field = kvmp3::EncodeBlockAddress(static_cast<USHORT>(m->logical % kZoneLogical));
    for (ULONG p = 0; p < m->pagesPerBlock; ++p) {
        PUCHAR page = m->pages + p * kStoredPage;
        RtlCopyMemory(page, m->source + p * 512, 512);
        kvmp3::BuildDataPageSpare(kvmp3::PageData(page, kvmp3::kPageDataSize), field,
                                  kvmp3::MutablePageSpare(page + 512, kvmp3::kSpareSize));
    }
    Send(m, kProgram,
         PagesPacket(m->command, 0x01, Version(m), m->newPhysical * m->pagesPerBlock * 512, m->pagesPerBlock,
                     0),
         m->pages, m->pagesPerBlock * kStoredPage, FALSE);
}

// Where the block goes: an erased free block of its zone, else a free one erased first, else (no free block
// left) the old block itself.
VOID ChooseTarget(KV_MEDIA* m) {
    const ULONG f = SearchFree(m, ZoneOf(m->oldPhysical), false);
    // Equal old and new numbers mark a rewrite in place; WriteStep tests for that to decide what
    // to erase, retire or skip.
    m->newPhysical = f == kUnmapped ? m->oldPhysical : f;
    if (f != kUnmapped && m->usage[f] == kUsageFreeErased) return Program(m);
    Erase(m, kEraseTarget, m->newPhysical);
}

VOID WriteNextBlock(KV_MEDIA* m) {
    if (m->sectorsDone >= m->count) return EndTransfer(m, kCodeOk);
    const ULONG from = WriteFrom(m);
    const ULONG n = WriteCount(m);
    const USHORT physical = m->logical < m->logicalBlocks ? m->map[m->logical] : kUnmapped;
    if (physical == kUnmapped || physical >= m->physicalBlocks) return EndTransfer(m, kCodeMedium);
    m->oldPhysical = physical;
    // A block that is replaced completely needs no read and is programmed straight from the
    // caller's buffer.
    if (from == 0 && n == m->pagesPerBlock) {
        m->source = m->buffer + ULONGLONG(m->sectorsDone) * 512;
        return ChooseTarget(m);
    }
    // A partial block: the whole block is read first and the new sectors merged into it.
    m->pageCount = m->pagesPerBlock;
    RtlZeroMemory(m->pages, PageReadLength(m->pagesPerBlock));
    Send(m, kReadPages,
         PagesPacket(m->command, 0x03, Version(m), physical * m->pagesPerBlock * 512, m->pagesPerBlock, 0),
         m->pages, PageReadLength(m->pagesPerBlock), TRUE);
}

VOID WriteMerge(KV_MEDIA* m) {
    // Only the new sectors are laid over the old content: with WriteFrom 5 and WriteCount 10,
    // pages 5 to 14 are replaced and the others keep what was read.
    RtlCopyMemory(m->block + WriteFrom(m) * 512, m->buffer + ULONGLONG(m->sectorsDone) * 512,
                  WriteCount(m) * 512);
    m->source = m->block;
    ChooseTarget(m);
}

// Both the in-place and the moved case end here. It is the one place where a write advances, so
// every step before it can still use WriteFrom, WriteCount and m->logical for the same block.
VOID BlockWritten(KV_MEDIA* m) {
    m->sectorsDone += WriteCount(m);
    ++m->logical;
    WriteNextBlock(m);
}

VOID WriteStep(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    if (code != kCodeOk) return EndTransfer(m, code);
    switch (m->step) {
        case kEraseTarget:
            if (transferred < 3 || Word24(m->work) != 0) {
                // A block that cannot be erased is retired and another one taken.
                if (m->newPhysical == m->oldPhysical) {
                    // Tells the next step that the block being retired is the mapped one, so there
                    // is no other block to try.
                    m->retiring = 1;
                    return Retire(m, kRetireTarget, m->newPhysical);
                }
                return Retire(m, kRetireTarget, m->newPhysical);
            }
            m->usage[m->newPhysical] = m->newPhysical == m->oldPhysical ? kUsageUsed : kUsageFreeErased;
            return Program(m);
        case kRetireTarget:
            if (m->retiring) {
                m->retiring = 0;
                // The retired block must not be reached through the map any more; later transfers
                // of this logical block end with kCodeMedium until a new scan.
                m->map[m->logical] = kUnmapped;
                return EndTransfer(m, kCodeMedium);
            }
            // The failed block is now unusable, so the search yields another one. Each failure
            // removes a candidate, so the retries come to an end.
            return ChooseTarget(m);
        case kProgram:
            // The map moves to the new block before the old one is erased. If the chain stops
            // between the two, the medium holds two blocks with one number, which is the case the
            // scan's duplicate check settles.
            m->map[m->logical] = static_cast<USHORT>(m->newPhysical);
            m->usage[m->newPhysical] = kUsageUsed;
            if (m->newPhysical == m->oldPhysical) return BlockWritten(m);
            return Erase(m, kEraseOld, m->oldPhysical);
        case kEraseOld:
            // The data is already in the new block and mapped, so an old block that will not erase
            // is retired and the write still goes on.
            if (transferred < 3 || Word24(m->work) != 0) return Retire(m, kRetireOld, m->oldPhysical);
            m->usage[m->oldPhysical] = kUsageFreeErased;
            return BlockWritten(m);
        case kRetireOld:
            return BlockWritten(m);
        default:
            return EndTransfer(m, kCodeTransport);
    }
}

// ---------------------------------------------------------------- start of a transfer

bool Prepare(KV_MEDIA* m, PUCHAR buffer, ULONGLONG first, ULONG count, ULONG sizeIndex) {
    // The geometry comes first because the divisions below need pagesPerBlock. A count of 0 is
    // refused since the last sector is computed as first + count - 1.
    if (!GeometryOf(sizeIndex, &m->pagesPerBlock, &m->physicalBlocks, &m->logicalBlocks) || count == 0)
        return false;
    m->sizeIndex = sizeIndex;
    m->buffer = buffer;
    m->firstSector = first;
    m->count = count;
    m->sectorsDone = 0;
    m->logical = static_cast<ULONG>(first / m->pagesPerBlock);
    m->firstPage = static_cast<ULONG>(first % m->pagesPerBlock);
    m->lastLogical = static_cast<ULONG>((first + count - 1) / m->pagesPerBlock);
    return m->lastLogical < m->logicalBlocks;
}

}  // namespace

BOOLEAN GeometryOf(ULONG sizeIndex, ULONG* pagesPerBlock, ULONG* physical, ULONG* logical) {
    if (sizeIndex >= kUnknownSizeIndex) return FALSE;
    const auto g = kvmp3::GetMediaGeometry(sizeIndex + 3);
    if (!g) return FALSE;
    *pagesPerBlock = g->pagesPerBlock;
    *physical = g->physicalBlocks;
    *logical = g->logicalBlocks;
    return TRUE;
}

ULONG Capacity(const KV_MEDIA* m, ULONG sizeIndex, UCHAR reservedArea) {
    ULONG pages, physical, logical;
    if (!GeometryOf(sizeIndex, &pages, &physical, &logical)) return 0;
    ULONG blocks = logical;
    // The result is in 512-byte sectors and never wraps below zero. With 32 pages, 1000 logical
    // blocks and 24 reserved, it is 976 * 32 = 31232.
    if (reservedArea) blocks = m->reserved[sizeIndex] < logical ? logical - m->reserved[sizeIndex] : 0;
    return pages * blocks;
}

VOID MediaInfo(KV_MEDIA* m, UCHAR target) {
    m->op = MediaOp::Info;
    m->target = target;
    // Preset to failure, so that a chain that ends before a usable reply reports no valid medium
    // and an unknown size.
    m->infoOk = 0;
    m->infoSizeIndex = kUnknownSizeIndex;
    RtlZeroMemory(m->work, kReplyBytes);
    Send(m, kInfoReply, FlashInfoPacket(m->command, Version(m), 0), m->work, kReplyBytes, TRUE);
}

VOID ScanMedium(KV_MEDIA* m, ULONG sizeIndex, UCHAR target) {
    m->op = MediaOp::Scan;
    m->target = target;
    m->reservedArea = 0;
    // On this path the callback runs before ScanMedium returns, not in the continuation DPC.
    // ReadSectors and WriteSectors do the same when Prepare refuses the range.
    if (!GeometryOf(sizeIndex, &m->pagesPerBlock, &m->physicalBlocks, &m->logicalBlocks))
        return EndScan(m, kCodeNoMedium);
    m->sizeIndex = sizeIndex;
    // The map and usage table are rebuilt from nothing, so results of an earlier scan cannot mix
    // with this one.
    RtlFillMemory(m->usage, m->physicalBlocks, kUsageFree);
    for (ULONG i = 0; i < m->logicalBlocks; ++i) m->map[i] = kUnmapped;
    m->cisFound = 0;
    m->systemBlocks = 0;
    m->scanNext = 0;
    m->checkCount = 0;
    ScanRead(m);
}

VOID ReadSectors(KV_MEDIA* m, PUCHAR buffer, ULONGLONG first, ULONG count, ULONG sizeIndex) {
    m->op = MediaOp::Read;
    if (!Prepare(m, buffer, first, count, sizeIndex)) return EndTransfer(m, kCodeMedium);
    ReadNextBlock(m);
}

VOID WriteSectors(KV_MEDIA* m, PUCHAR buffer, ULONGLONG first, ULONG count, ULONG sizeIndex) {
    m->op = MediaOp::Write;
    m->retiring = 0;
    if (!Prepare(m, buffer, first, count, sizeIndex)) return EndTransfer(m, kCodeMedium);
    WriteNextBlock(m);
}

VOID CheckPower(KV_MEDIA* m) {
    m->op = MediaOp::Power;
    RtlZeroMemory(m->work, kReplyBytes);
    Send(m, kPowerReply, DevicePacket(m->command, 0x0A), m->work, kReplyBytes, TRUE);
}

VOID SetStatus(KV_MEDIA* m, ULONG removalAllowed, BOOLEAN thenCheckPower) {
    m->op = MediaOp::SetStatus;
    m->adapter->prevent = thenCheckPower ? 1 : 0;
    m->userData = {0, 0, removalAllowed, 0};
    // Set by hand because a control request goes straight to the link and not through Send.
    m->step = kStatusGet;
    // Read first, so that lockOut and mediaChanged go back as they are.
    LinkIoctlAsync(m->link, ChainOwner::Media, drivers::usb::IOCTL_KV_GET_USER_DATA,
                   reinterpret_cast<PUCHAR>(&m->userData), 0, sizeof(_USER_DATA));
}

// Entry point for every reply: op selects the chain and step the place in it. It runs in the
// link's DPC at DISPATCH_LEVEL, so nothing reached from here may wait or touch paged memory.
VOID MediaResume(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred) {
    switch (m->op) {
        case MediaOp::Info:
            if (m->step == kInfoReply) return InfoReply(m, status, transferred);
            return InfoSerial(m, status, transferred);
        case MediaOp::Scan:
            if (m->step == kScanFlags) return ScanFlags(m, status, transferred);
            return CheckStep(m, status, transferred);
        case MediaOp::Read:
            return ReadPages(m, status, transferred);
        case MediaOp::Write:
            if (m->step == kReadPages) return ReadPages(m, status, transferred);
            return WriteStep(m, status, transferred);
        case MediaOp::Power: {
            m->op = MediaOp::None;
            const UCHAR code = CodeOfStatus(status);
            // Power is good only if the transaction succeeded, the 3 bytes of the result word
            // arrived and that word is 0.
            const UCHAR ok = code == kCodeOk && transferred >= 3 && Word24(m->work) == 0;
            return OnPower(m->adapter, code, ok);
        }
        case MediaOp::SetStatus:
            if (m->step == kStatusGet) {
                // If the read fails, nothing is written back, since the fields to be preserved are
                // unknown. The adapter is still called, so its own sequence does not hang.
                if (!NT_SUCCESS(status)) {
                    DbgPrint("LowerSetStatus: %x\n", static_cast<unsigned>(status));
                    m->op = MediaOp::None;
                    return OnSetStatus(m->adapter);
                }
                _USER_DATA& u = m->userData;
                u.removalAllowed = m->adapter->statusRecord[2];
                m->step = kStatusSet;
                return LinkIoctlAsync(m->link, ChainOwner::Media, drivers::usb::IOCTL_KV_SET_USER_DATA,
                                      reinterpret_cast<PUCHAR>(&m->userData), sizeof(_USER_DATA), 0);
            }
            // A failed write is only logged; OnSetStatus carries no result.
            if (!NT_SUCCESS(status)) DbgPrint("LowerSetStatus: %x\n", static_cast<unsigned>(status));
            m->op = MediaOp::None;
            return OnSetStatus(m->adapter);
        case MediaOp::None:
            return;
    }
}

}  // namespace drivers::scsi::detail
