/*
 * Tests the end-of-turn tag scan. tag_send_scan reads the endpoint's transcript from a byte cursor
 * kept in state, sends each @<targets body@> tag found in complete assistant lines through the
 * core, and returns a report (confirm text, queued targets, failed flag) only when it sent
 * something. The cursor is stored next to the transcript path it belongs to. A per-endpoint lock
 * is held from reading the cursor to writing it, and the new cursor is written before any send. A
 * missing, unreadable or mismatched cursor makes the scan a first run that sends only the last
 * text. Commune text instead writes the commune file and arms the wake, and the state-path helpers
 * are checked for sanitising.
 */
#include "hook/end_of_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/state_paths.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Args;
using testing::OptText;
using testing::TestHost;
using testing::assistant_line;

constexpr const char* ID = "ep-1";
constexpr const char* PATH = "/t/s1.jsonl";
// State key for the byte offset of the next unread transcript line.
const std::string POS = core::digest_cursor_rel(ID);
// State key recording which transcript the cursor counts bytes in.
const std::string SRC = core::digest_source_rel(ID);

// Sends answer by target: "q" queued, "np" not listening, everything else sent.
testing::Runner send_replies() {
  return [](const Args& args) -> OptText {
    // Any call other than a send gets empty output, so idle and other core calls succeed quietly.
    if (args.size() < 4 || args[0] != "send") return std::string();
    if (args[3] == "q") return std::string("QUEUED:q");
    if (args[3] == "np") return std::string("NO_PERCH:np is not listening");
    return std::string("SENT:" + args[3]);
  };
}

// The default cursor "0" scans from the start, while nullopt leaves no cursor stored, which forces
// a first run.
TestHost scan_host(std::string transcript, std::optional<std::string> cursor = "0") {
  auto host = TestHost(send_replies()).with_file(PATH, std::move(transcript));
  if (cursor) host = std::move(host).with_state(POS, *cursor);
  return host;
}

// Keeps only the send calls, so the lock, idle and other calls do not disturb the expectations.
std::vector<std::string> sends(const TestHost& host) {
  std::vector<std::string> lines;
  for (const auto& line : host.call_lines()) {
    if (line.starts_with("send --from")) lines.push_back(line);
  }
  return lines;
}

TEST(TagSendScan, SendsEachTargetAndAdvancesTheCursor) {
  // One tag with two comma-separated targets sends the same body to each target.
  const std::string line = assistant_line("to you both @<a,q hello peers@> done");
  auto host = scan_host(line);
  const auto report = tag_send_scan(host, ID, "s1", PATH, false);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a", "send --from ep-1 q"));
  EXPECT_EQ(host.stdin_of("send --from ep-1 a"), "hello peers");
  EXPECT_EQ(report->confirm,
            "[tag-send] delivered \u2192 a \u00b7 QUEUED (spooled, target not listening) \u2192 q");
  EXPECT_THAT(report->queued, ElementsAre("q"));
  EXPECT_FALSE(report->failed);
  // The cursor ends after the last complete line (here the whole line), and the transcript path is
  // stored beside it.
  EXPECT_EQ(host.state[POS], std::to_string(line.size()));
  EXPECT_EQ(host.state[SRC], PATH);
}

