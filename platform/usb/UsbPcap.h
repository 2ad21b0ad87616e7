// A capture of the bus's transactions as a pcap file in the USBPcap link type (249), the form Wireshark and
// tshark read from Windows captures: per transfer the URB going down and its completion coming back, each
// with the USBPcap packet header; control transfers with their setup and completion stages.
//
// Wireshark learns an endpoint's interface class from the configuration descriptor it has seen for the
// device, so the capture answers for every device that arrives (or is already there when it starts) with
// the device and configuration descriptors a host would have read, as USBPcap does for attached devices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "UsbBus.h"

namespace usb {

inline constexpr uint32_t kLinkTypeUsbPcap = 249;
inline constexpr size_t kUsbPcapHeaderBytes = 27;
inline constexpr size_t kUsbPcapControlHeaderBytes = 28;  // plus the stage byte
inline constexpr uint16_t kUsbPcapBus = 1;

// USBPcap's transfer types and control stages.
inline constexpr uint8_t kUsbPcapTransferControl = 2;
inline constexpr uint8_t kUsbPcapTransferBulk = 3;
inline constexpr uint8_t kUsbPcapStageSetup = 0;
inline constexpr uint8_t kUsbPcapStageData = 1;
inline constexpr uint8_t kUsbPcapStageComplete = 3;
inline constexpr uint8_t kUsbPcapInfoFromDevice = 1;  // the completion, PDO to FDO

struct UsbPcapRecord {
    sim::VTime time = 0;
    std::vector<uint8_t> bytes;  // USBPcap header and data
};

// The records of one control or bulk transaction; nothing for bus events. irpId pairs them.
std::vector<UsbPcapRecord> UsbPcapRecords(const Transaction& t, std::span<const uint8_t> data,
                                          uint64_t irpId);

class PcapWriter final : public TraceSink {
  public:
    // Creates (or replaces) the file and writes the pcap header. Null with the reason in *error.
    static std::unique_ptr<PcapWriter> Create(const std::filesystem::path& file, std::string* error);
    ~PcapWriter() override;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Attaches to a bus: the descriptors of the devices already there first, then every transaction. A
    // later bus (the next boot of a run) continues the capture after what was written so far; whoever owns
    // a bus detaches the writer before the bus goes.
    void Start(Bus& bus);
    void Transacted(const Bus& bus, const Transaction& t, std::span<const uint8_t> data) override;
    // Closes the file; false when a write failed.
    bool Finish(std::string* error);

    size_t RecordCount() const { return records_; }

  private:
    explicit PcapWriter(std::FILE* file) : file_(file) {}
    void Write(const UsbPcapRecord& record);
    void Announce(const Bus& bus, DeviceId device, sim::VTime time);

    std::FILE* file_;
    const Bus* bus_ = nullptr;
    sim::VTime base_ = 0;     // added to the times of the current bus
    sim::VTime written_ = 0;  // the latest time written
    uint64_t nextIrp_ = 1;
    size_t records_ = 0;
    bool failed_ = false;
};

}  // namespace usb
