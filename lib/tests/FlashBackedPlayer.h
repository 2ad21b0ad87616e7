// A player behind the driver's device file whose commands reach a real NAND model: each bulk write goes to
// the player's DCC command engine, each bulk read takes what the engine has to send. The drivers' I/O
// controls are answered as the scripted player does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DccEngine.h"
#include "MediaOperations.h"
#include "NandFlash.h"
#include "ScriptedPlayer.h"

namespace kvmp3::testing {

class FlashBackedPlayer : public ScriptedPlayer {
  public:
    FlashBackedPlayer(std::unique_ptr<player::NandFlash> flash, const player::DccConfig& config)
        : flash_(std::move(flash)), engine_(*flash_, config) {}

    player::NandFlash& Flash() { return *flash_; }
    player::DccEngine& Engine() { return engine_; }

    // Every command packet in order (data phases are not packets).
    std::vector<Bytes> packets;
    // Called for each packet before the engine sees it, on the library's thread.
    std::function<void(const Bytes&)> onPacket;
    // A packet for which this answers true fails its transfer and never reaches the engine.
    std::function<bool(const Bytes&)> failPacket;

    BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        Bytes transfer(bytes, bytes + length);
        if (!engine_.InDataPhase()) {
            packets.push_back(transfer);
            if (onPacket) onPacket(transfer);
            if (failPacket && failPacket(transfer)) {
                Complete(nullptr, {}, ERROR_GEN_FAILURE, 0, overlapped, routine, 0);
                return TRUE;
            }
        }
        const player::DccOutcome outcome = engine_.Out(transfer);
        const DWORD error = outcome == player::DccOutcome::PowerLost ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
        Complete(nullptr, {}, error, length, overlapped, routine, engine_.TakeBusyTime());
        return TRUE;
    }

    BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        Bytes data = engine_.TakeIn(length);
        if (data.empty()) {
            // Nothing to send: the device NAKs until the host gives up.
            waiting_.push_back({sim::CurrentThread(), overlapped, routine});
            return TRUE;
        }
        const auto transferred = static_cast<DWORD>(data.size());
        Complete(buffer, std::move(data), ERROR_SUCCESS, transferred, overlapped, routine,
                 engine_.TakeBusyTime());
        return TRUE;
    }

    BOOL Cancel() override {
        for (const Waiting& w : waiting_) {
            auto routine = w.routine;
            auto* overlapped = w.overlapped;
            sim::CurrentScheduler()->QueueUserApc(
                w.thread, [routine, overlapped] { routine(ERROR_OPERATION_ABORTED, 0, overlapped); });
        }
        waiting_.clear();
        return TRUE;
    }

    // Erase packets sent so far: the block numbers in order.
    std::vector<std::uint32_t> ErasedBlocks() const {
        std::vector<std::uint32_t> blocks;
        const std::uint32_t blockBytes = flash_->Geometry().pagesPerBlock * 512;
        for (const Bytes& p : packets) {
            if (p.size() == 15 && p[0] == 0x04 && p[1] == 0x01) {
                const std::uint32_t address =
                    p[3] | p[4] << 8 | p[5] << 16 | static_cast<std::uint32_t>(p[6]) << 24;
                blocks.push_back(address / blockBytes);
            }
        }
        return blocks;
    }
    std::size_t CountPackets(std::uint8_t command, std::uint8_t commandClass = 0x01) const {
        std::size_t n = 0;
        for (const Bytes& p : packets) n += p.size() >= 3 && p[0] == command && p[1] == commandClass;
        return n;
    }

  private:
    struct Waiting {
        sim::SimThread* thread;
        OVERLAPPED* overlapped;
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
    };

    // Completes a transfer as the I/O manager would: data in place once the device's busy time has passed,
    // then the routine as a user APC on the thread that issued it.
    void Complete(void* buffer, Bytes data, DWORD error, DWORD transferred, OVERLAPPED* overlapped,
                  LPOVERLAPPED_COMPLETION_ROUTINE routine, player::Ticks busy) {
        sim::SimThread* thread = sim::CurrentThread();
        auto finish = [buffer, data = std::move(data), error, transferred, overlapped, routine, thread] {
            if (buffer && !data.empty()) std::memcpy(buffer, data.data(), data.size());
            sim::CurrentScheduler()->QueueUserApc(thread, [routine, error, transferred, overlapped] {
                routine(error, transferred, overlapped);
            });
        };
        if (busy <= 0) {
            finish();
        } else {
            sim::CurrentScheduler()->SetKernelTimer(sim::CurrentScheduler()->Now() + busy, std::move(finish));
        }
    }

    std::unique_ptr<player::NandFlash> flash_;
    player::DccEngine engine_;
    std::vector<Waiting> waiting_;
};

