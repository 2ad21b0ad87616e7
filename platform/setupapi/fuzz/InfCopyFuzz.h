// INF files as setup hands them to the INF store, on Windows XP: the store's copy and its PNF, then a newer
// or older INF copied over it with SP_COPY_NEWER_ONLY, so both INFs' [Version] sections and the PNF are
// read. Whatever the text, nothing crashes, a refusal leaves the store's copy as it was and a copy holds
// exactly the source.
//
// Input: three texts separated by NUL bytes: the INF in the store, its PNF, the INF copied over it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace win32::testing {
class TestSystem;
}

namespace inffuzz {

class InfWorld {
  public:
    InfWorld();
    ~InfWorld();
    // "copied NAME", or "refused ERROR" with the store's copy named where the call gave it. Aborts on a
    // fault.
    std::string Run(std::span<const uint8_t> input);

  private:
    std::unique_ptr<win32::testing::TestSystem> ts_;
};

}  // namespace inffuzz
