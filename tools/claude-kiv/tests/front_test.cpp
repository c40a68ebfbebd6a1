/*
 * Runs the command-line front over string streams and checks its routing: help, unknown words,
 * event names given as top-level words, the subcommand table and the hook row. The Front helper
 * sends hook invocations straight to hook::run_hook with in-memory TestHost instances, so tests
 * can see which hosts were built and what each was asked; other words go through run_front. The
 * hook tests cover the guard variable, payloads that are not JSON objects, lone surrogate escapes,
 * size and depth limits, and exceptions thrown while the host is built. Each of these ends with
 * exit 0.
 */
#include "front.h"

#include <algorithm>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hook/run.h"
#include "support/test_host.h"

namespace ckiv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The front over string streams, a fixed environment and in-memory hosts.
struct Front {
  // The stdin text defaults to an empty JSON object, which parses.
  int run(std::vector<std::string_view> args, std::string stdin_text = "{}") {
    in.str(std::move(stdin_text));
    // The hook row runs hook::run_hook with production deps; here it gets in-memory hosts.
    if (!args.empty() && args.front() == "hook") {
      // subspan(1) drops the word hook, so run_hook sees the event name first.
      return hook::run_hook(cli::RunArgs(args).subspan(1), cli::FrontIo{in, out, err}, deps());
    }
    return run_front(args, cli::FrontIo{in, out, err});
  }
  // The deps are built afresh from the env map on each call, so a test edits env before calling
  // run.
  hook::HookDeps deps() {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return hook::HookDeps{platform::Environment(std::move(entries)),
                          [this](std::ostream&, std::ostream&) -> std::shared_ptr<hook::HookHost> {
                            // Throwing here, before the host exists, is how
                            // AnythingThrownEndsTheHookQuietlyWithOneLine reaches the hook's error
                            // path.
                            if (make_host_throws) make_host_throws();
                            auto host = std::make_shared<testing::TestHost>(testing::silent_core());
                            // Every built host is kept, so tests can count hosts and inspect their
                            // calls, logs and outputs.
                            hosts.push_back(host);
                            return host;
                          }};
  }
  std::map<std::string, std::string> env;
  std::function<void()> make_host_throws;
  std::vector<std::shared_ptr<testing::TestHost>> hosts;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
};

TEST(Front, HelpUnknownAndStaleHookEvents) {
  for (const auto& args : {std::vector<std::string_view>{}, {"-h"}, {"--help"}}) {
    Front f;
    EXPECT_EQ(f.run(args), 0);
    EXPECT_EQ(f.out.str(), help_text());
    EXPECT_EQ(f.err.str(), "");
  }
  Front unknown;
  EXPECT_EQ(unknown.run({"digset", "x"}), 2);
  EXPECT_EQ(unknown.out.str(), "");
  EXPECT_EQ(unknown.err.str(), "claude-kiv: unknown subcommand \"digset\" (see claude-kiv --help)\n");

  Front stale;
  // An event name given as a top-level word exits 0 with no output and builds no host.
  EXPECT_EQ(stale.run({"UserPromptSubmit"}), 0);
  EXPECT_EQ(stale.out.str() + stale.err.str(), "");
  EXPECT_THAT(stale.hosts, IsEmpty());
}

TEST(Front, EveryTableWordRoutesToItsRowAndHelpListsIt) {
  const auto table = subcommand_table();
  for (const auto& row : table) {
    // The lookup must return the very row, compared by address.
    EXPECT_EQ(find_subcommand(row.word), &row) << row.word;
    if (!row.usage.empty()) {
      // Help lists each row's usage on its own line, indented by two spaces and followed by a
      // space.
      EXPECT_NE(help_text().find("\n  " + std::string(row.usage) + " "), std::string::npos);
    }
  }
  const auto hook_row = std::find_if(table.begin(), table.end(), [](const auto& row) { return row.word == "hook"; });
  ASSERT_NE(hook_row, table.end());
  EXPECT_EQ(hook_row->run, static_cast<RunFn>(&hook::run_hook));
}

TEST(Front, HookDispatchesTheNamedEventWithTheHostItBuilt) {
  Front f;
  EXPECT_EQ(f.run({"hook", "FutureEvent", "ignored"}, R"({"session_id":"s-1"})"), 0);
  ASSERT_THAT(f.hosts, SizeIs(1));
  // An event with no handler still builds one host but asks it nothing and logs nothing; extra
  // words after the event are ignored.
  EXPECT_THAT(f.hosts[0]->calls, IsEmpty());
  EXPECT_THAT(f.hosts[0]->logs, IsEmpty());
  EXPECT_EQ(f.out.str() + f.err.str(), "");

  Front no_event;
  // With no event name, no host is built at all.
  EXPECT_EQ(no_event.run({"hook"}), 0);
  EXPECT_THAT(no_event.hosts, IsEmpty());
}

TEST(Front, TheGuardStandsTheHookDownOnlyWhenSet) {
  Front guarded;
  // KIV_PSYCHE_TURN set to 1 stops the hook before any host is built.
  guarded.env["KIV_PSYCHE_TURN"] = "1";
  EXPECT_EQ(guarded.run({"hook", "SessionStart"}, R"({"session_id":"s-1","source":"startup"})"), 0);
  EXPECT_THAT(guarded.hosts, IsEmpty());
  EXPECT_EQ(guarded.out.str() + guarded.err.str(), "");

  Front empty_guard;
  // An empty value does not count as set: the host is built and the startup handler makes calls.
  empty_guard.env["KIV_PSYCHE_TURN"] = "";
  EXPECT_EQ(empty_guard.run({"hook", "SessionStart"}, R"({"session_id":"s-1","source":"startup"})"), 0);
  ASSERT_THAT(empty_guard.hosts, SizeIs(1));
  EXPECT_THAT(empty_guard.hosts[0]->calls, ::testing::Not(IsEmpty()));
}

