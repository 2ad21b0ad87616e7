// The kernel's life cycle, run-level checks, the installed driver list and the loading of driver images.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "KernelInternal.h"

namespace nt {

namespace {
// Never destroyed: a machine kept for the whole process (a fuzzing loop's) still runs its kernel thread
// while the exit handlers run.
std::mutex& gKernelsMutex = *new std::mutex;
// Maps each scheduler to the kernel running on it, under gKernelsMutex. The Kernel constructor
// adds the entry and the destructor erases it, so a scheduler can have only one kernel at a time:
// a second one would overwrite the first one's entry.
std::map<const sim::Scheduler*, Kernel*>& gKernels = *new std::map<const sim::Scheduler*, Kernel*>;

// Default handler for the major functions a driver leaves unset. It returns the constant instead
// of reading the status back from the IRP, because the IRP may already be freed once
// IoCompleteRequest has run.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}
}  // namespace

// Finds the kernel through the calling thread's scheduler, so several machines can live in one
// process. Null when the thread belongs to no scheduler or its scheduler has no kernel registered.
Kernel* CurrentKernel() {
    sim::Scheduler* s = sim::CurrentScheduler();
    if (!s) return nullptr;
    std::lock_guard lock(gKernelsMutex);
    auto it = gKernels.find(s);
    return it == gKernels.end() ? nullptr : it->second;
}

// For kernel routines that take no kernel argument. There is no error to hand back at this point,
// so a call from a foreign thread ends the process.
Kernel::Impl& K() {
    Kernel* k = CurrentKernel();
    if (!k) {
        std::fprintf(stderr, "kernel routine called outside a machine's registered thread\n");
        std::abort();
    }
    return k->GetImpl();
}

// The run level is kept per simulated thread, not per processor. Both functions dereference the
// current thread unchecked, so they may only be called on a simulated one.
KIRQL CurrentIrql() { return static_cast<KIRQL>(sim::CurrentThread()->irql); }
void SetIrql(KIRQL irql) { sim::CurrentThread()->irql = irql; }

const char* DeviceStateName(DeviceState state) {
    switch (state) {
        case DeviceState::Enumerated: return "enumerated";
        case DeviceState::Added: return "added";
        case DeviceState::Started: return "started";
        case DeviceState::StartFailed: return "start failed";
        case DeviceState::Stopped: return "stopped";
        case DeviceState::SurpriseRemoved: return "surprise removed";
        case DeviceState::Removed: return "removed";
    }
    return "?";
}

// ---------------------------------------------------------------- work queues

WorkQueue::WorkQueue(sim::Scheduler& scheduler, std::string name) : scheduler_(scheduler), name_(std::move(name)) {}

void WorkQueue::Start() {
    thread_ = scheduler_.Spawn(name_, nullptr, [this] { Loop(); }, true);
}

// The item is queued before the notification, so a woken Loop finds it.
void WorkQueue::Push(std::function<void()> work) {
    items_.push_back(std::move(work));
    hasWork_.NotifyWaiters();
}

// Runs the items one at a time in the order they were pushed. Work may push more work: the inner
// loop picks it up before idle_ is notified, so waiters wake only after the follow-up work has run
// too.
void WorkQueue::Loop() {
    for (;;) {
        sim::Waitable* w = &hasWork_;
        scheduler_.WaitForObjects(std::span(&w, 1), false, sim::kInfinite, false, name_ + " queue");
        while (!items_.empty()) {
            auto work = std::move(items_.front());
            items_.pop_front();
            // The running item has already left items_, so an empty queue alone does not mean
            // idle; busy_ covers that gap.
            busy_ = true;
            work();
            busy_ = false;
        }
        idle_.NotifyWaiters();
    }
}

// False when the wait ends for any reason other than the notification, so a caller must not take a
// return as proof that the queue has drained.
bool WorkQueue::WaitIdle() {
    sim::Waitable* w = &idle_;
    return scheduler_.WaitForObjects(std::span(&w, 1), false, sim::kInfinite, false, name_ + " idle").reason ==
           sim::WakeReason::Signaled;
}

// ---------------------------------------------------------------- the kernel

Kernel::Impl::Impl(Kernel& o, sim::Scheduler& s, win32::System& sys)
    : owner(o), scheduler(s), system(sys), nt(sys.IsNt()), pnpQueue(s, "pnp worker"), workQueue(s, "system worker") {
    directories = {u"\\device", u"\\driver", u"\\??"};
    if (!nt) {
        directories.erase(u"\\??");
        directories.insert(u"\\dosdevices");
    }
}

Kernel::Kernel(sim::Scheduler& scheduler, win32::System& system)
    : impl_(std::make_unique<Impl>(*this, scheduler, system)) {
    {
        std::lock_guard lock(gKernelsMutex);
        gKernels[&scheduler] = this;
    }
    // The workers start only after the kernel is in gKernels, because work running on them reaches
    // it through CurrentKernel.
    impl_->pnpQueue.Start();
    impl_->workQueue.Start();

    // The I/O manager serves "\\.\NAME" for user mode. The opener may outlive the kernel inside the system.
    std::weak_ptr<int> alive = impl_->alive;
    Impl* k = impl_.get();
    system.AddDeviceNamespace([alive, k](const std::string& name, DWORD access, DWORD share, DWORD disposition,
                                         DWORD flags, DWORD* error) -> std::shared_ptr<win32::FileObject> {
        // k is a raw pointer and is valid only while alive has not expired, so this check has to
        // come before any use of it.
        if (alive.expired()) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return OpenDeviceFile(*k, name, access, share, disposition, flags, error);
    });
    system.AddProcessExitHook([alive, k](win32::Process& process) {
        if (alive.expired()) return;
        CancelProcessIo(*k, process);
    });

    // The root enumerator's driver owns the root devices' PDOs.
    auto record = std::make_unique<DriverRecord>();
    // This driver has no image and no DriverEntry, so its record is filled in by hand with the
    // same links Load sets up.
    record->service = "PnpManager";
    record->name = u"\\Driver\\PnpManager";
    record->object.Type = IO_TYPE_DRIVER;
    record->object.Size = sizeof(DRIVER_OBJECT);
    // The way back from a DRIVER_OBJECT to its record; DriverScope and the driver data functions
    // cast this pointer without a check.
    record->object.DriverSection = record.get();
    record->object.DriverExtension = &record->extension;
    record->extension.DriverObject = &record->object;
    RtlInitUnicodeString(&record->object.DriverName, record->name.c_str());
    // Every slot gets the default first, then the two that the root driver handles are replaced.
    // In the other order the loop would wipe them out.
    for (auto& f : record->object.MajorFunction) f = InvalidDeviceRequest;
    record->object.MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
    record->object.MajorFunction[IRP_MJ_POWER] = RootDispatchPower;
    // Taken before the move empties the pointer. The record itself stays where it is on the heap,
    // so the address remains good.
    impl_->rootDriver = record.get();
    impl_->drivers.push_back(std::move(record));

    // The top of the device tree. It counts as started from the beginning, since no driver has to
    // start it.
    auto root = std::make_unique<DeviceNode>();
    root->isRoot = true;
    root->info.instancePath = "HTREE\\ROOT\\0";
    root->info.state = DeviceState::Started;
    impl_->root = root.get();
    impl_->nodes.push_back(std::move(root));
}

Kernel::~Kernel() {
    // Must come first: the opener and the exit hook registered with the system test this before
    // they touch the kernel's data.
    impl_->alive.reset();
    std::lock_guard lock(gKernelsMutex);
    gKernels.erase(&impl_->scheduler);
    // Records of objects drivers never freed go with the kernel.
    for (auto* d : impl_->devices) {
        ::operator delete(d->block, std::align_val_t(16));
        // The record goes after its block, because the block's address is read from it.
        delete d;
    }
    // The alignment passed here has to be the one the memory was allocated with.
    for (auto& [p, r] : impl_->pool) ::operator delete(const_cast<void*>(p), std::align_val_t(16));
}

sim::Scheduler& Kernel::Scheduler() const { return impl_->scheduler; }
win32::System& Kernel::System() const { return impl_->system; }
win32::OsFlavour Kernel::Os() const { return impl_->system.Os(); }
bool Kernel::IsNt() const { return impl_->nt; }

void Kernel::Impl::Fault(const std::string& message) const { scheduler.Fault(message); }

// True when the current thread's level is at or below maximum. Otherwise it reports a fault naming
// the routine, thread and level, and returns false if the report returns. For example, level 2
// with maximum 0 reads "called at IRQL 2 ... (allowed up to PASSIVE_LEVEL)"; a maximum of 3 or
// more prints as HIGH_LEVEL.
bool Kernel::Impl::RequireIrql(KIRQL maximum, const char* routine) const {
    sim::SimThread* t = sim::CurrentThread();
    if (t->irql <= maximum) return true;
    static const char* kNames[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
    Fault(std::string(routine) + " called at IRQL " + std::to_string(t->irql) + " by thread '" + t->Name() +
          "' (allowed up to " + (maximum < 3 ? kNames[maximum] : "HIGH_LEVEL") + ")");
    return false;
}

void Kernel::Impl::RunOnPnpWorker(const std::function<void()>& work) {
    // Work already on the worker runs in place. Queued, it would wait for the very thread that is
    // waiting, and never finish.
    if (pnpQueue.OnWorker()) {
        work();
        return;
    }
    RequireIrql(PASSIVE_LEVEL, "a PnP manager request");
    struct Request {
        bool done = false;
        KEVENT finished;
    };
    // Shared by this frame and the queued closure, so the event exists until both are done with
    // it.
    auto request = std::make_shared<Request>();
    KeInitializeEvent(&request->finished, NotificationEvent, FALSE);
    pnpQueue.Push([request, &work] {
        work();
        // Set before the event, so the waiter finds it true when it wakes and leaves its loop.
        request->done = true;
        KeSetEvent(&request->finished, IO_NO_INCREMENT, FALSE);
    });
    while (!request->done) {
        // A worker stuck for good has been reported as a deadlock; the caller gives up instead of hanging.
        if (KeWaitForSingleObject(&request->finished, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) return;
    }
}

// ---------------------------------------------------------------- drivers

void Kernel::InstallDriver(InstalledDriver entry) { impl_->installed.push_back(std::move(entry)); }

// Keyed in lower case, which makes Load's lookup independent of case. Registering the same service
// again replaces its image.
void Kernel::RegisterDriverImage(const std::string& service, DriverImage image) {
    impl_->images[LowerAscii(service)] = std::move(image);
}

// Tries every hardware ID before the first compatible ID, each list in the caller's order, so an
// exact match wins even if a compatible one was installed earlier. Among entries with the same ID
// the one installed first wins. Empty when nothing matches.
std::string Kernel::MatchDriver(std::span<const std::string> hardwareIds,
                                std::span<const std::string> compatibleIds) const {
    for (auto ids : {hardwareIds, compatibleIds}) {
        for (const auto& id : ids) {
            std::string lower = LowerAscii(id);
            for (const auto& e : impl_->installed) {
                if (LowerAscii(e.id) == lower) return e.service;
            }
        }
    }
    return "";
}

// Unloaded records stay in the list and are skipped here, so loading a service again makes a fresh
// record.
DriverRecord* Kernel::Impl::FindLoaded(std::string_view service) const {
    std::string lower = LowerAscii(service);
    for (const auto& d : drivers) {
        if (!d->unloaded && LowerAscii(d->service) == lower) return d.get();
    }
    return nullptr;
}

PDRIVER_OBJECT Kernel::Driver(std::string_view service) const {
    DriverRecord* d = impl_->FindLoaded(service);
    return d ? &d->object : nullptr;
}

// Returns the loaded driver if there is one, leaving its pnp flag as the first load set it.
// Otherwise it builds a record, runs DriverEntry and returns null with the status if that fails.
DriverRecord* Kernel::Impl::Load(const std::string& service, bool pnpLoad, NTSTATUS* status) {
    if (DriverRecord* d = FindLoaded(service)) {
        *status = STATUS_SUCCESS;
        return d;
    }
    auto image = images.find(LowerAscii(service));
    if (image == images.end()) {
        system.DebugOutput("IO: no driver image for service " + service + "\n");
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto record = std::make_unique<DriverRecord>();
    DriverRecord* d = record.get();
    d->service = service;
    d->pnp = pnpLoad;
    d->serviceName = Widen(service);
    d->name = u"\\Driver\\" + d->serviceName;
    d->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + d->serviceName;
    d->object.Type = IO_TYPE_DRIVER;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverSection = d;
    d->object.DriverExtension = &d->extension;
    d->extension.DriverObject = &d->object;
    // These UNICODE_STRINGs only point into the record's own strings, which therefore must be
    // complete by now and must not change while the driver object is in use.
    RtlInitUnicodeString(&d->extension.ServiceKeyName, d->serviceName.c_str());
    RtlInitUnicodeString(&d->object.DriverName, d->name.c_str());
    RtlInitUnicodeString(&d->registryPathString, d->registryPath.c_str());
    for (auto& f : d->object.MajorFunction) f = InvalidDeviceRequest;
    // Listed before DriverEntry runs, so FindLoaded already sees the driver during its own
    // initialisation.
    drivers.push_back(std::move(record));

    NTSTATUS s;
    {
        DriverScope scope(*this, d);
        // Keeps MaybeUnload away while DriverEntry runs; a driver that creates and deletes a
        // device in there would otherwise look finished.
        d->inEntry = true;
        s = image->second(&d->object, &d->registryPathString);
        d->inEntry = false;
    }
    // Devices made in DriverEntry are ready once it returns.
    for (PDEVICE_OBJECT dev = d->object.DeviceObject; dev; dev = dev->NextDevice) dev->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(s)) {
        system.DebugOutput("IO: DriverEntry of " + service + " failed with " + FormatStatus(s) + "\n");
        // The record is only marked, not removed, and DriverUnload is not called for a driver
        // whose entry failed.
        d->unloaded = true;
        d->areas.clear();
        d->typed.clear();
        *status = s;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return d;
}

NTSTATUS Kernel::LoadDriver(const std::string& service) {
    NTSTATUS status = STATUS_SUCCESS;
    // Loaded with pnp false, so MaybeUnload never takes this driver out; it stays until
    // StopDriver.
    impl_->RunOnPnpWorker([&] { impl_->Load(service, false, &status); });
    return status;
}

NTSTATUS Kernel::StopDriver(const std::string& service) {
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    impl_->RunOnPnpWorker([&] {
        DriverRecord* d = impl_->FindLoaded(service);
        // Plug and Play drivers, the root driver and drivers without an unload routine cannot be
        // stopped this way; the status then keeps its initial STATUS_INVALID_DEVICE_REQUEST.
        if (!d || d->pnp || d == impl_->rootDriver || !d->object.DriverUnload) return;
        impl_->Unload(d);
        status = STATUS_SUCCESS;
    });
    return status;
}

// Queues the unloading of a Plug and Play driver that has no devices left. It may be called
// freely, since a driver that does not qualify is ignored.
void Kernel::Impl::MaybeUnload(DriverRecord* d) {
    if (!d || d == rootDriver || !d->pnp || d->unloaded || d->devices > 0 || d->inEntry) return;
    // Unloading runs at PASSIVE_LEVEL on the PnP worker, after the operation in progress.
    pnpQueue.Push([this, d] {
        // Checked again because the driver may have gained a device, or been unloaded by an
        // earlier item, while this one was queued.
        if (d->unloaded || d->devices > 0) return;
        // A driver can still be assigned to a device node without owning a device object; it has
        // to stay then.
        bool busy = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n->driver == d; });
        if (busy) return;
        Unload(d);
    });
}

void Kernel::Impl::Unload(DriverRecord* d) {
    if (d->unloaded) return;
    if (d->object.DriverUnload) {
        DriverScope scope(*this, d);
        d->object.DriverUnload(&d->object);
    }
    // Marked and cleared only after DriverUnload, which may still use the driver's data.
    d->unloaded = true;
    d->areas.clear();
    d->typed.clear();
}

// Named storage that lives until the driver is unloaded, zero-filled on first use. It grows but
// never shrinks; growing can move it, so a pointer is good only until a larger size is requested
// for the same name.
void* Kernel::DriverDataArea(PDRIVER_OBJECT driver, const std::string& name, size_t size) {
    auto* d = static_cast<DriverRecord*>(driver->DriverSection);
    auto& area = d->areas[name];
    if (area.size() < size) area.resize(size, 0);
    return area.data();
}

// One object per type and driver. make runs only on the first request; later calls return the same
// object until the driver is unloaded.
void* Kernel::DriverDataSlot(PDRIVER_OBJECT driver, std::type_index type,
                             const std::function<std::shared_ptr<void>()>& make) {
    auto* d = static_cast<DriverRecord*>(driver->DriverSection);
    auto it = d->typed.find(type);
    if (it == d->typed.end()) it = d->typed.emplace(type, make()).first;
    return it->second.get();
}

// Like DriverDataSlot, but for the whole kernel. The lock is held while make runs, so two callers
// cannot both create the object.
void* Kernel::ExecutiveDataSlot(std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
    std::lock_guard lock(impl_->executiveMutex);
    auto it = impl_->executiveData.find(type);
    if (it == impl_->executiveData.end()) it = impl_->executiveData.emplace(type, make()).first;
    return it->second.get();
}

// Links are looked up by canonical name in lower case. Only A to Z are folded, and one step is
// resolved: a target that is itself a link is returned as it stands.
std::optional<std::u16string> Kernel::SymbolicLinkTarget(std::u16string_view link) const {
    std::u16string name = impl_->CanonicalName(std::u16string(link));
    for (auto& c : name) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    auto it = impl_->links.find(name);
    if (it == impl_->links.end()) return std::nullopt;
    return it->second;
}

void Kernel::AddObjectDirectory(std::u16string_view name) {
    std::u16string lower = impl_->CanonicalName(name);
    for (auto& c : lower) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    impl_->directories.insert(lower);
}

std::vector<std::string> Kernel::DosDeviceNames() const {
    std::vector<std::string> names;
    for (const auto& [link, target] : impl_->links) {
        for (std::u16string_view prefix : {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\dosdevices\\")}) {
            if (link.rfind(prefix, 0) == 0) names.push_back(Narrow(link.substr(prefix.size())));
        }
    }
    return names;
}

// ---------------------------------------------------------------- the current driver

DriverScope::DriverScope(Kernel::Impl& k, DriverRecord* driver) : k_(k), thread_(sim::CurrentThread()) {
    // Each thread has its own stack of drivers, so a switch to another simulated thread in the
    // middle of a driver call does not mix up the owners.
    k_.currentDrivers[thread_].push_back(driver);
}

// A null driver still pushes an entry, which keeps the destructor's pop balanced.
DriverScope::DriverScope(Kernel::Impl& k, PDRIVER_OBJECT driver)
    : DriverScope(k, driver ? static_cast<DriverRecord*>(driver->DriverSection) : nullptr) {}

DriverScope::~DriverScope() {
    auto it = k_.currentDrivers.find(thread_);
    it->second.pop_back();
    // Drops empty stacks, so the map holds no entries for threads that are outside driver code.
    if (it->second.empty()) k_.currentDrivers.erase(it);
}

DriverRecord* Kernel::Impl::CurrentDriver() const {
    auto it = currentDrivers.find(sim::CurrentThread());
    if (it == currentDrivers.end()) return nullptr;
    // Innermost scope first. Null entries are passed over, so a call made without a driver counts
    // for the one around it.
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
        if (*r) return *r;
    }
    return nullptr;
}

std::string Kernel::Impl::CurrentOwnerName() const {
    DriverRecord* d = CurrentDriver();
    return d ? d->service : "kernel";
}

PDRIVER_OBJECT Kernel::CurrentDriver() const {
    DriverRecord* d = impl_->CurrentDriver();
    return d ? &d->object : nullptr;
}

// ---------------------------------------------------------------- text helpers

std::string LowerAscii(std::string_view s) { return win32::ToLower(s); }

std::u16string LowerWide(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return r;
}

std::u16string Widen(std::string_view text) {
    std::u16string r;
    r.reserve(text.size());
    // Going through unsigned char keeps high bytes positive: 0xE9 becomes U+00E9, where a signed
    // char would give U+FFE9.
    for (unsigned char c : text) r.push_back(static_cast<char16_t>(c));
    return r;
}

// Undoes Widen for characters below 0x100; each one above becomes '?', so the result may not
// convert back.
std::string Narrow(std::u16string_view text) {
    std::string r;
    r.reserve(text.size());
    for (char16_t c : text) r.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return r;
}

std::u16string ToU16(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes and no terminator is needed: a Length of 10 gives 5 characters.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Ends each string with a zero and the list with one more: "A" and "BC" become A 0 B C 0 0. An
// empty list is a single zero. An empty string inside the list would read as its end.
std::u16string MultiSz(const std::vector<std::string>& strings) {
    std::u16string r;
    for (const auto& s : strings) {
        r += Widen(s);
        r.push_back(0);
    }
    r.push_back(0);
    return r;
}

// Reads up to the empty string that closes the list, so the buffer must carry that second zero.
// Null gives an empty list.
std::vector<std::string> FromMultiSz(const WCHAR* p) {
    std::vector<std::string> r;
    if (!p) return r;
    while (*p) {
        std::u16string s;
        while (*p) s.push_back(*p++);
        ++p;
        r.push_back(Narrow(s));
    }
    return r;
}

// Eight hex digits, for example 0xC0000010; with prefix and terminator that takes 11 of the 16
// bytes.
std::string FormatStatus(NTSTATUS status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

}  // namespace nt
