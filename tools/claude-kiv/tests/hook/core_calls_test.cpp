#include "hook/core_calls.h"

#include <gtest/gtest.h>

#include "core/send.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using testing::TestHost;

TEST(GetString, AsksTheAdapterStringAndKeepsTheTextAsItCame) {
  auto env = TestHost([](const Args& args) -> OptText {
    if (args.back() == "briefs.identity") return "\n  brief text \n";
    return std::nullopt;
  });
  EXPECT_EQ(get_string(env, "briefs.identity"), "\n  brief text \n");
  EXPECT_EQ(get_string(env, "skills.live"), "");
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"adapter get-string claude-kiv briefs.identity",
                                                        "adapter get-string claude-kiv skills.live"}));
  EXPECT_EQ(env.stdins, (std::vector<OptText>{std::nullopt, std::nullopt}));
  ASSERT_EQ(env.env_calls.size(), 2u);
  EXPECT_TRUE(env.env_calls[0].set.empty());
  EXPECT_TRUE(env.env_calls[0].removed.empty());
}

TEST(SelfSend, SendsThePayloadToTheOwnEndpointWithTheBodyOnStdin) {
  auto env = TestHost(testing::silent_core());
  self_send_control(env, "kiv01", core::wake_arm_payload(""), "wake requested");
  ASSERT_EQ(env.calls.size(), 1u);
  EXPECT_EQ(env.calls[0], (Args{"send", "--from", "kiv01", "kiv01", "--json-payload", R"({"wake_arm":"v1"})",
                                "--force-native"}));
  EXPECT_EQ(env.stdins[0], "wake requested");
  EXPECT_TRUE(env.env_calls[0].set.empty());
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_TRUE(env.logs.empty());
}

}  // namespace
}  // namespace ckiv::hook
