// The simulated player as a USB device: its flash, the firmware it boots into, and the personalities it
// shows the host.
//
//   boot ROM         recovery mode (PLAY held, or nothing bootable): takes the recovery download
//   DCC loader       vendor protocol before the DCC runs: takes the DCC download
//   DCC              vendor protocol with the DCC running (interface subclass 1)
//   mass storage     a bulk-only disk on interface 0 and the DCC on vendor interface 1
//   DCC from memory  what a recovery download starts: the DCC alone, until the next power-on
//
// Power: plugging in powers the player up and it boots from its flash; unplugging, or a power cut the flash
// declares, powers it down (a cut drops it off the bus at once). All state that does not live in the
// flash is in the firmware state below and is rebuilt at power-on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BulkOnlyTransport.h"
#include "DccEngine.h"
#include "DownloadReceiver.h"
#include "NandFlash.h"
#include "PlayerSettings.h"
#include "ScsiTarget.h"
#include "SmartMediaDisk.h"
#include "SystemArea.h"
#include "UsbDeviceModel.h"

namespace player {

enum class Firmware { Off, BootRom, DccLoader, Dcc, MassStorage, DccFromMemory };
const char* ToString(Firmware firmware);

// Endpoints. The vendor interface always uses 0x01 and 0x82; the disk of the mass-storage firmware its own.
inline constexpr uint8_t kVendorOutEndpoint = 0x01;
inline constexpr uint8_t kVendorInEndpoint = 0x82;
inline constexpr uint8_t kStorageOutEndpoint = 0x03;
inline constexpr uint8_t kStorageInEndpoint = 0x84;

inline constexpr uint16_t kBootRomBcdDevice = 0x0000;
inline constexpr uint16_t kDccFromMemoryBcdDevice = 0x0001;
inline constexpr uint8_t kVendorInterfaceClass = 0xFF;
inline constexpr uint8_t kDccRunningSubClass = 1;
// The vendor request that switches a mass-storage player to the vendor protocol.
inline constexpr uint8_t kSwitchToVendorRequest = 0;

class Player final : public usb::DeviceModel {
  public:
    // A player with a flash made from the settings: the image file when one is named and present, else a
    // factory-fresh flash. Null with the reason in *error.
    static std::shared_ptr<Player> Create(const PlayerSettings& settings, std::string* error = nullptr);
    // A player around a flash the caller made; its size code must match the settings'.
    static std::shared_ptr<Player> Create(const PlayerSettings& settings, std::unique_ptr<NandFlash> flash,
                                          std::string* error = nullptr);
    ~Player() override;

    // ---- usb::DeviceModel
    usb::DescriptorTables Descriptors() override;
    void Attached(usb::DevicePort port) override;
    void Detached() override;
    void BusReset() override;
    void ConfigurationSet(uint8_t value) override;
    void HaltCleared(uint8_t endpoint) override;
    usb::ControlReply Control(const usb::SetupPacket& setup, std::span<const uint8_t> data) override;
    usb::OutResult BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    void InRequested(uint8_t endpoint, uint32_t length) override;

    // ---- observation
    Firmware Running() const { return state_.firmware; }
    bool Powered() const { return state_.firmware != Firmware::Off; }
    uint32_t PowerOnCount() const { return powerOns_; }
    const PlayerSettings& Settings() const { return settings_; }
    NandFlash& Flash() { return *flash_; }
    const NandFlash& Flash() const { return *flash_; }
    const BootAreaCheck& LastBoot() const { return state_.boot; }
    const DccEngine& Dcc() const { return dcc_; }
    const DownloadReceiver& Download() const { return download_; }
    const SmartMediaDisk& Disk() const { return disk_; }
    const ScsiTarget& Scsi() const { return scsi_; }
    const BulkOnlyTransport& BulkOnly() const { return bulkOnly_; }
    // The card slot: insert or remove the card while plugged.
    MemoryCard& Card() { return card_; }

    // ---- settings that change while plugged; PLAY and the personality take effect at the next power-on
    void SetBatteryLevel(uint32_t percent);
    void SetPlayHeld(bool held) { settings_.playHeld = held; }
    void SetPersonality(Personality personality) { settings_.personality = personality; }
    // Writes the flash to the settings' image file (nothing to do when none is named).
    bool SaveFlashImage(std::string* error = nullptr) const;

  private:
    Player(const PlayerSettings& settings, std::unique_ptr<NandFlash> flash);

    // Everything the firmware holds outside the flash; reset at every power-on and firmware start.
    struct State {
        Firmware firmware = Firmware::Off;
        BootAreaCheck boot;
        uint8_t configuration = 0;
        Ticks busyUntil = 0;            // the firmware answers nothing before this time
        uint32_t inWanted[2] = {0, 0};  // length of the host's latest IN request, vendor and disk
        uint64_t settleTimer = 0;
        uint64_t abandonTimer = 0;
        uint64_t handOverTimer = 0;
        Firmware pending = Firmware::Off;  // what starts when the settle timer fires
    };

    void PowerOn();
    void PowerOff();
    void OnPowerCut();
    void StartFirmware(Firmware firmware);
    void Restart(Firmware next);  // drop off the bus and come back running `next`
    void ArmSettle(Firmware next);
    void ArmAbandon();
    void HoldDiskForVendor();
    void CancelTimers();

    usb::OutResult DownloadOut(std::span<const uint8_t> data);
    usb::OutResult DccOut(std::span<const uint8_t> data);
    usb::OutResult StorageOut(std::span<const uint8_t> data);
    void PumpVendor();
    void PumpStorage();
    void ApplyHalts();
    sim::VTime Delay();
    void AddBusy(Ticks ticks);
    bool HasDcc() const;
    bool HasDisk() const { return state_.firmware == Firmware::MassStorage; }
    DccConfig MakeDccConfig() const;

    PlayerSettings settings_;
    std::unique_ptr<NandFlash> flash_;
    MemoryCard card_;
    DccEngine dcc_;
    DownloadReceiver download_;
    SmartMediaDisk disk_;
    ScsiTarget scsi_;
    BulkOnlyTransport bulkOnly_;
    State state_;

    usb::DevicePort port_;
    // Plug sessions begun (a plug's first enumeration) and not yet ended by Detached; the bus reports a
    // detach after a new plug may already have begun.
    int sessions_ = 0;
    bool reenumerating_ = false;
    uint32_t powerOns_ = 0;
};

}  // namespace player
