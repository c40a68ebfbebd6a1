// SessionStart through the built claude-kiv and the fake core: the exact kiv
// command lines, the carrier under the state root, the session environment
// file and the one JSON answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "hook/boundary.h"
#include "support/envelope.h"
#include "support/test_host.h"

namespace ckiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The host pid the hook reads from CLAUDE_PID. The seed command lines and the env file are
// compared against expected_anchor of it, not against the raw value.
constexpr const char* CLAUDE_PID = "31337";
// The carrier for ep-e2e, relative to the sandbox home. It holds the session id the endpoint was
// last bound to. Tests seed it with "s-old" and then check whether it advanced to the new id or
// stayed.
constexpr const char* CARRIER = ".kiv-claude/state/session/ep-e2e.sid";
// One park file for ep-e2e, named in the <ms>-<seq>.park form. The compact tests put a single
// message here and check that it is still present after the hook runs.
constexpr const char* PARK = ".kiv-claude/msgpark/ep-e2e/0000000000001-0001.park";
// All six keys script_briefs answers. A perched start reads five of them, all but
// messaging-no-perch. A start without an endpoint reads only messaging-no-perch and endpoint-list.
const char* const BRIEF_KEYS[] = {"briefs.messaging-perch", "briefs.live-ops",      "briefs.work-discipline",
                                  "briefs.identity",        "briefs.endpoint-list", "briefs.messaging-no-perch"};

// The expected env file is exactly three export lines, each ending in a newline. The hostile-id
// test relies on this count of three.
std::string env_file_for(const std::string& session_id) {
  return "export RUK_SESSION_ID=" + session_id +
         "\nexport KIV_ADAPTER=claude-kiv\nexport KIV_HOST_PID=" + expected_anchor(CLAUDE_PID) + "\n";
}

// A sandbox whose core serves every brief key as "[<key>]" and the identity as a template.
void script_briefs(Sandbox& box) {
  // Every key gets a reply, so which briefs appear, and in what order, is decided by the hook and
  // not by the sandbox.
  for (const char* key : BRIEF_KEYS) {
    const std::string line = std::string("adapter get-string claude-kiv ") + key;
    // Only the identity brief is a template. Its reply "you are {id}." lets the answer prove
    // substitution ("you are ep-e2e."). Every other key echoes as "[key]", which shows where that
    // brief lands in the context.
    box.reply(line, key == std::string_view("briefs.identity") ? "you are {id}." : "[" + std::string(key) + "]");
  }
}

// Sets the pid and the ambient endpoint id, then scripts the briefs. It returns the same box so
// callers can chain reply or set_env onto it.
Sandbox& perched(Sandbox& box) {
  box.set_env("CLAUDE_PID", CLAUDE_PID).set_env("KIV_ENDPOINT_ID", "ep-e2e");
  script_briefs(box);
  return box;
}

// Lets tests leave out the transcript, which then defaults to an empty path.
std::string payload(const std::string& source, const std::string& session_id, const std::string& transcript = "") {
  return session_start_payload(source, session_id, transcript);
}

// The single SessionStart envelope on stdout, its context read back.
std::string answered_context(const RunResult& run) {
  // EXPECT rather than ASSERT, so a nonzero status still lets the context comparison run and
  // report.
  EXPECT_EQ(run.status, 0);
  return testing::envelope_context(run.out, "SessionStart");
}

// The calls a perched start makes after its bind or boundary and idle steps: five brief reads in
// fixed order, then psyche-download under the new session id.
std::vector<std::string> brief_calls(const std::string& session_id) {
  return {"adapter get-string claude-kiv briefs.messaging-perch",
          "adapter get-string claude-kiv briefs.live-ops",
          "adapter get-string claude-kiv briefs.work-discipline",
          "adapter get-string claude-kiv briefs.identity",
          "adapter get-string claude-kiv briefs.endpoint-list",
          "api --adapter claude-kiv psyche-download ep-e2e --session-id " + session_id};
}

