// Start-up of the miniport: registration with the port driver, the adapter's start (its own function
// device, the claim and registration, the subclass check, the DCC download), the installation parameters,
// the device-information query, the power callback and the release of the contexts.
#include <algorithm>
#include <new>
#include <vector>

#include "KvScsiInternal.h"

namespace drivers::scsi::detail {

namespace {

// Brings a player up as a SCSI adapter under the port driver. KvScsiDriverEntry hands over the
// callbacks, and KvFindAdapter then allocates the link, media and card contexts, ties them
// together and lets StartDevice claim the player and register the contexts with the USB driver.
// That registration decides ownership: before it a failed start releases the contexts here, after
// it the USB driver does so. The adapter is found only if StartDevice leaves ready set; a player
// of a subclass other than 1 is sent the DCC image instead, and that start ends as an error.
constexpr const WCHAR* kParamsKey =
    u"\\Registry\\Machine\\Software\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";
constexpr ULONG kMaxText = 260;

// ---------------------------------------------------------------- contexts

template <class T>
T* NewContext() {
    // Pool memory arrives with arbitrary content, so it is cleared before the object is
    // constructed in place. Null means that the pool had no room.
    auto* p = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kPoolTag));
    if (!p) return nullptr;
    RtlZeroMemory(p, sizeof(T));
    return new (p) T();
}

// A non-paged buffer the context owns (released with it, by us or by the USB driver).
PUCHAR Own(KV_CONTEXT_HEADER& header, SIZE_T bytes) {
    // A failure leaves ownedCount as it was, so the list holds only real buffers. KvFindAdapter
    // can therefore ask for its buffers in a row and test them together afterwards.
    if (header.ownedCount >= drivers::usb::KV_MAX_OWNED_BUFFERS) return nullptr;
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
    if (!p) return nullptr;
    RtlZeroMemory(p, bytes);
    header.owned[header.ownedCount++] = p;
    return p;
}

// ---------------------------------------------------------------- registry (bounded, type-checked)

HANDLE OpenKey(PCWSTR path) {
    // Returns null if the key cannot be opened. QueryValue accepts a null key and fails, so
    // callers need a test only before ZwClose.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

// Copies a value only when its type matches and its data fits whole into outBytes. On failure
// neither out nor gotBytes is touched.
bool QueryValue(HANDLE key, PCWSTR valueName, ULONG type, PUCHAR out, ULONG outBytes, ULONG* gotBytes) {
    if (!key) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    constexpr ULONG kBytes = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + kMaxText * sizeof(WCHAR);
    alignas(8) UCHAR buffer[kBytes];
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG result = 0;
    // Data too large for the local buffer fails here as well, since NT_SUCCESS is false for the
    // overflow warning.
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, kBytes, &result)))
        return false;
    if (info->Type != type || info->DataLength > outBytes) return false;
    RtlCopyMemory(out, info->Data, info->DataLength);
    *gotBytes = info->DataLength;
    return true;
}

// Reads into a local and insists on the full size of a ULONG, so a failure leaves the caller's
// default in place.
bool QueryDword(HANDLE key, PCWSTR valueName, ULONG* value) {
    ULONG got = 0;
    ULONG v = 0;
    if (!QueryValue(key, valueName, REG_DWORD, reinterpret_cast<PUCHAR>(&v), sizeof v, &got) ||
        got != sizeof v)
        return false;
    *value = v;
    return true;
}

// A string of at most kMaxText - 1 characters, terminated.
bool QueryString(HANDLE key, PCWSTR valueName, WCHAR (&text)[kMaxText]) {
    ULONG got = 0;
    if (!QueryValue(key, valueName, REG_SZ, reinterpret_cast<PUCHAR>(text), sizeof text, &got)) return false;
    // Registry text need not end in a terminator, so one is added after the data. A value that
    // fills all 520 bytes gives 260 characters and is cut to 259 to make room for it. An empty
    // text counts as failure.
    ULONG chars = got / sizeof(WCHAR);
    if (chars >= kMaxText) chars = kMaxText - 1;
    text[chars] = 0;
    return text[0] != 0;
}

// A file name from the registry may not leave the install folder.
bool PlainFileName(PCWSTR name) {
    // The test for two dots applies anywhere in the name, so "a..b" is refused too, while "dcc.s"
    // passes.
    if (!name[0]) return false;
    for (PCWSTR p = name; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') return false;
        if (p[0] == '.' && p[1] == '.') return false;
    }
    return true;
}

