/*
 * Finds the drive letters of attached players by three independent searches: asking every volume
 * for its product id, following the registry from the SCSI disk keys to the mounted devices, or
 * walking the installed disk drives and their ENUM\SCSI keys. Each search first empties the
 * caller's three parallel arrays, then fills slots from the front with letter, media number and
 * device number, and returns whether it used a slot. The arrays need slotCount entries, and each
 * drive string needs room for three characters.
 */
#include "PlayerDriveSlots.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "setupapi.h"
#include "winioctl.h"

namespace {

constexpr char kVendor[] = "VRZ-OLA_";
// The first number is the device, the second the media: "VRZ-OLA_440U3_D1" is media 1 of device 3.
constexpr char kProductPattern[] = "VRZ-OLA_440U%d_D%d";
constexpr GUID kDiskDriveClass = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

void Trace(const char* text) { OutputDebugStringA(text); }

// An empty slot reads "?:" with device 255, which cannot be mistaken for a player, as their device
// numbers run from 0 to 9.
void ClearSlots(char** drives, BYTE* media, BYTE* devices, int slotCount) {
    for (int i = 0; i < slotCount; ++i) {
        std::strcpy(drives[i], "?:");
        media[i] = 0;
        devices[i] = 255;
    }
}

// The slot is not checked here; callers make sure it is below slotCount.
void FillSlot(char** drives, BYTE* media, BYTE* devices, int slot, char letter, BYTE mediaNumber,
              BYTE device) {
    drives[slot][0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    drives[slot][1] = ':';
    drives[slot][2] = 0;
    media[slot] = mediaNumber;
    devices[slot] = device;
}

// A REG_SZ value of an open key into a string (at most size bytes); false when it cannot be read.
bool QueryString(HKEY key, const char* name, std::string* out, DWORD size = 259) {
    // The extra zero byte ends the string even when the stored value fills all size bytes without
    // a terminator.
    std::vector<char> buffer(size + 1, 0);
    DWORD length = size;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &length) !=
        ERROR_SUCCESS) {
        return false;
    }
    out->assign(buffer.data());
    return true;
}

}  // namespace

// Expects the vendor, a blank and the product: "VRZ-OLA_ VRZ-OLA_440U2_D1" gives device 2 and
// media 1. The outputs are written only on success.
bool ParsePlayerDescription(const char* description, int* device, int* media) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s %s", kVendor, kProductPattern);
    // The 5 in d lies outside the media range 0 to 1, so text that does not match as far as the
    // second number fails the check below, and the result of sscanf need not be tested.
    int u = 5, d = 5;
    std::sscanf(description, pattern, &u, &d);
    // Both numbers index the slots and the media table later: out of range is no player.
    if (u < 0 || u > 9 || d < 0 || d > 1) return false;
    *device = u;
    *media = d;
    return true;
}

char DosDeviceLetter(const char* valueName) {
    constexpr char kPrefix[] = "\\DosDevices\\";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    // The prefix has 12 characters, so exactly 14 are accepted: "\DosDevices\E:" gives 'E', while
    // volume names, which carry another prefix, give 0.
    if (std::strlen(valueName) != kPrefixLength + 2 || std::strncmp(valueName, kPrefix, kPrefixLength) != 0)
        return 0;
    char letter = valueName[kPrefixLength];
    if (!std::isalpha(static_cast<unsigned char>(letter)) || valueName[kPrefixLength + 1] != ':') return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

BOOL FindPlayerDrivesByProductId(char** drives, BYTE* media, BYTE* devices, int slotCount) {
    ClearSlots(drives, media, devices, slotCount);
    int used = 0;
    // A and B are left out, and the search ends early once the slots are full.
    for (char letter = 'C'; letter <= 'Z' && used < slotCount; ++letter) {
        char name[8];
        std::snprintf(name, sizeof name, "\\\\.\\%c:", letter);
        HANDLE volume = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            char line[64];
            std::snprintf(line, sizeof line, "CreateFile failed with error: %d\n",
                          static_cast<int>(GetLastError()));
            Trace(line);
            continue;
        }
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        // The buffer is read through a descriptor pointer below, so it needs that type's
        // alignment.
        alignas(STORAGE_DEVICE_DESCRIPTOR) BYTE answer[512] = {};
        DWORD returned = 0;
        bool matched = false;
        BYTE device = 0;
        if (!DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer,
                             sizeof answer, &returned, nullptr)) {
            char line[64];
            std::snprintf(line, sizeof line, "IOCTL failed with error code%d.\n\n",
                          static_cast<int>(GetLastError()));
            Trace(line);
        } else {
            const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(answer);
            // The product id offset counts only if the driver returned enough bytes to include
            // that field, which ends where ProductRevisionOffset begins. Zero stands for no
            // product id.
            ULONG offset = returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset)
                               ? descriptor->ProductIdOffset
                               : 0;
            std::string productId;
            if (offset != 0 && offset < returned) {
                // The id is a string inside the driver's answer, so the copy stops at its
                // terminator or at the end of the returned bytes, whichever comes first.
                for (ULONG i = offset; i < returned && answer[i] != 0 && productId.size() < 260; ++i) {
                    productId += static_cast<char>(answer[i]);
                }
            }
            if (!productId.empty()) {
                Trace("Product ID: ");
                Trace(productId.c_str());
                for (int u = 0; u <= 9 && !matched; ++u) {
                    char wanted[32];
                    // Only media 0 is looked for, so the D1 volume of a player gets no slot in
                    // this search.
                    std::snprintf(wanted, sizeof wanted, kProductPattern, u, 0);
                    // Comparing just the length of the wanted text accepts an id with padding
                    // after it.
                    if (productId.compare(0, std::strlen(wanted), wanted) == 0) {
                        Trace("Got one!\n");
                        matched = true;
                        device = static_cast<BYTE>(u);
                    }
                }
            }
        }
        // Closed on every path: a handle left open here makes a later lock of the volume fail.
        if (!CloseHandle(volume)) Trace("Failed to close device.\n");
        if (matched) FillSlot(drives, media, devices, used++, letter, 0, device);
    }
    return used > 0;
}

