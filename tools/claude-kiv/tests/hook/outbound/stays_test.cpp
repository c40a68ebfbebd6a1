// Whose replies are whose when endpoints move between transcripts: two
// endpoints taking turns on one session, /clear, compactions, forks, resumes,
// and the session starts and ends a kill took away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/state_paths.h"
#include "hook/outbound/end_of_turn.h"
#include "hook/outbound/scan_cursor.h"
#include "hook/outbound/stays.h"
#include "hook/outbound/trail.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::Args;
using testing::assistant_line;
using ::testing::HasSubstr;
using testing::OptText;
using testing::TestHost;

// (sending endpoint, target) -> how many times kiv was handed it.
using Sent = std::map<std::pair<std::string, std::string>, int>;

// A fork's copy of a record, as Claude Code 2.1.347 marks it.
std::string marked_copy(const std::string& line, const std::string& session) {
  return "{\"requestSessionId\":\"" + session + "\"," + line.substr(1);
}

// Transcripts in one folder and the endpoints that run sessions on them.
struct World {
  TestHost host = TestHost(testing::silent_core());
  Sent sent;

  World() {
    host.send_runner = [this](const Args& args) -> OptText {
      ++sent[{args[2], args[3]}];
      return std::string("SENT:" + args[3]);
    };
  }
  // A session start that served the endpoint (a killed one is simply not called).
  void start(const std::string& ep, const std::string& session, const std::string& source, const std::string& path) {
    note_arrival(host, ep, session, source, path);
  }
  void end(const std::string& ep, const std::string& session, const std::string& path) {
    note_departure(host, ep, session, path);
  }
  void write(const std::string& path, const std::string& text) { host.files[path] += text; }
  // A reply with a tag section to `target`.
  void reply(const std::string& path, const std::string& target, const std::string& uuid = "") {
    write(path, assistant_line("@<" + target + " body of " + target + "@>", uuid.empty() ? target : uuid));
  }
  std::optional<TagSendReport> scan(const std::string& ep, const std::string& path, const std::string& session = "s",
                                    Settle settle = Settle::Skip) {
    return tag_send_scan(host, ep, session, path, settle);
  }
};

const std::string A = "/p/sA.jsonl", B = "/p/sB.jsonl", F = "/p/sF.jsonl", G = "/p/sG.jsonl", H = "/p/sH.jsonl";
// Records Claude Code appends around a resume, a session end and a compaction: no reply among them.
const std::string NOISE = R"({"type":"system","subtype":"noise","content":"x"})"
                          "\n";

TEST(Stays, TwoEndpointsTakingTurnsOnOneSessionEachSendOnlyTheirOwn) {
  // What a kill took away: the session ends, or one start of b1's.
  struct Case {
    const char* name;
    bool ends;
    bool b1_comes_back_noted;
  };
  for (const auto& c : {Case{"every start and end noted", true, true}, Case{"no session end noted", false, true},
                        Case{"b1's return not noted", true, false}}) {
    World w;
    w.start("b1", "sA", "startup", A);
    w.reply(A, "a-one");
    w.scan("b1", A);
    if (c.ends) w.end("b1", "sA", A);
    w.write(A, NOISE);
    w.start("b2", "sA", "resume", A);
    w.reply(A, "b-one");
    w.scan("b2", A);
    if (c.ends) w.end("b2", "sA", A);
    w.write(A, NOISE);
    if (c.b1_comes_back_noted) w.start("b1", "sA", "resume", A);
    w.reply(A, "a-two");
    w.scan("b1", A, "sA");
    w.scan("b1", A, "sA");
    if (c.ends) w.end("b1", "sA", A);
    w.start("b2", "sA", "resume", A);
    w.reply(A, "b-two");
    w.scan("b2", A);
    w.scan("b2", A);
    EXPECT_EQ(w.sent, (Sent{{{"b1", "a-one"}, 1}, {{"b2", "b-one"}, 1}, {{"b1", "a-two"}, 1}, {{"b2", "b-two"}, 1}}))
        << c.name;
  }
}

