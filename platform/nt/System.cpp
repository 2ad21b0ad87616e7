/*
 * Runs the user-mode side of a simulated Windows machine on top of a cooperating scheduler. A
 * System registers itself under its scheduler, so code on a simulated thread can find its machine
 * through its process or, lacking one, through the scheduler. StartProcess looks up a registered
 * entry point and runs it through StartThread, whose exit handler calls ExitProcess once the last
 * thread is gone. ExitProcess ends the other threads first, then runs hooks, closes handles and
 * frees data, and only then signals the waiters. Debug log and global maps have their own mutexes;
 * process, drive and name tables have none.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileSystem.h"
#include "Objects.h"
#include "Registry.h"
#include "Win32System.h"

namespace win32 {

namespace {
// Never destroyed, like the kernels' map: threads of a machine kept for the whole process still use them
// while the exit handlers run.
std::mutex& gSystemsMutex = *new std::mutex;
// Filled by the System constructor and emptied by its destructor, so an entry's raw pointer is
// valid for as long as it is listed.
std::map<sim::Scheduler*, System*>& gSystems = *new std::map<sim::Scheduler*, System*>;

std::mutex& gThreadObjectsMutex = *new std::mutex;
// An entry appears when a thread's object is first asked for and goes in that thread's exit
// handler; handles to the object can keep it alive longer.
std::map<sim::SimThread*, std::shared_ptr<ThreadObject>>& gThreadObjects =
    *new std::map<sim::SimThread*, std::shared_ptr<ThreadObject>>;
}  // namespace

bool IsNtFamily(OsFlavour os) { return os == OsFlavour::Win2000 || os == OsFlavour::WinXP; }
bool Is9xFamily(OsFlavour os) { return !IsNtFamily(os); }

const char* OsName(OsFlavour os) {
    switch (os) {
        case OsFlavour::Win95: return "95";
        case OsFlavour::Win98: return "98";
        case OsFlavour::WinMe: return "me";
        case OsFlavour::Win2000: return "2000";
        case OsFlavour::WinXP: return "xp";
    }
    return "?";
}

// Compares against OsName, so both directions share one set of spellings: "XP" becomes "xp" and
// gives WinXP, while an unlisted name gives nullopt. A new flavour needs a place in this list as
// well as in the switch.
std::optional<OsFlavour> ParseOs(std::string_view name) {
    std::string n = ToLower(name);
    for (OsFlavour os : {OsFlavour::Win95, OsFlavour::Win98, OsFlavour::WinMe, OsFlavour::Win2000, OsFlavour::WinXP}) {
        if (n == OsName(os)) return os;
    }
    return std::nullopt;
}

// Independent of the locale: bytes outside A to Z, including those above 127, pass through
// unchanged.
std::string ToLower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return r;
}

Process* CurrentProcess() {
    sim::SimThread* t = sim::CurrentThread();
    return t ? static_cast<Process*>(t->process) : nullptr;
}

// The process is asked first and needs no lock; the map serves threads that run on a scheduler but
// belong to no process.
System* CurrentSystem() {
    if (Process* p = CurrentProcess()) return &p->Owner();
    sim::Scheduler* s = sim::CurrentScheduler();
    if (!s) return nullptr;
    std::lock_guard lock(gSystemsMutex);
    auto it = gSystems.find(s);
    return it == gSystems.end() ? nullptr : it->second;
}

// Lookup and creation happen under one lock, so concurrent callers for the same thread share a
// single object.
std::shared_ptr<ThreadObject> ThreadObjectOf(sim::SimThread* t) {
    std::lock_guard lock(gThreadObjectsMutex);
    auto& slot = gThreadObjects[t];
    if (!slot) slot = std::make_shared<ThreadObject>(t);
    return slot;
}

// ---------------------------------------------------------------- objects and handles

Object::~Object() = default;

BOOL FileObject::Read(void*, DWORD, DWORD*, OVERLAPPED*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::Write(const void*, DWORD, DWORD*, OVERLAPPED*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::ReadEx(void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::WriteEx(const void*, DWORD, OVERLAPPED*, LPOVERLAPPED_COMPLETION_ROUTINE) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
// Unlike the refusing defaults, Cancel and Flush succeed and leave the last error alone.
BOOL FileObject::Cancel() { return TRUE; }
BOOL FileObject::Flush() { return TRUE; }
BOOL FileObject::GetSize(uint64_t*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::Seek(int64_t, DWORD, uint64_t*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}
BOOL FileObject::SetEnd() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

// A null object gives a null handle and uses up no value. Otherwise the first handles are 4, 8,
// 12, and closing one does not free its value for reuse. The count lives in the object, so handles
// in several processes' tables add up.
HANDLE HandleTable::Insert(std::shared_ptr<Object> object) {
    if (!object) return nullptr;
    uintptr_t value = next_;
    next_ += 4;
    ++object->handleCount_;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> HandleTable::Get(HANDLE handle) const {
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
}

bool HandleTable::Close(HANDLE handle) {
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return false;
    // The local reference keeps the object alive through OnLastHandleClosed, and the entry is
    // erased first so that the callback no longer finds the handle in the table.
    std::shared_ptr<Object> object = std::move(it->second);
    objects_.erase(it);
    if (--object->handleCount_ == 0) object->OnLastHandleClosed();
    return true;
}

// Starts again from the first entry each time, because Close erases it and a close callback may
// change the table too.
void HandleTable::CloseAll() {
    while (!objects_.empty()) Close(reinterpret_cast<HANDLE>(objects_.begin()->first));
}

// ---------------------------------------------------------------- processes

class Process::ExitObject : public sim::Waitable {
public:
    explicit ExitObject(Process& p) : p_(p) {}
    // Tests exited_ rather than exiting_, so a wait on the process lasts until its teardown is
    // complete.
    bool IsSignaled(const sim::SimThread*) const override { return p_.exited_; }
    std::string Describe() const override { return "process " + p_.imagePath_; }

private:
    Process& p_;
};

Process::Process(System& system, DWORD id, std::string imagePath, std::string commandLine)
    : system_(system), id_(id), imagePath_(std::move(imagePath)), commandLine_(std::move(commandLine)),
      exitObject_(std::make_shared<ExitObject>(*this)) {}

// Frees only what ExitProcess has not: that call empties pages_, so no block is freed twice.
Process::~Process() {
    for (auto& [p, size] : pages_) std::free(p);
}

sim::Waitable& Process::ExitSignal() { return *exitObject_; }

// Keyed without regard to case. A larger size in a later call keeps the old bytes and zeroes the
// new ones, but may move the block, so pointers from earlier calls must then be fetched again.
void* Process::DataArea(const std::string& module, size_t size) {
    auto& area = areas_[ToLower(module)];
    if (area.size() < size) area.resize(size, 0);
    return area.data();
}

void* Process::AllocatePages(size_t size) {
    // Rounds up to whole 4096-byte pages, which aligned_alloc needs: 1 gives 4096 and 5000 gives
    // 8192. Zero gives 0, and so does a size so near the maximum that the sum wraps; both are
    // refused below.
    size_t rounded = (size + 4095) / 4096 * 4096;
    if (rounded == 0) return nullptr;
    void* p = std::aligned_alloc(4096, rounded);
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    pages_[p] = rounded;
    return p;
}

// Accepts only the exact address AllocatePages returned; one inside a block, or already freed,
// gives false.
bool Process::FreePages(void* address) {
    auto it = pages_.find(address);
    if (it == pages_.end()) return false;
    std::free(it->first);
    pages_.erase(it);
    return true;
}

// ---------------------------------------------------------------- the machine's user-mode state

System::System(sim::Scheduler& scheduler, OsFlavour os, std::filesystem::path folder)
    : scheduler_(scheduler), os_(os), folder_(std::move(folder)), registry_(std::make_unique<RegistryStore>()) {
    std::lock_guard lock(gSystemsMutex);
    gSystems[&scheduler_] = this;
}

System::~System() {
    std::lock_guard lock(gSystemsMutex);
    gSystems.erase(&scheduler_);
}

void System::DebugOutput(std::string_view text) {
    std::lock_guard lock(logMutex_);
    debugLog_.emplace_back(text);
    // The precision bounds the output, since a string_view need not end in a null character.
    if (debugEcho_) std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data());
}

std::vector<std::string> System::DebugLog() const {
    std::lock_guard lock(logMutex_);
    return debugLog_;
}

std::string System::DebugText() const {
    std::lock_guard lock(logMutex_);
    std::string all;
    for (auto& s : debugLog_) all += s;
    return all;
}

void System::ClearDebugLog() {
    std::lock_guard lock(logMutex_);
    debugLog_.clear();
}

void System::MountDrive(char letter, std::shared_ptr<DriveFileSystem> fs) {
    // toupper is undefined for negative values, hence the step through unsigned char. Mounting on
    // a letter in use replaces its file system.
    drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = std::move(fs);
}

void System::UnmountDrive(char letter) { drives_.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))); }

std::shared_ptr<DriveFileSystem> System::Drive(char letter) const {
    auto it = drives_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    return it == drives_.end() ? nullptr : it->second;
}

// Bit 0 stands for A, so drives A and C give 1 | 4 = 5. Keys outside A to Z are skipped to keep
// the shift in range.
DWORD System::LogicalDrives() const {
    DWORD mask = 0;
    for (auto& [letter, fs] : drives_) {
        if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
    }
    return mask;
}

void System::AddDeviceNamespace(DeviceOpener opener) { deviceNamespaces_.push_back(std::move(opener)); }

std::shared_ptr<FileObject> System::OpenDevice(const std::string& name, DWORD access, DWORD share,
                                               DWORD disposition, DWORD flags, DWORD* error) {
    *error = ERROR_FILE_NOT_FOUND;
    // Namespaces are tried in the order they were added, and the first to return a file wins.
    for (auto& opener : deviceNamespaces_) {
        DWORD e = ERROR_FILE_NOT_FOUND;
        auto f = opener(name, access, share, disposition, flags, &e);
        if (f) {
            *error = ERROR_SUCCESS;
            return f;
        }
        // Any other error means the namespace knows the name but refuses it, so the search stops
        // and that error reaches the caller.
        if (e != ERROR_FILE_NOT_FOUND) {
            *error = e;
            return nullptr;
        }
    }
    return nullptr;
}

void System::RegisterProgram(const std::string& exeFileName, EntryPoint entry) {
    programs_[ToLower(exeFileName)] = std::move(entry);
}

bool System::HasProgram(const std::string& exeFileName) const { return programs_.count(ToLower(exeFileName)) != 0; }

namespace {
std::string BaseName(const std::string& path) {
    // The colon counts as a separator too, so "c:tool.exe" gives "tool.exe"; a path ending in a
    // separator gives an empty name.
    size_t slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command line after the program name, leading blanks skipped, as WinMain receives it.
std::string ArgumentsOf(const std::string& commandLine) {
    size_t i = 0;
    // A quoted program name may hold blanks: from "C:\My App\a.exe" /x the scan resumes after the
    // second quote and returns /x. Without a closing quote the whole line counts as the name and
    // the arguments are empty.
    if (!commandLine.empty() && commandLine[0] == '"') {
        size_t close = commandLine.find('"', 1);
        i = close == std::string::npos ? commandLine.size() : close + 1;
    } else {
        while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') ++i;
    }
    while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    return commandLine.substr(i);
}
}  // namespace

std::shared_ptr<Process> System::StartProcess(const std::string& imagePath, const std::string& commandLine,
                                              DWORD* error) {
    auto it = programs_.find(ToLower(BaseName(imagePath)));
    if (it == programs_.end()) {
        *error = ERROR_BAD_FORMAT;
        return nullptr;
    }
    auto process = std::make_shared<Process>(*this, nextProcessId_, imagePath, commandLine);
    nextProcessId_ += 4;
    processes_[process->Id()] = process;
    // The thread works on its own copies of the entry point and arguments, so registering the
    // program again does not affect a running process. The raw process pointer stays valid because
    // processes_ holds a reference.
    EntryPoint entry = it->second;
    std::string arguments = ArgumentsOf(commandLine);
    Process* raw = process.get();
    StartThread(*process, BaseName(imagePath), [this, raw, entry, arguments]() -> DWORD {
        DWORD code = entry(arguments);
        // Returning from the entry point ends the process, as the C runtime does.
        ExitProcess(*raw, code);
        return code;
    }, nullptr);
    *error = ERROR_SUCCESS;
    return process;
}

std::shared_ptr<Process> System::CreateHostProcess(const std::string& imageName) {
    auto process = std::make_shared<Process>(*this, nextProcessId_, imageName, imageName);
    nextProcessId_ += 4;
    // Keeps the exit of its last simulated thread from ending this process.
    process->hostProcess_ = true;
    processes_[process->Id()] = process;
    return process;
}

void System::EndHostProcess(Process& process, DWORD exitCode) { ExitProcess(process, exitCode); }

// Processes that have exited are still found, since ExitProcess leaves them in processes_.
std::shared_ptr<Process> System::FindProcess(DWORD id) const {
    auto it = processes_.find(id);
    return it == processes_.end() ? nullptr : it->second;
}

void System::AddProcessExitHook(std::function<void(Process&)> hook) { exitHooks_.push_back(std::move(hook)); }

sim::SimThread* System::StartThread(Process& process, const std::string& name, std::function<DWORD()> body,
                                    std::shared_ptr<Object>* threadObject) {
    // The thread object can only be made from the thread Spawn returns, yet the body must store
    // its exit code there. This shared slot bridges the two, and has to be filled before the body
    // finishes.
    auto holder = std::make_shared<std::shared_ptr<ThreadObject>>();
    Process* proc = &process;
    sim::SimThread* t = scheduler_.Spawn(name, proc, [holder, body] {
        DWORD code = body();
        (*holder)->exitCode = code;
    });
    if (!t) return nullptr;
    *holder = ThreadObjectOf(t);
    process.threads_.push_back(t);
    t->onExit = [this, proc, t, holder] {
        auto obj = *holder;
        obj->finished = true;
        // A thread cut short never stored a code and would still read as running, so it gets a
        // final one here.
        if (obj->exitCode == STILL_ACTIVE) obj->exitCode = proc->exited_ ? proc->exitCode_ : 0;
        // Mutexes it still owns are abandoned.
        AbandonMutexesOf(t);
        auto& threads = proc->threads_;
        // Must come before the test for an empty list below, or the last thread would never be
        // recognised as the last.
        threads.erase(std::remove(threads.begin(), threads.end(), t), threads.end());
        // Woken only after finished and exitCode are set, so waiters see the final state.
        obj->NotifyWaiters();
        if (threads.empty() && !proc->exiting_ && !proc->hostProcess_) ExitProcess(*proc, obj->exitCode);
        // Taken only after ExitProcess, whose hooks and handle closing may call ThreadObjectOf,
        // which locks the same mutex.
        std::lock_guard lock(gThreadObjectsMutex);
        gThreadObjects.erase(t);
    };
    if (threadObject) *threadObject = *holder;
    return t;
}

void System::ExitProcess(Process& process, DWORD exitCode) {
    // The first call decides the exit code; repeated or nested calls return at once.
    if (process.exited_ || process.exiting_) return;
    // Set before any thread is terminated, so their exit handlers do not start a second teardown.
    process.exiting_ = true;
    process.exitCode_ = exitCode;
    sim::SimThread* self = sim::CurrentThread();
    // Walks a copy, because exit handlers remove threads from the list. The calling thread is
    // spared and returns from this function normally.
    for (sim::SimThread* t : std::vector<sim::SimThread*>(process.threads_)) {
        if (t != self) scheduler_.Terminate(t);
    }
    // Let the other threads unwind before their process's state goes.
    for (;;) {
        // The calling thread counts as done; waiting for it here would never end.
        bool othersDone = std::all_of(process.threads_.begin(), process.threads_.end(),
                                      [&](sim::SimThread* t) { return t == self || scheduler_.IsFinished(t); });
        if (othersDone) break;
        scheduler_.Yield();
    }
    // Hooks run while handles, data areas and pages still exist, and handles close before the data
    // goes, so close callbacks can still use it.
    for (auto& hook : exitHooks_) hook(process);
    process.handles_.CloseAll();
    process.areas_.clear();
    process.typed_.clear();
    for (auto& [p, size] : process.pages_) std::free(p);
    process.pages_.clear();
    // Has to precede the notification, since ExitObject reports signaled from this flag.
    process.exited_ = true;
    process.exitObject_->NotifyWaiters();
}

std::shared_ptr<Object> System::FindNamed(const std::string& name) const {
    auto it = named_.find(ToLower(name));
    // The table holds weak references, so a name does not keep its object alive; once the object
    // is gone, lookup gives null even though the entry remains.
    return it == named_.end() ? nullptr : it->second.lock();
}

void System::AddNamed(const std::string& name, const std::shared_ptr<Object>& object) {
    // The object keeps the name as spelled, while the table key is lower-cased; adding a name
    // again replaces the earlier entry.
    object->name_ = name;
    named_[ToLower(name)] = object;
}

}  // namespace win32