// head is taken by value, so the caller's list is untouched and the extended copy is returned.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Returns nullopt when the file is absent. An EXPECT_EQ against a string then fails, and
// has_value() doubles as an existence check.
std::optional<std::string> home_file(const Sandbox& box, const std::string& rel) {
  return platform::read_file(box.home() + "/" + rel);
}

TEST(SessionStartE2E, AStartupWithoutAnEndpointSeedsOnTheHostAndBriefsForReach) {
  Sandbox box;
  // With KIV_ENDPOINT_ID unset the hook seeds. A subnet status that lists a node with endpoints
  // makes it brief for reach.
  box.set_env("CLAUDE_PID", CLAUDE_PID).reply("subnet status", "SUBNET NODES ENDPOINTS\nKIV_DEV 3 4\n");
  script_briefs(box);
  auto run = box.run_hook("SessionStart", payload("startup", "s-seed"));
  // The core is asked which endpoint it seeded, so that endpoint's scan knows where it came.
  EXPECT_THAT(run.call_lines(),
              ElementsAre("api seed --pid " + expected_anchor(CLAUDE_PID) + " --session-id s-seed", "whoami --json",
                          "subnet status", "adapter get-string claude-kiv briefs.messaging-no-perch",
                          "adapter get-string claude-kiv briefs.endpoint-list"));
  // The env file is written even though no endpoint was bound.
  EXPECT_EQ(run.env_file, env_file_for("s-seed"));
  EXPECT_EQ(answered_context(run),
            "<kivc-reach>\n[briefs.messaging-no-perch]\n\n[briefs.endpoint-list]\n</kivc-reach>");
  // No carrier directory is created, because nothing was bound to a session.
  EXPECT_FALSE(std::filesystem::exists(box.home() + "/.kiv-claude/state/session"));
  EXPECT_EQ(run.err, "");

  // Alone on the node: the same seed, and nothing printed.
  Sandbox alone;
  // With "no subnets" the hook stops after subnet status: no brief reads, and stdout is empty.
  alone.set_env("CLAUDE_PID", CLAUDE_PID).reply("subnet status", "no subnets\n");
  auto quiet = alone.run_hook("SessionStart", payload("startup", "s-seed"));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_THAT(quiet.call_lines(), ElementsAre("api seed --pid " + expected_anchor(CLAUDE_PID) + " --session-id s-seed",
                                              "whoami --json", "subnet status"));
}

TEST(SessionStartE2E, AResumeBindsWithThePriorProofAndAdvancesTheCarrier) {
  Sandbox box;
  // The psyche-download reply becomes the tail of the context, placed after the closing perch tag.
  perched(box).reply("api --adapter claude-kiv psyche-download ep-e2e", "<live-context>ctx</live-context>");
  // s-old is the proof that bind presents as --session-id when it moves the endpoint to s-new.
  box.write_home(CARRIER, "s-old");
  auto run = box.run_hook("SessionStart", payload("resume", "s-new"));
  // Order: bind (new id set, old id as proof), then idle under the new id, then the briefs.
  EXPECT_THAT(run.call_lines(),
              ElementsAreArray(concat({"api --adapter claude-kiv bind ep-e2e --set-session-id s-new --session-id s-old",
                                       "api --adapter claude-kiv state idle ep-e2e --session-id s-new"},
                                      brief_calls("s-new"))));
  // The carrier now holds s-new, which is the proof the next bind will present.
  EXPECT_EQ(home_file(box, CARRIER), "s-new");
  EXPECT_EQ(run.env_file, env_file_for("s-new"));
  // Identity comes first with {id} filled in. Each brief is separated by a blank line,
  // endpoint-list comes last inside the tag, and the live context follows outside it.
  EXPECT_EQ(answered_context(run),
            "<kivc-active-perch id=\"ep-e2e\">\nyou are ep-e2e.\n\n[briefs.messaging-perch]\n\n[briefs.live-ops]\n\n"
            "[briefs.work-discipline]\n\n[briefs.endpoint-list]\n</kivc-active-perch>\n"
            "<live-context>ctx</live-context>");
  EXPECT_EQ(run.err, "");
}

