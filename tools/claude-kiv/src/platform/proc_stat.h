#pragma once
// Reading Linux /proc/<pid>/stat lines into process-table rows, for the
// whole table or for just the rows a question needs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/proc_table.h"

namespace ckiv::platform {

// "pid (comm) state ppid ...": comm runs from the first '(' to the LAST ')'
// because it may itself hold ')' and blanks. The basename is comm
// lower-cased with one trailing ".exe" removed.
std::optional<ProcRow> parse_proc_stat(std::string_view line);

// The row of one process; absent when it is gone or unreadable.
std::optional<ProcRow> proc_row(std::uint32_t pid);

// The rows from `start` up its parent chain, at most `max_rows`, stopping at
// a process that cannot be read or a pid already seen.
std::vector<ProcRow> proc_ancestry(std::uint32_t start, std::size_t max_rows);

}  // namespace ckiv::platform
