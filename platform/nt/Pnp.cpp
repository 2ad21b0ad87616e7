// The PnP manager: the device tree, enumeration of bus relations, driver matching, the Enum registry entries,
// start with resources, stop, removal in each OS family's order, the root enumerator and device properties.
// Everything here runs on the PnP worker thread at PASSIVE_LEVEL.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KernelInternal.h"

using namespace nt;

namespace {

// Keeps a tree of DeviceNode records in step with what the buses report and drives each device
// through its life with PnP requests. EnumerateRelations asks a bus for its children;
// ProcessRelations departs the missing ones and passes new ones to CreateChild and
// InstallAndStart, and StartNode enumerates again one level down. The vector nodes owns the
// records, while parent and children are plain pointers that DropNode must unlink. Requests go
// through SendPnp, which also writes pnpLog. Public calls that change the tree run their work on
// the PnP worker, so that tree changes happen one at a time.
uint32_t Fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    // Bytes are read as unsigned, so characters above 0x7F hash alike whether or not char is
    // signed.
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string Join(const std::vector<std::string>& v, const char* separator) {
    std::string r;
    for (const auto& s : v) {
        if (!r.empty()) r += separator;
        r += s;
    }
    return r;
}

// Each string gets a null and the list one more: {"AB", "C"} becomes 41 42 00 43 00 00. An empty
// list is a single null byte.
std::vector<uint8_t> MultiSzBytes(const std::vector<std::string>& v) {
    std::vector<uint8_t> r;
    for (const auto& s : v) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    r.push_back(0);
    return r;
}

// The flag bits are bit-fields without an address of their own. They start at offset 4, after the
// two 16-bit fields Size and Version, and memcpy reads them as one ULONG.
ULONG CapabilityFlags(const DEVICE_CAPABILITIES& caps) {
    ULONG flags;
    std::memcpy(&flags, reinterpret_cast<const unsigned char*>(&caps) + 4, sizeof flags);
    return flags;
}

const char* IdTypeName(BUS_QUERY_ID_TYPE t) {
    // Indexed by the enum value, so the order must match BUS_QUERY_ID_TYPE.
    static const char* kNames[] = {"BusQueryDeviceID", "BusQueryHardwareIDs", "BusQueryCompatibleIDs",
                                   "BusQueryInstanceID", "BusQueryDeviceSerialNumber"};
    return t <= BusQueryDeviceSerialNumber ? kNames[t] : "?";
}

// States in which a driver stack is attached and has not been told to go. Depart sends surprise
// removal only to these; a device whose start failed gets none.
bool Active(DeviceState s) {
    return s == DeviceState::Added || s == DeviceState::Started || s == DeviceState::Stopped;
}

}  // namespace

// ---------------------------------------------------------------- helpers

PWSTR nt::PoolString(const std::u16string& text) {
    // size() counts embedded nulls too, so a multi-string list is copied whole and not just up to
    // its first null. The caller owns the block and frees it with ExFreePool; a failed allocation
    // gives null.
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 0x53706E50));  // "PnpS"
    if (p) std::memcpy(p, text.c_str(), bytes);
    return p;
}

// By address only: callers may hold the address of a device object that is gone.
DeviceNode* Kernel::Impl::NodeOf(PDEVICE_OBJECT pdo) const {
    // The root node is skipped, so callers can treat a hit as a real device. The pointer is
    // compared and not followed, and null means no node has this address.
    for (const auto& n : nodes) {
        if (n->pdo == pdo && !n->isRoot) return n.get();
    }
    return nullptr;
}

void Kernel::Impl::Log(const DeviceNode* node, const std::string& what, NTSTATUS status) {
    pnpLog.push_back(node->info.instancePath + " " + what + " -> " + FormatStatus(status));
}

// Sends one PnP request to the top of the device's stack and waits for the answer. setup fills the
// stack location's parameters and may be null. If no IRP can be made, the result is
// STATUS_INSUFFICIENT_RESOURCES with information 0. Whatever buffer comes back in information
// belongs to the caller.
NTSTATUS Kernel::Impl::SendPnp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                               ULONG_PTR* information, const std::string& argument) {
    // Sent to the top so that filter and function drivers see the request before the bus driver.
    // The call also takes a reference, which is dropped below once the request is done.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = NewIrp(top->StackSize, IrpOrigin::Manager);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR info = 0;
    if (irp) {
        // A request nobody handles keeps this status.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->RequestorMode = KernelMode;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        if (setup) setup(stack);
        status = SendAndWait(top, irp, &info);
    }
    ObDereferenceObject(top);
    if (information) *information = info;
    Log(node, MinorFunctionName(IRP_MJ_PNP, minor) + (argument.empty() ? "" : " " + argument), status);
    return status;
}

// For a node A with children B and C, leafFirst gives B, C, A and otherwise A, B, C. Removal uses
// leaf first, so a bus is still there when its children go. The pointers hold until DropNode frees
// a node.
std::vector<DeviceNode*> Kernel::Impl::Subtree(DeviceNode* node, bool leafFirst) const {
    std::vector<DeviceNode*> r;
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        if (!leafFirst) r.push_back(n);
        for (DeviceNode* c : n->children) walk(c);
        if (leafFirst) r.push_back(n);
    };
    walk(node);
    return r;
}

bool Kernel::Impl::HasOpenFiles(const DeviceNode* node) const {
    // Files may be open on any device object of the stack, not just on the physical one, so the
    // walk goes from the bottom to the top.
    for (PDEVICE_OBJECT d = node->pdo; d; d = d->AttachedDevice) {
        if (d->ReferenceCount > 0) return true;
    }
    return false;
}

// Built from instancePath, so it gives the final key only after CreateChild has replaced the
// provisional name.
std::string Kernel::Impl::EnumPath(const DeviceNode* node) const {
    return (nt ? "SYSTEM\\CurrentControlSet\\Enum\\" : "Enum\\") + node->info.instancePath;
}

// ---------------------------------------------------------------- registry entries

