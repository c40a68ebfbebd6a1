#include "hook/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_host.h"
#include "core/state_paths.h"
#include "core/identity.h"

namespace ckiv::hook {
namespace {

using testing::Runner;
using testing::TestHost;

Runner answers(std::string reply) {
  return [reply = std::move(reply)](const Args& args) -> OptText {
    return testing::join_args(args) == "whoami --json" ? OptText(reply) : OptText(std::string());
  };
}

Runner must_not_be_called() {
  return [](const Args& args) -> OptText {
    ADD_FAILURE() << "verified custody must not reach whoami: " << testing::join_args(args);
    return std::string();
  };
}

TEST(WhoamiSelfId, ReadsTheEndpointIdOfEveryReplyShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"self":{"id":"ball-b","status":"live_agent","ready":true,"alive":true},"subnets":[]})", "ball-b"},
      {R"({"self":null,"subnets":[{"name":"KIV_DEV"}]})", ""},
      {R"({"id":"cc-1","state":"live_agent","ready":true,"alive":true})", "cc-1"},
      {R"({"id":null})", ""},
      {R"({"id":null,"self":{"id":"from-self"}})", "from-self"},
      {R"({"id":"","self":{"id":"from-self"}})", ""},  // a string id wins, even empty
      {R"({"id":42,"self":{"id":7}})", ""},
      {R"({"subnets":[]})", ""},
      {R"({"self":"cc-1"})", ""},
      {R"([{"id":"cc-1"}])", ""},
      {R"("cc-1")", ""},
      {"  \n{\"id\":\" spaced \"}\r\n\t", " spaced "},  // value kept as sent
      {"", ""},
      {" \n ", ""},
      {"ERROR: daemon unreachable", ""},
      {R"({"id":"cc-1"} trailing)", ""},
      {"{\"id\":\"cc-\xff\"}", ""},  // invalid UTF-8
  };
  for (const auto& [reply, id] : cases) EXPECT_EQ(core::whoami_self_id(reply), id) << reply;
}

TEST(WhoamiSelfId, HumanRosterIsNeverAnId) {
  EXPECT_EQ(core::whoami_self_id("SUBNET KIV_DEV\n  ENDPOINTS 3\n  node-a  live_agent  ready=true\n"), "")
      << "a grouped roster header must resolve to no-perch";
  EXPECT_EQ(core::whoami_self_id("SELF: cc-1  live_agent  ready=true alive=true\nSUBNET KIV_DEV\n"), "")
      << "human SELF line is not the contract";
}

TEST(WhoamiSelfId, HostileRepliesReadAsNoPerch) {
  EXPECT_EQ(core::whoami_self_id(std::string(100000, '[')), "");
  EXPECT_EQ(core::whoami_self_id(std::string(1000000, '{')), "");
  // Balanced and therefore valid: must parse and be freed without recursing.
  EXPECT_EQ(core::whoami_self_id(std::string(1000000, '[') + std::string(1000000, ']')), "");
  const std::string nested_self =
      R"({"self":{"id":"deep","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  EXPECT_EQ(core::whoami_self_id(nested_self), "deep");
  const std::string huge_id(8 << 20, 'a');
  EXPECT_EQ(core::whoami_self_id(R"({"id":")" + huge_id + "\"}"), huge_id);
  EXPECT_EQ(core::whoami_self_id(std::string("{\"id\":\"a\0b\"}", 12)), "");  // raw NUL inside a string
}

TEST(StatePaths, ShapeAndSanitize) {
  EXPECT_EQ(core::sid_state_rel("ball-b"), "state/session/ball-b.sid");
  EXPECT_EQ(core::sid_state_rel("cc_1.x"), "state/session/cc_1.x.sid");
  EXPECT_EQ(core::sid_state_rel("../evil"), "state/session/..evil.sid");
  EXPECT_EQ(core::sid_state_rel("a/b\\c"), "state/session/abc.sid");
  EXPECT_EQ(core::worker_state_rel("agent-7"), "state/worker/agent-7.wid");
  EXPECT_EQ(core::wake_park_rel("cc-1"), "state/wake/cc-1.park");
  EXPECT_EQ(core::digest_cursor_rel("cc-1"), "state/digest/cc-1.pos");
  EXPECT_EQ(core::sanitize_state_id("C:\\x y:z\xc3\xa9\xe2\x80\x94!"), "Cxyz");
}

TEST(StatePaths, HostileIdsNeverLeaveTheirFolder) {
  const std::vector<std::string> hostile = {
      "",
      ".",
      "..",
      "../..",
      "..\\..\\x",
      "/etc/passwd",
      "a/../../b",
      "\\\\server\\share",
      std::string("a\0/b", 4),
      "\xe2\x80\xa4\xe2\x80\xa4/x",  // one-dot leaders
      "%2e%2e%2fx",
      "\xff\xfe../",
      "C:..\\x",
      "~/x",
  };
  using PathOf = std::string (*)(std::string_view);
  const std::vector<std::pair<PathOf, std::pair<std::string, std::string>>> builders = {
      {core::sid_state_rel, {"state/session/", ".sid"}},
      {core::worker_state_rel, {"state/worker/", ".wid"}},
      {core::wake_park_rel, {"state/wake/", ".park"}},
      {core::digest_cursor_rel, {"state/digest/", ".pos"}},
  };
  for (const auto& id : hostile) {
    for (const auto& [build, shape] : builders) {
      const std::string path = build(id);
      const auto& [folder, extension] = shape;
      ASSERT_TRUE(path.starts_with(folder) && path.ends_with(extension)) << path;
      const std::string name = path.substr(folder.size());
      EXPECT_EQ(name.find_first_of(std::string("/\\:\0", 4)), std::string::npos) << path;
      EXPECT_NE(name, "..");
      for (unsigned char c : name) EXPECT_LT(c, 0x80) << path;
    }
  }
}

