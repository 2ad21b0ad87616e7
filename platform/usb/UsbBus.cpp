/*
 * Simulates a USB bus in virtual time: host transfers are cut into packets, each packet takes a
 * slot in a frame shared by all devices, and completions fire from scheduler timers. The Submit
 * calls create a transfer and reserve slots; once the outcome is known, Determine arms a timer
 * that runs Finish at the end of the last packet's frame. Bulk OUT data reaches the device model
 * in Finish, bulk IN data is matched from the endpoint's queue by PumpIn, and control transfers
 * run one at a time per device. A model acts on the bus through DevicePort, which names a plug,
 * not an attachment, so it outlives re-enumeration. Model and completion callbacks can change the
 * bus, so code that goes on after one looks its objects up again.
 */
#include "UsbBus.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace usb {

const char* ToString(TransferStatus status) {
    switch (status) {
        case TransferStatus::Success:
            return "success";
        case TransferStatus::Stall:
            return "stall";
        case TransferStatus::Overrun:
            return "overrun";
        case TransferStatus::Cancelled:
            return "cancelled";
        case TransferStatus::DeviceGone:
            return "device gone";
        case TransferStatus::NoEndpoint:
            return "no endpoint";
    }
    // Reached only when the value matches none of the cases above, for example after a cast from
    // an integer.
    return "?";
}

std::string ToString(const Transaction& t) {
    // Indexed by the numeric value of the kind, so the order here has to follow the enumerators of
    // TransactionKind.
    static const char* kKinds[] = {"control", "bulk", "reset", "attach", "detach"};
    char head[160];
    std::snprintf(head, sizeof head, "%lld.%04lld ms dev %u %s ep 0x%02X %s %u bytes %u packets %s",
                  static_cast<long long>(t.time / sim::kTicksPerMillisecond),
                  static_cast<long long>(t.time % sim::kTicksPerMillisecond), t.device,
                  kKinds[static_cast<int>(t.kind)], t.endpoint, t.direction == Direction::In ? "IN" : "OUT",
                  t.length, t.packets, ToString(t.status));
    std::string s = head;
    // Only control transactions carry a meaningful setup packet. A request for an 18-byte device
    // descriptor prints as " setup 80 06 0100 0000 0012".
    if (t.kind == TransactionKind::Control) {
        char setup[64];
        std::snprintf(setup, sizeof setup, " setup %02X %02X %04X %04X %04X", t.setup.bmRequestType,
                      t.setup.bRequest, t.setup.wValue, t.setup.wIndex, t.setup.wLength);
        s += setup;
    }
    if (!t.first.empty()) {
        s += ":";
        for (uint8_t b : t.first) {
            // Four bytes hold exactly a space, two hex digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", b);
            s += hex;
        }
    }
    return s;
}

// Rounds up, and counts an empty transfer as one packet because a zero-length packet still takes a
// slot. With a packet size of 64, 0 bytes give 1 packet, 64 give 1 and 65 give (65 + 63) / 64 = 2.
// A packet size of 0 is treated as 1 to avoid dividing by zero.
uint32_t PacketCount(uint32_t length, uint16_t maxPacketSize) {
    if (maxPacketSize == 0) maxPacketSize = 1;
    return length == 0 ? 1 : (length + maxPacketSize - 1) / maxPacketSize;
}

// Time in whole frames for a transfer that has the link to itself. One packet more than
// kPacketsPerFrame already costs two frames.
sim::VTime LinkTime(uint32_t length, uint16_t maxPacketSize) {
    uint32_t packets = PacketCount(length, maxPacketSize);
    return ((packets + kPacketsPerFrame - 1) / kPacketsPerFrame) * kFrameTime;
}

// Configuration 0 means unconfigured, so it has no layout even if a descriptor carries that value.
// A null result also covers a value that matches no parsed layout.
const ConfigurationLayout* EnumeratedDevice::ActiveLayout() const {
    if (configuration == 0) return nullptr;
    for (const auto& l : layouts) {
        if (l.value == configuration) return &l;
    }
    return nullptr;
}

// --- DevicePort

bool DevicePort::Connected() const { return bus_ && bus_->AttachmentOfPlug(plug_) != nullptr; }
sim::VTime DevicePort::Now() const { return bus_ ? bus_->scheduler_.Now() : 0; }
// Like the other port calls, this does nothing on a port without a bus. The last argument tells
// PortQueueIn that this entry is data and not a stall.
void DevicePort::QueueIn(uint8_t endpoint, std::span<const uint8_t> data, sim::VTime delay,
                         bool zeroLengthPacket) {
    if (bus_) bus_->PortQueueIn(plug_, endpoint, data, delay, zeroLengthPacket, false);
}
// Queues the stall behind data already waiting, so the host reads that data first. Halt, in
// contrast, takes effect at once and overtakes the queue.
void DevicePort::QueueStall(uint8_t endpoint, sim::VTime delay) {
    if (bus_) bus_->PortQueueIn(plug_, endpoint, {}, delay, false, true);
}
void DevicePort::Halt(uint8_t endpoint) {
    if (bus_) bus_->PortHalt(plug_, endpoint);
}
void DevicePort::FlushIn(uint8_t endpoint) {
    if (bus_) bus_->PortFlush(plug_, endpoint);
}
size_t DevicePort::QueuedInBytes(uint8_t endpoint) const {
    return bus_ ? bus_->PortQueued(plug_, endpoint) : 0;
}
// Returns 0 when no timer was set.
uint64_t DevicePort::SetTimer(sim::VTime delay, std::function<void()> work) {
    return bus_ ? bus_->PortSetTimer(plug_, delay, std::move(work)) : 0;
}
void DevicePort::CancelTimer(uint64_t id) {
    if (bus_) bus_->PortCancelTimer(plug_, id);
}
void DevicePort::Reenumerate(sim::VTime after) {
    if (bus_) bus_->PortReenumerate(plug_, after);
}
void DevicePort::Disconnect() {
    if (bus_) bus_->PortDisconnect(plug_);
}

// --- construction

Bus::Bus(sim::Scheduler& scheduler) : scheduler_(scheduler) {}
Bus::~Bus() = default;

void Bus::SetTraceLimit(size_t limit) {
    // At least one entry is kept, so a limit of 0 acts as 1.
    traceLimit_ = std::max<size_t>(limit, 1);
    while (trace_.size() > traceLimit_) trace_.pop_front();
}

// --- slots

sim::VTime Bus::SlotStart(int64_t slot) {
    int64_t frame = slot / kPacketsPerFrame;
    int64_t k = slot % kPacketsPerFrame;
    return frame * kFrameTime + k * kFrameTime / kPacketsPerFrame;
}

// Gives the same time for every slot of a frame, so a transfer completes on a frame boundary even
// when its last packet sits in the first slot.
sim::VTime Bus::FrameEnd(int64_t slot) { return (slot / kPacketsPerFrame + 1) * kFrameTime; }

