// Kernel handles: the registry under \Registry\Machine (the machine's one store, 8-bit text there, UTF-16 here)
// and files on the machine's drives under \DosDevices\X:.

#include <algorithm>
#include <cstring>

#include "FileSystem.h"
#include "KernelInternal.h"

using namespace nt;

namespace {

// These three types hold text, so their data changes width between the store and a driver. Every
// other type passes through both converters byte for byte.
bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Registry data as drivers see it: strings widened to UTF-16.
std::vector<uint8_t> ToKernelData(const win32::RegistryValue& v) {
    // Binary data and numbers must not be widened, because a four-byte REG_DWORD would reach the
    // driver as eight bytes.
    if (!IsStringType(v.type)) return v.data;
    // Each stored byte becomes one WCHAR, so the size doubles. The stored text "AB" with its
    // terminator is 3 bytes and becomes 41 00 42 00 00 00. Terminators are widened like other
    // characters and none is added here.
    std::vector<uint8_t> r(v.data.size() * sizeof(WCHAR));
    for (size_t i = 0; i < v.data.size(); ++i) {
        WCHAR c = v.data[i];
        // The result is a plain byte buffer, so each character is copied in by bytes rather than
        // written through a WCHAR pointer.
        std::memcpy(r.data() + i * sizeof(WCHAR), &c, sizeof c);
    }
    return r;
}

// The reverse of ToKernelData, used when a driver sets a value. Text with characters below 0x100
// survives the round trip unchanged; higher characters are lost. The size is in bytes, not
// characters.
std::vector<uint8_t> ToStoreData(ULONG type, const void* data, ULONG size) {
    auto* bytes = static_cast<const uint8_t*>(data);
    if (!IsStringType(type)) return std::vector<uint8_t>(bytes, bytes + size);
    std::vector<uint8_t> r;
    // The bound takes whole characters only, so an odd last byte is dropped: a size of 5 yields
    // two characters.
    for (ULONG i = 0; i + sizeof(WCHAR) <= size; i += sizeof(WCHAR)) {
        WCHAR c;
        std::memcpy(&c, bytes + i, sizeof c);
        // The store has one byte per character. 0x00E9 is kept as E9, while 0x0416 does not fit
        // and becomes '?'.
        r.push_back(c < 0x100 ? static_cast<uint8_t>(c) : '?');
    }
    return r;
}

// Turns the store's Win32 error codes into the statuses that drivers test. A code not listed
// collapses into STATUS_UNSUCCESSFUL, so an error that callers must tell apart needs its own case
// here.
NTSTATUS FromRegistryError(LONG error) {
    switch (error) {
        case ERROR_SUCCESS: return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
        case ERROR_KEY_DELETED: return STATUS_KEY_DELETED;
        default: return STATUS_UNSUCCESSFUL;
    }
}

// Looks up a handle and checks its kind, so a file handle given to a registry call is refused just
// like an unknown value. Callers rely on this before they use the key or file member. The pointer
// refers to the table's own entry and must not be used after that handle is closed.
KernelHandle* HandleOf(Kernel::Impl& k, HANDLE h, KernelHandle::Kind kind) {
    auto it = k.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == k.handles.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// The key named by the object attributes: an absolute kernel name, or one relative to RootDirectory.
NTSTATUS KeyFromAttributes(Kernel::Impl& k, POBJECT_ATTRIBUTES attributes, bool create, ULONG options,
                           win32::RegistryKeyPtr* key, bool* created) {
    // The store works with 8-bit names, so the UTF-16 name is narrowed once here for both the
    // absolute and the relative route.
    std::string name = Narrow(ToU16(attributes->ObjectName));
    win32::RegistryStore& store = k.system.Registry();
    bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    LONG error;
    if (attributes->RootDirectory) {
        // The base must itself be an open key. The name is then passed to the store as a path
        // below that key, without the kernel prefix check used for absolute names.
        KernelHandle* base = HandleOf(k, attributes->RootDirectory, KernelHandle::Kind::Key);
        if (!base) return STATUS_INVALID_HANDLE;
        error = create ? store.CreateKey(base->key, name, key, created, isVolatile) : store.OpenKey(base->key, name, key);
    } else {
        win32::RegistryRoot root;
        std::string rest;
        // This parse is only a check: root and rest are not used afterwards, and the store
        // receives the full name. It lets a name outside the registry namespace fail with
        // STATUS_OBJECT_PATH_SYNTAX_BAD instead of a status mapped from a store error.
        if (!win32::RegistryStore::ParseKernelPath(name, &root, &rest)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        error = create ? store.CreateKernelPath(name, key, created, isVolatile) : store.OpenKernelPath(name, key);
    }
    // On success the caller's key pointer has been filled by the store; making a handle for it is
    // left to ZwOpenKey and ZwCreateKey.
    return FromRegistryError(error);
}

}  // namespace

// Takes ownership of the entry and files it under the next multiple-of-4 step. The counter only
// moves forward here, so a value released by ZwClose is not handed out again by this function and
// a stale handle does not reach a newer object.
HANDLE Kernel::Impl::NewHandle(KernelHandle handle) {
    uintptr_t value = nextHandle;
    nextHandle += 4;
    handles[value] = std::move(handle);
    return reinterpret_cast<HANDLE>(value);
}

// Opens an existing key and never creates one. The output handle is cleared before the first
// check, so each failure leaves it null. The access mask is unnamed and plays no part in the
// result.
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
    Kernel::Impl& k = K();
    *KeyHandle = nullptr;
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwOpenKey")) return STATUS_INVALID_DEVICE_STATE;
    win32::RegistryKeyPtr key;
    NTSTATUS status = KeyFromAttributes(k, ObjectAttributes, false, 0, &key, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = k.NewHandle({KernelHandle::Kind::Key, key, nullptr});
    return STATUS_SUCCESS;
}

// Opens the key or creates it when absent. Of the creation options, only REG_OPTION_VOLATILE is
// looked at, in KeyFromAttributes; the title index and class string are ignored.
NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING,
                           ULONG CreateOptions, PULONG Disposition) {
    Kernel::Impl& k = K();
    *KeyHandle = nullptr;
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwCreateKey")) return STATUS_INVALID_DEVICE_STATE;
    win32::RegistryKeyPtr key;
    bool created = false;
    NTSTATUS status = KeyFromAttributes(k, ObjectAttributes, true, CreateOptions, &key, &created);
    if (!NT_SUCCESS(status)) return status;
    // Disposition is optional and is written only on success, so a caller must check the status
    // before reading it.
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *KeyHandle = k.NewHandle({KernelHandle::Kind::Key, key, nullptr});
    return STATUS_SUCCESS;
}

// Callers usually ask twice: once to learn the size, then with a large enough buffer. A buffer
// shorter than the fixed header gets STATUS_BUFFER_TOO_SMALL and no output. One that holds the
// header but not the rest gets a filled header and STATUS_BUFFER_OVERFLOW. ResultLength reports
// the full size in both cases.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwQueryValueKey")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, KeyHandle, KernelHandle::Kind::Key);
    if (!h) return STATUS_INVALID_HANDLE;
    win32::RegistryValue value;
    std::u16string name = ToU16(ValueName);
    LONG error = k.system.Registry().QueryValue(h->key, Narrow(name), &value);
    if (error != ERROR_SUCCESS) return FromRegistryError(error);
    // The conversion comes before the sizes are computed, so DataLength and the required size
    // count UTF-16 bytes, not the store's 8-bit ones.
    std::vector<uint8_t> data = ToKernelData(value);
    auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    auto dataBytes = static_cast<ULONG>(data.size());
    auto* out = static_cast<uint8_t*>(KeyValueInformation);
    ULONG fixed = 0, required = 0, dataOffset = 0;
    switch (KeyValueInformationClass) {
        case KeyValuePartialInformation:
            // The offset of Data is used rather than sizeof, which would also count the
            // placeholder array element and padding. The header is 12 bytes, so a REG_DWORD value
            // needs 16.
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            dataOffset = fixed;
            required = fixed + dataBytes;
            break;
        // This class returns the type and name only, so the data size does not count towards the
        // required length.
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            required = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data follows the name, rounded up to a multiple of 4. With a 20-byte header, the
            // name "Start" takes 10 bytes and ends at 30, so the data begins at 32 and a REG_DWORD
            // value needs 36 in all.
            dataOffset = (fixed + nameBytes + 3) & ~3u;
            required = dataOffset + dataBytes;
            break;
        default: return STATUS_INVALID_PARAMETER;
    }
    // Set before the length checks, because the caller needs it most when the buffer turns out too
    // small.
    if (ResultLength) *ResultLength = required;
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    // Clears the header fields that are not filled below, such as TitleIndex. Only the header is
    // touched, since the buffer is known to be that long and no longer.
    std::memset(out, 0, fixed);
    switch (KeyValueInformationClass) {
        case KeyValuePartialInformation: {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
            info->Type = value.type;
            info->DataLength = dataBytes;
            break;
        }
        case KeyValueBasicInformation: {
            auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
            info->Type = value.type;
            info->NameLength = nameBytes;
            break;
        }
        // Only the full class can arrive here, because the first switch has already returned for
        // unsupported ones.
        default: {
            auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(out);
            info->Type = value.type;
            info->NameLength = nameBytes;
            info->DataOffset = dataOffset;
            info->DataLength = dataBytes;
            break;
        }
    }
    // Name and data are copied completely or not at all; a short buffer never receives a truncated
    // part of them.
    if (Length < required) return STATUS_BUFFER_OVERFLOW;
    // The name returned is the caller's own spelling from ValueName, not one read back from the
    // store. It has no terminator, so readers must go by NameLength.
    if (KeyValueInformationClass != KeyValuePartialInformation) std::memcpy(out + fixed, name.data(), nameBytes);
    // An empty value has no bytes to copy, and the check keeps a possibly null data pointer away
    // from memcpy.
    if (KeyValueInformationClass != KeyValueBasicInformation && dataBytes) std::memcpy(out + dataOffset, data.data(), dataBytes);
    return STATUS_SUCCESS;
}

