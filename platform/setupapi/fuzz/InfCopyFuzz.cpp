/*
 * Runs one SetupCopyOEMInfA call per input inside a simulated Windows and checks the result
 * against the files on its drive. Run cuts the input with Take, lays the texts out with Put, makes
 * the call and reads the files back with Get. A broken expectation ends in Require, which aborts
 * so that the fuzzer sees a crash. The simulated system outlives a run, so each run has to clear
 * its files before the next.
 */
#include "InfCopyFuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "FileSystem.h"
#include "FuzzWorld.h"
#include "TestSystem.h"
#include "setupapi.h"

namespace inffuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "inf fuzz: %s\n", what);
    std::abort();
}

constexpr const char* kSource = "C:\\setup\\player.inf";
constexpr const char* kStoreCopy = "C:\\WINDOWS\\INF\\oem0.inf";
constexpr const char* kStorePnf = "C:\\WINDOWS\\INF\\oem0.pnf";

void Put(const char* path, const std::string& text) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    Require(h != INVALID_HANDLE_VALUE, "cannot write the test's files");
    DWORD put = 0;
    // A short write counts as a failure, since later comparisons assume the file holds the whole
    // text.
    Require(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) && put == text.size(),
            "cannot write the test's files");
    CloseHandle(h);
}

// A missing file gives nullopt and an empty one gives "", so a lost file never compares equal to
// an empty text.
std::optional<std::string> Get(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
    CloseHandle(h);
    return text;
}

// The next NUL-separated text of the input.
std::string Take(std::span<const uint8_t>& input) {
    size_t n = 0;
    while (n < input.size() && input[n] != 0) ++n;
    std::string text(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    // Skips the separator too, but not past the end: "a", NUL, "b" gives "a", then "b", then ""
    // for each further call.
    input = input.subspan(std::min(n + 1, input.size()));
    return text;
}

}  // namespace

InfWorld::InfWorld() : ts_(std::make_unique<win32::testing::TestSystem>(win32::OsFlavour::WinXP)) {
    ts_->system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(ts_->folder / "c"));
    // Parents come first, as CreateDirectoryA makes only the last folder of a path.
    for (const char* folder : {"C:\\setup", "C:\\WINDOWS", "C:\\WINDOWS\\INF"})
        CreateDirectoryA(folder, nullptr);
}

InfWorld::~InfWorld() = default;

std::string InfWorld::Run(std::span<const uint8_t> input) {
    const std::string present = Take(input);
    const std::string pnf = Take(input);
    const std::string source = Take(input);
    Put(kStoreCopy, present);
    Put(kStorePnf, pnf);
    Put(kSource, source);
    char name[MAX_PATH] = {};
    DWORD needed = 0;
    PSTR component = nullptr;
    const BOOL ok = SetupCopyOEMInfA(kSource, "C:\\setup", SPOST_PATH, SP_COPY_NEWER_ONLY, name, sizeof name,
                                     &needed, &component);
    const DWORD error = ok ? 0 : GetLastError();
    std::string outcome;
    if (ok) {
        // The length includes the terminator: C:\WINDOWS\INF\oem0.inf has 23 characters, so 24 is
        // expected, with component pointing at offset 15.
        Require(
            needed == std::strlen(name) + 1 && component && component >= name && component < name + needed,
            "a copy's name does not match its length");
        Require(Get(name) == source, "the copy does not hold the source");
        outcome = std::string("copied ") + component;
    } else {
        Require(Get(kStoreCopy) == present, "a refusal changed the store's copy");
        // The buffer began zeroed, so a first character means the refusal named a file.
        outcome = "refused " + std::to_string(error) + (name[0] ? std::string(" ") + name : std::string());
    }
    // The next input starts from an empty store.
    DeleteFileA(kSource);
    // Covers more numbers than a run needs, since a copy may take a new name such as oem1.inf;
    // deleting a file that is not there does no harm.
    for (int n = 0; n < 20; ++n) {
        for (const char* ext : {".inf", ".pnf"}) {
            const std::string path = "C:\\WINDOWS\\INF\\oem" + std::to_string(n) + ext;
            DeleteFileA(path.c_str());
        }
    }
    return outcome;
}

}  // namespace inffuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The callback is empty because the InfWorld constructor does all the setup.
    auto& world = fuzzsupport::BootedWorld<inffuzz::InfWorld>([](inffuzz::InfWorld&) {});
    (void)world.Run({data, size});
    return 0;
}
#endif