// Inverse of SlotStart, rounded up: a time inside a slot gives the next one, since a packet can't
// start in the past. One tick into a frame therefore already skips that frame's slot 0.
int64_t Bus::FirstSlotAtOrAfter(sim::VTime t) {
    int64_t frame = t / kFrameTime;
    sim::VTime offset = t - frame * kFrameTime;
    int64_t k = (offset * kPacketsPerFrame + kFrameTime - 1) / kFrameTime;
    // Rounding up late in a frame can reach one past its last slot, which is slot 0 of the next
    // frame.
    if (k >= kPacketsPerFrame) {
        ++frame;
        k = 0;
    }
    return frame * kPacketsPerFrame + k;
}

// Takes the first free slot at or after minSlot and marks it used. Each frame has a bit mask with
// one bit per slot, shared by all endpoints and devices, so competing transfers interleave and
// spill into later frames. The search has no upper limit; a full frame just moves it on to the
// next.
int64_t Bus::AllocateSlot(int64_t minSlot) {
    // Masks older than the previous frame are dropped to keep the map small. ReleaseSlot copes
    // with a frame that is no longer there.
    int64_t oldest = scheduler_.Now() / kFrameTime - 1;
    frames_.erase(frames_.begin(), frames_.lower_bound(oldest));
    int64_t slot = minSlot;
    for (;;) {
        int64_t frame = slot / kPacketsPerFrame;
        uint32_t& used = frames_[frame];
        for (int k = static_cast<int>(slot % kPacketsPerFrame); k < kPacketsPerFrame; ++k) {
            if (!(used & (1u << k))) {
                used |= 1u << k;
                return frame * kPacketsPerFrame + k;
            }
        }
        slot = (frame + 1) * kPacketsPerFrame;
    }
}

void Bus::ReleaseSlot(int64_t slot) {
    auto it = frames_.find(slot / kPacketsPerFrame);
    if (it != frames_.end()) it->second &= ~(1u << (slot % kPacketsPerFrame));
}

// Wraps the work so that it does nothing once the bus is destroyed. The weak pointer to alive_ is
// captured because the scheduler can still hold the callback when the bus, and with it the
// captured this, has gone.
uint64_t Bus::SetTimer(sim::VTime due, std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    return scheduler_.SetKernelTimer(due, [alive, work = std::move(work)] {
        if (!alive.expired()) work();
    });
}

// Takes the id by reference and clears it, so 0 reliably means that no timer is pending and a
// second call is harmless.
void Bus::CancelTimer(uint64_t& id) {
    if (id) scheduler_.CancelKernelTimer(id);
    id = 0;
}

// --- lookups

Bus::Attachment* Bus::FindAttachment(DeviceId id) {
    auto it = attachments_.find(id);
    return it == attachments_.end() ? nullptr : &it->second;
}

const Bus::Attachment* Bus::FindAttachment(DeviceId id) const {
    auto it = attachments_.find(id);
    return it == attachments_.end() ? nullptr : &it->second;
}

Bus::PlugState* Bus::FindPlug(uint64_t plug) {
    auto it = plugs_.find(plug);
    return it == plugs_.end() ? nullptr : &it->second;
}

// Null both for an unknown plug and for one that is plugged in but has no attachment, as between
// Detach and the next Enumerate.
Bus::Attachment* Bus::AttachmentOfPlug(uint64_t plug) {
    PlugState* p = FindPlug(plug);
    return p && p->attached ? FindAttachment(p->attached) : nullptr;
}

// The address includes the direction bit, so IN and OUT endpoints with the same number are
// separate entries.
Bus::Endpoint* Bus::FindEndpoint(Attachment& a, uint8_t address) {
    auto it = a.endpoints.find(address);
    return it == a.endpoints.end() || !it->second.configured ? nullptr : &it->second;
}

// Returns 0 for a free port as well as for an occupied one whose device isn't attached.
DeviceId Bus::DeviceOnPort(int port) const {
    for (const auto& [id, p] : plugs_) {
        if (p.port == port) return p.attached;
    }
    return 0;
}

std::vector<DeviceId> Bus::Devices() const {
    std::vector<DeviceId> ids;
    for (const auto& [id, a] : attachments_) ids.push_back(id);
    return ids;
}

// The pointer leads into the attachment itself and must not be kept past the device's removal.
const EnumeratedDevice* Bus::Find(DeviceId id) const {
    const Attachment* a = FindAttachment(id);
    return a ? &a->info : nullptr;
}

size_t Bus::PendingTransfers(DeviceId device) const {
    return static_cast<size_t>(std::count_if(transfers_.begin(), transfers_.end(),
                                             [&](const auto& t) { return t.second->device == device; }));
}

// --- hot-plug

int Bus::Plug(std::shared_ptr<DeviceModel> device) {
    // The bus has no locking of its own; calls that change it are expected to run with its own
    // scheduler current.
    assert(sim::CurrentScheduler() == &scheduler_);
    // Ports are numbered from 1 and the lowest free one is taken: with ports 1 and 3 in use, the
    // new device gets port 2.
    int port = 1;
    for (;;) {
        bool used =
            std::any_of(plugs_.begin(), plugs_.end(), [&](const auto& p) { return p.second.port == port; });
        if (!used) break;
        ++port;
    }
    uint64_t id = nextPlug_++;
    PlugState& p = plugs_[id];
    p.id = id;
    p.port = port;
    p.model = std::move(device);
    Enumerate(p);
    return port;
}

void Bus::Unplug(int port) {
    assert(sim::CurrentScheduler() == &scheduler_);
    for (auto& [id, p] : plugs_) {
        if (p.port == port) {
            // EndPlug erases the entry this loop stands on, so the loop has to be left right away.
            EndPlug(id);
            return;
        }
    }
}

// Turns a plug into an attachment with a new device id, so a device that re-enumerates keeps its
// port but not its id. The layouts are parsed before the raw tables are moved into the attachment,
// where StandardRequest later answers descriptor requests from them.
void Bus::Enumerate(PlugState& plug) {
    DescriptorTables tables = plug.model->Descriptors();
    auto descriptor = ParseDeviceDescriptor(tables.device);
    if (!descriptor) return;  // a device without a valid device descriptor never gets an address
    DeviceId id = nextDevice_++;
    Attachment& a = attachments_[id];
    a.id = id;
    a.plug = plug.id;
    a.port = plug.port;
    a.model = plug.model;
    a.info.id = id;
    a.info.port = plug.port;
    a.info.descriptor = *descriptor;
    for (const auto& set : tables.configurations) {
        // A configuration that fails to parse gets no layout and so can't be selected, but its raw
        // bytes can still be read by index.
        if (auto layout = ParseConfiguration(set)) a.info.layouts.push_back(std::move(*layout));
    }
    a.info.tables = std::move(tables);
    plug.attached = id;
    RecordEvent(id, TransactionKind::Attach);
    std::weak_ptr<bool> alive = alive_;
    // The model is called from queued work, not from inside Plug. It is captured by shared
    // pointer, and the lookup skips the call if this attachment has gone by then.
    scheduler_.QueueKernelWork([this, alive, id, plugId = plug.id, model = plug.model] {
        if (!alive.expired() && FindAttachment(id)) model->Attached(DevicePort(this, plugId));
    });
    if (listener_) listener_->DeviceArrived(id);
}