TEST(TagSendScan, ConfirmPartsByOutcome) {
  struct Case {
    std::string text;
    std::string confirm;
    bool failed;
  };
  // The confirm text lists delivered targets first, then queued, NO PERCH and self-drops, joined
  // by " · " whatever the tag order. Only NO PERCH sets failed. A self-target is dropped quietly
  // without a send.
  const std::vector<Case> cases = {
      {"@<np hi@>", "[tag-send] NO PERCH (not delivered) \u2192 np", true},
      {"@<ep-1 note to self@>", "[tag-send] self-target dropped", false},
      {"@<q,a x@>", "[tag-send] delivered \u2192 a \u00b7 QUEUED (spooled, target not listening) \u2192 q", false},
      {"@<a x@> @<a,ep-1,np y@>",
       "[tag-send] delivered \u2192 a, a \u00b7 NO PERCH (not delivered) \u2192 np \u00b7 self-target dropped", true},
      // A target the core would read as an option never reaches it.
      {"@<--help,-rf x@>", "[tag-send] NO PERCH (not delivered) \u2192 --help, -rf", true},
  };
  for (const auto& c : cases) {
    auto host = scan_host(assistant_line(c.text));
    const auto report = tag_send_scan(host, ID, "s1", PATH, false);
    ASSERT_TRUE(report) << c.text;
    EXPECT_EQ(report->confirm, c.confirm) << c.text;
    EXPECT_EQ(report->failed, c.failed) << c.text;
    // No send may target an option-like name or the endpoint itself.
    EXPECT_THAT(sends(host), Not(Contains(HasSubstr("ep-1 -")))) << c.text;
    EXPECT_THAT(sends(host), Not(Contains("send --from ep-1 ep-1"))) << c.text;
  }
}

TEST(TagSendScan, PartialLastLineWaitsForTheNextScan) {
  const std::string done = assistant_line("@<a first@>");
  // A line cut off without its line feed is not scanned yet, and the cursor stops before it.
  const std::string partial = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"@<b)";
  auto host = scan_host(done + partial);
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));
  EXPECT_EQ(host.state[POS], std::to_string(done.size()));

  // The line completes: the next scan sends it, and only it.
  host.files[PATH] = done + assistant_line("@<b second@>");
  host.calls.clear();
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b"));
  host.calls.clear();
  // With no new complete line there is nothing to send, so no report is returned.
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_THAT(sends(host), IsEmpty());
}

TEST(TagSendScan, FirstRunSendsOnlyTheLastText) {
  // With no stored cursor only the last assistant text is acted on, so older tags in the history
  // are not sent again.
  const std::string text = assistant_line("@<a old@>") + assistant_line("@<b current@>");
  auto host = scan_host(text, std::nullopt);
  const auto report = tag_send_scan(host, ID, "s1", PATH, false);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b"));
  EXPECT_THAT(report->confirm, HasSubstr(" \u00b7 tag-scan initialized for this endpoint (this turn only)"));
  EXPECT_EQ(host.state[POS], std::to_string(text.size()));

  // Only a partial line: nothing sent, the cursor is the file's length.
  auto partial = scan_host("{\"type\":\"assis", std::nullopt);
  EXPECT_FALSE(tag_send_scan(partial, ID, "s1", PATH, false));
  // The cut-off line is 14 bytes, and a first run moves the cursor to the file's length even in
  // the middle of a line.
  EXPECT_EQ(partial.state[POS], "14");
}

TEST(TagSendScan, ACursorBelongsToOneTranscript) {
  // After /clear the endpoint writes a new transcript: the old offset would
  // skip its start or re-send a copied history.
  const std::string history = assistant_line("@<a sent long ago@>") + assistant_line("@<b sent too@>");
  const std::string fresh = history + assistant_line("@<c new@>");
  // The stored source differs from PATH, so the cursor 5 is ignored and the scan acts as a first
  // run.
  auto host = scan_host(fresh, "5").with_state(SRC, "/t/old.jsonl");
  const auto report = tag_send_scan(host, ID, "s2", PATH, false);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 c"));
  EXPECT_THAT(report->confirm, HasSubstr("tag-scan initialized"));
  EXPECT_EQ(host.state[POS], std::to_string(fresh.size()));
  EXPECT_EQ(host.state[SRC], PATH);

  // A cursor stored before transcripts were remembered is trusted once, then paired.
  auto legacy = scan_host(fresh, std::to_string(history.size()));
  ASSERT_TRUE(tag_send_scan(legacy, ID, "s1", PATH, false));
  EXPECT_THAT(sends(legacy), ElementsAre("send --from ep-1 c"));
  EXPECT_EQ(legacy.state[SRC], PATH);
}

