/*
 * Opens player 0 through the device access library, asks it for its status, chip id and versions,
 * and prints the answers. Probe collects everything in one JSON object and closes the driver
 * before it prints; the text form reads its values back from that object, so both forms agree. A
 * player in recovery mode is asked only for its status and for the chip id by I/O control.
 */
#include "PlayerCommands.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "CommandPackets.h"
#include "CommandSupport.h"
#include "InstallParams.h"
#include "KvMp3.h"
#include "Machine.h"

namespace cli {

namespace {

const char* DeviceStatusName(DEVICE_STATUS s) {
    switch (s) {
        case DEVICE_STATUS_UNAVAILABLE:
            return "unavailable";
        case DEVICE_STATUS_NORMAL:
            return "normal";
        case DEVICE_STATUS_RECOVERY:
            return "recovery mode";
        case DEVICE_STATUS_NO_ANSWER:
            return "no answer";
    }
    return "unknown";
}

// The device-information command over the raw channel: one value per class, or nothing.
bool ReadProtocolVersions(DWORD out[3]) {
    // The reply belongs to the command just written, so the write must come before the read. When
    // either fails, "out" is left unset and the caller must not use it.
    kvmp3::CommandPacket packet = kvmp3::DevicePacket(kvmp3::CMD_DEVICE_INFO);
    std::array<BYTE, kvmp3::kDeviceInfoReplyLength> reply{};
    if (!KvMp3DDWrite(packet.bytes.data(), static_cast<DWORD>(packet.length))) return false;
    if (!KvMp3DDRead(reply.data(), static_cast<DWORD>(reply.size()))) return false;
    std::span<const uint8_t, kvmp3::kDeviceInfoReplyLength> view(reply);
    const uint32_t types[3] = {kvmp3::kDeviceInfoDeviceVersion, kvmp3::kDeviceInfoFlashVersion,
                               kvmp3::kDeviceInfoCardVersion};
    for (int i = 0; i < 3; ++i) {
        auto v = kvmp3::DeviceInfoValue(view, types[i]);
        // A class that the reply doesn't list gives 0, which looks the same as a reported 0.
        out[i] = v ? *v : 0;
    }
    return true;
}

}  // namespace

int Probe(machine::Machine& m, bool json) {
    return m.Call([&]() -> int {
        nlohmann::json j;
        bool recovery = false;
        // Normal mode is tried first, and recovery mode only when that fails. If neither opens,
        // the function returns without closing, as no driver is open.
        if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
            if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_RECOVERY)) {
                return Verdict(false, kNoCommunicationText, json);
            }
            recovery = true;
        }
        DEVICE_STATUS status = KvMp3GetDeviceStatus();
        j["deviceStatus"] = DeviceStatusName(status);
        j["chipIdByIoControl"] = KvMp3GetChipId(0);
        // In recovery mode the calls below are left out, and so are their fields; the text output
        // must test "recovery" before it reads them.
        if (!recovery) {
            j["chipIdByCommand"] = KvMp3GetChipId(1);
            DWORD version = 0;
            if (KvMp3GetDeviceVersion(&version)) j["deviceVersion"] = version;
            // The codes start at 36, and 36 is also what is reported when "failed" comes back
            // non-zero, whatever the call has written to the array.
            DWORD codes[2] = {36, 36}, failed = 0;
            KvMp3GetFlashSizes(codes, &failed);
            j["flashSizeCode"] = failed ? 36u : codes[0];
            DWORD versions[3];
            if (ReadProtocolVersions(versions)) {
                j["protocolVersions"] = {
                    {"device", versions[0]}, {"flash", versions[1]}, {"card", versions[2]}};
            }
        }
        KvMp3CloseDriver();
        if (json) {
            std::cout << j.dump(2) << "\n";
            return 0;
        }
        char line[128];
        std::cout << "Player 0\n  Device status:    " << j["deviceStatus"].get<std::string>() << "\n";
        std::snprintf(line, sizeof line, "  Chip id:          %u (I/O control)",
                      j["chipIdByIoControl"].get<unsigned>());
        std::cout << line;
        if (!recovery) std::cout << ", " << j["chipIdByCommand"].get<unsigned>() << " (command)";
        std::cout << "\n";
        if (!recovery) {
            // The field is missing when the version query failed; the line is then left out rather
            // than printed as 0.
            if (j.contains("deviceVersion")) {
                std::snprintf(line, sizeof line, "  Device version:   0x%04X\n",
                              j["deviceVersion"].get<unsigned>());
                std::cout << line;
            }
            std::cout << "  Flash size code:  " << j["flashSizeCode"].get<unsigned>() << "\n";
            if (j.contains("protocolVersions")) {
                auto& v = j["protocolVersions"];
                std::snprintf(line, sizeof line, "  Protocol versions: device 0x%X, flash 0x%X, card 0x%X\n",
                              v["device"].get<unsigned>(), v["flash"].get<unsigned>(),
                              v["card"].get<unsigned>());
                std::cout << line;
            }
        }
        return 0;
    });
}

}  // namespace cli
