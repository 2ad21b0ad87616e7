/*
 * Lists, copies, deletes and labels files on a booted machine's drives from the command line. The
 * parser fills one shared set of arguments, a subcommand's callback hands its work to
 * RunOnMachine, and a helper such as List, Put or Get does the work. Paths on the machine go
 * through the ANSI Win32 calls, while files of this computer go through the C++ streams and
 * std::filesystem, so the two kinds of path must not be mixed. Failures leave through Win32Failure
 * or Verdict, which get the last error or a message. The error code therefore has to be taken
 * before a clean-up call can replace it.
 */
#include "FilesCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "Machine.h"
#include "windows.h"

namespace cli {

namespace fs = std::filesystem;

std::string Win32ErrorText(unsigned long error) {
    char text[512] = {};
    // The width mask drops the soft line breaks of the message text, but breaks written into the
    // message itself stay and are replaced below. A return of 0 means there is no text for the
    // code, so the number is shown instead.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    if (n == 0) return "Error " + std::to_string(error) + ".";
    std::string s(text, n);
    // One line on a terminal.
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.replace(at, 2, " ");
    return s;
}

namespace {

// A failed Win32 call: its error text, with what it was about.
int Win32Failure(const std::string& what, DWORD error, bool json) {
    // The caller passes the code instead of leaving it to be read here, since building the text
    // calls FormatMessageA, which can set a new last error.
    std::string text = what + ": " + Win32ErrorText(error);
    return Verdict(false, text, json, {{"error", error}});
}

// "E:", "e:\" or "E:/" to the root "E:\"; empty for anything else.
std::string RootOf(const std::string& drive) {
    // Only a bare drive passes, so "E:\Music" and "E:x" give the empty string. List and Put use
    // that as a test for "not a root", Label and FreeSpace as an error. The casts are needed
    // because isalpha and toupper are undefined for negative char values.
    if ((drive.size() == 2 || (drive.size() == 3 && (drive[2] == '\\' || drive[2] == '/'))) &&
        drive[1] == ':' && std::isalpha(static_cast<unsigned char>(drive[0]))) {
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":\\";
    }
    return "";
}

// Adds a backslash only where none is needed already: "E:\Music" and "*" give "E:\Music\*", "E:\"
// and "A.MP3" give "E:\A.MP3". After a bare colon nothing is added, which Win32 reads as relative
// to the drive's current folder, so Put passes the root form instead.
std::string Joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/' || folder.back() == ':')) {
        return folder + name;
    }
    return folder + "\\" + name;
}

