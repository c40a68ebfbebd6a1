#include "isolation/isolation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "isolation/probe.h"
#include "isolation/runner.h"
#include "platform/files.h"

namespace ckiv::isolation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Isolation, FlagsForEachProbeOutcome) {
  EXPECT_THAT(isolation_flags(true), ElementsAre("--safe-mode"));
  auto fallback = isolation_flags(false);
  ASSERT_THAT(fallback, ElementsAre("--settings", R"({"disableAllHooks":true})"));
  auto settings = nlohmann::json::parse(fallback[1]);
  EXPECT_EQ(settings, nlohmann::json({{"disableAllHooks", true}}));
  for (bool probe : {true, false}) {
    std::string joined;
    for (const auto& f : isolation_flags(probe)) joined += f + " ";
    EXPECT_THAT(joined, Not(HasSubstr("--bare")));
    EXPECT_THAT(joined, Not(HasSubstr("CONFIG_DIR")));
  }
}

TEST(Isolation, HelpOffersSafeModeOnlyAsAWholeFlag) {
  EXPECT_TRUE(help_offers_safe_mode("  --safe-mode   Disable hooks, plugins and MCP servers\n"));
  EXPECT_TRUE(help_offers_safe_mode("--safe-mode"));
  EXPECT_FALSE(help_offers_safe_mode("  --settings <file-or-json>\n"));
  EXPECT_FALSE(help_offers_safe_mode("  --safe-mode-lite  x\n  --no-safe-mode\n"));
}

struct ProbeWorld : ::testing::Test {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ckiv-probe-" + std::to_string(::getpid()));
  std::string claude = (dir / "claude").string();
  int runs = 0;
  platform::SpawnResult answer{platform::Ended::Exited, 0, "Options:\n  --safe-mode  hooks off\n", ""};
  ProbeOptions options;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(platform::write_file_atomic(claude, "#!/bin/sh\n"));
    options.cache_path = (dir / "state" / "safe-mode").string();
    options.run = [this](const platform::SpawnSpec& spec) {
      ++runs;
      EXPECT_EQ(spec.program, claude);
      EXPECT_THAT(spec.args, ElementsAre("--help"));
      return answer;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(ProbeWorld, AsksOncePerInstalledBinary) {
  EXPECT_TRUE(probe_safe_mode(claude, options));
  EXPECT_TRUE(probe_safe_mode(claude, options));
  EXPECT_EQ(runs, 1);
  // An update replaces the binary: ask again.
  ASSERT_TRUE(platform::write_file_atomic(claude, "#!/bin/sh\n# a newer build\n"));
  answer.out = "Options:\n  --settings <json>\n";
  EXPECT_FALSE(probe_safe_mode(claude, options));
  EXPECT_FALSE(probe_safe_mode(claude, options));
  EXPECT_EQ(runs, 2);
}

TEST_F(ProbeWorld, AHelpThatFailsAnswersFalseAndIsNotRemembered) {
  for (auto how : {platform::Ended::TimedOut, platform::Ended::StartFailed, platform::Ended::Exited}) {
    answer.how = how;
    answer.code = how == platform::Ended::Exited ? 1 : 9;
    EXPECT_FALSE(probe_safe_mode(claude, options));
  }
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(platform::read_file(options.cache_path));
}

TEST(Isolation, EndedTextsNameHowTheChildEnded) {
  TurnDeps deps;
  deps.turn_limit = std::chrono::seconds(30);
  deps.output_cap = 1000;
  using platform::Ended;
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
