/*
 * Tests how the Claude CLI is run without hooks. The flags are --safe-mode when the probe found it
 * in the help text, and otherwise a settings JSON that disables all hooks. probe_cli runs the
 * binary's --help once per installed build and caches what it offers, keyed by the binary's exact
 * modification time. The cache is written with owner-only access. ended_text describes how a child
 * process ended.
 */
#include "isolation/isolation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "isolation/probe.h"
#include "isolation/runner.h"
#include "platform/files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace ckiv::isolation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Isolation, FlagsForEachProbeOutcome) {
  EXPECT_THAT(isolation_flags(true), ElementsAre("--safe-mode"));
  auto fallback = isolation_flags(false);
  // The fallback's second word must be valid JSON that parses back to exactly this object.
  ASSERT_THAT(fallback, ElementsAre("--settings", R"({"disableAllHooks":true})"));
  auto settings = nlohmann::json::parse(fallback[1]);
  EXPECT_EQ(settings, nlohmann::json({{"disableAllHooks", true}}));
  for (bool probe : {true, false}) {
    std::string joined;
    for (const auto& f : isolation_flags(probe)) joined += f + " ";
    // Neither form uses --bare or mentions CONFIG_DIR.
    EXPECT_THAT(joined, Not(HasSubstr("--bare")));
    EXPECT_THAT(joined, Not(HasSubstr("CONFIG_DIR")));
  }
}

TEST(Isolation, HelpOffersSafeModeOnlyAsAWholeFlag) {
  EXPECT_TRUE(help_offers("  --safe-mode   Disable hooks, plugins and MCP servers\n", "--safe-mode"));
  EXPECT_TRUE(help_offers("--safe-mode", "--safe-mode"));
  EXPECT_FALSE(help_offers("  --settings <file-or-json>\n", "--safe-mode"));
  // The flag counts only as a whole word, so longer flags that contain it do not match.
  EXPECT_FALSE(help_offers("  --safe-mode-lite  x\n  --no-safe-mode\n", "--safe-mode"));
}

struct ProbeWorld : ::testing::Test {
  testing::TempDir temp{"ckiv-probe"};
  std::filesystem::path dir = temp.path();
  std::string claude = (dir / "claude").string();
  int runs = 0;
  platform::SpawnResult answer{platform::Ended::Exited, 0, "Options:\n  --safe-mode  hooks off\n", ""};
  ProbeOptions options;

  void SetUp() override {
    ASSERT_TRUE(platform::write_file_atomic(claude, "#!/bin/sh\n"));
    options.cache_path = (dir / "state" / "safe-mode").string();
    options.run = [this](const platform::SpawnSpec& spec) {
      ++runs;
      EXPECT_EQ(spec.program, claude);
      EXPECT_THAT(spec.args, ElementsAre("--help"));
      return answer;
    };
  }
};

TEST_F(ProbeWorld, AsksOncePerInstalledBinary) {
  EXPECT_TRUE(probe_cli(claude, options).safe_mode);
  EXPECT_TRUE(probe_cli(claude, options).safe_mode);
  // The second probe is served from the cache.
  EXPECT_EQ(runs, 1);
  // An update replaces the binary: ask again.
  ASSERT_TRUE(platform::write_file_atomic(claude, "#!/bin/sh\n# a newer build\n"));
  answer.out = "Options:\n  --settings <json>\n";
  EXPECT_FALSE(probe_cli(claude, options).safe_mode);
  EXPECT_FALSE(probe_cli(claude, options).safe_mode);
  EXPECT_EQ(runs, 2);
}

