// SCSI request translation: every SRB function and opcode, the outcome codes as SRB and sense, and the
// request flow (one request at a time, a 10 ms poll for the end of a chain).
#include <algorithm>
#include <cstdio>

#include "KvScsiInternal.h"

namespace drivers::scsi::detail {

namespace {

constexpr ULONG kPollMicroseconds = 10000;
constexpr ULONG kInquiryBytes = 36;
constexpr ULONG kModeSenseBytes = 52;
constexpr ULONG kSenseBytes = 18;

KV_ADAPTER* AdapterOf(PVOID hw) { return static_cast<KV_ADAPTER*>(hw); }

// Folds every nonzero target id into index 1, so sense, serial number and changeReported are kept
// separately for target 0 and for the rest together.
UCHAR TargetIndex(const SCSI_REQUEST_BLOCK* srb) { return srb->TargetId ? 1 : 0; }

VOID Succeed(PSCSI_REQUEST_BLOCK srb) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
}

VOID Invalid(PSCSI_REQUEST_BLOCK srb) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    srb->DataTransferLength = 0;
}

// Copies a reply built in full into the caller's buffer, no further than its length and the allocation
// length.
VOID Reply(PSCSI_REQUEST_BLOCK srb, const UCHAR* reply, ULONG replyLength, ULONG allocation) {
    ULONG n = std::min(replyLength, allocation);
    // Without a buffer nothing is copied and the length becomes 0. Otherwise the smallest of the
    // three limits wins: a 52-byte reply with allocation 36 and a 255-byte buffer copies 36, and
    // that is also the length reported back.
    n = srb->DataBuffer ? std::min(n, srb->DataTransferLength) : 0;
    if (n) RtlCopyMemory(srb->DataBuffer, reply, n);
    srb->DataTransferLength = n;
}

// A check condition with the sense in the request's sense buffer; without one the sense is kept for the
// REQUEST SENSE that follows.
VOID FailWithSense(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, UCHAR key, UCHAR asc, UCHAR additionalLength) {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->DataTransferLength = 0;
    // Byte 13 is the last one written below, so 14 bytes are the least a sense buffer must have.
    if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength >= 14) {
        auto* sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
        sense[0] = 0xF0;
        sense[2] = static_cast<UCHAR>((sense[2] & 0xF0) | (key & 0x0F));
        sense[7] = additionalLength;
        // With an additional length of 0 the sense data ends before bytes 12 and 13, so they are
        // left untouched.
        if (additionalLength) {
            sense[12] = asc;
            sense[13] = 0;
        }
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        return;
    }
    // There is one slot per index, so a later failure replaces an unread one. RequestSense clears
    // valid once it has handed the sense out.
    a->sense[TargetIndex(srb)] = {1, key, asc, 0};
    srb->SrbStatus = SRB_STATUS_ERROR;
}

// Turns an outcome code into sense. kCodeOk also lands on not ready, because callers pass it when
// the transfer layer reported no error but there is still no usable medium or map.
VOID FailWithCode(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, UCHAR code) {
    switch (code) {
        case kCodeOk:
        case kCodeTimeout:
        case kCodeTransport:
        case kCodeNoMedium:
            return FailWithSense(a, srb, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE, 6);
        case kCodeMedium:
            return FailWithSense(
                a, srb, SCSI_SENSE_MEDIUM_ERROR,
                srb->Cdb[0] == SCSIOP_WRITE ? SCSI_ADSENSE_WRITE_ERROR : SCSI_ADSENSE_UNRECOVERED_ERROR, 6);
        case kCodeUnsupported:
            return FailWithSense(a, srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 6);
        case kCodeChanged:
            // Remembers that the host has heard of the change, so that the scan that follows in
            // OnScan can answer the request normally instead of announcing it again.
            a->changeReported[TargetIndex(srb)] = 1;
            return FailWithSense(a, srb, SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED, 6);
        default:
            return FailWithSense(a, srb, SCSI_SENSE_NO_SENSE, 0, 0);
    }
}

