// Pool with accounting and a leak report, MDLs, and the error log.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "KernelInternal.h"

using namespace nt;

namespace {
// Fresh pool is not zeroed on Windows; a fixed filler keeps runs repeatable and shows reads of unset memory.
constexpr unsigned char kFreshPoolFill = 0xA5;

// The low bit of the pool type marks paged memory: NonPagedPool (0) gives false, PagedPool (1)
// gives true. Variants that add higher bits keep this rule.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

// Tags are read from the low byte up, so 0x656E6F4E becomes "None". Bytes outside printable ASCII
// turn into dots, which keeps the report readable.
std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
}
}  // namespace

// Shared by plain pool, MDLs and error log entries. The record keeps the `kind` pointer itself,
// not a copy of the text, so callers must pass a string literal or something that lives as long.
void* Kernel::Impl::Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char* kind, bool zero) {
    if (IsPaged(type) && !RequireIrql(APC_LEVEL, "ExAllocatePool (paged)")) return nullptr;
    if (!RequireIrql(DISPATCH_LEVEL, "ExAllocatePool")) return nullptr;
    // The failure hook is asked only after the IRQL checks, so a simulated shortage doesn't hide a
    // call made at the wrong IRQL.
    if (poolFailure && poolFailure(type, size, tag)) return nullptr;
    // A zero-byte request still gets one real byte and so an address of its own to key the record;
    // the record keeps the requested size of 0.
    SIZE_T bytes = std::max<SIZE_T>(size, 1);
    void* p = ::operator new(bytes, std::align_val_t(16), std::nothrow);
    if (!p) return nullptr;
    std::memset(p, zero ? 0 : kFreshPoolFill, bytes);
    pool[p] = PoolRecord{size, type, tag, kind, CurrentOwnerName()};
    return p;
}

// The address is only looked up at first, so a stale or null pointer ends in a fault without being
// dereferenced. On each false return the block and its record stay in place.
bool Kernel::Impl::Free(const void* p, const char* kind, const char* routine) {
    auto it = pool.find(p);
    if (it == pool.end()) {
        Fault(std::string(routine) + " of memory the pool did not give out, or gave out and took back already");
        return false;
    }
    // Memory must go back through the routine that matches its allocator: an MDL handed to
    // ExFreePool, for example, faults here.
    if (std::strcmp(it->second.kind, kind) != 0) {
        Fault(std::string(routine) + " of a " + it->second.kind + " (expected a " + kind + ")");
        return false;
    }
    if (IsPaged(it->second.type) && !RequireIrql(APC_LEVEL, "ExFreePool (paged)")) return false;
    // Kernel objects that are still live inside the block would fire into freed memory.
    auto inside = [&](const void* q) {
        auto* b = static_cast<const unsigned char*>(p);
        auto* x = static_cast<const unsigned char*>(q);
        // Half-open range: a 64-byte block at 0x1000 covers 0x1000 to 0x103F. The minimum of 1
        // matches Allocate, so a zero-size block still covers its own address.
        return x >= b && x < b + std::max<SIZE_T>(it->second.size, 1);
    };
    // The loop walks a copy, so cancelling a timer may change activeTimers without breaking the
    // iteration. The same holds for the DPCs below.
    for (PKTIMER t : std::vector<PKTIMER>(activeTimers.begin(), activeTimers.end())) {
        if (inside(t)) {
            Fault(std::string(routine) + " of memory that holds a timer still set");
            KeCancelTimer(t);
        }
    }
    for (PKDPC d : std::vector<PKDPC>(queuedDpcs.begin(), queuedDpcs.end())) {
        if (inside(d)) {
            Fault(std::string(routine) + " of memory that holds a queued DPC");
            KeRemoveQueueDpc(d);
        }
    }
    for (auto i = irps.begin(); i != irps.end();) {
        // An IRP built in the caller's own memory has just its record dropped here, because its
        // storage goes away with the block.
        if (!i->second->ownsMemory && inside(i->first)) {
            i = irps.erase(i);
        } else {
            ++i;
        }
    }
    // This has to follow the scans above, since `inside` reads the block size through `it`.
    pool.erase(it);
    ::operator delete(const_cast<void*>(p), std::align_val_t(16));
    return true;
}

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return K().Allocate(PoolType, NumberOfBytes, Tag, "pool", false);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E);  // "None"
}

