/*
 * Tests tag_send_scan, which reads an endpoint's transcript from a stored cursor and finds
 * `@<targets body@>` tags and `>>commune<<` sections in whole assistant lines. Each target is sent
 * through the core's `send --from`, with the body on stdin. The scan holds a per-endpoint lock
 * while it works. It writes its plan to an outbox, and a progress record beside it, before the
 * sends. It moves the cursor, which keeps one mark per transcript path, only once every step is
 * done, then clears both records. So a hook killed at any point neither loses a reply nor resends
 * an old one. TestHost models disk and core: state and files, a send runner, kill points,
 * unreadable and unwritable states, and a sleep counter.
 */
#include "hook/outbound/end_of_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/state_paths.h"
#include "hook/outbound/outbox.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/trail.h"
#include "support/test_host.h"
#include "transcript/source.h"

namespace ckiv::hook {
namespace {

using hook::CoreEnd;
using ::testing::AllOf;
using testing::Args;
using testing::assistant_line;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::OptText;
using testing::TestHost;

constexpr const char* ID = "ep-1";
constexpr const char* PATH = "/t/s1.jsonl";
// Each state path is derived from ID: the scan cursor, the transcript it belongs to, the outbox,
// the outbox's progress record and the trail.
const std::string POS = core::digest_cursor_rel(ID);
const std::string SRC = core::digest_source_rel(ID);
const std::string OUTBOX = core::outbox_rel(ID);
const std::string PROGRESS = core::outbox_progress_rel(ID);
// OLD is the transcript an endpoint wrote before /clear moved it to PATH.
constexpr const char* OLD = "/t/old.jsonl";
const std::string TRAIL = core::digest_trail_rel(ID);

// Sends answer by target: "q" queued, "np" not listening, everything else sent.
testing::Runner send_replies() {
  // A send line reads "send --from ep-1 <target>", so args[3] is the target. "q" answers queued,
  // "np" answers not listening, any other target answers SENT, and non-send commands get an empty
  // reply.
  return [](const Args& args) -> OptText {
    if (args.size() < 4 || args[0] != "send") return std::string();
    if (args[3] == "q") return std::string("QUEUED:q");
    if (args[3] == "np") return std::string("NO_PERCH:np is not listening");
    return std::string("SENT:" + args[3]);
  };
}

// The default cursor "0" scans from the file's start; nullopt stores no cursor, giving first-run
// behaviour.
TestHost scan_host(std::string transcript, std::optional<std::string> cursor = "0") {
  auto host = TestHost(send_replies()).with_file(PATH, std::move(transcript));
  if (cursor) host = std::move(host).with_state(POS, *cursor);
  return host;
}

// How far the endpoint's scan has read the transcript, as stored.
std::optional<std::uint64_t> mark_of(const TestHost& host, const std::string& transcript = PATH) {
  const auto it = host.state.find(POS);
  if (it == host.state.end()) return std::nullopt;
  const auto cursor = decode_cursor(it->second);
  if (!cursor) return std::nullopt;
  // A legacy cursor is a bare offset tied to no transcript and is returned as is. Otherwise the
  // decoded cursor maps each path to its offset, and a missing path gives nullopt.
  if (cursor->legacy) return cursor->legacy->offset;
  const auto mark = cursor->marks.find(transcript);
  return mark == cursor->marks.end() ? std::nullopt : std::optional(mark->second);
}
std::optional<std::uint64_t> cursor_offset(const TestHost& host) { return mark_of(host); }

std::vector<std::string> sends_to(const std::vector<std::string>& targets) {
  std::vector<std::string> lines;
  for (const auto& target : targets) lines.push_back("send --from ep-1 " + target);
  return lines;
}

// The endpoint read `left` of OLD to `offset` (as an older version kept its
// cursor), then /clear moved it to PATH, which holds `fresh` since.
TestHost moved_host(std::string left, std::uint64_t offset, std::string fresh) {
  // The offset is stored as a plain number with SRC naming OLD. note_arrival then records session
  // s2 arriving at PATH by "clear", and PATH's content is set afterwards.
  auto host = TestHost(send_replies())
                  .with_file(OLD, std::move(left))
                  .with_state(POS, std::to_string(offset))
                  .with_state(SRC, OLD);
  note_arrival(host, ID, "s2", "clear", PATH);
  host.files[PATH] = std::move(fresh);
  return host;
}

std::vector<std::string> sends(const TestHost& host) {
  std::vector<std::string> lines;
  for (const auto& line : host.call_lines()) {
    if (line.starts_with("send --from")) lines.push_back(line);
  }
  return lines;
}

TEST(TagSendScan, SendsEachTargetAndAdvancesTheCursor) {
  const std::string line = assistant_line("to you both @<a,q hello peers@> done");
  auto host = scan_host(line);
  // Settle::Skip scans once without waiting for more transcript.
  const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a", "send --from ep-1 q"));
  EXPECT_EQ(host.stdin_of("send --from ep-1 a"), "hello peers");
  // The confirm line groups outcomes with delivered targets first, then queued ones, joined by " ·
  // ".
  EXPECT_EQ(report->confirm, "[tag-send] delivered \u2192 a \u00b7 QUEUED (spooled, target not listening) \u2192 q");
  EXPECT_THAT(report->queued, ElementsAre("q"));
  EXPECT_FALSE(report->failed);
  // The cursor ends at the end of the last whole line.
  EXPECT_EQ(cursor_offset(host), line.size());
}

TEST(TagSendScan, ConfirmPartsByOutcome) {
  struct Case {
    std::string text;
    std::string confirm;
    bool failed;
  };
  // In these cases "np" fails, and a self target is dropped without failing. "q,a" still lists
  // delivered before queued, and several tags merge into one confirm line. Option-like targets
  // count as not delivered.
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
    const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
    ASSERT_TRUE(report) << c.text;
    EXPECT_EQ(report->confirm, c.confirm) << c.text;
    EXPECT_EQ(report->failed, c.failed) << c.text;
    // No send argument may begin with "-", and the endpoint never sends to itself.
    EXPECT_THAT(sends(host), Not(Contains(HasSubstr("ep-1 -")))) << c.text;
    EXPECT_THAT(sends(host), Not(Contains("send --from ep-1 ep-1"))) << c.text;
  }
}

TEST(TagSendScan, PartialLastLineWaitsForTheNextScan) {
  const std::string done = assistant_line("@<a first@>");
  // An assistant line cut off mid-tag with no closing newline, as while the agent is still
  // writing.
  const std::string partial =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"@<b)";
  auto host = scan_host(done + partial);
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));
  // The cursor stops at the end of the last whole line, so the partial one is read again.
  EXPECT_EQ(cursor_offset(host), done.size());

  // The line completes: the next scan sends it, and only it.
  host.files[PATH] = done + assistant_line("@<b second@>");
  host.calls.clear();
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b"));
  host.calls.clear();
  // A third scan finds nothing new and returns nullopt.
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(host), IsEmpty());
}