BOOL FindPlayerDrivesByRegistry(char** drives, BYTE* media, BYTE* devices, int slotCount) {
    ClearSlots(drives, media, devices, slotCount);
    int used = 0;
    for (int u = 0; u <= 9 && used < slotCount; ++u) {
        char product[32];
        // The key is looked up under the name of media 0, so one pass of this loop stands for one
        // player.
        std::snprintf(product, sizeof product, kProductPattern, u, 0);
        std::string keyName = std::string("SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_VRZ-OLA__&Prod_") +
                              product + "&Rev_";
        HKEY disk = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &disk) != ERROR_SUCCESS) {
            Trace("No key\n");
            continue;
        }
        std::string prefix;
        char instance[260];
        // Old instances stay in the registry after the player is gone, so a prefix is taken only
        // from one with a Control subkey. If several have both, the last one read wins.
        for (DWORD i = 0; RegEnumKeyA(disk, i, instance, sizeof instance) == ERROR_SUCCESS; ++i) {
            HKEY instanceKey = nullptr, control = nullptr;
            std::string controlName = std::string(instance) + "\\Control";
            if (RegOpenKeyExA(disk, instance, 0, KEY_READ, &instanceKey) != ERROR_SUCCESS) continue;
            // The Control subkey exists only while the device is present.
            if (RegOpenKeyExA(disk, controlName.c_str(), 0, KEY_READ, &control) == ERROR_SUCCESS) {
                Trace("Key opened\n");
                std::string value;
                if (QueryString(instanceKey, "ParentIdPrefix", &value)) prefix = value;
                RegCloseKey(control);
            }
            RegCloseKey(instanceKey);
        }
        RegCloseKey(disk);
        // An empty prefix must not go on: find would match it in any data, and the first drive
        // letter listed would be taken for the player.
        if (prefix.empty()) {
            Trace("No device\n");
            continue;
        }
        HKEY mounted = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &mounted) !=
            ERROR_SUCCESS) {
            continue;
        }
        char letter = 0;
        for (DWORD i = 0;; ++i) {
            char name[260];
            // RegEnumValueA overwrites both lengths with the sizes it found, so they are set again
            // on every round.
            DWORD nameLength = sizeof name;
            BYTE data[1024];
            DWORD dataLength = sizeof data;
            DWORD type = 0;
            LONG r = RegEnumValueA(mounted, i, name, &nameLength, nullptr, &type, data, &dataLength);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS || type != REG_BINARY) continue;
            char candidate = DosDeviceLetter(name);
            if (!candidate) continue;
            std::string narrow;
            // The data is taken as UTF-16 and the low byte of each pair is kept: 53 00 43 00
            // becomes "SC". An odd last byte is ignored.
            for (DWORD k = 0; k + 1 < dataLength; k += 2) narrow += static_cast<char>(data[k]);
            // The device path stored for a letter contains the parent id prefix of its disk, and
            // that ties the letter to this player.
            if (narrow.find(prefix) != std::string::npos) {
                Trace(" Got one\n");
                letter = candidate;
                break;
            }
        }
        RegCloseKey(mounted);
        if (!letter) continue;
        // Each player found moves used on by two, so two players land in slots 0 and 2. That may
        // carry used past slotCount, but the loop condition stops before another slot is filled.
        FillSlot(drives, media, devices, used++, letter, 0, static_cast<BYTE>(u));
        ++used;  // the card's slot of the player stays empty
    }
    return used > 0;
}

