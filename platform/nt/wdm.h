// The WDM kernel surface of the simulated machine: types, records, constants and routines with their NT
// names, parameter order and values. Records are simplified where nothing reads the rest.
//
// A 32-bit design on a 64-bit host: WCHAR is char16_t (write u"..." literals), and a slot that holds an
// address is pointer-sized. Every routine states the highest run level it may be called at; calling it
// above that level is reported through the machine's fault handler, as a bug check would be on Windows.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "windef.h"

#ifndef NTKERNELAPI
#define NTKERNELAPI
#define NTSYSAPI
#define NTHALAPI
#define FASTCALL
#define DECLSPEC_IMPORT
// The macros in this block expand to nothing or to plain inline, so Windows prototypes can stand
// here as a driver source writes them. The functions defined in this header need the inline:
// without it two sources that include the header would both define them and the link would fail.
#define FORCEINLINE inline
#define IN
#define OUT
#define OPTIONAL
#endif

// ---------------------------------------------------------------- base types

typedef int16_t CSHORT;
// A run level takes one byte, which is also how the IRP keeps CancelIrql. The levels below run
// from 0 to 31, so they fit, and they are compared as numbers.
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG KAFFINITY;  // 32 bits: keeps the resource descriptor at its 16 bytes
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef NTSTATUS* PNTSTATUS;
typedef CHAR* PCHAR;
typedef CHAR* PSZ;
typedef const CHAR* PCSZ;
typedef void* PSECURITY_DESCRIPTOR;
// Four bytes wide, unlike the one-byte BOOLEAN, so a pointer to one cannot stand in for a pointer
// to the other even though both hold a truth value.
typedef ULONG LOGICAL;
typedef ULONG* PLOGICAL;
typedef GUID* PGUID;
typedef const GUID* LPCGUID;
typedef const GUID* PCGUID;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
// These three structures stay incomplete in this header: a driver can hold, pass and compare the
// pointers but cannot reach a field or take a size.
typedef struct _ETHREAD* PETHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _EPROCESS* PEPROCESS;

// KernelMode is 0 and UserMode 1. The enum converts to the one-byte KPROCESSOR_MODE wherever a
// wait mode or an IRP's RequestorMode is wanted.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// The order of the numbers is the rule. "Up to DISPATCH_LEVEL" in the notes below admits 0, 1 and
// 2, while "below DISPATCH_LEVEL" admits just PASSIVE_LEVEL and APC_LEVEL.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

// The size and the shift state one fact twice and must change together: 1 << 12 is 0x1000, or 4096
// bytes.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

#define ANYSIZE_ARRAY 1

// The test is on the sign, so informational and pending codes pass as well as zero: STATUS_PENDING
// (0x103) and STATUS_TIMEOUT (0x102) count as success and must be compared for by name. Warnings
// fail it, since 0x80000005 is negative as an NTSTATUS.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits of a status are its severity. 0x40000000 >> 30 is 1 (information), 0x80000005
// >> 30 is 2 (warning) and 0xC000000D >> 30 is 3 (error). The cast to ULONG matters: shifting the
// signed value would bring in sign bits and give -1 for an error.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// Goes from a member back to the record that holds it by subtracting the member's offset. A driver
// that queues IRPs through Tail.Overlay.ListEntry gets the IRP back with CONTAINING_RECORD(entry,
// IRP, Tail.Overlay.ListEntry). The address must be of exactly that member in a real record; the
// list head itself is in no such record.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - offsetof(type, field)))
// Gives the size of a record's fixed part, which is what variable-length records are sized from.
// For KEY_VALUE_PARTIAL_INFORMATION, Data is at 12 while sizeof is 16 because of padding, so a
// value of n bytes needs 12 + n.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define ARGUMENT_PRESENT(ArgumentPointer) ((CHAR*)((ULONG_PTR)(ArgumentPointer)) != (CHAR*)NULL)
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// ---------------------------------------------------------------- status values

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// The same value as STATUS_SUCCESS. A wait for one of several objects adds the index of the object
// to it, so index 1 gives STATUS_WAIT_1, and a limit of 64 objects makes STATUS_WAIT_63 the last.
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_63 ((NTSTATUS)0x0000003FL)
#define STATUS_ABANDONED ((NTSTATUS)0x00000080L)
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_KERNEL_APC ((NTSTATUS)0x00000100L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
// A success code by NT_SUCCESS. Code that waits with a timeout has to compare with this value, or
// it takes an expired wait for a signalled object.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Also passes NT_SUCCESS. A dispatch routine that returns it must have marked the IRP with
// IoMarkIrpPending, and the sender then has to wait for the completion before it reads the final
// status.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
#define STATUS_NOT_ALL_ASSIGNED ((NTSTATUS)0x00000106L)
#define STATUS_SOME_NOT_MAPPED ((NTSTATUS)0x00000107L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
// A warning, so NT_SUCCESS is false although a cut result was delivered. STATUS_BUFFER_TOO_SMALL
// below is an error by its severity bits, so the two can be told apart with NT_WARNING and
// NT_ERROR as well as by value.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_MEDIA_CHANGED ((NTSTATUS)0x8000001CL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEDIA_IN_DEVICE ((NTSTATUS)0xC0000013L)
#define STATUS_NONEXISTENT_SECTOR ((NTSTATUS)0xC0000015L)
// Returned by a completion routine to stop the completion of an IRP at that point: the driver owns
// the IRP again, and must either complete it later or free it if it allocated it.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_DISK_CORRUPT_ERROR ((NTSTATUS)0xC0000032L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_INVALID ((NTSTATUS)0xC0000039L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD ((NTSTATUS)0xC000003BL)
#define STATUS_DATA_OVERRUN ((NTSTATUS)0xC000003CL)
#define STATUS_DATA_ERROR ((NTSTATUS)0xC000003EL)
#define STATUS_CRC_ERROR ((NTSTATUS)0xC000003FL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DEVICE_ALREADY_ATTACHED ((NTSTATUS)0xC0000038L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_MEDIA_WRITE_PROTECTED ((NTSTATUS)0xC00000A2L)
// Severity 2, like STATUS_MEDIA_CHANGED and STATUS_DEVICE_BUSY: both NT_SUCCESS and NT_ERROR are
// false for it, so code that branches on NT_ERROR alone would miss it.
#define STATUS_VERIFY_REQUIRED ((NTSTATUS)0x80000016L)
#define STATUS_NOT_LOCKED ((NTSTATUS)0xC000002AL)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059L)
#define STATUS_UNRECOGNIZED_VOLUME ((NTSTATUS)0xC000014FL)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_POWER_FAILURE ((NTSTATUS)0xC000009EL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
#define STATUS_GENERIC_NOT_MAPPED ((NTSTATUS)0xC00000E6L)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_FILE_CLOSED ((NTSTATUS)0xC0000128L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_DEVICE_PROTOCOL_ERROR ((NTSTATUS)0xC0000186L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_RETRY ((NTSTATUS)0xC000022DL)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_TRANSACTION_ABORTED ((NTSTATUS)0xC000020FL)
#define STATUS_DRIVER_INTERNAL_ERROR ((NTSTATUS)0xC0000183L)
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017CL)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0L)

