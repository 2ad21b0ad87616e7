// What a mounted file system reads and writes: a volume's sectors, numbered from the volume's first sector.
// The volume device of the storage stack implements it over its disk; tests implement it over a memory or
// file image. Calls come from a thread at PASSIVE_LEVEL and may wait in virtual time.
#pragma once

#include "windef.h"

namespace storage {

class SectorDevice {
  public:
    virtual ~SectorDevice() = default;
    virtual ULONG BytesPerSector() const = 0;
    virtual ULONGLONG SectorCount() const = 0;
    // STATUS_SUCCESS, or the failure the stack below reported: STATUS_NO_MEDIA_IN_DEVICE,
    // STATUS_VERIFY_REQUIRED (the medium changed: the file system must mount afresh), STATUS_DEVICE_BUSY,
    // STATUS_IO_DEVICE_ERROR, STATUS_DEVICE_DATA_ERROR, STATUS_MEDIA_WRITE_PROTECTED. A failed call
    // transferred nothing the caller may rely on.
    virtual NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) = 0;
    virtual NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) = 0;
};

}  // namespace storage
