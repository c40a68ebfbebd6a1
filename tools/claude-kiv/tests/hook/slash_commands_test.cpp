/*
 * Tests how prompts are read as slash commands and how skill text is built for them. skill_key
 * finds the leading command key, is_live_invocation tells the live skill apart, and role_args
 * splits /kivc:role into directive text and a description flag. skill_body builds a kivc_skill
 * block from adapter strings fetched with get-string. slash_command_text logs prompts that mention
 * /kivc: without leading with it. The last test ties KIVC_SKILLS to the skill folders on disk.
 */
#include "hook/slash_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "hook/events/session_start_fixtures.h"

namespace ckiv::hook {
namespace {

using testing::keyed_core;
using testing::TestHost;

TEST(SkillKey, LeadingKivcCommandsAndBareShippedSkills) {
  // Leading white space, newlines and Unicode blanks are skipped. /kivc: takes any lower-case,
  // hyphenated key, while the bare form only matches shipped keys. The key ends at white space or
  // a comma. Upper case, a space after the colon, an empty key, another namespace, a mid-prompt
  // mention and an unreadable byte give an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"/kivc:ready", "ready"},
      {"\n/kivc:ready terminus", "ready"},
      {"\r\n/kivc:ready", "ready"},
      {"\xc2\xa0/kivc:ready", "ready"},
      {"/ready terminus", "ready"},
      {"/ready", "ready"},
      {"\n/ready terminus", "ready"},
      {"/kivc:send ep-2 hello", "send"},
      {"   /kivc:setup", "setup"},
      {"/kivc:list-agents", "list-agents"},
      {"/list-agents", "list-agents"},
      {"\n\n  \t/kivc:live peer", "live"},
      {"/live peer", "live"},
      {"/kivc:live,now", "live"},
      {"/kivc:anything-new", "anything-new"},
      {"/readyish", ""},
      {"/review", ""},
      {"/diagnose and fix", ""},
      {"/clear", ""},
      {"please run /kivc:ready for me", ""},
      {"please run /ready for me", ""},
      {"/other:ready", ""},
      {"ready set go", ""},
      {"", ""},
      {"/kivc:", ""},
      {"/kivc:Ready", ""},
      {"/kivc: ready", ""},
      {"/\xff", ""},
  };
  for (const auto& [prompt, key] : cases) EXPECT_EQ(skill_key(prompt), key) << prompt;

  // Both forms count, with or without arguments and after leading spaces; a longer word such as
  // livewire does not.
  for (const char* live : {"/kivc:live", "/kivc:live peer", "  /kivc:live", "/live", "/live peer"}) {
    EXPECT_TRUE(is_live_invocation(live)) << live;
  }
  for (const char* other : {"/livewire", "/kivc:list-agents", "go live please"}) {
    EXPECT_FALSE(is_live_invocation(other)) << other;
  }
}

TEST(RoleArgs, DirectiveTextAndTheDescriptionFlag) {
  // The flag is removed and the remaining text trimmed to become the directive. The bare /role
  // form works too. A flag written twice back to back still counts once, and a prompt that is not
  // a role command gives an empty, role-only result.
  const std::pair<const char*, RoleArgs> cases[] = {
      {"/kivc:role", {"", RoleEditScope::RoleOnly}},
      {"  /kivc:role   ", {"", RoleEditScope::RoleOnly}},
      {"/kivc:role make it senior", {"make it senior", RoleEditScope::RoleOnly}},
      {"/kivc:role --include-desc", {"", RoleEditScope::WithDescription}},
      {"/kivc:role tighten scope --include-desc", {"tighten scope", RoleEditScope::WithDescription}},
      {"/role --include-desc--include-desc", {"", RoleEditScope::WithDescription}},
      {"not a role command", {"", RoleEditScope::RoleOnly}},
  };
  for (const auto& [prompt, args] : cases) {
    EXPECT_EQ(role_args(prompt), args) << prompt;
  }
}

TEST(SkillBody, LiveComposesOnlyTheArmThatApplies) {
  // Four distinct strings show which parts end up in the live body: head, normal arm, hosted arm
  // and resume tail.
  auto core = keyed_core({{"adapter get-string claude-kiv skills.live", "HEAD"},
                          {"adapter get-string claude-kiv skills.live-normal", "ARM-NORMAL"},
                          {"adapter get-string claude-kiv skills.live-hosted", "ARM-HOSTED"},
                          {"adapter get-string claude-kiv skills.live-resume", "TAIL"}});
  auto env = TestHost(core);
  // The head, the chosen arm and the tail each take their own line inside the kivc_skill tags.
  EXPECT_EQ(skill_body(env, "live", LiveArm::Normal),
            "<kivc_skill name=\"live\">\nHEAD\nARM-NORMAL\nTAIL\n</kivc_skill>\n");
  EXPECT_EQ(skill_body(env, "live", LiveArm::Hosted),
            "<kivc_skill name=\"live\">\nHEAD\nARM-HOSTED\nTAIL\n</kivc_skill>\n");
  const auto lines = env.call_lines();
  // Each of the two calls fetches two live- keys, its own arm and the resume tail, so 4 shows the
  // other arm is never fetched.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("live-") != std::string::npos; }),
            4);
}

