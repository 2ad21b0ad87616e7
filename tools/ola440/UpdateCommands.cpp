#include "UpdateCommands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "CommandSupport.h"
#include "InstallParams.h"
#include "KvMp3.h"
#include "Machine.h"

namespace cli {

namespace {

// The mass-storage updater's messages, by the codes of its error table.
const char* UpdateErrorText(int code, bool quickChecked) {
    switch (code) {
        case -1:
            return "Could not find DSP file";
        case -2:
            return "Could not allocate memory";
        case -3:
            return kNoCommunicationText;
        case -5:
            return "Battery is low, replace it before formatting.";
        case -6:
            return quickChecked ? "Quick download failed, uncheck the quick download option."
                                : "The media is too damaged to be formatted.";
        case -7:
            return "Format failed";
        case -10:
            return "This application works with only one device.";
        case -13:
            return "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up "
                   "all the "
                   "files you want to keep.";
        case -14:
            return "Size of the system files exceed system area. Please contact the vendor.";
        case -15:
            return "Unable to read the current firmware version.";
    }
    return "";
}

constexpr char kNotBootMediaQuestion[] =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";

std::string WithStatus(const std::string& text, DWORD status) {
    return text + " (status " + std::to_string(status) + ")";
}

// One version pair as the updaters write it.
std::string VersionText(const WORD pair[2]) {
    if (pair[0] == 0 && pair[1] == 0) return "No version available";
    if (pair[0] > 999 || pair[1] > 999) return "Invalid version";
    char text[16];
    std::snprintf(text, sizeof text, "%3d.%3.3d", pair[0], pair[1]);
    return text;
}

// A firmware file's contents in pages of their own, given back when the update ends.
struct FileBuffers {
    std::array<BYTE*, kMaxBinaryFiles> files{};
    std::array<DWORD, kMaxBinaryFiles> sizes{};
    std::array<BYTE*, kMaxBinaryFiles> companions{};
    std::array<DWORD, kMaxBinaryFiles> companionSizes{};

    FileBuffers() = default;
    FileBuffers(const FileBuffers&) = delete;
    FileBuffers& operator=(const FileBuffers&) = delete;
    ~FileBuffers() {
        for (BYTE* p : files)
            if (p) VirtualFree(p, 0, MEM_RELEASE);
        for (BYTE* p : companions)
            if (p) VirtualFree(p, 0, MEM_RELEASE);
    }
};

// Reads a whole file into fresh pages: 0, -1 when it cannot be opened or read, -2 without memory.
int ReadFirmwareFile(const std::string& path, BYTE** buffer, DWORD* size) {
    *buffer = nullptr;
    *size = 0;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD length = GetFileSize(h, nullptr);
    if (length == INVALID_FILE_SIZE) {
        CloseHandle(h);
        return -1;
    }
    // An empty file still gets a page, so that a read file never has a null buffer.
    auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, length ? length : 1, MEM_COMMIT, PAGE_READWRITE));
    if (!pages) {
        CloseHandle(h);
        return -2;
    }
    DWORD done = 0;
    while (done < length) {
        DWORD n = 0;
        if (!ReadFile(h, pages + done, length - done, &n, nullptr) || n == 0) {
            CloseHandle(h);
            VirtualFree(pages, 0, MEM_RELEASE);
            return -1;
        }
        done += n;
    }
    CloseHandle(h);
    *buffer = pages;
    *size = length;
    return 0;
}

// What the updater's window holds once it is set up.
struct UpdaterWindow {
    char installFolder[kInstallFolderLength] = {};
    _BinaryFilesInformation files{};
    DWORD chipId = 0;
    DWORD sizeCodes[2] = {36, 36};
    bool versionsEqual = false;
};

std::string FilePath(const UpdaterWindow& w, int index) {
    char path[MAX_PATH];
    if (!BinaryFilePath(w.installFolder, w.files, index + 1, path, sizeof path)) return {};
    return path;
}

