/*
 * Manages a player's music through the jukebox's plug-in, inside a new Jukebox.exe process of the
 * booted machine. Each command opens a Session, which loads the plug-in, takes the first player
 * and lists it, and then works on the records of that listing. Typed paths become records through
 * Session::Find, which ignores case and the direction of slashes. Copy first stages the host file
 * on C:, as the plug-in reads its source there, and Format answers the formatter's windows while
 * the plug-in call runs on a second thread. RunInJukebox shuts the machine down and exits the
 * program.
 */
#include "MusicCommands.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandSupport.h"
#include "Headless.h"
#include "JukeboxHost.h"
#include "Machine.h"
#include "kvjuke.h"
#include "windows.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Where a file of this computer waits on C: while the plug-in copies it.
constexpr char kStagingFolder[] = "C:\\TEMP";
// Must lie in kStagingFolder, the one folder Stage creates. The name is fixed, so a file left from
// an earlier run is simply overwritten.
constexpr char kStagingFile[] = "C:\\TEMP\\ola440-music.src";

// Gives a fixed text for each known result; codes not listed share "failed", which is why
// PluginFailure prints the number too.
const char* ResultText(int result) {
    switch (result) {
        case CPortDevIF::PDR_OK:
            return "done";
        case CPortDevIF::PDR_NOTSUPPORTED:
            return "not supported";
        case CPortDevIF::PDR_BUSY:
            return "a copy is running";
        case CPortDevIF::PDR_FILEERROR:
            return "a directory, delete or transfer operation failed";
        case CPortDevIF::PDR_NOSOURCE:
            return "the source file is missing or empty";
        case CPortDevIF::PDR_BADRECORD:
            return "the item cannot be used";
        case CPortDevIF::PDR_NORESOURCE:
            return "memory, the destination file or the install folder is missing";
        default:
            return "failed";
    }
}

int PluginFailure(const std::string& what, int result, bool json) {
    return Verdict(
        false, what + ": the plug-in answered " + std::to_string(result) + " (" + ResultText(result) + ")",
        json, {{"result", result}});
}

// The path of a listed item below the root, "Rock\Live\song.mp3".
std::string PathOf(const CPortDevIF::FileInfo* f) {
    // Climbs from the item to the root and puts each name in front: "song.mp3", "Live\song.mp3",
    // "Rock\Live\song.mp3". The root has depth 0 and ends the climb, so its own name does not
    // appear, and a null item gives "".
    std::string path;
    for (; f && f->depth > 0; f = f->parent)
        path = path.empty() ? std::string(f->name) : f->name + ("\\" + path);
    return path;
}

// Takes copies because it rewrites both names before comparing. "/rock/live/" and "Rock\Live" both
// become "ROCK\LIVE", and a lone slash becomes "", which stands for the root.
bool SameName(std::string a, std::string b) {
    for (auto* s : {&a, &b}) {
        for (char& c : *s)
            c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        while (!s->empty() && s->back() == '\\') s->pop_back();
        while (!s->empty() && s->front() == '\\') s->erase(0, 1);
    }
    return a == b;
}

// The jukebox with the plug-in loaded and the first player enumerated and listed.
struct Session {
    jukebox::JukeboxHost host;
    // Set by Open to the first player found. This and the pointers below come from the host, and
    // nothing here frees them.
    CPortDevIF2::DeviceInfo2* device = nullptr;
    CPortDevIF::StorageInfo* storage = nullptr;
    std::vector<jukebox::ListedItem> items;

    // 0 when ready, else the command's exit code (the verdict printed).
    int Open(bool json) {
        // The order is fixed: the plug-in must be loaded before players can be enumerated, and a
        // player chosen before it can be listed.
        if (!host.Load(kvjuke::kModuleFileName))
            return Verdict(false, std::string("the jukebox cannot load ") + kvjuke::kModuleFileName, json);
        std::vector<CPortDevIF2::DeviceInfo2*> devices;
        int r = host.Enumerate(&devices);
        if (r != CPortDevIF::PDR_OK) return PluginFailure("enumerating the players", r, json);
        if (devices.empty()) return Verdict(false, "the jukebox finds no player", json, {{"count", 0}});
        device = devices.front();
        return Relist(json);
    }
    int Relist(bool json) {
        // Fills storage and items in one go, so Find's root and its entries come from the same
        // listing.
        int r = host.List(device, &storage, &items);
        return r == CPortDevIF::PDR_OK ? 0 : PluginFailure("listing the player", r, json);
    }
    // The folder (root for "") or item of that path; null when the listing has none.
    CPortDevIF::FileInfo* Find(const std::string& path, bool folderOnly) const {
        // "", "\" and "/" all mean the root, which is looked up in the storage and not among the
        // items.
        if (SameName(path, "")) return storage ? storage->root : nullptr;
        for (auto& i : items) {
            // The first match wins. With folderOnly set, a file that has the wanted name is passed
            // over and the search goes on.
            if ((!folderOnly || i.isDirectory) && SameName(PathOf(i.record), path)) return i.record;
        }
        return nullptr;
    }
};