// Turns the reserve in kilobytes into a block count for each size index. The count is 0 when the
// value is absent or zero, or when the index has no geometry.
VOID ReadReservedCounts(KV_MEDIA* m) {
    HANDLE key = OpenKey(kParamsKey);
    ULONG kiloBytes = 0;
    const bool present = QueryDword(key, u"TotalKiloBytesReserved", &kiloBytes);
    if (key) ZwClose(key);
    for (ULONG k = 0; k < kSizeIndexCount; ++k) {
        ULONG pages = 0, physical = 0, logical = 0;
        m->reserved[k] = 0;
        if (!present || !kiloBytes || !GeometryOf(k, &pages, &physical, &logical)) continue;
        const ULONGLONG blockBytes = 512ULL * pages;
        // Rounds up, so that the blocks cover the whole reserve: 100 KB with 32 pages per block is
        // 102400 / 16384 = 6.25, which becomes 7. The 64-bit arithmetic keeps a large registry
        // value from wrapping before the clamp below.
        const ULONGLONG blocks = (ULONGLONG(kiloBytes) * 1024 + blockBytes - 1) / blockBytes;
        m->reserved[k] = static_cast<ULONG>(std::min<ULONGLONG>(blocks, 0xFFFFFFFFULL));
    }
}

// ---------------------------------------------------------------- DCC download (PASSIVE_LEVEL)

bool ReadWholeFile(PCWSTR path, std::vector<uint8_t>& content) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
        return false;
    }
    FILE_STANDARD_INFORMATION standard{};
    bool ok =
        NT_SUCCESS(ZwQueryInformationFile(file, &iosb, &standard, sizeof standard, FileStandardInformation));
    const LONGLONG size = standard.EndOfFile.QuadPart;
    // The size is checked before the allocation, which also keeps the cast to ULONG below from
    // losing bits.
    ok = ok && size > 0 && static_cast<ULONGLONG>(size) <= kMaxDccFileBytes;
    if (ok) {
        content.assign(static_cast<size_t>(size), 0);
        LARGE_INTEGER offset{};
        // A read that returns fewer bytes than the size queried counts as failure, so a partial
        // file is not used.
        ok = NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, content.data(),
                                   static_cast<ULONG>(size), &offset, nullptr)) &&
             iosb.Information == static_cast<ULONG_PTR>(size);
    }
    ZwClose(file);
    return ok;
}

// Has no result: any failure just ends the download, and ready stays 0 either way, so StartDevice
// needs no test after the call.
VOID LoadDcc(KV_ADAPTER* a) {
    KV_LINK* link = a->link;
    DbgPrint(" Loading DCC\n");
    ULONG chip = 3400;
    if (!NT_SUCCESS(LinkIoctl(link, drivers::usb::IOCTL_KV_GET_CHIP_ID, nullptr, 0, &chip, sizeof chip)))
        chip = 3400;
    // The ID is accepted as the decimal number 3410 or with the hex digits 3410 in its low word:
    // 0x13410 passes by the second test, decimal 3410 (0xD52) by the first. Anything else, or a
    // failed query, takes the 3400 files.
    const bool is3410 = chip == 3410 || (chip & 0xFFFF) == 0x3410;

    HANDLE params = OpenKey(kParamsKey);
    WCHAR folder[kMaxText];
    const bool haveFolder = QueryString(params, u"Install Folder", folder);
    if (params) ZwClose(params);
    if (!haveFolder) return;
    WCHAR path[2 * kMaxText + 32];
    RtlStringCbPrintfW(path, sizeof path,
                       is3410 ? u"\\DosDevices\\%ws\\dcc_3410.s" : u"\\DosDevices\\%ws\\dcc.s", folder);
    WCHAR chipKey[kMaxText + 16];
    RtlStringCbPrintfW(chipKey, sizeof chipKey, u"%ws%ws", kParamsKey, is3410 ? u"\\3410" : u"\\3400");
    // The registry can replace the default file: a number of 2 reads the value File2_Name. If the
    // number or name is missing, or the name is not a plain one, the path built above stays in
    // force.
    if (HANDLE key = OpenKey(chipKey)) {
        ULONG number = 0;
        WCHAR valueName[32];
        WCHAR fileName[kMaxText];
        if (QueryDword(key, u"RecoveryFileNumber", &number) &&
            NT_SUCCESS(
                RtlStringCbPrintfW(valueName, sizeof valueName, u"File%d_Name", static_cast<int>(number))) &&
            QueryString(key, valueName, fileName) && PlainFileName(fileName)) {
            RtlStringCbPrintfW(path, sizeof path, u"\\DosDevices\\%ws\\%ws", folder, fileName);
        }
        ZwClose(key);
    }

    std::vector<uint8_t> file;
    std::vector<uint8_t> framed;
    if (!ReadWholeFile(path, file) || !BuildDccImage(file, framed)) return;
    // The transfers get a nonpaged copy, which stays resident while the USB stack works on it.
    auto* image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, framed.size(), kPoolTag));
    if (!image) return;
    RtlCopyMemory(image, framed.data(), framed.size());
    ULONG at = 0;
    // The pieces are at most 0x4200 (16896) bytes, so 40000 bytes go out as 16896, 16896 and 6208.
    // The first failure stops the loop, as later pieces would follow a gap.
    for (const uint32_t n : DccDownloadPieces(framed.size())) {
        if (!NT_SUCCESS(LinkTransfer(link, FALSE, image + at, n))) break;
        at += n;
    }
    LARGE_INTEGER wait;
    // A negative value is a relative time in units of 100 ns, here half a second. The wait also
    // follows a transfer that broke off.
    wait.QuadPart = -5000000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    ExFreePool(image);
}