TEST(TagSendScan, BadCursorsAndShrunkTranscriptsNeverResendHistory) {
  const std::string text = assistant_line("@<a one@>") + assistant_line("@<b two@>");
  // Cursors that are unparseable, negative, have trailing text, overflow or are blank all lead to
  // a first run, which sends only b.
  for (const std::string cursor : {"garbage", "-5", "12abc", "99999999999999999999999", "\n"}) {
    auto host = scan_host(text, cursor);
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false)) << cursor;
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b")) << cursor;
  }
  // Truncated between two scans: read again from 0, but as a first run.
  auto host = scan_host(text, std::to_string(text.size() + 100)).with_state(SRC, PATH);
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b"));
  EXPECT_EQ(host.state[POS], std::to_string(text.size()));
  // Surrounding whitespace is accepted, while an explicit '+' sign is rejected.
  EXPECT_EQ(parse_cursor(" 42\n"), 42u);
  EXPECT_EQ(parse_cursor("+42"), std::nullopt);
}

TEST(TagSendScan, SettleWaitsForTheFinalMessage) {
  // A tool_result line is not the final message, so the settling scan waits for one.
  const std::string tool = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"x"}]}})"
                           "\n";
  {
    auto host = scan_host(tool);
    EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, true));
    // It sleeps and rereads up to six times, then gives up, yet still moves the cursor to the end.
    EXPECT_EQ(host.sleeps, 6u);
    EXPECT_EQ(host.state[POS], std::to_string(tool.size()));
  }
  {
    auto host = scan_host("", std::nullopt);
    EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, true));
    EXPECT_EQ(host.sleeps, 6u);
    // An empty transcript with no cursor also waits six times and stores cursor "0".
    EXPECT_EQ(host.state[POS], "0");
  }
  {
    const std::string attachment = R"({"type":"attachment","attachment":{"type":"hook_success"}})"
                                   "\n";
    const std::string grown = tool + attachment + assistant_line("@<a final@>");
    // A hook_success attachment after the tool result does not count as final. The file grows
    // after the first sleep, so only one sleep happens.
    auto host = scan_host(tool + attachment).with_file_after_sleep(PATH, grown);
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, true));
    EXPECT_EQ(host.sleeps, 1u);
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));
    EXPECT_EQ(host.state[POS], std::to_string(grown.size()));
  }
  {
    auto host = scan_host(assistant_line("@<a ready@>"));
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, true));
    // An assistant line is already last, so no waiting happens.
    EXPECT_EQ(host.sleeps, 0u);
  }
}

TEST(TagSendScan, NothingHappensWithoutIdPathOrTranscript) {
  // An empty id, an empty path or a missing transcript each return nothing, with no core call and
  // no state write.
  auto host = scan_host(assistant_line("@<a x@>"));
  EXPECT_FALSE(tag_send_scan(host, "", "s1", PATH, false));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", "", false));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", "/t/missing.jsonl", false));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.state_writes.empty());
}

TEST(TagSendScan, ASecondScanOfTheEndpointStandsDown) {
  auto host = scan_host(assistant_line("@<a x@>"));
  // The endpoint's scan lock is held by someone else, so this scan logs that it stood down and
  // touches nothing.
  host.scan_locks_held_elsewhere.emplace_back(ID);
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.state_writes.empty());
  EXPECT_THAT(host.logs, ElementsAre(HasSubstr("stood down")));

  // The lock is held from the cursor read to its write, and released.
  auto free_host = scan_host(assistant_line("@<a x@>"));
  ASSERT_TRUE(tag_send_scan(free_host, ID, "s1", PATH, false));
  // The lock is the first host event and the unlock the last, with no lock left behind.
  EXPECT_EQ(free_host.events.front(), "scan-lock:ep-1");
  EXPECT_EQ(free_host.events.back(), "scan-unlock:ep-1");
  EXPECT_TRUE(free_host.scan_locks.empty());
}

