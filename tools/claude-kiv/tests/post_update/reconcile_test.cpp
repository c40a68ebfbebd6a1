/*
 * Checks the pure helpers behind post-update reconciliation: which CLI to drive, which plugin and
 * marketplace argument lists to pass, how the plugin registry, marketplace registry and
 * update-context texts are read, how a version change is pulled from command output, and which
 * notices and installer commands result. Each test calls the helpers directly with literal inputs,
 * so no process is spawned and no file is touched.
 */
#include "post_update/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ckiv::post_update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The first flag wins over the second: with both true the preference is "claude", and "ccs" comes
// only from the second flag alone. An install is needed only when both flags are false. The ccs
// follow-up is needed only when "claude" is preferred and the second argument is true.
TEST(PostUpdate, Decisions) {
  EXPECT_EQ(cli_preference(true, true), "claude");
  EXPECT_EQ(cli_preference(true, false), "claude");
  EXPECT_EQ(cli_preference(false, true), "ccs");
  EXPECT_EQ(cli_preference(false, false), std::nullopt);
  EXPECT_TRUE(needs_claude_install(false, false));
  EXPECT_FALSE(needs_claude_install(true, false));
  EXPECT_FALSE(needs_claude_install(false, true));
  EXPECT_FALSE(needs_claude_install(true, true));
  EXPECT_TRUE(ccs_followup_needed("claude", true));
  EXPECT_FALSE(ccs_followup_needed("claude", false));
  EXPECT_FALSE(ccs_followup_needed("ccs", true));
}

TEST(PostUpdate, ArgumentLists) {
  // True gives the update verb and false the install verb. The ccs follow-up uses the update form.
  EXPECT_THAT(plugin_sync(true), ElementsAre("plugin", "update", "kivc@nplex"));
  EXPECT_THAT(plugin_sync(false), ElementsAre("plugin", "install", "kivc@nplex"));
  EXPECT_THAT(ccs_followup_args(), ElementsAre("plugin", "update", "kivc@nplex"));
  // Adding takes the owner/repo path, while updating takes the marketplace key.
  EXPECT_THAT(marketplace_add(), ElementsAre("plugin", "marketplace", "add", "Talvex/nplex"));
  EXPECT_THAT(marketplace_update(), ElementsAre("plugin", "marketplace", "update", "nplex"));
}

TEST(PostUpdate, RegistryReaders) {
  // A plugin counts as installed only when the "plugins" object holds this plugin's exact key.
  // Another plugin's key, an empty object, an array of names, invalid text and the empty string
  // all read as not installed.
  EXPECT_TRUE(plugin_installed_in(R"({"version":2,"plugins":{"kivc@nplex":[{"scope":"user"}]}})"));
  for (std::string_view text : {R"({"version":2,"plugins":{"kiv@nplex":[{"scope":"user"}]}})",
                                R"({"version":2,"plugins":{}})", R"({"plugins":["kivc@nplex"]})", "not json", ""}) {
    EXPECT_FALSE(plugin_installed_in(text)) << text;
  }
  // A marketplace counts as registered under its expected key whatever the value holds, as the 7
  // shows, or under any key whose source.repo string matches. A different repo, a repo given as an
  // array, an empty entry and a top-level array do not count.
  EXPECT_TRUE(marketplace_registered_in(R"({"nplex":{"source":{"source":"github","repo":"Talvex/nplex"}}})"));
  EXPECT_TRUE(marketplace_registered_in(R"({"my-fork":{"source":{"source":"github","repo":"Talvex/nplex"}}})"));
  EXPECT_TRUE(marketplace_registered_in(R"({"nplex":7})"));
  for (std::string_view text :
       {R"({"other":{"source":{"source":"github","repo":"a/b"}}})", R"({"other":{"source":{"repo":["Talvex/nplex"]}}})",
        R"({"other":{}})", R"(["nplex"])", "not json", ""}) {
    EXPECT_FALSE(marketplace_registered_in(text)) << text;
  }
  // Only the JSON boolean true in adapter_applied counts, and unknown keys are ignored. A false
  // flag, a missing flag, the string "true", unparsable text and the empty string all read as
  // nothing applied.
  EXPECT_TRUE(update_applied_in(
      R"({"adapter_applied":true,"adapter_name":"claude-kiv","version":"0.8.0","unknown_future_key":42})"));
  for (std::string_view text : {R"({"adapter_applied":false,"adapter_dir":"/x"})", R"({"adapter_name":"claude-kiv"})",
                                R"({"adapter_applied":"true"})", "not json", ""}) {
    EXPECT_FALSE(update_applied_in(text)) << text;
  }
}

