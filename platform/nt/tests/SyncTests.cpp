// Dispatcher objects, timers and DPCs, run-level checks, formatting, the kernel registry and file access, the
// error log and per-OS answers.

#include <map>

#include "FileSystem.h"
#include "TestWorld.h"

namespace nttest {
namespace {

using sim::Milliseconds;
using sim::Seconds;

// Runs kernel routines on a simulated machine whose clock is virtual, so waits end at exact times
// and the tests compare those times for equality. A test calls the routines as a driver would, on
// the fixture's own scheduler thread, and spawns further threads where a second party is needed.
// Faults raised by the kernel collect in the fixture's faults list, which teardown requires to be
// empty unless a test clears checkFaults first. The registry and file tests fill the machine from
// the Win32 side and read it back through the Zw calls. PerOsTest repeats the answers that differ
// between systems on four of them.
class KernelTest : public MachineTest {};

// The timer is set twice: the first round lets it expire and looks at what the DPC recorded, the
// second cancels it and shows that the DPC stays away. Timer, DPC and seen all live on this stack,
// so the timer has to be expired or cancelled before the test returns.
TEST_F(KernelTest, TimerDpcRunsOnTheKernelThreadAtItsDueTimeAndCancelStopsIt) {
    struct Seen {
        // Minus one marks a DPC that has not run; the cancel half of the test puts it back and
        // expects to find it unchanged.
        sim::VTime at = -1;
        bool kernelThread = false;
        KIRQL irql = 0;
        PVOID context = nullptr;
    } seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* s = static_cast<Seen*>(context);
        sim::Scheduler& sched = nt::CurrentKernel()->Scheduler();
        s->at = sched.Now();
        s->kernelThread = sim::CurrentThread() == sched.KernelThread();
        s->irql = KeGetCurrentIrql();
        s->context = context;
    }, &seen);
    sim::VTime start = scheduler.Now();
    LARGE_INTEGER due;
    // A negative due time is relative to now. The scheduler's clock and LARGE_INTEGER timeouts
    // share one unit, so Milliseconds(250) needs no conversion.
    due.QuadPart = -Milliseconds(250);
    // FALSE means the timer was not already in the queue.
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    // A timer is a dispatcher object too: waiting on it ends at the due time.
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(scheduler.Now() - start, Milliseconds(250));
    // The wait and the DPC fall due at the same instant. A zero sleep lets the kernel thread have
    // its turn before seen is read, without moving the expected time.
    scheduler.Sleep(0);
    EXPECT_EQ(seen.at - start, Milliseconds(250));
    EXPECT_TRUE(seen.kernelThread);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen.context, &seen);

    seen.at = -1;
    // The first expiry took the timer out of the queue, so setting it again reports FALSE too.
    // Cancelling then answers TRUE once, and FALSE when nothing is left to cancel.
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    scheduler.Sleep(Seconds(1));
    EXPECT_EQ(seen.at, -1);
}

// Two waiters block on one event that is set a single time. A synchronization event lets one
// through and resets itself; a notification event lets both through and stays set.
TEST_F(KernelTest, SynchronizationEventReleasesOneWaiterNotificationEventReleasesAll) {
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        int woken = 0;
        for (int i = 0; i < 2; ++i) {
            scheduler.Spawn("waiter", nullptr, [&] {
                LARGE_INTEGER timeout;
                timeout.QuadPart = -Seconds(1);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) ++woken;
            });
        }
        // Both waiters must already be blocked when the event is set, otherwise the test would not
        // show how one set is shared between them.
        scheduler.Sleep(Milliseconds(10));
        // KeSetEvent returns the previous state, here 0 for not signalled.
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        // Two seconds outlast the one-second timeout of a waiter that was not released. Both
        // threads hold references to event and woken, so they have to finish before this round of
        // the loop ends.
        scheduler.Sleep(Seconds(2));
        EXPECT_EQ(woken, type == SynchronizationEvent ? 1 : 2) << "event type " << type;
        EXPECT_EQ(KeReadStateEvent(&event), type == SynchronizationEvent ? 0 : 1);
    }
}