TEST(TagSendScan, FirstRunSendsOnlyTheLastText) {
  const std::string history(100'000, 'x');
  // 100,000 bytes of filler separate the history tag from the rest. With no cursor only the last
  // assistant text counts, so z and a are never sent.
  const std::string text = assistant_line("@<z history@>", "h1") + history + "\n" + assistant_line("@<a old@>") +
                           assistant_line("@<b current@>");
  auto host = scan_host(text, std::nullopt);
  const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b"));
  EXPECT_THAT(report->confirm, HasSubstr(" \u00b7 tag-scan initialized for this endpoint (this turn only)"));
  EXPECT_EQ(cursor_offset(host), text.size());
  // The first scan reads at most 4096 bytes at once, working back from the end and reading the
  // head, not the whole file.
  EXPECT_LE(host.largest_read, 4096u) << "a first scan reads the transcript from its end, and its head";

  // Only a partial line: nothing sent; it is read once it is whole.
  auto partial = scan_host("{\"type\":\"assis", std::nullopt);
  EXPECT_FALSE(tag_send_scan(partial, ID, "s1", PATH, Settle::Skip));
  EXPECT_EQ(cursor_offset(partial), 0u);
  partial.files[PATH] = assistant_line("@<a whole now@>");
  ASSERT_TRUE(tag_send_scan(partial, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(partial), ElementsAre("send --from ep-1 a"));
}

TEST(TagSendScan, ACursorBelongsToOneTranscript) {
  // After /clear the endpoint writes a new transcript: the old offset would
  // skip its start or re-send a copied history.
  const std::string history = assistant_line("@<a sent long ago@>") + assistant_line("@<b sent too@>");
  const std::string fresh = history + assistant_line("@<c new@>");
  // Cursor "5" belongs to another transcript. PATH is therefore scanned as a first run, and only
  // the last text, c, is sent. The old mark stays 5 under its own path.
  auto host = scan_host(fresh, "5").with_state(SRC, "/t/old.jsonl");
  const auto report = tag_send_scan(host, ID, "s2", PATH, Settle::Skip);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 c"));
  EXPECT_THAT(report->confirm, HasSubstr("tag-scan initialized"));
  EXPECT_EQ(cursor_offset(host), fresh.size());
  EXPECT_EQ(mark_of(host, "/t/old.jsonl"), 5u);

  // A cursor stored before transcripts were remembered is trusted once, then paired.
  auto legacy = scan_host(fresh, std::to_string(history.size()));
  ASSERT_TRUE(tag_send_scan(legacy, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(legacy), ElementsAre("send --from ep-1 c"));
  EXPECT_EQ(decode_cursor(legacy.state[POS])->marks, (std::map<std::string, std::uint64_t>{{PATH, fresh.size()}}));
}

TEST(TagSendScan, ADamagedCursorIsSaidOnceAndNeverResendsHistory) {
  const std::string text = assistant_line("@<a one@>") + assistant_line("@<b two@>");
  // These cursors cannot be parsed: non-numeric, negative, trailing junk, 23 nines (beyond 64
  // bits) and 65 digits. Each falls back to a first run that sends only b, with exactly one log
  // line naming the endpoint.
  for (const std::string& cursor :
       {std::string("garbage"), std::string("-5"), std::string("12abc"), std::string(23, '9'), std::string(65, '1')}) {
    auto host = scan_host(text, cursor);
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip)) << cursor;
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b")) << cursor;
    EXPECT_THAT(host.logs, ElementsAre(HasSubstr("cursor of \"ep-1\" "))) << cursor;
  }
  auto garbage = scan_host(text, "abc\x1b[2J");
  tag_send_scan(garbage, ID, "s1", PATH, Settle::Skip);
  EXPECT_THAT(garbage.logs, ElementsAre(HasSubstr("is not a byte offset: \"abc\\u001b[2J\"")));

  // There but not to be had: said, and gone with the scan's own cursor write.
  for (const auto& [file, why] : {std::pair{POS, "a FIFO"}, std::pair{POS, "a dangling symbolic link"},
                                  std::pair{SRC, "unreadable: Permission denied"}}) {
    // POS or SRC exists but cannot be read. That is logged once as "cannot be read" and "starts
    // afresh". The next scan uses the rewritten cursor, sends only c and logs nothing more.
    auto host = scan_host(text, "10").with_state(SRC, PATH);
    host.unreadable_states[file] = why;
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip)) << why;
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b")) << why;
    EXPECT_THAT(host.logs, ElementsAre(AllOf(HasSubstr("\"ep-1\" cannot be read (" + std::string(why) + ")"),
                                             HasSubstr("starts afresh"))));
    host.files[PATH] += assistant_line("@<c three@>");
    tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 b", "send --from ep-1 c")) << why;
    EXPECT_EQ(host.logs.size(), 1u) << why;
  }
  // parse_cursor trims surrounding whitespace but rejects a leading plus sign.
  EXPECT_EQ(parse_cursor(" 42\n"), 42u);
  EXPECT_EQ(parse_cursor("+42"), std::nullopt);
}

