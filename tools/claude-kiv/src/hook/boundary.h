#pragma once
// The clear/compact boundary: rotating the perch onto the new session id with
// the prior-session proof, and repairing what the boundary broke.

#include <optional>
#include <string>
#include <string_view>

#include "hook/host.h"

namespace ckiv::hook {

// Body of the self-sent redrive after a compaction outside a running turn.
inline constexpr std::string_view COMPACT_REDRIVE_BODY =
    "compact-boundary redrive: one or more messages were delivered while /compact ran and their delivery turn "
    "did not survive it. Their bodies follow in this drain — process them normally.";

// Trigger of the newest compact_boundary record, absent when undetermined.
std::optional<std::string> compact_trigger(HookHost& host, std::string_view transcript_path);

// The id the core accepted the rotation for; absent when skipped or refused.
std::optional<std::string> boundary_rotation(HookHost& host, std::string_view source,
                                             const std::optional<std::string>& ambient_id, std::string_view session_id);

void clear_followups(HookHost& host, std::string_view endpoint_id, std::string_view session_id);
// `trigger`: the compaction's, as compact_trigger answers it.
void compact_followups(HookHost& host, std::string_view endpoint_id, std::string_view session_id,
                       const std::optional<std::string>& trigger);

// The carrier text of an endpoint, "" when there is none.
std::string carrier_sid(HookHost& host, std::string_view endpoint_id);

}  // namespace ckiv::hook
