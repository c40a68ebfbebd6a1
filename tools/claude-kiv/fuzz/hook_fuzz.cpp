// One hook run per input, in process, against the in-memory host: the event,
// the core's answers, the parked envelopes, the transcript and the payload
// all come from the fuzzer.
//
// Input: [event byte] [four core answers] [park text] [transcript] [payload],
// each string but the payload ended by a backslash and another character
// (FuzzedDataProvider's ConsumeRandomLengthString).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hook/dispatch.h"
#include "hook/run.h"
#include "support/test_host.h"
#include "text/unicode.h"

namespace {

using ckiv::testing::TestHost;

void fail(const char* what, const std::string& detail) {
  std::cerr << "invariant broken: " << what << "\n" << detail << "\n";
  std::abort();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t at = text.find(sep, start);
    const std::size_t end = at == std::string::npos ? text.size() : at;
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& events = ckiv::hook::CC_HOOK_EVENTS;
  const std::string event(events[in.ConsumeIntegral<std::uint8_t>() % events.size()]);
  // Text from the core, the park and the transcript reaches the handlers
  // repaired, as the production host repairs it (undecodable bytes become
  // U+FFFD); the payload goes through the front's own strict parse.
  auto outside = [&in] {
    std::string text = in.ConsumeRandomLengthString(1 << 16);
    ckiv::text::make_valid_utf8(text);
    return text;
  };
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(outside());
  const std::string park = outside();
  const std::string transcript = outside();
  const std::string payload = in.ConsumeRemainingBytesAsString();

  auto calls = std::make_shared<std::size_t>(0);
  TestHost base([answers, calls](const ckiv::hook::Args&) -> ckiv::hook::OptText {
    const std::string& answer = answers[(*calls)++ % answers.size()];
    if (answer == "-") return std::nullopt;  // the core answered nothing
    return answer;
  });
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  std::string transcript_path = "/t.jsonl";
  std::string session_id;
  if (parsed.is_object()) {
    if (auto p = parsed.find("transcript_path"); p != parsed.end() && p->is_string()) transcript_path = *p;
    if (auto s = parsed.find("session_id"); s != parsed.end() && s->is_string()) session_id = *s;
  }
  auto host = std::make_shared<TestHost>(std::move(base)
                                             .with_env("KIV_ENDPOINT_ID", "ep-1")
                                             .with_state("state/session/ep-1.sid", session_id)
                                             .with_park(split(park, '\x1e'))
                                             .with_file(transcript_path, transcript));

  std::istringstream stdin_stream(payload);
  std::ostringstream out;
  std::ostringstream err;
  const std::string_view words[] = {event};
  ckiv::hook::HookDeps deps{
      ckiv::platform::Environment(std::vector<std::string>{}),
      [host](std::ostream&, std::ostream&) -> std::shared_ptr<ckiv::hook::HookHost> { return host; }};
  if (ckiv::hook::run_hook(words, {stdin_stream, out, err}, deps) != 0) fail("hook exit status", event);
  if (!err.str().empty()) fail("an exception escaped a handler", err.str());

  const std::string answer = host->out();
  // Nothing the handlers do (cuts at the cap among them) may break a character.
  if (!ckiv::text::is_valid_utf8(answer)) fail("the answer is not valid UTF-8", answer);
  if (answer.empty() || event == "UserPromptSubmit") return 0;
  if (event != "SessionStart" && event != "PreToolUse" && event != "PostToolUse" && event != "PostToolUseFailure") {
    fail("an answer from a silent event", event + ": " + answer);
  }
  if (answer.back() != '\n' || answer.find('\n') != answer.size() - 1) fail("answer is not one line", answer);
  const auto envelope = nlohmann::json::parse(answer, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("hookSpecificOutput")) fail("answer is not an envelope", answer);
  if (envelope["hookSpecificOutput"].value("hookEventName", "") != event) fail("an envelope of another event", answer);
  return 0;
}
