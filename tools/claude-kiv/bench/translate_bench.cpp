// The translate driver over 100,000 core event lines: parse, dispatch, park
// writes on a real file system, an answer written and flushed per line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "translate/translate.h"

namespace {

constexpr int LINES = 100'000;

std::string event(std::string_view envelope) {
  return nlohmann::json{{"type", "event"}, {"envelope", envelope}}.dump() + "\n";
}

// Parked messages, typed frames, self-sent boundary directives and quiet lines, as a session sees them.
enum class Mix { Mixed, ParkOnly, TypingOnly };

// Half the lines park a message; the rest are typed frames, boundary
// directives and quiet lines. The other two mixes bound it from both sides.
std::string script_of(Mix mix) {
  std::string script = R"({"type":"init","endpoint_id":"ep-bench","node":"n1"})"
                       "\n";
  const std::string body =
      "Please review src/hook/frames.cpp &amp; reply with &quot;ok&quot; when done.<br>The second line carries "
      "the rest of the request.";
  for (int i = 1; i < LINES; ++i) {
    const int kind = mix == Mix::ParkOnly ? 0 : mix == Mix::TypingOnly ? 4 : i % 8;
    const std::string n = std::to_string(i);
    if (kind <= 3) {
      script += event("<EVENT type=\"msg\" from=\"peer-" + std::to_string(i % 7) + "\" id=\"m" + n + "\">" + body +
                      "</EVENT>");
    } else if (kind == 4) {
      script += event("<EVENT type=\"file_drop\" path=\"/tmp/f" + n + "\"></EVENT>");
    } else if (kind == 5) {
      script += event(
          "<EVENT type=\"msg\" from=\"ep-bench\" json=\"{&quot;rename&quot;:&quot;v1&quot;,&quot;name&quot;"
          ":&quot;ep-bench (proj)&quot;}\">boundary rename</EVENT>");
    } else if (kind == 6) {
      script += event(
          "<EVENT type=\"msg\" from=\"ep-bench\" json=\"{&quot;wake_fire&quot;:&quot;v1&quot;}\">wake "
          "fire</EVENT>");
    } else {
      script += R"({"type":"input","text":"typed by the user"})"
                "\n";
    }
  }
  return script;
}

void run_driver(benchmark::State& state, Mix mix) {
  const std::string script = script_of(mix);
  std::string home = (std::filesystem::temp_directory_path() / "ckiv-translate-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::atomic<std::uint64_t> seq{0};
  ckiv::translate::TranslateDeps deps{ckiv::platform::Environment({"HOME=" + home}),
                                      ckiv::translate::production_translate_deps().now_ms, &seq,
                                      ckiv::translate::MAX_LINE_BYTES};
  std::ofstream out("/dev/null");  // a real write per flushed answer
  std::ostringstream err;
  for (auto _ : state) {
    std::istringstream in(script);
    if (ckiv::translate::run_translate({}, {in, out, err}, deps) != 0) state.SkipWithError("translate failed");
    state.PauseTiming();
    std::filesystem::remove_all(home + "/.kiv-claude");
    state.ResumeTiming();
  }
  if (!err.str().empty()) state.SkipWithError(err.str().c_str());
  std::filesystem::remove_all(home);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * LINES);
}

void BM_translate_mixed(benchmark::State& state) { run_driver(state, Mix::Mixed); }
BENCHMARK(BM_translate_mixed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_translate_park_only(benchmark::State& state) { run_driver(state, Mix::ParkOnly); }
BENCHMARK(BM_translate_park_only)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_translate_typing_only(benchmark::State& state) { run_driver(state, Mix::TypingOnly); }
BENCHMARK(BM_translate_typing_only)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