void ClearVersionTables(_BinaryFilesInformation& f) {
    std::memset(f.CurrentVersionFirst, 0, sizeof f.CurrentVersionFirst);
    std::memset(f.CurrentVersionSecond, 0, sizeof f.CurrentVersionSecond);
    std::memset(f.UpgradeVersionFirst, 0, sizeof f.UpgradeVersionFirst);
    std::memset(f.UpgradeVersionSecond, 0, sizeof f.UpgradeVersionSecond);
}

// Reads every file of the set and has the library take the upgrade versions from them: 0, the file-read
// code, or -15 with the library's status.
int ReadUpgradeVersions(UpdaterWindow& w, DWORD* status) {
    FileBuffers buffers;
    for (DWORD k = 0; k < w.files.NumberOfBinaryFiles; ++k) {
        std::string path = FilePath(w, static_cast<int>(k));
        if (path.empty()) return -1;
        if (int code = ReadFirmwareFile(path, &buffers.files[k], &buffers.sizes[k])) return code;
    }
    *status = KvMp3GetFileVersion(buffers.files.data(), buffers.sizes.data(), &w.files);
    return *status == PROGRAM_MEDIA_OK ? 0 : -15;
}

// Opens the player without taking it over and reads the versions of its system area: 0, -3, or -15 with
// the library's status.
int ReadCurrentVersion(UpdaterWindow& w, DWORD* status) {
    if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return -3;
    DWORD descriptors[1] = {w.sizeCodes[0]};
    *status = KvMp3GetFirmwareVersion(descriptors, 0, &w.files);
    KvMp3CloseDriver();
    return *status == PROGRAM_MEDIA_OK ? 0 : -15;
}

bool VersionsEqual(const _BinaryFilesInformation& f) {
    for (DWORD k = 0; k < kMaxBinaryFiles; ++k) {
        for (int i = 0; i < 2; ++i) {
            if (f.CurrentVersionFirst[k][i] != f.UpgradeVersionFirst[k][i]) return false;
            if (f.CurrentVersionSecond[k][i] != f.UpgradeVersionSecond[k][i]) return false;
        }
    }
    return true;
}

// "DefaultQuickUpdate": a missing key or value counts as checked.
bool DefaultQuickUpdate() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return true;
    DWORD value = 1, size = sizeof value, type = 0;
    LONG rc = RegQueryValueExA(key, kDefaultQuickUpdateValue, nullptr, &type,
                               reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return rc != ERROR_SUCCESS || value != 0;
}

// What the set-up found that ends the command before anything is asked of the player's media.
struct SetUpResult {
    int code = 0;  // 0 when the window could go on
    DWORD status = 0;
    int upgradeCode = 0;
    DWORD upgradeStatus = 0;
    int currentCode = 0;
    DWORD currentStatus = 0;
};

// The window set-up: find the one player, its chip's file set, and both version tables.
SetUpResult SetUpWindow(UpdaterWindow& w) {
    SetUpResult r;
    ReadInstallFolder(w.installFolder, sizeof w.installFolder);
    ClearVersionTables(w.files);
    bool opened = KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL);
    if (opened) {
        DWORD failed = 0, version = 0;
        bool sized = KvMp3GetFlashSizes(w.sizeCodes, &failed) == ACCESS_DEVICE_OK && !failed;
        w.chipId = KvMp3GetChipId(1);
        ReadBinaryFilesInformation(w.chipId, &w.files);
        if (!sized) {
            r.code = -3;
        } else if (!KvMp3GetDeviceVersion(&version)) {
            r.code = -15;
        }
        KvMp3CloseDriver();
    } else {
        r.code = -3;
    }
    int players = 0;
    for (int n = 0; n < 100; ++n) {
        if (KvMp3OpenDriverNoBlock(static_cast<char>(n), DEVICE_STATUS_NORMAL)) {
            ++players;
            KvMp3CloseDriver();
        }
    }
    if (r.code == 0 && players > 1) r.code = -10;
    if (!opened) ReadBinaryFilesInformation(w.chipId, &w.files);
    if (r.code != 0) return r;
    r.upgradeCode = ReadUpgradeVersions(w, &r.upgradeStatus);
    if (r.upgradeCode == -1 || r.upgradeCode == -2) return r;
    r.currentCode = ReadCurrentVersion(w, &r.currentStatus);
    w.versionsEqual = VersionsEqual(w.files);
    return r;
}

