/*
 * Drives the SessionStart handler over the in-memory host and checks what each start asks of the
 * core, exports, persists and prints. The register verb chosen from source and known session
 * decides between seed, bind and boundary. A bind or boundary reads the session-id carrier as
 * proof and writes the new id only after success, then builds the perch brief from adapter
 * strings. Gates stop nested-tree and inherited-anchor starts early. Further cases cover
 * subagents, the output cap's spill file, the transcript trail and stays notes, and shell quoting
 * of exports.
 */
#include "hook/events/session_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/session_start_fixtures.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/trail.h"
#include "support/envelope.h"

namespace ckiv::hook {
namespace {

using testing::any_line_contains;
using testing::CARRIER;
using testing::carrier_writes;
using testing::keyed_core;
using testing::perched;
using testing::start_payload;
using testing::TestHost;

// The bind of cc-1 to s1 with no prior proof: no --session-id follows because the carrier is
// empty.
constexpr const char* BIND_S1 = "api --adapter claude-kiv bind cc-1 --set-session-id s1";
// Refusal text shared by bind and boundary refusals; the failure log must quote it verbatim.
constexpr const char* AUTH_REFUSED = "AUTH_REFUSED:cc-1 (need --token or matching --session-id)";

// The one SessionStart envelope of the answer, its context read back.
std::string emitted_context(const TestHost& env) {
  // Fails when anything other than exactly one output was emitted, then reads back the
  // SessionStart envelope's context.
  EXPECT_EQ(env.outputs.size(), 1u);
  return testing::envelope_context(env.out(), "SessionStart");
}

TEST(RegisterVerb, BoundaryForClearAndCompactElseBindWhenKnownElseSeed) {
  // Each case is source, whether the session is known, and the expected verb. Clear and compact
  // give boundary whether known or not; otherwise a known session binds and an unknown one seeds.
  // Matching is exact and case-sensitive, so a known "Clear" binds and an unknown " compact"
  // seeds.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"startup", false, "seed"},     {"", false, "seed"},         {"clear", false, "boundary"},
      {"compact", false, "boundary"}, {"clear", true, "boundary"}, {"startup", true, "bind"},
      {"resume", true, "bind"},       {"Clear", true, "bind"},     {" compact", false, "seed"},
  };
  for (const auto& [source, known, verb] : cases)
    EXPECT_EQ(verb_name(register_verb(source, known)), verb) << source << known;
}

TEST(SessionStartSeed, SeedsOnTheDispatchPidAndExportsWithoutABriefWhenAlone) {
  // No KIV_ENDPOINT_ID is set, so the start seeds. "no subnets" means no peers, so no brief is
  // printed.
  auto env = TestHost(keyed_core({{"subnet status", "no subnets\n"}}));
  on_session_start(env, start_payload("startup", "s9"));
  // The core is asked which endpoint it seeded, so the scan knows where that endpoint came.
  EXPECT_EQ(env.call_lines(),
            (std::vector<std::string>{"api seed --pid 4242 --session-id s9", "whoami --json", "subnet status"}));
  // The three exports are the session id, the adapter name, and the host pid, equal to the pid the
  // seed used.
  EXPECT_EQ(env.env_lines, (std::vector<std::string>{"export RUK_SESSION_ID=s9", "export KIV_ADAPTER=claude-kiv",
                                                     "export KIV_HOST_PID=4242"}));
  EXPECT_EQ(env.out(), "");
  EXPECT_TRUE(carrier_writes(env).empty()) << "a seed learns no id, so it writes no carrier";
  EXPECT_TRUE(env.logs.empty());
}

TEST(SessionStartSeed, TheClaudeAncestorHealsAnImplausibleDispatchPid) {
  // A dispatch pid of "1" is not a plausible anchor. The claude ancestor 21772 replaces it both in
  // the seed and in KIV_HOST_PID.
  auto env = TestHost(keyed_core()).with_dispatch_host_pid("1").with_claude_ancestor_pid("21772");
  on_session_start(env, start_payload("startup", "s9"));
  EXPECT_EQ(env.call_lines()[0], "api seed --pid 21772 --session-id s9");
  EXPECT_EQ(env.env_lines.back(), "export KIV_HOST_PID=21772");
}

TEST(SessionStartSeed, WithPeersTheReachBriefIsPrinted) {
  auto env = TestHost(keyed_core({{"subnet status", "SUBNET NODES ENDPOINTS\nKIV_DEV 3 4\n"}}));
  on_session_start(env, start_payload("startup", "s9"));
  // A subnet status that lists nodes counts as peers. The reach brief wraps the no-perch messaging
  // and endpoint-list strings, each shown by keyed_core as its bracketed key and separated by a
  // blank line.
  EXPECT_EQ(emitted_context(env), "<kivc-reach>\n[briefs.messaging-no-perch]\n\n[briefs.endpoint-list]\n</kivc-reach>");
}

TEST(SessionStartSeed, NoPlausibleAnchorSeedsEmptyAndLeavesOutTheHostPidLoudly) {
  // These are dispatch pids with no claude ancestor: "1", absent, and one holding a quote,
  // backslash and newline. The log prints each JSON-escaped, with absent shown as "".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"1", "\"1\""},
      {std::nullopt, "\"\""},
      {"0\"\\\n", R"("0\"\\\n")"},
  };
  for (const auto& [dispatch, printed] : cases) {
    auto env = TestHost(keyed_core());
    env.dispatch_pid = dispatch;
    on_session_start(env, start_payload("startup", "s9"));
    // The seed still runs with an empty --pid value, hence the two spaces, and no KIV_HOST_PID
    // export is written.
    EXPECT_EQ(env.call_lines()[0], "api seed --pid  --session-id s9");
    EXPECT_FALSE(any_line_contains(env.env_lines, "KIV_HOST_PID="));
    EXPECT_EQ(env.logs, (std::vector<std::string>{
                            "claude-kiv hook: KIV_HOST_PID not exported — no claude ancestor in the process tree and "
                            "dispatch host pid " +
                            printed +
                            " is not a plausible anchor (msys pseudo-init?); /kivc:live will fall back to a "
                            "process-tree walk"}));
  }
}

