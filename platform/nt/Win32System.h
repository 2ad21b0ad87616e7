// The machine-wide and per-process state behind the Win32 calls: object model, handle tables, processes,
// the program table, named objects, drives, device namespaces and the debug log.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "Scheduler.h"
#include "windows.h"

namespace win32 {

enum class OsFlavour { Win95, Win98, WinMe, Win2000, WinXP };
bool IsNtFamily(OsFlavour os);
// Windows 95, 98 and ME.
bool Is9xFamily(OsFlavour os);
const char* OsName(OsFlavour os);             // "95", "98", "me", "2000", "xp"
std::optional<OsFlavour> ParseOs(std::string_view name);

class Process;
class System;
class RegistryStore;
class DriveFileSystem;

// Every object a handle can refer to.
class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object();
    virtual const char* TypeName() const = 0;
    // Dispatcher state for waits; null for objects that cannot be waited on.
    virtual sim::Waitable* AsWaitable() { return nullptr; }
    // The last handle to the object closed (file cleanup and close).
    virtual void OnLastHandleClosed() {}

    const std::string& Name() const { return name_; }

private:
    friend class HandleTable;
    friend class System;
    std::string name_;
    int handleCount_ = 0;
};

// What ReadFile, WriteFile, DeviceIoControl and friends reach: files on drives and device files. Each call
// sets the last error itself; the defaults refuse with ERROR_INVALID_FUNCTION.
class FileObject : public Object {
public:
    const char* TypeName() const override { return "File"; }
    virtual BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped);
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped);
    virtual BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    virtual BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* overlapped,
                         LPOVERLAPPED_COMPLETION_ROUTINE routine);
    virtual BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                           OVERLAPPED* overlapped);
    virtual BOOL Cancel();
    virtual BOOL Flush();
    virtual BOOL GetSize(uint64_t* size);
    virtual BOOL Seek(int64_t distance, DWORD method, uint64_t* newPosition);
    virtual BOOL SetEnd();
};

// A process's handles. Values are multiples of 4 starting at 4, as on Windows.
class HandleTable {
public:
    HANDLE Insert(std::shared_ptr<Object> object);
    std::shared_ptr<Object> Get(HANDLE handle) const;
    template <class T>
    std::shared_ptr<T> GetAs(HANDLE handle) const {
        return std::dynamic_pointer_cast<T>(Get(handle));
    }
    bool Close(HANDLE handle);
    void CloseAll();
    size_t Count() const { return objects_.size(); }

private:
    std::map<uintptr_t, std::shared_ptr<Object>> objects_;
    uintptr_t next_ = 4;
};

// Opens a name below "\\.\" (without that prefix). Returns null and sets *error when the name is not its
// own (ERROR_FILE_NOT_FOUND lets the next namespace try).
using DeviceOpener = std::function<std::shared_ptr<FileObject>(const std::string& name, DWORD access, DWORD share,
                                                                 DWORD disposition, DWORD flags, DWORD* error)>;

// A program image: receives the command line after the program name and returns the exit code.
using EntryPoint = std::function<DWORD(const std::string& arguments)>;

class Process {
public:
    Process(System& system, DWORD id, std::string imagePath, std::string commandLine);
    ~Process();

    System& Owner() const { return system_; }
    DWORD Id() const { return id_; }
    const std::string& ImagePath() const { return imagePath_; }
    std::string& CommandLine() { return commandLine_; }
    HandleTable& Handles() { return handles_; }
    DWORD ExitCode() const { return exitCode_; }
    bool HasExited() const { return exited_; }
    sim::Waitable& ExitSignal();

    // Per-process data area, zeroed at first use and freed at exit: a DLL's process-wide state.
    void* DataArea(const std::string& module, size_t size);
    template <class T>
    T& Data() {
        auto key = std::type_index(typeid(T));
        auto it = typed_.find(key);
        if (it == typed_.end()) it = typed_.emplace(key, std::shared_ptr<void>(new T(), [](void* p) {
                                              delete static_cast<T*>(p);
                                          })).first;
        return *static_cast<T*>(it->second.get());
    }

    // Page allocations owned by the process, released at exit.
    void* AllocatePages(size_t size);
    bool FreePages(void* address);
    size_t LivePageAllocations() const { return pages_.size(); }

    std::vector<sim::SimThread*>& Threads() { return threads_; }

private:
    friend class System;
    class ExitObject;