TEST(SessionStartE2E, ARefusedBindLeavesTheCarrierAndSaysSo) {
  Sandbox box;
  // The scripted bind fails: empty stdout, refusal text on stderr, exit status 3.
  perched(box).reply("api --adapter claude-kiv bind", "", "AUTH_REFUSED:ep-e2e (need --token)\n", 3);
  box.write_home(CARRIER, "s-old");
  auto run = box.run_hook("SessionStart", payload("resume", "s-new"));
  // The carrier keeps s-old, so the old proof is still there for a later attempt.
  EXPECT_EQ(home_file(box, CARRIER), "s-old");
  // The refusal is quoted with its trailing newline removed, so the diagnostic stays on one line.
  EXPECT_EQ(run.err,
            "claude-kiv hook: bind(resume) re-pin FAILED for \"ep-e2e\": \"AUTH_REFUSED:ep-e2e (need --token)\"\n");
  // A failed bind still yields a SessionStart answer with context.
  EXPECT_FALSE(answered_context(run).empty());
}

TEST(SessionStartE2E, AClearRotatesRenamesAndFiresTheWake) {
  Sandbox box;
  // The session name is sent verbatim in the rename payload, including its spaces, slash and
  // parentheses.
  perched(box).set_env("KIV_SESSION_NAME", "Ball B (node-2 / proj)");
  box.write_home(CARRIER, "s-old");
  auto run = box.run_hook("SessionStart", payload("clear", "s-clear"));
  // The name contains `)"`, which would close a plain raw string, hence the custom j delimiter.
  const std::string rename =
      R"j(send --from ep-e2e ep-e2e --json-payload {"rename":"v1","name":"Ball B (node-2 / proj)"} --force-native)j";
  const std::string fire = R"(send --from ep-e2e ep-e2e --json-payload {"wake_fire":"v1"} --force-native)";
  // Boundary clear takes the place of bind. It is followed by idle, the rename self-send, the
  // wake-fire self-send, then the briefs.
  EXPECT_THAT(run.call_lines(),
              ElementsAreArray(
                  concat({"api --adapter claude-kiv boundary clear ep-e2e --to-session-id s-clear --session-id s-old",
                          "api --adapter claude-kiv state idle ep-e2e --session-id s-clear", rename, fire},
                         brief_calls("s-clear"))));
  // Guards the indexed reads of calls below.
  ASSERT_GE(run.calls.size(), 4u);
  // The two self-sends carry their bodies on stdin, while the boundary call gets none.
  EXPECT_EQ(run.calls[2].stdin_text, "boundary rename");
  EXPECT_EQ(run.calls[3].stdin_text, "wake fire");
  EXPECT_EQ(run.calls[0].stdin_text, "");
  EXPECT_EQ(home_file(box, CARRIER), "s-clear");
  EXPECT_EQ(run.env_file, env_file_for("s-clear"));
  EXPECT_TRUE(answered_context(run).starts_with("<kivc-active-perch id=\"ep-e2e\">\nyou are ep-e2e."));
  EXPECT_EQ(run.err, "");
}

