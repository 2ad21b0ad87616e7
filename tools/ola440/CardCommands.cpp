/*
 * Answers whether a memory card is in the slot and, if so, decodes its two identification
 * registers into JSON. The subcommand's callback boots the machine and runs the query inside it:
 * the driver is opened, the card detected, both registers read, and the driver closed again before
 * anything is reported. The raw records become 16-byte registers whose fields are cut out by bit
 * number. The same JSON object is then dumped as it is or printed as text, so both outputs rest on
 * one decoding.
 */
#include "CardCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CommandSupport.h"
#include "KvMp3.h"
#include "Machine.h"

namespace cli {

namespace {

constexpr BYTE kCardSlot = 0;
constexpr unsigned kRegisterBytes = 16;

// The 16 register bytes as the card sends them, most significant first (the records keep reply order).
struct Register {
    BYTE bytes[kRegisterBytes];

    // Bits high down to high - width + 1, numbered as the MMC numbers them (bit 127 tops byte 0).
    unsigned long long Bits(unsigned high, unsigned width) const {
        // Bit 127 gives index 16 - 1 - 15 = 0 and shift 7, the top bit of the first byte. The
        // caller must keep high at most 127 and width at most high + 1, or the unsigned index
        // wraps.
        unsigned long long value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const unsigned bit = high - i;
            const BYTE byte = bytes[kRegisterBytes - 1 - bit / 8];
            value = value << 1 | ((byte >> (bit % 8)) & 1u);
        }
        return value;
    }
};

// Takes the first 16 bytes of a library record. The assertion stops a shorter record from being
// read past its end; a longer one loses its tail.
template <class Record>
Register RegisterOf(const Record& record) {
    static_assert(sizeof(Record) >= kRegisterBytes);
    Register r;
    std::memcpy(r.bytes, &record, kRegisterBytes);
    return r;
}

nlohmann::json CidFields(const Register& cid) {
    // Six characters and a closing zero. Bytes outside printable ASCII become '?', because the
    // JSON library throws when it dumps text that is not valid UTF-8.
    char product[7] = {};
    for (unsigned i = 0; i < 6; ++i) {
        const BYTE c = cid.bytes[3 + i];
        product[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    const unsigned revision = static_cast<unsigned>(cid.Bits(55, 8));
    // The high half is the month and the low half counts years from 1997: 0x34 is month 3 of 2001.
    const unsigned date = static_cast<unsigned>(cid.Bits(15, 8));
    char revisionText[24];
    std::snprintf(revisionText, sizeof revisionText, "%u.%u", revision >> 4, revision & 0xF);
    return {
        {"manufacturerId", cid.Bits(127, 8)}, {"oemId", cid.Bits(119, 16)},       {"productName", product},
        {"revision", revisionText},           {"serialNumber", cid.Bits(47, 32)}, {"month", date >> 4},
        {"year", 1997 + (date & 0xF)}};
}

nlohmann::json CsdFields(const Register& csd) {
    // Size field 999, multiplier field 3 and block length field 9 give 1000 << 5 = 32000 blocks,
    // then 32000 << 9 = 16384000 bytes.
    const unsigned long long blocks = (csd.Bits(73, 12) + 1) << (csd.Bits(49, 3) + 2);
    const unsigned long long capacity = blocks << csd.Bits(83, 4);
    // An erase group counts write blocks; a card without the erase command class has none.
    constexpr unsigned kEraseClass = 1u << 5;
    const bool erases = (csd.Bits(95, 12) & kEraseClass) != 0;
    // Both factors are stored less one: fields 15 and 1 with write block length 9 give (16 * 2) <<
    // 9 = 16384 bytes, reported as 32 sectors.
    const unsigned long long groupBytes = ((csd.Bits(46, 5) + 1) * (csd.Bits(41, 5) + 1)) << csd.Bits(25, 4);
    return {{"specVersion", csd.Bits(125, 4)},
            {"capacityBytes", capacity},
            {"eraseGroupSectors", erases ? groupBytes / 512 : 0},
            {"writeProtected", csd.Bits(13, 1) || csd.Bits(12, 1)}};
}

void PrintCard(const nlohmann::json& j) {
    if (!j["present"].get<bool>()) {
        std::cout << "No memory card in the player\n";
        return;
    }
    const auto& cid = j["cid"];
    const auto& csd = j["csd"];
    char line[160];
    std::printf("Memory card: present\n");
    std::snprintf(line, sizeof line, "  Sectors:       %u (detect), erase group %u sectors\n",
                  j["sectors"].get<unsigned>(), j["eraseGroup"].get<unsigned>());
    std::cout << line;
    std::snprintf(line, sizeof line,
                  "  CID:           manufacturer 0x%02X, OEM 0x%04X, product \"%s\", revision %s, serial "
                  "0x%08X, made %02u/%u\n",
                  cid["manufacturerId"].get<unsigned>(), cid["oemId"].get<unsigned>(),
                  cid["productName"].get<std::string>().c_str(), cid["revision"].get<std::string>().c_str(),
                  cid["serialNumber"].get<unsigned>(), cid["month"].get<unsigned>(),
                  cid["year"].get<unsigned>());
    std::cout << line;
    std::snprintf(line, sizeof line, "  CSD:           %llu bytes, erase group %u sectors%s\n",
                  csd["capacityBytes"].get<unsigned long long>(), csd["eraseGroupSectors"].get<unsigned>(),
                  csd["writeProtected"].get<bool>() ? ", write-protected" : "");
    std::cout << line;
}

// Runs in the machine's desktop process.
int CardInfo(bool json) {
    if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return Verdict(false, kNoCommunicationText, json);
    nlohmann::json j;
    DWORD sectors = 0;
    BYTE status = 0, cardByte = 0, eraseGroup = 0;
    // An empty slot is a valid answer, not a failure: the register reads are skipped and the
    // command still returns 0.
    j["present"] = KvMp3MMCDetectMedia(kCardSlot, &sectors, &status, &cardByte, &eraseGroup) != 0;
    std::string failure;
    if (j["present"].get<bool>()) {
        j["sectors"] = sectors;
        j["eraseGroup"] = eraseGroup;
        j["cardByte"] = cardByte;
        _MMC_CID cid{};
        _MMC_CSD csd{};
        // The second read is tried only after the first succeeds, so status still belongs to the
        // call that failed.
        if (!KvMp3MMCReadCID(kCardSlot, &cid, &status))
            failure = "The card's identification could not be read.";
        else if (!KvMp3MMCReadCSD(kCardSlot, &csd, &status))
            failure = "The card's specific data could not be read.";
        if (failure.empty()) {
            j["cid"] = CidFields(RegisterOf(cid));
            j["csd"] = CsdFields(RegisterOf(csd));
        }
    }
    // Reached with or without a card and after a failed read, so a driver that was opened is
    // closed on each path.
    KvMp3CloseDriver();
    if (!failure.empty()) return Verdict(false, failure, json, {{"cardStatus", status}});
    if (json) {
        j["ok"] = true;
        std::cout << j.dump(2) << "\n";
    } else {
        PrintCard(j);
    }
    return 0;
}

}  // namespace

void AddCardCommands(CLI::App& app, const std::string& machineDir, const bool& json) {
    // Pointers, because the callback runs after parsing has filled in the options. Capturing the
    // reference parameters by copy would freeze their values from before parsing. Both variables
    // must outlive the parse.
    const std::string* dir = &machineDir;
    const bool* asJson = &json;
    auto* card = app.add_subcommand("card", "The memory card in player 0's slot (with -m DIR)");
    card->require_subcommand(1);
    auto* info = card->add_subcommand(
        "info", "Print whether a card is in the slot, its identification and its capacity and erase group");
    info->callback(
        [=] { RunOnMachine(*dir, *asJson, [&](machine::Machine&) { return CardInfo(*asJson); }); });
}

}  // namespace cli
