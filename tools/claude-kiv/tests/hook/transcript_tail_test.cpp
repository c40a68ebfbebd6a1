/*
 * Tests transcript_tail_is_session_limit, which reads a transcript through the host and reports
 * whether its newest assistant record is the CLI's session-limit error banner. limited() puts a
 * transcript at a fixed path in a fresh TestHost and asks that question. The helpers build JSONL
 * user and assistant records, so each case can vary one part of the banner record. The cases cover
 * which records count as assistant records, which fields a banner needs, noise lines, CRLF
 * endings, and missing files.
 */
#include "hook/transcript_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::TestHost;

const std::string PATH = "/home/x/.claude/projects/-w/s1.jsonl";
const std::string BANNER = "You've hit your session limit \xc2\xb7 resets 7:50pm (America/Los_Angeles)";

// A new host for each call keeps earlier cases from affecting later ones.
bool limited(const std::string& transcript) {
  auto env = TestHost(testing::silent_core()).with_file(PATH, transcript);
  return transcript_tail_is_session_limit(env, PATH);
}

std::string user_line(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + "\"}}\n";
}

// An assistant record with the given error mark and content (both raw JSON).
std::string assistant_record(std::string_view error_mark, std::string_view content) {
  // An empty error mark leaves out the isApiErrorMessage field entirely, which tests a record that
  // has no mark at all.
  return R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":)" +
         std::string(content) + "}" + (error_mark.empty() ? "" : ",\"isApiErrorMessage\":" + std::string(error_mark)) +
         "}\n";
}

std::string text_content(std::string_view text) { return R"([{"type":"text","text":")" + std::string(text) + "\"}]"; }

TEST(TranscriptTail, RecoveredSessionStaleBannerDoesNotReadAsLimited) {
  const std::string banner = testing::session_limit_transcript();
  EXPECT_TRUE(limited(banner));
  EXPECT_TRUE(limited(banner + "\n"));
  // A later ordinary assistant reply means the session recovered, so the older banner no longer
  // counts.
  EXPECT_FALSE(limited(banner + "\n" + testing::assistant_line("back — resuming")));
}

TEST(TranscriptTail, OnlyTheNewestAssistantRecordDecides) {
  const std::string banner = testing::session_limit_transcript() + "\n";
  // Records of other kinds after the banner do not end the window.
  EXPECT_TRUE(limited(banner + user_line("still there?") +
                      R"({"type":"attachment","attachment":{"type":"hook_success","content":"\"assistant\""}})"
                      "\n" +
                      R"({"type":"system","subtype":"turn_duration","role":"assistant"})"
                      "\n" +
                      R"({"message":{"role":"assistant","content":[{"text":")" + BANNER + "\"}]}}\n"));
  // An older banner behind a newer ordinary reply is history.
  EXPECT_FALSE(limited(banner + testing::assistant_line("ok") + user_line("x")));
  // An ordinary reply behind a newer banner is history too.
  EXPECT_TRUE(limited(testing::assistant_line("ok") + banner));
  // A transcript with no assistant record, or an empty one, is never limited.
  EXPECT_FALSE(limited(user_line("a") + user_line("b")));
  EXPECT_FALSE(limited(""));
}

TEST(TranscriptTail, TheBannerNeedsTheErrorMarkAndArrayContent) {
  // A banner counts only when isApiErrorMessage is the JSON literal true (not "true" or 1),
  // message is an object whose content is an array, and a text item starts with the banner after
  // leading whitespace. Items that are not text or are malformed are skipped, as in the third
  // case. A type of "Assistant" does not count, but a type written with a JSON escape that decodes
  // to "assistant" does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {assistant_record("true", text_content(BANNER)), true},
      {assistant_record("true", text_content("  \\nYou've hit your session limit")), true},
      {assistant_record("true", R"([{"type":"thinking"},7,null,{"text":1},{"type":"text","text":")" + BANNER + "\"}]"),
       true},
      {assistant_record("", text_content(BANNER)), false},
      {assistant_record("false", text_content(BANNER)), false},
      {assistant_record("\"true\"", text_content(BANNER)), false},
      {assistant_record("1", text_content(BANNER)), false},
      {assistant_record("true", text_content("API Error: 529 overloaded")), false},
      {assistant_record("true", text_content("Sorry. You've hit your session limit")), false},
      {assistant_record("true", "\"" + BANNER + "\""), false},  // content as a plain text
      {assistant_record("true", R"({"text":")" + BANNER + "\"}"), false},
      {R"({"type":"assistant","isApiErrorMessage":true,"message":")" + BANNER + "\"}\n", false},
      {R"({"type":"Assistant","isApiErrorMessage":true,"message":{"content":)" + text_content(BANNER) + "}}\n", false},
      // Escapes that spell "assistant" still make an assistant record.
      {R"({"type":"\u0061ssistant","isApiErrorMessage":true,"message":{"content":)" + text_content(BANNER) + "}}\n",
       true},
  };
  // The user line comes first, so the record under test is always the newest line.
  for (const auto& [record, banner] : cases) EXPECT_EQ(limited(user_line("go") + record), banner) << record;
}

