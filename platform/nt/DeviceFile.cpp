// User-mode device files: CreateFile("\\.\NAME") resolves the name in the object namespace and sends
// IRP_MJ_CREATE; reads, writes and I/O controls become IRPs with RequestorMode UserMode.

#include <algorithm>
#include <cstring>

#include "KernelInternal.h"
#include "Objects.h"

using namespace nt;

namespace {

// Signalled at the end of each request on the file (what GetOverlappedResult waits on without an event).
class FileSignal : public sim::Waitable {
public:
    bool IsSignaled(const sim::SimThread*) const override { return set; }
    std::string Describe() const override { return "device file"; }
    // Starts true because an idle file counts as signalled. Issue clears it before sending and
    // FinishUser sets it; all requests on the file share this one flag.
    bool set = true;
};

// One request from user mode.
struct UserRequest : sim::Waitable {
    bool IsSignaled(const sim::SimThread*) const override { return done; }
    std::string Describe() const override { return "device request"; }

    bool done = false;
    bool orphaned = false;  // its process is gone: user memory must not be touched
    // Copied from the IRP, which is already freed when Issue looks at it.
    bool pendingReturned = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    UCHAR major = 0;
    void* userBuffer = nullptr;  // buffered read: where the data goes
    ULONG userLength = 0;
    bool copyBack = false;
    OVERLAPPED* overlapped = nullptr;
    // Shared ownership keeps the event alive until the request ends, even if the caller closes its
    // handle first.
    std::shared_ptr<win32::EventObject> event;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    sim::SimThread* thread = nullptr;
    std::shared_ptr<FileSignal> fileSignal;
    FileRecord* file = nullptr;
};

// Ends a user request; Issue installs it as the IRP record's finalize. It delivers the data,
// releases buffers and MDLs, publishes the result, wakes whoever waits and finally gives back the
// IRP and the file reference. It may run inside IoCallDriver or long after Issue has returned.
void FinishUser(Kernel::Impl& k, const std::shared_ptr<UserRequest>& op, PIRP irp) {
    IrpRecord* r = k.RecordOf(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    // NT_ERROR is false for warnings, so a partial result still reaches the caller. The copy is
    // capped by the caller's length: information 600 with userLength 512 copies 512 bytes.
    if (op->copyBack && !op->orphaned && !NT_ERROR(status) && irp->AssociatedIrp.SystemBuffer && op->userBuffer) {
        std::memcpy(op->userBuffer, irp->AssociatedIrp.SystemBuffer, std::min<size_t>(information, op->userLength));
    }
    if (r->ioManagerBuffer && irp->AssociatedIrp.SystemBuffer) {
        k.Free(irp->AssociatedIrp.SystemBuffer, "pool", "the I/O manager");
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    // Next is read before IoFreeMdl, because the MDL may not be touched afterwards.
    for (PMDL m = irp->MdlAddress; m;) {
        PMDL next = m->Next;
        if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
        IoFreeMdl(m);
        m = next;
    }
    irp->MdlAddress = nullptr;
    op->status = status;
    op->information = information;
    op->pendingReturned = irp->PendingReturned;
    op->done = true;
    // A request that fails at once returns its error to the caller and signals nothing.
    bool notify = irp->PendingReturned || !NT_ERROR(status);
    // A request that was pending and then failed does notify, since its caller has already left
    // with ERROR_IO_PENDING and has no other way to learn of the failure.
    if (notify && !op->orphaned) {
        if (op->overlapped) {
            // Going through ULONG prevents sign extension: 0xC0000010 stays that value in a 64-bit
            // Internal instead of gaining ones in its upper half.
            op->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
            op->overlapped->InternalHigh = information;
        }
        if (op->event) op->event->Set();
        if (op->routine) {
            DWORD error = NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
            auto routine = op->routine;
            OVERLAPPED* overlapped = op->overlapped;
            DWORD transferred = static_cast<DWORD>(information);
            // The routine has to run on the thread that issued the request, so it is queued there.
            // It captures plain values and therefore does not depend on op or the IRP still
            // existing.
            k.scheduler.QueueUserApc(op->thread, [routine, error, transferred, overlapped] {
                routine(error, transferred, overlapped);
            });
        }
    }
    op->fileSignal->set = true;
    op->fileSignal->NotifyWaiters();
    op->NotifyWaiters();
    // Taken out of op first: the finalize closure in the IRP's record can hold the last reference
    // to op, so op is not used after FreeIrp. The count drops before DereferenceFile, which may
    // release the file record.
    FileRecord* file = op->file;
    --file->pendingIrps;
    k.FreeIrp(irp);
    k.DereferenceFile(file);
}

// The handle side of an open device. Reads, writes, controls and flushes all go through Issue. The
// kernel can end before the handle does, so alive_ is tested before k_ or file_ is used, and
// closed_ makes sure that the file's reference is dropped only once.
class DeviceFile : public win32::FileObject {
public:
    DeviceFile(Kernel::Impl& k, FileRecord* file, bool overlapped)
        : k_(k), alive_(k.alive), file_(file), overlapped_(overlapped), signal_(std::make_shared<FileSignal>()) {}
    ~DeviceFile() override {
        if (!closed_ && !alive_.expired() && sim::CurrentThread()) Close();
    }

    sim::Waitable* AsWaitable() override { return signal_.get(); }
    void OnLastHandleClosed() override {
        if (!closed_ && !alive_.expired()) Close();
    }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        return Issue(IRP_MJ_READ, 0, nullptr, 0, buffer, length, transferred, overlapped, nullptr, false);
    }
    // The cast is needed because Issue takes one untyped input pointer for all kinds of request.
    // For a write it is copied from, or locked for reading, when the device uses buffered or
    // direct I/O.
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
        return Issue(IRP_MJ_WRITE, 0, const_cast<void*>(buffer), length, nullptr, 0, transferred, overlapped, nullptr,
                     false);
    }
    // No transferred count is passed, because the completion routine receives it.
    BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        return Issue(IRP_MJ_READ, 0, nullptr, 0, buffer, length, nullptr, overlapped, routine, true);
    }
    BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        return Issue(IRP_MJ_WRITE, 0, const_cast<void*>(buffer), length, nullptr, 0, nullptr, overlapped, routine,
                     true);
    }
    BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                   OVERLAPPED* overlapped) override {
        // File-system controls go to the file system mounted on the volume, not to the device.
        const UCHAR major =
            (code >> 16) == FILE_DEVICE_FILE_SYSTEM ? IRP_MJ_FILE_SYSTEM_CONTROL : IRP_MJ_DEVICE_CONTROL;
        // A code such as 0x00090018 has 9, the file-system device type, in its upper 16 bits and
        // goes out as a file-system control.
        return Issue(major, code, in, inLength, out, outLength, returned, overlapped, nullptr, false);
    }
    // A device's position is the file object's current byte offset; a device has no end to seek from.
    BOOL Seek(int64_t distance, DWORD method, uint64_t* newPosition) override {
        if (!Usable()) return FALSE;
        PFILE_OBJECT fo = file_->object;
        // A base of -1 marks a method that is not supported here. From position 100, a distance of
        // -150 would give -50, which is refused and leaves the position at 100.
        int64_t base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? fo->CurrentByteOffset.QuadPart : -1;
        if (base < 0) return Fail(ERROR_INVALID_FUNCTION);
        if (base + distance < 0) return Fail(ERROR_NEGATIVE_SEEK);
        fo->CurrentByteOffset.QuadPart = base + distance;
        if (newPosition) *newPosition = static_cast<uint64_t>(fo->CurrentByteOffset.QuadPart);
        // Success clears the last error too, because a SetFilePointer caller needs it to tell a
        // low half of 0xFFFFFFFF from a failure.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    BOOL Flush() override {
        DWORD ignored = 0;
        // This major code matches none of the buffer branches in Issue, so the request travels
        // without a buffer.
        return Issue(IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0, &ignored, nullptr, nullptr, false);
    }

    // Cancels the requests the calling thread issued on this file and waits for them to end, as NtCancelIoFile.
    BOOL Cancel() override {
        if (!Usable()) return FALSE;
        sim::SimThread* self = sim::CurrentThread();
        for (PIRP irp : k_.UserIrpsOf(self, file_)) {
            // Cancelling one IRP can run driver code that ends others on the list, so each is
            // looked up again before it is touched.
            IrpRecord* r = k_.RecordOf(irp);
            if (r && !r->completed) IoCancelIrp(irp);
        }
        // Waits at most 500 times 10 ms, about five seconds of scheduler time, and then returns
        // TRUE even if a driver still holds a request.
        for (int i = 0; i < 500 && !k_.UserIrpsOf(self, file_).empty(); ++i) k_.scheduler.Sleep(sim::Milliseconds(10));
        return TRUE;
    }

