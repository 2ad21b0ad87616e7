// The memory-card exports: the card commands one by one, the clearing of the file-system sectors or of
// the whole card in erase groups, and the card's FAT volume; plus the card-kind paths of the size query and
// the quick format. The card functions take no lock and address the card in 512-byte sectors.
#include <algorithm>
#include <array>
#include <optional>

#include "CardOperations.h"
#include "CardVolume.h"
#include "CommandPackets.h"
#include "Commands.h"
#include "DeviceChannel.h"
#include "KvMp3.h"
#include "MediaOperations.h"

namespace kvmp3 {

namespace {

constexpr DWORD kPhaseCreateHead = 7;
constexpr DWORD kPhaseEraseBlocks = 8;
constexpr double kFullProgress = 100.0;
// What the clearing operations assume when the card does not say.
constexpr BYTE kDefaultEraseGroup = 32;

using Sector = std::array<BYTE, kSectorSize>;

// A command whose reply starts with the card's status byte: 1 when the transfers worked and the card
// reports success; the status goes to the caller's pointer either way.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> AskCard(const CommandPacket& packet, BYTE* status) {
    if (status) *status = 0;
    LibraryState* state = CurrentLibraryState();
    if (!state) return std::nullopt;
    auto reply = Ask<N>(*state, packet);
    if (!reply) return std::nullopt;
    if (status) *status = (*reply)[0];
    if ((*reply)[0] != 0) return std::nullopt;
    return reply;
}

BOOL Transfer(const CommandPacket& packet, BYTE* data, DWORD length, bool write) {
    LibraryState* state = CurrentLibraryState();
    if (!state || !Send(*state, packet)) return FALSE;
    return write ? WriteChannel(*state, data, length) : ReadChannel(*state, data, length);
}

// The file-system sectors a card's volume head can reach, by the card's size in megabytes.
DWORD FileSystemSectors(DWORD sectors) {
    const DWORD megaBytes = static_cast<DWORD>(sectors * kSectorSize) >> 20;  // 32 bits, as the card counts
    if (megaBytes == 1) return 32;
    if (megaBytes <= 4) return 48;
    if (megaBytes <= 32) return 64;
    if (megaBytes <= 64) return 96;
    return 128;
}

// Progress reaches the programs' monitor as it is, and a bar cannot show more than 100: the steps counted
// from the last group (and the card quick format's direct use of the library's word) could add more.
void AddCardProgress(double* progress, double step) {
    if (progress) *progress = std::min(*progress + step, kFullProgress);
}

// Clears sectors 0 to count - 1: whole erase groups first, one command each, then the rest written with
// zeros. Progress goes up by 1 every (groups / 100)-th group, counted down from the last.
bool ClearSectors(BYTE slot, DWORD count, double* progress) {
    BYTE eraseGroup = kDefaultEraseGroup;
    KvMp3MMCDetectMedia(slot, nullptr, nullptr, nullptr, &eraseGroup);
    const DWORD groups = eraseGroup == 0 ? 0 : count / eraseGroup;
    const DWORD every = std::max<DWORD>(groups / 100, 1);
    bool ok = true;
    for (DWORD i = 0; i < groups && ok; ++i) {
        ok = KvMp3MMCErase(slot, i * eraseGroup, eraseGroup, nullptr) != FALSE;
        if (ok && (groups - i) % every == 0) AddCardProgress(progress, 1.0);
    }
    Sector zeros{};
    for (DWORD sector = groups * eraseGroup; sector < count && ok; ++sector) {
        ok = KvMp3MMCWriteBlock(slot, sector, zeros.data()) != FALSE;
    }
    if (progress) *progress = kFullProgress;
    return ok;
}

}  // namespace

ACCESS_DEVICE_STATUS QueryCardSize(LibraryState& state, BYTE media, DWORD* sizeCodes, DWORD* failed) {
    const MediaDescriptor* descriptor = FindMedia(state, media);
    if (!descriptor) {
        if (failed) *failed = 1;
        return ACCESS_DEVICE_FAILED;
    }
    auto reply = Ask<kCardDetectReplyLength>(state, CardPacket(CMD_CARD_DETECT, descriptor->slot));
    if (!reply) {
        if (failed) *failed = 1;
        return ACCESS_DEVICE_FAILED;
    }
    const CardDetectReply detect = DecodeCardDetectReply(*reply);
    state.cardSectors[media] = detect.status == 0 ? detect.sectors : 0;
    sizeCodes[media] = detect.status == 0 ? SizeCodeFromCardSize(detect.sectors) : kSizeCodeNoMedia;
    return ACCESS_DEVICE_OK;
}

PROGRAM_MEDIA_STATUS QuickFormatCard(LibraryState& state, BYTE media, HANDLE event) {
    const MediaDescriptor* descriptor = FindMedia(state, media);
    if (!descriptor) return PROGRAM_MEDIA_UNSUPPORTED;
    const DWORD sectors = state.cardSectors[media];
    // Erasing first would lose the old volume of a card that gets no new one.
    if (!PlanCardVolume(sectors)) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseEraseBlocks, 0.0, event);
    if (!KvMp3MMCEraseFileSystemSectors(descriptor->slot, sectors, &state.progress))
        return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseEraseBlocks, kFullProgress, event);
    KvMp3SetPhase(kPhaseCreateHead, 0.0, event);
    if (!KvMp3MMCFormat(descriptor->slot, sectors, &state.progress)) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseCreateHead, kFullProgress, event);
    if (!KvMp3DDSetFormatStatus(1)) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseCreateHead, kFullProgress, event);
    return PROGRAM_MEDIA_OK;
}

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

