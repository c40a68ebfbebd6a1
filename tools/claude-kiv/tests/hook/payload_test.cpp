/*
 * Tests the hook's payload readers and reply envelopes. A Payload is JSON parsed from text or a
 * stream. payload_field reads a top-level string, payload_nested reads a string one object down,
 * and payload_flag reads a boolean; a missing or mistyped value reads as empty or false. The
 * envelope functions wrap context text in a one-line SessionStart or PreToolUse JSON reply ending
 * in a newline, and give nothing for empty context. Recorded payloads are read from the payloads
 * folder under CLAUDE_KIV_SAMPLES_DIR.
 */
#include "hook/payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ckiv::hook {
namespace {

// Opens a recorded payload by file name in the samples' payloads folder and parses it from the
// stream.
Payload sample(const std::string& name) {
  std::ifstream in(std::string(CLAUDE_KIV_SAMPLES_DIR) + "/payloads/" + name);
  return Payload::parse(in);
}

TEST(PayloadFields, TopLevelAndNestedStrings) {
  const Payload payload = {
      {"session_id", "s1"}, {"prompt", "/kivc:live now"}, {"tool_input", {{"file_path", "/x/p.md"}, {"content", "c"}}}};
  EXPECT_EQ(payload_field(payload, "session_id"), "s1");
  EXPECT_EQ(payload_field(payload, "prompt"), "/kivc:live now");
  EXPECT_EQ(payload_field(payload, "nope"), "");
  EXPECT_EQ(payload_nested(payload, "tool_input", "file_path"), "/x/p.md");
  EXPECT_EQ(payload_nested(payload, "tool_input", "content"), "c");
  EXPECT_EQ(payload_nested(payload, "tool_input", "nope"), "");
  EXPECT_EQ(payload_nested(payload, "nope", "content"), "");
}

// Only JSON strings read as text: numbers, booleans, null, arrays and objects all give "", as does
// a tool_input that is itself a string.
TEST(PayloadFields, MistypedOrMissingReadsEmpty) {
  const Payload payload = Payload::parse(
      R"({"n":1,"b":true,"z":null,"a":["x"],"o":{"k":"v"},"tool_input":"not an object","t":{"inner":2}})");
  for (const char* key : {"n", "b", "z", "a", "o", "t"}) EXPECT_EQ(payload_field(payload, key), "") << key;
  EXPECT_EQ(payload_nested(payload, "tool_input", "file_path"), "");
  EXPECT_EQ(payload_nested(payload, "t", "inner"), "");
  // A root that is an array, a string, null or a number holds no keys, so every reader gives its
  // empty answer.
  for (const auto& not_object : {Payload::parse("[1]"), Payload("s"), Payload(), Payload(3)}) {
    EXPECT_EQ(payload_field(not_object, "session_id"), "");
    EXPECT_EQ(payload_nested(not_object, "tool_input", "content"), "");
    EXPECT_FALSE(payload_flag(not_object, "is_interrupt"));
  }
}

// Only a JSON true counts: the string "true", the number 1, null, and a key found only inside a
// nested object all read false.
TEST(PayloadFields, FlagIsTrueOnlyForJsonTrue) {
  const Payload payload =
      Payload::parse(R"({"yes":true,"no":false,"text":"true","one":1,"null":null,"nested":{"is_interrupt":true}})");
  EXPECT_TRUE(payload_flag(payload, "yes"));
  for (const char* key : {"no", "text", "one", "null", "nested", "absent"})
    EXPECT_FALSE(payload_flag(payload, key)) << key;
}

// Every recorded payload, whatever its event, must carry a non-empty session_id.
TEST(PayloadFields, RealClaudeCodePayloads) {
  for (const auto& entry : std::filesystem::directory_iterator(std::string(CLAUDE_KIV_SAMPLES_DIR) + "/payloads")) {
    const Payload payload = sample(entry.path().filename().string());
    EXPECT_FALSE(payload_field(payload, "session_id").empty()) << entry.path();
  }
  const Payload write = sample("PostToolUse.Write.json");
  EXPECT_EQ(payload_field(write, "tool_name"), "Write");
  EXPECT_EQ(payload_nested(write, "tool_input", "file_path"), "/tmp/realclient/work/written.txt");
  EXPECT_EQ(payload_nested(write, "tool_input", "content"), "written by mock tool_use\n");
  EXPECT_EQ(payload_field(write, "effort"), "");  // an object, not a text

  const Payload failure = sample("PostToolUseFailure.Bash.json");
  EXPECT_FALSE(payload_flag(failure, "is_interrupt"));
  // The copy differs from the sample only in is_interrupt, so the flag's answer comes from that
  // field alone.
  Payload interrupted = failure;
  interrupted["is_interrupt"] = true;
  EXPECT_TRUE(payload_flag(interrupted, "is_interrupt"));
}

TEST(Envelopes, EmptyContextAnswersNothing) {
  EXPECT_EQ(pretool_envelope(""), "");
  EXPECT_EQ(sessionstart_envelope(""), "");
}

// Quotes and newlines are escaped inside the string, so "a\nb" arrives as a\\nb and the whole
// reply stays on one line.
TEST(Envelopes, ByteExactSingleLine) {
  EXPECT_EQ(sessionstart_envelope(R"(hi "x")"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"hi \\\"x\\\"\"}}\n");
  EXPECT_EQ(sessionstart_envelope("a\nb"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"a\\nb\"}}\n");
  EXPECT_EQ(pretool_envelope("line1\nsay \"hi\""),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":"
            "\"line1\\nsay \\\"hi\\\"\"}}\n");
}

TEST(Envelopes, ParseAndRoundTripTheContext) {
  std::string controls;
  // Builds every control byte from 0x01 to 0x1F, each of which must be escaped for the reply to
  // stay on one line.
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string prompt = payload_field(sample("UserPromptSubmit.task-notification.json"), "prompt");
  for (const std::string& context : {std::string("line1\nsay \"hi\""), controls, prompt}) {
    for (const std::string& line : {pretool_envelope(context), sessionstart_envelope(context)}) {
      ASSERT_TRUE(line.ends_with("}}\n"));
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line in all";
      // The trailing newline is dropped, so what remains must parse as one JSON value whose
      // additionalContext equals the input.
      const Payload parsed = Payload::parse(std::string_view(line).substr(0, line.size() - 1));  // valid JSON
      EXPECT_EQ(parsed["hookSpecificOutput"]["additionalContext"], context) << "round-trips to the original text";
    }
  }
}

}  // namespace
}  // namespace ckiv::hook
