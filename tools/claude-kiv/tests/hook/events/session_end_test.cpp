// SessionEnd over the in-memory host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state_paths.h"
#include "hook/events/handlers.h"
#include "hook/events/presence_fixtures.h"
#include "support/test_host.h"

namespace ckiv::hook {
namespace {

using ::testing::ElementsAre;
using testing::TestHost;

using testing::hosted;
using testing::names;

// A hosted endpoint (ep carrying s1 in its sid state) gets exactly one session-end call and no
// whoami.
TEST(SessionEnd, EndsThePerchOfTheProvenEndpoint) {
  auto host = hosted();
  on_session_end(host, Payload{{"session_id", "s1"}});
  EXPECT_THAT(host.call_lines(), ElementsAre("api --adapter claude-kiv session-end ep --session-id s1"));
  // With no endpoint named, only whoami runs and nothing is logged.
  auto nobody = TestHost(names(""));
  on_session_end(nobody, Payload{{"session_id", "s1"}});
  EXPECT_THAT(nobody.call_lines(), ElementsAre("whoami --json"));
  EXPECT_TRUE(nobody.logs.empty());
}

TEST(SessionEnd, AFailedSessionEndSaysOneLineAndTheCleanOneNothing) {
  const std::string line = R"(claude-kiv hook: SESSION_END FAILED — session-end of "ep" for session "s1" failed: )";
  // Each failing run maps to one reason in the log. Stderr text is quoted as given; otherwise the
  // reason is the exit status, the signal number, or the timeout. Every line ends by saying the
  // core still holds its perch.
  const std::pair<CoreRun, std::string> cases[] = {
      {{CoreEnd::Exited, 1, "", "AUTH_REFUSED: stale session\n"}, R"("AUTH_REFUSED: stale session")"},
      {{CoreEnd::Exited, 1, "", ""}, "kiv exited with status 1"},
      {{CoreEnd::Signaled, 9, "", ""}, "kiv was killed by signal 9"},
      {{CoreEnd::TimedOut, 0, "", ""}, "kiv did not finish in time and was killed"},
  };
  for (const auto& [run, why] : cases) {
    auto host = hosted().with_run_of("api --adapter claude-kiv session-end", run);
    on_session_end(host, Payload{{"session_id", "s1"}});
    EXPECT_THAT(host.logs, ElementsAre(line + why + "; the core still holds its perch")) << why;
  }
  // A session-end that succeeds logs nothing.
  auto clean = hosted();
  on_session_end(clean, Payload{{"session_id", "s1"}});
  EXPECT_TRUE(clean.logs.empty());
}

}  // namespace
}  // namespace ckiv::hook
