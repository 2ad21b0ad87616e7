// IRPs through a driver stack: pending and completion on the kernel thread, synchronous I/O controls with a timeout
// and cancellation, completion routines that keep the IRP, and opening devices by name.

#include "TestWorld.h"

namespace nttest {
namespace {

using sim::Milliseconds;
using sim::Seconds;

// Gives each test a running bus, one plugged child and the function driver's device object on top
// of it. Requests are sent to fdo and travel down to the child; the child pointer is the device
// model, through which tests read the configured latency and the requests still held.
class IoTest : public MachineTest {
protected:
    void SetUp() override {
        StartBus();
        child = Plug();
        fdo = Fdo();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use fdo
        // without checking it again.
        ASSERT_NE(fdo, nullptr);
    }

    ChildModel* child = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

// What RecordAndFree saw, copied out because the IRP is already freed when the test looks. The
// called flag is needed because a zero status equals STATUS_SUCCESS and would not show that the
// routine never ran.
struct Completion {
    bool called = false;
    bool kernelThread = false;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    sim::VTime at = 0;
};

// Completion routine of an IRP the test allocated itself: it copies the results into the
// Completion passed as context, then frees the MDL and the IRP. That makes it the last user of
// both.
NTSTATUS RecordAndFree(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    sim::Scheduler& sched = nt::CurrentKernel()->Scheduler();
    c->called = true;
    c->kernelThread = sim::CurrentThread() == sched.KernelThread();
    c->status = irp->IoStatus.Status;
    c->information = irp->IoStatus.Information;
    c->at = sched.Now();
    EXPECT_EQ(device, nullptr);  // the creator's own routine has no device of its own
    // The MDL goes first, since its address is read from the IRP.
    IoFreeMdl(irp->MdlAddress);
    IoFreeIrp(irp);
    // Stops the I/O manager from going on with an IRP that has just been freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a hand-built read down the stack and checks when, where and with what it completes. The
// buffer starts as 0xEE, a value outside the expected 0 to 63, so a byte the device did not write
// shows up.
TEST_F(IoTest, ReadPendsAndCompletesThroughCompletionRoutinesOnTheKernelThread) {
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTagTest));
    std::memset(buffer, 0xEE, 64);
    // One stack location for each driver from fdo down; the allocating test gets none of its own.
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // Passing the IRP also stores the MDL in irp->MdlAddress, where RecordAndFree finds it.
    PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
    // A fresh IRP has no current location; the next one is what the function driver will see as
    // its own.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_READ;
    stack->Parameters.Read.Length = 64;
    Completion done;
    // The three TRUE values ask for the routine on success, error and cancellation, so the IRP is
    // freed whichever way it ends.
    IoSetCompletionRoutine(irp, RecordAndFree, &done, TRUE, TRUE, TRUE);

    sim::VTime start = scheduler.Now();
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_PENDING);
    EXPECT_FALSE(done.called);
    // Lets simulated time pass so the read can finish. The latency check below uses the time
    // recorded in the routine, so the length of this sleep does not enter into it.
    scheduler.Sleep(Milliseconds(5));
    ASSERT_TRUE(done.called);
    EXPECT_TRUE(done.kernelThread);
    EXPECT_EQ(done.at - start, child->config.readLatency);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, 64u);
    // The function driver's routine ran first, on the kernel thread, and saw the pending return.
    EXPECT_EQ(world.readSeen.calls, 1);
    EXPECT_TRUE(world.readSeen.onKernelThread);
    EXPECT_EQ(world.readSeen.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(world.readSeen.pendingReturned);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], i);
    ExFreePool(buffer);
}

// A request the child holds outlasts a two-second wait and is then cancelled. The output array is
// filled beforehand so that an unwanted copy back would be noticed.
TEST_F(IoTest, SynchronousIoctlTimesOutAfterExactlyTwoSecondsAndIsCancelled) {
    UCHAR output[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE selects an internal device control, which the major function check below confirms.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlHold, fdo, nullptr, 0, output, sizeof output, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);

    sim::VTime start = scheduler.Now();
    ASSERT_EQ(IoCallDriver(fdo, irp), STATUS_PENDING);
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 20,000,000 x 100 ns = 2 s.
    timeout.QuadPart = -20'000'000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(scheduler.Now() - start, Seconds(2));
    // The timeout ended only the wait. The child still holds the IRP, which refers to the event,
    // status block and output on this stack, so it has to be cancelled before the test returns.
    EXPECT_EQ(child->pending.size(), 1u);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // Still two seconds: the cancelled request completed without any further simulated time
    // passing.
    EXPECT_EQ(scheduler.Now() - start, Seconds(2));
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(output[0], 1);  // nothing copied back from a failed request
    EXPECT_TRUE(child->pending.empty());
}

// Hands the IRP to the test through context and halts its completion, leaving the test to complete
// it again.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    *static_cast<PIRP*>(context) = irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Checks that the final stage of completion, which copies the output, fills the status block and
// sets the event, waits until the routine lets go of the IRP.
TEST_F(IoTest, CompletionRoutineKeepingTheIrpHoldsBackCopyBackAndEvent) {
    UCHAR output[4] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // A zeroed status would read as STATUS_SUCCESS, so the block is marked to show whether it has
    // been written.
    iosb.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlFill, fdo, nullptr, 0, output, sizeof output, FALSE, &event, &iosb);
    PIRP kept = nullptr;
    IoSetCompletionRoutine(irp, KeepIrp, &kept, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(kept, irp);
    EXPECT_EQ(output[0], 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_PENDING);

    // Completing it again finishes it: the output comes back and the event is set.
    IoCompleteRequest(kept, IO_NO_INCREMENT);
    EXPECT_EQ(output[0], kFillByte);
    EXPECT_EQ(output[3], kFillByte);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
}

// Fault checking is switched off because this test provokes one on purpose and inspects the list
// itself.
TEST_F(IoTest, CompletingAnIrpTwiceIsAFault) {
    checkFaults = false;
    UCHAR output[4];
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlFill, fdo, nullptr, 0, output, sizeof output, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
    // Rules out a fault in the first, regular completion, so the one counted below belongs to the
    // second call.
    EXPECT_TRUE(faults.empty());
    // The I/O manager freed it at its final completion.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("completed twice"), std::string::npos);
}

// Opening by name sends CREATE and, as the temporary handle is closed again, CLEANUP. The
// referenced file object keeps CLOSE back until ObDereferenceObject drops it.
TEST_F(IoTest, DeviceObjectPointerOpensAndClosesTheDevice) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TestFn0");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    world.fnLog.clear();
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, fdo);
    EXPECT_EQ(file->DeviceObject, fdo);
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"CREATE", "CLEANUP"}));
    ObDereferenceObject(file);
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"CREATE", "CLEANUP", "CLOSE"}));

    // Through the link, and a name nobody has.
    RtlInitUnicodeString(&name, u"\\DosDevices\\TestFn0");
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, fdo);
    ObDereferenceObject(file);
    RtlInitUnicodeString(&name, u"\\Device\\TestFn7");
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing directory gives the path error, whereas a missing name in the existing \Device
    // directory above gives the name error.
    RtlInitUnicodeString(&name, u"\\Nowhere\\TestFn0");
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace nttest
