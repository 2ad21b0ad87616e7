// A scripted stand-in for the player behind a driver's device file: answers the drivers' I/O controls and
// the command packets, and can be told to answer late, short, wrongly or not at all.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KvMp3.h"
#include "LibraryState.h"
#include "Scheduler.h"
#include "TestSystem.h"
#include "Win32System.h"

namespace kvmp3::testing {

using Bytes = std::vector<std::uint8_t>;

// How the player completes one bulk transfer.
struct Completion {
    // With 0 the request finishes inside the issuing call, though its routine still runs later as
    // an APC.
    DWORD delayMs = 0;
    DWORD error = ERROR_SUCCESS;
    std::optional<DWORD> transferred;  // the full request unless set
    bool never = false;                // no answer until cancelled
    bool ignoresCancel = false;        // completes at its time even when cancelled
    DWORD cancelDelayMs = 0;           // how long a cancel takes to complete the request
};

// The number of bytes does not set the reported length: 3 bytes for a 64-byte read are padded with
// zeros and reported as 64. A short transfer needs completion.transferred as well.
struct ReadAnswer {
    Bytes bytes;
    Completion completion;
};

// Must be owned by a shared_ptr, because delayed completions take one through shared_from_this to
// keep the player alive until their timer fires. A write records its packet and may prepare a
// reply, which a later read collects.
class ScriptedPlayer : public win32::FileObject {
  public:
    // ---- I/O controls
    _USER_DATA userData{};
    DWORD deviceMode = 1;
    DWORD releaseNumber = 0x0100;
    DWORD usbChipId = 0x066F3400;
    // These fail with ERROR_GEN_FAILURE, and win over emptyControls when a code is in both.
    std::set<DWORD> failingControls;
    std::set<DWORD> emptyControls;  // succeed with no data
    // How many of the next 0x222008 calls fail: with 2, the first two fail and the third succeeds.
    int reconfigureFailures = 0;
    struct ControlCall {
        DWORD code;
        Bytes input;
        sim::VTime at;
    };
    std::vector<ControlCall> controls;

    // ---- bulk channel
    std::vector<Bytes> writes;
    struct ReadCall {
        DWORD length;
        void* buffer;
    };
    std::vector<ReadCall> reads;
    std::deque<ReadAnswer> answers;           // used first, in order
    std::deque<Completion> writeCompletions;  // used first, in order
    // What a device-class packet is answered with when no scripted answer is queued.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> deviceInfo = {{0, 0x101}, {1, 0x101}, {2, 0x100}};
    std::uint32_t powerValue = 0;
    std::uint32_t chipRevision = 0x341000;

    // Packs each value into three bytes, low byte first, and drops the top byte: 0x341000 becomes
    // 00 10 34.
    static Bytes Words(std::initializer_list<std::uint32_t> words) {
        Bytes b;
        for (std::uint32_t w : words) {
            b.push_back(static_cast<std::uint8_t>(w));
            b.push_back(static_cast<std::uint8_t>(w >> 8));
            b.push_back(static_cast<std::uint8_t>(w >> 16));
        }
        return b;
    }

    // The claimed count is separate from the records, so a reply can announce more or fewer than
    // it holds. It is always 64 bytes: three records take 3 + 3 * 6 = 21 and the rest is zero,
    // while an eleventh record would be cut off.
    static Bytes DeviceInfoReply(std::uint32_t claimedCount,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
        Bytes b = Words({claimedCount});
        for (auto [type, value] : records) {
            Bytes r = Words({type, value});
            b.insert(b.end(), r.begin(), r.end());
        }
        b.resize(64);
        return b;
    }

