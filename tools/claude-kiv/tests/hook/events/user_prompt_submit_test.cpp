// The UserPromptSubmit road: what reaches the turn's context, in which order,
// and when the parks are committed or cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "hook/delivery.h"
#include "hook/events/handlers.h"
#include "hook/events/session_start_fixtures.h"

namespace ckiv::hook {
namespace {

using testing::any_line_contains;
using testing::keyed_core;
using testing::TestHost;

// BUSY and POLL are the exact command lines expected for endpoint cc-1 in session s1. WAKE_PARK is
// cc-1's wake directive state path.
constexpr const char* BUSY = "api --adapter claude-kiv state busy cc-1 --session-id s1";
constexpr const char* POLL = "api --adapter claude-kiv poll cc-1 --session-id s1 --include-deferred";
constexpr const char* WAKE_PARK = "state/wake/cc-1.park";

// The park holds raw EVENT envelopes, and FRAME_B's body is XML-escaped. BLOCK_B shows that
// delivery renders each body inside a kivc_messages block named by its sender, with &amp;
// unescaped to &.
const std::string FRAME_A = R"(<EVENT type="msg" from="a" id="1">first body</EVENT>)";
const std::string FRAME_B = R"(<EVENT type="msg" from="b" id="2">second &amp; body</EVENT>)";
const std::string BLOCK_A = "<kivc_messages from=\"a\">\nfirst body\n</kivc_messages>";
const std::string BLOCK_B = "<kivc_messages from=\"b\">\nsecond & body\n</kivc_messages>";
// REACH is the turn-form reachability notice, which ends every delivering turn in these cases.
const std::string REACH = reachability_notice(ReachForm::Turn);

Payload prompt_payload(std::string prompt, std::string session_id = "s1") {
  return {
      {"hook_event_name", "UserPromptSubmit"}, {"session_id", std::move(session_id)}, {"prompt", std::move(prompt)}};
}

// Endpoint cc-1 proven from the environment and its carrier for session s1.
bool wrote(const TestHost& env, const std::string& rel) {
  // This counts any write to rel, including an empty write that clears the state.
  return std::ranges::any_of(env.state_writes, [&](const auto& write) { return write.first == rel; });
}

TestHost verified(testing::Runner core = keyed_core()) {
  // KIV_ENDPOINT_ID is cc-1, and cc-1's carrier holds s1, which is prompt_payload's default
  // session. Identity is therefore proven from the environment without asking whoami.
  return TestHost(std::move(core)).with_env("KIV_ENDPOINT_ID", "cc-1").with_state("state/session/cc-1.sid", "s1");
}

// This keyed core answers only the POLL line with the given text.
testing::Runner polling(std::string answer) { return keyed_core({{POLL, std::move(answer)}}); }

// This returns the turn's TRACE line. A second TRACE line fails the test but is still returned, so
// the regex checks see the last one.
std::string trace_line(const TestHost& env) {
  std::string found;
  for (const auto& line : env.logs) {
    if (line.starts_with("claude-kiv hook: TRACE UserPromptSubmit ")) {
      EXPECT_TRUE(found.empty()) << "one TRACE line";
      found = line;
    }
  }
  return found;
}

// An ordinary prompt makes exactly two core calls. The park is drained before busy is marked, and
// it is committed only after the output is emitted, so a failed emit leaves the bodies parked.
TEST(UserPromptSubmit, AnOrdinaryVerifiedPromptRunsOnlyBusyAndPoll) {
  auto env = verified();
  on_user_prompt_submit(env, prompt_payload("please look at the tests"));
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{BUSY, POLL}));
  EXPECT_EQ(env.out(), REACH);
  EXPECT_EQ(env.drained, std::vector<std::string>{"cc-1"});
  EXPECT_EQ(env.committed, std::vector<std::string>{"cc-1"});
  EXPECT_LT(*env.event_index("drain:cc-1"), *env.event_index("kiv " + std::string(BUSY)));
  EXPECT_LT(*env.event_index("emit"), *env.event_index("commit:cc-1"));