// The colon counts as a separator too, so both "E:\Music\A.MP3" and "E:A.MP3" give "A.MP3". A path
// that ends in a separator gives an empty name.
std::string LastName(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first or a missing path would count as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string TimeText(const FILETIME& ft, bool iso) {
    // A FILETIME counts 100-nanosecond ticks from 1601; the constant below is the number of
    // seconds from there to 1970.
    uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    int64_t seconds = static_cast<int64_t>(ticks / 10'000'000) - 11644473600;
    // Rounds down for times before 1970 too, so that the rest of the day stays between 0 and
    // 86399. One second before 1970 gives day -1 and rest 86399, which is 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    // Civil date from days since 1970.
    int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // The year is counted from March, so a leap day falls at its end, and January and February
    // move to the next year in the last step. A FILETIME of 0 gives days -134774, era 4, day of
    // era 306, day 1, month 1 and year 1601.
    int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
    char text[96];
    std::snprintf(text, sizeof text,
                  iso ? "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld" : "%04lld-%02lld-%02lld %02lld:%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

// Fixed places keep the column aligned: a read-only file with the archive bit gives "R--A".
std::string AttributeText(DWORD a) {
    std::string t = "----";
    if (a & FILE_ATTRIBUTE_READONLY) t[0] = 'R';
    if (a & FILE_ATTRIBUTE_HIDDEN) t[1] = 'H';
    if (a & FILE_ATTRIBUTE_SYSTEM) t[2] = 'S';
    if (a & FILE_ATTRIBUTE_ARCHIVE) t[3] = 'A';
    return t;
}

// Collects the entries as JSON first and then prints either that or a table made from it, so both
// forms show the same data. A path to a single file stays its own search pattern and lists one
// entry.
int List(const std::string& path, bool json) {
    std::string pattern = path;
    std::string root = RootOf(path);
    if (!root.empty()) {
        // A bare "E:" would mean the drive's current folder to Win32, so it is turned into the
        // root before the search.
        pattern = root + "*";
    } else {
        DWORD a = GetFileAttributesA(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return Win32Failure(path, GetLastError(), json);
        if (a & FILE_ATTRIBUTE_DIRECTORY) pattern = Joined(path, "*");
    }
    nlohmann::json entries = nlohmann::json::array();
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA(pattern.c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // An empty root has no "." and ".." entries, so the search finds nothing at all there.
        // That is an empty listing, not a failure.
        if (error != ERROR_FILE_NOT_FOUND) return Win32Failure(path, error, json);
    } else {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            bool dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            // Where the entry has no separate short name, the long name stands in for it. The size
            // is put together from two 32-bit halves, so a high half of 1 and a low half of 0 give
            // 4294967296 bytes; folders count as 0.
            entries.push_back({{"name", name},
                               {"shortName", fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName},
                               {"size", dir ? 0 : (uint64_t{fd.nFileSizeHigh} << 32 | fd.nFileSizeLow)},
                               {"dir", dir},
                               {"attributes", AttributeText(fd.dwFileAttributes)},
                               {"time", TimeText(fd.ftLastWriteTime, true)}});
        } while (FindNextFileA(find, &fd));
        FindClose(find);
    }
    if (json) {
        std::cout << entries.dump(2) << "\n";
        return 0;
    }
    size_t files = 0, folders = 0;
    uint64_t bytes = 0;
    for (auto& e : entries) {
        bool dir = e["dir"].get<bool>();
        char line[96];
        std::string time = e["time"].get<std::string>();
        // Cuts the ISO text by position: ten characters of date, then hours and minutes after the
        // "T". A change to the format in TimeText has to be followed here.
        time = time.substr(0, 10) + " " + time.substr(11, 5);
        if (dir) {
            std::snprintf(line, sizeof line, "%s  %-14s  %s  %-12s  ", time.c_str(), "<DIR>",
                          e["attributes"].get<std::string>().c_str(),
                          e["shortName"].get<std::string>().c_str());
            ++folders;
        } else {
            std::snprintf(line, sizeof line, "%s  %14llu  %s  %-12s  ", time.c_str(),
                          static_cast<unsigned long long>(e["size"].get<uint64_t>()),
                          e["attributes"].get<std::string>().c_str(),
                          e["shortName"].get<std::string>().c_str());
            ++files;
            bytes += e["size"].get<uint64_t>();
        }
        // The long name goes out apart from the fixed buffer, so its length is not limited by it.
        std::cout << line << e["name"].get<std::string>() << "\n";
    }
    std::cout << files << " file(s), " << bytes << " bytes; " << folders << " folder(s)\n";
    return 0;
}

// Copies the files one after another and stops at the first failure; the files finished before it
// stay on the drive. The JSON list is printed only when all were copied.
int Put(const std::vector<std::string>& hostFiles, const std::string& path, bool json) {
    // Several sources, a root, a trailing backslash or an existing folder make the target a
    // folder. Otherwise a single file is written under exactly the name given, so a path that does
    // not exist yet is a new file name.
    bool intoFolder = hostFiles.size() > 1 || !RootOf(path).empty() || path.back() == '\\' || IsFolder(path);
    nlohmann::json copied = nlohmann::json::array();
    std::vector<char> buffer(64 * 1024);
    for (const auto& host : hostFiles) {
        std::ifstream in(host, std::ios::binary);
        if (!in || fs::is_directory(host)) return Verdict(false, "cannot read " + host, json);
        std::string target = intoFolder ? Joined(RootOf(path).empty() ? path : RootOf(path),
                                                 fs::path(host).filename().string())
                                        : path;
        // An existing target is emptied here, before the first byte is copied. Sharing 0 keeps
        // others from opening the file while it is written.
        HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Win32Failure(target, GetLastError(), json);
        uint64_t total = 0;
        DWORD error = ERROR_SUCCESS;
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            auto got = static_cast<DWORD>(in.gcount());
            // A source whose size is a multiple of the buffer needs one more read to meet its end:
            // 131072 bytes take two full reads and a third that gets 0. An empty source ends here
            // at once and leaves an empty file.
            if (got == 0) break;
            DWORD put = 0;
            if (!WriteFile(h, buffer.data(), got, &put, nullptr) || put != got) {
                // A write can report success and still store fewer bytes. If no error is set for
                // it, disk full is reported, because ERROR_SUCCESS would let the short copy pass
                // for a good one.
                error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
                break;
            }
            total += put;
        }
        // The loop also ends when the stream fails, so without the end-of-file mark the source was
        // not read to its end.
        if (error == ERROR_SUCCESS && !in.eof()) error = ERROR_READ_FAULT;
        // Flushing before the close brings out write errors that are still held back in the cache
        // while they can be reported.
        if (error == ERROR_SUCCESS && !FlushFileBuffers(h)) error = GetLastError();
        CloseHandle(h);
        if (error != ERROR_SUCCESS) {
            // No partial copy stays behind.
            DeleteFileA(target.c_str());
            return Win32Failure(target, error, json);
        }
        copied.push_back({{"source", host}, {"target", target}, {"bytes", total}});
        if (!json) std::cout << host << " -> " << target << " (" << total << " bytes)\n";
    }
    if (json) std::cout << nlohmann::json({{"ok", true}, {"files", copied}}).dump(2) << "\n";
    return 0;
}

int Get(const std::string& path, const std::string& host, bool json) {
    // The source is opened before the host file is touched, so a wrong path on the drive does not
    // empty an existing host file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Win32Failure(path, GetLastError(), json);
    fs::path target = host;
    // A folder of the host gets the file's own name; names on the drive hold no host separators.
    if (fs::is_directory(target)) target /= LastName(path);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        CloseHandle(h);
        return Verdict(false, "cannot write " + target.string(), json);
    }
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(h);
            // The output is closed before it is removed, since a host system may refuse to delete
            // an open file.
            out.close();
            fs::remove(target);
            return Win32Failure(path, error, json);
        }
        // A successful read of 0 bytes is how ReadFile reports the end of the file.
        if (got == 0) break;
        out.write(buffer.data(), got);
        total += got;
    }
    CloseHandle(h);
    // A stream keeps its failed state, so this one test after the flush covers the writes of the
    // loop as well.
    if (!out.flush()) return Verdict(false, "cannot write " + target.string(), json);
    if (json) {
        std::cout << nlohmann::json(
                         {{"ok", true}, {"source", path}, {"target", target.string()}, {"bytes", total}})
                         .dump(2)
                  << "\n";
    } else {
        std::cout << path << " -> " << target.string() << " (" << total << " bytes)\n";
    }
    return 0;
}