// The lock is held twice. IoReleaseRemoveLockAndWait gives up the remover's own hold and then
// blocks until the request thread gives up the other at 300 ms; from then on new acquisitions are
// refused with STATUS_DELETE_PENDING.
TEST_F(KernelTest, RemoveLockWaitsForTheLastHolder) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, kTagTest, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // a request in flight
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remove request itself
    scheduler.Spawn("request", nullptr, [&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -Milliseconds(300);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        IoReleaseRemoveLock(&lock, nullptr);
    });
    sim::VTime start = scheduler.Now();
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    EXPECT_EQ(scheduler.Now() - start, Milliseconds(300));
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

// Each case is called at DISPATCH_LEVEL and must give exactly one fault that names the routine and
// the level, fail in its own way, and leave the virtual clock where it was.
TEST_F(KernelTest, RoutinesCalledAboveTheirRunLevelAreFaults) {
    // The faults are the expected result here, so teardown must not count them as a failure.
    checkFaults = false;
    struct Case {
        // Searched for as a plain substring of the fault text, so it has to match the kernel's
        // wording, including the "(paged)" suffix of the pool case.
        const char* routine;
        std::function<void()> call;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::vector<Case> cases = {
        {"KeWaitForSingleObject", [&] {
             LARGE_INTEGER timeout;
             timeout.QuadPart = -Seconds(1);
             // Nobody sets this event, so a timeout is the right answer; the loop below checks
             // that it came back without any time passing.
             EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
         }},
        {"KeDelayExecutionThread", [&] {
             LARGE_INTEGER interval;
             interval.QuadPart = -Milliseconds(5);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         }},
        {"IoCreateDevice", [&] {
             PDEVICE_OBJECT d = nullptr;
             EXPECT_FALSE(NT_SUCCESS(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d)));
         }},
        {"ExAllocatePool (paged)", [&] { EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, kTagTest), nullptr); }},
        {"ZwOpenKey", [&] {
             HANDLE key;
             UNICODE_STRING name;
             RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software");
             OBJECT_ATTRIBUTES oa;
             InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
             EXPECT_FALSE(NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa)));
         }},
    };
    for (const auto& c : cases) {
        faults.clear();
        sim::VTime start = scheduler.Now();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.call();
        // The level goes back down before the checks, because a failing ASSERT returns from the
        // test at once and would leave teardown running at DISPATCH_LEVEL.
        KeLowerIrql(old);
        ASSERT_EQ(faults.size(), 1u) << c.routine;
        EXPECT_NE(faults[0].find(c.routine), std::string::npos) << faults[0];
        // DISPATCH_LEVEL is 2.
        EXPECT_NE(faults[0].find("IRQL 2"), std::string::npos) << faults[0];
        EXPECT_EQ(scheduler.Now(), start) << c.routine << " must not wait";
    }
    // A zero timeout only polls, which is allowed at DISPATCH_LEVEL; so is non-paged pool.
    faults.clear();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagTest);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
    KeLowerIrql(old);
    EXPECT_TRUE(faults.empty());
}

// Three misuses in turn: taking a spin lock twice, freeing a block twice, and freeing a block that
// holds a set timer. Each must be reported once and let the test go on.
TEST_F(KernelTest, MisusesOfLocksAndPoolAreFaults) {
    checkFaults = false;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The lock is already held by this very thread, which on real hardware would spin for good;
    // here it has to come back with a fault.
    KeAcquireSpinLockAtDpcLevel(&lock);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("already held"), std::string::npos);
    // One release is enough to undo both acquisitions, and it restores the level saved in old.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    faults.clear();
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagTest);
    ExFreePool(p);
    ExFreePool(p);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("ExFreePool"), std::string::npos);

    // Freeing memory that holds a set timer would let the timer fire into freed memory.
    faults.clear();
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTagTest));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    due.QuadPart = -Seconds(1);
    KeSetTimer(timer, due, nullptr);
    ExFreePool(timer);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("timer"), std::string::npos);
    // Runs the clock past the timer's one-second due time, so an expiry that still reached the
    // freed block would happen inside this test.
    scheduler.Sleep(Seconds(2));
}