TEST(SessionStartBind, BindsIdlesPersistsAndBriefsInOrder) {
  auto env = perched(keyed_core({{"api --adapter claude-kiv psyche-download cc-1 --session-id s1", "<live/>"}}));
  on_session_start(env, start_payload("startup", "s1"));
  // Calls run bind, idle, five brief strings, then psyche-download. The emitted context reorders
  // the strings: identity comes first, and the psyche text follows the closing tag.
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{
                                  BIND_S1,
                                  "api --adapter claude-kiv state idle cc-1 --session-id s1",
                                  "adapter get-string claude-kiv briefs.messaging-perch",
                                  "adapter get-string claude-kiv briefs.live-ops",
                                  "adapter get-string claude-kiv briefs.work-discipline",
                                  "adapter get-string claude-kiv briefs.identity",
                                  "adapter get-string claude-kiv briefs.endpoint-list",
                                  "api --adapter claude-kiv psyche-download cc-1 --session-id s1",
                              }));
  // Only after the bind succeeds does the carrier get s1, once.
  EXPECT_EQ(carrier_writes(env), (std::vector<std::pair<std::string, std::string>>{{CARRIER, "s1"}}));
  EXPECT_EQ(env.env_lines.size(), 3u);
  EXPECT_EQ(emitted_context(env),
            "<kivc-active-perch id=\"cc-1\">\n[briefs.identity]\n\n[briefs.messaging-perch]\n\n"
            "[briefs.live-ops]\n\n[briefs.work-discipline]\n\n[briefs.endpoint-list]\n"
            "</kivc-active-perch>\n<live/>");
  EXPECT_TRUE(env.logs.empty());
}

