// The miniport's own records. Which file owns what:
//   Driver.cpp    DriverEntry, KvFindAdapter, KvHwInitialize, the device start-up (discovery and claim,
//                 registration, standby workaround, subclass check, DCC download), the installation
//                 parameters, the device-information query, the power callback and the cleanup routine
//   Link.cpp      the link: synchronous calls with their 2-second limit, asynchronous transactions with their
//                 own MDL, completion, the outstanding list, the time-out DPC and the continuation DPC
//   Scsi.cpp      KvStartIo, ResetBus, KvScsiTimer, every opcode and its completion handler, sense data
//   Media.cpp     the internal-media chain: media info, scan and block map, sector reads with ECC
//                 correction, sector writes, the power check and the set-status step
//   Card.cpp      the card chain: card status, card reads and writes
//   Packets.cpp   command packets and the flash helpers shared by the chains
//   DccImage.cpp  the DCC download image
//
// Run levels: DriverEntry, KvFindAdapter, the start-up, Link calls and the power callback at
// PASSIVE_LEVEL. KvHwInitialize, KvStartIo, ResetBus and KvScsiTimer at DISPATCH_LEVEL under the port's lock.
// Link transactions start at up to DISPATCH_LEVEL; their completion, the time-out DPC, the continuation DPC
// and every chain step at DISPATCH_LEVEL.
#pragma once

#include <array>
#include <cstdint>

#include "KvScsi.h"
#include "KvUsbDrivers.h"
#include "MediaGeometry.h"
#include "miniport.h"

