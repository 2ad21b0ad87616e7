// SCSI pass-through requests from user mode, as the drive finders send them through a volume handle of a
// mass-storage player: whatever the record, its lengths and offsets, nothing is written outside the
// caller's buffers, a refusal returns nothing and an answer stays within what was asked.
//
// Input: requests of 5 bytes, then the input buffer: the code (bit 0: _DIRECT), the input length and the
// output length (16-bit, little-endian, at most kMaxBuffer), then that many input bytes. A direct record's
// data pointer is replaced by a buffer of its own transfer length (at most kMaxBuffer).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace storagetest {
class World;
}

namespace ptfuzz {

inline constexpr uint32_t kMaxBuffer = 4096;

class PassThroughWorld {
  public:
    PassThroughWorld();
    ~PassThroughWorld();
    bool Ready() const;
    // Per request "code:Win32 error/bytes returned", and for an answer " s=ScsiStatus d=data length
    // k=sense length". Aborts on a fault.
    std::string Run(std::span<const uint8_t> input);

  private:
    std::unique_ptr<storagetest::World> world_;
    void* volume_;
};

}  // namespace ptfuzz
