/*
 * Checks the pure helpers behind echo-commune one at a time: argument parsing, the choice between
 * stdin and self-location, pulling CLAUDE_CONFIG_DIR out of an endpoint record, bounding a text to
 * whole trailing lines, and building the summarizer's prompt, argument list and miss marker. None
 * of these tests spawn a process or touch files.
 */
#include "echo_commune/summarizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "echo_commune/args.h"

namespace ckiv::echo_commune {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Space-joins the words so substring matchers can test the argument list as one string.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

TEST(EchoCommuneArgs, ParsesAndReportsErrors) {
  auto parse = [](std::vector<std::string_view> words) { return Args::parse(words); };
  // Flags may come in either order; Args holds the id first, then the session id.
  EXPECT_EQ(parse({"--session-id", "S", "--id", "I"}), (Args{"I", "S"}));
  const std::pair<std::vector<std::string_view>, std::string> errors[] = {
      {{"--id", "I"}, "missing --session-id"},
      {{"--session-id", "S"}, "missing --id"},
      {{"--id", "I", "--session-id", "S", "--x", "y"}, "unknown arg: --x"},
      {{"--help"}, "unknown arg: --help"},
      {{"--id", "I", "--session-id"}, "--session-id expects a value"},
  };
  // Each failure yields its exact error text, and --help is treated as an ordinary unknown
  // argument.
  for (const auto& [words, error] : errors) EXPECT_EQ(parse(words), tl::unexpected(error));
}

TEST(EchoCommune, InputSourceAndRecordConfigDir) {
  EXPECT_EQ(input_source("{\"type\":\"user\"}\n"), InputSource::FromStdin);
  EXPECT_EQ(input_source(""), InputSource::SelfLocate);
  // Text made only of spaces and line feeds counts as empty.
  EXPECT_EQ(input_source("  \n \n"), InputSource::SelfLocate);

  EXPECT_EQ(read_env_config_dir(R"({"id":"e","read_env":{"CLAUDE_CONFIG_DIR":"/home/u/.ccs/instances/work"}})"),
            "/home/u/.ccs/instances/work");
  // The value comes back untrimmed. Only a missing, empty or non-string value, a non-object
  // read_env, or a record that is not a JSON object yields none.
  EXPECT_EQ(read_env_config_dir(R"({"read_env":{"CLAUDE_CONFIG_DIR":" /x "}})"), " /x ");
  for (std::string_view record : {R"({"id":"x"})", R"({"read_env":{"CLAUDE_CONFIG_DIR":""}})", "not json",
                                  R"({"read_env":"x"})", R"({"read_env":{"CLAUDE_CONFIG_DIR":7}})", "[1]", ""}) {
    EXPECT_EQ(read_env_config_dir(record), std::nullopt) << record;
  }
}

TEST(EchoCommune, TailBoundKeepsWholeLines) {
  const std::string text = "first line dropped\nsecond\nthird\n";
  // The last 14 bytes begin with a line feed, which is dropped, leaving the 13-byte tail of two
  // whole lines.
  EXPECT_EQ(tail_bound(text, 14), "second\nthird\n");
  EXPECT_EQ(tail_bound(text, text.size()), text);
  // A single line longer than the bound yields an empty tail rather than a cut line.
  EXPECT_EQ(tail_bound(std::string(100, 'x'), 10), "");
  // The line feed sitting exactly at the bound counts.
  EXPECT_EQ(tail_bound("ab\ncd", 3), "cd");
  // A bound inside a multi-byte character is no error.
  std::string wide = "\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9\n";
  // For every bound shorter than the text, the tail is either empty or the last whole line, and it
  // never exceeds the bound.
  for (std::size_t max = 1; max < wide.size(); ++max) {
    auto tail = tail_bound(wide, max);
    EXPECT_TRUE(tail.empty() || tail == "\xC3\xA9\n") << max;
    EXPECT_LT(tail.size(), max + 1) << max;
  }
}

TEST(EchoCommune, PromptTeachesTheTiersAndEndsWithTheTail) {
  auto prompt = summarizer_prompt("abcde", "{\"type\":\"user\"}\n");
  EXPECT_THAT(prompt, StartsWith("You are the echo-commune summarizer for kiv agent \"abcde\" — the"));
  // The transcript tail always comes last, after a blank line and the marker line that prompt_tail
  // in the run tests searches for.
  EXPECT_THAT(prompt, EndsWith("\n\n---- transcript tail ----\n{\"type\":\"user\"}\n"));
  for (const char* part : {"without a signoff", "<project-context>\xE2\x80\xA6</project-context>",
                           "<live-context>\xE2\x80\xA6</live-context>", "defaults to the live tier",
                           "Do NOT compile a roster of peer agents", "direct exchange",
                           "never list a host as a peer or an agent", "`agent @ HOST`"}) {
    EXPECT_THAT(prompt, HasSubstr(part));
  }
}

TEST(EchoCommune, SummarizerArgumentsAreReadOnlyAndSessionless) {
  for (bool probe : {true, false}) {
    auto argv = joined(summarizer_argv(probe));
    EXPECT_THAT(argv, HasSubstr("--tools Read"));
    EXPECT_THAT(argv, HasSubstr("--dangerously-skip-permissions"));
    for (const char* banned : {"Write", "Edit", "--resume", "--session-id", "-p "}) {
      EXPECT_THAT(argv, Not(HasSubstr(banned)));
    }
    // The two forms differ only in how hooks are kept out: --safe-mode when the flag is true, and
    // a settings JSON disabling all hooks when it is false.
    EXPECT_THAT(argv, probe ? HasSubstr("--safe-mode") : HasSubstr(R"(--settings {"disableAllHooks":true})"));
  }
}

TEST(EchoCommune, MissMarkerNamesBothIds) {
  EXPECT_EQ(locate_miss_marker("ep-9", "5edb9f02-aaaa"),
            "(echo-commune: no transcript located for session 5edb9f02-aaaa of ep-9 — no context delta "
            "captured for this reset)");
}

}  // namespace
}  // namespace ckiv::echo_commune
