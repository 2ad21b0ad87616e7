// The library's process-wide state. It lives in the calling process's own data area, as a DLL's data
// segment would, so two programs never share a connection.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "KvMp3.h"
#include "MediaState.h"

namespace kvmp3 {

constexpr DWORD MEDIA_KIND_FLASH = 1;
constexpr DWORD MEDIA_KIND_CARD = 2;

struct MediaDescriptor {
    DWORD kind;
    BYTE slot;
};

constexpr DWORD kBounceBufferSize = 4096;
constexpr DWORD kMediaCount = 1;

struct LibraryState {
    LibraryState() = default;
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;
    ~LibraryState() {
        if (operationLockLive) DeleteCriticalSection(&operationLock);
    }

    // ---- one device connection at a time
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE completionEvent = nullptr;  // manual reset; set by the completion routine
    BYTE* bounceBuffer = nullptr;  // kBounceBufferSize bytes, for reads that are not whole 64-byte packets
    // Shared by every transfer. Its event slot carries the requested byte count in and the success flag out.
    OVERLAPPED transferRecord{};
    // A started transfer whose completion routine has not run yet. Another thread's close reads it while
    // the issuing thread waits, so it is atomic.
    std::atomic<bool> transferPending{false};
    // The thread that started the pending transfer: its completion routine can only run there.
    std::atomic<DWORD> transferThread{0};
    // What a close from another thread left to the pending transfer: its event and bounce buffer stay
    // alive until the issuing thread has seen the routine run (or given up on it).
    HANDLE orphanedEvent = nullptr;
    BYTE* orphanedBuffer = nullptr;
    // Guards the hand-over above against the completion routine; never held across a wait.
    std::mutex transferGuard;
    // Flash protocol version of the device; selects the direction flags of flash packets.
    DWORD dccVersion = 0;

    // ---- the locked layer
    CRITICAL_SECTION operationLock{};
    bool operationLockLive = false;

    // ---- media
    std::array<MediaDescriptor, kMediaCount> mediaTable{{{MEDIA_KIND_FLASH, 0}}};
    // From a block scan to KvMp3FreeMemoryDevice; its buffers are page allocations the process gets back
    // at exit.
    std::array<MediaState, kMediaCount> mediaStates{};
    // Card size in sectors from the last size query of a card-kind media; its quick format works on it.
    std::array<DWORD, kMediaCount> cardSectors{};

    // ---- phase and progress: written by a worker, read by a monitor thread, no lock
    DWORD phase = 0;
    double progress = 0.0;
};

// The calling process's state; null outside a simulated process.
LibraryState* CurrentLibraryState();

// Holds the operation lock for a library-layer call. Without a locked-layer open there is no lock to take
// and the call goes on unlocked (the raw request it makes then answers for itself).
class OperationLock {
  public:
    explicit OperationLock(LibraryState& state) : state_(state.operationLockLive ? &state : nullptr) {
        if (state_) EnterCriticalSection(&state_->operationLock);
    }
    ~OperationLock() {
        if (state_ && state_->operationLockLive) LeaveCriticalSection(&state_->operationLock);
    }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

  private:
    LibraryState* state_;
};

}  // namespace kvmp3
