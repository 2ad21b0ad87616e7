// What the miniport's tests share: a booted machine with a vendor-protocol player, the player's disk as the
// port driver reports it, and SRBs sent to it as a class driver sends them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Machine.h"
#include "NandFlash.h"
#include "Player.h"
#include "PlayerTestSupport.h"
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
};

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
        d.players = list;
        std::string error;
        EXPECT_TRUE(machine::Machine::Create(folder_.Path(), d, &error)) << error;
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
        m_->Call([&] {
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
            srb.TimeOutValue = 10;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            PIRP irp = IoBuildDeviceIoControlRequest(0, disk, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_SCSI;
            stack->Parameters.Scsi.Srb = &srb;
            if (IoCallDriver(disk, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            o.status = iosb.Status;
            o.srbStatus = srb.SrbStatus;
            o.scsiStatus = srb.ScsiStatus;
            o.transferred = srb.DataTransferLength;
            o.data = data;
            o.sense = sense;
        });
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

}  // namespace scsitest