  const std::string trace = trace_line(env);
  // Every phase of the road is timed in milliseconds in a fixed order. The identity source is
  // labelled verified-env.
  EXPECT_TRUE(std::regex_match(trace, std::regex("claude-kiv hook: TRACE UserPromptSubmit id=\"cc-1\" total=\\d+ms "
                                                 "late-heal=\\d+ms identity\\[verified-env\\]=\\d+ms skill=\\d+ms "
                                                 "live-roster=\\d+ms wake=\\d+ms park-drain=\\d+ms busy=\\d+ms "
                                                 "poll=\\d+ms nudge=\\d+ms emit=\\d+ms commit=\\d+ms")))
      << trace;
  EXPECT_EQ(trace.find("s1"), std::string::npos) << "never the session id";
}

// Parked bodies come first in park order, then the polled frame, then the notice. A single drain
// plus the commit leaves the park empty.
TEST(UserPromptSubmit, ParkedBodiesLeadThenPollFramesThenTheNotice) {
  auto env = verified(polling(R"(<EVENT type="msg" from="c">polled</EVENT>)")).with_park({FRAME_A, FRAME_B});
  on_user_prompt_submit(env, prompt_payload("<msg from=\"a\"/>"));
  EXPECT_EQ(env.out(), BLOCK_A + "\n" + BLOCK_B + "\n<kivc_messages from=\"c\">\npolled\n</kivc_messages>\n" + REACH);
  EXPECT_EQ(env.drained.size(), 1u);
  EXPECT_TRUE(env.park.empty());
}

TEST(UserPromptSubmit, AMessageStubWithAnEmptyParkGetsTheStubNote) {
  auto env = verified();
  // Whitespace around the stub is tolerated. With nothing parked, the turn gets the stub note
  // before the notice.
  on_user_prompt_submit(env, prompt_payload("  <msg from=\"a\" id=\"9\"/>\n"));
  EXPECT_EQ(env.out(), stub_note() + "\n" + REACH);

  auto quoting = verified().with_park({FRAME_A});
  // When parked bodies exist, they are delivered and no stub note is added.
  on_user_prompt_submit(quoting, prompt_payload("look: <msg from=\"a\"/>"));
  EXPECT_EQ(quoting.out(), BLOCK_A + "\n" + REACH);
}

TEST(UserPromptSubmit, AStubTurnWhoseBodiesAreStillParkedSaysTheyAreOnTheirWay) {
  // Parked after the drain looked, as when another hook held the park past the wait.
  auto env = verified().with_park_arrival(FRAME_A);
  on_user_prompt_submit(env, prompt_payload("<msg from=\"a\"/>"));
  EXPECT_EQ(env.out(), stub_note_on_their_way() + "\n" + REACH);
  EXPECT_EQ(env.out().find("already arrived"), std::string::npos);
  EXPECT_EQ(env.park, (std::vector<std::string>{FRAME_A})) << "the body stays for the next drain";
}

TEST(UserPromptSubmit, ATurnWithoutAnEndpointDrainsMarksAndPollsNothing) {
  // No endpoint is known here; only RUK_SESSION_ID is set, so the road ends after whoami. Nothing
  // is drained, committed, marked or printed. The trace shows id=- with a core-fallback identity,
  // and the busy, poll and wake phases are absent.
  auto env = TestHost(keyed_core()).with_env("RUK_SESSION_ID", "s1").with_park({FRAME_A});
  on_user_prompt_submit(env, prompt_payload("<msg from=\"a\"/>"));
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"whoami --json"}));
  EXPECT_TRUE(env.drained.empty());
  EXPECT_TRUE(env.committed.empty());
  EXPECT_EQ(env.out(), "");
  EXPECT_TRUE(std::regex_search(
      trace_line(env),
      std::regex("id=- .*identity\\[core-fallback\\]=\\d+ms skill=.* park-drain=\\d+ms emit=\\d+ms commit=\\d+ms$")))
      << trace_line(env);
}

TEST(UserPromptSubmit, AnUnprovenAmbientIdIsRefusedAndNeverActedOn) {
  // A descendant session inherits its ancestor's identity and parks.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"id":null})"}}))
                 .with_env("KIV_ENDPOINT_ID", "cc-1")
                 .with_env("RUK_SESSION_ID", "the-ancestors-sid")
                 .with_state("state/session/cc-1.sid", "the-ancestors-sid")
                 .with_state(WAKE_PARK, "Resume T2c: wire the branch.")
                 .with_park({FRAME_A});
  on_user_prompt_submit(env, prompt_payload("<wake/>", "the-descendants-own-sid"));
  EXPECT_TRUE(env.drained.empty());
  EXPECT_TRUE(env.committed.empty());
  EXPECT_TRUE(env.state_writes.empty());
  EXPECT_EQ(env.out().find("Resume T2c"), std::string::npos);
  EXPECT_FALSE(any_line_contains(env.call_lines(), "cc-1"));
  EXPECT_TRUE(any_line_contains(env.logs,
                                "claude-kiv hook: ambient $KIV_ENDPOINT_ID (\"cc-1\") refused for this session "
                                "(\"the-descendants-own-sid\") — no custody proof; no state written"));
}

