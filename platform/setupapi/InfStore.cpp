// SetupCopyOEMInf: an INF copied into the system's INF store, "INF\oemN.inf" on the NT family (with a
// companion "oemN.pnf" that remembers the original name and the source media) and "INF\OTHER\<name>" on
// Windows 9x. A later copy of the same INF finds the earlier one by its original name.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "SetupApiInternal.h"

using namespace setupapi;

namespace {

// Copies an INF file into the Windows folder and reports the name it got there. SetupCopyOEMInfA
// reads the source whole, lets FindCopy choose the target, applies the CopyStyle flags if a copy
// exists or is required, and only then writes. On NT the first line of the .pnf is the link
// between an oemN name and the original name, so what SetupCopyOEMInfA writes there must stay in
// the form FindCopy reads. Files are held in memory as strings, and DriverVer values are compared
// as tuples.
std::string WindowsFolder() {
    char folder[MAX_PATH];
    GetWindowsDirectoryA(folder, sizeof folder);
    return folder;
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. The two
// must be told apart, because SetupCopyOEMInfA stops on the first.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(h);
    return text;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) && put == text.size();
    // The error is saved and put back because CloseHandle may change it, and SetupCopyOEMInfA
    // returns after a failure without setting one of its own.
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return ok;
}

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// DriverVer=mm/dd/yyyy[,a.b.c.d] of the [Version] section, as (year, month, day, a, b, c, d); none when the
// INF has no such line.
using DriverVersion = std::tuple<int, int, int, int, int, int, int>;
std::optional<DriverVersion> ReadDriverVer(const std::string& inf) {
    bool inVersion = false;
    size_t start = 0;
    while (start < inf.size()) {
        size_t end = inf.find('\n', start);
        std::string line =
            Trim(inf.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Moved on before any of the tests, so that each continue below goes to the next line.
        start = end == std::string::npos ? inf.size() : end + 1;
        // Comments are cut before the section test; otherwise "[Version] ; text" would not be
        // recognised as the section head.
        if (auto semicolon = line.find(';'); semicolon != std::string::npos)
            line = Trim(line.substr(0, semicolon));
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Any other section head clears the flag, so a DriverVer key elsewhere in the INF is
            // ignored.
            inVersion = EqualNoCase(line, "[Version]");
            continue;
        }
        auto equals = line.find('=');
        if (!inVersion || equals == std::string::npos ||
            !EqualNoCase(Trim(line.substr(0, equals)), "DriverVer")) {
            continue;
        }
        std::string value = Trim(line.substr(equals + 1));
        int month = 0, day = 0, year = 0, a = 0, b = 0, c = 0, d = 0;
        // A malformed date counts the same as no DriverVer at all.
        if (std::sscanf(value.c_str(), "%d/%d/%d", &month, &day, &year) != 3) return std::nullopt;
        if (auto comma = value.find(','); comma != std::string::npos) {
            // The result needs no check: parts that are missing or unreadable keep their zero, so
            // ",5.1" compares as 5.1.0.0.
            std::sscanf(value.c_str() + comma + 1, " %d.%d.%d.%d", &a, &b, &c, &d);
        }
        return DriverVersion{year, month, day, a, b, c, d};
    }
    return std::nullopt;
}

