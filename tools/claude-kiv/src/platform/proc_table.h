#pragma once
// A snapshot of the process table: pid, parent pid and executable basename.

#include <cstdint>
#include <string>
#include <vector>

namespace ckiv::platform {

struct ProcRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string basename;  // lower-cased, one trailing ".exe" removed
  bool operator==(const ProcRow&) const = default;
};

// Empty when the table cannot be read.
std::vector<ProcRow> proc_snapshot();

}  // namespace ckiv::platform
