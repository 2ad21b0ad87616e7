// A small scriptable device model for the bus and kit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "UsbDescriptors.h"
#include "UsbDeviceModel.h"

namespace usbtest {

// Fields set before plugging shape the descriptors, the callbacks record what the bus did, and a
// test compares the records afterwards. Descriptors() builds its tables from the current fields at
// each call, so a changed subClass shows once the bus reads them again.
struct TestDevice : usb::DeviceModel {
    uint16_t productId = 0x3400;
    uint16_t bcdDevice = 0x0100;
    uint8_t subClass = 0;
    bool composite = false;      // a bulk-only storage interface 0 and a vendor interface 1
    bool thirdEndpoint = false;  // interface 0 gets an interrupt IN endpoint 0x83 after its two bulk ones

    // Filled in by Attached(), so tests plug the device before they queue IN data or stalls
    // through it.
    usb::DevicePort port;
    int attachedCount = 0;
    int detachedCount = 0;
    int resetCount = 0;
    std::vector<uint8_t> configurations;  // values set, in order
    std::vector<uint8_t> haltsCleared;
    std::vector<usb::SetupPacket> controls;
    std::vector<std::vector<uint8_t>> received;  // bulk OUT transfers, whole
    std::vector<std::pair<uint8_t, uint32_t>> inRequests;
    // Called for each bulk OUT; default: accept.
    std::function<usb::OutResult(std::span<const uint8_t>)> onOut;

    usb::DescriptorTables Descriptors() override {
        usb::DescriptorTables t;
        usb::DeviceIdentity id;
        id.vendorId = 0x066F;
        id.productId = productId;
        id.bcdDevice = bcdDevice;
        // Points at strings[2] below, so the index and that slot have to change together; slot 0
        // holds the language table.
        id.productIndex = 2;
        t.device = usb::BuildDeviceDescriptor(id);
        usb::ConfigurationBuilder config(1);
        if (composite) {
            config.Interface(0, 0x08, 0x06, 0x50).Endpoint(0x81).Endpoint(0x02);
            config.Interface(1, 0xFF, subClass, 0).Endpoint(0x03).Endpoint(0x84);
        } else {
            config.Interface(0, 0xFF, subClass, 0).Endpoint(0x01).Endpoint(0x82);
            if (thirdEndpoint) config.Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
        }
        t.configurations.push_back(config.Build());
        t.strings[0] = usb::BuildLanguageDescriptor();
        t.strings[2] = usb::BuildStringDescriptor(u"Test Player");
        return t;
    }
    void Attached(usb::DevicePort p) override {
        port = p;
        ++attachedCount;
    }
    void Detached() override { ++detachedCount; }
    void BusReset() override { ++resetCount; }
    void ConfigurationSet(uint8_t value) override { configurations.push_back(value); }
    void HaltCleared(uint8_t endpoint) override { haltsCleared.push_back(endpoint); }
    usb::ControlReply Control(const usb::SetupPacket& setup, std::span<const uint8_t> data) override {
        controls.push_back(setup);
        // The reply is two bytes whatever wLength asks for, so a request for one byte makes the
        // transfer overrun.
        if (setup.bmRequestType == 0xC0 && setup.bRequest == 1) {
            return usb::ControlReply::Ack({0xAB, 0xCD}, sim::Milliseconds(2));
        }
        // Bits 5 and 6 hold the request type: 0x40 is vendor and 0x60 reserved, while a class
        // request such as 0x21 masks to 0x20 and stalls.
        if ((setup.bmRequestType & 0x60) >= 0x40)
            return usb::ControlReply::Ack();  // vendor, or the reserved type
        return usb::ControlReply::Stall();
    }
    usb::OutResult BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
        // Recorded before onOut decides, so a transfer the device refuses is counted too.
        received.emplace_back(data.begin(), data.end());
        return onOut ? onOut(data) : usb::OutResult::Accept;
    }
    void InRequested(uint8_t endpoint, uint32_t length) override { inRequests.push_back({endpoint, length}); }
};

// The odd step 7 keeps any 256 consecutive bytes distinct, and different seeds differ at each
// position: Pattern(3, 1) is 1, 8, 15.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

}  // namespace usbtest
