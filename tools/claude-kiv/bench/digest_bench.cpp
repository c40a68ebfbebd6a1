// digest and history over a ~100 MB Claude Code 2.1 transcript built from the
// real samples (request snapshots, hook attachments, tool calls and results),
// with large tool results and pasted prompts mixed in. The target is
// 100 MB/s or more for the extraction; memory is measured by
// bench/digest_whole_process.sh on the real binary.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "digest/extract.h"
#include "platform/files.h"
#include "text/line_reader.h"
#include "transcript/records.h"

namespace {

using namespace ckiv;

constexpr std::size_t TARGET_BYTES = 100u << 20;

std::string build_transcript() {
  std::vector<std::string> lines;
  for (const char* name : {"interactive-resumed-permission-denied.jsonl", "print-bash-tool.jsonl",
                           "interactive-after-clear-with-uds-message.jsonl", "print-foreground-agent.parent.jsonl"}) {
    const auto text = platform::read_file(std::string(CLAUDE_KIV_SAMPLES_DIR "/transcripts/") + name);
    if (!text) continue;
    transcript::for_each_line(*text, [&](std::string_view line) { lines.emplace_back(line); });
  }
  // A file read of ~40 KB and a pasted prompt with escapes and non-ASCII text.
  std::string file_body;
  while (file_body.size() < 40000) file_body += "    for (auto& item : items) total += item.cost; // \\\"sum\\\" é\\n";
  lines.push_back(
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":")" +
      file_body + R"("}]},"timestamp":"2026-12-14T08:23:58.600Z"})");
  lines.push_back(R"({"type":"user","message":{"role":"user","content":"please review this:\n)" +
                  file_body.substr(0, 8000) + R"("},"timestamp":"2026-12-14T08:23:58.700Z"})");
  std::string out;
  out.reserve(TARGET_BYTES + (1 << 20));
  while (out.size() < TARGET_BYTES) {
    for (const auto& line : lines) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

const std::string& transcript_text() {
  static const std::string text = build_transcript();
  return text;
}

class CountingSink : public digest::ByteSink {
 public:
  bool write(std::string_view bytes) override {
    written += bytes.size();
    return true;
  }
  bool flush() override { return true; }
  std::size_t written = 0;
};

void BM_DigestExtract(benchmark::State& state) {
  const auto& text = transcript_text();
  for (auto _ : state) {
    text::StringSource source(text);
    CountingSink sink;
    auto result = digest::extract(source, sink);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DigestExtract)->Unit(benchmark::kMillisecond);

// Validation alone: the floor under every line.
void BM_ValidateLines(benchmark::State& state) {
  const auto& text = transcript_text();
  for (auto _ : state) {
    std::size_t records = 0;
    transcript::for_each_line(text, [&](std::string_view line) { records += transcript::parse_record(line) ? 1 : 0; });
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateLines)->Unit(benchmark::kMillisecond);

}  // namespace
