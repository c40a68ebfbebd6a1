// UserPromptSubmit and PostToolUse through the built claude-kiv, the fake
// core and a throwaway HOME: what is delivered, which kiv command lines run,
// and which park files are gone afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/state_paths.h"
#include "e2e/harness.h"
#include "hook/delivery.h"
#include "hook/late_activation.h"
#include "hook/role_edit.h"
#include "platform/files.h"

namespace ckiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* EP = "ep-e2e";
constexpr const char* SID = "s-1";
constexpr const char* CLAUDE_PID = "31337";
// The busy mark a perched turn sends first.
constexpr const char* BUSY = "api --adapter claude-kiv state busy ep-e2e --session-id s-1";
// The poll that follows the busy mark. Its frames come after the parked ones in the answer.
constexpr const char* POLL = "api --adapter claude-kiv poll ep-e2e --session-id s-1 --include-deferred";

// The entity-escaped body decodes to "first <body>" in BLOCK_A.
const std::string FRAME_A = R"(<EVENT type="msg" from="peer-a" id="m1">first &lt;body&gt;</EVENT>)";
// The <br> in the body becomes a newline in BLOCK_B.
const std::string FRAME_B = R"(<EVENT type="msg" from="peer-b" id="m2">second<br>body</EVENT>)";
const std::string BLOCK_A = "<kivc_messages from=\"peer-a\">\nfirst <body>\n</kivc_messages>";
const std::string BLOCK_B = "<kivc_messages from=\"peer-b\">\nsecond\nbody\n</kivc_messages>";
// Each answer in a perched turn ends with this notice.
const std::string REACH = hook::reachability_notice(hook::ReachForm::Turn);

// Endpoint ep-e2e, proven for session s-1 by its carrier.
Sandbox& perched(Sandbox& box) {
  box.set_env("CLAUDE_PID", CLAUDE_PID).set_env("KIV_ENDPOINT_ID", EP);
  // The carrier holding SID is what proves custody for s-1.
  box.write_home(".kiv-claude/state/session/ep-e2e.sid", SID);
  return box;
}

// sid defaults to s-1, which matches the carrier written by perched.
std::string prompt(const std::string& text, const std::string& sid = SID) {
  return nlohmann::json{{"session_id", sid},
                        {"transcript_path", "/nowhere/" + sid + ".jsonl"},
                        {"cwd", "/tmp/realclient/work"},
                        {"hook_event_name", "UserPromptSubmit"},
                        {"prompt", text}}
      .dump();
}

// Taken from core::msg_park_dir, so the test and the hook resolve the same directory.
std::string park_dir(const Sandbox& box) { return core::msg_park_dir(box.home(), EP); }

// Parks an envelope the way translate does: <ms>-<seq>.park, written whole.
void park(const Sandbox& box, const std::string& name, std::string_view envelope) {
  // The write is atomic, so the hook never reads a half-written file. ASSERT here returns only
  // from this helper.
  ASSERT_TRUE(platform::write_file_atomic(park_dir(box) + "/" + name, envelope));
}

std::vector<std::string> parked(const Sandbox& box) { return platform::list_files(park_dir(box)); }

// Spills live in <home>/.claude and are named kivc-drain-<sid>-…. Because the error code is
// ignored, a missing directory yields an empty list.
std::vector<std::string> spills(const Sandbox& box, const std::string& sid) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(box.home() + "/.claude", ignored)) {
    if (entry.path().filename().string().starts_with("kivc-drain-" + sid + "-")) found.push_back(entry.path().string());
  }
  return found;
}

