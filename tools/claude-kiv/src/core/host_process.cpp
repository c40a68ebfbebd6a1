/*
 * Decides whether a recorded pid belongs to a running host process. The pid text is parsed
 * strictly, then looked up in a process-table snapshot the caller supplies, and the matching row
 * must also carry a host basename.
 */
#include "core/host_process.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/unicode.h"

namespace ckiv::core {

const std::vector<std::string> HOST_BASENAMES = {"claude"};

bool is_host_basename(std::string_view basename, const std::vector<std::string>& host_basenames) {
  return std::ranges::find(host_basenames, basename) != host_basenames.end();
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  return text::parse_unsigned<std::uint32_t>(text::trim_white_space(text), text::PlusSign::Allowed);
}

bool pid_is_live_host(const std::vector<platform::ProcRow>& rows, std::string_view pid_text,
                      const std::vector<std::string>& host_basenames) {
  const auto pid = parse_pid(pid_text);
  if (!pid) return false;
  return std::ranges::any_of(rows, [&](const platform::ProcRow& row) {
    // A live pid alone is not enough: a reused pid now held by another program fails the basename
    // check.
    return row.pid == *pid && is_host_basename(row.basename, host_basenames);
  });
}

}  // namespace ckiv::core
