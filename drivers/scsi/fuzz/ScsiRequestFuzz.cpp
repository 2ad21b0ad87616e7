/*
 * Turns fuzz bytes into SRBs, sends them one at a time to either disk of a rig, and checks each
 * completion before adding it to a text log. A broken check aborts the process, while the log lets
 * the seed tests compare exact answers. The rig outlives each run, so what one request leaves
 * behind, such as written sectors or kept sense, can show in later answers.
 */
#include "ScsiRequestFuzz.h"

#include <cstdio>
#include <cstdlib>

#include "FuzzWorld.h"
#include "ScsiTestSupport.h"

namespace srbfuzz {

namespace {

using scsitest::Rig;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "srb fuzz: %s\n", what);
    std::abort();
}

// The order is part of the seed format: adding or moving an entry changes what existing bytes
// select. EXECUTE_SCSI fills four of the 14 places so that CDBs get more turns; byte 18 picks
// entry 4, ABORT_COMMAND.
constexpr UCHAR kFunctions[] = {
    SRB_FUNCTION_EXECUTE_SCSI,  SRB_FUNCTION_EXECUTE_SCSI,  SRB_FUNCTION_EXECUTE_SCSI,
    SRB_FUNCTION_EXECUTE_SCSI,  SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS,
    SRB_FUNCTION_RESET_DEVICE,  SRB_FUNCTION_TERMINATE_IO,  SRB_FUNCTION_FLUSH,
    SRB_FUNCTION_SHUTDOWN,      SRB_FUNCTION_IO_CONTROL,    SRB_FUNCTION_RELEASE_RECOVERY,
    SRB_FUNCTION_RECEIVE_EVENT, SRB_FUNCTION_FLUSH_QUEUE,
};
constexpr UCHAR kDirections[] = {0, SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_OUT, SRB_FLAGS_UNSPECIFIED_DIRECTION};

// The card's 16 MB in the slot, and the argument string that gives the miniport its second target.
scsitest::PlayerSetup CardPlayer() {
    scsitest::PlayerSetup setup;
    setup.extra = {{"card", {{"present", true}, {"sectors", 32768}}}};
    return setup;
}

}  // namespace

SrbWorld::SrbWorld() : rig_(std::make_unique<Rig>(CardPlayer())) {
    rig_->SetArgumentString("2");
    for (const auto& d : rig_->Disks()) (void)rig_->Ready(d.pdo);
}

// Defined here because the header only forward-declares Rig, and unique_ptr needs the complete
// type to delete it.
SrbWorld::~SrbWorld() = default;

bool SrbWorld::Ready() { return rig_->Disks().size() == 2; }

