// The outbound scan's two costs: planning a turn's assistant text, and a
// scan of a 100 MB transcript whose cursor sits near the end, which must
// cost the new bytes and nothing that grows with the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/state_paths.h"
#include "hook/host_policy.h"
#include "hook/outbound/end_of_turn.h"
#include "hook/production_host.h"
#include "platform/files.h"
#include "support/test_host.h"
#include "tag_scan/plan.h"

namespace {

using ckiv::testing::assistant_line;

// 1 MB of assistant prose with inline code, fences and a section every few paragraphs.
std::vector<std::string> assistant_texts() {
  const std::string paragraph =
      "I read the parser and the tests. The `complete_line_prefix` helper holds the partial line back, and "
      "the cursor moves to the end of the last complete line.\n```cpp\nauto [prefix, n] = f(chunk); // @<x no@>\n"
      "```\n@<kiv01,kiv02 the branch is green; review when free@>\nNext I will look at the settle loop.\n";
  std::vector<std::string> texts;
  std::string text;
  while (texts.size() * 4096 + text.size() < (1u << 20)) {
    text += paragraph;
    if (text.size() >= 4096) texts.push_back(std::exchange(text, {}));
  }
  return texts;
}

void BM_PlanDispatch1MB(benchmark::State& state) {
  const auto texts = assistant_texts();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::tag_scan::plan_dispatch(texts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlanDispatch1MB)->Unit(benchmark::kMillisecond);

// A transcript on disk whose last turn (~40 KB, no sections, so no
// core command runs) follows the cursor.
struct BigTranscript {
  std::string dir;
  std::string path;
  std::uint64_t cursor = 0;
  std::uint64_t size = 0;

  explicit BigTranscript(std::size_t history_bytes) {
    dir = (std::filesystem::temp_directory_path() /
           ("ckiv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(history_bytes)))
              .string();
    path = dir + "/s1.jsonl";
    const std::string filler =
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
        std::string(std::size_t{64} * 1024, 'x') + "\"}]}}\n";
    std::string text;
    text.reserve(history_bytes + (1u << 20));
    while (text.size() < history_bytes) text += filler;
    cursor = text.size();
    for (int i = 0; i < 40; ++i) text += assistant_line(std::string(1000, 'a') + " a reply without tags");
    size = text.size();
    ckiv::platform::write_file_atomic(path, text);
  }
  ~BigTranscript() { std::filesystem::remove_all(dir); }
};

// The transcripts every scan benchmark shares: building 100 MB once is enough.
const BigTranscript& transcript_of(std::int64_t mb) {
  static BigTranscript small(1u << 20);
  static BigTranscript big(100u << 20);
  return mb == 100 ? big : small;
}

// One scan per iteration through the production host, with the cursor reset
// to `cursor` (empty: no cursor) before each.
void run_scans(benchmark::State& state, const BigTranscript& transcript, const std::string& cursor) {
  std::ostringstream out;
  std::ostringstream err;
  ckiv::hook::ProductionOptions options;
  options.env = ckiv::platform::Environment({"HOME=" + transcript.dir, "PATH=/nonexistent"});
  ckiv::hook::ProductionHost host(out, err, ckiv::hook::hook_policy(), options);
  const std::string pos = ckiv::core::digest_cursor_rel("ep");
  for (auto _ : state) {
    state.PauseTiming();
    host.write_state(pos, cursor);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ckiv::hook::tag_send_scan(host, "ep", "s1", transcript.path, ckiv::hook::Settle::Skip));
  }
}

// Arg: the history before the cursor, in MB. The time must not follow it.
void BM_ScanNewTurn(benchmark::State& state) {
  const BigTranscript& transcript = transcript_of(state.range(0));
  run_scans(state, transcript, std::to_string(transcript.cursor));
  state.counters["new_bytes"] = static_cast<double>(transcript.size - transcript.cursor);
}
BENCHMARK(BM_ScanNewTurn)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// A first scan (no cursor) reads backward from the end: the time must not
// follow the history either.
void BM_FirstScan(benchmark::State& state) { run_scans(state, transcript_of(state.range(0)), ""); }
BENCHMARK(BM_FirstScan)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The floor: reading the same new bytes alone.
void BM_ReadNewTurnOf100MBTranscript(benchmark::State& state) {
  const BigTranscript& transcript = transcript_of(100);
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::platform::read_tail(transcript.path, transcript.cursor));
}
BENCHMARK(BM_ReadNewTurnOf100MBTranscript)->Unit(benchmark::kMicrosecond);

}  // namespace
