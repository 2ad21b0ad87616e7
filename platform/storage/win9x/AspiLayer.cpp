// WNASPI32.DLL: one host adapter per SCSI disk of the machine ("PhysicalDriveN", in disk order; each
// player's disk sits on an adapter of its own); commands go to its target 0, LUN 0 through SCSI
// pass-through. Requests complete before SendASPI32Command returns; a request that asked for event
// notification still answers "pending" and finds its event set, as callers of the real layer expect.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Module.h"
#include "Win9xDiskServices.h"
#include "winioctl.h"
#include "wnaspi32.h"

namespace win9x {

namespace {

// Only disk numbers 0 to 31 are probed, which also keeps the adapter count well within a byte.
constexpr int kMaxDiskNumber = 32;

// Opens for both reading and writing, as SCSI pass-through requires. A disk that cannot be opened
// this way counts as absent in the scan below.
HANDLE OpenDisk(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", number);
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The disk numbers present now, in order: host adapter n is the n-th of them.
std::vector<int> AdapterDisks() {
    std::vector<int> disks;
    for (int number = 0; number < kMaxDiskNumber; ++number) {
        HANDLE h = OpenDisk(number);
        // A gap in the numbering does not end the scan: with disks 0 and 2 present, adapter 1 is
        // PhysicalDrive2.
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        disks.push_back(number);
    }
    return disks;
}

// Scans the disks afresh on each call, so the count follows plugging and unplugging. Adapter
// numbers are therefore valid only for the disks present at the moment.
BYTE AdapterCount() { return static_cast<BYTE>(AdapterDisks().size()); }

// Returns a handle that the caller must close, or INVALID_HANDLE_VALUE when n is past the last
// disk.
HANDLE OpenAdapter(BYTE n) {
    std::vector<int> disks = AdapterDisks();
    return n < disks.size() ? OpenDisk(disks[n]) : INVALID_HANDLE_VALUE;
}

DWORD GetASPI32SupportInfo() {
    BYTE count = AdapterCount();
    // The status goes into the second byte and the count into the lowest: two disks give 0x0102.
    return count == 0 ? (SS_NO_ADAPTERS << 8) : ((SS_COMP << 8) | count);
}

struct PassThroughWithBuffers {
    SCSI_PASS_THROUGH spt;
    ULONG filler;
    UCHAR sense[32];
};

// Runs one SCSI command to completion and returns its ASPI status. The request is checked in full
// before the disk is opened, so a refused one sends nothing and leaves the host and target status
// fields alone.
BYTE Execute(SRB_ExecSCSICmd* srb) {
    if (srb->SRB_HaId >= AdapterCount()) return SS_INVALID_HA;
    // The limit of 16 is the size of the command field in the pass-through record; a longer
    // command would overrun it in the copy below.
    if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > 16 || (srb->SRB_BufLen && !srb->SRB_BufPointer) ||
        (srb->SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) == (SRB_DIR_IN | SRB_DIR_OUT)) {
        return SS_INVALID_SRB;
    }
    if (srb->SRB_Target != 0 || srb->SRB_Lun != 0) return SS_NO_DEVICE;
    HANDLE adapter = OpenAdapter(srb->SRB_HaId);
    // The disks are scanned again for the open, so one that vanished since the count check ends up
    // here.
    if (adapter == INVALID_HANDLE_VALUE) return SS_INVALID_HA;
    size_t dataOffset = sizeof(PassThroughWithBuffers);
    // Record, sense area and data share one block, because pass-through finds the latter two by
    // their offsets from its start.
    std::vector<BYTE> block(dataOffset + srb->SRB_BufLen, 0);
    auto* p = reinterpret_cast<PassThroughWithBuffers*>(block.data());
    p->spt.Length = sizeof(SCSI_PASS_THROUGH);
    p->spt.CdbLength = srb->SRB_CDBLen;
    p->spt.SenseInfoLength = std::min<BYTE>(srb->SRB_SenseLen, sizeof p->sense);
    // Without SRB_DIR_OUT, any non-empty buffer is treated as input, even if the caller did not
    // set SRB_DIR_IN.
    p->spt.DataIn = (srb->SRB_Flags & SRB_DIR_OUT) ? SCSI_IOCTL_DATA_OUT
                    : srb->SRB_BufLen              ? SCSI_IOCTL_DATA_IN
                                                   : SCSI_IOCTL_DATA_UNSPECIFIED;
    p->spt.DataTransferLength = srb->SRB_BufLen;
    p->spt.TimeOutValue = 20;
    p->spt.DataBufferOffset = dataOffset;
    p->spt.SenseInfoOffset = static_cast<ULONG>(offsetof(PassThroughWithBuffers, sense));
    std::memcpy(p->spt.Cdb, srb->CDBByte, srb->SRB_CDBLen);
    if (p->spt.DataIn == SCSI_IOCTL_DATA_OUT)
        std::memcpy(block.data() + dataOffset, srb->SRB_BufPointer, srb->SRB_BufLen);
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(adapter, IOCTL_SCSI_PASS_THROUGH, block.data(), static_cast<DWORD>(block.size()),
                        block.data(), static_cast<DWORD>(block.size()), &returned, nullptr);
    CloseHandle(adapter);
    // Here the command got no answer from the disk at all. A disk that answers with an error
    // passes this point and is handled by the ScsiStatus check below.
    if (!ok) {
        srb->SRB_HaStat = 0x11;  // selection time-out
        return SS_ERR;
    }
    p = reinterpret_cast<PassThroughWithBuffers*>(block.data());
    srb->SRB_HaStat = HASTAT_OK;
    srb->SRB_TargStat = p->spt.ScsiStatus;
    if (p->spt.DataIn == SCSI_IOCTL_DATA_IN) {
        // Copies no more than was transferred: if 96 bytes were asked for and 36 are reported, the
        // rest of the caller's buffer stays untouched.
        std::memcpy(srb->SRB_BufPointer, block.data() + dataOffset,
                    std::min<DWORD>(srb->SRB_BufLen, p->spt.DataTransferLength));
    }
    // The adapter status stays good here, so a caller tells a refused command from a dead disk by
    // SRB_TargStat and the sense data.
    if (p->spt.ScsiStatus != 0) {
        std::memcpy(srb->SenseArea, p->sense, std::min<size_t>(srb->SRB_SenseLen, sizeof srb->SenseArea));
        return SS_ERR;
    }
    return SS_COMP;
}

DWORD SendASPI32Command(void* request) {
    // The request types start with the same header fields, so the command code can be read before
    // the exact type is known.
    auto* header = static_cast<SRB_Header*>(request);
    if (!header) return SS_INVALID_SRB;
    switch (header->SRB_Cmd) {
        case SC_HA_INQUIRY: {
            auto* srb = static_cast<SRB_HAInquiry*>(request);
            BYTE count = AdapterCount();
            srb->HA_Count = count;
            srb->HA_SCSI_ID = 7;
            std::memset(srb->HA_ManagerId, 0, sizeof srb->HA_ManagerId);
            std::memcpy(srb->HA_ManagerId, "ASPI for WIN32", 14);
            std::memset(srb->HA_Identifier, 0, sizeof srb->HA_Identifier);
            if (srb->SRB_HaId < count)
                std::snprintf(reinterpret_cast<char*>(srb->HA_Identifier), 16, "Adapter %u", srb->SRB_HaId);
            // Adapter 0 is answered even when there are no disks, so a caller can always ask it
            // for HA_Count.
            srb->SRB_Status = srb->SRB_HaId < count || srb->SRB_HaId == 0 ? SS_COMP : SS_INVALID_HA;
            return srb->SRB_Status;
        }
        case SC_EXEC_SCSI_CMD: {
            auto* srb = static_cast<SRB_ExecSCSICmd*>(request);
            srb->SRB_Status = SS_PENDING;
            BYTE status = Execute(srb);
            srb->SRB_Status = status;
            if ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc) {
                // The final status is stored before the event is set, so a waiter that wakes up
                // reads the real result. The return value says pending even after a failure; only
                // SRB_Status tells how the command ended.
                SetEvent(static_cast<HANDLE>(srb->SRB_PostProc));
                return SS_PENDING;
            }
            return status;
        }
        default:
            header->SRB_Status = SS_INVALID_CMD;
            return SS_INVALID_CMD;
    }
}

}  // namespace

// Makes the two functions available under the names that programs look up in the DLL.
void RegisterAspiModule(win32::System& system) {
    win32::ModuleImage image;
    image.fileName = "WNASPI32.DLL";
    image.folder = "C:\\WINDOWS\\SYSTEM";
    image.exports["GetASPI32SupportInfo"] = win32::ExportOf(&GetASPI32SupportInfo);
    image.exports["SendASPI32Command"] = win32::ExportOf(&SendASPI32Command);
    win32::RegisterModule(system, std::move(image));
}

}  // namespace win9x