TEST(TagSendScan, ATranscriptShorterThanItsCursorIsReadAgainFromItsStart) {
  const std::string text = assistant_line("@<a one@>") + assistant_line("@<b two@>") + "{\"partial";
  // The cursor is 100 bytes past the end of its own transcript, which means the file shrank. The
  // file is read again from 0 without an "initialized" note, and the cursor stops before the torn
  // line.
  auto host = scan_host(text, std::to_string(text.size() + 100)).with_state(SRC, PATH);
  const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(report);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a", "send --from ep-1 b"));
  EXPECT_THAT(report->confirm, Not(HasSubstr("initialized")));
  EXPECT_EQ(cursor_offset(host), text.find("{\"partial"));
}

using Delivered = std::map<std::string, int>;

// Kills the scan of a fresh host at each of its kill points in turn, counting
// what kiv was handed per target; `then` runs the next hooks and checks.
// Answers how many points there were.
std::size_t kill_at_each_point(const std::function<TestHost()>& make, std::string_view session, Settle settle,
                               const std::function<void(TestHost&, Delivered&, std::size_t)>& then) {
  // The point counts up from 0, with a fresh host and a kill at that point each round. The first
  // round the scan passes without throwing Killed ends the loop, and its number is the count of
  // kill points.
  for (std::size_t point = 0;; ++point) {
    Delivered delivered;
    auto host = make();
    // Counts deliveries by target, whatever the outcome.
    host.send_runner = [&delivered](const Args& args) -> OptText {
      ++delivered[args[3]];
      return std::string("SENT");
    };
    host.kill_at = point;
    try {
      tag_send_scan(host, ID, session, PATH, settle);
      return point;
    } catch (const testing::Killed&) {
      // Clearing the kill point and the locks left behind lets later scans run, as a new process
      // would find no lock held.
      host.kill_at.reset();
      host.scan_locks.clear();
      then(host, delivered, point);
    }
  }
}

