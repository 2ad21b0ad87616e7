// SetupAPI of the simulated PC: device information sets over the PnP manager's device tree and the Enum keys,
// device registry properties, the class installer's remove, and the OEM INF copy into the INF store.
#pragma once

#include <string>
#include <string_view>

#include "windows.h"

// Untyped on purpose: callers pass the value back and don't look inside. Failure of
// SetupDiGetClassDevs is INVALID_HANDLE_VALUE, not null, so a null check misses it.
typedef PVOID HDEVINFO;
typedef UINT DI_FUNCTION;

// The caller sets cbSize to sizeof(SP_DEVINFO_DATA) before the first call. Another value, such as
// 4, makes the enumeration fail with ERROR_INVALID_USER_BUFFER.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// SetupDiGetClassDevs flags.
#define DIGCF_DEFAULT 0x00000001
// Without this flag the set also holds devices that have just an Enum key left from an earlier
// plug-in.
#define DIGCF_PRESENT 0x00000002
// Needed when no class GUID is given: a null GUID without this flag fails with
// ERROR_INVALID_PARAMETER.
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000
// Returned as a multi-string on both families, although Windows 9x stores the ids as one
// comma-separated string.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_ENUMERATOR_NAME 0x00000016

// Class installer functions.
#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_REMOVE 0x00000005

// SetupCopyOEMInf media types and copy styles.
#define SPOST_NONE 0
#define SPOST_PATH 1
#define SPOST_URL 2
#define SP_COPY_DELETESOURCE 0x0000001
#define SP_COPY_REPLACEONLY 0x0000002
// An INF already in the store makes the copy fail with ERROR_FILE_EXISTS, and the destination
// buffer still receives the name of that copy.
#define SP_COPY_NOOVERWRITE 0x0000008
// Replaces the stored copy when the offered DriverVer is newer; an equal or older one makes the
// call fail and leaves the copy as it was.
#define SP_COPY_NEWER_ONLY 0x0010000
#define SP_COPY_OEMINF_CATALOG_ONLY 0x0040000

// SetupAPI's own error codes.
#define ERROR_INVALID_USER_BUFFER 1784L
// The codes with 0xE0000000 don't fit a signed 32-bit long, so compare them as DWORD.
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_DI_DO_DEFAULT 0xE000020EL
#define ERROR_INVALID_CLASS_INSTALLER 0xE000020DL

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HANDLE hwndParent, DWORD Flags);
// Call with MemberIndex 0, 1, 2 and so on until it returns FALSE with ERROR_NO_MORE_ITEMS; other
// errors mean the walk failed.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// A short buffer fails with ERROR_INSUFFICIENT_BUFFER and reports the full byte count in
// RequiredSize, so a caller can ask, allocate and ask again.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                             DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                             PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent);
#define SetupDiGetClassDevs SetupDiGetClassDevsA
#define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyA
#define SetupCopyOEMInf SetupCopyOEMInfA
#define SetupDiGetDeviceInstanceId SetupDiGetDeviceInstanceIdA

namespace setupapi {

// "{4D36E967-E325-11CE-BFC1-08002BE10318}" and back; false for text of another form.
std::string GuidToString(const GUID& guid);
bool GuidFromString(std::string_view text, GUID* guid);

}  // namespace setupapi