// ---------------------------------------------------------------- lists

typedef struct _SINGLE_LIST_ENTRY {
    // Null ends the list. The head is an entry of the same type whose Next is the first element,
    // so a head must start with Next null before the first push.
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head that points to itself both ways. The other list functions follow the
// links without a null check, so a head that was merely zeroed would make them write through a
// null pointer.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
// Joins the two neighbours and returns TRUE when the list is now empty. With one entry both
// neighbours are the head, so they compare equal; with two entries they are the head and the other
// entry, so the result is FALSE. The head is not needed, just the entry.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    // Both neighbours are read before either is written. The links of the removed entry are left
    // as they were, so removing it a second time would relink neighbours that may have changed
    // since; call InitializeListHead on the entry if it may be removed twice.
    PLIST_ENTRY blink = Entry->Blink;
    PLIST_ENTRY flink = Entry->Flink;
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}
// On an empty list Flink is the head, so the head itself comes back rather than null. Callers
// check IsListEmpty first, otherwise CONTAINING_RECORD on the result gives a record that does not
// exist.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}
// Takes the newest entry of a list filled with InsertTailList. As with RemoveHeadList, an empty
// list gives back its own head.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    RemoveEntryList(entry);
    return entry;
}
// Puts the entry between the last one and the head, so together with RemoveHeadList it makes a
// first-in, first-out queue: inserting A and then B removes A first. The entry must not be in a
// list already, since its links are overwritten.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    // The old last entry is kept before the head is changed. On an empty list it is the head
    // itself, and the same four writes then point the head at the entry in both directions.
    PLIST_ENTRY blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// The mirror of InsertTailList: the entry goes before the current first one. It serves to put a
// request back at the front of its queue, so that it is again the next one removed.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY flink = ListHead->Flink;
    Entry->Flink = flink;
    Entry->Blink = ListHead;
    flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// The list works as a stack, so entries come off in the reverse order of pushing. Nothing here
// takes a lock; ExInterlockedPushEntryList is the form that brings one.
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
// Null for an empty list, where the head is left alone. Otherwise the second entry becomes the
// first, and the popped entry still holds its old Next.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first) ListHead->Next = first->Next;
    return first;
}

// ---------------------------------------------------------------- strings

typedef struct _UNICODE_STRING {
    // Being a 16-bit byte count, it cannot pass 65535, which allows 32767 characters of two bytes.
    // The character count is Length / sizeof(WCHAR).
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    // Need not be terminated, since Length alone says where the text ends. Code that hands it to
    // wcslen or to a %ws format may run past the end; %wZ takes the whole UNICODE_STRING instead.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// The 8-bit counterpart. A character is one byte here, so Length is also the number of characters;
// the same text as a UNICODE_STRING has twice the Length.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// The argument must be an array, because the lengths come from sizeof. An array of A, B and the
// terminator in WCHARs takes 6 bytes, which gives Length 4 and MaximumLength 6. For a pointer
// sizeof would measure the pointer and not the text.
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (decltype(&(s)[0]))(s) }

// Any level for strings in non-paged memory.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
NTSYSAPI VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString);
// Has no status to return, and in NT it cuts the text to the destination's MaximumLength. Where a
// cut must be noticed, compare the lengths, or use the append routines, which return an NTSTATUS.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// PASSIVE_LEVEL when AllocateDestinationString (paged pool).
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
// With AllocateDestinationString TRUE the routine sets the destination's Buffer to new memory,
// which the caller gives back with RtlFreeAnsiString. With FALSE the caller's own Buffer and
// MaximumLength are used, and must be set before the call.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
// For strings whose buffer RtlAnsiStringToUnicodeString allocated. A string set up by
// RtlInitUnicodeString points at the caller's text and must not be passed here.
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Formatting with the Windows conversions. In a wide format %s and %ws take wide strings and %S and %hs narrow
// ones; in a narrow format %s and %hs take narrow strings, %S and %ws wide ones, %Z an ANSI_STRING* and %wZ a
// UNICODE_STRING*. Also %d %i %u %x %X %o %c %p %%, flags, width, precision, and the h l ll I64 I32 I z sizes.
// The result is always terminated; STATUS_BUFFER_OVERFLOW when it was cut.
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
// The Cch form counts characters and the Cb forms bytes. For WCHAR text[16] that is 16 here and 32
// for RtlStringCbPrintfW; passing the byte count here would let the text run to twice the size of
// the buffer.
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
// The old unbounded forms (the caller sizes the buffer); return the characters written.
int swprintf(PWSTR buffer, PCWSTR format, ...);
int _snwprintf(PWSTR buffer, size_t count, PCWSTR format, ...);
// These share their names with the C library's wide functions but take char16_t, so in C++ they
// are overloads told apart by the argument type. A u"..." literal picks these, and an L"..."
// literal picks the library's.
size_t wcslen(PCWSTR string);
PWSTR wcscpy(PWSTR destination, PCWSTR source);
PWSTR wcscat(PWSTR destination, PCWSTR source);
int wcscmp(PCWSTR string1, PCWSTR string2);
int _wcsicmp(PCWSTR string1, PCWSTR string2);
PWSTR wcsstr(PWSTR string, PCWSTR search);

