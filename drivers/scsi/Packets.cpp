// Command packets of the player's firmware as the miniport sends them: 24-bit little-endian words, the
// opcode word first (command, class, direction flag).
#include "KvScsiInternal.h"

namespace drivers::scsi::detail {

namespace {

constexpr UCHAR kClassDevice = 0x00;
constexpr UCHAR kClassFlash = 0x01;
constexpr UCHAR kClassCard = 0x02;
constexpr UCHAR kFromHost = 0x40;
constexpr UCHAR kToHost = 0x80;

// Stores the value least significant byte first and drops the bytes above the given width:
// 0x012345 in 3 bytes becomes 45 23 01.
VOID Put(PUCHAR p, ULONG offset, ULONG value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) p[offset + i] = static_cast<UCHAR>(value >> (8 * i));
}

// Flash packets carry the direction flag only above protocol version 0x100.
UCHAR FlashDirection(UCHAR command, ULONG version) {
    if (version <= 0x100) return 0;
    switch (command) {
        case 0x00:
        case 0x01:
        case 0x04:
            return kFromHost;
        case 0x03:
        case 0x06:
        case 0x0C:
            return kToHost;
        // A command without a case above goes out without a flag, even on a newer protocol
        // version.
        default:
            return 0;
    }
}

// Clears the whole packet before the opcode word goes in, so it has to run before the other fields
// are written. Bytes that a builder leaves alone are therefore sent as zero. The buffer must hold
// at least length bytes.
ULONG Opcode(PUCHAR p, ULONG length, UCHAR command, UCHAR cls, UCHAR direction) {
    RtlZeroMemory(p, length);
    p[0] = command;
    p[1] = cls;
    p[2] = direction;
    return length;
}

}  // namespace

ULONG Word24(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16; }

ULONG DevicePacket(PUCHAR p, UCHAR command) { return Opcode(p, 3, command, kClassDevice, 0); }

ULONG FlashInfoPacket(PUCHAR p, ULONG version, UCHAR medium) {
    Opcode(p, 6, 0x06, kClassFlash, FlashDirection(0x06, version));
    p[3] = medium;
    return 6;
}

ULONG MediaSerialPacket(PUCHAR p, UCHAR medium) {
    Opcode(p, 6, 0x0D, kClassFlash, 0);
    p[3] = medium;
    return 6;
}

ULONG ReadBlockFlagsPacket(PUCHAR p, ULONG version, ULONG byteAddress, ULONG pagesPerBlock, UCHAR medium) {
    Opcode(p, 24, 0x0C, kClassFlash, FlashDirection(0x0C, version));
    // The address takes four bytes, 3 to 6, and the next field starts at 9, so bytes 7 and 8 stay
    // zero and the address fills two whole words.
    Put(p, 3, byteAddress, 4);
    Put(p, 9, kStoredPage, 3);
    Put(p, 12, kFlagsPerRead, 3);
    Put(p, 15, pagesPerBlock * 512, 3);
    // Size of the reply in units of 64 bytes, rounded up: 100 bytes would give (100 + 63) / 64 =
    // 2, and 128 bytes also give 2.
    Put(p, 18, (kFlagsPerRead * 6 + 63) / 64, 3);
    p[21] = medium;
    return 24;
}

ULONG PagesPacket(PUCHAR p, UCHAR command, ULONG version, ULONG byteAddress, ULONG pageCount, UCHAR medium) {
    Opcode(p, 21, command, kClassFlash, FlashDirection(command, version));
    Put(p, 3, byteAddress, 4);
    Put(p, 9, kStoredPage, 3);
    Put(p, 12, pageCount, 3);
    Put(p, 15, (pageCount * kStoredPage + 63) / 64, 3);
    p[18] = medium;
    return 21;
}

ULONG ErasePacket(PUCHAR p, ULONG version, ULONG byteAddress, ULONG pagesPerBlock, UCHAR medium) {
    Opcode(p, 15, 0x04, kClassFlash, FlashDirection(0x04, version));
    Put(p, 3, byteAddress, 4);
    // Two bytes are enough here because the third byte of the word was already zeroed by Opcode.
    Put(p, 9, pagesPerBlock, 2);
    p[12] = medium;
    return 15;
}

ULONG CardPacket(PUCHAR p, UCHAR command, UCHAR slot) {
    Opcode(p, 6, command, kClassCard, command == 2 || command == 3 || command == 4 ? kToHost : 0);
    p[3] = slot;
    return 6;
}

ULONG CardTransferPacket(PUCHAR p, UCHAR command, UCHAR slot, ULONG sector, ULONG count) {
    const bool toHost = command == 6 || command == 7;
    // Commands 6 and 8 have no count word and end after 12 bytes. The others are 15 bytes long and
    // carry the count at offset 12.
    const ULONG length = command == 6 || command == 8 ? 12 : 15;
    Opcode(p, length, command, kClassCard, toHost ? kToHost : kFromHost);
    p[3] = slot;
    // The packet addresses the card in bytes, so sector 3 is sent as 1536, stored as 00 06 00 00.
    Put(p, 6, sector * 512, 4);
    if (length == 15) Put(p, 12, count, 2);
    return length;
}

// Statuses without a case of their own become kCodeTransport. That is the code on which the
// completion handlers clear the adapter's ready flag, so a new status that should be milder needs
// its own case.
UCHAR CodeOfStatus(NTSTATUS status) {
    if (NT_SUCCESS(status)) return kCodeOk;
    switch (status) {
        case STATUS_DEVICE_BUSY:
            return kCodeNoMedium;
        case STATUS_DISK_CORRUPT_ERROR:
            return kCodeMedium;
        case STATUS_GENERIC_NOT_MAPPED:
            return kCodeChanged;
        case STATUS_CANCELLED:
            return kCodeTimeout;
        default:
            return kCodeTransport;
    }
}

}  // namespace drivers::scsi::detail