TEST(SessionStartBind, PriorProofOnlyForAChangedSession) {
  // Each case gives the carrier before, the source, the new sid and the expected bind line. The
  // old id rides along as --session-id proof only when the carrier holds a different id. An empty
  // or equal carrier binds without it, and each ends with the carrier holding the new sid.
  const std::tuple<std::optional<std::string>, const char*, const char*, std::string> cases[] = {
      {std::nullopt, "startup", "s1", BIND_S1},
      {"s-old", "resume", "s-new", "api --adapter claude-kiv bind cc-1 --set-session-id s-new --session-id s-old"},
      {"s-same", "resume", "s-same", "api --adapter claude-kiv bind cc-1 --set-session-id s-same"},
      {"s-old", "fork", "s-new", "api --adapter claude-kiv bind cc-1 --set-session-id s-new --session-id s-old"},
  };
  for (const auto& [carrier, source, sid, bind_line] : cases) {
    auto env = perched();
    if (carrier) env.state[CARRIER] = *carrier;
    on_session_start(env, start_payload(source, sid));
    EXPECT_EQ(env.call_lines()[0], bind_line);
    EXPECT_TRUE(env.logs.empty()) << source;
    EXPECT_EQ(env.state[CARRIER], sid);
  }
}

TEST(SessionStartBind, ARefusedBindIsLoudKeepsTheCarrierButStillIdlesAndBriefs) {
  // A refused bind logs the re-pin failure with the refusal quoted and writes no carrier, so s-old
  // stays. The idle under the new id and the perch brief still follow.
  auto env = perched().with_state(CARRIER, "s-old").with_refusal_of("api --adapter claude-kiv bind", AUTH_REFUSED);
  on_session_start(env, start_payload("resume", "s-new"));
  EXPECT_EQ(env.logs, (std::vector<std::string>{"claude-kiv hook: bind(resume) re-pin FAILED for \"cc-1\": \"" +
                                                std::string(AUTH_REFUSED) + "\""}));
  EXPECT_TRUE(carrier_writes(env).empty());
  EXPECT_EQ(env.call_lines()[1], "api --adapter claude-kiv state idle cc-1 --session-id s-new");
  EXPECT_TRUE(emitted_context(env).starts_with("<kivc-active-perch id=\"cc-1\">"));
}

TEST(SessionStartBind, InsideALimitWindowTheBringUpIdleIsSkipped) {
  // A transcript ending in the session-limit banner skips the bringup idle and logs why, while the
  // carrier is still written.
  auto env = perched().with_file("/t/limit.jsonl", testing::session_limit_transcript());
  on_session_start(env, start_payload("startup", "s1", {{"transcript_path", "/t/limit.jsonl"}}));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "state idle"));
  EXPECT_EQ(env.logs,
            (std::vector<std::string>{"claude-kiv hook: bind(startup) \"cc-1\" inside its session-limit window "
                                      "— bringup idle SKIPPED; the watcher holds busy until reset+60s"}));
  EXPECT_EQ(env.state[CARRIER], "s1");

  // Once an assistant line follows the banner, the window is over and idle runs again as the
  // second call.
  auto recovered = perched().with_file(
      "/t/back.jsonl", testing::session_limit_transcript() + "\n" + testing::assistant_line("back — resuming"));
  on_session_start(recovered, start_payload("startup", "s1", {{"transcript_path", "/t/back.jsonl"}}));
  EXPECT_EQ(recovered.call_lines()[1], "api --adapter claude-kiv state idle cc-1 --session-id s1");
}