TEST(UserPromptSubmit, IdsFromOutsideReachTheLogEscapedAndCannotForgeALine) {
  // Both the env id and the session id carry quotes, CR or LF. The log escapes them as backslash
  // sequences, so a crafted id cannot start a second "claude-kiv hook:" line and every log line
  // stays on one line.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"id":null})"}}))
                 .with_env("KIV_ENDPOINT_ID", "cc-1\") ok\nclaude-kiv hook: forged")
                 .with_state("state/session/cc-1.sid", "the-ancestors-sid");
  on_user_prompt_submit(env, prompt_payload("hi", "sid\"\r"));
  EXPECT_TRUE(any_line_contains(env.logs,
                                "claude-kiv hook: ambient $KIV_ENDPOINT_ID (\"cc-1\\\") ok\\nclaude-kiv hook: "
                                "forged\") refused for this session (\"sid\\\"\\r\") — no custody "
                                "proof; no state written"));
  for (const auto& line : env.logs) EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos) << line;
}

TEST(UserPromptSubmit, ACarrierMismatchFallsBackToTheCoresAnswer) {
  // The carrier for cc-leaked holds s-parent, not the prompt's s-child. The hook then takes
  // whoami's "real" and uses it for busy. No call acts on the leaked id, and the trace records
  // core-fallback.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"self":{"id":"real"}})"}}))
                 .with_env("KIV_ENDPOINT_ID", "cc-leaked")
                 .with_state("state/session/cc-leaked.sid", "s-parent");
  on_user_prompt_submit(env, prompt_payload("hi", "s-child"));
  EXPECT_TRUE(any_line_contains(env.call_lines(), "state busy real --session-id s-child"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "busy cc-leaked"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "poll cc-leaked"));
  EXPECT_NE(trace_line(env).find("identity[core-fallback]"), std::string::npos);
}

TEST(UserPromptSubmit, AWakeStubInjectsTheParkedDirectiveAndClearsIt) {
  // Parked blocks come first, then the wake directive in a kivc_wake block, then the notice. The
  // last state write clears the wake park with an empty string.
  auto env = verified().with_state(WAKE_PARK, "resume the gate").with_park({FRAME_A});
  on_user_prompt_submit(env, prompt_payload("<wake/>"));
  EXPECT_EQ(env.out(), BLOCK_A + "\n<kivc_wake>\nresume the gate\n</kivc_wake>\n" + REACH);
  EXPECT_EQ(env.state_writes.back(), std::make_pair(std::string(WAKE_PARK), std::string()));

  // A whitespace-only directive is replaced with the default "Proceed with next steps", and the
  // park is still cleared.
  auto blank = verified().with_state(WAKE_PARK, "  \n");
  on_user_prompt_submit(blank, prompt_payload(" <wake/> "));
  EXPECT_TRUE(blank.out().starts_with("<kivc_wake>\nProceed with next steps\n</kivc_wake>\n")) << blank.out();
  EXPECT_EQ(blank.state[WAKE_PARK], "");
}

TEST(UserPromptSubmit, AQuotedWakeStubNeitherReadsNorClearsTheWakePark) {
  // Because the wake stub sits inside other prompt text, the turn is not a wake turn. The output
  // is only the notice, and the wake park is never written.
  auto env = verified().with_state(WAKE_PARK, "armed");
  on_user_prompt_submit(env, prompt_payload("what does <wake/> do?"));
  EXPECT_EQ(env.out(), REACH);
  EXPECT_FALSE(wrote(env, WAKE_PARK));
}

TEST(UserPromptSubmit, AWakeThatDidNotReachClaudeCodeStaysArmed) {
  // When the answer cannot be written, nothing is committed: the park keeps its frame and is
  // released for cc-1, the wake park is left armed, and the log says why.
  auto env = verified().with_state(WAKE_PARK, "armed").with_failing_output().with_park({FRAME_A});
  on_user_prompt_submit(env, prompt_payload("<wake/>"));
  EXPECT_FALSE(wrote(env, WAKE_PARK));
  EXPECT_TRUE(env.committed.empty());
  EXPECT_EQ(env.park.size(), 1u);
  EXPECT_EQ(env.released, std::vector<std::string>{"cc-1"});
  EXPECT_TRUE(any_line_contains(env.logs, "msg park NOT committed for \"cc-1\" — the answer could not be written"));
}

