/*
 * Turns bus transactions into USBPcap packets and appends them to a pcap file. Transacted expands
 * a transaction into records, Header lays out their bytes, and Write adds the pcap timestamp and
 * lengths. Device arrivals take the same path: Announce makes up control reads of the stored
 * descriptors, numbered from the same counter as real traffic. A write failure is remembered until
 * Finish reports it, and records that come after Finish are dropped.
 */
#include "UsbPcap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "UsbHub.h"
#include "usb.h"

namespace usb {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kSnapLength = 65535;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigurationDescriptor = 2;

// Writes the low bytes of value least significant first, whatever the host's byte order: 0x0102 in
// two bytes becomes 02 01. Higher bits are dropped.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The fields must keep this order and width: 2+8+4+2+1+2+2+1+1+4 gives the 27 bytes announced in
// the first field, and a stage byte makes it 28. Bulk transfers pass a null stage.
std::vector<uint8_t> Header(uint64_t irpId, uint32_t status, uint16_t function, uint8_t info, DeviceId device,
                            uint8_t endpoint, uint8_t transfer, std::span<const uint8_t> data,
                            const uint8_t* stage) {
    std::vector<uint8_t> out;
    Put(out, stage ? kUsbPcapControlHeaderBytes : kUsbPcapHeaderBytes, 2);
    Put(out, irpId, 8);
    Put(out, status, 4);
    Put(out, function, 2);
    Put(out, info, 1);
    Put(out, kUsbPcapBus, 2);
    Put(out, device & 0xFFFF, 2);
    Put(out, endpoint, 1);
    Put(out, transfer, 1);
    Put(out, data.size(), 4);
    if (stage) out.push_back(*stage);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

// Payload goes with the side that has it: OUT data in a record at t.start, IN data in the
// completion at t.time. An 18-byte control read thus ends in a completion of 28 + 18 = 46 bytes.
std::vector<UsbPcapRecord> UsbPcapRecords(const Transaction& t, std::span<const uint8_t> data,
                                          uint64_t irpId) {
    std::vector<UsbPcapRecord> records;
    const bool in = t.direction == Direction::In;
    const auto status = static_cast<uint32_t>(UsbdStatusOf(t.status));
    if (t.kind == TransactionKind::Bulk) {
        const uint16_t function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        // Status is 0 on the way down because the outcome belongs to the completion.
        records.push_back({t.start, Header(irpId, 0, function, 0, t.device, t.endpoint, kUsbPcapTransferBulk,
                                           in ? std::span<const uint8_t>{} : data, nullptr)});
        records.push_back(
            {t.time, Header(irpId, status, function, kUsbPcapInfoFromDevice, t.device, t.endpoint,
                            kUsbPcapTransferBulk, in ? data : std::span<const uint8_t>{}, nullptr)});
        return records;
    }
    if (t.kind != TransactionKind::Control) return records;
    const uint16_t function = URB_FUNCTION_CONTROL_TRANSFER;
    const uint8_t endpoint = in ? 0x80 : 0x00;
    uint8_t setup[sizeof(SetupPacket)];
    std::memcpy(setup, &t.setup, sizeof setup);
    uint8_t stage = kUsbPcapStageSetup;
    records.push_back(
        {t.start, Header(irpId, 0, function, 0, t.device, endpoint, kUsbPcapTransferControl, setup, &stage)});
    if (!in && !data.empty()) {
        stage = kUsbPcapStageData;
        records.push_back({t.start, Header(irpId, 0, function, 0, t.device, endpoint, kUsbPcapTransferControl,
                                           data, &stage)});
    }
    stage = kUsbPcapStageComplete;
    records.push_back(
        {t.time, Header(irpId, status, function, kUsbPcapInfoFromDevice, t.device, endpoint,
                        kUsbPcapTransferControl, in ? data : std::span<const uint8_t>{}, &stage)});
    return records;
}

std::unique_ptr<PcapWriter> PcapWriter::Create(const std::filesystem::path& file, std::string* error) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The writer owns f from here, so the early return below closes it through the destructor.
    std::unique_ptr<PcapWriter> writer(new PcapWriter(f));
    std::vector<uint8_t> header;
    Put(header, kPcapMagic, 4);
    Put(header, 2, 2);  // version 2.4
    Put(header, 4, 2);
    Put(header, 0, 4);  // GMT offset
    Put(header, 0, 4);  // timestamp accuracy
    Put(header, kSnapLength, 4);
    Put(header, kLinkTypeUsbPcap, 4);
    if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) {
        *error = "cannot write " + file.string();
        return nullptr;
    }
    return writer;
}

