/*
 * Tests for the dispatch planning step. plan_dispatch splits a list of reply texts into tagged
 * sections to send and commune bodies that are kept but never sent. complete_line_prefix cuts a
 * growing buffer at its last line feed, and assistant_texts_from_jsonl pulls assistant text items
 * out of transcript lines. The last test runs a real sample transcript through both the extractor
 * and the planner, checking the path from raw JSONL to planned sends.
 */
#include "tag_scan/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_host.h"

namespace ckiv::tag_scan {
namespace {

using Texts = std::vector<std::string>;

TEST(PlanDispatch, CommunesNeverSend) {
  // A text that starts with the commune marker yields only its body as a commune, even though that
  // body holds a well-formed tag section; that section is not sent.
  EXPECT_EQ(plan_dispatch({">>commune<<\nnote @<a hi@>"}), (DispatchPlan{{}, {"note @<a hi@>"}}));
  EXPECT_EQ(plan_dispatch({"@<a hi@>", "no markers"}), (DispatchPlan{{{{"a"}, "hi"}}, {}}));
  EXPECT_EQ(plan_dispatch({"nothing here"}), DispatchPlan{});
  // Sends and communes keep the order of the input texts and of the sections within each text;
  // blanks right after the marker are dropped, so " c1" and "c2" both come out bare.
  EXPECT_EQ(plan_dispatch({"@<a one@>", ">>commune<< c1", "@<b two@> @<c three@>", ">>commune<<c2"}),
            (DispatchPlan{{{{"a"}, "one"}, {{"b"}, "two"}, {{"c"}, "three"}}, {"c1", "c2"}}));
}

TEST(CompleteLinePrefix, HoldsBackThePartialLine) {
  // The prefix ends just after the last line feed, and its length, 8, is where a caller resumes;
  // "thr" stays held back until its feed arrives.
  EXPECT_EQ(complete_line_prefix("one\ntwo\nthr"), (std::pair<std::string_view, std::size_t>{"one\ntwo\n", 8}));
  // With no line feed at all, nothing is complete yet: the prefix is empty and the length is zero.
  EXPECT_EQ(complete_line_prefix("no newline yet"), (std::pair<std::string_view, std::size_t>{"", 0}));
  EXPECT_EQ(complete_line_prefix(""), (std::pair<std::string_view, std::size_t>{"", 0}));
  EXPECT_EQ(complete_line_prefix("a\n"), (std::pair<std::string_view, std::size_t>{"a\n", 2}));
}

TEST(AssistantTexts, OnlyTextItemsOfAssistantRecords) {
  const std::string chunk =
      R"({"type":"user","message":{"role":"user","content":"@<a from the user@>"}})"
      "\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"@<a t@>"},)"
      R"({"type":"text","text":" kept as is "},{"type":"tool_use","name":"Bash","input":{}}]}})"
      "\r\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"@<a r@>"}]}})"
      "\n"
      "not json\n"
      R"({"type":"assistant","message":{"role":"assistant","content":"plain string"}})"
      "\n"
      R"({"type":"assistant","message":{"role":"user","content":[{"type":"text","text":"wrong role"}]}})"
      "\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":7}]}})"
      "\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"trailing"}]}} x)"
      "\n"
      "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"bad \xff\"}]}}\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"last, no feed"}]}})";
  // Only two texts survive: non-empty string text items of assistant records whose message role is
  // also assistant, kept untrimmed. The user content, thinking and tool_use items, tool results,
  // the non-JSON line, string content, the wrong role, empty or numeric text, trailing bytes after
  // the object and the record with a raw 0xff byte all drop out. A CRLF end is accepted, and the
  // last line needs no feed.
  EXPECT_EQ(assistant_texts_from_jsonl(chunk), (Texts{" kept as is ", "last, no feed"}));
  EXPECT_TRUE(assistant_texts_from_jsonl("").empty());
}

// Claude Code 2.1 writes one reply holding text and a tool call as two
// assistant records sharing one message.id: the text is planned once.
TEST(AssistantTexts, SplitReplyOfRealClaudeCode) {
  // The sample is edited in place so that its first assistant text carries a tag section; if that
  // text is not found, the test stops instead of checking an unedited file.
  auto transcript = platform::read_file(CLAUDE_KIV_SAMPLES_DIR "/transcripts/print-bash-tool.jsonl");
  ASSERT_TRUE(transcript);
  const std::string from = "\"text\":\"Running bash.\"";
  const auto at = transcript->find(from);
  ASSERT_NE(at, std::string::npos);
  transcript->replace(at, from.size(), R"("text":"Running bash. @<peer-a on it@>")");
  const auto texts = assistant_texts_from_jsonl(*transcript);
  EXPECT_EQ(texts, (Texts{"Running bash. @<peer-a on it@>", "MOCK-DONE after tool"}));
  // Only the edited text holds a section, so exactly one send to peer-a results.
  EXPECT_EQ(plan_dispatch(texts).sends, (std::vector<TagSection>{{{"peer-a"}, "on it"}}));
}

}  // namespace
}  // namespace ckiv::tag_scan
