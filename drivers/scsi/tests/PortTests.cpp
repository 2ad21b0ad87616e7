// The SCSI port with kvscsi on booted machines: the adapter's start with the DCC download, the disk device
// and its ids on both families, the storage and pass-through controls, and two players side by side.
#include <fstream>

#include "KvScsi.h"
#include "KvUsbDrivers.h"
#include "ScsiTestSupport.h"

namespace {

using namespace scsitest;

// Boots machines through Rig with a PlayerSetup that fixes chip, system and install folder, then
// checks what the port driver did from the bus trace, the disk objects, the logs and the players'
// flash. Record and DccFile build firmware text whose framed size is known beforehand, so the
// lengths LongWrites finds in the trace tell which file went out and in what pieces. Control
// carries I/O control requests to a disk and waits for their end. The setup has to be complete
// before the Rig is built, and a disk is brought to Ready before sectors are read or written.
const fs::path kInstallFolder = fs::path("c") / "Program Files" / "Vantrel" / "VRZ-OLA 440";

std::string Hex(uint8_t b) {
    // Two digits and the terminating zero; the fixed width keeps the character offsets inside a
    // record predictable.
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b);
    return t;
}

// Builds one S-record line. The count byte covers the body and the checksum, hence size + 1, and
// the checksum is the complement of the low byte of count plus body. Body 00 01 48 44 52 gives
// count 06, sum E5 and checksum 1A, so the line reads S00600014844521A. The count is a single
// byte, so a body can hold at most 254 bytes.
std::string Record(char type, const std::vector<uint8_t>& body) {
    unsigned sum = static_cast<unsigned>(body.size() + 1);
    std::string line = std::string("S") + type + Hex(static_cast<uint8_t>(body.size() + 1));
    for (uint8_t b : body) {
        line += Hex(b);
        sum += b;
    }
    return line + Hex(static_cast<uint8_t>(~sum)) + "\r\n";
}

// A DCC file whose framed image is 9 + 6 + the record bytes: `records` S1 records of `words` words each.
std::string DccFile(int records, int words, int lastWords) {
    std::string text = Record('0', {0x00, 0x01, 0x48, 0x44, 0x52});
    for (int r = 0; r < records; ++r) {
        // The last record has its own length so that the total can be set to a size that equal
        // records would not reach. With one record, only lastWords counts.
        const int n = r == records - 1 ? lastWords : words;
        // The address is the record's index, high byte first: record 154 starts with 00 9A.
        std::vector<uint8_t> body = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
        // Three bytes per word. 84 words make 252 bytes, and with two address bytes and the
        // checksum the count is 255, the most its byte can state, so 84 is the upper limit for
        // words.
        for (int i = 0; i < 3 * n; ++i) body.push_back(static_cast<uint8_t>(r + i));
        text += Record('1', body);
    }
    return text + Record('9', {0x00, 0x00});
}

// Bulk OUT transfers longer than a packet: the download's pieces.
std::vector<uint32_t> LongWrites(machine::Machine& m) {
    std::vector<uint32_t> r;
    for (const auto& t : m.Bus().Trace()) {
        // Transfers of 64 bytes or less are left out, so a test file must frame to more than 64
        // bytes for its download to show up here.
        if (t.kind == usb::TransactionKind::Bulk && t.direction == usb::Direction::Out && t.length > 64)
            r.push_back(t.length);
    }
    return r;
}

TEST(PortTest, DownloadsTheDccAndServesThePlayerAtTheNextStart) {
    PlayerSetup setup;
    // 154 records of 84 words and one of 82: 154 x 258 + 252 + 6 = 39990 bytes, framed 39999.
    setup.beforeBoot = [](const fs::path& folder) {
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // when the hook returns. Binary mode keeps the CR LF line ends as written.
        std::ofstream(folder / kInstallFolder / "dcc.s", std::ios::binary) << DccFile(155, 84, 82);
    };
    Rig rig(setup);
    const auto pieces = LongWrites(rig.M());
    // An assertion that stops the test, because the next lines index the first three pieces.
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], 16896u);
    EXPECT_EQ(pieces[1], 16896u);
    // The remainder of the framed image: 39999 - 2 x 16896 = 6207.
    EXPECT_EQ(pieces[2], 6207u);
    EXPECT_EQ(rig.M().Player(0)->Running(), player::Firmware::Dcc);
    ASSERT_EQ(rig.Disks().size(), 1u);
    bool failedFirst = false;
    // The flag is set by one thing only, a debug line that contains " Loading DCC".
    for (const auto& line : rig.M().DebugLog()) failedFirst |= line.find(" Loading DCC") != std::string::npos;
    EXPECT_TRUE(failedFirst);
}