std::string SrbWorld::Run(std::span<const uint8_t> input) {
    std::string log;
    const auto disks = rig_->Disks();
    Require(disks.size() == 2, "a target went away");
    // Fewer than six bytes left over are ignored, so empty input gives an empty log.
    while (input.size() >= 6) {
        const UCHAR function = kFunctions[input[0] % std::size(kFunctions)];
        PDEVICE_OBJECT disk = disks[input[1] & 1].pdo;
        const UCHAR flags = kDirections[(input[1] >> 4) & 3];
        const size_t cdbLength = input[2] % 17;
        // Bytes 00 02 with bit 6 set give 0x200 + 0x10000 = 66048; the largest length is 131071.
        const ULONG length = ULONG(input[3] | input[4] << 8) + ((input[1] & 0x40) ? 0x10000u : 0u);
        const UCHAR senseLength = input[5];
        input = input.subspan(6);
        // A CDB cut off by the end of the input keeps its full length, with zeros for the absent
        // bytes.
        std::vector<UCHAR> cdb(cdbLength, 0);
        const size_t given = std::min(cdbLength, input.size());
        std::copy_n(input.begin(), given, cdb.begin());
        input = input.subspan(given);
        const auto data =
            flags & SRB_FLAGS_DATA_OUT ? scsitest::Pattern(length, length) : std::vector<UCHAR>(length, 0);
        const auto o = rig_->Srb(disk, cdb, length, flags, data, senseLength, function);

        // Drops the flag bits, so 0x84 compares as 4; the log keeps the raw value.
        const UCHAR status = SRB_STATUS(o.srbStatus);
        const UCHAR opcode = cdb.empty() ? 0 : cdb[0];
        Require(status != SRB_STATUS_PENDING, "an SRB completed as pending");
        Require(o.transferred <= length, "more transferred than the buffer holds");
        const bool senseBack = (o.srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0;
        if (senseBack) {
            // Fourteen bytes reach through the additional sense code and its qualifier, at offsets
            // 12 and 13.
            Require(senseLength >= 14, "sense claimed in a buffer too short for it");
            // The mask ignores the valid bit and the current/deferred bit, so 70, 71, F0 and F1
            // all pass.
            Require((o.sense[0] & 0x7E) == 0x70, "sense of an unknown format");
        }
        // The block count sits in CDB bytes 7 and 8, so shorter CDBs are left out.
        if (status == SRB_STATUS_SUCCESS && function == SRB_FUNCTION_EXECUTE_SCSI && cdb.size() >= 10) {
            const ULONG count = ScsiReadBe16(&cdb[7]);
            if (opcode == SCSIOP_READ || opcode == SCSIOP_WRITE)
                Require(o.transferred == count * 512u, "a read or write moved other than its count");
            if (opcode == SCSIOP_READ_CAPACITY)
                Require(o.transferred == 8, "a capacity of other than 8 bytes");
        }
        if (status == SRB_STATUS_SUCCESS && function == SRB_FUNCTION_EXECUTE_SCSI && cdb.size() >= 6 &&
            (opcode == SCSIOP_INQUIRY || opcode == SCSIOP_MODE_SENSE || opcode == SCSIOP_REQUEST_SENSE)) {
            // REQUEST SENSE may return up to 18 bytes even when CDB byte 4 asks for fewer.
            Require(o.transferred <= std::max<ULONG>(cdb[4], opcode == SCSIOP_REQUEST_SENSE ? 18 : 0),
                    "a reply longer than its allocation length");
        }
        char entry[96];
        int n = std::snprintf(entry, sizeof entry, "%s%X/%X:%X/%X/%lu", log.empty() ? "" : " ", function,
                              opcode, o.srbStatus, o.scsiStatus, static_cast<unsigned long>(o.transferred));
        if (senseBack) n += std::snprintf(entry + n, sizeof entry - n, "/%X/%X", o.Key(), o.Asc());
        // What the replies that describe the medium or the sense say.
        if (status == SRB_STATUS_SUCCESS && function == SRB_FUNCTION_EXECUTE_SCSI) {
            const UCHAR* d = o.data.data();
            // The reply holds the last block's address, so 32767 is logged as 32768 sectors.
            if (opcode == SCSIOP_READ_CAPACITY && o.transferred == 8)
                std::snprintf(entry + n, sizeof entry - n, "=%lu",
                              static_cast<unsigned long>(ScsiReadBe32(d) + 1));
            // The block count is the 24-bit field after the four-byte header and the density code:
            // 00 80 00 gives 32768.
            if (opcode == SCSIOP_MODE_SENSE && o.transferred >= 8)
                std::snprintf(entry + n, sizeof entry - n, "=%u", d[5] << 16 | d[6] << 8 | d[7]);
            if (opcode == SCSIOP_REQUEST_SENSE && o.transferred >= 14)
                std::snprintf(entry + n, sizeof entry - n, "=%X/%X", d[2] & 0x0F, d[12]);
        }
        log += entry;
    }
    return log;
}

}  // namespace srbfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Booted once, for every input.
    auto& world = fuzzsupport::BootedWorld<srbfuzz::SrbWorld>(
        [](srbfuzz::SrbWorld& w) { srbfuzz::Require(w.Ready(), "the two targets do not appear"); });
    (void)world.Run({data, size});
    return 0;
}
#endif
