/*
 * Exercises the session-boundary path of the hook: compact_trigger reads the compact_boundary
 * records of a transcript, and on_session_start, given a clear or compact start payload, rotates
 * the endpoint to the new session id and then runs the follow-up calls. Each test builds a
 * TestHost with canned core answers, state entries, files, environment and park, runs the handler
 * once, and then inspects the recorded call lines, stdin bodies, log lines, output and the CARRIER
 * state entry. When a prior session id is stored, the rotation presents it as proof. Clear is
 * followed by idle, rename and wake_fire, while compact is followed by idle and a park redrive
 * chosen by the trigger. Several checks rest on call order, read through index_of.
 */
#include "hook/boundary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/send.h"
#include "hook/events/handlers.h"
#include "hook/events/session_start_fixtures.h"

namespace ckiv::hook {
namespace {

using testing::any_line_contains;
using testing::CARRIER;
using testing::carrier_writes;
using testing::keyed_core;
using testing::perched;
using testing::start_payload;
using testing::TestHost;

// The compact tests both seed a file at this path and pass it as transcript_path in the start
// payload, so compact_trigger finds the seeded boundary record. Tests that leave transcript_path
// out reach the undetermined-trigger branch instead.
constexpr const char* TRANSCRIPT = "/t/s.jsonl";

// Gives the position of the first exact match, or -1 when there is none, so one helper lets a test
// assert both presence (>= 0) and order (one index above another).
std::ptrdiff_t index_of(const std::vector<std::string>& lines, std::string_view line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Counts exact matches, for the cases where a call must appear once; a contains-check would also
// pass for a duplicate.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each file probes one rule. "/two" shows the later boundary wins, and "/prose" shows the word
// inside a string value is no record. "/crlf" shows a trailing carriage return is tolerated, and
// "/torn" shows an unparsable last line is passed over for the earlier record. "/bare" shows the
// last boundary decides even without a trigger, although an earlier one had one. "/number" and
// "/array" show that a non-string trigger and a non-object line both yield nullopt.
TEST(CompactTrigger, ReadsOnlyTheLastRealBoundaryRecord) {
  auto env =
      TestHost(testing::silent_core())
          .with_file("/two", testing::compact_boundary_line("auto") + testing::compact_boundary_line("manual"))
          .with_file("/prose", R"({"type":"user","attachment":{"content":"quotes compact_boundary in prose"}})")
          .with_file("/crlf", "{\"subtype\":\"compact_boundary\",\"compactMetadata\":{\"trigger\":\"manual\"}}\r\n")
          .with_file("/torn", testing::compact_boundary_line("auto") + "{\"subtype\":\"compact_boundary\",\"comp")
          .with_file("/bare", testing::compact_boundary_line("auto") +
                                  "{\"type\":\"system\",\"subtype\":\"compact_boundary\"}\n" +
                                  testing::assistant_line("after"))
          .with_file("/number", R"({"subtype":"compact_boundary","compactMetadata":{"trigger":7}})")
          .with_file("/array", R"(["compact_boundary"])");
  EXPECT_EQ(compact_trigger(env, "/two"), "manual");
  // An empty path and a path with no seeded file both give nullopt rather than an error.
  EXPECT_EQ(compact_trigger(env, ""), std::nullopt);
  EXPECT_EQ(compact_trigger(env, "/absent.jsonl"), std::nullopt);
  EXPECT_EQ(compact_trigger(env, "/prose"), std::nullopt);
  EXPECT_EQ(compact_trigger(env, "/crlf"), "manual");
  EXPECT_EQ(compact_trigger(env, "/torn"), "auto") << "a torn last line is passed over";
  EXPECT_EQ(compact_trigger(env, "/bare"), std::nullopt) << "the last boundary decides alone, even without a trigger";
  EXPECT_EQ(compact_trigger(env, "/number"), std::nullopt);
  EXPECT_EQ(compact_trigger(env, "/array"), std::nullopt);
}

// Serves a transcript from the directory named by the CLAUDE_KIV_SAMPLES_DIR macro through the
// test host, so the parser meets a full multi-record transcript rather than hand-built lines.
TEST(CompactTrigger, ReadsARealManualCompactTranscript) {
  std::FILE* file = std::fopen(CLAUDE_KIV_SAMPLES_DIR "/transcripts/print-resume-continue-compact.jsonl", "rb");
  ASSERT_NE(file, nullptr);
  std::string text;
  char buf[4096];
  // Reads in 4096-byte chunks; a zero return from fread ends the loop, whether at end of file or
  // on a read error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  auto env = TestHost(testing::silent_core()).with_file("/real.jsonl", text);
  EXPECT_EQ(compact_trigger(env, "/real.jsonl"), "manual");
}

// With CARRIER holding s-old, the first recorded call is the rotation with --session-id s-old as
// proof. The id cc-1 is used without any whoami call being recorded, no log is written, and
// CARRIER then holds s-new.
TEST(BoundaryRotation, PrefersTheAmbientIdAndPresentsThePriorProof) {
  auto env = perched().with_state(CARRIER, "s-old").with_env("KIV_SESSION_NAME", "ball");
  on_session_start(env, start_payload("clear", "s-new"));
  const auto lines = env.call_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "api --adapter claude-kiv boundary clear cc-1 --to-session-id s-new --session-id s-old");
  EXPECT_FALSE(any_line_contains(lines, "whoami"));
  // The streamed env.logs[0] is evaluated only when the expectation fails, which happens only when
  // logs is non-empty, so it never indexes an empty vector.
  EXPECT_TRUE(env.logs.empty()) << env.logs[0];
  EXPECT_EQ(env.state[CARRIER], "s-new");
}

// A whoami answer with a null self leaves no endpoint id. The result is no boundary or idle call,
// no CARRIER write, exactly one log line spelling out that the perch strands, and nothing on
// stdout.
TEST(BoundaryRotation, NoResolvableIdIsLoudAndSendsNothing) {
  auto env = TestHost(keyed_core({{"whoami --json", R"({"self":null,"subnets":[]})"}}));
  on_session_start(env, start_payload("clear", "s-new"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "boundary"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "state idle"));
  EXPECT_TRUE(carrier_writes(env).empty());
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0],
            "claude-kiv hook: boundary(clear) SKIPPED — no endpoint id resolvable; the perch stays pinned to the "
            "departed session id and will strand (AUTH_REFUSED on every id-scoped call)");
  EXPECT_EQ(env.out(), "");
}