TEST(SessionStartGate, ANestedTreeStopsEverythingWithOneInertLine) {
  for (const char* source : {"startup", "clear", "compact", "resume"}) {
    // For every source, a cwd inside rukery/<id>/nested/ makes the start inert. There are no
    // calls, exports, carrier writes or output, only one log line naming the endpoint read from
    // the path.
    auto env =
        TestHost(keyed_core()).with_env("KIV_ENDPOINT_ID", "E").with_state("state/session/E.sid", "his-real-sid");
    auto payload = start_payload(source, "s-inner");
    payload["cwd"] = "/c/kiv-core/rukery/E/nested/E-psyche/sub/";
    on_session_start(env, payload);
    EXPECT_TRUE(env.calls.empty()) << source;
    EXPECT_TRUE(env.env_lines.empty());
    EXPECT_TRUE(carrier_writes(env).empty());
    EXPECT_EQ(env.state["state/session/E.sid"], "his-real-sid");
    EXPECT_EQ(env.out(), "");
    EXPECT_EQ(env.logs,
              (std::vector<std::string>{
                  "claude-kiv hook: SessionStart(" + std::string(source) +
                  ") INERT — cwd sits inside \"E\"'s rukery/<id>/nested/ tree, so this is an inner session of "
                  "that endpoint; no seed, no bind, no boundary, no brief"}));
  }
  // Whichever endpoint owns the tree, and with no ambient id at all.
  auto other = TestHost(keyed_core());
  auto payload = start_payload("startup", "s-inner");
  // A backslash path with no ambient id is still caught, and the endpoint named is B, taken from
  // the path.
  payload["cwd"] = "C:\\Users\\u\\AppData\\Local\\kiv-core\\rukery\\B\\nested\\x";
  on_session_start(other, payload);
  EXPECT_TRUE(other.calls.empty());
  ASSERT_EQ(other.logs.size(), 1u);
  EXPECT_NE(other.logs[0].find("INERT — cwd sits inside \"B\"'s"), std::string::npos);
}

TEST(SessionStartGate, AnInheritedHostAnchorNeverRePinsTheAncestor) {
  // KIV_HOST_PID is already 111 while the claude ancestor is 222. The start seeds on 222 and never
  // names cc-1, so the ancestor's carrier keeps s-anc.
  auto env = perched().with_env("KIV_HOST_PID", "111").with_claude_ancestor_pid("222").with_state(CARRIER, "s-anc");
  on_session_start(env, start_payload("resume", "s-child"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "bind cc-1"));
  EXPECT_FALSE(any_line_contains(env.call_lines(), "cc-1"));
  EXPECT_EQ(env.call_lines()[0], "api seed --pid 222 --session-id s-child");
  EXPECT_EQ(env.state[CARRIER], "s-anc");
}

TEST(SessionStartSubagent, RegisteredAndExportedButNoBrief) {
  // The runner answers "x" to everything. A subagent start binds and exports but fetches no brief
  // strings and emits nothing.
  auto env = perched([](const Args&) -> OptText { return std::string("x"); });
  on_session_start(env, start_payload("resume", "s1", {{"agent_type", "Explore"}}));
  EXPECT_EQ(env.out(), "");
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_EQ(env.call_lines()[0], BIND_S1);
  EXPECT_EQ(env.env_lines.size(), 3u);
  EXPECT_FALSE(any_line_contains(env.call_lines(), "get-string"));
}

TEST(SessionStartCarrier, NeverAdvancesPastAFailedRegistration) {
  // Resume goes through bind, clear and compact through boundary. When either is refused, the
  // carrier is never written and keeps s-old.
  for (const char* source : {"resume", "clear", "compact"}) {
    auto env = perched()
                   .with_state(CARRIER, "s-old")
                   .with_refusal_of("api --adapter claude-kiv bind", AUTH_REFUSED)
                   .with_refusal_of("api --adapter claude-kiv boundary", AUTH_REFUSED);
    on_session_start(env, start_payload(source, "s-new"));
    EXPECT_TRUE(carrier_writes(env).empty()) << source;
    EXPECT_EQ(env.state[CARRIER], "s-old");
  }
}

TEST(SessionStartCarrier, BindThenClearPersistEachSessionAsTheNextProof) {
  auto env = perched();
  on_session_start(env, start_payload("startup", "s1"));
  on_session_start(env, start_payload("clear", "s2"));
  // The s1 that startup persisted is the proof for the clear. The boundary carries --to-session-id
  // s2 --session-id s1, and s2 is written next.
  EXPECT_EQ(carrier_writes(env), (std::vector<std::pair<std::string, std::string>>{{CARRIER, "s1"}, {CARRIER, "s2"}}));
  EXPECT_TRUE(any_line_contains(env.call_lines(),
                                "api --adapter claude-kiv boundary clear cc-1 --to-session-id s2 --session-id s1"));
}