int List(bool json) {
    Session s;
    // A code other than 0 means that Open has already printed its verdict, so the command just
    // passes it on.
    if (int rc = s.Open(json)) return rc;
    nlohmann::json files = nlohmann::json::array();
    for (auto& i : s.items) {
        files.push_back({{"name", i.name},
                         {"path", PathOf(i.record)},
                         {"size", i.size},
                         {"depth", i.depth},
                         {"dir", i.isDirectory}});
    }
    nlohmann::json device = {{"name", s.device->name},
                             {"product", s.host.Device()->GetDeviceName()},
                             {"storage", s.storage->name},
                             {"totalBytes", s.storage->totalBytes},
                             {"freeBytes", s.storage->freeBytes}};
    if (json) {
        std::cout << nlohmann::json({{"device", device}, {"files", files}}).dump(2) << "\n";
        return 0;
    }
    std::cout << s.device->name << " (" << s.storage->name << "): " << s.storage->freeBytes
              << " bytes free of " << s.storage->totalBytes << "\n";
    for (auto& i : s.items) {
        // Two spaces per level, so an item at depth 2 is indented by four. Folders are marked by a
        // trailing backslash.
        std::string indent(static_cast<size_t>(i.depth) * 2, ' ');
        if (i.isDirectory) {
            std::cout << indent << i.name << "\\\n";
        } else {
            std::cout << indent << i.name << "  " << i.size << " bytes\n";
        }
    }
    return 0;
}