// A hook killed while the cursor moves to the new transcript: no reply of
// the old one goes out again, nothing of the new one is lost.
TEST(TagSendScan, AKillAtAnyPointOfAMoveSendsNothingOldAgain) {
  const std::string left = assistant_line("@<a one@>") + assistant_line("@<b two@>") + assistant_line("@<c three@>");
  // fresh is shorter than the old offset, so reusing that offset on PATH would look like a
  // shrunken file read from 0.
  const std::string fresh = assistant_line("nothing for peers yet");  // shorter than what the endpoint leaves
  // The cursor as an install upgraded mid-session has it: the offset, the transcript beside it.
  const auto make = [&] {
    return TestHost(send_replies())
        .with_file(OLD, left)
        .with_file(PATH, fresh)
        .with_state(POS, std::to_string(left.size()))
        .with_state(SRC, OLD);
  };
  // After each kill a new tag is added and two scans run. a, b and c must never go out, and d
  // exactly once.
  const auto kills = kill_at_each_point(make, "s2", Settle::Skip, [](TestHost& host, Delivered& delivered, auto point) {
    host.files[PATH] += assistant_line("@<d new@>");
    tag_send_scan(host, ID, "s2", PATH, Settle::Skip);
    tag_send_scan(host, ID, "s2", PATH, Settle::Skip);
    for (const std::string target : {"a", "b", "c"}) EXPECT_EQ(delivered[target], 0) << target << " at " << point;
    EXPECT_EQ(delivered["d"], 1) << "at kill point " << point;
  });
  EXPECT_GE(kills, 2u);
}

TEST(TagSendScan, ALongTailIsReadInPiecesAndEachReplySentOnce) {
  // Read size in bytes passed to the scan, kept small so the tail spans many reads.
  constexpr std::size_t PIECE = 256;
  const std::string tool =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"some output"}]}})"
      "\n";
  std::string tail;
  std::vector<std::string> targets;
  // 40 tool-result and reply pairs come first. Then a line longer than three pieces, and a last
  // reply followed by a 6-byte torn line.
  for (int i = 0; i < 40; ++i) {
    targets.push_back("t" + std::to_string(i));
    tail += tool + assistant_line("@<" + targets.back() + " reply " + std::to_string(i) + "@>");
  }
  // A line longer than a piece is read whole; the last reply straddles pieces.
  targets.emplace_back("long");
  tail += assistant_line("@<long " + std::string(3 * PIECE, 'x') + "@>");
  targets.emplace_back("last");
  tail += tool + assistant_line("@<last the end@>") + "{\"torn";
  ASSERT_GT(tail.size(), 30 * PIECE);

  // The transcript the endpoint left, and its own new lines.
  auto moved = moved_host(tail, 0, assistant_line("@<c new@>"));
  auto own = scan_host(tail);
  for (auto* host : {&moved, &own}) {
    tag_send_scan(*host, ID, "s2", PATH, Settle::Skip, PIECE);
    tag_send_scan(*host, ID, "s2", PATH, Settle::Skip, PIECE);
    // No single read exceeds four pieces, which bounds memory by the piece size and the longest
    // line.
    EXPECT_LE(host->largest_read, 4 * PIECE) << "memory follows the piece and the longest line";
  }
  auto with_new = targets;
  with_new.emplace_back("c");
  EXPECT_EQ(sends(moved), sends_to(with_new));
  EXPECT_EQ(sends(own), sends_to(targets));
  // The cursor stops 6 bytes short, at the start of the torn line.
  EXPECT_EQ(cursor_offset(own), tail.size() - 6) << "the torn line waits";
}

TEST(TagSendScan, SettleWaitsForTheFinalMessage) {
  const std::string tool =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"x"}]}})"
      "\n";
  {
    // Settle::Wait with only a tool result at the end sleeps 6 times, then gives up. The cursor
    // still moves past that line.
    auto host = scan_host(tool);
    EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Wait));
    EXPECT_EQ(host.sleeps, 6u);
    EXPECT_EQ(cursor_offset(host), tool.size());
  }
  {
    // An empty transcript with no cursor also sleeps 6 times and stores cursor 0.
    auto host = scan_host("", std::nullopt);
    EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Wait));
    EXPECT_EQ(host.sleeps, 6u);
    EXPECT_EQ(cursor_offset(host), 0u);
  }
  {
    const std::string attachment = R"({"type":"attachment","attachment":{"type":"hook_success"}})"
                                   "\n";
    const std::string grown = tool + attachment + assistant_line("@<a final@>");
    // The transcript grows after the first sleep, so one sleep is enough to find and send the
    // final reply.
    auto host = scan_host(tool + attachment).with_file_after_sleep(PATH, grown);
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Wait));
    EXPECT_EQ(host.sleeps, 1u);
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));
    EXPECT_EQ(cursor_offset(host), grown.size());
  }
  {
    // A final assistant line already present needs no sleep.
    auto host = scan_host(assistant_line("@<a ready@>"));
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Wait));
    EXPECT_EQ(host.sleeps, 0u);
  }
}