TEST(Stays, ABrandNewEndpointResumingAnothersSessionSendsNothingOfItsPast) {
  for (const bool other_ended : {true, false}) {
    World w;
    w.start("ep2", "sX", "startup", A);
    w.reply(A, "x-one");
    w.scan("ep2", A);
    if (other_ended) w.end("ep2", "sX", A);
    w.start("new", "sX", "resume", A);
    // Its first turn opens with a tool call: nothing of its own yet.
    const auto first = w.scan("new", A);
    EXPECT_FALSE(first) << other_ended;
    w.reply(A, "n-one");
    const auto second = w.scan("new", A);
    ASSERT_TRUE(second);
    EXPECT_THAT(second->confirm, ::testing::Not(HasSubstr("initialized")));
    EXPECT_EQ(w.sent, (Sent{{{"ep2", "x-one"}, 1}, {{"new", "n-one"}, 1}})) << other_ended;
  }
  // Its first Stop, with its own reply written only after the Stop began.
  World w;
  w.start("ep2", "sX", "startup", A);
  w.reply(A, "x-one");
  w.scan("ep2", A);
  w.start("new", "sX", "resume", A);
  w.host = std::move(w.host).with_file_after_sleep(A, w.host.files[A] + assistant_line("@<n-one mine@>"));
  w.scan("new", A, "sX", Settle::Wait);
  EXPECT_EQ(w.sent, (Sent{{{"ep2", "x-one"}, 1}, {{"new", "n-one"}, 1}}));
}

TEST(Stays, AForksCopiesAreToldByTheirOwnRecordsWhateverItsSourceHoldsLater) {
  for (const bool marked : {true, false}) {
    const auto copy = [&](const std::string& line, const std::string& session) {
      return marked ? marked_copy(line, session) : line;
    };
    World w;
    // ep1 and ep2 take turns on sA; ep1 forks it, then ep2 replies in sA again.
    w.start("ep1", "sA", "startup", A);
    w.reply(A, "a1");
    w.reply(A, "a2");
    w.scan("ep1", A);
    w.end("ep1", "sA", A);
    w.start("ep2", "sA", "resume", A);
    w.reply(A, "e1");
    w.scan("ep2", A);
    w.end("ep2", "sA", A);
    const std::string source = w.host.files[A];
    w.start("ep1", "sF", "fork", F);
    std::string copies;
    for (const auto& line : {assistant_line("@<a1 body of a1@>", "a1"), assistant_line("@<a2 body of a2@>", "a2"),
                             assistant_line("@<e1 body of e1@>", "e1")}) {
      copies += copy(line, "sA");
    }
    w.write(F, copies);
    w.reply(F, "f1");
    w.reply(F, "f2");  // two replies before the fork's first scan
    w.start("ep2", "sA", "resume", A);
    w.reply(A, "e2");
    w.scan("ep2", A);
    w.scan("ep1", F, "sF");
    // A fork of the fork, and a fork of it made before its first scan.
    w.end("ep1", "sF", F);
    w.start("ep1", "sG", "fork", G);
    std::string fork_copies;
    for (const auto& line : {assistant_line("@<a1 body of a1@>", "a1"), assistant_line("@<a2 body of a2@>", "a2"),
                             assistant_line("@<e1 body of e1@>", "e1")}) {
      fork_copies += copy(line, "sA");
    }
    for (const auto& line : {assistant_line("@<f1 body of f1@>", "f1"), assistant_line("@<f2 body of f2@>", "f2")}) {
      fork_copies += copy(line, "sF");
    }
    w.write(G, fork_copies);
    w.reply(G, "g1");
    w.start("ep2", "sH", "fork", H);
    w.write(H, w.host.files[G].substr(0, fork_copies.size()) +
                   (marked ? marked_copy(assistant_line("@<g1 body of g1@>", "g1"), "sG")
                           : assistant_line("@<g1 body of g1@>", "g1")));
    w.reply(H, "h1");
    w.scan("ep2", H, "sH");
    w.scan("ep1", G, "sG");
    EXPECT_EQ(w.sent, (Sent{{{"ep1", "a1"}, 1},
                            {{"ep1", "a2"}, 1},
                            {{"ep2", "e1"}, 1},
                            {{"ep2", "e2"}, 1},
                            {{"ep1", "f1"}, 1},
                            {{"ep1", "f2"}, 1},
                            {{"ep1", "g1"}, 1},
                            {{"ep2", "h1"}, 1}}))
        << (marked ? "copies marked" : "copies unmarked");
  }
}

