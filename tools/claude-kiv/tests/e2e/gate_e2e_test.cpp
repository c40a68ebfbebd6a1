// The typing gate end to end: the built hook, fed real 2.1 payload shapes,
// opens and shuts the gate; a live built translate holds its keystroke
// answers while it is shut.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ckiv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

nlohmann::json sample(const std::string& name) {
  std::ifstream in(std::string(CLAUDE_KIV_SAMPLES_DIR) + "/payloads/" + name);
  return nlohmann::json::parse(in);
}

nlohmann::json with(nlohmann::json payload, const nlohmann::json& changes) {
  for (const auto& [key, value] : changes.items()) payload[key] = value;
  return payload;
}

std::string event(std::string_view envelope) {
  return nlohmann::json{{"type", "event"}, {"envelope", envelope}}.dump() + "\n";
}

std::string stub_answer(std::string_view from) {
  return R"([{"key":"ctrl+s"},{"delay_ms":50},{"text":"<msg from=\")" + std::string(from) +
         R"(\"/>"},{"delay_ms":70},{"key":"enter"},{"delay_ms":50},{"commit":true}])";
}

// Long enough to tell a held answer from one on its way; a held answer never
// comes, so a loaded machine cannot turn this into a false pass or failure.
constexpr std::chrono::milliseconds HELD{700};
constexpr std::chrono::milliseconds ARRIVES{20000};

Sandbox& hosted(Sandbox& box) {
  box.set_env("KIV_ENDPOINT_ID", "ep-1").set_env("CLAUDE_PID", box.live_claude());
  return box;
}

TEST(GateE2e, AnswersWaitForThePromptToHaveFocus) {
  Sandbox box;
  hosted(box);
  Child translate(box, {"translate", "--endpoint-id", "ep-1"});
  const auto hook = [&](const std::string& event_name, const nlohmann::json& payload) {
    EXPECT_EQ(box.run_hook(event_name, payload.dump()).status, 0) << event_name;
  };
  const auto msg = [](const std::string& from) { return "<EVENT type=\"msg\" from=\"" + from + "\">hi</EVENT>"; };
  const nlohmann::json pre_bash = sample("PreToolUse.Bash.json");  // default mode
  const nlohmann::json post_bash = with(sample("PostToolUse.Bash.json"), {{"tool_use_id", pre_bash["tool_use_id"]}});
  const nlohmann::json bypass = {{"permission_mode", "bypassPermissions"}};

  // Before SessionStart nothing is typed.
  translate.write(event(msg("a")));
  EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed before the session started";
  hook("SessionStart", sample("SessionStart.startup.interactive.json"));
  EXPECT_EQ(translate.line(ARRIVES), stub_answer("a"));

  // A Bash call in default mode may ask: held until its PostToolUse.
  hook("PreToolUse", pre_bash);
  hook("PermissionRequest", sample("PermissionRequest.Bash.json"));
  translate.write(event(msg("b")));
  EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed into a permission dialog";
  hook("PostToolUse", post_bash);
  EXPECT_EQ(translate.line(HELD), std::nullopt) << "the dialog holds until the turn ends";
  hook("Stop", sample("Stop.interactive.json"));
  EXPECT_EQ(translate.line(ARRIVES), stub_answer("b"));

  // Without a dialog, the call's end opens it.
  hook("PreToolUse", pre_bash);
  translate.write(event(msg("c")));
  EXPECT_EQ(translate.line(HELD), std::nullopt);
  hook("PostToolUse", post_bash);
  EXPECT_EQ(translate.line(ARRIVES), stub_answer("c"));

  // In bypass mode a Bash call cannot ask: the gate is not even written.
  const auto before = box.gate("ep-1");
  hook("PreToolUse", with(pre_bash, bypass));
  EXPECT_EQ(box.gate("ep-1"), before);
  translate.write(event(msg("d")));
  EXPECT_EQ(translate.line(ARRIVES), stub_answer("d"));

  // A question asks in every mode; a denial (Interrupt) releases it.
  hook("PreToolUse", with(pre_bash, with(bypass, {{"tool_name", "AskUserQuestion"}, {"tool_use_id", "toolu_q"}})));
  translate.write(event(msg("e")));
  EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed into a question";
  hook("Interrupt", sample("Interrupt.permission_denied.json"));
  EXPECT_EQ(translate.line(ARRIVES), stub_answer("e"));

  // The session is over: held again.
  hook("SessionEnd", sample("SessionEnd.other.json"));
  translate.write(event(msg("f")));
  EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed after the session ended";
}

