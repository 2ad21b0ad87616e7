// A seeded workload of file operations through the Win32 calls on a drive, with the model of what the
// drive must then hold, and the check of a volume image against that model with the host's FAT tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "windows.h"

namespace storage::testing {

inline std::string Lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can have.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The same size and seed give the same bytes again; each character is the low byte of one draw, so
// zeros and line ends occur too.
inline std::string Content(size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 r(seed);
    for (auto& c : s) c = static_cast<char>(r());
    return s;
}

// An empty optional means the file could not be opened, which keeps it apart from an empty file. A
// read error ends the loop just as the end of the file does, so it shows up as shorter content.
inline std::optional<std::string> ReadAll(const std::string& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

// CREATE_ALWAYS makes a new file or empties an existing one, so the workload uses this both to
// create and to rewrite.
inline bool WriteAll(const std::string& name, const std::string& content) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    // A write that succeeds but takes fewer bytes than asked counts as a failure.
    bool ok =
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size();
    // CloseHandle stands first so that the handle is closed even when the write failed.
    return CloseHandle(h) && ok;
}

// A seeded workload of a few hundred operations against a model of what the volume must hold.
class Workload {
  public:
    // root: the drive, e.g. "E:\\".
    Workload(unsigned seed, std::string root = "E:\\") : random_(seed), root_(std::move(root)) {}

    void Run(int steps) {
        // The empty string stands for the root folder. It has to be there before the first step,
        // because Pick divides by the size of the set.
        folders_.insert("");
        for (int i = 0; i < steps; ++i) Step(i);
    }

    // Full path in the volume ('\'-separated, no drive) to content; folders separately.
    std::map<std::string, std::string> files;
    // Includes the empty string for the root once Run has been called.
    const std::set<std::string>& Folders() const { return folders_; }
    int failures = 0;

  private:
    // The set must not be empty. It is ordered, so a given draw picks the same element of equal
    // sets.
    std::string Pick(const std::set<std::string>& from) {
        auto it = from.begin();
        std::advance(it, random_() % from.size());
        return *it;
    }

    // The counter goes into every name and is shared by files and folders, so no name comes twice
    // and a create or rename never meets an existing target, even when letter case is ignored. One
    // draw in three gives an 8.3 name such as F12.MP3 or f12.mp3; the others contain a blank and
    // therefore need a long name.
    std::string NewName(bool folder) {
        static const char* const kWords[] = {"Song",
                                             "track",
                                             "Live at the Hall",
                                             "b-side",
                                             "Intro",
                                             "README",
                                             "mix",
                                             "A very long title that goes on and on"};
        std::string name;
        switch (random_() % 3) {
            case 0:  // an 8.3 name, upper or lower case
                name = "F" + std::to_string(counter_++);
                if (!folder) name += ".MP3";
                if (random_() % 2) name = Lower(name);
                break;
            default:
                name = std::string(kWords[random_() % 8]) + " " + std::to_string(counter_++);
                if (!folder) name += random_() % 2 ? ".mp3" : ".Wma";
        }
        return name;
    }

    static std::string Join(const std::string& folder, const std::string& name) {
        // The root adds no separator: "" and "F1.MP3" give "F1.MP3", while "Intro 3" and "F1.MP3"
        // give "Intro 3\F1.MP3".
        return folder.empty() ? name : folder + "\\" + name;
    }

    // Records the failure without ending the test. Step updates the model in either case, so later
    // steps can fail as a consequence of the first one.
    void Expect(bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what << " failed with " << GetLastError();
        }
    }

