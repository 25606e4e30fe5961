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

// The same made the plain way: one event after another, through the
// general writers.
void BM_TextReportPlain(benchmark::State &state) {
  auto v = ferncliff::verify::VerifyLog(Log(), ferncliff::verify::Format::kAuto, "log");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ferncliff::verify::TextReport(v, ferncliff::verify::Making::kPlain));
  }
}
BENCHMARK(BM_TextReportPlain)->Unit(benchmark::kMillisecond);

void BM_JsonReportPlain(benchmark::State &state) {
  auto v = ferncliff::verify::VerifyLog(Log(), ferncliff::verify::Format::kAuto, "log");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ferncliff::verify::JsonReport(v, ferncliff::verify::Making::kPlain));
  }
}
BENCHMARK(BM_JsonReportPlain)->Unit(benchmark::kMillisecond);

// Checking a quote against a verified log: reading its three files and the
// nonce, the signature, and the PCR digest recomputed from the replay.
// FERNCLIFF_BENCH_QUOTE names a folder with eventlog.bin, quote.msg,
// quote.sig, ak.pub and nonce (what ferncliff-qemu --attest keeps: its
// DIR/attestation with the run's eventlog.bin copied in).
void BM_CheckQuote(benchmark::State &state) {
  const char *folder = std::getenv("FERNCLIFF_BENCH_QUOTE");
  if (folder == nullptr) {
    state.SkipWithError("FERNCLIFF_BENCH_QUOTE names no folder");
    return;
  }
  const std::string at = std::string(folder) + "/";
  auto v = ferncliff::verify::VerifyLog(ferncliff::verify::Input::Read(at + "eventlog.bin"),
                                        ferncliff::verify::Format::kAuto, "log");
  const std::string nonce = ferncliff::verify::Input::Read(at + "nonce").Text();
  for (auto _ : state) {
    v.findings.clear();
    const ferncliff::verify::QuoteInput quote =
        ferncliff::verify::LoadQuote(at + "quote.msg", at + "quote.sig", at + "ak.pub",
                                     nonce.substr(0, nonce.find_first_of("\n")));
    ferncliff::verify::CheckQuotes(v, {quote});
    benchmark::DoNotOptimize(v.findings);
  }
  if (!v.findings.empty()) state.SkipWithError(v.findings[0].Text().c_str());
}
BENCHMARK(BM_CheckQuote)->Unit(benchmark::kMicrosecond);

// A crafted header of many algorithms (all but one unknown here) and three
// events with a digest of each: the work must stay linear in the log's
// size, whatever the count.
void BM_ManyAlgorithms(benchmark::State &state) {
  const uint32_t count = (uint32_t)state.range(0);
  eventlog::SpecIdEvent spec_id;
  spec_id.algorithms.push_back({eventlog::kAlgSha256, 32});
  for (uint32_t i = 1; i < count; i++) spec_id.algorithms.push_back({(uint16_t)(0x100 + i), 1});
  eventlog::Bytes log = eventlog::EncodeSpecIdEvent(spec_id);
  for (int n = 0; n < 3; n++) {
    eventlog::Event2 event{0, 1, {{eventlog::kAlgSha256, eventlog::Bytes(32, 1)}}, {1, 2, 3, 4}};
    for (uint32_t i = 1; i < count; i++) event.digests.push_back({(uint16_t)(0x100 + i), {7}});
    const eventlog::Bytes record = eventlog::EncodeEvent2(event);
    log.insert(log.end(), record.begin(), record.end());
  }
  for (auto _ : state) {
    auto v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                          ferncliff::verify::Format::kAuto, "log");
    benchmark::DoNotOptimize(ferncliff::verify::TextReport(v));
  }
  state.counters["bytes"] = (double)log.size();
}
BENCHMARK(BM_ManyAlgorithms)->Arg(1000)->Arg(16000)->Arg(65000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
