/*
 * Tests how a hook decides which endpoint it answers as. When the ambient KIV_ENDPOINT_ID has a
 * session file under its sanitised state path, and that file holds exactly the payload's session
 * id, resolve_identity returns that id tagged VerifiedEnv with no core call. Otherwise it resolves
 * through `whoami --json` and tags the result CoreFallback. That call gets the payload's session
 * id as RUK_SESSION_ID, and the ambient identity variables are removed from its environment. Fake
 * core runners either answer whoami or fail the test when reached, so each case also shows which
 * path ran.
 */
#include "hook/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state_paths.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::Runner;
using testing::TestHost;

// Fake core that replies with the given JSON only when the arguments are exactly `whoami --json`.
// Any other argument list gets an empty string, so a stray command never yields a usable identity.
Runner answers(std::string reply) {
  return [reply = std::move(reply)](const Args& args) -> OptText {
    return testing::join_args(args) == "whoami --json" ? OptText(reply) : OptText(std::string());
  };
}

// Fake core for cases where proof must succeed: any call records a non-fatal test failure naming
// the arguments, then returns an empty reply.
Runner must_not_be_called() {
  return [](const Args& args) -> OptText {
    ADD_FAILURE() << "verified custody must not reach whoami: " << testing::join_args(args);
    return std::string();
  };
}

TEST(CustodyFastpath, ProvenCustodyMakesNoCoreCall) {
  // RUK_SESSION_ID names a different session here, so proof clearly rests on the stored file
  // "state/session/ball-b.sid" holding "the-real-sid", not on that variable.
  auto env = TestHost(must_not_be_called())
                 .with_env("KIV_ENDPOINT_ID", "ball-b")
                 .with_env("RUK_SESSION_ID", "someone-else")
                 .with_state("state/session/ball-b.sid", "the-real-sid");
  EXPECT_EQ(resolve_identity(env, "the-real-sid"), (ResolvedIdentity{"ball-b", IdentitySource::VerifiedEnv}));
  // No calls and no logs: the proven path neither asks the core nor reports anything.
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.logs.empty());
}

TEST(CustodyFastpath, CarrierMustMatchTheSessionByteForByte) {
  struct Case {
    std::string endpoint;
    std::string carrier;  // "" = no carrier
    std::string session;
  };
  // Every case must fail proof. The cases are another session, a trailing newline, a leading
  // space, a change of letter case, no carrier file, an empty ambient id and an empty payload
  // session. Comparison is exact bytes, with no trimming or case folding.
  const std::vector<Case> unproven = {
      {"ball-b", "s-parent", "s-child"},
      {"ball-b", "the-real-sid\n", "the-real-sid"},
      {"ball-b", " the-real-sid", "the-real-sid"},
      {"ball-b", "The-Real-Sid", "the-real-sid"},
      {"ball-b", "", "the-real-sid"},
      {"", "the-real-sid", "the-real-sid"},  // empty ambient id counts as unset
      {"ball-b", "", ""},                    // no payload session: nothing to prove
  };
  for (const auto& c : unproven) {
    auto env = TestHost(testing::silent_core()).with_env("KIV_ENDPOINT_ID", c.endpoint);
    // The carrier is written only when the case has one, at the path core::sid_state_rel derives
    // from the endpoint. So "no carrier" means the file is absent, not empty.
    if (!c.carrier.empty()) env = std::move(env).with_state(core::sid_state_rel(c.endpoint), c.carrier);
    EXPECT_EQ(custody_fastpath(env, c.session), std::nullopt) << c.carrier << " vs " << c.session;
  }
  // The ambient id comes back exactly as read, and its carrier path is sanitised.
  auto env = TestHost(must_not_be_called())
                 .with_env("KIV_ENDPOINT_ID", " ../odd id ")
                 .with_state("state/session/..oddid.sid", "s1");
  // The id " ../odd id " finds its carrier at "..oddid.sid", with the spaces and slash dropped
  // from the path. The id it returns still keeps them.
  EXPECT_EQ(custody_fastpath(env, "s1"), " ../odd id ");
}

