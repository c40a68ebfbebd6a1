#pragma once
// One input line of the core's event stream to one answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "translate/commands.h"

namespace ckiv::translate {

// Said when a message the park refused is typed in full.
inline constexpr std::string_view PARK_FAILED_LINE =
    "claude-kiv translate: msg park FAILED — falling back to full typing";

// Kept across the lines of one stream.
struct Pending {
  std::optional<std::string> wake;    // only its presence is used; never typed
  std::optional<std::string> rename;  // typed as /rename at the next fire
  bool operator==(const Pending&) const = default;
};

// Stores the raw envelope for the hook to drain; true when it is stored.
using ParkCallback = std::function<bool(std::string_view envelope)>;

// Who this stream types for. Steering directives are honoured only from the
// endpoint itself: a peer must not clear, rename or wake someone's session.
struct Self {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> node;
  bool is_sender(std::string_view from) const;
};

// Where the dispatcher's diagnostic lines go, one line each, without line feed.
using DiagLine = std::function<void(std::string_view line)>;

struct EventContext {
  const ParkCallback& park;
  const Self& self;
  const DiagLine& diag;
};

Answer commands_for_line(Pending& pending, const EventContext& ctx, const nlohmann::json& line);
Answer commands_for_event(Pending& pending, const EventContext& ctx, std::string_view envelope);

}  // namespace ckiv::translate