// ---------------------------------------------------------------- memory

#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// Source and destination may overlap, as with memmove. RtlCopyMemory above is memcpy and must not
// be used to shift data within one buffer.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// The length comes before the fill byte, the reverse of memset, and the macro swaps them.
// Arguments given in memset order would compile, but would use the fill value as the length.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// Nonzero when the bytes are equal, the opposite sense of the memcmp inside it. A Length of 0
// counts as equal.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns how many leading bytes match, not an order as memcmp does. Two blocks are equal when the
// result is Length, and a result of 0 means that the first byte already differs.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// A bytewise comparison is enough because a GUID has no padding: 4 + 2 + 2 + 8 bytes make 16. It
// takes references, so GUIDs are passed by name and pointers such as QueryInterface.InterfaceType
// must be dereferenced.
FORCEINLINE BOOLEAN IsEqualGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
#define InlineIsEqualGUID IsEqualGUID
// DEFINE_GUID(name, ...) gives an inline constant of that name.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// ---------------------------------------------------------------- pool

typedef enum _POOL_TYPE {
    // The paged kinds are the odd values 1 and 5, and the non-paged ones are 0, 2, 4 and 6. Memory
    // touched at DISPATCH_LEVEL, for instance by a DPC routine or under a spin lock, must come
    // from a non-paged kind.
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
} POOL_TYPE;

// Non-paged: up to DISPATCH_LEVEL; paged: below DISPATCH_LEVEL. Fresh memory is not zeroed.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// For memory from either allocation routine. The pointer must be the one the allocation returned,
// not an address inside the block.
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------- run levels, spin locks, interlocked

NTHALAPI KIRQL NTAPI KeGetCurrentIrql();
// Stores the previous level through OldIrql, and that value is what KeLowerIrql must be given
// later. Pairs nest: the level raised last is lowered first. NewIrql must not be below the current
// level.
NTHALAPI VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTHALAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel();

// The lock is the caller's own storage, usually in a device extension, and has to be initialised
// before the first acquire. It must lie in non-paged memory, since it is touched at
// DISPATCH_LEVEL.
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raise to DISPATCH_LEVEL. Taking a lock the running code already holds is reported (it would hang).
NTKERNELAPI VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// NewIrql is the level KeAcquireSpinLock stored. With two nested locks the inner release goes back
// to DISPATCH_LEVEL and the outer one to the original level; swapping the two saved values would
// lower the level while a lock is still held.
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For code already at DISPATCH_LEVEL, such as a DPC routine: it neither raises nor saves the
// level. Its partner is KeReleaseSpinLockFromDpcLevel, which leaves the level alone too, so the
// two pairs must not be mixed.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Increment and decrement return the new value, whereas the exchange forms and
// InterlockedExchangeAdd return the old one. A reference count that drops from 1 therefore reports
// 0 from InterlockedDecrement, and that caller does the cleanup.
LONG WINAPI InterlockedIncrement(LONG volatile* Addend);
LONG WINAPI InterlockedDecrement(LONG volatile* Addend);
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
// Stores Exchange if the target equals Comparand, and returns the old value either way. The store
// took place exactly when the result equals Comparand. Note the order of arguments: the new value
// comes before the expected one.
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);

// Up to DISPATCH_LEVEL; the lock must not be held by the caller.
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
// Null on an empty list, unlike RemoveHeadList, which returns the head. The test and the removal
// happen under one hold of the lock, so no separate IsListEmpty check is needed, and one made
// outside the lock would prove nothing.
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
NTKERNELAPI PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                                PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
NTKERNELAPI PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------- dispatcher objects, waits and time

typedef struct _DISPATCHER_HEADER {
    // The common start of events, semaphores, mutexes and timers. Those records have it as their
    // first member, which lets the wait routines take a bare PVOID and find the type and signal
    // state at the same place. It must stay first in them.
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;  // the waits in progress on the object
} DISPATCHER_HEADER;

// A notification event stays signalled and releases its waiters until it is reset; a
// synchronization event releases one waiter and resets itself. An event passed to
// IoBuildDeviceIoControlRequest has a single waiter, so either type works there, provided it
// starts unsignalled.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll is 0 and WaitAny 1, so a zero passed by habit waits for every object. The index in the
// returned status has meaning for WaitAny alone.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// The current count lives in Header.SignalState, and Limit is the ceiling it may not exceed.
// Waiting takes one from the count and KeReleaseSemaphore adds Adjustment to it.
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// Unlike an event this object has an owner: the owning thread may acquire it again, which
// RecursionCount tracks, and has to release it as many times. A release by another thread is an
// error in NT.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;
    ULONG RecursionCount;
} KMUTANT, KMUTEX, *PKMUTANT, *PKMUTEX, *PRKMUTEX;

// Declared ahead because the routine type takes a pointer to the record, and the record in turn
// holds a pointer to the routine.
struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// The caller owns this storage, and it is linked into the queue through DpcListEntry. It must
// therefore stay in place until the routine has run or KeRemoveQueueDpc has taken it out; a driver
// that frees its device extension first leaves the queue pointing at freed memory.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    ULONG_PTR DpcData;  // nonzero while queued: the kernel's work item
    PVOID Owner;        // the driver that initialised it
} KDPC, *PKDPC, *PRKDPC;

// Waitable through its header, and it can queue a DPC when it expires as well. Like a DPC it is
// the caller's storage, so cancel it before freeing the memory. A DPC it has already queued is
// separate and is not undone by the cancel.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // absolute system time while set
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;          // milliseconds, 0 for a one-shot timer
    ULONG_PTR TimerId;    // nonzero while set
} KTIMER, *PKTIMER, *PRKTIMER;