int PlayerEntry(const _BinaryFilesInformation& f) {
    int entry = f.PlayerFileNumber - 1;
    return entry >= 0 && entry < static_cast<int>(kMaxBinaryFiles) ? entry : 0;
}

void Warn(const std::string& text, bool json) {
    if (!json) std::cerr << "ola440: warning: " << text << "\n";
}

}  // namespace

int Update(machine::Machine& m, int mode, bool json) {
    return RunProgram(m, kUpdaterProgram, json, [&]() -> int {
        auto w = std::make_unique<UpdaterWindow>();
        SetUpResult setUp = SetUpWindow(*w);
        if (setUp.code) return Verdict(false, UpdateErrorText(setUp.code, true), json);
        if (setUp.upgradeCode == -1 || setUp.upgradeCode == -2) {
            return Verdict(false, UpdateErrorText(setUp.upgradeCode, true), json);
        }
        // The window shows these and goes on; the worker's library calls report the same input again.
        if (setUp.upgradeCode) Warn(WithStatus(UpdateErrorText(-15, true), setUp.upgradeStatus), json);
        if (setUp.currentCode) {
            Warn(setUp.currentCode == -15 ? WithStatus(UpdateErrorText(-15, true), setUp.currentStatus)
                                          : UpdateErrorText(setUp.currentCode, true),
                 json);
        }
        const int entry = PlayerEntry(w->files);
        nlohmann::json extra;
        extra["previousVersion"] = VersionText(w->files.CurrentVersionSecond[entry]);
        extra["upgradeVersion"] = VersionText(w->files.UpgradeVersionSecond[entry]);
        if (!json) {
            std::cout << "Current firmware version: " << extra["previousVersion"].get<std::string>() << "\n"
                      << "Upgrade firmware version: " << extra["upgradeVersion"].get<std::string>() << "\n";
        }
        bool quick = mode == kUpdateQuick || (mode == kUpdateDefault && DefaultQuickUpdate());
        if (mode == kUpdateFull) {
            if (json)
                extra["warning"] = UpdateErrorText(-13, false);
            else
                std::cout << UpdateErrorText(-13, false) << "\n";
        }
        extra["quick"] = quick;

        MonitorThread monitor(json);
        const HANDLE ack = monitor.Tick();
        FileBuffers buffers;
        auto finish = [&](bool ok, const std::string& text, bool clearPhase = true) {
            if (!ok && clearPhase) KvMp3SetPhase(0, 0, ack);
            monitor.Stop();
            // A quick download cannot rebuild a system area a cut left half-written; a full one can.
            if (!ok) NoteIfPlayerDropped(m, "update", "update --full", extra);
            return Verdict(ok, text, json, extra);
        };

        // The worker.
        ResetEvent(ack);
        KvMp3SetPhase(0, 0, ack);
        KvMp3SetPhase(1, 0, ack);
        for (DWORD k = 0; k < w->files.NumberOfBinaryFiles; ++k) {
            std::string path = FilePath(*w, static_cast<int>(k));
            int code = path.empty() ? -1 : ReadFirmwareFile(path, &buffers.files[k], &buffers.sizes[k]);
            // The mass-storage updater leaves the progress display as it is after a file it could not read.
            if (code) return finish(false, UpdateErrorText(code, quick), false);
            ReadFirmwareFile(path + ".ppd", &buffers.companions[k], &buffers.companionSizes[k]);
        }
        if (!KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) return finish(false, UpdateErrorText(-3, quick));
        DWORD lowBattery = 0;
        if (KvMp3GetPowerStatus(&lowBattery) != ACCESS_DEVICE_OK) {
            KvMp3CloseDriver();
            return finish(false, UpdateErrorText(-3, quick));
        }
        if (lowBattery) {
            KvMp3CloseDriver();
            return finish(false, UpdateErrorText(-5, quick));
        }
        auto failurePath = [&](PROGRAM_MEDIA_STATUS s) {
            KvMp3FreeMemoryDevice(0);
            KvMp3CloseDriver();
            int code = s == PROGRAM_MEDIA_WRITE_FAILED ? -6 : s == PROGRAM_MEDIA_NO_ROOM ? -14 : -7;
            extra["status"] = s;
            return finish(false, UpdateErrorText(code, quick));
        };
        PROGRAM_MEDIA_STATUS s = KvMp3BuildBlockStatus(w->sizeCodes, 0, 1, &w->files, ack);
        if (s != PROGRAM_MEDIA_OK) return failurePath(s);
        bool notBootMedia = false;
        if (quick) {
            s = KvMp3ProgramGolxMedia(w->sizeCodes, 0, buffers.files.data(), buffers.sizes.data(),
                                      buffers.companions.data(), buffers.companionSizes.data(), &w->files,
                                      ack);
            // Nobody answers the question on a command line: the update goes on as after "No", and the
            // command says how to ask for the full download.
            if (s == PROGRAM_MEDIA_NOT_SYSTEM_MEDIA)
                notBootMedia = true;
            else if (s != PROGRAM_MEDIA_OK)
                return failurePath(s);
        } else {
            s = KvMp3FatFormatEx(w->sizeCodes, 0, 1, buffers.files.data(), buffers.sizes.data(),
                                 buffers.companions.data(), buffers.companionSizes.data(), &w->files, ack);
            if (s != PROGRAM_MEDIA_OK) return failurePath(s);
            s = KvMp3QuickFormatGolx(w->sizeCodes, 0, 1, &w->files, ack);
            if (s != PROGRAM_MEDIA_OK) {
                KvMp3FreeMemoryDevice(0);
                KvMp3CloseDriver();
                extra["status"] = s;
                return finish(false, s == PROGRAM_MEDIA_WRITE_FAILED
                                         ? "Quick download failed, uncheck the quick download option."
                                         : "Format failed");
            }
        }

        KvMp3SetPhase(9, 0, ack);
        KvMp3FreeMemoryDevice(0);
        KvMp3CloseDriver();
        Sleep(500);
        const std::string done = quick ? "Quick update complete." : "Full update complete.";
        auto verdictAfterClosing = [&]() {
            if (notBootMedia) {
                extra["status"] = PROGRAM_MEDIA_NOT_SYSTEM_MEDIA;
                return finish(
                    false,
                    std::string(kNotBootMediaQuestion) +
                        "\nNothing was written; run the update with --full to format the media with "
                        "the firmware files.",
                    false);
            }
            return finish(true, done, false);
        };
        if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
            Warn("the player did not answer after the update; its versions were not read again", json);
            return verdictAfterClosing();
        }
        // No driver writes the readiness word, so this wait normally runs its 30 tries (virtual seconds).
        _USER_DATA userData{};
        KvMp3GetStatus(&userData);
        for (int tries = 1; userData.spare == 0 && tries < 30; ++tries) {
            Sleep(1000);
            KvMp3GetStatus(&userData);
        }
        KvMp3CloseDriver();
        DWORD status = 0;
        if (int code = ReadCurrentVersion(*w, &status)) {
            Warn(code == -15 ? WithStatus(UpdateErrorText(-15, quick), status) : UpdateErrorText(code, quick),
                 json);
        }
        extra["currentVersion"] = VersionText(w->files.CurrentVersionSecond[entry]);
        if (!json)
            std::cout << "Current firmware version: " << extra["currentVersion"].get<std::string>() << "\n";
        KvMp3SetPhase(10, 0, ack);
        WaitForSingleObject(monitor.Complete(), INFINITE);
        ResetEvent(monitor.Complete());
        return verdictAfterClosing();
    });
}