    void Step(int i) {
        int kind = static_cast<int>(random_() % 10);
        // Four draws in ten create a file, and so does every draw while there are none. The
        // branches below that pick a file rely on this, since they take a remainder by
        // files.size().
        if (kind <= 3 || files.empty()) {  // create a file
            std::string path = Join(Pick(folders_), NewName(false));
            // About a quarter of the files may reach 59,999 bytes and the rest stay below 3000, so
            // both long cluster chains and empty files can come up.
            size_t size = random_() % 4 == 0 ? random_() % 60'000 : random_() % 3000;
            std::string content = Content(size, static_cast<unsigned>(i));
            Expect(WriteAll(root_ + path, content), "write " + path);
            files[path] = content;
        } else if (kind == 4) {  // read one back
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            auto got = ReadAll(root_ + it->first);
            // A failed read yields an empty optional, which never equals the expected content.
            Expect(got == it->second, "read " + it->first);
        } else if (kind == 5) {  // rename, possibly into another folder
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            std::string to = Join(Pick(folders_), NewName(false));
            Expect(MoveFileA((root_ + it->first).c_str(), (root_ + to).c_str()), "move " + it->first);
            // The content is copied to the new key before the old entry is erased. Inserting into
            // a map leaves the iterator valid.
            files[to] = it->second;
            files.erase(it);
        } else if (kind == 6) {  // delete
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            Expect(DeleteFileA((root_ + it->first).c_str()), "delete " + it->first);
            files.erase(it);
        } else if (kind == 7 && folders_.size() < 30) {  // a new folder
            std::string parent = Pick(folders_);
            // Limits the depth to four folders: "a\b\c" has two separators and may still get a
            // child, "a\b\c\d" has three and may not. The step then does nothing.
            if (std::count(parent.begin(), parent.end(), '\\') < 3) {
                std::string path = Join(parent, NewName(true));
                Expect(CreateDirectoryA((root_ + path).c_str(), nullptr), "mkdir " + path);
                folders_.insert(path);
            }
        } else if (kind == 8) {  // remove an empty folder
            for (const auto& folder : folders_) {
                // The root can't be removed.
                if (folder.empty()) continue;
                // A folder is empty when no path starts with its name and a separator. Without the
                // separator "F1" would also match "F12\track 3.mp3".
                bool empty =
                    std::none_of(files.begin(), files.end(),
                                 [&](const auto& f) { return f.first.starts_with(folder + "\\"); }) &&
                    std::none_of(folders_.begin(), folders_.end(),
                                 [&](const auto& d) { return d.starts_with(folder + "\\"); });
                if (empty) {
                    Expect(RemoveDirectoryA((root_ + folder).c_str()), "rmdir " + folder);
                    folders_.erase(folder);
                    // The loop must end here, because the erase has invalidated its iterator and
                    // the reference to the name.
                    break;
                }
            }
        } else {  // rewrite a file shorter or longer
            auto it = files.begin();
            std::advance(it, random_() % files.size());
            std::string content = Content(random_() % 20'000, static_cast<unsigned>(i) + 7);
            Expect(WriteAll(root_ + it->first, content), "rewrite " + it->first);
            it->second = content;
        }
    }

    std::mt19937 random_;
    std::string root_;
    std::set<std::string> folders_;
    int counter_ = 0;
};

// What mtools and fsck.fat find on a volume image (FAT from its first sector) against the model: every
// file by its long name with its bytes, nothing else. Returns the differences; empty when none.
// fsck.fat's complaint about the label the flash tables' boot sector lacks is expected and left out.
inline std::string CheckImageAgainstModel(const std::filesystem::path& image,
                                          const std::map<std::string, std::string>& files,
                                          const std::string& fsckFat, const std::string& mtoolsDir) {
    std::string problems;
    // Merges the error output into the result, so a tool's complaints are seen along with its
    // normal lines. A command that did not exit normally gives -1.
    auto run = [](const std::string& command, int* exitCode) {
        std::string out;
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        int status = ::pclose(pipe);
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    };
    int code = 0;
    std::istringstream fsck(run(fsckFat + " -n " + image.string(), &code));
    for (std::string line; std::getline(fsck, line);) {
        // The skipped lines are the version banner, the closing count of files and the expected
        // label complaint; everything else fsck.fat prints counts as a problem.
        if (line.empty() || line.starts_with("fsck.fat ") ||
            line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector." || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos) {
            continue;
        }
        problems += "fsck.fat: " + line + "\n";
    }
    // Code 1 is let through because the expected label complaint is a finding too. Other findings
    // have already been caught by their lines.
    if (code > 1) problems += "fsck.fat exit code " + std::to_string(code) + "\n";
    // Turns off mtools' own sanity checks of the boot sector, which could refuse the image.
    const std::string env = "MTOOLS_SKIP_CHECK=1 ";
    // Lists all folders recursively, one bare path per line, such as "::/Intro 3/F1.MP3"; the loop
    // turns that into the model's form "Intro 3\F1.MP3".
    std::istringstream lines(run(env + mtoolsDir + "/mdir -/ -b -i " + image.string() + " ::", &code));
    std::set<std::string> seen, expected;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.back() == '/') continue;  // folders end in '/'
        if (line.starts_with("::/")) line = line.substr(3);
        std::replace(line.begin(), line.end(), '/', '\\');
        seen.insert(line);
    }
    // Only files are compared, by exact spelling, so a change of letter case is a difference.
    // Folders are dropped from the listing above.
    for (auto& [path, content] : files) expected.insert(path);
    for (auto& p : seen)
        if (!expected.count(p)) problems += "on the volume, not in the model: " + p + "\n";
    for (auto& p : expected)
        if (!seen.count(p)) problems += "in the model, not on the volume: " + p + "\n";
    auto copy = image.parent_path() / "model-check.bin";
    for (auto& [path, content] : files) {
        // Already reported above as missing.
        if (!seen.count(path)) continue;
        std::string unixPath = path;
        std::replace(unixPath.begin(), unixPath.end(), '\\', '/');
        // Removed before each copy, so a failed mcopy can't leave the previous file's bytes to be
        // compared.
        std::filesystem::remove(copy);
        run(env + mtoolsDir + "/mcopy -n -i " + image.string() + " \"::/" + unixPath + "\" " + copy.string(),
            &code);
        std::ifstream in(copy, std::ios::binary);
        if (std::string(std::istreambuf_iterator<char>(in), {}) != content)
            problems += "bytes differ: " + path + "\n";
    }
    std::filesystem::remove(copy);
    return problems;
}

}  // namespace storage::testing