void Kernel::Impl::WriteEnumKey(DeviceNode* n) {
    win32::RegistryStore& reg = system.Registry();
    const auto root = win32::RegistryRoot::LocalMachine;
    std::string path = EnumPath(n);
    if (nt) {
        reg.SetBinary(root, path, "HardwareID", MultiSzBytes(n->info.hardwareIds), REG_MULTI_SZ);
        if (!n->info.compatibleIds.empty())
            reg.SetBinary(root, path, "CompatibleIDs", MultiSzBytes(n->info.compatibleIds), REG_MULTI_SZ);
        reg.SetDword(root, path, "Capabilities", CapabilityFlags(n->info.capabilities) & 0xFFFF);
        // CreateChild presets UINumber to all ones, so this value means that the driver gave no
        // number and nothing is written.
        if (n->info.capabilities.UINumber != 0xFFFFFFFF)
            reg.SetDword(root, path, "UINumber", n->info.capabilities.UINumber);
        reg.SetDword(root, path, "ConfigFlags", 0);
    } else {
        // Windows 9x keeps id lists as comma-separated strings.
        reg.SetString(root, path, "HardwareID", Join(n->info.hardwareIds, ","));
        if (!n->info.compatibleIds.empty())
            reg.SetString(root, path, "CompatibleIDs", Join(n->info.compatibleIds, ","));
    }
    if (!n->info.description.empty()) reg.SetString(root, path, "DeviceDesc", n->info.description);
    if (!n->info.location.empty()) reg.SetString(root, path, "LocationInformation", n->info.location);
    // No service has been chosen yet for a new node, so this creates Control without
    // ActiveService; InstallAndStart calls again once the service is known.
    SetControlKey(n, true);
}

// The Control key exists while the device is present. Calls may repeat: each one with present set
// writes the current service again, and a call to delete does nothing if the device key cannot be
// opened.
void Kernel::Impl::SetControlKey(DeviceNode* n, bool present) {
    win32::RegistryStore& reg = system.Registry();
    std::string path = EnumPath(n);
    if (present) {
        win32::RegistryKeyPtr key = reg.Create(win32::RegistryRoot::LocalMachine, path);
        win32::RegistryKeyPtr control;
        if (key && reg.CreateKey(key, "Control", &control, nullptr, true) == ERROR_SUCCESS && !n->info.service.empty()) {
            std::string service = n->info.service;
            std::vector<uint8_t> data(service.begin(), service.end());
            // REG_SZ data includes its terminating null.
            data.push_back(0);
            reg.SetValue(control, "ActiveService", REG_SZ, data);
        }
    } else {
        // Opened rather than created, so that removing a device without an Enum key does not make
        // one.
        win32::RegistryKeyPtr key = reg.Open(win32::RegistryRoot::LocalMachine, path);
        if (key) reg.DeleteKey(key, "Control", true);
    }
}

// ---------------------------------------------------------------- enumeration

DeviceNode* Kernel::Impl::CreateChild(DeviceNode* parent, PDEVICE_OBJECT pdo) {
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode* n = owned.get();
    n->pdo = pdo;
    // The node's own reference, given back at the end of DropNode. It lets the node outlast the
    // reference that came with the bus's report.
    ObReferenceObject(pdo);
    n->parent = parent;
    n->depth = parent->depth + 1;
    RecordOf(pdo)->node = n;
    pdo->DeviceObjectExtension->DeviceNode = n;
    // Devices made by the root enumerator are not marked as found on a bus.
    if (!parent->isRoot) pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    n->info.pdo = pdo;
    n->info.parentPdo = parent->isRoot ? nullptr : parent->pdo;
    // The node joins the list before the first request, because a driver answering one may call
    // back into functions that look the node up through NodeOf.
    nodes.push_back(std::move(owned));
    parent->children.push_back(n);

    // Until its ids are known the node is named after its parent.
    n->info.instancePath = parent->info.instancePath + "\\(new)";
    // Asks for one kind of id. A refusal or a null answer gives an empty list, so the caller
    // cannot tell them apart. The driver allocated the text and hands it over, so it is freed here
    // after conversion.
    auto queryId = [&](BUS_QUERY_ID_TYPE type, bool multi) {
        ULONG_PTR info = 0;
        std::vector<std::string> r;
        NTSTATUS s = SendPnp(n, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = type; },
                             &info, IdTypeName(type));
        if (NT_SUCCESS(s) && info) {
            auto* text = reinterpret_cast<PWSTR>(info);
            if (multi) {
                r = FromMultiSz(text);
            } else {
                r.push_back(Narrow(text));
            }
            ExFreePool(text);
        }
        return r;
    };
    auto single = [](const std::vector<std::string>& v) { return v.empty() ? std::string() : v[0]; };
    n->info.deviceId = single(queryId(BusQueryDeviceID, false));
    n->info.instanceId = single(queryId(BusQueryInstanceID, false));
    n->info.hardwareIds = queryId(BusQueryHardwareIDs, true);
    n->info.compatibleIds = queryId(BusQueryCompatibleIDs, true);
    // The answer is freed and dropped; the request still reaches the driver and the log.
    queryId(BusQueryDeviceSerialNumber, false);

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // All ones stands for unknown. A driver that leaves these fields alone, or fails the request,
    // leaves them so, and UniqueID then stays 0.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    SendPnp(n, IRP_MN_QUERY_CAPABILITIES,
            [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
    n->info.capabilities = caps;

    // The two texts are independent: a device may answer one and refuse the other, and the refused
    // one stays empty. InstallAndStart can still fill an empty description from the driver's
    // entry.
    for (DEVICE_TEXT_TYPE type : {DeviceTextDescription, DeviceTextLocationInformation}) {
        ULONG_PTR info = 0;
        NTSTATUS s = SendPnp(n, IRP_MN_QUERY_DEVICE_TEXT,
                             [&](PIO_STACK_LOCATION st) {
                                 st->Parameters.QueryDeviceText.DeviceTextType = type;
                                 st->Parameters.QueryDeviceText.LocaleId = 0x409;
                             },
                             &info, type == DeviceTextDescription ? "DeviceTextDescription" : "DeviceTextLocationInformation");
        if (NT_SUCCESS(s) && info) {
            auto* text = reinterpret_cast<PWSTR>(info);
            (type == DeviceTextDescription ? n->info.description : n->info.location) = Narrow(text);
            ExFreePool(text);
        }
    }
    // Both requests are sent, and both answers must be freed, but only the first kind is kept.
    // Without it busInfo stays unset and IoGetDeviceProperty reports the bus properties as not
    // found.
    for (UCHAR minor : {static_cast<UCHAR>(IRP_MN_QUERY_BUS_INFORMATION),
                        static_cast<UCHAR>(IRP_MN_QUERY_LEGACY_BUS_INFORMATION)}) {
        ULONG_PTR info = 0;
        NTSTATUS s = SendPnp(n, minor, nullptr, &info);
        if (NT_SUCCESS(s) && info) {
            auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
            if (minor == IRP_MN_QUERY_BUS_INFORMATION) n->busInfo = *bus;
            ExFreePool(bus);
        }
    }
    {
        ULONG_PTR info = 0;
        NTSTATUS s = SendPnp(n, IRP_MN_QUERY_RESOURCES, nullptr, &info);
        if (NT_SUCCESS(s) && info) {
            auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(info);
            // The boot configuration is taken from the first full descriptor alone, along with its
            // interface type and bus number. StartNode falls back on those two when there are no
            // requirements.
            if (list->Count > 0) {
                const CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
                n->bootInterface = full.InterfaceType;
                n->bootBus = full.BusNumber;
                for (ULONG i = 0; i < full.PartialResourceList.Count; ++i)
                    n->bootConfig.push_back(full.PartialResourceList.PartialDescriptors[i]);
            }
            ExFreePool(list);
        }
    }
    {
        ULONG_PTR info = 0;
        NTSTATUS s = SendPnp(n, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr, &info);
        if (NT_SUCCESS(s) && info) {
            auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(info);
            auto* bytes = reinterpret_cast<const uint8_t*>(list);
            // The list has a variable length, so it is kept as raw bytes and ListSize decides how
            // many. At least the fixed structure is stored, which is the size StartNode demands
            // before it reads the list.
            n->requirements.assign(bytes, bytes + std::max<ULONG>(list->ListSize, sizeof(IO_RESOURCE_REQUIREMENTS_LIST)));
            ExFreePool(list);
        }
    }

    // Without a device id there is no registry path to form. The node stays in the tree, but
    // WriteEnumKey is skipped and InstallAndStart returns at once for the same reason.
    if (n->info.deviceId.empty()) {
        n->info.instancePath = parent->info.instancePath + "\\(no device id)";
        return n;
    }
    std::string instance = n->info.instanceId;
    if (!caps.UniqueID) {
        // An id unique only below its parent gets the parent's prefix, as Windows forms it.
        char prefix[40];
        // The hash is over the parent's path in lower case, so a change of case does not alter it,
        // and the same parent gives the same prefix again. With depth 2, hash 1a2b3c4d and
        // instance id 0001 the result is 2&1a2b3c4d&0&0001; without an instance id it is just
        // 2&1a2b3c4d&0.
        std::snprintf(prefix, sizeof prefix, "%d&%x&0", n->depth, Fnv1a(LowerAscii(parent->info.instancePath)));
        instance = std::string(prefix) + (instance.empty() ? "" : "&" + instance);
    }
    std::string path = n->info.deviceId + "\\" + instance;
    // Log lines so far named the node provisionally.
    std::string provisional = n->info.instancePath;
    for (auto& line : pnpLog) {
        // A match at position 0 is a prefix test. The space after the name keeps longer paths that
        // merely begin with it, such as those of devices further down, from being rewritten.
        if (line.rfind(provisional + " ", 0) == 0) line = path + line.substr(provisional.size());
    }
    n->info.instancePath = path;
    // Must come after instancePath is final, since the key's location is derived from it.
    WriteEnumKey(n);
    return n;
}