    BOOL IoControl(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                   OVERLAPPED*) override {
        const auto* input = static_cast<const std::uint8_t*>(in);
        // Recorded before any failure is decided, so refused calls show up in the list too.
        controls.push_back({code, input ? Bytes(input, input + inLength) : Bytes{}, Now()});
        DWORD ignored = 0;
        if (!returned) returned = &ignored;
        *returned = 0;
        // The order matters: a 0x222008 call that fails through failingControls does not use up
        // one of the counted failures.
        if (failingControls.count(code) || (code == 0x222008 && reconfigureFailures-- > 0)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (emptyControls.count(code)) return TRUE;
        // Refuses a buffer that is too small without writing to it, leaving the returned count at
        // 0; a larger one gets just the value's own size.
        auto answer = [&](const void* value, DWORD size) {
            if (outLength < size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            std::memcpy(out, value, size);
            *returned = size;
            return TRUE;
        };
        switch (code) {
            case 0x222000:
                return answer(&userData, sizeof userData);
            case 0x222004:
                // Input that is too short leaves the switch and fails as an invalid function, with
                // userData unchanged.
                if (inLength < sizeof userData) break;
                std::memcpy(&userData, in, sizeof userData);
                return TRUE;
            case 0x222008:
                return TRUE;
            case 0x222018:
                return answer(&releaseNumber, 4);
            case 0x22201C:
                return answer(&deviceMode, 4);
            case 0x222020:
                return answer(&usbChipId, 4);
        }
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }

    BOOL WriteEx(const void* buffer, DWORD length, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        writes.emplace_back(bytes, bytes + length);
        // The reply is prepared when the write is issued, not when it completes, so even a write
        // scripted to fail leaves one behind.
        PrepareReply(writes.back());
        Completion c;
        if (!writeCompletions.empty()) {
            c = writeCompletions.front();
            writeCompletions.pop_front();
        }
        // A null buffer tells Finish that there is nothing to copy back.
        Start(nullptr, length, {}, c, overlapped, routine);
        return TRUE;
    }

    BOOL ReadEx(void* buffer, DWORD length, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        reads.push_back({length, buffer});
        ReadAnswer a;
        // A scripted answer goes first and leaves a prepared reply waiting for a later read,
        // unless another write drops it.
        if (!answers.empty()) {
            a = std::move(answers.front());
            answers.pop_front();
        } else if (reply_) {
            a.bytes = std::move(*reply_);
            reply_.reset();
        } else {
            a.completion.never = true;  // nothing to say: the device NAKs
        }
        Start(buffer, length, std::move(a.bytes), a.completion, overlapped, routine);
        return TRUE;
    }

    BOOL Cancel() override {
        // Works on a copy, because Finish removes entries from pending_ during the loop.
        auto pending = pending_;
        for (auto& io : pending) {
            if (io->completion.ignoresCancel) continue;
            // Without this the request could still finish at its old time: due at 100 ms,
            // cancelled at 90 with a cancel delay of 50, it must end at 140.
            if (io->timer) sim::CurrentScheduler()->CancelKernelTimer(*io->timer);
            io->cancelled = true;
            if (io->completion.cancelDelayMs == 0) {
                Finish(io);
            } else {
                auto self = Self();
                sim::CurrentScheduler()->SetKernelTimer(
                    Now() + sim::Milliseconds(io->completion.cancelDelayMs),
                    [self, io] { self->Finish(io); });
            }
        }
        return TRUE;
    }

    size_t PendingCount() const { return pending_.size(); }

  private:
    // One request in flight. It owns its data, but buffer and overlapped belong to the caller and
    // must stay valid until the request completes.
    struct PendingIo {
        sim::SimThread* thread;
        void* buffer;
        DWORD length;
        Bytes data;
        Completion completion;
        OVERLAPPED* overlapped;
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
        std::optional<std::uint64_t> timer;
        bool cancelled = false;
        bool done = false;
    };

    static sim::VTime Now() { return sim::CurrentScheduler()->Now(); }
    std::shared_ptr<ScriptedPlayer> Self() {
        return std::static_pointer_cast<ScriptedPlayer>(shared_from_this());
    }

    // Each write discards a reply nobody read. Only three-byte packets with a zero second byte get
    // a new one, built from the values as they are now; later changes to powerValue do not reach
    // it.
    void PrepareReply(const Bytes& packet) {
        reply_.reset();
        if (packet.size() != 3 || packet[1] != 0x00) return;
        switch (packet[0]) {
            case 0x03:
                reply_ = DeviceInfoReply(static_cast<std::uint32_t>(deviceInfo.size()), deviceInfo);
                break;
            case 0x0A:
                reply_ = Words({powerValue});
                break;
            case 0x0C:
                reply_ = Words({chipRevision});
                break;
        }
    }

    void Start(void* buffer, DWORD length, Bytes data, Completion c, OVERLAPPED* overlapped,
               LPOVERLAPPED_COMPLETION_ROUTINE routine) {
        auto io = std::make_shared<PendingIo>(
            PendingIo{sim::CurrentThread(), buffer, length, std::move(data), c, overlapped, routine});
        // Listed before it can finish, since Finish takes it off the list again.
        pending_.push_back(io);
        // No timer is set, so only Cancel can end this request; with ignoresCancel as well it
        // stays pending for good.
        if (c.never) return;
        if (c.delayMs == 0) {
            Finish(io);
            return;
        }
        auto self = Self();
        io->timer = sim::CurrentScheduler()->SetKernelTimer(Now() + sim::Milliseconds(c.delayMs),
                                                            [self, io] { self->Finish(io); });
    }

    // Completes a request the way the I/O manager would: data in place, then the routine as a user APC on
    // the thread that issued it.
    void Finish(const std::shared_ptr<PendingIo>& io) {
        // A second Cancel during a cancel delay schedules another completion; this keeps the
        // routine from being queued twice.
        if (io->done) return;
        io->done = true;
        std::erase(pending_, io);
        DWORD error = io->cancelled ? ERROR_OPERATION_ABORTED : io->completion.error;
        DWORD transferred = io->cancelled ? 0 : io->completion.transferred.value_or(io->length);
        // Data is copied even when the completion carries an error. Only the transferred bytes are
        // written: 10 of 64 leaves the last 54 of the buffer as they were, and a count above the
        // request is reported but never copied past its end.
        if (!io->cancelled && io->buffer) {
            Bytes data = io->data;
            data.resize(io->length);
            std::memcpy(io->buffer, data.data(), std::min<size_t>(transferred, io->length));
        }
        auto routine = io->routine;
        auto* overlapped = io->overlapped;
        // Queued rather than called, so the routine does not run inside WriteEx, ReadEx or Cancel
        // but once the issuing thread takes its APCs.
        sim::CurrentScheduler()->QueueUserApc(io->thread, [routine, error, transferred, overlapped] {
            routine(error, transferred, overlapped);
        });
    }

    std::optional<Bytes> reply_;
    std::vector<std::shared_ptr<PendingIo>> pending_;
};

// A booted user-mode layer with a device namespace of scripted players.
class Bench {
  public:
    explicit Bench(win32::OsFlavour os = win32::OsFlavour::WinXP) : system_(os) {
        // The callback holds this Bench's address, which is why the class cannot be copied.
        system_.system.AddDeviceNamespace([this](const std::string& name, DWORD, DWORD, DWORD, DWORD,
                                                 DWORD* error) -> std::shared_ptr<win32::FileObject> {
            std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
            // Noted before the lookup, so names that no player answers to are listed as well, in
            // the caller's own case.
            asked.push_back(bare);
            auto it = devices_.find(win32::ToLower(bare));
            if (it == devices_.end()) {
                *error = ERROR_FILE_NOT_FOUND;
                return nullptr;
            }
            return it->second;
        });
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Names match without regard to case. Plugging the same name again replaces the player for
    // later opens.
    std::shared_ptr<ScriptedPlayer> Plug(const std::string& name) {
        auto player = std::make_shared<ScriptedPlayer>();
        devices_[win32::ToLower(name)] = player;
        return player;
    }

    sim::VTime Now() const { return system_.scheduler.Now(); }
    win32::testing::TestSystem& System() { return system_; }
    LibraryState& State() { return *CurrentLibraryState(); }

    // Device names the library asked for, without the "\\.\" prefix, in order.
    std::vector<std::string> asked;

  private:
    win32::testing::TestSystem system_;
    std::map<std::string, std::shared_ptr<ScriptedPlayer>> devices_;
};

}  // namespace kvmp3::testing
