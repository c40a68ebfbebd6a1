// Throughput of the pure text services that run on every hook call.
#include <benchmark/benchmark.h>

#include <string>

#include "core/frames.h"
#include "core/stub.h"
#include "hook/payload.h"
#include "subcommands.h"
#include "text/json_escape.h"

namespace {

// One mebibyte; each generated text is grown to at least this size.
constexpr std::size_t MIB = 1 << 20;

// Appends whole copies of unit until size is reached, so the result can overshoot by up to
// unit.size() - 1 bytes; reserving size + unit.size() covers that overshoot, so the loop never
// reallocates.
std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// Prose as agents write it: quotes, a Windows path, a tab, line breaks and non-ASCII.
std::string mixed_text() {
  // The unit mixes bytes json_escape must rewrite (quotes, backslashes, a tab, line feeds) with
  // multi-byte sequences.
  return repeat_to(
      "The reviewer said \"ship it\" after reading C:\\Users\\kiv\\notes.md \xe2\x80\x94 caf\xc3\xa9 build is green "
      "and the perch is idle again.\n\tNext: rerun the digest over the transcript, then report back \xf0\x9f\x93\xa8 to "
      "the operator with the numbers from the last three runs of the soak test.\n",
      MIB);
}

// Frames carry entities and <br> tags between runs of plain prose, so render_frames does both its
// rewriting and its copying.
std::string frames_text() {
  return repeat_to(
      "<EVENT type=\"msg\" from=\"kiv01\" id=\"m7Kp2\">Please review &lt;src/hook/frames.cpp&gt; &amp; reply "
      "with &quot;ok&quot; when done.<br>The second line of the message carries the remaining detail of the "
      "request, a longer run of plain prose without any markup.<br>Thanks</EVENT>",
      MIB);
}

// The text is built once outside the loop, so only escaping is timed; the bytes counted are input
// bytes, giving input throughput.
void BM_json_escape(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::text::json_escape(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_json_escape);

void BM_render_frames(benchmark::State& state) {
  const std::string text = frames_text();
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::core::render_frames(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_render_frames);

// The prompt is copied into a std::string before the loop, and no byte count is set: these inputs
// are short, so per-call time is the figure shown.
void BM_is_stub(benchmark::State& state, std::string_view prompt) {
  const std::string text(prompt);
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::core::is_stub(text));
}
// Three shapes of prompt: a message element with an id, a wake element behind leading spaces, and
// ordinary prose.
BENCHMARK_CAPTURE(BM_is_stub, msg_with_id, "<msg from=\"cli@node7\" id=\"m7Kp2\"/>\n");
BENCHMARK_CAPTURE(BM_is_stub, wake, "  <wake/>\n");
BENCHMARK_CAPTURE(BM_is_stub, prose, "please look at the failing test in src/hook and fix it\n");

void BM_find_subcommand(benchmark::State& state, std::string_view word) {
  const std::string text(word);
  for (auto _ : state) benchmark::DoNotOptimize(ckiv::find_subcommand(std::string_view(text)));
}
// A subcommand name, a help flag and a hook event name.
BENCHMARK_CAPTURE(BM_find_subcommand, translate, "translate");
BENCHMARK_CAPTURE(BM_find_subcommand, help, "--help");
BENCHMARK_CAPTURE(BM_find_subcommand, unknown, "UserPromptSubmit");

}  // namespace
