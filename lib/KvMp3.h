// KvMp3: the device access library of the VRZ-OLA 440 player. Every program of the suite reaches the
// player through these exports and records; their argument and result types are part of the interface.
//
// The records keep the 32-bit Windows field widths; only slots that hold an address are pointer-sized.
#pragma once

#include "windows.h"

// ---- result and mode enumerations (32-bit)

// As an open argument: which device is wanted. As a result: the mode of the opened device.
enum DEVICE_STATUS : DWORD {
    DEVICE_STATUS_UNAVAILABLE = 0,  // open: ordinary name, no version query; query: the request failed
    DEVICE_STATUS_NORMAL = 1,       // open: ordinary name, then read the flash protocol version
    DEVICE_STATUS_RECOVERY = 2,     // open: recovery device name; query: device in recovery mode
    DEVICE_STATUS_NO_ANSWER = 3,    // open: as 0; query: the request returned no data
};

enum ACCESS_DEVICE_STATUS : DWORD {
    ACCESS_DEVICE_OK = 0,
    ACCESS_DEVICE_FAILED = 1,
};

enum PROGRAM_MEDIA_STATUS : DWORD {
    PROGRAM_MEDIA_OK = 0,
    PROGRAM_MEDIA_NO_MEMORY = 1,
    PROGRAM_MEDIA_BAD_FILE = 2,
    PROGRAM_MEDIA_NO_DEVICE = 3,
    PROGRAM_MEDIA_ERASE_FAILED = 4,
    PROGRAM_MEDIA_WRITE_FAILED = 6,
    PROGRAM_MEDIA_UNSUPPORTED = 8,
    PROGRAM_MEDIA_NOT_SYSTEM_MEDIA = 9,
    PROGRAM_MEDIA_NO_ROOM = 10,
};

static_assert(sizeof(DEVICE_STATUS) == 4 && sizeof(ACCESS_DEVICE_STATUS) == 4 &&
              sizeof(PROGRAM_MEDIA_STATUS) == 4);

// ---- records

// The hand-over record the USB driver keeps per device (I/O controls 0x222000 and 0x222004).
struct _USER_DATA {
    DWORD lockOut;       // set: the miniport's requests are refused
    DWORD mediaChanged;  // one-shot: the miniport's next request reports a media change
    DWORD removalAllowed;
    DWORD spare;
};
static_assert(sizeof(_USER_DATA) == 16);

constexpr DWORD kMaxBinaryFiles = 12;
constexpr DWORD kBinaryFileNameLength = 260;

// The firmware file set of one chip revision, followed by the version tables the library fills. Each
// version entry is a pair of 16-bit words.
struct _BinaryFilesInformation {
    DWORD NumberOfBinaryFiles;
    CHAR FileName[kMaxBinaryFiles][kBinaryFileNameLength];
    CHAR FileDescription[kMaxBinaryFiles][kBinaryFileNameLength];
    INT BootManagerFileNumber;  // 1-based
    INT RecoveryFileNumber;     // 1-based
    INT PlayerFileNumber;       // 1-based
    BYTE FileTag[kMaxBinaryFiles];
    INT FileFormatType[kMaxBinaryFiles];
    WORD CurrentVersionFirst[kMaxBinaryFiles][2];   // words 3 and 4 of the file on the player
    WORD CurrentVersionSecond[kMaxBinaryFiles][2];  // words 1 and 2 of the file on the player
    WORD UpgradeVersionFirst[kMaxBinaryFiles][2];   // words 3 and 4 of the file on disk
    WORD UpgradeVersionSecond[kMaxBinaryFiles][2];  // words 1 and 2 of the file on disk
};
static_assert(sizeof(_BinaryFilesInformation) == 6508);

#pragma pack(push, 1)
// Memory-card identification register as the card command returns it, bytes in reply order.
struct _MMC_CID {
    DWORD Words[4];
    WORD Tail;
};
#pragma pack(pop)
static_assert(sizeof(_MMC_CID) == 18);

// Memory-card specific data register, bytes in reply order.
struct _MMC_CSD {
    DWORD Words[4];
};
static_assert(sizeof(_MMC_CSD) == 16);

// ---- exports