TEST(UserPromptSubmit, OverCapSpillsAndCommitsButAFailedSpillKeepsThePark) {
  // The 20000-byte body is over the cap, so it is spilled to a file through writes. The output
  // carries a kivc_overflow reference in its place, and the park is committed because the bodies
  // are kept in the spill.
  const std::string big = "<EVENT type=\"msg\" from=\"a\">" + std::string(20000, 'x') + "</EVENT>";
  auto env = verified().with_park({big});
  on_user_prompt_submit(env, prompt_payload("<msg from=\"a\"/>"));
  ASSERT_EQ(env.writes.size(), 1u);
  EXPECT_NE(env.writes[0].second.find(std::string(20000, 'x')), std::string::npos);
  EXPECT_NE(env.out().find("<kivc_overflow"), std::string::npos);
  EXPECT_EQ(env.committed, std::vector<std::string>{"cc-1"});

  // If the spill write fails, the commit is skipped so the staged bodies are delivered again on
  // the next drain. Two log lines record the failed write and the skipped commit.
  auto failing = verified().with_park({big}).with_failing_writes();
  on_user_prompt_submit(failing, prompt_payload("<msg from=\"a\"/>"));
  EXPECT_TRUE(failing.committed.empty());
  EXPECT_EQ(failing.park.size(), 1u);
  EXPECT_TRUE(any_line_contains(failing.logs, "SPILL WRITE FAILED"));
  EXPECT_TRUE(
      any_line_contains(failing.logs,
                        "claude-kiv hook: msg park NOT committed for \"cc-1\" — the over-cap delivery could not "
                        "be spilled, so staged bodies redeliver on the next drain"));
}

TEST(UserPromptSubmit, TheCommitKeepsWhatArrivedAfterTheDrain) {
  // The commit removes only what the drain took. FRAME_B arrives afterwards, so it is neither
  // printed nor lost.
  auto env = verified().with_park({FRAME_A}).with_park_arrival(FRAME_B);
  on_user_prompt_submit(env, prompt_payload("<msg from=\"a\"/>"));
  EXPECT_EQ(env.out().find("second"), std::string::npos);
  EXPECT_EQ(env.park, std::vector<std::string>{FRAME_B});
}

TEST(UserPromptSubmit, UpdateNudgeFromAPolledOrParkedNotify) {
  const std::string notify = R"(<EVENT type="notify" from="kiv-update">kiv-core update v0.29.1 available</EVENT>)";
  // The notify is delivered as a normal message block. Because its version 0.29.1 is newer than
  // the 0.29.0 that "--version" reports, a kiv_update_available nudge follows. The order is
  // message block, then nudge, then reachability notice.
  auto behind = TestHost(keyed_core({{"whoami --json", R"({"id":"ep"})"},
                                     {"api --adapter claude-kiv poll ep --session-id s1 --include-deferred", notify},
                                     {"--version", "kiv 0.29.0"}}));
  on_user_prompt_submit(behind, prompt_payload("hi"));
  const std::string out = behind.out();
  EXPECT_NE(out.find("<kiv_update_available current=\"0.29.0\" available=\"0.29.1\">"), std::string::npos) << out;
  EXPECT_LT(out.find("kivc_messages from=\"kiv-update\""), out.find("<kiv_update_available"));
  EXPECT_LT(out.find("<kiv_update_available"), out.find("<kiv_reachability_notice>"));

  // With equal versions, 0.29.1 against 0.29.1, no nudge is added.
  auto current = TestHost(keyed_core({{"whoami --json", R"({"id":"ep"})"},
                                      {"api --adapter claude-kiv poll ep --session-id s1 --include-deferred", notify},
                                      {"--version", "kiv 0.29.1"}}));
  on_user_prompt_submit(current, prompt_payload("hi"));
  EXPECT_EQ(current.out().find("<kiv_update_available"), std::string::npos);

  // A parked notify with extra attributes triggers the nudge too: 0.34.0 against 0.33.0.
  auto parked =
      verified(keyed_core({{"--version", "kiv 0.33.0"}}))
          .with_park(
              {R"(<EVENT type="notify" from="kiv-update" notif_id="cafe:7" subnet="home">kiv-core update v0.34.0 available</EVENT>)"});
  on_user_prompt_submit(parked, prompt_payload("hi"));
  EXPECT_NE(parked.out().find("<kiv_update_available"), std::string::npos);
  EXPECT_NE(parked.out().find("<kivc_messages from=\"kiv-update\">"), std::string::npos);

  // With no update notify in the turn, "--version" is never run.
  auto quiet = verified();
  on_user_prompt_submit(quiet, prompt_payload("hi"));
  EXPECT_FALSE(any_line_contains(quiet.call_lines(), "--version"));
}

