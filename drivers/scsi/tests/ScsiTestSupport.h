// What the miniport's tests share: a booted machine with a vendor-protocol player, the player's disk as the
// port driver reports it, and SRBs sent to it as a class driver sends them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Kernel.h"
#include "KvUsbDrivers.h"
#include "Machine.h"
#include "NandFlash.h"
#include "Player.h"
#include "PlayerTestSupport.h"
#include "Registry.h"
#include "UsbBus.h"
#include "srb.h"
#include "winioctl.h"

namespace scsitest {

namespace fs = std::filesystem;

class Folder {
  public:
    Folder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("vola-scsi-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

struct SrbOutcome {
    NTSTATUS status = STATUS_PENDING;
    UCHAR srbStatus = 0;
    UCHAR scsiStatus = 0;
    ULONG transferred = 0;
    std::vector<UCHAR> data;
    std::vector<UCHAR> sense;
    UCHAR Key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0xFF; }
    UCHAR Asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
};

struct PlayerSetup {
    win32::OsFlavour os = win32::OsFlavour::Win98;
    uint32_t sizeCode = 4;
    uint32_t chip = 3400;
    uint32_t flashVersion = 0x102;
    std::string mediaSerial = "";
    bool bootable = true;
    nlohmann::json extra = nlohmann::json::object();
    // Runs on the machine's folder after the suite is installed and before the machine boots with players.
    std::function<void(const fs::path&)> beforeBoot;
};

struct Completion {
    PKEVENT event;
    PIO_STATUS_BLOCK iosb;
};

inline NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    *c->iosb = irp->IoStatus;
    IoFreeIrp(irp);
    KeSetEvent(c->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class Rig {
  public:
    explicit Rig(const PlayerSetup& setup = {}, int players = 1) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < players; ++i) {
            const std::string image = "player" + std::to_string(i) + ".nand";
            auto flash = playertest::MakeFlash(setup.sizeCode);
            if (setup.bootable) playertest::MakeBootable(*flash);
            std::string error;
            EXPECT_TRUE(flash->SaveImage(folder_.Path() / image, &error)) << error;
            nlohmann::json p = {
                {"chip", setup.chip},
                {"personality", "vendor"},
                {"sizeCode", setup.sizeCode},
                {"protocolVersions", {{"device", 0x101}, {"flash", setup.flashVersion}, {"card", 0x101}}},
                {"flashImage", image}};
            if (!setup.mediaSerial.empty()) p["mediaSerial"] = setup.mediaSerial;
            for (auto& [k, v] : setup.extra.items()) p[k] = v;
            list.push_back(p);
        }
        machine::MachineDescription d;
        d.os = setup.os;
        std::string error;
        EXPECT_TRUE(machine::Machine::Create(folder_.Path(), d, &error)) << error;
        if (setup.beforeBoot) setup.beforeBoot(folder_.Path());
        d.players = list;
        EXPECT_TRUE(machine::Machine::Create(folder_.Path(), d, &error, false)) << error;
        m_ = machine::Machine::Boot(folder_.Path(), &error);
        EXPECT_TRUE(m_) << error;
        if (m_) m_->Settle(sim::Seconds(3));
    }
    ~Rig() {
        if (m_) {
            std::string error;
            m_->Shutdown(&error);
        }
    }
    machine::Machine& M() { return *m_; }
    nt::Kernel& K() { return m_->Kernel(); }
    const fs::path& FolderPath() const { return folder_.Path(); }

    // Player 0 pulled out and plugged in again: a new start-up and a new scan of its flash.
    bool Replug(std::string* error) {
        m_->UnplugPlayer(0);
        const bool plugged = m_->PlugPlayer(0, error);
        m_->Settle(sim::Seconds(3));
        return plugged;
    }

    // The disk devices of the port, in the PnP manager's order.
    std::vector<nt::DeviceInfo> Disks() {
        std::vector<nt::DeviceInfo> r;
        for (const auto& d : K().Devices()) {
            if (d.present && d.deviceId.rfind("SCSI\\", 0) == 0) r.push_back(d);
        }
        return r;
    }
    PDEVICE_OBJECT Disk(size_t index = 0) {
        auto disks = Disks();
        return index < disks.size() ? disks[index].pdo : nullptr;
    }

    // One SRB to a disk as a class driver sends it; waits in virtual time.
    SrbOutcome Srb(PDEVICE_OBJECT disk, std::vector<UCHAR> cdb, ULONG length, UCHAR flags = SRB_FLAGS_DATA_IN,
                   std::vector<UCHAR> out = {}, UCHAR senseLength = 18,
                   UCHAR function = SRB_FUNCTION_EXECUTE_SCSI) {
        SrbOutcome o;
        m_->Call([&] { o = SrbHere(disk, cdb, length, flags, out, senseLength, function); });
        return o;
    }