// Ends an attachment but leaves its plug, so the device can enumerate again on the same port.
// Everything that needs the attachment happens before the erase, which leaves the reference
// dangling; after that only the copied id is used. The listener comes last and sees the device
// already gone.
void Bus::Detach(Attachment& a) {
    DeviceId id = a.id;
    AbortTransfers(a, TransferStatus::DeviceGone, true);
    CancelTimer(a.resetTimer);
    // A reset in progress won't get its timer any more, so its completion has to be failed here or
    // the caller would wait forever.
    if (a.resetDone) FailNow(std::move(a.resetDone), TransferStatus::DeviceGone);
    if (PlugState* p = FindPlug(a.plug)) p->attached = 0;
    attachments_.erase(id);
    RecordEvent(id, TransactionKind::Detach);
    if (listener_) listener_->DeviceRemoved(id);
}

// Removes the plug for good. The timers go first so that none can fire for a plug that no longer
// exists, and the local copy of the model keeps it alive until the queued Detached call has run.
void Bus::EndPlug(uint64_t plugId) {
    PlugState* p = FindPlug(plugId);
    if (!p) return;
    CancelTimer(p->reattachTimer);
    for (uint64_t t : p->deviceTimers) scheduler_.CancelKernelTimer(t);
    p->deviceTimers.clear();
    auto model = p->model;
    if (p->attached) {
        if (Attachment* a = FindAttachment(p->attached)) Detach(*a);
    }
    plugs_.erase(plugId);
    std::weak_ptr<bool> alive = alive_;
    scheduler_.QueueKernelWork([alive, model] {
        if (!alive.expired()) model->Detached();
    });
}

// Replaces the endpoint set for a new configuration, which also drops queued data and halts.
// Control transfers are left alone because the request that asked for the change is itself one of
// them and still has to finish.
void Bus::ConfigureEndpoints(Attachment& a, uint8_t value) {
    AbortTransfers(a, TransferStatus::Cancelled, false);
    a.endpoints.clear();
    a.info.configuration = value;
    const ConfigurationLayout* layout = a.info.ActiveLayout();
    if (!layout) {
        // Falls back to unconfigured, so a nonzero configuration always has a matching layout
        // after this call.
        a.info.configuration = 0;
        return;
    }
    for (const auto& i : layout->interfaces) {
        // Only the default setting of each interface gets endpoints, in line with the fixed 0 that
        // GET_INTERFACE answers.
        if (i.alternateSetting != 0) continue;
        for (const auto& e : i.endpoints) {
            Endpoint& ep = a.endpoints[e.address];
            ep.address = e.address;
            ep.type = e.attributes & USB_ENDPOINT_TYPE_MASK;
            // The low 11 bits hold the size and the higher ones are dropped: 0x1400 masks to 1024
            // and is clamped to 1023. The lower bound of 1 keeps later divisions by maxPacket
            // valid and makes splitting loops advance.
            ep.maxPacket = std::clamp<uint16_t>(e.maxPacketSize & 0x7FF, 1, 1023);
            ep.configured = true;
        }
    }
}

// --- transfers: common

TransferId Bus::NewTransfer(std::unique_ptr<Transfer> t) {
    TransferId id = nextTransfer_++;
    t->id = id;
    t->submitted = scheduler_.Now();
    transfers_[id] = std::move(t);
    return id;
}

// Reports failure through queued work, so the completion doesn't run inside the call that failed.
// Callers can thus finish changing their state before the host code sees the result.
void Bus::FailNow(TransferCompletion done, TransferStatus status) {
    std::weak_ptr<bool> alive = alive_;
    scheduler_.QueueKernelWork([alive, done = std::move(done), status] {
        if (!alive.expired() && done) done({status, 0});
    });
}

// Ids are collected and the pending lists emptied before any transfer is destroyed, so no list is
// left naming a transfer that is gone. The endpoint's data queue is not touched; a caller that
// wants it empty clears it.
void Bus::AbortTransfers(Attachment& a, TransferStatus status, bool includeControl) {
    std::vector<TransferId> ids;
    for (auto& [address, ep] : a.endpoints) {
        ids.insert(ids.end(), ep.pending.begin(), ep.pending.end());
        ep.pending.clear();
        ep.lastSlot = -1;
    }
    if (includeControl) {
        ids.insert(ids.end(), a.control.begin(), a.control.end());
        a.control.clear();
    }
    for (TransferId id : ids) FailLater(id, status);
}

void Bus::FailLater(TransferId id, TransferStatus status) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    CancelTimer(t->timer);
    sim::VTime now = scheduler_.Now();
    for (const auto& p : t->packets) {
        // Slots that have already begun stay used, because the link time was spent. Only future
        // ones go back to the pool.
        if (SlotStart(p.slot) >= now) ReleaseSlot(p.slot);
    }
    FailNow(std::move(t->done), status);
}

// Fixes the outcome ahead of time but delivers it only when the last packet's frame is over. Until
// then Cancel can still undo it. The timer holds the id, not the transfer, so it finds nothing if
// the transfer has been removed.
void Bus::Determine(Transfer& t, TransferStatus status, int64_t lastSlot) {
    t.determined = true;
    t.status = status;
    t.lastSlot = lastSlot;
    TransferId id = t.id;
    t.timer = SetTimer(FrameEnd(lastSlot), [this, id] { Finish(id); });
}

void Bus::Record(const Transfer& t, sim::VTime time, TransferStatus status, uint32_t length) {
    Transaction x;
    x.time = time;
    x.start = t.packets.empty() ? time : SlotStart(t.packets.front().slot);
    x.device = t.device;
    x.kind = t.control ? TransactionKind::Control : TransactionKind::Bulk;
    x.endpoint = t.control ? 0 : t.endpoint;
    x.direction = t.in ? Direction::In : Direction::Out;
    x.length = length;
    x.packets = static_cast<uint32_t>(t.packets.size());
    x.status = status;
    x.setup = t.setup;
    // The trace keeps only the first kTraceBytes bytes, while the sink gets the whole payload.
    // Both are limited to the bytes held, and a failed OUT transfer is recorded with length 0.
    size_t n = std::min<size_t>({kTraceBytes, length, t.data.size()});
    x.first.assign(t.data.begin(), t.data.begin() + static_cast<ptrdiff_t>(n));
    // The sink has to come first, since the next line moves the record into the trace.
    if (sink_) sink_->Transacted(*this, x, std::span(t.data).first(std::min<size_t>(length, t.data.size())));
    trace_.push_back(std::move(x));
    while (trace_.size() > traceLimit_) trace_.pop_front();
}

void Bus::RecordEvent(DeviceId device, TransactionKind kind) {
    Transaction x;
    x.time = x.start = scheduler_.Now();
    x.device = device;
    x.kind = kind;
    if (sink_) sink_->Transacted(*this, x, {});
    trace_.push_back(std::move(x));
    while (trace_.size() > traceLimit_) trace_.pop_front();
}