TEST(Stays, AForkWhoseCopiesCannotBeToldApartSendsOnlyItsNewestReply) {
  World w;
  w.start("ep1", "sF", "fork", F);
  // Copies of a transcript that is gone, without marks.
  w.write(F, assistant_line("@<old1 x@>", "o1") + assistant_line("@<old2 x@>", "o2"));
  w.reply(F, "f1");
  w.scan("ep1", F, "sF");
  w.reply(F, "f2");
  w.scan("ep1", F, "sF");
  EXPECT_EQ(w.sent, (Sent{{{"ep1", "f1"}, 1}, {{"ep1", "f2"}, 1}}));
}

TEST(Stays, NoByteIsReadTwiceWhateverTheRecordsMissed) {
  {
    // A cursor of the oldest form (a bare offset, its transcript beside it), then a compaction.
    World w;
    w.reply(A, "r1");
    w.host.state[core::digest_cursor_rel("ep")] = std::to_string(w.host.files[A].size());
    w.host.state[core::digest_source_rel("ep")] = A;
    w.reply(A, "r2");
    w.start("ep", "sA", "compact", A);
    w.reply(A, "r3");
    w.scan("ep", A);
    w.scan("ep", A);
    EXPECT_EQ(w.sent, (Sent{{{"ep", "r2"}, 1}, {{"ep", "r3"}, 1}})) << "oldest cursor";
  }
  {
    // /clear whose session start was killed, then a compaction there.
    World w;
    w.start("ep", "sA", "startup", A);
    w.reply(A, "a1");
    w.scan("ep", A);
    w.end("ep", "sA", A);
    w.reply(B, "b1");
    w.scan("ep", B, "sB");
    w.reply(B, "b2");
    w.start("ep", "sB", "compact", B);
    w.reply(B, "b3");
    w.scan("ep", B, "sB");
    w.scan("ep", B, "sB");
    EXPECT_EQ(w.sent, (Sent{{{"ep", "a1"}, 1}, {{"ep", "b1"}, 1}, {{"ep", "b2"}, 1}, {{"ep", "b3"}, 1}}))
        << "compaction after a missed move";
  }
}

TEST(Stays, ALateScanOfATranscriptLeftBehindSendsNothingAndMovesNoMarkBack) {
  World w;
  w.start("ep", "sA", "startup", A);
  w.reply(A, "a1");
  w.scan("ep", A);
  w.reply(A, "a2");  // its Stop never ran
  w.end("ep", "sA", A);
  w.write(A, NOISE);
  w.start("ep", "sB", "clear", B);
  w.reply(B, "b1");
  w.scan("ep", B, "sB");
  w.scan("ep", A, "sA");  // the old session's late Stop
  w.reply(B, "b2");
  w.scan("ep", B, "sB");
  EXPECT_EQ(w.sent, (Sent{{{"ep", "a1"}, 1}, {{"ep", "a2"}, 1}, {{"ep", "b1"}, 1}, {{"ep", "b2"}, 1}}));
}