TEST(UserPromptSubmitE2E, ParkedEnvelopesThenPollFramesInOrderAndExactlyThoseFilesRemoved) {
  Sandbox box;
  perched(box).reply(POLL, R"(<EVENT type="msg" from="peer-c" id="m3">polled</EVENT>)");
  // Parked out of order on purpose. The file names order A (…000) before B (…001).
  park(box, "1765000000001-000001.park", FRAME_B);
  park(box, "1765000000000-000000.park", FRAME_A);
  // A .park.tmp file is not a park file: it is neither delivered nor removed.
  park(box, "1765000000002-000002.park.tmp", "<EVENT type=\"msg\" from=\"half");

  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            BLOCK_A + "\n" + BLOCK_B + "\n<kivc_messages from=\"peer-c\">\npolled\n</kivc_messages>\n" + REACH);
  EXPECT_THAT(run.call_lines(), ElementsAre(BUSY, POLL)) << "with custody proven only busy and poll run";
  // Only the delivered park files were removed.
  EXPECT_THAT(parked(box), ElementsAre("1765000000002-000002.park.tmp"));
  EXPECT_THAT(run.err, HasSubstr("claude-kiv hook: TRACE UserPromptSubmit id=\"ep-e2e\" total="));
}

TEST(UserPromptSubmitE2E, AMessageStubWithAnEmptyParkGetsTheStubNote) {
  Sandbox box;
  perched(box);
  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  // A message stub with nothing to deliver gets the stub note instead.
  EXPECT_EQ(run.out, hook::stub_note() + "\n" + REACH);
}

TEST(UserPromptSubmitE2E, ARefusedAmbientIdRunsOnlyWhoamiAndDeliversNothing) {
  Sandbox box;
  // whoami reports a null id, and the carrier names another session, so custody for s-1 is not
  // proven.
  perched(box).reply("whoami --json", R"({"id":null})");
  box.write_home(".kiv-claude/state/session/ep-e2e.sid", "the-ancestors-sid");
  park(box, "1765000000000-000000.park", FRAME_A);
  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  // Only whoami runs: no busy mark and no poll.
  EXPECT_THAT(run.call_lines(), ElementsAre("whoami --json"));
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(parked(box), ElementsAre("1765000000000-000000.park"));
  EXPECT_THAT(run.err, HasSubstr("ambient $KIV_ENDPOINT_ID (\"ep-e2e\") refused for this session (\"s-1\")"));
}

