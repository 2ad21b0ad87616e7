/*
 * Converts USB descriptors between wire bytes and structs, in both directions. The parsers copy
 * fixed-size structs out of a byte span and give an empty optional when the leading descriptor is
 * unusable. The configuration parser then walks the descriptors behind the header and files each
 * endpoint under the interface that precedes it. In the other direction, the builder collects
 * interfaces and endpoints in call order, and its final step works out the counts and total length
 * before writing the bytes.
 */
#include "UsbDescriptors.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace usb {

// Multi-byte fields such as wTotalLength are copied to and from the wire without byte swapping,
// which is right only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "descriptor structs are laid out as on the wire");

namespace {
// Copies the object's memory as it is, so T must be trivially copyable and free of padding, or
// stray bytes would shift the fields that follow.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
    auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}
}  // namespace

// Alternate settings repeat their interface's number, so each number is listed once, in order of
// first appearance: entries numbered 0, 1, 1 give {0, 1}.
std::vector<uint8_t> ConfigurationLayout::InterfaceNumbers() const {
    std::vector<uint8_t> numbers;
    for (const auto& i : interfaces) {
        if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) numbers.push_back(i.number);
    }
    return numbers;
}

// The result points into `interfaces`, so it lasts only while that vector is unchanged. If a pair
// occurs twice, the first entry wins.
const InterfaceLayout* ConfigurationLayout::Find(uint8_t number, uint8_t alternateSetting) const {
    for (const auto& i : interfaces) {
        if (i.number == number && i.alternateSetting == alternateSetting) return &i;
    }
    return nullptr;
}

// Only a bad header makes this fail. A malformed body ends the walk early and keeps what was read
// so far, so the declared counts can differ from the entries found.
std::optional<ConfigurationLayout> ParseConfiguration(std::span<const uint8_t> set) {
    if (set.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return std::nullopt;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, set.data(), sizeof header);
    if (header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || header.bLength < sizeof header) {
        return std::nullopt;
    }
    ConfigurationLayout layout;
    layout.value = header.bConfigurationValue;
    layout.attributes = header.bmAttributes;
    layout.maxPower = header.MaxPower;
    layout.declaredInterfaces = header.bNumInterfaces;
    layout.totalLength = header.wTotalLength;
    // Bytes beyond wTotalLength are ignored, and a set cut short is read as far as it goes: 9
    // bytes declaring a total of 32 give no interfaces, but totalLength is still 32.
    size_t end = std::min<size_t>(set.size(), header.wTotalLength);
    // Steps by the declared length, so a header longer than the struct is skipped whole.
    size_t at = header.bLength;
    InterfaceLayout* current = nullptr;
    while (at + 2 <= end) {
        uint8_t length = set[at];
        uint8_t type = set[at + 1];
        // A length of 0 would never advance the walk, and one that passes the end would read
        // outside the set.
        if (length < 2 || at + length > end) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            USB_INTERFACE_DESCRIPTOR d;
            std::memcpy(&d, set.data() + at, sizeof d);
            InterfaceLayout i;
            i.number = d.bInterfaceNumber;
            i.alternateSetting = d.bAlternateSetting;
            i.interfaceClass = d.bInterfaceClass;
            i.interfaceSubClass = d.bInterfaceSubClass;
            i.interfaceProtocol = d.bInterfaceProtocol;
            i.declaredEndpoints = d.bNumEndpoints;
            i.offset = at;
            layout.interfaces.push_back(std::move(i));
            // Adding to the vector may move its elements, so the pointer is taken afresh after
            // each insertion.
            current = &layout.interfaces.back();
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   current) {
            USB_ENDPOINT_DESCRIPTOR d;
            std::memcpy(&d, set.data() + at, sizeof d);
            current->endpoints.push_back(
                {d.bEndpointAddress, d.bmAttributes, d.wMaxPacketSize, d.bInterval, at});
        }
        // Descriptors of other types, ones too short for their struct and endpoints ahead of any
        // interface are passed over here.
        at += length;
    }
    return layout;
}