// A session whose endpoint the core names: its startup and resume note nothing.
TEST(Stays, AnEndpointNamedByTheCoreSendsEachReplyOnce) {
  World w;
  w.reply(A, "a0");
  w.scan("ep", A, "sA");
  w.reply(A, "a1");
  w.scan("ep", A, "sA");
  w.end("ep", "sA", A);
  w.start("ep", "sB", "clear", B);
  w.reply(B, "b1");
  w.scan("ep", B, "sB");
  w.end("ep", "sB", B);
  w.write(A, NOISE);  // resumed: not noted
  w.reply(A, "a2");
  w.scan("ep", A, "sA");
  w.start("ep", "sA", "compact", A);
  w.reply(A, "a3");
  w.scan("ep", A, "sA");
  w.scan("ep", A, "sA");
  EXPECT_EQ(w.sent,
            (Sent{{{"ep", "a0"}, 1}, {{"ep", "a1"}, 1}, {{"ep", "b1"}, 1}, {{"ep", "a2"}, 1}, {{"ep", "a3"}, 1}}));
}

TEST(Stays, HostileStateIsSaidOnceAndLosesNoReply) {
  const std::string trail_rel = core::digest_trail_rel("ep");
  const std::string pos_rel = core::digest_cursor_rel("ep");
  const std::string top = std::to_string(UINT64_MAX);
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a stay numbered at the top of its range", trail_rel,
       R"({"v":2,"stays":[{"seq":)" + top +
           R"(,"session_id":"sA","transcript":"/p/sA.jsonl","from":0,"fork":false,"at":1}]})",
       "is not a trail"},
      {"an older trail's move at the top", trail_rel,
       R"({"v":1,"moves":[{"seq":)" + top +
           R"(,"session_id":"sA","transcript":"/p/sA.jsonl","offset":0,"fork":false}]})",
       "is not a trail"},
      {"an older cursor that followed the top move", pos_rel,
       R"({"transcript":"/p/sA.jsonl","offset":0,"trail":)" + top + "}", "is not a byte offset"},
  };
  for (const auto& c : cases) {
    World w;
    w.host.state[c.path] = c.text;
    w.reply(A, "a1");
    w.scan("ep", A, "sA");
    w.start("ep", "sB", "clear", B);
    w.reply(B, "b1");
    w.scan("ep", B, "sB");
    w.reply(B, "b2");
    w.scan("ep", B, "sB");
    EXPECT_EQ(w.sent, (Sent{{{"ep", "a1"}, 1}, {{"ep", "b1"}, 1}, {{"ep", "b2"}, 1}})) << c.name;
    EXPECT_EQ(std::count_if(w.host.logs.begin(), w.host.logs.end(),
                            [&](const std::string& line) { return line.find(c.said) != std::string::npos; }),
              1)
        << c.name;
  }

  // Stays of a transcript that are damaged are said once and started again.
  World w;
  w.start("ep", "sA", "startup", A);
  w.host.state[core::transcript_stays_rel(A)] = "{\"v\":";
  w.reply(A, "a1");
  w.scan("ep", A);
  w.reply(A, "a2");
  w.scan("ep", A);
  EXPECT_EQ(w.sent, (Sent{{{"ep", "a1"}, 1}, {{"ep", "a2"}, 1}}));
  EXPECT_EQ(
      std::count_if(w.host.logs.begin(), w.host.logs.end(),
                    [](const std::string& line) { return line.find("are not stays of it") != std::string::npos; }),
      1);
}

TEST(Stays, ATranscriptRewrittenUnderAStayStillOpenIsReadAgain) {
  World w;
  w.start("ep", "sA", "startup", A);
  w.reply(A, "a1");
  w.scan("ep", A);
  w.reply(B, "b1");
  w.scan("ep", B, "sB");  // its start on sB was not noted: sA stays open
  w.host.files[A] = assistant_line("@<r1 rewritten@>");
  w.scan("ep", B, "sB");
  w.host.files[A] += assistant_line("@<r2 after@>");
  w.scan("ep", B, "sB");
  EXPECT_EQ(w.sent, (Sent{{{"ep", "a1"}, 1}, {{"ep", "b1"}, 1}, {{"ep", "r1"}, 1}, {{"ep", "r2"}, 1}}));
}

}  // namespace
}  // namespace ckiv::hook