TEST(Front, APayloadThatIsNotAnObjectIsLoggedOnceAndNotDispatched) {
  // Empty or blank input, non-JSON, JSON that is not an object, an object whose string bytes the
  // parser rejects, and an object followed by trailing text all get the same single log line.
  for (std::string payload :
       {"", "   ", "not json", "[1,2]", "\"text\"", "42", "null", "{\"a\":\"\xc3\x28\"}", "{\"a\":1} trailing"}) {
    Front f;
    EXPECT_EQ(f.run({"hook", "SessionStart"}, payload), 0);
    // The host is built before the payload is judged, so the refusal goes to the host's log.
    ASSERT_THAT(f.hosts, SizeIs(1));
    EXPECT_THAT(f.hosts[0]->calls, IsEmpty()) << payload;
    EXPECT_THAT(f.hosts[0]->outputs, IsEmpty()) << payload;
    EXPECT_THAT(f.hosts[0]->logs,
                ElementsAre("claude-kiv hook: SessionStart payload is not a JSON object — event ignored"))
        << payload;
  }
}

TEST(Front, AnEscapedLoneSurrogateReadsAsAReplacementCharacterAndTheEventRuns) {
  // Claude Code writes a text cut inside an emoji this way.
  for (std::string sid : {R"(s-1\ud83d)", R"(s-1\uDE00)", R"(s-1\ud83d\u0041)"}) {
    Front f;
    EXPECT_EQ(f.run({"hook", "SessionStart"}, R"({"session_id":")" + sid + R"(","source":"startup"})"), 0);
    ASSERT_THAT(f.hosts, SizeIs(1));
    EXPECT_THAT(f.hosts[0]->logs, ::testing::Not(Contains(HasSubstr("not a JSON object")))) << sid;
    // The lone surrogate is read rather than refused, and the session id reaches the host's calls
    // with the replacement-character bytes in its place.
    EXPECT_THAT(f.hosts[0]->call_lines(), Contains(HasSubstr("s-1\xEF\xBF\xBD"))) << sid;
  }
}

TEST(Front, OverSizedOrOverNestedPayloadsAreRefusedBeforeParsing) {
  // MAX_PAYLOAD_DEPTH + 1 nested arrays, one level past the limit that the message states as 64.
  const std::string deep =
      std::string(hook::MAX_PAYLOAD_DEPTH + 1, '[') + std::string(hook::MAX_PAYLOAD_DEPTH + 1, ']');
  // The filler alone is MAX_PAYLOAD_BYTES, so with the wrapper added the payload is strictly over
  // the limit.
  const std::string huge = "{\"prompt\":\"" + std::string(hook::MAX_PAYLOAD_BYTES, 'x') + "\"}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {deep, "claude-kiv hook: Stop payload nests deeper than 64 levels — event ignored"},
      {huge, "claude-kiv hook: Stop payload is over 67108864 bytes — event ignored"},
  };
  for (const auto& [payload, line] : cases) {
    Front f;
    EXPECT_EQ(f.run({"hook", "Stop"}, payload), 0);
    ASSERT_THAT(f.hosts, SizeIs(1));
    EXPECT_THAT(f.hosts[0]->calls, IsEmpty());
    EXPECT_THAT(f.hosts[0]->logs, ElementsAre(line));
  }
  // A pasted prompt of tens of megabytes is an ordinary payload.
  Front pasted;
  // 30u << 20 is 31457280 bytes, below the 67108864 named in the refusal, so this payload passes
  // the size check.
  EXPECT_EQ(pasted.run({"hook", "FutureEvent"}, "{\"prompt\":\"" + std::string(30u << 20, 'y') + "\"}"), 0);
  ASSERT_THAT(pasted.hosts, SizeIs(1));
  EXPECT_THAT(pasted.hosts[0]->logs, IsEmpty());
}

TEST(Front, AnythingThrownEndsTheHookQuietlyWithOneLine) {
  // Each thrown kind maps to one phrase: bad_alloc gives out of memory, a standard exception gives
  // its message with line feeds turned to spaces, and anything else gives unknown exception.
  const std::vector<std::pair<std::function<void()>, std::string>> throws = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("boom\nsecond line"); }, "boom second line"},
      {[] { throw 7; }, "unknown exception"},
  };
  for (const auto& [thrower, said] : throws) {
    Front f;
    f.make_host_throws = thrower;
    // The hook still exits 0 and writes only to stderr.
    EXPECT_EQ(f.run({"hook", "Stop"}, R"({"session_id":"s-1"})"), 0);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(f.err.str(), "claude-kiv hook: internal error in Stop (" + said + ") — event abandoned\n");
  }
}

TEST(Front, TranslateGetsTheWordsAfterItsOwn) {
  Front f;
  // The words after translate go to its own parser, so --help here prints translate's usage and an
  // unknown flag gives its exit 2.
  EXPECT_EQ(f.run({"translate", "--help"}, ""), 0);
  EXPECT_THAT(f.out.str(), StartsWith("usage: claude-kiv translate"));
  Front bad;
  EXPECT_EQ(bad.run({"translate", "--nope"}, ""), 2);
  EXPECT_THAT(bad.err.str(), HasSubstr("unknown arg: --nope"));
}

}  // namespace
}  // namespace ckiv