TEST(GateE2e, ARunningTurnHoldsKeysUntilItEnds) {
  Sandbox box;
  hosted(box);
  Child translate(box, {"translate", "--endpoint-id", "ep-1"});
  const auto hook = [&](const std::string& event_name, const nlohmann::json& payload) {
    EXPECT_EQ(box.run_hook(event_name, payload.dump()).status, 0) << event_name;
  };
  const nlohmann::json pre_bash =
      with(sample("PreToolUse.Bash.json"), {{"permission_mode", "bypassPermissions"}});  // cannot ask
  const nlohmann::json post_bash = with(sample("PostToolUse.Bash.json"), {{"tool_use_id", pre_bash["tool_use_id"]}});
  hook("SessionStart", sample("SessionStart.startup.interactive.json"));
  // The prompting session proved it owns the endpoint.
  box.write_home(".kiv-claude/" + core::sid_state_rel("ep-1"),
                 sample("UserPromptSubmit.json")["session_id"].get<std::string>());
  for (const auto& [end_name, end_payload] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"Stop", sample("Stop.interactive.json")}, {"Interrupt", sample("Interrupt.permission_denied.json")}}) {
    // Keys typed into a running turn are queued above the dialog it may open next.
    hook("UserPromptSubmit", sample("UserPromptSubmit.json"));
    translate.write(event(R"(<EVENT type="msg" from="t">hi</EVENT>)"));
    EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed into a running turn";
    hook("PreToolUse", pre_bash);
    hook("PostToolUse", post_bash);
    EXPECT_EQ(translate.line(HELD), std::nullopt) << "typed between two tool calls of a turn";
    hook(end_name, end_payload);
    EXPECT_EQ(translate.line(ARRIVES), stub_answer("t")) << end_name;
  }
}

TEST(GateE2e, PastTheBoundTheBodyIsParkedAndNoKeyIsPressed) {
  Sandbox box;
  hosted(box).set_env("CLAUDE_KIV_GATE_WAIT_S", "1");
  box.run_hook("SessionStart", sample("SessionStart.startup.interactive.json").dump());
  box.run_hook("PreToolUse", sample("PreToolUse.Bash.json").dump());
  const std::string body = R"(<EVENT type="msg" from="peer">stays parked</EVENT>)";
  const std::string plain = "no frame at all";
  auto run = box.run({"translate", "--endpoint-id", "ep-1"}, event(body) + event(plain));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::Eq("[{\"commit\":true}]\n[{\"commit\":true}]\n"));
  EXPECT_THAT(run.err_lines("claude-kiv translate: "),
              ElementsAre(HasSubstr("line 1: the prompt did not have focus for 1 s"),
                          HasSubstr("line 2: the prompt did not have focus for 1 s")));
  // Both wait in the park for the session's next prompt or tool call.
  std::vector<std::string> parked;
  const std::string dir = box.home() + "/.kiv-claude/msgpark/ep-1";
  auto names = platform::list_files(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) parked.push_back(*platform::read_file(dir + "/" + name));
  EXPECT_THAT(parked, ElementsAre(body, plain));
}

TEST(GateE2e, BadGateFilesNeverBlockForGoodNorCrash) {
  for (const std::string kind : {"garbage", "fifo", "symlink", "dead"}) {
    Sandbox box;
    hosted(box).set_env("CLAUDE_KIV_GATE_WAIT_S", "1");
    const std::string path = box.home() + "/.kiv-claude/" + core::gate_rel("ep-1");
    std::filesystem::create_directories(platform::parent_dir(path));
    if (kind == "garbage") box.write_home(".kiv-claude/" + core::gate_rel("ep-1"), "\x01{not json");
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == "symlink") std::filesystem::create_symlink("/dev/zero", path);
    if (kind == "dead") {
      core::Gate gate;
      gate.started = true;
      gate.pid = "999999999";
      box.write_home(".kiv-claude/" + core::gate_rel("ep-1"), core::render_gate(gate));
    }
    // translate parks at the bound; the hooks carry on and replace the record.
    auto run = box.run({"translate", "--endpoint-id", "ep-1"}, event(R"(<EVENT type="msg" from="p">x</EVENT>)"));
    EXPECT_EQ(run.status, 0) << kind;
    EXPECT_EQ(run.out, "[{\"commit\":true}]\n") << kind;
    for (const char* event_name : {"PostToolUse", "PreToolUse", "Stop"}) {
      auto hook = box.run_hook(
          event_name,
          sample(std::string(event_name) == "Stop" ? "Stop.interactive.json" : std::string(event_name) + ".Bash.json")
              .dump());
      EXPECT_EQ(hook.status, 0) << kind << " " << event_name;
      EXPECT_EQ(hook.out, "") << kind << " " << event_name;
    }
    // The turn's end in the live session leaves a sound, open record.
    const auto gate = box.gate("ep-1");
    ASSERT_TRUE(gate) << kind;
    EXPECT_TRUE(gate->is_open()) << kind;
  }
}

}  // namespace
}  // namespace ckiv::e2e
