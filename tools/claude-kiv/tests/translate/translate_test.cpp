/*
 * Drives run_translate end to end over string streams. Each test feeds newline-separated JSON
 * records (init, event, input) to an istringstream. It then checks the answer lines written to
 * out, the diagnostics written to err, and the envelopes parked as files under the temp home. The
 * Driver fixture builds TranslateDeps from a fixed environment, a clock that always reads 42, a
 * sequence counter, an adjustable line limit and a gate. run clears out and err before each call,
 * but parked files build up across all runs within one test.
 */
#include "translate/translate.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "core/stub.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "translate/park.h"

namespace ckiv::translate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Wraps an envelope in a one-line event record. nlohmann escapes the envelope's quotes, and the
// line ends with the line feed the reader splits on.
std::string event_line(std::string_view envelope) {
  return nlohmann::json{{"type", "event"}, {"envelope", envelope}}.dump() + "\n";
}
const std::string MSG = R"(<EVENT type="msg" from="a">hello</EVENT>)";
// The exact answer line expected for MSG, built from two adjacent raw literals into a single line.
// It types ctrl+s, a msg tag naming the sender, then enter, with delays between the keys, and ends
// with a commit.
const std::string STUB_ANSWER =
    R"([{"key":"ctrl+s"},{"delay_ms":50},{"text":"<msg from=\"a\"/>"},{"delay_ms":70},{"key":"enter"},)"
    R"({"delay_ms":50},{"commit":true}])";

