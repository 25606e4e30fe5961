// The verifier's stages on the benchmark log (benchmarks/MakeEventLog.cpp
// writes it; pass its path in FERNCLIFF_BENCH_LOG): reading and checking,
// the text report, the JSON report. The side-by-side run with
// tpm2_eventlog is benchmarks/verify-vs-tpm2-eventlog.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tools/ferncliff-verify/Report.h"
#include "tools/ferncliff-verify/Verify.h"

namespace {

ferncliff::verify::Input Log() {
  const char *path = std::getenv("FERNCLIFF_BENCH_LOG");
  return ferncliff::verify::Input::Read(path ? path : "benchmark-log.bin");
}

void BM_VerifyLog(benchmark::State &state) {
  for (auto _ : state) {
    auto v = ferncliff::verify::VerifyLog(Log(), ferncliff::verify::Format::kAuto, "log");
    benchmark::DoNotOptimize(v.findings);
  }
}
BENCHMARK(BM_VerifyLog)->Unit(benchmark::kMillisecond);

void BM_TextReport(benchmark::State &state) {
  auto v = ferncliff::verify::VerifyLog(Log(), ferncliff::verify::Format::kAuto, "log");
  for (auto _ : state) benchmark::DoNotOptimize(ferncliff::verify::TextReport(v));
}
BENCHMARK(BM_TextReport)->Unit(benchmark::kMillisecond);

void BM_JsonReport(benchmark::State &state) {
  auto v = ferncliff::verify::VerifyLog(Log(), ferncliff::verify::Format::kAuto, "log");
  for (auto _ : state) benchmark::DoNotOptimize(ferncliff::verify::JsonReport(v));
}
BENCHMARK(BM_JsonReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
