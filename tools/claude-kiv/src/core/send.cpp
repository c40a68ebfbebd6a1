/*
 * Classifies a core send reply by its leading word and builds the JSON control payloads the hook
 * sends to itself. Each payload is a one-line object whose first member pairs the directive name
 * with "v1", followed by escaped string members and a closing brace appended by the caller.
 */
#include "core/send.h"

#include "text/json_escape.h"
#include "text/unicode.h"

namespace ckiv::core {

namespace {

// The leading comma is always right, since directive() has already written the first member; only
// the value is escaped, so keys must be fixed names.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  text::append_json_escaped(out, value);
  out += '"';
}

std::string directive(std::string_view name) {
  std::string out = "{\"";
  out += name;
  out += "\":\"v1\"";
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::Sent: return out << "Sent";
    case SendOutcome::Queued: return out << "Queued";
    case SendOutcome::Deferred: return out << "Deferred";
    case SendOutcome::Failed: return out << "Failed";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return out << "Failed";
}

SendOutcome send_outcome(std::string_view reply) {
  const std::string_view word = text::trim_white_space_start(reply);
  // Only the start is tested: "SENT 3" counts as Sent, but any other text ahead of the word makes
  // the reply Failed.
  if (word.starts_with("SENT")) return SendOutcome::Sent;
  if (word.starts_with("QUEUED")) return SendOutcome::Queued;
  if (word.starts_with("DEFERRED")) return SendOutcome::Deferred;
  return SendOutcome::Failed;
}

bool send_landed(std::string_view reply) { return send_outcome(reply) != SendOutcome::Failed; }

std::string rename_payload(std::string_view name) {
  std::string out = directive("rename");
  append_member(out, "name", name);
  return out + '}';
}

std::string wake_fire_payload() { return directive("wake_fire") + '}'; }

std::string wake_arm_payload(std::string_view directive_text) {
  std::string out = directive("wake_arm");
  // An empty directive is left out entirely rather than sent as "".
  if (!directive_text.empty()) append_member(out, "directive", directive_text);
  return out + '}';
}

std::string role_edit_payload(std::string_view role, const std::optional<std::string>& description) {
  std::string out = directive("role_edit");
  append_member(out, "role", role);
  if (description) append_member(out, "desc", *description);
  return out + '}';
}

}  // namespace ckiv::core
