// The earlier player products built on the same chip family, as their installers left them: one fixed-width
// row each, in the order FindLegacyPlayers looks for them.
#pragma once

#include <cstddef>
#include <string>

namespace kvinstall {

struct LegacyPlayer {
    char uninstallId[40];  // "{GUID}" of the uninstall entry; all zeros for the last four
    char deviceClass[40];  // "{GUID}" of the product's device setup class
    char scsiVendor[10];   // 8 characters padded with "_"
    char scsiProduct[12];  // the product field, also the product's enumerator name
};
static_assert(sizeof(LegacyPlayer) == 102);

inline constexpr size_t kLegacyPlayerCount = 38;
extern const LegacyPlayer kLegacyPlayers[kLegacyPlayerCount];

// The uninstall id of the rows that have no uninstall entry.
inline constexpr char kNoUninstallId[] = "{00000000-0000-0000-0000-000000000000}";

// Two products named themselves longer than their uninstall entry: FindLegacyPlayers gives the longer name.
struct LegacyNameReplacement {
    const char* displayName;
    const char* productName;
};
inline constexpr size_t kLegacyNameReplacementCount = 2;
extern const LegacyNameReplacement kLegacyNameReplacements[kLegacyNameReplacementCount];

// The one product that kept a further key pair under SOFTWARE: its row and the two keys, child first.
inline constexpr size_t kLegacyExtraKeysRow = 4;
inline constexpr char kLegacyExtraKey[] = "SOFTWARE\\Elvaro Digital\\Sync Manager";
inline constexpr char kLegacyExtraKeyParent[] = "SOFTWARE\\Elvaro Digital";

// The uninstall display name a row's product registered: the brand (its vendor field without the padding,
// in title case), the product field and " MP3 Player".
std::string LegacyDisplayName(size_t row);

}  // namespace kvinstall