// Not a dispatcher object: it starts with Count, not with a header, so it must not be passed to
// KeWaitForSingleObject. The embedded Event is what contenders can block on. OldIrql has room for
// the level to return to, because the holder runs at APC_LEVEL and the acquire call hands no level
// back.
typedef struct _FAST_MUTEX {
    LONG Count;
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

typedef struct _KWAIT_BLOCK {
    PVOID Reserved[4];
} KWAIT_BLOCK, *PKWAIT_BLOCK;
// In NT a wait for up to this many objects may pass a null WaitBlockArray. A longer one brings its
// own array with one KWAIT_BLOCK for each object, up to the limit of 64 below.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS_KERNEL 64

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Up to DISPATCH_LEVEL. Returns the previous state.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// Count is the starting value and must lie between 0 and Limit. A Count of 0 with Limit 5 makes
// the first waiter block until a release, and lets at most five unclaimed releases build up.
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                          BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// Below DISPATCH_LEVEL; runs at APC_LEVEL while held.
NTKERNELAPI VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

// Timeout: null waits forever; negative is relative, positive an absolute system time, both in 100 ns.
// A wait that may block (any timeout but zero) needs a run level below DISPATCH_LEVEL.
// Returns STATUS_SUCCESS (STATUS_WAIT_0 + index for WaitAny), STATUS_TIMEOUT, or STATUS_USER_APC.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
#define KeWaitForMutexObject KeWaitForSingleObject
// Count is the length of Object and of WaitBlockArray, where one is given. With WaitAny the index
// is the status minus STATUS_WAIT_0. It should be used after STATUS_TIMEOUT and STATUS_USER_APC
// have been ruled out, as NT_SUCCESS accepts both.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
// Below DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
// Time does not move while the processor spins.
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// 100 ns units since 1601 (the machine boots at a fixed date).
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Counts clock ticks, not time. Multiplying by KeQueryTimeIncrement gives 100 ns units, and
// dividing that by 10,000 gives milliseconds.
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement();
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime();
// A 10 MHz counter: virtual time in 100 ns units.
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// Has to run once before the first KeInsertQueueDpc and not again while the DPC is queued, as it
// would overwrite the queue links. DeferredContext goes to the routine unchanged and is typically
// the device extension.
NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Runs the routine on the machine's kernel thread at DISPATCH_LEVEL. FALSE when it was already queued.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime as for waits. TRUE when the timer was already set (it is set anew).
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times use different units. A first expiry after 5 ms is a DueTime of -50,000 (negative
// for relative, in 100 ns units), while repeating at the same pace is a Period of 5 in
// milliseconds. A Period of 0 makes it a one-shot timer, like KeSetTimer.
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread();
// A cast, not a call of its own: the ETHREAD and KTHREAD pointers of a thread have the same value.
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())

// ---------------------------------------------------------------- debugging

// Into the machine's debug log (the debugger output channel), at any level.
ULONG DbgPrint(PCSTR Format, ...);
// Every component and level is shown.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77
// The argument carries its own parentheses, as KdPrintEx((id, level, "text")), which lets a macro
// of one parameter forward a variable list. Without the inner pair the preprocessor sees several
// arguments and rejects the line. The output is not tied to a debug build here, so the arguments
// are evaluated in all builds.
#define KdPrintEx(_x_) DbgPrintEx _x_
NTSYSAPI VOID NTAPI DbgBreakPoint();
#define KdPrint(_x_) DbgPrint _x_
#define KdBreakPoint() DbgBreakPoint()
// A failed assertion is reported through the machine's fault handler.
VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);
// An expression, usable inside a condition: TRUE when exp holds, and FALSE after the report when
// it does not. exp is evaluated once and in all builds, as no debug switch surrounds the macro.
// Execution goes on if RtlAssert returns.
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)

// ---------------------------------------------------------------- object attributes, registry, files

typedef struct _OBJECT_ATTRIBUTES {
    // Set to the size of the record by InitializeObjectAttributes, which fills all six fields.
    // Prefer the macro to filling them by hand: a forgotten field would hold stack garbage that
    // looks like a handle or a pointer.
    ULONG Length;
    HANDLE RootDirectory;
    // Just the pointer is kept, so the UNICODE_STRING and its buffer must outlive the call that
    // uses these attributes. With RootDirectory set the name is relative to that handle and does
    // not start with a backslash.
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Bits to combine with |. OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE gives 0x240, the usual pair for
// a driver that opens a key from a system thread.
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = r;                   \
        (p)->Attributes = a;                      \
        (p)->ObjectName = n;                      \
        (p)->SecurityDescriptor = s;              \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// Status shares its place with Pointer, so on a 64-bit host the union is 8 bytes and writing
// Status sets 4 of them. Compare Status, not Pointer, when checking the outcome.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Pointer-sized because its meaning depends on the request: a byte count for reads, writes and
    // device controls, and a pointer for some PnP requests such as a device relations query. A
    // completed request must set it, or buffered output of the wrong length may be copied.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Registry: "\Registry\Machine\..." (and "\Registry\User\..."), or a name relative to RootDirectory.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// A header followed by DataLength bytes starting at Data, whose [1] marks the place and not the
// size. A REG_DWORD needs 12 + 4 = 16 bytes. Strings from the registry need not be terminated, so
// go by DataLength.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // Counted from the start of the record, since the data follows a name of variable length. Find
    // it by adding DataOffset to the record's address, not by skipping NameLength from Name,
    // because there may be padding in between.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS { KeyBasicInformation = 0, KeyNodeInformation = 1, KeyFullInformation = 2 } KEY_INFORMATION_CLASS;

// Name begins at offset 16, after the 8-byte time and two ULONGs, while sizeof is 24 because the
// record is rounded to 8 bytes. Buffers are sized from FIELD_OFFSET plus NameLength.
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

#ifndef REG_OPTION_NON_VOLATILE
// The whole group hangs on one macro: a header that has already defined REG_OPTION_NON_VOLATILE is
// taken to have defined the rest as well, with the same values.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
// A combined mask: 0x20019 contains KEY_QUERY_VALUE (1) and KEY_ENUMERATE_SUB_KEYS (8) but not
// KEY_SET_VALUE (2). KEY_WRITE in turn contains 2 and 4 but neither of the read bits, so a handle
// for both purposes needs both masks.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#endif

// All below DISPATCH_LEVEL. Registry strings are UTF-16 here and 8-bit in the machine's store.
NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Opens the key when it exists and creates it otherwise. Disposition tells which, with
// REG_OPENED_EXISTING_KEY or REG_CREATED_NEW_KEY, so a driver can write its defaults for a new key
// alone. The handle goes back through ZwClose.
NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                                    ULONG CreateOptions, PULONG Disposition);
// Length is the size of the caller's buffer and ResultLength the size needed. A value of unknown
// size takes two calls: one to learn the size, then one with a buffer of that size. The value can
// change in between, so the second result has to be checked too.
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize);
// Index counts from 0, and the caller raises it until STATUS_NO_MORE_ENTRIES. Deleting a subkey
// shifts those after it, so a loop that deletes should keep asking for index 0 or go from the
// highest index down.
NTSYSAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// Closes key, file and other kernel handles.
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