// ---------------------------------------------------------------- the adapter's start (PASSIVE_LEVEL)

VOID StartDevice(KV_ADAPTER* a, PPORT_CONFIGURATION_INFORMATION config) {
    // Reports through registered and ready only. Each early return leaves ready at 0, which
    // KvFindAdapter takes as a failed start.
    KV_LINK* link = a->link;
    // The unit comes from the adapter's own port resource, so that each adapter claims its own player.
    if (config->NumberOfAccessRanges < 1 || !config->AccessRanges) return;
    const LONGLONG port = (*config->AccessRanges)[0].RangeStart.QuadPart;
    // Units lie four ports apart: base + 8 is unit 2, base + 6 is refused as no multiple of four,
    // and base + 1024 would be unit 256, beyond the limit of 255.
    if (port < kAdapterPortBase || (port - kAdapterPortBase) % 4 || (port - kAdapterPortBase) / 4 > 255)
        return;
    const ULONG unit = static_cast<ULONG>((port - kAdapterPortBase) / 4);
    WCHAR nameText[64];
    RtlStringCbPrintfW(nameText, sizeof nameText, u"\\Device\\%ws%d", drivers::usb::kKvusbNameStem,
                       static_cast<int>(unit));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameText);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) return;
    ObDereferenceObject(file);
    link->functionDevice = device;
    // The block carries the addresses of two link fields, which are read further down once the
    // claim has succeeded.
    drivers::usb::KV_DEVICE_AND_UNIT slots{&link->adapterDevice, &link->unit};
    if (!NT_SUCCESS(LinkIoctl(link, drivers::usb::IOCTL_KV_CLAIM_ADAPTER, &slots, sizeof slots, &slots,
                              sizeof slots))) {
        link->functionDevice = nullptr;
        return;
    }
    drivers::usb::KV_REGISTRATION block{
        reinterpret_cast<PVOID>(&KvCleanup), KvPowerCallback, link, link, a->media, a->card};
    if (!NT_SUCCESS(LinkIoctl(link, drivers::usb::IOCTL_KV_REGISTER, &block, sizeof block, nullptr, 0)))
        return;
    // The USB driver now holds the contexts together with KvCleanup. Releasing them in
    // KvFindAdapter after this point would free them twice.
    a->registered = 1;

    // Windows 98 and ME only: the system's private record of the adapter device.
    if (!IoIsWdmVersionAvailable(1, 0x10) && link->adapterDevice &&
        link->adapterDevice->DeviceObjectExtension) {
        auto* record = static_cast<PUCHAR>(link->adapterDevice->DeviceObjectExtension->SystemRecord);
        if (record) {
            // Versions from 1.10 up are excluded above, so this test separates Windows ME from 98,
            // for which the byte lies at different offsets.
            const bool me = IoIsWdmVersionAvailable(1, 0x05);
            record[me ? 172 : 176] = 9;
            DbgPrint(me ? " Standby workaround (WinMe version) enabled\n"
                        : " Standby workaround (Win98 version) enabled\n");
        }
    }
    a->unit = link->unit;
    ULONG subclass = 0;
    if (!NT_SUCCESS(
            LinkIoctl(link, drivers::usb::IOCTL_KV_GET_DEVICE_MODE, nullptr, 0, &subclass, sizeof subclass)))
        return;
    DbgPrint("Golx3400 inserted\n");
    // Only subclass 1 makes the adapter ready. With any other value the download runs and ready
    // stays 0, so this start still fails after it.
    if (subclass == 1) {
        a->ready = 1;
        return;
    }
    LoadDcc(a);
}