private:
    bool Usable() {
        if (alive_.expired()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
        if (closed_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        return true;
    }

    void Close() {
        // Set before the cleanup so that a call arriving meanwhile is refused and the reference is
        // not dropped twice. Requests still pending hold references of their own, which keep the
        // file record in place until they finish.
        closed_ = true;
        k_.CleanupFile(file_);
        k_.DereferenceFile(file_);
    }

    BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    // Builds one IRP, sends it to the top of the device stack and either returns at once or waits.
    // The order matters: buffers first, then the OVERLAPPED record and signals, then finalize and
    // the file reference, and only then IoCallDriver, since the request may complete within that
    // call.
    BOOL Issue(UCHAR major, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, DWORD* transferred,
               OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine, bool ex) {
        if (!Usable()) return FALSE;
        if (ex && (!overlapped_ || !overlapped || !routine)) return Fail(ERROR_INVALID_PARAMETER);
        // An overlapped handle used without an OVERLAPPED record (the library's I/O controls) is served
        // synchronously: the caller waits for the request as on a plain handle.
        if (transferred) *transferred = 0;
        PFILE_OBJECT fo = file_->object;
        // The top device decides two things: StackSize gives the number of stack locations, and
        // its flags choose how read and write data is passed.
        PDEVICE_OBJECT top = IoGetRelatedDeviceObject(fo);
        PIRP irp = k_.NewIrp(top->StackSize, IrpOrigin::User);
        if (!irp) return Fail(ERROR_NO_SYSTEM_RESOURCES);
        IrpRecord* r = k_.RecordOf(irp);
        // Shared between this call and the closures in the IRP's record, so it outlives whichever
        // of them ends first.
        auto op = std::make_shared<UserRequest>();
        op->major = major;
        op->overlapped = overlapped;
        op->routine = routine;
        op->thread = sim::CurrentThread();
        op->fileSignal = signal_;
        op->file = file_;
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.OriginalFileObject = fo;
        // No driver owns the IRP yet, so the next location is the one the top driver will see as
        // its current one.
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->FileObject = fo;

        // A length of zero succeeds with no buffer. ioManagerBuffer tells FinishUser that the
        // buffer was allocated here and has to be freed.
        auto systemBuffer = [&](ULONG length) -> bool {
            if (!length) return true;
            irp->AssociatedIrp.SystemBuffer = k_.Allocate(NonPagedPool, length, 0x66667542, "pool", true);
            r->ioManagerBuffer = irp->AssociatedIrp.SystemBuffer != nullptr;
            return r->ioManagerBuffer;
        };
        auto lockedMdl = [&](void* buffer, ULONG length, LOCK_OPERATION operation) -> bool {
            if (!length) return true;
            // Passing the IRP hangs the MDL on irp->MdlAddress, where FinishUser or the failure
            // path below finds it.
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            if (!mdl) return false;
            MmProbeAndLockPages(mdl, UserMode, operation);
            return true;
        };
        bool ok = true;
        if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
            void* buffer = major == IRP_MJ_READ ? out : in;
            ULONG length = major == IRP_MJ_READ ? outLength : inLength;
            stack->Parameters.Read.Length = length;
            // The high half is widened before the shift, as shifting a 32-bit value by 32 is
            // undefined. OffsetHigh 1 with Offset 0x10 gives 0x100000010.
            stack->Parameters.Read.ByteOffset.QuadPart =
                overlapped ? static_cast<LONGLONG>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset)
                           : fo->CurrentByteOffset.QuadPart;
            irp->UserBuffer = buffer;
            // With neither flag set, the driver gets just the raw UserBuffer pointer stored above.
            if (top->Flags & DO_BUFFERED_IO) {
                ok = systemBuffer(length);
                if (ok && major == IRP_MJ_WRITE && length) std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
                if (major == IRP_MJ_READ) {
                    op->copyBack = true;
                    op->userBuffer = buffer;
                    op->userLength = length;
                }
            } else if (top->Flags & DO_DIRECT_IO) {
                // The access is seen from the device: a read writes into the caller's memory and
                // so needs write access to it.
                ok = lockedMdl(buffer, length, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
            }
        } else if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_FILE_SYSTEM_CONTROL) {
            // Both carry the same parameter layout; a user's file-system control is a user request.
            if (major == IRP_MJ_FILE_SYSTEM_CONTROL) stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
            stack->Parameters.DeviceIoControl.IoControlCode = code;
            stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
            stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
            // The low two bits of a control code select how its buffers are passed.
            switch (code & 3) {
                case METHOD_BUFFERED:
                    // One buffer carries input and output, so it takes the larger size. With 16
                    // bytes in and 64 out, 64 are allocated and the input fills the first 16.
                    ok = systemBuffer(std::max(inLength, outLength));
                    if (ok && in && inLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
                    op->copyBack = outLength > 0;
                    op->userBuffer = out;
                    op->userLength = outLength;
                    break;
                case METHOD_IN_DIRECT:
                case METHOD_OUT_DIRECT:
                    ok = systemBuffer(inLength);
                    if (ok && in && inLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
                    // The system buffer holds only the input here; the second buffer is reached
                    // through the MDL, which the driver reads for METHOD_IN_DIRECT and writes for
                    // METHOD_OUT_DIRECT. Nothing is copied back at the end.
                    ok = ok && lockedMdl(out, outLength, (code & 3) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
                    break;
                default:
                    stack->Parameters.DeviceIoControl.Type3InputBuffer = in;
                    irp->UserBuffer = out;
                    break;
            }
        }
        // Finalize is not installed and no file reference is taken yet, so the pieces are released
        // by hand instead of by FinishUser.
        if (!ok) {
            if (irp->AssociatedIrp.SystemBuffer) k_.Free(irp->AssociatedIrp.SystemBuffer, "pool", "the I/O manager");
            if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
            k_.FreeIrp(irp);
            return Fail(ERROR_NO_SYSTEM_RESOURCES);
        }
        if (overlapped) {
            overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
            overlapped->InternalHigh = 0;
            // The low bit of hEvent is a flag that callers may set to keep the completion off a
            // completion port; it is not part of the handle. 0x45 therefore looks up 0x44.
            HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
            // The Ex forms do not use the event.
            if (h && !ex) {
                if (win32::Process* p = win32::CurrentProcess()) op->event = p->Handles().GetAs<win32::EventObject>(h);
                if (op->event) op->event->Reset();
            }
        }
        // Cleared before the send; afterwards it could wipe out the signal of a request that
        // completed inside IoCallDriver and leave waiters hanging.
        signal_->set = false;
        r->file = file_;
        r->finalize = [k = &k_, op](PIRP done) { FinishUser(*k, op, done); };
        r->orphan = [op] { op->orphaned = true; };
        // This reference and the count are undone by FinishUser, so both must be in place before
        // the driver can complete the IRP.
        k_.ReferenceFile(file_);
        ++file_->pendingIrps;

        // From here on irp and r may already be freed, so the code below reads only op and the
        // file object.
        NTSTATUS status = IoCallDriver(top, irp);
        // Only an overlapped handle with an OVERLAPPED record returns early; in the other cases a
        // pending request is waited for below.
        if (status == STATUS_PENDING && overlapped_ && overlapped) {
            if (ex) return TRUE;
            return Fail(ERROR_IO_PENDING);
        }
        if (!op->done) {
            sim::Waitable* w = op.get();
            k_.scheduler.WaitForObjects(std::span(&w, 1), false, sim::kInfinite, false, "device request");
        }
        // The wait can end with the request unfinished. Its fields hold no result then, so the
        // call reports an abort.
        if (!op->done) return Fail(ERROR_OPERATION_ABORTED);
        // Mirrors the notify rule in FinishUser: a failure at once is returned here and queues no
        // routine, while a later failure returns TRUE and reaches the caller through the routine.
        if (ex) {
            if (NT_ERROR(op->status) && !op->pendingReturned) return Fail(RtlNtStatusToDosError(op->status));
            return TRUE;
        }
        // Stored before the status check, because a warning also takes the failing return although
        // data was transferred.
        if (transferred) *transferred = static_cast<DWORD>(op->information);
        if (!NT_SUCCESS(op->status)) return Fail(RtlNtStatusToDosError(op->status));
        // Only a synchronous handle has a moving position. A read of 512 bytes at 1024 leaves it
        // at 1536; a failed request does not move it.
        if (!overlapped_ && (major == IRP_MJ_READ || major == IRP_MJ_WRITE)) {
            fo->CurrentByteOffset.QuadPart += static_cast<LONGLONG>(op->information);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    Kernel::Impl& k_;
    std::weak_ptr<int> alive_;
    FileRecord* file_;
    bool overlapped_;
    bool closed_ = false;
    std::shared_ptr<FileSignal> signal_;
};

}  // namespace

namespace nt {

// Opens a device by its user-mode name: resolves it to a device plus the remaining path, opens a
// file record and wraps it in a DeviceFile. Failures return null with the reason in error. The
// unnamed DWORD parameter has no effect.
std::shared_ptr<win32::FileObject> OpenDeviceFile(Kernel::Impl& k, const std::string& name, DWORD access, DWORD share,
                                                  DWORD, DWORD flags, DWORD* error) {
    std::u16string full = (k.nt ? std::u16string(u"\\??\\") : std::u16string(u"\\DosDevices\\")) + Widen(name);
    DeviceRecord* device = nullptr;
    std::u16string rest;
    if (!NT_SUCCESS(k.Resolve(full, &device, &rest))) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    FileRecord* file = nullptr;
    // The handle's kind is passed twice, as the create option and as the synchronous argument, and
    // the two must agree.
    NTSTATUS status = k.OpenFile(device, rest, access, share, overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT, UserMode,
                                 !overlapped, &file);
    if (!NT_SUCCESS(status)) {
        *error = RtlNtStatusToDosError(status);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    // The DeviceFile takes over the file record's reference, which its Close drops.
    return std::make_shared<DeviceFile>(k, file, overlapped);
}

// Ends the I/O of a process that is going away in three steps: cancel, wait for a limited time,
// then orphan what remains.
void CancelProcessIo(Kernel::Impl& k, win32::Process& process) {
    // Collected afresh at each use, since cancelling and sleeping let requests finish and their
    // IRPs disappear.
    auto ofProcess = [&] {
        std::vector<PIRP> r;
        for (PIRP irp : k.UserIrpsOf(nullptr, nullptr)) {
            if (k.RecordOf(irp)->thread->process == &process) r.push_back(irp);
        }
        return r;
    };
    for (PIRP irp : ofProcess()) {
        IrpRecord* r = k.RecordOf(irp);
        if (r && !r->completed) IoCancelIrp(irp);
    }
    // The same limit of about five seconds as in Cancel, so a driver that ignores cancellation
    // cannot block the process's end for good.
    for (int i = 0; i < 500 && !ofProcess().empty(); ++i) k.scheduler.Sleep(sim::Milliseconds(10));
    // Requests no driver gave back may not write into the memory of a process that is gone.
    for (PIRP irp : ofProcess()) {
        // An orphaned request still completes later: FinishUser then skips the data copy, the
        // OVERLAPPED record, the event and the routine, but still frees the buffers and drops the
        // file reference.
        if (auto& orphan = k.RecordOf(irp)->orphan) orphan();
    }
}

}  // namespace nt