// Completes a transfer when its timer fires. It is taken out of the table first, so a callback
// that tries to cancel the same id finds nothing.
void Bus::Finish(TransferId id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    t->timer = 0;
    sim::VTime now = scheduler_.Now();
    Attachment* a = FindAttachment(t->device);
    TransferResult result{t->status, 0};

    if (t->control) {
        if (a && !a->control.empty() && a->control.front() == id) a->control.pop_front();
        if (t->in) {
            // Bytes that arrived before a stall or overrun are still delivered, with the failing
            // status beside them.
            result.length = static_cast<uint32_t>(t->data.size());
            std::copy(t->data.begin(), t->data.end(), t->buffer.begin());
        } else if (result.status == TransferStatus::Success) {
            result.length = t->length;
        }
        Record(*t, now, result.status, result.length);
        // The next control transfer is started before the completion runs, so one submitted from
        // the completion queues behind those already waiting.
        if (a) StartControl(*a);
        if (t->done) t->done(result);
        return;
    }

    Endpoint* ep = a ? FindEndpoint(*a, t->endpoint) : nullptr;
    if (ep) {
        auto pos = std::find(ep->pending.begin(), ep->pending.end(), id);
        if (pos != ep->pending.end()) ep->pending.erase(pos);
    }
    if (t->in) {
        result.length = static_cast<uint32_t>(t->data.size());
        std::copy(t->data.begin(), t->data.end(), t->buffer.begin());
        Record(*t, now, result.status, result.length);
    } else {
        // The endpoint may have been halted after ScheduleOut planned a success. Checking again
        // here keeps the data from a device that has halted.
        if (result.status == TransferStatus::Success && ep && ep->halted)
            result.status = TransferStatus::Stall;
        if (result.status == TransferStatus::Success && a) {
            auto model = a->model;
            uint8_t address = t->endpoint;
            DeviceId device = t->device;
            // The device may leave the bus from inside this call; look everything up again afterwards.
            if (model->BulkOut(address, t->data) == OutResult::Stall) {
                result.status = TransferStatus::Stall;
                if (Attachment* again = FindAttachment(device)) {
                    // The device refused the data, so the halt stays on the endpoint and later OUT
                    // transfers stall until it is cleared.
                    if (Endpoint* e = FindEndpoint(*again, address)) e->halted = true;
                }
            }
        }
        if (result.status == TransferStatus::Success) result.length = t->length;
        Record(*t, now, result.status, result.length);
    }
    if (t->done) t->done(result);
}

// --- bulk and interrupt

TransferId Bus::SubmitOut(DeviceId device, uint8_t endpoint, std::span<const uint8_t> data,
                          TransferCompletion done) {
    assert(sim::CurrentScheduler() == &scheduler_);
    Attachment* a = FindAttachment(device);
    if (!a) {
        FailNow(std::move(done), TransferStatus::DeviceGone);
        return 0;
    }
    Endpoint* ep = USB_ENDPOINT_DIRECTION_OUT(endpoint) ? FindEndpoint(*a, endpoint) : nullptr;
    if (!ep) {
        FailNow(std::move(done), TransferStatus::NoEndpoint);
        return 0;
    }
    auto t = std::make_unique<Transfer>();
    t->device = device;
    t->endpoint = endpoint;
    t->in = false;
    t->length = static_cast<uint32_t>(data.size());
    t->data.assign(data.begin(), data.end());
    t->done = std::move(done);
    Transfer& ref = *t;
    TransferId id = NewTransfer(std::move(t));
    ep->pending.push_back(id);
    ScheduleOut(*a, *ep, ref);
    return id;
}

// Reserves every packet of the transfer up front. Starting after ep.lastSlot keeps transfers on
// one endpoint in submission order. With a packet size of 64, 130 bytes become packets of 64, 64
// and 2, and 128 bytes become two with no zero-length packet after them.
void Bus::ScheduleOut(Attachment& a, Endpoint& ep, Transfer& t) {
    int64_t next = std::max(FirstSlotAtOrAfter(scheduler_.Now()), ep.lastSlot + 1);
    if (ep.halted) {
        // A halted endpoint costs one slot for the stall handshake, and no data is planned.
        int64_t slot = AllocateSlot(next);
        ep.lastSlot = slot;
        t.packets.push_back({slot, 0, 0, PacketKind::Handshake});
        Determine(t, TransferStatus::Stall, slot);
        return;
    }
    uint32_t count = PacketCount(t.length, ep.maxPacket);
    uint32_t offset = 0;
    int64_t slot = next;
    for (uint32_t i = 0; i < count; ++i) {
        slot = AllocateSlot(next);
        next = slot + 1;
        auto size = static_cast<uint16_t>(std::min<uint32_t>(ep.maxPacket, t.length - offset));
        t.packets.push_back({slot, offset, size, PacketKind::Data});
        offset += size;
    }
    ep.lastSlot = slot;
    Determine(t, TransferStatus::Success, slot);
}

// Queues an IN transfer that PumpIn fills. Only a view of the buffer is kept, so the memory must
// stay valid until the transfer completes or is cancelled.
TransferId Bus::SubmitIn(DeviceId device, uint8_t endpoint, std::span<uint8_t> buffer,
                         TransferCompletion done) {
    assert(sim::CurrentScheduler() == &scheduler_);
    Attachment* a = FindAttachment(device);
    if (!a) {
        FailNow(std::move(done), TransferStatus::DeviceGone);
        return 0;
    }
    Endpoint* ep = USB_ENDPOINT_DIRECTION_IN(endpoint) ? FindEndpoint(*a, endpoint) : nullptr;
    if (!ep) {
        FailNow(std::move(done), TransferStatus::NoEndpoint);
        return 0;
    }
    auto t = std::make_unique<Transfer>();
    t->device = device;
    t->endpoint = endpoint;
    t->in = true;
    t->length = static_cast<uint32_t>(buffer.size());
    t->buffer = buffer;
    t->done = std::move(done);
    TransferId id = NewTransfer(std::move(t));
    ep->pending.push_back(id);
    std::weak_ptr<bool> alive = alive_;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    // Tells the model that the host is reading, so it can supply data on demand. The attachment is
    // looked up again because it may have gone before the work runs.
    scheduler_.QueueKernelWork([this, alive, device, endpoint, length] {
        if (alive.expired()) return;
        if (Attachment* at = FindAttachment(device)) {
            auto model = at->model;
            model->InRequested(endpoint, length);
        }
    });
    // Data may have been queued before the host asked, so matching is tried at once.
    PumpIn(*a, *ep);
    return id;
}