// Files: "\DosDevices\C:\..." or "\??\C:\..." on a drive of the machine.
#define FILE_READ_DATA 0x0001
// The same bit as FILE_READ_DATA: it means listing on a directory and reading on a file.
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// What the caller asks for in CreateDisposition. The FILE_SUPERSEDED group below is what comes
// back in the status block's Information. The numbers overlap without matching: 3 is FILE_OPEN_IF
// here and FILE_OVERWRITTEN there, so the two sets must not be compared.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// The values are NT's own class numbers, which is why they have gaps. The class passed must fit
// the record: FilePositionInformation goes with FILE_POSITION_INFORMATION, and
// FileStandardInformation with FILE_STANDARD_INFORMATION.
typedef enum _FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
} FILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                     ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// Opens an existing file and has no disposition argument; creating one takes ZwCreateFile. In
// both, the result has two parts: the returned status, and the status block with its details.
NTSYSAPI NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                   POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                   ULONG ShareAccess, ULONG OpenOptions);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass);
// ByteOffset null: the file's current position. STATUS_END_OF_FILE at the end.
NTSYSAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                   PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER ByteOffset, PULONG Key);
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                    PLARGE_INTEGER ByteOffset, PULONG Key);

// The one translation of NTSTATUS into a Win32 error.
NTSYSAPI ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);

// ---------------------------------------------------------------- power

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// A higher value means less power: D0 (1) is fully on and D3 (4) is off. The numbers are one more
// than the digit in the name, so the digit cannot be used as the value.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// Both members share one int-sized slot, and a POWER_STATE_TYPE beside it says which is meant. The
// value 4 is PowerSystemSleeping3 read one way and PowerDeviceD3 the other, so check the type
// before the state.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
} POWER_ACTION;

// ---------------------------------------------------------------- resources

typedef enum _INTERFACE_TYPE {
    // The one negative value, which makes the enum signed. MaximumInterfaceType follows PNPBus
    // (15) without a value of its own and is therefore 16.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
    ProcessorInternal = 12,
    InternalPowerBus = 13,
    PNPISABus = 14,
    PNPBus = 15,
    MaximumInterfaceType,
} INTERFACE_TYPE, *PINTERFACE_TYPE;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared,
} CM_SHARE_DISPOSITION;

// Memory is the absence of the PORT_IO bit, not a bit itself. Flags & CM_RESOURCE_PORT_MEMORY is 0
// for any port, so test Flags & CM_RESOURCE_PORT_IO instead.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_12_BIT_DECODE 0x0008
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020

#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
#define IO_RESOURCE_ALTERNATIVE 0x08

#pragma pack(push, 4)
// Four bytes of header and a 12-byte union, chosen by Type. The pack(4) above is what keeps it at
// 16: with natural alignment the 8-byte PHYSICAL_ADDRESS would push the union to offset 8 and grow
// the record to 24.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// Count descriptors follow, and the [1] covers the first. A list of n takes 8 + 16 * n bytes: 24
// for one and 56 for three.
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

// Has a variable length when it holds more than one descriptor. In a CM_RESOURCE_LIST with several
// of these, List[1] is then at the wrong address, and the next one has to be found by stepping
// over the descriptors of the one before.
typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)

static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16);
// Count (4), InterfaceType (4), BusNumber (4), version, revision and inner count (8) and one
// descriptor (16) make 36. A list of one bus with n descriptors therefore takes 36 + 16 * (n - 1)
// bytes.
static_assert(sizeof(CM_RESOURCE_LIST) == 36);

// A range a device could accept, where the CM_ descriptor is what it was given. It needs no
// packing: the 8-byte header plus Length and Alignment put MinimumAddress at offset 16, already a
// multiple of 8.
typedef struct _IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Port;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
        } Interrupt;
        struct {
            ULONG MinimumChannel;
            ULONG MaximumChannel;
        } Dma;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Generic;
        struct {
            ULONG Data[3];
        } DevicePrivate;
    } u;
} IO_RESOURCE_DESCRIPTOR, *PIO_RESOURCE_DESCRIPTOR;

typedef struct _IO_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    IO_RESOURCE_DESCRIPTOR Descriptors[1];
} IO_RESOURCE_LIST, *PIO_RESOURCE_LIST;

typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
    // The size in bytes of the whole block with all its alternatives, so that code can copy it
    // without walking it. It must be updated when a filter adds descriptors.
    ULONG ListSize;
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists;
    IO_RESOURCE_LIST List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);
// The fixed part is 32 bytes, the list header 8 and its one descriptor 32, which makes 72. One
// list of n descriptors takes 72 + 32 * (n - 1), so three need 136.
static_assert(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) == 72);