int Versions(machine::Machine& m, bool json) {
    return RunProgram(m, kUpdaterProgram, json, [&]() -> int {
        auto w = std::make_unique<UpdaterWindow>();
        SetUpResult setUp = SetUpWindow(*w);
        if (setUp.code) return Verdict(false, UpdateErrorText(setUp.code, true), json);
        if (setUp.upgradeCode) {
            // The mass-storage updater reports a refused upgrade file with its version-read message too.
            nlohmann::json extra = nlohmann::json::object();
            if (setUp.upgradeCode == -15) extra["status"] = setUp.upgradeStatus;
            return Verdict(false, UpdateErrorText(setUp.upgradeCode, true), json, extra);
        }
        // A player without a system area has no versions to show; anything else is a failed read.
        bool noSystemArea = setUp.currentCode == -15 && setUp.currentStatus == PROGRAM_MEDIA_NOT_SYSTEM_MEDIA;
        std::string currentNote;
        if (setUp.currentCode) currentNote = UpdateErrorText(setUp.currentCode, true);

        const auto& f = w->files;
        nlohmann::json j;
        j["chipId"] = w->chipId;
        j["files"] = nlohmann::json::array();
        for (DWORD k = 0; k < f.NumberOfBinaryFiles; ++k) {
            auto words = [](const WORD second[2], const WORD first[2]) {
                return nlohmann::json::array({second[0], second[1], first[0], first[1]});
            };
            j["files"].push_back({
                {"name", f.FileName[k]},
                {"description", f.FileDescription[k]},
                {"current",
                 {{"main", VersionText(f.CurrentVersionSecond[k])},
                  {"detail", VersionText(f.CurrentVersionFirst[k])},
                  {"words", words(f.CurrentVersionSecond[k], f.CurrentVersionFirst[k])}}},
                {"upgrade",
                 {{"main", VersionText(f.UpgradeVersionSecond[k])},
                  {"detail", VersionText(f.UpgradeVersionFirst[k])},
                  {"words", words(f.UpgradeVersionSecond[k], f.UpgradeVersionFirst[k])}}},
            });
        }
        j["versionsEqual"] = w->versionsEqual;
        bool ok = setUp.currentCode == 0 || noSystemArea;
        if (!currentNote.empty()) j["message"] = currentNote;
        if (setUp.currentCode == -15) j["status"] = setUp.currentStatus;
        j["ok"] = ok;
        j.update(RunNotes());
        if (json) {
            std::cout << j.dump(2) << "\n";
            return ok ? 0 : 1;
        }
        std::cout << "Player 0, chip " << w->chipId << "\n";
        char line[160];
        for (const auto& file : j["files"]) {
            std::cout << "  " << file["description"].get<std::string>() << " ("
                      << file["name"].get<std::string>() << ")\n";
            for (const char* which : {"current", "upgrade"}) {
                std::snprintf(line, sizeof line, "    %-8s main %-20s  detail %s\n", which,
                              file[which]["main"].get<std::string>().c_str(),
                              file[which]["detail"].get<std::string>().c_str());
                std::cout << line;
            }
        }
        if (!currentNote.empty()) std::cerr << (ok ? "ola440: note: " : "ola440: ") << currentNote << "\n";
        return ok ? 0 : 1;
    });
}

