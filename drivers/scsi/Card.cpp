// The card chain: card status (with the serial, so that a swap to a card of the same size is seen), and
// card reads and writes moved in pieces of at most 16896 bytes.
#include <algorithm>

#include "KvScsiInternal.h"

namespace drivers::scsi::detail {

namespace {

// Runs card operations as a chain of asynchronous link transactions whose whole state sits in one
// KV_CARD. CardStatus, CardRead and CardWrite fill that state and start the first transaction;
// CardResume then takes its result, goes by op and step, and either starts the next one or ends
// the chain. The end functions report to OnCardStatus or OnReadWrite. Since command, op and
// position are shared, a second operation may not start before the first has ended.
enum : UCHAR { kOpNone, kOpStatus, kOpRead, kOpWrite };
enum : UCHAR { kDetect = 1, kSerial, kData };

ULONG Le32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

VOID EndStatus(KV_CARD* c, UCHAR code) {
    c->op = kOpNone;
    c->step = 0;
    // Forgetting the card here makes the next good status report it as new.
    if (code != kCodeOk || !c->cardOk) c->wasOk = 0;
    OnCardStatus(c->adapter, code, code == kCodeOk ? c->cardOk : 0, c->blocks, c->newCard);
}

VOID EndTransfer(KV_CARD* c, UCHAR code) {
    c->op = kOpNone;
    c->step = 0;
    if (code != kCodeOk) c->wasOk = 0;
    OnReadWrite(c->adapter, code, TRUE);
}

// A nonzero packetLength sends the command first; later pieces are data alone. For 40 sectors,
// 20480 bytes go as 16896 and 3584.
VOID NextChunk(KV_CARD* c, ULONG packetLength) {
    c->chunk = std::min(c->remaining, kChunkBytes);
    DbgPrint(c->op == kOpRead ? "MmcReadData: DataSize = %d\n" : "MmcWriteData: DataSize = %d\n",
             static_cast<int>(c->chunk));
    c->step = kData;
    LinkTransact(c->link, ChainOwner::Card, c->command, packetLength, c->buffer + c->position, c->chunk,
                 c->op == kOpRead);
}

VOID StartTransfer(KV_CARD* c, UCHAR op, PUCHAR buffer, ULONG first, ULONG count) {
    c->op = op;
    c->buffer = buffer;
    c->first = first;
    c->count = count;
    // The byte count is 32-bit, so count must stay below 2^23.
    c->remaining = count * 512;
    c->position = 0;
    const UCHAR command = op == kOpRead ? (count == 1 ? 6 : 7) : (count == 1 ? 8 : 9);
    NextChunk(c, CardTransferPacket(c->command, command, 0, first, count));
}

}  // namespace

VOID CardStatus(KV_CARD* c, UCHAR target) {
    c->op = kOpStatus;
    c->target = target;
    c->cardOk = 0;
    c->newCard = 0;
    c->blocks = 0;
    c->step = kDetect;
    // This memory is also the adapter's cardStagingBuffer, so a status call overwrites its first
    // 64 bytes.
    RtlZeroMemory(c->staging, kReplyBytes);
    LinkTransact(c->link, ChainOwner::Card, c->command, CardPacket(c->command, 0, 0), c->staging, kReplyBytes,
                 TRUE);
}

VOID CardRead(KV_CARD* c, PUCHAR buffer, ULONG first, ULONG count, UCHAR target) {
    c->target = target;
    StartTransfer(c, kOpRead, buffer, first, count);
}

VOID CardWrite(KV_CARD* c, PUCHAR buffer, ULONG first, ULONG count, UCHAR target) {
    c->target = target;
    StartTransfer(c, kOpWrite, buffer, first, count);
}

VOID CardResume(KV_CARD* c, NTSTATUS status, ULONG_PTR transferred) {
    const UCHAR code = CodeOfStatus(status);
    if (c->op == kOpStatus) {
        if (code != kCodeOk) return EndStatus(c, code);
        if (c->step == kDetect) {
            if (transferred < 7) return EndStatus(c, kCodeTransport);
            c->blocks = Le32(c->staging + 3);
            // Byte addresses of larger cards do not fit the packets' 32 bits.
            c->cardOk = c->staging[0] == 0 && c->blocks != 0 && c->blocks <= kMaxCardSectors;
            // The firmware clears byte 15 for a card it has not named its serial for yet: a card put in
            // since the last poll, even one that was out and back between two polls.
            c->newCard = c->cardOk && (!c->wasOk || (c->adapter->versions[2] > 256 && c->staging[15] == 0));
            c->wasOk = c->cardOk;
            if (c->cardOk && c->adapter->versions[2] > 256) {
                c->step = kSerial;
                RtlZeroMemory(c->staging, kReplyBytes);
                return LinkTransact(c->link, ChainOwner::Card, c->command, CardPacket(c->command, 11, 0),
                                    c->staging, kReplyBytes, TRUE);
            }
            return EndStatus(c, kCodeOk);
        }
        if (transferred >= 3) {
            const ULONG n = std::min<ULONG>({c->staging[0], kMaxSerial, static_cast<ULONG>(transferred) - 3});
            if (n != c->serialLength || RtlCompareMemory(c->serial, c->staging + 3, n) != n) c->newCard = 1;
            RtlCopyMemory(c->serial, c->staging + 3, n);
            c->serialLength = n;
            KV_ADAPTER* a = c->adapter;
            RtlCopyMemory(a->serial[1], c->serial, n);
            a->serialLength[1] = n;
        }
        return EndStatus(c, kCodeOk);
    }
    if (c->op == kOpRead || c->op == kOpWrite) {
        if (code != kCodeOk) return EndTransfer(c, code);
        if (transferred < c->chunk) return EndTransfer(c, kCodeMedium);
        c->remaining -= c->chunk;
        c->position += c->chunk;
        if (c->remaining) return NextChunk(c, 0);
        return EndTransfer(c, kCodeOk);
    }
}

}  // namespace drivers::scsi::detail
