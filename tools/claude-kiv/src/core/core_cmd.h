#pragma once
// Argument lists of the core's command-line tool `kiv` (never including the
// program word itself).

#include <initializer_list>
#include <string>
#include <string_view>

#include <vector>

namespace ckiv::core {

using Args = std::vector<std::string>;

// "api", "--adapter", "claude-kiv" followed by the given words.
Args adapter_api(std::initializer_list<std::string_view> rest);
// api --adapter claude-kiv state <state> <id> --session-id <sid>
Args state_args(std::string_view state, std::string_view id, std::string_view session_id);

}  // namespace ckiv::core