// A booted user-mode layer whose device namespace holds flash-backed players.
class FlashBench {
  public:
    FlashBench() {
        system_.system.AddDeviceNamespace([this](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                                 DWORD* error) -> std::shared_ptr<win32::FileObject> {
            std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
            auto it = devices_.find(win32::ToLower(bare));
            if (it == devices_.end()) {
                *error = ERROR_FILE_NOT_FOUND;
                return nullptr;
            }
            return it->second;
        });
    }
    FlashBench(const FlashBench&) = delete;
    FlashBench& operator=(const FlashBench&) = delete;

    // A factory-fresh flash of the size code with the given faults, as "VOLA440r0" (the NT name).
    std::shared_ptr<FlashBackedPlayer> Plug(const player::NandConfig& nand, const player::DccConfig& dcc = {},
                                            const std::string& name = "VOLA440r0") {
        std::string error;
        auto flash = player::NandFlash::Create(nand, &error);
        if (!flash) return nullptr;
        auto device = std::make_shared<FlashBackedPlayer>(std::move(flash), dcc);
        devices_[win32::ToLower(name)] = device;
        return device;
    }
    void Unplug(const std::string& name = "VOLA440r0") { devices_.erase(win32::ToLower(name)); }

    win32::testing::TestSystem& System() { return system_; }
    LibraryState& State() { return *CurrentLibraryState(); }

  private:
    win32::testing::TestSystem system_;
    std::map<std::string, std::shared_ptr<FlashBackedPlayer>> devices_;
};

// A test on one flash-backed player: its flash, the installation's reserve and the library's calls.
class FlashMediaTest : public ::testing::Test {
  public:
    std::shared_ptr<FlashBackedPlayer> Plug(std::uint32_t sizeCode, const player::NandFaultPlan& faults = {},
                                            std::uint8_t maker = player::kMakerSamsung) {
        player::NandConfig nand;
        nand.sizeCode = sizeCode;
        nand.faults = faults;
        nand.maker = maker;
        device = bench->Plug(nand);
        EXPECT_TRUE(device);
        return device;
    }
    // A blocking open in normal mode, as the formatter's worker makes it.
    void Open() { ASSERT_TRUE(KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)); }
    // Opens, reads the size and scans; the packets of the open and the size query are forgotten.
    PROGRAM_MEDIA_STATUS OpenAndScan(const _BinaryFilesInformation* files = nullptr) {
        Open();
        DWORD failed = 1;
        EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(failed, 0u);
        device->packets.clear();
        return KvMp3BuildBlockStatus(sizeCodes, 0, 1, const_cast<_BinaryFilesInformation*>(files), nullptr);
    }

    void SetReserve(DWORD kiloBytes) { SetParamsValue(REG_DWORD, &kiloBytes, sizeof kiloBytes); }
    void SetParamsValue(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallParamsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExA(key, kTotalKiloBytesReservedValue, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    MediaState& Media() { return bench->State().mediaStates[0]; }
    std::vector<std::uint8_t> StatusTable() {
        auto blocks = Media().Blocks();
        return {blocks.begin(), blocks.end()};
    }
    std::uint32_t PagesPerBlock() { return device->Flash().Geometry().pagesPerBlock; }
    // The stored page (512 data + 16 spare bytes) as the flash holds it.
    Bytes Stored(std::uint32_t block, std::uint32_t page) {
        Bytes bytes(kStoredPageSize);
        EXPECT_TRUE(device->Flash().Peek(device->Flash().RowOf(block, page), 0, bytes));
        return bytes;
    }
    // Writes spare bytes of a page directly into the flash, as an earlier owner of the media left them.
    void ProgramSpare(std::uint32_t block, std::uint32_t page, std::size_t offset, Bytes bytes) {
        ASSERT_TRUE(device->Flash()
                        .ProgramPage(device->Flash().RowOf(block, page),
                                     static_cast<std::uint32_t>(kPageDataSize + offset), bytes)
                        .Ok());
    }
    // A block of the player's system area: zero status flags and the "KV" marker in page 0, the file's
    // name mark in page 1.
    void MarkSystemBlock(std::uint32_t block, std::uint8_t tag = 'P') {
        ProgramSpare(block, 0, 4, {0x00, 0x00, 'K', 'V'});
        ProgramSpare(block, 1, 4, {0x00, 0x00, 'M', tag});
    }
    bool AllBytes(const Bytes& bytes, std::uint8_t value) {
        return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
    }
    bool BlockIs(std::uint32_t block, std::uint8_t value) {
        for (std::uint32_t page = 0; page < PagesPerBlock(); ++page)
            if (!AllBytes(Stored(block, page), value)) return false;
        return true;
    }

    // A new machine for the next case of a table: a fresh process, library state and registry.
    void Reboot() {
        device.reset();
        bench.reset();
        bench = std::make_unique<FlashBench>();
        sizeCodes[0] = kSizeCodeNoMedia;
    }

    std::unique_ptr<FlashBench> bench = std::make_unique<FlashBench>();
    std::shared_ptr<FlashBackedPlayer> device;
    DWORD sizeCodes[1] = {kSizeCodeNoMedia};
};

}  // namespace kvmp3::testing