// Splits on '\n' and drops the separators. A trailing line feed adds no empty last element, so
// "a\nb\n" gives {"a","b"} and "" gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An output stream whose reader has gone away.
class ClosedBuf : public std::streambuf {
 protected:
  // Both hooks report that nothing was written, so the first flush or write sets badbit on any
  // ostream built over this buffer.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

struct Driver : ::testing::Test {
  // With no env given, only HOME (pointing at the temp dir) is set. Tests that pass their own env
  // must therefore name HOME themselves, and the variables they leave out are simply absent.
  TranslateDeps deps(std::vector<std::string> env = {}) {
    if (env.empty()) env = {"HOME=" + home};
    return TranslateDeps{platform::Environment(std::move(env)), [] { return std::uint64_t{42}; }, &seq, max_line, gate};
  }
  // out and err are emptied first, so each assertion sees only this run's output. The park
  // directory is never cleared between runs.
  int run(const std::string& input, std::vector<std::string_view> args = {}, std::vector<std::string> env = {}) {
    std::istringstream in(input);
    out.str("");
    err.str("");
    return run_translate(cli::RunArgs(args), {in, out, err}, deps(std::move(env)));
  }
  // Returns the bodies of the files parked for an endpoint. They are sorted by file name, so the
  // order follows the names rather than the order in which the directory lists them.
  std::vector<std::string> parked(const std::string& id) {
    auto dir = core::msg_park_dir(home, id);
    auto names = platform::list_files(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::string> bodies;
    for (const auto& name : names) bodies.push_back(*platform::read_file(dir + "/" + name));
    return bodies;
  }

  testing::TempDir temp{"ckiv-translate"};
  const std::string& home = temp.path();
  // Handed to the deps by pointer, so the count carries on across every run within one test.
  std::atomic<std::uint64_t> seq{0};
  // Defaults to MAX_LINE_BYTES. The overlong-line tests lower it to 1024 before calling run.
  std::size_t max_line = MAX_LINE_BYTES;
  GateDeps gate;  // without a look, keys are not gated
  std::ostringstream out;
  std::ostringstream err;
};

// The init's endpoint beats both the flag and KIV_ENDPOINT_ID, and the init line itself gets no
// answer. Five lines give three answers: each full event gets STUB_ANSWER, and the input record
// and the envelope-less event together yield just one lone commit.
TEST_F(Driver, AnswersEachEventLineOnItsOwnLineAndParksUnderTheInitEndpoint) {
  const std::string input = R"({"type":"init","endpoint_id":"ep-init","node":"n1"})"
                            "\n" +
                            event_line(MSG) +
                            R"({"type":"input","text":"x"})"
                            "\n"
                            R"({"type":"event"})"
                            "\n" +
                            event_line(MSG);
  EXPECT_EQ(run(input, {"--endpoint-id", "ep-flag"}, {"HOME=" + home, "KIV_ENDPOINT_ID=ep-env"}), 0);
  EXPECT_THAT(lines_of(out.str()), ElementsAre(STUB_ANSWER, R"([{"commit":true}])", STUB_ANSWER));
  EXPECT_EQ(err.str(), "");
  // Both copies of MSG sit under ep-init; nothing is parked under ep-flag or ep-env.
  EXPECT_THAT(parked("ep-init"), ElementsAre(MSG, MSG));
}

// The first run takes the flag over the environment. The second run has no flag, so its id comes
// from KIV_ENDPOINT_ID.
TEST_F(Driver, EndpointFromTheFlagElseTheEnvironment) {
  EXPECT_EQ(run(event_line(MSG), {"--endpoint-id", "ep-flag"}, {"HOME=" + home, "KIV_ENDPOINT_ID=ep-env"}), 0);
  EXPECT_THAT(parked("ep-flag"), ElementsAre(MSG));
  // An init without a usable id keeps the one it had.
  EXPECT_EQ(run(R"({"type":"init","endpoint_id":""})"
                "\n" +
                    event_line(MSG),
                {}, {"HOME=" + home, "KIV_ENDPOINT_ID=ep-env"}),
            0);
  EXPECT_THAT(parked("ep-env"), ElementsAre(MSG));
}

TEST_F(Driver, WithoutEndpointOrHomeEveryMessageIsTypedInFullWithItsCauseOnce) {
  // How the message looks inside the JSON answer line: each quote is escaped as backslash-quote,
  // and the body sits on its own line between the tags, written as \n escapes.
  const std::string typed = "<EVENT type=\\\"msg\\\" from=\\\"a\\\">\\nhello\\n</EVENT>";
  EXPECT_EQ(run(event_line(MSG) + event_line(MSG)), 0);
  EXPECT_THAT(out.str(), HasSubstr(typed));
  // The cause is reported once, on the first failure, while the FAILED line repeats for each of
  // the two messages.
  EXPECT_THAT(lines_of(err.str()), ElementsAre("claude-kiv translate: msg park: \"no endpoint id\"",
                                               "claude-kiv translate: msg park FAILED — falling back to full typing",
                                               "claude-kiv translate: msg park FAILED — falling back to full typing"));
  // An empty HOME is no home even with USERPROFILE set.
  EXPECT_EQ(run(event_line(MSG), {"--endpoint-id", "ep"}, {"HOME=", "USERPROFILE=" + home}), 0);
  EXPECT_THAT(out.str(), HasSubstr(typed));
  EXPECT_THAT(err.str(), HasSubstr("no home directory"));
  // home is the directory USERPROFILE named, so an empty listing here shows that nothing was
  // parked through that fallback.
  EXPECT_THAT(parked("ep"), IsEmpty());
}

// The gate answers each look from the script in turn (true: open long since);
// a shut look ends the wait at once, the bound being 0.
TEST_F(Driver, ADirectiveWhoseKeysWereDroppedLeavesTheStateAsItWas) {
  // Builds an event sent from "ep", the same id passed as --endpoint-id, so the event is the
  // endpoint's own. Its json attribute carries a directive, with each quote written as &quot; so
  // the attribute stays a single value.
  const auto self = [](std::string_view payload) {
    std::string escaped;
    for (char c : payload) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return event_line(R"(<EVENT type="msg" from="ep" json=")" + escaped + R"(">x</EVENT>)");
  };
  const std::string arm = self(R"({"wake_arm":"v1"})"), fire = self(R"({"wake_fire":"v1"})"),
                    rename = self(R"({"rename":"v1","name":"n"})");
  const Answer commit = {Commit{}};
  struct Case {
    std::string what;
    std::string input;
    // One entry per gate look, consumed in order. A look past the end of the script answers false.
    std::vector<bool> looks;
    std::vector<Answer> answers;
  };
  // First case: the arm is shut out and gets a commit, so the fire that follows finds nothing
  // armed and also gets only a commit. Second case: three looks serve four events. The open arm
  // answers with the checkpoint keys and the rename with a commit. The shut first fire changes
  // nothing, so the second fire still fires with the stashed name "n".
  const std::vector<Case> cases = {
      {"a dropped arm arms nothing", arm + fire, {false, true}, {commit, commit}},
      {"a dropped fire keeps the stashed name and the armed wake",
       arm + rename + fire + fire,
       {true, false, true},
       {commands_for_checkpoint(), commit, commit, commands_for_fire(std::string("n"), std::string("w"))}},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    // next is captured by reference and restarts at 0 for each case. Because of the &&
    // short-circuit, next stops advancing once the script runs out.
    gate.look = [&](const std::optional<std::string>&) {
      return GateLook{next < c.looks.size() && c.looks[next++], 0};
    };
    // Both clocks read the same fixed instant and sleep returns at once, so no case depends on
    // real time.
    gate.wall_ms = gate.mono_ms = [] { return std::uint64_t{1'000'000}; };
    gate.sleep_ms = [](std::uint64_t) {};
    gate.bound_ms = 0;
    EXPECT_EQ(run(c.input, {"--endpoint-id", "ep"}), 0) << c.what;
    std::vector<std::string> want;
    for (const auto& answer : c.answers) want.push_back(render_answer(answer));
    EXPECT_EQ(lines_of(out.str()), want) << c.what;
  }
}

TEST_F(Driver, BadLinesAreSkippedWithOneLineEachAndTheStreamGoesOn) {
  const std::string input =
      "not json\n"
      "{\"type\":\"event\",\"envelope\":\"a\xff\"}\n"  // invalid UTF-8
      "\n" +
      event_line(MSG) + "{\"type\":\"event\",\"envel";  // input ends mid-line
  EXPECT_EQ(run(input, {"--endpoint-id", "ep"}), 0);
  EXPECT_THAT(lines_of(out.str()), ElementsAre(STUB_ANSWER));
  auto errs = lines_of(err.str());
  ASSERT_EQ(errs.size(), 3u);
  // Only the prefix is checked, because the parser's own wording follows the parenthesis.
  EXPECT_THAT(errs[0], StartsWith("claude-kiv translate: line 1 is not JSON ("));
  EXPECT_THAT(errs[1], StartsWith("claude-kiv translate: line 2 is not JSON ("));
  EXPECT_THAT(errs[2], StartsWith("claude-kiv translate: line 5 (input ended inside it) is not JSON ("));
}

TEST_F(Driver, AFinalLineWithoutItsLineFeedIsStillAnswered) {
  auto line = event_line(MSG);
  // Drops the line feed, so the input ends right after the closing brace.
  line.pop_back();
  EXPECT_EQ(run(line, {"--endpoint-id", "ep"}), 0);
  EXPECT_THAT(lines_of(out.str()), ElementsAre(STUB_ANSWER));
}

TEST_F(Driver, AnOverlongLineIsSkippedUnreadAndTheNextIsAnswered) {
  max_line = 1024;
  // 5000 x's push this event line far past the 1024-byte limit.
  const std::string huge = event_line(R"(<EVENT type="msg" from="a">)" + std::string(5000, 'x') + "</EVENT>");
  // The third piece is the first 3000 bytes of huge with no line feed, which is still over the
  // limit.
  EXPECT_EQ(run(huge + event_line(MSG) + huge.substr(0, 3000), {"--endpoint-id", "ep"}), 0);
  // An overlong event still gets its commit, so the core waiting for it goes
  // on; the cut last line never shows its "type" and stays unanswered.
  EXPECT_THAT(lines_of(out.str()), ElementsAre(R"([{"commit":true}])", STUB_ANSWER));
  // The reported length excludes the line feed, so the first line reports huge.size() - 1 and the
  // unterminated tail reports exactly 3000.
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre(StartsWith("claude-kiv translate: line 1 is longer than 1024 bytes (" +
                                     std::to_string(huge.size() - 1) + ")"),
                          StartsWith("claude-kiv translate: line 3 is longer than 1024 bytes (3000)")));
  EXPECT_THAT(parked("ep"), ElementsAre(MSG));
}

// Each line runs alone. Both event spellings are answered with a commit and name the sender taken
// from the envelope. The overlong input is neither answered nor named. The last line's envelope is
// a raw body with no EVENT tag, so its sender is unreadable. Because every line is overlong,
// nothing is parked.
TEST_F(Driver, AnOverlongEventIsAnsweredAndItsLostMessageNamed) {
  max_line = 1024;
  const std::string body(5000, 'x');
  const std::string envelope = R"(<EVENT type="msg" from="peer-9" id="m1">)" + body + "</EVENT>";
  // Keys in either order: "type" may come after the envelope.
  const std::string escaped = nlohmann::json(envelope).dump();
  const std::string lines[] = {
      R"({"type":"event","envelope":)" + escaped + "}\n",
      R"({"envelope":)" + escaped + R"(,"type":"event"})" + "\n",
      R"({"type":"input","text":")" + body + "\"}\n",
      "{\"type\" : \"event\", \"envelope\": \"" + body + "\"}\n",
  };
  const std::string said[] = {
      R"(the message from "peer-9" in it)",
      R"(the message from "peer-9" in it)",
      "skipped unread and not answered",
      "the message from an unreadable sender in it",
  };
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    out.str("");
    err.str("");
    EXPECT_EQ(run(lines[i], {"--endpoint-id", "ep"}), 0);
    // Index 2 is the input record, the only one that gets no answer.
    const std::vector<std::string> answers =
        i == 2 ? std::vector<std::string>{} : std::vector<std::string>{R"([{"commit":true}])"};
    EXPECT_EQ(lines_of(out.str()), answers) << i;
    EXPECT_THAT(err.str(), HasSubstr(said[i])) << i;
    if (i != 2) {
      // The size counts the line without its line feed.
      EXPECT_THAT(err.str(), HasSubstr("(" + std::to_string(lines[i].size() - 1) + " bytes) is DROPPED")) << i;
    }
  }
  EXPECT_THAT(parked("ep"), IsEmpty());
}