TEST(TagSendScan, NothingHappensWithoutIdPathOrTranscript) {
  auto host = scan_host(assistant_line("@<a x@>"));
  // An empty id, an empty path or a missing transcript each return nullopt with no calls and no
  // state writes.
  EXPECT_FALSE(tag_send_scan(host, "", "s1", PATH, Settle::Skip));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", "", Settle::Skip));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", "/t/missing.jsonl", Settle::Skip));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.state_writes.empty());
}

TEST(TagSendScan, ASecondScanOfTheEndpointStandsDown) {
  auto host = scan_host(assistant_line("@<a x@>"));
  // The endpoint's scan lock is held elsewhere: the scan returns nullopt, touches nothing and logs
  // that it "stood down".
  host.scan_locks_held_elsewhere.emplace_back(ID);
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.state_writes.empty());
  EXPECT_THAT(host.logs, ElementsAre(HasSubstr("stood down")));

  // The lock is held from the cursor read to its write, and released.
  auto free_host = scan_host(assistant_line("@<a x@>"));
  ASSERT_TRUE(tag_send_scan(free_host, ID, "s1", PATH, Settle::Skip));
  // Locking is the first event and unlocking the last, so the lock covers the cursor read through
  // its write.
  EXPECT_EQ(free_host.events.front(), "scan-lock:ep-1");
  EXPECT_EQ(free_host.events.back(), "scan-unlock:ep-1");
  EXPECT_TRUE(free_host.scan_locks.empty());
}

TEST(TagSendScan, TheOutboxHoldsThePlanUntilEverySendIsDone) {
  auto host = scan_host(assistant_line("@<a,q hello@>"));
  std::vector<std::size_t> done_before;
  // Inside each send the cursor is still 0 and the outbox decodes with both steps. Progress shows
  // 0 outcomes before the first send and 1 before the second.
  host.send_runner = [&host, &done_before](const Args& args) -> OptText {
    // A hook killed here must leave the lines to the next scan, with what is left to send.
    EXPECT_EQ(mark_of(host), 0u);
    const auto box = decode_outbox(host.state[OUTBOX]);
    EXPECT_TRUE(box);
    if (box) {
      EXPECT_EQ(box->steps.size(), 2u);
      done_before.push_back(progress_of(*box, host.read_state(PROGRESS)).outcomes.size());
    }
    return send_replies()(args);
  };
  const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(report);
  EXPECT_THAT(done_before, ElementsAre(0u, 1u));
  // After all sends the cursor has moved, and both the outbox and its progress record are gone.
  EXPECT_NE(mark_of(host), 0u);
  EXPECT_EQ(host.read_state(OUTBOX), std::nullopt);
  EXPECT_EQ(host.read_state(PROGRESS), std::nullopt);
}

TEST(TagSendScan, NothingIsSentWhenTheStateCannotBeWritten) {
  // A full disk: one line says why, and no later scan sends anything twice.
  const std::string first = assistant_line("@<a one@>");
  {
    // Every state write fails, so nothing is sent and one log line says why.
    auto host = scan_host(first).with_failing_state_writes();
    EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
    EXPECT_THAT(sends(host), IsEmpty());
    EXPECT_THAT(host.logs, ElementsAre(HasSubstr("could not be written — nothing is sent this time")));
  }
  // Only the cursor is unwritable: the outbox goes out once and then holds the
  // lines back until the cursor can move.
  auto host = scan_host(first + assistant_line("@<b two@>"));
  // Only POS is unwritable. The first scan sends a and b and confirms. Later scans find the outbox
  // still waiting, send nothing and return nullopt. Once writable, only the new c goes out.
  host.unwritable_states = {POS};
  std::vector<bool> confirmed;
  for (int scan = 0; scan < 3; ++scan)
    confirmed.push_back(tag_send_scan(host, ID, "s1", PATH, Settle::Skip).has_value());
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a", "send --from ep-1 b"));
  EXPECT_THAT(confirmed, ElementsAre(true, false, false)) << "a waiting outbox is not confirmed on every tool call";
  EXPECT_THAT(host.logs, Contains(HasSubstr("cursor for \"ep-1\" could not be written")));
  host.unwritable_states.clear();
  host.files[PATH] += assistant_line("@<c three@>");
  host.calls.clear();
  tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 c"));
}

