// Wall time of a simulated boot of the largest machine (4 sockets, 8
// channels, 2 DIMMs, every slot PMem), with the accesses by kind and the TPM
// commands as counters. Run: build/host/bin/bench_boot
#include <benchmark/benchmark.h>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

void BM_BootLargestMachine(benchmark::State &state) {
  const ferncliff::MachineConfig config =
      ferncliff::LoadMachineFile(std::string(FERNCLIFF_SOURCE_DIR) + "/examples/largest.json");
  std::map<std::string, uint64_t> accesses;
  unsigned tpm_commands = 0;
  size_t measured = 0;
  for (auto _ : state) {
    ferncliff::BootSession session(config);
    session.Run();
    accesses = session.AccessCounts();
    tpm_commands = session.TpmCommands();
    measured = session.Measured().size();
  }
  for (const auto &[kind, count] : accesses) state.counters[kind] = (double)count;
  state.counters["tpm_commands"] = tpm_commands;
  state.counters["measured"] = (double)measured;
}
BENCHMARK(BM_BootLargestMachine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