TEST(PostUpdate, VersionTransitions) {
  const std::string line = "Plugin \"kivc\" updated from 0.1.3 to 0.1.8 for scope user. Restart to apply changes.";
  // The old and new versions are the words after "updated from" and after "to", with trailing
  // periods and commas stripped: 0.1.3 and 0.1.8 here.
  EXPECT_EQ(parse_version_transition(line), (Transition{"0.1.3", "0.1.8"}));
  EXPECT_EQ(parse_version_transition("updated from 1.0 to 1.1."), (Transition{"1.0", "1.1"}));
  EXPECT_EQ(parse_version_transition("updated from 1.0 to 1.1,,"), (Transition{"1.0", "1.1"}));
  EXPECT_EQ(parse_version_transition("Plugin \"kivc\" installed for scope user."), std::nullopt);
  EXPECT_EQ(parse_version_transition(""), std::nullopt);
  // An empty old version, from the doubled space, yields no transition.
  EXPECT_EQ(parse_version_transition("from  to x"), std::nullopt);
  // The marketplace line above the plugin line yields nothing, so the plugin's 0.1.3 to 0.1.8 is
  // the one found.
  EXPECT_EQ(find_version_transition("Updating marketplace from a to b\n" + line + "\n"),
            (Transition{"0.1.3", "0.1.8"}));
  // No update line, no transition: a plugin read from its folder has nothing to update.
  for (const char* unchanged : {
           "Plugin \"kivc\" is read from its folder, /home/u/nplex/plugins/kivc: nothing to update. Edits there "
           "take effect at the next session start or /reload-plugins.",
           "Plugin \"kivc\" is read from its folder, /srv/path to plugins: nothing to update.",
           "Plugin \"kivc\" is already at the latest version (0.1.8).",
       }) {
    // Even a path containing " to " yields no transition when the line is not an update line.
    EXPECT_EQ(find_version_transition(std::string(unchanged) + "\n"), std::nullopt) << unchanged;
  }
}

TEST(PostUpdate, Notices) {
  // The reworded notice drops the CLI's restart advice and points to /reload-plugins instead, with
  // or without a transition.
  auto reworded = reworded_notice(Transition{"0.1.3", "0.1.8"});
  EXPECT_EQ(reworded,
            "\xE2\x9C\x94 Claude Code plugin \"kivc\" updated from 0.1.3 to 0.1.8. Active sessions need to run the "
            "/reload-plugins command.");
  EXPECT_THAT(reworded_notice(std::nullopt), HasSubstr("/reload-plugins"));
  EXPECT_THAT(reworded_notice(std::nullopt), Not(HasSubstr("Restart to apply")));

  // The transition shows as old, arrow, new. The second argument picks the fresh-install wording
  // with the log-in hint instead of the update wording.
  auto updated = verified_notice(Transition{"0.1.13", "0.1.14"}, false);
  EXPECT_THAT(updated, StartsWith("\xE2\x9C\x94 VERIFIED:"));
  EXPECT_THAT(updated, HasSubstr("updated 0.1.13 \xE2\x86\x92 0.1.14"));
  EXPECT_THAT(updated, HasSubstr("/reload-plugins"));
  EXPECT_THAT(updated, Not(HasSubstr("just installed")));
  auto fresh = verified_notice(std::nullopt, true);
  EXPECT_THAT(fresh, HasSubstr("\"kivc\" installed"));
  EXPECT_THAT(fresh, HasSubstr("run `claude` once to log in"));

  // The update-message marker is returned when either flag is true, and the empty string only when
  // both are false.
  EXPECT_EQ(arbiter(true, false), "!!update-message!!");
  EXPECT_EQ(arbiter(false, true), "!!update-message!!");
  EXPECT_EQ(arbiter(true, true), "!!update-message!!");
  EXPECT_EQ(arbiter(false, false), "");
}

TEST(PostUpdate, InstallerIsFetchedOverHttpsThenRunWithoutAShellLine) {
  // The installer is fetched by curl with the URL as its last argument and one argument exactly
  // "=https". It is then run by bash on the saved file, so no shell pipeline is built.
  auto installer = claude_installer(DEFAULT_INSTALLER_URL, "/tmp/x/install.sh");
  EXPECT_EQ(installer.fetch.program, "curl");
  EXPECT_THAT(installer.fetch.args, ::testing::Contains("=https"));
  EXPECT_EQ(installer.fetch.args.back(), DEFAULT_INSTALLER_URL);
  EXPECT_EQ(installer.run, (Command{"bash", {"/tmp/x/install.sh"}}));
  EXPECT_THAT(claude_manual_install_hint(DEFAULT_INSTALLER_URL), HasSubstr(std::string(DEFAULT_INSTALLER_URL)));
  // Only an https URL with a host and no space or newline passes. Plain http, a bare scheme, a
  // space, a leading dash that curl would take as an option, file URLs and a trailing newline are
  // refused.
  EXPECT_TRUE(installer_url_acceptable("https://example.test/install.sh"));
  for (std::string_view url :
       {"http://example.test/i.sh", "https://", "https://a b", "-o/etc/x", "file:///x", "https://x\n"}) {
    EXPECT_FALSE(installer_url_acceptable(url)) << url;
  }
}

}  // namespace
}  // namespace ckiv::post_update
