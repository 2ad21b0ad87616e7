// The USB host controller and root hub of a simulated machine: plugged devices, control and bulk
// transfers in full-speed virtual time, and a trace of every transaction.
//
// Timing: the bus carries at most 19 packets of up to 64 bytes in each 1 ms frame, shared by every device.
// Packet slot k of a frame starts k/19 of the way into it; a packet takes the first free slot that starts no
// earlier than its data is ready (the host submitted it, or the device queued it) and no earlier than the
// previous packet of its endpoint. A transfer completes at the end of the frame that carries its last packet.
//
// Threads: call from registered threads of the scheduler. Completions, device callbacks and timers run on
// the kernel thread, never inside the call that caused them. Destroy the bus only once no registered thread
// can run (after Scheduler::Shutdown).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Scheduler.h"
#include "UsbDescriptors.h"
#include "UsbDeviceModel.h"

namespace usb {

using DeviceId = uint32_t;  // one per enumeration, never reused; 0 is none
using TransferId = uint64_t;

constexpr sim::VTime kFrameTime = sim::Milliseconds(1);
constexpr int kPacketsPerFrame = 19;
constexpr uint16_t kFullSpeedMaxPacket = 64;
constexpr sim::VTime kPortResetTime = sim::Milliseconds(20);  // reset signalling and recovery
constexpr size_t kTraceBytes = 16;

enum class TransferStatus {
    Success,
    Stall,       // the endpoint answered STALL (and is halted, for bulk endpoints)
    Overrun,     // the device sent a packet larger than the room left in the transfer
    Cancelled,   // cancelled by the host, or aborted by a port reset or a configuration change
    DeviceGone,  // the device left the bus
    NoEndpoint,  // no such endpoint in the device's current configuration
};
const char* ToString(TransferStatus status);

struct TransferResult {
    TransferStatus status = TransferStatus::Success;
    uint32_t length = 0;  // bytes moved
};
using TransferCompletion = std::function<void(const TransferResult&)>;

enum class TransactionKind { Control, Bulk, Reset, Attach, Detach };
enum class Direction { Out, In };

struct Transaction {
    sim::VTime time = 0;   // completion (the end of the frame of the last packet) or the event
    sim::VTime start = 0;  // first packet on the wire; equal to time when nothing moved
    DeviceId device = 0;
    TransactionKind kind = TransactionKind::Bulk;
    uint8_t endpoint = 0;  // address with the direction bit; 0 for control
    Direction direction = Direction::Out;
    uint32_t length = 0;   // data bytes moved
    uint32_t packets = 0;  // packet slots used
    TransferStatus status = TransferStatus::Success;
    SetupPacket setup{};         // control transfers
    std::vector<uint8_t> first;  // the first bytes of the data, at most kTraceBytes
};
std::string ToString(const Transaction& t);

// Packets a transfer of `length` bytes needs, and the least time the link needs to carry them when it
// starts at a frame boundary on an idle bus.
uint32_t PacketCount(uint32_t length, uint16_t maxPacketSize = kFullSpeedMaxPacket);
sim::VTime LinkTime(uint32_t length, uint16_t maxPacketSize = kFullSpeedMaxPacket);

class Bus;

// Receives every transaction as the trace records it, with all of its data (the trace keeps only the first
// bytes). Called on the thread that records it; must not wait.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void Transacted(const Bus& bus, const Transaction& t, std::span<const uint8_t> data) = 0;
};

class BusListener {
  public:
    virtual ~BusListener() = default;
    // Called in the context of the plug, unplug or device event; must not wait.
    virtual void DeviceArrived(DeviceId id) = 0;
    virtual void DeviceRemoved(DeviceId id) = 0;
};

// What the host knows of an enumerated device.
struct EnumeratedDevice {
    DeviceId id = 0;
    int port = 0;  // root-hub port, from 1
    DescriptorTables tables;
    USB_DEVICE_DESCRIPTOR descriptor{};
    uint8_t configuration = 0;  // current bConfigurationValue, 0 when unconfigured
    // Layout of the current configuration; null when unconfigured.
    const ConfigurationLayout* ActiveLayout() const;
    std::vector<ConfigurationLayout> layouts;  // one per configuration set, in descriptor order
};