// A refused rotation logs the core's refusal text in quotes and leaves CARRIER at s-old, because
// the rotation did not land. Idle under the new id s-new and the wake_fire are still sent.
TEST(BoundaryRotation, RefusalIsLoudKeepsTheCarrierAndStillRunsTheFollowUps) {
  auto env = perched()
                 .with_state(CARRIER, "s-old")
                 .with_refusal_of("api --adapter claude-kiv boundary",
                                  "AUTH_REFUSED:cc-1 (need --token or matching --session-id)");
  on_session_start(env, start_payload("clear", "s-new"));
  EXPECT_TRUE(
      std::find(env.logs.begin(), env.logs.end(),
                "claude-kiv hook: boundary(clear) rotation FAILED for \"cc-1\": \"AUTH_REFUSED:cc-1 (need --token or "
                "matching --session-id)\"") != env.logs.end());
  EXPECT_TRUE(carrier_writes(env).empty());
  EXPECT_EQ(env.state[CARRIER], "s-old");
  EXPECT_GE(index_of(env.call_lines(), "api --adapter claude-kiv state idle cc-1 --session-id s-new"), 0);
  EXPECT_TRUE(any_line_contains(env.call_lines(), "wake_fire"));
}

// With no stored prior id, the rotation goes out without --session-id and a warning names the
// refusal to expect. CARRIER still moves to s-new.
TEST(BoundaryRotation, WithoutPriorProofItAttemptsAndWarns) {
  auto env = perched();
  on_session_start(env, start_payload("compact", "s-new"));
  EXPECT_EQ(env.call_lines()[0], "api --adapter claude-kiv boundary compact cc-1 --to-session-id s-new");
  EXPECT_EQ(
      env.logs[0],
      "claude-kiv hook: boundary(compact) for \"cc-1\" has no prior-session proof (state file absent) — attempting "
      "unproven rotation; expect AUTH_REFUSED on kiv-core >=0.19");
  EXPECT_EQ(env.state[CARRIER], "s-new");
}

// Equal prior and new ids are not treated as a no-op; the proof flag is appended all the same.
TEST(BoundaryRotation, ProofIsPresentedEvenWhenThePriorEqualsTheCurrentSession) {
  auto env = perched().with_state(CARRIER, "s-same");
  on_session_start(env, start_payload("compact", "s-same"));
  EXPECT_EQ(env.call_lines()[0],
            "api --adapter claude-kiv boundary compact cc-1 --to-session-id s-same --session-id s-same");
}