TEST(UserPromptSubmitE2E, AWakeStubTurnInjectsAndClearsTheWakePark) {
  Sandbox box;
  perched(box);
  box.write_home(".kiv-claude/state/wake/ep-e2e.park", "resume the branch");
  const auto run = box.run_hook("UserPromptSubmit", prompt("<wake/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "<kivc_wake>\nresume the branch\n</kivc_wake>\n" + REACH);
  // The wake park is emptied rather than deleted.
  EXPECT_EQ(platform::read_file(box.home() + "/.kiv-claude/state/wake/ep-e2e.park"), "");
}

TEST(UserPromptSubmitE2E, ALiveTurnCarriesTheSkillAndTheRoster) {
  Sandbox box;
  // live-resume replies empty, so it adds nothing to the skill block.
  perched(box)
      .reply("adapter get-string claude-kiv skills.live-hosted", "HOSTED ARM")
      .reply("adapter get-string claude-kiv skills.live-resume", "")
      .reply("adapter get-string claude-kiv skills.live", "LIVE HEAD")
      .reply("endpoint list --show-all", "SELF ep-e2e\nShared subnets: home\npeer-a idle\n");
  const auto run = box.run_hook("UserPromptSubmit", prompt("/kivc:live peer-a"));
  ASSERT_EQ(run.status, 0) << run.err;
  // The skill head comes before the hosted arm. The endpoint list sits inside the bring-up tag,
  // followed by a blank line.
  EXPECT_EQ(run.out,
            "<kivc_skill name=\"live\">\nLIVE HEAD\nHOSTED ARM\n</kivc_skill>\n\n<kivc_live_bringup>\nSELF ep-e2e\n"
            "Shared subnets: home\npeer-a idle\n\n</kivc_live_bringup>\n" +
                REACH);
  // Skill reads and the roster come before the usual busy and poll.
  EXPECT_THAT(
      run.call_lines(),
      ElementsAre("adapter get-string claude-kiv skills.live", "adapter get-string claude-kiv skills.live-hosted",
                  "adapter get-string claude-kiv skills.live-resume", "endpoint list --show-all", BUSY, POLL));
}

TEST(UserPromptSubmitE2E, TheRoleEditRoundTrip) {
  Sandbox box;
  perched(box).reply("endpoint role --id ep-e2e", "current role");
  const auto start = box.run_hook("UserPromptSubmit", prompt("/kivc:role"));
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_GE(start.calls.size(), 2u);
  // The current role travels inside the json payload of a self-send, with "role edit" as its
  // stdin.
  EXPECT_EQ(start.calls[1].args,
            R"(send --from ep-e2e ep-e2e --json-payload {"role_edit":"v1","role":"current role"} --force-native)");
  EXPECT_EQ(start.calls[1].stdin_text, "role edit");
  EXPECT_THAT(start.out, StartsWith(hook::role_edit_pending_notice() + "\n"));

  // The edited role comes back as a prompt wrapped in kivc_role_edit tags.
  const auto submit = box.run_hook("UserPromptSubmit", prompt("<kivc_role_edit>\nthe edited role\n</kivc_role_edit>"));
  ASSERT_EQ(submit.status, 0) << submit.err;
  const std::string file = box.home() + "/.claude/kivc-role-edit.md";
  // Only the text between the tags is written, without the surrounding newlines.
  EXPECT_EQ(platform::read_file(file), "the edited role");
  // The save is the first call of that turn, reading the role from the file just written.
  EXPECT_EQ(submit.calls[0].args, "endpoint role --overwrite " + file + " --id ep-e2e");
  EXPECT_THAT(submit.out, StartsWith(hook::role_edit_saved_notice(false) + "\n"));
}

TEST(UserPromptSubmitE2E, AnUpdateNotifyFromThePollNudgesWhenTheCoreIsBehind) {
  Sandbox box;
  // The poll announces 0.34.0 and the core reports 0.33.2, so the core is behind.
  perched(box)
      .reply(POLL, R"(<EVENT type="notify" from="kiv-update">kiv-core update v0.34.0 available</EVENT>)")
      .reply("--version", "kiv 0.33.2\n");
  const auto run = box.run_hook("UserPromptSubmit", prompt("hi"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<kiv_update_available current=\"0.33.2\" available=\"0.34.0\">"));
  // --version runs only after the poll has brought the notify.
  EXPECT_THAT(run.call_lines(), ElementsAre(BUSY, POLL, "--version"));
}

TEST(UserPromptSubmitE2E, AnOverCapTurnSpillsAndCommits) {
  Sandbox box;
  perched(box);
  // A 30000-byte body, which puts this turn over the cap.
  const std::string body(30000, 'x');
  park(box, "1765000000000-000000.park", "<EVENT type=\"msg\" from=\"peer-a\">" + body + "</EVENT>");
  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto files = spills(box, SID);
  // Exactly one spill is written for the session.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(platform::read_file(files[0]).value_or(""), HasSubstr(body));
  EXPECT_THAT(run.out, HasSubstr("<kivc_overflow"));
  EXPECT_THAT(run.out, HasSubstr(files[0]));
  // Once the spill is written, the park is committed.
  EXPECT_THAT(parked(box), IsEmpty());
}

TEST(UserPromptSubmitE2E, AnOverCapTurnWhoseSpillCannotBeWrittenKeepsThePark) {
  Sandbox box;
  perched(box);
  // A file named .claude blocks the spill directory.
  box.write_home(".claude", "a file where the spill folder should be");
  park(box, "1765000000000-000000.park", "<EVENT type=\"msg\" from=\"peer-a\">" + std::string(30000, 'y') + "</EVENT>");
  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("SPILL WRITE FAILED"));
  EXPECT_THAT(run.err, HasSubstr("msg park NOT committed for \"ep-e2e\""));
  // With the spill failed, the body is delivered inline and the park is kept.
  EXPECT_THAT(run.out, HasSubstr("yyyy"));
  EXPECT_THAT(parked(box), ElementsAre("1765000000000-000000.park"));
}

TEST(UserPromptSubmitE2E, ALateActivationIsHealedOnceAndARegisteredSessionNever) {
  Sandbox box;
  // No KIV_ENDPOINT_ID and no carrier: this session activated late.
  box.set_env("CLAUDE_PID", CLAUDE_PID);
  const std::string anchor = expected_anchor(CLAUDE_PID);
  const auto first = box.run_hook("UserPromptSubmit", prompt("hello", "s-late"));
  ASSERT_EQ(first.status, 0) << first.err;
  // The first prompt seeds under the anchored pid, then asks whoami.
  EXPECT_THAT(first.call_lines(), ElementsAre("api seed --pid " + anchor + " --session-id s-late", "whoami --json"));
  EXPECT_EQ(first.out, hook::late_activation_partial_notice("s-late", anchor));
  const auto again = box.run_hook("UserPromptSubmit", prompt("hello again", "s-late"));
  // A repeat prompt only asks whoami: no second seed and no output.
  EXPECT_THAT(again.call_lines(), ElementsAre("whoami --json"));
  EXPECT_EQ(again.out, "");

  // A session that SessionStart registered is known by its mark, though no
  // later hook sees the environment SessionStart exported.
  const auto start = box.run_hook("SessionStart", nlohmann::json{{"session_id", "s-new"},
                                                                 {"transcript_path", "/nowhere/s-new.jsonl"},
                                                                 {"cwd", "/tmp/realclient/work"},
                                                                 {"hook_event_name", "SessionStart"},
                                                                 {"source", "startup"}}
                                                      .dump());
  ASSERT_EQ(start.status, 0) << start.err;
  const auto fresh = box.run_hook("UserPromptSubmit", prompt("hello", "s-new"));
  // s-new is recognised as registered, so no seed runs.
  EXPECT_THAT(fresh.call_lines(), ElementsAre("whoami --json"));
  EXPECT_EQ(fresh.out, "");
}

TEST(UserPromptSubmitE2E, AHookKilledBetweenDrainAndAnswerLosesNothing) {
  Sandbox box;
  perched(box).hang(BUSY, 30);  // the park is drained and locked when busy runs
  park(box, "1765000000000-000000.park", FRAME_A);
  // The hook is killed at 1.5 s while it is still waiting on busy.
  const auto killed = box.run({"hook", "UserPromptSubmit"}, prompt("hi"), std::chrono::milliseconds(1500));
  EXPECT_EQ(killed.out, "");
  EXPECT_THAT(parked(box), ElementsAre("1765000000000-000000.park")) << "SIGKILL mid-delivery keeps the body";

  // With the scripted replies gone, busy no longer hangs.
  std::filesystem::remove_all(box.root() + "/kiv/replies");  // the core answers again
  const auto next = box.run_hook("UserPromptSubmit", prompt("hi"));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr(BLOCK_A)) << "the killed hook's lock died with it";
  EXPECT_THAT(parked(box), IsEmpty());
}