    System& system_;
    DWORD id_;
    std::string imagePath_;
    std::string commandLine_;
    HandleTable handles_;
    DWORD exitCode_ = STILL_ACTIVE;
    bool exited_ = false;
    bool exiting_ = false;
    bool hostProcess_ = false;  // driven by a host thread; ends only when told
    std::shared_ptr<ExitObject> exitObject_;
    std::map<std::string, std::vector<unsigned char>> areas_;
    std::map<std::type_index, std::shared_ptr<void>> typed_;
    std::map<void*, size_t> pages_;
    std::vector<sim::SimThread*> threads_;
};

class System {
public:
    System(sim::Scheduler& scheduler, OsFlavour os, std::filesystem::path folder);
    ~System();

    sim::Scheduler& Scheduler() const { return scheduler_; }
    OsFlavour Os() const { return os_; }
    bool IsNt() const { return IsNtFamily(os_); }
    const std::filesystem::path& Folder() const { return folder_; }

    // Whether the signed-in user has administrator rights (matters on the NT family).
    bool userIsAdmin = true;

    // ---- the debugger output channel (OutputDebugString, DbgPrint)
    void DebugOutput(std::string_view text);
    std::vector<std::string> DebugLog() const;
    std::string DebugText() const;  // the whole log as one string
    void ClearDebugLog();
    void SetDebugEcho(bool on) { debugEcho_ = on; }

    // ---- registry (shared by the user-mode API and the kernel)
    RegistryStore& Registry() { return *registry_; }

    // ---- drives
    void MountDrive(char letter, std::shared_ptr<DriveFileSystem> fs);
    void UnmountDrive(char letter);
    std::shared_ptr<DriveFileSystem> Drive(char letter) const;
    DWORD LogicalDrives() const;

    // ---- device files below "\\.\"
    void AddDeviceNamespace(DeviceOpener opener);
    std::shared_ptr<FileObject> OpenDevice(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                                           DWORD flags, DWORD* error);

    // ---- programs and processes
    void RegisterProgram(const std::string& exeFileName, EntryPoint entry);
    bool HasProgram(const std::string& exeFileName) const;
    // Starts the program at a resolved path (it must name a file on a drive) in a new process.
    std::shared_ptr<Process> StartProcess(const std::string& imagePath, const std::string& commandLine,
                                          DWORD* error);
    // A process for a host thread to act in (tests, front ends); it ends with EndHostProcess.
    std::shared_ptr<Process> CreateHostProcess(const std::string& imageName);
    void EndHostProcess(Process& process, DWORD exitCode);
    std::shared_ptr<Process> FindProcess(DWORD id) const;
    // Ends a process: its other threads end, its handles close, its data goes, its exit hooks run.
    void ExitProcess(Process& process, DWORD exitCode);
    void AddProcessExitHook(std::function<void(Process&)> hook);
    // Runs a new thread in a process (CreateThread); the thread ends the process when it is the last one.
    sim::SimThread* StartThread(Process& process, const std::string& name, std::function<DWORD()> body,
                                std::shared_ptr<Object>* threadObject);

    // ---- named objects (machine-wide)
    std::shared_ptr<Object> FindNamed(const std::string& name) const;
    void AddNamed(const std::string& name, const std::shared_ptr<Object>& object);

    // ---- machine-wide state of the layers above (the module table, the windows), made at first use
    template <class T>
    T& Service() {
        auto key = std::type_index(typeid(T));
        auto it = services_.find(key);
        if (it == services_.end()) it = services_.emplace(key, std::make_shared<T>()).first;
        return *std::static_pointer_cast<T>(it->second);
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> services_;
    sim::Scheduler& scheduler_;
    OsFlavour os_;
    std::filesystem::path folder_;
    mutable std::mutex logMutex_;
    std::vector<std::string> debugLog_;
    bool debugEcho_ = false;
    std::unique_ptr<RegistryStore> registry_;
    std::map<char, std::shared_ptr<DriveFileSystem>> drives_;
    std::vector<DeviceOpener> deviceNamespaces_;
    std::map<std::string, EntryPoint> programs_;  // lower-case file name
    std::map<DWORD, std::shared_ptr<Process>> processes_;
    DWORD nextProcessId_ = 0x100;
    std::map<std::string, std::weak_ptr<Object>> named_;  // lower-case name
    std::vector<std::function<void(Process&)>> exitHooks_;
};

// The process and machine of the calling thread (null outside a simulated process).
Process* CurrentProcess();
System* CurrentSystem();

// Lower-case ASCII, for names Windows compares without case.
std::string ToLower(std::string_view s);

}  // namespace win32
