/*
 * Runs the simulated player as a USB device: enumeration boots it from flash, host traffic goes to
 * the protocol engine of the running firmware, and replies are queued back on the IN endpoints.
 * Descriptors() powers the player up and picks the firmware, then BulkOut, Control and InRequested
 * branch on state_.firmware. Flash work is not waited for; its cost is added to state_.busyUntil
 * and comes out as the delay on queued replies. A power cut can strike inside an engine call, so
 * code that goes on to use the port tests Powered() first. Changes of firmware go through a settle
 * timer and a re-enumeration that must not count as a new plug.
 */
#include "Player.h"

#include <algorithm>
#include <filesystem>

#include "UsbDescriptors.h"

namespace player {

namespace {
// How long the vendor interface must leave the flash alone before the disk shows it again.
constexpr sim::VTime kHandOverQuiet = sim::Seconds(2);
}  // namespace

namespace {

// What the firmware keeps queued ahead of the host on an IN endpoint; a longer reply is topped up as the
// host asks for it.
constexpr size_t kInWindow = 65536;
constexpr size_t kPacket = 64;

// Rounds up to whole packets, so the window limit itself never asks for a short packet, which
// would end the host's bulk transfer early. With 536 bytes of room it gives 576; 0 stays 0 and 64
// stays 64.
size_t RoundUpToPacket(size_t n) { return (n + kPacket - 1) / kPacket * kPacket; }

// Without a current scheduler the time is 0, so the busy-time arithmetic still works outside a
// running simulation.
sim::VTime Now() {
    const sim::Scheduler* s = sim::CurrentScheduler();
    return s ? s->Now() : 0;
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

const char* ToString(Firmware firmware) {
    switch (firmware) {
        case Firmware::Off:
            return "off";
        case Firmware::BootRom:
            return "boot ROM";
        case Firmware::DccLoader:
            return "DCC loader";
        case Firmware::Dcc:
            return "DCC";
        case Firmware::MassStorage:
            return "mass storage";
        case Firmware::DccFromMemory:
            return "DCC from memory";
    }
    // Reached only for a value that is none of the enumerators; the switch has no default.
    return "?";
}

std::shared_ptr<Player> Player::Create(const PlayerSettings& settings, std::string* error) {
    if (!ValidateSettings(settings, error)) return nullptr;
    std::unique_ptr<NandFlash> flash;
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as absent and
    // leads to a factory-fresh flash. A file that exists but fails to load gives null instead.
    if (!settings.flashImage.empty() && std::filesystem::exists(settings.flashImage, ec)) {
        flash = NandFlash::LoadImage(settings.flashImage, settings.flash, error);
    } else {
        flash = NandFlash::Create(settings.flash, error);
    }
    if (!flash) return nullptr;
    // An image's length decides its size code, so the overload called here still has to compare it
    // with the settings.
    return Create(settings, std::move(flash), error);
}

// Takes ownership of the flash, which is destroyed with the argument when creation is refused.
std::shared_ptr<Player> Player::Create(const PlayerSettings& settings, std::unique_ptr<NandFlash> flash,
                                       std::string* error) {
    if (!ValidateSettings(settings, error)) return nullptr;
    if (!flash) {
        SetError(error, "the player has no flash");
        return nullptr;
    }
    const FlashGeometry& g = flash->Geometry();
    if (g.sizeCode != settings.flash.sizeCode) {
        SetError(error, "the flash holds size code " + std::to_string(g.sizeCode) + " (" +
                            std::to_string(g.sizeMegabytes) + " MB) but the player is set to size code " +
                            std::to_string(settings.flash.sizeCode));
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Player>(new Player(settings, std::move(flash)));
}

// The initialisers depend on the declaration order in the class: MakeDccConfig() reads settings_,
// and dcc_ and disk_ are given *flash_, so both members must stay declared ahead of them. The
// download kind chosen here is replaced at each firmware start.
Player::Player(const PlayerSettings& settings, std::unique_ptr<NandFlash> flash)
    : settings_(settings),
      flash_(std::move(flash)),
      card_(settings.card),
      dcc_(*flash_, MakeDccConfig()),
      download_(DownloadKind::Recovery),
      disk_(*flash_),
      scsi_(disk_),
      bulkOnly_(scsi_) {
    dcc_.AttachCard(&card_);
    flash_->SetPowerLostHandler([this] { OnPowerCut(); });
}

// The handler captures this, so it is removed before the members start to be destroyed.
Player::~Player() { flash_->SetPowerLostHandler(nullptr); }

// Built afresh from settings_ at each firmware start and battery change, so the engine follows
// settings altered after construction.
DccConfig Player::MakeDccConfig() const {
    DccConfig c;
    c.deviceVersion = settings_.versions.device;
    c.flashVersion = settings_.versions.flash;
    c.cardVersion = settings_.versions.card;
    c.chipId = settings_.chip;
    c.batteryLevel = settings_.batteryLevel;
    c.mediaSerial = settings_.mediaSerial;
    return c;
}

// Values above 100 are clamped (150 becomes 100), and the running engine gets the new level at
// once, without a restart.
void Player::SetBatteryLevel(uint32_t percent) {
    settings_.batteryLevel = std::min<uint32_t>(percent, 100);
    dcc_.SetConfig(MakeDccConfig());
}

// With no image file named there is nothing to write, and that counts as success.
bool Player::SaveFlashImage(std::string* error) const {
    if (settings_.flashImage.empty()) return true;
    return flash_->SaveImage(settings_.flashImage, error);
}

// ---- power and firmware

void Player::PowerOn() {
    // Must come before the boot check: after a cut the flash answers PowerLost to its operations
    // until power is restored.
    flash_->RestorePower();
    ++powerOns_;
    state_ = State{};
    // PLAY skips the boot check, so LastBoot() then shows the default result from the fresh state.
    if (settings_.playHeld) {
        StartFirmware(Firmware::BootRom);
        return;
    }
    BootAreaCheck boot = CheckBootArea(*flash_);
    const Firmware normal =
        settings_.personality == Personality::MassStorage ? Firmware::MassStorage : Firmware::DccLoader;
    StartFirmware(boot.bootable ? normal : Firmware::BootRom);
    state_.boot = std::move(boot);
    // The boot check's flash time delays the first replies, on top of the time a disk mount has
    // already added.
    AddBusy(state_.boot.cost);
}

// Powered() looks only at the firmware, so Off is enough to stop the pumps. The rest of the state,
// such as the last boot check, stays readable until the next power-on.
void Player::PowerOff() {
    CancelTimers();
    state_.firmware = Firmware::Off;
}

void Player::OnPowerCut() {
    // From inside a flash operation: everything above it unwinds on its own, seeing the power gone.
    PowerOff();
    port_.Disconnect();
}

// Common to power-on and Restart(). Protocol state and timers start over, while the boot result
// and busyUntil are kept, so time already owed still delays the new firmware. Only the boot ROM
// takes a recovery download; the other firmwares get a receiver of the DCC kind.
void Player::StartFirmware(Firmware firmware) {
    CancelTimers();
    state_.firmware = firmware;
    state_.inWanted[0] = state_.inWanted[1] = 0;
    dcc_.Reset();
    dcc_.SetConfig(MakeDccConfig());
    download_ = DownloadReceiver(firmware == Firmware::BootRom ? DownloadKind::Recovery : DownloadKind::Dcc);
    bulkOnly_.Reset();
    scsi_.Reset();
    if (firmware == Firmware::MassStorage) {
        disk_.Mount();
        AddBusy(disk_.TakeBusyTime());
    } else {
        disk_.Unmount();
    }
}

void Player::Restart(Firmware next) {
    if (!Powered()) return;
    StartFirmware(next);
    if (!port_.Connected()) return;
    // Set before re-enumerating, so that Descriptors() describes the firmware just started instead
    // of counting a plug and booting again.
    reenumerating_ = true;
    port_.Reenumerate(settings_.timing.restart);
}

// Arming again replaces the earlier timer, so the wait restarts and the latest `next` wins.
void Player::ArmSettle(Firmware next) {
    port_.CancelTimer(state_.settleTimer);
    state_.pending = next;
    state_.settleTimer = port_.SetTimer(settings_.timing.settle, [this] {
        // The id is cleared first because Restart() reaches CancelTimers(), which should not be
        // handed a timer that has already fired.
        state_.settleTimer = 0;
        Restart(state_.pending);
    });
}

// Each accepted piece restarts this timer; only a silence of the whole abandon time drops the
// partial download.
void Player::ArmAbandon() {
    port_.CancelTimer(state_.abandonTimer);
    state_.abandonTimer = port_.SetTimer(settings_.timing.abandon, [this] {
        state_.abandonTimer = 0;
        download_.Abandon();
    });
}

void Player::CancelTimers() {
    port_.CancelTimer(state_.settleTimer);
    port_.CancelTimer(state_.abandonTimer);
    port_.CancelTimer(state_.handOverTimer);
    state_.settleTimer = state_.abandonTimer = state_.handOverTimer = 0;
}

// The vendor interface changed the flash: the disk has no medium until the vendor side has been quiet
// for a while, then it reports the medium as changed once and maps it afresh.
void Player::HoldDiskForVendor() {
    // The medium is withheld at once, and each further change restarts the wait: changes at 0 s
    // and 1.5 s bring the disk back at 3.5 s.
    scsi_.SetMediumHeld(true);
    port_.CancelTimer(state_.handOverTimer);
    state_.handOverTimer = port_.SetTimer(kHandOverQuiet, [this] {
        state_.handOverTimer = 0;
        scsi_.SetMediumHeld(false);
        scsi_.MediumChanged();
    });
}

// ---- usb::DeviceModel

usb::DescriptorTables Player::Descriptors() {
    // Asking for descriptors has side effects: unless Restart() has announced a re-enumeration,
    // the call begins a session and boots the player.
    if (!reenumerating_) {
        // A plug: power comes with it.
        ++sessions_;
        PowerOn();
    }
    reenumerating_ = false;

    usb::DeviceIdentity identity;
    identity.vendorId = kPlayerVendorId;
    identity.productId = ProductIdForChip(settings_.chip);
    identity.bcdDevice = settings_.bcdDevice;
    usb::ConfigurationBuilder config(1, USB_CONFIG_BUS_POWERED, 50);
    switch (state_.firmware) {
        // Off shares the boot ROM's tables, so a valid configuration is returned even if power
        // went during the boot; Attached() then disconnects.
        case Firmware::Off:
        case Firmware::BootRom:
            identity.bcdDevice = kBootRomBcdDevice;
            config.Interface(0, kVendorInterfaceClass, 0, 0)
                .Endpoint(kVendorOutEndpoint)
                .Endpoint(kVendorInEndpoint);
            break;
        case Firmware::DccLoader:
            config.Interface(0, kVendorInterfaceClass, 0, 0)
                .Endpoint(kVendorOutEndpoint)
                .Endpoint(kVendorInEndpoint);
            break;
        case Firmware::Dcc:
            // The subclass is the only difference from the loader's interface, and so tells the
            // host that the DCC is running.
            config.Interface(0, kVendorInterfaceClass, kDccRunningSubClass, 0)
                .Endpoint(kVendorOutEndpoint)
                .Endpoint(kVendorInEndpoint);
            break;
        case Firmware::DccFromMemory:
            identity.bcdDevice = kDccFromMemoryBcdDevice;
            config.Interface(0, kVendorInterfaceClass, kDccRunningSubClass, 0)
                .Endpoint(kVendorOutEndpoint)
                .Endpoint(kVendorInEndpoint);
            break;
        case Firmware::MassStorage:
            config.Interface(0, USB_DEVICE_CLASS_STORAGE, 0x06, 0x50)
                .Endpoint(kStorageOutEndpoint)
                .Endpoint(kStorageInEndpoint);
            config.Interface(1, kVendorInterfaceClass, kDccRunningSubClass, 0)
                .Endpoint(kVendorOutEndpoint)
                .Endpoint(kVendorInEndpoint);
            break;
    }
    usb::DescriptorTables tables;
    tables.device = usb::BuildDeviceDescriptor(identity);
    tables.configurations.push_back(config.Build());
    return tables;
}

void Player::Attached(usb::DevicePort port) {
    port_ = port;
    if (!Powered()) port_.Disconnect();  // the power went while it booted
}

// Sessions are counted because detaches can arrive late. If a second plug raises the count to 2,
// the first plug's detach lowers it to 1 and leaves the player running; only the second one's
// powers it off.
void Player::Detached() {
    if (sessions_ > 0) --sessions_;
    if (sessions_ != 0) return;  // the end of an earlier plug, reported after the new one began
    PowerOff();
    reenumerating_ = false;
    port_ = {};
}

// Drops half-finished protocol exchanges but keeps the firmware and its timers, so an armed
// restart still takes place.
void Player::BusReset() {
    dcc_.Reset();
    bulkOnly_.Reset();
    download_.Abandon();
}

// Unlike a bus reset, this leaves a partly received download alone.
void Player::ConfigurationSet(uint8_t value) {
    state_.configuration = value;
    dcc_.Reset();
    bulkOnly_.Reset();
}

void Player::HaltCleared(uint8_t endpoint) {
    if (!HasDisk()) return;
    if (endpoint == kStorageInEndpoint) bulkOnly_.HaltCleared(kHaltBulkIn);
    if (endpoint == kStorageOutEndpoint) bulkOnly_.HaltCleared(kHaltBulkOut);
    // Halts are applied before pumping, so a halt the transport asks for again is in place before
    // waiting data is queued.
    ApplyHalts();
    PumpStorage();
}

usb::ControlReply Player::Control(const usb::SetupPacket& setup, std::span<const uint8_t> data) {
    if (!HasDisk()) return usb::ControlReply::Stall();
    // Kvusb sends the switch with its reserved request-type bits set, so 0x60 comes as well as 0x40.
    const bool vendorOut = setup.bmRequestType == 0x40 || setup.bmRequestType == 0x60;
    if (vendorOut && setup.bRequest == kSwitchToVendorRequest && setup.wValue == 0 && setup.wIndex == 0 &&
        setup.wLength == 0) {
        // The switch is only armed here, so the request is acknowledged before the player leaves
        // the bus.
        ArmSettle(Firmware::DccLoader);
        return usb::ControlReply::Ack();
    }
    // The class requests below address interface 0, the disk, with a zero value; anything else is
    // stalled.
    if (setup.wIndex != 0 || setup.wValue != 0) return usb::ControlReply::Stall();
    if (setup.bmRequestType == 0x21 && setup.bRequest == kBulkOnlyReset && setup.wLength == 0) {
        bulkOnly_.Reset();
        // Queued bytes belong to the command just abandoned and would otherwise be read as the
        // answer to the next one.
        port_.FlushIn(kStorageInEndpoint);
        return usb::ControlReply::Ack();
    }
    if (setup.bmRequestType == 0xA1 && setup.bRequest == kGetMaxLun && setup.wLength == 1) {
        return usb::ControlReply::Ack({bulkOnly_.MaxLun()});
    }
    return usb::ControlReply::Stall();
}

// Data for an endpoint the running firmware does not serve is accepted and discarded, not stalled.
usb::OutResult Player::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    switch (state_.firmware) {
        case Firmware::Off:
            return usb::OutResult::Accept;
        case Firmware::BootRom:
        case Firmware::DccLoader:
            return endpoint == kVendorOutEndpoint ? DownloadOut(data) : usb::OutResult::Accept;
        case Firmware::Dcc:
        case Firmware::DccFromMemory:
            return endpoint == kVendorOutEndpoint ? DccOut(data) : usb::OutResult::Accept;
        case Firmware::MassStorage:
            if (endpoint == kVendorOutEndpoint) return DccOut(data);
            if (endpoint == kStorageOutEndpoint) return StorageOut(data);
            return usb::OutResult::Accept;
    }
    return usb::OutResult::Accept;
}

// The length is remembered because it can widen the pump's window: a request for 100000 bytes
// lifts the target from 65536 to 100000.
void Player::InRequested(uint8_t endpoint, uint32_t length) {
    if (!Powered()) return;
    if (endpoint == kVendorInEndpoint && HasDcc()) {
        state_.inWanted[0] = length;
        PumpVendor();
    } else if (endpoint == kStorageInEndpoint && HasDisk()) {
        state_.inWanted[1] = length;
        PumpStorage();
    }
}

// ---- the firmware's endpoints

bool Player::HasDcc() const {
    return state_.firmware == Firmware::Dcc || state_.firmware == Firmware::DccFromMemory ||
           state_.firmware == Firmware::MassStorage;
}

usb::OutResult Player::DownloadOut(std::span<const uint8_t> data) {
    switch (download_.Out(data)) {
        case DownloadOutcome::Ignored:
            break;
        case DownloadOutcome::Piece:
            ArmAbandon();
            break;
        case DownloadOutcome::Complete:
            // Without this the abandon timer could still fire during the settle wait and discard
            // the finished download.
            port_.CancelTimer(state_.abandonTimer);
            state_.abandonTimer = 0;
            // The image runs once the host has been quiet for the settle time.
            ArmSettle(state_.firmware == Firmware::BootRom ? Firmware::DccFromMemory : Firmware::Dcc);
            break;
        case DownloadOutcome::Rejected:
            // This also stops a settle timer, so a start that was already armed is called off.
            CancelTimers();
            break;
    }
    return usb::OutResult::Accept;
}

usb::OutResult Player::DccOut(std::span<const uint8_t> data) {
    const DccOutcome outcome = dcc_.Out(data);
    // The engine may have lost power inside Out(); the port is already disconnected then, so
    // nothing more is queued.
    if (!Powered()) return usb::OutResult::Accept;
    AddBusy(dcc_.TakeBusyTime());
    // A new packet abandons what the host left unread, on the wire as in the engine.
    if (outcome == DccOutcome::Command || outcome == DccOutcome::Refused) port_.FlushIn(kVendorInEndpoint);
    // TakeFlashModified() stands first so that it is called whether or not there is a disk; the
    // other order would skip it for the DCC-only firmwares.
    if (dcc_.TakeFlashModified() && HasDisk()) HoldDiskForVendor();
    PumpVendor();
    return usb::OutResult::Accept;
}

usb::OutResult Player::StorageOut(std::span<const uint8_t> data) {
    const OutAnswer answer = bulkOnly_.Out(data);
    if (!Powered()) return usb::OutResult::Accept;
    AddBusy(scsi_.TakeBusyTime());
    // Must precede the pump: halting the IN endpoint flushes it, which would throw away a reply
    // queued just before.
    ApplyHalts();
    PumpStorage();
    return answer == OutAnswer::Stall ? usb::OutResult::Stall : usb::OutResult::Accept;
}

void Player::PumpVendor() {
    const size_t want = std::max<size_t>(kInWindow, state_.inWanted[0]);
    while (Powered() && dcc_.PendingIn() != 0) {
        const size_t queued = port_.QueuedInBytes(kVendorInEndpoint);
        if (queued >= want) break;
        std::vector<uint8_t> chunk = dcc_.TakeIn(RoundUpToPacket(want - queued));
        // An empty chunk ends the loop even though bytes are pending, which would otherwise spin
        // without progress.
        if (chunk.empty()) break;
        // Charged before Delay() is evaluated, so the chunk arrives only after the time spent
        // producing it.
        AddBusy(dcc_.TakeBusyTime());
        port_.QueueIn(kVendorInEndpoint, chunk, Delay());
    }
}

void Player::PumpStorage() {
    const size_t want = std::max<size_t>(kInWindow, state_.inWanted[1]);
    while (Powered() && bulkOnly_.HasIn()) {
        const size_t queued = port_.QueuedInBytes(kStorageInEndpoint);
        if (queued >= want) break;
        std::optional<InSegment> segment = bulkOnly_.TakeIn(RoundUpToPacket(want - queued));
        // Charged before the segment is tested, so time spent is counted even when no segment came
        // back.
        AddBusy(scsi_.TakeBusyTime());
        if (!segment) break;
        if (segment->stall) {
            // The stall goes through the queue, unlike the immediate Halt() in ApplyHalts(), to
            // keep its place after data queued earlier.
            port_.QueueStall(kStorageInEndpoint, Delay());
        } else {
            port_.QueueIn(kStorageInEndpoint, segment->bytes, Delay());
        }
    }
}

// Both bits may be set in one call. The IN side is flushed before it is halted, so stale bytes do
// not remain behind the halt.
void Player::ApplyHalts() {
    const uint32_t halts = bulkOnly_.TakeHaltRequests();
    if (halts & kHaltBulkIn) {
        port_.FlushIn(kStorageInEndpoint);
        port_.Halt(kStorageInEndpoint);
    }
    if (halts & kHaltBulkOut) port_.Halt(kStorageOutEndpoint);
}

// Work runs back to back and idle time is not credited. With busyUntil at 1000, adding 250 at time
// 400 gives 1250; at time 1500 it gives 1750.
void Player::AddBusy(Ticks ticks) { state_.busyUntil = std::max(state_.busyUntil, Now()) + ticks; }

// Turns the absolute busyUntil into a wait from now, 0 once that time has passed: 1250 seen at
// 1000 gives 250.
sim::VTime Player::Delay() { return std::max<sim::VTime>(0, state_.busyUntil - Now()); }

}  // namespace player
