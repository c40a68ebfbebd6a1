#pragma once
// Which process is a session's Claude Code: the rule the hooks and translate
// share when they judge a recorded pid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_table.h"

namespace ckiv::core {

// Process basenames that count as a Claude Code session process.
extern const std::vector<std::string> HOST_BASENAMES;

bool is_host_basename(std::string_view basename, const std::vector<std::string>& host_basenames);
// The process id a text names: white space trimmed, an optional '+', decimal digits.
std::optional<std::uint32_t> parse_pid(std::string_view text);
// Whether `rows` hold the process `pid_text` names, running as a host.
bool pid_is_live_host(const std::vector<platform::ProcRow>& rows, std::string_view pid_text,
                      const std::vector<std::string>& host_basenames);

}  // namespace ckiv::core