// Checks conversions that differ from standard C, in the wide routines and in DbgPrint, and then
// truncation.
TEST_F(KernelTest, FormattingFollowsTheWindowsConversions) {
    WCHAR wide[64];
    // The formatting is a callable so that calls with different argument lists fit one table. Each
    // writes into the shared wide buffer, which is compared before the next case overwrites it.
    struct WideCase {
        std::function<void()> format;
        std::u16string expected;
    };
    std::vector<WideCase> wideCases = {
        {[&] { RtlStringCbPrintfW(wide, sizeof wide, u"\\DosDevices\\%ws\\%ws", u"C:\\Vola", u"dcc.s"); },
         u"\\DosDevices\\C:\\Vola\\dcc.s"},
        {[&] { RtlStringCbPrintfW(wide, sizeof wide, u"%s|%S|%hs", u"w", "n", "h"); }, u"w|n|h"},
        {[&] { RtlStringCbPrintfW(wide, sizeof wide, u"%d %u %08X %x %-4d|", -5, 7u, 0xBEEFu, 255u, 3); },
         u"-5 7 0000BEEF ff 3   |"},
        {[&] { swprintf(wide, u"File%d_Name", 5); }, u"File5_Name"},
    };
    for (const auto& c : wideCases) {
        c.format();
        EXPECT_EQ(std::u16string(wide), c.expected);
    }
    // Cut to the buffer, terminated, and reported.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 8, u"%ws", u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abc");

    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"uni");
    // Drops what was printed earlier, since the comparison below is with the whole debug text.
    system.ClearDebugLog();
    // %ws takes a wide string, %wZ a pointer to a UNICODE_STRING and %I64x a 64-bit number. %p
    // prints sixteen digits without a 0x prefix.
    DbgPrint("%s %ws %wZ %I64x %p\n", "narrow", u"wide", &u, 0x123456789ULL, nullptr);
    EXPECT_EQ(system.DebugText(), "narrow wide uni 123456789 0000000000000000\n");
}