TEST(UserPromptSubmit, LiveTurnsListTheRosterOnceBeforeTheDrain) {
  const std::string roster = "SELF cc-1\nShared subnets: home\npeer-1 idle\n";
  // A /kivc:live prompt lists the roster exactly once and before the drain. The endpoint is
  // already verified, so whoami is skipped. The output carries the live skill and wraps the roster
  // verbatim in kivc_live_bringup.
  auto env = verified(keyed_core({{"endpoint list --show-all", roster}}));
  on_user_prompt_submit(env, prompt_payload("/kivc:live peer-1"));
  const auto lines = env.call_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "endpoint list --show-all"), 1);
  EXPECT_FALSE(any_line_contains(lines, "whoami"));
  EXPECT_LT(*env.event_index("kiv endpoint list"), *env.event_index("drain:cc-1"));
  const std::string out = env.out();
  EXPECT_NE(out.find("<kivc_skill name=\"live\">"), std::string::npos);
  EXPECT_NE(out.find("<kivc_live_bringup>\n" + roster + "\n</kivc_live_bringup>"), std::string::npos) << out;

  // An ordinary prompt never lists the roster.
  auto plain = TestHost(keyed_core({{"endpoint list --show-all", roster}})).with_env("RUK_SESSION_ID", "s1");
  on_user_prompt_submit(plain, prompt_payload("hello"));
  EXPECT_FALSE(any_line_contains(plain.call_lines(), "endpoint list"));
  EXPECT_EQ(plain.out().find("<kivc_live_bringup>"), std::string::npos);
}

TEST(UserPromptSubmit, ASkillWithoutAPerchIsInjectedAndNothingIsPolled) {
  // whoami gives a null self, so there is no perch. The ready skill text is still fetched through
  // adapter get-string and leads the output, but nothing is polled.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"self":null})"},
                                  {"adapter get-string claude-kiv skills.ready", "# /kivc:ready\nline two"}}))
                 .with_env("RUK_SESSION_ID", "s1");
  on_user_prompt_submit(env, prompt_payload("/kivc:ready go"));
  EXPECT_TRUE(env.out().starts_with("<kivc_skill name=\"ready\">\n# /kivc:ready")) << env.out();
  EXPECT_FALSE(any_line_contains(env.call_lines(), "poll"));
}

TEST(UserPromptSubmit, BadInputIsNeverACrashNorALostBody) {
  const std::string cut = R"(<EVENT type="msg" from="a">cut short)";
  // The park holds an empty entry, a non-frame, an unclosed envelope and FRAME_B, and the poll
  // reply is also unclosed.
  auto env = verified(polling(R"(<EVENT type="msg" from="p">never closed)"))
                 .with_park({"", "not a frame at all", cut, FRAME_B});
  // The prompt is 10u << 20 = 10485760 bytes of 'p' followed by two invalid UTF-8 bytes.
  on_user_prompt_submit(env, prompt_payload(std::string(10u << 20, 'p') + "\xff\xfe"));
  // A delivery this large may be spilled, so the text is read from the spill file when one was
  // written and from stdout otherwise. Every body's text must survive, FRAME_B must render whole,
  // and the park is still committed.
  const std::string all = env.writes.empty() ? env.out() : env.writes[0].second;
  EXPECT_NE(all.find("not a frame at all"), std::string::npos);
  EXPECT_NE(all.find("cut short"), std::string::npos);
  EXPECT_NE(all.find(BLOCK_B), std::string::npos) << "a cut envelope never swallows the next one";
  EXPECT_NE(all.find("never closed"), std::string::npos);
  EXPECT_EQ(env.committed, std::vector<std::string>{"cc-1"});
}

}  // namespace
}  // namespace ckiv::hook