class Bus {
  public:
    explicit Bus(sim::Scheduler& scheduler);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sim::Scheduler& Scheduler() const { return scheduler_; }
    void SetListener(BusListener* listener) { listener_ = listener; }

    // --- hot-plug
    // Plugs a device into the lowest free port and enumerates it; returns the port.
    int Plug(std::shared_ptr<DeviceModel> device);
    // Unplugs whatever is in the port; pending transfers fail with DeviceGone.
    void Unplug(int port);
    // The device enumerated on a port, 0 when none (empty, or between two enumerations).
    DeviceId DeviceOnPort(int port) const;
    std::vector<DeviceId> Devices() const;
    const EnumeratedDevice* Find(DeviceId id) const;

    // --- transfers
    // The data stage is setup.wLength bytes of `data` (clipped to its size). The bus answers the standard
    // requests GET_DESCRIPTOR, SET_ADDRESS, GET/SET_CONFIGURATION, GET/SET_INTERFACE (alternate 0),
    // GET_STATUS and CLEAR/SET_FEATURE(ENDPOINT_HALT) from its own state; everything else goes to the device.
    TransferId SubmitControl(DeviceId device, const SetupPacket& setup, std::span<uint8_t> data,
                             TransferCompletion done);
    // Bulk or interrupt; the data is copied at submission.
    TransferId SubmitOut(DeviceId device, uint8_t endpoint, std::span<const uint8_t> data,
                         TransferCompletion done);
    // The buffer must stay valid until the completion has run.
    TransferId SubmitIn(DeviceId device, uint8_t endpoint, std::span<uint8_t> buffer,
                        TransferCompletion done);
    // Completes a pending transfer with Cancelled (on the kernel thread). Packets it had not yet moved go
    // back to the device, so data the device queued stays queued for the next IN. False when the transfer
    // is unknown or already finished on the wire, in which case it completes as it would have.
    bool Cancel(TransferId id);
    // Aborts the device's pending transfers (Cancelled), flushes and un-halts its endpoints, and restores
    // its configuration kPortResetTime later; the firmware keeps running and the descriptors stay.
    void ResetPort(DeviceId device, TransferCompletion done);
    size_t PendingTransfers(DeviceId device) const;

    // --- trace
    const std::deque<Transaction>& Trace() const { return trace_; }
    void ClearTrace() { trace_.clear(); }
    // Oldest entries are dropped beyond the limit (default 100000).
    void SetTraceLimit(size_t limit);
    // One sink at a time; null detaches it.
    void SetTraceSink(TraceSink* sink) { sink_ = sink; }

  private:
    friend class DevicePort;

    struct Chunk {
        std::vector<uint8_t> data;
        size_t offset = 0;
        sim::VTime ready = 0;
        bool zlpPending = false;
        bool stall = false;
    };
    enum class PacketKind : uint8_t {
        Data,         // includes zero-length packets
        Setup,        // the setup stage of a control transfer
        Handshake,    // a control status stage, or the STALL answer of a halted endpoint
        QueuedStall,  // a STALL the device queued behind its data
        Overrun,      // a packet that did not fit (its bytes are in Transfer::overrunPacket)
    };
    struct PacketRecord {
        int64_t slot;
        uint32_t offset;  // into the transfer's data
        uint16_t size;
        PacketKind kind;
        sim::VTime ready = 0;    // when the device had queued it (IN)
        bool endsChunk = false;  // it was the last packet of a device queue entry
    };
    struct Endpoint {
        uint8_t address = 0;
        uint8_t type = USB_ENDPOINT_TYPE_BULK;
        uint16_t maxPacket = kFullSpeedMaxPacket;
        bool configured = false;
        bool halted = false;
        std::deque<Chunk> queue;  // IN data the device has queued
        std::deque<TransferId> pending;
        int64_t lastSlot = -1;
    };
    struct Transfer {
        TransferId id = 0;
        DeviceId device = 0;
        uint8_t endpoint = 0;
        bool control = false;
        bool in = false;
        SetupPacket setup{};
        uint32_t length = 0;
        std::vector<uint8_t> data;  // OUT data, or IN data received so far
        std::span<uint8_t> buffer;  // IN destination
        sim::VTime submitted = 0;
        std::vector<PacketRecord> packets;
        std::vector<uint8_t> overrunPacket;
        bool determined = false;
        bool deviceStageDone = false;
        TransferStatus status = TransferStatus::Success;
        int64_t lastSlot = -1;
        uint64_t timer = 0;
        TransferCompletion done;
    };
    struct Attachment {
        DeviceId id = 0;
        uint64_t plug = 0;
        int port = 0;
        std::shared_ptr<DeviceModel> model;
        EnumeratedDevice info;
        std::map<uint8_t, Endpoint> endpoints;
        std::deque<TransferId> control;
        int64_t controlLastSlot = -1;
        uint64_t resetTimer = 0;
        TransferCompletion resetDone;
    };
    struct PlugState {
        uint64_t id = 0;
        int port = 0;
        std::shared_ptr<DeviceModel> model;
        DeviceId attached = 0;
        uint64_t reattachTimer = 0;
        std::set<uint64_t> deviceTimers;
    };