// READ CAPACITY reports the address of the last block, not the number of blocks, in big-endian
// order: 32000 blocks are sent as 31999, bytes 00 00 7C FF. A count of 0 would wrap to 0xFFFFFFFF.
VOID WriteCapacity(PSCSI_REQUEST_BLOCK srb, ULONG blocks, ULONG blockSize) {
    UCHAR reply[8];
    ScsiWriteBe32(reply, blocks - 1);
    ScsiWriteBe32(reply + 4, blockSize);
    Reply(srb, reply, sizeof reply, sizeof reply);
}

// The request the chain ran for, or null when a bus reset took it. The chain is over either way.
PSCSI_REQUEST_BLOCK EndChain(KV_ADAPTER* a) {
    KIRQL irql;
    KeAcquireSpinLock(&a->srbLock, &irql);
    // Cleared even when no request is left, since this is what lets KvStartIo accept the next one.
    // currentSrb is read but not cleared, because KvScsiTimer still has to find the request to
    // complete it.
    a->chainRunning = 0;
    PSCSI_REQUEST_BLOCK srb = a->currentSrb;
    KeReleaseSpinLock(&a->srbLock, irql);
    return srb;
}

// Must come after the last write to the request: once the flag is set, KvScsiTimer or KvStartIo
// may complete it and the port driver owns it again.
VOID Done(KV_ADAPTER* a) { InterlockedExchange(&a->requestDone, 1); }

VOID Inquiry(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb) {
    const UCHAR* cdb = srb->Cdb;
    const ULONG allocation = cdb[4];
    auto* buffer = static_cast<PUCHAR>(srb->DataBuffer);
    // An absent target or unit is answered with success and a single byte whose top three bits are
    // 001, the SCSI qualifier for a unit that is not connected. Execute ends other opcodes for
    // such a unit with a selection timeout.
    if (srb->TargetId >= a->targetCount || srb->Lun != 0) {
        if (buffer && srb->DataTransferLength && allocation) {
            buffer[0] = static_cast<UCHAR>((buffer[0] & 0x1F) | 0x20);
            srb->DataTransferLength = 1;
        } else {
            srb->DataTransferLength = 0;
        }
        return Succeed(srb);
    }
    const UCHAR t = TargetIndex(srb);
    // Bit 0 asks for a vital product data page. Page 0x80, the unit serial number, is the one
    // supported, and it needs a firmware version above 256.
    if (cdb[1] & 1) {
        if (a->versions[0] <= 256 || cdb[2] != 0x80)
            return FailWithSense(a, srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 6);
        UCHAR reply[4 + kMaxSerial]{};
        // The clamp keeps the copy inside the reply array. Byte 3 counts the serial number alone,
        // without the four header bytes.
        const ULONG n = std::min(a->serialLength[t], kMaxSerial);
        reply[1] = 0x80;
        reply[3] = static_cast<UCHAR>(n);
        RtlCopyMemory(reply + 4, a->serial[t], n);
        Reply(srb, reply, 4 + n, allocation);
        return Succeed(srb);
    }
    if (!buffer || srb->DataTransferLength < kInquiryBytes) return Invalid(srb);
    UCHAR reply[kInquiryBytes]{};
    reply[0] = DIRECT_ACCESS_DEVICE;
    reply[1] = REMOVABLE_MEDIA;
    reply[2] = 2;
    reply[3] = 2;
    reply[7] = 0x20;
    RtlCopyMemory(reply + 8, "VRZ-OLA_", 8);
    char product[40];
    std::snprintf(product, sizeof product, "VRZ-OLA_440U%d_D%d", static_cast<int>(a->unit),
                  static_cast<int>(srb->TargetId));
    // The product field is 16 bytes without a terminator. The fixed text takes 14 characters, so a
    // one-digit unit and a one-digit target fill it exactly; longer numbers lose their tail here.
    RtlCopyMemory(reply + 16, product, std::min<size_t>(16, std::strlen(product)));
    Reply(srb, reply, kInquiryBytes, allocation);
    Succeed(srb);
}