    // The same on a thread of the machine that is already running (no thread of its own per request).
    static SrbOutcome SrbHere(PDEVICE_OBJECT disk, const std::vector<UCHAR>& cdb, ULONG length, UCHAR flags,
                              const std::vector<UCHAR>& out, UCHAR senseLength, UCHAR function,
                              ULONG timeOutSeconds = 10) {
        SrbOutcome o;
        {
            SCSI_REQUEST_BLOCK srb{};
            std::vector<UCHAR> data = out.empty() ? std::vector<UCHAR>(length, 0) : out;
            std::vector<UCHAR> sense(senseLength, 0);
            srb.Length = sizeof srb;
            srb.Function = function;
            srb.CdbLength = static_cast<UCHAR>(cdb.size());
            std::copy(cdb.begin(), cdb.end(), srb.Cdb);
            srb.SrbFlags = flags;
            srb.DataBuffer = length ? data.data() : nullptr;
            srb.DataTransferLength = length;
            srb.SenseInfoBuffer = senseLength ? sense.data() : nullptr;
            srb.SenseInfoBufferLength = senseLength;
            srb.TimeOutValue = timeOutSeconds;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            // An IRP of our own, so the wait ends when the port completes it.
            PIRP irp = IoAllocateIrp(disk->StackSize, FALSE);
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_SCSI;
            stack->Parameters.Scsi.Srb = &srb;
            Completion done{&event, &iosb};
            IoSetCompletionRoutine(irp, Completed, &done, TRUE, TRUE, TRUE);
            IoCallDriver(disk, irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            o.status = iosb.Status;
            o.srbStatus = srb.SrbStatus;
            o.scsiStatus = srb.ScsiStatus;
            o.transferred = srb.DataTransferLength;
            o.data = data;
            o.sense = sense;
        }
        return o;
    }

    // Sectors through READ(10) and WRITE(10).
    SrbOutcome Read(PDEVICE_OBJECT disk, ULONG lba, USHORT count, ULONG length = 0) {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = SCSIOP_READ;
        ScsiWriteBe32(&cdb[2], lba);
        ScsiWriteBe16(&cdb[7], count);
        return Srb(disk, cdb, length ? length : count * 512u);
    }
    SrbOutcome Write(PDEVICE_OBJECT disk, ULONG lba, const std::vector<UCHAR>& data) {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = SCSIOP_WRITE;
        ScsiWriteBe32(&cdb[2], lba);
        ScsiWriteBe16(&cdb[7], static_cast<USHORT>(data.size() / 512));
        return Srb(disk, cdb, static_cast<ULONG>(data.size()), SRB_FLAGS_DATA_OUT, data);
    }
    SrbOutcome TestUnitReady(PDEVICE_OBJECT disk) {
        return Srb(disk, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0);
    }
    // Test unit ready until the medium is mapped (the first answer reports the change).
    bool Ready(PDEVICE_OBJECT disk) {
        for (int i = 0; i < 4; ++i) {
            if (TestUnitReady(disk).srbStatus == SRB_STATUS_SUCCESS) return true;
        }
        return false;
    }
    // The miniport's argument string ("1": the internal flash alone, else a card target too), taken at the
    // next start of each adapter: every player is plugged in again.
    void SetArgumentString(const std::string& text) {
        m_->System().Registry().SetString(win32::RegistryRoot::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Services\\kvscsi\\Parameters\\Device",
                                          "DriverParameter", text);
        for (size_t i = 0; m_->Player(i); ++i) {
            m_->UnplugPlayer(i);
            std::string error;
            EXPECT_TRUE(m_->PlugPlayer(i, &error)) << error;
        }
        m_->Settle(sim::Seconds(3));
    }
    // The hand-over words (lockOut, mediaChanged) as a user program sets them through the USB driver.
    void SetHandOver(ULONG lockOut, ULONG mediaChanged) {
        m_->Call([&] {
            HANDLE h = CreateFileA("\\\\.\\VOLA440u0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            drivers::usb::_USER_DATA u{lockOut, mediaChanged, 1, 0};
            DWORD got = 0;
            EXPECT_TRUE(DeviceIoControl(h, drivers::usb::IOCTL_KV_SET_USER_DATA, &u, sizeof u, nullptr, 0,
                                        &got, nullptr));
            CloseHandle(h);
        });
    }
    // The disk whose INQUIRY names this product ("VRZ-OLA_440U0_D1"), or null.
    PDEVICE_OBJECT DiskNamed(const std::string& product) {
        for (const auto& d : Disks()) {
            auto q = Srb(d.pdo, {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36);
            if (q.srbStatus == SRB_STATUS_SUCCESS &&
                std::string(reinterpret_cast<char*>(&q.data[16]), 16) == product)
                return d.pdo;
        }
        return nullptr;
    }
    ULONG Capacity(PDEVICE_OBJECT disk) {
        auto o = Srb(disk, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        return o.srbStatus == SRB_STATUS_SUCCESS ? ScsiReadBe32(o.data.data()) + 1 : 0;
    }

  private:
    scsitest::Folder folder_;
    std::unique_ptr<machine::Machine> m_;
};

inline std::vector<UCHAR> Pattern(size_t bytes, uint32_t seed) {
    std::vector<UCHAR> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<UCHAR>(x >> 16);
    }
    return v;
}

struct PowerCutReport {
    int cuts = 0;
    int lostSectors = 0;    // sectors written before the copy that read back changed
    int badFatSectors = 0;  // the rewritten sector holding none of its versions
};

// Writes 8 blocks of data, then copies 1 MB in 64 KB writes, rewriting a sector inside the old data after
// each (as a FAT is rewritten). For every stride-th program or erase N of the copy, the power is cut at the
// N-th operation, the player plugged in again, and the old data read back.
inline PowerCutReport PowerCutSweep(uint64_t stride) {
    constexpr ULONG kPagesPerBlock = 32;
    constexpr ULONG kOldSectors = 8 * kPagesPerBlock;
    constexpr ULONG kFatSector = 5;
    constexpr ULONG kCopyAt = 40 * kPagesPerBlock;
    constexpr ULONG kChunk = 128;
    constexpr ULONG kCopySectors = 2048;
    PowerCutReport report;
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    EXPECT_TRUE(disk && rig.Ready(disk));
    if (!disk) return report;
    const auto old = Pattern(kOldSectors * 512, 90);
    for (ULONG at = 0; at < kOldSectors; at += kChunk) {
        std::vector<UCHAR> part(old.begin() + at * 512, old.begin() + (at + kChunk) * 512);
        EXPECT_EQ(rig.Write(disk, at, part).srbStatus, SRB_STATUS_SUCCESS);
    }
    std::set<std::vector<UCHAR>> fatVersions = {
        std::vector<UCHAR>(old.begin() + kFatSector * 512, old.begin() + (kFatSector + 1) * 512)};
    // The disk goes with the player when the power is cut, so it is looked up for every request.
    auto write = [&](ULONG lba, const std::vector<UCHAR>& data) {
        PDEVICE_OBJECT d = rig.Disk();
        return d && rig.Write(d, lba, data).srbStatus == SRB_STATUS_SUCCESS;
    };
    auto copy = [&]() -> bool {
        for (ULONG at = 0; at < kCopySectors; at += kChunk) {
            if (!write(kCopyAt + at, Pattern(kChunk * 512, 100 + at))) return false;
            auto fat = Pattern(512, 1000 + at);
            fatVersions.insert(fat);
            if (!write(kFatSector, fat)) return false;
        }
        return true;
    };
    player::NandFlash& flash = rig.M().Player(0)->Flash();
    for (uint64_t n = 1;; n += stride) {
        player::NandFaultPlan plan;
        plan.powerCutAt = n;
        plan.seed = n;
        EXPECT_TRUE(flash.SetFaults(plan));
        const bool finished = copy();
        EXPECT_TRUE(flash.SetFaults({}));
        if (finished) break;  // past the copy's last operation
        ++report.cuts;
        std::string error;
        EXPECT_TRUE(rig.Replug(&error)) << error;
        disk = rig.Disk();
        if (!disk || !rig.Ready(disk)) {
            ADD_FAILURE() << "no disk after cut " << n;
            return report;
        }
        for (ULONG at = 0; at < kOldSectors; at += kChunk) {
            auto back = rig.Read(disk, at, kChunk);
            if (back.srbStatus != SRB_STATUS_SUCCESS) {
                ADD_FAILURE() << "read after cut " << n << ": key " << int(back.Key()) << " asc "
                              << int(back.Asc());
                report.lostSectors += kChunk;
                continue;
            }
            for (ULONG s = 0; s < kChunk; ++s) {
                const ULONG sector = at + s;
                std::vector<UCHAR> got(back.data.begin() + s * 512, back.data.begin() + (s + 1) * 512);
                if (sector == kFatSector) {
                    report.badFatSectors += fatVersions.count(got) ? 0 : 1;
                } else if (!std::equal(got.begin(), got.end(), old.begin() + sector * 512)) {
                    ++report.lostSectors;
                }
            }
        }
    }
    return report;
}

}  // namespace scsitest