TEST(SessionStartE2E, AManualCompactIdlesAndRedrivesTheParkWithoutDrainingIt) {
  Sandbox box;
  // The self-send replies with a trailing newline. The diagnostic below shows it stripped.
  perched(box).reply("send --from ep-e2e ep-e2e --force-native", "", "SENT:ep-e2e\n");
  box.write_home(CARRIER, "s-old");
  box.write_home(PARK, R"(<EVENT type="message" from="peer-1" id="m1">hello</EVENT>)");
  // This sample transcript takes the manual path: idle and the redrive self-send both run.
  const std::string transcript = CLAUDE_KIV_SAMPLES_DIR "/transcripts/print-resume-continue-compact.jsonl";
  auto run = box.run_hook("SessionStart", payload("compact", "s-compact", transcript));
  EXPECT_THAT(run.call_lines(),
              ElementsAreArray(concat(
                  {"api --adapter claude-kiv boundary compact ep-e2e --to-session-id s-compact --session-id s-old",
                   "api --adapter claude-kiv state idle ep-e2e --session-id s-compact",
                   "send --from ep-e2e ep-e2e --force-native"},
                  brief_calls("s-compact"))));
  ASSERT_GE(run.calls.size(), 3u);
  // The redrive's stdin is exactly the hook's exported COMPACT_REDRIVE_BODY.
  EXPECT_EQ(run.calls[2].stdin_text, hook::COMPACT_REDRIVE_BODY);
  // The redrive starts a turn that drains the park, so SessionStart must leave the park in place.
  EXPECT_TRUE(home_file(box, PARK).has_value()) << "the park belongs to the turn the redrive starts";
  EXPECT_EQ(home_file(box, CARRIER), "s-compact");
  EXPECT_EQ(run.env_file, env_file_for("s-compact"));
  EXPECT_FALSE(answered_context(run).empty());
  // The reply token's line break does not split the diagnostic line.
  EXPECT_EQ(run.err, "claude-kiv hook: compact(\"ep-e2e\") park redrive self-send → \"SENT:ep-e2e\"\n");
}

TEST(SessionStartE2E, AnAutoCompactLeavesIdleAndRedriveToTheRunningTurn) {
  Sandbox box;
  perched(box);
  box.write_home(CARRIER, "s-old");
  box.write_home(PARK, "<EVENT type=\"message\" from=\"peer-1\">hello</EVENT>");
  // The transcript holds a single compact boundary whose trigger is "auto".
  box.write_home("transcript.jsonl", testing::compact_boundary_line("auto"));
  auto run = box.run_hook("SessionStart", payload("compact", "s-auto", box.home() + "/transcript.jsonl"));
  // Only boundary compact runs before the briefs: no idle and no redrive send.
  EXPECT_THAT(run.call_lines(),
              ElementsAreArray(
                  concat({"api --adapter claude-kiv boundary compact ep-e2e --to-session-id s-auto --session-id s-old"},
                         brief_calls("s-auto"))));
  EXPECT_EQ(home_file(box, CARRIER), "s-auto");
  EXPECT_EQ(run.env_file, env_file_for("s-auto"));
  // The park is left for the running turn to drain.
  EXPECT_TRUE(home_file(box, PARK).has_value());
  EXPECT_FALSE(answered_context(run).empty());
  EXPECT_EQ(
      run.err,
      "claude-kiv hook: compact(\"ep-e2e\") trigger=auto — mid-turn boundary, no idle/redrive (the running turn's "
      "next tool call drains the park)\n");
}

TEST(SessionStartE2E, AHostileSessionIdCannotRunACommandWhenTheEnvFileIsSourced) {
  Sandbox box;
  box.set_env("CLAUDE_PID", CLAUDE_PID);
  const std::string marker = box.root() + "/pwned";
  // The id mixes command substitution, a quote break followed by `;`, and a newline plus an export
  // line. Written unescaped, any of these would run a command or set EVIL when the file is
  // sourced.
  const std::string hostile = "x$(touch " + marker + ")';touch " + marker + ";'\nexport EVIL=1";
  auto run = box.run_hook("SessionStart", payload("startup", hostile));
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.env_file.empty());
  // Exactly three newlines means the newline inside the id did not open a fourth line.
  EXPECT_EQ(std::count(run.env_file.begin(), run.env_file.end(), '\n'), 3) << run.env_file;
  // Sources the env file in sh and exits nonzero if EVIL became set.
  const std::string command = "sh -c '. \"" + box.env_file_path() + "\"; [ -z \"${EVIL-}\" ]'";
  EXPECT_EQ(std::system(command.c_str()), 0) << run.env_file;
  // The marker is missing, so neither embedded touch ran.
  EXPECT_FALSE(std::filesystem::exists(marker)) << run.env_file;
}

}  // namespace
}  // namespace ckiv::e2e