TEST_F(ProbeWorld, EachOfferedFlagIsRememberedOnItsOwn) {
  // Each of the two flags is detected and cached on its own. Deleting the cache for each help text
  // gives one run and one cached read per case, 4 runs in all.
  const std::pair<std::string, CliOffers> helps[] = {
      {"  --safe-mode  x\n  --no-session-persistence  Don't save sessions\n", {true, true}},
      {"  --safe-mode  x\n", {true, false}},
      {"  --no-session-persistence  x\n", {false, true}},
      {"  --settings <json>\n", {false, false}},
  };
  for (const auto& [help, offers] : helps) {
    std::filesystem::remove(options.cache_path);
    answer.out = help;
    for (int pass = 0; pass < 2; ++pass) {  // asked, then remembered
      auto got = probe_cli(claude, options);
      EXPECT_EQ(got.safe_mode, offers.safe_mode) << help << pass;
      EXPECT_EQ(got.no_session_persistence, offers.no_session_persistence) << help << pass;
    }
  }
  EXPECT_EQ(runs, 4);
}

TEST_F(ProbeWorld, TheCacheNamesTheBinaryByItsExactTime) {
  // .074937122 s: the fraction's leading zero keeps its place.
  const struct timespec times[2] = {{1797264422, 74937122}, {1797264422, 74937122}};
  ASSERT_EQ(::utimensat(AT_FDCWD, claude.c_str(), times, 0), 0);
  probe_cli(claude, options);
  auto cached = platform::read_file(options.cache_path);
  ASSERT_TRUE(cached);
  // The nanoseconds are padded to nine digits, so 74937122 is written as .074937122 after a tab.
  EXPECT_THAT(*cached, HasSubstr("\t1797264422.074937122\n"));
}

TEST_F(ProbeWorld, AHelpThatFailsAnswersFalseAndIsNotRemembered) {
  // A timeout, a failed start and a nonzero exit each answer false. None is cached, so each case
  // runs again and no cache file remains.
  for (auto how : {platform::Ended::TimedOut, platform::Ended::StartFailed, platform::Ended::Exited}) {
    answer.how = how;
    answer.code = how == platform::Ended::Exited ? 1 : 9;
    EXPECT_FALSE(probe_cli(claude, options).safe_mode);
  }
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(platform::read_file(options.cache_path));
}

TEST_F(ProbeWorld, AHostileCacheIsAskedPastNeverWaitedOnOrReadWhole) {
  // Each hostile kind of cache file from the support code must be passed over, with exactly one
  // fresh probe.
  for (const auto& [kind, name] : testing::hostile_cases()) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir / "state");
    testing::make_hostile(options.cache_path, kind, "not the key");
    runs = 0;
    EXPECT_TRUE(probe_cli(claude, options).safe_mode);
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(ProbeWorld, TheCacheIsWrittenPrivateWhateverModeAnOlderOneHad) {
  // Mode 0 also covers an old file that cannot be read; the rewritten cache must end at 0600
  // anyway.
  for (const unsigned old_mode : {0644u, 0666u, 0u}) {
    ASSERT_TRUE(platform::write_file_atomic(options.cache_path, "an older binary's answer"));
    ASSERT_EQ(::chmod(options.cache_path.c_str(), old_mode), 0);
    probe_cli(claude, options);
    struct stat st {};
    ASSERT_EQ(::stat(options.cache_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << old_mode;
  }
}

TEST(Isolation, EndedTextsNameHowTheChildEnded) {
  TurnDeps deps;
  deps.turn_limit = std::chrono::seconds(30);
  deps.output_cap = 1000;
  using platform::Ended;
  // The deadline and byte cap in the messages come from deps. For StartFailed the code is an
  // errno, shown as its system message.
  EXPECT_EQ(ended_text({Ended::Exited, 1, "", ""}, deps), "exit code: 1");
  EXPECT_EQ(ended_text({Ended::Signaled, 15, "", ""}, deps), "signal: 15");
  EXPECT_EQ(ended_text({Ended::TimedOut, 9, "", ""}, deps),
            "signal: 9 (killed with its process group at the 30 s deadline)");
  EXPECT_EQ(ended_text({Ended::OutputCapped, 9, "", ""}, deps),
            "signal: 9 (killed with its process group after more than 1000 bytes of output)");
  EXPECT_EQ(ended_text({Ended::StartFailed, ENOENT, "", ""}, deps), "could not be started: No such file or directory");
}

}  // namespace
}  // namespace ckiv::isolation
