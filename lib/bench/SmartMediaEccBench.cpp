// ECC throughput over one 512-byte page (two 256-byte halves): the library's version against the plain
// byte-at-a-time one, in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

#include "PlainSmartMediaEcc.h"
#include "SmartMediaEcc.h"
#include "SpareArea.h"

namespace {

using kvmp3::kEccDataSize;
using kvmp3::kPageDataSize;

// The seed is fixed, so every benchmark here measures the same bytes and the rates can be compared
// within a run and from one run to the next.
std::array<std::uint8_t, kPageDataSize> RandomPage() {
    std::mt19937 random(528);
    std::array<std::uint8_t, kPageDataSize> page;
    for (auto& byte : page) {
        byte = static_cast<std::uint8_t>(random());
    }
    return page;
}

void BM_SmartMediaEccPage(benchmark::State& state) {
    auto page = RandomPage();
    const std::span<const std::uint8_t, kPageDataSize> data(page);
    for (auto _ : state) {
        // Hands out the page's address and acts as a memory barrier, so the compiler must assume
        // the bytes may have changed. Without it both ECCs could be computed once ahead of the
        // loop.
        benchmark::DoNotOptimize(page.data());
        const auto first = kvmp3::ComputeSmartMediaEcc(data.first<kEccDataSize>());
        const auto second = kvmp3::ComputeSmartMediaEcc(data.last<kEccDataSize>());
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    }
    // Each iteration counts the 512 data bytes of both halves, so the reported rates are per page
    // data, not per ECC byte.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageDataSize);
}
BENCHMARK(BM_SmartMediaEccPage);

// Same page, same split and same barriers as the benchmark above; only the ECC function differs,
// so the ratio of the two rates is the speedup.
void BM_PlainSmartMediaEccPage(benchmark::State& state) {
    auto page = RandomPage();
    const std::span<const std::uint8_t, kPageDataSize> data(page);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.data());
        const auto first = kvmp3::testing::PlainSmartMediaEcc(data.first<kEccDataSize>());
        const auto second = kvmp3::testing::PlainSmartMediaEcc(data.last<kEccDataSize>());
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageDataSize);
}
BENCHMARK(BM_PlainSmartMediaEccPage);

// The read path of a clean page: both ECCs computed and compared with the stored ones.
void BM_CorrectCleanPage(benchmark::State& state) {
    auto page = RandomPage();
    std::array<std::uint8_t, kvmp3::kSpareSize> spare;
    // The spare is built from this very page, so the stored ECCs match and no iteration has
    // anything to repair. 0x0110 is the encoded address of logical block 0.
    kvmp3::BuildDataPageSpare(page, 0x0110, spare);
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.data());
        benchmark::DoNotOptimize(kvmp3::CorrectPage(page, spare));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageDataSize);
}
BENCHMARK(BM_CorrectCleanPage);

}  // namespace

BENCHMARK_MAIN();