// Matches queued entries to waiting transfers in order, one packet per round, until either side
// runs out. A transfer ends on a short packet or when its buffer is exactly full. It has to be
// called after each change that could let a transfer go on: new data, a new transfer, or a halt
// set or cleared.
void Bus::PumpIn(Attachment& a, Endpoint& ep) {
    sim::VTime now = scheduler_.Now();
    for (;;) {
        Transfer* t = nullptr;
        for (TransferId id : ep.pending) {
            Transfer* x = transfers_.at(id).get();
            // Determined transfers stay in the pending list until Finish, so the first
            // undetermined one is the one to fill. A later transfer gets no packets before all
            // earlier ones are determined.
            if (!x->determined) {
                t = x;
                break;
            }
        }
        if (!t) return;
        // While halted, every waiting transfer gets a stall of its own. The queue is left as it
        // is, so its data can flow once the halt is cleared.
        if (ep.halted) {
            int64_t slot = AllocateSlot(std::max(FirstSlotAtOrAfter(now), ep.lastSlot + 1));
            ep.lastSlot = slot;
            t->packets.push_back({slot, static_cast<uint32_t>(t->data.size()), 0, PacketKind::Handshake});
            Determine(*t, TransferStatus::Stall, slot);
            continue;
        }
        if (ep.queue.empty()) return;
        Chunk& c = ep.queue.front();
        // The packet waits for the latest of now, the entry's ready time and the endpoint's
        // previous packet. A delayed entry thus holds back those queued behind it, even if they
        // were ready sooner.
        int64_t slot = AllocateSlot(std::max(FirstSlotAtOrAfter(std::max(now, c.ready)), ep.lastSlot + 1));
        ep.lastSlot = slot;
        // Copied because removing the entry below destroys it, and RevertInPackets needs the time
        // to rebuild it.
        sim::VTime ready = c.ready;
        if (c.stall) {
            ep.queue.pop_front();
            ep.halted = true;
            t->packets.push_back(
                {slot, static_cast<uint32_t>(t->data.size()), 0, PacketKind::QueuedStall, ready, true});
            Determine(*t, TransferStatus::Stall, slot);
            continue;
        }
        size_t left = c.data.size() - c.offset;
        auto size = static_cast<uint16_t>(std::min<size_t>(left, ep.maxPacket));
        bool zlp = size == 0;  // only reached with zlpPending set
        auto first = c.data.begin() + static_cast<ptrdiff_t>(c.offset);
        c.offset += size;
        if (zlp) c.zlpPending = false;
        // An entry with a zero-length packet still due isn't finished when its bytes run out. For
        // 128 bytes at a packet size of 64 the packets are 64, 64 and 0; a 256-byte read takes all
        // three, while a 128-byte read is full after two and leaves the empty one to the next
        // transfer.
        bool endsChunk = c.offset == c.data.size() && !c.zlpPending;
        uint32_t room = t->length - static_cast<uint32_t>(t->data.size());
        PacketRecord record{slot,     static_cast<uint32_t>(t->data.size()), size, PacketKind::Data, ready,
                            endsChunk};
        // With a 100-byte buffer and packets of 64, the first leaves room for 36, so a second full
        // packet overruns while one of 36 bytes would fit.
        if (size > room) {
            // Babble: the packet does not fit. It is consumed, and the transfer fails.
            t->overrunPacket.assign(first, first + size);
            // The bytes are copied out before the entry goes, because the iterator points into it.
            if (endsChunk) ep.queue.pop_front();
            record.kind = PacketKind::Overrun;
            t->packets.push_back(record);
            Determine(*t, TransferStatus::Overrun, slot);
            continue;
        }
        t->data.insert(t->data.end(), first, first + size);
        if (endsChunk) ep.queue.pop_front();
        t->packets.push_back(record);
        if (size < ep.maxPacket || t->data.size() == t->length) Determine(*t, TransferStatus::Success, slot);
    }
}

// Undoes PumpIn for the packets from index from onwards: it frees their slots and puts their bytes
// back at the front of the queue. Packets cut from the same entry are joined again, so entry
// boundaries, ready times and zero-length packets survive. Plain handshakes only give up their
// slot, as they took nothing from the queue.
void Bus::RevertInPackets(Endpoint& ep, Transfer& t, size_t from) {
    std::vector<Chunk> rebuilt;
    bool open = false;  // the last rebuilt entry still lacks its end
    for (size_t i = from; i < t.packets.size(); ++i) {
        const PacketRecord& p = t.packets[i];
        ReleaseSlot(p.slot);
        if (p.kind == PacketKind::QueuedStall) {
            Chunk c;
            c.stall = true;
            c.ready = p.ready;
            rebuilt.push_back(std::move(c));
            // Reaching this stall is what halted the endpoint; putting it back in the queue has to
            // lift the halt too.
            ep.halted = false;
            open = false;
            continue;
        }
        if (p.kind != PacketKind::Data && p.kind != PacketKind::Overrun) continue;
        if (!open) {
            Chunk c;
            c.ready = p.ready;
            rebuilt.push_back(std::move(c));
            open = true;
        }
        Chunk& c = rebuilt.back();
        if (p.kind == PacketKind::Overrun) {
            // An overrun packet never got into t.data, so its bytes come from the copy PumpIn set
            // aside.
            c.data.insert(c.data.end(), t.overrunPacket.begin(), t.overrunPacket.end());
        } else {
            auto begin = t.data.begin() + p.offset;
            c.data.insert(c.data.end(), begin, begin + p.size);
        }
        if (p.size == 0) c.zlpPending = true;
        if (p.endsChunk) open = false;
    }
    // Counts the bytes of the packets that stay. The resize has to wait until here because the
    // loop above still reads the returned bytes from t.data.
    uint32_t kept = 0;
    for (size_t i = 0; i < from && i < t.packets.size(); ++i) {
        if (t.packets[i].kind == PacketKind::Data) kept += t.packets[i].size;
    }
    if (from < t.packets.size()) t.overrunPacket.clear();
    t.packets.resize(std::min(from, t.packets.size()));
    t.data.resize(kept);
    if (open && !ep.queue.empty() && !ep.queue.front().stall) {
        // The last packet taken left the rest of its entry queued: join them again.
        Chunk& front = ep.queue.front();
        Chunk& tail = rebuilt.back();
        // Take a 200-byte entry with two packets of 64 sent, and the second one returned: its 64
        // bytes are joined with the 72 still queued, giving one entry of 136 bytes that starts at
        // offset 0.
        tail.data.insert(tail.data.end(), front.data.begin() + static_cast<ptrdiff_t>(front.offset),
                         front.data.end());
        tail.zlpPending = front.zlpPending;
        ep.queue.pop_front();
    }
    ep.queue.insert(ep.queue.begin(), rebuilt.begin(), rebuilt.end());
}