extern "C" {

// Library layer: opens, close and the status calls.
BOOL KvMp3OpenDriver(DEVICE_STATUS mode);
BOOL KvMp3OpenDriverEx(char instance, DEVICE_STATUS mode);
BOOL KvMp3OpenDriverNoBlock(char instance, DEVICE_STATUS mode);
BOOL KvMp3OpenDriverNoBlockEx(DEVICE_STATUS mode);
BOOL KvMp3CloseDriver();
BOOL KvMp3GetStatus(_USER_DATA* userData);
BOOL KvMp3SetStatus(_USER_DATA* userData);
DEVICE_STATUS KvMp3GetDeviceStatus();
DWORD KvMp3GetChipId(BYTE mode);
ACCESS_DEVICE_STATUS KvMp3GetPowerStatus(DWORD* value);
INT KvMp3GetDeviceVersion(DWORD* version);

// Media geometry, block status, formatting, system-area programming and versions.
ACCESS_DEVICE_STATUS KvMp3GetFlashSizes(DWORD* sizeCodes, DWORD* failed);
BOOL KvMp3FreeMemoryDevice(BYTE media);
PROGRAM_MEDIA_STATUS KvMp3BuildBlockStatus(DWORD* sizeCodes, BYTE media, INT flag,
                                           _BinaryFilesInformation* files, HANDLE event);
BYTE KvMp3FatPrepareSupported(BYTE media);
PROGRAM_MEDIA_STATUS KvMp3FatEraseDataArea(DWORD* sizeCodes, BYTE media, HANDLE event);
PROGRAM_MEDIA_STATUS KvMp3QuickFormatGolx(DWORD* sizeCodes, BYTE media, INT useRegistryReserve,
                                          _BinaryFilesInformation* files, HANDLE event);
PROGRAM_MEDIA_STATUS KvMp3FatFormatEx(DWORD* sizeCodes, BYTE media, INT withFiles, BYTE* files[],
                                      DWORD fileSizes[], BYTE* companions[], DWORD companionSizes[],
                                      _BinaryFilesInformation* fileSet, HANDLE event);
PROGRAM_MEDIA_STATUS KvMp3ProgramGolxMedia(DWORD* sizeCodes, BYTE media, BYTE* files[], DWORD fileSizes[],
                                           BYTE* companions[], DWORD companionSizes[],
                                           _BinaryFilesInformation* fileSet, HANDLE event);
PROGRAM_MEDIA_STATUS KvMp3GetFirmwareVersion(DWORD* sizeCodes, BYTE media, _BinaryFilesInformation* fileSet);
PROGRAM_MEDIA_STATUS KvMp3GetFileVersion(BYTE* files[], DWORD fileSizes[], _BinaryFilesInformation* fileSet);

// Phase and progress, shared between a worker and a monitor thread.
BOOL KvMp3SetPhase(DWORD phase, double progress, HANDLE event);
BOOL KvMp3GetProgress(double* progress, DWORD* phase);
BOOL KvMp3SetProgress(double increment);

// Raw layer: one request each, no lock.
BOOL KvMp3DDOpenDriver(char instance, BYTE scan, DEVICE_STATUS mode);
BOOL KvMp3DDOpenDriverNoBlock(char instance, BYTE scan, DEVICE_STATUS mode);
BOOL KvMp3DDCloseDriver();
BOOL KvMp3DDGetStatus(_USER_DATA* userData);
BOOL KvMp3DDSetStatus(_USER_DATA* userData);
BOOL KvMp3DDSetFormatStatus(INT value);
DWORD KvMp3DDGetDeviceStatus();
BYTE KvMp3DDGetDeviceVersion(DWORD* version);
BOOL KvMp3DDReconfigure();
DWORD KvMp3DDGetChipId();
BOOL KvMp3DDWrite(BYTE* buffer, DWORD length);
BOOL KvMp3DDRead(BYTE* buffer, DWORD length);

// Memory card: the slot comes first; no lock.
BOOL KvMp3MMCDetectMedia(BYTE slot, DWORD* sectors, BYTE* status, BYTE* cardByte, BYTE* eraseGroup);
BOOL KvMp3MMCReadStatus(BYTE slot, WORD* value);
BOOL KvMp3MMCReadCID(BYTE slot, _MMC_CID* cid, BYTE* status);
BOOL KvMp3MMCReadOCR(BYTE slot, DWORD* ocr, BYTE* status);
BOOL KvMp3MMCReadCSD(BYTE slot, _MMC_CSD* csd, BYTE* status);
BOOL KvMp3MMCProgramCSD(BYTE slot, _MMC_CSD* csd, BYTE* status);
BOOL KvMp3MMCReadBlock(BYTE slot, DWORD sector, BYTE* data);
BOOL KvMp3MMCReadMultipleBlock(BYTE slot, DWORD sector, WORD count, BYTE* data);
BOOL KvMp3MMCWriteBlock(BYTE slot, DWORD sector, BYTE* data);
BOOL KvMp3MMCWriteMultipleBlock(BYTE slot, DWORD sector, WORD count, BYTE* data);
BOOL KvMp3MMCErase(BYTE slot, DWORD first, DWORD count, BYTE* status);
BOOL KvMp3MMCEraseFileSystemSectors(BYTE slot, DWORD sectors, double* progress);
BOOL KvMp3MMCEraseAllBlocks(BYTE slot, DWORD sectors, double* progress);
BOOL KvMp3MMCFormat(BYTE slot, DWORD sectors, double* progress);

}  // extern "C"
