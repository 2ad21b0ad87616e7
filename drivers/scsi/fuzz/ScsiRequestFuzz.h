// SRBs as a class driver sends them, to both targets of a miniport on a simulated Windows 98 machine with
// a vendor-protocol player and a card in its slot: any function, CDB bytes, lengths and buffer sizes. The
// buffers are exactly as long as the SRB says (the address sanitizer sees a write past them); every reply
// stays within what was asked and its sense is well formed.
//
// Input: requests of 6 bytes, then the CDB: the function (byte modulo the table below), the target and the
// direction (bit 0: target, bits 4-5: none, in, out, either; bit 6: 64 KB more data), the CDB length
// (modulo 17), the data length (16-bit, little-endian) and the sense length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace scsitest {
class Rig;
}

namespace srbfuzz {

class SrbWorld {
  public:
    SrbWorld();
    ~SrbWorld();
    bool Ready();
    // Per request "function/opcode:SRB status/SCSI status/bytes", then "/key/asc" when sense came back.
    // Aborts on a fault.
    std::string Run(std::span<const uint8_t> input);

  private:
    std::unique_ptr<scsitest::Rig> rig_;
};

}  // namespace srbfuzz