TEST(SessionStartCarrier, AnUnwritableCarrierIsLoudAndTheStartGoesOn) {
  for (const char* source : {"startup", "clear"}) {
    // With every state write failing, the log warns that the next rotation lacks its proof. All
    // three exports and the brief still happen.
    auto env = perched().with_state(CARRIER, "s-old").with_failing_state_writes();
    on_session_start(env, start_payload(source, "s-new"));
    EXPECT_TRUE(any_line_contains(env.logs,
                                  "could not persist the session id for \"cc-1\" — the next "
                                  "/clear|compact rotation will lack its auth proof"))
        << source;
    EXPECT_EQ(env.env_lines.size(), 3u) << source;
    EXPECT_FALSE(env.out().empty()) << "the brief still follows: " << source;
  }
}

TEST(SessionStartBrief, KivHostedBindComposesWorkDisciplineAfterLiveOps) {
  auto env = perched();
  on_session_start(env, start_payload("resume", "s1"));
  const auto context = emitted_context(env);
  const auto ops = context.find("[briefs.live-ops]");
  const auto discipline = context.find("[briefs.work-discipline]");
  ASSERT_NE(ops, std::string::npos);
  ASSERT_NE(discipline, std::string::npos);
  // In a bind brief, live-ops comes before work-discipline.
  EXPECT_LT(ops, discipline);
}

TEST(SessionStartBrief, HarnessHostedBoundaryAsksTheCoreAfreshAndOmitsWorkDiscipline) {
  // There is no KIV_ENDPOINT_ID; whoami names cc-7 as live_agent and its carrier holds s-old.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"self":{"id":"cc-7","status":"live_agent"}})"}}))
                 .with_state("state/session/cc-7.sid", "s-old");
  on_session_start(env, start_payload("clear", "s-new"));
  const auto lines = env.call_lines();
  // The clear boundary asks whoami twice. Its brief carries live-ops, while work-discipline is
  // neither fetched nor printed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "whoami --json"), 2);
  const auto context = emitted_context(env);
  EXPECT_TRUE(context.starts_with("<kivc-active-perch id=\"cc-7\">")) << context;
  EXPECT_NE(context.find("[briefs.live-ops]"), std::string::npos);
  EXPECT_EQ(env.out().find("work-discipline"), std::string::npos);
  EXPECT_FALSE(any_line_contains(lines, "work-discipline"));
}

TEST(SessionStartBrief, AnUnsetWorkDisciplineAddsNothing) {
  // An empty work-discipline string adds no section, yet live-ops still appears.
  auto env = perched(keyed_core({{"adapter get-string claude-kiv briefs.work-discipline", ""}}));
  on_session_start(env, start_payload("resume", "s1"));
  EXPECT_NE(env.out().find("[briefs.live-ops]"), std::string::npos);
  EXPECT_EQ(env.out().find("work-discipline"), std::string::npos);
}

TEST(SessionStartBrief, ABoundaryWithNoIdPrintsNothing) {
  // A whoami answer without self gives the compact boundary no id, so nothing is emitted, though
  // the exports still run.
  auto env = TestHost(keyed_core({{"whoami --json", R"({"id":null})"}}));
  on_session_start(env, start_payload("compact", "s-new"));
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_EQ(env.env_lines.size(), 3u) << "the exports follow whatever the registration gave";
}

