// The verifier's stages on the benchmark log (benchmarks/MakeEventLog.cpp
// writes it; pass its path in FERNCLIFF_BENCH_LOG): reading and checking,
// the text report, the JSON report. The side-by-side run with
// tpm2_eventlog is benchmarks/verify-vs-tpm2-eventlog.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>
#include <vector>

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

// Logs made to cost as much as a header of 65,530 algorithms can make them
// cost (all but sha256 unknown here, each digest one byte): the work must
// stay linear in the log's size and its notes and findings one per kind
// and bank, never one per record and bank. The counters say how many
// bytes, notes and findings.
enum class Heavy { kEveryDigest, kOneDigestLacking, kNoDigests, kDriverNoDigests };

eventlog::Bytes HeavyLog(Heavy kind, size_t records) {
  eventlog::SpecIdEvent spec_id;
  spec_id.algorithms.push_back({eventlog::kAlgSha256, 32});
  std::vector<uint16_t> unknown;
  for (uint32_t id = 1; id <= 0xFFFF && unknown.size() < 65529; id++) {
    if (eventlog::FindAlgorithm((uint16_t)id) == nullptr) unknown.push_back((uint16_t)id);
  }
  for (uint16_t id : unknown) spec_id.algorithms.push_back({id, 1});
  eventlog::Bytes log = eventlog::EncodeSpecIdEvent(spec_id);
  for (size_t n = 0; n < records; n++) {
    eventlog::Event2 event;
    switch (kind) {
      case Heavy::kEveryDigest:  // EV_EFI_ACTION "x", its digest of every bank
        event = {5,
                 0x80000007,
                 {{eventlog::kAlgSha256, eventlog::Hash(eventlog::kAlgSha256, "x", 1)}},
                 {'x'}};
        for (uint16_t id : unknown) event.digests.push_back({id, {7}});
        break;
      case Heavy::kOneDigestLacking:  // EV_IPL without one bank's digest
        event = {8, 0x0D, {{eventlog::kAlgSha256, eventlog::Bytes(32, 1)}}, {'y'}};
        for (size_t i = 0; i < unknown.size(); i++) {
          if (i != n % unknown.size()) event.digests.push_back({unknown[i], {7}});
        }
        break;
      case Heavy::kNoDigests:
        event = {8, 0x0D, {}, {'z'}};
        break;
      case Heavy::kDriverNoDigests:  // the driver's record, no digest at all
        event = {2, 0x800000E1, {}, eventlog::Bytes(228, 0)};
        break;
    }
    const eventlog::Bytes record = eventlog::EncodeEvent2(event);
    log.insert(log.end(), record.begin(), record.end());
  }
  return log;
}

void BM_HeavyHeader(benchmark::State &state) {
  const eventlog::Bytes log = HeavyLog((Heavy)state.range(0), (size_t)state.range(1));
  size_t notes = 0, findings = 0;
  for (auto _ : state) {
    auto v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                          ferncliff::verify::Format::kAuto, "log");
    notes = v.notes.size();
    findings = v.findings.size();
    benchmark::DoNotOptimize(v.findings);
  }
  state.counters["bytes"] = (double)log.size();
  state.counters["notes"] = (double)notes;
  state.counters["findings"] = (double)findings;
}
// Each kind at two sizes: the time per byte stays the same.
BENCHMARK(BM_HeavyHeader)
    ->ArgNames({"kind", "records"})
    ->Args({(int)Heavy::kEveryDigest, 20})
    ->Args({(int)Heavy::kEveryDigest, 300})
    ->Args({(int)Heavy::kOneDigestLacking, 20})
    ->Args({(int)Heavy::kOneDigestLacking, 300})
    ->Args({(int)Heavy::kNoDigests, 10000})
    ->Args({(int)Heavy::kNoDigests, 1000000})
    ->Args({(int)Heavy::kDriverNoDigests, 10})
    ->Args({(int)Heavy::kDriverNoDigests, 100000})
    ->Unit(benchmark::kMillisecond);

// Boot applications by the hundred thousand: the summary lists the first
// kMostListed and counts the rest, so its memory does not grow with them.
void BM_ManyBootApplications(benchmark::State &state) {
  const size_t count = (size_t)state.range(0);
  eventlog::Bytes path = {4, 4, 48, 0};
  for (char c : std::string_view("\\EFI\\BOOT\\BOOTX64.EFI"))
    path.insert(path.end(), {(uint8_t)c, 0});
  path.insert(path.end(), {0, 0, 0x7F, 0xFF, 4, 0});
  eventlog::Bytes image(32, 0);
  image[24] = (uint8_t)path.size();
  image.insert(image.end(), path.begin(), path.end());
  eventlog::Bytes log = eventlog::EncodeSpecIdEvent(eventlog::SpecIdFor({eventlog::kAlgSha256}));
  const eventlog::Bytes record = eventlog::EncodeEvent2(
      {4, 0x80000003, {{eventlog::kAlgSha256, eventlog::Bytes(32, 3)}}, image});
  for (size_t n = 0; n < count; n++) log.insert(log.end(), record.begin(), record.end());
  size_t listed = 0;
  for (auto _ : state) {
    auto v = ferncliff::verify::VerifyLog(ferncliff::verify::Input(log),
                                          ferncliff::verify::Format::kAuto, "log");
    listed = v.summary.boot_applications.size();
    benchmark::DoNotOptimize(v.summary);
  }
  state.counters["bytes"] = (double)log.size();
  state.counters["listed"] = (double)listed;
}
BENCHMARK(BM_ManyBootApplications)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
