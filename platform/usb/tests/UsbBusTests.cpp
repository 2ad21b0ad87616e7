/*
 * Drives the simulated bus directly, with no driver above it, and checks timing, transfer rules,
 * control requests and hot-plug in virtual time. A test plugs a TestDevice, submits transfers
 * whose completions write into a Result, and sleeps so that the scheduler can run them; the
 * outcome is then read from the Result, the device's records and the bus trace. Timing checks
 * first align to a frame boundary, since a transfer completes at the end of the frame that carries
 * its last packet. Bulk transfers need a configured device, which PlugConfigured() supplies.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "Scheduler.h"
#include "TestDevice.h"
#include "UsbBus.h"

namespace {

using sim::Milliseconds;
using sim::VTime;
using usb::TransferStatus;
using usbtest::Pattern;
using usbtest::TestDevice;

// Filled in by the completion that Into() makes. The time starts at -1, which no completion time
// equals, so an unfinished transfer fails a time check.
struct Result {
    bool done = false;
    usb::TransferResult r;
    VTime at = -1;
};

// Entry i of seen and entry i of times describe the same event. Both handlers read the scheduler
// pointer, so it is set before the listener is registered.
struct Events : usb::BusListener {
    std::vector<std::pair<char, usb::DeviceId>> seen;
    std::vector<VTime> times;
    sim::Scheduler* s = nullptr;
    void DeviceArrived(usb::DeviceId id) override {
        seen.push_back({'+', id});
        times.push_back(s->Now());
    }
    void DeviceRemoved(usb::DeviceId id) override {
        seen.push_back({'-', id});
        times.push_back(s->Now());
    }
};

class BusTest : public testing::Test {
  protected:
    sim::Scheduler s;
    // Declared after the scheduler it refers to, so it is destroyed first.
    usb::Bus bus{s};
    Events events;
    std::optional<sim::ThreadScope> scope;

    void SetUp() override {
        // The test thread has to take part in the scheduler before it can sleep in virtual time.
        scope.emplace(s);
        events.s = &s;
        bus.SetListener(&events);
    }
    void TearDown() override {
        scope.reset();
        s.Shutdown();
    }

    // The completion keeps a reference to res, so res has to outlive the transfer.
    usb::TransferCompletion Into(Result& res) {
        return [this, &res](const usb::TransferResult& r) {
            res.done = true;
            res.r = r;
            res.at = s.Now();
        };
    }
    void Run(VTime d) { s.Sleep(d); }
    // Sleeps to the next frame boundary and returns it.
    VTime AlignToFrame() {
        VTime now = s.Now();
        // A time already on a boundary moves on a whole frame: from 2.5 frames the result is frame
        // 3, from 3 it is frame 4.
        VTime next = (now / usb::kFrameTime + 1) * usb::kFrameTime;
        s.Sleep(next - now);
        return s.Now();
    }
    Result Control(usb::DeviceId id, usb::SetupPacket setup, std::vector<uint8_t>& data) {
        Result res;
        // The loop below returns only after completion, which keeps res alive for the transfer. It
        // has no limit, so a request that does not complete would hang the test.
        bus.SubmitControl(id, setup, data, Into(res));
        while (!res.done) Run(Milliseconds(1));
        return res;
    }
    // Sets value 1, the one TestDevice gives its only configuration. The check is an EXPECT
    // because an ASSERT cannot return from a function that yields a value.
    usb::DeviceId PlugConfigured(const std::shared_ptr<TestDevice>& d) {
        int port = bus.Plug(d);
        usb::DeviceId id = bus.DeviceOnPort(port);
        std::vector<uint8_t> none;
        Result r = Control(id, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, none);
        EXPECT_EQ(r.r.status, TransferStatus::Success);
        return id;
    }
    std::vector<usb::Transaction> BulkTrace() const {
        std::vector<usb::Transaction> out;
        // Control transactions are left out, so that back() is the latest bulk transfer.
        for (const auto& t : bus.Trace()) {
            if (t.kind == usb::TransactionKind::Bulk) out.push_back(t);
        }
        return out;
    }
};

// --- timing

struct TimingCase {
    const char* name;
    bool in;
    VTime offset;  // into the frame at submission
    uint32_t bytes;
    VTime deviceDelay;  // IN: when the device's data is ready, after submission
    VTime expected;     // completion, after the frame start
};

// A frame carries 19 packets of 64 bytes. The largest transfer is 16896 / 64 = 264 packets, or 13
// full frames and 17 packets more, so it completes after 14 ms.
TEST_F(BusTest, TransfersCompleteAtTheEndOfTheFrameOfTheirLastPacket) {
    // Offsets are in ticks, 10000 to a frame. At 5000, 9.5 of the 19 slots have passed, so slots
    // 10 to 18 remain, counted from 0: nine packets fit and a tenth waits for the next frame. The
    // last slot starts at about 9474, so a packet submitted at 9500 misses it.
    const TimingCase cases[] = {
        {"one packet", false, 0, 64, 0, Milliseconds(1)},
        {"a full frame", false, 0, 19 * 64, 0, Milliseconds(1)},
        {"one packet more", false, 0, 19 * 64 + 1, 0, Milliseconds(2)},
        {"zero length", false, 0, 0, 0, Milliseconds(1)},
        {"mid-frame, fits", false, 5000, 9 * 64, 0, Milliseconds(1)},
        {"mid-frame, spills over", false, 5000, 10 * 64, 0, Milliseconds(2)},
        {"after the last slot", false, 9500, 64, 0, Milliseconds(2)},
        {"largest transfer out", false, 0, 16896, 0, Milliseconds(14)},
        {"largest transfer in", true, 0, 16896, 0, Milliseconds(14)},
        {"device latency", true, 0, 64, Milliseconds(3), Milliseconds(4)},
        {"latency mid-frame", true, 0, 64, Milliseconds(3) + 5000, Milliseconds(4)},
    };
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    // One device serves the whole table, so each case has to leave the bus idle and the IN queue
    // empty for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VTime frame = AlignToFrame();
        if (c.offset) Run(c.offset);
        auto data = Pattern(c.bytes, 3);
        std::vector<uint8_t> buffer(c.bytes);
        Result res;
        if (c.in) {
            // Queued at the moment of submission, so the delay counts from there: data ready 3 ms
            // after the frame start goes in the fourth frame, which ends at 4 ms.
            device->port.QueueIn(0x82, data, c.deviceDelay);
            bus.SubmitIn(id, 0x82, buffer, Into(res));
        } else {
            bus.SubmitOut(id, 0x01, data, Into(res));
        }
        // The offset has already passed, so it is taken off. The extra millisecond lets a slightly
        // late completion show as a wrong time instead of a missing one.
        Run(c.expected - c.offset + Milliseconds(1));
        ASSERT_TRUE(res.done);
        EXPECT_EQ(res.at - frame, c.expected);
        EXPECT_EQ(res.r.status, TransferStatus::Success);
        EXPECT_EQ(res.r.length, c.bytes);
        if (c.in) {
            EXPECT_EQ(buffer, data);
        } else {
            EXPECT_EQ(device->received.back(), data);
        }
        auto trace = BulkTrace();
        const auto& last = trace.back();
        EXPECT_EQ(last.time - frame, c.expected);
        EXPECT_EQ(last.packets, usb::PacketCount(c.bytes));
    }
    EXPECT_EQ(usb::LinkTime(16896), Milliseconds(14));
}

TEST_F(BusTest, TwoTransfersOnTheBusShareTheFrames) {
    auto a = std::make_shared<TestDevice>();
    auto b = std::make_shared<TestDevice>();
    usb::DeviceId ida = PlugConfigured(a);
    usb::DeviceId idb = PlugConfigured(b);
    auto big = Pattern(16896, 1);
    auto second = Pattern(16896, 2);
    auto small = Pattern(64, 5);
    VTime frame = AlignToFrame();
    Result ra, rb, rc;
    bus.SubmitOut(ida, 0x01, big, Into(ra));
    bus.SubmitOut(idb, 0x01, second, Into(rb));
    Run(Milliseconds(5));
    // Submitted while both are moving: the small one waits for the next free slot.
    bus.SubmitOut(ida, 0x01, small, Into(rc));
    // Long enough for everything: the 529 packets need 28 frames, and 45 ms have passed by the end
    // of this sleep.
    Run(Milliseconds(40));
    // 264 + 264 packets at 19 a frame: the first leaves 2 slots of frame 13 to the second.
    EXPECT_EQ(ra.at - frame, Milliseconds(14));
    // The second sends 2 packets in frame 13 and 19 in each of frames 14 to 26, 249 in all, which
    // leaves 15 for frame 27.
    EXPECT_EQ(rb.at - frame, Milliseconds(28));
    // Frame 27 carries the second's last 15 packets; the small one, behind the first on its endpoint, fits.
    EXPECT_EQ(rc.at - frame, Milliseconds(28));
    auto trace = BulkTrace();
    ASSERT_GE(trace.size(), 3u);
    // Transactions stand in order of completion: the small transfer is last, the second long one
    // before it and the first before that.
    const auto& tb = trace[trace.size() - 2];
    EXPECT_EQ(tb.device, idb);
    // The first transfer used slots 0 to 16 of frame 13, so the second starts at slot 17. The
    // multiplication has to come before the division, as 17 / 19 is 0 in integers.
    EXPECT_EQ(tb.start - frame, Milliseconds(13) + 17 * usb::kFrameTime / usb::kPacketsPerFrame);
    EXPECT_EQ(trace[trace.size() - 3].device, ida);
    EXPECT_EQ(trace[trace.size() - 3].start, frame);
    EXPECT_EQ(a->received.back(), small);
    EXPECT_EQ(b->received.back(), second);
}

TEST_F(BusTest, TraceRecordsEachTransaction) {
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    const std::vector<uint8_t> command = {0x01, 0x03, 0x00, 0x00, 0x40, 0x00};
    std::vector<uint8_t> reply = Pattern(64, 9);
    // Runs when the whole command has arrived. The lambda holds the device by reference; a copy of
    // the shared_ptr inside the device's own onOut would keep it alive for good.
    device->onOut = [&](std::span<const uint8_t>) {
        device->port.QueueIn(0x82, reply, Milliseconds(2));
        return usb::OutResult::Accept;
    };
    // Drops what plugging left in the trace, so that the count of two below is exact.
    bus.ClearTrace();
    VTime frame = AlignToFrame();
    std::vector<uint8_t> buffer(64);
    Result out, in;
    bus.SubmitOut(id, 0x01, command, Into(out));
    // Submitted before the device has anything to send: the IN stays pending until the reply is
    // ready.
    bus.SubmitIn(id, 0x82, buffer, Into(in));
    Run(Milliseconds(10));
    ASSERT_EQ(bus.Trace().size(), 2u) << usb::ToString(bus.Trace().back());
    const auto& o = bus.Trace()[0];
    EXPECT_EQ(o.time - frame, Milliseconds(1));
    EXPECT_EQ(o.device, id);
    EXPECT_EQ(o.endpoint, 0x01);
    EXPECT_EQ(o.direction, usb::Direction::Out);
    EXPECT_EQ(o.length, 6u);
    EXPECT_EQ(o.first, command);
    const auto& i = bus.Trace()[1];
    // The reply is queued when the command arrives (end of frame 0) and is ready 2 ms later.
    EXPECT_EQ(i.start - frame, Milliseconds(3));
    EXPECT_EQ(i.time - frame, Milliseconds(4));
    EXPECT_EQ(i.endpoint, 0x82);
    EXPECT_EQ(i.direction, usb::Direction::In);
    EXPECT_EQ(i.length, 64u);
    // The trace keeps just the first kTraceBytes of a transfer; the six-byte command above fits
    // whole.
    EXPECT_EQ(i.first, std::vector<uint8_t>(reply.begin(), reply.begin() + usb::kTraceBytes));
    EXPECT_EQ(device->inRequests, (std::vector<std::pair<uint8_t, uint32_t>>{{0x82, 64}}));
}

// --- transfer rules

TEST_F(BusTest, CancelledInLeavesTheDeviceDataForTheNextIn) {
    // The data is queued after the cancel, or queued before it but ready only later, or the same
    // with a second read already waiting. In each case the cancelled read must take nothing, so
    // the next two reads get both entries in order.
    enum class When { QueuedLater, ReadyLater, ReadyLaterTwoPending };
    for (When when : {When::QueuedLater, When::ReadyLater, When::ReadyLaterTwoPending}) {
        SCOPED_TRACE(static_cast<int>(when));
        auto device = std::make_shared<TestDevice>();
        usb::DeviceId id = PlugConfigured(device);
        auto first = Pattern(64, 11);
        auto second = Pattern(30, 12);
        std::vector<uint8_t> b1(64), b2(64), b3(64);
        Result r1, r2, r3;
        usb::TransferId t1 = bus.SubmitIn(id, 0x82, b1, Into(r1));
        if (when == When::ReadyLaterTwoPending) bus.SubmitIn(id, 0x82, b2, Into(r2));
        if (when != When::QueuedLater) {
            // Ready only after the cancel: the packets had slots but had not gone over the wire.
            device->port.QueueIn(0x82, first, Milliseconds(5));
            device->port.QueueIn(0x82, second, Milliseconds(5));
        }
        // The cancel falls 2 ms in, before the data is ready at 5 ms.
        Run(Milliseconds(2));
        EXPECT_TRUE(bus.Cancel(t1));
        Run(Milliseconds(1));
        ASSERT_TRUE(r1.done);
        EXPECT_EQ(r1.r.status, TransferStatus::Cancelled);
        EXPECT_EQ(r1.r.length, 0u);
        if (when == When::QueuedLater) {
            device->port.QueueIn(0x82, first);
            device->port.QueueIn(0x82, second);
        }
        // In the third case b2 already has a pending read; submitting it again would take the
        // entry meant for b3.
        if (when != When::ReadyLaterTwoPending) bus.SubmitIn(id, 0x82, b2, Into(r2));
        bus.SubmitIn(id, 0x82, b3, Into(r3));
        Run(Milliseconds(10));
        ASSERT_TRUE(r2.done && r3.done);
        EXPECT_EQ(r2.r.status, TransferStatus::Success);
        EXPECT_EQ(b2, first);
        // The 30-byte entry is a short packet and ends the 64-byte read, so only that much of b3
        // is compared.
        EXPECT_EQ(r3.r.length, 30u);
        EXPECT_EQ(std::vector<uint8_t>(b3.begin(), b3.begin() + 30), second);
        EXPECT_FALSE(bus.Cancel(t1));
        bus.Unplug(bus.Find(id)->port);
    }
}

TEST_F(BusTest, ShortPacketEndsAnInAndOverrunIsAnError) {
    struct Case {
        uint32_t ask;
        std::vector<size_t> queued;  // device queue entries
        bool zlp;
        TransferStatus status;
        uint32_t length;
        size_t left;  // bytes still queued afterwards
    };
    // Data moves in packets of up to 64 bytes, and entries are not joined into packets. Asking 100
    // of a 128-byte entry takes one packet, then the second exceeds the 36 bytes left: overrun
    // with length 64, and that packet is lost. Asking 256 of 64, 10 and 64 stops at the short
    // packet, 74 bytes, and leaves the last 64 queued. With zlp set, a zero-length packet ends a
    // transfer that would otherwise wait for more.
    const Case cases[] = {
        {6, {64}, false, TransferStatus::Overrun, 0, 0},
        {100, {128}, false, TransferStatus::Overrun, 64, 0},
        {64, {128}, false, TransferStatus::Success, 64, 64},
        {256, {100}, false, TransferStatus::Success, 100, 0},
        {128, {64, 64}, false, TransferStatus::Success, 128, 0},
        {256, {64, 10, 64}, false, TransferStatus::Success, 74, 64},
        {256, {64}, true, TransferStatus::Success, 64, 0},
        {512, {0}, false, TransferStatus::Success, 0, 0},
    };
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ask " << c.ask << " first entry " << c.queued[0]);
        // A case can leave bytes queued, such as the 64 of the third, and the next would read them
        // first.
        device->port.FlushIn(0x82);
        std::vector<uint8_t> expected;
        for (size_t n : c.queued) {
            auto d = Pattern(n, static_cast<uint8_t>(expected.size()));
            expected.insert(expected.end(), d.begin(), d.end());
            device->port.QueueIn(0x82, d, 0, c.zlp);
        }
        std::vector<uint8_t> buffer(c.ask);
        Result r;
        bus.SubmitIn(id, 0x82, buffer, Into(r));
        Run(Milliseconds(3));
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.r.status, c.status);
        EXPECT_EQ(r.r.length, c.length);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.length, expected.begin()));
        EXPECT_EQ(device->port.QueuedInBytes(0x82), c.left);
    }
}

TEST_F(BusTest, StalledEndpointStaysHaltedUntilCleared) {
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    auto data = Pattern(13, 1);
    auto status = Pattern(13, 2);
    device->port.QueueIn(0x82, data);
    // The stall takes its place in the queue between the two data entries, so status stays behind
    // it.
    device->port.QueueStall(0x82);
    device->port.QueueIn(0x82, status);
    std::vector<uint8_t> buffer(512);
    // The completion writes to the local r, so the transfer has to finish within the 2 ms, before
    // the lambda returns.
    auto read = [&] {
        Result r;
        bus.SubmitIn(id, 0x82, buffer, Into(r));
        Run(Milliseconds(2));
        return r;
    };
    std::vector<uint8_t> none;
    // wIndex carries the endpoint address with its direction bit, so IN and OUT halts are cleared
    // separately.
    usb::SetupPacket clearIn{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x82, 0};
    EXPECT_EQ(read().r.length, 13u);
    EXPECT_EQ(read().r.status, TransferStatus::Stall);
    // Just one stall was queued; this one comes from the halt, and the status entry stays queued
    // for the read after the clear.
    EXPECT_EQ(read().r.status, TransferStatus::Stall);
    EXPECT_EQ(Control(id, clearIn, none).r.status, TransferStatus::Success);
    EXPECT_EQ(device->haltsCleared, std::vector<uint8_t>{0x82});
    Result after = read();
    EXPECT_EQ(after.r.status, TransferStatus::Success);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 13), status);

    // OUT: the device refuses one transfer; the next fails without reaching it until the halt is cleared.
    device->onOut = [](std::span<const uint8_t>) { return usb::OutResult::Stall; };
    auto write = [&] {
        Result r;
        bus.SubmitOut(id, 0x01, data, Into(r));
        Run(Milliseconds(2));
        return r.r.status;
    };
    EXPECT_EQ(write(), TransferStatus::Stall);
    // The device would accept again, so the next stall can come only from the halt kept by the
    // bus.
    device->onOut = nullptr;
    size_t seen = device->received.size();
    EXPECT_EQ(write(), TransferStatus::Stall);
    EXPECT_EQ(device->received.size(), seen);
    usb::SetupPacket clearOut{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x01, 0};
    EXPECT_EQ(Control(id, clearOut, none).r.status, TransferStatus::Success);
    EXPECT_EQ(write(), TransferStatus::Success);
}

TEST_F(BusTest, ControlRequests) {
    auto device = std::make_shared<TestDevice>();
    // Plugged without a configuration, since the end of the test checks what is missing before one
    // is set.
    int port = bus.Plug(device);
    usb::DeviceId id = bus.DeviceOnPort(port);
    struct Case {
        const char* name;
        usb::SetupPacket setup;
        TransferStatus status;
        uint32_t length;
        uint8_t firstByte;
    };
    // The configuration set is 9 + 9 + 2 * 7 = 32 bytes, and the string is 2 + 11 * 2 = 24. The
    // high byte of a descriptor request's wValue is the type and the low byte the index. A reply
    // shorter than wLength succeeds, a longer one overruns. A descriptor starts with its own full
    // length, so the 8-byte read still begins with 18.
    const Case cases[] = {
        {"device descriptor",
         {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18},
         TransferStatus::Success,
         18,
         18},
        {"first 8 bytes", {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 8}, TransferStatus::Success, 8, 18},
        {"configuration set",
         {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 255},
         TransferStatus::Success,
         32,
         9},
        {"no second configuration",
         {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0201, 0, 255},
         TransferStatus::Stall,
         0,
         0},
        {"product string",
         {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0302, 0x0409, 255},
         TransferStatus::Success,
         24,
         24},
        {"vendor in, device latency", {0xC0, 1, 0, 0, 2}, TransferStatus::Success, 2, 0xAB},
        {"vendor in, more than asked", {0xC0, 1, 0, 0, 1}, TransferStatus::Overrun, 0, 0},
        {"vendor out", {0x40, 0, 0, 0, 0}, TransferStatus::Success, 0, 0},
        {"class request refused", {0x21, 0xFF, 0, 0, 0}, TransferStatus::Stall, 0, 0},
        {"unknown configuration",
         {0x00, USB_REQUEST_SET_CONFIGURATION, 7, 0, 0},
         TransferStatus::Stall,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.setup.wLength);
        Result r = Control(id, c.setup, buffer);
        EXPECT_EQ(r.r.status, c.status);
        EXPECT_EQ(r.r.length, c.length);
        if (c.length) {
            EXPECT_EQ(buffer[0], c.firstByte);
        }
    }
    // Bulk endpoints exist only once a configuration is set.
    std::vector<uint8_t> buffer(64);
    Result before;
    bus.SubmitIn(id, 0x82, buffer, Into(before));
    Run(Milliseconds(1));
    EXPECT_EQ(before.r.status, TransferStatus::NoEndpoint);
    std::vector<uint8_t> none;
    EXPECT_EQ(Control(id, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, none).r.status,
              TransferStatus::Success);
    // The refused value 7 did not reach the device.
    EXPECT_EQ(device->configurations, std::vector<uint8_t>{1});
    EXPECT_EQ(bus.Find(id)->configuration, 1);
    // The vendor request's setup went on the wire as given.
    ASSERT_FALSE(device->controls.empty());
    // Descriptor reads are answered from the tables without a call to Control(), so the first
    // recorded request is the vendor one.
    EXPECT_EQ(device->controls.front().bmRequestType, 0xC0);
}

// --- hot-plug and reset

TEST_F(BusTest, UnplugFailsEveryPendingTransfer) {
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    // 264 packets need 14 frames, so the unplug after 1 ms catches this transfer part-way; the
    // vendor request is held by its 2 ms latency.
    auto big = Pattern(16896);
    std::vector<uint8_t> in(64), vendor(2);
    Result rin, rout, rctl;
    bus.SubmitIn(id, 0x82, in, Into(rin));
    bus.SubmitOut(id, 0x01, big, Into(rout));
    bus.SubmitControl(id, {0xC0, 1, 0, 0, 2}, vendor, Into(rctl));
    Run(Milliseconds(1));
    EXPECT_EQ(bus.PendingTransfers(id), 3u);
    VTime at = s.Now();
    bus.Unplug(bus.Find(id)->port);
    Run(Milliseconds(1));
    for (Result* r : {&rin, &rout, &rctl}) {
        ASSERT_TRUE(r->done);
        EXPECT_EQ(r->r.status, TransferStatus::DeviceGone);
        EXPECT_EQ(r->at, at);
    }
    EXPECT_EQ(bus.PendingTransfers(id), 0u);
    EXPECT_EQ(device->received.size(), 0u);  // the long OUT never arrived whole
    EXPECT_EQ(device->detachedCount, 1);
    EXPECT_EQ(events.seen.back(), std::make_pair('-', id));
    Result late;
    bus.SubmitIn(id, 0x82, in, Into(late));
    Run(Milliseconds(1));
    // A submission to an id that is gone still completes through the callback.
    EXPECT_EQ(late.r.status, TransferStatus::DeviceGone);
}

TEST_F(BusTest, ReenumerationRemovesAndAddsTheDeviceWithNewDescriptors) {
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    std::vector<uint8_t> in(64);
    Result pending;
    bus.SubmitIn(id, 0x82, in, Into(pending));
    // Forgets the arrival from plugging, so the two events below are the removal and the return.
    events.seen.clear();
    events.times.clear();
    VTime at = s.Now();
    // As a device booting other firmware: new descriptors, gone now, back after 100 ms.
    device->subClass = 1;
    device->port.Reenumerate(Milliseconds(100));
    Run(Milliseconds(150));
    EXPECT_EQ(pending.r.status, TransferStatus::DeviceGone);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0], std::make_pair('-', id));
    EXPECT_EQ(events.seen[1].first, '+');
    EXPECT_EQ(events.times[1] - at, Milliseconds(100));
    usb::DeviceId again = events.seen[1].second;
    EXPECT_NE(again, id);
    EXPECT_EQ(bus.Find(id), nullptr);
    ASSERT_NE(bus.Find(again), nullptr);
    EXPECT_EQ(bus.Find(again)->layouts[0].interfaces[0].interfaceSubClass, 1);
    EXPECT_EQ(bus.Find(again)->configuration, 0);
    // The same model object is attached a second time, and Detached() is not called as it is for
    // an unplug.
    EXPECT_EQ(device->attachedCount, 2);
    EXPECT_EQ(device->detachedCount, 0);
}

TEST_F(BusTest, PortResetKeepsTheDeviceAndRestoresItsConfiguration) {
    auto device = std::make_shared<TestDevice>();
    usb::DeviceId id = PlugConfigured(device);
    // Ready only after 50 ms, past the end of the test, so the IN is still pending and the entry
    // still queued when the reset comes.
    device->port.QueueIn(0x82, Pattern(64), Milliseconds(50));
    std::vector<uint8_t> in(64);
    Result pending, reset;
    bus.SubmitIn(id, 0x82, in, Into(pending));
    VTime at = s.Now();
    bus.ResetPort(id, Into(reset));
    Run(Milliseconds(30));
    EXPECT_EQ(pending.r.status, TransferStatus::Cancelled);
    ASSERT_TRUE(reset.done);
    EXPECT_EQ(reset.r.status, TransferStatus::Success);
    EXPECT_EQ(reset.at - at, usb::kPortResetTime);
    EXPECT_EQ(device->resetCount, 1);
    // One entry is from PlugConfigured(), the other from the bus setting the configuration again
    // after the reset.
    EXPECT_EQ(device->configurations, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(device->port.QueuedInBytes(0x82), 0u);
    // Unlike a re-enumeration, a reset keeps the id.
    EXPECT_EQ(bus.DeviceOnPort(bus.Find(id)->port), id);
    EXPECT_EQ(device->attachedCount, 1);
}

}  // namespace