VOID RequestSense(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb) {
    // The additional sense code and its qualifier sit in bytes 12 and 13, so a shorter buffer
    // could not carry them.
    if (!srb->DataBuffer || srb->DataTransferLength < 14) return Invalid(srb);
    const UCHAR t = TargetIndex(srb);
    auto* target = static_cast<KV_TARGET*>(ScsiPortGetLogicalUnit(a, srb->PathId, srb->TargetId, srb->Lun));
    UCHAR reply[kSenseBytes]{};
    reply[0] = 0xF0;
    // Sense kept by FailWithSense comes first and is handed out once. After that the answer is
    // derived from the state of the adapter and the target.
    if (a->sense[t].valid) {
        reply[2] = a->sense[t].key;
        reply[7] = 6;
        reply[12] = a->sense[t].asc;
        reply[13] = a->sense[t].ascq;
        a->sense[t].valid = 0;
    } else if (a->ready && target && !target->mapped && a->mediaKnown[t]) {
        reply[2] = SCSI_SENSE_NO_SENSE;
    } else if (a->ready) {
        reply[2] = SCSI_SENSE_NOT_READY;
        reply[7] = 6;
        reply[12] = SCSI_ADSENSE_LUN_NOT_READY;
        reply[13] = 0x01;
    } else {
        reply[2] = SCSI_SENSE_NOT_READY;
        reply[7] = 6;
        reply[12] = SCSI_ADSENSE_NO_MEDIA_IN_DEVICE;
    }
    // An allocation length of 0 asks for all 18 bytes, and smaller values are raised to 14 so that
    // the sense code is included: 4 gives 14, while 252 gives 18 because Reply stops at the end of
    // the reply.
    Reply(srb, reply, kSenseBytes, srb->Cdb[4] ? std::max<ULONG>(srb->Cdb[4], 14) : kSenseBytes);
    Succeed(srb);
}

VOID ModeSense(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, KV_TARGET* t, BOOLEAN card) {
    const bool mapped = card ? t->cardBlocks != 0 : t->mapped != 0;
    if (!mapped) return FailWithCode(a, srb, kCodeNoMedium);
    // The low six bits hold the page code. A request for one particular page succeeds with no
    // data; the full reply is given for the code that asks for all pages.
    if ((srb->Cdb[2] & 0x3F) != MODE_SENSE_RETURN_ALL) {
        srb->DataTransferLength = 0;
        return Succeed(srb);
    }
    const ULONG blocks = card ? t->cardBlocks : t->sectorCount;
    const ULONG blockSize = card ? 512 : t->sectorSize;
    UCHAR reply[kModeSenseBytes]{};
    // The length byte does not count itself, hence 51. The layout is a 4-byte header, an 8-byte
    // block descriptor, a page of 16 bytes at 12 and one of 24 bytes at 28, together 52.
    reply[0] = kModeSenseBytes - 1;
    reply[3] = 8;
    reply[5] = static_cast<UCHAR>(blocks >> 16);
    reply[6] = static_cast<UCHAR>(blocks >> 8);
    reply[7] = static_cast<UCHAR>(blocks);
    reply[9] = static_cast<UCHAR>(blockSize >> 16);
    reply[10] = static_cast<UCHAR>(blockSize >> 8);
    reply[11] = static_cast<UCHAR>(blockSize);
    reply[12] = 0x02;
    reply[13] = 0x0E;
    reply[12 + 11] = 0x28;
    reply[12 + 12] = 3;
    reply[28] = 0x0C;
    reply[29] = 0x16;
    Reply(srb, reply, kModeSenseBytes, srb->Cdb[4]);
    Succeed(srb);
}

