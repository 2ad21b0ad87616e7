// Phase and progress of the long media operations. A worker thread writes them, the program's monitor
// thread reads them for display; no lock guards them.
#include "KvMp3.h"
#include "LibraryState.h"

namespace kvmp3 {

namespace {

constexpr double kFullProgress = 100.0;
// How long a phase change waits for the monitor's acknowledgement.
constexpr DWORD kPhaseAcknowledgeTimeoutMs = 2000;

// Only the top is clamped: a negative step may take the value below 0.
void AddProgress(LibraryState& state, double increment) {
    state.progress += increment;
    if (state.progress > kFullProgress) state.progress = kFullProgress;
}

}  // namespace

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

BOOL KvMp3SetPhase(DWORD phase, double progress, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    state->phase = phase;
    if (progress == 0.0) {
        state->progress = 0.0;
    } else {
        AddProgress(*state, progress);
    }
    if (event) {
        // The monitor sets the event after its next refresh, so it shows every phase; a monitor that does
        // not answer only delays the worker.
        ResetEvent(event);
        WaitForSingleObject(event, kPhaseAcknowledgeTimeoutMs);
    }
    return TRUE;
}

BOOL KvMp3GetProgress(double* progress, DWORD* phase) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    if (progress) *progress = state->progress;
    if (phase) *phase = state->phase;
    return TRUE;
}

BOOL KvMp3SetProgress(double increment) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return FALSE;
    AddProgress(*state, increment);
    return TRUE;
}

}  // extern "C"