// Values written through the Win32 registry store must come back through the Zw calls as a driver
// sees them, with the record layout and size reports of KeyValuePartialInformation.
TEST_F(KernelTest, KernelRegistryReadsTheMachineStore) {
    win32::RegistryStore& reg = system.Registry();
    reg.SetString(win32::RegistryRoot::LocalMachine, "Software\\Vantrel\\Params", "Install Folder", "C:\\Vola");
    reg.SetDword(win32::RegistryRoot::LocalMachine, "Software\\Vantrel\\Params\\3410", "RecoveryFileNumber", 5);

    UNICODE_STRING name;
    // Spelled SOFTWARE here and Software in the store, so opening it also shows that case is
    // ignored.
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SOFTWARE\\Vantrel\\Params");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);

    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"Install Folder");
    // The buffer is read as a structure with ULONG fields, hence the explicit alignment.
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(info->DataLength, 8 * sizeof(WCHAR));  // UTF-16 with its terminator
    EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(info->Data)), u"C:\\Vola");
    // The fixed part before Data is 12 bytes (three ULONGs) and "C:\Vola" with its terminator is
    // 16, so the length is 28.
    EXPECT_EQ(length, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 8 * sizeof(WCHAR));
    // Too small for the data, or for the record itself.
    EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, 14, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, 4, &length), STATUS_BUFFER_TOO_SMALL);
    RtlInitUnicodeString(&value, u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A subkey relative to the open key.
    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, u"3410");
    OBJECT_ATTRIBUTES subOa;
    // Passing the open key as the root directory makes the name relative, so it carries no leading
    // backslash.
    InitializeObjectAttributes(&subOa, &sub, OBJ_CASE_INSENSITIVE, key, nullptr);
    HANDLE subKey;
    ASSERT_EQ(ZwOpenKey(&subKey, KEY_READ, &subOa), STATUS_SUCCESS);
    RtlInitUnicodeString(&value, u"RecoveryFileNumber");
    ASSERT_EQ(ZwQueryValueKey(subKey, &value, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    // info still points into buffer, which the query on the subkey has just overwritten.
    EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 5u);
    EXPECT_EQ(ZwClose(subKey), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);

    // oa refers to name by pointer, so changing name is enough to aim the next open at another
    // key.
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software\\Nobody");
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A drive of in-memory files, enough for kernel file access.
class MemoryDrive : public win32::DriveFileSystem {
public:
    // An open file works on its own copy of the contents and its own position, so two opens of one
    // path do not disturb each other.
    class File : public win32::FileObject {
    public:
        explicit File(std::string data) : data_(std::move(data)) {}
        BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED*) override {
            // The count is cut to what is left: 64 bytes asked at position 20 of a 28-byte file
            // give 8. At or past the end it is zero, and the call still succeeds, which is how
            // Win32 reports the end of a file.
            size_t n = position_ < data_.size() ? std::min<size_t>(length, data_.size() - position_) : 0;
            std::memcpy(buffer, data_.data() + position_, n);
            position_ += n;
            *transferred = static_cast<DWORD>(n);
            return TRUE;
        }
        BOOL GetSize(uint64_t* size) override {
            *size = data_.size();
            return TRUE;
        }
        // With FILE_BEGIN the distance is the new offset itself. position may be null when the
        // caller does not want the result.
        BOOL Seek(int64_t distance, DWORD method, uint64_t* position) override {
            position_ = static_cast<size_t>(method == FILE_BEGIN ? distance : static_cast<int64_t>(position_) + distance);
            if (position) *position = position_;
            return TRUE;
        }

    private:
        std::string data_;
        size_t position_ = 0;
    };

    UINT DriveType() const override { return DRIVE_FIXED; }
    // The lookup uses the lowered path, so keys in files must be lower case or they are not found.
    // A missing file is the one error given; the access and sharing arguments are ignored.
    std::shared_ptr<win32::FileObject> Open(const std::string& path, DWORD, DWORD, DWORD, DWORD, DWORD* error) override {
        auto it = files.find(win32::ToLower(path));
        if (it == files.end()) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        *error = ERROR_SUCCESS;
        return std::make_shared<File>(it->second);
    }
    // From here on the interface answers zero or false: files can be opened and read, but not
    // changed, renamed or listed.
    DWORD GetAttributes(const std::string&, DWORD*) override { return 0; }
    bool SetAttributes(const std::string&, DWORD, DWORD*) override { return false; }
    bool Delete(const std::string&, DWORD*) override { return false; }
    bool CreateDir(const std::string&, DWORD*) override { return false; }
    bool RemoveDir(const std::string&, DWORD*) override { return false; }
    bool Rename(const std::string&, const std::string&, DWORD*) override { return false; }
    bool List(const std::string&, std::vector<win32::FileEntry>*, DWORD*) override { return false; }
    bool GetVolume(win32::VolumeInformation*, DWORD*) override { return false; }
    bool GetSpace(win32::DiskSpace*, DWORD*) override { return false; }

    // Path without drive letter, in lower case, to contents; filled directly by the test.
    std::map<std::string, std::string> files;
};

TEST_F(KernelTest, KernelFileAccessReadsDriveFiles) {
    auto drive = std::make_shared<MemoryDrive>();
    // The two lines are 17 and 11 bytes with their line breaks, 28 in all, the size expected
    // below.
    drive->files["vola\\dcc.s"] = "S00600004844521B\nS9030000FC\n";
    system.MountDrive('C', drive);

    // Both prefixes lead to the same drive, and the second spelling also differs in case.
    for (const char16_t* path : {u"\\DosDevices\\C:\\Vola\\dcc.s", u"\\??\\c:\\vola\\DCC.S"}) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE file;
        IO_STATUS_BLOCK iosb;
        ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        FILE_STANDARD_INFORMATION standard;
        ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
        EXPECT_EQ(standard.EndOfFile.QuadPart, 28);
        // Zeroed and larger than the file, so the text read is terminated for the string
        // comparison.
        char text[64] = {};
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, text, sizeof text, &offset, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 28u);
        EXPECT_EQ(std::string(text), drive->files["vola\\dcc.s"]);
        // Without an offset a synchronous file reads on from its current position, which the first
        // read left at the end.
        EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, text, sizeof text, nullptr, nullptr), STATUS_END_OF_FILE);
        EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    }
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"\\DosDevices\\C:\\Vola\\dcc_3410.s");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &missing, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE file;
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Follows one packet from allocation to the kernel's log. Writing the entry hands the packet over,
// so the test does not free or use it afterwards.
TEST_F(KernelTest, ErrorLogEntriesAreReadable) {
    StartBus();
    PDEVICE_OBJECT bus = world.busFdo;
    // IO_ERROR_LOG_PACKET already contains one ULONG of dump data, so one more makes room for the
    // two stored below.
    ULONG size = sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG);
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(bus, static_cast<UCHAR>(size)));
    ASSERT_NE(entry, nullptr);
    entry->ErrorCode = static_cast<NTSTATUS>(0xC0040001);
    entry->UniqueErrorValue = 7;
    // Counted in bytes, 8 here, while the log gives the data back as two ULONGs.
    entry->DumpDataSize = 2 * sizeof(ULONG);
    entry->DumpData[0] = 0x11;
    entry->DumpData[1] = 0x22;
    IoWriteErrorLogEntry(entry);
    EXPECT_EQ(IoAllocateErrorLogEntry(bus, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);

    auto log = kernel.ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].source, "\\Driver\\testbus");
    EXPECT_EQ(log[0].packet.ErrorCode, static_cast<NTSTATUS>(0xC0040001));
    EXPECT_EQ(log[0].packet.UniqueErrorValue, 7u);
    EXPECT_EQ(log[0].dumpData, (std::vector<ULONG>{0x11, 0x22}));
}

