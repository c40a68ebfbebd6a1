/*
 * Tests find_subcommand, the table lookup behind the command-line front. Each real word must map
 * to its own run function, and -h or --help must map to a row whose run is null. Any other string
 * gives nullptr, including case changes, extra whitespace and near misses. The last test shows
 * that Claude Code hook event names are not subcommands, yet hook::is_cc_hook_event still
 * recognises them.
 */
#include "subcommands.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "digest/command.h"
#include "echo_commune/run.h"
#include "history/history.h"
#include "hook/dispatch.h"
#include "hook/run.h"
#include "launch/run.h"
#include "post_update/run.h"
#include "psyche/run.h"
#include "translate/translate.h"
#include "watch/run.h"

namespace ckiv {
namespace {

TEST(Subcommand, EachRealWordIsItsOwnSubcommand) {
  const std::vector<std::pair<std::string_view, RunFn>> cases = {
      {"digest", &digest::run_digest},
      {"echo-commune", &echo_commune::run_echo_commune},
      {"history", &history::run_history},
      {"psyche", &psyche::run_psyche},
      {"post-update", &post_update::run_post_update},
      {"translate", &translate::run_translate},
      {"hook", &hook::run_hook},
      {"launch", &launch::run_launch},
      {"watch", &watch::run_watch},
  };
  for (const auto& [word, run] : cases) {
    const SubcommandRow* row = find_subcommand(word);
    ASSERT_NE(row, nullptr) << word;
    EXPECT_EQ(row->word, word);
    // Comparing function pointers proves that each word is routed to its own function, not merely
    // that some row exists for it.
    EXPECT_EQ(row->run, run) << word;
  }
}

TEST(Subcommand, HelpFlagsAreHelp) {
  // A missing word is help too: the front answers it before looking at the table.
  for (std::string_view word : {"-h", "--help"}) {
    const SubcommandRow* row = find_subcommand(word);
    ASSERT_NE(row, nullptr) << word;
    // A row with a null run is how the table marks help, as distinct from the nullptr that marks
    // an unknown word.
    EXPECT_EQ(row->run, nullptr) << word;
  }
}

TEST(Subcommand, AnyOtherWordIsUnknown) {
  // Near misses must never be routed to the subcommand they resemble.
  for (std::string_view word :
       {"digset", "Digest", " digest", "digest ", "dig", "help", "-help", "--h", "", "hook\n", "Hook"}) {
    EXPECT_EQ(find_subcommand(word), nullptr) << '"' << word << '"';
  }
}

TEST(Subcommand, HookEventNamesAreUnknownButRecognisedAsStaleDispatch) {
  // Every event name must fail as a subcommand and pass as a hook event, so a stale hook dispatch
  // can be told apart from a typo.
  for (std::string_view event : hook::CC_HOOK_EVENTS) {
    EXPECT_EQ(find_subcommand(event), nullptr) << event;
    EXPECT_TRUE(hook::is_cc_hook_event(event)) << event << " must be recognised as a CC hook event";
  }
  EXPECT_FALSE(hook::is_cc_hook_event("digset"));
  EXPECT_FALSE(hook::is_cc_hook_event("digest"));
}

}  // namespace
}  // namespace ckiv