// Delivered means kiv ran with the body: a send killed after it answered still counts.
TEST(TagSendScan, AKillAtAnyPointLosesNoSection) {
  // Targets a and b, a commune section and target c, scanned with Settle::Wait in each killed run.
  const std::string before =
      assistant_line("@<a,b first@>") + assistant_line(">>commune<<\nnotes") + assistant_line("@<c second@>");
  const std::string after = before + assistant_line("@<d later@>");
  const auto kills = kill_at_each_point(
      [&] { return scan_host(before); }, "s1", Settle::Wait,
      [&](TestHost& host, Delivered& delivered, std::size_t point) {
        // The next hook runs while the agent writes on.
        host.files[PATH] = after;
        tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
        tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
        int extra = 0;
        // Every target arrives at least once, and across all targets at most one extra delivery is
        // allowed: the send in flight when the kill came.
        for (const std::string target : {"a", "b", "c", "d"}) {
          EXPECT_GE(delivered[target], 1) << target << " lost at kill point " << point;
          extra += std::max(0, delivered[target] - 1);
        }
        EXPECT_LE(extra, 1) << "more than the send in flight went twice at kill point " << point;
        // The runs must end with the cursor at the end, the outbox cleared and the commune file
        // holding "notes".
        EXPECT_EQ(cursor_offset(host), after.size()) << point;
        EXPECT_EQ(host.read_state(OUTBOX), std::nullopt) << point;
        EXPECT_THAT(host.writes, Contains(::testing::Pair(HasSubstr("ep-1-commune.md"), "notes"))) << point;
      });
  // Expects at least 10 kill points.
  EXPECT_GE(kills, 10u);
}

TEST(TagSendScan, AnUnansweredSendWaitsForTheNextScan) {
  auto host = scan_host(assistant_line("@<a,b hi@>"));
  int b_tries = 0;
  int answer_b_from = 2;  // kiv answers b from its third try on
  host.send_runner = [&](const Args& args) -> OptText {
    if (args[3] != "b") return std::string("SENT");
    // nullopt models kiv giving no answer to that send.
    return b_tries++ >= answer_b_from ? OptText(std::string("SENT")) : std::nullopt;
  };
  const auto first = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(first);
  // The first scan confirms only a and logs the missing answer. The cursor stays 0 because b's
  // step is still open.
  EXPECT_EQ(first->confirm, "[tag-send] delivered \u2192 a");
  EXPECT_THAT(host.logs, Contains(HasSubstr("got no answer from kiv")));
  EXPECT_EQ(mark_of(host), 0u);
  tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  const auto third = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->confirm, "[tag-send] delivered \u2192 a, b");
  // a goes once, and b three times across three scans. The cursor moves only once b is answered.
  EXPECT_THAT(sends(host),
              ElementsAre("send --from ep-1 a", "send --from ep-1 b", "send --from ep-1 b", "send --from ep-1 b"));
  EXPECT_NE(mark_of(host), 0u);

  // A body kiv never answers is given up after a few scans, reported as not delivered.
  auto stuck = scan_host(assistant_line("@<b hi@>"));
  // A target that never answers is tried once per scan. After MAX_UNANSWERED_TRIES scans it is
  // reported failed, and the cursor moves on.
  stuck.send_runner = [](const Args&) -> OptText { return std::nullopt; };
  std::optional<TagSendReport> last;
  for (unsigned scan = 0; scan < MAX_UNANSWERED_TRIES; ++scan)
    last = tag_send_scan(stuck, ID, "s1", PATH, Settle::Skip);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->failed);
  EXPECT_EQ(sends(stuck).size(), MAX_UNANSWERED_TRIES);
  EXPECT_NE(mark_of(stuck), 0u);
}

TEST(TagSendScan, ALeftOutboxThatIsNotWholeIsPlannedAgain) {
  const std::string line = assistant_line("@<a hi@>");
  // Outboxes that do not decode are logged as "is not an outbox", dropped and planned again from
  // the transcript.
  for (const std::string junk : {"{", "[]", R"({"v":1})", "not json"}) {
    auto host = scan_host(line).with_state(OUTBOX, junk);
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip)) << junk;
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a")) << junk;
    EXPECT_EQ(cursor_offset(host), line.size()) << junk;
    EXPECT_THAT(host.logs, ElementsAre(HasSubstr("is not an outbox: "))) << junk;
  }
  // An outbox path that cannot be read is dropped, and its reason is logged.
  for (const std::string why : {"a directory", "larger than 67108864 bytes"}) {
    auto host = scan_host(line);
    host.unreadable_states[OUTBOX] = why;
    ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip)) << why;
    EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a")) << why;
    EXPECT_THAT(host.logs, ElementsAre(HasSubstr("cannot be read (" + why + ") — dropped"))) << why;
  }
  // One that cannot even be cleared holds the lines back and says so.
  auto stuck = scan_host(line);
  // An outbox that cannot be read or cleared blocks the scan: nothing is sent and nullopt is
  // returned.
  stuck.unreadable_states[OUTBOX] = "a directory";
  stuck.unwritable_states = {OUTBOX};
  EXPECT_FALSE(tag_send_scan(stuck, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(stuck), IsEmpty());
  EXPECT_THAT(stuck.logs, ElementsAre(HasSubstr("(a directory) and cannot be cleared — nothing is sent")));
  // Another endpoint's outbox under a look-alike id is never sent as this one.
  Outbox other = plan_outbox("ep 1", tag_scan::plan_dispatch({"@<a theirs@>"}));
  other.nonce = "n";
  auto host = scan_host(line).with_state(OUTBOX, encode_outbox(other));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(host), IsEmpty());
}

