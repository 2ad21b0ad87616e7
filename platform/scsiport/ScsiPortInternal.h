// The SCSI port driver's own records. Which file owns what:
//   Port.cpp     ScsiPortInitialize, AddDevice, the dispatch table, the adapter's PnP (start with the
//                miniport's find-adapter and initialise calls, stop, removal), the bus scan and bus relations
//   Disk.cpp     the disk devices: ids and every PnP answer, IRP_MJ_SCSI, the storage and pass-through
//                controls, the SRB status translation
//   Queue.cpp    the request queue, calls into the miniport under the adapter's lock, the notifications,
//                ScsiPortCompleteRequest, autosense, busy retries, time-outs (abort, then bus reset), the
//                miniport's timer, and the other ScsiPort services
//
// Run levels: AddDevice, PnP, power, create, close and device control at PASSIVE_LEVEL; IRP_MJ_SCSI at
// PASSIVE_LEVEL or DISPATCH_LEVEL. The miniport's HwFindAdapter at PASSIVE_LEVEL; HwInitialize, HwStartIo,
// HwResetBus and its timer at DISPATCH_LEVEL holding the adapter's lock. The tick, timer and retry DPCs and
// request completion at DISPATCH_LEVEL.
#pragma once

#include <array>

#include "DriverSupport.h"
#include "miniport.h"
#include "winioctl.h"

namespace scsiport::detail {

constexpr ULONG kPoolTag = 0x50697353;  // "SsiP"
constexpr UCHAR kMaxTargets = 8;
constexpr ULONG kDefaultTimeOutSeconds = 10;
constexpr ULONG kBusyRetryMilliseconds = 100;
constexpr ULONG kMaxBusyRetries = 100;
constexpr ULONG kHwHeaderSize = 16;  // the adapter's address in front of the miniport's extension

// One per driver object: what the miniport's DriverEntry handed over.
struct PortDriverData {
    HW_INITIALIZATION_DATA init{};
    BOOLEAN initialized = FALSE;
    WCHAR registryPath[260]{};
    ULONG adapterCount = 0;
};

enum class DeviceKind : ULONG { Adapter = 0x41504353, Disk = 0x44504353 };

struct AdapterExtension;
struct PortRequest;

enum class RequestKind : UCHAR {
    Irp,          // IRP_MJ_SCSI: the class driver's SRB
    PassThrough,  // IOCTL_SCSI_PASS_THROUGH(_DIRECT): the port's own SRB for the IRP
    Internal,     // the port's own SRB; sets `event` when done
    Sense,        // REQUEST SENSE for `senseFor`
};

struct PortRequest {
    LIST_ENTRY entry;
    RequestKind kind = RequestKind::Internal;
    PSCSI_REQUEST_BLOCK srb = nullptr;  // what the miniport sees
    SCSI_REQUEST_BLOCK ownSrb{};
    PIRP irp = nullptr;
    PKEVENT event = nullptr;
    PortRequest* senseFor = nullptr;
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    ULONG busyRetries = 0;
    LONG timeLeft = 0;  // seconds until the time-out
    BOOLEAN aborted = FALSE;
    BOOLEAN owned = FALSE;  // freed by the port when done
    // pass-through
    BOOLEAN direct = FALSE;
    ULONG recordSize = 0;
    ULONG callerSenseLength = 0;
    ULONG senseOffset = 0;
    ULONG_PTR dataOffset = 0;
};

struct LogicalUnit {
    PVOID hwExtension = nullptr;  // the miniport's per-unit extension
    PDEVICE_OBJECT pdo = nullptr;
    BOOLEAN present = FALSE;
    INQUIRYDATA inquiry{};
};

struct AdapterExtension {
    DeviceKind kind;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PortDriverData* driver;
    ULONG portNumber;
    PVOID hw;  // the miniport's device extension (after a kHwHeaderSize header)
    PORT_CONFIGURATION_INFORMATION config;
    ACCESS_RANGE ranges[4];
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    LIST_ENTRY completed;         // completed while the miniport ran; finished after the lock is dropped
    PortRequest* active;          // the request the miniport serves
    SCSI_REQUEST_BLOCK abortSrb;  // the port's abort of a timed-out request
    BOOLEAN abortOutstanding;
    BOOLEAN readyForNext;
    BOOLEAN started;
    BOOLEAN stopping;
    BOOLEAN inMiniport;
    PHW_TIMER hwTimer;
    KTIMER hwTimerObject;
    KDPC hwTimerDpc;
    KTIMER tickTimer;
    KDPC tickDpc;
    KTIMER retryTimer;
    KDPC retryDpc;
    PortRequest* retry;  // a request answered busy, sent again when the retry timer fires
    std::array<LogicalUnit, kMaxTargets> units;
};

struct DiskExtension {
    DeviceKind kind;
    PDEVICE_OBJECT self;
    AdapterExtension* adapter;
    UCHAR pathId, targetId, lun;
    BOOLEAN removed;
};

inline AdapterExtension* AdapterOf(PVOID hw) {
    return *reinterpret_cast<AdapterExtension**>(static_cast<PUCHAR>(hw) - kHwHeaderSize);
}

// Port.cpp
DRIVER_ADD_DEVICE PortAddDevice;
DRIVER_DISPATCH PortDispatch;
NTSTATUS AdapterPnp(AdapterExtension* a, PIRP irp);

// Disk.cpp
NTSTATUS CreateDisk(AdapterExtension* a, UCHAR targetId);
NTSTATUS DiskDispatch(DiskExtension* d, PIRP irp);
// The one translation of an SRB's outcome into an NTSTATUS.
NTSTATUS SrbStatusToNtStatus(const SCSI_REQUEST_BLOCK* srb);
VOID FinishPassThrough(PortRequest* r);

// Queue.cpp
VOID InitializeQueue(AdapterExtension* a);
// Queues a request and runs the queue. Any level up to DISPATCH_LEVEL.
VOID QueueRequest(AdapterExtension* a, PortRequest* r, BOOLEAN atHead);
// Runs an SRB of the port's own and waits for it (PASSIVE_LEVEL).
UCHAR RunInternalSrb(AdapterExtension* a, PSCSI_REQUEST_BLOCK srb);
// Calls HwInitialize under the lock (PASSIVE_LEVEL caller).
BOOLEAN InitializeMiniport(AdapterExtension* a);
// Refuses new work, fails what is queued, waits until the miniport's request ends, stops the timers.
VOID QuiesceAdapter(AdapterExtension* a);
VOID FailQueued(AdapterExtension* a, UCHAR srbStatus);

}  // namespace scsiport::detail
