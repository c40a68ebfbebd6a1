/*
 * Tests the heal for sessions where the adapter became active after SessionStart had already run.
 * is_unregistered_session and late_activation_heal decide whether a session lacks its registration
 * mark. The UserPromptSubmit handler then seeds the session with `api seed` on the claude ancestor
 * pid, prints a kivc_late_activation banner, and records the session in state/late-heal.sid so the
 * heal happens once. The tests also cover the bringup text that replaces the /kivc:ready skill and
 * leads /kivc:live, and the restart notice when no anchor resolves. They also check that ids
 * carrying shell-significant characters are turned away.
 */
#include "hook/late_activation.h"

#include <gtest/gtest.h>

#include "hook/events/handlers.h"
#include "hook/events/session_start_fixtures.h"

namespace ckiv::hook {
namespace {

using testing::any_line_contains;
using testing::keyed_core;
using testing::start_payload;
using testing::TestHost;

// Holds the id of the session last healed; when it equals the current session, the heal has
// already run.
constexpr const char* LATE_HEAL = "state/late-heal.sid";

// Builds a UserPromptSubmit payload. agent_type is set only when non-empty, which is how a
// subagent prompt is modelled.
Payload prompt_payload(std::string prompt, std::string session_id, std::string agent_type = "") {
  Payload payload = {
      {"hook_event_name", "UserPromptSubmit"}, {"session_id", std::move(session_id)}, {"prompt", std::move(prompt)}};
  if (!agent_type.empty()) payload["agent_type"] = std::move(agent_type);
  return payload;
}

// Counts lines that begin with prefix, used to count `api seed` calls.
std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

TEST(LateActivation, HealsOncePerSession) {
  // late-heal already names "s-late", so that session gets empty text and no core call. A
  // different session heals, giving non-empty text, and overwrites the file with its own id.
  auto env = TestHost(keyed_core()).with_claude_ancestor_pid("21772").with_state(LATE_HEAL, "s-late");
  EXPECT_EQ(late_activation_heal(env, Payload::object(), "s-late"), "");
  EXPECT_TRUE(env.calls.empty());
  EXPECT_NE(late_activation_heal(env, Payload::object(), "s-other"), "");
  EXPECT_EQ(env.state[LATE_HEAL], "s-other");
}

TEST(LateActivation, HostedSubagentAndRegisteredSessionsAreUntouched) {
  // An ambient KIV_ENDPOINT_ID marks a hosted endpoint. A prompt with agent_type whose session
  // matches RUK_SESSION_ID is a subagent. Neither is healed.
  auto hosted = TestHost(keyed_core()).with_env("KIV_ENDPOINT_ID", "ep");
  EXPECT_EQ(late_activation_heal(hosted, Payload::object(), "s1"), "");
  auto child = TestHost(keyed_core()).with_env("RUK_SESSION_ID", "s-child");
  EXPECT_EQ(late_activation_heal(child, prompt_payload("x", "s-child", "Explore"), "s-child"), "");
  auto marked = TestHost(keyed_core()).with_state("state/registered/s1.sid", "s1");
  EXPECT_FALSE(is_unregistered_session(marked, Payload::object(), "s1"));
  // Another session's mark under a name that sanitises alike proves nothing.
  auto alike = TestHost(keyed_core()).with_state("state/registered/s1.sid", "s/1");
  EXPECT_TRUE(is_unregistered_session(alike, Payload::object(), "s1"));
  EXPECT_FALSE(is_unregistered_session(alike, Payload::object(), ""));
  // None of these hosts called the core or wrote any state.
  for (auto* env : {&hosted, &child, &marked}) EXPECT_TRUE(env->calls.empty() && env->state_writes.empty());
}

TEST(LateActivation, ASessionStartMarkIsWhatLaterHooksSee) {
  // Claude Code hands SessionStart's exports to the Bash tool only: the
  // prompt hook sees neither RUK_SESSION_ID nor CLAUDE_ENV_FILE.
  auto env = TestHost(keyed_core({{"subnet status", "no subnets\n"}})).with_claude_ancestor_pid("21772");
  on_session_start(env, start_payload("startup", "s-fresh"));
  // Session start writes the mark at the sanitised path with the raw id as content. Clearing the
  // calls afterwards isolates what the prompt hook itself runs.
  EXPECT_EQ(env.state["state/registered/s-fresh.sid"], "s-fresh");
  env.calls.clear();
  on_user_prompt_submit(env, prompt_payload("hello", "s-fresh"));
  // The mark alone suppresses seeding and the banner, with no environment variable set.
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 0u);
  EXPECT_EQ(env.out().find("kivc_late_activation"), std::string::npos) << env.out();
}

TEST(LateActivation, SeedsAndNamesTheSessionOnItsFirstPrompt) {
  auto env = TestHost(keyed_core()).with_claude_ancestor_pid("21772");
  on_user_prompt_submit(env, prompt_payload("hello", "s-late"));
  // The seed passes the anchor pid and the session id as separate options. The banner reports
  // healed="partial" and spells out the exports to use.
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed --pid 21772 --session-id s-late"), 1u);
  EXPECT_TRUE(env.out().starts_with("<kivc_late_activation session=\"s-late\" healed=\"partial\">\n")) << env.out();
  EXPECT_NE(env.out().find("RUK_SESSION_ID=s-late \u00b7 KIV_HOST_PID=21772. "), std::string::npos);
  EXPECT_EQ(env.state[LATE_HEAL], "s-late");
  EXPECT_TRUE(any_line_contains(env.logs,
                                "claude-kiv hook: LATE_ACTIVATION heal — session \"s-late\" never ran SessionStart "
                                "under this adapter (activated mid-flight); seeded on anchor 21772"));

  // A second prompt finds late-heal matching, so there is no seed and no output at all.
  env.outputs.clear();
  on_user_prompt_submit(env, prompt_payload("again", "s-late"));
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 1u) << "healed once";
  EXPECT_EQ(env.out(), "");
}