// True when a chain was started.
BOOLEAN ReadWrite(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, KV_TARGET* t, BOOLEAN card, BOOLEAN write) {
    const ULONG block = ScsiReadBe32(srb->Cdb + 2);
    const ULONG count = ScsiReadBe16(srb->Cdb + 7);
    // The card counts as present while its block count is nonzero. The internal medium needs both
    // its own map flag and the adapter's, which OnScan sets together.
    const bool mapped = card ? t->cardBlocks != 0 : (t->mapped && a->mediaKnown[0]);
    if (!mapped) {
        FailWithCode(a, srb, kCodeOk);
        return FALSE;
    }
    // In a 10-byte read or write a count of 0 means no transfer and is not an error, so no chain
    // is started.
    if (count == 0) {
        srb->DataTransferLength = 0;
        Succeed(srb);
        return FALSE;
    }
    const ULONGLONG total = card ? t->cardBlocks : t->sectorCount;
    const ULONGLONG bytes = ULONGLONG(count) * 512;
    // The end is computed in 64 bits because block 0xFFFFFFFF with count 2 would wrap to 1 in 32
    // bits and pass. The other checks guarantee that the copies to and from the staging buffer fit
    // on both sides.
    if (bytes > kStagingBytes || !srb->DataBuffer || srb->DataTransferLength < bytes ||
        ULONGLONG(block) + count > total) {
        Invalid(srb);
        return FALSE;
    }
    PUCHAR staging = card ? a->cardStagingBuffer : a->stagingBuffer;
    // The chain works on the staging buffer, never on the caller's. A bus reset can take the
    // request away while the chain is still running, and the caller's memory may then be gone.
    if (write) RtlCopyMemory(staging, srb->DataBuffer, static_cast<SIZE_T>(bytes));
    // Set before the chain is started, because its handler clears the flag in EndChain. Setting it
    // afterwards would leave it stuck at 1 if the chain ended within the call, and KvStartIo would
    // answer busy from then on.
    a->chainRunning = 1;
    if (card) {
        if (write) {
            CardWrite(a->card, staging, block, count, srb->TargetId);
        } else {
            CardRead(a->card, staging, block, count, srb->TargetId);
        }
    } else if (write) {
        WriteSectors(a->media, staging, block, count, t->sizeIndex);
    } else {
        ReadSectors(a->media, staging, block, count, t->sizeIndex);
    }
    return TRUE;
}

// True when the request is left to a chain.
BOOLEAN Execute(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb) {
    const UCHAR opcode = srb->Cdb[0];
    // INQUIRY and REQUEST SENSE are answered ahead of the ready check, so the host can still
    // identify the disk and fetch sense while the player is not ready.
    if (opcode == SCSIOP_INQUIRY) {
        Inquiry(a, srb);
        return FALSE;
    }
    if (opcode == SCSIOP_REQUEST_SENSE) {
        RequestSense(a, srb);
        return FALSE;
    }
    if (!a->ready) {
        FailWithCode(a, srb, kCodeTransport);
        return FALSE;
    }
    KV_TARGET* t = a->currentTarget;
    if (!t || srb->TargetId >= a->targetCount || srb->Lun != 0) {
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return FALSE;
    }
    const BOOLEAN card = srb->TargetId != 0;
    switch (opcode) {
        case SCSIOP_TEST_UNIT_READY:
        case SCSIOP_READ_CAPACITY:
            // Both opcodes run the same chain and differ in the answer. The buffer is checked here
            // because WriteCapacity later has 8 bytes to deliver, and a nonzero byte 8 asks for a
            // partial capacity, which is refused.
            if (opcode == SCSIOP_READ_CAPACITY &&
                (srb->Cdb[8] != 0 || !srb->DataBuffer || srb->DataTransferLength < 8)) {
                Invalid(srb);
                return FALSE;
            }
            a->chainRunning = 1;
            if (card) {
                CardStatus(a->card, srb->TargetId);
            } else {
                MediaInfo(a->media, 0);
            }
            return TRUE;
        case SCSIOP_MODE_SENSE:
            ModeSense(a, srb, t, card);
            return FALSE;
        case SCSIOP_START_STOP_UNIT:
            // Takes bit 1 of the CDB byte, the load/eject bit, and ignores the start bit: 0x02 and
            // 0x03 give 1, while 0x01 gives 0.
            a->statusRecord[2] = (srb->Cdb[4] >> 1) & 1;
            a->chainRunning = 1;
            SetStatus(a->media, a->statusRecord[2], FALSE);
            return TRUE;
        case SCSIOP_MEDIUM_REMOVAL: {
            const BOOLEAN prevent = srb->Cdb[4] & 1;
            // The stored value is the inverse of the prevent bit: preventing removal gives 0,
            // allowing it gives 1.
            a->statusRecord[2] = prevent ? 0 : 1;
            a->chainRunning = 1;
            SetStatus(a->media, a->statusRecord[2], prevent);
            return TRUE;
        }
        case SCSIOP_READ:
        case SCSIOP_WRITE:
            return ReadWrite(a, srb, t, card, opcode == SCSIOP_WRITE);
        // Answered without reading anything from the medium.
        case SCSIOP_VERIFY:
            Succeed(srb);
            return FALSE;
        default:
            FailWithCode(a, srb, kCodeUnsupported);
            return FALSE;
    }
}