TEST(CustodyFastpath, ProvenCustodyMakesNoCoreCall) {
  auto env = TestHost(must_not_be_called())
                 .with_env("KIV_ENDPOINT_ID", "ball-b")
                 .with_env("RUK_SESSION_ID", "someone-else")
                 .with_state("state/session/ball-b.sid", "the-real-sid");
  EXPECT_EQ(resolve_identity(env, "the-real-sid"), (ResolvedIdentity{"ball-b", std::string(SOURCE_VERIFIED_ENV)}));
  EXPECT_TRUE(env.calls.empty());
  EXPECT_TRUE(env.logs.empty());
}

TEST(CustodyFastpath, CarrierMustMatchTheSessionByteForByte) {
  struct Case {
    std::string endpoint;
    std::string carrier;  // "" = no carrier
    std::string session;
  };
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
    if (!c.carrier.empty()) env = std::move(env).with_state(core::sid_state_rel(c.endpoint), c.carrier);
    EXPECT_EQ(custody_fastpath(env, c.session), std::nullopt) << c.carrier << " vs " << c.session;
  }
  // The ambient id comes back exactly as read, and its carrier path is sanitised.
  auto env = TestHost(must_not_be_called())
                 .with_env("KIV_ENDPOINT_ID", " ../odd id ")
                 .with_state("state/session/..oddid.sid", "s1");
  EXPECT_EQ(custody_fastpath(env, "s1"), " ../odd id ");
}

TEST(IdentityFallback, ScrubsTheAmbientIdentityEnv) {
  auto env = TestHost(answers(R"({"id":"desc-1","state":"live_agent","ready":true,"alive":true})"))
                 .with_env("KIV_ENDPOINT_ID", "ancestor")
                 .with_env("KIV_AGENT_ID", "ancestor");
  EXPECT_EQ(resolve_identity(env, "sid-of-the-descendant"),
            (ResolvedIdentity{"desc-1", std::string(SOURCE_CORE_FALLBACK)}));
  ASSERT_EQ(env.call_lines(), std::vector<std::string>{"whoami --json"}) << "the fallback must call whoami";
  const auto call = env.env_call("whoami --json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->first, (EnvPairs{{"RUK_SESSION_ID", "sid-of-the-descendant"}}))
      << "the resolved session id is the only identity input that may reach whoami";
  EXPECT_EQ(call->second, (std::vector<std::string>{"KIV_ENDPOINT_ID", "KIV_AGENT_ID"}));
  EXPECT_EQ(env.stdins, std::vector<OptText>{std::nullopt});
}

TEST(IdentityFallback, AsksAboutThePayloadsOwnSession) {
  const std::string flat = R"({"id":"cc-1","state":"live_agent","ready":true,"alive":true})";
  auto own = testing::ctx_with_session_env(TestHost(answers(flat)), "the-real-sid");
  EXPECT_EQ(identity_fallback(own, "the-real-sid"), "cc-1");
  EXPECT_EQ(own.call_lines(), std::vector<std::string>{"whoami --json"}) << "whoami must still be called";
  EXPECT_TRUE(own.logs.empty());

  auto inherited = testing::ctx_with_session_env(TestHost(answers(R"({"id":null})")), "the-ancestors-sid");
  EXPECT_EQ(identity_fallback(inherited, "the-descendants-own-sid"), "");
  EXPECT_EQ(inherited.env_call("whoami --json")->first, (EnvPairs{{"RUK_SESSION_ID", "the-descendants-own-sid"}}))
      << "the inherited sid must never be the session the call asks about";
  EXPECT_EQ(inherited.logs,
            std::vector<std::string>{
                "claude-kiv hook: ambient $RUK_SESSION_ID (the-ancestors-sid) refused \u2014 identity resolves "
                "from this payload's session (the-descendants-own-sid); a descendant session must not answer as "
                "its ancestor"});

  auto nothing = testing::ctx_with_session_env(TestHost(must_not_be_called()), "the-ancestors-sid");
  EXPECT_EQ(resolve_identity(nothing, ""), (ResolvedIdentity{"", std::string(SOURCE_CORE_FALLBACK)}))
      << "no payload session => nothing to ask about";
  EXPECT_TRUE(nothing.calls.empty());
  EXPECT_TRUE(nothing.logs.empty());
}

TEST(IdentityFallback, SilentCoreResolvesNothing) {
  auto env = TestHost([](const Args&) -> OptText { return std::nullopt; });
  EXPECT_EQ(resolve_identity(env, "s1"), (ResolvedIdentity{"", std::string(SOURCE_CORE_FALLBACK)}));
  EXPECT_EQ(env.calls.size(), 1u);
}

}  // namespace
}  // namespace ckiv::hook