TEST(TagSendScan, CursorIsConsumedBeforeTheSends) {
  auto host = scan_host(assistant_line("@<a x@>"));
  // At send time the stored cursor has already moved past "0", so a hook killed in mid-send cannot
  // send the same lines again.
  host.send_runner = [&host](const Args&) -> OptText {
    EXPECT_NE(host.state[POS], "0") << "a hook killed mid-send would send these lines again";
    return std::string("SENT");
  };
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false));

  auto unwritable = scan_host(assistant_line("@<a x@>")).with_failing_state_writes();
  // Even if the cursor cannot be stored the sends still go out, and the failure is logged.
  ASSERT_TRUE(tag_send_scan(unwritable, ID, "s1", PATH, false));
  EXPECT_THAT(unwritable.logs, Contains(HasSubstr("could not be written")));
}

TEST(TagSendScan, CommuneTextWritesTheFileAndArmsTheWake) {
  // Text opening with >>commune<< is taken as a commune update, not as tags, and the scan returns
  // no report.
  auto host = scan_host(assistant_line(">>commune<<\nstatus done\n!!checkpoint!! wire the branch !!checkpoint!!"));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, false));
  // The commune file is written under .claude in the current working directory, named after the
  // endpoint.
  const auto expected_path = (std::filesystem::current_path() / ".claude" / "ep-1-commune.md").string();
  ASSERT_EQ(host.writes.size(), 1u);
  EXPECT_EQ(host.writes[0].first, expected_path);
  EXPECT_THAT(host.writes[0].second, HasSubstr("status done"));
  EXPECT_EQ(host.state[core::wake_park_rel(ID)], "wire the branch");
  // Arming the wake makes the idle call first, then a self-send whose payload carries the parked
  // directive.
  EXPECT_THAT(host.call_lines(),
              ElementsAre("api --adapter claude-kiv state idle ep-1 --session-id s1",
                          R"(send --from ep-1 ep-1 --json-payload {"wake_arm":"v1","directive":"wire the branch"} --force-native)"));
  EXPECT_THAT(sends(host), Not(Contains(HasSubstr("send --from ep-1 a"))));
}

TEST(TagSendScan, CommuneFileNeverLeavesClaudeFolder) {
  TestHost host(testing::silent_core());
  // Ids with a slash, a backslash or nothing at all are refused, so the file name cannot leave
  // .claude.
  for (const std::string id : {"../../etc/x", "a/b", "a\\b", ""}) {
    EXPECT_FALSE(commune_shortcut_write(host, id, "body")) << id;
  }
  EXPECT_TRUE(host.writes.empty());
  EXPECT_TRUE(commune_shortcut_write(host, "..", "body"));  // "..-commune.md" is a plain name
  EXPECT_THAT(host.writes[0].first, AllOf(HasSubstr("/.claude/"), HasSubstr("/..-commune.md")));
}

TEST(TagSendScan, BadTranscriptLinesNeverStopTheScan) {
  // A non-JSON line, a 20 MiB line (20 << 20 = 20,971,520 bytes) and an invalid UTF-8 byte are
  // each skipped, and the tag after them is still sent.
  const std::string text = "not json\n" + std::string(20u << 20, 'x') + "\n{\"type\":\"assistant\"\xff}\n" +
                           assistant_line("@<a after the noise@>");
  auto host = scan_host(text);
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, false));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));
}

TEST(DigestCursorRel, SanitisedLikeEveryStatePath) {
  // Spaces, @, parentheses and slashes are dropped while dots stay. The suffix .pos or .src tells
  // cursor from source.
  EXPECT_EQ(core::digest_cursor_rel("c c@(n)/p"), "state/digest/ccnp.pos");
  EXPECT_EQ(core::digest_cursor_rel("kiv01"), "state/digest/kiv01.pos");
  EXPECT_EQ(core::digest_source_rel("../x"), "state/digest/..x.src");
}

}  // namespace
}  // namespace ckiv::hook