TEST(SessionStartOutput, AnOverCapBriefSpillsWholeAndStillParsesAsOneEnvelope) {
  std::string roster;
  // Eighty roster lines with quotes and tabs push the brief past the 1200-byte cap.
  for (int i = 0; i < 80; ++i) roster += "peer-" + std::to_string(i) + " live \"quoted\"\tand tabbed\n";
  auto env = perched(keyed_core({{"adapter get-string claude-kiv briefs.endpoint-list", roster}}));
  env.cap = 1200;
  on_session_start(env, start_payload("startup", "s1"));
  // The whole brief goes once to a drain file named for session s1. The context keeps its opening,
  // says CONTEXT TRUNCATED, names that file, and stays within the cap.
  ASSERT_EQ(env.writes.size(), 1u);
  EXPECT_TRUE(env.writes[0].first.starts_with("/home/x/.claude/kivc-drain-s1-")) << env.writes[0].first;
  EXPECT_NE(env.writes[0].second.find("peer-79 live"), std::string::npos) << "the spill holds the whole brief";
  const auto context = emitted_context(env);
  EXPECT_TRUE(context.starts_with("<kivc-active-perch id=\"cc-1\">\n[briefs.identity]\n")) << context;
  EXPECT_NE(context.find("CONTEXT TRUNCATED"), std::string::npos);
  EXPECT_NE(context.find(env.writes[0].first), std::string::npos);
  EXPECT_LE(context.size(), env.cap);
}

