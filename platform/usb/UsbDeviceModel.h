// What a simulated USB device implements, and the port through which it talks back to the bus.
//
// Every callback runs on the machine's kernel thread (DISPATCH_LEVEL) and must not wait; a device that
// needs time to answer says so with a latency or answers later through its port.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "Scheduler.h"
#include "usb100.h"

namespace usb {

class Bus;

using SetupPacket = USB_DEFAULT_PIPE_SETUP_PACKET;

// The descriptor tables a device enumerates with. They stay fixed until the device leaves the bus.
struct DescriptorTables {
    std::vector<uint8_t> device;                       // the 18-byte device descriptor
    std::vector<std::vector<uint8_t>> configurations;  // whole configuration sets, by descriptor index
    std::map<uint8_t, std::vector<uint8_t>> strings;   // string descriptors by index (0: language ids)
};

// The device's answer to a control request.
struct ControlReply {
    bool stall = false;
    std::vector<uint8_t> data;  // data stage of a device-to-host request; more than wLength is an overrun
    sim::VTime latency = 0;     // device time before the data or status stage

    static ControlReply Stall() { return {true, {}, 0}; }
    static ControlReply Ack(std::vector<uint8_t> data = {}, sim::VTime latency = 0) {
        return {false, std::move(data), latency};
    }
};

enum class OutResult { Accept, Stall };

// The device's handle on its port, valid from Attached until the device leaves the bus. It is a plain
// value: calls made after the device has left, or while it is between two enumerations, do nothing.
class DevicePort {
  public:
    DevicePort() = default;

    bool Connected() const;
    sim::VTime Now() const;

    // Queues data for an IN endpoint, ready `delay` after now. The bus sends it in packets of the
    // endpoint's maximum size; a short last packet (or, with zeroLengthPacket, an empty one after a
    // whole number of packets) ends the host's transfer. Empty data queues one zero-length packet.
    void QueueIn(uint8_t endpoint, std::span<const uint8_t> data, sim::VTime delay = 0,
                 bool zeroLengthPacket = false);
    // Queues a STALL behind whatever is already queued: the IN transfer that reaches it fails and the
    // endpoint stays halted until the host clears it.
    void QueueStall(uint8_t endpoint, sim::VTime delay = 0);
    // Halts an endpoint (either direction) from now on, until the host clears it.
    void Halt(uint8_t endpoint);
    void FlushIn(uint8_t endpoint);
    size_t QueuedInBytes(uint8_t endpoint) const;

    // A device event on the kernel thread after `delay`; dropped when the device leaves the bus.
    uint64_t SetTimer(sim::VTime delay, std::function<void()> work);
    void CancelTimer(uint64_t id);

    // Drops off the bus now and enumerates again after `after`, reading its descriptor tables anew (a
    // device rebooting into other firmware).
    void Reenumerate(sim::VTime after);
    // Drops off the bus for good, as on a power cut; it comes back only when plugged in again.
    void Disconnect();

  private:
    friend class Bus;
    DevicePort(Bus* bus, uint64_t plug) : bus_(bus), plug_(plug) {}
    Bus* bus_ = nullptr;
    uint64_t plug_ = 0;
};

class DeviceModel {
  public:
    virtual ~DeviceModel() = default;

    // Read at each enumeration.
    virtual DescriptorTables Descriptors() = 0;
    // The device has been enumerated (after a plug or a re-enumeration).
    virtual void Attached(DevicePort port) {}
    // Unplugged or disconnected: the port is no longer valid.
    virtual void Detached() {}
    // A port reset: endpoints are flushed and un-halted; the configuration is restored afterwards.
    virtual void BusReset() {}
    // SET_CONFIGURATION (0: unconfigured). Queued IN data has been flushed.
    virtual void ConfigurationSet(uint8_t value) {}
    // The host cleared a halt on this endpoint (CLEAR_FEATURE ENDPOINT_HALT).
    virtual void HaltCleared(uint8_t endpoint) {}
    // Class, vendor and unhandled standard requests. `data` holds a host-to-device data stage.
    virtual ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> data) {
        return ControlReply::Stall();
    }
    // A bulk or interrupt OUT transfer arrived whole.
    virtual OutResult BulkOut(uint8_t endpoint, std::span<const uint8_t> data) { return OutResult::Accept; }
    // The host started an IN transfer on this endpoint; a device that produces data on demand queues it.
    virtual void InRequested(uint8_t endpoint, uint32_t length) {}
};

}  // namespace usb
