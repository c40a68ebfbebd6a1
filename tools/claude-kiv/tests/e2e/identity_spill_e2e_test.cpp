// Identity over real files and the fake core, and an over-cap answer spilled
// under a throwaway HOME by the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "hook/cap/cap.h"
#include "hook/host_policy.h"
#include "hook/identity.h"
#include "hook/production_host.h"
#include "platform/files.h"
#include "support/envelope.h"

namespace ckiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A ProductionHost built with the hook policy, the core time and output limits, and the sandbox's
// kiv path and environment; it writes into two string streams so that a test can read what the
// host printed.
struct HostOverSandbox {
  explicit HostOverSandbox(Sandbox& box)
      : host(out, err, hook::hook_policy(),
             hook::ProductionOptions{box.kiv_path(), hook::CORE_TIME_LIMIT, hook::CORE_OUTPUT_CAP, box.environment()}) {
  }
  // out and err are declared before host, so they are constructed first and already exist when
  // host's constructor takes them.
  std::ostringstream out;
  std::ostringstream err;
  hook::ProductionHost host;
};

TEST(IdentityE2E, ProvenCustodySpawnsNoCoreAndAStaleCarrierAsksTheScrubbedCore) {
  Sandbox box;
  // The env ids agree with each other, and the stored session file for ep-1 holds sid-1, which is
  // the proof the first lookup relies on.
  box.set_env("KIV_ENDPOINT_ID", "ep-1").set_env("KIV_AGENT_ID", "ep-1").set_env("RUK_SESSION_ID", "sid-1");
  box.write_home(".kiv-claude/state/session/ep-1.sid", "sid-1");
  box.reply("whoami --json", R"({"self":{"id":"ep-2","status":"live_agent","ready":true,"alive":true}})");

  {
    HostOverSandbox world(box);
    // For session sid-1 the stored sid matches, so the env id is accepted as VerifiedEnv.
    EXPECT_EQ(hook::resolve_identity(world.host, "sid-1"),
              (hook::ResolvedIdentity{"ep-1", hook::IdentitySource::VerifiedEnv}));
    EXPECT_THAT(box.kiv_calls(), IsEmpty()) << "proven custody must not spawn kiv";
  }

  HostOverSandbox world(box);
  // sid-2 does not match the stored sid-1, so the identity comes from the core's whoami reply,
  // ep-2, as CoreFallback.
  EXPECT_EQ(hook::resolve_identity(world.host, "sid-2"),
            (hook::ResolvedIdentity{"ep-2", hook::IdentitySource::CoreFallback}));
  const auto calls = box.kiv_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "whoami --json");
  // The recorded environment of the one whoami call holds only RUK_SESSION_ID, and with the new
  // session rather than the ambient sid-1.
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"RUK_SESSION_ID", "sid-2"}}))
      << "the inherited endpoint and agent ids must not reach whoami";
  EXPECT_THAT(world.err.str(), HasSubstr("ambient $RUK_SESSION_ID (\"sid-1\") refused"));
}

TEST(SpillE2E, AnOverCapBriefIsSpilledWholeUnderHomeAndItsHeadInlined) {
  Sandbox box;
  box.set_env("CLAUDE_PID", "31337").set_env("KIV_ENDPOINT_ID", "ep-big");
  std::string identity = "IDENTITY {id}\n";
  // 600 role lines make the brief larger than DEFAULT_CONTEXT_CAP, which forces the spill.
  for (int i = 0; i < 600; ++i) identity += "role line " + std::to_string(i) + " of a long durable role\n";
  box.reply("adapter get-string claude-kiv briefs.identity", identity);

  const auto run = box.run_hook("SessionStart", session_start_payload("startup", "s-big"));
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::filesystem::path> spills;
  for (const auto& entry : std::filesystem::directory_iterator(box.home() + "/.claude")) {
    // Spill files sit directly under HOME/.claude, and their names start with "kivc-drain-"
    // followed by the session id.
    if (entry.path().filename().string().starts_with("kivc-drain-s-big-")) spills.push_back(entry.path());
  }
  ASSERT_EQ(spills.size(), 1u);
  const auto spilled = platform::read_file(spills[0].string()).value_or("");
  // The spill holds the whole brief with {id} already replaced by the endpoint, down to the last
  // line, 599.
  EXPECT_THAT(spilled, HasSubstr("IDENTITY ep-big\n"));
  EXPECT_THAT(spilled, HasSubstr("role line 599 of a long durable role"));

  const auto context = testing::envelope_context(run.out, "SessionStart");
  // The inlined context stays within the cap and keeps the head, a truncation marker and the
  // spill's path, but not the tail.
  EXPECT_LE(context.size(), hook::DEFAULT_CONTEXT_CAP);
  EXPECT_THAT(context, HasSubstr("IDENTITY ep-big"));
  EXPECT_THAT(context, HasSubstr("CONTEXT TRUNCATED"));
  EXPECT_THAT(context, HasSubstr(spills[0].string()));
  EXPECT_THAT(context, Not(HasSubstr("role line 599")));
}

}  // namespace
}  // namespace ckiv::e2e