VOID NTAPI ExFreePool(PVOID P) { K().Free(P, "pool", "ExFreePool"); }

// The tag is not compared with the recorded one.
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG) { K().Free(P, "pool", "ExFreePool"); }

std::vector<LiveAllocation> Kernel::PoolAllocations() const {
    std::vector<LiveAllocation> r;
    for (const auto& [p, rec] : impl_->pool) r.push_back({p, rec.size, rec.type, rec.tag, rec.kind, rec.owner});
    return r;
}

std::string Kernel::LeakReport() const {
    std::string report;
    for (const auto& [p, rec] : impl_->pool) {
        char line[200];
        std::snprintf(line, sizeof line, "leak: %s of %zu bytes, tag '%s', %s pool, allocated by %s\n", rec.kind,
                      static_cast<size_t>(rec.size), TagText(rec.tag).c_str(), IsPaged(rec.type) ? "paged" : "non-paged",
                      rec.owner.c_str());
        report += line;
    }
    for (const DeviceRecord* d : impl_->devices) {
        // Devices of the root driver are left out of the report.
        if (d->driver == impl_->rootDriver) continue;
        std::string name = d->name.empty() ? "(unnamed)" : Narrow(d->name);
        report += "leak: device object " + name + " of " + (d->driver ? d->driver->service : "?") +
                  (d->deleted ? " deleted but still referenced\n" : " never deleted\n");
    }
    return report;
}

// An empty function switches the hook off, because Allocate tests it before calling.
void Kernel::SetPoolFailure(std::function<bool(POOL_TYPE, SIZE_T, ULONG)> predicate) {
    impl_->poolFailure = std::move(predicate);
}

// ---------------------------------------------------------------- MDLs

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    // Zeroed memory matters here: Next starts null, so the MDL ends its chain, and MdlFlags starts
    // with nothing locked or mapped.
    auto* mdl = static_cast<PMDL>(K().Allocate(NonPagedPool, sizeof(MDL), 0x206C644D, "mdl", true));  // "Mdl "
    if (!mdl) return nullptr;
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Size = sizeof(MDL);
    // The address is split into page and offset: with 4 KB pages, 0x12345678 gives StartVa
    // 0x12345000 and ByteOffset 0x678.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    if (Irp) {
        // A primary MDL replaces whatever the IRP pointed to. A secondary one goes to the tail of
        // the chain, or becomes its head if there is none.
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

// Frees this one MDL only: Next is not followed, and an IRP or chain that points to it is not
// updated.
VOID NTAPI IoFreeMdl(PMDL Mdl) { K().Free(Mdl, "mdl", "IoFreeMdl"); }

VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto base = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    // Zero means the rest of the source: with base 0x1000, ByteCount 0x3000 and va 0x1800, Length
    // becomes 0x2800. If va lies below base the subtraction wraps, but the next check rejects that
    // case.
    if (Length == 0) Length = static_cast<ULONG>(SourceMdl->ByteCount - (va - base));
    if (va < base || va + Length > base + SourceMdl->ByteCount) {
        K().Fault("IoBuildPartialMdl outside the source MDL");
        return;
    }
    TargetMdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    TargetMdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    TargetMdl->ByteCount = Length;
    // Assigned rather than OR-ed, so a target MDL used again loses the flags of its earlier range.
    TargetMdl->MdlFlags = static_cast<CSHORT>(MDL_PARTIAL | (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL |
                                                                                    MDL_PAGES_LOCKED)));
    if (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)) {
        // The caller's address can serve as the system address because mappings here are the
        // virtual address itself, as in MmGetSystemAddressForMdlSafe.
        TargetMdl->MappedSystemVa = VirtualAddress;
        TargetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL Mdl) {
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
}

VOID NTAPI MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
    K().RequireIrql(DISPATCH_LEVEL, "MmProbeAndLockPages");
    Mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL Mdl) {
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED)) K().Fault("MmUnlockPages on an MDL that is not locked");
    // Dropping the mapped flag too means the next MmGetSystemAddressForMdlSafe needs a new lock,
    // unless the MDL was built for non-paged pool.
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        K().Fault("MmGetSystemAddressForMdlSafe on an MDL that was neither built for non-paged pool nor locked");
        return nullptr;
    }
    // The first call on a locked MDL records the mapping; later calls return it from the test at
    // the top.
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

