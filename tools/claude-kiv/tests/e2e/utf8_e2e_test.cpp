// Undecodable bytes from the core never reach the hook's answer or its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/envelope.h"
#include "text/unicode.h"

namespace ckiv::e2e {
namespace {

using ::testing::HasSubstr;

TEST(Utf8Process, ACoreAnsweringInvalidUtf8StillYieldsValidUtf8) {
  Sandbox box;
  box.set_env("CLAUDE_PID", "31337").set_env("KIV_ENDPOINT_ID", "ep-\xff");
  // A brief piece cut inside a character, stray continuation bytes, a refusal in Latin-1.
  box.reply("adapter get-string claude-kiv briefs.identity", "you are {id} \xe2\x80 and \x80\xbf")
      .reply("adapter get-string claude-kiv briefs.messaging-perch", "caf\xe9 \xf0\x9f\x93")
      .reply("api --adapter claude-kiv psyche-download", "resume \xc0\xaf")
      .reply("api --adapter claude-kiv bind", "", "AUTH_REFUSED: sesi\xf3n \xff", 1);
  const auto run = box.run_hook("SessionStart", session_start_payload("startup", "s-utf8"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(text::is_valid_utf8(run.out)) << run.out;
  EXPECT_TRUE(text::is_valid_utf8(run.err)) << run.err;
  const std::string context = testing::envelope_context(run.out, "SessionStart");
  EXPECT_THAT(context, HasSubstr("you are ep-\xef\xbf\xbd \xef\xbf\xbd and \xef\xbf\xbd\xef\xbf\xbd"));
  EXPECT_THAT(context, HasSubstr("caf\xef\xbf\xbd \xef\xbf\xbd"));
  EXPECT_THAT(context, HasSubstr("resume \xef\xbf\xbd\xef\xbf\xbd"));
  EXPECT_THAT(run.err,
              HasSubstr("re-pin FAILED for \"ep-\xef\xbf\xbd\": \"AUTH_REFUSED: sesi\xef\xbf\xbdn \xef\xbf\xbd\""));
}

}  // namespace
}  // namespace ckiv::e2e