    // slots
    static sim::VTime SlotStart(int64_t slot);
    static sim::VTime FrameEnd(int64_t slot);
    static int64_t FirstSlotAtOrAfter(sim::VTime t);
    int64_t AllocateSlot(int64_t minSlot);
    void ReleaseSlot(int64_t slot);

    // kernel timers that die with the bus
    uint64_t SetTimer(sim::VTime due, std::function<void()> work);
    void CancelTimer(uint64_t& id);

    Attachment* FindAttachment(DeviceId id);
    const Attachment* FindAttachment(DeviceId id) const;
    PlugState* FindPlug(uint64_t plug);
    Attachment* AttachmentOfPlug(uint64_t plug);
    Endpoint* FindEndpoint(Attachment& a, uint8_t address);

    void Enumerate(PlugState& plug);
    void Detach(Attachment& a);
    void EndPlug(uint64_t plug);
    void ConfigureEndpoints(Attachment& a, uint8_t value);
    void AbortTransfers(Attachment& a, TransferStatus status, bool includeControl);

    TransferId NewTransfer(std::unique_ptr<Transfer> t);
    void FailLater(TransferId id, TransferStatus status);
    void FailNow(TransferCompletion done, TransferStatus status);
    void Determine(Transfer& t, TransferStatus status, int64_t lastSlot);
    void Finish(TransferId id);
    void Record(const Transfer& t, sim::VTime time, TransferStatus status, uint32_t length);
    void RecordEvent(DeviceId device, TransactionKind kind);

    void ScheduleOut(Attachment& a, Endpoint& ep, Transfer& t);
    void PumpIn(Attachment& a, Endpoint& ep);
    // Gives packets from index `from` on, which have not gone over the wire, back to the device's queue.
    void RevertInPackets(Endpoint& ep, Transfer& t, size_t from);

    void StartControl(Attachment& a);
    void ControlDeviceStage(TransferId id);
    std::optional<ControlReply> StandardRequest(Attachment& a, const SetupPacket& setup);

    // device port operations
    void PortQueueIn(uint64_t plug, uint8_t endpoint, std::span<const uint8_t> data, sim::VTime delay,
                     bool zlp, bool stall);
    void PortHalt(uint64_t plug, uint8_t endpoint);
    void PortFlush(uint64_t plug, uint8_t endpoint);
    size_t PortQueued(uint64_t plug, uint8_t endpoint) const;
    uint64_t PortSetTimer(uint64_t plug, sim::VTime delay, std::function<void()> work);
    void PortCancelTimer(uint64_t plug, uint64_t id);
    void PortReenumerate(uint64_t plug, sim::VTime after);
    void PortDisconnect(uint64_t plug);

    sim::Scheduler& scheduler_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    BusListener* listener_ = nullptr;
    std::map<uint64_t, PlugState> plugs_;
    std::map<DeviceId, Attachment> attachments_;
    std::map<TransferId, std::unique_ptr<Transfer>> transfers_;
    std::map<int64_t, uint32_t> frames_;  // used slots per frame
    std::deque<Transaction> trace_;
    size_t traceLimit_ = 100000;
    TraceSink* sink_ = nullptr;
    uint64_t nextPlug_ = 1;
    DeviceId nextDevice_ = 1;
    TransferId nextTransfer_ = 1;
};

}  // namespace usb
