#pragma once
// The end-of-turn tag send: the transcript lines written since the endpoint's
// cursor, their assistant texts' tag sections sent to each target, commune
// texts written to the commune file, one confirm line for the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/host.h"
#include "hook/outbound/outbox.h"

namespace ckiv::hook {

// Stop waits for the transcript to settle before it scans; a scan mid-turn
// takes what is there.
enum class Settle { Skip, Wait };

inline constexpr std::uint64_t SETTLE_PASSES = 6;
inline constexpr std::uint64_t SETTLE_STEP_MS = 150;

struct TagSendReport {
  std::string confirm;
  std::vector<std::string> queued;  // targets answered Queued, in send order
  bool failed = false;              // some target was not delivered
  bool operator==(const TagSendReport&) const = default;
};

// Targets joined with ", ", as the confirm and the log lines name them.
std::string join_targets(const std::vector<std::string>& targets);

// "[tag-send] " and the present parts joined with " · ".
std::string tag_send_confirm(const SendTally& tally, bool first_run);

// How much of a transcript one read takes: a tail of any length is scanned
// in pieces (a longer line is read whole).
inline constexpr std::size_t SCAN_PIECE_BYTES = std::size_t{8} << 20;

std::optional<TagSendReport> tag_send_scan(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                                           std::string_view transcript_path, Settle settle,
                                           std::size_t piece_bytes = SCAN_PIECE_BYTES);

// Writes the body to .claude/<id>-commune.md under the working directory.
bool commune_shortcut_write(HookHost& host, std::string_view endpoint_id, std::string_view body);

}  // namespace ckiv::hook