int Ship(machine::Machine& m, std::string* message) {
    // The update's JSON result is read here instead of being shown.
    std::ostringstream result;
    std::streambuf* shown = std::cout.rdbuf(result.rdbuf());
    const int rc = Update(m, kUpdateFull, true);
    std::cout.rdbuf(shown);
    const nlohmann::json j = nlohmann::json::parse(result.str(), nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) *message = j["message"];
    if (j.is_object() && j.contains("advice") && j["advice"].is_string())
        *message += "\n" + j["advice"].get<std::string>();
    return rc;
}

void AddUpdateCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    auto quick = std::make_shared<bool>(false);
    auto full = std::make_shared<bool>(false);
    auto* update =
        app.add_subcommand("update", "Write the installed firmware set into player 0's system area (with -m DIR)");
    auto* quickOpt = update->add_flag("--quick", *quick, "Quick download: keep the FAT volume");
    update->add_flag("--full", *full, "Full download: format the media with the firmware files")->excludes(quickOpt);
    update->callback([=] {
        int mode = *full ? kUpdateFull : *quick ? kUpdateQuick : kUpdateDefault;
        RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return Update(m, mode, *asJson); });
    });
    auto* versions =
        app.add_subcommand("versions", "Print the current and upgrade firmware versions (with -m DIR)");
    versions->callback(
        [=] { RunWithMachine(*dir, *asJson, [&](machine::Machine& m) { return Versions(m, *asJson); }); });
}

}  // namespace cli
