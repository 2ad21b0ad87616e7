// Threads, processes and program start, memory, version information and the debugger channel.
#include <cstring>

#include "Objects.h"

using namespace win32;

namespace {

System* Sys() { return CurrentSystem(); }

// A dot counts only behind the last slash, so a dot in a folder name is no extension: in
// "C:\my.dir\tool" the dot is at 5 and the slash at 9, and the answer is false.
bool HasExtension(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    size_t dot = path.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// A folder does not count as a program, so a folder that bears the wanted name does not stop the
// search in FindImage.
bool IsFile(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds the file a program name refers to: the name as given, then with ".exe"; a bare name is looked
// for in the current directory and then in the flavour's system folders and its Windows folder.
std::string FindImage(const std::string& name) {
    std::vector<std::string> bases;
    // A colon also makes a name not bare: "C:tool" is tried as given and no folder is put in front
    // of it.
    bool bare = name.find_first_of("\\/:") == std::string::npos;
    if (bare) {
        char windows[MAX_PATH] = {};
        char system[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, sizeof windows);
        GetSystemDirectoryA(system, sizeof system);
        // The order of these entries is the search order: a tool.exe in the root of C: wins over
        // one in the system folder, which wins over one in the Windows folder.
        bases.push_back("C:\\" + name);
        bases.push_back(std::string(system) + "\\" + name);
        // The NT family keeps the 16-bit system folder beside system32.
        if (Sys() && Sys()->IsNt()) bases.push_back(std::string(windows) + "\\SYSTEM\\" + name);
        bases.push_back(std::string(windows) + "\\" + name);
    } else {
        bases.push_back(name);
    }
    // Both spellings are tried in one folder before the next folder is looked at. A name that has
    // an extension never gets ".exe" added, so "setup.dat" does not find setup.dat.exe. An empty
    // result means not found, and ResolveProgram relies on that.
    for (auto& b : bases) {
        if (IsFile(b)) return b;
        if (!HasExtension(b) && IsFile(b + ".exe")) return b + ".exe";
    }
    return {};
}

// Applies the Windows rule for the program part of a command line: a quoted path is taken whole;
// without quotes, the first blank-separated prefix that names a file wins.
bool ResolveProgram(const std::string& commandLine, std::string* image, std::string* normalized, DWORD* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (commandLine.empty()) return false;
    if (commandLine[0] == '"') {
        size_t close = commandLine.find('"', 1);
        // The path runs from index 1 up to the closing quote: in "C:\a b.exe" with its quotes the
        // closing one is at 11, so 10 characters are taken. Without a closing quote the rest of
        // the line is the path. No shorter prefix is tried here.
        std::string path = commandLine.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        *image = FindImage(path);
        *normalized = commandLine;
        return !image->empty();
    }
    // The index goes up to the size itself, so that the whole line is tried as the last candidate.
    // For C:\Program Files\x.exe E: the candidates are "C:\Program", then "C:\Program
    // Files\x.exe", then the full line; an existing C:\Program.exe would therefore win.
    for (size_t i = 0; i <= commandLine.size(); ++i) {
        if (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') continue;
        std::string candidate = commandLine.substr(0, i);
        // A line that starts with a blank gives an empty first candidate, which must not reach
        // FindImage: there it would be joined to the search folders.
        if (!candidate.empty()) {
            std::string found = FindImage(candidate);
            if (!found.empty()) {
                *image = found;
                // The started program sees its own name as one token.
                std::string rest = commandLine.substr(i);
                *normalized = (candidate.find(' ') != std::string::npos ? "\"" + candidate + "\"" : candidate) + rest;
                return true;
            }
        }
        if (i == commandLine.size()) break;
    }
    return false;
}

}  // namespace

// Runs the start routine on a simulated thread that belongs to the calling process. The security
// attributes, stack size and creation flags have no effect.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD, LPDWORD lpThreadId) {
    Process* p = CurrentProcess();
    if (!p || !lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // StartThread hands back the thread's object through this pointer. The object goes into the
    // caller's handle table, and the caller has to close the handle it gets.
    std::shared_ptr<Object> object;
    sim::SimThread* t = p->Owner().StartThread(
        *p, "thread", [lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); }, &object);
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = t->Id();
    return p->Handles().Insert(object);
}

DWORD WINAPI ResumeThread(HANDLE) { return 0; }

// Ends the calling thread by an exception that unwinds its stack, so destructors of its frames
// run. The exit code has to be stored first, since nothing after the throw is reached. A catch-all
// in program code that does not rethrow would keep the thread running.
VOID WINAPI ExitThread(DWORD dwExitCode) {
    ThreadObjectOf(sim::CurrentThread())->exitCode = dwExitCode;
    throw sim::ThreadTerminated{};
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    Process* p = CurrentProcess();
    auto t = p ? p->Handles().GetAs<ThreadObject>(hThread) : nullptr;
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A thread that ends itself leaves through the exception in ExitThread, so the lines below run
    // only for other threads.
    if (t->thread == sim::CurrentThread()) ExitThread(dwExitCode);
    // A thread that already finished keeps the exit code it ended with.
    if (!t->finished) t->exitCode = dwExitCode;
    sim::CurrentScheduler()->Terminate(t->thread);
    return TRUE;
}

// The stored code is shown only once the thread is marked finished. Until then the answer is
// STILL_ACTIVE, even if ExitThread or TerminateThread has already written a code.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Process* p = CurrentProcess();
    auto t = p ? p->Handles().GetAs<ThreadObject>(hThread) : nullptr;
    if (!t || !lpExitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = t->finished ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
// Zero tells that the caller does not run on a simulated thread.
DWORD WINAPI GetCurrentThreadId() { return sim::CurrentThread() ? sim::CurrentThread()->Id() : 0; }
// A fixed pseudo handle that is not in the handle table. TerminateProcess and GetExitCodeProcess
// must compare against it before they look a handle up.
HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
DWORD WINAPI GetCurrentProcessId() { return CurrentProcess() ? CurrentProcess()->Id() : 0; }
BOOL WINAPI SetThreadPriority(HANDLE, int) { return TRUE; }

// Finds the image, starts it through the caller's System and gives the caller handles to the new
// process and its first thread. An application name is used directly; otherwise ResolveProgram
// splits the command line. Security attributes, handle inheritance, flags, environment, current
// directory and startup information are ignored.
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    Process* self = CurrentProcess();
    if (!self || (!lpApplicationName && !lpCommandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string image, commandLine;
    // This value remains the reported reason if StartProcess fails without writing one of its own.
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (lpApplicationName) {
        // The application name is taken as written: no search, no ".exe" added.
        image = lpApplicationName;
        if (!IsFile(image)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        // With no command line the program sees its own path in quotes, so that a path with blanks
        // stays one token.
        commandLine = lpCommandLine ? lpCommandLine : ("\"" + image + "\"");
    } else if (!ResolveProgram(lpCommandLine, &image, &commandLine, &error)) {
        SetLastError(error);
        return FALSE;
    }
    auto process = self->Owner().StartProcess(image, commandLine, &error);
    if (!process) {
        SetLastError(error);
        return FALSE;
    }
    // Both handles go into the caller's table and are the caller's to close. A caller that passes
    // null gets none, and the process runs all the same.
    if (lpProcessInformation) {
        lpProcessInformation->hProcess = self->Handles().Insert(std::make_shared<ProcessObject>(process));
        // The first entry of the thread list is taken as the main thread. If the list is empty,
        // the thread handle is null and the thread id 0.
        sim::SimThread* main = process->Threads().empty() ? nullptr : process->Threads().front();
        lpProcessInformation->hThread = main ? self->Handles().Insert(ThreadObjectOf(main)) : nullptr;
        lpProcessInformation->dwProcessId = process->Id();
        lpProcessInformation->dwThreadId = main ? main->Id() : 0;
    }
    // The search may have probed several missing files, so an error left by those probes is
    // cleared after a successful start.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT) {
    if (!lpCmdLine) return 0;
    // CreateProcessA takes a writable command line, so it gets a copy and not the caller's
    // constant string.
    std::string line = lpCmdLine;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
        DWORD e = GetLastError();
        // WinExec reports failures as the old loader's small numbers.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_FORMAT) return e;
        return 0;
    }
    // The caller of WinExec gets no handles, so they are closed here or they would stay in its
    // table. Closing them does not end the program.
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Callers take every result above 31 as success; the number carries nothing else.
    return 33;
}

VOID WINAPI ExitProcess(UINT uExitCode) {
    Process* p = CurrentProcess();
    if (p) p->Owner().ExitProcess(*p, uExitCode);
    // The function must not return to its caller. The throw ends the calling thread after the
    // process has been told to exit, and also when there is no process.
    throw sim::ThreadTerminated{};
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    Process* self = CurrentProcess();
    // For the pseudo handle ExitProcess throws, so control does not come back to the lookup below.
    if (hProcess == GetCurrentProcess()) ExitProcess(uExitCode);
    auto po = self ? self->Handles().GetAs<ProcessObject>(hProcess) : nullptr;
    if (!po) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    po->process->Owner().ExitProcess(*po->process, uExitCode);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    Process* self = CurrentProcess();
    if (!self || !lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A process that asks about itself is still running, so the answer needs no lookup.
    if (hProcess == GetCurrentProcess()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto po = self->Handles().GetAs<ProcessObject>(hProcess);
    if (!po) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = po->process->HasExited() ? po->process->ExitCode() : STILL_ACTIVE;
    return TRUE;
}

// The pointer leads into the process's own string and is not the caller's to free. Outside a
// process the result is an empty string and not null, so callers can parse it without a check.
LPSTR WINAPI GetCommandLineA() {
    Process* p = CurrentProcess();
    static char empty[1] = {0};
    return p ? p->CommandLine().data() : empty;
}

DWORD WINAPI GetModuleFileNameA(HANDLE hModule, LPSTR lpFilename, DWORD nSize) {
    Process* p = CurrentProcess();
    // Only the null module, the process's own image, is answered. A size of 0 has to be refused
    // here because nSize - 1 below would wrap around to a huge count.
    if (!p || hModule || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string& path = p->ImagePath();
    DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), nSize - 1));
    std::memcpy(lpFilename, path.data(), n);
    lpFilename[n] = 0;
    // A cut path is still terminated, and the result equals the buffer size. With a path of 12
    // characters and a buffer of 8, 7 characters and the terminator are written and 8 is returned;
    // a path that fits returns at most 7.
    if (n < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return n;
}

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD) {
    Process* p = CurrentProcess();
    if (!p || dwSize == 0 || !(flAllocationType & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Reserved regions are committed at once, so committing one again is a no-op.
    if (lpAddress) return lpAddress;
    // The pages belong to the calling process, and VirtualFree gives them back through the same
    // process.
    void* m = p->AllocatePages(dwSize);
    if (!m) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return m;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    Process* p = CurrentProcess();
    // Committing and reserving are one step here, so decommitting changes nothing: the memory
    // keeps its contents until it is released.
    if (dwFreeType == MEM_DECOMMIT) return TRUE;
    // The order of the tests matters: FreePages runs last and only for a well-formed release,
    // which must pass a size of 0. An address it does not accept makes the call fail.
    if (!p || dwFreeType != MEM_RELEASE || dwSize != 0 || !p->FreePages(lpAddress)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace {
struct VersionRow {
    DWORD major, minor, build, platform;
    const char* csd;
};
// The build numbers of the 9x rows carry the version in their upper half: 0x040A08AE is 4, 10 and
// build 0x08AE, or 2222. The NT rows hold the plain build number. GetVersion relies on that
// difference and uses the build only for NT.
VersionRow VersionOf(OsFlavour os) {
    switch (os) {
        case OsFlavour::Win95: return {4, 0, 0x040003B6, VER_PLATFORM_WIN32_WINDOWS, ""};
        case OsFlavour::Win98: return {4, 10, 0x040A08AE, VER_PLATFORM_WIN32_WINDOWS, " A "};
        case OsFlavour::WinMe: return {4, 90, 0x045A0BB8, VER_PLATFORM_WIN32_WINDOWS, " "};
        case OsFlavour::Win2000: return {5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4"};
        case OsFlavour::WinXP: return {5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 2"};
    }
    return {};
}
}  // namespace

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    System* sys = Sys();
    // The size field tells which of the two structures the caller has passed, so it must be set
    // before the call; any other size, 0 included, is refused.
    if (!sys || !info ||
        (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    VersionRow v = VersionOf(sys->Os());
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platform;
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    // At most one character less than the field is copied, so the zero written by the line above
    // remains as terminator.
    std::strncpy(info->szCSDVersion, v.csd, sizeof info->szCSDVersion - 1);
    // Only the larger size shows that the extra fields exist. Writing them for the smaller
    // structure would run past its end.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        // These numbers must agree with the service pack texts in VersionOf.
        ex->wServicePackMajor = sys->Os() == OsFlavour::Win2000 ? 4 : sys->Os() == OsFlavour::WinXP ? 2 : 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = sys->IsNt() ? 1 : 0;
        ex->wReserved = 0;
    }
    return TRUE;
}

DWORD WINAPI GetVersion() {
    System* sys = Sys();
    if (!sys) return 0;
    VersionRow v = VersionOf(sys->Os());
    // The major version is in the lowest byte and the minor one above it. XP, 5.1 build 2600,
    // gives 0x0A280105; Windows 98, 4.10, gives 0x80000A04 without a build number.
    DWORD low = v.major | (v.minor << 8);
    // The NT family clears the top bit; Windows 9x sets it.
    return sys->IsNt() ? (low | ((v.build & 0x7FFF) << 16)) : (low | 0x80000000u);
}

VOID WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    // A null string, or a call made outside a machine, is dropped without an error.
    if (System* sys = Sys(); sys && lpOutputString) sys->DebugOutput(lpOutputString);
}