BOOL FindPlayerDrivesBySetup(char** drives, BYTE* media, BYTE* devices, int slotCount) {
    ClearSlots(drives, media, devices, slotCount);
    HDEVINFO set = SetupDiGetClassDevsA(&kDiskDriveClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        Trace("GetClassDevs failed\n");
        return FALSE;
    }
    int used = 0;
    SP_DEVINFO_DATA data{};
    // SetupDiEnumDeviceInfo rejects the structure unless its size is filled in.
    data.cbSize = sizeof data;
    DWORD index = 0;
    bool stopped = false;
    for (; used < slotCount && SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        std::vector<BYTE> ids(256);
        DWORD needed = 0, type = 0;
        // Retries with a larger buffer as long as the size is the only problem. Any other error
        // ends the whole search, though slots already filled are kept and still count for the
        // result.
        while (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, ids.data(),
                                                  static_cast<DWORD>(ids.size()), &needed)) {
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
                Trace("GetDeviceRegistryProperty failed\n");
                stopped = true;
                break;
            }
            ids.assign(needed + 1, 0);
        }
        if (stopped) break;
        // The property is a list of strings; the added zero guarantees an end, and the string
        // built below takes just the first id.
        ids.push_back(0);
        std::string hardwareId(reinterpret_cast<const char*>(ids.data()));
        // Eight is the length of the vendor text, so this keeps ids that begin with it in any
        // letter case.
        if (hardwareId.size() < 8 || strncasecmp(hardwareId.c_str(), kVendor, 8) != 0) continue;
        // The zero fill and the shortened size keep the text terminated. If the query fails, the
        // description is empty and ParsePlayerDescription turns the device down.
        char description[64] = {};
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, &type,
                                          reinterpret_cast<BYTE*>(description), sizeof description - 1,
                                          nullptr);
        int u = 0, d = 0;
        if (!ParsePlayerDescription(description, &u, &d)) continue;
        Trace("Got one:");
        HKEY enumKey = nullptr;
        std::string keyName = "ENUM\\SCSI\\" + hardwareId;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &enumKey) != ERROR_SUCCESS)
            continue;
        // Below every instance number, so that instance 0000 can be taken too.
        long best = -1;
        std::string bestInstance;
        char instance[260];
        // Among the instances of this hardware id, the one with the highest driver number is
        // chosen.
        for (DWORD i = 0; RegEnumKeyA(enumKey, i, instance, sizeof instance) == ERROR_SUCCESS; ++i) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(enumKey, instance, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
            std::string driver;
            if (QueryString(key, "Driver", &driver) && driver.size() >= 4) {
                // The Driver value ends in a four-digit number: "DiskDrive\0003" gives 3. An
                // ending that is not all digits leaves the instance out.
                std::string digits = driver.substr(driver.size() - 4);
                bool numeric = true;
                for (char c : digits) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
                long number = numeric ? std::strtol(digits.c_str(), nullptr, 10) : -1;
                if (numeric && number > best) {
                    best = number;
                    bestInstance = instance;
                }
            }
            RegCloseKey(key);
        }
        char letter = 0;
        HKEY chosen = nullptr;
        // A best of -1 means that no instance had a usable driver number, and the device gets no
        // letter.
        if (best >= 0 &&
            RegOpenKeyExA(enumKey, bestInstance.c_str(), 0, KEY_READ, &chosen) == ERROR_SUCCESS) {
            std::string assignment;
            if (QueryString(chosen, "CurrentDriveLetterAssignment", &assignment) && !assignment.empty()) {
                letter = assignment[0];
                Trace("Got Golx drive\n");
            }
            RegCloseKey(chosen);
        }
        RegCloseKey(enumKey);
        // A slot is used up only when a letter was found, so players without one leave no gap.
        if (letter)
            FillSlot(drives, media, devices, used++, letter, static_cast<BYTE>(d), static_cast<BYTE>(u));
    }
    // The last error belongs to the enumeration only if that is what ended the loop, so a stop on
    // error or a full table is ruled out first.
    if (!stopped && used < slotCount && GetLastError() != ERROR_NO_MORE_ITEMS) Trace("EnumDeviceInfo failed");
    SetupDiDestroyDeviceInfoList(set);
    return used > 0;
}
