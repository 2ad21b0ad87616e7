// The pcap capture of the bus: USBPcap records byte for byte, and tshark reading a capture of a bulk-only
// command as USB mass storage and SCSI.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HostTools.h"
#include "Scheduler.h"
#include "TestDevice.h"
#include "UsbBus.h"
#include "UsbPcap.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(UsbPcapRecords, CarryTheUsbPcapHeaderAndTheDataOfEachStage) {
    usb::Transaction out;
    out.kind = usb::TransactionKind::Bulk;
    out.device = 3;
    out.endpoint = 0x01;
    out.direction = usb::Direction::Out;
    out.start = sim::Milliseconds(10);
    out.time = sim::Milliseconds(12);
    const Bytes packet = {0x0A, 0x00, 0x00};
    auto records = usb::UsbPcapRecords(out, packet, 0x1122);
    ASSERT_EQ(records.size(), 2u);
    // headerLen 27, irpId, status, URB function 9, info, bus 1, device 3, endpoint 1, bulk, length 3, data.
    EXPECT_EQ(records[0].bytes, (Bytes{27, 0, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    9,
                                       0,  0, 1,    0,    3, 0, 1, 3, 3, 0, 0, 0, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(records[0].time, out.start);
    // The completion comes back from the device with the status and without the OUT data.
    EXPECT_EQ(records[1].bytes[16], usb::kUsbPcapInfoFromDevice);
    EXPECT_EQ(records[1].bytes.size(), usb::kUsbPcapHeaderBytes);
    EXPECT_EQ(records[1].time, out.time);

    usb::Transaction stalled = out;
    stalled.endpoint = 0x82;
    stalled.direction = usb::Direction::In;
    stalled.status = usb::TransferStatus::Stall;
    records = usb::UsbPcapRecords(stalled, {}, 7);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Bytes(records[1].bytes.begin() + 10, records[1].bytes.begin() + 14), (Bytes{4, 0, 0, 0xC0}));
    EXPECT_EQ(records[1].bytes[21], 0x82);

    usb::Transaction control;
    control.kind = usb::TransactionKind::Control;
    control.device = 2;
    control.direction = usb::Direction::In;
    control.setup = {0x80, 6, 0x0100, 0, 18};
    const Bytes descriptor(18, 0x12);
    records = usb::UsbPcapRecords(control, descriptor, 9);
    ASSERT_EQ(records.size(), 2u);
    // Setup stage: headerLen 28, function 8, endpoint 0x80, control, 8 bytes, stage 0, the setup packet.
    EXPECT_EQ(records[0].bytes, (Bytes{28, 0, 9, 0,    0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 8, 0, 0,  1,
                                       0,  2, 0, 0x80, 2, 8, 0, 0, 0, 0, 0x80, 6, 0, 1, 0, 0, 18, 0}));
    ASSERT_EQ(records[1].bytes.size(), usb::kUsbPcapControlHeaderBytes + 18);
    EXPECT_EQ(records[1].bytes[27], usb::kUsbPcapStageComplete);
    EXPECT_EQ(Bytes(records[1].bytes.begin() + 28, records[1].bytes.end()), descriptor);

    usb::Transaction attach;
    attach.kind = usb::TransactionKind::Attach;
    EXPECT_TRUE(usb::UsbPcapRecords(attach, {}, 1).empty());
}

struct ShellRun {
    int exitCode = -1;
    std::string out;
};

ShellRun Shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A bulk-only INQUIRY through the bus of a composite device: tshark finds the storage interface in the
// configuration the capture announced and reads the CBW, the SCSI command and the CSW.
TEST(UsbPcapCapture, TsharkReadsABulkOnlyCommandAsMassStorageAndScsi) {
    const std::string tshark = hosttools::Require("tshark", "tshark");
    ASSERT_FALSE(tshark.empty());
    std::random_device rd;
    const fs::path file = fs::temp_directory_path() / ("vola-usbpcap-" + std::to_string(rd()) + ".pcap");
    {
        sim::Scheduler s;
        {
            usb::Bus bus(s);
            sim::ThreadScope scope(s);
            std::string error;
            auto writer = usb::PcapWriter::Create(file, &error);
            ASSERT_TRUE(writer) << error;
            writer->Start(bus);
            auto device = std::make_shared<usbtest::TestDevice>();
            device->composite = true;
            const usb::DeviceId id = bus.DeviceOnPort(bus.Plug(device));
            ASSERT_NE(id, 0u);
            bool done = false;
            auto wait = [&] {
                while (!done) s.Sleep(sim::Milliseconds(1));
                done = false;
            };
            auto finished = [&](const usb::TransferResult&) { done = true; };
            Bytes none;
            bus.SubmitControl(id, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, none, finished);
            wait();
            // CBW: signature, tag 0x1234, 36 bytes in, LUN 0, CDB length 6, INQUIRY allocating 36.
            Bytes cbw = {'U', 'S', 'B', 'C', 0x34, 0x12, 0, 0, 36, 0, 0, 0, 0x80, 0, 6, 0x12, 0, 0, 0, 36, 0};
            cbw.resize(31, 0);
            bus.SubmitOut(id, 0x02, cbw, finished);
            wait();
            Bytes inquiry(36, 0);
            inquiry[0] = 0x00;
            inquiry[4] = 31;
            std::copy_n("ZOLTA   OLA 440 Player  0100", 28, inquiry.begin() + 8);
            device->port.QueueIn(0x81, inquiry);
            Bytes data(36);
            bus.SubmitIn(id, 0x81, data, finished);
            wait();
            const Bytes csw = {'U', 'S', 'B', 'S', 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0};
            device->port.QueueIn(0x81, csw);
            Bytes status(13);
            bus.SubmitIn(id, 0x81, status, finished);
            wait();
            bus.SetTraceSink(nullptr);
            EXPECT_TRUE(writer->Finish(&error)) << error;
            EXPECT_GE(writer->RecordCount(), 10u);
        }
        s.Shutdown();
    }

    const ShellRun fields =
        Shell(tshark + " -r '" + file.string() +
              "' -T fields -e usbms.dCBWSignature -e scsi_sbc.opcode -e usbms.dCSWSignature");
    EXPECT_EQ(fields.exitCode, 0) << fields.out;
    EXPECT_NE(fields.out.find("0x43425355\t0x12"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("0x53425355"), std::string::npos) << fields.out;
    EXPECT_EQ(fields.out.find("alformed"), std::string::npos) << fields.out;
    // Kept for a look when something failed.
    if (!HasFailure()) fs::remove(file);
}

}  // namespace
