// registry.reg as a machine folder holds it, through the REGEDIT4 reader: a refused text leaves the store
// as it was, and an accepted one saves to a text that loads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Registry.h"

namespace ntfuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "registry text fuzz: %s\n", what);
    std::abort();
}

}  // namespace

// "refused: <reason>" or "keys N values M" counted in the saved text.
std::string LoadRegistryText(std::span<const uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    win32::RegistryStore store;
    store.SetDword(win32::RegistryRoot::LocalMachine, "SOFTWARE\\Before", "Kept", 7);
    const std::string before = store.ToRegText();
    std::string error;
    if (!store.FromRegText(text, &error)) {
        Require(!error.empty(), "a refusal without a reason");
        Require(store.ToRegText() == before, "a refused text changed the store");
        return "refused: " + error;
    }
    const std::string saved = store.ToRegText();
    win32::RegistryStore again;
    std::string why;
    Require(again.FromRegText(saved, &why), "the saved text does not load");
    Require(again.ToRegText() == saved, "saving the loaded text gives another text");

    size_t keys = 0, values = 0;
    for (size_t at = 0; at < saved.size();) {
        size_t end = saved.find('\n', at);
        if (end == std::string::npos) end = saved.size();
        const std::string_view line(saved.data() + at, end - at);
        if (!line.empty() && line.front() == '[') ++keys;
        if (!line.empty() && (line.front() == '"' || line.front() == '@')) ++values;
        at = end + 1;
    }
    return "keys " + std::to_string(keys) + " values " + std::to_string(values);
}

}  // namespace ntfuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ntfuzz::LoadRegistryText({data, size});
    return 0;
}
#endif