TEST(BoundaryRotation, HarnessHostedRotatesWithTheCoresIdButSendsNoFollowUps) {
  auto env = TestHost(keyed_core({{"whoami --json", R"({"id":"cc-9","state":"live_agent"})"}}))
                 .with_state("state/session/cc-9.sid", "s-old")
                 .with_park({"<EVENT/>"});
  for (const char* source : {"clear", "compact"}) {
    on_session_start(env, start_payload(source, "s-new"));
    EXPECT_GE(index_of(env.call_lines(), std::string("api --adapter claude-kiv boundary ") + source +
                                             " cc-9 --to-session-id s-new --session-id s-old"),
              0);
    // Reset so that the second source again finds s-old and presents the same proof.
    env.state["state/session/cc-9.sid"] = "s-old";
  }
  EXPECT_FALSE(any_line_contains(env.call_lines(), "state idle"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "send --from"));
}

// The name holds inner quotes, parentheses and a non-ASCII dash, so the check on the rename
// command also pins how core::rename_payload escapes them. Calls one to three, right after the
// rotation at index 0, must be idle, rename and wake_fire in exactly that order. The two
// self-sends carry fixed stdin bodies; idle carries none.
TEST(ClearFollowUps, IdleThenRenameThenWakeFireWithTheirBodies) {
  const std::string name = "Ball B (node-2, proj \"x\") — K";
  auto env = perched().with_state(CARRIER, "s-old").with_env("KIV_SESSION_NAME", name);
  on_session_start(env, start_payload("clear", "s-new"));
  const auto lines = env.call_lines();
  const std::string idle = "api --adapter claude-kiv state idle cc-1 --session-id s-new";
  const std::string rename = "send --from cc-1 cc-1 --json-payload " + core::rename_payload(name) + " --force-native";
  const std::string fire = R"(send --from cc-1 cc-1 --json-payload {"wake_fire":"v1"} --force-native)";
  EXPECT_NE(rename.find(R"({"rename":"v1","name":"Ball B (node-2, proj \"x\") — K"})"), std::string::npos);
  ASSERT_EQ(lines.size() >= 4, true);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{idle, rename, fire}));
  EXPECT_EQ(env.stdin_of(rename), "boundary rename");
  EXPECT_EQ(env.stdin_of(fire), "wake fire");
  EXPECT_EQ(env.stdin_of(idle), std::nullopt);
}

// A lost rename or fire leaves the session unnamed or the wake untyped: each is said.
TEST(ClearFollowUps, ASelfSendThatFailedSaysOneLineAndTheNextStillGoes) {
  // Only a prefix, so any_line_contains shows the rename was attempted in both rounds whatever its
  // payload.
  const std::string rename_prefix = "send --from cc-1 cc-1 --json-payload {\"rename\"";
  const std::string fire = R"(send --from cc-1 cc-1 --json-payload {"wake_fire":"v1"} --force-native)";
  // A run that ends Signaled with 9, which the expected log renders as killed by signal 9.
  const CoreRun killed{CoreEnd::Signaled, 9, "", ""};
  // Round one kills the rename and round two the wake_fire. In both rounds the wake_fire is still
  // sent with its body, and exactly one FAILED line names the lost self-send and its consequence.
  for (const bool rename_fails : {true, false}) {
    auto env = perched().with_state(CARRIER, "s-old").with_env("KIV_SESSION_NAME", "alpha");
    // with_run_of takes the host by rvalue, hence the move and the reassignment.
    env = std::move(env).with_run_of(
        rename_fails ? "send --from cc-1 cc-1 --json-payload {\"rename\":\"v1\",\"name\":\"alpha\"} --force-native"
                     : fire,
        killed);
    on_session_start(env, start_payload("clear", "s-new"));
    EXPECT_EQ(env.stdin_of(fire), "wake fire") << rename_fails;
    const std::string expected =
        rename_fails ? "claude-kiv hook: RENAME FAILED — the rename self-send of \"cc-1\" failed: kiv was killed by "
                       "signal 9; the post-clear session stays unnamed"
                     : "claude-kiv hook: WAKE_FIRE FAILED — the wake_fire self-send of \"cc-1\" failed: kiv was "
                       "killed by signal 9; neither the rename nor an armed wake is typed until the next /clear";
    EXPECT_EQ(std::count(env.logs.begin(), env.logs.end(), expected), 1) << ::testing::PrintToString(env.logs);
    EXPECT_TRUE(any_line_contains(env.call_lines(), rename_prefix)) << rename_fails;
  }
}