class PerOsTest : public OsTest {};

// Runs once per OS and checks the WDM version, the device record and where symbolic links live.
TEST_P(PerOsTest, WdmVersionAndSystemDeviceRecordFollowTheOs) {
    struct Want {
        win32::OsFlavour os;
        UCHAR minor;  // highest available WDM 1.xx
    };
    static const Want kWant[] = {{win32::OsFlavour::Win98, 0x00}, {win32::OsFlavour::WinMe, 0x05},
                                 {win32::OsFlavour::Win2000, 0x10}, {win32::OsFlavour::WinXP, 0x20}};
    for (const auto& w : kWant) {
        if (w.os != GetParam()) continue;
        EXPECT_TRUE(IoIsWdmVersionAvailable(1, w.minor));
        // One above the highest minor version must be refused: Windows XP accepts 1.20 and not
        // 1.21, both in hexadecimal.
        EXPECT_FALSE(IoIsWdmVersionAvailable(1, static_cast<UCHAR>(w.minor + 1)));
    }
    StartBus();
    // The record the miniport's standby workaround writes to, through the pointer at offset 8 of the device's
    // object extension, large enough for its offsets 172 and 176.
    PDEVICE_OBJECT d = world.busFdo;
    PUCHAR record = *reinterpret_cast<PUCHAR*>(reinterpret_cast<PUCHAR>(d->DeviceObjectExtension) + 8);
    ASSERT_NE(record, nullptr);
    record[176] = 9;
    std::span<UCHAR> seen = kernel.SystemDeviceRecord(d);
    // Index 176 is the last byte touched, so the record needs at least 177 bytes.
    ASSERT_GE(seen.size(), 177u);
    EXPECT_EQ(seen.data(), record);
    EXPECT_EQ(seen[176], 9);

    // \DosDevices is \?? on the NT family and a directory of its own on Windows 98 and ME.
    UNICODE_STRING target, nt, dos;
    RtlInitUnicodeString(&target, u"\\Device\\Anything");
    RtlInitUnicodeString(&nt, u"\\??\\ProbeLink");
    RtlInitUnicodeString(&dos, u"\\DosDevices\\ProbeLink");
    bool isNt = win32::IsNtFamily(GetParam());
    // Exactly one of the two creations succeeds on any OS. On NT the second name finds the link
    // made by the first; on Windows 98 and ME the first has no directory to go into. Either way a
    // single link is left, and the delete through \DosDevices removes it.
    EXPECT_EQ(IoCreateSymbolicLink(&nt, &target), isNt ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(IoCreateSymbolicLink(&dos, &target), isNt ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&dos), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Os, PerOsTest,
                         ::testing::Values(win32::OsFlavour::Win98, win32::OsFlavour::WinMe, win32::OsFlavour::Win2000,
                                           win32::OsFlavour::WinXP),
                         OsParamName);

}  // namespace
}  // namespace nttest
