/*
 * Turns a chip's recovery file of S-records into a framed boot image and writes it to a player in
 * recovery mode. The RecoveryFirmwareLoader constructor runs the whole sequence between opening
 * and closing the recovery driver: read the chip id, load the image, send it. Loading reads the
 * file whole, converts it into a prefilled work buffer, appends the end record and frames the
 * result. Progress goes through the shared LoadPercent word; sending divides up what is left of
 * it, so its steps depend on the value that loading reached.
 */
#include "RecoveryLoad.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "FirmwareImage.h"
#include "InstallParams.h"
#include "Win32System.h"

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr std::array<BYTE, 6> kTerminator = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
// Address and checksum: the least any record carries.
constexpr BYTE kMinimumCount = 3;
constexpr int kNoMemoryType = -1;
constexpr LONG kPercentFileRead = 5;
constexpr LONG kPercentConverted = 10;
constexpr LONG kPercentPacked = 15;

// Upper-case hexadecimal as the boot code's tools write it: any digit above '9' counts as a letter.
int DigitValue(BYTE c) { return c > '9' ? c - 55 : c - '0'; }

// The high digit comes first: "3F" gives 3 * 16 + 15 = 63. The caller must make sure that at + 1
// lies inside the text.
BYTE ByteAt(std::span<const BYTE> text, size_t at) {
    return static_cast<BYTE>(DigitValue(text[at]) * 16 + DigitValue(text[at + 1]));
}

bool IsUsedRecord(std::span<const BYTE> text, size_t at) {
    return text[at] == 'S' && at + 1 < text.size() &&
           (text[at + 1] == '0' || text[at + 1] == '1' || text[at + 1] == '9');
}

// The code the boot ROM loads a record of this memory type by; other types name their space by address.
BYTE MemoryCode(int memoryType, BYTE addressLow) {
    return kvmp3::MemoryCode(memoryType).value_or(addressLow);
}

// Gives null instead of throwing when memory runs out, so callers test the pointer. The bytes are
// not initialised.
std::unique_ptr<BYTE[]> Allocate(size_t bytes) {
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[bytes]);
}

class FileHandle {
  public:
    explicit FileHandle(const char* path)
        : handle_(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }

  private:
    HANDLE handle_;
};

// The whole file, or nothing.
bool ReadWholeFile(const char* path, std::unique_ptr<BYTE[]>* contents, DWORD* length) {
    FileHandle file(path);
    if (!file) return false;
    DWORD high = 0;
    const DWORD size = GetFileSize(file.Get(), &high);
    // The length is kept in a DWORD, so a file of 4 GB or more is refused.
    if (size == INVALID_FILE_SIZE || high != 0) return false;
    // An empty file still gets one byte, and therefore a buffer that is not null.
    auto buffer = Allocate(std::max<DWORD>(size, 1));
    if (!buffer) return false;
    DWORD done = 0;
    while (done < size) {
        DWORD read = 0;
        // A read may deliver less than asked, hence the loop. Zero bytes before the expected size
        // means the file ended early; without that test the loop would never finish.
        if (!ReadFile(file.Get(), buffer.get() + done, size - done, &read, nullptr) || read == 0)
            return false;
        done += read;
    }
    *contents = std::move(buffer);
    *length = size;
    return true;
}

// Pairs the begin and end calls across early returns; a null sink makes it do nothing.
class WaitCursorScope {
  public:
    explicit WaitCursorScope(WaitCursorSink* sink) : sink_(sink) {
        if (sink_) sink_->BeginWaitCursor();
    }
    ~WaitCursorScope() {
        if (sink_) sink_->EndWaitCursor();
    }
    WaitCursorScope(const WaitCursorScope&) = delete;
    WaitCursorScope& operator=(const WaitCursorScope&) = delete;

  private:
    WaitCursorSink* sink_;
};

}  // namespace

RecoveryLoadFlags& RecoveryLoadGlobals() {
    // Threads outside any simulated process (pure host code) share one set.
    static RecoveryLoadFlags outside;
    win32::Process* process = win32::CurrentProcess();
    return process ? process->Data<RecoveryLoadFlags>() : outside;
}

