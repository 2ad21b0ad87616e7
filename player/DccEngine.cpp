/*
 * Answers the host's command packets for the device itself, its NAND flash and its memory card.
 * Out() treats a transfer as a command when phase_ is Idle and as write data otherwise; a command
 * is dispatched on its class byte and checked field by field before it acts. Replies collect in
 * in_, while page reads are only noted as counters that TakeIn() turns into data as the host
 * collects it. Flash reads, programs and erases pass through Account(), which adds up their time
 * and notices a power loss. After a power loss Out() does nothing more until Reset().
 */
#include "DccEngine.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

namespace player {

using namespace dcc;

namespace {

// A field of a packet: [first, end).
struct Field {
    size_t first;
    size_t end;
};

// Every byte after the opcode word that no field covers must be 0.
bool UnusedBytesZero(std::span<const uint8_t> packet, size_t from, std::initializer_list<Field> fields) {
    // Scanning starts at `from` because the bytes before it are checked by the caller. In a
    // 15-byte packet with fields 3-7, 9-11 and 12-13, ends excluded, bytes 7, 8, 11, 13 and 14
    // have to be zero.
    for (size_t i = from; i < packet.size(); ++i) {
        const bool inField = std::any_of(fields.begin(), fields.end(),
                                         [i](const Field& f) { return i >= f.first && i < f.end; });
        if (!inField && packet[i] != 0) return false;
    }
    return true;
}

// The length is exact: Card() refuses a packet that is longer as well as one that is shorter.
struct CardCommandShape {
    size_t length;
    uint8_t direction;
};

// Lengths and fixed direction flags of the card commands, by command number.
constexpr std::array<CardCommandShape, 12> kCardShapes = {{
    {6, kDirectionNone},       // detect
    {6, kDirectionNone},       // status
    {6, kDirectionToHost},     // CID
    {6, kDirectionToHost},     // OCR
    {6, kDirectionToHost},     // CSD
    {24, kDirectionFromHost},  // program CSD
    {12, kDirectionToHost},    // read block
    {15, kDirectionToHost},    // read blocks
    {12, kDirectionFromHost},  // write block
    {15, kDirectionFromHost},  // write blocks
    {18, kDirectionFromHost},  // erase
    {6, kDirectionNone},       // serial
}};

}  // namespace

DccEngine::DccEngine(NandFlash& flash, const DccConfig& config) : flash_(flash), config_(config) {}

void DccEngine::Reset() {
    phase_ = Phase::Idle;
    lastStatus_ = ReplyStatus::Ok;
    phaseLeft_ = meaningfulLeft_ = 0;
    writeRow_ = 0;
    pageBuffer_.clear();
    readRow_ = readPagesLeft_ = 0;
    readPadLeft_ = 0;
    in_.clear();
    inOffset_ = 0;
    busy_ = 0;
    flashModified_ = false;
    powerLost_ = false;
    // With no insertion on record, CardCommand() treats the card as unidentified until its serial
    // has been reported again.
    cardIdentified_.reset();
}

DccOutcome DccEngine::Out(std::span<const uint8_t> transfer) {
    // Even the remainder of a data phase is refused after a power loss, so nothing can reach the
    // flash or the card through here.
    if (powerLost_) return DccOutcome::PowerLost;
    switch (phase_) {
        case Phase::Idle:
            return Command(transfer);
        case Phase::WriteData:
        case Phase::DiscardData:
        case Phase::CardWriteData:
            return Data(transfer);
    }
    return DccOutcome::Dropped;
}

size_t DccEngine::PendingIn() const {
    // Pages not yet read from the flash count at full size, so the total is right before Produce()
    // has fetched anything.
    return (in_.size() - inOffset_) + size_t{readPagesLeft_} * kStoredPageSize + readPadLeft_;
}

std::vector<uint8_t> DccEngine::TakeIn(size_t max) {
    // Fetching comes first, so a long read is served piece by piece. The result is shorter than
    // `max` only when the reply runs out or the flash loses power, and empty when nothing is
    // pending.
    Produce(max);
    const size_t n = std::min(max, in_.size() - inOffset_);
    std::vector<uint8_t> out(in_.begin() + static_cast<ptrdiff_t>(inOffset_),
                             in_.begin() + static_cast<ptrdiff_t>(inOffset_ + n));
    // Taken bytes are skipped by moving the offset instead of erasing them; Produce() removes them
    // on its next call.
    inOffset_ += n;
    if (inOffset_ == in_.size()) {
        in_.clear();
        inOffset_ = 0;
    }
    return out;
}

// Handing the time over clears it, so each operation is charged to the caller once.
Ticks DccEngine::TakeBusyTime() { return std::exchange(busy_, 0); }

bool DccEngine::TakeFlashModified() { return std::exchange(flashModified_, false); }

// ---- Packets

DccOutcome DccEngine::Command(std::span<const uint8_t> packet) {
    // A transfer longer than a packet, or an empty one, is not a command; a real DCC would not even look.
    if (packet.empty() || packet.size() > kPacketSize) return DccOutcome::Dropped;
    // Whatever the host left unread of the last reply is abandoned: a reply always answers the latest packet.
    in_.clear();
    inOffset_ = 0;
    readPagesLeft_ = 0;
    readPadLeft_ = 0;
    // From here on the command, class and direction bytes are known to exist, and the handlers
    // index them without a check of their own.
    if (packet.size() < 3) return Refuse(ReplyStatus::BadPacket);
    switch (packet[1]) {
        case kClassDevice:
            return Device(packet);
        case kClassFlash:
            return Flash(packet);
        case kClassCard:
            return Card(packet);
        default:
            return Refuse(ReplyStatus::UnknownCommand);
    }
}

DccOutcome DccEngine::Device(std::span<const uint8_t> packet) {
    const uint8_t command = packet[0];
    // An unknown command is sorted out before the packet's shape is judged, so it is reported as
    // unknown and not as malformed.
    if (command != CMD_DEVICE_INFO && command != CMD_POWER_STATUS && command != CMD_CHIP_REVISION) {
        return Refuse(ReplyStatus::UnknownCommand);
    }
    if (packet.size() != 3 || packet[2] != kDirectionNone) return Refuse(ReplyStatus::BadPacket);

    std::array<uint8_t, kPacketSize> reply{};
    switch (command) {
        case CMD_DEVICE_INFO: {
            const std::array<std::pair<uint32_t, uint32_t>, 3> records = {{
                {kInfoDeviceVersion, config_.deviceVersion},
                {kInfoFlashVersion, config_.flashVersion},
                {kInfoCardVersion, config_.cardVersion},
            }};
            PutWord(reply, 0, static_cast<uint32_t>(records.size()));
            // The count fills the first three bytes and each record takes six, an identifier and a
            // version of three bytes each. The records start at 3, 9 and 15, and the last ends at
            // 21.
            for (size_t i = 0; i < records.size(); ++i) {
                PutWord(reply, 3 + 6 * i, records[i].first);
                PutWord(reply, 6 + 6 * i, records[i].second);
            }
            break;
        }
        case CMD_POWER_STATUS:
            PutWord(reply, 0, config_.batteryLevel >= kMinimumBatteryLevel ? 0 : 1);
            break;
        case CMD_CHIP_REVISION:
            // The revision sits in the upper two bytes of the three-byte word: chip id 3410 gives
            // 0x341000, any other id 0x340000.
            PutWord(reply, 0, (config_.chipId == 3410 ? 0x3410u : 0x3400u) << 8);
            break;
    }
    return Reply(reply);
}

uint8_t DccEngine::FlashDirection(uint8_t command) const {
    // The serial command and flash versions before the first flagged one expect no direction,
    // whichever way the data moves.
    if (command == CMD_MEDIA_SERIAL || config_.flashVersion < kFirstFlaggedFlashVersion)
        return kDirectionNone;
    switch (command) {
        case CMD_WRITE_PAGE:
        case CMD_WRITE_PAGES:
        case CMD_ERASE_BLOCK:
            return kDirectionFromHost;
        default:
            return kDirectionToHost;
    }
}

DccOutcome DccEngine::Flash(std::span<const uint8_t> packet) {
    const uint8_t command = packet[0];
    const FlashGeometry& g = flash_.Geometry();
    const uint64_t totalPages = g.TotalPages();
    // Worked out once for all commands but tested in each branch, since a refused write has to be
    // handled differently from a refused read.
    const bool directionOk = packet[2] == FlashDirection(command);
    const auto pageOf = [&](uint32_t address) -> std::optional<uint64_t> {
        // Addresses count data bytes only, without the spare area, and must fall on a page start.
        // Three times kPageDataSize is page 3; an address at or past the end of the flash gives no
        // page.
        if (address % kPageDataSize != 0 || address / kPageDataSize >= totalPages) return std::nullopt;
        return address / kPageDataSize;
    };

    switch (command) {
        case CMD_WRITE_PAGE: {
            // The announced size is read before the packet is validated, because a refusal also
            // needs to know how much data will follow. A packet too short to hold the field counts
            // as announcing none.
            const uint64_t phase = packet.size() >= 11 ? U16(packet, 9) : 0;
            if (packet.size() != 15 || !directionOk ||
                !UnusedBytesZero(packet, 3, {{3, 7}, {9, 11}, {12, 13}}) || phase != kStoredPageSize) {
                return RefuseWrite(ReplyStatus::BadPacket, phase);
            }
            // Only medium 0 exists here; any other number is answered as missing media. The other
            // flash commands apply the same test at their own offset.
            if (packet[12] != 0) return RefuseWrite(ReplyStatus::NoMedia, phase);
            const auto page = pageOf(U32(packet, 3));
            if (!page) return RefuseWrite(ReplyStatus::BadAddress, phase);
            return StartWrite(static_cast<uint32_t>(*page), 1, phase);
        }
        case CMD_WRITE_PAGES:
        case CMD_READ_PAGES: {
            const bool write = command == CMD_WRITE_PAGES;
            const uint64_t phase = packet.size() >= 18 ? uint64_t{Word(packet, 15)} * kPacketSize : 0;
            // A refused read gets an error reply. A refused write gets none, but its announced
            // data still has to be swallowed.
            const auto refuse = [&](ReplyStatus status) {
                return write ? RefuseWrite(status, phase) : Refuse(status);
            };
            if (packet.size() != 21 || !directionOk ||
                !UnusedBytesZero(packet, 3, {{3, 7}, {9, 12}, {12, 15}, {15, 18}, {18, 19}})) {
                return refuse(ReplyStatus::BadPacket);
            }
            const uint32_t pageSize = Word(packet, 9);
            const uint32_t count = Word(packet, 12);
            const uint32_t units = Word(packet, 15);
            // The unit count has to agree exactly with the page count. The padding computed below
            // relies on it, since a smaller value would make that subtraction wrap around.
            if (pageSize != kStoredPageSize || count == 0 ||
                units != UnitsFor(uint64_t{count} * kStoredPageSize)) {
                return refuse(ReplyStatus::BadPacket);
            }
            if (packet[18] != 0) return refuse(ReplyStatus::NoMedia);
            const auto page = pageOf(U32(packet, 3));
            // The page start is checked first and then the whole range, so a run may end exactly
            // at the last page but not cross it. The sum is 64-bit and cannot overflow.
            if (!page || *page + count > totalPages) return refuse(ReplyStatus::BadAddress);
            if (write) return StartWrite(static_cast<uint32_t>(*page), count, phase);
            // Nothing is read from the flash yet. Produce() fetches the pages as the host takes
            // them, and time and power loss are accounted for then.
            readRow_ = static_cast<uint32_t>(*page);
            readPagesLeft_ = count;
            // The host expects whole packets, so the gap between the page bytes and the announced
            // units is filled with zeros after the last page.
            readPadLeft_ = phase - uint64_t{count} * kStoredPageSize;
            lastStatus_ = ReplyStatus::Ok;
            return DccOutcome::Command;
        }
        case CMD_ERASE_BLOCK: {
            if (packet.size() != 15 || !directionOk ||
                !UnusedBytesZero(packet, 3, {{3, 7}, {9, 11}, {12, 13}}) ||
                U16(packet, 9) != g.pagesPerBlock) {
                return Refuse(ReplyStatus::BadPacket);
            }
            if (packet[12] != 0) return Refuse(ReplyStatus::NoMedia);
            const uint32_t address = U32(packet, 3);
            const uint64_t blockBytes = uint64_t{g.pagesPerBlock} * kPageDataSize;
            // The address must be the start of a block, again counted in data bytes: twice
            // blockBytes selects block 2.
            if (address % blockBytes != 0 || address / blockBytes >= g.physicalBlocks) {
                return Refuse(ReplyStatus::BadAddress);
            }
            const NandResult result = flash_.EraseBlock(static_cast<uint32_t>(address / blockBytes));
            // On a power loss the command returns before a reply is queued, so the host gets no
            // answer to this erase.
            if (!Account(result)) return DccOutcome::PowerLost;
            // The flag is raised even when the erase reports failure.
            flashModified_ = true;
            const ReplyStatus status = result.Ok() ? ReplyStatus::Ok : ReplyStatus::EraseFailed;
            std::array<uint8_t, 6> reply{};
            PutWord(reply, 0, static_cast<uint32_t>(status));
            Reply(reply);
            // Reply() has just set the status to Ok, so the real result must be stored after it.
            lastStatus_ = status;
            return DccOutcome::Command;
        }
        case CMD_FLASH_INFO: {
            if (packet.size() != 6 || !directionOk || !UnusedBytesZero(packet, 3, {{3, 4}})) {
                return Refuse(ReplyStatus::BadPacket);
            }
            if (packet[3] != 0) return Refuse(ReplyStatus::NoMedia);
            const FlashId id = flash_.Id();
            // The last reply byte announces a serial only if the flash version knows the serial
            // command and the configuration holds one.
            const bool serial =
                config_.flashVersion >= kFirstSerialFlashVersion && !config_.mediaSerial.empty();
            const std::array<uint8_t, 7> reply = {
                0, 0, 0, id.maker, id.device, 0, static_cast<uint8_t>(serial)};
            return Reply(reply);
        }
        case CMD_READ_BLOCK_FLAGS: {
            constexpr uint32_t kBlocks = 256;
            if (packet.size() != 24 || !directionOk ||
                !UnusedBytesZero(packet, 3, {{3, 7}, {9, 12}, {12, 15}, {15, 18}, {18, 21}, {21, 22}})) {
                return Refuse(ReplyStatus::BadPacket);
            }
            const uint32_t blockBytes = g.pagesPerBlock * kPageDataSize;
            // The host has to state the page size, block count, block size and reply size itself,
            // and each must match what the engine would use.
            if (Word(packet, 9) != kStoredPageSize || Word(packet, 12) != kBlocks ||
                Word(packet, 15) != blockBytes || Word(packet, 18) != UnitsFor(kBlocks * 6)) {
                return Refuse(ReplyStatus::BadPacket);
            }
            if (packet[21] != 0) return Refuse(ReplyStatus::NoMedia);
            const uint32_t address = U32(packet, 3);
            if (address % blockBytes != 0 || address / blockBytes >= g.physicalBlocks) {
                return Refuse(ReplyStatus::BadAddress);
            }
            const uint32_t first = address / blockBytes;
            std::vector<uint8_t> reply(UnitsFor(kBlocks * 6) * kPacketSize, 0);
            // 256 entries of six bytes make 1536. They start as 0xFF so that blocks past the end
            // of the flash read that way, while the padding behind them stays zero. Starting ten
            // blocks before the end gives 10 real entries and 246 filled ones.
            std::fill(reply.begin(), reply.begin() + kBlocks * 6, 0xFF);
            for (uint32_t i = 0; i < kBlocks && first + i < g.physicalBlocks; ++i) {
                std::array<uint8_t, kPageSpareSize> spare;
                // Only the spare area of each block's first page is read, by starting at the
                // column behind the data. Nothing has been queued yet, so a power loss part way
                // leaves no partial reply.
                if (!Account(flash_.ReadPage(flash_.RowOf(first + i, 0), kPageDataSize, spare))) {
                    return DccOutcome::PowerLost;
                }
                uint8_t* out = reply.data() + 6 * i;
                out[0] = spare[kSpareDataStatus];
                out[1] = spare[kSpareBlockStatus];
                out[2] = spare[kSpareBlockAddress1];
                out[3] = spare[kSpareBlockAddress1 + 1];
                out[4] = spare[kSpareBlockAddress2];
                out[5] = spare[kSpareBlockAddress2 + 1];
            }
            in_.insert(in_.end(), reply.begin(), reply.end());
            lastStatus_ = ReplyStatus::Ok;
            return DccOutcome::Command;
        }
        case CMD_MEDIA_SERIAL: {
            // Older flash versions do not have this command, so even a well-formed packet is
            // answered as unknown.
            if (config_.flashVersion < kFirstSerialFlashVersion) return Refuse(ReplyStatus::UnknownCommand);
            if (packet.size() != 6 || !directionOk || !UnusedBytesZero(packet, 3, {{3, 4}})) {
                return Refuse(ReplyStatus::BadPacket);
            }
            if (packet[3] != 0) return Refuse(ReplyStatus::NoMedia);
            std::array<uint8_t, kPacketSize> reply{};
            // A serial longer than kMaxMediaSerial is cut, and the length byte gives the cut
            // length. The text itself starts at byte 3.
            const size_t length = std::min(config_.mediaSerial.size(), kMaxMediaSerial);
            reply[0] = static_cast<uint8_t>(length);
            std::copy_n(config_.mediaSerial.begin(), length, reply.begin() + 3);
            return Reply(reply);
        }
        default:
            return Refuse(ReplyStatus::UnknownCommand);
    }
}

DccOutcome DccEngine::Card(std::span<const uint8_t> packet) {
    const uint8_t command = packet[0];
    // This check also guards the table lookup below, which uses the command number as its index.
    if (command >= kCardShapes.size()) return Refuse(ReplyStatus::UnknownCommand);
    const bool write = command == CMD_CARD_WRITE_BLOCK || command == CMD_CARD_WRITE_BLOCKS;
    uint64_t phase = 0;
    // A single-block write always brings one sector, so its data is discarded correctly even if
    // the packet itself is malformed.
    if (command == CMD_CARD_WRITE_BLOCK) phase = kCardSectorSize;
    if (command == CMD_CARD_WRITE_BLOCKS && packet.size() >= 14)
        phase = uint64_t{U16(packet, 12)} * kCardSectorSize;
    const auto refuse = [&](ReplyStatus status) {
        return write ? RefuseWrite(status, phase) : Refuse(status);
    };

    const CardCommandShape& shape = kCardShapes[command];
    if (packet.size() != shape.length || packet[2] != shape.direction || packet.size() < 6 ||
        packet[4] != 0 || packet[5] != 0) {
        return refuse(ReplyStatus::BadPacket);
    }
    bool fieldsOk = true;
    // Each case names the bytes that carry arguments, counted from byte 6; the rest must be zero.
    // The commands under default are six bytes long and have nothing left to check.
    switch (command) {
        case CMD_CARD_PROGRAM_CSD:
            fieldsOk = UnusedBytesZero(packet, 6, {{6, 22}});
            break;
        case CMD_CARD_READ_BLOCK:
        case CMD_CARD_WRITE_BLOCK:
            fieldsOk = UnusedBytesZero(packet, 6, {{6, 10}});
            break;
        case CMD_CARD_READ_BLOCKS:
        case CMD_CARD_WRITE_BLOCKS:
            fieldsOk = UnusedBytesZero(packet, 6, {{6, 10}, {12, 14}});
            break;
        case CMD_CARD_ERASE:
            fieldsOk = UnusedBytesZero(packet, 6, {{6, 10}, {12, 16}});
            break;
        default:
            break;
    }
    if (!fieldsOk) return refuse(ReplyStatus::BadPacket);
    if (packet[3] != 0) return refuse(ReplyStatus::NoMedia);
    // The slot is empty: every card command fails, and a write's data goes nowhere.
    if (!card_ || !card_->Present()) return refuse(ReplyStatus::NoCard);
    return CardCommand(packet, phase);
}

DccOutcome DccEngine::CardCommand(std::span<const uint8_t> packet, uint64_t writePhase) {
    // The insertion count ties the identification to one stay in the slot. A card that is taken
    // out and put back gets a new count and has to report its serial again.
    const bool identified = cardIdentified_ == card_->Insertions();
    CardAnswer answer = AnswerCardCommand(*card_, packet, config_.cardVersion, identified);
    if (answer.serialReported) cardIdentified_ = card_->Insertions();
    if (answer.status != ReplyStatus::Ok) {
        // A nonzero write phase means the host will send its sectors regardless, so they must be
        // discarded rather than read as commands.
        return writePhase != 0 ? RefuseWrite(answer.status, writePhase) : Refuse(answer.status);
    }
    if (answer.write) {
        phase_ = Phase::CardWriteData;
        // Both counters are equal because sectors carry no padding, unlike the flash writes in
        // StartWrite().
        phaseLeft_ = meaningfulLeft_ = uint64_t{answer.writeCount} * kCardSectorSize;
        cardWriteSector_ = answer.writeSector;
        pageBuffer_.clear();
        lastStatus_ = ReplyStatus::Ok;
        return DccOutcome::Command;
    }
    // Sector data goes out as it is; a fixed reply is one packet.
    if (answer.reply.size() > kPacketSize) {
        in_.insert(in_.end(), answer.reply.begin(), answer.reply.end());
        lastStatus_ = ReplyStatus::Ok;
        return DccOutcome::Command;
    }
    return Reply(answer.reply);
}

// ---- Data phases and replies

DccOutcome DccEngine::StartWrite(uint32_t firstRow, uint32_t pages, uint64_t phaseBytes) {
    phase_ = Phase::WriteData;
    // Two counters run side by side: phaseLeft_ covers what the host announced, padding included,
    // and meaningfulLeft_ only the bytes that belong to pages.
    phaseLeft_ = phaseBytes;
    meaningfulLeft_ = uint64_t{pages} * kStoredPageSize;
    writeRow_ = firstRow;
    pageBuffer_.clear();
    pageBuffer_.reserve(kStoredPageSize);
    lastStatus_ = ReplyStatus::Ok;
    return DccOutcome::Command;
}

DccOutcome DccEngine::RefuseWrite(ReplyStatus status, uint64_t phaseBytes) {
    lastStatus_ = status;
    // The host sends its data without waiting for a verdict. Staying Idle would make Command()
    // parse that data as packets. With no announced data the engine stays Idle and the next
    // transfer is a command.
    if (phaseBytes != 0) {
        phase_ = Phase::DiscardData;
        phaseLeft_ = meaningfulLeft_ = phaseBytes;
    }
    return DccOutcome::Refused;
}

DccOutcome DccEngine::Data(std::span<const uint8_t> transfer) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(transfer.size(), phaseLeft_));
    // Bytes are gathered one at a time because page and sector boundaries need not match transfer
    // boundaries; an unfinished page waits in pageBuffer_ for the next transfer.
    for (size_t i = 0; i < take && meaningfulLeft_ > 0; ++i) {
        --meaningfulLeft_;
        if (phase_ == Phase::CardWriteData) {
            pageBuffer_.push_back(transfer[i]);
            if (pageBuffer_.size() < kCardSectorSize) continue;
            // As with the flash, a failed write has no status path; the sector keeps what it had.
            (void)card_->Write(cardWriteSector_++, std::span<const uint8_t, kCardSectorSize>(
                                                       pageBuffer_.data(), kCardSectorSize));
            pageBuffer_.clear();
            continue;
        }
        // In DiscardData the bytes are only counted down, which is how refused writes run to their
        // end.
        if (phase_ != Phase::WriteData) continue;
        pageBuffer_.push_back(transfer[i]);
        if (pageBuffer_.size() < kStoredPageSize) continue;
        // A failed program has no status path here: the host finds it when it reads the page back.
        if (!Account(flash_.ProgramPage(writeRow_++, 0, pageBuffer_))) {
            phase_ = Phase::Idle;
            return DccOutcome::PowerLost;
        }
        flashModified_ = true;
        pageBuffer_.clear();
    }
    phaseLeft_ -= take;
    // A short packet ends the host's transfer, and with it the data phase.
    const bool shortEnd = transfer.empty() || transfer.size() % kPacketSize != 0;
    // The phase goes on only while page or sector bytes are still owed and the transfer was made
    // of full packets.
    if (phaseLeft_ != 0 && meaningfulLeft_ != 0 && !shortEnd) return DccOutcome::Data;
    phase_ = Phase::Idle;
    pageBuffer_.clear();  // an incomplete last page is not written
    return DccOutcome::DataEnd;
}