// An absent, an ASCII-blank and a Unicode-blank name all skip the rename with the same single
// RENAME_SKIP log line, while wake_fire is still sent exactly once.
TEST(ClearFollowUps, WithoutANameTheRenameIsSkippedLoudlyAndTheFireStillGoes) {
  // U+00A0 and U+3000 are whitespace too.
  for (const std::optional<std::string>& name : {std::optional<std::string>{}, std::optional<std::string>{" \t\n"},
                                                 std::optional<std::string>{"\xC2\xA0\xE3\x80\x80"}}) {
    auto env = perched().with_state(CARRIER, "s-old");
    if (name) env.env["KIV_SESSION_NAME"] = *name;
    on_session_start(env, start_payload("clear", "s-new"));
    EXPECT_FALSE(any_line_contains(env.call_lines(), "\"rename\""));
    EXPECT_EQ(count_of(env.call_lines(), R"(send --from cc-1 cc-1 --json-payload {"wake_fire":"v1"} --force-native)"),
              1u);
    EXPECT_EQ(env.logs,
              (std::vector<std::string>{
                  "claude-kiv hook: RENAME_SKIP:no-name — $KIV_SESSION_NAME absent/blank (pre-0.14.1 spawn?); "
                  "the post-clear session stays unnamed until this endpoint respawns"}));
  }
}

// A leading no-break space and a trailing space survive into the payload. A name with non-blank
// content is sent, and no log line is written.
TEST(ClearFollowUps, ANameIsSentAsReadUntrimmed) {
  const std::string name = "\xC2\xA0 ball ";
  auto env = perched().with_state(CARRIER, "s-old").with_env("KIV_SESSION_NAME", name);
  on_session_start(env, start_payload("clear", "s-new"));
  EXPECT_EQ(count_of(env.call_lines(),
                     "send --from cc-1 cc-1 --json-payload " + core::rename_payload(name) + " --force-native"),
            1u);
  EXPECT_TRUE(env.logs.empty());
}

// The compact, startup, resume and fork sources never rename or fire, even with a name set. The
// second half uses a host without the perched setup and checks that a startup sends nothing at
// all.
TEST(ClearFollowUps, OtherStartsNeverRenameOrFireAWake) {
  for (const char* source : {"compact", "startup", "resume", "fork"}) {
    auto env = perched().with_env("KIV_SESSION_NAME", "ball");
    on_session_start(env, start_payload(source, "s1"));
    EXPECT_FALSE(any_line_contains(env.call_lines(), "rename")) << source;
    EXPECT_FALSE(any_line_contains(env.call_lines(), "wake_fire")) << source;
  }
  auto seeded = TestHost(keyed_core()).with_env("KIV_SESSION_NAME", "ball");
  on_session_start(seeded, start_payload("startup", "s1"));
  EXPECT_FALSE(any_line_contains(seeded.call_lines(), "send "));
}

// An auto trigger read from the transcript sends neither idle nor any --force-native self-send
// despite a parked event, and logs one line saying why.
TEST(CompactFollowUps, AutoTriggerNeitherIdlesNorRedrives) {
  auto env = perched()
                 .with_state(CARRIER, "s-old")
                 .with_file(TRANSCRIPT, testing::compact_boundary_line("auto"))
                 .with_park({"<EVENT from=\"a\">hi</EVENT>"});
  on_session_start(env, start_payload("compact", "s-new", {{"transcript_path", TRANSCRIPT}}));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "state idle"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "--force-native"));
  EXPECT_EQ(env.logs, (std::vector<std::string>{
                          "claude-kiv hook: compact(\"cc-1\") trigger=auto — mid-turn boundary, no idle/redrive (the "
                          "running turn's next tool call drains the park)"}));
}