TEST_F(Driver, ALineNestedPastTheBoundIsSkippedUnparsedAndTheNextIsAnswered) {
  // 2^20 = 1,048,576 brackets on one line. err shows only the nesting message, so the line stays
  // within the default MAX_LINE_BYTES but fails the 64-level bound.
  const std::string deep = std::string(1u << 20, '[') + "\n";
  // The object is one level and the 63 arrays add 63 more, reaching exactly 64, which is still
  // allowed. As an event with no envelope it gets the lone commit.
  const std::string at_bound = "{\"type\":\"event\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}\n";
  EXPECT_EQ(run(deep + at_bound + event_line(MSG), {"--endpoint-id", "ep"}), 0);
  EXPECT_THAT(lines_of(out.str()), ElementsAre("[{\"commit\":true}]", STUB_ANSWER));
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre("claude-kiv translate: line 1 nests deeper than 64 levels — skipped unread and "
                          "not answered"));

  // An event nested too deep is still answered, and its lost message named.
  out.str("");
  err.str("");
  // A readable envelope plus 100 nested arrays puts this line past the bound. It is still answered
  // with a commit, and its message is reported as DROPPED.
  const std::string deep_event = R"({"type":"event","envelope":"<EVENT type=\"msg\" from=\"peer-9\">x</EVENT>","x":)" +
                                 std::string(100, '[') + std::string(100, ']') + "}\n";
  EXPECT_EQ(run(deep_event + event_line(MSG), {"--endpoint-id", "ep"}), 0);
  EXPECT_THAT(lines_of(out.str()), ElementsAre("[{\"commit\":true}]", STUB_ANSWER));
  EXPECT_THAT(err.str(), AllOf(HasSubstr("line 1 nests deeper than 64 levels"),
                               HasSubstr(R"(the message from "peer-9" in it)"), HasSubstr("is DROPPED")));
}