// DataSize counts the driver's bytes. A REG_SZ of "AB" with its terminator arrives as 6 bytes and
// is stored as 3. The title index is ignored.
NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, KeyHandle, KernelHandle::Kind::Key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::vector<uint8_t> data = ToStoreData(Type, Data, DataSize);
    return FromRegistryError(k.system.Registry().SetValue(h->key, Narrow(ToU16(ValueName)), Type, data));
}

// Returns the name of one subkey by position. A driver counts Index up from 0 until it gets
// STATUS_NO_MORE_ENTRIES. The buffer rules match those of ZwQueryValueKey, but only the basic
// class is supported.
NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwEnumerateKey")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, KeyHandle, KernelHandle::Kind::Key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    std::string name;
    LONG error = k.system.Registry().EnumKey(h->key, Index, &name);
    // Must be tested before the general mapping, which has no case for this code and would turn
    // the normal end of a loop into STATUS_UNSUCCESSFUL.
    if (error == ERROR_NO_MORE_ITEMS) return STATUS_NO_MORE_ENTRIES;
    if (error != ERROR_SUCCESS) return FromRegistryError(error);
    std::u16string wide = Widen(name);
    // The name starts after a 16-byte header, so a subkey called "Enum" needs 16 + 8 = 24 bytes.
    ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    auto nameBytes = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
    if (ResultLength) *ResultLength = fixed + nameBytes;
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    // Only NameLength is filled in afterwards, so the last write time and title index are reported
    // as zero.
    std::memset(info, 0, fixed);
    info->NameLength = nameBytes;
    if (Length < fixed + nameBytes) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(info->Name, wide.data(), nameBytes);
    return STATUS_SUCCESS;
}