SRecordStatus ConvertSRecords(std::span<const BYTE> text, std::span<BYTE> buffer, size_t* length) {
    *length = 0;
    // Handed to *length only after the whole text has converted, so a bad record leaves the caller
    // with 0.
    size_t out = 0;
    // Set by an S0 record and in force for the S1 records after it, until the next S0.
    int memoryType = kNoMemoryType;
    std::array<BYTE, 255> bytes{};  // address, data, checksum
    for (size_t at = 0; at < text.size();) {
        if (!IsUsedRecord(text, at)) {
            ++at;
            continue;
        }
        const BYTE type = text[at + 1];
        if (text.size() - at < 4) return SRecordStatus::BadRecord;
        const BYTE count = ByteAt(text, at + 2);
        // The test above keeps the subtraction from wrapping. A count of 3 needs six more
        // characters.
        if (count < kMinimumCount || (text.size() - at - 4) / 2 < count) return SRecordStatus::BadRecord;
        unsigned sum = count;
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = ByteAt(text, at + 4 + 2 * i);
            if (i + 1 < count) sum += bytes[i];
        }
        // The checksum is the inverted low byte of the sum of count, address and data. For
        // S9030000FC the sum is 3, and its inverse is FC.
        if (static_cast<BYTE>(~sum) != bytes[count - 1]) return SRecordStatus::BadRecord;

        if (type == '0') {
            // The last digit of the address field.
            memoryType = DigitValue(text[at + 7]);
        } else if (type == '1') {
            const size_t dataBytes = count - 3u;
            // As the firmware images refuse them: a type named by the S0 record that no memory has, and
            // data that is not a whole number of the memory's words.
            if (memoryType != kNoMemoryType && !kvmp3::MemoryCode(memoryType))
                return SRecordStatus::BadRecord;
            // Memory type 3 has six-byte words, so 24 data bytes are 4 words there and 8 words
            // otherwise.
            const size_t wordBytes = memoryType == 3 ? 6 : 3;
            if (dataBytes % wordBytes != 0) return SRecordStatus::BadRecord;
            // out never exceeds the buffer size, so the subtraction cannot wrap; the test comes
            // before anything of this record is written.
            if (buffer.size() - out < kHeaderBytes + dataBytes) return SRecordStatus::NoRoom;
            const size_t words = dataBytes / wordBytes;
            BYTE* header = buffer.data() + out;
            // The text has the address high byte first, the header low byte first: 0x0120 is
            // stored as 20 01.
            header[0] = bytes[1];
            header[1] = bytes[0];
            // The cast keeps only the low digit of the code: a low address byte of 0x12 used as
            // code gives 0x20.
            header[2] = static_cast<BYTE>(MemoryCode(memoryType, bytes[1]) << 4);
            header[3] = static_cast<BYTE>(words);
            // A record has at most 252 data bytes, or 84 words, so this byte comes out as 0.
            header[4] = static_cast<BYTE>(words >> 8);
            // header[5] keeps what the buffer held.
            std::memcpy(header + kHeaderBytes, bytes.data() + 2, dataBytes);
            out += kHeaderBytes + dataBytes;
        }
        // An S9 record gets here after its checksum test alone and does not end the scan.
        // S9030000FC advances by 4 + 6 = 10 characters.
        at += 4 + 2 * size_t{count};
    }
    *length = out;
    return SRecordStatus::Ok;
}

bool PackBootImage(std::span<const BYTE> image, std::vector<BYTE>* framed) {
    return kvmp3::FrameImage(image, *framed) == kvmp3::ImageStatus::Ok;
}

