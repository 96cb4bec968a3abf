// Throughput of the section CRC on a 64 MiB image against zlib's crc32, a one-table byte loop and the
// bit-by-bit definition. Each pass is one run over the whole image, repeated five times; compare the
// medians. The image is made and passed over once before the first measured case, so that no case pays
// for memory the others find ready. Run: build/crc_bench
#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>
#include <zlib.h>

#include "image/crc.h"

namespace {

constexpr size_t IMAGE_SIZE = 64u << 20;

const std::vector<uint8_t> &image() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(IMAGE_SIZE);
        std::mt19937 rng(1);
        for (auto &b : d) b = uint8_t(rng());
        return d;
    }();
    return data;
}

std::array<uint32_t, 256> make_byte_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[n] = c;
    }
    return t;
}

uint32_t byte_table_crc(const uint8_t *p, size_t n, uint32_t crc) {
    static const std::array<uint32_t, 256> table = make_byte_table();
    while (n--) crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFF];
    return crc;
}

template <typename F>
void run(benchmark::State &state, F crc) {
    const auto &d = image();
    for (auto _ : state) benchmark::DoNotOptimize(crc(d.data(), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_gen_crc(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return gen_crc(p, uint32_t(n), 0xFFFFFFFFu); });
}

void BM_zlib_crc32(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return uint32_t(crc32(0L, p, uInt(n))); });
}

void BM_byte_table(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return byte_table_crc(p, n, 0xFFFFFFFFu); });
}

void BM_bitwise(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return gen_crc_bitwise(p, uint32_t(n), 0xFFFFFFFFu); });
}

}  // namespace

BENCHMARK(BM_gen_crc)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_zlib_crc32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_byte_table)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_bitwise)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto &d = image();
    benchmark::DoNotOptimize(gen_crc(d.data(), uint32_t(d.size()), 0xFFFFFFFFu));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