// ---------------------------------------------------------------- error log

PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    Kernel::Impl& k = K();
    k.RequireIrql(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    // The packet structure already contains one ULONG of dump data, so the smallest entry is the
    // structure without it. IoWriteErrorLogEntry relies on this minimum when it subtracts the
    // offset of DumpData.
    if (!IoObject || EntrySize < sizeof(IO_ERROR_LOG_PACKET) - sizeof(ULONG) || EntrySize > ERROR_LOG_MAXIMUM_SIZE)
        return nullptr;
    // The source is kept before the packet.
    auto* block = static_cast<unsigned char*>(
        k.Allocate(NonPagedPool, sizeof(PVOID) * 2 + EntrySize, 0x676F4C45, "error log entry", true));  // "ELog"
    if (!block) return nullptr;
    // Two pointer-sized slots precede the packet: the source object, then the entry size. The
    // caller gets the address after them, which ErrorLogBlock steps back from.
    reinterpret_cast<PVOID*>(block)[0] = IoObject;
    reinterpret_cast<ULONG_PTR*>(block)[1] = EntrySize;
    return block + sizeof(PVOID) * 2;
}

namespace {
unsigned char* ErrorLogBlock(PVOID entry) { return static_cast<unsigned char*>(entry) - sizeof(PVOID) * 2; }
}  // namespace

// Consumes the entry: its contents are copied into the log and the block is freed, so the caller
// must not use or free it afterwards. The source object must still exist, as its type and name are
// read only now.
VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
    Kernel::Impl& k = K();
    unsigned char* block = ErrorLogBlock(ElEntry);
    PVOID source = reinterpret_cast<PVOID*>(block)[0];
    auto size = static_cast<size_t>(reinterpret_cast<ULONG_PTR*>(block)[1]);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(ElEntry);

    ErrorLogEntry e;
    std::memcpy(&e.packet, packet, std::min(size, sizeof(IO_ERROR_LOG_PACKET)));
    e.time = k.scheduler.Now();
    auto type = *static_cast<CSHORT*>(source);
    if (type == IO_TYPE_DEVICE) {
        auto* device = static_cast<PDEVICE_OBJECT>(source);
        DeviceRecord* r = Kernel::Impl::RecordOf(device);
        // A device without a record or a name is logged under its driver's name.
        e.source = r && !r->name.empty() ? Narrow(r->name) : Narrow(ToU16(&device->DriverObject->DriverName));
    } else if (type == IO_TYPE_DRIVER) {
        e.source = Narrow(ToU16(&static_cast<PDRIVER_OBJECT>(source)->DriverName));
    }
    // The claimed dump size is capped at what the entry holds, and the division below drops a
    // partial ULONG: 10 bytes yield 2 values.
    size_t dumpBytes = std::min<size_t>(packet->DumpDataSize, size - offsetof(IO_ERROR_LOG_PACKET, DumpData));
    e.dumpData.resize(dumpBytes / sizeof(ULONG));
    std::memcpy(e.dumpData.data(), packet->DumpData, e.dumpData.size() * sizeof(ULONG));
    if (packet->NumberOfStrings && packet->StringOffset < size) {
        auto* p = reinterpret_cast<const WCHAR*>(static_cast<unsigned char*>(ElEntry) + packet->StringOffset);
        auto* end = reinterpret_cast<const WCHAR*>(static_cast<unsigned char*>(ElEntry) + size);
        // The strings lie one after another, each ended by a null character. The end of the entry
        // stops the walk even if the count is too high or the last terminator is absent.
        for (USHORT i = 0; i < packet->NumberOfStrings && p < end; ++i) {
            std::u16string s;
            while (p < end && *p) s.push_back(*p++);
            ++p;
            e.strings.push_back(std::move(s));
        }
    }
    k.errorLog.push_back(std::move(e));
    k.Free(block, "error log entry", "IoWriteErrorLogEntry");
}

// Discards an entry without logging it, for a caller that decides not to write it.
VOID NTAPI IoFreeErrorLogEntry(PVOID ElEntry) { K().Free(ErrorLogBlock(ElEntry), "error log entry", "IoFreeErrorLogEntry"); }

std::vector<ErrorLogEntry> Kernel::ErrorLog() const { return impl_->errorLog; }