// The store deletes by root and path rather than by key pointer, so the open key is first turned
// back into its path. The handle stays in the table after a successful delete and still has to be
// closed with ZwClose.
NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwDeleteKey")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, KeyHandle, KernelHandle::Kind::Key);
    if (!h) return STATUS_INVALID_HANDLE;
    win32::RegistryStore& store = k.system.Registry();
    win32::RegistryRoot root;
    std::string rest;
    // KeyPath yields a path in the form ParseRootPath reads, which is not the \Registry\Machine
    // form that KeyFromAttributes checks. A path that cannot be split this way is refused.
    if (!win32::RegistryStore::ParseRootPath(store.KeyPath(h->key), &root, &rest)) return STATUS_ACCESS_DENIED;
    return FromRegistryError(store.DeleteKey(store.Root(root), rest, false));
}

// Keys and files share one table, so no kind check is needed. Erasing the entry drops the
// references it holds, and an unknown or already closed handle erases nothing and gives
// STATUS_INVALID_HANDLE.
NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwClose")) return STATUS_INVALID_DEVICE_STATE;
    return k.handles.erase(reinterpret_cast<uintptr_t>(Handle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// ---------------------------------------------------------------- files

namespace {

// Serves both the error returned by a drive's Open and the last error left by file calls. Several
// Win32 codes share one status, so the mapping cannot be reversed.
NTSTATUS FromFileError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE: return STATUS_OBJECT_PATH_NOT_FOUND;
        case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
        case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
        case ERROR_SHARING_VIOLATION: return STATUS_SHARING_VIOLATION;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return STATUS_OBJECT_NAME_COLLISION;
        case ERROR_HANDLE_EOF: return STATUS_END_OF_FILE;
        case ERROR_DISK_FULL: return STATUS_DISK_FULL;
        case ERROR_NOT_READY: return STATUS_DEVICE_NOT_READY;
        // What a file system on a removable medium adds.
        case ERROR_WRITE_PROTECT: return static_cast<NTSTATUS>(0xC00000A2);       // STATUS_MEDIA_WRITE_PROTECTED
        // Codes starting with 0x8 are warnings rather than errors, but they are still negative as
        // an NTSTATUS, so NT_SUCCESS is false for them too.
        case ERROR_BUSY: return static_cast<NTSTATUS>(0x80000011);                // STATUS_DEVICE_BUSY
        case ERROR_IO_DEVICE: return static_cast<NTSTATUS>(0xC0000185);           // STATUS_IO_DEVICE_ERROR
        case ERROR_MEDIA_CHANGED: return static_cast<NTSTATUS>(0x80000016);       // STATUS_VERIFY_REQUIRED
        case ERROR_FILE_INVALID: return static_cast<NTSTATUS>(0xC0000098);        // STATUS_FILE_INVALID
        case ERROR_UNRECOGNIZED_VOLUME: return static_cast<NTSTATUS>(0xC000014F);  // STATUS_UNRECOGNIZED_VOLUME
        case ERROR_DIR_NOT_EMPTY: return static_cast<NTSTATUS>(0xC0000101);       // STATUS_DIRECTORY_NOT_EMPTY
        case ERROR_FILE_CORRUPT: return static_cast<NTSTATUS>(0xC0000102);        // STATUS_FILE_CORRUPT_ERROR
        default: return STATUS_UNSUCCESSFUL;
    }
}

// "\DosDevices\C:\dir\file" or "\??\C:\dir\file" to the drive letter and the drive-relative path.
bool ParseDrivePath(std::u16string_view name, char* letter, std::string* path) {
    std::string n = Narrow(name);
    // The lower-case copy serves only to match the prefix; the path is taken from the original, so
    // its case is kept.
    std::string lower = LowerAscii(n);
    size_t at = 0;
    // The offset is the length of the matched prefix, 12 characters here and 4 for the shorter
    // form, and therefore the position of the drive letter.
    if (lower.rfind("\\dosdevices\\", 0) == 0) at = 12;
    else if (lower.rfind("\\??\\", 0) == 0) at = 4;
    else return false;
    if (n.size() < at + 2 || n[at + 1] != ':' || !std::isalpha(static_cast<unsigned char>(n[at]))) return false;
    *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(n[at])));
    std::string rest;
    for (size_t i = at + 2; i < n.size(); ++i) {
        char c = n[i] == '/' ? '\\' : n[i];
        if (c == '\\' && (rest.empty() || rest.back() == '\\')) continue;
        rest.push_back(c);
    }
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    *path = rest;
    return true;
}