TEST(LateActivation, WithoutAnAnchorItSaysRestartAndSeedsNothing) {
  // Dispatch host pid "1" gives no claude anchor. The banner then says healed="false" and points
  // to a restart or /reload-plugins instead of seeding.
  auto env = TestHost(keyed_core()).with_dispatch_host_pid("1");
  on_user_prompt_submit(env, prompt_payload("hello", "s-late"));
  EXPECT_NE(env.out().find("healed=\"false\""), std::string::npos);
  EXPECT_NE(env.out().find("RESTART REQUIRED"), std::string::npos);
  EXPECT_NE(env.out().find("/reload-plugins"), std::string::npos);
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 0u);
  EXPECT_TRUE(any_line_contains(env.logs,
                                "LATE_ACTIVATION UNHEALABLE — session \"s-late\" never ran SessionStart "
                                "under this adapter and no claude anchor resolves (dispatch host pid \"1\")"));
}

TEST(LateActivation, ARegisteredSessionIsNeverHealedOrBannered) {
  // RUK_SESSION_ID equal to the payload session counts as registered.
  auto env = TestHost(keyed_core()).with_env("RUK_SESSION_ID", "s1").with_claude_ancestor_pid("21772");
  on_user_prompt_submit(env, prompt_payload("hello", "s1"));
  EXPECT_EQ(env.out().find("kivc_late_activation"), std::string::npos);
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 0u);
}