VOID CompleteNow(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb) {
    ScsiPortNotification(RequestComplete, a, srb);
    ScsiPortNotification(NextRequest, a);
}

}  // namespace

// ---------------------------------------------------------------- entry points (DISPATCH_LEVEL)

BOOLEAN KvStartIo(PVOID hw, PSCSI_REQUEST_BLOCK srb) {
    // Returns TRUE on every path; the outcome of a request is carried in its SrbStatus.
    KV_ADAPTER* a = AdapterOf(hw);
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            break;
        case SRB_FUNCTION_ABORT_COMMAND:
            if (!a->currentSrb) {
                srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
                CompleteNow(a, srb);
            } else {
                // Left to the port's bus reset, which completes both.
                a->nextRequestOwed = 1;
            }
            return TRUE;
        case SRB_FUNCTION_RESET_BUS:
            srb->SrbStatus = ResetBus(hw, srb->PathId) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
            CompleteNow(a, srb);
            return TRUE;
        default:
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            CompleteNow(a, srb);
            return TRUE;
    }
    // A chain that outlived its request (a bus reset took it) still owns the contexts.
    if (a->chainRunning) {
        srb->SrbStatus = SRB_STATUS_BUSY;
        CompleteNow(a, srb);
        return TRUE;
    }
    if (srb->CdbLength > a->maxCdbLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        CompleteNow(a, srb);
        return TRUE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&a->srbLock, &irql);
    // The request, its target and a cleared done flag must be in place before Execute, since the
    // completion handlers read them and may run before it returns.
    a->currentSrb = srb;
    a->currentTarget =
        static_cast<KV_TARGET*>(ScsiPortGetLogicalUnit(hw, srb->PathId, srb->TargetId, srb->Lun));
    a->requestDone = 0;
    KeReleaseSpinLock(&a->srbLock, irql);

    const BOOLEAN pending = Execute(a, srb);
    a->nextRequestOwed = 0;
    // Either Execute answered the request itself or the chain has already ended. Both are
    // completed here at once, without waiting for the timer.
    if (!pending || a->requestDone) {
        KeAcquireSpinLock(&a->srbLock, &irql);
        a->currentSrb = nullptr;
        KeReleaseSpinLock(&a->srbLock, irql);
        CompleteNow(a, srb);
        return TRUE;
    }
    srb->SrbStatus = SRB_STATUS_PENDING;
    // From here KvScsiTimer completes the request. It arms itself again on each tick until a
    // handler has called Done or a bus reset has taken the request.
    ScsiPortNotification(RequestTimerCall, hw, KvScsiTimer, kPollMicroseconds);
    return TRUE;
}

VOID KvScsiTimer(PVOID hw) {
    KV_ADAPTER* a = AdapterOf(hw);
    KIRQL irql;
    KeAcquireSpinLock(&a->srbLock, &irql);
    PSCSI_REQUEST_BLOCK srb = a->currentSrb;
    const bool done = a->requestDone != 0;
    // Checked and cleared in one hold of the lock, so the request is claimed once and a later tick
    // no longer finds it.
    if (srb && done) a->currentSrb = nullptr;
    KeReleaseSpinLock(&a->srbLock, irql);
    if (!srb) return;  // a bus reset completed it
    if (!done) {
        ScsiPortNotification(RequestTimerCall, hw, KvScsiTimer, kPollMicroseconds);
        return;
    }
    ScsiPortNotification(NextRequest, hw);
    ScsiPortNotification(RequestComplete, hw, srb);
    // OnScan sets this flag when a scan ends with kCodeNoMedium. Clearing it first gives one log
    // entry for each such scan.
    if (a->logError) {
        a->logError = 0;
        ScsiPortLogError(hw, srb, 0, srb->TargetId, 0, SP_INTERNAL_ADAPTER_ERROR, 0);
    }
}