TEST(SkillBody, EmptyPartsLeaveNoBlankLinesAndAnEmptyHeadLeavesNothing) {
  auto head_only =
      TestHost([](const Args& args) -> OptText { return args.back() == "skills.live" ? OptText("HEAD") : OptText(); });
  EXPECT_EQ(skill_body(head_only, "live", LiveArm::Normal), "<kivc_skill name=\"live\">\nHEAD\n</kivc_skill>\n");

  auto no_head = TestHost(keyed_core({{"adapter get-string claude-kiv skills.live", ""}}));
  // An empty head empties the whole body after one fetch, so the arms are never requested.
  EXPECT_EQ(skill_body(no_head, "live", LiveArm::Hosted), "");
  EXPECT_EQ(no_head.calls.size(), 1u) << "arms are not fetched without a head";

  auto env = TestHost(keyed_core());
  // An empty key returns nothing and calls nothing. Other keys wrap the single string fetched for
  // skills.<key>.
  EXPECT_EQ(skill_body(env, "", LiveArm::Hosted), "");
  EXPECT_TRUE(env.calls.empty());
  EXPECT_EQ(skill_body(env, "ready", LiveArm::Normal), "<kivc_skill name=\"ready\">\n[skills.ready]\n</kivc_skill>\n");
}

TEST(SlashCommand, AMentionThatIsNoLeadingCommandIsLoggedWithItsHead) {
  auto env = TestHost(keyed_core());
  // The prompt mentions /kivc: but does not start with it, so no text and no fetch. One log quotes
  // the first 24 characters of the prompt.
  EXPECT_EQ(slash_command_text(env, "please run /kivc:ready for \"me\" now, ok?", "", LiveArm::Normal), "");
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0],
            "claude-kiv hook: SKILL_KEY_MISS — prompt mentions /kivc: but is not a leading slash-command; "
            "head=\"please run /kivc:ready f\"");
  EXPECT_TRUE(env.calls.empty());

  auto wide = TestHost(keyed_core());
  // The head cut keeps multi-byte sequences whole, and the newline and tab appear escaped in the
  // log.
  slash_command_text(
      wide,
      "caf\xc3\xa9\n\t /kivc:x \xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4 tail",
      "", LiveArm::Normal);
  ASSERT_EQ(wide.logs.size(), 1u);
  EXPECT_TRUE(wide.logs[0].ends_with(
      "head=\"caf\xc3\xa9\\n\\t /kivc:x \xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\xe2\x9d\xa4\""))
      << wide.logs[0];
}

// The plugin ships exactly one skill folder per key.
TEST(KivcSkills, MatchTheShippedSkillFolders) {
  // The path is relative to the test directory given at build time.
  const std::filesystem::path skills = std::filesystem::path(CLAUDE_KIV_TEST_DIR) / "../../../plugin/kivc/skills";
  std::error_code error;
  std::vector<std::string> shipped;
  // The error_code overload is used so an unreadable folder fails the assertion below instead of
  // throwing. Only subfolders that contain a SKILL.md count.
  for (const auto& entry : std::filesystem::directory_iterator(skills, error)) {
    if (entry.is_directory() && std::filesystem::is_regular_file(entry.path() / "SKILL.md")) {
      shipped.push_back(entry.path().filename().string());
    }
  }
  ASSERT_FALSE(error) << "plugin/kivc/skills is readable";
  std::vector<std::string> keys(KIVC_SKILLS.begin(), KIVC_SKILLS.end());
  // Both lists are sorted because directory order is unspecified, and the comparison is of sets.
  std::sort(shipped.begin(), shipped.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(shipped, keys) << "KIVC_SKILLS drifted from plugin/kivc/skills/";
}

}  // namespace
}  // namespace ckiv::hook
