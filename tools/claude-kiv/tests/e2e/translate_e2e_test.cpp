// The built binary's translate: a script of core lines in, answers and park
// files out; the park as the hook's drain reads it; overlapping translators.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "core/stub.h"
#include "e2e/harness.h"
#include "hook/host_policy.h"
#include "hook/production_host.h"

namespace ckiv::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each core line is one JSON object followed by a newline, which is the line protocol translate
// reads.
std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }
std::string event(std::string_view envelope) { return line({{"type", "event"}, {"envelope", envelope}}); }
// init names the endpoint. Without --endpoint-id, this is how translate learns which park to use.
std::string init(std::string_view id) { return line({{"type", "init"}, {"endpoint_id", id}, {"node", "n1"}}); }
// Builds a self-addressed msg frame with the control payload in its json attribute. Quotes are
// turned into &quot; so the payload fits inside the attribute: {"wake_fire":"v1"} becomes
// {&quot;wake_fire&quot;:&quot;v1&quot;}.
std::string control(std::string_view from, std::string_view payload, std::string_view body) {
  std::string escaped;
  for (char c : payload) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\" json=\"" + escaped + "\">" + std::string(body) +
         "</EVENT>";
}
// The expected answer when text is typed: ctrl+s, 50 ms, the text, 70 ms, enter, 50 ms, commit.
// The text goes through json dump, so its quotes come out escaped.
std::string submitted(std::string_view text) {
  return R"([{"key":"ctrl+s"},{"delay_ms":50},{"text":)" + nlohmann::json(text).dump() +
         R"(},{"delay_ms":70},{"key":"enter"},{"delay_ms":50},{"commit":true}])";
}

// Splits on '\n'. getline produces no empty element after a final newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Drains the park through the same ProductionHost path the hook uses, then commits. A second drain
// therefore sees only what was parked afterwards.
std::vector<std::string> drain(const Sandbox& box, const std::string& endpoint) {
  std::ostringstream out, err;
  hook::ProductionHost host(
      out, err, hook::hook_policy(),
      hook::ProductionOptions{box.kiv_path(), hook::CORE_TIME_LIMIT, hook::CORE_OUTPUT_CAP, box.environment()});
  auto bodies = host.park_drain(endpoint);
  host.park_commit(endpoint);
  return bodies;
}