// Completes the outstanding requests but does not stop a running chain. chainRunning stays set, so
// KvStartIo answers busy until the chain reaches EndChain, which then finds no request and leaves
// quietly.
BOOLEAN ResetBus(PVOID hw, ULONG pathId) {
    KV_ADAPTER* a = AdapterOf(hw);
    ScsiPortCompleteRequest(hw, static_cast<UCHAR>(pathId), SP_UNTAGGED_ALL, SP_UNTAGGED_ALL,
                            SRB_STATUS_BUS_RESET);
    // The chain still running must not write or complete that request again.
    KIRQL irql;
    KeAcquireSpinLock(&a->srbLock, &irql);
    a->currentSrb = nullptr;
    a->requestDone = 0;
    KeReleaseSpinLock(&a->srbLock, irql);
    // Set when an abort arrived while a request was running. The abort did not ask the port for
    // further work, so that is made up for here.
    if (a->nextRequestOwed) {
        a->nextRequestOwed = 0;
        ScsiPortNotification(NextRequest, hw);
    }
    return TRUE;
}

// ---------------------------------------------------------------- completion handlers (DISPATCH_LEVEL)

VOID AnswerMapped(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, KV_TARGET* t, UCHAR code);

// Decides whether the existing map still fits the medium. If not, the chain goes on with a scan
// and the request stays open until OnScan; otherwise the request is answered here.
VOID OnMediaInfo(KV_ADAPTER* a, UCHAR code, UCHAR infoOk, ULONG sizeIndex, UCHAR newMedium) {
    KV_TARGET* t = a->currentTarget;
    if (infoOk && sizeIndex != kUnknownSizeIndex && code == kCodeOk) {
        // Any one of these makes the map useless: none was built, it was dropped after an error,
        // the size differs, or the player reports a new medium.
        if (!t->mapped || !a->mediaKnown[0] || sizeIndex != t->sizeIndex || newMedium) {
            // Stored before the scan because Capacity uses it afterwards and the next media info
            // is compared with it.
            t->sizeIndex = sizeIndex;
            ScanMedium(a->media, sizeIndex, 0);
            return;
        }
    } else {
        t->mapped = 0;
        a->mediaKnown[0] = 0;
        if (code == kCodeTransport) a->ready = 0;
        // These two codes put both targets in doubt, so the second entry is dropped as well.
        if (code == kCodeTransport || code == kCodeChanged) a->mediaKnown[0] = a->mediaKnown[1] = 0;
    }
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    // The state above has already been updated, so it stays right even when a bus reset took the
    // request.
    if (!srb) return;
    AnswerMapped(a, srb, t, code);
    Done(a);
}

// TEST UNIT READY and READ CAPACITY of the internal medium once the map is known.
VOID AnswerMapped(KV_ADAPTER* a, PSCSI_REQUEST_BLOCK srb, KV_TARGET* t, UCHAR code) {
    if (t->mapped && a->mediaKnown[0] && code == kCodeOk) {
        t->sectorCount = Capacity(a->media, t->sizeIndex, t->reservedArea);
        t->sectorSize = 512;
        t->pageSize = kStoredPage;
        // No usable sectors is reported as no medium, which also keeps WriteCapacity from
        // subtracting 1 from 0.
        if (!t->sectorCount) {
            FailWithCode(a, srb, kCodeNoMedium);
        } else {
            if (srb->Cdb[0] == SCSIOP_READ_CAPACITY) {
                WriteCapacity(srb, t->sectorCount, t->sectorSize);
            } else {
                srb->DataTransferLength = 0;
            }
            Succeed(srb);
        }
    } else {
        FailWithCode(a, srb, code);
    }
}

// Ends the chain that OnMediaInfo extended. A good scan normally still fails the request with a
// medium change. If an earlier transfer already reported that change, changeReported is 1 and the
// request gets its real answer straight away.
VOID OnScan(KV_ADAPTER* a, UCHAR code, UCHAR reservedArea) {
    KV_TARGET* t = a->currentTarget;
    bool reported = false;
    if (code == kCodeOk) {
        t->mapped = 1;
        a->mediaKnown[0] = 1;
        t->reservedArea = reservedArea;
        // The system reads the new medium afresh, told once: a change already reported is not told again.
        reported = a->changeReported[0] != 0;
        a->changeReported[0] = 0;
        if (!reported) code = kCodeChanged;
    } else {
        t->mapped = 0;
        a->mediaKnown[0] = 0;
        if (code == kCodeTransport) a->ready = 0;
        if (code == kCodeTransport || code == kCodeChanged) a->mediaKnown[0] = a->mediaKnown[1] = 0;
        if (code == kCodeNoMedium) a->logError = 1;
    }
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    if (!srb) return;
    if (reported) {
        AnswerMapped(a, srb, t, kCodeOk);
    } else {
        FailWithCode(a, srb, code);
    }
    // FailWithCode has just set this flag for the change announced here. The new medium is already
    // mapped, so leaving the flag set would make the next scan treat its own change as already
    // told.
    if (code == kCodeChanged) a->changeReported[0] = 0;
    Done(a);
}

