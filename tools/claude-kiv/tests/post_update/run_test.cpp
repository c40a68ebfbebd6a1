/*
 * Drives run_post_update end to end against a temporary config folder. The command runner records
 * each spawned command line and answers it the way the CLI does, writing the marketplace and
 * plugin registries on add and install. Tests check the order of commands, the exact stdout
 * notices, stderr, and the exit status: 0 on success, 1 on a failed step and 2 on bad arguments. A
 * table of FIFOs and oversized files checks that such files neither block a run nor get read past
 * their bound.
 */
#include "post_update/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>

#include "platform/files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace ckiv::post_update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// These registry texts are the ones the reconcile readers accept as registered and installed.
const std::string MARKET = R"({"nplex":{"source":{"source":"github","repo":"Talvex/nplex"}}})";
const std::string PLUGINS = R"({"version":2,"plugins":{"kivc@nplex":[{"scope":"user"}]}})";

// Claude Code stand-in: each command answers and updates the registries as the real one would.
struct PostFront : ::testing::Test {
  testing::TempDir temp{"ckiv-post"};
  std::filesystem::path dir = temp.path();
  std::string config = (dir / "config").string();
  std::vector<std::string> calls;
  // A matching entry is returned before any registry side effect, so a listed install writes no
  // registry.
  std::map<std::string, platform::SpawnResult> failing;  // by call line
  PostUpdateDeps deps;
  std::ostringstream out, err;

  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(config + "/plugins");
    // PATH holds only the temp bin folder, so a CLI is found only after program() puts a file
    // there. CLAUDE_CONFIG_DIR sends registry reads and writes into the temp config.
    deps.env = platform::Environment(
        {"PATH=" + (dir / "bin").string(), "CLAUDE_CONFIG_DIR=" + config, "HOME=" + (dir / "home").string()});
    deps.run = [this](const platform::SpawnSpec& spec) {
      // The call line uses the program's file name, so a full path resolved from PATH still
      // matches the expected strings.
      std::string line = std::filesystem::path(spec.program).filename().string();
      for (const auto& arg : spec.args) line += " " + arg;
      calls.push_back(line);
      if (auto f = failing.find(line); f != failing.end()) return f->second;
      platform::SpawnResult ok{platform::Ended::Exited, 0, "", ""};
      // Adding the marketplace writes its registry. Installing writes the plugin registry and
      // prints an install line. Updating prints the version change with restart advice, which the
      // notices must drop.
      if (line.ends_with("plugin marketplace add Talvex/nplex")) write("known_marketplaces.json", MARKET);
      if (line.ends_with("plugin install kivc@nplex")) {
        write("installed_plugins.json", PLUGINS);
        ok.out = "Plugin \"kivc\" installed for scope user.\n";
      }
      if (line.ends_with("plugin update kivc@nplex")) {
        ok.out = "Plugin \"kivc\" updated from 0.1.3 to 0.1.8 for scope user. Restart to apply changes.\n";
      }
      return ok;
    };
  }

  void program(const char* name) { testing::put_stub_program((dir / "bin" / name).string()); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(config + "/plugins/" + name, text));
  }
  // Each run gets an empty stdin. out and err keep growing across runs within one test unless
  // cleared.
  int run(std::vector<std::string_view> words = {}) {
    std::istringstream in;
    return run_post_update(words, {in, out, err}, deps);
  }
};

// With no registries, the marketplace is added before the plugin is installed. Stdout is the
// reconciled notice, the verified notice and the update-message marker, in that order.
TEST_F(PostFront, AFreshInstallRegistersInstallsAndVerifies) {
  program("claude");
  EXPECT_EQ(run(), 0) << err.str();
  EXPECT_THAT(calls, ElementsAre("claude plugin marketplace add Talvex/nplex", "claude plugin install kivc@nplex"));
  EXPECT_EQ(out.str(),
            "\xE2\x9C\x94 Claude Code plugin \"kivc\" reconciled. Active sessions need to run the /reload-plugins "
            "command.\n\xE2\x9C\x94 VERIFIED: nplex marketplace registered + Claude Code plugin \"kivc\" installed. "
            "Active Claude Code sessions need `/reload-plugins` (new sessions pick it up automatically).\n"
            "!!update-message!!\n");
  EXPECT_EQ(err.str(), "");
}