// bLength must match exactly, though extra bytes after the descriptor are accepted.
std::optional<USB_DEVICE_DESCRIPTOR> ParseDeviceDescriptor(std::span<const uint8_t> data) {
    if (data.size() < sizeof(USB_DEVICE_DESCRIPTOR)) return std::nullopt;
    USB_DEVICE_DESCRIPTOR d;
    std::memcpy(&d, data.data(), sizeof d);
    if (d.bLength != sizeof d || d.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) return std::nullopt;
    return d;
}

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceIdentity& identity) {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = sizeof d;
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = identity.bcdUsb;
    d.bDeviceClass = identity.deviceClass;
    d.bDeviceSubClass = identity.deviceSubClass;
    d.bDeviceProtocol = identity.deviceProtocol;
    d.bMaxPacketSize0 = identity.maxPacketSize0;
    d.idVendor = identity.vendorId;
    d.idProduct = identity.productId;
    d.bcdDevice = identity.bcdDevice;
    d.iManufacturer = identity.manufacturerIndex;
    d.iProduct = identity.productIndex;
    d.iSerialNumber = identity.serialNumberIndex;
    d.bNumConfigurations = identity.numConfigurations;
    std::vector<uint8_t> out;
    Append(out, d);
    return out;
}

ConfigurationBuilder::ConfigurationBuilder(uint8_t value, uint8_t attributes, uint8_t maxPower) {
    header_.bLength = sizeof header_;
    header_.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    header_.bConfigurationValue = value;
    header_.bmAttributes = attributes;
    header_.MaxPower = maxPower;
}

// Later endpoints attach to this entry until the next call. An alternate setting is a further call
// with the same number.
ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t interfaceClass,
                                                      uint8_t subClass, uint8_t protocol,
                                                      uint8_t alternateSetting) {
    USB_INTERFACE_DESCRIPTOR d{};
    d.bLength = sizeof d;
    d.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alternateSetting;
    d.bInterfaceClass = interfaceClass;
    d.bInterfaceSubClass = subClass;
    d.bInterfaceProtocol = protocol;
    interfaces_.push_back({d, {}});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t type, uint16_t maxPacketSize,
                                                     uint8_t interval) {
    // An endpoint needs an owner, so a builder without interfaces first gets a vendor-specific
    // interface 0.
    if (interfaces_.empty()) Interface(0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0);
    USB_ENDPOINT_DESCRIPTOR d{};
    d.bLength = sizeof d;
    d.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
    d.bEndpointAddress = address;
    d.bmAttributes = type;
    d.wMaxPacketSize = maxPacketSize;
    d.bInterval = interval;
    interfaces_.back().endpoints.push_back(d);
    return *this;
}

// Works on copies of the stored descriptors, so the builder can be extended and built again. One
// interface with two endpoints totals 9 + 9 + 2 * 7 = 32 bytes.
std::vector<uint8_t> ConfigurationBuilder::Build() const {
    USB_CONFIGURATION_DESCRIPTOR header = header_;
    std::vector<uint8_t> numbers;
    size_t total = sizeof header;
    for (const auto& e : interfaces_) {
        total += sizeof(USB_INTERFACE_DESCRIPTOR) + e.endpoints.size() * sizeof(USB_ENDPOINT_DESCRIPTOR);
        uint8_t n = e.interface.bInterfaceNumber;
        // bNumInterfaces counts distinct numbers, so alternate settings do not raise it.
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    }
    header.wTotalLength = static_cast<uint16_t>(total);
    header.bNumInterfaces = static_cast<uint8_t>(numbers.size());
    std::vector<uint8_t> out;
    out.reserve(total);
    Append(out, header);
    for (const auto& e : interfaces_) {
        USB_INTERFACE_DESCRIPTOR d = e.interface;
        d.bNumEndpoints = static_cast<uint8_t>(e.endpoints.size());
        Append(out, d);
        for (const auto& ep : e.endpoints) Append(out, ep);
    }
    return out;
}

std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text) {
    // The length must fit one byte: 126 units give 2 + 2 * 126 = 254, while 127 would need 256.
    // Longer text is cut.
    size_t chars = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(2 + 2 * chars));
    out.push_back(USB_STRING_DESCRIPTOR_TYPE);
    for (size_t i = 0; i < chars; ++i) {
        out.push_back(static_cast<uint8_t>(text[i] & 0xFF));
        out.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    return out;
}

// Language 0x0409 becomes the bytes 4, 3, 0x09, 0x04, low byte first.
std::vector<uint8_t> BuildLanguageDescriptor(uint16_t languageId) {
    return {4, USB_STRING_DESCRIPTOR_TYPE, static_cast<uint8_t>(languageId & 0xFF),
            static_cast<uint8_t>(languageId >> 8)};
}

}  // namespace usb