VOID OnReadWrite(KV_ADAPTER* a, UCHAR code, BOOLEAN card) {
    KV_TARGET* t = a->currentTarget;
    if (code != kCodeOk) {
        if (card) {
            t->cardBlocks = 0;
            if (code == kCodeTransport) a->ready = 0;
        } else if (code == kCodeTransport) {
            a->ready = 0;
            t->mapped = 0;
            a->mediaKnown[0] = a->mediaKnown[1] = 0;
        } else if (code == kCodeNoMedium || code == kCodeTimeout || code == kCodeChanged) {
            // A changed medium needs a new map before the next transfer.
            t->mapped = 0;
            a->mediaKnown[0] = 0;
        }
    }
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    if (!srb) return;
    if (code == kCodeOk) {
        // What moved is the count's sectors, whatever the buffer's length beyond them.
        const ULONG bytes = ULONG(ScsiReadBe16(srb->Cdb + 7)) * 512;
        if (srb->Cdb[0] == SCSIOP_READ)
            RtlCopyMemory(srb->DataBuffer, card ? a->cardStagingBuffer : a->stagingBuffer, bytes);
        srb->DataTransferLength = bytes;
        Succeed(srb);
    } else {
        FailWithCode(a, srb, code);
    }
    Done(a);
}

// With prevent set the chain goes on to a power check and ends in OnPower. Otherwise it ends here,
// with success.
VOID OnSetStatus(KV_ADAPTER* a) {
    if (a->prevent) {
        CheckPower(a->media);
        return;
    }
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    if (!srb) return;
    srb->DataTransferLength = 0;
    Succeed(srb);
    Done(a);
}

VOID OnPower(KV_ADAPTER* a, UCHAR code, UCHAR powerOk) {
    // The player said its power is too low: the disk goes until the player comes back to D0. A failed
    // transfer is reported as any other.
    if (code == kCodeOk && !powerOk) {
        a->ready = 0;
        // From here it is handled like a lost connection: the request gets not-ready sense, and
        // with ready cleared Execute refuses everything but INQUIRY and REQUEST SENSE.
        code = kCodeTransport;
    }
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    if (!srb) return;
    if (code == kCodeOk) {
        srb->DataTransferLength = 0;
        Succeed(srb);
    } else {
        FailWithCode(a, srb, code);
    }
    Done(a);
}

// The chain has no further step, so it is ended first. The card's state is updated even when the
// request is gone.
VOID OnCardStatus(KV_ADAPTER* a, UCHAR code, UCHAR cardOk, ULONG blocks, UCHAR newCard) {
    KV_TARGET* t = a->currentTarget;
    PSCSI_REQUEST_BLOCK srb = EndChain(a);
    if (cardOk && code == kCodeOk) {
        // A count that appears where none was known is no change by itself: 0 to 32000 passes,
        // 32000 to 64000 is reported. The new count is stored at once, so the next command finds
        // it matching.
        if (newCard || (t->cardBlocks && blocks != t->cardBlocks)) code = kCodeChanged;
        t->cardBlocks = blocks;
        t->cardBlockSize = 512;
        // Filled in before the outcome is final. If the code has become kCodeChanged,
        // FailWithSense sets the length back to 0.
        if (srb && srb->Cdb[0] == SCSIOP_READ_CAPACITY) WriteCapacity(srb, blocks, 512);
    } else {
        t->cardBlocks = 0;
        if (code == kCodeTransport) a->ready = 0;
    }
    if (!srb) return;
    // A card that reports 0 blocks gets here with kCodeOk, which FailWithCode turns into not
    // ready.
    if (t->cardBlocks && code == kCodeOk) {
        if (srb->Cdb[0] != SCSIOP_READ_CAPACITY) srb->DataTransferLength = 0;
        Succeed(srb);
    } else {
        FailWithCode(a, srb, code);
    }
    Done(a);
}

}  // namespace drivers::scsi::detail