std::string FileNameOf(const std::string& path) {
    // The colon is included so that a drive-relative name such as "A:net.inf" gives "net.inf".
    size_t slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The store's copy of an INF with this original name, when there is one; else the name a new copy gets.
std::string FindCopy(bool nt, const std::string& store, const std::string& original, bool* exists) {
    *exists = false;
    // On Windows 9x the copy keeps its original name, so the path is known at once and only its
    // existence has to be tested.
    if (!nt) {
        std::string path = store + "\\" + original;
        *exists = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        return path;
    }
    int firstFree = -1;
    // Looks for a match first and remembers the lowest free number on the way. With oem0, oem1 and
    // oem3 taken, firstFree is 2; oem3 is still examined, and the search ends at the free number
    // 19, giving oem2.inf if nothing matched.
    for (int n = 0; n < 10000; ++n) {
        std::string stem = store + "\\oem" + std::to_string(n);
        bool used = GetFileAttributesA((stem + ".inf").c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!used) {
            if (firstFree < 0) firstFree = n;
            // Numbers are handed out in order, so a gap of a few free ones ends the search.
            if (n > firstFree + 16) break;
            continue;
        }
        auto pnf = ReadWholeFile(stem + ".pnf");
        // Only the first line is compared, as the second holds the media location. An oemN.inf
        // without a readable .pnf never matches, but its number stays taken.
        if (pnf && EqualNoCase(Trim(pnf->substr(0, pnf->find('\n'))), original)) {
            *exists = true;
            return stem + ".inf";
        }
    }
    return store + "\\oem" + std::to_string(firstFree < 0 ? 0 : firstFree) + ".inf";
}

// A null buffer is no error: only the required size, terminator included, is reported. *component
// points into the caller's buffer and lives no longer than it; for "C:\WINDOWS\INF\oem3.inf" it is
// offset 23 - 8 = 15.
BOOL GiveName(const std::string& name, PSTR buffer, DWORD size, PDWORD required, PSTR* component) {
    if (required) *required = static_cast<DWORD>(name.size() + 1);
    if (!buffer) return TRUE;
    if (size < name.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    if (component) *component = buffer + (name.size() - FileNameOf(name).size());
    return TRUE;
}

}  // namespace

BOOL WINAPI SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                             DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                             PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent) {
    win32::System* system = win32::CurrentSystem();
    if (!system || !SourceInfFileName || OEMSourceMediaType > SPOST_URL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (system->IsNt() && !system->userIsAdmin) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto source = ReadWholeFile(SourceInfFileName);
    if (!source) return FALSE;  // CreateFile's error (ERROR_FILE_NOT_FOUND ...)
    const bool nt = system->IsNt();
    std::string infFolder = WindowsFolder() + "\\INF";
    std::string store = nt ? infFolder : infFolder + "\\OTHER";
    // Parents are created before children. The results are ignored because the folders normally
    // exist already; if one is really missing, writing the target fails.
    CreateDirectoryA(WindowsFolder().c_str(), nullptr);
    CreateDirectoryA(infFolder.c_str(), nullptr);
    CreateDirectoryA(store.c_str(), nullptr);

    const std::string original = FileNameOf(SourceInfFileName);
    bool exists = false;
    std::string target = FindCopy(nt, store, original, &exists);
    if (exists) {
        bool refuse = (CopyStyle & SP_COPY_NOOVERWRITE) != 0;
        if (!refuse && (CopyStyle & SP_COPY_NEWER_ONLY)) {
            auto present = ReadWholeFile(target);
            auto mine = ReadDriverVer(*source);
            auto theirs = present ? ReadDriverVer(*present) : std::nullopt;
            // An equal version is refused as well as an older one. If the stored copy has no
            // usable DriverVer it is replaced; if only the new INF lacks one, the stored copy
            // stays.
            refuse = theirs && (!mine || !(*theirs < *mine));
        }
        if (refuse) {
            // The caller still learns which copy is in the store.
            GiveName(target, DestinationInfFileName, DestinationInfFileNameSize, RequiredSize,
                     DestinationInfFileNameComponent);
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
    } else if (CopyStyle & SP_COPY_REPLACEONLY) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!WriteWholeFile(target, *source)) return FALSE;
    if (nt) {
        // The target ends in ".inf" on this branch, so dropping four characters leaves the stem:
        // oem3.inf gives oem3.pnf.
        std::string pnf = target.substr(0, target.size() - 4) + ".pnf";
        std::string media =
            OEMSourceMediaType == SPOST_NONE || !OEMSourceMediaLocation ? "" : OEMSourceMediaLocation;
        WriteWholeFile(pnf, original + "\n" + media + "\n");
    }
    // The source is deleted only after the target has been written, so a failed write leaves it in
    // place.
    if (CopyStyle & SP_COPY_DELETESOURCE) DeleteFileA(SourceInfFileName);
    if (!GiveName(target, DestinationInfFileName, DestinationInfFileNameSize, RequiredSize,
                  DestinationInfFileNameComponent)) {
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
