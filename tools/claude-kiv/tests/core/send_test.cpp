/*
 * Tests how daemon replies to a send are classed, the JSON control payloads for rename, wake and
 * role edits, and the argument lists built for the core command. Most payloads are checked as
 * exact strings; those holding awkward text are also parsed back with nlohmann::json.
 */
#include "core/send.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/core_cmd.h"

namespace ckiv::core {
namespace {

TEST(SendOutcome, ReplyClasses) {
  // The class comes from an upper-case SENT, QUEUED or DEFERRED prefix after any ASCII or Unicode
  // blanks, and a bare "SENT" with no colon still counts. A lower-case or cut-short prefix, one
  // later in the text, invalid UTF-8 before it, or an empty reply is Failed.
  const std::vector<std::pair<std::string, SendOutcome>> cases = {
      {"SENT:kiv01", SendOutcome::Sent},
      {"SENT", SendOutcome::Sent},
      {"QUEUED:kiv01 offline, spooled for next listen", SendOutcome::Queued},
      {"DEFERRED:kiv01", SendOutcome::Deferred},
      {"  \n\tSENT:kiv01", SendOutcome::Sent},
      {"\xc2\xa0\xe3\x80\x80QUEUED:x", SendOutcome::Queued},  // Unicode blanks are skipped too
      {"NO_PERCH:ghost is not listening", SendOutcome::Failed},
      {"AUTH_REFUSED:nope", SendOutcome::Failed},
      {"sent:kiv01", SendOutcome::Failed},
      {"SEN", SendOutcome::Failed},
      {"error: SENT", SendOutcome::Failed},
      {"\xff SENT", SendOutcome::Failed},
      {"", SendOutcome::Failed},
      {" \n", SendOutcome::Failed},
  };
  for (const auto& [reply, outcome] : cases) {
    EXPECT_EQ(send_outcome(reply), outcome) << '"' << reply << '"';
    // send_landed is true for every class except Failed.
    EXPECT_EQ(send_landed(reply), outcome != SendOutcome::Failed) << '"' << reply << '"';
  }
  EXPECT_TRUE(send_landed("QUEUED:kiv01")) << "queued still counts as landed — it is not a failure";
}

TEST(SendOutcome, PrintedFormIsTheVariantName) {
  std::ostringstream out;
  // Stream insertion prints the enum name.
  out << SendOutcome::Sent << ' ' << SendOutcome::Queued << ' ' << SendOutcome::Deferred << ' ' << SendOutcome::Failed;
  EXPECT_EQ(out.str(), "Sent Queued Deferred Failed");
}

TEST(ControlPayloads, ExactShapes) {
  // The raw-string delimiter j lets the expected text hold )" after "(proj".
  EXPECT_EQ(rename_payload("kiv01@node (proj)"), R"j({"rename":"v1","name":"kiv01@node (proj)"})j");
  EXPECT_EQ(rename_payload("a\"b"), R"({"rename":"v1","name":"a\"b"})");
  EXPECT_EQ(wake_fire_payload(), R"({"wake_fire":"v1"})");
  // 18 bytes pins the payload to carry no whitespace.
  EXPECT_EQ(wake_fire_payload().size(), 18u);
  // An empty directive leaves the directive key out. role_edit instead keeps "desc":"" for an
  // empty string and omits desc only for nullopt.
  EXPECT_EQ(wake_arm_payload(""), R"({"wake_arm":"v1"})");
  EXPECT_EQ(wake_arm_payload("run the\ttests"), R"({"wake_arm":"v1","directive":"run the\ttests"})");
  EXPECT_EQ(role_edit_payload("my role", std::nullopt), R"({"role_edit":"v1","role":"my role"})");
  EXPECT_EQ(role_edit_payload("r", std::string("d")), R"({"role_edit":"v1","role":"r","desc":"d"})");
  EXPECT_EQ(role_edit_payload("r", std::string()), R"({"role_edit":"v1","role":"r","desc":""})");
  // The expected \n shows that a newline in the role is escaped in the JSON.
  EXPECT_EQ(role_edit_payload("a\nb", std::nullopt), R"({"role_edit":"v1","role":"a\nb"})");
}

TEST(ControlPayloads, AwkwardTextStaysValidJson) {
  // Mixes a quote, a backslash, CR and LF, a control byte and a non-ASCII dash.
  const std::string nasty = "q\"uote\\ back\r\n\x01 — end";
  for (const auto& [text, key] :
       {std::pair{rename_payload(nasty), "name"}, std::pair{wake_arm_payload(nasty), "directive"},
        std::pair{role_edit_payload(nasty, nasty), "desc"}}) {
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed[key], nasty) << text;
  }
}

TEST(CoreCommandLine, AdapterApiPrefixAndStateLine) {
  // adapter_api prefixes "api --adapter claude-kiv". state_args adds state, its two words and a
  // --session-id flag.
  EXPECT_EQ(adapter_api({"poll", "ep"}), (Args{"api", "--adapter", "claude-kiv", "poll", "ep"}));
  EXPECT_EQ(state_args("idle", "ep", "s1"),
            (Args{"api", "--adapter", "claude-kiv", "state", "idle", "ep", "--session-id", "s1"}));
}

}  // namespace
}  // namespace ckiv::core