TEST(SessionStartTranscript, NotesWhereTheEndpointItServesWent) {
  const std::string path = "/t/s1.jsonl";
  const std::string trail_rel = core::digest_trail_rel("cc-1");
  const std::string stays_rel = core::transcript_stays_rel(path);
  // Each case gives the source, the transcript contents the hook finds (none means a new file),
  // and the expected start offset of the new stay.
  struct Case {
    const char* source;
    std::optional<std::string> transcript;  // as the hook finds it
    std::uint64_t from;
  };
  // Resume starts at the file's size, 10 bytes for "past\nmore\n". A fork starts at 0 and is
  // flagged. Clear and startup with no file start at 0.
  const std::vector<Case> cases = {
      {"resume", "past\nmore\n", 10},  // its past is no news to the endpoint
      {"fork", "copied\n", 0},         // what a fork's file holds was copied into it
      {"clear", std::nullopt, 0},      // a new file
      {"startup", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The endpoint was on s0 (an older version's cursor stood there) and leaves it.
    auto env = perched()
                   .with_file("/t/s0.jsonl", "old\nmore\n")
                   .with_state(core::digest_cursor_rel("cc-1"), "4")
                   .with_state(core::digest_source_rel("cc-1"), "/t/s0.jsonl");
    // Only cases with contents put the transcript into the host.
    if (c.transcript) env = std::move(env).with_file(path, *c.transcript);
    on_session_start(env, start_payload(c.source, "s1", {{"transcript_path", path}}));
    const auto trail = decode_trail(env.state[trail_rel], "cc-1");
    ASSERT_TRUE(trail) << c.source;
    const bool fork = c.source == std::string("fork");
    ASSERT_EQ(trail->trail.stays.size(), 2u) << c.source;
    const Stay& left = trail->trail.stays[0];
    // The stay on s0 closes from the old cursor 4 until that file's size, 9 bytes for
    // "old\nmore\n".
    EXPECT_EQ(std::tie(left.transcript, left.from, left.until), std::tuple("/t/s0.jsonl", 4u, std::optional(9u)))
        << "it left s0 at its size: " << c.source;
    const Stay& came = trail->trail.stays[1];
    // The new stay is open-ended and carries the session id, the case's offset and the fork flag.
    EXPECT_EQ(std::tie(came.transcript, came.session_id, came.from, came.fork, came.until),
              std::tuple(path, "s1", c.from, fork, std::nullopt))
        << c.source;
    // Every endpoint sees where this one came.
    const auto noted = decode_transcript_stays(env.state[stays_rel], path);
    ASSERT_TRUE(noted) << c.source;
    // The per-transcript notes hold one entry for cc-1, matching the new stay's seq and offset.
    ASSERT_EQ(noted->stays.size(), 1u) << c.source;
    EXPECT_EQ(noted->stays[0].endpoint, "cc-1");
    EXPECT_EQ(noted->stays[0].seq, came.seq);
    EXPECT_EQ(noted->stays[0].from, c.from);
    // The old plain cursor "4" becomes the mark of s0 in the cursor's marks map.
    EXPECT_EQ(decode_cursor(env.state[core::digest_cursor_rel("cc-1")])->marks,
              (std::map<std::string, std::uint64_t>{{"/t/s0.jsonl", 4}}))
        << "the older cursor is kept as the mark of its transcript";
  }

  // Each start goes on from the last; the stays read to their end make room first.
  auto env = perched().with_file(path, "x\n");
  // There are MAX_TRAIL_STAYS + 2 compacts on one path, the file growing a line each time. The
  // trail stays capped, and its newest seq equals the number of starts.
  for (std::size_t run = 0; run < MAX_TRAIL_STAYS + 2; ++run) {
    on_session_start(env, start_payload("compact", "s1", {{"transcript_path", path}}));
    env.files[path] += "x\n";
  }
  auto trail = decode_trail(env.state[trail_rel], "cc-1");
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->trail.stays.size(), MAX_TRAIL_STAYS);
  EXPECT_EQ(trail->trail.stays.back().seq, MAX_TRAIL_STAYS + 2);
  const auto dropped = [](const TestHost& host) {
    return std::count_if(host.logs.begin(), host.logs.end(), [](const std::string& line) {
      return line.find("stays no scan has read to their end") != std::string::npos;
    });
  };
  // Exactly two stays were dropped, each logged once because no scan had read it to its end.
  EXPECT_EQ(dropped(env), 2) << "each stay dropped unread is said";
  env.logs.clear();
  // A cursor at the path's full size marks every stay on it read, so the stay the clear drops goes
  // unlogged.
  env.state[core::digest_cursor_rel("cc-1")] = encode_cursor({{{path, env.files[path].size()}}, std::nullopt});
  on_session_start(env, start_payload("clear", "s2", {{"transcript_path", "/t/s2.jsonl"}}));
  EXPECT_EQ(dropped(env), 0) << "a stay read to its end goes silently";

  // A seeded session notes the stay of the endpoint the core names; with none named, nothing.
  auto named = TestHost(keyed_core({{"whoami --json", R"({"self":{"id":"w-1"}})"}}));
  on_session_start(named, start_payload("startup", "s1", {{"transcript_path", path}}));
  const auto noted = decode_trail(named.state[core::digest_trail_rel("w-1")], "w-1");
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->trail.stays.size(), 1u);
  EXPECT_EQ(noted->trail.stays[0].transcript, path);
  auto seeded = TestHost(keyed_core());
  on_session_start(seeded, start_payload("startup", "s1", {{"transcript_path", path}}));
  auto subagent = perched();
  on_session_start(subagent, start_payload("startup", "s1", {{"transcript_path", path}, {"agent_type", "Explore"}}));
  // A seed with no named endpoint, and a subagent start, write no .trail or .stays state.
  for (const auto* host : {&seeded, &subagent}) {
    EXPECT_TRUE(std::none_of(host->state_writes.begin(), host->state_writes.end(), [](const auto& write) {
      return write.first.ends_with(".trail") || write.first.ends_with(".stays");
    }));
  }
}

TEST(SessionStartExport, OutsideValuesCannotRunACommandInTheEnvironmentFile) {
  // A pid with spaces and a session id holding $(...) are single-quoted in the export lines, while
  // plain values stay bare.
  auto env = perched().with_dispatch_host_pid(" 4242 ");
  on_session_start(env, start_payload("startup", "$(touch x)"));
  EXPECT_EQ(env.env_lines, (std::vector<std::string>{"export RUK_SESSION_ID='$(touch x)'",
                                                     "export KIV_ADAPTER=claude-kiv", "export KIV_HOST_PID=' 4242 '"}));
  // The bind argument carries the id unchanged.
  EXPECT_EQ(env.call_lines()[0], "api --adapter claude-kiv bind cc-1 --set-session-id $(touch x)")
      << "the core gets the id unchanged: it is an argument, never a shell line";
}

}  // namespace
}  // namespace ckiv::hook