// A manual trigger sends idle and then one plain self-send whose stdin is COMPACT_REDRIVE_BODY.
// The park is only looked at: drained and committed stay empty and its one entry remains. The send
// runner's reply is quoted in the single log line.
TEST(CompactFollowUps, ManualTriggerIdlesAndRedrivesAParkedBodyWithoutTouchingThePark) {
  auto env = perched()
                 .with_state(CARRIER, "s-old")
                 .with_file(TRANSCRIPT, testing::compact_boundary_line("manual"))
                 .with_park({"<EVENT from=\"a\">hi</EVENT>"})
                 .with_send_runner([](const Args&) -> OptText { return std::string("SENT:cc-1"); });
  on_session_start(env, start_payload("compact", "s-same", {{"transcript_path", TRANSCRIPT}}));
  const auto lines = env.call_lines();
  const auto idle = index_of(lines, "api --adapter claude-kiv state idle cc-1 --session-id s-same");
  const auto redrive = index_of(lines, "send --from cc-1 cc-1 --force-native");
  EXPECT_GE(idle, 0);
  // The redrive must come after idle, so its index must be strictly greater.
  EXPECT_GT(redrive, idle);
  EXPECT_EQ(count_of(lines, "send --from cc-1 cc-1 --force-native"), 1u);
  EXPECT_EQ(env.stdin_of("send --from cc-1 cc-1 --force-native"), std::string(COMPACT_REDRIVE_BODY));
  EXPECT_TRUE(env.drained.empty());
  EXPECT_TRUE(env.committed.empty());
  EXPECT_EQ(env.park.size(), 1u);
  EXPECT_EQ(env.logs,
            (std::vector<std::string>{"claude-kiv hook: compact(\"cc-1\") park redrive self-send → \"SENT:cc-1\""}));
}

// The size check catches any edit to the text, and the newline check keeps it on one line.
TEST(CompactFollowUps, TheRedriveBodyIsOneFixedLine) {
  EXPECT_EQ(COMPACT_REDRIVE_BODY.size(), 185u);
  EXPECT_EQ(COMPACT_REDRIVE_BODY.find('\n'), std::string_view::npos);
  EXPECT_TRUE(COMPACT_REDRIVE_BODY.starts_with("compact-boundary redrive: "));
}

// Without transcript_path the trigger is undetermined; idle is still sent and the choice is
// logged. The empty park means no redrive is sent.
TEST(CompactFollowUps, UndeterminedTriggerHealsAndAnEmptyParkSkipsTheRedrive) {
  auto env = perched().with_state(CARRIER, "s-old");
  on_session_start(env, start_payload("compact", "s-new"));
  EXPECT_GE(index_of(env.call_lines(), "api --adapter claude-kiv state idle cc-1 --session-id s-new"), 0);
  EXPECT_FALSE(any_line_contains(env.call_lines(), "send --from"));
  EXPECT_EQ(env.logs, (std::vector<std::string>{"claude-kiv hook: compact(\"cc-1\") trigger UNDETERMINED — healing "
                                                "anyway (stuck-ACTIVE beats one queued stub turn)"}));
}

// A runner answering nullopt is logged as an empty quoted reply. logs[0] is the UNDETERMINED line
// because no transcript_path is given, hence two lines in all.
TEST(CompactFollowUps, AnUnansweredRedriveIsLoggedWithAnEmptyReply) {
  auto env = perched().with_state(CARRIER, "s-old").with_park({"x"}).with_send_runner([](const Args&) -> OptText {
    return std::nullopt;
  });
  on_session_start(env, start_payload("compact", "s-new"));
  ASSERT_EQ(env.logs.size(), 2u);
  EXPECT_EQ(env.logs[1], "claude-kiv hook: compact(\"cc-1\") park redrive self-send → \"\"");
}

// Only the exact string auto suppresses the heal. "Auto" and "AUTO " (with its trailing space)
// heal like manual, and since the trigger was read, nothing is logged.
TEST(CompactFollowUps, AnyTriggerButExactlyAutoHealsWithoutUndetermined) {
  for (const char* trigger : {"manual", "Auto", "AUTO "}) {
    auto env = perched().with_state(CARRIER, "s-old").with_file(TRANSCRIPT, testing::compact_boundary_line(trigger));
    on_session_start(env, start_payload("compact", "s-new", {{"transcript_path", TRANSCRIPT}}));
    EXPECT_GE(index_of(env.call_lines(), "api --adapter claude-kiv state idle cc-1 --session-id s-new"), 0) << trigger;
    EXPECT_TRUE(env.logs.empty()) << trigger;
  }
}

// A whoami reporting a null id stops both idle and the redrive, even with an entry parked.
TEST(CompactFollowUps, NoAmbientIdMeansNoIdleAndNoSend) {
  auto env = TestHost(keyed_core({{"whoami --json", R"({"id":null})"}})).with_park({"x"});
  on_session_start(env, start_payload("compact", "s-new", {{"transcript_path", TRANSCRIPT}}));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "state idle"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "send "));
}

}  // namespace
}  // namespace ckiv::hook