// ---------------------------------------------------------------- PnP records

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    // Fills the word: the 18 flags above and these 14 bits make 32. A new flag has to be taken out
    // of this count, or the bit field spills into a second ULONG and the size check below fails.
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE and giving the highest device power state for each. There are
    // 7 entries, 0 to 6: entry 1 is for PowerSystemWorking, entry 4 for PowerSystemSleeping3, and
    // entry 0 belongs to no real state.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

struct _DEVICE_OBJECT;

// Objects starts at offset 8 on a 64-bit host, so a list of n devices takes 8 + 8 * n bytes: 32
// for three. By the PnP rules a bus driver allocates it from paged pool and references each device
// in it; the receiver drops the references and frees the list.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef struct _PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

typedef struct _LEGACY_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} LEGACY_BUS_INFORMATION, *PLEGACY_BUS_INFORMATION;

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// The common start of interfaces handed out through IRP_MN_QUERY_INTERFACE. The holder calls
// InterfaceReference and InterfaceDereference with Context, not with the address of this record.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef enum _RESOURCE_TRANSLATION_DIRECTION {
    TranslateChildToParent,
    TranslateParentToChild,
} RESOURCE_TRANSLATION_DIRECTION;

typedef NTSTATUS (*PTRANSLATE_RESOURCE_HANDLER)(PVOID Context, PCM_PARTIAL_RESOURCE_DESCRIPTOR Source,
                                                RESOURCE_TRANSLATION_DIRECTION Direction, ULONG AlternativesCount,
                                                IO_RESOURCE_DESCRIPTOR Alternatives[],
                                                struct _DEVICE_OBJECT* PhysicalDeviceObject,
                                                PCM_PARTIAL_RESOURCE_DESCRIPTOR Target);
typedef NTSTATUS (*PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER)(PVOID Context, PIO_RESOURCE_DESCRIPTOR Source,
                                                             struct _DEVICE_OBJECT* PhysicalDeviceObject,
                                                             PULONG TargetCount, PIO_RESOURCE_DESCRIPTOR* Target);

// Repeats the five fields of INTERFACE in the same order before its own routines, so that its
// address can be passed as a PINTERFACE. The shared fields must keep that order, and Size tells a
// provider whether the caller's buffer holds the longer record.
typedef struct _TRANSLATOR_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_RESOURCE_HANDLER TranslateResources;
    PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER TranslateResourceRequirements;
} TRANSLATOR_INTERFACE, *PTRANSLATOR_INTERFACE;

DEFINE_GUID(GUID_TRANSLATOR_INTERFACE_STANDARD, 0x6C154A92L, 0xAACF, 0x11D0, 0x8D, 0x2A, 0x00, 0xA0, 0xC9, 0x06, 0xB2,
            0x44);
DEFINE_GUID(GUID_BUS_TYPE_INTERNAL, 0x1530EA73L, 0x086B, 0x11D1, 0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1);
DEFINE_GUID(GUID_BUS_TYPE_USB, 0x9D7DEBBCL, 0xC85D, 0x11D1, 0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A);

// ---------------------------------------------------------------- MDLs

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    // The address of the first page. A buffer at 0x12345678 has StartVa 0x12345000 and ByteOffset
    // 0x678, and with a ByteCount of 0x1000 it touches two pages although it is one page long.
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

// Joins page and offset again to the address the MDL was made for, valid in the context of the
// process that owns the buffer. Code that reads or writes the data from another context uses
// MmGetSystemAddressForMdlSafe.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)

// ---------------------------------------------------------------- driver and device objects

struct _IRP;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP; another value lets the completion go on
// upwards. A routine that lets it go on should call IoMarkIrpPending when Irp->PendingReturned is
// set, so that the driver above learns of it.
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MN_USER_FS_REQUEST 0x00
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// Another name for 0x0f, not a code of its own, so a driver has one MajorFunction entry for both
// and cannot list both as cases of one switch.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest code and not the number of codes. DRIVER_OBJECT adds 1 to it for its table, which
// gives 0x1b + 1 = 28 entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor codes have meaning only with their major code. 0x02 is IRP_MN_REMOVE_DEVICE under
// IRP_MJ_PNP and IRP_MN_SET_POWER under IRP_MJ_POWER, so a handler must switch on the major code
// first.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_SCSI_CLASS 0x01

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// Decides where reads and writes find their data: with this flag in AssociatedIrp.SystemBuffer,
// with DO_DIRECT_IO through MdlAddress, and with neither in UserBuffer. A filter copies the
// setting of the device below, or the buffers it passes down are of the wrong kind.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device object. By the WDM rules AddDevice clears it as its last step, once the
// device is attached and its extension is ready for requests.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Device characteristics.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_USB 0x00000022

// Driver, device and file objects and IRPs start with a 16-bit Type, so a routine that gets a bare
// PVOID, such as ObReferenceObject, can tell what it was handed. Type must stay the first member
// of those records.
#define IO_TYPE_DRIVER 4
#define IO_TYPE_DEVICE 3
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

// On Windows 98 and ME, SystemRecord (offset 8) points to the system's private record of the device (the
// record the miniport's standby workaround writes to). The kernel gives every device one; tests read it.
typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    ULONG Reserved;
    PVOID SystemRecord;
    struct _DEVICE_OBJECT* DeviceObject;
    ULONG PowerFlags;
    ULONG ExtensionFlags;
    PVOID DeviceNode;                     // the PnP node of a physical device object
    struct _DEVICE_OBJECT* AttachedTo;    // the device below in the stack
    PVOID KernelRecord;                   // the kernel's own data of the device
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;
static_assert(offsetof(DEVOBJ_EXTENSION, SystemRecord) == 8);
#define DOE_DELETE_PENDING 0x00000004
#define SYSTEM_DEVICE_RECORD_SIZE 256

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open file objects on the device
    struct _DRIVER_OBJECT* DriverObject;
    // Links the devices of one driver. AttachedDevice links the device above in one stack, so the
    // two lists run in different directions and a device is usually in both.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    ULONG DeviceType;
    // The number of stack locations an IRP sent to this device needs, one for each device from
    // here down. Attaching makes it one more than that of the device below; an IRP allocated with
    // fewer runs out of locations on its way.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;  // the kernel's own data of the driver
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service>"
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the major code, with room for 0 through IRP_MJ_MAXIMUM_FUNCTION. DriverEntry
    // fills the entries it supports.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // what follows the device's name ("" for the device itself)
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
} FILE_OBJECT, *PFILE_OBJECT;

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_HANDLE_CREATED 0x00040000
#define FO_CLEANUP_COMPLETE 0x00004000