TEST(IdentityFallback, ScrubsTheAmbientIdentityEnv) {
  auto env = TestHost(answers(R"({"id":"desc-1","state":"live_agent","ready":true,"alive":true})"))
                 .with_env("KIV_ENDPOINT_ID", "ancestor")
                 .with_env("KIV_AGENT_ID", "ancestor");
  // Both ambient variables say "ancestor", but with no carrier the proof fails, so the answer is
  // whoami's "id" field.
  EXPECT_EQ(resolve_identity(env, "sid-of-the-descendant"), (ResolvedIdentity{"desc-1", IdentitySource::CoreFallback}));
  ASSERT_EQ(env.call_lines(), std::vector<std::string>{"whoami --json"}) << "the fallback must call whoami";
  const auto call = env.env_call("whoami --json");
  ASSERT_TRUE(call);
  // The first element holds the environment pairs added for the call; only RUK_SESSION_ID carrying
  // the payload's session may appear.
  EXPECT_EQ(call->first, (EnvPairs{{"RUK_SESSION_ID", "sid-of-the-descendant"}}))
      << "the resolved session id is the only identity input that may reach whoami";
  // The second element lists the variables removed from the child's environment, here both ambient
  // identity names.
  EXPECT_EQ(call->second, (std::vector<std::string>{"KIV_ENDPOINT_ID", "KIV_AGENT_ID"}));
  EXPECT_EQ(env.stdins, std::vector<OptText>{std::nullopt});
}

TEST(IdentityFallback, AsksAboutThePayloadsOwnSession) {
  const std::string flat = R"({"id":"cc-1","state":"live_agent","ready":true,"alive":true})";
  // ctx_with_session_env sets the ambient RUK_SESSION_ID. It equals the payload session here, so
  // no refusal is logged.
  auto own = testing::ctx_with_session_env(TestHost(answers(flat)), "the-real-sid");
  EXPECT_EQ(identity_fallback(own, "the-real-sid"), "cc-1");
  EXPECT_EQ(own.call_lines(), std::vector<std::string>{"whoami --json"}) << "whoami must still be called";
  EXPECT_TRUE(own.logs.empty());

  // The ambient sid differs from the payload's, and whoami answers a null id. The call still asks
  // about the payload's own session, the result is "", and one log line quotes both ids.
  auto inherited = testing::ctx_with_session_env(TestHost(answers(R"({"id":null})")), "the-ancestors-sid");
  EXPECT_EQ(identity_fallback(inherited, "the-descendants-own-sid"), "");
  EXPECT_EQ(inherited.env_call("whoami --json")->first, (EnvPairs{{"RUK_SESSION_ID", "the-descendants-own-sid"}}))
      << "the inherited sid must never be the session the call asks about";
  EXPECT_EQ(inherited.logs,
            std::vector<std::string>{
                "claude-kiv hook: ambient $RUK_SESSION_ID (\"the-ancestors-sid\") refused — identity resolves "
                "from this payload's session (\"the-descendants-own-sid\"); a descendant session must not answer as "
                "its ancestor"});

  auto nothing = testing::ctx_with_session_env(TestHost(must_not_be_called()), "the-ancestors-sid");
  // An empty payload session resolves to an empty CoreFallback identity without calling whoami,
  // even with an ambient sid present.
  EXPECT_EQ(resolve_identity(nothing, ""), (ResolvedIdentity{"", IdentitySource::CoreFallback}))
      << "no payload session => nothing to ask about";
  EXPECT_TRUE(nothing.calls.empty());
  EXPECT_TRUE(nothing.logs.empty());
}

TEST(ResolvedIdentity, SourcesPrintAsTheirTraceNames) {
  EXPECT_EQ(source_name(IdentitySource::VerifiedEnv), "verified-env");
  EXPECT_EQ(source_name(IdentitySource::CoreFallback), "core-fallback");
}

TEST(IdentityFallback, SilentCoreResolvesNothing) {
  // A core that returns no output at all still costs exactly one call, and the result is an empty
  // CoreFallback identity.
  auto env = TestHost([](const Args&) -> OptText { return std::nullopt; });
  EXPECT_EQ(resolve_identity(env, "s1"), (ResolvedIdentity{"", IdentitySource::CoreFallback}));
  EXPECT_EQ(env.calls.size(), 1u);
}

}  // namespace
}  // namespace ckiv::hook
