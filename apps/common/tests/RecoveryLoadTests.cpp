#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DownloadImage.h"
#include "FirmwareImage.h"
#include "InstalledSuite.h"
#include "Kernel.h"
#include "KvUsbDrivers.h"
#include "Machine.h"
#include "Player.h"
#include "PlayerTestSupport.h"
#include "RecoveryLoad.h"
#include "RecoveryLoadDialog.h"
#include "UsbBus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using sim::Milliseconds;
using sim::Seconds;
using sim::VTime;
using win32::OsFlavour;
using Bytes = std::vector<BYTE>;

// ---------------------------------------------------------------- S-record text

std::string Hex(BYTE b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// One record with its count and checksum; body = address and data bytes.
std::string Record(char type, const Bytes& body) {
    const BYTE count = static_cast<BYTE>(body.size() + 1);
    unsigned sum = count;
    std::string line = std::string("S") + type + Hex(count);
    for (BYTE b : body) {
        line += Hex(b);
        sum += b;
    }
    return line + Hex(static_cast<BYTE>(~sum)) + "\r\n";
}

// An S0 record with "HDR" as its text; the memory-space digit is the last digit of its address field, and
// any character can stand there.
std::string S0Record(char digit) {
    std::string body = std::string("000") + digit + "484452";
    unsigned sum = 6;
    for (size_t i = 0; i < body.size(); i += 2) {
        const auto value = [](char c) { return c > '9' ? c - 55 : c - '0'; };
        sum += static_cast<BYTE>(value(body[i]) * 16 + value(body[i + 1]));
    }
    return "S006" + body + Hex(static_cast<BYTE>(~sum)) + "\r\n";
}

std::string S1(uint16_t address, const Bytes& data) {
    Bytes body = {static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    body.insert(body.end(), data.begin(), data.end());
    return Record('1', body);
}

std::string S9() { return Record('9', {0x00, 0x00}); }

Bytes Data(size_t n, BYTE seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<BYTE>(seed + 7 * i);
    return d;
}

Bytes Header(uint16_t address, BYTE codeByte, uint16_t words) {
    return {static_cast<BYTE>(address), static_cast<BYTE>(address >> 8), codeByte,
            static_cast<BYTE>(words),   static_cast<BYTE>(words >> 8),   kBootImageFill};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Converts into a work buffer filled as the loader fills it; the bytes written, or nothing.
std::optional<Bytes> Convert(const std::string& text, SRecordStatus* status = nullptr, size_t room = 0) {
    const Bytes input = AsBytes(text);
    Bytes work(room ? room : 3 * input.size(), kBootImageFill);
    size_t length = 99;
    const SRecordStatus s = ConvertSRecords(input, work, &length);
    if (status) *status = s;
    if (s != SRecordStatus::Ok) return std::nullopt;
    // Nothing past the image was touched.
    for (size_t i = length; i < work.size(); ++i) EXPECT_EQ(work[i], kBootImageFill) << "offset " << i;
    return Bytes(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(length));
}

// ---------------------------------------------------------------- conversion

struct ConversionCase {
    const char* name;
    std::string text;
    Bytes image;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, BuildsTheBootRomsRecords) {
    const std::optional<Bytes> image = Convert(GetParam().text);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Conversion,
    ::testing::Values(
        // Types 1 to 4 load as codes 2, 1, 3 and 4; type 3 counts 6-byte words.
        ConversionCase{"MemoryTypes",
                       S0Record('1') + S1(0x1234, Data(3, 1)) + S0Record('2') + S1(0x0010, Data(6, 2)) +
                           S0Record('3') + S1(0x0020, Data(12, 3)) + S0Record('4') + S1(0x0030, Data(9, 4)) +
                           S9(),
                       Join({Header(0x1234, 0x20, 1), Data(3, 1), Header(0x0010, 0x10, 2), Data(6, 2),
                             Header(0x0020, 0x30, 2), Data(12, 3), Header(0x0030, 0x40, 3), Data(9, 4)})},
        // Before any S0 the low address byte is the code, shifted like any other.
        ConversionCase{"S1BeforeS0", S1(0x0107, Data(6, 5)) + S0Record('1') + S1(0x0200, Data(3, 6)),
                       Join({Header(0x0107, 0x70, 2), Data(6, 5), Header(0x0200, 0x20, 1), Data(3, 6)})},
        // Count 3: the address and the checksum only.
        ConversionCase{"NoData", S0Record('1') + S1(0x4000, {}) + S9(), Header(0x4000, 0x20, 0)},
        // Other records and characters in between are skipped.
        ConversionCase{"OtherTextSkipped",
                       "; build 7\r\n" + Record('5', {0x00, 0x01}) + "  " + S0Record('2') + "\n\n" +
                           Record('2', {0x00, 0x00, 0x10, 0xAA}) + S1(0x0300, Data(3, 11)) +
                           Record('8', {0, 0, 0}),
                       Join({Header(0x0300, 0x10, 1), Data(3, 11)})}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

TEST(SRecordErrors, RefusesBadRecordsAndBuffersTooSmall) {
    const std::string good = S0Record('1') + S1(0x0000, Data(6, 1));
    std::string badChecksum = good;
    badChecksum[badChecksum.size() - 3] ^= 1;  // last checksum digit
    const struct {
        std::string text;
        SRecordStatus status;
        size_t room;
    } cases[] = {
        {badChecksum, SRecordStatus::BadRecord, 0},
        {S0Record('1') + Record('9', {0x00, 0x00}).substr(0, 6), SRecordStatus::BadRecord, 0},  // cut off
        {good.substr(0, good.size() - 6), SRecordStatus::BadRecord, 0},
        {"S102FD", SRecordStatus::BadRecord, 0},  // count below 3
        {"S1", SRecordStatus::BadRecord, 0},
        {good, SRecordStatus::NoRoom, 11},  // one byte short of header and data
    };
    for (const auto& c : cases) {
        SRecordStatus status = SRecordStatus::Ok;
        EXPECT_FALSE(Convert(c.text, &status, c.room)) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
    EXPECT_TRUE(Convert(good, nullptr, 12));
    // A bad S9 record fails the file too.
    std::string badEnd = good + S9();
    badEnd[badEnd.size() - 3] ^= 1;
    EXPECT_FALSE(Convert(badEnd));
}

// Input the boot ROM's rules leave open is refused as the firmware images refuse it, so that one file is
// good or bad for both converters alike.
TEST(SRecordErrors, BothConvertersRefuseTheSameUncoveredInput) {
    const struct {
        const char* name;
        std::string text;
        bool good;
    } cases[] = {
        {"whole words of every type",
         S0Record('1') + S1(0, Data(6, 1)) + S0Record('3') + S1(6, Data(12, 2)) + S0Record('4') +
             S1(9, Data(3, 3)),
         true},
        {"a partial word", S0Record('1') + S1(0x0005, Data(4, 10)), false},
        {"type 3 data of odd words", S0Record('3') + S1(0x0005, Data(9, 10)), false},
        {"digit 5", S0Record('5') + S1(0x00AB, Data(3, 7)), false},
        {"digit 0", S0Record('0') + S1(0x1203, Data(3, 8)), false},
        {"digit A", S0Record('A') + S1(0x0001, Data(6, 9)), false},
        {"digit 5 named but never used", S0Record('5') + S0Record('1') + S1(0, Data(3, 1)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SRecordStatus status = SRecordStatus::Ok;
        const std::optional<Bytes> recovery = Convert(c.text, &status);
        EXPECT_EQ(status, c.good ? SRecordStatus::Ok : SRecordStatus::BadRecord);
        std::vector<std::uint8_t> payload;
        kvmp3::VersionWords version{};
        const Bytes text = AsBytes(c.text);
        EXPECT_EQ(kvmp3::BuildSRecordPayload(text, {}, payload, version),
                  c.good ? kvmp3::ImageStatus::Ok : kvmp3::ImageStatus::BadFile);
        if (!c.good || !recovery) continue;
        // Accepted alike, they also agree on the bytes, byte 5 of each header (the boot ROM's fill) aside.
        payload.resize(payload.size() - kvmp3::kEndRecord.size());
        ASSERT_EQ(payload.size(), recovery->size());
        Bytes normalised = *recovery;
        for (size_t at = 0; at + kvmp3::kRecordHeaderBytes <= normalised.size();) {
            normalised[at + 5] = 0;
            const size_t words = size_t{normalised[at + 3]} | size_t{normalised[at + 4]} << 8;
            at += kvmp3::kRecordHeaderBytes + words * (normalised[at + 2] == 0x30 ? 6 : 3);
        }
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), normalised);
    }
}

TEST(PackBootImage, FramesWhatTheBootRomUnframes) {
    for (size_t dataBytes : {0u, 1u, 2u, 3u, 100u, 8177u}) {
        Bytes image = Data(dataBytes, static_cast<BYTE>(dataBytes));
        image.insert(image.end(), player::kImageTerminator.begin(), player::kImageTerminator.end());
        Bytes framed;
        ASSERT_TRUE(PackBootImage(image, &framed));
        ASSERT_EQ(framed.size(), image.size() + 9) << dataBytes;
        EXPECT_EQ(framed, player::FrameDownloadImage(image)) << dataBytes;
        const player::DownloadImageCheck check = player::CheckDownloadImage(framed);
        EXPECT_TRUE(check.valid) << dataBytes;
        EXPECT_EQ(check.payload, image) << dataBytes;
    }
}

// The fuzz target's seeds, replayed in every build.
// The fuzz target's seeds, replayed in every build: each passes the target's own checks (which abort on a
// violation) and gives its own expected outcome, so a seed that stopped meaning what its name says fails.
TEST(RecoveryImageCorpus, EverySeedGivesItsOwnOutcome) {
    const std::map<std::string, std::optional<Bytes>> expected = {
        {"srec_bad_checksum", std::nullopt},
        {"srec_cut_off", std::nullopt},
        {"srec_short_count", std::nullopt},
        // Memory type 1: code 2; one word.
        {"srec_records", Join({Header(0x0000, 0x20, 1), {1, 2, 3}})},
        // No S0 yet: the low address byte 07 names the memory.
        {"srec_s1_before_s0", Join({Header(0x0107, 0x70, 1), {1, 2, 3}})},
    };
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(VOLA_RECOVERY_IMAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        const auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << "a seed without an expected outcome";
        SRecordStatus status = SRecordStatus::Ok;
        const std::optional<Bytes> image = Convert(std::string(bytes.begin(), bytes.end()), &status);
        EXPECT_EQ(image, it->second);
        if (!it->second) {
            EXPECT_EQ(status, SRecordStatus::BadRecord);
        }
        ++seeds;
    }
    EXPECT_EQ(seeds, expected.size());
}

// ---------------------------------------------------------------- the machine

// The framed image of TwoPieceRecoveryFile below.
constexpr size_t kTwoPieceFramedBytes = 8190;

constexpr char kRecoveryId3400[] = "USB\\Vid_066F&Pid_3400&Rev_0000";

fs::path NewMachineFolder() {
    std::random_device rd;
    return fs::temp_directory_path() / ("vola-recovery-" + std::to_string(rd()));
}

// A machine with the suite installed, the product's USB drivers, and the players of its description.
class RecoveryMachine {
  public:
    explicit RecoveryMachine(OsFlavour os, nlohmann::json players = nlohmann::json::array())
        : folder_(NewMachineFolder()) {
        machine::MachineDescription description;
        description.os = os;
        description.players = std::move(players);
        std::string error;
        EXPECT_TRUE(machine::Machine::Create(folder_, description, &error)) << error;
        machine_ = machine::Machine::Boot(folder_, &error);
        EXPECT_TRUE(machine_) << error;
        if (!machine_) return;
        machine_->Scheduler().SetFaultHandler(
            [](const std::string& m) { ADD_FAILURE() << "system fault: " << m; });
        const std::string ids[] = {kRecoveryId3400};
        if (machine_->Kernel().MatchDriver(ids, {}).empty()) {
            EXPECT_TRUE(
                machine_->Call([&] { return drivers::usb::InstallProductDrivers(machine_->Kernel(), os); }));
            // The players came up before their drivers were there.
            for (size_t i = 0; i < machine_->PlayerCount(); ++i)
                EXPECT_TRUE(machine_->PlugPlayer(i, &error)) << error;
        }
    }
    ~RecoveryMachine() {
        machine_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    machine::Machine& M() { return *machine_; }

    // Replaces a file of the install folder (on a thread of the machine).
    static void WriteInstallFile(const std::string& name, const std::string& contents) {
        const std::string path = std::string(machine::kDefaultInstallFolder) + "\\" + name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
        CloseHandle(file);
    }

    // The bulk OUT transfers the host sent, in order.
    std::vector<usb::Transaction> BulkOuts() {
        std::vector<usb::Transaction> outs;
        for (const auto& t : machine_->Bus().Trace())
            if (t.kind == usb::TransactionKind::Bulk && t.direction == usb::Direction::Out) outs.push_back(t);
        return outs;
    }
    // The host process's flags of the load.
    bool DownloadDoneFlag() {
        return machine_->Call([] { return DownloadDone().load(); });
    }
    bool NormalDriverUpFlag() {
        return machine_->Call([] { return NormalDriverUp().load(); });
    }

    // Pieces of the two-piece file (or of any image of whole pieces).
    size_t PiecesSent() {
        size_t n = 0;
        for (const auto& t : BulkOuts())
            n += t.length == kBootImagePieceBytes || t.length == kTwoPieceFramedBytes - kBootImagePieceBytes;
        return n;
    }

  private:
    fs::path folder_;
    std::unique_ptr<machine::Machine> machine_;
};

// PLAY held at power-on; the smallest flash keeps the machine folder small.
nlohmann::json RecoveryPlayer() {
    return nlohmann::json::array({{{"playHeld", true}, {"sizeCode", player::kFirstFlashSizeCode}}});
}

std::shared_ptr<player::Player> MakePlayer(bool bootable, player::Personality personality) {
    player::PlayerSettings settings;
    settings.flash.sizeCode = player::kFirstFlashSizeCode;
    settings.personality = personality;
    auto flash = playertest::MakeFlash(settings.flash.sizeCode);
    if (bootable) playertest::MakeBootable(*flash);
    std::string error;
    auto p = player::Player::Create(settings, std::move(flash), &error);
    EXPECT_TRUE(p) << error;
    return p;
}

// A recovery file whose framed image takes two pieces, the second two bytes short of a whole one: 272
// records of 24 bytes and one of 9 (8175 bytes), the end record (6) and the framing (9). Records of whole
// words cannot make it exactly 8192.
std::string TwoPieceRecoveryFile() {
    std::string text = S0Record('1');
    for (uint16_t r = 0; r < 272; ++r)
        text += S1(static_cast<uint16_t>(r * 8), Data(24, static_cast<BYTE>(r)));
    text += S1(0x8800, Data(9, 0x5A));
    return text + S9();
}

// ---------------------------------------------------------------- the window, headless

struct Change {
    VTime at;
    std::string text;
};

class HeadlessWindow : public RecoveryLoadView {
  public:
    void SetMessageText(const char* text) override { texts.push_back({Now(), text}); }
    void ShowCancel(bool shown) override {
        cancelShown = shown;
        cancelChanges.push_back(shown);
    }
    void SetProgress(int percent) override {
        if (progress.empty() || progress.back() != percent) progress.push_back(percent);
    }
    void BringToFront() override { ++fronts; }
    void StartTimer(UINT_PTR id, UINT milliseconds) override {
        timerId = id;
        period = milliseconds;
        timerOn = true;
    }
    void StopTimer(UINT_PTR id) override {
        if (id == timerId) timerOn = false;
    }
    void EndDialog(INT_PTR value) override {
        result = value;
        ended = true;
        endedAt = Now();
    }
    void BeginWaitCursor() override {
        ++cursorDepth;
        ++cursorBegins;
    }
    void EndWaitCursor() override { --cursorDepth; }

    // The modal loop: the timer's ticks until the window ends; onTick may press the buttons.
    void RunModal(RecoveryLoadController& controller,
                  const std::function<void(RecoveryLoadController&)>& onTick = {},
                  VTime limit = Seconds(400)) {
        controller.OnInitDialog();
        EXPECT_TRUE(timerOn);
        EXPECT_EQ(timerId, kRecoveryTimerId);
        EXPECT_EQ(period, kRecoveryTimerPeriodMs);
        const VTime end = Now() + limit;
        while (!ended && Now() < end) {
            Sleep(period);
            if (timerOn) controller.OnTimer(timerId);
            if (!ended && onTick) onTick(controller);
        }
        EXPECT_TRUE(ended) << "the window did not end";
    }

    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& c : texts) t.push_back(c.text);
        return t;
    }
    VTime TextShownAt(const char* text) const {
        for (const auto& c : texts)
            if (c.text == text) return c.at;
        return -1;
    }
    bool CancelEverShown() const {
        for (bool shown : cancelChanges)
            if (shown) return true;
        return false;
    }

    std::vector<Change> texts;
    std::vector<bool> cancelChanges;
    bool cancelShown = false;
    std::vector<int> progress;
    int fronts = 0;
    UINT_PTR timerId = 0;
    UINT period = 0;
    bool timerOn = false;
    bool ended = false;
    INT_PTR result = -1;
    VTime endedAt = 0;
    int cursorDepth = 0;
    int cursorBegins = 0;

  private:
    static VTime Now() { return sim::CurrentScheduler()->Now(); }
};

const RecoveryLoadTexts& kTexts = kFormatterRecoveryLoadTexts;

// ---------------------------------------------------------------- the load

TEST(RecoveryLoad, ReadsTheChipsRecoveryFileFromTheInstallFolder) {
    RecoveryMachine rm(OsFlavour::WinXP);
    const std::string text = S0Record('2') + S1(0x0100, Data(9, 3)) + S9();
    Bytes expected = *Convert(text);
    expected.insert(expected.end(), player::kImageTerminator.begin(), player::kImageTerminator.end());
    Bytes framed;
    ASSERT_TRUE(PackBootImage(expected, &framed));
    rm.M().Call([&] {
        // File 3 of the 3400 set, file 5 of the 3410 set.
        RecoveryMachine::WriteInstallFile("dcc.s", text);
        RecoveryMachine::WriteInstallFile("dcc_3410.s", S0Record('1') + S1(0, Data(3, 1)));
        Bytes image;
        LoadPercent() = 0;
        ASSERT_TRUE(LoadRecoveryFile(3400, &image));
        EXPECT_EQ(image, framed);
        EXPECT_EQ(LoadPercent(), 15);
        ASSERT_TRUE(LoadRecoveryFile(3410, &image));
        EXPECT_EQ(image.size(), 6u + 3 + 6 + 9);

        // An empty file leaves no room for the end record.
        RecoveryMachine::WriteInstallFile("dcc.s", "");
        EXPECT_FALSE(LoadRecoveryFile(3400, &image));
        ASSERT_TRUE(DeleteFileA((std::string(machine::kDefaultInstallFolder) + "\\dcc.s").c_str()));
        EXPECT_FALSE(LoadRecoveryFile(3400, &image));
    });
}

// Records the loader's progress as it changes, on a thread of its own.
struct PercentWatch {
    std::vector<std::pair<VTime, LONG>> changes;
    bool stop = false;

    static DWORD WINAPI Run(LPVOID self) {
        auto* w = static_cast<PercentWatch*>(self);
        LONG last = -1;
        while (!w->stop) {
            if (LoadPercent() != last) {
                last = LoadPercent();
                w->changes.push_back({sim::CurrentScheduler()->Now(), last});
            }
            Sleep(1);
        }
        return 0;
    }
    VTime When(LONG value) const {
        for (const auto& [at, v] : changes)
            if (v == value) return at;
        return -1;
    }
};

TEST(RecoveryLoad, SendsTwoPiecesWithTheirPausesAndThePlayerStartsTheImage) {
    RecoveryMachine rm(OsFlavour::WinXP, RecoveryPlayer());
    ASSERT_EQ(rm.M().Player(0)->Running(), player::Firmware::BootRom);
    rm.M().Bus().ClearTrace();
    PercentWatch watch;
    rm.M().Call([&] {
        ASSERT_TRUE(KvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
        // An image of exactly two pieces, as the loader would have left it at 15 percent.
        Bytes payload = Data(8192 - player::kFramingHeaderBytes - player::kImageTerminator.size(), 0x21);
        payload.insert(payload.end(), player::kImageTerminator.begin(), player::kImageTerminator.end());
        Bytes image;
        ASSERT_TRUE(PackBootImage(payload, &image));
        ASSERT_EQ(image.size(), 8192u);
        LoadPercent() = 15;
        HANDLE thread = CreateThread(nullptr, 0, PercentWatch::Run, &watch, 0, nullptr);
        Sleep(5);
        EXPECT_TRUE(SendBootImage(image));
        // Two steps of (100 - 15) / 2: the loader rounds the end up to 100 itself.
        EXPECT_EQ(LoadPercent(), 99);
        Sleep(5);
        watch.stop = true;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        KvMp3CloseDriver();
    });
    const auto outs = rm.BulkOuts();
    std::vector<usb::Transaction> pieces;
    for (const auto& t : outs)
        if (t.length == kBootImagePieceBytes) pieces.push_back(t);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].status, usb::TransferStatus::Success);
    EXPECT_EQ(pieces[1].status, usb::TransferStatus::Success);
    // 250 ms after the first piece, then the step, then 500 ms before the second.
    const VTime step = watch.When(57);
    ASSERT_GT(step, 0);
    EXPECT_GE(step - pieces[0].time, Milliseconds(250));
    EXPECT_LT(step - pieces[0].time, Milliseconds(252));
    EXPECT_GE(pieces[1].start - pieces[0].time, Milliseconds(750));
    EXPECT_LT(pieces[1].start - pieces[0].time, Milliseconds(753));
    EXPECT_EQ(watch.changes.back().second, 99);

    rm.M().Settle(Seconds(1));
    EXPECT_EQ(rm.M().Player(0)->Running(), player::Firmware::DccFromMemory);
}

TEST(RecoveryLoad, LoaderOpensTheRecoveryDriverAndEndsAtOneHundred) {
    RecoveryMachine rm(OsFlavour::WinXP, RecoveryPlayer());
    rm.M().Call([&] {
        RecoveryMachine::WriteInstallFile("dcc.s", TwoPieceRecoveryFile());
        HeadlessWindow cursor;
        LoadPercent() = 0;
        {
            RecoveryFirmwareLoader loader(&cursor);
            EXPECT_TRUE(loader.Succeeded());
        }
        EXPECT_EQ(LoadPercent(), 100);
        EXPECT_EQ(cursor.cursorBegins, 1);
        EXPECT_EQ(cursor.cursorDepth, 0);
        // The driver was closed: the next open finds it free.
        EXPECT_TRUE(KvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
        KvMp3CloseDriver();
    });
    EXPECT_EQ(rm.PiecesSent(), 2u);
    // Without a player in recovery mode nothing is sent.
    rm.M().UnplugPlayer(0);
    rm.M().Call([&] {
        RecoveryFirmwareLoader loader;
        EXPECT_FALSE(loader.Succeeded());
        EXPECT_FALSE(NormalDriverAnswers());
    });
}

// ---------------------------------------------------------------- the window

struct StartupCase {
    OsFlavour os;
    bool goesOn;  // the NT family and ME wait for the normal driver; 95 and 98 end after the download
};

class RecoveryStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(RecoveryStartup, DownloadsAndGoesOnOnlyWithTheNormalDriverUp) {
    const StartupCase& c = GetParam();
    RecoveryMachine rm(c.os, RecoveryPlayer());
    HeadlessWindow window;
    INT_PTR dialogs = 0;
    const bool goesOn = rm.M().Call([&] {
        return CheckRecoveryModeAtStartup(window, [&] {
            ++dialogs;
            EXPECT_EQ(window.cursorDepth, 1);
            RecoveryLoadController controller(window);
            window.RunModal(controller);
        });
    });
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(goesOn, c.goesOn);
    EXPECT_EQ(window.Texts(),
              (std::vector<std::string>{kTexts.loading, kTexts.loading, kTexts.driversLoading}));
    EXPECT_EQ(window.result, kRecoveryEndedByTimer);
    EXPECT_FALSE(window.timerOn);
    EXPECT_EQ(window.cursorDepth, 0);
    EXPECT_EQ(window.cursorBegins, 2);  // the start-up's and the loader's
    ASSERT_FALSE(window.progress.empty());
    EXPECT_TRUE(std::is_sorted(window.progress.begin(), window.progress.end()));
    EXPECT_EQ(window.progress.back(), 100);
    EXPECT_TRUE(rm.DownloadDoneFlag());
    EXPECT_EQ(rm.NormalDriverUpFlag(), c.goesOn);
    if (c.goesOn) {
        // Nothing to give up: Cancel stays hidden; the window ends at the first check that finds the driver.
        EXPECT_FALSE(window.CancelEverShown());
        EXPECT_LT(window.endedAt - window.TextShownAt(kTexts.driversLoading), Seconds(3));
        rm.M().Call([] { EXPECT_TRUE(NormalDriverAnswers()); });
    }
    rm.M().Settle(Seconds(1));
    EXPECT_EQ(rm.M().Player(0)->Running(), player::Firmware::DccFromMemory);
}

INSTANTIATE_TEST_SUITE_P(Systems, RecoveryStartup,
                         ::testing::Values(StartupCase{OsFlavour::WinXP, true},
                                           StartupCase{OsFlavour::Win2000, true},
                                           StartupCase{OsFlavour::WinMe, true},
                                           StartupCase{OsFlavour::Win98, false}));

TEST(RecoveryStartupCheck, WithoutARecoveryPlayerTheProgramGoesOnWithoutTheWindow) {
    RecoveryMachine rm(OsFlavour::WinXP);
    HeadlessWindow window;
    bool ran = false;
    EXPECT_TRUE(rm.M().Call([&] { return CheckRecoveryModeAtStartup(window, [&] { ran = true; }); }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(window.cursorBegins, 0);
}

struct FailureCase {
    const char* name;
    std::string recoveryFile;  // empty: no file
};

class RecoveryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RecoveryFailure, Shows203AndWaitsForCancel) {
    RecoveryMachine rm(OsFlavour::WinXP, RecoveryPlayer());
    rm.M().Bus().ClearTrace();
    HeadlessWindow window;
    VTime cancelledAt = 0;
    const bool goesOn = rm.M().Call([&] {
        if (GetParam().recoveryFile.empty()) {
            DeleteFileA((std::string(machine::kDefaultInstallFolder) + "\\dcc.s").c_str());
        } else {
            RecoveryMachine::WriteInstallFile("dcc.s", GetParam().recoveryFile);
        }
        return CheckRecoveryModeAtStartup(window, [&] {
            RecoveryLoadController controller(window);
            window.RunModal(controller, [&](RecoveryLoadController& c) {
                // The user reads the message for a while first.
                if (window.cancelShown && window.TextShownAt(kTexts.downloadFailed) > 0 &&
                    sim::CurrentScheduler()->Now() > window.TextShownAt(kTexts.downloadFailed) + Seconds(5)) {
                    cancelledAt = sim::CurrentScheduler()->Now();
                    c.OnCancel();
                }
            });
        });
    });
    EXPECT_FALSE(goesOn);
    EXPECT_EQ(window.Texts(),
              (std::vector<std::string>{kTexts.loading, kTexts.loading, kTexts.downloadFailed}));
    EXPECT_EQ(window.fronts, 1);
    EXPECT_TRUE(window.CancelEverShown());
    EXPECT_EQ(window.result, kRecoveryEndedByCancel);
    EXPECT_EQ(window.endedAt, cancelledAt);  // the worker had finished: nothing to wait for
    EXPECT_FALSE(rm.DownloadDoneFlag());
    EXPECT_EQ(rm.PiecesSent(), 0u);
    EXPECT_EQ(rm.M().Player(0)->Running(), player::Firmware::BootRom);
}

std::string BadChecksumFile() {
    std::string text = S0Record('1') + S1(0x0000, Data(24, 1)) + S1(0x0008, Data(24, 2)) + S9();
    text[text.find("S1", text.find("S1") + 1) + 6] ^= 1;  // an address digit of the second record
    return text;
}

INSTANTIATE_TEST_SUITE_P(Files, RecoveryFailure,
                         ::testing::Values(FailureCase{"BadChecksum", BadChecksumFile()},
                                           FailureCase{"Missing", ""},
                                           FailureCase{"CutOff", S0Record('1') + "S11B0000"}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RecoveryWindow, PlayerOutOfRecoveryModeShows206WithCancel) {
    RecoveryMachine rm(OsFlavour::WinXP);
    auto normal = MakePlayer(true, player::Personality::MassStorage);
    HeadlessWindow window;
    VTime cancelledAt = 0;
    rm.M().Call([&] {
        rm.M().Bus().Plug(normal);
        Sleep(2000);
        RecoveryLoadController controller(window);
        window.RunModal(controller, [&](RecoveryLoadController& c) {
            if (window.cancelShown &&
                sim::CurrentScheduler()->Now() > window.TextShownAt(kTexts.placeInRecovery) + Seconds(4)) {
                cancelledAt = sim::CurrentScheduler()->Now();
                c.OnCancel();
            }
        });
        EXPECT_TRUE(controller.Cancelled());
    });
    EXPECT_EQ(window.Texts(), (std::vector<std::string>{kTexts.loading, kTexts.placeInRecovery}));
    EXPECT_EQ(window.cancelChanges, (std::vector<bool>{false, true}));
    EXPECT_EQ(window.result, kRecoveryEndedByCancel);
    // The worker notices within one poll.
    EXPECT_LE(window.endedAt - cancelledAt, Milliseconds(kRecoveryPollMs));
    EXPECT_EQ(rm.PiecesSent(), 0u);
    EXPECT_FALSE(rm.DownloadDoneFlag());
    EXPECT_FALSE(rm.NormalDriverUpFlag());
}

// The worker only takes a player the library's status query reports in recovery mode. That query is a
// synchronous I/O control on the library's overlapped handle, which the kernel stand-in may refuse.
constexpr char kStatusControlSkip[] =
    "KvMp3GetDeviceStatus does not report the recovery-mode player: the library's I/O controls on its "
    "overlapped handle do not reach the driver on this machine";

bool StatusControlAnswers(OsFlavour os) {
    RecoveryMachine rm(os, RecoveryPlayer());
    return rm.M().Call([] {
        if (!KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return false;
        const bool recovery = KvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
        KvMp3CloseDriver();
        return recovery;
    });
}

TEST(RecoveryWindow, FindsAPlayerSwitchedIntoRecoveryModeLater) {
    RecoveryMachine rm(OsFlavour::WinXP);
    auto recovery = MakePlayer(false, player::Personality::MassStorage);
    HeadlessWindow window;
    bool plugged = false;
    if (!StatusControlAnswers(OsFlavour::WinXP)) GTEST_SKIP() << kStatusControlSkip;
    rm.M().Call([&] {
        RecoveryLoadController controller(window);
        window.RunModal(controller, [&](RecoveryLoadController&) {
            if (!plugged &&
                sim::CurrentScheduler()->Now() > window.TextShownAt(kTexts.placeInRecovery) + Seconds(3)) {
                rm.M().Bus().Plug(recovery);
                plugged = true;
            }
        });
    });
    EXPECT_EQ(window.Texts(), (std::vector<std::string>{kTexts.loading, kTexts.placeInRecovery,
                                                        kTexts.loading, kTexts.driversLoading}));
    EXPECT_EQ(window.cancelChanges, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(window.result, kRecoveryEndedByTimer);
    EXPECT_TRUE(rm.NormalDriverUpFlag());
    EXPECT_EQ(recovery->Running(), player::Firmware::DccFromMemory);
}

TEST(RecoveryWindow, NormalDriverMissingForThreeHundredChecksShows204) {
    RecoveryMachine rm(OsFlavour::WinXP);
    auto recovery = MakePlayer(false, player::Personality::MassStorage);
    HeadlessWindow window;
    rm.M().Call([&] {
        RecoveryMachine::WriteInstallFile("dcc.s", TwoPieceRecoveryFile());
        const int port = rm.M().Bus().Plug(recovery);
        Sleep(2000);
        RecoveryLoadController controller(window);
        bool unplugged = false;
        window.RunModal(controller, [&](RecoveryLoadController& c) {
            // The player goes away as it restarts: the normal driver never comes.
            if (!unplugged && DownloadDone()) {
                rm.M().Bus().Unplug(port);
                unplugged = true;
            }
            if (window.TextShownAt(kTexts.driversDidNotLoad) > 0 && window.cancelShown) c.OnCancel();
        });
    });
    EXPECT_EQ(window.Texts(), (std::vector<std::string>{kTexts.loading, kTexts.loading, kTexts.driversLoading,
                                                        kTexts.driversDidNotLoad}));
    const VTime waited =
        window.TextShownAt(kTexts.driversDidNotLoad) - window.TextShownAt(kTexts.driversLoading);
    EXPECT_GE(waited, Seconds(kNormalDriverChecks));
    EXPECT_LT(waited, Seconds(kNormalDriverChecks + 1));
    EXPECT_EQ(window.fronts, 1);
    EXPECT_EQ(window.cancelChanges.back(), true);
    EXPECT_EQ(window.result, kRecoveryEndedByCancel);
    EXPECT_TRUE(rm.DownloadDoneFlag());
    EXPECT_FALSE(rm.NormalDriverUpFlag());
}

// Events the window cannot create: it fails at once with its download failure and offers Cancel, and no
// worker runs behind it. A thread outside any process is a place where no event can be created.
TEST(RecoveryWindow, WithoutItsEventsTheWindowFailsCleanly) {
    RecoveryMachine rm(OsFlavour::WinXP, RecoveryPlayer());
    HeadlessWindow window;
    {
        sim::ThreadScope scope(rm.M().Scheduler(), "no process", nullptr);
        RecoveryLoadController controller(window);
        controller.OnInitDialog();
        EXPECT_EQ(window.Texts().back(), kTexts.downloadFailed);
        EXPECT_TRUE(window.cancelShown);
        EXPECT_FALSE(window.timerOn);
        Sleep(5000);
        EXPECT_EQ(window.Texts().back(), kTexts.downloadFailed);
        controller.OnCancel();
        EXPECT_TRUE(window.ended);
        EXPECT_EQ(window.result, kRecoveryEndedByCancel);
    }
    EXPECT_EQ(rm.PiecesSent(), 0u);
    EXPECT_EQ(rm.M().Player(0)->Running(), player::Firmware::BootRom);
}

}  // namespace