// ---------------------------------------------------------------- IRPs

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// One driver's share of a request. The major code, and for PnP and power the minor code too,
// decides which member of Parameters is valid; the members overlap, so reading another one gives
// unrelated bytes and no error.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            // Both parts of the request in one word: FILE_OPEN_IF (3) with
            // FILE_SYNCHRONOUS_IO_NONALERT (0x20) arrives as 0x03000020. Shift right by 24 for the
            // disposition and mask with 0x00FFFFFF for the options.
            ULONG Options;  // disposition << 24 | create options
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        // Laid out exactly like Read, so one routine can serve both major codes and take Length
        // and ByteOffset from either member.
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            PVOID Type3InputBuffer;
        } FileSystemControl;
        struct {
            struct _SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            // A pointer, so compare the GUID it points to with IsEqualGUID and not the pointers.
            // Size is the space at Interface, and has to be checked before anything is written
            // there.
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            ULONG Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        // The same resources twice, in the same order: as the bus sees them, and translated to
        // what the processor uses. A driver maps registers from the translated list. Either
        // pointer can be null for a device without resources.
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // This field and Context must stay last and in this place: IoCopyCurrentIrpStackLocationToNext
    // copies what lies before it. A field added after it would not be passed down, and moving it
    // up would cut the copy short.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // One slot with three uses, told apart by the request and by Flags. For buffered requests it
    // is SystemBuffer, which holds the input on the way down and takes the output on the way back,
    // so a driver must read its input before it writes output.
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // The index that goes with Tail.Overlay.CurrentStackLocation; the functions below move the two
    // together. It counts down as the IRP goes to lower drivers and up again on completion. In NT
    // a new IRP has StackCount + 1 here, which is no location yet.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Changed through IoSetCancelRoutine, which swaps it atomically, because cancellation can come
    // from another thread at the same moment. A plain write could lose that race.
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            // Four pointers for the driver that currently owns the IRP. They last while it holds
            // the IRP; a driver below may overwrite them, as it may ListEntry, so nothing kept
            // here survives passing the IRP on.
            PVOID DriverContext[4];
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008

#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_KEYBOARD_INCREMENT 6
#define IO_SOUND_INCREMENT 8
#define EVENT_INCREMENT 1

// The stack locations follow the IRP in the same allocation, so the size is one IRP plus StackSize
// locations. The result is cut to 16 bits, matching IoInitializeIrp's PacketSize.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// The next lower driver's location is one before the current one in memory, as the stack is used
// from its end towards its start. In the lowest driver this points before the array, so it must
// not be written there.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Moves down by one, index and pointer together. It is for a driver that allocated an IRP with a
// location for itself; IoCallDriver makes its own step, so calling this before every send would
// use two locations for each driver.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Moves up by one, so that the step down in IoCallDriver comes back to this same location: from 2
// it goes to 3 and then to 2 again. The lower driver sees the parameters unchanged without a copy.
// Do not set a completion routine afterwards, as it would replace the one the driver above stored
// in this location.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// For a driver that passes a request down unchanged but wants it back through a completion
// routine. Call this first and IoSetCompletionRoutine second: the Control bits the latter sets
// would be cleared here.
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Stops short of CompletionRoutine and Context, which belong to the driver that set them.
    // Copying them would run the routine of the driver above twice, once for each location.
    memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // Control came along with the copy. Clearing it drops the pending mark and the invoke bits, so
    // without a later IoSetCompletionRoutine no stale routine in the next location is called.
    next->Control = 0;
}
// Marks the caller's own current location, so it must run before the IRP is queued or sent on and
// before another thread could complete it. The dispatch routine then has to return STATUS_PENDING,
// whatever the status turns out to be.
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// The routine goes into the next location, not the caller's own, because it is found there when
// the lower driver completes. The caller therefore needs a location below it. With all three flags
// FALSE the routine is stored but Control is 0, so it is not called.
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from nothing, so bits of an earlier use do not remain. The three flags then add up:
    // with all of them TRUE, Control becomes 0x40 | 0x80 | 0x20 = 0xE0.
    next->Control = 0;
    if (InvokeOnSuccess) next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// The result decides who owns the IRP. When a driver clears its routine with null and gets the
// routine back, cancellation has not taken it and the driver may complete the IRP. When it gets
// null, the cancel routine has run or is about to, and the driver must leave the IRP to it.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}

// Object creation and naming: below DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                                          BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
// The object goes once its last reference is dropped.
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// "\DosDevices\X" is "\??\X" on the NT family; on Windows 98 and ME "\DosDevices" is a directory of its own and
// "\??" does not exist.
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Opens the named device (IRP_MJ_CREATE to the top of its stack); the file object is referenced once.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                                    PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
// Returns the device that was on top before, which may not be TargetDevice itself. Keep it:
// requests are passed down to it and IoDetachDevice is called with it. Null means that the attach
// failed.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
// Takes the device below, as returned by the attach, and not the caller's own device. It comes
// before IoDeleteDevice, so that the stack does not keep a pointer to a deleted device.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);