// Stops a transfer and returns true if it could still be stopped; its completion then arrives
// through queued work. Packets whose slot began before now count as sent, later ones are undone.
// False means that the transfer is unknown or too far along, and its normal result stands.
bool Bus::Cancel(TransferId id) {
    assert(sim::CurrentScheduler() == &scheduler_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return false;
    Transfer& t = *it->second;
    sim::VTime now = scheduler_.Now();
    Attachment* a = FindAttachment(t.device);
    if (!a) return false;

    if (t.control) {
        // Once the device has acted on the request, it can't be taken back.
        if (t.deviceStageDone) return false;
        bool head = !a->control.empty() && a->control.front() == id;
        for (const auto& p : t.packets) {
            if (SlotStart(p.slot) >= now) ReleaseSlot(p.slot);
        }
        a->control.erase(std::find(a->control.begin(), a->control.end(), id));
        std::unique_ptr<Transfer> owned = std::move(it->second);
        transfers_.erase(it);
        CancelTimer(owned->timer);
        // Rewinds to just before the current slot, so the next control transfer doesn't wait for
        // the slots just freed.
        if (head) a->controlLastSlot = FirstSlotAtOrAfter(now) - 1;
        Record(*owned, now, TransferStatus::Cancelled, 0);
        FailNow(std::move(owned->done), TransferStatus::Cancelled);
        if (head) StartControl(*a);
        return true;
    }

    if (t.determined && SlotStart(t.lastSlot) < now) return false;  // finished on the wire
    Endpoint* ep = FindEndpoint(*a, t.endpoint);
    if (!ep) return false;
    // After this loop, from is the number of packets already begun, and so the index of the first
    // one to undo.
    size_t from = 0;
    while (from < t.packets.size() && SlotStart(t.packets[from].slot) < now) ++from;

    auto pos = std::find(ep->pending.begin(), ep->pending.end(), id);
    std::vector<TransferId> later(pos + 1, ep->pending.end());
    ep->pending.erase(pos);
    CancelTimer(t.timer);

    uint32_t moved = 0;
    std::vector<uint8_t> partial;
    if (t.in) {
        // Later transfers on this endpoint hold only packets after this one's: give them all back too,
        // newest first, so the queue keeps its order.
        for (auto l = later.rbegin(); l != later.rend(); ++l) {
            Transfer& x = *transfers_.at(*l);
            CancelTimer(x.timer);
            RevertInPackets(*ep, x, 0);
            x.determined = false;
            x.status = TransferStatus::Success;
            x.lastSlot = -1;
        }
        RevertInPackets(*ep, t, from);
        moved = static_cast<uint32_t>(t.data.size());
    } else {
        // Later OUT transfers keep their slots; only this one's unsent packets are freed. The
        // bytes of packets already begun are added up because the device still receives them.
        for (size_t i = 0; i < t.packets.size(); ++i) {
            if (i >= from) {
                ReleaseSlot(t.packets[i].slot);
            } else {
                moved += t.packets[i].size;
            }
        }
        t.packets.resize(from);
        partial.assign(t.data.begin(), t.data.begin() + moved);
        t.data = partial;
    }

    // The endpoint's last slot may have belonged to a packet that was undone. It is worked out
    // again from the remaining transfers, so new packets can use the freed slots without
    // overtaking those still planned.
    ep->lastSlot = FirstSlotAtOrAfter(now) - 1;
    for (TransferId other : ep->pending) {
        for (const auto& p : transfers_.at(other)->packets) ep->lastSlot = std::max(ep->lastSlot, p.slot);
    }

    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers_.erase(it);
    Record(*owned, now, TransferStatus::Cancelled, moved);
    // The received part is in the caller's buffer before Cancel returns; the queued completion
    // only reports its length.
    if (owned->in) std::copy(owned->data.begin(), owned->data.end(), owned->buffer.begin());
    std::weak_ptr<bool> alive = alive_;
    DeviceId device = owned->device;
    uint8_t address = owned->endpoint;
    scheduler_.QueueKernelWork(
        [this, alive, device, address, moved, partial = std::move(partial), done = std::move(owned->done)] {
            if (alive.expired()) return;
            if (!partial.empty()) {
                if (Attachment* at = FindAttachment(device)) {
                    auto model = at->model;
                    // The device gets the part that was sent before the host hears of the
                    // cancellation. The answer is ignored, as the transfer's status is already
                    // fixed.
                    model->BulkOut(address, partial);
                }
            }
            if (done) done({TransferStatus::Cancelled, moved});
        });
    // The transfer is still owned by the local pointer, so t is valid here. Pumping gives the
    // restored data to the later transfers, which lost their packets above.
    if (t.in) PumpIn(*a, *ep);
    return true;
}

// --- control

TransferId Bus::SubmitControl(DeviceId device, const SetupPacket& setup, std::span<uint8_t> data,
                              TransferCompletion done) {
    assert(sim::CurrentScheduler() == &scheduler_);
    Attachment* a = FindAttachment(device);
    if (!a) {
        FailNow(std::move(done), TransferStatus::DeviceGone);
        return 0;
    }
    auto t = std::make_unique<Transfer>();
    t->device = device;
    t->control = true;
    // Bit 7 of bmRequestType set means that data flows from device to host.
    t->in = (setup.bmRequestType & 0x80) != 0;
    t->setup = setup;
    t->length = std::min<uint32_t>(setup.wLength, static_cast<uint32_t>(data.size()));
    // The device sees the clipped length, so it isn't asked for more than the buffer holds:
    // wLength 255 with an 18-byte buffer becomes 18.
    t->setup.wLength = static_cast<uint16_t>(t->length);
    if (t->in) {
        t->buffer = data.subspan(0, t->length);
    } else {
        t->data.assign(data.begin(), data.begin() + t->length);
    }
    t->done = std::move(done);
    TransferId id = NewTransfer(std::move(t));
    a->control.push_back(id);
    // Only the front transfer runs. If others are ahead, Finish or Cancel starts this one when its
    // turn comes.
    if (a->control.size() == 1) StartControl(*a);
    return id;
}

// Plans the setup packet and any OUT data, then wakes ControlDeviceStage at the start of the last
// of them. The rest can't be planned yet because it depends on the device's answer.
void Bus::StartControl(Attachment& a) {
    if (a.control.empty()) return;
    Transfer& t = *transfers_.at(a.control.front());
    if (!t.packets.empty()) return;  // already started
    // A size of 0 in the descriptor would keep the loop below from advancing.
    uint16_t mps0 = std::max<uint16_t>(a.info.descriptor.bMaxPacketSize0, 1);
    int64_t next = std::max(FirstSlotAtOrAfter(scheduler_.Now()), a.controlLastSlot + 1);
    int64_t slot = AllocateSlot(next);
    t.packets.push_back({slot, 0, 8, PacketKind::Setup});
    if (!t.in) {
        for (uint32_t offset = 0; offset < t.length; offset += mps0) {
            slot = AllocateSlot(slot + 1);
            auto size = static_cast<uint16_t>(std::min<uint32_t>(mps0, t.length - offset));
            t.packets.push_back({slot, offset, size, PacketKind::Data});
        }
    }
    a.controlLastSlot = slot;
    TransferId id = t.id;
    t.timer = SetTimer(std::max(SlotStart(slot), scheduler_.Now()), [this, id] { ControlDeviceStage(id); });
}

// Answers the standard requests that the bus can handle from its own tables and state. An empty
// result isn't an error: it passes the request on to the model. For bmRequestType 0x82, bits 5 and
// 6 give type 0, standard, and the low five bits give recipient 2, an endpoint.
std::optional<ControlReply> Bus::StandardRequest(Attachment& a, const SetupPacket& setup) {
    int type = (setup.bmRequestType >> 5) & 3;
    int recipient = setup.bmRequestType & 0x1F;
    if (type != BMREQUEST_STANDARD) return std::nullopt;
    // A descriptor longer than wLength is cut, which lets a host read just the header first to
    // learn the full length.
    auto clip = [&](const std::vector<uint8_t>& d) {
        return ControlReply::Ack(
            std::vector<uint8_t>(d.begin(), d.begin() + std::min<size_t>(d.size(), setup.wLength)));
    };
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            if (recipient != BMREQUEST_TO_DEVICE) return std::nullopt;
            // The high byte is the descriptor type and the low byte the index, so wValue 0x0302
            // asks for string 2.
            uint8_t kind = setup.wValue >> 8;
            uint8_t index = setup.wValue & 0xFF;
            const DescriptorTables& tables = a.info.tables;
            if (kind == USB_DEVICE_DESCRIPTOR_TYPE) return clip(tables.device);
            if (kind == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                if (index >= tables.configurations.size()) return ControlReply::Stall();
                return clip(tables.configurations[index]);
            }
            if (kind == USB_STRING_DESCRIPTOR_TYPE) {
                auto it = tables.strings.find(index);
                if (it == tables.strings.end()) return ControlReply::Stall();
                return clip(it->second);
            }
            return std::nullopt;
        }
        case USB_REQUEST_SET_ADDRESS:
            // Nothing is stored, since the bus finds devices by DeviceId and not by USB address.
            return ControlReply::Ack();
        case USB_REQUEST_GET_CONFIGURATION:
            return ControlReply::Ack({a.info.configuration});
        case USB_REQUEST_SET_CONFIGURATION: {
            auto value = static_cast<uint8_t>(setup.wValue & 0xFF);
            bool known = value == 0 || std::any_of(a.info.layouts.begin(), a.info.layouts.end(),
                                                   [&](const auto& l) { return l.value == value; });
            if (!known) return ControlReply::Stall();
            // The endpoints have to exist before the model hears of the configuration, so that it
            // can queue IN data from inside ConfigurationSet. The local copy of the model is
            // needed because that call may remove the attachment.
            ConfigureEndpoints(a, value);
            auto model = a.model;
            model->ConfigurationSet(value);
            return ControlReply::Ack();
        }
        case USB_REQUEST_GET_INTERFACE:
            return ControlReply::Ack({0});
        case USB_REQUEST_SET_INTERFACE: {
            const ConfigurationLayout* layout = a.info.ActiveLayout();
            // Setting 0 of an interface in the active configuration is already in effect and needs
            // only an acknowledgement. Other cases are left to the model.
            if (setup.wValue != 0 || !layout || !layout->Find(static_cast<uint8_t>(setup.wIndex), 0)) {
                return std::nullopt;
            }
            return ControlReply::Ack();
        }
        case USB_REQUEST_GET_STATUS: {
            uint8_t low = 0;
            if (recipient == BMREQUEST_TO_ENDPOINT) {
                Endpoint* ep = FindEndpoint(a, static_cast<uint8_t>(setup.wIndex));
                // Endpoint 0 has no entry in the table, so it is let through and reported as not
                // halted. Other unknown endpoints stall.
                if (!ep && (setup.wIndex & 0x7F) != 0) return ControlReply::Stall();
                low = ep && ep->halted ? 1 : 0;
            } else if (recipient == BMREQUEST_TO_DEVICE) {
                const ConfigurationLayout* layout = a.info.ActiveLayout();
                low = layout && (layout->attributes & USB_CONFIG_SELF_POWERED) ? 1 : 0;
            }
            return ControlReply::Ack({low, 0});
        }
        case USB_REQUEST_CLEAR_FEATURE:
        case USB_REQUEST_SET_FEATURE: {
            if (recipient != BMREQUEST_TO_ENDPOINT || setup.wValue != USB_FEATURE_ENDPOINT_STALL)
                return std::nullopt;
            auto address = static_cast<uint8_t>(setup.wIndex);
            // The bus keeps no halt state for endpoint 0, so the request is accepted without
            // effect.
            if ((address & 0x7F) == 0) return ControlReply::Ack();
            Endpoint* ep = FindEndpoint(a, address);
            if (!ep) return ControlReply::Stall();
            if (setup.bRequest == USB_REQUEST_SET_FEATURE) {
                ep->halted = true;
                if (USB_ENDPOINT_DIRECTION_IN(address)) PumpIn(a, *ep);
                return ControlReply::Ack();
            }
            ep->halted = false;
            // Data that piled up during the halt starts moving again before the model is told. The
            // model comes last because its callback may remove both the endpoint and the
            // attachment.
            if (USB_ENDPOINT_DIRECTION_IN(address)) PumpIn(a, *ep);
            auto model = a.model;
            model->HaltCleared(address);
            return ControlReply::Ack();
        }
        default:
            return std::nullopt;
    }
}

