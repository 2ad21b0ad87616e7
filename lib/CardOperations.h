// The card-kind paths of the media operations: the size query and the quick format of a media whose
// table row is a memory card. The callers hold the operation lock.
#pragma once

#include "KvMp3.h"
#include "LibraryState.h"

namespace kvmp3 {

// Card detect on the media's slot: sizeCodes[media] from the card size (36 without a card), the size kept
// for the quick format. A failed command sets *failed and leaves the size code as it was.
ACCESS_DEVICE_STATUS QueryCardSize(LibraryState& state, BYTE media, DWORD* sizeCodes, DWORD* failed);

// Clears the card's file-system sectors (phase 8) and writes its FAT volume (phase 7) for the size the
// last size query kept, then reports the format to the driver. A card whose volume cannot be laid out is
// refused before anything is erased.
PROGRAM_MEDIA_STATUS QuickFormatCard(LibraryState& state, BYTE media, HANDLE event);

}  // namespace kvmp3