// One call that succeeds or fails with the last error.
int Simple(BOOL ok, const std::string& path, const std::string& done, bool json) {
    // The Win32 call ran while the arguments were evaluated, so nothing that sets the last error
    // may come between it and this line.
    if (!ok) return Win32Failure(path, GetLastError(), json);
    return Verdict(true, done, json);
}

// A null text only shows the label, while an empty one is passed on to be set. After setting, the
// label is read back, so the output is what the volume reports and not what was typed.
int Label(const std::string& drive, const std::string* text, bool json) {
    std::string root = RootOf(drive);
    if (root.empty()) return Win32Failure(drive, ERROR_INVALID_NAME, json);
    if (text) {
        if (!SetVolumeLabelA(root.c_str(), text->c_str())) return Win32Failure(root, GetLastError(), json);
    }
    char label[64] = {}, fileSystem[32] = {};
    DWORD serial = 0;
    if (!GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, nullptr, nullptr, fileSystem,
                               sizeof fileSystem)) {
        return Win32Failure(root, GetLastError(), json);
    }
    if (json) {
        std::cout << nlohmann::json({{"drive", root.substr(0, 2)},
                                     {"label", label},
                                     {"fileSystem", fileSystem},
                                     {"serialNumber", serial}})
                         .dump(2)
                  << "\n";
    } else if (*label) {
        std::cout << "Volume in drive " << root.substr(0, 2) << " is " << label << "\n";
    } else {
        std::cout << "Volume in drive " << root.substr(0, 2) << " has no label\n";
    }
    return 0;
}

int FreeSpace(const std::string& drive, bool json) {
    std::string root = RootOf(drive);
    if (root.empty()) return Win32Failure(drive, ERROR_INVALID_NAME, json);
    DWORD spc = 0, bps = 0, free = 0, total = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &spc, &bps, &free, &total))
        return Win32Failure(root, GetLastError(), json);
    // Widened before multiplying, as the byte counts pass 32 bits: 300000 clusters of 32 sectors
    // with 512 bytes are 4915200000 bytes.
    uint64_t cluster = uint64_t{spc} * bps;
    if (json) {
        std::cout << nlohmann::json({{"drive", root.substr(0, 2)},
                                     {"bytesPerSector", bps},
                                     {"sectorsPerCluster", spc},
                                     {"freeClusters", free},
                                     {"totalClusters", total},
                                     {"freeBytes", cluster * free},
                                     {"totalBytes", cluster * total}})
                         .dump(2)
                  << "\n";
    } else {
        std::cout << root.substr(0, 2) << " " << cluster * free << " bytes free of " << cluster * total
                  << " (" << free << " of " << total << " clusters of " << cluster << " bytes)\n";
    }
    return 0;
}

}  // namespace

void AddFilesCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    auto* files = app.add_subcommand("files", "Work with the files on a machine's drives (with -m DIR)");
    files->require_subcommand(1);
    struct Arguments {
        std::string path, host, drive, text;
        std::vector<std::string> hostFiles;
    };
    // One set serves all subcommands, which works because one is chosen per run. The callbacks
    // hold copies of the shared pointer and so keep it alive after this function returns.
    auto a = std::make_shared<Arguments>();
    // Pointers, because the parser fills both values after this function has run; a copy taken
    // here would hold what they were before. The caller's variables must outlive the parsing.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;

    auto* ls = files->add_subcommand("ls", "List a folder: long name, short name, size, attributes, time");
    ls->add_option("PATH", a->path, "Windows path on the machine, e.g. E:\\Music")->required();
    ls->callback([=] { RunOnMachine(*dir, *asJson, [&](machine::Machine&) { return List(a->path, *asJson); }); });

    auto* put = files->add_subcommand("put", "Copy files of this computer onto the machine's drive");
    // The last word is the target: one positional list, split after parsing.
    put->add_option("HOSTFILE... PATH", a->hostFiles,
                    "Files to copy, then the target file (or folder, for several files)")
        ->required()
        ->expected(2, -1);
    put->callback([=] {
        // At least two words are required above, so taking the last one as the target leaves one
        // source or more.
        a->path = a->hostFiles.back();
        a->hostFiles.pop_back();
        RunOnMachine(*dir, *asJson, [&](machine::Machine&) { return Put(a->hostFiles, a->path, *asJson); });
    });

    auto* get = files->add_subcommand("get", "Copy a file of the machine's drive to this computer");
    get->add_option("PATH", a->path, "Windows path on the machine")->required();
    get->add_option("HOSTFILE", a->host, "File or folder to write")->required();
    get->callback([=] { RunOnMachine(*dir, *asJson, [&](machine::Machine&) { return Get(a->path, a->host, *asJson); }); });

    auto* rm = files->add_subcommand("rm", "Delete a file");
    rm->add_option("PATH", a->path, "Windows path on the machine")->required();
    rm->callback([=] {
        RunOnMachine(*dir, *asJson, [&](machine::Machine&) {
            return Simple(DeleteFileA(a->path.c_str()), a->path, "Deleted " + a->path, *asJson);
        });
    });

    auto* mkdir = files->add_subcommand("mkdir", "Create a folder");
    mkdir->add_option("PATH", a->path, "Windows path on the machine")->required();
    mkdir->callback([=] {
        RunOnMachine(*dir, *asJson, [&](machine::Machine&) {
            return Simple(CreateDirectoryA(a->path.c_str(), nullptr), a->path, "Created " + a->path, *asJson);
        });
    });

    auto* rmdir = files->add_subcommand("rmdir", "Remove an empty folder");
    rmdir->add_option("PATH", a->path, "Windows path on the machine")->required();
    rmdir->callback([=] {
        RunOnMachine(*dir, *asJson, [&](machine::Machine&) {
            return Simple(RemoveDirectoryA(a->path.c_str()), a->path, "Removed " + a->path, *asJson);
        });
    });

    auto* label = files->add_subcommand("label", "Show or set a drive's volume label (\"\" removes it)");
    label->add_option("DRIVE", a->drive, "Drive, e.g. E:")->required();
    auto* text = label->add_option("TEXT", a->text, "New label, at most 11 characters");
    label->callback([=] {
        // The option's count tells a missing TEXT from an empty one, which the string alone could
        // not: the first shows the label, the second clears it.
        RunOnMachine(*dir, *asJson,
                     [&](machine::Machine&) { return Label(a->drive, text->count() ? &a->text : nullptr, *asJson); });
    });

    auto* df = files->add_subcommand("df", "Show a drive's free space");
    df->add_option("DRIVE", a->drive, "Drive, e.g. E:")->required();
    df->callback([=] { RunOnMachine(*dir, *asJson, [&](machine::Machine&) { return FreeSpace(a->drive, *asJson); }); });
}

}  // namespace cli
