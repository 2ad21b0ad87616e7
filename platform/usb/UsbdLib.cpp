// The configuration routines of the USBD library.
#include <algorithm>
#include <cstring>

#include "usb.h"

namespace {
constexpr ULONG kUrbTag = 0x44425355;  // "USBD"
}

// Walks the descriptors by their own lengths. A match at StartPosition itself is returned, so a
// caller looking for the next one must step past the last. With a 9-byte configuration descriptor
// ahead of an interface descriptor, a search for the interface steps from offset 0 to 9 and
// returns there.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
    auto* begin = static_cast<PUCHAR>(DescriptorBuffer);
    auto* end = begin + TotalLength;
    auto* at = static_cast<PUCHAR>(StartPosition);
    if (at < begin) at = begin;
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A length of zero would stall the walk, and one running past the end would let the caller
        // read outside the buffer; both end the search as if nothing were found.
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + d->bLength > end) return nullptr;
        if (d->bDescriptorType == DescriptorType) return d;
        at += d->bLength;
    }
    return nullptr;
}

// Passing -1 leaves a criterion open. wTotalLength bounds the walk, so the buffer must hold at
// least that many bytes.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    ULONG total = ConfigurationDescriptor->wTotalLength;
    auto* at = static_cast<PUCHAR>(StartPosition);
    for (;;) {
        auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(
            USBD_ParseDescriptors(ConfigurationDescriptor, total, at, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (!d) return nullptr;
        // The walk vouches for just the two common bytes, so the length is checked before the
        // interface fields are read; a shorter descriptor is skipped.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol)) {
            return d;
        }
        at = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

// The list ends at an entry with a null InterfaceDescriptor. The caller owns the returned pool
// block; when allocation fails the entries are left untouched.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    ULONG interfaces = 0;
    for (auto* e = InterfaceList; e->InterfaceDescriptor; ++e) ++interfaces;
    // The structure already embeds one interface record, which is taken out here because the loop
    // adds a sized one per entry.
    SIZE_T size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (auto* e = InterfaceList; e->InterfaceDescriptor; ++e) {
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    if (interfaces == 0) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    size = std::max<SIZE_T>(size, sizeof(URB));
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUrbTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (auto* e = InterfaceList; e->InterfaceDescriptor; ++e) {
        const auto* d = e->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p)
            pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Points into the URB, so it must not be used after that block is freed.
        e->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    return urb;
}