TEST(LateActivation, BringupOverridesReadyAndLeadsLive) {
  // Skill bodies come from `adapter get-string claude-kiv skills.*`; the live-normal and
  // live-resume variants answer empty.
  auto core = keyed_core({{"adapter get-string claude-kiv skills.ready", "# body"},
                          {"adapter get-string claude-kiv skills.live", "# live body"},
                          {"adapter get-string claude-kiv skills.live-normal", ""},
                          {"adapter get-string claude-kiv skills.live-resume", ""}});
  // late-heal already holds the session, so the output is the bringup alone, with no heal banner.
  auto env = TestHost(core).with_claude_ancestor_pid("21772").with_state(LATE_HEAL, "s-late");
  on_user_prompt_submit(env, prompt_payload("/kivc:ready mine", "s-late"));
  // For /kivc:ready the bringup replaces the ready body entirely. It carries the ready and listen
  // commands with session and anchor filled in, and stays under 1800 bytes.
  EXPECT_EQ(env.out(), late_activation_bringup("s-late", "21772"));
  EXPECT_NE(env.out().find("RUK_SESSION_ID=s-late kiv ready <id>"), std::string::npos);
  EXPECT_NE(env.out().find("listen <id> --parent-pid 21772 --session-id s-late"), std::string::npos);
  EXPECT_LT(env.out().size(), 1800u);

  env.outputs.clear();
  on_user_prompt_submit(env, prompt_payload("/kivc:live mine", "s-late"));
  // For /kivc:live the bringup is followed by a newline and the live skill wrapped in kivc_skill
  // tags.
  EXPECT_EQ(env.out(),
            late_activation_bringup("s-late", "21772") + "\n<kivc_skill name=\"live\">\n# live body\n</kivc_skill>\n");

  auto no_text = TestHost(keyed_core({{"adapter get-string claude-kiv skills.live", ""}}))
                     .with_claude_ancestor_pid("21772")
                     .with_state(LATE_HEAL, "s-late");
  on_user_prompt_submit(no_text, prompt_payload("/kivc:live", "s-late"));
  // An empty live body leaves only the bringup and one newline.
  EXPECT_EQ(no_text.out(), late_activation_bringup("s-late", "21772") + "\n");

  auto registered = TestHost(core).with_env("RUK_SESSION_ID", "s1").with_claude_ancestor_pid("21772");
  on_user_prompt_submit(registered, prompt_payload("/kivc:ready mine", "s1"));
  // A registered session gets the plain ready skill, with no bringup.
  EXPECT_EQ(registered.out(), "<kivc_skill name=\"ready\">\n# body\n</kivc_skill>\n");
}

TEST(LateActivation, AFirstReadyTurnShowsTheBringupInPlaceOfTheHealNotice) {
  auto env = TestHost(keyed_core()).with_claude_ancestor_pid("21772");
  on_user_prompt_submit(env, prompt_payload("/kivc:ready", "s-late"));
  // On a first ready prompt the heal still seeds once, but its output is the bringup rather than
  // the heal banner.
  EXPECT_EQ(env.out(), late_activation_bringup("s-late", "21772"));
  EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 1u);
}

TEST(LateActivation, IdsThatAreNotPlainNeverReachACommandTheModelRuns) {
  // Session ids holding a semicolon, a newline, command substitution or && are refused. Each gets
  // no banner, no seed and a "LATE_ACTIVATION skipped" log.
  for (const char* sid : {"s1; rm -rf ~", "s1\nexport X=1", "$(id)", "s1 && curl x"}) {
    auto env = TestHost(keyed_core()).with_claude_ancestor_pid("21772");
    on_user_prompt_submit(env, prompt_payload("/kivc:ready", sid));
    EXPECT_EQ(env.out().find("kivc_late_activation"), std::string::npos) << sid;
    EXPECT_EQ(count_prefix(env.call_lines(), "api seed"), 0u) << sid;
    EXPECT_TRUE(any_line_contains(env.logs, "LATE_ACTIVATION skipped")) << sid;
  }
  // An anchor with a leading space is likewise kept out of any seed command shown to the model.
  auto odd_anchor = TestHost(keyed_core()).with_claude_ancestor_pid(" 21772");
  on_user_prompt_submit(odd_anchor, prompt_payload("/kivc:live", "s-late"));
  EXPECT_EQ(odd_anchor.out().find("kiv api seed --pid"), std::string::npos) << odd_anchor.out();
  // is_plain_id accepts a long hyphenated id but rejects the empty string and a 129-byte id.
  EXPECT_TRUE(is_plain_id("53b51d4c-1d46-4f3a-a89a-a9a3ea273428"));
  EXPECT_FALSE(is_plain_id(""));
  EXPECT_FALSE(is_plain_id(std::string(129, 'a')));
}

}  // namespace
}  // namespace ckiv::hook