// With both registries present, the marketplace is updated instead of added and the plugin is
// updated. Because ccs is also on PATH and claude is preferred, a ccs update follows.
TEST_F(PostFront, AnUpdateRefreshesTheMarketplaceAndFollowsUpUnderCcs) {
  program("claude");
  program("ccs");
  write("known_marketplaces.json", MARKET);
  write("installed_plugins.json", PLUGINS);
  EXPECT_EQ(run(), 0) << err.str();
  EXPECT_THAT(calls, ElementsAre("claude plugin marketplace update nplex", "claude plugin update kivc@nplex",
                                 "ccs plugin update kivc@nplex"));
  EXPECT_THAT(out.str(), HasSubstr("updated from 0.1.3 to 0.1.8. Active sessions"));
  EXPECT_THAT(out.str(), HasSubstr("updated 0.1.3 \xE2\x86\x92 0.1.8"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Restart to apply")));
}

TEST_F(PostFront, APluginReadFromItsFolderIsNoChange) {
  program("claude");
  // For a marketplace read from a directory, the update exits 0 with no "updated from" line, so
  // the notices fall back to the reconciled and installed wording.
  write("known_marketplaces.json", R"({"nplex":{"source":{"source":"directory","path":"/home/u/nplex"}}})");
  write("installed_plugins.json", PLUGINS);
  failing["claude plugin update kivc@nplex"] = {
      platform::Ended::Exited, 0,
      "Plugin \"kivc\" is read from its folder, /home/u/nplex/plugins/kivc: nothing to update. Edits there take "
      "effect at the next session start or /reload-plugins.\n",
      ""};
  EXPECT_EQ(run(), 0) << err.str();
  EXPECT_THAT(out.str(), StartsWith("\xE2\x9C\x94 Claude Code plugin \"kivc\" reconciled."));
  EXPECT_THAT(out.str(), HasSubstr("plugin \"kivc\" installed. Active"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("updated")));
}

TEST_F(PostFront, AMissingOrUnreadableUpdateContextReadsAsNothingApplied) {
  program("claude");
  write("known_marketplaces.json", MARKET);
  write("installed_plugins.json", PLUGINS);
  // A missing file, an empty device and a folder each stand for an absent context. None of them is
  // an error, and the commands run the same.
  for (const std::string& path : {(dir / "no-such-context.json").string(), std::string("/dev/null"), dir.string()}) {
    calls.clear();
    out.str("");
    EXPECT_EQ(run({"--update-context", path}), 0) << err.str();
    EXPECT_THAT(calls, ElementsAre("claude plugin marketplace update nplex", "claude plugin update kivc@nplex"));
    // The plugin was reconciled either way; the context alone adds nothing.
    EXPECT_THAT(out.str(), HasSubstr("!!update-message!!")) << path;
  }
  EXPECT_EQ(err.str(), "");
}

// Each case puts a FIFO or a huge file at either the context path or the marketplace registry,
// then runs in a thread with a five-second limit.
TEST_F(PostFront, OutsideFilesAreNeverWaitedOnNorReadPastTheirBound) {
  program("claude");
  write("installed_plugins.json", PLUGINS);
  const std::string context = (dir / "context.json").string();
  const std::string registry = config + "/plugins/known_marketplaces.json";
  using testing::Hostile;
  struct Case {
    Hostile kind;
    std::string at;
    int status;
    std::string said;  // empty: nothing
  };
  // A bad context is ignored, with status 0 and no message. A bad registry fails with status 1 and
  // a message naming the path and the reason.
  const Case cases[] = {
      {Hostile::Fifo, context, 0, ""},
      {Hostile::Gigabyte, context, 0, ""},
      {Hostile::Fifo, registry, 1, "cannot read Claude Code's plugin registry " + registry + " (a FIFO)"},
      {Hostile::Gigabyte, registry, 1, registry + " (larger than 16777216 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // The registry is rewritten each round, since the previous round may have removed it.
    write("known_marketplaces.json", MARKET);
    std::filesystem::remove(c.at);
    testing::make_hostile(c.at, c.kind, "");
    err.str("");
    // The async launch lets the test wait with a timeout. The lambda captures by reference and
    // get() below is always called, so the run ends within its round.
    auto running = std::async(std::launch::async, [&] { return run({"--update-context", context}); });
    if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 5 s";
      // A writer that comes and goes ends a read left waiting: the case fails instead of hanging.
      const int writer = ::open(c.at.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(running.get(), c.status) << err.str();
    if (c.said.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), HasSubstr(c.said));
    }
    std::filesystem::remove(c.at);
  }
}

// A nonzero exit fails, quoting the stderr tail. An exit 0 that leaves no plugin registry also
// fails, because success is judged from the registry read afterwards.
TEST_F(PostFront, AFailedCommandOrAnUnconfirmedRegistryIsNoSuccess) {
  program("claude");
  failing["claude plugin install kivc@nplex"] = {platform::Ended::Exited, 1, "", "network down\n"};
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), StartsWith("claude-kiv post-update: `claude plugin install kivc@nplex` failed (exit code: "
                                    "1) — stderr tail: network down"));

  failing.clear();
  failing["claude plugin install kivc@nplex"] = {platform::Ended::Exited, 0, "",
                                                 ""};  // claims success, installs nothing
  err.str("");
  EXPECT_EQ(run({"--update-context", "/dev/null"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), HasSubstr("the kivc plugin is not installed"));
}

// The truncated registry is reported before any command runs, so no call is recorded and nothing
// is printed.
TEST_F(PostFront, ARegistryThatIsNotJsonStopsBeforeAnyCommand) {
  program("claude");
  write("installed_plugins.json", "{\"plugins\": ");
  EXPECT_EQ(run(), 1);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_THAT(err.str(), HasSubstr("installed_plugins.json is not JSON"));
  EXPECT_EQ(out.str(), "");
}

// With no claude on PATH and no flag, only the manual pipeline hint and the flag name are printed,
// and nothing is spawned.
TEST_F(PostFront, WithoutClaudeTheInstallerRunsOnlyWhenAskedFor) {
  EXPECT_EQ(run(), 1);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_THAT(err.str(), HasSubstr("curl -fsSL https://claude.ai/install.sh | bash"));
  EXPECT_THAT(err.str(), HasSubstr("--install-claude"));

  // Asked for, with the fetch failing: nothing is run after it.
  program("curl");
  program("bash");
  // Every spawn now fails with curl's exit 22. Only curl is recorded, so bash is never run after a
  // failed fetch.
  deps.run = [this](const platform::SpawnSpec& spec) {
    calls.push_back(std::filesystem::path(spec.program).filename().string());
    return platform::SpawnResult{platform::Ended::Exited, 22, "", "curl: (22) 404"};
  };
  err.str("");
  EXPECT_EQ(run({"--install-claude"}), 1);
  EXPECT_THAT(calls, ElementsAre("curl"));
  EXPECT_THAT(err.str(), HasSubstr("Claude Code's installer: `curl"));
  EXPECT_EQ(out.str(), "");

  calls.clear();
  // An http installer URL from the environment is refused before any spawn.
  deps.env = platform::Environment({"PATH=" + (dir / "bin").string(), "CLAUDE_KIV_INSTALLER_URL=http://x/i.sh"});
  EXPECT_EQ(run({"--install-claude"}), 1);
  EXPECT_THAT(calls, IsEmpty());
}

// Argument errors exit 2, and an unknown flag also prints the usage after the message.
TEST_F(PostFront, BadArguments) {
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_THAT(err.str(), StartsWith("claude-kiv post-update: unknown arg: --bogus\nusage:"));
  err.str("");
  EXPECT_EQ(run({"--update-context"}), 2);
  EXPECT_THAT(err.str(), StartsWith("claude-kiv post-update: --update-context expects a value"));
}

}  // namespace
}  // namespace ckiv::post_update
