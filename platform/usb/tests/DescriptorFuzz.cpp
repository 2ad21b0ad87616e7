// Device-supplied descriptor sets through the readers a host uses on them: none may read outside the data,
// and what they find must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "UsbDescriptors.h"
#include "UsbHubInternal.h"

namespace usbfuzz {

namespace {

std::string Hex(unsigned value, int digits) {
    char text[12];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

}  // namespace

// What the readers make of the data: "dev VID:PID" or "dev none", then "cfg none" or the configuration
// value with each interface (number.alternate class/subclass/protocol, its endpoint addresses), then how
// many interface descriptors the USBD walker finds.
std::string ReadDescriptors(std::span<const uint8_t> input) {
    const size_t size = input.size();
    std::string out;
    if (auto device = usb::ParseDeviceDescriptor(input)) {
        out += "dev " + Hex(device->idVendor, 4) + ":" + Hex(device->idProduct, 4);
    } else {
        out += "dev none";
    }
    if (auto layout = usb::ParseConfiguration(input)) {
        out += " cfg " + std::to_string(layout->value);
        for (const auto& i : layout->interfaces) {
            if (i.offset + sizeof(USB_INTERFACE_DESCRIPTOR) > size) __builtin_trap();
            out += " if " + std::to_string(i.number) + "." + std::to_string(i.alternateSetting) + " " +
                   Hex(i.interfaceClass, 2) + "/" + Hex(i.interfaceSubClass, 2) + "/" +
                   Hex(i.interfaceProtocol, 2);
            for (const auto& e : i.endpoints) {
                if (e.offset + sizeof(USB_ENDPOINT_DESCRIPTOR) > size || e.offset <= i.offset)
                    __builtin_trap();
                out += " ep " + Hex(e.address, 2);
            }
        }
        for (uint8_t number : layout->InterfaceNumbers()) {
            auto view = usb::detail::InterfaceConfigurationSet(input, number);
            auto part = usb::ParseConfiguration(view);
            if (!part) __builtin_trap();
            // The set cut down to one interface holds that interface and no other.
            for (const auto& i : part->interfaces) {
                if (i.number != number) __builtin_trap();
            }
        }
    } else {
        out += " cfg none";
    }
    // The USBD walkers trust wTotalLength, as on Windows; the caller clamps it to what was read.
    size_t found = 0;
    if (size >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        std::vector<uint8_t> copy(input.begin(), input.end());
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
        config->wTotalLength = static_cast<USHORT>(std::min<size_t>(config->wTotalLength, size));
        for (PUCHAR at = copy.data();;) {
            auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
            if (!d) break;
            const size_t offset = static_cast<size_t>(reinterpret_cast<PUCHAR>(d) - copy.data());
            if (offset + sizeof(USB_INTERFACE_DESCRIPTOR) > config->wTotalLength || d->bLength == 0)
                __builtin_trap();
            ++found;
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
    }
    out += " usbd " + std::to_string(found);
    return out;
}

}  // namespace usbfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)usbfuzz::ReadDescriptors({data, size});
    return 0;
}
#endif