// The versions are cleared first, so a failed query leaves zeros. The card code asks for a card's
// serial only when versions[2] is above 256, so a zero there also turns that step off.
VOID QueryDeviceInfo(KV_ADAPTER* a) {
    KV_MEDIA* m = a->media;
    a->versions[0] = a->versions[1] = a->versions[2] = 0;
    const ULONG length = DevicePacket(m->command, 0x03);
    if (!NT_SUCCESS(LinkTransfer(a->link, FALSE, m->command, length))) return;
    RtlZeroMemory(m->work, kReplyBytes);
    ULONG_PTR got = 0;
    if (!NT_SUCCESS(LinkTransfer(a->link, TRUE, m->work, kReplyBytes, &got)) || got < 3) return;
    // No more records than the reply holds, whatever count it claims.
    const ULONG records =
        std::min<ULONG>({Word24(m->work), static_cast<ULONG>((got - 3) / 6), (kReplyBytes - 3) / 6});
    // Records of six bytes follow a three-byte count: a reply of 15 bytes has room for (15 - 3) /
    // 6 = 2, at offsets 3 and 9, each a kind and then a value of three bytes. Kinds from 3 up are
    // ignored.
    for (ULONG i = 0; i < records; ++i) {
        const ULONG kind = Word24(m->work + 3 + 6 * i);
        const ULONG value = Word24(m->work + 6 + 6 * i);
        if (kind < 3) a->versions[kind] = value;
    }
}

}  // namespace

// PASSIVE_LEVEL.
ULONG KvFindAdapter(PVOID hw, PVOID, PVOID, PCHAR argumentString, PPORT_CONFIGURATION_INFORMATION config,
                    PBOOLEAN again) {
    // Running out of memory returns SP_RETURN_NOT_FOUND, and a start that does not reach ready
    // returns SP_RETURN_ERROR.
    auto* a = static_cast<KV_ADAPTER*>(hw);
    KeInitializeSpinLock(&a->srbLock);
    auto* link = NewContext<KV_LINK>();
    if (!link) return SP_RETURN_NOT_FOUND;
    auto* m = NewContext<KV_MEDIA>();
    auto* c = m ? NewContext<KV_CARD>() : nullptr;
    bool ok = m && c;
    if (ok) {
        m->command = Own(m->header, kReplyBytes);
        m->work = Own(m->header, kWorkBytes);
        m->work2 = Own(m->header, kWorkBytes);
        m->pages = Own(m->header, kMaxPagesPerBlock * kStoredPage);
        m->block = Own(m->header, kMaxPagesPerBlock * 512);
        m->staging = Own(m->header, kStagingBytes);
        m->usage = Own(m->header, kMaxPhysicalBlocks);
        m->map = reinterpret_cast<PUSHORT>(Own(m->header, kMaxLogicalBlocks * sizeof(USHORT)));
        m->flags = Own(m->header, kFlagsPerRead * 6);
        c->command = Own(c->header, kReplyBytes);
        c->staging = Own(c->header, kStagingBytes);
        ok = m->command && m->work && m->work2 && m->pages && m->block && m->staging && m->usage && m->map &&
             m->flags && c->command && c->staging;
    }
    if (!ok) {
        drivers::usb::KvReleaseMiniportContexts(link, m, c);
        return SP_RETURN_NOT_FOUND;
    }
    ReadReservedCounts(m);
    m->firstTime = 1;
    // The pointers between adapter, link and contexts must be complete before StartDevice, because
    // registration hands them to the USB driver, whose power callback goes through
    // link->adapterExtension.
    m->link = c->link = link;
    m->adapter = c->adapter = a;
    link->adapterExtension = a;
    link->media = m;
    link->card = c;
    InitializeLink(link);
    a->link = link;
    a->media = m;
    a->card = c;
    a->stagingBuffer = m->staging;
    a->cardStagingBuffer = c->staging;

    a->ready = 0;
    StartDevice(a, config);
    if (!a->ready) {
        ScsiPortLogError(hw, nullptr, 0, 7, 0, SP_INTERNAL_ADAPTER_ERROR, 0);
        // Contexts the USB driver never received are ours to release; the others it releases itself.
        link->adapterExtension = nullptr;
        // Registered contexts outlive this failed start. With the link's back pointer cleared, a
        // later power callback finds no adapter and returns.
        if (!a->registered) drivers::usb::KvReleaseMiniportContexts(link, m, c);
        a->link = nullptr;
        a->media = nullptr;
        a->card = nullptr;
        return SP_RETURN_ERROR;
    }
    config->NumberOfBuses = 1;
    config->InitiatorBusId[0] = 7;
    // The port driver splits larger requests to this length, so one request fits the media and
    // card staging buffers, which have the same size.
    config->MaximumTransferLength = kStagingBytes;
    config->BufferAccessScsiPortControlled = TRUE;
    a->initiatorId = 7;
    a->targetCount = 1;
    a->maxCdbLength = 10;
    // Without an argument string there is one target. A string that starts with '1' also gives
    // one, and any other, even an empty one, gives two.
    if (argumentString) a->targetCount = argumentString[0] == '1' ? 1 : 2;
    QueryDeviceInfo(a);
    a->logError = 0;
    // FALSE tells the port driver not to call again for a further adapter on this bus.
    if (again) *again = FALSE;
    DbgPrint("KvFindAdapter: Configuration completed\n");
    return SP_RETURN_FOUND;
}