// *image is assigned only after every step has succeeded, so a failure leaves the caller's vector
// as it was.
bool LoadRecoveryFile(DWORD chipId, std::vector<BYTE>* image) {
    // The record is large; keep it off the worker's stack.
    auto files = std::make_unique<_BinaryFilesInformation>();
    ReadBinaryFilesInformation(chipId, files.get());  // falls back to the built-in set by itself
    char folder[kInstallFolderLength];
    char path[MAX_PATH];
    if (!ReadInstallFolder(folder, sizeof folder) ||
        !BinaryFilePath(folder, *files, files->RecoveryFileNumber, path, sizeof path))
        return false;

    std::unique_ptr<BYTE[]> text;
    DWORD textLength = 0;
    if (!ReadWholeFile(path, &text, &textLength)) return false;
    LoadPercent() = kPercentFileRead;

    // Ample room: the shortest S1 record takes 10 characters and yields 6 bytes, and each further
    // data byte takes two characters.
    const size_t workLength = 3 * size_t{textLength};
    auto work = Allocate(std::max<size_t>(workLength, 1));
    if (!work) return false;
    // Must come before the conversion, which skips byte 5 of each header and so lets this fill
    // show through.
    std::fill_n(work.get(), workLength, kBootImageFill);
    size_t length = 0;
    if (ConvertSRecords({text.get(), textLength}, {work.get(), workLength}, &length) != SRecordStatus::Ok)
        return false;
    LoadPercent() = kPercentConverted;
    // An empty file ends here, since its work buffer has no room for the end record.
    if (workLength - length < kTerminator.size()) return false;
    std::copy(kTerminator.begin(), kTerminator.end(), work.get() + length);
    length += kTerminator.size();

    std::vector<BYTE> framed;
    if (!PackBootImage({work.get(), length}, &framed)) return false;
    LoadPercent() = kPercentPacked;
    *image = std::move(framed);
    return true;
}

bool SendBootImage(std::span<const BYTE> image) {
    if (image.empty()) return false;
    // Rounds up: 10000 bytes make 3 pieces of 4096, 4096 and 1808.
    const size_t pieces = (image.size() + kBootImagePieceBytes - 1) / kBootImagePieceBytes;
    // Whole-number division: from 15 percent, 3 pieces add 28 each and end at 99. The loader sets
    // the final 100 itself.
    const LONG step = (100 - LoadPercent().load()) / static_cast<LONG>(pieces);
    // The library's write takes a buffer it may use as its own.
    std::array<BYTE, kBootImagePieceBytes> piece;
    // Leaves out the last piece, which may be shorter and has its pause before it instead of
    // after.
    for (size_t i = 0; i + 1 < pieces; ++i) {
        std::copy_n(image.data() + i * kBootImagePieceBytes, kBootImagePieceBytes, piece.data());
        if (!KvMp3DDWrite(piece.data(), kBootImagePieceBytes)) return false;
        Sleep(kBootImageFirstPauseMs);
        LoadPercent() += step;
    }
    Sleep(kBootImageLastPauseMs);
    const size_t offset = (pieces - 1) * kBootImagePieceBytes;
    // Between 1 and 4096, never 0: an image of 8192 bytes has 2 pieces and a last one of 4096.
    const size_t last = image.size() - offset;
    std::copy_n(image.data() + offset, last, piece.data());
    if (!KvMp3DDWrite(piece.data(), static_cast<DWORD>(last))) return false;
    LoadPercent() += step;
    return true;
}

bool NormalDriverAnswers() {
    if (!KvMp3OpenDriver(DEVICE_STATUS_NORMAL)) return false;
    KvMp3CloseDriver();
    return true;
}

// The cursor scope comes first, so the wait cursor also ends when the driver does not open;
// success_ then stays false and chipId_ 0.
RecoveryFirmwareLoader::RecoveryFirmwareLoader(WaitCursorSink* cursor) {
    WaitCursorScope wait(cursor);
    if (!KvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return;
    chipId_ = KvMp3GetChipId(0);
    if (LoadRecoveryFile(chipId_, &image_) && SendBootImage(image_)) {
        success_ = true;
        LoadPercent() = 100;
    }
    // Reached after a failed load or send as well, so the opened driver is closed then too.
    image_ = {};
    KvMp3CloseDriver();
}
