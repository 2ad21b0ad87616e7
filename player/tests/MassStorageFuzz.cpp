// The mass-storage firmware as a host drives it: command block wrappers with any SCSI command block, data
// stages of any length and direction, halts cleared and resets, over a fresh flash. Every status wrapper
// must answer the command it closes, no data stage may move more than the host asked for, and a reset always
// brings the transport back.
//
// Input: a sequence of steps, each an opcode byte then its operands.
//   0 len16 bytes    a raw OUT transfer (length modulo 1100)
//   1 tag4 len4 flags lun cbLength cb[16]
//                    a CBW with the right signature (27 bytes after the opcode)
//   2 max            the host reads IN (max × 64 bytes, at least 64)
//   3 which          the host clears a halt (bit 0 IN, bit 1 OUT)
//   4                a bulk-only mass storage reset
// Anything else ends the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "BulkOnlyTransport.h"
#include "NandFlash.h"
#include "ScsiTarget.h"
#include "SmartMediaDisk.h"

namespace playerfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "mass storage fuzz: %s\n", what);
    std::abort();
}

constexpr size_t kMaxTransfer = 1100;

}  // namespace

// One entry per status wrapper: "status/residue" with the data bytes the host read before it, "stall" for a
// halted IN endpoint, "stall-out" for a refused OUT transfer and "reset" for each reset.
std::string RunMassStorage(std::span<const uint8_t> input) {
    // A factory-fresh 8 MB flash (its first block serves as the CIS). Mounting it is what an input costs
    // most, so the player is kept between inputs and brought back to power-on: the flash is reset and
    // mounted again only after an input that programmed or erased it.
    struct Player {
        std::unique_ptr<player::NandFlash> flash;
        std::unique_ptr<player::SmartMediaDisk> disk;
        std::unique_ptr<player::ScsiTarget> target;
        std::unique_ptr<player::BulkOnlyTransport> transport;
    };
    static Player p = [] {
        Player made;
        player::NandConfig config;
        config.sizeCode = 3;
        made.flash = player::NandFlash::Create(config);
        Require(made.flash != nullptr, "flash");
        made.disk = std::make_unique<player::SmartMediaDisk>(*made.flash);
        Require(made.disk->Mount().mounted, "the base flash does not mount");
        made.target = std::make_unique<player::ScsiTarget>(*made.disk);
        made.transport = std::make_unique<player::BulkOnlyTransport>(*made.target);
        return made;
    }();
    const player::BlockCounters counters = p.flash->TotalCounters();
    if (counters.programs != 0 || counters.erases != 0) {
        p.flash->Reset();
        Require(p.disk->Mount().mounted, "the reset flash does not mount");
    }
    p.target->Reset();
    p.transport->Reset();
    (void)p.transport->TakeHaltRequests();
    (void)p.target->TakeBusyTime();
    player::ScsiTarget& target = *p.target;
    player::BulkOnlyTransport& transport = *p.transport;

    std::string log;
    const auto note = [&](const std::string& text) { log += (log.empty() ? "" : " ") + text; };
    std::optional<player::CommandBlockWrapper> command;  // the last CBW the transport took
    uint64_t dataIn = 0;                                 // IN bytes of that command so far

    const auto out = [&](std::span<const uint8_t> transfer) {
        const player::BulkOnlyPhase before = transport.Phase();
        const bool waitingStatus = transport.HasIn();
        const player::OutAnswer answer = transport.Out(transfer);
        if (before == player::BulkOnlyPhase::NeedReset)
            Require(answer == player::OutAnswer::Stall, "taken while a reset is due");
        if (before == player::BulkOnlyPhase::Command && !waitingStatus &&
            answer == player::OutAnswer::Accept) {
            Require(transfer.size() == player::kCbwLength, "a CBW of the wrong length taken");
            command.emplace();
            std::memcpy(&*command, transfer.data(), player::kCbwLength);
            Require(command->signature == player::kCbwSignature, "a CBW without its signature taken");
            dataIn = 0;
        }
        if (answer == player::OutAnswer::Stall) note("stall-out");
        (void)transport.TakeHaltRequests();
    };

    while (!input.empty()) {
        const uint8_t op = input[0];
        input = input.subspan(1);
        if (op == 0) {
            if (input.size() < 2) break;
            const size_t length = (size_t{input[0]} | size_t{input[1]} << 8) % kMaxTransfer;
            input = input.subspan(2);
            const auto transfer = input.first(std::min(length, input.size()));
            input = input.subspan(transfer.size());
            out(transfer);
        } else if (op == 1) {
            if (input.size() < player::kCbwLength - 4) break;
            std::vector<uint8_t> cbw(player::kCbwLength);
            std::memcpy(cbw.data(), &player::kCbwSignature, 4);
            std::memcpy(cbw.data() + 4, input.data(), player::kCbwLength - 4);
            input = input.subspan(player::kCbwLength - 4);
            out(cbw);
        } else if (op == 2) {
            if (input.empty()) break;
            const size_t max = std::max<size_t>(1, input[0]) * 64;
            input = input.subspan(1);
            std::optional<player::InSegment> segment = transport.TakeIn(max);
            if (!segment) continue;
            if (segment->stall) {
                Require(segment->bytes.empty(), "a stall carries bytes");
                note("stall");
                continue;
            }
            Require(!segment->bytes.empty() && segment->bytes.size() <= max, "IN segment size");
            const bool isStatus = segment->bytes.size() == player::kCswLength && !transport.HasIn() &&
                                  transport.Phase() != player::BulkOnlyPhase::DataIn;
            if (!isStatus) {
                dataIn += segment->bytes.size();
                Require(command && dataIn <= command->dataTransferLength,
                        "more data than the host asked for");
                continue;
            }
            player::CommandStatusWrapper csw;
            std::memcpy(&csw, segment->bytes.data(), player::kCswLength);
            Require(command.has_value(), "a status without a command");
            Require(csw.signature == player::kCswSignature && csw.tag == command->tag,
                    "status of another command");
            Require(csw.status <= 2, "status value");
            Require(csw.dataResidue <= command->dataTransferLength, "residue beyond the host's length");
            note(std::to_string(csw.status) + "/" + std::to_string(csw.dataResidue) +
                 (dataIn ? "+" + std::to_string(dataIn) : ""));
        } else if (op == 3) {
            if (input.empty()) break;
            transport.HaltCleared(input[0] & 3u);
            input = input.subspan(1);
            (void)transport.TakeHaltRequests();
        } else if (op == 4) {
            transport.Reset();
            Require(transport.Phase() == player::BulkOnlyPhase::Command && !transport.HasIn(),
                    "reset did not reset");
            note("reset");
        } else {
            break;
        }
    }
    Require(!target.PowerLost(), "power lost without a cut");
    return log;
}

}  // namespace playerfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)playerfuzz::RunMassStorage({data, size});
    return 0;
}
#endif