// DISPATCH_LEVEL.
BOOLEAN KvHwInitialize(PVOID hw) {
    ScsiPortNotification(ResetDetected, hw);
    DbgPrint("KvHwInitialize: Initialization completed\n");
    return TRUE;
}

// PASSIVE_LEVEL, from the USB driver on power changes.
VOID KvPowerCallback(PVOID context, DEVICE_POWER_STATE state) {
    // Only D0 makes the adapter ready, and each lower power state clears it. The adapter pointer
    // is null after a failed start, and then there is nothing to update.
    auto* link = static_cast<KV_LINK*>(context);
    KV_ADAPTER* a = link ? link->adapterExtension : nullptr;
    if (!a) return;
    a->ready = state == PowerDeviceD0 ? 1 : 0;
    // The medium may change while the player sleeps: it is mapped again on its return.
    if (!a->ready) a->mediaKnown[0] = a->mediaKnown[1] = 0;
}

VOID KvCleanup(PVOID context) {
    // StartDevice registers this with the link as its context. The link itself is among the
    // contexts released, so it must not be used afterwards.
    auto* link = static_cast<KV_LINK*>(context);
    if (!link) return;
    drivers::usb::KvReleaseMiniportContexts(link, link->media, link->card);
}

}  // namespace drivers::scsi::detail

namespace drivers::scsi {

// PASSIVE_LEVEL.
NTSTATUS KvScsiDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    using namespace detail;
    DbgPrint("Golx SCSI MiniPort Driver\n");
    HW_INITIALIZATION_DATA init;
    RtlZeroMemory(&init, sizeof init);
    // This size leaves out the adapter control callback, so the port driver does not expect one.
    init.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_NO_ADAPTER_CONTROL;
    init.AdapterInterfaceType = Isa;
    init.HwInitialize = KvHwInitialize;
    init.HwStartIo = KvStartIo;
    init.HwFindAdapter = KvFindAdapter;
    init.HwResetBus = ResetBus;
    init.DeviceExtensionSize = sizeof(KV_ADAPTER);
    init.SpecificLuExtensionSize = sizeof(KV_TARGET);
    init.SrbExtensionSize = 0;
    // The one access range is the port from which StartDevice works out the unit.
    init.NumberOfAccessRanges = 1;
    // Mapped buffers give the driver virtual addresses for the request data. It asks for no
    // physical addresses below, as the data travels through the USB driver.
    init.MapBuffers = TRUE;
    init.AutoRequestSense = TRUE;
    init.NeedPhysicalAddresses = FALSE;
    // With tagged queuing and multiple requests both off, the port driver sends a logical unit one
    // request at a time.
    init.TaggedQueuing = FALSE;
    init.MultipleRequestPerLu = FALSE;
    return static_cast<NTSTATUS>(ScsiPortInitialize(driver, registryPath, &init, nullptr));
}

void RegisterDriverImage(nt::Kernel& kernel) {
    kernel.RegisterDriverImage(kKvScsiService, KvScsiDriverEntry);
}

}  // namespace drivers::scsi
