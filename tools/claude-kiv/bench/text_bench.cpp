// Throughput of the pure text services that run on every hook call.
#include <benchmark/benchmark.h>

#include <string>

#include "cli/subcommand.h"

namespace {

void BM_classify_subcommand(benchmark::State& state) {
  const std::string word = "translate";
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::cli::classify_subcommand(std::string_view(word)));
}
BENCHMARK(BM_classify_subcommand);

}  // namespace
