#pragma once
// Shared inputs of the Stop and tool-call cases: a transcript path, a core
// that names "ep" for every session and answers sends by target, and a Stop
// payload.

#include <string>

#include <nlohmann/json.hpp>

#include "hook/payload.h"
#include "support/test_host.h"

namespace ckiv::testing {

inline constexpr const char* PATH = "/t/s1.jsonl";

// The core names "ep" for every session; sends answer by target.
inline Runner core_for(const std::string& self_reply = "SENT") {
  return [self_reply](const Args& args) -> OptText {
    if (args == Args{"whoami", "--json"}) return std::string(R"({"self":{"id":"ep"}})");
    if (args.size() >= 4 && args[0] == "send") {
      if (args[3] == "ep") return self_reply;
      if (args[3] == "q") return std::string("QUEUED:q");
      if (args[3] == "np") return std::string("NO_PERCH:np is not listening");
      return std::string("SENT:" + args[3]);
    }
    return std::string();
  };
}

// core_for, with a poll that answers `poll`.
inline Runner core_polling(const std::string& poll) {
  auto base = core_for();
  return [base, poll](const Args& args) -> OptText {
    if (args.size() > 3 && args[3] == "poll") return poll;
    return base(args);
  };
}

inline hook::Payload stop_payload(std::string sid = "s1") {
  return hook::Payload{{"session_id", sid}, {"transcript_path", PATH}};
}

}  // namespace ckiv::testing