TEST(UserPromptSubmitE2E, AHookWhoseStdoutIsClosedOrNullCommitsNothing) {
  // Closed, the park lock would take descriptor 1 and swallow the answer.
  for (const char* redirect : {">&-", ">/dev/null"}) {
    Sandbox box;
    perched(box);
    park(box, "1765000000000-000000.park", FRAME_A);
    box.write_home(".kiv-claude/state/wake/ep-e2e.park", "resume the branch");
    // Both stubs are tried: a message stub and a wake stub.
    for (const char* text : {"<msg from=\"peer-a\"/>", "<wake/>"}) {
      platform::SpawnSpec spec;
      spec.program = "/bin/sh";
      // exec makes the redirect apply to the hook process itself. $0 is the binary path.
      spec.args = {"-c", std::string("exec \"$0\" hook UserPromptSubmit ") + redirect, CLAUDE_KIV_BIN};
      spec.stdin_text = prompt(text);
      spec.env = box.environment();
      spec.limit = std::chrono::seconds(60);
      const auto run = platform::run_process(spec);
      ASSERT_TRUE(run.exited_zero()) << redirect << run.err;
      EXPECT_THAT(run.err, HasSubstr("stdout goes nowhere (closed or /dev/null) — the msg park of \"ep-e2e\""))
          << redirect;
    }
    // The msg park keeps its file.
    EXPECT_THAT(parked(box), ElementsAre("1765000000000-000000.park")) << redirect;
    // The wake park keeps its text.
    EXPECT_EQ(platform::read_file(box.home() + "/.kiv-claude/state/wake/ep-e2e.park"), "resume the branch") << redirect;
  }
}

