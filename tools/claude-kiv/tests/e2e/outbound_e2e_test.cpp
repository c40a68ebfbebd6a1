// The outbound road and presence through the built claude-kiv and the fake
// core: Stop's tag sends and cursor, tool-call delivery, idle marks, worker perches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/state_paths.h"
#include "e2e/harness.h"
#include "support/hostile_files.h"
#include "support/test_host.h"

namespace ckiv::e2e {
namespace {

using testing::assistant_line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The idle mark the hooks send for endpoint ep in session s1; the tests compare call lines against
// it verbatim.
constexpr const char* IDLE = "api --adapter claude-kiv state idle ep --session-id s1";

TEST(OutboundE2E, StopSendsEachPeerOnceAndKeepsTheCursor) {
  Session s;
  // One tag with two targets and a two-line body, then a tag inside a fenced code block, which
  // must never be sent.
  const std::string text = assistant_line(
      "Status: @<peer-a,peer-b build is green\nship it@> and\n"
      "```\n@<peer-c quoted, never sent@>\n```\n");
  s.write_transcript(text);
  s.at_start();
  s.box.reply("send --from ep peer-a", "", "SENT:peer-a\n");
  s.box.reply("send --from ep peer-b", "", "SENT:peer-b\n");

  auto run = s.box.run_hook("Stop", s.payload());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // One send per target, in tag order, then the idle mark; peer-c inside the fence gets no call.
  ASSERT_THAT(run.call_lines(), ElementsAre("send --from ep peer-a", "send --from ep peer-b", IDLE));
  // Each target gets the same body: the text between the target list and "@>", without the
  // separating space.
  EXPECT_EQ(run.calls[0].stdin_text, "build is green\nship it");
  EXPECT_EQ(run.calls[1].stdin_text, "build is green\nship it");
  // After the Stop, the cursor equals the transcript's byte length, so the whole file counts as
  // scanned.
  EXPECT_EQ(s.cursor(), std::to_string(text.size()));

  // With nothing new after the cursor, a second Stop only marks idle.
  auto again = s.box.run_hook("Stop", s.payload());
  EXPECT_THAT(again.call_lines(), ElementsAre(IDLE));
}

TEST(OutboundE2E, AfterClearAForkOrAResumeEachNewReplyGoesOnceAndNoCopyOrPast) {
  // Each way of moving to a new transcript is run in a fresh Session: the first Stop on s1 sends
  // peer-a once.
  for (const std::string source : {"clear", "fork", "resume"}) {
    Session s;
    const std::string before = assistant_line("@<peer-a done@>", "u1");
    s.write_transcript(before);
    s.box.reply("send --from ep", "", "SENT\n");
    EXPECT_THAT(s.stop().call_lines(), ElementsAre("send --from ep peer-a", IDLE));

    // A resumed session ran on another endpoint, whose replies are its own to send.
    const std::string moved = s.box.root() + "/s2.jsonl";
    // Replies written under endpoint ep2 in s2; when they come back into the transcript they are
    // past replies that ep must not send.
    const std::string past = assistant_line("@<peer-x B one@>", "o1") + assistant_line("@<peer-y B two@>", "o2");
    const auto payload = [&](const std::string& event, const std::string& how = "") {
      return nlohmann::json{{"hook_event_name", event},
                            {"session_id", "s2"},
                            {"source", how.empty() ? source : how},
                            {"transcript_path", moved},
                            {"cwd", s.box.root()}}
          .dump();
    };
    // For a resume, ep2 starts s2 and owns it first, the past replies are written while it does,
    // and the env then goes back to ep.
    if (source == "resume") {
      s.box.set_env("KIV_ENDPOINT_ID", "ep2");
      EXPECT_EQ(s.box.run_hook("SessionStart", payload("SessionStart", "startup")).status, 0);
      ASSERT_TRUE(platform::write_file_atomic(moved, past));
      s.box.set_env("KIV_ENDPOINT_ID", "ep");
    }
    // Session s2 starts before a fork's file exists; a fork's copies come after.
    EXPECT_EQ(s.box.run_hook("SessionStart", payload("SessionStart")).status, 0);
    // Pointing ep's session file at s2 makes the Stop below act as ep's own session.
    s.box.write_home(".kiv-claude/state/session/ep.sid", "s2");
    // A fork's file opens with a copy of s1's reply, a resume's opens with ep2's replies, and a
    // clear's opens with nothing.
    const std::string copies = source == "fork" ? before : source == "resume" ? past : "";
    // The first turn's Stop never ran; the second answers with the same tag as before.
    ASSERT_TRUE(platform::write_file_atomic(
        moved, copies + assistant_line("@<peer-b first@>", "n1") + assistant_line("@<peer-a done@>", "n2")));
    const auto stop = s.box.run_hook("Stop", payload("Stop"));
    // Only the two new replies go out, peer-a included, even though its text repeats the reply
    // already sent from s1.
    EXPECT_THAT(stop.call_lines(), ElementsAre("send --from ep peer-b", "send --from ep peer-a",
                                               "api --adapter claude-kiv state idle ep --session-id s2"))
        << source;
  }
}

// Two endpoints in one folder take turns on one session, a new endpoint
// resumes it, and a fork of it goes on while another endpoint replies in it:
// each reply goes once, from the endpoint that wrote it, and no copy goes.
TEST(OutboundE2E, EndpointsSharingASessionOrItsForkSendOnlyTheirOwnRepliesOnce) {
  Session s;
  s.box.reply("send --from", "", "SENT\n");
  const std::string a = s.box.root() + "/sA.jsonl", f = s.box.root() + "/sF.jsonl";
  // The endpoint env is set before each run and stays set afterwards; source is put into the
  // payload only when one is given.
  const auto hook = [&](const std::string& ep, const std::string& event, const std::string& session,
                        const std::string& path, const std::string& source = "") {
    s.box.set_env("KIV_ENDPOINT_ID", ep);
    nlohmann::json payload{
        {"hook_event_name", event}, {"session_id", session}, {"transcript_path", path}, {"cwd", s.box.root()}};
    if (!source.empty()) payload["source"] = source;
    EXPECT_EQ(s.box.run_hook(event, payload.dump()).status, 0);
  };
  // The target is also passed as assistant_line's second argument, so each reply line differs;
  // extra is spliced in as the leading JSON member by replacing the opening brace.
  const auto reply = [&](const std::string& path, const std::string& target, const std::string& extra = "") {
    const auto text = platform::read_file(path).value_or("");
    std::string line = assistant_line("@<" + target + " from the turn@>", target);
    if (!extra.empty()) line = "{" + extra + "," + line.substr(1);
    ASSERT_TRUE(platform::write_file_atomic(path, text + line));
  };
  const auto resumed = [&](const std::string& path) {
    // A resume appends a few records before its SessionStart.
    const auto text = platform::read_file(path).value_or("");
    // The appended record carries no tag, so it only moves the end of the file ahead of the new
    // SessionStart.
    ASSERT_TRUE(platform::write_file_atomic(path, text + R"({"type":"custom-title","customTitle":"x"})"
                                                         "\n"));
  };
  // A session of `ep` on sA: one turn with a reply, then exit.
  const auto take_turn = [&](const std::string& ep, const std::string& source, const std::string& target) {
    if (source == "resume") resumed(a);
    hook(ep, "SessionStart", "sA", a, source);
    reply(a, target);
    hook(ep, "Stop", "sA", a);
    hook(ep, "SessionEnd", "sA", a);
  };
  // b1 and b2 take turns on sA, each starting with a resume after the first.
  take_turn("b1", "startup", "a-one");
  take_turn("b2", "resume", "b-one");
  take_turn("b1", "resume", "a-two");
  // A new endpoint resumes it; its first turn opens with a tool call.
  resumed(a);
  hook("new", "SessionStart", "sA", a, "resume");
  // The new endpoint's first hook of the turn is PreToolUse, not Stop, so its reply must still go
  // once when the Stop comes.
  hook("new", "PreToolUse", "sA", a);
  reply(a, "n-one");
  hook("new", "Stop", "sA", a);
  hook("new", "SessionEnd", "sA", a);
  // b1 forks it; then b2 replies in it again, and the fork goes on.
  const std::string source = platform::read_file(a).value_or("");
  hook("b1", "SessionStart", "sF", f, "fork");
  std::string copies;
  // Only lines that end in a newline are copied; each assistant line gets "requestSessionId":"sA"
  // as its first member, and other lines are copied as they stand.
  for (std::size_t at = 0, end = 0; (end = source.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = source.substr(at, end - at);
    copies +=
        (line.find("\"assistant\"") != std::string::npos ? "{\"requestSessionId\":\"sA\"," + line.substr(1) : line) +
        "\n";
  }
  ASSERT_TRUE(platform::write_file_atomic(f, copies));
  reply(f, "f-one");
  resumed(a);
  // b2 resumes sA while the fork on sF is still open, then replies there before b1's next Stop on
  // sF.
  hook("b2", "SessionStart", "sA", a, "resume");
  reply(a, "b-two");
  hook("b2", "Stop", "sA", a);
  reply(f, "f-two");
  hook("b1", "Stop", "sF", f);

  // Each target must be sent exactly once, and by the endpoint that wrote its reply.
  for (const auto& [ep, target] : std::vector<std::pair<std::string, std::string>>{{"b1", "a-one"},
                                                                                   {"b2", "b-one"},
                                                                                   {"b1", "a-two"},
                                                                                   {"new", "n-one"},
                                                                                   {"b2", "b-two"},
                                                                                   {"b1", "f-one"},
                                                                                   {"b1", "f-two"}}) {
    std::size_t from_anyone = 0;
    // Counting the sends from every endpoint catches a copy that went out under the wrong sender.
    for (const std::string sender : {"b1", "b2", "new"}) from_anyone += s.count("send --from " + sender + " " + target);
    EXPECT_EQ(s.count("send --from " + ep + " " + target), 1u) << target;
    EXPECT_EQ(from_anyone, 1u) << target;
  }
}

// Whatever stands at the trail's path or at the stays of the transcript it
// moves to, /clear never hangs or fails a hook, and
// each reply still goes once.
TEST(OutboundE2E, AHostileTrailNeverHangsLosesOrRepeatsAReply) {
  // Each hostile kind replaces both the trail and the new transcript's stays before a /clear.
  for (const auto& [kind, name] : testing::hostile_cases()) {
    Session s;
    s.box.reply("send --from ep", "", "SENT\n");
    s.write_transcript(assistant_line("@<peer-a done@>"));
    // peer-a is sent by this Stop, before the trail is made hostile, so a second send of it would
    // be a repeat.
    s.stop();
    const std::string trail = s.box.home() + "/.kiv-claude/state/digest/ep.trail";
    std::filesystem::remove(trail);
    testing::make_hostile(trail, kind, "");
    const std::string moved = s.box.root() + "/s2.jsonl";
    // The stays of the transcript it moves to, too.
    testing::make_hostile(s.box.home() + "/.kiv-claude/" + core::transcript_stays_rel(moved), kind, "");
    const auto payload = [&](const std::string& event) {
      return nlohmann::json{{"hook_event_name", event},
                            {"session_id", "s2"},
                            {"source", "clear"},
                            {"transcript_path", moved},
                            {"cwd", s.box.root()}}
          .dump();
    };
    // The timer covers the SessionStart and the Stop; together they must finish within 30 seconds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.box.run_hook("SessionStart", payload("SessionStart")).status, 0) << name;
    // The session file is pointed at s2 before the new reply is written, so the Stop treats s2 as
    // ep's session.
    s.box.write_home(".kiv-claude/state/session/ep.sid", "s2");
    ASSERT_TRUE(platform::write_file_atomic(moved, assistant_line("@<peer-b new@>")));
    const auto stop = s.box.run_hook("Stop", payload("Stop"));
    EXPECT_EQ(stop.status, 0) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << name << ": a hook blocked";
    // This third Stop checks for repeats only; its own result is not checked.
    s.box.run_hook("Stop", payload("Stop"));
    EXPECT_EQ(s.count("send --from ep peer-a"), 1u) << name;
    EXPECT_EQ(s.count("send --from ep peer-b"), 1u) << name;
  }
}

TEST(OutboundE2E, NoPerchSelfSendsTheConfirm) {
  Session s;
  s.write_transcript(assistant_line("@<ghost are you there?@>"));
  s.at_start();
  // The send to ghost exits 1 with a NO_PERCH line on stdout.
  s.box.reply("send --from ep ghost", "", "NO_PERCH:ghost is not listening\n", 1);
  s.box.reply("send --from ep ep", "", "QUEUED:ep\n");
  auto run = s.box.run_hook("Stop", s.payload());
  // After the refusal, the hook sends a notice to its own endpoint before marking idle.
  ASSERT_THAT(run.call_lines(), ElementsAre("send --from ep ghost", "send --from ep ep", IDLE));
  EXPECT_EQ(run.calls[1].stdin_text, "[tag-send] NO PERCH (not delivered) \u2192 ghost");
  // A NO_PERCH answer is reported through that notice, not logged as a failure.
  EXPECT_THAT(run.err, Not(HasSubstr("FAILURE")));
}

TEST(OutboundE2E, PartialLastLineWaitsForTheNextScan) {
  Session s;
  const std::string line = assistant_line("@<peer-a later@>");
  // The last 10 bytes, the end of the line and its newline, are missing, so the line is not yet
  // complete.
  s.write_transcript(line.substr(0, line.size() - 10));
  s.at_start();
  s.box.reply("send --from ep peer-a", "", "SENT:peer-a\n");
  auto first = s.box.run_hook("Stop", s.payload());
  EXPECT_EQ(first.status, 0);
  // An incomplete line is not scanned, so nothing is sent and the cursor stays at "0".
  EXPECT_THAT(first.call_lines(), ElementsAre(IDLE));
  EXPECT_EQ(s.cursor(), "0");

  s.write_transcript(line);
  auto second = s.box.run_hook("Stop", s.payload());
  // Once the line is complete, the next Stop finds the tag from the same start.
  EXPECT_THAT(second.call_lines(), ElementsAre("send --from ep peer-a", IDLE));
}

TEST(OutboundE2E, BadTranscriptsNeverHangCrashOrFail) {
  Session s;
  // A FIFO named as the transcript would block a plain open forever.
  ASSERT_EQ(::mkfifo(s.transcript.c_str(), 0600), 0);
  auto fifo = s.box.run_hook("Stop", s.payload());
  EXPECT_EQ(fifo.status, 0);
  EXPECT_THAT(fifo.call_lines(), ElementsAre(IDLE));
  std::filesystem::remove(s.transcript);

  // The noise is a non-JSON line, invalid UTF-8 bytes and a 20u << 20 = 20,971,520-byte line of
  // '{'; a garbage cursor is added too, and the tagged line after them must still be sent.
  s.write_transcript("not json\n\xff\xfe garbage\n" + std::string(20u << 20, '{') + "\n" +
                     assistant_line("@<peer-a still found@>"));
  s.box.write_home(Session::CURSOR, "garbage");
  s.box.reply("send --from ep peer-a", "", "SENT:peer-a\n");
  auto noisy = s.box.run_hook("Stop", s.payload());
  EXPECT_EQ(noisy.status, 0);
  EXPECT_THAT(noisy.call_lines(), ElementsAre("send --from ep peer-a", IDLE));
}

TEST(OutboundE2E, TheParkGoesOutWithTheToolResultInOneEnvelopeAndCommits) {
  Session s;
  s.write_transcript("");
  s.at_start();
  s.box.write_home(".kiv-claude/msgpark/ep/0000000000001-0001.park",
                   "<EVENT type=\"message\" from=\"kiv01\" id=\"m1\">hello \"there\"</EVENT>");
  // Before the call the body stays parked: a denial would drop it.
  auto pre = s.box.run_hook("PreToolUse", s.payload({{"tool_name", "Bash"}}));
  EXPECT_EQ(pre.status, 0);
  // PreToolUse only marks the endpoint busy and prints nothing.
  EXPECT_THAT(pre.call_lines(), ElementsAre("api --adapter claude-kiv state busy ep --session-id s1"));
  EXPECT_EQ(pre.out, "");
  EXPECT_EQ(platform::list_files(s.box.home() + "/.kiv-claude/msgpark/ep").size(), 1u);

  auto run = s.box.run_hook("PostToolUse", s.payload({{"tool_name", "Bash"}}));
  EXPECT_EQ(run.status, 0);
  // The delivery polls the core with --include-deferred, then prints exactly one line of JSON.
  EXPECT_THAT(run.call_lines(), ElementsAre("api --adapter claude-kiv poll ep --session-id s1 --include-deferred"));
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const auto envelope = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << run.out;
  EXPECT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  // The parked EVENT becomes a kivc_messages block that keeps its from attribute, and its quotes
  // come through unescaped.
  EXPECT_EQ(envelope["hookSpecificOutput"]["additionalContext"],
            "<kivc_messages from=\"kiv01\">\nhello \"there\"\n</kivc_messages>");
  // The park is removed only once the body has gone out in the envelope.
  EXPECT_TRUE(platform::list_files(s.box.home() + "/.kiv-claude/msgpark/ep").empty());
}

TEST(OutboundE2E, SubagentPreToolUseDoesNothing) {
  Session s;
  s.box.write_home(".kiv-claude/msgpark/ep/0000000000001-0001.park", "<EVENT from=\"k\">x</EVENT>");
  // A payload that carries agent_type is treated as a subagent's: no calls, no output, and the
  // park stays in place.
  auto run = s.box.run_hook("PreToolUse", s.payload({{"tool_name", "Bash"}, {"agent_type", "general-purpose"}}));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.call_lines(), IsEmpty());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(platform::list_files(s.box.home() + "/.kiv-claude/msgpark/ep").size(), 1u);
}

TEST(OutboundE2E, ParallelPreToolUseSendsASectionOnce) {
  Session s;
  s.write_transcript(assistant_line("@<peer-a once only@>"));
  s.at_start();
  s.box.reply("send --from ep peer-a", "", "SENT:peer-a\n");
  RunResult first;
  RunResult second;
  // Two PreToolUse hooks run at the same time against one transcript; first and second are read
  // only after both threads have joined.
  std::thread a([&] { first = s.box.run_hook("PreToolUse", s.payload({{"tool_name", "Bash"}})); });
  std::thread b([&] { second = s.box.run_hook("PreToolUse", s.payload({{"tool_name", "Read"}})); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  std::size_t sends = 0;
  for (const auto& call : s.box.kiv_calls()) sends += call.args == "send --from ep peer-a" ? 1 : 0;
  // Sends are counted across every recorded call, since neither run alone shows the total.
  EXPECT_EQ(sends, 1u);
}

TEST(OutboundE2E, IdleMarksFollowTheNotificationType) {
  Session s;
  auto idle = s.box.run_hook("Notification", s.payload({{"notification_type", "idle_prompt"}}));
  // idle_prompt marks idle; permission_prompt makes no call and is logged with its type.
  EXPECT_THAT(idle.call_lines(), ElementsAre(IDLE));
  auto permission = s.box.run_hook("Notification", s.payload({{"notification_type", "permission_prompt"}}));
  EXPECT_THAT(permission.call_lines(), IsEmpty());
  EXPECT_THAT(permission.err, HasSubstr("NOTIFICATION type=\"permission_prompt\""));

  s.write_transcript(testing::session_limit_transcript());
  // With a session-limit transcript, even idle_prompt skips the mark and says so on stderr.
  auto limited = s.box.run_hook("Notification", s.payload({{"notification_type", "idle_prompt"}}));
  EXPECT_THAT(limited.call_lines(), IsEmpty());
  EXPECT_THAT(limited.err, HasSubstr("idle mark SKIPPED"));
}

TEST(OutboundE2E, StopFailureLogsTheErrorClassClaudeCodeSends) {
  Session s;
  auto run = s.box.run_hook("StopFailure", s.payload({{"error", "server_error"}}));
  // The log line carries the error class from the payload and whether the payload had a session
  // id, and the idle mark still follows.
  EXPECT_THAT(run.err, HasSubstr("STOP_FAILURE error_type=\"server_error\" sid_in_payload=true"));
  EXPECT_THAT(run.call_lines(), ElementsAre(IDLE));
}

TEST(OutboundE2E, WorkerPerchesMapAndClear) {
  Session s;
  s.box.reply("api --adapter claude-kiv worker-start", "ep-w1\n");
  const std::string map = ".kiv-claude/state/worker/a4f5.wid";
  // worker-start's reply, ep-w1, is saved in a map file named after the agent_id.
  auto start = s.box.run_hook("SubagentStart", s.payload({{"agent_id", "a4f5"}, {"agent_type", "general-purpose"}}));
  EXPECT_THAT(start.call_lines(), ElementsAre("api --adapter claude-kiv worker-start ep --session-id s1 --agent-id "
                                              "a4f5 --agent-type general-purpose"));
  EXPECT_EQ(platform::read_file(s.box.home() + "/" + map), "ep-w1");

  auto stop = s.box.run_hook("SubagentStop", s.payload({{"agent_id", "a4f5"}, {"agent_type", "general-purpose"}}));
  // SubagentStop reads the map to stop ep-w1, then leaves the file empty.
  EXPECT_THAT(stop.call_lines(), ElementsAre("api --adapter claude-kiv worker-stop ep-w1 --session-id s1"));
  EXPECT_EQ(platform::read_file(s.box.home() + "/" + map), "");

  // An agent with an empty agent_type and no map file makes no call and writes nothing to stderr.
  auto compaction = s.box.run_hook("SubagentStop", s.payload({{"agent_id", "abf8"}, {"agent_type", ""}}));
  EXPECT_THAT(compaction.call_lines(), IsEmpty());
  EXPECT_EQ(compaction.err, "");
}

}  // namespace
}  // namespace ckiv::e2e
