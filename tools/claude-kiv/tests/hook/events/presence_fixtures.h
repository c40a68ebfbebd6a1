#pragma once
// Shared inputs of the presence cases (idle marks, receive-heal): a core that
// names one endpoint, and a host whose endpoint carries a session.

#include <string>
#include <utility>

#include "core/state_paths.h"
#include "support/test_host.h"

namespace ckiv::testing {

inline constexpr const char* IDLE_S1 = "api --adapter claude-kiv state idle ep --session-id s1";
inline constexpr const char* BANNER = "/t/banner.jsonl";

inline Runner names(const std::string& id) {
  return [id](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return id.empty() ? R"({"self":null})" : R"({"self":{"id":")" + id + "\"}}";
    return std::string();
  };
}

inline TestHost hosted(std::string carrier = "s1") {
  return TestHost(names(""))
      .with_env("KIV_ENDPOINT_ID", "ep")
      .with_state(core::sid_state_rel("ep"), std::move(carrier))
      .with_file(BANNER, session_limit_transcript());
}

}  // namespace ckiv::testing