// Hands out the next free key name of a class: the first call for a class gives index 0000, the
// next 0001. The counter is the one InstallAndStart uses, so the two do not hand out the same
// number. It is looked up by lower-case name, so case does not split a class.
std::string Kernel::ReserveDriverKey(const DeviceClass& deviceClass) {
    Impl& k = *impl_;
    const std::string cls = k.nt ? deviceClass.guid : deviceClass.name;
    char index[8];
    std::snprintf(index, sizeof index, "%04d", k.classInstances[LowerAscii(cls)]++);
    return cls + "\\" + index;
}

// Finds the driver, writes its registry values, loads it, calls AddDevice and starts the device.
// The values are written before the load, so DriverEntry and AddDevice can already read them. Each
// step that fails after the match leaves its status in startStatus and ends the work; the node
// itself stays in the tree.
void Kernel::Impl::InstallAndStart(DeviceNode* n) {
    if (n->info.deviceId.empty()) return;
    const std::string service = owner.MatchDriver(n->info.hardwareIds, n->info.compatibleIds);
    if (service.empty()) {
        system.DebugOutput("PNP: no driver installed for " + n->info.instancePath + "\n");
        return;
    }
    const InstalledDriver* entry = nullptr;
    // Hardware ids are searched before compatible ids, and each list from its front, so the first
    // hit is the most specific one. The test on entry keeps later hits from replacing it.
    for (const auto& ids : {n->info.hardwareIds, n->info.compatibleIds}) {
        for (const auto& id : ids) {
            for (const auto& e : installed) {
                if (!entry && LowerAscii(e.id) == LowerAscii(id)) entry = &e;
            }
        }
    }
    n->info.service = service;
    n->className = entry->deviceClass.name;
    n->classGuid = entry->deviceClass.guid;
    if (n->info.description.empty()) n->info.description = entry->description;

    win32::RegistryStore& reg = system.Registry();
    const auto root = win32::RegistryRoot::LocalMachine;
    std::string path = EnumPath(n);
    // A device seen before keeps its driver key, so settings stored there are found again. A fresh
    // index is taken only if the Enum key names none.
    if (auto existing = reg.GetString(root, path, "Driver")) {
        n->driverKey = *existing;
    } else {
        std::string cls = nt ? n->classGuid : n->className;
        char index[8];
        std::snprintf(index, sizeof index, "%04d", classInstances[LowerAscii(cls)]++);
        n->driverKey = cls + "\\" + index;
    }
    reg.SetString(root, path, "Service", service);
    reg.SetString(root, path, "Class", n->className);
    reg.SetString(root, path, "ClassGUID", n->classGuid);
    reg.SetString(root, path, "Driver", n->driverKey);
    // Written again because the description may have come from the driver's entry after
    // WriteEnumKey had run.
    if (!n->info.description.empty()) reg.SetString(root, path, "DeviceDesc", n->info.description);
    SetControlKey(n, true);

    NTSTATUS status;
    DriverRecord* driver = Load(service, true, &status);
    if (!driver) {
        n->info.startStatus = status;
        return;
    }
    // A driver may load and still be unfit for a PnP device. MaybeUnload gives it the chance to go
    // again, as it does after a failed AddDevice.
    if (!driver->extension.AddDevice) {
        system.DebugOutput("PNP: driver " + service + " has no AddDevice routine\n");
        n->info.startStatus = STATUS_NOT_SUPPORTED;
        MaybeUnload(driver);
        return;
    }
    {
        // The scope covers just the call, so that what happens inside is charged to this driver
        // and the bookkeeping after it is not.
        DriverScope scope(*this, driver);
        status = driver->extension.AddDevice(&driver->object, n->pdo);
    }
    pnpLog.push_back(n->info.instancePath + " AddDevice " + service + " -> " + FormatStatus(status));
    if (!NT_SUCCESS(status)) {
        n->info.startStatus = status;
        MaybeUnload(driver);
        return;
    }
    // Set only after AddDevice succeeded; SendRemove later reads it to decide whether there is a
    // driver to consider for unloading.
    n->driver = driver;
    n->info.state = DeviceState::Added;
    // Starts above the physical device object, so only the devices attached to it are checked. A
    // flag left set is reported and then cleared, and the start goes on.
    for (PDEVICE_OBJECT d = n->pdo->AttachedDevice; d; d = d->AttachedDevice) {
        if (d->Flags & DO_DEVICE_INITIALIZING) {
            system.DebugOutput("PNP: " + service + " left DO_DEVICE_INITIALIZING set after AddDevice\n");
            d->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    StartNode(n);
}

// Chooses resources, has them translated, sends the start request and, on success, looks for
// children. InstallAndStart calls it for a new device and RequestRestart for a stopped one, so it
// picks the resources anew each time. The outcome is in the return value, startStatus and state.
NTSTATUS Kernel::Impl::StartNode(DeviceNode* n) {
    // The translator the device's stack offers for its resources.
    TRANSLATOR_INTERFACE translator{};
    NTSTATUS s = SendPnp(n, IRP_MN_QUERY_INTERFACE,
                         [&](PIO_STACK_LOCATION st) {
                             st->Parameters.QueryInterface.InterfaceType = &GUID_TRANSLATOR_INTERFACE_STANDARD;
                             st->Parameters.QueryInterface.Size = sizeof translator;
                             st->Parameters.QueryInterface.Version = 1;
                             st->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&translator);
                             st->Parameters.QueryInterface.InterfaceSpecificData =
                                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(CmResourceTypePort));
                         },
                         nullptr, "GUID_TRANSLATOR_INTERFACE_STANDARD");
    // Success alone is not enough: a driver may complete the request without filling in the
    // structure, which was zeroed beforehand.
    bool haveTranslator = NT_SUCCESS(s) && translator.TranslateResources;
    PDRIVER_OBJECT pdoDriver = n->pdo->DriverObject;

    // Resources: what the device asked for, its boot configuration where that fits.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    // Runs parallel to raw: asked[i] is the requirement that raw[i] was chosen for. It stays empty
    // when the boot configuration is used as it is.
    std::vector<IO_RESOURCE_DESCRIPTOR> asked;
    INTERFACE_TYPE interfaceType = n->bootInterface;
    ULONG busNumber = n->bootBus;
    if (n->requirements.size() >= sizeof(IO_RESOURCE_REQUIREMENTS_LIST)) {
        auto* req = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(n->requirements.data());
        interfaceType = req->InterfaceType;
        busNumber = req->BusNumber;
        const IO_RESOURCE_LIST& list = req->List[0];
        // Number of descriptors the stored bytes can really hold. The loop stops at this or at
        // list.Count, whichever is smaller, so a list that claims 5 but brings bytes for 2 is read
        // up to 2.
        size_t room = (n->requirements.size() - offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors)) /
                      sizeof(IO_RESOURCE_DESCRIPTOR);
        for (ULONG i = 0; req->AlternativeLists > 0 && i < list.Count && i < room; ++i) {
            const IO_RESOURCE_DESCRIPTOR& d = list.Descriptors[i];
            // Only the preferred choice of each resource is taken; the alternatives after it are
            // passed over, as are further alternative lists.
            if (d.Option & IO_RESOURCE_ALTERNATIVE) continue;
            CM_PARTIAL_RESOURCE_DESCRIPTOR c{};
            c.Type = d.Type;
            c.ShareDisposition = d.ShareDisposition;
            c.Flags = d.Flags;
            switch (d.Type) {
                case CmResourceTypePort:
                case CmResourceTypeMemory: {
                    // Memory descriptors have the same layout as port descriptors, so u.Port
                    // serves both.
                    LONGLONG start = d.u.Port.MinimumAddress.QuadPart;
                    ULONG align = std::max<ULONG>(d.u.Port.Alignment, 1);
                    // Rounds up to the alignment: a minimum of 0x3F1 with alignment 8 gives 0x3F8.
                    // An alignment of 0 is treated as 1, which also avoids a division by zero.
                    start = (start + align - 1) / align * align;
                    for (const auto& b : n->bootConfig) {
                        // A boot range wins over the computed start if type and length agree and
                        // it lies within the limits. MaximumAddress is inclusive, hence the minus
                        // 1: with a maximum of 0x3FF and length 8, a boot start of 0x3F8 ends at
                        // 0x3FF and fits, while 0x3FC would end at 0x403 and does not.
                        if (b.Type == d.Type && b.u.Port.Length == d.u.Port.Length &&
                            b.u.Port.Start.QuadPart >= d.u.Port.MinimumAddress.QuadPart &&
                            b.u.Port.Start.QuadPart + b.u.Port.Length - 1 <= d.u.Port.MaximumAddress.QuadPart) {
                            start = b.u.Port.Start.QuadPart;
                            break;
                        }
                    }
                    c.u.Port.Start.QuadPart = start;
                    c.u.Port.Length = d.u.Port.Length;
                    break;
                }
                case CmResourceTypeInterrupt:
                    // The lowest vector allowed is used for both level and vector.
                    c.u.Interrupt.Level = c.u.Interrupt.Vector = d.u.Interrupt.MinimumVector;
                    c.u.Interrupt.Affinity = 1;
                    break;
                case CmResourceTypeDma: c.u.Dma.Channel = d.u.Dma.MinimumChannel; break;
                default: std::memcpy(c.u.DevicePrivate.Data, d.u.DevicePrivate.Data, sizeof c.u.DevicePrivate.Data); break;
            }
            raw.push_back(c);
            asked.push_back(d);
        }
    } else {
        // A device without requirements gets its boot configuration unchanged. If that is empty
        // too, both lists in the start request are null.
        raw = n->bootConfig;
    }
    // Starts as a copy, so an entry the translator refuses, or a device without a translator,
    // keeps the raw values.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated = raw;
    if (haveTranslator) {
        DriverScope scope(*this, pdoDriver);
        for (size_t i = 0; i < raw.size(); ++i) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR out{};
            // The translator is shown the requirement behind the resource where there is one. Boot
            // resources have none, so count is 0 and the pointer null.
            IO_RESOURCE_DESCRIPTOR alternative = i < asked.size() ? asked[i] : IO_RESOURCE_DESCRIPTOR{};
            ULONG count = i < asked.size() ? 1 : 0;
            if (NT_SUCCESS(translator.TranslateResources(translator.Context, &raw[i], TranslateChildToParent, count,
                                                         count ? &alternative : nullptr, n->pdo, &out)))
                translated[i] = out;
        }
        // Exercises the requirements half of the interface. The translated list is not used, but
        // the driver allocated it, so it is freed here. The loop works on copies, which keeps
        // asked unchanged.
        for (IO_RESOURCE_DESCRIPTOR d : asked) {
            ULONG count = 0;
            PIO_RESOURCE_DESCRIPTOR target = nullptr;
            if (translator.TranslateResourceRequirements &&
                NT_SUCCESS(translator.TranslateResourceRequirements(translator.Context, &d, n->pdo, &count, &target)) &&
                target)
                ExFreePool(target);
        }
        // The interface came with a reference, which is given back after the last call through it.
        if (translator.InterfaceDereference) translator.InterfaceDereference(translator.Context);
    }
    auto buildList = [&](const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& v) -> PCM_RESOURCE_LIST {
        if (v.empty()) return nullptr;
        // CM_RESOURCE_LIST already contains room for one descriptor, so three entries need the
        // structure plus two more. This is also why an empty vector must be turned away first:
        // size() - 1 would wrap around.
        size_t bytes = sizeof(CM_RESOURCE_LIST) + (v.size() - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, 0x52706E50));  // "PnpR"
        if (!list) return nullptr;
        std::memset(list, 0, bytes);
        list->Count = 1;
        list->List[0].InterfaceType = interfaceType;
        list->List[0].BusNumber = busNumber;
        list->List[0].PartialResourceList.Version = 1;
        list->List[0].PartialResourceList.Revision = 1;
        list->List[0].PartialResourceList.Count = static_cast<ULONG>(v.size());
        std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, v.data(), v.size() * sizeof v[0]);
        return list;
    };
    PCM_RESOURCE_LIST rawList = buildList(raw);
    PCM_RESOURCE_LIST translatedList = buildList(translated);
    // Recorded before the request is sent, so a device that fails to start still shows what it was
    // offered.
    n->info.rawResources = raw;
    n->info.translatedResources = translated;
    NTSTATUS status = SendPnp(n, IRP_MN_START_DEVICE,
                              [&](PIO_STACK_LOCATION st) {
                                  st->Parameters.StartDevice.AllocatedResources = rawList;
                                  st->Parameters.StartDevice.AllocatedResourcesTranslated = translatedList;
                              },
                              nullptr);
    // The lists belong to the manager and live only as long as the start request. A driver that
    // needs them later must have copied them.
    if (rawList) ExFreePool(rawList);
    if (translatedList) ExFreePool(translatedList);
    n->info.startStatus = status;
    if (!NT_SUCCESS(status)) {
        n->info.state = DeviceState::StartFailed;
        system.DebugOutput("PNP: start of " + n->info.instancePath + " failed with " + FormatStatus(status) + "\n");
        if (nt) {
            // On NT a failed start is followed by a remove, which sets the state to Removed; the
            // next line puts StartFailed back so that the cause stays visible. Windows 9x gets a
            // stop instead and keeps its driver attached.
            SendRemove(n);
            n->info.state = DeviceState::StartFailed;
        } else {
            SendPnp(n, IRP_MN_STOP_DEVICE, nullptr, nullptr);
        }
        return status;
    }
    // Must be set before EnumerateRelations, which turns away any device that is not started.
    n->info.state = DeviceState::Started;
    SetControlKey(n, true);

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    // Asked again because a driver may know more once its device runs. The new answer replaces the
    // old one only on success, so a refusal loses nothing.
    if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_CAPABILITIES,
                           [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; },
                           nullptr)))
        n->info.capabilities = caps;
    SendPnp(n, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, nullptr);
    ULONG_PTR info = 0;
    if (NT_SUCCESS(SendPnp(n, IRP_MN_QUERY_DEVICE_RELATIONS,
                           [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                           &info, "TargetDeviceRelation")) &&
        info) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        // The relation must name exactly this physical device object. A wrong answer is only
        // reported; its references and its buffer are released all the same.
        if (relations->Count != 1 || relations->Objects[0] != n->pdo)
            system.DebugOutput("PNP: " + n->info.instancePath + " answers TargetDeviceRelation with another device\n");
        for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
    }
    EnumerateRelations(n);
    return status;
}