// Up to DISPATCH_LEVEL. Device objects, file objects and driver objects.
NTKERNELAPI VOID NTAPI ObReferenceObject(PVOID Object);
// One call for each reference taken. The object may be gone once this returns, so fetch what is
// still needed from it beforehand.
NTKERNELAPI VOID NTAPI ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// IRPs: up to DISPATCH_LEVEL unless stated.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
// Below DISPATCH_LEVEL. The IRP is freed by the I/O manager at final completion, which copies the buffered
// output back, fills the status block and sets the event.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                     ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                     PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                    ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock);
// The caller's completion routine must free it (IoFreeMdl on its MDL, then IoFreeIrp) and return
// STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                     PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
// Moves to the next stack location and calls the dispatch routine of the device's driver. The IRP
// may be completed and freed by the time this returns, so the caller must not touch it afterwards
// unless a completion routine kept it.
NTKERNELAPI NTSTATUS FASTCALL IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Set IoStatus.Status and IoStatus.Information first, and make sure that no cancel routine is
// left. After the call the IRP belongs to others, so a dispatch routine returns its status from a
// local variable and not from the IRP.
NTKERNELAPI VOID FASTCALL IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IofCallDriver IoCallDriver
#define IofCompleteRequest IoCompleteRequest
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// One lock for the whole system, held when a driver's cancel routine is entered. That routine must
// release it with IoReleaseCancelSpinLock(Irp->CancelIrql) before it completes the IRP.
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

// MDLs, up to DISPATCH_LEVEL.
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, PIRP Irp);
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
// TargetMdl describes a part of SourceMdl, so VirtualAddress and Length must lie inside the
// source's range. The target has to be large enough for the pages it covers, and the source must
// stay locked while the part is in use.
NTKERNELAPI VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
NTKERNELAPI VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                           LOCK_OPERATION Operation);
// Undoes MmProbeAndLockPages and comes before IoFreeMdl. An MDL built with
// MmBuildMdlForNonPagedPool was not locked and must not be passed here.
NTKERNELAPI VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
// Null (and a fault report) for an MDL that was neither built for non-paged pool nor locked.
NTKERNELAPI PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY Priority);
#define MmGetSystemAddressForMdl(Mdl) MmGetSystemAddressForMdlSafe((Mdl), NormalPagePriority)

// Work items: the routine runs on a system worker thread at PASSIVE_LEVEL.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
// The way from DISPATCH_LEVEL code to work that needs PASSIVE_LEVEL, such as registry or file
// access. Allocation can fail, so allocate early where the work must not be lost. An item must not
// be queued again before its routine has started.
NTKERNELAPI PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                       WORK_QUEUE_TYPE QueueType, PVOID Context);
NTKERNELAPI VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

// Remove locks: requests hold the lock; removal waits until the last one lets go.
typedef struct _IO_REMOVE_LOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    // Counts the holders. Acquire adds one and release takes one away, and RemoveEvent is
    // signalled when the last holder lets go after removal has begun. A failed acquire adds
    // nothing and so must not be matched by a release.
    LONG IoCount;
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
NTKERNELAPI VOID NTAPI IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                              ULONG HighWatermark);
// STATUS_DELETE_PENDING once removal has begun.
NTKERNELAPI NTSTATUS NTAPI IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Called when the request is really finished: for a request passed down that is in the completion
// routine, not after IoCallDriver returns. Releasing earlier lets removal free the device while
// the request still uses it.
NTKERNELAPI VOID NTAPI IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Below DISPATCH_LEVEL; the caller holds the lock once (acquired for the remove request).
NTKERNELAPI VOID NTAPI IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);

// ---------------------------------------------------------------- error log

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // DumpDataSize bytes start here, at offset 40, and the strings follow at StringOffset, counted
    // from the start of the packet. Entries are sized from this offset plus the data and strings,
    // not from sizeof alone.
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
// The fields end at 44 bytes, and the 8-byte DeviceOffset rounds the record up to 48, or 0x30. Two
// bytes of padding also lie between EventCategory and ErrorCode.
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 0x30);
// Also fits the one-byte EntrySize below. A computed size has to be compared with this limit
// before it is narrowed to UCHAR: 260 would become 4.
#define ERROR_LOG_MAXIMUM_SIZE 240

// Up to DISPATCH_LEVEL. IoObject is a device or driver object. The entry is zeroed.
NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the entry over to the kernel, so it must not be used or freed afterwards.
// IoFreeErrorLogEntry is for an entry that was allocated but is not going to be written.
NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry);
NTKERNELAPI VOID NTAPI IoFreeErrorLogEntry(PVOID ElEntry);

// ---------------------------------------------------------------- PnP and power services

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
} DEVICE_REGISTRY_PROPERTY;

// Below DISPATCH_LEVEL, on a physical device object. Strings are UTF-16, lists are multi-strings.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                               ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A bit to add to one of the two above, not a choice of its own: with PLUGPLAY_REGKEY_DRIVER it
// gives 6, which asks for the driver key of the current hardware profile.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
// Up to DISPATCH_LEVEL: the PnP manager asks the bus again (IRP_MN_QUERY_DEVICE_RELATIONS) on its worker thread.
NTKERNELAPI VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
// An orderly removal of the device (query-remove, then remove), on the PnP worker thread.
NTKERNELAPI VOID NTAPI IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject);
// 98 answers 1.00, ME 1.05, 2000 1.10 and XP 1.20.
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
NTKERNELAPI NTSTATUS NTAPI IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);
#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2

// The request is over when this runs: IoStatus holds its result, and PowerState is the state that
// was asked for. It may be called at DISPATCH_LEVEL, so it must not block.
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Up to DISPATCH_LEVEL. Returns the previous state.
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Sends a device power IRP to the top of the device's stack; the callback runs at its final completion, then the
// IRP is freed. Returns STATUS_PENDING.
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
// Used in place of IoCallDriver for IRP_MJ_POWER. The stack location is prepared in the same way
// as for other requests, by copying or skipping.
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Tells the power manager that the driver can take its next power IRP. It is called while the
// current stack location is still the driver's own, so it comes before
// IoSkipCurrentIrpStackLocation and before the IRP is completed.
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