namespace drivers::scsi::detail {

using drivers::usb::_USER_DATA;
using drivers::usb::KV_CONTEXT_HEADER;

constexpr ULONG kPoolTag = 0x6973764B;  // "Kvsi"
constexpr ULONG kStagingBytes = 0x10000;
constexpr ULONG kMaxTransferSectors = kStagingBytes / 512;
constexpr ULONG kChunkBytes = 0x4200;  // 16896: the USB driver's largest transfer
constexpr ULONG kReplyBytes = 64;
constexpr ULONG kWorkBytes = 576;
constexpr ULONG kStoredPage = 528;
constexpr ULONG kMaxPagesPerBlock = 32;
constexpr ULONG kSizeIndexCount = 33;  // 33 = unknown
constexpr ULONG kUnknownSizeIndex = 33;
constexpr ULONG kMaxPhysicalBlocks = 32 * 1024;
constexpr ULONG kMaxLogicalBlocks = 32 * 1000;
constexpr ULONG kZonePhysical = 1024;
constexpr ULONG kZoneLogical = 1000;
constexpr ULONG kFlagsPerRead = 256;
constexpr ULONG kMaxCardSectors = 1u << 23;  // card byte addresses are 32-bit
constexpr ULONG kMaxChecks = 64;             // blocks the scan looks at again
constexpr ULONG kAdapterPortBase = 0x130;
constexpr ULONG kMaxSerial = 20;

// Usage map values.
constexpr UCHAR kUsageUnusable = 0;
constexpr UCHAR kUsageUsed = 1;
constexpr UCHAR kUsageCis = 2;
constexpr UCHAR kUsageFreeErased = 3;  // free, and erased by us since the scan
constexpr UCHAR kUsageFree = 0xFF;
constexpr USHORT kUnmapped = 0xFFFF;

// Outcome codes of the media operations.
enum : UCHAR {
    kCodeOk = 0,
    kCodeTimeout = 2,
    kCodeTransport = 4,
    kCodeMedium = 6,
    kCodeUnsupported = 7,
    kCodeChanged = 8,
    kCodeNoMedium = 9,
};
UCHAR CodeOfStatus(NTSTATUS status);

struct KV_LINK;
struct KV_MEDIA;
struct KV_CARD;

struct KV_TARGET {
    ULONG sizeIndex;
    ULONG sectorCount;
    ULONG sectorSize;
    ULONG pageSize;
    UCHAR reservedArea;
    UCHAR mapped;
    ULONG cardBlocks;
    ULONG cardBlockSize;
};

// Sense kept for REQUEST SENSE when the request had no sense buffer.
struct KV_SENSE {
    UCHAR valid, key, asc, ascq;
};

struct KV_ADAPTER {
    UCHAR initiatorId;
    UCHAR ready;
    UCHAR targetCount;
    UCHAR maxCdbLength;
    UCHAR nextRequestOwed;
    PSCSI_REQUEST_BLOCK currentSrb;
    KV_TARGET* currentTarget;
    LONG volatile requestDone;
    UCHAR mediaKnown[2];
    UCHAR logError;
    ULONG unit;
    ULONG versions[3];
    UCHAR serial[2][kMaxSerial];
    ULONG serialLength[2];
    PUCHAR stagingBuffer;
    PUCHAR cardStagingBuffer;
    ULONG statusRecord[3];
    KV_LINK* link;
    KV_MEDIA* media;
    KV_CARD* card;
    // Guards currentSrb, requestDone and chainRunning between the port's calls and the chains' DPCs.
    KSPIN_LOCK srbLock;
    UCHAR chainRunning;  // a media or card chain runs (it may outlive its SRB after a bus reset)
    UCHAR registered;    // the USB driver holds the contexts
    UCHAR prevent;       // the set-status step is followed by the power check
    KV_SENSE sense[2];
    UCHAR changeReported[2];  // a medium change was reported and the new map is not built yet
};

// ---------------------------------------------------------------- the link

enum class ChainOwner : UCHAR { None, Media, Card };

struct KV_REQUEST {
    LIST_ENTRY entry;
    PIRP irp;
    PMDL mdl;
    struct KV_LINK* link;
    BOOLEAN timedOut;
};

struct KV_LINK {
    KV_CONTEXT_HEADER header;
    PDEVICE_OBJECT functionDevice;
    KEVENT event;
    NTSTATUS status;
    PDEVICE_OBJECT adapterDevice;
    ULONG unit;
    KDPC continuationDpc;
    KTIMER timeoutTimer;
    KDPC timeoutDpc;
    LIST_ENTRY outstanding;
    KSPIN_LOCK lock;
    LONG volatile count;
    KV_ADAPTER* adapterExtension;
    KV_MEDIA* media;
    KV_CARD* card;
    // the running transaction: a packet, then its data phase
    ChainOwner owner;
    UCHAR phase;  // 0 packet, 1 data
    PUCHAR data;
    ULONG dataLength;
    BOOLEAN dataIn;
    ULONG_PTR transferred;
};

// PASSIVE_LEVEL. Synchronous I/O control or transfer, limited to 2 seconds (then cancelled, and
// STATUS_CANCELLED once the request has come back).
NTSTATUS LinkIoctl(KV_LINK* link, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                   ULONG_PTR* information = nullptr);
NTSTATUS LinkTransfer(KV_LINK* link, BOOLEAN in, PVOID buffer, ULONG length,
                      ULONG_PTR* transferred = nullptr);
// Up to DISPATCH_LEVEL. Sends the packet (when packetLength is nonzero), then the data phase (when
// dataLength is nonzero); the owner's chain resumes in the continuation DPC with the status and the data
// phase's byte count. Buffers are non-paged.
VOID LinkTransact(KV_LINK* link, ChainOwner owner, PUCHAR packet, ULONG packetLength, PUCHAR data,
                  ULONG dataLength, BOOLEAN dataIn);
// An internal I/O control as one asynchronous step (METHOD_BUFFERED: `buffer` is in and out).
VOID LinkIoctlAsync(KV_LINK* link, ChainOwner owner, ULONG code, PUCHAR buffer, ULONG inLength,
                    ULONG outLength);
VOID InitializeLink(KV_LINK* link);

// ---------------------------------------------------------------- media and card chains

enum class MediaOp : UCHAR { None, Info, Scan, Read, Write, Power, SetStatus };

struct KV_CHECK {
    ULONG physical;
    ULONG other;  // duplicates: the block first in the map, else kUnmapped
    USHORT logical;
};

struct KV_MEDIA {
    KV_CONTEXT_HEADER header;
    KV_LINK* link;
    KV_ADAPTER* adapter;
    PUCHAR command;  // 64
    PUCHAR work;     // 576: replies and one-page reads
    PUCHAR work2;    // 576
    PUCHAR pages;    // 32 x 528 page transfer buffer
    PUCHAR block;    // 32 x 512 block buffer
    PUCHAR staging;  // 64 KB
    PUCHAR usage;    // one byte per physical block
    PUSHORT map;     // one physical block per logical block
    PUCHAR flags;    // 256 block-status records
    ULONG reserved[kSizeIndexCount];
    UCHAR firstTime;
    // the running chain
    MediaOp op;
    UCHAR step;
    UCHAR target;
    ULONG sizeIndex;
    ULONG pagesPerBlock, physicalBlocks, logicalBlocks;
    // media info
    UCHAR infoOk, makerIndex, newMedium;
    ULONG infoSizeIndex;
    // scan
    ULONG scanNext;
    ULONG systemBlocks;
    UCHAR cisFound, reservedArea;
    KV_CHECK checks[kMaxChecks];
    ULONG checkCount, checkAt;
    UCHAR checkWholeA;
    // read and write
    PUCHAR buffer;
    ULONGLONG firstSector;
    ULONG count;
    ULONG logical, lastLogical;
    ULONG sectorsDone;
    ULONG firstPage, pageCount;
    ULONG oldPhysical, newPhysical;
    PUCHAR source;  // what the block is written from
    UCHAR retiring;
    // set-status
    _USER_DATA userData;
    UCHAR powerOk;
};

struct KV_CARD {
    KV_CONTEXT_HEADER header;
    KV_LINK* link;
    KV_ADAPTER* adapter;
    PUCHAR command;
    PUCHAR staging;
    UCHAR op;  // 0 none, 1 status, 2 read, 3 write
    UCHAR step;
    UCHAR target;
    PUCHAR buffer;
    ULONG first, count;
    ULONG remaining, position;
    ULONG chunk;
    // status
    UCHAR cardOk, newCard, wasOk;
    ULONG blocks;
    UCHAR serial[kMaxSerial];
    ULONG serialLength;
};

// Media.cpp: each ends by calling the matching completion handler of Scsi.cpp.
VOID MediaInfo(KV_MEDIA* m, UCHAR target);
VOID ScanMedium(KV_MEDIA* m, ULONG sizeIndex, UCHAR target);
VOID ReadSectors(KV_MEDIA* m, PUCHAR buffer, ULONGLONG first, ULONG count, ULONG sizeIndex);
VOID WriteSectors(KV_MEDIA* m, PUCHAR buffer, ULONGLONG first, ULONG count, ULONG sizeIndex);
VOID CheckPower(KV_MEDIA* m);
VOID SetStatus(KV_MEDIA* m, ULONG removalAllowed, BOOLEAN thenCheckPower);
VOID MediaResume(KV_MEDIA* m, NTSTATUS status, ULONG_PTR transferred);
// Offered sectors of a size index; 0 when the reserve leaves nothing.
ULONG Capacity(const KV_MEDIA* m, ULONG sizeIndex, UCHAR reservedArea);
BOOLEAN GeometryOf(ULONG sizeIndex, ULONG* pagesPerBlock, ULONG* physical, ULONG* logical);

// Card.cpp
VOID CardStatus(KV_CARD* c, UCHAR target);
VOID CardRead(KV_CARD* c, PUCHAR buffer, ULONG first, ULONG count, UCHAR target);
VOID CardWrite(KV_CARD* c, PUCHAR buffer, ULONG first, ULONG count, UCHAR target);
VOID CardResume(KV_CARD* c, NTSTATUS status, ULONG_PTR transferred);

// Scsi.cpp: the completion handlers (DISPATCH_LEVEL, or at once inside KvStartIo).
VOID OnMediaInfo(KV_ADAPTER* a, UCHAR code, UCHAR infoOk, ULONG sizeIndex, UCHAR newMedium);
VOID OnScan(KV_ADAPTER* a, UCHAR code, UCHAR reservedArea);
VOID OnReadWrite(KV_ADAPTER* a, UCHAR code, BOOLEAN card);
VOID OnPower(KV_ADAPTER* a, UCHAR code, UCHAR powerOk);
VOID OnSetStatus(KV_ADAPTER* a);
VOID OnCardStatus(KV_ADAPTER* a, UCHAR code, UCHAR cardOk, ULONG blocks, UCHAR newCard);

HW_STARTIO KvStartIo;
HW_RESET_BUS ResetBus;
HW_TIMER KvScsiTimer;
HW_FIND_ADAPTER KvFindAdapter;
HW_INITIALIZE KvHwInitialize;

// Packets.cpp. Packets as Part of the device protocol lays them out; `version` is the internal-media
// protocol version (the direction flag rule).
ULONG DevicePacket(PUCHAR p, UCHAR command);
ULONG FlashInfoPacket(PUCHAR p, ULONG version, UCHAR medium);
ULONG MediaSerialPacket(PUCHAR p, UCHAR medium);
ULONG ReadBlockFlagsPacket(PUCHAR p, ULONG version, ULONG byteAddress, ULONG pagesPerBlock, UCHAR medium);
ULONG PagesPacket(PUCHAR p, UCHAR command, ULONG version, ULONG byteAddress, ULONG pageCount, UCHAR medium);
ULONG ErasePacket(PUCHAR p, ULONG version, ULONG byteAddress, ULONG pagesPerBlock, UCHAR medium);
ULONG CardPacket(PUCHAR p, UCHAR command, UCHAR slot);
ULONG CardTransferPacket(PUCHAR p, UCHAR command, UCHAR slot, ULONG sector, ULONG count);
ULONG Word24(const UCHAR* p);
// Bytes a page read of n pages asks for: n x 528 rounded up to 64.
inline ULONG PageReadLength(ULONG pages) { return (pages * kStoredPage + 63) / 64 * 64; }

// Driver.cpp
VOID KvPowerCallback(PVOID context, DEVICE_POWER_STATE state);
VOID KvCleanup(PVOID context);

}  // namespace drivers::scsi::detail