// Claude Code 2.1.347 names the limit's kind: each of its banner records holds the window.
TEST(TranscriptTail, EveryKindOfLimitBannerOfTheRealCliHoldsTheWindow) {
  // The sample file holds one real banner record on each line, and seen must reach 4, so a missing
  // or empty file fails instead of passing.
  std::ifstream in(CLAUDE_KIV_SAMPLES_DIR "/limit-banners-2.1.347.jsonl");
  std::size_t seen = 0;
  for (std::string record; std::getline(in, record); ++seen) {
    EXPECT_TRUE(limited(user_line("go") + record + "\n")) << record.substr(0, 200);
  }
  EXPECT_EQ(seen, 4u);
}

TEST(TranscriptTail, AnEscapedTypeIsFoundWhereverItSits) {
  // Slide the escape across every position of the pre-parse scan's blocks.
  for (std::size_t pad = 0; pad < 160; ++pad) {
    // Padding from 0 to 159 moves the escaped letter across every offset in the scan's blocks.
    const std::string record = R"({"pad":")" + std::string(pad, 'x') +
                               R"(","type":"assist\u0061nt","isApiErrorMessage":true,"message":{"content":)" +
                               text_content(BANNER) + "}}";
    EXPECT_TRUE(limited(user_line("go") + record)) << pad;
    // A newer assistant record with an escaped type but no banner must still be found, because it
    // ends the banner's window.
    EXPECT_FALSE(limited(testing::session_limit_transcript() + "\n" + R"({"pad":")" + std::string(pad, 'x') +
                         R"(","type":"assist\u0061nt"})"))
        << pad;
  }
}

TEST(TranscriptTail, UnparsableLinesArePassedOver) {
  const std::string banner = testing::session_limit_transcript() + "\n";
  // Every noise tail must be skipped so the earlier banner still decides: blank lines, a torn last
  // line, text that is not JSON, invalid UTF-8, non-object JSON, 100000 or 300000 levels of
  // nesting, and a line with an embedded NUL.
  const std::vector<std::string> noise = {
      "\n\n   \n",
      R"({"type":"assistant","message":{"content":[{"text":"torn)",  // a torn last line
      "not json \"assistant\"\n",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"bad \xff\xfe utf8\"}]}}\n",
      "\"assistant\"\n[\"assistant\"]\n42\n",
      std::string(100000, '[') + "\"assistant\"\n",
      std::string(300000, '[') + "\"assistant\"" + std::string(300000, ']') + "\n",
      std::string("{\"type\":\"assistant\"\0}\n", 22),
  };
  for (const auto& tail : noise) EXPECT_TRUE(limited(banner + tail)) << tail.substr(0, 80);
}

TEST(TranscriptTail, CrlfReadsLikeLf) {
  const std::string lf = user_line("keep going") + assistant_record("true", text_content(BANNER));
  std::string crlf;
  // Every LF becomes CRLF, including the one at the end of each record.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(limited(crlf));
  EXPECT_FALSE(limited(crlf + testing::assistant_line("back").insert(0, "\r\n")));
}

TEST(TranscriptTail, NoPathOrNoFileIsNotLimited) {
  // A file stored under the empty path would answer true if it were read.
  auto env = TestHost(testing::silent_core()).with_file("", testing::session_limit_transcript());
  EXPECT_FALSE(transcript_tail_is_session_limit(env, ""));
  EXPECT_FALSE(transcript_tail_is_session_limit(env, "/no/such/transcript.jsonl"));
  // Checking for a limit makes no calls, logs nothing and writes no state.
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.logs.empty());
  EXPECT_TRUE(env.state_writes.empty());
}

// Each real .jsonl transcript in the samples folder must read as not limited on its own. Appending
// a banner and then a user line must turn it limited, because a user line does not end the window.
TEST(TranscriptTail, RealTranscriptsAreNotLimitedUntilTheBannerLands) {
  const auto dir = std::filesystem::path(CLAUDE_KIV_SAMPLES_DIR) / "transcripts";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string transcript = content.str();
    ++seen;
    EXPECT_FALSE(limited(transcript)) << entry.path();
    EXPECT_TRUE(limited(transcript + assistant_record("true", text_content(BANNER)) + user_line("x"))) << entry.path();
  }
  // This guards against an empty sample folder passing without testing anything.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace ckiv::hook
