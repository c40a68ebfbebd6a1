/*
 * Turns one line of the core's event stream into an answer. commands_for_line keeps only "event"
 * objects and passes their envelope to commands_for_event. That function honours steering
 * directives only when Self recognises the sender: wake and rename are stored in Pending, and a
 * fire drains both. A refused directive is logged, and its envelope is then delivered like any
 * message: a stub when the park stores it, full typing otherwise.
 */
#include "translate/dispatch.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "translate/diag.h"
#include "translate/directives.h"
#include "translate/park.h"

namespace ckiv::translate {

namespace {

// Only reached when any_steering holds, so no field set means fire; the order matches the order
// commands_for_event honours them in.
const char* directive_kind(const Directives& d) {
  if (d.wake_arm) return "wake arm";
  if (d.rename) return "rename";
  if (d.role_edit) return "role edit";
  return "wake fire";
}

}  // namespace

bool Self::is_sender(std::string_view from) const {
  // Without an id no sender can match, so every steering directive is refused.
  if (!endpoint_id || endpoint_id->empty()) return false;
  // Example: id "ab" with node "n1" accepts "ab" or exactly "ab@n1"; "ab@n12" fails the size
  // check.
  if (from == *endpoint_id) return true;
  // The same endpoint named with its node.
  return node && !node->empty() && from.size() == endpoint_id->size() + 1 + node->size() &&
         from.starts_with(*endpoint_id) && from[endpoint_id->size()] == '@' && from.ends_with(*node);
}

Answer commands_for_event(Pending& pending, const EventContext& ctx, std::string_view envelope) {
  const Directives d = read_directives(envelope);
  if (d.any_steering()) {
    const auto from = envelope_sender(envelope);
    if (from && ctx.self.is_sender(*from)) {
      if (d.wake_arm) {
        pending.wake = *d.wake_arm;
        return commands_for_checkpoint();
      }
      if (d.rename) {
        // An empty name clears a pending rename instead of storing "".
        pending.rename = d.rename->empty() ? std::nullopt : d.rename;
        return {Commit{}};
      }
      if (d.role_edit) return commands_for_role_edit(d.role_edit->role, d.role_edit->description);
      // A fire takes both pending values, so a later fire types neither again.
      auto name = std::exchange(pending.rename, std::nullopt);
      auto wake = std::exchange(pending.wake, std::nullopt);
      return commands_for_fire(name, wake);
    }
    // Not sent by self: the refusal is logged, then control falls through so the envelope is still
    // delivered as a message.
    std::string line(DIAG_PREFIX);
    line += directive_kind(d);
    line += " directive from ";
    line += from ? log_quote(*from) : std::string("no sender");
    line += ctx.self.endpoint_id ? " refused — only " + log_quote(*ctx.self.endpoint_id) + " steers this session"
                                 : std::string(" refused — no endpoint id to tell a self-send from a peer");
    line += "; delivered as a message";
    ctx.diag(line);
  }
  if (!d.full_inject) {
    // The stub is typed only when the park callback stored the envelope; otherwise the envelope is
    // typed in full.
    if (auto stub = stub_for_envelope(envelope)) {
      // A refusal is told by whoever knows whether the full typing goes out.
      if (ctx.park(envelope)) return commands_for_stub(*stub);
    }
  }
  return commands_for_full_typing(envelope);
}

Answer commands_for_line(Pending& pending, const EventContext& ctx, const nlohmann::json& line) {
  if (!line.is_object()) return {};
  auto type = line.find("type");
  if (type == line.end() || !type->is_string() || type->get_ref<const std::string&>() != "event") return {};
  auto envelope = line.find("envelope");
  // An event without a string envelope still gets a commit so the core is answered; a line that is
  // not an event gets an empty answer.
  if (envelope == line.end() || !envelope->is_string()) return {Commit{}};
  return commands_for_event(pending, ctx, envelope->get_ref<const std::string&>());
}

}  // namespace ckiv::translate