PcapWriter::~PcapWriter() {
    std::string ignored;
    Finish(&ignored);
}

void PcapWriter::Start(Bus& bus) {
    // Keeps time from running backwards in the file: if the latest record was at 12 s, the new
    // bus's time 0 is written as 13 s. Restarting on the same bus keeps the base.
    if (bus_ && bus_ != &bus) base_ = written_ + sim::Seconds(1);
    bus_ = &bus;
    // Descriptors go out before the sink is set, so they precede the traffic that needs them.
    for (DeviceId device : bus.Devices()) Announce(bus, device, bus.Scheduler().Now());
    bus.SetTraceSink(this);
}

void PcapWriter::Transacted(const Bus& bus, const Transaction& t, std::span<const uint8_t> data) {
    if (t.kind == TransactionKind::Attach) {
        Announce(bus, t.device, t.time);
        return;
    }
    // One id covers all records of a transaction; a kind that yields none still uses one up.
    for (const UsbPcapRecord& record : UsbPcapRecords(t, data, nextIrp_++)) Write(record);
}

bool PcapWriter::Finish(std::string* error) {
    if (file_) {
        // fclose stands first so that it runs even after an earlier failure; it flushes buffered
        // data and can itself fail. Clearing the pointer makes a second call repeat the same
        // answer.
        failed_ = std::fclose(file_) != 0 || failed_;
        file_ = nullptr;
    }
    if (failed_) *error = "the capture file could not be written completely";
    return !failed_;
}

// The device and configuration descriptors as a host reads them at enumeration.
void PcapWriter::Announce(const Bus& bus, DeviceId device, sim::VTime time) {
    const EnumeratedDevice* found = bus.Find(device);
    if (!found) return;
    auto read = [&](uint8_t type, uint8_t index, const std::vector<uint8_t>& descriptor) {
        Transaction t;
        t.time = t.start = time;
        t.device = device;
        t.kind = TransactionKind::Control;
        t.direction = Direction::In;
        // The value field carries the type in its high byte and the index in its low one:
        // configuration index 1 is 0x0201.
        t.setup = {0x80, kGetDescriptor, static_cast<uint16_t>(type << 8 | index), 0,
                   static_cast<uint16_t>(descriptor.size())};
        t.length = static_cast<uint32_t>(descriptor.size());
        for (const UsbPcapRecord& record : UsbPcapRecords(t, descriptor, nextIrp_++)) Write(record);
    };
    read(kDeviceDescriptor, 0, found->tables.device);
    for (size_t i = 0; i < found->tables.configurations.size(); ++i)
        read(kConfigurationDescriptor, static_cast<uint8_t>(i), found->tables.configurations[i]);
}

void PcapWriter::Write(const UsbPcapRecord& record) {
    if (!file_) return;
    const sim::VTime ticksPerSecond = sim::Seconds(1);
    const sim::VTime time = base_ + record.time;
    // Record times can step back, as a transfer may start before the previous one completed, so
    // the maximum is kept for the next base.
    written_ = std::max(written_, time);
    std::vector<uint8_t> header;
    Put(header, static_cast<uint64_t>(time / ticksPerSecond), 4);
    // Multiplying before dividing keeps the fraction: half a second of ticks gives 500000.
    Put(header, static_cast<uint64_t>(time % ticksPerSecond) * 1000000 / ticksPerSecond, 4);
    Put(header, record.bytes.size(), 4);
    Put(header, record.bytes.size(), 4);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
        std::fwrite(record.bytes.data(), 1, record.bytes.size(), file_) != record.bytes.size()) {
        failed_ = true;
    }
    ++records_;
}

}  // namespace usb
