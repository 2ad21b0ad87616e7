/*
 * Turns fuzz bytes into DeviceIoControl pass-through calls on one volume handle and aborts the
 * process when a buffer rule is broken. The constructor plugs a player and opens its volume, and
 * callers check Ready before Run. Run cuts the input into requests, surrounds each buffer with
 * known fill bytes, sends the call, then checks the buffers and adds the outcome to the log. The
 * machine and handle outlive a Run, so later inputs meet whatever device state earlier ones left.
 */
#include "PassThroughFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzWorld.h"
#include "StorageTestWorld.h"

namespace ptfuzz {

namespace {

constexpr size_t kGuard = 16;
constexpr uint8_t kFill = 0xAB;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "pass-through fuzz: %s\n", what);
    std::abort();
}

// Holds when each byte from that position to the end still has the fill value; position 0 covers
// the whole buffer, guard included.
bool Untouched(const std::vector<uint8_t>& v, size_t from) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                       [](uint8_t b) { return b == kFill; });
}

}  // namespace

PassThroughWorld::PassThroughWorld() : world_(std::make_unique<storagetest::World>(win32::OsFlavour::WinXP)) {
    // Set before the player is plugged, so a fault during setup also ends the process.
    world_->scheduler.SetFaultHandler([](const std::string& m) {
        std::fprintf(stderr, "pass-through fuzz: system fault: %s\n", m.c_str());
        std::abort();
    });
    world_->PlugPlayer();
    volume_ = world_->OpenVolume('D');
}

PassThroughWorld::~PassThroughWorld() {
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
}

bool PassThroughWorld::Ready() const { return volume_ != INVALID_HANDLE_VALUE; }

std::string PassThroughWorld::Run(std::span<const uint8_t> input) {
    std::string log;
    // A tail of fewer than 5 bytes cannot hold a request header and is ignored.
    while (input.size() >= 5) {
        const bool direct = input[0] & 1;
        const DWORD code = direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT : IOCTL_SCSI_PASS_THROUGH;
        // Low byte first: 2C 01 gives 300, while FF FF gives 65535 and is cut to 4096.
        const DWORD inLength = std::min<DWORD>(input[1] | input[2] << 8, kMaxBuffer);
        const DWORD outLength = std::min<DWORD>(input[3] | input[4] << 8, kMaxBuffer);
        input = input.subspan(5);
        std::vector<uint8_t> in(inLength + kGuard, kFill);
        const size_t given = std::min<size_t>(inLength, input.size());
        std::copy_n(input.begin(), given, in.begin());
        // When the input ends before the announced length, the rest of the record is zeros, so the
        // same bytes always make the same request.
        std::fill_n(in.begin() + static_cast<std::ptrdiff_t>(given), inLength - given, 0);
        input = input.subspan(given);

        // The direct record's data lies where the caller says; here, in a buffer of exactly its length.
        std::vector<uint8_t> data;
        ULONG dataLength = 0;
        if (direct && inLength >= sizeof(SCSI_PASS_THROUGH_DIRECT)) {
            auto* r = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(in.data());
            // The cut length goes back into the record, so the device sees the size the buffer
            // really has.
            r->DataTransferLength = std::min<ULONG>(r->DataTransferLength, kMaxBuffer);
            dataLength = r->DataTransferLength;
            // The guard keeps this vector non-empty even for length 0, so the check after the call
            // still runs although the record then carries a null pointer.
            data.assign(dataLength + kGuard, kFill);
            r->DataBuffer = dataLength ? data.data() : nullptr;
        }
        // Copied after the length and pointer were replaced; otherwise those edits would look like
        // writes by the call.
        const std::vector<uint8_t> sent(in.begin(), in.begin() + inLength);
        std::vector<uint8_t> out(outLength + kGuard, kFill);
        // A non-zero start value shows whether a refusal really sets the count to 0.
        DWORD returned = 0xFFFF;
        const BOOL ok = DeviceIoControl(volume_, code, inLength ? in.data() : nullptr, inLength,
                                        outLength ? out.data() : nullptr, outLength, &returned, nullptr);
        const DWORD error = ok ? 0 : GetLastError();

        Require(std::equal(sent.begin(), sent.end(), in.begin()) && Untouched(in, inLength),
                "the input buffer was written");
        if (!ok) Require(Untouched(out, 0), "a refusal wrote into the output");
        Require(Untouched(out, outLength), "written past the output buffer");
        if (!data.empty()) Require(Untouched(data, dataLength), "written past the direct data buffer");
        if (!ok) Require(returned == 0 && error != 0, "a refusal returned bytes or no error");
        char entry[96];
        int n = std::snprintf(entry, sizeof entry, "%s%X:%lu/%lu", log.empty() ? "" : " ",
                              static_cast<unsigned>(code), static_cast<unsigned long>(error),
                              static_cast<unsigned long>(ok ? returned : 0));
        if (ok) {
            Require(returned <= outLength, "more returned than the output buffer holds");
            // Only the fields before DataBufferOffset are compared, as they lie at the same
            // offsets in the 32-bit, host and direct records.
            if (returned >= offsetof(SCSI_PASS_THROUGH32, DataBufferOffset)) {
                SCSI_PASS_THROUGH32 back;
                std::memcpy(&back, out.data(), offsetof(SCSI_PASS_THROUGH32, DataBufferOffset));
                SCSI_PASS_THROUGH32 asked;
                std::memcpy(&asked, sent.data(), offsetof(SCSI_PASS_THROUGH32, DataBufferOffset));
                Require(back.DataTransferLength <= asked.DataTransferLength, "more data than was asked");
                Require(back.SenseInfoLength <= asked.SenseInfoLength, "more sense than was asked");
                std::snprintf(entry + n, sizeof entry - n, " s=%u d=%lu k=%u", back.ScsiStatus,
                              static_cast<unsigned long>(back.DataTransferLength), back.SenseInfoLength);
            }
        }
        log += entry;
    }
    return log;
}

}  // namespace ptfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Booted once, for every input.
    auto& world = fuzzsupport::BootedWorld<ptfuzz::PassThroughWorld>(
        [](ptfuzz::PassThroughWorld& w) { ptfuzz::Require(w.Ready(), "the player's volume does not open"); });
    (void)world.Run({data, size});
    return 0;
}
#endif