void Kernel::Impl::EnumerateRelations(DeviceNode* n) {
    // Only a started bus can be asked for children; the root has no stack and reads rootReported
    // instead.
    if (!n->isRoot && n->info.state != DeviceState::Started) return;
    std::vector<PDEVICE_OBJECT> reported;
    PDEVICE_RELATIONS relations = nullptr;
    if (n->isRoot) {
        reported = rootReported;
    } else {
        ULONG_PTR info = 0;
        NTSTATUS s = SendPnp(n, IRP_MN_QUERY_DEVICE_RELATIONS,
                             [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceRelations.Type = BusRelations; },
                             &info, "BusRelations");
        // Success with a null list means that the bus has no children, so those known so far
        // depart. STATUS_NOT_SUPPORTED with no information is treated the same way, while any
        // other failure leaves the tree as it was.
        if (NT_SUCCESS(s)) {
            relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
            if (relations) reported.assign(relations->Objects, relations->Objects + relations->Count);
        } else if (s != STATUS_NOT_SUPPORTED || info) {
            return;  // a failed query changes nothing
        }
    }
    ProcessRelations(n, reported);
    // The bus referenced each device it reported.
    if (relations) {
        // Dropped only after ProcessRelations, by which time CreateChild has taken the node's own
        // reference on each new device.
        for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
    }
}

