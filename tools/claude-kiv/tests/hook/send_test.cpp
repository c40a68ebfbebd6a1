/*
 * Tests the pure helpers that build core commands and read their replies, plus two helpers that
 * call the core through TestHost. Send replies are sorted into SendOutcome classes by their
 * leading token, and send_landed folds Queued and Deferred into success. The control payload
 * builders must give exact, parseable JSON even for awkward text. get_string and self_send_control
 * are checked for the exact argument list, stdin and environment changes they hand to the host.
 */
#include "core/send.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/core_cmd.h"
#include "hook/payload.h"
#include "support/test_host.h"
#include "hook/core_calls.h"

namespace ckiv::hook {
namespace {

using testing::TestHost;

TEST(SendOutcome, ReplyClasses) {
  // Leading white space, Unicode blanks included, is skipped. Then an upper-case SENT, QUEUED or
  // DEFERRED must open the reply, with or without a colon tail. Lower case, a truncated word,
  // other leading text, an unreadable leading byte and blank replies all count as Failed.
  const std::vector<std::pair<std::string, core::SendOutcome>> cases = {
      {"SENT:kiv01", core::SendOutcome::Sent},
      {"SENT", core::SendOutcome::Sent},
      {"QUEUED:kiv01 offline, spooled for next listen", core::SendOutcome::Queued},
      {"DEFERRED:kiv01", core::SendOutcome::Deferred},
      {"  \n\tSENT:kiv01", core::SendOutcome::Sent},
      {"\xc2\xa0\xe3\x80\x80QUEUED:x", core::SendOutcome::Queued},  // Unicode blanks are skipped too
      {"NO_PERCH:ghost is not listening", core::SendOutcome::Failed},
      {"AUTH_REFUSED:nope", core::SendOutcome::Failed},
      {"sent:kiv01", core::SendOutcome::Failed},
      {"SEN", core::SendOutcome::Failed},
      {"error: SENT", core::SendOutcome::Failed},
      {"\xff SENT", core::SendOutcome::Failed},
      {"", core::SendOutcome::Failed},
      {" \n", core::SendOutcome::Failed},
  };
  for (const auto& [reply, outcome] : cases) {
    // send_landed must agree with send_outcome on every case: only Failed is false.
    EXPECT_EQ(core::send_outcome(reply), outcome) << '"' << reply << '"';
    EXPECT_EQ(core::send_landed(reply), outcome != core::SendOutcome::Failed) << '"' << reply << '"';
  }
  EXPECT_TRUE(core::send_landed("QUEUED:kiv01")) << "queued still counts as landed — it is not a failure";
}

TEST(SendOutcome, PrintedFormIsTheVariantName) {
  std::ostringstream out;
  // Streaming an outcome prints its variant name, separated here by single spaces.
  out << core::SendOutcome::Sent << ' ' << core::SendOutcome::Queued << ' ' << core::SendOutcome::Deferred << ' ' << core::SendOutcome::Failed;
  EXPECT_EQ(out.str(), "Sent Queued Deferred Failed");
}

TEST(GetString, AsksTheAdapterStringAndKeepsTheTextAsItCame) {
  auto env = TestHost([](const Args& args) -> OptText {
    // Replies with untrimmed text for one key and with no result for any other.
    if (args.back() == "briefs.identity") return "\n  brief text \n";
    return std::nullopt;
  });
  // The text comes back exactly as the core gave it, with surrounding white space kept. A missing
  // result becomes an empty string.
  EXPECT_EQ(get_string(env, "briefs.identity"), "\n  brief text \n");
  EXPECT_EQ(get_string(env, "skills.live"), "");
  EXPECT_EQ(env.call_lines(), (std::vector<std::string>{"adapter get-string claude-kiv briefs.identity",
                                                        "adapter get-string claude-kiv skills.live"}));
  // Neither lookup sends stdin or changes the environment.
  EXPECT_EQ(env.stdins, (std::vector<OptText>{std::nullopt, std::nullopt}));
  ASSERT_EQ(env.env_calls.size(), 2u);
  EXPECT_TRUE(env.env_calls[0].set.empty());
  EXPECT_TRUE(env.env_calls[0].removed.empty());
}

TEST(ControlPayloads, ExactShapes) {
  // Key order is fixed and every payload starts with its v1 tag. wake_arm drops an empty
  // directive, while role_edit drops desc only when it is nullopt and keeps an empty one.
  EXPECT_EQ(core::rename_payload("kiv01@node (proj)"), R"j({"rename":"v1","name":"kiv01@node (proj)"})j");
  EXPECT_EQ(core::rename_payload("a\"b"), R"({"rename":"v1","name":"a\"b"})");
  EXPECT_EQ(core::wake_fire_payload(), R"({"wake_fire":"v1"})");
  // 18 is the length of the fixed wake_fire text, pinned so the shape cannot change silently.
  EXPECT_EQ(core::wake_fire_payload().size(), 18u);
  EXPECT_EQ(core::wake_arm_payload(""), R"({"wake_arm":"v1"})");
  EXPECT_EQ(core::wake_arm_payload("run the\ttests"), R"({"wake_arm":"v1","directive":"run the\ttests"})");
  EXPECT_EQ(core::role_edit_payload("my role", std::nullopt), R"({"role_edit":"v1","role":"my role"})");
  EXPECT_EQ(core::role_edit_payload("r", std::string("d")), R"({"role_edit":"v1","role":"r","desc":"d"})");
  EXPECT_EQ(core::role_edit_payload("r", std::string()), R"({"role_edit":"v1","role":"r","desc":""})");
  EXPECT_EQ(core::role_edit_payload("a\nb", std::nullopt), R"({"role_edit":"v1","role":"a\nb"})");
}

TEST(ControlPayloads, AwkwardTextStaysValidJson) {
  // Quote, backslash, CR/LF, a control byte and multi-byte text must survive a round trip through
  // Payload::parse under each builder's key.
  const std::string nasty = "q\"uote\\ back\r\n\x01 \xe2\x80\x94 end";
  for (const auto& [text, key] : {std::pair{core::rename_payload(nasty), "name"}, std::pair{core::wake_arm_payload(nasty), "directive"},
                                  std::pair{core::role_edit_payload(nasty, nasty), "desc"}}) {
    const Payload parsed = Payload::parse(text);
    EXPECT_EQ(parsed[key], nasty) << text;
  }
}

TEST(SelfSend, SendsThePayloadToTheOwnEndpointWithTheBodyOnStdin) {
  auto env = TestHost(testing::silent_core());
  // A single send call targets the given endpoint from itself with --force-native. The body
  // travels on stdin, and there are no environment changes, output or logs.
  self_send_control(env, "kiv01", core::wake_arm_payload(""), "wake requested");
  ASSERT_EQ(env.calls.size(), 1u);
  EXPECT_EQ(env.calls[0], (Args{"send", "--from", "kiv01", "kiv01", "--json-payload", R"({"wake_arm":"v1"})",
                                "--force-native"}));
  EXPECT_EQ(env.stdins[0], "wake requested");
  EXPECT_TRUE(env.env_calls[0].set.empty());
  EXPECT_TRUE(env.outputs.empty());
  EXPECT_TRUE(env.logs.empty());
}

TEST(CoreCommandLine, AdapterApiPrefixAndStateLine) {
  // adapter_api puts the api --adapter claude-kiv prefix in front, and state_args adds state,
  // state name, endpoint, then --session-id.
  EXPECT_EQ(core::adapter_api({"poll", "ep"}), (Args{"api", "--adapter", "claude-kiv", "poll", "ep"}));
  EXPECT_EQ(core::state_args("idle", "ep", "s1"), (Args{"api", "--adapter", "claude-kiv", "state", "idle", "ep", "--session-id", "s1"}));
}

}  // namespace
}  // namespace ckiv::hook