TEST_F(Driver, AClosedOutputStopsTheStreamWithStatusOne) {
  std::istringstream in(event_line(MSG) + event_line(MSG));
  ClosedBuf closed;
  std::ostream dead(&closed);
  std::vector<std::string_view> args = {"--endpoint-id", "ep"};
  // run_translate is called directly so the dead stream can stand in for out. Writing the first
  // answer fails, the run ends with status 1, and the second line is never read.
  EXPECT_EQ(run_translate(cli::RunArgs(args), {in, dead, err}, deps()), 1);
  EXPECT_THAT(err.str(), HasSubstr("line 1: standard output is closed"));
  // The one message read is parked for the hook; the second was never read.
  EXPECT_THAT(parked("ep"), ElementsAre(MSG));
}

TEST_F(Driver, HelpAndBadArguments) {
  EXPECT_EQ(run("", {"--help"}), 0);
  EXPECT_THAT(out.str(), StartsWith("usage: claude-kiv translate"));
  EXPECT_EQ(run("", {"-h"}), 0);
  // An unknown flag returns 2 even when input is waiting, and nothing reaches out.
  EXPECT_EQ(run(event_line(MSG), {"--bogus"}), 2);
  EXPECT_EQ(err.str(), "claude-kiv translate: unknown arg: --bogus (see claude-kiv translate --help)\n");
  EXPECT_EQ(out.str(), "");
  // A trailing flag with no value is also status 2.
  EXPECT_EQ(run("", {"--endpoint-id"}), 2);
  EXPECT_THAT(err.str(), HasSubstr("--endpoint-id expects a value"));
}

// parse_translate_args is tested on its own: when the flag repeats, the last value is kept.
TEST(TranslateArgs, LaterFlagWins) {
  std::vector<std::string_view> args = {"--endpoint-id", "a", "--endpoint-id", "b"};
  auto parsed = parse_translate_args(cli::RunArgs(args));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->endpoint_id, "b");
}

}  // namespace
}  // namespace ckiv::translate
