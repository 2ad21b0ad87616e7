// Bulk OUT transfers from the host into the DCC engine: packets of every class and their data phases. Each
// refusal must come back as a status on the channel (or a dropped data phase), nothing refused may touch the
// flash, and the IN stream must stay in whole packets between commands.
//
// Input: byte 0 picks the firmware (bits 0-1: flash protocol 0x100, 0x101, 0x102, 0x102 with a media
// serial; bit 2: a card in the slot). Then transfers, each a 16-bit little-endian length (modulo 1100) and
// that many bytes (fewer at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "DccEngine.h"
#include "MemoryCard.h"
#include "NandFlash.h"

namespace playerfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "dcc packet fuzz: %s\n", what);
    std::abort();
}

constexpr size_t kMaxTransfer = 1100;          // two stored pages and a bit
constexpr size_t kDrainPerTransfer = 1 << 16;  // what the host reads of a long reply before moving on

const char* OutcomeName(player::DccOutcome outcome) {
    switch (outcome) {
        case player::DccOutcome::Command:
            return "cmd";
        case player::DccOutcome::Refused:
            return "refused";
        case player::DccOutcome::Data:
            return "data";
        case player::DccOutcome::DataEnd:
            return "end";
        case player::DccOutcome::Dropped:
            return "dropped";
        case player::DccOutcome::PowerLost:
            return "powerlost";
    }
    return "?";
}

}  // namespace

// One line per transfer: the outcome, the status of a refusal, and how many bytes the host read back.
std::string RunDccTransfers(std::span<const uint8_t> input) {
    if (input.empty()) return "";
    const uint8_t setup = input[0];
    input = input.subspan(1);

    player::NandConfig flashConfig;
    flashConfig.sizeCode = 3;  // 8 MB: 1024 blocks of 16 pages
    auto flash = player::NandFlash::Create(flashConfig);
    Require(flash != nullptr, "flash");
    player::DccConfig config;
    static constexpr uint32_t kVersions[] = {0x100, 0x101, 0x102, 0x102};
    config.flashVersion = kVersions[setup & 3];
    if ((setup & 3) == 3) config.mediaSerial = "SERIAL42";
    player::DccEngine engine(*flash, config);
    player::MemoryCardConfig cardConfig;
    cardConfig.present = true;
    cardConfig.sectors = 2048;
    player::MemoryCard card(cardConfig);
    if (setup & 4) engine.AttachCard(&card);

    std::string log;
    while (input.size() >= 2) {
        const size_t length = (size_t{input[0]} | size_t{input[1]} << 8) % kMaxTransfer;
        input = input.subspan(2);
        const auto transfer = input.first(std::min(length, input.size()));
        input = input.subspan(transfer.size());

        const bool wasInData = engine.InDataPhase();
        const size_t pendingBefore = engine.PendingIn();
        (void)engine.TakeFlashModified();
        const player::DccOutcome outcome = engine.Out(transfer);
        const bool modified = engine.TakeFlashModified();
        const uint32_t status = static_cast<uint32_t>(engine.LastStatus());
        size_t drained = 0;

        Require(outcome != player::DccOutcome::PowerLost, "power lost without a cut");
        switch (outcome) {
            case player::DccOutcome::Data:
            case player::DccOutcome::DataEnd:
                Require(wasInData, "data taken outside a data phase");
                Require(outcome == player::DccOutcome::Data || !engine.InDataPhase(),
                        "data phase outlived its end");
                break;
            case player::DccOutcome::Dropped:
                Require(!wasInData && !modified && engine.PendingIn() == pendingBefore,
                        "a dropped transfer did something");
                break;
            case player::DccOutcome::Refused:
                Require(!wasInData && !modified, "a refused packet touched the flash");
                Require(status != 0, "a refusal reported success");
                // An error reply, or (a write) the data phase the host still sends is swallowed; a write
                // whose data phase is empty leaves nothing at all.
                if (engine.PendingIn() != 0) {
                    Require(!engine.InDataPhase(), "a refused write also replied");
                    Require(engine.PendingIn() == player::dcc::kPacketSize,
                            "a refusal's reply is not one packet");
                    const auto reply = engine.TakeIn(player::dcc::kPacketSize);
                    Require(player::dcc::Word(reply, 0) == status, "the reply's status is not the refusal's");
                    drained = reply.size();
                }
                break;
            case player::DccOutcome::Command:
                Require(!wasInData, "a packet taken during a data phase");
                Require(status == 0 || status == static_cast<uint32_t>(player::dcc::ReplyStatus::EraseFailed),
                        "a carried-out packet with a failure status");
                break;
            case player::DccOutcome::PowerLost:
                break;
        }
        if (!engine.InDataPhase())
            Require(engine.PendingIn() % player::dcc::kPacketSize == 0, "IN stream not in packets");

        while (engine.PendingIn() != 0 && drained < kDrainPerTransfer) {
            const size_t before = engine.PendingIn();
            const auto bytes = engine.TakeIn(4096);
            Require(bytes.size() <= 4096 && !bytes.empty(), "IN piece size");
            Require(engine.PendingIn() == before - bytes.size(), "IN stream lost or grew bytes");
            drained += bytes.size();
        }
        log += OutcomeName(outcome);
        if (outcome == player::DccOutcome::Refused) log += ":" + std::to_string(status);
        if (drained) log += "+" + std::to_string(drained);
        log += " ";
    }
    if (!log.empty()) log.pop_back();
    return log;
}

}  // namespace playerfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)playerfuzz::RunDccTransfers({data, size});
    return 0;
}
#endif
