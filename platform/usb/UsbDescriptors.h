// Descriptor tables: builders for device models and a tolerant reader for hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "usb100.h"

namespace usb {

struct EndpointLayout {
    uint8_t address = 0;  // with the direction bit (0x80 = IN)
    uint8_t attributes = USB_ENDPOINT_TYPE_BULK;
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;
    size_t offset = 0;  // of the endpoint descriptor within the configuration set
};

struct InterfaceLayout {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    uint8_t declaredEndpoints = 0;  // bNumEndpoints as given, even when fewer follow
    size_t offset = 0;              // of the interface descriptor within the configuration set
    std::vector<EndpointLayout> endpoints;
};

struct ConfigurationLayout {
    uint8_t value = 0;
    uint8_t attributes = 0;
    uint8_t maxPower = 0;
    uint8_t declaredInterfaces = 0;  // bNumInterfaces as given
    uint16_t totalLength = 0;
    std::vector<InterfaceLayout> interfaces;  // every interface descriptor, alternate settings included

    // Distinct interface numbers, in descriptor order.
    std::vector<uint8_t> InterfaceNumbers() const;
    const InterfaceLayout* Find(uint8_t number, uint8_t alternateSetting = 0) const;
};

// Reads a configuration set. The walk stops at the end of the data, at wTotalLength, or at a descriptor
// that claims a length of less than 2 or runs past the end; what was read up to there is kept. nullopt
// when not even the 9-byte configuration header is there.
std::optional<ConfigurationLayout> ParseConfiguration(std::span<const uint8_t> set);
// nullopt unless the data holds an 18-byte device descriptor.
std::optional<USB_DEVICE_DESCRIPTOR> ParseDeviceDescriptor(std::span<const uint8_t> data);

struct DeviceIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 64;
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t serialNumberIndex = 0;
    uint8_t numConfigurations = 1;
    uint16_t bcdUsb = 0x0110;
};

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity);

// Builds a configuration set; counts and wTotalLength are filled in by Build.
class ConfigurationBuilder {
  public:
    explicit ConfigurationBuilder(uint8_t value = 1, uint8_t attributes = USB_CONFIG_BUS_POWERED,
                                  uint8_t maxPower = 50);
    ConfigurationBuilder& Interface(uint8_t number, uint8_t interfaceClass, uint8_t subClass,
                                    uint8_t protocol, uint8_t alternateSetting = 0);
    // Adds an endpoint to the last interface.
    ConfigurationBuilder& Endpoint(uint8_t address, uint8_t type = USB_ENDPOINT_TYPE_BULK,
                                   uint16_t maxPacketSize = 64, uint8_t interval = 0);
    std::vector<uint8_t> Build() const;

  private:
    USB_CONFIGURATION_DESCRIPTOR header_{};
    struct Entry {
        USB_INTERFACE_DESCRIPTOR interface;
        std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    };
    std::vector<Entry> interfaces_;
};

std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text);
// String descriptor 0: the supported language ids.
std::vector<uint8_t> BuildLanguageDescriptor(uint16_t languageId = 0x0409);

}  // namespace usb