TEST(TranslateE2e, AnswersTheScriptAndParksEachMessageForTheHook) {
  Sandbox box;
  box.open_gate("ep-1");
  const std::string m1 = R"(<EVENT type="msg" from="peer-a" id="m1">first &amp; foremost</EVENT>)";
  const std::string m2 = "<EVENT type=\"notify\" from=\"kiv-update\">v2\r\navailable</EVENT>";
  const std::string m3 = R"(<EVENT type="msg" from="peer-b">third</EVENT>)";
  // Nine lines follow init, giving eight answers. The input line gets none. wake_arm types /clear.
  // The rename gets only a commit and is held until the wake fire, whose answer types /rename,
  // waits 150 ms, then types <wake/>. The bare event gets a commit, and the unframed envelope is
  // typed as it is.
  const std::string script = init("ep-1") + event(m1) + line({{"type", "input"}, {"text", "typed"}}) +
                             event(control("ep-1", R"({"wake_arm":"v1","directive":"Resume"})", "wake requested")) +
                             event(control("ep-1", R"x({"rename":"v1","name":"ep-1 (proj)"})x", "boundary rename")) +
                             event(m2) + event(control("ep-1", R"({"wake_fire":"v1"})", "wake fire")) +
                             line({{"type", "event"}}) + event("no frame at all") + event(m3);
  auto run = box.run({"translate"}, script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(lines_of(run.out),
              ElementsAre(submitted("<msg from=\"peer-a\"/>"), submitted("/clear"), R"([{"commit":true}])",
                          submitted("<msg from=\"kiv-update\"/>"),
                          R"x([{"key":"ctrl+s"},{"delay_ms":50},{"text":"/rename ep-1 (proj)"},{"delay_ms":70},)x"
                          R"({"key":"enter"},{"delay_ms":150},{"key":"ctrl+s"},{"delay_ms":50},{"text":"<wake/>"},)"
                          R"({"delay_ms":70},{"key":"enter"},{"delay_ms":50},{"commit":true}])",
                          R"([{"commit":true}])", submitted("no frame at all"), submitted("<msg from=\"peer-b\"/>")));
  // Each stub typed is one the hook answers from the park.
  for (const auto& answer : lines_of(run.out)) {
    // Each answer line is a JSON array of key, delay, text and commit commands.
    for (const auto& command : nlohmann::json::parse(answer)) {
      if (command.contains("text") && command["text"].get<std::string>().starts_with("<msg")) {
        // Every stub that is typed must be one core::is_msg_stub recognises, because the hook
        // answers exactly those.
        EXPECT_TRUE(core::is_msg_stub(command["text"].get<std::string>()));
      }
    }
  }
  // The contract with the hook: its drain returns the bodies whole, in parking order, once.
  EXPECT_THAT(drain(box, "ep-1"), ElementsAre(m1, m2, m3));
  // The commit in the first drain removed them, so a second drain returns nothing.
  EXPECT_THAT(drain(box, "ep-1"), IsEmpty());
  // Parking and answering never call the core.
  EXPECT_THAT(box.kiv_calls(), IsEmpty());
}

TEST(TranslateE2e, TwoTranslatorsOnOneParkLoseNothing) {
  Sandbox box;
  box.open_gate("ep-1");
  // 400 events per translator, so the two runs overlap heavily on the same park.
  constexpr int PER_RUN = 400;
  auto script = [](char tag) {
    std::string text = init("ep-1");
    for (int i = 0; i < PER_RUN; ++i) {
      text += event("<EVENT type=\"msg\" from=\"" + std::string(1, tag) + "\">" + std::to_string(i) + "</EVENT>");
    }
    return text;
  };
  RunResult a, b;
  std::thread ta([&] { a = box.run({"translate"}, script('a')); });
  std::thread tb([&] { b = box.run({"translate"}, script('b')); });
  ta.join();
  tb.join();
  for (const auto* run : {&a, &b}) {
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(run->err, "");
    // One answer per event; init produces no answer line.
    EXPECT_EQ(lines_of(run->out).size(), static_cast<std::size_t>(PER_RUN));
  }
  auto bodies = drain(box, "ep-1");
  // Both runs together, 2 × 400 = 800 bodies, must all be in the park.
  ASSERT_EQ(bodies.size(), 2u * PER_RUN);
  std::set<std::string> distinct(bodies.begin(), bodies.end());
  // No body was parked twice.
  EXPECT_EQ(distinct.size(), bodies.size());
  // Each translator's messages still come in the order it parked them.
  for (char tag : {'a', 'b'}) {
    std::vector<std::string> mine, want;
    const std::string prefix = "<EVENT type=\"msg\" from=\"" + std::string(1, tag) + "\">";
    for (const auto& body : bodies) {
      if (body.starts_with(prefix)) mine.push_back(body);
    }
    for (int i = 0; i < PER_RUN; ++i) want.push_back(prefix + std::to_string(i) + "</EVENT>");
    EXPECT_THAT(mine, ElementsAreArray(want)) << tag;
  }
}

TEST(TranslateE2e, AnEmptyHomeTypesInFullAndTheHookLooksNowhereElse) {
  Sandbox box;
  // HOME is emptied while USERPROFILE points at the sandbox home. The park must not follow
  // USERPROFILE.
  box.set_env("HOME", "").set_env("USERPROFILE", box.home());
  box.open_gate("ep-1");  // the hooks' state root falls back to USERPROFILE; the park does not
  const std::string m = R"(<EVENT type="msg" from="peer">body</EVENT>)";
  auto run = box.run({"translate", "--endpoint-id", "ep-1"}, event(m));
  EXPECT_EQ(run.status, 0);
  // Full typing puts the frame's body on its own line between the opening and closing tags.
  EXPECT_THAT(lines_of(run.out), ElementsAre(submitted("<EVENT type=\"msg\" from=\"peer\">\nbody\n</EVENT>")));
  EXPECT_THAT(run.err_lines(), ElementsAre(HasSubstr("msg park: \"no home directory"),
                                           "claude-kiv translate: msg park FAILED — falling back to full "
                                           "typing"));
  // Nothing is parked under the USERPROFILE home.
  EXPECT_FALSE(std::filesystem::exists(box.home() + "/.kiv-claude/msgpark"));
  // The hook, whose state root does follow USERPROFILE, finds nothing to drain.
  EXPECT_THAT(drain(box, "ep-1"), IsEmpty());
}

// A message that can be neither parked nor typed is answered all the same,
// within the bound: no later line (a bare event, the init that gives an id)
// waits behind it.
TEST(TranslateE2e, AnUndeliverableMessageHoldsNoLaterLine) {
  const std::string m = R"(<EVENT type="msg" from="peer">body</EVENT>)";
  struct Case {
    std::string what;
    std::function<void(Sandbox&)> setup;
    std::vector<std::string> args;
  };
  // The home of an empty HOME is the user's own: an id no session there uses.
  const std::string stray = "ep-undeliverable-" + std::to_string(::getpid());
  // In all four cases the message can be neither parked nor typed.
  const std::vector<Case> cases = {
      {"no endpoint id", [](Sandbox&) {}, {"translate"}},
      {"an empty HOME", [](Sandbox& b) { b.set_env("HOME", ""); }, {"translate", "--endpoint-id", stray}},
      {"a state root that is a file",
       [](Sandbox& b) { b.write_home(".kiv-claude", "x"); },
       {"translate", "--endpoint-id", "ep-1"}},
      {"a park that cannot be written, the gate shut",
       [](Sandbox& b) { b.write_home(".kiv-claude/msgpark/ep-1", "x"); },
       {"translate", "--endpoint-id", "ep-1"}},
  };
  for (const auto& c : cases) {
    Sandbox box;
    // The gate wait is set to 1 second, well inside the 30 s this run is allowed below.
    box.set_env("CLAUDE_KIV_GATE_WAIT_S", "1");
    c.setup(box);
    const auto started = std::chrono::steady_clock::now();
    // Input: message, bare event, init, message again. init uses the --endpoint-id value when one
    // is given, otherwise ep-1. Both messages and the bare event each get a bare commit, and init
    // gets none, which makes three answers.
    auto run =
        box.run(c.args, event(m) + line({{"type", "event"}}) + init(c.args.size() > 2 ? c.args[2] : "ep-1") + event(m),
                std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
    EXPECT_THAT(lines_of(run.out), ElementsAre(R"([{"commit":true}])", R"([{"commit":true}])", R"([{"commit":true}])"))
        << c.what;
    const auto said = run.err_lines("claude-kiv translate: ");
    // The report names the line, the sender and the message's byte count.
    EXPECT_THAT(said, Contains(HasSubstr("line 1: the message from \"peer\" (" + std::to_string(m.size()) +
                                         " bytes) was NOT DELIVERED")))
        << c.what;
    // No case claims a fallback to full typing.
    EXPECT_THAT(said, Each(Not(HasSubstr("full typing")))) << c.what;
  }
}

TEST(TranslateE2e, AHundredMegabyteLineIsSkippedAndTheStreamGoesOn) {
  Sandbox box;
  box.open_gate("ep-1");
  std::string huge = R"({"type":"event","envelope":"<EVENT type=\"msg\" from=\"a\">)";
  // 100 << 20 is 104857600 bytes of x, well past the 16777216-byte line limit the diagnostic
  // names.
  huge.append(std::size_t{100} << 20, 'x');
  huge += "</EVENT>\"}\n";
  const std::string m = R"(<EVENT type="msg" from="peer">after</EVENT>)";
  auto run = box.run({"translate", "--endpoint-id", "ep-1"}, huge + event(m));
  EXPECT_EQ(run.status, 0);
  // The oversized line gets a bare commit, and the next event is parked and stubbed as usual.
  EXPECT_THAT(lines_of(run.out), ElementsAre(R"([{"commit":true}])", submitted("<msg from=\"peer\"/>")));
  EXPECT_THAT(run.err_lines(), ElementsAre(AllOf(HasSubstr("line 1 is longer than 16777216 bytes"),
                                                 HasSubstr("the message from \"a\" in it"))));
  // Only the later message reached the park.
  EXPECT_THAT(drain(box, "ep-1"), ElementsAre(m));
}

TEST(TranslateE2e, AReaderThatGoesAwayStopsItWithStatusOne) {
  Sandbox box;
  box.open_gate("ep-1");
  std::string script = init("ep-1");
  // 5000 events, so translate is still writing answers after `true` has exited.
  for (int i = 0; i < 5000; ++i) script += event(R"(<EVENT type="msg" from="a">)" + std::to_string(i) + "</EVENT>");
  box.write_home("script", script);
  // `true` exits at once; the answers then meet a closed pipe.
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  // $0 is the binary and $1 is the script path. The exit status is echoed to stderr after
  // translate returns.
  spec.args = {"-c", "{ \"$0\" translate < \"$1\"; echo \"rc=$?\" >&2; } | true", CLAUDE_KIV_BIN,
               box.home() + "/script"};
  spec.env = box.environment();
  spec.limit = std::chrono::seconds(60);
  auto sh = platform::run_process(spec);
  ASSERT_EQ(sh.how, platform::Ended::Exited);
  EXPECT_THAT(sh.err, HasSubstr("standard output is closed"));
  EXPECT_THAT(sh.err, HasSubstr("rc=1"));
  // Every message it read is in the park, none lost, none twice.
  auto bodies = drain(box, "ep-1");
  // How many were parked depends on when the pipe closed, but at least one was.
  EXPECT_GE(bodies.size(), 1u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Bodies run 0, 1, 2 … with no gap and no repeat.
    EXPECT_EQ(bodies[i], R"(<EVENT type="msg" from="a">)" + std::to_string(i) + "</EVENT>");
  }
}

// The core writes one line and waits for its answer before the next: an
// answer held in a buffer would hang both.
TEST(TranslateE2e, EachAnswerArrivesBeforeTheNextLineIsSent) {
  Sandbox box;
  box.open_gate("ep-1");
  // Keeps translate's pipes open, so each answer can be read before the next line is written.
  Child translate(box, {"translate", "--endpoint-id", "ep-1"});
  for (int i = 0; i < 3; ++i) {
    translate.write(event(R"(<EVENT type="msg" from="a">)" + std::to_string(i) + "</EVENT>"));
    // Each answer must come within 10 s while input is still open.
    EXPECT_EQ(translate.line(std::chrono::seconds(10)), submitted("<msg from=\"a\"/>"))
        << "answer " << i << " held back";
  }
  translate.close_input();
  // After input is closed, nothing more is written: the stream ends.
  EXPECT_EQ(translate.line(std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(translate.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace ckiv::e2e
