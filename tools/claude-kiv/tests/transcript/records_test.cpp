/*
 * Tests reading transcript JSONL records. for_each_line splits the file text, parse_record turns
 * each line into a JSON view, and read_head pulls the common fields. read_message, content_texts,
 * compact_trigger and read_hook_attachment then interpret those fields. The last test runs the
 * whole chain over every line of several sample transcripts.
 */
#include "transcript/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"

namespace ckiv::transcript {
namespace {

using ::testing::ElementsAre;

TEST(Records, SplitsLinesDroppingTheCarriageReturn) {
  std::vector<std::string> lines;
  for_each_line("a\r\nb\n\nc\rd\nlast", [&](std::string_view line) { lines.emplace_back(line); });
  // Only a CR directly before a LF is removed; a lone CR stays inside the line, an empty line is
  // still delivered, and so is a last line with no LF.
  EXPECT_THAT(lines, ElementsAre("a", "b", "", "c\rd", "last"));
}

TEST(Records, SkipsBlankAndNonJsonLines) {
  EXPECT_FALSE(parse_record(""));
  // A no-break space counts as blank too, not only ASCII white space.
  EXPECT_FALSE(parse_record(" \t\xC2\xA0"));
  EXPECT_FALSE(parse_record("this is not json"));
  EXPECT_FALSE(parse_record(R"({"type":"user","message":{"role":"us)"));  // a live file's torn last line
  // Any JSON value is a record, an array included; raw() drops the blank around the value.
  ASSERT_TRUE(parse_record("  [1]  "));
  EXPECT_EQ(parse_record("  {\"a\":1}  ")->raw(), "{\"a\":1}");
}

TEST(Records, ReadsTheHeadOfUserAssistantAndSystemRecords) {
  auto record = parse_record(
      R"({"type":"assistant","timestamp":"2026-07-10T11:00:00Z","isApiErrorMessage":true,"message":{"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"You've hit your session limit"},{"type":"text","text":7},{"type":"tool_use","name":"Bash","input":{}}]}})");
  ASSERT_TRUE(record);
  auto head = read_head(*record);
  EXPECT_EQ(head.type, "assistant");
  EXPECT_EQ(head.timestamp, "2026-07-10T11:00:00Z");
  EXPECT_TRUE(head.is_api_error);
  ASSERT_TRUE(head.message);
  auto message = read_message(*head.message);
  EXPECT_EQ(message.role, "assistant");
  ASSERT_TRUE(message.content);
  // Only text blocks whose "text" is a string are kept; the thinking block, the numeric text and
  // the tool_use block are dropped.
  EXPECT_THAT(content_texts(*message.content), ElementsAre("You've hit your session limit"));
  // Only system compact_boundary records carry a trigger, so an assistant record has none.
  EXPECT_FALSE(compact_trigger(head));

  auto boundary = read_head(*parse_record(
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"manual","preTokens":1}})"));
  EXPECT_EQ(compact_trigger(boundary), "manual");

  // Fields with the wrong JSON type read as empty or absent instead of failing, and the string
  // "true" is not a boolean.
  auto odd = read_head(*parse_record(R"({"type":7,"timestamp":1,"message":"x","isMeta":"true"})"));
  EXPECT_EQ(odd.type, "");
  EXPECT_FALSE(odd.timestamp);
  EXPECT_FALSE(odd.message);
  EXPECT_FALSE(odd.is_meta);
  // A record that isn't an object has an empty type.
  EXPECT_EQ(read_head(*parse_record("[1,2]")).type, "");
}

TEST(Records, ReadsHookAttachments) {
  auto head = read_head(*parse_record(
      R"({"attachment":{"type":"hook_success","hookName":"PreToolUse:Bash","content":"","stdout":"{\"hookSpecificOutput\":{}}\n"},"type":"attachment"})"));
  ASSERT_TRUE(head.attachment);
  auto hook = read_hook_attachment(*head.attachment);
  EXPECT_EQ(hook.type, "hook_success");
  EXPECT_EQ(hook.hook_name, "PreToolUse:Bash");
  EXPECT_EQ(hook.content->string(), "");
  EXPECT_EQ(hook.stdout_value->string(), "{\"hookSpecificOutput\":{}}\n");
}

// Every line must parse and name a type, and each file needs more than ten records and at least
// one user record with message content.
TEST(Records, EveryLineOfTheRealTranscriptsReads) {
  for (const char* name : {"print-simple.jsonl", "interactive-after-clear-with-uds-message.jsonl",
                           "print-resume-continue-compact.jsonl", "print-foreground-agent.subagent.jsonl"}) {
    auto text = platform::read_file(std::string(CLAUDE_KIV_SAMPLES_DIR "/transcripts/") + name);
    ASSERT_TRUE(text) << name;
    int records = 0;
    int typed = 0;
    for_each_line(*text, [&](std::string_view line) {
      auto record = parse_record(line);
      ASSERT_TRUE(record) << line.substr(0, 80);
      ++records;
      auto head = read_head(*record);
      EXPECT_FALSE(head.type.empty());
      // A user record counts only when it has a message and that message has content.
      if (head.type == "user" && head.message && read_message(*head.message).content) ++typed;
    });
    EXPECT_GT(records, 10) << name;
    EXPECT_GT(typed, 0) << name;
  }
}

}  // namespace
}  // namespace ckiv::transcript