// Puts the file of this computer on C: for the plug-in to read; false when it cannot be read or written.
bool Stage(const std::string& hostFile, std::string* why) {
    std::ifstream in(hostFile, std::ios::binary);
    // The folder test is separate, since some host systems let a stream open a directory and fail
    // only on reading.
    if (!in || fs::is_directory(hostFile)) {
        *why = "cannot read " + hostFile;
        return false;
    }
    // The result is not checked, as the folder usually exists already. If it really cannot be
    // made, creating the file below fails and reports it.
    CreateDirectoryA(kStagingFolder, nullptr);
    HANDLE h =
        CreateFileA(kStagingFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = std::string("cannot write ") + kStagingFile;
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    while (ok && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = static_cast<DWORD>(in.gcount());
        DWORD put = 0;
        // The last read may bring 0 bytes, and then nothing is written. An empty host file thus
        // gives an empty staged file.
        if (got && (!WriteFile(h, buffer.data(), got, &put, nullptr) || put != got)) ok = false;
    }
    CloseHandle(h);
    if (!ok) {
        // Copy removes the staged file only after Stage has succeeded, so a failed one is removed
        // here. The handle is closed first because it shares nothing.
        DeleteFileA(kStagingFile);
        *why = std::string("cannot write ") + kStagingFile;
    }
    return ok;
}

// Only the file is required on the command line. The tags may stay empty, and an empty "to" means
// the player's root.
struct CopyArguments {
    std::string file, artist, title, album, to;
};

int Copy(const CopyArguments& a, bool json) {
    Session s;
    if (int rc = s.Open(json)) return rc;
    // The folder and the file name are settled before anything is staged, so a wrong folder costs
    // no copying.
    CPortDevIF::FileInfo* folder = s.Find(a.to, true);
    if (!folder) return Verdict(false, "the player has no folder " + a.to, json);
    // Without a title the file's own name stands in, so a copy never gets a blank name.
    std::string title =
        a.title.empty() && a.artist.empty() && a.album.empty() ? fs::path(a.file).stem().string() : a.title;
    const char* name = nullptr;
    // The plug-in composes the name from the tags. "/m/track01.mp3" without any tag is passed with
    // the title "track01"; with only an artist or album given, the title goes in empty.
    int r = s.host.Device()->MakeFileName(nullptr, title.c_str(), a.album.c_str(), a.artist.c_str(), &name);
    if (r != CPortDevIF::PDR_OK || !name) return PluginFailure("making the file name", r, json);
    // Takes its own copy at once, since the pointer belongs to the plug-in.
    std::string target = name;
    std::string why;
    if (!Stage(a.file, &why)) return Verdict(false, why, json);
    // Starting at -1 lets even 0 percent draw the bar once. It also tells afterwards whether a bar
    // was drawn and needs its line ended.
    int shown = -1;
    r = s.host.CopyToDevice(folder, kStagingFile, target.c_str(), [&](int percent) {
        if (json || percent == shown) return;
        shown = percent;
        // Scales 0 to 100 percent to 40 columns: 50 gives 20 marks and 99 gives 39, so the bar is
        // full only at 100. The \r draws each state over the last.
        int filled = percent * 40 / 100;
        std::cout << "\r[" << std::string(static_cast<size_t>(filled), '#')
                  << std::string(static_cast<size_t>(40 - filled), ' ') << "] " << percent << "%"
                  << std::flush;
    });
    if (!json && shown >= 0) std::cout << "\n";
    // Comes before the result is checked, so the staged file goes away after a failed copy too.
    DeleteFileA(kStagingFile);
    if (r != CPortDevIF::PDR_OK) return PluginFailure("copying " + a.file, r, json);
    std::string to = a.to;
    for (char& c : to) c = c == '/' ? '\\' : c;
    while (!to.empty() && to.back() == '\\') to.pop_back();
    // The reported path uses the folder as it was typed, with its slashes turned: "rock/live/"
    // gives "rock\live\" and the file name.
    std::string path = to.empty() ? target : to + "\\" + target;
    return Verdict(true, a.file + " -> " + s.storage->name + "\\" + path, json,
                   {{"name", target}, {"path", path}, {"size", fs::file_size(a.file)}});
}

int Delete(const std::string& name, bool json) {
    Session s;
    if (int rc = s.Open(json)) return rc;
    // Files and folders are both accepted here, unlike in Copy and MakeFolder, which look for a
    // folder only.
    CPortDevIF::FileInfo* item = s.Find(name, false);
    if (!item) return Verdict(false, "the player's music has no " + name, json);
    int r = s.host.Device()->DeleteItem(item);
    if (r != CPortDevIF::PDR_OK) return PluginFailure("deleting " + name, r, json);
    return Verdict(true, "deleted " + name, json);
}

int MakeFolder(const std::string& name, bool json) {
    Session s;
    if (int rc = s.Open(json)) return rc;
    std::string path = name;
    for (char& c : path) c = c == '/' ? '\\' : c;
    // "Rock/Live" splits into the parent "Rock" and the new name "Live"; "Rock" alone has the
    // parent "", the root. Only the last part is created, so the parent must already be in the
    // listing.
    size_t cut = path.find_last_of('\\');
    std::string parentPath = cut == std::string::npos ? "" : path.substr(0, cut);
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    CPortDevIF::FileInfo* parent = s.Find(parentPath, true);
    if (!parent) return Verdict(false, "the player has no folder " + parentPath, json);
    int r = s.host.Device()->CreateFolder(parent, last.c_str());
    if (r != CPortDevIF::PDR_OK) return PluginFailure("creating " + name, r, json);
    return Verdict(true, "created " + name, json);
}

// Finds running processes by trying ids in steps of 4 above the given one. It stops after 16
// misses in a row, so from id 100 with no hit it tries 104 to 164. Each hit restarts the count,
// and the result is in ascending order.
std::vector<std::shared_ptr<win32::Process>> ProcessesAfter(win32::System& system, DWORD id) {
    std::vector<std::shared_ptr<win32::Process>> found;
    for (DWORD next = id + 4, misses = 0; misses < 16; next += 4) {
        auto p = system.FindProcess(next);
        if (!p) {
            ++misses;
            continue;
        }
        misses = 0;
        found.push_back(p);
    }
    return found;
}

// Carries the arguments to the worker thread and its result back. Format reads the result only
// once it has seen the thread end.
struct FormatJob {
    CPortDevIF2* device = nullptr;
    CPortDevIF2::DeviceInfo2* record = nullptr;
    int result = -1;
};

// FormatDevice gets a thread of its own so that Format stays free to serve the formatter's windows
// meanwhile.
DWORD WINAPI FormatThread(LPVOID parameter) {
    auto* job = static_cast<FormatJob*>(parameter);
    job->result = job->device->FormatDevice(job->record);
    return 0;
}

int Format(machine::Machine& m, bool json) {
    Session s;
    if (int rc = s.Open(json)) return rc;
    ui::Desktop desktop(m.System());
    DWORD before = GetCurrentProcessId();
    // Moves the mark past processes that already run above this one, so that only those started
    // later are taken for the formatter. The ids ascend, so the last one assigned is the highest.
    for (auto& p : ProcessesAfter(m.System(), before)) before = p->Id();
    FormatJob job{s.host.Device(), s.device};
    HANDLE worker = CreateThread(nullptr, 0, FormatThread, &job, 0, nullptr);
    nlohmann::json windows = nlohmann::json::array();
    // The formatter runs unattended: once it only waits for its user its windows are shown and closed, and
    // a box it asks gets the answer OK.
    for (int round = 0; round < 64 && WaitForSingleObject(worker, 10) == WAIT_TIMEOUT; ++round) {
        for (auto& p : ProcessesAfter(m.System(), before)) {
            // A process that is not yet waiting for its user is left alone and looked at again in
            // the next round.
            if (!desktop.WaitForUser(p->Id(), sim::Seconds(30))) continue;
            // Message boxes are answered first, because a modal box keeps its owner window from
            // being used until it is gone.
            for (HWND box : desktop.MessageBoxes(p->Id())) desktop.Answer(box, IDOK);
            for (HWND w : desktop.Windows(p->Id())) {
                if (desktop.IsMessageBox(w)) continue;
                // Described before it is closed, since a closed window has nothing left to
                // describe.
                windows.push_back(desktop.Describe(w));
                if (!json) std::cout << desktop.Describe(w) << "\n";
                desktop.Close(w);
            }
        }
    }
    // The loop also ends when its 64 rounds are used up, so the thread's end is tested once more
    // before the result is read.
    bool ended = WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
    CloseHandle(worker);
    if (!ended) return Verdict(false, "the formatter did not end", json, {{"windows", windows}});
    if (job.result != CPortDevIF::PDR_OK) return PluginFailure("formatting the player", job.result, json);
    return Verdict(true, std::string("the formatter ran on ") + s.storage->name, json,
                   {{"windows", windows}});
}

// Boots the machine, runs the work in a new process there, shuts down and ends the program. The
// work receives the machine because Format needs its process system; the other commands ignore it.
template <class F>
[[noreturn]] void RunInJukebox(const std::string& machineDir, bool json, F&& work) {
    int rc = 1;
    std::string error;
    if (machineDir.empty()) {
        rc = Verdict(false, "no machine given (use -m DIR)", json);
    } else if (!fs::exists(fs::path(machineDir) / "machine.json")) {
        rc = Verdict(false, "no machine in " + machineDir, json);
    } else if (auto m = machine::Machine::Boot(machineDir, &error)) {
        rc = m->CallInNewProcess("Jukebox.exe", [&] { return work(*m); });
        // The shutdown writes back what the drives still cache; its failure is the command's.
        if (!m->Shutdown(&error)) rc = Verdict(false, error, json);
    } else {
        rc = Verdict(false, error, json);
    }
    std::cout.flush();
    std::fflush(stdout);
    std::exit(rc);
}

}  // namespace

void AddMusicCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    auto* music = app.add_subcommand("music", "The player's music as the jukebox sees it (with -m DIR)");
    music->require_subcommand(1);
    // Shared with the callbacks, as the options write into these objects long after this function
    // has returned. delete and mkdir can share one name because only one subcommand runs before
    // the program exits.
    auto a = std::make_shared<CopyArguments>();
    auto name = std::make_shared<std::string>();
    // Addresses are kept so that the callbacks see the values parsed later; both variables must
    // live until then.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;

    auto* list = music->add_subcommand("list", "The player, its free space and its folders and MP3 files");
    list->callback([=] { RunInJukebox(*dir, *asJson, [&](machine::Machine&) { return List(*asJson); }); });

    auto* copy = music->add_subcommand("copy", "Copy a music file of this computer to the player");
    copy->add_option("FILE", a->file, "The file to copy")->required();
    copy->add_option("--artist", a->artist, "Artist of the track");
    copy->add_option("--title", a->title, "Title of the track (default: the file's name)");
    copy->add_option("--album", a->album, "Album of the track");
    copy->add_option("--to", a->to, "Folder on the player (default: the root)");
    copy->callback(
        [=] { RunInJukebox(*dir, *asJson, [&](machine::Machine&) { return Copy(*a, *asJson); }); });

    auto* del =
        music->add_subcommand("delete", "Delete a file or folder (with what it holds) from the player");
    del->add_option("NAME", *name, "Its path on the player, e.g. Rock\\song.mp3")->required();
    del->callback(
        [=] { RunInJukebox(*dir, *asJson, [&](machine::Machine&) { return Delete(*name, *asJson); }); });

    auto* mkdir = music->add_subcommand("mkdir", "Create a folder on the player");
    mkdir->add_option("NAME", *name, "Its path on the player, e.g. Rock\\Live")->required();
    mkdir->callback(
        [=] { RunInJukebox(*dir, *asJson, [&](machine::Machine&) { return MakeFolder(*name, *asJson); }); });

    auto* format = music->add_subcommand("format", "Start the player's formatter and wait for it");
    format->callback(
        [=] { RunInJukebox(*dir, *asJson, [&](machine::Machine& m) { return Format(m, *asJson); }); });
}

}  // namespace cli