// Runs once the device has the setup packet and any OUT data. It gets the answer from
// StandardRequest or the model, then plans the remaining packets and the end of the transfer.
void Bus::ControlDeviceStage(TransferId id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer* t = it->second.get();
    t->timer = 0;
    Attachment* a = FindAttachment(t->device);
    if (!a) return;
    // Set before the request is handled, so that a Cancel from inside a callback is refused.
    t->deviceStageDone = true;
    DeviceId device = t->device;
    SetupPacket setup = t->setup;
    // Setup and data are copied because the model's callback may destroy the transfer they belong
    // to.
    std::vector<uint8_t> out = t->data;
    std::optional<ControlReply> reply = StandardRequest(*a, setup);
    if (!reply) {
        auto model = a->model;
        reply = model->Control(setup, out);
    }
    // The request may have changed the configuration or taken the device off the bus.
    it = transfers_.find(id);
    a = FindAttachment(device);
    if (it == transfers_.end() || !a) return;
    t = it->second.get();

    sim::VTime now = scheduler_.Now();
    int64_t next =
        std::max(FirstSlotAtOrAfter(now + std::max<sim::VTime>(reply->latency, 0)), a->controlLastSlot + 1);
    if (reply->stall) {
        int64_t slot = AllocateSlot(next);
        t->packets.push_back({slot, 0, 0, PacketKind::Handshake});
        a->controlLastSlot = slot;
        Determine(*t, TransferStatus::Stall, slot);
        return;
    }
    TransferStatus status = TransferStatus::Success;
    if (t->in) {
        t->data.clear();
        uint16_t mps0 = std::max<uint16_t>(a->info.descriptor.bMaxPacketSize0, 1);
        const std::vector<uint8_t>& d = reply->data;
        size_t offset = 0;
        while (t->length > 0) {
            // The reply is sent up to and including the first short packet. With an endpoint 0
            // packet size of 8 and 64 bytes requested, an 18-byte reply goes as 8, 8 and 2, and a
            // 16-byte reply as 8, 8 and 0, where the empty packet marks the end.
            auto size = static_cast<uint16_t>(std::min<size_t>(mps0, d.size() - offset));
            int64_t slot = AllocateSlot(next);
            next = slot + 1;
            t->packets.push_back({slot, static_cast<uint32_t>(t->data.size()), size, PacketKind::Data});
            // With 10 bytes requested and packets of 8, a 16-byte reply overruns on its second
            // packet, as only 2 bytes of room are left. The first 8 are kept.
            if (size > t->length - t->data.size()) {
                status = TransferStatus::Overrun;
                break;
            }
            t->data.insert(t->data.end(), d.begin() + static_cast<ptrdiff_t>(offset),
                           d.begin() + static_cast<ptrdiff_t>(offset + size));
            offset += size;
            if (size < mps0 || t->data.size() == t->length) break;
        }
    }
    // After an overrun there is no status stage, so the transfer ends with the last data packet,
    // one slot before next.
    int64_t last = next - 1;
    if (status == TransferStatus::Success) {
        last = AllocateSlot(next);  // status stage
        t->packets.push_back({last, 0, 0, PacketKind::Handshake});
    }
    a->controlLastSlot = last;
    Determine(*t, status, last);
}