void Kernel::Impl::ProcessRelations(DeviceNode* n, const std::vector<PDEVICE_OBJECT>& reported) {
    // Runs over a copy because Depart can take nodes out of n->children.
    for (DeviceNode* child : std::vector<DeviceNode*>(n->children)) {
        // Nodes already marked absent are skipped: on NT a departed device can stay in the tree
        // until its files are closed, and must not depart twice.
        if (child->info.present && std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) {
            Depart(child);
        }
    }
    for (PDEVICE_OBJECT pdo : reported) {
        // A device reported again keeps its node and is not started a second time. The search
        // covers the whole tree, not just this bus.
        DeviceNode* existing = NodeOf(pdo);
        if (existing) continue;
        DeviceNode* child = CreateChild(n, pdo);
        InstallAndStart(child);
    }
    // Departed devices whose files have been closed since the last look get their remove here.
    TryRemovePending();
}

// ---------------------------------------------------------------- removal

void Kernel::Impl::Depart(DeviceNode* n) {
    std::vector<DeviceNode*> subtree = Subtree(n, true);
    // The whole subtree is marked absent before any request is sent, so FindDevice stops returning
    // these devices at once.
    for (DeviceNode* d : subtree) {
        d->info.present = false;
        SetControlKey(d, false);
    }
    if (nt) {
        // NT: surprise removal now; the remove follows once the device's files are closed.
        for (DeviceNode* d : subtree) {
            // A node without a running stack gets no surprise removal, but it is queued for the
            // remove like the others.
            if (Active(d->info.state)) {
                SendPnp(d, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
                d->info.state = DeviceState::SurpriseRemoved;
            }
            d->removeQueued = true;
        }
        TryRemovePending();
    } else {
        // Windows 98 and ME know no surprise removal: the remove comes at once, children first.
        for (DeviceNode* d : subtree) SendRemove(d);
        // Drops the children along with n, which is why the loop before it only sends requests.
        DropNode(n);
    }
}

// Sends the remove to queued nodes that have neither children nor open files. A parent waits for
// its children: with P and its child C both queued, C goes first and P in a later round. During
// shutdown open files no longer hold a node back.
void Kernel::Impl::TryRemovePending() {
    for (bool progress = true; progress;) {
        progress = false;
        for (const auto& owned : nodes) {
            DeviceNode* d = owned.get();
            if (!d->removeQueued || !d->children.empty() || (HasOpenFiles(d) && !shuttingDown)) continue;
            // Cleared before the request, so that a nested call cannot choose the same node again.
            d->removeQueued = false;
            SendRemove(d);
            DropNode(d);
            progress = true;
            // DropNode erases from nodes, which invalidates this iteration, so the search starts
            // over from the front.
            break;
        }
    }
}

// Sends the remove and lets go of the driver, but leaves the node in the tree; DropNode is a
// separate step. The driver pointer is cleared before MaybeUnload, so the node no longer counts as
// a user, and a second call finds no driver to unload.
void Kernel::Impl::SendRemove(DeviceNode* n) {
    SendPnp(n, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    n->info.state = DeviceState::Removed;
    DriverRecord* driver = n->driver;
    n->driver = nullptr;
    if (driver) MaybeUnload(driver);
}

// Takes a node and everything below it out of the tree and frees the records. It sends no
// requests, so the stacks must have had their remove before. The copy of children is needed
// because each nested call erases itself from the original.
void Kernel::Impl::DropNode(DeviceNode* n) {
    for (DeviceNode* c : std::vector<DeviceNode*>(n->children)) DropNode(c);
    if (n->parent) {
        auto& siblings = n->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), n), siblings.end());
    }
    SetControlKey(n, false);
    if (DeviceRecord* r = RecordOf(n->pdo)) r->node = nullptr;
    n->pdo->DeviceObjectExtension->DeviceNode = nullptr;
    // Saved because erasing the entry destroys n. The reference from CreateChild goes last, since
    // the device object may vanish with it and its fields are still written above.
    PDEVICE_OBJECT pdo = n->pdo;
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& p) { return p.get() == n; });
    nodes.erase(it);
    ObDereferenceObject(pdo);
}