TEST(TagSendScan, ASendEndedBySignalWasNotAnswered) {
  for (const std::string wrote : {"", "SENT:b"}) {
    // b's send ends by signal 9, with empty output or with "SENT:b". Either way it counts as
    // unanswered.
    auto host =
        scan_host(assistant_line("@<a,b hi@>")).with_run_of("send --from ep-1 b", {CoreEnd::Signaled, 9, "", wrote});
    const auto report = tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->confirm, "[tag-send] delivered \u2192 a") << wrote;
    EXPECT_THAT(host.logs, ElementsAre(HasSubstr("got no answer from kiv"))) << wrote;
    EXPECT_EQ(mark_of(host), 0u);
    host.runs_of.clear();
    // The next scan retries only b, for three send lines in all.
    EXPECT_EQ(tag_send_scan(host, ID, "s1", PATH, Settle::Skip)->confirm, "[tag-send] delivered \u2192 a, b") << wrote;
    EXPECT_EQ(sends(host).size(), 3u) << wrote;
  }
}

TEST(TagSendScan, AnUnwritableProgressRecordSendsNothingTwice) {
  auto host = scan_host(assistant_line("@<a,b hi@>"));
  // With the progress record unwritable, five scans send nothing and the cursor stays 0. Once
  // writable, later scans send a and b.
  host.unwritable_states = {PROGRESS};
  for (int scan = 0; scan < 5; ++scan) tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  EXPECT_THAT(sends(host), IsEmpty());
  EXPECT_THAT(host.logs, Contains(HasSubstr("progress of \"ep-1\" could not be written — nothing is sent")));
  EXPECT_EQ(mark_of(host), 0u);
  host.unwritable_states.clear();
  tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  tag_send_scan(host, ID, "s1", PATH, Settle::Skip);
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a", "send --from ep-1 b"));

  // A record there but not to be had: its steps are taken again, and it says so.
  auto unreadable = scan_host(assistant_line("@<a hi@>"));
  // A valid outbox for this endpoint, with its cursor at the file's end. The progress record is an
  // unreadable FIFO, so the steps run again and that is logged.
  Outbox box = plan_outbox(ID, tag_scan::plan_dispatch({"@<a hi@>"}));
  box.nonce = "n";
  box.transcript = PATH;
  box.cursor = unreadable.files[PATH].size();
  unreadable.state[OUTBOX] = encode_outbox(box);
  unreadable.unreadable_states[PROGRESS] = "a FIFO";
  tag_send_scan(unreadable, ID, "s1", PATH, Settle::Skip);
  EXPECT_THAT(sends(unreadable), ElementsAre("send --from ep-1 a"));
  EXPECT_THAT(unreadable.logs, ElementsAre(HasSubstr("progress of \"ep-1\" cannot be read (a FIFO)")));
}