// Translates the kernel's choice for existing and missing files into the one that a drive's Open
// expects. FILE_OVERWRITE maps to TRUNCATE_EXISTING because both fail when the file is missing.
DWORD Disposition(ULONG createDisposition) {
    switch (createDisposition) {
        case FILE_OPEN: return OPEN_EXISTING;
        case FILE_CREATE: return CREATE_NEW;
        case FILE_OPEN_IF: return OPEN_ALWAYS;
        case FILE_OVERWRITE: return TRUNCATE_EXISTING;
        // An unknown value also lands here and is treated as create or replace.
        default: return CREATE_ALWAYS;  // FILE_SUPERSEDE, FILE_OVERWRITE_IF
    }
}

}  // namespace

// Opens files on mounted drives only; a name without a drive prefix is refused. The allocation
// size, file attributes, create options and extended attributes are unnamed and have no effect.
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                            PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG ShareAccess,
                            ULONG CreateDisposition, ULONG, PVOID, ULONG) {
    Kernel::Impl& k = K();
    *FileHandle = nullptr;
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwCreateFile")) return STATUS_INVALID_DEVICE_STATE;
    char letter = 0;
    std::string path;
    if (!ParseDrivePath(ToU16(ObjectAttributes->ObjectName), &letter, &path)) {
        IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // A letter with nothing mounted gives null, which is reported with the same status as a name
    // that does not parse.
    auto drive = k.system.Drive(letter);
    if (!drive) {
        IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    DWORD access = 0;
    // Specific kernel rights are folded into the two generic ones. FILE_APPEND_DATA alone becomes
    // GENERIC_WRITE, while a request with none of the listed rights opens with an access of 0.
    if (DesiredAccess & (GENERIC_READ | FILE_READ_DATA)) access |= GENERIC_READ;
    if (DesiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) access |= GENERIC_WRITE;
    if (DesiredAccess & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
    DWORD error = ERROR_SUCCESS;
    // ShareAccess needs no translation because the kernel and Win32 share flags have the same
    // values. The error variable can also carry information after a successful open, which is read
    // below.
    auto file = drive->Open(path, access, ShareAccess, Disposition(CreateDisposition), FILE_ATTRIBUTE_NORMAL, &error);
    if (!file) {
        NTSTATUS status = FromFileError(error);
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = 0;
        return status;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    // ERROR_ALREADY_EXISTS beside a valid file means that it was there before, so FILE_OPEN_IF on
    // an existing file reports FILE_OPENED. FILE_OPEN is tested separately, since it can only
    // succeed on an existing file whatever the error variable holds.
    IoStatusBlock->Information = error == ERROR_ALREADY_EXISTS ? FILE_OPENED
                                 : CreateDisposition == FILE_OPEN ? FILE_OPENED
                                                                   : FILE_CREATED;
    *FileHandle = k.NewHandle({KernelHandle::Kind::File, nullptr, std::move(file)});
    return STATUS_SUCCESS;
}

// Fixing the disposition to FILE_OPEN means a missing file is an error and is never created.
NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                        OpenOptions, nullptr, 0);
}

// Answers two classes, the standard sizes and the current position. A bad handle or short buffer
// returns early and leaves the status block untouched; later outcomes, including an unsupported
// class, are written to it.
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                      ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "ZwQueryInformationFile")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, FileHandle, KernelHandle::Kind::File);
    if (!h) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (FileInformationClass == FileStandardInformation) {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
        uint64_t size = 0;
        if (!h->file->GetSize(&size)) {
            // File objects report failures through the last error, so it must be read before
            // another call can replace it.
            status = FromFileError(GetLastError());
        } else {
            auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
            std::memset(info, 0, sizeof *info);
            info->EndOfFile.QuadPart = static_cast<LONGLONG>(size);
            // Rounds up to whole 4096-byte units: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
            info->AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) & ~uint64_t{4095});
            info->NumberOfLinks = 1;
            information = sizeof *info;
        }
    } else if (FileInformationClass == FilePositionInformation) {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
        uint64_t position = 0;
        // Moving by zero from the current position reads the position without changing it.
        if (!h->file->Seek(0, FILE_CURRENT, &position)) {
            status = FromFileError(GetLastError());
        } else {
            static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart =
                static_cast<LONGLONG>(position);
            information = sizeof(FILE_POSITION_INFORMATION);
        }
    } else {
        status = STATUS_INVALID_INFO_CLASS;
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = information;
    return status;
}

