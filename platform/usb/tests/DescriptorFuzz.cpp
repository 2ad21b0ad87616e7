// Device-supplied descriptor sets through the readers a host uses on them: none may read outside the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UsbDescriptors.h"
#include "UsbHubInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    usb::ParseDeviceDescriptor(input);
    if (auto layout = usb::ParseConfiguration(input)) {
        for (const auto& i : layout->interfaces) {
            for (const auto& e : i.endpoints) {
                if (e.offset + sizeof(USB_ENDPOINT_DESCRIPTOR) > size) __builtin_trap();
            }
        }
        for (uint8_t number : layout->InterfaceNumbers()) {
            auto view = usb::detail::InterfaceConfigurationSet(input, number);
            if (!usb::ParseConfiguration(view)) __builtin_trap();
        }
    }
    // The USBD walkers trust wTotalLength, as on Windows; the caller clamps it to what was read.
    if (size >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        std::vector<uint8_t> copy(input.begin(), input.end());
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
        config->wTotalLength = static_cast<USHORT>(std::min<size_t>(config->wTotalLength, size));
        for (PUCHAR at = copy.data();;) {
            auto* d = USBD_ParseConfigurationDescriptorEx(config, at, -1, -1, -1, -1, -1);
            if (!d) break;
            at = reinterpret_cast<PUCHAR>(d) + d->bLength;
        }
    }
    return 0;
}