TEST(UserPromptSubmitE2E, TwoHooksRacingOnOneParkDeliverEachBodyOnce) {
  Sandbox box;
  perched(box).hang(BUSY, 1);  // the first hook holds the park while its busy mark runs
  const std::vector<std::string> bodies = {"alpha-body", "bravo-body", "charlie-body"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Names sort as …0-000000, …1-000001, …2-000002.
    park(box, "176500000000" + std::to_string(i) + "-00000" + std::to_string(i) + ".park",
         "<EVENT type=\"msg\" from=\"peer-a\">" + bodies[i] + "</EVENT>");
  }
  std::string outs[2];
  std::thread hooks[2];
  for (int i = 0; i < 2; ++i) {
    // Two separate hook processes start at once with the same stub prompt.
    hooks[i] = std::thread([&, i] {
      platform::SpawnSpec spec;
      spec.program = CLAUDE_KIV_BIN;
      spec.args = {"hook", "UserPromptSubmit"};
      spec.stdin_text = prompt("<msg from=\"peer-a\"/>");
      spec.env = box.environment();
      spec.limit = std::chrono::seconds(30);
      outs[i] = platform::run_process(spec).out;
    });
  }
  for (auto& thread : hooks) thread.join();
  for (const auto& body : bodies) {
    std::size_t seen = 0;
    for (const auto& out : outs) {
      // Counts every occurrence in both outputs. Each body must appear exactly once overall.
      for (std::size_t at = out.find(body); at != std::string::npos; at = out.find(body, at + 1)) ++seen;
    }
    EXPECT_EQ(seen, 1u) << body << "\n--- first:\n" << outs[0] << "\n--- second:\n" << outs[1];
  }
  EXPECT_THAT(parked(box), IsEmpty());
}

TEST(UserPromptSubmitE2E, HugeEmptyAndUnframedParkFilesAreDeliveredWhole) {
  Sandbox box;
  // The polled frame is cut off partway through, with no closing tag.
  perched(box).reply(POLL, R"(<EVENT type="msg" from="peer-p">cut mid-fr)");
  // A 50 MiB body.
  const std::string huge(50u << 20, 'h');
  // An empty park file.
  park(box, "1765000000000-000000.park", "");
  park(box, "1765000000001-000001.park", "<EVENT type=\"msg\" from=\"peer-a\">" + huge + "</EVENT>");
  park(box, "1765000000002-000002.park", "plain text, not a frame");
  // Tens of megabytes take a while in a sanitizer build on a busy machine.
  const auto run = box.run({"hook", "UserPromptSubmit"}, prompt(std::string(10u << 20, 'p')), std::chrono::minutes(5));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto files = spills(box, SID);
  // Everything, including the empty file, the unframed text and the cut poll frame, lands in a
  // single spill.
  ASSERT_EQ(files.size(), 1u) << run.err;
  const std::string spilled = platform::read_file(files[0]).value_or("");
  EXPECT_THAT(spilled, HasSubstr(huge));
  EXPECT_THAT(spilled, HasSubstr("plain text, not a frame"));
  EXPECT_THAT(spilled, HasSubstr("cut mid-fr"));
  EXPECT_THAT(parked(box), IsEmpty());
}