// ---------------------------------------------------------------- the root enumerator

PDEVICE_OBJECT Kernel::Impl::CreateRootPdo(const RootDeviceDescription& description) {
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s;
    {
        DriverScope scope(*this, rootDriver);
        s = IoCreateDevice(&rootDriver->object, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME,
                           FALSE, &pdo);
    }
    if (!NT_SUCCESS(s)) return nullptr;
    DeviceRecord* r = RecordOf(pdo);
    r->rootOwned = true;
    r->rootDescription = description;
    // The flag is cleared by hand because this device is created outside a DriverEntry routine.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

// Answers PnP requests as the bus driver of root devices, from the description stored in the
// device record. Requests it does not know complete with the status they came with, which SendPnp
// presets to STATUS_NOT_SUPPORTED.
NTSTATUS nt::RootDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* r = Kernel::Impl::RecordOf(device);
    const RootDeviceDescription& d = *r->rootDescription;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            std::u16string text;
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: text = Widen(d.deviceId); break;
                case BusQueryInstanceID: text = Widen(d.instanceId); break;
                case BusQueryHardwareIDs: text = MultiSz(d.hardwareIds); break;
                case BusQueryCompatibleIDs: text = MultiSz(d.compatibleIds); break;
                default: break;
            }
            // An id with no text leaves the status untouched, so the caller sees the request as
            // unanswered rather than as an empty success.
            if (!text.empty()) {
                PWSTR p = PoolString(text);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
                status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
            break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // The instance id counts as unique in the whole system, so CreateChild uses it as
            // given, without the parent's prefix.
            caps->UniqueID = 1;
            caps->SilentInstall = 1;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription && !d.description.empty()) {
                PWSTR p = PoolString(Widen(d.description));
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
                status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x52706E50));
                if (relations) {
                    relations->Count = 1;
                    relations->Objects[0] = device;
                    // Whoever receives a relations list drops one reference per object, as
                    // StartNode does, so one is taken here for it.
                    ObReferenceObject(device);
                    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
                    status = STATUS_SUCCESS;
                }
            }
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The device object is deleted only once the device has been withdrawn. A remove
            // through RequestRemoval leaves it in place, because the device is still reported.
            if (r->rootGone) IoDeleteDevice(device);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
        default: break;
    }
    // The status must be stored before completion, after which the IRP may no longer be touched;
    // the return therefore uses the local copy.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------- the Kernel's PnP interface

PDEVICE_OBJECT Kernel::AddRootDevice(const RootDeviceDescription& description) {
    PDEVICE_OBJECT pdo = nullptr;
    // pdo is captured by reference and read afterwards, so this counts on the work being finished
    // when RunOnPnpWorker returns. By then the device has also been enumerated and, if a driver
    // matched, started.
    impl_->RunOnPnpWorker([&] {
        pdo = impl_->CreateRootPdo(description);
        if (!pdo) return;
        impl_->rootReported.push_back(pdo);
        impl_->EnumerateRelations(impl_->root);
    });
    return pdo;
}