namespace {
// ByteOffset of -2 with its high part -1 (FILE_USE_FILE_POINTER_POSITION) means the current position.
bool UsesPosition(PLARGE_INTEGER offset) { return !offset || (offset->HighPart == -1 && offset->LowPart == 0xFFFFFFFE); }

// The shared body of ZwReadFile and ZwWriteFile. The transfer finishes before the return, and its
// result goes both to the status block and to the caller.
NTSTATUS Transfer(bool write, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                  PLARGE_INTEGER ByteOffset) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, write ? "ZwWriteFile" : "ZwReadFile")) return STATUS_INVALID_DEVICE_STATE;
    KernelHandle* h = HandleOf(k, FileHandle, KernelHandle::Kind::File);
    if (!h) return STATUS_INVALID_HANDLE;
    // An explicit offset is applied by moving the file's own position, so it also affects a later
    // call that uses the current position. If the move fails, no data is transferred.
    if (!UsesPosition(ByteOffset) && !h->file->Seek(ByteOffset->QuadPart, FILE_BEGIN, nullptr)) {
        NTSTATUS status = FromFileError(GetLastError());
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = 0;
        return status;
    }
    DWORD done = 0;
    BOOL ok = write ? h->file->Write(Buffer, Length, &done, nullptr) : h->file->Read(Buffer, Length, &done, nullptr);
    NTSTATUS status = ok ? STATUS_SUCCESS : FromFileError(GetLastError());
    // A Win32 read at the end of the file succeeds with zero bytes, but drivers expect
    // STATUS_END_OF_FILE. A short read, such as 10 bytes of 100, remains a success with the count
    // in Information, and so does a request for 0 bytes.
    if (ok && !write && done == 0 && Length > 0) status = STATUS_END_OF_FILE;
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = done;
    return status;
}
}  // namespace

// The event, APC routine and its context are ignored, so a caller must take completion from the
// returned status and not wait for a signal.
NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                          PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return Transfer(false, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

// As with reading, a null ByteOffset writes at the current position, and the event and APC
// arguments have no effect.
NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                           PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return Transfer(true, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}