DccOutcome DccEngine::Reply(std::span<const uint8_t> reply) {
    const size_t start = in_.size();
    // A reply always occupies one whole packet, zero-filled behind its content. Callers must not
    // pass more than kPacketSize bytes, or the copy would run past the space made here.
    in_.resize(start + kPacketSize, 0);
    std::copy(reply.begin(), reply.end(), in_.begin() + static_cast<ptrdiff_t>(start));
    lastStatus_ = ReplyStatus::Ok;
    return DccOutcome::Command;
}

DccOutcome DccEngine::Refuse(ReplyStatus status) {
    std::array<uint8_t, 3> reply{};
    PutWord(reply, 0, static_cast<uint32_t>(status));
    Reply(reply);
    // Set after Reply(), which would otherwise leave Ok behind for a refused command.
    lastStatus_ = status;
    return DccOutcome::Refused;
}

void DccEngine::Produce(size_t until) {
    // Bytes already taken are removed first, so that in_.size() below means unread bytes and can
    // be compared with `until`.
    if (inOffset_ != 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inOffset_));
        inOffset_ = 0;
    }
    std::array<uint8_t, kStoredPageSize> page;
    // Pages are added whole, so the queue may pass `until` by part of a page; the excess waits for
    // the next TakeIn(). The padding comes only after the last page.
    while (in_.size() < until && (readPagesLeft_ != 0 || readPadLeft_ != 0)) {
        if (readPagesLeft_ != 0) {
            // On a power loss the rest of the read is dropped, while pages already queued can
            // still be taken.
            if (!Account(flash_.ReadPage(readRow_, 0, page))) {
                readPagesLeft_ = 0;
                readPadLeft_ = 0;
                return;
            }
            ++readRow_;
            --readPagesLeft_;
            in_.insert(in_.end(), page.begin(), page.end());
        } else {
            in_.insert(in_.end(), static_cast<size_t>(readPadLeft_), 0);
            readPadLeft_ = 0;
        }
    }
}

bool DccEngine::Account(NandResult result) {
    // The cost is added before the status is looked at, so failed operations take time too. Only a
    // power loss returns false; other failures are left for the caller to find in the result.
    busy_ += result.cost;
    if (result.status != NandStatus::PowerLost) return true;
    powerLost_ = true;
    return false;
}

}  // namespace player
