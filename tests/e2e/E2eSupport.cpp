/*
 * Formats player 0 inside a booted machine and records how far it got. Recovery comes first, then
 * a short session reads the size code and file information, and a second one scans, formats and
 * erases. Each session closes the driver before the next opens it, and an early return leaves the
 * outcome as filled so far.
 */
#include "E2eSupport.h"

#include "InstallParams.h"
#include "KvMp3.h"
#include "CommandSupport.h"

namespace e2e {

FormatOutcome RunFormatter(machine::Machine& m, bool quick, const std::function<void()>& beforeWorker) {
    return m.Call([&] {
        FormatOutcome out;
        // The command line's unattended recovery window, quiet as for --json.
        out.recoveryOk = cli::RecoverIfNeeded(/*json=*/true);
        if (!out.recoveryOk) return out;

        DWORD codes[2] = {36, 36}, failed = 0, version = 0;
        if (!KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return out;
        KvMp3GetFlashSizes(codes, &failed);
        KvMp3GetDeviceVersion(&version);
        KvMp3CloseDriver();
        // 36 stands for an unknown size; the check below ends the run for codes above 35.
        out.sizeCode = failed ? 36 : codes[0];
        auto files = std::make_unique<_BinaryFilesInformation>();
        if (KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
            ReadBinaryFilesInformation(KvMp3GetChipId(1), files.get());
            KvMp3CloseDriver();
        }
        if (out.sizeCode > 35) return out;

        if (beforeWorker) beforeWorker();
        if (!KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) return out;
        out.opened = true;
        DWORD lowBattery = 0;
        if (KvMp3GetPowerStatus(&lowBattery) != ACCESS_DEVICE_OK || lowBattery) {
            out.lowBattery = lowBattery;
            out.failedStep = "power";
            KvMp3CloseDriver();
            return out;
        }
        auto step = [&](const char* name, PROGRAM_MEDIA_STATUS s) {
            out.status = s;
            if (s != PROGRAM_MEDIA_OK) out.failedStep = name;
            return s == PROGRAM_MEDIA_OK;
        };
        // The chain stops at the first failure, so status and failedStep describe that step. A
        // quick run skips the erase. The memory is freed either way.
        step("scan", KvMp3BuildBlockStatus(codes, 0, 1, files.get(), nullptr)) &&
            step("quick format", KvMp3QuickFormatGolx(codes, 0, 1, files.get(), nullptr)) &&
            (quick || step("data-area erase", KvMp3FatEraseDataArea(codes, 0, nullptr)));
        KvMp3FreeMemoryDevice(0);
        KvMp3CloseDriver();
        return out;
    });
}

}  // namespace e2e