void Kernel::RemoveRootDevice(PDEVICE_OBJECT pdo) {
    impl_->RunOnPnpWorker([&] {
        auto& v = impl_->rootReported;
        // A device that was never added, or was already withdrawn, is ignored.
        if (std::find(v.begin(), v.end(), pdo) == v.end()) return;
        v.erase(std::remove(v.begin(), v.end(), pdo), v.end());
        // Must be set before the enumeration: that is what sends the remove, and RootDispatchPnp
        // deletes the device only if it finds this flag.
        Impl::RecordOf(pdo)->rootGone = true;
        impl_->EnumerateRelations(impl_->root);
    });
}

void Kernel::WaitForPnpIdle() {
    // A worker waiting for its own queue to drain would wait for itself.
    if (impl_->pnpQueue.OnWorker() || impl_->workQueue.OnWorker()) return;
    // Both queues are checked again after each round, since work on one may have put new work on
    // the other.
    while (!impl_->pnpQueue.Idle() || !impl_->workQueue.Idle()) {
        // A worker stuck for good has been reported as a deadlock; waiting again would only repeat it.
        if (!impl_->pnpQueue.WaitIdle() || !impl_->workQueue.WaitIdle()) return;
    }
}

NTSTATUS Kernel::RequestRemoval(PDEVICE_OBJECT pdo) {
    NTSTATUS result = STATUS_SUCCESS;
    impl_->RunOnPnpWorker([&] {
        DeviceNode* n = impl_->NodeOf(pdo);
        if (!n) {
            result = STATUS_NO_SUCH_DEVICE;
            return;
        }
        // Leaf first, so children are asked before the bus they depend on, and later removed in
        // the same order.
        std::vector<DeviceNode*> subtree = impl_->Subtree(n, true);
        std::vector<DeviceNode*> queried;
        for (DeviceNode* d : subtree) {
            NTSTATUS s = impl_->SendPnp(d, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
            // Added before the status is checked, so the device that refused gets the cancel as
            // well. If child B agrees and its parent A refuses, both B and A are sent a cancel,
            // and nothing is removed.
            queried.push_back(d);
            if (!NT_SUCCESS(s)) {
                for (DeviceNode* q : queried) impl_->SendPnp(q, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
                result = s;
                return;
            }
        }
        for (DeviceNode* d : subtree) impl_->SendRemove(d);
        // The children's bus (the device just removed) deleted them.
        for (DeviceNode* c : std::vector<DeviceNode*>(n->children)) impl_->DropNode(c);
    });
    return result;
}

NTSTATUS Kernel::RequestRestart(PDEVICE_OBJECT pdo) {
    NTSTATUS result = STATUS_SUCCESS;
    impl_->RunOnPnpWorker([&] {
        DeviceNode* n = impl_->NodeOf(pdo);
        // Restarting makes sense only for a started device; an unknown one gets the same status.
        if (!n || n->info.state != DeviceState::Started) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        NTSTATUS s = impl_->SendPnp(n, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
        if (!NT_SUCCESS(s)) {
            impl_->SendPnp(n, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
            result = s;
            return;
        }
        impl_->SendPnp(n, IRP_MN_STOP_DEVICE, nullptr, nullptr);
        n->info.state = DeviceState::Stopped;
        // Children are not stopped here. StartNode enumerates at its end, and that brings the
        // child list up to date.
        result = impl_->StartNode(n);
    });
    return result;
}

void Kernel::Shutdown() {
    impl_->RunOnPnpWorker([&] {
        // Lets TryRemovePending pass over open files, so that a forgotten handle does not keep a
        // device from its remove.
        impl_->shuttingDown = true;
        // Set while the list still exists, since the removes below make RootDispatchPnp delete the
        // devices that carry this flag.
        for (PDEVICE_OBJECT pdo : impl_->rootReported) Impl::RecordOf(pdo)->rootGone = true;
        impl_->rootReported.clear();
        for (DeviceNode* child : std::vector<DeviceNode*>(impl_->root->children)) {
            for (DeviceNode* d : impl_->Subtree(child, true)) {
                // Every stack gets its remove, so that each bus deletes the devices it made.
                d->removeQueued = false;
                impl_->SendRemove(d);
            }
            impl_->DropNode(child);
        }
    });
    // Work that drivers queued during removal must finish before their code is unloaded.
    WaitForPnpIdle();
    impl_->RunOnPnpWorker([&] {
        for (const auto& d : impl_->drivers) {
            // The root driver is left loaded. Others may have been unloaded already through
            // MaybeUnload.
            if (!d->unloaded && d.get() != impl_->rootDriver) impl_->Unload(d.get());
        }
    });
    WaitForPnpIdle();
    // Taken last, so that memory which drivers free in their unload routines is not reported.
    std::string report = LeakReport();
    if (!report.empty()) impl_->system.DebugOutput("KERNEL: pool leaks at shutdown\n" + report);
}

std::vector<DeviceInfo> Kernel::Devices() const {
    std::vector<DeviceInfo> r;
    for (const auto& n : impl_->nodes) {
        // Departed devices still waiting for their remove are included; info.present tells them
        // apart.
        if (!n->isRoot) r.push_back(n->info);
    }
    return r;
}

std::optional<DeviceInfo> Kernel::Device(PDEVICE_OBJECT pdo) const {
    DeviceNode* n = impl_->NodeOf(pdo);
    if (!n) return std::nullopt;
    // A copy, so it does not follow later changes of the device.
    return n->info;
}

PDEVICE_OBJECT Kernel::FindDevice(std::string_view hardwareId) const {
    // Compares without regard to case and looks at hardware ids only. The first present device in
    // order of creation wins.
    std::string id = LowerAscii(hardwareId);
    for (const auto& n : impl_->nodes) {
        if (n->isRoot || !n->info.present) continue;
        for (const auto& h : n->info.hardwareIds) {
            if (LowerAscii(h) == id) return n->pdo;
        }
    }
    return nullptr;
}

std::string Kernel::EnumKeyPath(PDEVICE_OBJECT pdo) const {
    DeviceNode* n = impl_->NodeOf(pdo);
    return n ? impl_->EnumPath(n) : std::string();
}

std::vector<std::string> Kernel::PnpLog() const { return impl_->pnpLog; }
void Kernel::ClearPnpLog() { impl_->pnpLog.clear(); }

// ---------------------------------------------------------------- services for drivers

VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    Kernel::Impl& k = K();
    k.RequireIrql(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    if (Type != BusRelations) return;
    // The reference keeps the device object alive until the queued work has run.
    ObReferenceObject(DeviceObject);
    k.pnpQueue.Push([&k, DeviceObject] {
        // Looked up when the work runs rather than when it is queued, since the device may have
        // left the tree in between.
        if (DeviceNode* n = k.NodeOf(DeviceObject)) k.EnumerateRelations(n);
        ObDereferenceObject(DeviceObject);
    });
}

VOID NTAPI IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
    Kernel::Impl& k = K();
    ObReferenceObject(PhysicalDeviceObject);
    k.pnpQueue.Push([&k, PhysicalDeviceObject] {
        // Already on the PnP worker here, so RunOnPnpWorker inside RequestRemoval must run its
        // work in place. A refusal by a driver is not passed on to the caller.
        k.owner.RequestRemoval(PhysicalDeviceObject);
        ObDereferenceObject(PhysicalDeviceObject);
    });
}

// Picks the value as text, number or GUID, then copies it out in one place at the end. Texts are
// measured in bytes with their terminator.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(PASSIVE_LEVEL, "IoGetDeviceProperty")) return STATUS_INVALID_DEVICE_STATE;
    DeviceNode* n = k.NodeOf(DeviceObject);
    if (!n) return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object
    std::u16string text;
    ULONG number = 0;
    bool isNumber = false;
    GUID guid{};
    bool isGuid = false;
    switch (DeviceProperty) {
        case DevicePropertyHardwareID: text = MultiSz(n->info.hardwareIds); break;
        case DevicePropertyCompatibleIDs: text = MultiSz(n->info.compatibleIds); break;
        case DevicePropertyDeviceDescription: text = Widen(n->info.description); break;
        case DevicePropertyLocationInformation: text = Widen(n->info.location); break;
        case DevicePropertyClassName: text = Widen(n->className); break;
        case DevicePropertyClassGuid: text = Widen(n->classGuid); break;
        case DevicePropertyDriverKeyName: text = Widen(n->driverKey); break;
        case DevicePropertyPhysicalDeviceObjectName: text = Kernel::Impl::RecordOf(DeviceObject)->name; break;
        // The part before the first backslash: PCI\VEN_1234 gives PCI. Without a backslash the
        // whole id is returned.
        case DevicePropertyEnumeratorName: text = Widen(n->info.deviceId.substr(0, n->info.deviceId.find('\\'))); break;
        case DevicePropertyAddress:
            number = n->info.capabilities.Address;
            isNumber = true;
            break;
        case DevicePropertyUINumber:
            number = n->info.capabilities.UINumber;
            isNumber = true;
            break;
        case DevicePropertyBusNumber:
            if (!n->busInfo) return STATUS_OBJECT_NAME_NOT_FOUND;
            number = n->busInfo->BusNumber;
            isNumber = true;
            break;
        case DevicePropertyLegacyBusType:
            if (!n->busInfo) return STATUS_OBJECT_NAME_NOT_FOUND;
            number = static_cast<ULONG>(n->busInfo->LegacyBusType);
            isNumber = true;
            break;
        case DevicePropertyBusTypeGuid:
            if (!n->busInfo) return STATUS_OBJECT_NAME_NOT_FOUND;
            guid = n->busInfo->BusTypeGuid;
            isGuid = true;
            break;
        default: return STATUS_INVALID_PARAMETER_2;
    }
    const void* data;
    ULONG bytes;
    if (isNumber) {
        data = &number;
        bytes = sizeof number;
    } else if (isGuid) {
        data = &guid;
        bytes = sizeof guid;
    } else {
        // An empty text, or a list that is nothing but its terminator, counts as a property the
        // device does not have.
        if (text.empty() || text == std::u16string(1, u'\0')) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (text.back() != 0 || DeviceProperty == DevicePropertyPhysicalDeviceObjectName) text.push_back(0);
        // Only the two id lists keep a double null at the end; a plain string that ends in two
        // gives one up.
        if (DeviceProperty != DevicePropertyHardwareID && DeviceProperty != DevicePropertyCompatibleIDs &&
            text.size() >= 2 && text[text.size() - 2] == 0)
            text.pop_back();
        data = text.data();
        bytes = static_cast<ULONG>(text.size() * sizeof(WCHAR));
    }
    // Written before the size check, so a caller can ask with length 0, allocate what it is told
    // and call again.
    if (ResultLength) *ResultLength = bytes;
    if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, data, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK,
                                       PHANDLE DevInstRegKey) {
    Kernel::Impl& k = K();
    *DevInstRegKey = nullptr;
    if (!k.RequireIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
    DeviceNode* n = k.NodeOf(DeviceObject);
    if (!n) return STATUS_INVALID_DEVICE_REQUEST;
    std::string path;
    // The device key is tested first and wins if both bits are set. On NT it is the Device
    // Parameters subkey; on Windows 9x it is the Enum key itself.
    if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
        path = k.EnumPath(n) + (k.nt ? "\\Device Parameters" : "");
    } else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        // No driver has been matched to this device yet, so there is no driver key to open.
        if (n->driverKey.empty()) return STATUS_INVALID_PARAMETER;
        path = (k.nt ? "SYSTEM\\CurrentControlSet\\Control\\Class\\" : "System\\CurrentControlSet\\Services\\Class\\") +
               n->driverKey;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Creates the key if it is not there, so a driver can store its first setting without
    // preparing anything.
    win32::RegistryKeyPtr key = k.system.Registry().Create(win32::RegistryRoot::LocalMachine, path);
    if (!key) return STATUS_UNSUCCESSFUL;
    *DevInstRegKey = k.NewHandle({KernelHandle::Kind::Key, key, nullptr});
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    int have;
    switch (K().system.Os()) {
        case win32::OsFlavour::WinMe: have = 0x105; break;
        case win32::OsFlavour::Win2000: have = 0x110; break;
        case win32::OsFlavour::WinXP: have = 0x120; break;
        default: have = 0x100; break;
    }
    // Major version in the high byte, minor in the low one: a request for 1 and 0x10 becomes
    // 0x110, which Windows 2000 and XP satisfy, but ME with 0x105 does not. Older versions are
    // always granted.
    return (MajorVersion << 8 | MinorVersion) <= have;
}

NTSTATUS NTAPI IoWMIRegistrationControl(PDEVICE_OBJECT, ULONG) { return STATUS_SUCCESS; }