TEST(PortTest, ABrokenDccFileDownloadsNothing) {
    PlayerSetup setup;
    setup.beforeBoot = [](const fs::path& folder) {
        std::string text = DccFile(3, 10, 10);
        // After "S1" come two count digits and four address digits, so the data starts at offset 8
        // and offset 10 is the first digit of the second data byte. In the first record that byte
        // is 01; flipping the low bit of '0' gives '1' and the byte becomes 11. It is still a hex
        // digit, so only the checksum is wrong.
        text[text.find("S1") + 10] ^= 1;  // a data digit: the checksum no longer holds
        std::ofstream(folder / kInstallFolder / "dcc.s", std::ios::binary) << text;
    };
    Rig rig(setup);
    // Intact, this file would frame to 9 + 3 x 36 + 6 = 123 bytes, long enough for LongWrites to
    // list, so an empty list really means no download.
    EXPECT_TRUE(LongWrites(rig.M()).empty());
    EXPECT_EQ(rig.M().Player(0)->Running(), player::Firmware::DccLoader);
    EXPECT_TRUE(rig.Disks().empty());
    EXPECT_FALSE(rig.K().ErrorLog().empty());
}

// Which DCC file the adapter's start loads: the chip's default, or the chip's recovery file when its subkey
// names one. A name from the registry that reaches out of the install folder is not followed.
TEST(PortTest, TheChipAndItsSubkeyChooseTheDccFile) {
    // Framed sizes: 9 header + 6 record header + 3 x words + 6 terminator.
    const std::string forChip3400 = DccFile(1, 30, 30);  // 111 bytes
    // The three sizes differ, and each fits in one piece of up to 16896 bytes, so the first
    // piece's length alone identifies the file that was loaded.
    const std::string forChip3410 = DccFile(1, 40, 40);  // 141
    const std::string named = DccFile(1, 50, 50);        // 171
    struct Case {
        const char* name;
        uint32_t chip;
        const char* fileName;  // File5_Name in the chip's subkey, or none
        uint32_t piece;
    } cases[] = {
        {"3400 default", 3400, nullptr, 111},
        {"3410 default", 3410, nullptr, 141},
        {"3410 recovery file", 3410, "alt.s", 171},
        {"a name leaving the folder", 3410, "..\\VRZ-OLA 440\\alt.s", 141},
        {"a name with a drive", 3410, "c:alt.s", 141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerSetup setup;
        setup.chip = c.chip;
        setup.beforeBoot = [&](const fs::path& folder) {
            // All three files are present in every case, so the choice cannot come from a file
            // being absent.
            std::ofstream(folder / kInstallFolder / "dcc.s", std::ios::binary) << forChip3400;
            std::ofstream(folder / kInstallFolder / "dcc_3410.s", std::ios::binary) << forChip3410;
            std::ofstream(folder / kInstallFolder / "alt.s", std::ios::binary) << named;
        };
        Rig rig(setup);
        // The registry can only be set once the machine exists, and by then the adapter has
        // started once with the default file. The player is pulled out and plugged in again so
        // that a new start reads the values.
        if (c.fileName) {
            const std::string key =
                std::string("SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params\\") +
                (c.chip == 3410 ? "3410" : "3400");
            auto& registry = rig.M().System().Registry();
            // The number 5 selects the value File5_Name; the two have to agree.
            registry.SetDword(win32::RegistryRoot::LocalMachine, key, "RecoveryFileNumber", 5);
            registry.SetString(win32::RegistryRoot::LocalMachine, key, "File5_Name", c.fileName);
            rig.M().UnplugPlayer(0);
            // Drops the first start's download from the trace. Without this, pieces[0] would be
            // the default file's length even when the recovery file was loaded afterwards.
            rig.M().Bus().ClearTrace();
            std::string error;
            ASSERT_TRUE(rig.M().PlugPlayer(0, &error)) << error;
            rig.M().Settle(sim::Seconds(3));
        }
        const auto pieces = LongWrites(rig.M());
        ASSERT_FALSE(pieces.empty());
        // The name with ".." leads back to the same alt.s in the install folder, so following it
        // would give 171 rather than 141.
        EXPECT_EQ(pieces[0], c.piece);
    }
}

TEST(PortTest, DiskIdsAsTheDriveFindersReadThem) {
    {
        // The inner scope ends this machine before the XP one is built.
        Rig rig;
        auto disks = rig.Disks();
        ASSERT_EQ(disks.size(), 1u);
        // The id joins the 8-byte vendor and 16-byte product strings of the INQUIRY reply without
        // a separator; the description below puts a space between them.
        EXPECT_EQ(disks[0].deviceId, "SCSI\\VRZ-OLA_VRZ-OLA_440U0_D0");
        ASSERT_FALSE(disks[0].hardwareIds.empty());
        EXPECT_EQ(disks[0].hardwareIds[0], "VRZ-OLA_VRZ-OLA_440U0_D0");
        EXPECT_EQ(disks[0].description, "VRZ-OLA_ VRZ-OLA_440U0_D0");
        // rfind with position 0 tests for a prefix: the result is 0 only if the path begins with
        // the text. The instance part after the last backslash is left open.
        EXPECT_EQ(rig.K().EnumKeyPath(disks[0].pdo).rfind("Enum\\SCSI\\VRZ-OLA_VRZ-OLA_440U0_D0\\", 0), 0u);
        EXPECT_NE(std::find(disks[0].compatibleIds.begin(), disks[0].compatibleIds.end(), "GenDisk"),
                  disks[0].compatibleIds.end());
    }
    PlayerSetup xp;
    xp.os = win32::OsFlavour::WinXP;
    Rig rig(xp);
    auto disks = rig.Disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(
        rig.K()
            .EnumKeyPath(disks[0].pdo)
            .rfind("SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_VRZ-OLA__&Prod_VRZ-OLA_440U0_D0&Rev_\\",
                   0),
        0u);
    // On XP GenDisk is looked for among the hardware ids, on Windows 98 among the compatible ids.
    EXPECT_NE(std::find(disks[0].hardwareIds.begin(), disks[0].hardwareIds.end(), "GenDisk"),
              disks[0].hardwareIds.end());
    EXPECT_TRUE(rig.Ready(disks[0].pdo));
}

// DeviceIoControl-style request to the disk, as a class driver forwards it.
NTSTATUS Control(Rig& rig, PDEVICE_OBJECT disk, ULONG code, std::vector<UCHAR>& buffer, ULONG in, ULONG out,
                 ULONG_PTR* information = nullptr) {
    // Starts as pending so that a request which never ran is not taken for a success.
    NTSTATUS status = STATUS_PENDING;
    rig.M().Call([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Input and output share one buffer, so it must be as large as the greater of in and out,
        // and the reply overwrites the request. The I/O manager frees this IRP on completion; it
        // must not be freed here.
        PIRP irp = IoBuildDeviceIoControlRequest(code, disk, buffer.data(), in, buffer.data(), out, FALSE,
                                                 &event, &iosb);
        // The event and the status block live on this stack frame, so the wait has no time-out:
        // returning earlier would let the completion write into a dead frame.
        if (IoCallDriver(disk, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // Taken from the status block, since IoCallDriver may have returned only STATUS_PENDING.
        status = iosb.Status;
        if (information) *information = iosb.Information;
    });
    return status;
}

TEST(PortTest, PassThroughChecksItsBuffers) {
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_NE(disk, nullptr);
    // Layout of the buffer: the record, 18 bytes of sense, then the data.
    const ULONG offset = sizeof(SCSI_PASS_THROUGH) + 18;
    auto request = [&](ULONG bufferLength, USHORT recordLength, ULONG_PTR* information) {
        // The vector is never smaller than the record, because the whole record is copied in
        // below. A shorter bufferLength only changes the length the driver is told.
        std::vector<UCHAR> buffer(std::max<ULONG>(bufferLength, sizeof(SCSI_PASS_THROUGH)), 0);
        SCSI_PASS_THROUGH spt{};
        spt.Length = recordLength;
        spt.CdbLength = 6;
        spt.DataIn = SCSI_IOCTL_DATA_IN;
        spt.DataTransferLength = 36;
        spt.TimeOutValue = 2;
        spt.DataBufferOffset = offset;
        spt.SenseInfoOffset = sizeof(SCSI_PASS_THROUGH);
        spt.SenseInfoLength = 18;
        spt.Cdb[0] = SCSIOP_INQUIRY;
        spt.Cdb[4] = 36;
        std::memcpy(buffer.data(), &spt, sizeof spt);
        NTSTATUS status =
            Control(rig, disk, IOCTL_SCSI_PASS_THROUGH, buffer, bufferLength, bufferLength, information);
        return std::make_pair(status, buffer);
    };
    ULONG_PTR information = 0;
    auto [ok, buffer] = request(offset + 36, sizeof(SCSI_PASS_THROUGH), &information);
    ASSERT_EQ(ok, STATUS_SUCCESS);
    // The length returned covers record, sense area and the 36 data bytes.
    EXPECT_EQ(information, offset + 36);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[offset + 16]), 16), "VRZ-OLA_440U0_D0");
    EXPECT_EQ(request(offset + 35, sizeof(SCSI_PASS_THROUGH), &information).first, STATUS_INVALID_PARAMETER)
        << "a data buffer too short for the transfer";
    EXPECT_EQ(request(sizeof(SCSI_PASS_THROUGH) - 1, sizeof(SCSI_PASS_THROUGH), &information).first,
              STATUS_INVALID_PARAMETER);
    // 44 has to differ from sizeof(SCSI_PASS_THROUGH) for this to be refused, which holds in a
    // build with 64-bit pointers.
    EXPECT_EQ(request(offset + 36, 44, &information).first, STATUS_INVALID_PARAMETER) << "a 32-bit record";

    // The direct form names the caller's buffer.
    std::vector<UCHAR> data(36, 0);
    std::vector<UCHAR> direct(sizeof(SCSI_PASS_THROUGH_DIRECT) + 18, 0);
    SCSI_PASS_THROUGH_DIRECT sptd{};
    sptd.Length = sizeof sptd;
    sptd.CdbLength = 6;
    sptd.DataIn = SCSI_IOCTL_DATA_IN;
    sptd.DataTransferLength = 36;
    sptd.TimeOutValue = 2;
    // The data goes through this pointer and not into the control buffer, so the vector has to
    // live until the request ends; Control waits for that.
    sptd.DataBuffer = data.data();
    sptd.Cdb[0] = SCSIOP_INQUIRY;
    sptd.Cdb[4] = 36;
    std::memcpy(direct.data(), &sptd, sizeof sptd);
    ASSERT_EQ(Control(rig, disk, IOCTL_SCSI_PASS_THROUGH_DIRECT, direct, ULONG(direct.size()),
                      ULONG(direct.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[8]), 8), "VRZ-OLA_");
}