// --- port reset

void Bus::ResetPort(DeviceId device, TransferCompletion done) {
    assert(sim::CurrentScheduler() == &scheduler_);
    Attachment* a = FindAttachment(device);
    if (!a) {
        FailNow(std::move(done), TransferStatus::DeviceGone);
        return;
    }
    if (a->resetTimer) {
        FailNow(std::move(done), TransferStatus::Cancelled);
        return;
    }
    AbortTransfers(*a, TransferStatus::Cancelled, true);
    for (auto& [address, ep] : a->endpoints) {
        ep.queue.clear();
        ep.halted = false;
    }
    a->controlLastSlot = -1;
    // Kept in the attachment and not in the timer, so Detach can fail it if the device leaves
    // during the reset.
    a->resetDone = std::move(done);
    sim::VTime start = scheduler_.Now();
    std::weak_ptr<bool> alive = alive_;
    scheduler_.QueueKernelWork([this, alive, device] {
        if (alive.expired()) return;
        if (Attachment* at = FindAttachment(device)) {
            auto model = at->model;
            model->BusReset();
        }
    });
    a->resetTimer = SetTimer(start + kPortResetTime, [this, device, start] {
        Attachment* at = FindAttachment(device);
        if (!at) return;
        at->resetTimer = 0;
        // Moved to a local because the model call below may remove the attachment. For the same
        // reason the configuration and the model are read before that call.
        TransferCompletion finished = std::move(at->resetDone);
        at->resetDone = nullptr;
        // Cleared a second time, since the device may have halted an endpoint while the reset was
        // running.
        for (auto& [address, ep] : at->endpoints) ep.halted = false;
        Transaction x;
        x.start = start;
        x.time = scheduler_.Now();
        x.device = device;
        x.kind = TransactionKind::Reset;
        trace_.push_back(std::move(x));
        while (trace_.size() > traceLimit_) trace_.pop_front();
        // The hub driver puts the device back into the configuration it had.
        uint8_t configuration = at->info.configuration;
        auto model = at->model;
        if (configuration) model->ConfigurationSet(configuration);
        if (finished) finished({TransferStatus::Success, 0});
    });
}

// --- device port operations

void Bus::PortQueueIn(uint64_t plug, uint8_t endpoint, std::span<const uint8_t> data, sim::VTime delay,
                      bool zlp, bool stall) {
    Attachment* a = AttachmentOfPlug(plug);
    if (!a || !USB_ENDPOINT_DIRECTION_IN(endpoint)) return;
    Endpoint* ep = FindEndpoint(*a, endpoint);
    if (!ep) return;
    Chunk c;
    c.data.assign(data.begin(), data.end());
    c.ready = scheduler_.Now() + std::max<sim::VTime>(delay, 0);
    c.stall = stall;
    // Empty data is itself one zero-length packet. Otherwise one is added only on request and only
    // if the last packet would be full: at a packet size of 64, 128 bytes get one and 130 don't,
    // since their final 2 bytes already end the transfer.
    c.zlpPending = !stall && (data.empty() || (zlp && data.size() % ep->maxPacket == 0));
    ep->queue.push_back(std::move(c));
    PumpIn(*a, *ep);
}

void Bus::PortHalt(uint64_t plug, uint8_t endpoint) {
    Attachment* a = AttachmentOfPlug(plug);
    if (!a) return;
    Endpoint* ep = FindEndpoint(*a, endpoint);
    if (!ep) return;
    ep->halted = true;
    // Waiting IN transfers are stalled now. OUT transfers already on their way notice the halt in
    // Finish.
    if (USB_ENDPOINT_DIRECTION_IN(endpoint)) PumpIn(*a, *ep);
}

void Bus::PortFlush(uint64_t plug, uint8_t endpoint) {
    Attachment* a = AttachmentOfPlug(plug);
    if (!a) return;
    // Only data still in the queue is dropped. Packets already assigned to a transfer are
    // delivered.
    if (Endpoint* ep = FindEndpoint(*a, endpoint)) ep->queue.clear();
}

size_t Bus::PortQueued(uint64_t plug, uint8_t endpoint) const {
    // The lookup helpers are not const, but nothing is changed here.
    auto* self = const_cast<Bus*>(this);
    Attachment* a = self->AttachmentOfPlug(plug);
    if (!a) return 0;
    Endpoint* ep = self->FindEndpoint(*a, endpoint);
    if (!ep) return 0;
    size_t bytes = 0;
    // Counts what no transfer has taken yet; for a partly sent entry that is the rest after its
    // offset.
    for (const auto& c : ep->queue) bytes += c.data.size() - c.offset;
    return bytes;
}

uint64_t Bus::PortSetTimer(uint64_t plug, sim::VTime delay, std::function<void()> work) {
    PlugState* p = FindPlug(plug);
    if (!p) return 0;
    // The callback has to remove its own id from the plug's set, but the id is known only once
    // SetTimer returns. The shared box lets it be filled in afterwards.
    auto box = std::make_shared<uint64_t>(0);
    uint64_t id = SetTimer(scheduler_.Now() + std::max<sim::VTime>(delay, 0),
                           [this, plug, box, work = std::move(work)] {
                               PlugState* owner = FindPlug(plug);
                               if (!owner) return;
                               // Removed before the work runs, because the work may end the plug
                               // and with it this set. These timers belong to the plug, so they
                               // carry on through a re-enumeration and are cancelled by EndPlug.
                               owner->deviceTimers.erase(*box);
                               work();
                           });
    *box = id;
    p->deviceTimers.insert(id);
    return id;
}

void Bus::PortCancelTimer(uint64_t plug, uint64_t id) {
    PlugState* p = FindPlug(plug);
    // An id that has fired, or that belongs to another plug, isn't in the set and is ignored, so a
    // device can't cancel a timer it doesn't own.
    if (!p || !p->deviceTimers.erase(id)) return;
    scheduler_.CancelKernelTimer(id);
}

// Takes the device off the bus and attaches it again after the delay, with the same plug and port
// but a new device id.
void Bus::PortReenumerate(uint64_t plug, sim::VTime after) {
    PlugState* p = FindPlug(plug);
    if (!p) return;
    if (p->attached) {
        if (Attachment* a = FindAttachment(p->attached)) Detach(*a);
    }
    // Detach calls the listener, which may have unplugged the device, so the plug is looked up
    // again.
    p = FindPlug(plug);
    if (!p) return;
    // A newer call replaces a re-attach that is still pending, so only the last delay counts.
    CancelTimer(p->reattachTimer);
    p->reattachTimer = SetTimer(scheduler_.Now() + std::max<sim::VTime>(after, 0), [this, plug] {
        PlugState* q = FindPlug(plug);
        if (!q) return;
        q->reattachTimer = 0;
        if (!q->attached) Enumerate(*q);
    });
}

void Bus::PortDisconnect(uint64_t plug) { EndPlug(plug); }

}  // namespace usb