BOOL KvMp3MMCDetectMedia(BYTE slot, DWORD* sectors, BYTE* status, BYTE* cardByte, BYTE* eraseGroup) {
    const auto reply = AskCard<kCardDetectReplyLength>(CardPacket(CMD_CARD_DETECT, slot), status);
    const std::optional<CardDetectReply> detect =
        reply ? std::optional(DecodeCardDetectReply(*reply)) : std::nullopt;
    if (sectors) *sectors = detect ? detect->sectors : 0;
    if (cardByte) *cardByte = detect ? detect->cardByte : 0;
    if (eraseGroup) *eraseGroup = detect ? detect->eraseGroup : kDefaultEraseGroup;
    return detect ? TRUE : FALSE;
}

BOOL KvMp3MMCReadStatus(BYTE slot, WORD* value) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    const auto reply = Ask<kCardStatusReplyLength>(*state, CardPacket(CMD_CARD_STATUS, slot));
    if (!reply) return FALSE;
    if (value) *value = DecodeCardStatusReply(*reply);
    return TRUE;
}

BOOL KvMp3MMCReadCID(BYTE slot, _MMC_CID* cid, BYTE* status) {
    const auto reply = AskCard<kCardCidReplyLength>(CardPacket(CMD_CARD_CID, slot), status);
    if (!reply) return FALSE;
    if (cid) *cid = DecodeCardCid(*reply);
    return TRUE;
}

BOOL KvMp3MMCReadOCR(BYTE slot, DWORD* ocr, BYTE* status) {
    const auto reply = AskCard<kCardOcrReplyLength>(CardPacket(CMD_CARD_OCR, slot), status);
    if (!reply) return FALSE;
    if (ocr) *ocr = DecodeCardOcr(*reply);
    return TRUE;
}

BOOL KvMp3MMCReadCSD(BYTE slot, _MMC_CSD* csd, BYTE* status) {
    const auto reply = AskCard<kCardCsdReplyLength>(CardPacket(CMD_CARD_CSD, slot), status);
    if (!reply) return FALSE;
    if (csd) *csd = DecodeCardCsd(*reply);
    return TRUE;
}

BOOL KvMp3MMCProgramCSD(BYTE slot, _MMC_CSD* csd, BYTE* status) {
    if (!csd) return FALSE;
    return AskCard<kCardShortReplyLength>(CardProgramCsdPacket(slot, *csd), status) ? TRUE : FALSE;
}

BOOL KvMp3MMCReadBlock(BYTE slot, DWORD sector, BYTE* data) {
    if (!data) return FALSE;
    return Transfer(CardReadBlockPacket(slot, sector), data, kSectorSize, false);
}

BOOL KvMp3MMCReadMultipleBlock(BYTE slot, DWORD sector, WORD count, BYTE* data) {
    if (!data) return FALSE;
    if (count == 0) return TRUE;
    return Transfer(CardReadBlocksPacket(slot, sector, count), data, DWORD{count} * kSectorSize, false);
}

BOOL KvMp3MMCWriteBlock(BYTE slot, DWORD sector, BYTE* data) {
    if (!data) return FALSE;
    return Transfer(CardWriteBlockPacket(slot, sector), data, kSectorSize, true);
}

BOOL KvMp3MMCWriteMultipleBlock(BYTE slot, DWORD sector, WORD count, BYTE* data) {
    if (!data) return FALSE;
    if (count == 0) return TRUE;
    return Transfer(CardWriteBlocksPacket(slot, sector, count), data, DWORD{count} * kSectorSize, true);
}

BOOL KvMp3MMCErase(BYTE slot, DWORD first, DWORD count, BYTE* status) {
    if (count == 0) {
        if (status) *status = 0;
        return TRUE;
    }
    return AskCard<kCardShortReplyLength>(CardErasePacket(slot, first, count), status) ? TRUE : FALSE;
}

BOOL KvMp3MMCEraseFileSystemSectors(BYTE slot, DWORD sectors, double* progress) {
    return ClearSectors(slot, FileSystemSectors(sectors), progress) ? TRUE : FALSE;
}

BOOL KvMp3MMCEraseAllBlocks(BYTE slot, DWORD sectors, double* progress) {
    return ClearSectors(slot, sectors, progress) ? TRUE : FALSE;
}

BOOL KvMp3MMCFormat(BYTE slot, DWORD sectors, double* progress) {
    const std::optional<CardVolumeLayout> layout = PlanCardVolume(sectors);
    if (!layout) {
        if (progress) *progress = kFullProgress;
        return FALSE;
    }
    // Partition table, boot sector, both FATs, then the FATs' first sectors and the root directory.
    const DWORD fatEnd = layout->RootDirectorySector();
    const DWORD writes = 2 + (fatEnd - kCardFirstFatSector) + 2 + kRootDirectorySectors;
    const double step = kFullProgress / writes;
    Sector partition{};
    Sector boot{};
    Sector firstFat{};
    const Sector zeros{};
    BuildCardPartitionSector(*layout, partition);
    BuildCardBootSector(*layout, boot);
    BuildCardFirstFatSector(*layout, firstFat);
    const auto write = [&](DWORD sector, const Sector& data) {
        if (!KvMp3MMCWriteBlock(slot, sector, const_cast<BYTE*>(data.data()))) return false;
        AddCardProgress(progress, step);
        return true;
    };
    bool ok = write(0, partition) && write(kCardPartitionStart, boot);
    for (DWORD sector = kCardFirstFatSector; sector < fatEnd && ok; ++sector) ok = write(sector, zeros);
    ok = ok && write(kCardFirstFatSector, firstFat) && write(layout->SecondFatSector(), firstFat);
    for (DWORD i = 0; i < kRootDirectorySectors && ok; ++i) ok = write(fatEnd + i, zeros);
    if (progress) *progress = kFullProgress;
    return ok ? TRUE : FALSE;
}

}  // extern "C"