TEST(PortTest, AdapterDescriptorAndAddress) {
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_NE(disk, nullptr);
    std::vector<UCHAR> buffer(64, 0);
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    std::memcpy(buffer.data(), &query, sizeof query);
    ULONG_PTR information = 0;
    ASSERT_EQ(Control(rig, disk, IOCTL_STORAGE_QUERY_PROPERTY, buffer, sizeof query, 64, &information),
              STATUS_SUCCESS);
    STORAGE_ADAPTER_DESCRIPTOR adapter;
    std::memcpy(&adapter, buffer.data(), sizeof adapter);
    // 0x10000 bytes are 128 sectors of 512.
    EXPECT_EQ(adapter.MaximumTransferLength, 0x10000u);
    // Filled with EE so that the zeros expected at offsets 6 and 7 must have been written by the
    // driver.
    std::vector<UCHAR> address(sizeof(SCSI_ADDRESS), 0xEE);
    ASSERT_EQ(Control(rig, disk, IOCTL_SCSI_GET_ADDRESS, address, 0, sizeof(SCSI_ADDRESS)), STATUS_SUCCESS);
    EXPECT_EQ(address[6], 0) << "target";
    EXPECT_EQ(address[7], 0) << "lun";
}

TEST(PortTest, TwoPlayersClaimTheirOwnUnits) {
    Rig rig(PlayerSetup{}, 2);
    auto disks = rig.Disks();
    ASSERT_EQ(disks.size(), 2u);
    for (const auto& d : disks) ASSERT_TRUE(rig.Ready(d.pdo));
    // The disks are keyed by the product name they report, so the test does not depend on their
    // order in the list. Two disks with the same name would leave one entry and fail the size
    // check.
    std::map<std::string, PDEVICE_OBJECT> byProduct;
    for (const auto& d : disks) {
        auto q = rig.Srb(d.pdo, {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36);
        byProduct[std::string(reinterpret_cast<char*>(&q.data[16]), 16)] = d.pdo;
    }
    ASSERT_EQ(byProduct.size(), 2u);
    ASSERT_TRUE(byProduct.count("VRZ-OLA_440U0_D0") && byProduct.count("VRZ-OLA_440U1_D0"));
    // Each disk writes into its own player's flash.
    const auto a = Pattern(32 * 512, 7), b = Pattern(32 * 512, 8);
    // Sectors 32 to 63 are one whole logical block of 16 KB, so page 0 of the flash block that
    // receives it holds the first 512 bytes of the pattern.
    ASSERT_EQ(rig.Write(byProduct["VRZ-OLA_440U0_D0"], 32, a).srbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(rig.Write(byProduct["VRZ-OLA_440U1_D0"], 32, b).srbStatus, SRB_STATUS_SUCCESS);
    // Reads page 0 of each physical block until one has FF 10 02 at bytes 517 to 519, behind the
    // 512 data bytes, and returns its data. If no block matches the result is empty and the
    // comparison fails.
    auto pageOf = [](player::NandFlash& flash) {
        std::vector<uint8_t> found;
        for (uint32_t block = 0; block < flash.Geometry().physicalBlocks && found.empty(); ++block) {
            std::array<uint8_t, 528> page{};
            (void)flash.ReadPage(flash.RowOf(block, 0), 0, page);
            if (page[517] == 0xFF && page[518] == 0x10 && page[519] == 0x02)
                found.assign(page.begin(), page.begin() + 512);
        }
        return found;
    };
    EXPECT_TRUE(pageOf(rig.M().Player(0)->Flash()) == std::vector<uint8_t>(a.begin(), a.begin() + 512));
    EXPECT_TRUE(pageOf(rig.M().Player(1)->Flash()) == std::vector<uint8_t>(b.begin(), b.begin() + 512));
    // Pulling one out leaves the other working.
    rig.M().UnplugPlayer(1);
    EXPECT_EQ(rig.Disks().size(), 1u);
    // The remaining disk must return pattern a; pattern b would mean that the wrong player's disk
    // had gone.
    EXPECT_EQ(rig.Read(rig.Disk(), 32, 32).data, a);
}

// Players that arrive in the other order still each get the unit of their own adapter.
TEST(PortTest, TwoPlayersArrivingOutOfOrderClaimTheirOwnUnits) {
    Rig rig(PlayerSetup{}, 2);
    // Both are taken out after the boot so that the order of arrival is set here: player 1 first,
    // then player 0.
    rig.M().UnplugPlayer(0);
    rig.M().UnplugPlayer(1);
    std::string error;
    ASSERT_TRUE(rig.M().PlugPlayer(1, &error)) << error;
    ASSERT_TRUE(rig.M().PlugPlayer(0, &error)) << error;
    rig.M().Settle(sim::Seconds(3));
    ASSERT_EQ(rig.Disks().size(), 2u);
    std::vector<PDEVICE_OBJECT> disks;
    for (const char* product : {"VRZ-OLA_440U0_D0", "VRZ-OLA_440U1_D0"}) {
        disks.push_back(rig.DiskNamed(product));
        ASSERT_TRUE(disks.back() && rig.Ready(disks.back())) << product;
    }
    ASSERT_NE(disks[0], disks[1]);
    // Units go by arrival; each disk's writes land on the flash of one player, the two disks' on different
    // players.
    std::vector<size_t> owner;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Program counters taken before and after the write show which flash it reached. Exactly
        // one may grow, which the ASSERT_NE on the two flags demands.
        const auto before0 = rig.M().Player(0)->Flash().TotalCounters().programs;
        const auto before1 = rig.M().Player(1)->Flash().TotalCounters().programs;
        ASSERT_EQ(rig.Write(disks[i], 64, Pattern(32 * 512, 40 + i)).srbStatus, SRB_STATUS_SUCCESS);
        const bool grew0 = rig.M().Player(0)->Flash().TotalCounters().programs > before0;
        const bool grew1 = rig.M().Player(1)->Flash().TotalCounters().programs > before1;
        ASSERT_NE(grew0, grew1);
        owner.push_back(grew0 ? 0 : 1);
    }
    ASSERT_NE(owner[0], owner[1]);
    EXPECT_EQ(owner[0], 1u) << "the player that arrived first has unit 0";
    // Pulling out unit 0's player leaves unit 1's disk working with its data.
    rig.M().UnplugPlayer(owner[0]);
    // Looked up again by name after the removal, so that the unit number is shown to stay with its
    // disk.
    PDEVICE_OBJECT left = rig.DiskNamed("VRZ-OLA_440U1_D0");
    ASSERT_TRUE(left);
    EXPECT_EQ(rig.DiskNamed("VRZ-OLA_440U0_D0"), nullptr);
    // Seed 41 is 40 + i for i = 1, the pattern written to unit 1.
    EXPECT_EQ(rig.Read(left, 64, 32).data, Pattern(32 * 512, 41));
}

// On Windows 98 and ME the adapter's start writes 9 into the system's record of the adapter device, at
// the offset of that version, and says so; on NT nothing is written.
TEST(PortTest, TheStandbyWorkaroundWritesItsByteOn98AndMeOnly) {
    struct Case {
        win32::OsFlavour os;
        int offset;  // -1: none
        const char* line;
    };
    for (const Case& c : {Case{win32::OsFlavour::Win98, 176, " Standby workaround (Win98 version) enabled"},
                          Case{win32::OsFlavour::WinMe, 172, " Standby workaround (WinMe version) enabled"},
                          Case{win32::OsFlavour::WinXP, -1, nullptr}}) {
        SCOPED_TRACE(static_cast<int>(c.os));
        PlayerSetup setup;
        setup.os = c.os;
        Rig rig(setup);
        PDEVICE_OBJECT adapter = nullptr;
        for (const auto& d : rig.K().Devices())
            if (d.present && d.deviceId == drivers::usb::kAdapterDeviceId) adapter = d.pdo;
        ASSERT_TRUE(adapter);
        const auto record = rig.K().SystemDeviceRecord(adapter);
        // Both offsets are checked in each case: on Windows 98 byte 176 must be 9 and byte 172
        // still 0, on ME the other way round.
        for (int at : {172, 176}) {
            if (at < static_cast<int>(record.size())) {
                EXPECT_EQ(record[at], at == c.offset ? 9 : 0) << at;
            }
        }
        // The loop above skips offsets beyond the record, so a record that is too short would pass
        // unnoticed without this check.
        if (c.offset >= 0) {
            EXPECT_GT(record.size(), size_t(c.offset));
        }
        // Said at each start of the adapter (the first downloads the DCC), after the claim and just before
        // the player is reported inserted.
        const auto log = rig.M().DebugLog();
        int said = 0, inserted = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].find("Golx3400 inserted") != std::string::npos) ++inserted;
            if (log[i].find("Standby workaround") == std::string::npos) continue;
            ++said;
            // Without an expected line the 0 lets this check pass; the count after the loop then
            // fails, as it wants no such line at all.
            EXPECT_NE(c.line ? log[i].find(c.line) : 0, std::string::npos) << log[i];
            EXPECT_TRUE(i + 1 < log.size() && log[i + 1].find("Golx3400 inserted") != std::string::npos);
        }
        EXPECT_GT(inserted, 0);
        EXPECT_EQ(said, c.line ? inserted : 0);
    }
}

}  // namespace
