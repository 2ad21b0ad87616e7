#include <gtest/gtest.h>

#include <string>

#include "SetupTestWorld.h"
#include "winsvc.h"

namespace {

using setuptest::SetupWorld;
using win32::RegistryRoot;

constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\Kvfilter";

// A global because the driver entry is a plain function with no room for test state; a test that
// reads it resets it first.
int gEntries = 0;
NTSTATUS FilterEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    ++gEntries;
    return STATUS_SUCCESS;
}

// Returns null with the last error set when creation is refused, which the tests use to probe a
// name that is taken. The caller closes the handle.
SC_HANDLE CreateFilter(SC_HANDLE manager) {
    return CreateServiceA(manager, "Kvfilter", "Kvfilter", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                          SERVICE_BOOT_START, SERVICE_ERROR_NORMAL,
                          "C:\\WINDOWS\\system32\\drivers\\kvfilter.sys", "filter", nullptr, nullptr, nullptr,
                          nullptr);
}

TEST(ServiceManagerTests, CreateStartAndTheServicesKey) {
    SetupWorld w;
    gEntries = 0;
    w.kernel->RegisterDriverImage("Kvfilter", FilterEntry);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateFilter(manager);
    ASSERT_NE(service, nullptr);
    auto& reg = w.Registry();
    EXPECT_EQ(reg.GetDword(RegistryRoot::LocalMachine, kKey, "Type"), SERVICE_FILE_SYSTEM_DRIVER);
    EXPECT_EQ(reg.GetDword(RegistryRoot::LocalMachine, kKey, "Start"), SERVICE_BOOT_START);
    EXPECT_EQ(reg.GetString(RegistryRoot::LocalMachine, kKey, "Group"), "filter");
    // The path is stored as an expandable string, so its type is checked and not just its
    // presence.
    EXPECT_EQ(reg.GetValue(RegistryRoot::LocalMachine, kKey, "ImagePath")->type,
              static_cast<DWORD>(REG_EXPAND_SZ));

    EXPECT_EQ(CreateFilter(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    char display[128];
    DWORD size = sizeof display;
    // Lower case on purpose: service names are looked up without regard to case.
    ASSERT_TRUE(GetServiceDisplayNameA(manager, "kvfilter", display, &size));
    EXPECT_STREQ(display, "Kvfilter");
    // The size on success leaves out the terminator: "Kvfilter" is 8 characters.
    EXPECT_EQ(size, 8u);
    // The call before wrote 8 into size, so the full buffer length is set again.
    size = sizeof display;
    EXPECT_FALSE(GetServiceDisplayNameA(manager, "Nothing", display, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    // The entry routine has already run when StartService returns, and the refused second start
    // must not run it again.
    EXPECT_EQ(gEntries, 1);
    EXPECT_NE(w.kernel->Driver("Kvfilter"), nullptr);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// No image is registered here, so creating the service works and starting it gives
// ERROR_FILE_NOT_FOUND. A stop then finds a service that isn't active.
TEST(ServiceManagerTests, AServiceWithoutAnImageDoesNotStart) {
    SetupWorld w;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateFilter(manager);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Two handles to the same service show that the mark belongs to the service, not to the handle
// that asked for the deletion.
TEST(ServiceManagerTests, DeleteMarksAndTheLastCloseRemovesTheKey) {
    SetupWorld w;
    auto& reg = w.Registry();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE first = CreateFilter(manager);
    SC_HANDLE second = OpenServiceA(manager, "Kvfilter", SERVICE_ALL_ACCESS);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(DeleteService(first));
    EXPECT_FALSE(DeleteService(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // A marked service still holds its name, with an error different from the plain
    // ERROR_SERVICE_EXISTS.
    EXPECT_EQ(CreateFilter(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(first);
    // The second handle is still open, so the key must be there; closing that one removes it.
    EXPECT_TRUE(reg.Open(RegistryRoot::LocalMachine, kKey));
    CloseServiceHandle(second);
    EXPECT_FALSE(reg.Open(RegistryRoot::LocalMachine, kKey));
    EXPECT_EQ(OpenServiceA(manager, "Kvfilter", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}

// The driver can't be stopped, so closing the last handle doesn't remove the key as it does for a
// service that isn't running.
TEST(ServiceManagerTests, ARunningServiceDeletedGoesAtTheNextBoot) {
    SetupWorld w;
    w.kernel->RegisterDriverImage("Kvfilter", FilterEntry);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateFilter(manager);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    SERVICE_STATUS status{};
    EXPECT_FALSE(
        ControlService(service, SERVICE_CONTROL_STOP, &status));  // a driver without an unload routine
    // The status is filled in although the stop failed, and shows the service still running.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_TRUE(w.Registry().Open(RegistryRoot::LocalMachine, kKey));
    // Called directly to stand for the clean-up at boot, without restarting the simulated machine.
    setupapi::RemoveServicesMarkedForDeletion(w.System());
    EXPECT_FALSE(w.Registry().Open(RegistryRoot::LocalMachine, kKey));
}

int gUnloads = 0;
NTSTATUS UnloadableEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) { ++gUnloads; };
    return STATUS_SUCCESS;
}

TEST(ServiceManagerTests, ADriverWithAnUnloadRoutineStopsAndGoesAtOnce) {
    SetupWorld w;
    gUnloads = 0;
    w.kernel->RegisterDriverImage("Kvfilter", UnloadableEntry);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateFilter(manager);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(gUnloads, 1);
    EXPECT_EQ(w.kernel->Driver("Kvfilter"), nullptr);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_FALSE(w.Registry().Open(RegistryRoot::LocalMachine, kKey));
    CloseServiceHandle(manager);
}

TEST(ServiceManagerTests, AStandardUserMayOnlyLook) {
    SetupWorld w;
    SC_HANDLE admin = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The service is made while the user is still an administrator, and its handle is closed at
    // once.
    CloseServiceHandle(CreateFilter(admin));
    CloseServiceHandle(admin);
    w.System().userIsAdmin = false;
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // GENERIC_READ is granted where full access is refused, so what counts is the access asked
    // for.
    SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(OpenServiceA(reader, "Kvfilter", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE query = OpenServiceA(reader, "Kvfilter", SERVICE_QUERY_STATUS);
    ASSERT_NE(query, nullptr);
    // The handle was opened for SERVICE_QUERY_STATUS alone, and deleting needs more than that.
    EXPECT_FALSE(DeleteService(query));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(query);
    CloseServiceHandle(reader);
}

TEST(ServiceManagerTests, NineXHasNoServiceManager) {
    for (auto os : {win32::OsFlavour::Win95, win32::OsFlavour::Win98, win32::OsFlavour::WinMe}) {
        SCOPED_TRACE(win32::OsName(os));
        SetupWorld w(os);
        char display[16];
        DWORD size = sizeof display;
        SERVICE_STATUS status{};
        SC_HANDLE bogus = reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(4));
        const struct {
            const char* call;
            bool failed;
        } calls[] = {
            {"OpenSCManagerA", OpenSCManagerA(nullptr, nullptr, GENERIC_READ) == nullptr},
            {"CreateServiceA", CreateFilter(bogus) == nullptr},
            {"OpenServiceA", OpenServiceA(bogus, "Kvfilter", SERVICE_ALL_ACCESS) == nullptr},
            {"GetServiceDisplayNameA", !GetServiceDisplayNameA(bogus, "Kvfilter", display, &size)},
            {"StartServiceA", !StartServiceA(bogus, 0, nullptr)},
            {"ControlService", !ControlService(bogus, SERVICE_CONTROL_STOP, &status)},
            {"DeleteService", !DeleteService(bogus)},
        };
        for (const auto& c : calls) {
            EXPECT_TRUE(c.failed) << c.call;
        }
        EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        EXPECT_FALSE(DeleteService(bogus));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
        EXPECT_FALSE(w.Registry().Open(RegistryRoot::LocalMachine, kKey));
    }
}

TEST(ServiceManagerTests, AStoppedManagerRefusesEveryOpen) {
    SetupWorld w;
    setupapi::SetServiceManagerRunning(*w.kernel, false);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, GENERIC_READ), nullptr);
    EXPECT_EQ(GetLastError(), 1722u);
    setupapi::SetServiceManagerRunning(*w.kernel, true);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    EXPECT_NE(manager, nullptr);
    CloseServiceHandle(manager);
}

}  // namespace