TEST(Outbox, RoundTripsAndReadsItsProgress) {
  // One dispatch has targets a, -x and ep-1; another has only ep-1; and there is one commune
  // entry. -x becomes a Refuse step and self targets make no step but set self_target.
  tag_scan::DispatchPlan plan{{{{"a", "-x", "ep-1"}, "one \"body\"\n\u00e9"}, {{"ep-1"}, "self only"}}, {"commune"}};
  Outbox box = plan_outbox(ID, plan);
  box.nonce = "17-4242";
  box.cursor = 99;
  box.transcript = PATH;
  EXPECT_THAT(box.steps, ElementsAre(OutboxStep{StepKind::Send, "a", 0}, OutboxStep{StepKind::Refuse, "-x", 0},
                                     OutboxStep{StepKind::Commune, "", 1}));
  EXPECT_TRUE(box.self_target);
  EXPECT_EQ(decode_outbox(encode_outbox(box)), box);

  struct Case {
    std::optional<std::string> record;
    std::string outcomes;
  };
  // A record reads nonce:unanswered:outcomes, with outcomes used only when the nonce matches and
  // the fields parse. "DFCD" is too long for the three steps, and "DC" is also rejected.
  const std::vector<Case> cases = {
      {"17-4242:0:DF", "DF"}, {"17-4242:2:", ""},  {std::nullopt, ""}, {"other:0:DF", ""},       {"17-4242:0:DFCD", ""},
      {"17-4242:0:DC", ""},   {"17-4242:x:D", ""}, {"17-4242", ""},    {"17-4242:0:DFC", "DFC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_of(box, c.record).outcomes, c.outcomes) << c.record.value_or("<none>");
  }
  // The middle field gives the unanswered count, here 2.
  EXPECT_EQ(progress_of(box, "17-4242:2:").unanswered, 2u);
  // The tally "QF" reads queued for a and no perch for -x, and self_target adds "self-target
  // dropped".
  EXPECT_EQ(tag_send_confirm(tally_of(box, "QF"), false),
            "[tag-send] QUEUED (spooled, target not listening) \u2192 a \u00b7 NO PERCH (not delivered) \u2192 -x "
            "\u00b7 self-target dropped");
}

TEST(TagSendScan, CommuneTextWritesTheFileAndArmsTheWake) {
  // A commune section writes .claude/ep-1-commune.md under the working directory and stores the
  // checkpoint directive as the wake park. It then marks the endpoint idle and sends itself a
  // wake_arm payload. With no tag sends the scan returns nullopt.
  auto host = scan_host(assistant_line(">>commune<<\nstatus done\n!!checkpoint!! wire the branch !!checkpoint!!"));
  EXPECT_FALSE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  const auto expected_path = (std::filesystem::current_path() / ".claude" / "ep-1-commune.md").string();
  ASSERT_EQ(host.writes.size(), 1u);
  EXPECT_EQ(host.writes[0].first, expected_path);
  EXPECT_THAT(host.writes[0].second, HasSubstr("status done"));
  EXPECT_EQ(host.state[core::wake_park_rel(ID)], "wire the branch");
  EXPECT_THAT(
      host.call_lines(),
      ElementsAre(
          "api --adapter claude-kiv state idle ep-1 --session-id s1",
          R"(send --from ep-1 ep-1 --json-payload {"wake_arm":"v1","directive":"wire the branch"} --force-native)"));
  EXPECT_THAT(sends(host), Not(Contains(HasSubstr("send --from ep-1 a"))));
}

TEST(TagSendScan, CommuneFileNeverLeavesClaudeFolder) {
  TestHost host(testing::silent_core());
  // Ids with a slash, a backslash, a parent path or nothing at all are refused. ".." is accepted
  // because it yields the plain name "..-commune.md".
  for (const std::string id : {"../../etc/x", "a/b", "a\\b", ""}) {
    EXPECT_FALSE(commune_shortcut_write(host, id, "body")) << id;
  }
  EXPECT_TRUE(host.writes.empty());
  EXPECT_TRUE(commune_shortcut_write(host, "..", "body"));  // "..-commune.md" is a plain name
  EXPECT_THAT(host.writes[0].first, AllOf(HasSubstr("/.claude/"), HasSubstr("/..-commune.md")));
}

TEST(TagSendScan, BadTranscriptLinesNeverStopTheScan) {
  // A non-JSON line, a 20 MiB line and a line with an invalid UTF-8 byte are all passed over, and
  // the later tag still goes out.
  const std::string text = "not json\n" + std::string(20u << 20, 'x') + "\n{\"type\":\"assistant\"\xff}\n" +
                           assistant_line("@<a after the noise@>");
  auto host = scan_host(text);
  ASSERT_TRUE(tag_send_scan(host, ID, "s1", PATH, Settle::Skip));
  EXPECT_THAT(sends(host), ElementsAre("send --from ep-1 a"));

  // A line too long to hold is passed over, read a piece at a time.
  const std::string huge = assistant_line("@<b " + std::string(transcript::MAX_LINE_BYTES, 'x') + "@>");
  auto passed = scan_host(huge + assistant_line("@<c after it@>"));
  tag_send_scan(passed, ID, "s1", PATH, Settle::Skip, 1u << 20);
  EXPECT_THAT(sends(passed), ElementsAre("send --from ep-1 c"));
  EXPECT_LE(passed.largest_read, transcript::MAX_LINE_BYTES + 1);
}

TEST(DigestCursorRel, SanitisedLikeEveryStatePath) {
  // Sanitising drops spaces, "@", parentheses and slashes but keeps letters, digits and dots.
  EXPECT_EQ(core::digest_cursor_rel("c c@(n)/p"), "state/digest/ccnp.pos");
  EXPECT_EQ(core::digest_cursor_rel("kiv01"), "state/digest/kiv01.pos");
  EXPECT_EQ(core::digest_source_rel("../x"), "state/digest/..x.src");
}

}  // namespace
}  // namespace ckiv::hook