TEST(UserPromptSubmitE2E, AGigabyteParkFileIsSetAsideUnreadAndTheMessagesAroundItArrive) {
  Sandbox box;
  perched(box);
  park(box, "1765000000000-000000.park", FRAME_A);
  const std::string gigabyte = park_dir(box) + "/1765000000001-000001.park";
  park(box, "1765000000001-000001.park", R"(<EVENT type="msg" from="peer-g">)");
  // truncate grows the file to 1 GiB without writing it.
  ASSERT_EQ(::truncate(gigabyte.c_str(), off_t{1} << 30), 0);
  park(box, "1765000000002-000002.park", FRAME_B);
  const auto run = box.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-b\"/>"));
  ASSERT_EQ(run.status, 0) << run.err;
  // The oversized file is moved into a set-aside subdirectory of the park.
  const std::string aside = park_dir(box) + "/set-aside/1765000000001-000001.park";
  // Order is kept: A, then a notice standing in for peer-g's message, then B.
  EXPECT_THAT(run.out, StartsWith(BLOCK_A + "\n<kivc_messages from=\"peer-g\">\nclaude-kiv: a message from peer-g of "
                                            "1073741824 bytes is more than a hook can deliver"));
  EXPECT_THAT(run.out, HasSubstr("set aside unread as " + aside + " — read it from there.\n</kivc_messages>\n" +
                                 BLOCK_B + "\n"));
  EXPECT_THAT(parked(box), IsEmpty());
  // The set-aside file keeps its full size.
  EXPECT_EQ(std::filesystem::file_size(aside), std::uintmax_t{1} << 30);
  EXPECT_THAT(run.err, HasSubstr("set aside unread as " + aside));
}

TEST(UserPromptSubmitE2E, AnInvalidPayloadOrAParkThatIsAFileLosesNothing) {
  Sandbox box;
  perched(box);
  // A payload that is not valid UTF-8 is no JSON: nothing is taken from the park.
  park(box, "1765000000003-000003.park", FRAME_A);
  std::string invalid = prompt("PLACEHOLDER");
  // 0xff and 0xfe are not valid UTF-8, so the payload fails to parse.
  invalid.replace(invalid.find("PLACEHOLDER"), 11, "bad \xff\xfe bytes");
  const auto bad = box.run_hook("UserPromptSubmit", invalid);
  EXPECT_EQ(bad.status, 0);
  // Nothing was drained from the park.
  EXPECT_THAT(parked(box), ElementsAre("1765000000003-000003.park"));

  // A park directory that is a file.
  Sandbox other;
  perched(other);
  // The park directory path is a file.
  other.write_home(".kiv-claude/msgpark/ep-e2e", "not a directory");
  const auto odd = other.run_hook("UserPromptSubmit", prompt("<msg from=\"peer-a\"/>"));
  EXPECT_EQ(odd.status, 0);
  // Nothing is deliverable, so the stub note is given, as for an empty park.
  EXPECT_EQ(odd.out, hook::stub_note() + "\n" + REACH);
}

TEST(PostToolUseE2E, ACommuneWriteWithAMarkerArmsTheWake) {
  Sandbox box;
  // No carrier is written for this session.
  box.set_env("CLAUDE_PID", CLAUDE_PID).set_env("KIV_ENDPOINT_ID", EP);
  const auto payload = nlohmann::json{{"session_id", SID},
                                      {"cwd", "/tmp/realclient/work"},
                                      {"hook_event_name", "PostToolUse"},
                                      {"tool_name", "Write"},
                                      {"tool_input",
                                       {{"file_path", "/tmp/realclient/work/.claude/ep-e2e-commune.md"},
                                        {"content", "delta\n!!checkpoint!! wire the branch !!checkpoint!!\n"}}}}
                           .dump();
  const auto run = box.run_hook("PostToolUse", payload);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The wake park holds only the text between the markers, with the surrounding spaces dropped.
  EXPECT_EQ(platform::read_file(box.home() + "/.kiv-claude/state/wake/ep-e2e.park"), "wire the branch");
  // First the delivery with the tool's result asks who the session is (no carrier here).
  ASSERT_EQ(run.calls.size(), 3u);
  EXPECT_EQ(run.calls[0].args, "whoami --json");
  // With no carrier, whoami runs first, then idle under s-1.
  EXPECT_EQ(run.calls[1].args, "api --adapter claude-kiv state idle ep-e2e --session-id s-1");
  EXPECT_EQ(
      run.calls[2].args,
      R"(send --from ep-e2e ep-e2e --json-payload {"wake_arm":"v1","directive":"wire the branch"} --force-native)");
  EXPECT_EQ(run.calls[2].stdin_text, "wake requested");
}

}  // namespace
}  // namespace ckiv::e2e
